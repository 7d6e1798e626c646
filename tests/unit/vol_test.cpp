// vol through the chain engine: a source of known samples, vol, and a sink that keeps what it
// receives; expected values are computed here from the factor's definition.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"

namespace {

// ---------------------------------------------------------------------------
// A chain around the effects under test

using tultest::ChainResult;

// Runs input (interleaved, `channels` channels of `precision` bits) through the effects, each
// given as its name followed by its arguments.
ChainResult run(std::vector<tul_sample_t> input, unsigned channels,
                const std::vector<tultest::EffectWords> &effects, unsigned precision = 32) {
  tultest::ChainSetup setup;
  setup.input = std::move(input);
  setup.channels = channels;
  setup.precision = precision;
  return tultest::run_effects(setup, effects);
}

// Samples spread over the whole range, both extremes included.
std::vector<tul_sample_t> test_samples() {
  std::vector<tul_sample_t> v = {0, 1, -1, 1000, -1000, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN};
  for (int i = 0; i < 2000; ++i)
    v.push_back((tul_sample_t)(std::sin(i * 0.0123) * 2147483000.0 * ((i % 7) / 6.0)));
  return v;
}

// vol without a limiter: x * factor, clamped and counted, truncated toward zero.
std::vector<tul_sample_t> scaled(const std::vector<tul_sample_t> &in, double factor,
                                 uint64_t *clips) {
  std::vector<tul_sample_t> out;
  *clips = 0;
  for (tul_sample_t x : in) {
    const double d = x * factor;
    if (d > 2147483647.0) {
      out.push_back(TUL_SAMPLE_MAX);
      ++*clips;
    } else if (d < -2147483648.0) {
      out.push_back(TUL_SAMPLE_MIN);
      ++*clips;
    } else
      out.push_back((tul_sample_t)std::trunc(d));
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(Vol, FactorTypesScaleAsDefined) {
  const auto in = test_samples();
  struct Case {
    std::vector<std::string> args;
    double factor;
  } cases[] = {
      {{"0.5"}, 0.5},
      {{"-1"}, -1},
      {{"3", "amplitude"}, 3},
      {{"2", "power"}, std::sqrt(2.0)},
      {{"-4", "p"}, -2},
      {{"6dB"}, std::pow(10, 6 / 20.0)},
      {{"6", "dB"}, std::pow(10, 6 / 20.0)},
      {{"-10", "DB"}, std::pow(10, -10 / 20.0)},
  };
  for (const auto &c : cases) {
    std::vector<std::string> words = {"vol"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    const ChainResult h = run(in, 1, {words});
    ASSERT_TRUE(h.added) << c.args[0];
    uint64_t clips;
    const auto expected = scaled(in, c.factor, &clips);
    EXPECT_EQ(h.output, expected) << c.args[0];
    EXPECT_EQ(h.clips, clips) << c.args[0];
  }
}

TEST(Vol, MinusOneInvertsThePhaseAndClipsTheMostNegativeSample) {
  const ChainResult h = run({5, -5, TUL_SAMPLE_MIN, TUL_SAMPLE_MAX}, 2, {{"vol", "-1"}});
  EXPECT_EQ(h.output, (std::vector<tul_sample_t>{-5, 5, TUL_SAMPLE_MAX, -TUL_SAMPLE_MAX}));
  EXPECT_EQ(h.clips, 1u);
}

TEST(Vol, UnityIsLeftOutOfTheChain) {
  for (const char *unity : {"1", "0dB", "1.0"}) {
    const ChainResult h = run({7, -7}, 1, {{"vol", unity}}, 16);
    EXPECT_TRUE(h.added);
    EXPECT_TRUE(h.messages.mentions("has no effect in this configuration")) << unity;
    EXPECT_EQ(h.output, (std::vector<tul_sample_t>{7, -7}));
    EXPECT_EQ(h.after.precision, 16u);  // the input's precision passes straight on
  }
}

TEST(Vol, BadArgumentsAreUsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {"vol"},
      {"vol", "x"},
      {"vol", "1", "volts"},
      {"vol", "2dB", "x"},  // a limiter gain that is not a number
      {"vol", "0.5", "amplitude", "0.05"},  // the limiter needs |gain| >= 1
      {"vol", "2", "amplitude", "1"},       // the limiter gain must be below 1
      {"vol", "2", "amplitude", "0"},
      {"vol", "2", "amplitude", "0.1x"},
      {"vol", "2 dB x"},
      {"vol", "nan"},
      {"vol", "1e400"},
  };
  for (const auto &words : bad) {
    const ChainResult h = run({1}, 1, {words});
    EXPECT_FALSE(h.added) << words.back();
    EXPECT_TRUE(h.messages.mentions("vol: usage: GAIN [TYPE [LIMITERGAIN]]")) << words.back();
  }
}

// The limiter: above the threshold the slope; the threshold makes the curve continuous.
double limited(double x, double factor, double slope) {
  const double max = 2147483647.0;
  const double threshold = max * (1 - slope) / (std::fabs(factor) - slope);
  const double sign = factor < 0 ? -1 : 1;
  if (x > threshold) return sign * (max - slope * (max - x));
  if (x < -threshold) return -sign * (max - slope * (max + x));
  return x * factor;
}

TEST(Vol, LimiterKeepsPeaksInRangeWithoutAJumpAndKeepsTheSign) {
  const auto in = test_samples();
  for (double factor : {4.0, -4.0}) {
    const ChainResult h = run(in, 1, {{"vol", std::to_string(factor), "amplitude", "0.05"}});
    ASSERT_TRUE(h.added);
    ASSERT_EQ(h.output.size(), in.size());
    uint64_t n_limited = 0, clips = 0;
    const double threshold = 2147483647.0 * 0.95 / (4 - 0.05);
    for (size_t i = 0; i < in.size(); ++i) {
      double d = limited(in[i], factor, 0.05);
      if (d > 2147483647.0) d = 2147483647.0, ++clips;
      if (d < -2147483648.0) d = -2147483648.0, ++clips;
      ASSERT_EQ(h.output[i], (tul_sample_t)std::trunc(d)) << i << " x=" << in[i];
      // A limited sample keeps the sign the factor gives every other sample.
      if (in[i] != 0) {
        ASSERT_EQ(h.output[i] > 0, (in[i] > 0) == (factor > 0)) << i;
      }
      n_limited += std::fabs((double)in[i]) > threshold;
    }
    EXPECT_EQ(h.clips, clips);
    // Full scale in gives full scale out.
    EXPECT_EQ(h.output[5], factor > 0 ? TUL_SAMPLE_MAX : -TUL_SAMPLE_MAX);
    // Continuity at the threshold.
    EXPECT_NEAR(limited(threshold + 1e-6, factor, 0.05), limited(threshold - 1e-6, factor, 0.05), 1);
    const std::string warning =
        "vol: limited " + std::to_string(n_limited) + " values (" +
        std::to_string((int)(n_limited * 100.0 / in.size())) + " percent).";
    EXPECT_TRUE(h.messages.mentions(warning)) << warning;
  }
}

}  // namespace
