// rate through the chain engine: a source of tones synthesised here, rate, and a sink that
// keeps what it receives. Quality is measured against the analytic signals: least-squares
// fits of sines at chosen frequencies give gains, alias and image levels, and phase.
#include "tul_i.h"

#include <gtest/gtest.h>

#include "library_environment.h"

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"

namespace {

TUL_TEST_LIBRARY_ENVIRONMENT();

// ---------------------------------------------------------------------------
// A chain around rate

using tultest::ChainResult;

// Runs interleaved input of `channels` channels at in_rate through `rate ARGS`, with the
// chain's output at out_rate. bufsiz 0 keeps the default buffer size.
ChainResult resample(std::vector<tul_sample_t> input, unsigned channels, double in_rate,
                     double out_rate, const std::vector<std::string> &args, size_t bufsiz = 0,
                     double *mult = nullptr) {
  tultest::ChainSetup setup;
  setup.input = std::move(input);
  setup.rate = in_rate;
  setup.channels = channels;
  setup.mult = mult;
  setup.bufsiz = bufsiz;
  setup.want = [=](const tul_signalinfo_t &) {
    return tul_signalinfo_t{out_rate, channels, 32, 0, nullptr};
  };
  return tultest::run_effect(setup, "rate", args);
}

// ---------------------------------------------------------------------------
// Signals and measurements

constexpr double AMPLITUDE = 1 << 30;  // -6 dBFS

double sine(double freq, double rate, double n, double amplitude = AMPLITUDE) {
  return amplitude * std::sin(2 * M_PI * freq * n / rate);
}

// Interleaved frames, channel c holding the sum of the tones freqs[c] (each of the given
// amplitude).
std::vector<tul_sample_t> tones(size_t frames, double rate,
                                const std::vector<std::vector<double>> &freqs,
                                double amplitude = AMPLITUDE) {
  const size_t channels = freqs.size();
  std::vector<tul_sample_t> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < channels; ++c) {
      double x = 0;
      for (double f : freqs[c]) x += sine(f, rate, (double)i, amplitude);
      v[i * channels + c] = (tul_sample_t)std::lround(x);
    }
  return v;
}

std::vector<tul_sample_t> tone(size_t frames, double rate, double freq) {
  return tones(frames, rate, {{freq}});
}

// Amplitudes of the sines at freqs in y[from, to), fitted jointly by least squares: exact for
// a sum of tones at those frequencies, whatever their spacing.
std::vector<double> amplitudes(const std::vector<tul_sample_t> &y, size_t stride, size_t channel,
                               double rate, const std::vector<double> &freqs, size_t from,
                               size_t to) {
  const size_t K = 2 * freqs.size();
  std::vector<double> A(K * (K + 1), 0.), r(K);
  for (size_t n = from; n < to; ++n) {
    for (size_t k = 0; k < freqs.size(); ++k) {
      const double w = 2 * M_PI * freqs[k] * (double)n / rate;
      r[2 * k] = std::cos(w), r[2 * k + 1] = std::sin(w);
    }
    const double v = y[n * stride + channel];
    for (size_t i = 0; i < K; ++i) {
      for (size_t j = 0; j < K; ++j) A[i * (K + 1) + j] += r[i] * r[j];
      A[i * (K + 1) + K] += r[i] * v;
    }
  }
  for (size_t c = 0; c < K; ++c) {  // Gauss-Jordan with partial pivoting
    size_t piv = c;
    for (size_t i = c + 1; i < K; ++i)
      if (std::fabs(A[i * (K + 1) + c]) > std::fabs(A[piv * (K + 1) + c])) piv = i;
    for (size_t j = 0; j <= K; ++j) std::swap(A[c * (K + 1) + j], A[piv * (K + 1) + j]);
    for (size_t i = 0; i < K; ++i) {
      if (i == c) continue;
      const double f = A[i * (K + 1) + c] / A[c * (K + 1) + c];
      for (size_t j = c; j <= K; ++j) A[i * (K + 1) + j] -= f * A[c * (K + 1) + j];
    }
  }
  std::vector<double> amp(freqs.size());
  for (size_t k = 0; k < freqs.size(); ++k)
    amp[k] = std::hypot(A[2 * k * (K + 1) + K] / A[2 * k * (K + 1) + 2 * k],
                        A[(2 * k + 1) * (K + 1) + K] / A[(2 * k + 1) * (K + 1) + 2 * k + 1]);
  return amp;
}

