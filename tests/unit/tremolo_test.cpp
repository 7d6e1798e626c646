// tremolo through the chain engine: a constant input comes out multiplied by
// 1 - depth/200 (1 - cos(2 pi speed t)), computed here.
#define TUL_MODULE "tremolo_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chain.h"

namespace {

using tultest::ChainResult;

ChainResult run(const std::vector<std::string> &args, std::vector<tul_sample_t> input,
                unsigned channels = 1) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.rate = 8000;
  s.channels = channels;
  return tultest::run_effect(s, "tremolo", args);
}

TEST(Tremolo, GainSwingsBetweenItsBoundsAtTheGivenSpeed) {
  constexpr double C = 1e9;
  struct Case {
    std::vector<std::string> args;
    double speed, low;  // the gain swings from 1 down to low
  } cases[] = {
      {{"5"}, 5, 0.6},
      {{"5", "100"}, 5, 0},
      {{"2.5", "10"}, 2.5, 0.9},
      {{"0"}, 0, 1},
  };
  for (const Case &c : cases) {
    const std::vector<tul_sample_t> in(2 * 16000, (tul_sample_t)C);  // two seconds of stereo
    const ChainResult r = run(c.args, in, 2);
    ASSERT_TRUE(r.added) << r.messages.all();
    ASSERT_EQ(r.output.size(), in.size());
    size_t off = 0;
    for (size_t n = 0; n < 16000; ++n) {
      const double t = (double)n / 8000;
      const double gain = 1 - (1 - c.low) / 2 * (1 - std::cos(2 * M_PI * c.speed * t));
      for (unsigned ch = 0; ch < 2; ++ch) off += std::fabs(r.output[2 * n + ch] - C * gain) > 1;
    }
    EXPECT_EQ(off, 0u) << c.args[0];
    const auto [lo, hi] = std::minmax_element(r.output.begin(), r.output.end());
    EXPECT_NEAR(*hi, C, 1);
    EXPECT_NEAR(*lo, C * c.low, 2);
  }
  // A period of 0.2 s at 5 Hz: full gain every 1600 samples, the least half-way between.
  const ChainResult r = run({"5"}, std::vector<tul_sample_t>(8000, (tul_sample_t)C));
  for (size_t n : {0, 1600, 3200, 4800}) EXPECT_NEAR(r.output[n], C, 1) << n;
  for (size_t n : {800, 2400, 4000}) EXPECT_NEAR(r.output[n], 0.6 * C, 1) << n;
}

TEST(Tremolo, BadArgumentsAreUsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {}, {"5", "0"}, {"-1"}, {"5", "101"}, {"5", "40", "1"}, {"5x"}, {"x"},
      {"nan"}, {"inf"}, {"5", "nan"}, {"5", "-10"},
  };
  for (const auto &args : bad) {
    const ChainResult r = run(args, {1});
    EXPECT_FALSE(r.added) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(r.messages.has(1, "tremolo", "usage: speed_Hz [depth_percent]"))
        << r.messages.all();
  }
}

}  // namespace
