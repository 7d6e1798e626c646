// The biquad filters through the tul executable: the coefficients printed by --plot against
// the filter formulas computed here, the plot scripts stopping the run, and filtering of real
// files end to end.
#include "cli_checks.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

using namespace tultest;

namespace {

// Sign convention: H(z) = (b0 + b1/z + b2/z^2) / (1 + a1/z + a2/z^2). The feedback terms stand in
// the denominator as they are, so a single pole at e appears as a1 = -e.
struct Coefs {
  double b0, b1, b2, a1, a2;  // a0 = 1
};

// Dividing by a0 leaves the response unchanged and makes sets comparable term by term. The biquad
// case 1 2 3 4 5 6 becomes b = 0.25, 0.5, 0.75 and a1 = 1.25, a2 = 1.5. a0 must not be zero.
Coefs normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// ---------------------------------------------------------------------------
// The designs, written out from their textbook definitions: bilinear-transform second-order
// sections, one-pole sections, the two-pole resonator and the RIAA pole-zero sets.

struct Design {
  // Both in Hz. fc must lie strictly between 0 and rate / 2: at either end sin(w0) vanishes, and
  // with it every alpha, while alpha_octaves divides by it.
  double rate, fc;
  // Angular frequency in radians per sample: 1000 Hz at 48000 gives about 0.1309.
  double w0() const { return 2 * M_PI * fc / rate; }
  double alpha_q(double q) const { return std::sin(w0()) / (2 * q); }
  // The Q form with Q = fc / bw: 300 Hz wide at 500 Hz is a Q of about 1.67.
  double alpha_hz(double bw) const { return std::sin(w0()) / (2 * fc / bw); }
  // The factor w0 / sin(w0) makes up for the frequency warping of the bilinear transform, so that
  // n stays the width in octaves of the digital filter.
  double alpha_octaves(double n) const {
    return std::sin(w0()) * std::sinh(std::log(2.0) / 2 * n * w0() / std::sin(w0()));
  }
  // Shelf steepness S turned into alpha. A and 1 / A enter alike, so a boost and a cut of the same
  // size share one alpha. At S = 1 the gain drops out and alpha equals that of Q = 0.707. For 6 dB
  // and S = 0.5, A is about 1.41 and alpha about 1.015 * sin(w0). Above S = 1 the term under the
  // root shrinks and can turn negative at large gains.
  double alpha_slope(double S, double gain) const {
    const double A = std::pow(10, gain / 40);
    return std::sin(w0()) / 2 * std::sqrt((A + 1 / A) * (1 / S - 1) + 2);
  }
  // Unity gain at DC, where numerator and denominator both sum to 2 - 2c, and a double zero at
  // Nyquist. At fc the gain equals Q, hence -3.01 dB for the default Q of 0.707.
  Coefs lowpass(double alpha) const {
    const double c = std::cos(w0());
    return normalised((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
  }
  // Mirror image of lowpass: the double zero sits at DC and the gain is 1 at Nyquist.
  Coefs highpass(double alpha) const {
    const double c = std::cos(w0());
    return normalised((1 + c) / 2, -1 - c, (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
  }
  // The gain at fc is 1 whatever the width.
  Coefs bandpass_peak(double alpha) const {
    const double c = std::cos(w0());
    return normalised(alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
  }
  // Same poles as bandpass_peak, but the numerator does not follow alpha: the skirts stay put and
  // the gain at fc equals Q, so 2 for a width of 2q.
  Coefs bandpass_skirt(double alpha) const {
    const double c = std::cos(w0()), s = std::sin(w0());
    return normalised(s / 2, 0, -s / 2, 1 + alpha, -2 * c, 1 - alpha);
  }
  // The zeros lie on the unit circle at fc, which gives complete cancellation there; DC and
  // Nyquist pass at unity.
  Coefs notch(double alpha) const {
    const double c = std::cos(w0());
    return normalised(1, -2 * c, 1, 1 + alpha, -2 * c, 1 - alpha);
  }
  // The numerator is the denominator in reverse order, which makes the magnitude 1 at every
  // frequency and leaves just a phase change.
  Coefs allpass(double alpha) const {
    const double c = std::cos(w0());
    return normalised(1 - alpha, -2 * c, 1 + alpha, 1 + alpha, -2 * c, 1 - alpha);
  }
  // A is the square root of the linear gain, hence 40 and not 20 in the exponent: at fc the
  // response is (alpha * A) / (alpha / A) = A^2. For 6 dB, A is about 1.413 and A^2 about 1.995. A
  // gain of 0 makes numerator and denominator equal.
  Coefs peaking(double alpha, double gain) const {
    const double A = std::pow(10, gain / 40), c = std::cos(w0());
    return normalised(1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A);
  }
  // The gain is A^2 at DC and 1 at Nyquist, so the full dB value applies to the low end. The term
  // r carries the width and cancels out at both ends.
  Coefs low_shelf(double alpha, double gain) const {
    const double A = std::pow(10, gain / 40), c = std::cos(w0()), r = 2 * std::sqrt(A) * alpha;
    return normalised(A * ((A + 1) - (A - 1) * c + r), 2 * A * ((A - 1) - (A + 1) * c),
                      A * ((A + 1) - (A - 1) * c - r), (A + 1) + (A - 1) * c + r,
                      -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - r);
  }
  // low_shelf with the sign of every cosine term turned round: 1 at DC and A^2 at Nyquist. The
  // deemph cases use it too, with a negative gain.
  Coefs high_shelf(double alpha, double gain) const {
    const double A = std::pow(10, gain / 40), c = std::cos(w0()), r = 2 * std::sqrt(A) * alpha;
    return normalised(A * ((A + 1) + (A - 1) * c + r), -2 * A * ((A - 1) + (A + 1) * c),
                      A * ((A + 1) + (A - 1) * c - r), (A + 1) - (A - 1) * c + r,
                      2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - r);
  }
  // One pole at exp(-w0).
  Coefs lowpass1() const {
    const double e = std::exp(-w0());
    // b0 = 1 - e cancels the denominator's value at DC, giving unity gain there.
    return {1 - e, 0, 0, -e, 0};
  }
  // Same pole as lowpass1 with a zero at DC; the factor (1 + e) / 2 brings the gain at Nyquist to
  // 1.
  Coefs highpass1() const {
    const double e = std::exp(-w0());
    return {(1 + e) / 2, -(1 + e) / 2, 0, -e, 0};
  }
  // The pole at e is paired with a zero at 1 / e, so the magnitude is 1 throughout. The gain at DC
  // is -1: the low end comes out inverted.
  Coefs allpass1() const {
    const double e = std::exp(-w0());
    return {e, -1, 0, -e, 0};
  }
  // Equals allpass with alpha = sin(w0), that is a Q of 0.5.
  Coefs allpass_sin() const {
    const double s = std::sin(w0()), c = std::cos(w0());
    return normalised(1 - s, -2 * c, 1 + s, 1 + s, -2 * c, 1 - s);
  }
  // A two-pole resonator of bandwidth bw Hz with its peak near unity gain.
  Coefs resonator(double bw, bool noise) const {
    // a2 is the squared pole radius, so a narrower band moves the poles towards the unit circle:
    // 500 Hz at 48000 gives about 0.937.
    const double a2 = std::exp(-2 * M_PI * bw / rate);
    // The maximum of a two-pole response is not at the angle of its poles. This factor, in place
    // of 2 * sqrt(a2), shifts the poles so that the maximum falls on fc.
    const double a1 = -4 * a2 / (1 + a2) * std::cos(w0());
    double b0 = std::sqrt(1 - a1 * a1 / (4 * a2)) * (1 - a2);
    // The division by b0 cancels the value just computed, so this replaces it. The new b0 makes
    // the squares of the impulse response sum to 1: white noise keeps its power, while a tone at
    // fc no longer passes at unity.
    if (noise) b0 *= std::sqrt(((1 + a2) * (1 + a2) - a1 * a1) * (1 - a2) / (1 + a2)) / b0;
    return {b0, 0, 0, a1, a2};
  }
};

// Builds the filter from its roots and scales it to 0 dB at 1 kHz. A rate outside the table yields
// all-zero coefficients, so callers must pass one of the four.
Coefs riaa(double rate) {
  struct Row {
    double rate, z1, z2, p1, p2;
  } rows[] = {{44100, -0.2014898, 0.923382, 0.7083149, 0.9924091},
              {48000, -0.1766069, 0.932159, 0.7396325, 0.993133},
              {88200, -0.1168735, 0.9648312, 0.8590646, 0.9964002},
              {96000, -0.1141486, 0.9676817, 0.8699137, 0.9966946}};
  // Exact comparison of doubles works here because the callers pass the same whole-number rates.
  for (const Row &r : rows)
    if (r.rate == rate) {
      // Expands (1 - z1/z)(1 - z2/z) over (1 - p1/z)(1 - p2/z): the sum of the roots changes sign,
      // their product does not.
      Coefs c = {1, -(r.z1 + r.z2), r.z1 * r.z2, -(r.p1 + r.p2), r.p1 * r.p2};
      // The angle is negative, so this variable holds 1/z at 1 kHz and the polynomials below
      // multiply by it.
      const std::complex<double> z = std::polar(1.0, -2 * M_PI * 1000 / rate);
      const double g = std::abs((c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z));
      // Scaling the numerator alone changes the level; the poles stay where they are.
      return {c.b0 / g, c.b1 / g, c.b2 / g, c.a1, c.a2};
    }
  return {};
}

// ---------------------------------------------------------------------------
// --plot

struct PlotData {
  std::string title;
  double rate = 0;
  // The a list includes a0, so both lists have three entries and a[0] can be checked to be 1.
  std::vector<double> b, a;
};

// Reads the data format line by line: a name line selects the list that the following numbers go
// to, and other comment lines are passed over without changing it. Numbers before the first name
// are dropped. The title loses just its "# ", to match the titles in the cases. Returns true when
// both lists hold exactly three values.
bool parse_plot_data(const std::string &text, PlotData &d) {
  std::istringstream in(text);
  std::string line;
  std::vector<double> *target = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("# Tul effect: ", 0) == 0)
      d.title = line.substr(2);
    else if (line.rfind("# rate: ", 0) == 0)
      d.rate = std::stod(line.substr(8));
    else if (line == "# name: b")
      target = &d.b;
    else if (line == "# name: a")
      target = &d.a;
    else if (line[0] != '#' && target)
      target->push_back(std::stod(line));
  }
  return d.b.size() == 3 && d.a.size() == 3;
}

// Null input and null output: the plot needs just a rate, which is passed as an integer and so
// must be whole.
RunResult plot(const std::string &mode, double rate, const std::vector<std::string> &effect) {
  std::vector<std::string> args = {"--plot", mode, "-r", std::to_string((int)rate), "-n", "-n"};
  args.insert(args.end(), effect.begin(), effect.end());
  return run_tul(args);
}

TEST(BiquadPlot, DataShowsTheCoefficientsOfTheFormulas) {
  const double r48 = 48000, r44 = 44100;
  // Each case pairs a command line with the formula it should select. The suffix of the width
  // picks the alpha: q, o, h or s; b takes tan(pi * 200 / 48000) instead, without the warping. A
  // leading -1 or -2 chooses the number of poles. band takes its width in Hz, so 2q at 800 is 800
  // / 2 = 400, and 1o at 500 spans 353.6 to 707.1, a width of 353.6. deemph is a high shelf with
  // fixed settings for each rate.
  struct Case {
    std::vector<std::string> effect;
    double rate;
    Coefs expected;
    const char *title;  // null: not checked
  } cases[] = {
      {{"lowpass", "1000"},
       r48,
       Design{r48, 1000}.lowpass(Design{r48, 1000}.alpha_q(std::sqrt(0.5))),
       "Tul effect: lowpass gain=0 frequency=1000 Q=0.707107 (rate=48000)"},
      {{"lowpass", "-2", "1000", "2"},
       r44,
       Design{r44, 1000}.lowpass(Design{r44, 1000}.alpha_q(2)),
       "Tul effect: lowpass gain=0 frequency=1000 Q=2 (rate=44100)"},
      {{"lowpass", "1000", "1o"},
       r48,
       Design{r48, 1000}.lowpass(Design{r48, 1000}.alpha_octaves(1)),
       "Tul effect: lowpass gain=0 frequency=1000 band-width(octaves)=1 (rate=48000)"},
      {{"lowpass", "-1", "1k"}, r48, Design{r48, 1000}.lowpass1(), nullptr},
      {{"highpass", "500"},
       r48,
       Design{r48, 500}.highpass(Design{r48, 500}.alpha_q(std::sqrt(0.5))),
       "Tul effect: highpass gain=0 frequency=500 Q=0.707107 (rate=48000)"},
      {{"highpass", "500", "0.3k"},
       r48,
       Design{r48, 500}.highpass(Design{r48, 500}.alpha_hz(300)),
       "Tul effect: highpass gain=0 frequency=500 band-width(Hz)=300 (rate=48000)"},
      {{"highpass", "-1", "200"}, r44, Design{r44, 200}.highpass1(), nullptr},
      {{"bandpass", "1000", "100h"},
       r48,
       Design{r48, 1000}.bandpass_peak(Design{r48, 1000}.alpha_hz(100)),
       nullptr},
      {{"bandpass", "-c", "1000", "2q"},
       r48,
       Design{r48, 1000}.bandpass_skirt(Design{r48, 1000}.alpha_q(2)),
       nullptr},
      {{"bandpass", "3000", "200b"},
       r48,
       Design{r48, 3000}.bandpass_peak(std::tan(M_PI * 200 / r48)),
       "Tul effect: bandpass gain=0 frequency=3000 band-width(Hz, no warp)=200 (rate=48000)"},
      {{"bandreject", "1000", "1o"},
       r44,
       Design{r44, 1000}.notch(Design{r44, 1000}.alpha_octaves(1)),
       nullptr},
      {{"allpass", "1000", "100"},
       r48,
       Design{r48, 1000}.allpass(Design{r48, 1000}.alpha_hz(100)),
       nullptr},
      {{"allpass", "-1", "1000"}, r48, Design{r48, 1000}.allpass1(), nullptr},
      {{"allpass", "-2", "1000"}, r48, Design{r48, 1000}.allpass_sin(), nullptr},
      {{"bass", "6"},
       r44,
       Design{r44, 100}.low_shelf(Design{r44, 100}.alpha_slope(0.5, 6), 6),
       "Tul effect: bass gain=6 frequency=100 slope=0.5 (rate=44100)"},
      {{"bass", "-3", "200", "0.7s"},
       r48,
       Design{r48, 200}.low_shelf(Design{r48, 200}.alpha_slope(0.7, -3), -3),
       nullptr},
      {{"treble", "4", "5000", "1q"},
       r48,
       Design{r48, 5000}.high_shelf(Design{r48, 5000}.alpha_q(1), 4),
       nullptr},
      {{"treble", "-2"},
       r48,
       Design{r48, 3000}.high_shelf(Design{r48, 3000}.alpha_slope(0.5, -2), -2),
       "Tul effect: treble gain=-2 frequency=3000 slope=0.5 (rate=48000)"},
      {{"equalizer", "1000", "1q", "6"},
       r48,
       Design{r48, 1000}.peaking(Design{r48, 1000}.alpha_q(1), 6),
       "Tul effect: equalizer gain=6 frequency=1000 Q=1 (rate=48000)"},
      {{"equalizer", "300", "2o", "-10"},
       r44,
       Design{r44, 300}.peaking(Design{r44, 300}.alpha_octaves(2), -10),
       nullptr},
      {{"band", "1000"},
       r48,
       Design{r48, 1000}.resonator(500, false),
       "Tul effect: band gain=0 frequency=1000 band-width(Hz)=500 (rate=48000)"},
      {{"band", "-n", "1000", "200h"}, r48, Design{r48, 1000}.resonator(200, true), nullptr},
      {{"band", "800", "2q"}, r48, Design{r48, 800}.resonator(400, false), nullptr},
      {{"band", "500", "1o"},
       r48,
       Design{r48, 500}.resonator(500 * (2 - 1) / std::sqrt(2.0), false),
       nullptr},
      {{"deemph"},
       r44,
       Design{r44, 5283}.high_shelf(Design{r44, 5283}.alpha_slope(0.4845, -9.477), -9.477),
       "Tul effect: deemph gain=-9.477 frequency=5283 slope=0.4845 (rate=44100)"},
      {{"deemph"},
       r48,
       Design{r48, 5356}.high_shelf(Design{r48, 5356}.alpha_slope(0.479, -9.62), -9.62),
       nullptr},
      {{"riaa"},
       44100,
       riaa(44100),
       "Tul effect: riaa gain=0 frequency=0 band-width(Hz)=0 (rate=44100)"},
      {{"riaa"}, 48000, riaa(48000), nullptr},
      {{"riaa"}, 88200, riaa(88200), nullptr},
      {{"riaa"}, 96000, riaa(96000), nullptr},
      {{"biquad", "1", "2", "3", "4", "5", "6"}, r48, normalised(1, 2, 3, 4, 5, 6), nullptr},
  };
  for (const Case &c : cases) {
    std::string name;
    for (const auto &w : c.effect) name += w + " ";
    const RunResult r = plot("data", c.rate, c.effect);
    EXPECT_NE(r.status, 0) << name;  // the plot is the result; no audio is processed
    PlotData d;
    ASSERT_TRUE(parse_plot_data(r.out, d)) << name << r.out << r.err;
    if (c.title) {
      EXPECT_EQ(d.title, c.title) << name;
    }
    EXPECT_EQ(d.rate, c.rate);
    // Five values are compared, a[0] being fixed by the normalisation and checked on its own
    // below.
    const double got[] = {d.b[0], d.b[1], d.b[2], d.a[1], d.a[2]};
    const double want[] = {c.expected.b0, c.expected.b1, c.expected.b2, c.expected.a1,
                           c.expected.a2};
    // So tight a tolerance also requires the coefficients to be printed with nearly full double
    // precision.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << name << " coefficient " << i;
    EXPECT_EQ(d.a[0], 1.0) << name;
  }
}

TEST(BiquadPlot, ScriptsStopTheRunBeforeAnyAudio) {
  TempDir dir;
  const std::string out = dir.file("out.wav");
  const RunResult g = run_tul({"--plot", "gnuplot", "-r", "48000", "-n", out, "lowpass", "1000"});
  EXPECT_NE(g.status, 0);
  // rfind with position 0 can match at the very start alone, so this is a "starts with" test:
  // nothing may precede the script on standard output.
  EXPECT_EQ(g.out.rfind("# gnuplot file\nset title 'Tul effect: lowpass gain=0 frequency=1000 "
                        "Q=0.707107 (rate=48000)'\n",
                        0),
            0u)
      << g.out;
  EXPECT_NE(g.out.find("\nFs=48000\nb0="), std::string::npos);
  EXPECT_NE(
      g.out.find("plot [f=10:Fs/2] [-35:25] 20*log10(H(f))\npause -1 'Hit return to continue'\n"),
      std::string::npos);
  // A real output name was given, so its absence shows that the run ended before the output was
  // opened.
  EXPECT_FALSE(file_exists(out));

  const RunResult o = plot("octave", 44100, {"equalizer", "1000", "1q", "6"});
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(
      o.out.rfind(
          "% GNU Octave file (may also work with MATLAB(R) )\nFs=44100;minF=10;maxF=Fs/2;\n", 0),
      0u)
      << o.out;
  EXPECT_NE(o.out.find("title('Tul effect: equalizer gain=6 frequency=1000 Q=1 (rate=44100)')"),
            std::string::npos);
  EXPECT_NE(o.out.find("\npause\n"), std::string::npos);

  // Every filter that can plot, each with just enough arguments to be accepted; the gain or width
  // values themselves do not matter here.
  for (const char *effect : {"allpass", "band", "bandpass", "bandreject", "bass", "biquad",
                             "deemph", "equalizer", "highpass", "lowpass", "riaa", "treble"}) {
    std::vector<std::string> words = {effect};
    const std::string e = effect;
    if (e == "biquad")
      words = {"biquad", "1", "0", "0", "1", "0", "0"};
    else if (e == "bass" || e == "treble")
      words.push_back("3");
    else if (e == "equalizer")
      words.insert(words.end(), {"1000", "1q", "3"});
    else if (e == "allpass" || e == "bandpass" || e == "bandreject")
      words.insert(words.end(), {"1000", "1q"});
    else if (e != "deemph" && e != "riaa")
      words.push_back("1000");
    const RunResult r = plot("gnuplot", 44100, words);
    EXPECT_NE(r.status, 0) << effect;
    // The space after the name keeps "band" from matching a title that starts with "bandpass" or
    // "bandreject".
    EXPECT_EQ(r.out.rfind("# gnuplot file\nset title 'Tul effect: " + e + " ", 0), 0u)
        << effect << r.out;
  }
}

// ---------------------------------------------------------------------------
// Files end to end

// Values of +-1 full scale as the bytes of 16-bit samples, and back.
std::string pack16(const std::vector<double> &v) {
  // Values must stay within +-1, or the cast to 16 bits no longer holds them.
  std::vector<int16_t> y;
  for (double x : v) y.push_back((int16_t)std::lround(x * 32767));
  return to_bytes(y);
}

// Divides by the same 32767 that pack16 multiplies by, so packing the result again gives back the
// same bytes; the repeat check on the dither relies on this.
std::vector<double> unpack16(const std::string &s) {
  std::vector<double> v;
  for (int16_t y : from_bytes<int16_t>(s)) v.push_back(y / 32767.0);
  return v;
}

// The options that describe a headerless mono 16-bit input at `rate`.
std::vector<std::string> raw_mono16(const char *rate) {
  // These options apply to the next file named, so they must come directly before the input.
  return {"-r", rate, "-c", "1", "-b", "16", "-e", "signed-integer"};
}

// Amplitude at f over the second half of the signal (whole periods of f).
double amplitude_at(const std::vector<double> &v, size_t channels, size_t c, double f,
                    double rate) {
  // Skipping the first half leaves out the filter's start-up. The period is rounded to whole
  // samples: 100 Hz at 44100 gives 441 and a count of 22050, 1000 Hz gives 44 and 22044. Half the
  // signal must hold at least one period, otherwise count is 0 and the division below has no
  // meaning.
  const size_t frames = v.size() / channels, period = (size_t)std::lround(rate / f);
  const size_t count = frames / 2 / period * period, begin = frames - count;
  // Correlating with both cosine and sine makes the result independent of the phase shift a filter
  // adds.
  double re = 0, im = 0;
  for (size_t k = begin; k < frames; ++k) {
    re += v[k * channels + c] * std::cos(2 * M_PI * f * (double)k / rate);
    im += v[k * channels + c] * std::sin(2 * M_PI * f * (double)k / rate);
  }
  // A sine of amplitude A multiplied by itself sums to A * count / 2, hence the factor 2.
  return 2 * std::hypot(re, im) / (double)count;
}

double dB(double x) {
  return 20 * std::log10(x);
}

// --plot with no effect that can plot is refused before anything runs (it would run for ever
// on the null input); any filter among the effects is enough.
TEST(BiquadPlot, WithoutAFilterIsRefusedAtOnce) {
  TempDir dir;
  const std::string out = dir.file("out.wav");
  const RunResult r = run_tul({"--plot", "gnuplot", "-r", "48000", "-n", out, "rate", "16000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--plot: none of the effects given can plot its response"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(file_exists(out));
  // vol cannot plot, so the script has to come from the highpass further down the chain.
  const RunResult f = run_tul({"--plot", "gnuplot", "-r", "48000", "-n", out, "vol", "1", "highpass", "100"});
  EXPECT_NE(f.out.find("# gnuplot file"), std::string::npos) << f.err;
}

TEST(BiquadFiles, LowpassOnARawFile) {
  TempDir dir;
  const double rate = 44100;
  std::vector<double> in;
  // One second of three tones, well below, at and far above the cut-off. Their sum peaks at 0.6 at
  // most, so pack16 stays in range.
  for (int k = 0; k < 44100; ++k) {
    const double t = k / rate;
    in.push_back(0.2 * std::sin(2 * M_PI * 100 * t) + 0.2 * std::sin(2 * M_PI * 1000 * t) +
                 0.2 * std::sin(2 * M_PI * 11025 * t));
  }
  write_file(dir.file("in.raw"), pack16(in));
  // -V3 brings the effects chain into the messages checked below, and -R makes the dither the same
  // on each run.
  const std::vector<std::string> args =
      cat(cat({"-V3", "-R"}, raw_mono16("44100")),
          {dir.file("in.raw"), dir.file("out.raw"), "lowpass", "1000"});
  const RunResult r = run_tul(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("effects chain: dither"), std::string::npos) << r.err;  // 32 bits to 16
  const std::vector<double> out = unpack16(read_file(dir.file("out.raw")));
  ASSERT_EQ(out.size(), in.size());
  EXPECT_NEAR(dB(amplitude_at(out, 1, 0, 100, rate) / 0.2), 0.0, 0.01);
  EXPECT_NEAR(dB(amplitude_at(out, 1, 0, 1000, rate) / 0.2), -3.01, 0.01);
  // 11025 Hz is about 3.5 octaves above the cut-off, some 42 dB at that slope; the bilinear
  // transform steepens it to about 46, which leaves room for dither noise.
  EXPECT_LT(dB(amplitude_at(out, 1, 0, 11025, rate) / 0.2), -40);  // 12 dB per octave
  // -R: the dither repeats exactly.
  ASSERT_EQ(run_tul(args).status, 0);
  EXPECT_EQ(read_file(dir.file("out.raw")), pack16(out));
}

TEST(BiquadFiles, StereoWavFilteredPerChannel) {
  TempDir dir;
  Audio a;
  a.rate = 48000;
  a.channels = 2;
  // A different tone in each channel: swapped or mixed channels, or filter state shared between
  // them, would upset the levels measured below.
  for (int k = 0; k < 48000; ++k) {
    a.samples.push_back(
        (int32_t)std::lround(0.3 * 2147483647.0 * std::sin(2 * M_PI * 1000 * k / 48000.0)));
    a.samples.push_back(
        (int32_t)std::lround(0.3 * 2147483647.0 * std::sin(2 * M_PI * 50 * k / 48000.0)));
  }
  ASSERT_TRUE(write_with_sndfile(dir.file("in.wav"), a, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
  const RunResult r = run_tul(
      {dir.file("in.wav"), dir.file("out.wav"), "highpass", "1000", "equalizer", "50", "1q", "-6"});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio b;
  ASSERT_TRUE(read_with_sndfile(dir.file("out.wav"), b));
  EXPECT_EQ(b.rate, 48000);
  EXPECT_EQ(b.channels, 2);
  ASSERT_EQ(b.samples.size(), a.samples.size());
  std::vector<double> in, out;
  // The scale cancels out, since the checks use ratios of output to input.
  for (int32_t x : a.samples) in.push_back(x / 2147483648.0);
  for (int32_t x : b.samples) out.push_back(x / 2147483648.0);
  // 1 kHz: the high-pass's cut-off, and a little of the equaliser's skirt.
  EXPECT_NEAR(dB(amplitude_at(out, 2, 0, 1000, 48000) / amplitude_at(in, 2, 0, 1000, 48000)), -3.01,
              0.03);
  // 50 Hz: the high-pass's 12 dB per octave over 4.3 octaves, and 6 dB less at the peak.
  const double left = dB(amplitude_at(out, 2, 1, 50, 48000) / amplitude_at(in, 2, 1, 50, 48000));
  // Channel index 1 carries the 50 Hz tone. The high-pass gives (50 / 1000)^2 = 1/400, about -52
  // dB, and the equalizer 6 dB less: about -58, inside the window from -59 to -53.
  EXPECT_LT(left, -50 - 6 + 3);
  EXPECT_GT(left, -50 - 6 - 3);
}

TEST(BiquadFiles, RefusalsLeaveNoOutput) {
  TempDir dir;
  write_file(dir.file("in.raw"), pack16(std::vector<double>(1000, 0.1)));
  // 22050 is exactly half of 44100, so the first case checks that the limit itself is refused. The
  // treble case asks for a slope of 2 and gets the usage text.
  struct Case {
    std::vector<std::string> effect;
    const char *message;
  } cases[] = {
      {{"lowpass", "22050"},
       "lowpass: frequency must be less than half the sample-rate (Nyquist rate)"},
      {{"equalizer", "30k", "1q", "3"},
       "equalizer: frequency must be less than half the sample-rate (Nyquist rate)"},
      {{"riaa"}, "riaa: Sample rate must be 44.1k, 48k, 88.2k, or 96k"},
      {{"deemph"}, "deemph: sample rate must be 44100 (audio-CD) or 48000 (DAT)"},
      {{"treble", "3", "1000", "2s"},
       "treble: usage: gain [frequency(3000) [width[s|h|k|q|o]](0.5s)]"},
  };
  for (const Case &c : cases) {
    // riaa and deemph refuse 32 kHz.
    const char *rate = c.effect[0] == "riaa" || c.effect[0] == "deemph" ? "32000" : "44100";
    // The effect goes last, after both file names.
    const std::vector<std::string> args =
        cat(cat(raw_mono16(rate), {dir.file("in.raw"), dir.file("out.raw")}), c.effect);
    const RunResult r = run_tul(args);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // All cases share one output path in a fresh directory, so a file left by any of them would
    // show up here.
    EXPECT_FALSE(file_exists(dir.file("out.raw"))) << c.message;
  }
}

}  // namespace