// Where a tone at f sampled at `rate' appears in the band 0 .. rate/2.
double folded(double f, double rate) {
  f = std::fmod(f, rate);
  return f > rate / 2 ? rate - f : f;
}

double dB(double ratio) { return 20 * std::log10(ratio); }



// Frames of an output free of the start and end transients.
struct Window {
  size_t from, to;
};
Window middle(const ChainResult &h, unsigned channels) {
  const size_t frames = h.output.size() / channels;
  return {frames / 6, frames - frames / 6};
}

// Error of channel c against the analytic sine at the output rate, relative to the sine.
double error_dB(const ChainResult &h, unsigned channels, unsigned c, double freq, double rate) {
  const Window w = middle(h, channels);
  double err = 0, sig = 0;
  for (size_t n = w.from; n < w.to; ++n) {
    const double want = sine(freq, rate, (double)n);
    const double e = h.output[n * channels + c] - want;
    err += e * e;
    sig += want * want;
  }
  return 10 * std::log10(err / sig);
}

// The frequencies at which a tone at f, sampled at in_rate, can appear after conversion to
// out_rate: the tone itself when it lies in both bands, else its alias; and the images of the
// input spectrum, folded into the output band.
std::vector<double> alias_and_image_freqs(double in_rate, double out_rate, double f) {
  std::vector<double> freqs;
  auto add = [&](double x) {
    x = folded(x, out_rate);
    if (x < 20 || x > out_rate / 2 - 20) return;  // too close to DC or Nyquist to resolve
    for (double y : freqs)
      if (std::fabs(x - y) < 20) return;
    freqs.push_back(x);
  };
  add(f);
  for (int k = 1; k <= 4; ++k) add(k * in_rate - f), add(k * in_rate + f);
  return freqs;
}

// The level (dB relative to the input tone) of the strongest alias or image of a tone at f.
double worst_spurious_dB(double in_rate, double out_rate, const std::vector<std::string> &args,
                         double f) {
  const ChainResult h =
      resample(tone((size_t)(in_rate / 4), in_rate, f), 1, in_rate, out_rate, args);
  EXPECT_TRUE(h.added) << h.messages.all();
  if (!h.added) return 0;
  const std::vector<double> freqs = alias_and_image_freqs(in_rate, out_rate, f);
  const Window w = middle(h, 1);
  const std::vector<double> amp = amplitudes(h.output, 1, 0, out_rate, freqs, w.from, w.to);
  const bool in_band = f < std::min(in_rate, out_rate) / 2;
  double worst = -400;
  for (size_t k = in_band ? 1 : 0; k < freqs.size(); ++k)
    worst = std::max(worst, dB(amp[k] / AMPLITUDE));
  return worst;
}

