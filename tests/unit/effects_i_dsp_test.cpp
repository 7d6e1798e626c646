// Spectra, windows, Kaiser parameters, low-pass design, phase conversion, plots, splines and
// sample conversion, checked against formulas and measured frequency responses.
#include "tul_i.h"

#include <gtest/gtest.h>

#include "library_environment.h"

#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "messages.h"
#include "signals.h"

namespace {

TUL_TEST_LIBRARY_ENVIRONMENT();

using tultest::random_values;

// |H(f)| of taps h at normalised frequency f (1 = Nyquist), by direct evaluation.
double magnitude(const std::vector<double> &h, double f) {
  std::complex<double> sum = 0;
  // Tap n is turned by -pi * f * n radians, so f = 0 gives the plain sum of the taps and f = 1
  // adds them with alternating signs. Nothing is normalised: the result scales with the taps.
  for (size_t n = 0; n < h.size(); ++n) sum += h[n] * std::polar(1.0, -M_PI * f * (double)n);
  return std::abs(sum);
}

// For amplitudes, not powers: 0.5 gives about -6.02. An exact zero gives -inf, which the running
// maxima below simply pass over.
double dB(double x) { return 20 * std::log10(x); }

// Captures messages of every level, with the verbosity at its highest meanwhile.
struct Messages : tultest::MessageCapture {
  // The old level is stored in the initialiser list, before the body raises it, and the destructor
  // puts it back. The level is global, so it would otherwise stay at 6 for the tests that follow.
  Messages() : saved_verbosity(tul_get_globals()->verbosity) { tul_get_globals()->verbosity = 6; }
  ~Messages() { tul_get_globals()->verbosity = saved_verbosity; }
  unsigned saved_verbosity;
};

// ---------------------------------------------------------------------------

TEST(PowerSpectrum, OfAnImpulseIsFlatAndOfRandomDataIsTheSquaredDft) {
  for (int n : {2, 4, 64, 1024}) {
    // A real input of n samples has n / 2 + 1 distinct bins, from 0 up to and including Nyquist,
    // so n = 2 already needs two outputs.
    std::vector<double> in(n, 0), out(n / 2 + 1);
    in[0] = 1;
    tli_power_spectrum(n, in.data(), out.data());
    for (double v : out) EXPECT_DOUBLE_EQ(v, 1) << n;
    EXPECT_EQ(in[0], 1);  // the input is left unchanged
  }
  const int n = 256;
  auto x = random_values(n, 1);
  std::vector<double> out(n / 2 + 1);
  std::vector<float> xf(x.begin(), x.end()), outf(n / 2 + 1);
  tli_power_spectrum(n, x.data(), out.data());
  tli_power_spectrum_f(n, xf.data(), outf.data());
  for (int k = 0; k <= n / 2; ++k) {
    std::complex<double> sum = 0;
    // The exponent is positive where a forward DFT usually has a negative one. For real input that
    // only conjugates the sum, and std::norm, the squared magnitude, is the same for both.
    for (int j = 0; j < n; ++j) sum += x[j] * std::polar(1.0, 2 * M_PI * j * k / n);
    EXPECT_NEAR(out[k], std::norm(sum), 1e-10) << k;
    // Single precision gets a tolerance that grows with the bin's own power; the added 1 keeps it
    // from vanishing for bins near zero.
    EXPECT_NEAR(outf[k], std::norm(sum), 1e-3 * (1 + std::norm(sum))) << k;
  }
}

TEST(DftLength, FollowsTheTapCountWithinItsBounds) {
  struct Case {
    // Each non-zero length is a power of two at least twice the tap count: 500 gives 2048, and 1
    // << 20 gives exactly 1 << 21. Zero and negative counts give 0, and so does INT32_MAX, whose
    // double no longer fits an int.
    int taps, length;
  } cases[] = {{1, 1024},   {100, 1024},       {500, 2048},   {1000, 4096},
               {100000, 1 << 18}, {1 << 20, 1 << 21}, {0, 0},        {-5, 0},
               {INT32_MAX, 0}};
  for (auto c : cases) EXPECT_EQ(tli_set_dft_length(c.taps), c.length) << c.taps;
  tul_globals_t *g = tul_get_globals();
  const size_t saved = g->dft_min_log2;
  // The setting is the base-2 logarithm of the smallest length, so 12 lifts the result for 100
  // taps from 1024 to 4096. It is global and has to be restored for the other tests.
  g->dft_min_log2 = 12;
  EXPECT_EQ(tli_set_dft_length(100), 4096);
  g->dft_min_log2 = saved;
}

TEST(Bessel, MatchesTheLibraryFunctionAndStopsOnNonFiniteValues) {
  // The ratio is compared with 1 to test relative error, as the function grows to about 1.5e16 at
  // x = 40. It is even, so -3 is checked against the library's value at 3, which accepts no
  // negative argument.
  for (double x : {0., 0.5, 1., 2.5, 5., 10., 20., 40., -3.})
    EXPECT_NEAR(tli_bessel_I_0(x) / std::cyl_bessel_i(0., std::fabs(x)), 1, 1e-14) << x;
  EXPECT_EQ(tli_bessel_I_0(HUGE_VAL), HUGE_VAL);
  EXPECT_EQ(tli_bessel_I_0(-HUGE_VAL), HUGE_VAL);
  EXPECT_TRUE(std::isnan(tli_bessel_I_0(NAN)));
}

TEST(Windows, MatchTheirFormulasAndLengthOneIsOne) {
  struct Window {
    const char *name;
    std::function<void(double *, int)> apply;
    // The weight for index i, where m is the last index, n - 1, and not the length.
    std::function<double(double i, double m)> weight;
  };
  const double pi = M_PI;
  // The formulas are written out apart from the code under test. Blackman's constants follow from
  // its 0.16 argument: (1 - 0.16) / 2 = 0.42 and 0.16 / 2 = 0.08.
  const Window windows[] = {
      {"hann", tli_apply_hann, [=](double i, double m) { return 0.5 - 0.5 * cos(2 * pi * i / m); }},
      {"hamming", tli_apply_hamming,
       [=](double i, double m) { return 0.53836 - 0.46164 * cos(2 * pi * i / m); }},
      {"bartlett", tli_apply_bartlett, [](double i, double m) { return 1 - std::fabs(2 * i / m - 1); }},
      {"blackman", [](double *h, int n) { tli_apply_blackman(h, n, 0.16); },
       [=](double i, double m) { return 0.42 - 0.5 * cos(2 * pi * i / m) + 0.08 * cos(4 * pi * i / m); }},
      {"blackman_nutall", tli_apply_blackman_nutall,
       [=](double i, double m) {
         const double x = 2 * pi * i / m;
         return 0.3635819 - 0.4891775 * cos(x) + 0.1365995 * cos(2 * x) - 0.0106411 * cos(3 * x);
       }},
      {"kaiser", [](double *h, int n) { tli_apply_kaiser(h, n, 8.6); },
       [](double i, double m) {
         // x runs from -1 at the first tap to 1 at the last, so the square root is 0 at both ends
         // and the weight there is 1 / I0(8.6), small but not zero.
         const double x = 2 * i / m - 1;
         return std::cyl_bessel_i(0., 8.6 * std::sqrt(1 - x * x)) / std::cyl_bessel_i(0., 8.6);
       }},
  };
  for (const auto &w : windows) {
    for (int n : {1, 2, 7, 8, 101}) {
      // Starting from 2 instead of 1 shows that a window multiplies what is in the array and does
      // not overwrite it.
      std::vector<double> h(n, 2.0);
      w.apply(h.data(), n);
      for (int i = 0; i < n; ++i) {
        // With one tap m would be 0 and the formulas would divide by zero, so the tap is expected
        // to keep its value of 2.
        const double expected = n == 1 ? 2.0 : 2 * w.weight(i, n - 1);
        ASSERT_NEAR(h[i], expected, 1e-12) << w.name << " n=" << n << " i=" << i;
      }
    }
  }
  std::vector<float> hf(9, 1.f);
  tli_apply_hann_f(hf.data(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(hf[i], 0.5 - 0.5 * cos(2 * M_PI * i / 8), 1e-7);
  float one = 3.f;
  tli_apply_hann_f(&one, 1);
  EXPECT_EQ(one, 3.f);
}

TEST(Windows, DolphChebyshevHasEqualSideLobesAtTheRequestedLevel) {
  for (double att : {40., 60., 100.}) {
    for (int n : {31, 64}) {
      std::vector<double> h(n, 1.0);
      tli_apply_dolph(h.data(), n, att);
      for (int i = 0; i < n; ++i) ASSERT_NEAR(h[i], h[n - 1 - i], 1e-12);
      if (n % 2) {
        EXPECT_DOUBLE_EQ(h[n / 2], 1);  // the centre weight is 1
      }
      // The side lobes of a Dolph-Chebyshev window all lie att dB below the main lobe.
      const double peak = magnitude(h, 0);
      // A first_null of 0 means "not found yet", which cannot be mistaken for a frequency because
      // k starts at 1.
      double first_null = 0, worst = -HUGE_VAL, prev = peak;
      for (int k = 1; k <= 4000; ++k) {
        const double f = k / 4000.0, m = magnitude(h, f);
        // The magnitude falls along the main lobe, so its first rise marks the null that ends it.
        // Only from there on do values count as side lobes; otherwise the main lobe itself, near 0
        // dB, would be the worst.
        if (!first_null && m > prev) first_null = f;
        if (first_null) worst = std::max(worst, dB(m / peak));
        prev = m;
      }
      // The bound works both ways: side lobes lower than requested fail as well, since they would
      // mean a main lobe wider than necessary.
      EXPECT_NEAR(worst, -att, 0.2) << "att=" << att << " n=" << n;
    }
  }
  double one = 5;
  tli_apply_dolph(&one, 1, 60);
  EXPECT_EQ(one, 5);
}

TEST(KaiserBeta, FollowsItsFormulasAndTable) {
  EXPECT_EQ(tli_kaiser_beta(20, 0.01), 0);
  // 20.96 is the point where the next formula starts, and its att - 20.96 term is 0 there, so beta
  // has no jump. For 40 dB that term is 19.04.
  EXPECT_EQ(tli_kaiser_beta(20.96, 0.01), 0);
  EXPECT_NEAR(tli_kaiser_beta(40, 0.01), 0.58417 * std::pow(19.04, 0.4) + 0.07886 * 19.04, 1e-12);
  EXPECT_NEAR(tli_kaiser_beta(50, 0.01), 0.58417 * std::pow(29.04, 0.4) + 0.07886 * 29.04, 1e-12);
  EXPECT_NEAR(tli_kaiser_beta(55, 0.01), 0.1102 * (55 - 8.7), 1e-12);
  // From 60 dB the table: row 3 exactly at tr_bw = 0.0005 * 2^3.
  const double row3[] = {-3.654474e-10, 1.040631e-05, 0.1087085, -0.8917766};
  const double row4[] = {8.106988e-09, 6.983091e-06, 0.1091387, -0.9022048};
  // Horner's scheme with the cubic coefficient first, the order in which the rows above are
  // stored.
  auto poly = [](const double *r, double a) { return ((r[0] * a + r[1]) * a + r[2]) * a + r[3]; };
  for (double att : {60., 100., 150.}) {
    EXPECT_NEAR(tli_kaiser_beta(att, 0.004), poly(row3, att), 1e-12);
    // Between rows 3 and 4, linearly in log2 of the bandwidth.
    const double tr = 0.004 * std::pow(2, 0.25);
    // tr / 0.0005 is 2^3.25, a quarter of the way from row 3 to row 4, hence the weight of 0.25.
    EXPECT_NEAR(tli_kaiser_beta(att, tr), poly(row3, att) + 0.25 * (poly(row4, att) - poly(row3, att)),
                1e-12);
  }
  // Bandwidths beyond the table use its end rows; degenerate ones give a finite value.
  for (double tr : {1e-9, 0., -1., 10., (double)NAN}) EXPECT_TRUE(std::isfinite(tli_kaiser_beta(100, tr))) << tr;
}

// ---------------------------------------------------------------------------

TEST(LowPass, WindowedSincIsSymmetricAndScaled) {
  for (int n : {1, 2, 31, 32}) {
    // The last two arguments are the scale and whether to normalise. With normalisation the taps
    // must add up to the scale of 2 at every length, even when there is a single tap.
    double *h = tli_make_lpf(n, 0.4, 7, 0.5, 2, true);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += h[i];
    EXPECT_NEAR(sum, 2, 1e-12) << n;
    for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(h[i], h[n - 1 - i]);
    tli_free(h);
  }
  // Without normalisation the centre tap of an odd length is Fc * scale, and a long filter's
  // taps add up to about scale.
  double *h = tli_make_lpf(1001, 0.3, 8, 0.5, 3, false);
  // At the centre of 1001 taps, index 500, the sinc reaches its limit Fc and the window is 1,
  // which leaves 0.3 * 3 = 0.9.
  EXPECT_NEAR(h[500], 0.3 * 3, 1e-12);
  double sum = 0;
  for (int i = 0; i < 1001; ++i) sum += h[i];
  EXPECT_NEAR(sum, 3, 1e-3);
  tli_free(h);
}

TEST(LowPass, DesignMeetsItsAttenuationAndTapCountRules) {
  struct Case {
    double Fp, Fs, att;
  } cases[] = {{0.4, 0.5, 60}, {0.8, 0.9, 100}, {0.2, 0.3, 40}, {0.45, 0.55, 120}};
  for (auto c : cases) {
    // A count of 0 lets the design choose the number of taps and write it back; the copy below
    // relies on that value.
    int n = 0;
    double *h = tli_design_lpf(c.Fp, c.Fs, 1, c.att, &n, 0, -1);
    ASSERT_NE(h, nullptr);
    std::vector<double> taps(h, h + n);
    tli_free(h);
    double worst_stop = -HUGE_VAL, worst_pass = 0;
    for (int k = 0; k <= 2000; ++k) {
      const double f = k / 2000.0, m = magnitude(taps, f);
      if (f >= c.Fs) worst_stop = std::max(worst_stop, dB(m));
      // Frequencies between Fp and Fs are in neither tally, because the transition band is
      // unconstrained. For att = 60 the pass-band limit below comes to 2 * 20 * log10(1.001),
      // about 0.017 dB.
      if (f <= c.Fp) worst_pass = std::max(worst_pass, std::fabs(dB(m)));
    }
    EXPECT_LT(worst_stop, -c.att + 1) << c.Fp << " " << c.att;
    // The pass band ripples by about as much as the stop band lets through.
    EXPECT_LT(worst_pass, 2 * dB(1 + std::pow(10, -c.att / 20))) << c.Fp << " " << c.att;
  }
  // Tap count rules: a bank of 4 phases, a count = 1 (mod 2), the count alone.
  int n = 0;
  double *h = tli_design_lpf(0.4, 0.5, 1, 100, &n, 4, -1);
  EXPECT_EQ(n % 4, 3);
  tli_free(h);
  // The count has to be cleared between designs: a non-zero value left by the previous call would
  // be kept as a given count.
  n = 0;
  h = tli_design_lpf(0.4, 0.5, 1, 100, &n, -2, -1);
  EXPECT_EQ(n % 2, 1);
  tli_free(h);
  int count_only = 0;
  // A negative Fn asks for the count alone: no taps are returned, but count_only is still filled
  // in. It must equal n from the call just above, which differs only in the sign of Fn.
  EXPECT_EQ(tli_design_lpf(0.4, 0.5, -1, 100, &count_only, -2, -1), nullptr);
  EXPECT_EQ(count_only, n);
  // A given count is kept.
  n = 77;
  h = tli_design_lpf(0.4, 0.5, 1, 100, &n, 0, -1);
  EXPECT_EQ(n, 77);
  tli_free(h);
}

TEST(LowPass, EdgesThatAdmitNoFilterAreRefused) {
  Messages messages;
  struct Case {
    // The rows cover reversed and equal edges, a negative pass edge, an Fn of zero, NaN and
    // infinite edges, and edges above Fn. Each must return null and leave the count at 0.
    double Fp, Fs, Fn;
  } cases[] = {{0.6, 0.5, 1}, {0.5, 0.5, 1}, {-0.1, 0.5, 1}, {0.4, 0.5, 0}, {NAN, 0.5, 1},
               {0.4, HUGE_VAL, 1}, {1.9, 2.5, 1}};
  for (auto c : cases) {
    int n = 0;
    EXPECT_EQ(tli_design_lpf(c.Fp, c.Fs, c.Fn, 100, &n, 0, -1), nullptr) << c.Fp << " " << c.Fs;
    EXPECT_EQ(n, 0);
  }
  EXPECT_FALSE(messages.empty());
}

TEST(LowPass, PlotDataPrintsSymmetricTapsSummingToOne) {
  int n = 0;
  double *h = tli_design_lpf(0.4, 0.5, 1, 80, &n, 0, -1);
  ASSERT_NE(h, nullptr);
  // A unit-gain low-pass as a filter effect would plot it.
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += h[i];
  // Dividing by the sum makes the gain at 0 Hz exactly 1 up to rounding, which the total of the
  // printed taps is checked against.
  for (int i = 0; i < n; ++i) h[i] /= sum;
  const std::string text =
      tultest::capture_stdout([&] { tli_plot_fir(h, n, 48000, tul_plot_data, "test lowpass", -120, 10); });
  tli_free(h);
  const std::string header = "# test lowpass\n# FIR filter\n# rate: 48000\n# name: b\n# type: matrix\n# rows: " +
                             std::to_string(n) + "\n# columns: 1\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  std::vector<double> taps;
  const char *p = text.c_str() + header.size();
  char *end;
  // The comma operator parses first and tests afterwards. strtod leaves end equal to p when it
  // finds no further number, and that ends the loop; a printed 0 does not.
  for (double v; (v = strtod(p, &end)), end != p; p = end) taps.push_back(v);
  ASSERT_EQ((int)taps.size(), n);
  double total = 0;
  for (int i = 0; i < n; ++i) {
    total += taps[i];
    EXPECT_NEAR(taps[i], taps[n - 1 - i], 1e-15);
  }
  EXPECT_NEAR(total, 1, 1e-12);
  double worst = -HUGE_VAL;
  for (int k = 0; k <= 1000; ++k) {
    const double f = 0.5 + 0.5 * k / 1000;
    worst = std::max(worst, dB(magnitude(taps, f)));
  }
  // The sweep starts at the stop edge of 0.5, and the limit allows 1 dB of slack on the 80 dB
  // design.
  EXPECT_LT(worst, -79);
}

TEST(LowPass, PlotScriptsHaveTheirFixedText) {
  const double h[3] = {0.25, 0.5, 0.25};
  const std::string octave =
      tultest::capture_stdout([&] { tli_plot_fir(h, 3, 8000, tul_plot_octave, "t", -100, 5); });
  EXPECT_EQ(octave,
            "% GNU Octave file (may also work with MATLAB(R) )\nb=[  2.5000000000000000e-01\n"
            "  5.0000000000000000e-01\n  2.5000000000000000e-01\n];\n[h,w]=freqz(b,1,1024);\n"
            "plot(4000*w/pi,20*log10(h))\ntitle('t')\nxlabel('Frequency (Hz)')\n"
            "ylabel('Amplitude Response (dB)')\ngrid on\naxis([0 4000 -100 5])\n"
            "disp('Hit return to continue')\npause\n");
  const std::string gnuplot =
      tultest::capture_stdout([&] { tli_plot_fir(h, 3, 8000, tul_plot_gnuplot, "t", -100, 5); });
  const std::string head =
      "# gnuplot file\nset title 't'\nset xlabel 'Frequency (Hz)'\nset ylabel 'Amplitude Response "
      "(dB)'\nset grid xtics ytics\nset key off\nplot '-' with lines\n0 0\n";
  EXPECT_EQ(gnuplot.substr(0, head.size()), head);
  // At Nyquist the taps cancel, 0.25 - 0.5 + 0.25 = 0, so the last point is -inf dB. At 0 Hz they
  // add up to 1, the "0 0" that ends the head above.
  const std::string tail = "4000 -inf\ne\npause -1 'Hit return to continue'\n";
  ASSERT_GE(gnuplot.size(), tail.size());
  EXPECT_EQ(gnuplot.substr(gnuplot.size() - tail.size()), tail);
  int lines = 0;
  for (char c : gnuplot) lines += c == '\n';
  // Seven lines up to the plot command, 513 points from 0 to 4000 Hz with both ends included, then
  // the "e" line and the pause.
  EXPECT_EQ(lines, 7 + 513 + 2);
  EXPECT_EQ(tultest::capture_stdout([&] { tli_plot_fir(h, 3, 8000, tul_plot_off, "t", -100, 5); }), "");
}

TEST(LowPass, NoPlotWhileTheAudioGoesToStandardOutput) {
  Messages messages;
  const double h[3] = {0.25, 0.5, 0.25};
  tul_globals_t *g = tul_get_globals();
  const char *saved = g->stdout_in_use_by;
  g->stdout_in_use_by = "output file";
  const std::string text = tultest::capture_stdout([&] { tli_plot_fir(h, 3, 8000, tul_plot_data, "t", 0, 0); });
  // Restored before the checks, so that plots in later tests are printed again.
  g->stdout_in_use_by = saved;
  EXPECT_EQ(text, "");
  EXPECT_TRUE(messages.said("standard output"));
}

// ---------------------------------------------------------------------------

struct Converted {
  std::vector<double> h;
  // The number of taps after the peak, as reported by the conversion.
  int post_len;
};

Converted to_phase(const std::vector<double> &linear, double phase) {
  // post starts at -1, which is no valid tap count, so a conversion that failed to set it would
  // show in the checks.
  int len = (int)linear.size(), post = -1;
  // The conversion receives the address of the pointer as well as of the length, so the array
  // comes from the library's allocator and is released with tli_free through whatever h holds
  // afterwards.
  double *h = (double *)tli_malloc(sizeof(double) * linear.size());
  std::copy(linear.begin(), linear.end(), h);
  tli_fir_to_phase(&h, &len, &post, phase);
  Converted c{std::vector<double>(h, h + len), post};
  tli_free(h);
  return c;
}

// The comparison is strict, so the first of several equally large taps wins. An empty filter would
// give 0.
size_t peak_index(const std::vector<double> &h) {
  size_t p = 0;
  for (size_t i = 0; i < h.size(); ++i)
    if (std::fabs(h[i]) > std::fabs(h[p])) p = i;
  return p;
}

TEST(PhaseConversion, KeepsTheMagnitudeAndMovesTheEnergy) {
  int n = 0;
  double *h = tli_design_lpf(0.4, 0.5, 1, 100, &n, 0, -1);
  std::vector<double> linear(h, h + n);
  tli_free(h);

  // Phase 50 is linear, 0 minimum and 100 maximum; converting a linear-phase filter to 50 must
  // therefore return the same taps.
  const Converted lin = to_phase(linear, 50);
  ASSERT_EQ(lin.h.size(), linear.size());
  EXPECT_EQ(lin.post_len, n - 1 - (int)peak_index(lin.h));
  EXPECT_NEAR((double)peak_index(lin.h), n / 2, 1);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(lin.h[i], linear[i], 1e-9);

  const Converted min = to_phase(linear, 0);
  ASSERT_EQ(min.h.size(), linear.size());
  const int min_peak = (int)peak_index(min.h);
  EXPECT_EQ(min.post_len, n - 1 - min_peak);
  // The energy of a minimum-phase filter is concentrated at its start: every prefix holds at
  // least the energy of the same prefix of the linear-phase filter, and the first quarter
  // nearly all of it.
  double total = 0, head = 0, prefix_min = 0, prefix_lin = 0;
  for (int i = 0; i < n; ++i) total += min.h[i] * min.h[i];
  for (int i = 0; i < n; ++i) {
    prefix_min += min.h[i] * min.h[i];
    prefix_lin += linear[i] * linear[i];
    // The slack of 1e-4 of the total energy leaves room for the numerical error of the conversion.
    ASSERT_GE(prefix_min, prefix_lin - 1e-4 * total) << i;
    // Overwritten on each pass, so it ends up as the energy of the first n / 4 taps.
    if (i < n / 4) head = prefix_min;
  }
  EXPECT_GT(head / total, 0.95);
  EXPECT_LT(min_peak, n / 8);

  const Converted max = to_phase(linear, 100);
  ASSERT_EQ(max.h.size(), linear.size());
  for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(max.h[i], min.h[n - 1 - i]);
  // Reversal moves the peak from min_peak to n - 1 - min_peak, which leaves exactly min_peak taps
  // behind it.
  EXPECT_EQ(max.post_len, min_peak);  // the taps after the peak of the reversed filter

  const Converted mid = to_phase(linear, 25);
  EXPECT_GT(mid.post_len, min.post_len / 2);
  // Every phase keeps the magnitude response (in the pass band and down to the stop band).
  for (const Converted *c : {&min, &max, &mid}) {
    for (int k = 0; k <= 200; ++k) {
      // Where the reference is above 1e-4, or -80 dB, the two are compared in dB. Below that a
      // tiny absolute error is a large one in dB, so the response only has to stay under 2e-4.
      const double f = k / 200.0, ref = magnitude(linear, f), m = magnitude(c->h, f);
      if (ref > 1e-4)
        ASSERT_NEAR(dB(m), dB(ref), 0.05) << f;
      else
        ASSERT_LT(m, 2e-4) << f;
    }
  }
}

TEST(PhaseConversion, AZeroInTheSpectrumIsOnlyADebugMessage) {
  // Raises the verbosity too, so that a debug message is captured at all.
  Messages messages;
  const Converted c = to_phase({1, 1}, 0);  // zero at the Nyquist frequency
  EXPECT_TRUE(messages.said("log(0)"));
  for (double v : c.h) EXPECT_TRUE(std::isfinite(v));
}

// ---------------------------------------------------------------------------

TEST(Spline, PassesThroughKnotsAndReproducesACubicWithItsSlopes) {
  const double x[] = {0, 0.5, 1.5, 2, 3.5, 4};
  auto cubic = [](double t) { return ((0.5 * t - 1) * t + 2) * t - 3; };
  // The derivative of the cubic. At the ends it gives 2 and 18, the slopes passed to the spline;
  // with the right end slopes a cubic spline reproduces a cubic exactly, even between unevenly
  // spaced knots.
  auto slope = [](double t) { return (1.5 * t - 2) * t + 2; };
  double y[6], y2[6];
  for (int i = 0; i < 6; ++i) y[i] = cubic(x[i]);
  tli_prepare_spline3(x, y, 6, slope(0), slope(4), y2);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(tli_spline3(x, y, y2, 6, x[i]), y[i], 1e-12);
  for (double t = 0; t <= 4; t += 0.125) EXPECT_NEAR(tli_spline3(x, y, y2, 6, t), cubic(t), 1e-10) << t;
  // Natural ends through points on a line give the line, also beyond the ends.
  double ly[6], ly2[6];
  for (int i = 0; i < 6; ++i) ly[i] = 2 * x[i] + 1;
  // HUGE_VAL in place of an end slope selects a natural end, with no curvature there. On a
  // straight line all second derivatives are then zero, so values outside 0 to 4 stay on the line.
  tli_prepare_spline3(x, ly, 6, HUGE_VAL, HUGE_VAL, ly2);
  for (double t = -1; t <= 5; t += 0.25) EXPECT_NEAR(tli_spline3(x, ly, ly2, 6, t), 2 * t + 1, 1e-12);
}

// ---------------------------------------------------------------------------

TEST(SampleConversion, RoundsToEvenAndSaturatesCountingClips) {
  struct Case {
    double in;
    tul_sample_t out;
    // 1 if the value counts as a clip. The limits are not symmetric: 2147483647.5 rounds to the
    // even 2147483648, which does not fit, while -2147483648.5 rounds to the even -2147483648,
    // which does. NaN becomes the minimum and is counted.
    int clip;
  } cases[] = {{0.5, 0, 0},
               {1.5, 2, 0},
               {2.5, 2, 0},
               {-2.5, -2, 0},
               {-0.7, -1, 0},
               {2147483646.6, 2147483647, 0},
               {2147483647.0, 2147483647, 0},
               {2147483647.5, 2147483647, 1},
               {3e9, 2147483647, 1},
               {HUGE_VAL, 2147483647, 1},
               {-2147483648.4, -2147483647 - 1, 0},
               {-2147483648.5, -2147483647 - 1, 0},
               {-2147483649.0, -2147483647 - 1, 1},
               {-1e300, -2147483647 - 1, 1},
               {NAN, -2147483647 - 1, 1}};
  const size_t n = sizeof cases / sizeof cases[0];
  // Each case at an even and at an odd position: the conversions go several samples at a time.
  for (size_t shift = 0; shift < 2; ++shift) {
    std::vector<double> in(shift, 0.);
    for (auto c : cases) in.push_back(c.in);
    std::vector<tul_sample_t> out(n + shift);
    // Starting from 5 shows that clips are added to the caller's count. Six cases clip, so each
    // shift must end at 11.
    uint64_t clips = 5;
    tli_save_samples(out.data(), in.data(), n + shift, &clips);
    uint64_t expected_clips = 5;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i + shift], cases[i].out) << cases[i].in << " shifted by " << shift;
      expected_clips += cases[i].clip;
    }
    EXPECT_EQ(clips, expected_clips);
    std::vector<double> back(n + shift);
    tli_load_samples(back.data(), out.data(), n + shift);
    // Every 32-bit integer is exact in a double, so the way back is compared without a tolerance.
    for (size_t i = 0; i < n + shift; ++i) EXPECT_EQ(back[i], (double)out[i]);
  }
}

}  // namespace
