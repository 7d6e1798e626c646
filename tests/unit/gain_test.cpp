// gain and norm through the chain engine: a source of known samples, the effects, and a sink
// that keeps what it receives; expected values are computed here from the definitions.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chain.h"

namespace {

// ---------------------------------------------------------------------------
// A chain around the effects under test

using tultest::ChainResult;

// boost: multiplies by 1.5 (saturating) and, handling no gain itself, passes the headroom
// factor on.
int boost_flow(tul_effect_t *, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
               size_t *osamp) {
  const size_t n = std::min(*isamp, *osamp);
  for (size_t i = 0; i < n; ++i) obuf[i] = (tul_sample_t)std::clamp(ibuf[i] * 1.5, -2147483648.0, 2147483647.0);
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}
const tul_effect_handler_t boost_h = {"boost", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr,
                                      nullptr, boost_flow, nullptr, nullptr, nullptr, 0};

// Runs input (interleaved, `channels` channels of `precision` bits) through the effects, each
// given as its name followed by its arguments.
ChainResult run(std::vector<tul_sample_t> input, unsigned channels,
                const std::vector<tultest::EffectWords> &effects, unsigned precision = 32) {
  tultest::ChainSetup setup;
  setup.input = std::move(input);
  setup.channels = channels;
  setup.precision = precision;
  setup.extra_effects = {&boost_h};
  return tultest::run_effects(setup, effects);
}

tul_sample_t rounded(double d, uint64_t *clips) {
  if (d < 0) {
    if (d <= -2147483648.5) return ++*clips, TUL_SAMPLE_MIN;
    return (tul_sample_t)(d - 0.5);
  }
  if (d >= 2147483647.5) return ++*clips, TUL_SAMPLE_MAX;
  return (tul_sample_t)(d + 0.5);
}

std::vector<tul_sample_t> scaled(const std::vector<tul_sample_t> &in, double mult,
                                 uint64_t *clips) {
  std::vector<tul_sample_t> out;
  *clips = 0;
  for (tul_sample_t x : in) out.push_back(rounded(x * mult, clips));
  return out;
}

double from_dB(double g) { return std::exp(g * std::log(10.0) * 0.05); }

std::vector<tul_sample_t> sine(size_t frames, unsigned channels, const std::vector<double> &amps) {
  std::vector<tul_sample_t> v;
  for (size_t k = 0; k < frames; ++k)
    for (unsigned c = 0; c < channels; ++c)
      v.push_back((tul_sample_t)std::lround(amps[c] * std::sin(0.01 * (double)k * (c + 1) + c)));
  return v;
}

std::vector<tul_sample_t> channel(const std::vector<tul_sample_t> &v, unsigned channels, unsigned c) {
  std::vector<tul_sample_t> out;
  for (size_t i = c; i < v.size(); i += channels) out.push_back(v[i]);
  return out;
}

double peak_of(const std::vector<tul_sample_t> &v) {
  tul_sample_t lo = -1, hi = 1;
  for (tul_sample_t x : v) lo = std::min(lo, x), hi = std::max(hi, x);
  return std::max(hi / 2147483647.0, lo / -2147483648.0);
}

double rms_of(const std::vector<tul_sample_t> &v) {
  double sum = 0;
  for (tul_sample_t x : v) sum += (x / 2147483648.0) * (x / 2147483648.0);
  return std::sqrt(sum / (double)v.size());
}

// Applies a per-channel multiplier to interleaved samples.
std::vector<tul_sample_t> scaled_channels(const std::vector<tul_sample_t> &in, const std::vector<double> &mult,
                                          uint64_t *clips) {
  std::vector<tul_sample_t> out;
  *clips = 0;
  for (size_t i = 0; i < in.size(); ++i) out.push_back(rounded(in[i] * mult[i % mult.size()], clips));
  return out;
}

// ---------------------------------------------------------------------------

TEST(Gain, FixedGainRoundsHalfAwayFromZeroAndClamps) {
  std::vector<tul_sample_t> in = {0, 1, -1, 3, -3, 1000001, -1000001, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN};
  const auto more = sine(3000, 1, {2.1e9});
  in.insert(in.end(), more.begin(), more.end());
  for (double g : {-6.0, -0.1, 3.5, 20.0}) {
    const ChainResult h = run(in, 1, {{"gain", std::to_string(g)}});
    ASSERT_TRUE(h.added) << g;
    uint64_t clips;
    EXPECT_EQ(h.output, scaled(in, from_dB(g), &clips)) << g;
    EXPECT_EQ(h.clips, clips) << g;
    EXPECT_EQ(h.after.precision, 32u) << g;
  }
  // gain 0 stays in the chain and keeps the input's precision.
  const ChainResult h = run(in, 1, {{"gain", "0"}}, 16);
  EXPECT_EQ(h.output, in);
  EXPECT_FALSE(h.messages.mentions("has no effect"));
  EXPECT_EQ(h.after.precision, 16u);
  // -.5 and -6 are gains, not options.
  EXPECT_TRUE(run(in, 1, {{"gain", "-.5"}}).added);
}

TEST(Gain, NormalisesToTheGivenLevel) {
  auto in = sine(5000, 2, {1.0e9, 0.3e9});
  in[100] = -1200000000;  // the negative peak is the larger
  const double target = std::pow(10, -3 / 20.0) * 2147483648.0;
  const ChainResult n = run(in, 2, {{"norm", "-3"}});
  const ChainResult g = run(in, 2, {{"gain", "-n", "-3"}});
  ASSERT_TRUE(n.added);
  ASSERT_EQ(n.output.size(), in.size());
  EXPECT_EQ(n.output, g.output);
  double peak = 0;
  for (tul_sample_t x : n.output) peak = std::max(peak, std::fabs((double)x));
  EXPECT_NEAR(peak, target, 1);
  EXPECT_NEAR(n.output[100], -target, 1);
  // Without a level: full scale.
  const ChainResult full = run(in, 2, {{"norm"}});
  peak = 0;
  for (tul_sample_t x : full.output) peak = std::max(peak, std::fabs((double)x));
  EXPECT_NEAR(peak, 2147483648.0, 1);
  EXPECT_EQ(full.clips, 0u);
}

TEST(Gain, NormalisingSilenceOrNothingGivesTheSame) {
  const std::vector<tul_sample_t> silence(1000, 0);
  const ChainResult h = run(silence, 2, {{"gain", "-n"}});
  EXPECT_EQ(h.output, silence);
  const ChainResult empty = run({}, 2, {{"norm"}});
  EXPECT_TRUE(empty.added);
  EXPECT_TRUE(empty.output.empty());
  EXPECT_EQ(empty.flow, TUL_SUCCESS);
}

TEST(Gain, InfiniteGainsEndAndNeverProduceNaNs) {
  const std::vector<tul_sample_t> in = {0, 5, -5, 0, 7, -7};
  // A scanned gain of -inf dB ("-inf" itself would be options) has a multiplier of 0: the stored audio is delivered once, as
  // silence, and the run ends.
  for (const char *mode : {"-n", "-e", "-B"}) {
    const ChainResult h = run(in, 2, {{"gain", mode, "-1e400"}});  // -inf dB
    ASSERT_TRUE(h.added) << mode;
    EXPECT_EQ(h.output, std::vector<tul_sample_t>(in.size(), 0)) << mode;
  }
  const ChainResult h = run(in, 1, {{"gain", "inf"}});
  EXPECT_EQ(h.output, (std::vector<tul_sample_t>{0, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN, 0, TUL_SAMPLE_MAX,
                                                  TUL_SAMPLE_MIN}));
  EXPECT_EQ(h.clips, 4u);
}

TEST(Gain, HeadroomGivenIsReclaimed) {
  const auto in = sine(4000, 2, {2.0e9, 1.5e9});
  const ChainResult h = run(in, 2, {{"gain", "-h", "-6"}, {"gain", "-r"}});
  ASSERT_TRUE(h.added);
  ASSERT_EQ(h.output.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(h.output[i], in[i], 1) << i;
  // Reclaiming more than the signal allows stops at full scale and says so.
  const auto loud = sine(4000, 1, {1.0e9});
  const ChainResult partial =
      run(loud, 1, {{"gain", "-h", "-6"}, {"boost"}, {"boost"}, {"gain", "-r"}});
  ASSERT_TRUE(partial.added);
  EXPECT_TRUE(partial.messages.mentions("dB not reclaimed"));
  EXPECT_EQ(partial.clips, 0u);
}

TEST(Gain, RefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> words;
    const char *message;
  } cases[] = {
      {{"gain", "-r"}, "gain: can't reclaim headroom"},
      {{"gain", "-lh"}, "gain: only one of -l, -h may be given"},
      {{"gain", "-Bb"}, "gain: only one of -e, -B, -b, -r may be given"},
      {{"gain", "-e", "-r"}, "gain: only one of -e, -B, -b, -r may be given"},
      {{"gain", "-nr"}, "gain: only one of -n, -r may be given"},
      {{"gain", "-x"}, "gain: invalid option `-x'"},
      {{"gain", "3x"}, "gain: parameter `fixed_gain' must be between -inf and inf"},
      {{"gain", "nan"}, "gain: parameter `fixed_gain' must be between -inf and inf"},
      {{"gain", "3", "4"}, "gain: usage: [-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]\n-e\t Equalise"},
      {{"gain", "x"}, "gain: usage: [-e|-b|-B|-r]"},
      {{"norm", "1", "2"}, "norm: usage: [level]"},
      {{"norm", "-x"}, "norm: invalid option `-x'"},
  };
  for (const auto &c : cases) {
    const ChainResult h = run({1, 2}, 1, {c.words});
    EXPECT_FALSE(h.added) << c.message;
    EXPECT_TRUE(h.messages.mentions(c.message)) << c.message;
  }
  // The conflicts fail with their message alone.
  EXPECT_FALSE(run({1}, 1, {{"gain", "-lh"}}).messages.mentions("usage"));
}

TEST(Gain, CannotStartWithoutATemporaryFile) {
  tul_globals_t *g = tul_get_globals();
  char *saved = g->temp_directory;
  char missing[] = "/nonexistent-directory-for-gain-test";
  g->temp_directory = missing;
  const ChainResult h = run({1, 2}, 1, {{"gain", "-n"}});
  g->temp_directory = saved;
  EXPECT_FALSE(h.added);
  EXPECT_TRUE(h.messages.mentions("gain: can't create temporary file: "));
}

TEST(Gain, EqualiseRaisesEveryChannelToTheLoudestPeak) {
  const auto in = sine(3000, 3, {1.6e9, 0.4e9, 0.8e9});
  std::vector<double> peaks;
  for (unsigned c = 0; c < 3; ++c) peaks.push_back(peak_of(channel(in, 3, c)));
  const double max_peak = *std::max_element(peaks.begin(), peaks.end());
  std::vector<double> mult;
  for (double p : peaks) mult.push_back(from_dB(-1) / p * max_peak);
  uint64_t clips;
  const auto expected = scaled_channels(in, mult, &clips);
  const ChainResult h = run(in, 3, {{"gain", "-e", "-1"}});
  ASSERT_TRUE(h.added);
  EXPECT_EQ(h.output, expected);
  // With -n each channel is brought to full scale on its own.
  const ChainResult en = run(in, 3, {{"gain", "-en"}});
  for (unsigned c = 0; c < 3; ++c) {
    const auto ch = channel(en.output, 3, c);
    double peak = 0;
    for (tul_sample_t x : ch) peak = std::max(peak, std::fabs((double)x));
    EXPECT_NEAR(peak, 2147483647, 1) << c;
  }
}

TEST(Gain, BalanceMatchesChannelLoudness) {
  // Channel 1 is quiet on average but has one full-scale peak.
  auto in = sine(4000, 2, {1.0e9, 0.1e9});
  in[2 * 500 + 1] = 2000000000;
  std::vector<double> rms, peaks;
  for (unsigned c = 0; c < 2; ++c) {
    rms.push_back(rms_of(channel(in, 2, c)));
    peaks.push_back(peak_of(channel(in, 2, c)));
  }
  const double max_rms = std::max(rms[0], rms[1]);
  std::vector<double> mult;
  double max_peak = 0;
  for (unsigned c = 0; c < 2; ++c) {
    mult.push_back(max_rms / rms[c]);
    max_peak = std::max(max_peak, mult[c] * peaks[c]);
  }
  ASSERT_GT(max_peak, 1);
  uint64_t clips;
  // -B: no clip protection.
  const ChainResult B = run(in, 2, {{"gain", "-B"}});
  EXPECT_EQ(B.output, scaled_channels(in, mult, &clips));
  EXPECT_EQ(B.clips, clips);
  EXPECT_GT(clips, 0u);
  // -b: scaled down so that nothing clips.
  std::vector<double> guarded = {mult[0] / max_peak, mult[1] / max_peak};
  const ChainResult b = run(in, 2, {{"gain", "-b"}});
  EXPECT_EQ(b.output, scaled_channels(in, guarded, &clips));
  EXPECT_EQ(b.clips, 0u);
  // -Bn behaves as -bn.
  EXPECT_EQ(run(in, 2, {{"gain", "-Bn"}}).output, run(in, 2, {{"gain", "-bn"}}).output);
}

// The soft limiter curve for multiplier m and fixed gain g.
double curve(double x, double m, double g) {
  const double c = (1 - 1 / g) / 2147483647.0, d = x * m;
  if (d > 0) return 1 / (1 / d + c) + 0.5;
  if (d < 0) return 1 / (1 / d - c) - 0.5;
  return 0;
}

TEST(Gain, LimiterMapsFullScaleToFullScaleAndNeverWraps) {
  std::vector<tul_sample_t> in = {0, 1000, -1000, 500000000, -500000000, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN + 1};
  const ChainResult h = run(in, 1, {{"gain", "-l", "6"}});
  ASSERT_EQ(h.output.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(h.output[i], (tul_sample_t)std::trunc(curve(in[i], from_dB(6), from_dB(6)))) << i;
  EXPECT_EQ(h.output[5], TUL_SAMPLE_MAX);
  EXPECT_EQ(h.output[6], -TUL_SAMPLE_MAX);
  EXPECT_EQ(h.clips, 0u);
  // Balancing boosts the quiet channel far beyond the curve's pole for an attenuating gain:
  // its peak comes out at full scale with its own sign.
  auto two = sine(2000, 2, {1.0e9, 0.01e9});
  two[2 * 300 + 1] = 2000000000;
  two[2 * 301 + 1] = -2000000000;
  const ChainResult b = run(two, 2, {{"gain", "-B", "-l", "-6"}});
  ASSERT_EQ(b.output.size(), two.size());
  EXPECT_EQ(b.output[2 * 300 + 1], TUL_SAMPLE_MAX);
  EXPECT_EQ(b.output[2 * 301 + 1], TUL_SAMPLE_MIN);
  for (size_t i = 0; i < two.size(); ++i)
    if (two[i]) {
      ASSERT_EQ(b.output[i] > 0, two[i] > 0) << i;
    }
}

TEST(Gain, PerChannelDrainsDeliverAllStoredAudioWithSmallBuffers) {
  tul_globals_t *g = tul_get_globals();
  const size_t saved = g->bufsiz;
  g->bufsiz = 20;  // four samples per channel and call for five channels
  const auto in = sine(333, 5, {1e9, 2e9, 3e8, 4e8, 5e8});
  const ChainResult h = run(in, 5, {{"gain", "-e"}});
  g->bufsiz = saved;
  ASSERT_TRUE(h.added);
  EXPECT_EQ(h.output.size(), in.size());
}

}  // namespace