std::string describe(double in_rate, double out_rate, const std::vector<std::string> &args) {
  std::string d = std::to_string((long)in_rate) + " -> " + std::to_string((long)out_rate);
  for (const auto &a : args) d += " " + a;
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

TEST(Rate, BadOptionsFailWithTheirMessage) {
  const struct {
    std::vector<std::string> args;
    const char *message;
    bool usage;  // the usage text follows
  } cases[] = {
      {{"-Q", "8"}, "parameter `quality' must be between 0 and 7", true},
      {{"-d", "14"}, "parameter `p->bit_depth' must be between 15 and 33", true},
      {{"-i", "3"}, "parameter `p->coef_interp' must be between -1 and 2", true},
      {{"-c", "99"}, "parameter `p->max_coefs_size' must be between 100 and 2.14748e+09", true},
      {{"-p", "101"}, "parameter `p->phase' must be between 0 and 100", true},
      {{"-p", "x"}, "parameter `p->phase' must be between 0 and 100", true},
      {{"-B", "50"}, "parameter `p->bw_0dB_pc' must be between 53 and 99.5", true},
      {{"-A", "84"}, "parameter `p->anti_aliasing_pc' must be between 85 and 100", true},
      {{"-b", "80x"}, "parameter `bw_3dB_pc' must be between 74 and 99.7", true},
      {{"-R", "89"}, "parameter `rej' must be between 90 and 200", true},
      {{"-R", "nan"}, "parameter `rej' must be between 90 and 200", true},
      {{"-o"}, "unknown option `-o'", true},
      {{"-x", "48k"}, "unknown option `-x'", true},
      {{"-q", "-b", "90"}, "override options not allowed with this quality level", false},
      {{"-l", "-M"}, "override options not allowed with this quality level", false},
      {{"-b", "80", "-B", "90"}, "conflicting bandwidth options", false},
      {{"-a", "-b", "80"}, "minimum allowed 3dB bandwidth with aliasing is 85%", false},
      {{"-a", "-B", "70"}, "minimum allowed bandwidth with aliasing is 74%", false},
      {{"0"}, "usage: [-q|-l|-m|-h|-v]", true},
      {{"44100x"}, "usage: [-q|-l|-m|-h|-v]", true},
      {{"fast"}, "usage: [-q|-l|-m|-h|-v]", true},
      {{"44100", "48000"}, "usage: [-q|-l|-m|-h|-v]", true},
      {{"-R"}, "usage: [-q|-l|-m|-h|-v]", true},
      // The words are read before the settings they give are checked.
      {{"-q", "-b", "90", "44100x"}, "usage: [-q|-l|-m|-h|-v]", true},
      {{"-b", "80", "-B", "90", "1", "2"}, "usage: [-q|-l|-m|-h|-v]", true},
  };
  for (const auto &c : cases) {
    const ChainResult h = resample(tone(100, 48000, 1000), 1, 48000, 44100, c.args);
    EXPECT_FALSE(h.added) << c.message;
    EXPECT_TRUE(h.messages.mentions(std::string("rate: ") + c.message)) << h.messages.all();
    EXPECT_EQ(h.messages.mentions("usage: "), c.usage) << h.messages.all();
  }
}

TEST(Rate, TheRateArgumentSetsTheOutputRate) {
  const ChainResult h = resample(tone(4410, 44100, 1000), 1, 44100, 44100, {"22.05k"});
  ASSERT_TRUE(h.added) << h.messages.all();
  EXPECT_EQ(h.after.rate, 22050);
  EXPECT_EQ(h.output.size(), 2205u);
}

TEST(Rate, TheSameRateIsLeftOutOfTheChain) {
  const auto in = tone(1000, 44100, 1000);
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"44100"}, {"-v"}}) {
    const ChainResult h = resample(in, 1, 44100, 44100, args);
    EXPECT_TRUE(h.added);
    EXPECT_TRUE(h.messages.mentions("has no effect in this configuration"));
    EXPECT_EQ(h.output, in);
  }
}

TEST(Rate, RatesThatCannotBeConvertedAreRefused) {
  const double inf = HUGE_VAL, nan = NAN;
  const struct {
    double in, out;
  } cases[] = {{0, 44100}, {-8000, 44100}, {nan, 44100}, {inf, 44100},
               {44100, inf}, {44100, nan}, {1, 100000}, {100000, 1}};
  for (const auto &c : cases) {
    const ChainResult h = resample(tone(100, 8000, 100), 1, c.in, c.out, {});
    EXPECT_FALSE(h.added) << c.in << " -> " << c.out;
    EXPECT_TRUE(h.messages.mentions("rate: cannot change the rate from")) << h.messages.all();
  }
}

// The option ranges reach the ends of the filter tables: no value may abort the planner.
TEST(Rate, EveryOptionValueWithinItsRangeGivesAWorkingConversion) {
  const std::vector<std::vector<std::string>> option_sets = {
      {"-R", "90"}, {"-R", "200"}, {"-a", "-B", "74"}, {"-a", "-b", "85", "-R", "90"},
      {"-d", "15"}, {"-d", "33", "-s"}, {"-B", "53"}, {"-B", "99.5", "-R", "200"},
      {"-b", "74"}, {"-b", "99.7"}, {"-A", "85"}, {"-s", "-a"}, {"-M"}, {"-I"}, {"-L"},
      {"-p", "100"}, {"-p", "83"}, {"-f"}, {"-n"}, {"-t"}, {"-i", "0"}, {"-i", "1"},
      {"-i", "2"}, {"-m", "-i", "2"}, {"-i", "-1", "-c", "100"}, {"-l", "-c", "2147483647"}, {"-g"}, {"-e"}, {"-u", "-t"}, {"-Q", "7"},
      {"-q"}, {"-l"}, {"-m", "-f"}, {"-v", "-n", "-M"}, {"-h", "-i", "2", "-t"}};
  const struct {
    double in, out;
  } ratios[] = {{48000, 44100}, {44100, 48000}, {8000, 44100}, {44100, 48000.5}};
  for (const auto &r : ratios)
    for (const auto &args : option_sets) {
      const ChainResult h = resample(tone(4000, r.in, 1000), 1, r.in, r.out, args);
      ASSERT_TRUE(h.added) << describe(r.in, r.out, args) << "\n" << h.messages.all();
      ASSERT_EQ(h.output.size(), (size_t)std::lround(4000 * r.out / r.in))
          << describe(r.in, r.out, args);
      const Window w = middle(h, 1);
      EXPECT_NEAR(dB(amplitudes(h.output, 1, 0, r.out, {1000}, w.from, w.to)[0] / AMPLITUDE), 0,
                  0.05)
          << describe(r.in, r.out, args);
    }
}

TEST(Rate, TheHeadroomFactorIsLowered) {
  double mult = 1;
  const ChainResult h = resample(tone(1000, 48000, 1000), 1, 48000, 44100, {}, 0, &mult);
  ASSERT_TRUE(h.added);
  EXPECT_DOUBLE_EQ(mult, 0.705);
}

// ---------------------------------------------------------------------------
// The stage plan, as the debug messages report it

TEST(Rate, StagePlansFollowTheRatio) {
  const struct {
    double in, out;
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
  } cases[] = {
      // an FFT pre stage up-sampling by 2, then a rational bank of 147 phases; no post stage
      {48000, 44100, {}, {" 2/1", "phases=147 coef_interp=0"}, {" 1/1", " 4/1"}},
      // pre stage 2/1, 441 phases, post stage 4/1
      {8000, 44100, {}, {" 2/1", "phases=441 coef_interp=0", " 4/1"}, {}},
      // the whole ratio in one FFT stage, decimating in the frequency domain
      {96000, 48000, {}, {" 1/2"}, {"phases="}},
      // three half-band stages, then an FFT stage dividing by 3
      {192000, 8000, {}, {" 1/3", "   18|18    preload=18"}, {"phases="}},
      // pure anti-alias filtering before the bank
      {100000, 44100, {}, {"Fn=2.26757", " 1/1", "phases=441"}, {}},
      // an irrational ratio interpolates the coefficients
      {44100, 48000.5, {}, {"phases=128"}, {"coef_interp=0"}},
      // quick: the cubic stage alone
      {48000, 44100, {"-q"}, {"    1|2     preload=1"}, {"fir_len", "dft_length"}},
  };
  for (const auto &c : cases) {
    const ChainResult h = resample(tone(1000, c.in, 100), 1, c.in, c.out, c.args);
    ASSERT_TRUE(h.added) << h.messages.all();
    for (const auto &m : c.present)
      EXPECT_TRUE(h.messages.mentions(m))
          << describe(c.in, c.out, c.args) << " lacks '" << m << "'\n" << h.messages.all();
    for (const auto &m : c.absent)
      EXPECT_FALSE(h.messages.mentions(m))
          << describe(c.in, c.out, c.args) << " has '" << m << "'\n" << h.messages.all();
  }
}

// A ratio a hair below 6 is the exact ratio 6 (2 x 3), not a division by 4.
TEST(Rate, RatiosJustBelowThreeTimesAPowerOfTwoKeepTheirFactorThree) {
  const double in = 47999.99999999, out = 8000;
  const ChainResult h = resample(tone(12000, in, 1000), 1, in, out, {});
  ASSERT_TRUE(h.added) << h.messages.all();
  EXPECT_EQ(h.output.size(), 2000u);
  EXPECT_LT(error_dB(h, 1, 0, 1000, out), -110);
}

// ---------------------------------------------------------------------------
// Output length

TEST(Rate, OutputLengthIsTheInputLengthTimesTheRatioRounded) {
  const struct {
    double in, out;
    std::vector<std::string> args;
  } cases[] = {
      {48000, 44100, {}},       {44100, 48000, {}},      {8000, 44100, {}},
      {44100, 8000, {}},        {96000, 44100, {"-v"}},  {192000, 8000, {}},
      {100000, 44100, {"-m"}},  {22050, 44100, {}},      {96000, 48000, {"-a"}},
      {16000, 48000, {"-M"}},   {11025, 88200, {"-I"}},  {44100, 48000.5, {"-t"}},
      {48000, 44100, {"-q"}},   {44100, 48000, {"-l"}},  {48000, 32000, {"-s", "-M"}},
      {1000, 3, {"-m"}},        {3, 1000, {}},           {12345, 54321, {"-v", "-i", "2"}},
  };
  for (const auto &c : cases) {
    const size_t frame_counts[] = {0, 1, 7, 2999};
    for (size_t frames : frame_counts) {
      const ChainResult h = resample(tone(frames, c.in, c.in / 50), 1, c.in, c.out, c.args);
      ASSERT_TRUE(h.added) << h.messages.all();
      EXPECT_EQ(h.output.size(), (size_t)std::llround(frames * c.out / c.in))
          << describe(c.in, c.out, c.args) << ", " << frames << " frames";
    }

  }
}

// The buffer size changes only how the work is cut up, never a sample.
TEST(Rate, OutputDoesNotDependOnTheBufferSize) {
  const struct {
    double in, out;
    std::vector<std::string> args;
  } cases[] = {{48000, 44100, {}}, {8000, 44100, {"-M"}}, {96000, 44100, {"-v"}},
               {44100, 48000.5, {}}, {44100, 11025, {"-q"}}};
  for (const auto &c : cases) {
    const auto in = tones(6000, c.in, {{c.in / 20}, {c.in / 7, c.in / 13}});
    const ChainResult a = resample(in, 2, c.in, c.out, c.args);
    const ChainResult b = resample(in, 2, c.in, c.out, c.args, 17);
    const ChainResult d = resample(in, 2, c.in, c.out, c.args, 1 << 17);
    ASSERT_TRUE(a.added && b.added && d.added) << a.messages.all();
    EXPECT_EQ(a.output.size(), 2 * (size_t)std::llround(6000 * c.out / c.in));
    EXPECT_TRUE(a.output == b.output) << describe(c.in, c.out, c.args);
    EXPECT_TRUE(a.output == d.output) << describe(c.in, c.out, c.args);
  }
}

// Up and down by 65536 are planned into bounded queues and give their exact lengths.
TEST(Rate, ExtremeRatiosWork) {
  {
    const ChainResult h = resample(tone(8, 1, 0.1), 1, 1, 65536, {});
    ASSERT_TRUE(h.added) << h.messages.all();
    EXPECT_EQ(h.output.size(), 8u * 65536);
  }

  {
    const ChainResult h = resample(tone(65536 * 3, 65536, 100), 1, 65536, 1, {"-m"});
    ASSERT_TRUE(h.added) << h.messages.all();
    EXPECT_EQ(h.output.size(), 3u);

  }
}

// ---------------------------------------------------------------------------
// Quality

// Linear phase has no delay: output sample n is the input at time n / out_rate, so the tones
// match the analytic sines at the new rate.
TEST(Rate, LinearPhaseMatchesTheAnalyticSine) {
  const struct {
    double in, out;
    std::vector<std::string> args;
    double max_error_dB;
  } cases[] = {
      {48000, 44100, {"-h"}, -110}, {48000, 44100, {"-v"}, -150},
      {44100, 48000, {"-h"}, -110}, {44100, 48000, {"-v"}, -150},
      {8000, 44100, {"-h"}, -110},  {96000, 44100, {"-v"}, -150},
      {44100, 8000, {"-h"}, -110},  {44100, 48000.5, {"-h"}, -110},
      {44100, 48000.5, {"-v", "-t"}, -150},
  };
  for (const auto &c : cases) {
    // 1 kHz in the left channel, 10 kHz (2 kHz at 8 kHz) in the right
    const double high = std::min(c.in, c.out) > 20000 ? 10000 : 2000;
    const ChainResult h = resample(tones(c.in / 4, c.in, {{1000}, {high}}), 2, c.in, c.out, c.args);
    ASSERT_TRUE(h.added) << h.messages.all();
    EXPECT_LT(error_dB(h, 2, 0, 1000, c.out), c.max_error_dB) << describe(c.in, c.out, c.args);
    EXPECT_LT(error_dB(h, 2, 1, high, c.out), c.max_error_dB) << describe(c.in, c.out, c.args);
  }
}

TEST(Rate, PassBandIsFlatAtHighQuality) {
  for (auto [in, out] : {std::pair{48000., 44100.}, {44100., 48000.}}) {
    std::vector<double> freqs;
    for (double f = 100; f <= 0.8 * 22050; f += 1450) freqs.push_back(f);
    freqs.push_back(0.8 * 22050);
    const double amplitude = AMPLITUDE / (double)freqs.size();
    const ChainResult h = resample(tones(in / 4, in, {freqs}, amplitude), 1, in, out, {"-h"});
    ASSERT_TRUE(h.added);
    const Window w = middle(h, 1);
    const std::vector<double> amp = amplitudes(h.output, 1, 0, out, freqs, w.from, w.to);
    for (size_t k = 0; k < freqs.size(); ++k)
      EXPECT_LT(std::fabs(dB(amp[k] / amplitude)), 0.001) << in << " -> " << out << " at "
                                                           << freqs[k] << " Hz";
  }
}

TEST(Rate, PassBandEndsAtNinetyFivePercentWithThreeDecibels) {
  for (auto [in, out] : {std::pair{48000., 44100.}, {44100., 48000.}, {96000., 44100.}})
    for (const char *q : {"-m", "-h", "-v"}) {
      const double f = 0.95 * 22050;
      const ChainResult h = resample(tone(in / 4, in, f), 1, in, out, {q});
      ASSERT_TRUE(h.added);
      const Window w = middle(h, 1);
      EXPECT_NEAR(dB(amplitudes(h.output, 1, 0, out, {f}, w.from, w.to)[0] / AMPLITUDE), -3, 0.3)
          << in << " -> " << out << " " << q;
    }
}

TEST(Rate, StopBandRejectsAliasesAndImages) {
  const struct {
    double in, out, tone;
  } cases[] = {
      {48000, 44100, 22200},  // aliases of tones just above the new Nyquist frequency
      {48000, 44100, 23000},
      {44100, 48000, 21000},  // images of tones in the transition band
      {44100, 48000, 15000},
      {8000, 44100, 3900},
      {96000, 44100, 22100},
      {96000, 44100, 30000},
      {44100, 8000, 4100},
  };
  const struct {
    const char *quality;
    double rejection_dB;
  } qualities[] = {{"-l", 100}, {"-m", 100}, {"-h", 125}, {"-v", 170}};
  for (const auto &q : qualities)
    for (const auto &c : cases)
      EXPECT_LT(worst_spurious_dB(c.in, c.out, {q.quality}, c.tone), -q.rejection_dB)
          << describe(c.in, c.out, {q.quality}) << ", tone at " << c.tone << " Hz";
}

// With -a the transition band (up to 105% of the Nyquist frequency) may alias into the band
// above the pass band; beyond it the stop band holds.
TEST(Rate, AllowingAliasingOpensOnlyTheTransitionBand) {
  EXPECT_LT(worst_spurious_dB(48000, 44100, {"-h"}, 22500), -125);
  EXPECT_GT(worst_spurious_dB(48000, 44100, {"-h", "-a"}, 22500), -60);
  EXPECT_LT(worst_spurious_dB(48000, 44100, {"-h", "-a"}, 23500), -125);
}

// Energy of an impulse's response more than `gap' samples before its peak, relative to all.
double energy_ahead_dB(const ChainResult &h, size_t gap, size_t *peak_at) {
  size_t peak = 0;
  double total = 0, ahead = 0;
  for (size_t i = 0; i < h.output.size(); ++i) {
    if (std::fabs((double)h.output[i]) > std::fabs((double)h.output[peak])) peak = i;
    total += (double)h.output[i] * h.output[i];
  }
  for (size_t i = 0; i + gap < peak; ++i) ahead += (double)h.output[i] * h.output[i];
  if (peak_at) *peak_at = peak;
  return 10 * std::log10(ahead / total + 1e-300);
}

std::vector<tul_sample_t> impulse(size_t frames, size_t at) {
  std::vector<tul_sample_t> v(frames, 0);
  v[at] = 1 << 30;
  return v;
}

// A minimum-phase response rises over a few samples to its peak but rings only after it.
TEST(Rate, MinimumPhaseHasNoPreEcho) {
  for (auto [in, out] : {std::pair{48000., 44100.}, {96000., 48000.}})
    for (const char *q : {"-m", "-h", "-v"}) {
      const ChainResult minimum = resample(impulse(4000, 1000), 1, in, out, {q, "-M"});
      const ChainResult linear = resample(impulse(4000, 1000), 1, in, out, {q});
      ASSERT_TRUE(minimum.added && linear.added);
      EXPECT_LT(energy_ahead_dB(minimum, 8, nullptr), -100) << in << " -> " << out << " " << q;
      EXPECT_GT(energy_ahead_dB(linear, 8, nullptr), -40) << in << " -> " << out << " " << q;
    }
}

// An FFT stage up-sampling by a power of two places every input item at its own time, also
// when the filter's delay is not a whole number of input items: impulses peak on the spot.
TEST(Rate, NonLinearPhasesAreNotShifted) {
  for (auto [in, out] : {std::pair{44100., 88200.}, {22050., 88200.}})
    for (const char *q : {"-m", "-h", "-v"})
      for (const std::vector<std::string> &ph : {std::vector<std::string>{"-M"}, {"-p", "10"}}) {
        std::vector<std::string> args = {q};
        args.insert(args.end(), ph.begin(), ph.end());
        for (size_t at : {1001, 1502}) {
          const ChainResult h = resample(impulse(3000, at), 1, in, out, args);
          ASSERT_TRUE(h.added);
          size_t peak;
          energy_ahead_dB(h, 0, &peak);
          EXPECT_EQ(peak, (size_t)(at * out / in)) << describe(in, out, args);
        }
      }
}

TEST(Rate, ChannelsAreConvertedAlike) {
  const auto mono = tone(3000, 48000, 1234);
  std::vector<tul_sample_t> stereo;
  for (tul_sample_t x : mono) stereo.push_back(x), stereo.push_back(-x);
  const ChainResult a = resample(mono, 1, 48000, 44100, {"-v"});
  const ChainResult b = resample(stereo, 2, 48000, 44100, {"-v"});
  ASSERT_EQ(b.output.size(), 2 * a.output.size());
  for (size_t i = 0; i < a.output.size(); ++i) {
    ASSERT_EQ(b.output[2 * i], a.output[i]) << i;
    ASSERT_EQ(b.output[2 * i + 1], -a.output[i]) << i;
  }
}

TEST(Rate, FullScaleOvershootIsClippedAndCounted) {
  // A full-scale square wave rings above full scale after filtering.
  std::vector<tul_sample_t> in(4000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 50) % 2 ? TUL_SAMPLE_MIN : TUL_SAMPLE_MAX;
  const ChainResult h = resample(in, 1, 48000, 44100, {});
  ASSERT_TRUE(h.added);
  EXPECT_GT(h.clips, 0u);
  EXPECT_EQ(h.output.size(), 3675u);
}

// Every ratio plans into filters that can be made, at every quality.
TEST(Rate, ManyRatiosPlanAndGiveTheirLength) {
  std::vector<double> out_rates = {12082, 11485};  // the remainder after halving near 4
  for (double e = -6.1; e <= 6.1; e += 0.29) out_rates.push_back(std::round(44100 / std::pow(2, e)));
  const std::vector<std::vector<std::string>> option_sets = {
      {"-q"}, {"-l"}, {"-m"}, {"-h"}, {"-v"}, {"-u"}, {"-b", "74", "-d", "33"}};
  for (double out : out_rates)
    for (const auto &args : option_sets) {
      const ChainResult h = resample(tone(300, 44100, 100), 1, 44100, out, args);
      ASSERT_TRUE(h.added) << describe(44100, out, args) << "\n" << h.messages.all();
      EXPECT_EQ(h.output.size(), (size_t)std::llround(300 * out / 44100))
          << describe(44100, out, args);
    }
}
