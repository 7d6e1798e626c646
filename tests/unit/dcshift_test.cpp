// dcshift through the chain engine, with the offset and the limiter's formula written here.
#define TUL_MODULE "dcshift_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"

namespace {

using tultest::ChainResult;

// The largest sample, as a double. The limiter's formula below scales by it, while the plain shift
// scales by 2^31.
constexpr double M = 2147483647.0;

// The input counts as interleaved stereo, so it should hold an even number of samples.
ChainResult run(const std::vector<std::string> &args, std::vector<tul_sample_t> input) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.channels = 2;
  return tultest::run_effect(s, "dcshift", args);
}

std::vector<tul_sample_t> ramp() {
  std::vector<tul_sample_t> v;
  for (int i = -1000; i <= 1000; ++i) v.push_back((tul_sample_t)std::lround(M * i / 1000));
  // The loop stops at -M, one above the lowest sample. Adding that one also makes 2002 samples, a
  // whole number of stereo frames.
  v.push_back(TUL_SAMPLE_MIN);
  return v;
}

TEST(Dcshift, AddsTheOffsetRoundedAndClipped) {
  const auto in = ramp();
  for (double shift : {0.1, -0.25, 1.5}) {
    const ChainResult r = run({std::to_string(shift)}, in);
    ASSERT_TRUE(r.added);
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const double v = std::round(in[i] + shift * 2147483648.0);  // half away from zero
      // The comma counts the clip before yielding the limit. All values fit a double exactly, so
      // the comparison needs no tolerance.
      const double want = v > M ? (++clips, M) : v < -M - 1 ? (++clips, -M - 1) : v;
      ASSERT_EQ(r.output[i], want) << shift << " " << in[i];
    }
    EXPECT_EQ(r.clips, clips);
    EXPECT_GT(clips, 0u);
  }
  // 0.1 * 2^31 is 214748364.8, so 0 becomes 214748365 and 1 becomes 214748366.
  EXPECT_EQ(run({"0.1"}, {0, 1}).output, (std::vector<tul_sample_t>{214748365, 214748366}));
}

TEST(Dcshift, TheLimiterBendsPeaksAndCountsThem) {
  const auto in = ramp();
  for (auto [shift, gain] : {std::pair{0.1, 0.05}, {-0.2, 0.02}}) {
    const ChainResult r = run({std::to_string(shift), std::to_string(gain)}, in);
    ASSERT_TRUE(r.added);
    // For 0.1 with gain 0.05 the threshold is 0.95 M; for -0.2 with 0.02 it is 0.82 M.
    const double threshold = (1 - (std::fabs(shift) - gain)) * M;
    uint64_t limited = 0, clips = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const double s = in[i];
      double v;
      // Only the side the shift pushes towards is limited; peaks on the other side are simply
      // shifted.
      if (shift > 0 && s > threshold)
        ++limited, v = (s - threshold) * gain / (M - threshold) + threshold + shift;
      else if (shift < 0 && s < -threshold)
        ++limited, v = (s + threshold) * gain / (M - threshold) - threshold + shift;
      else
        v = s + shift * M;
      // Clips remain possible below the threshold: with 0.1, inputs between 0.9 M and 0.95 M are
      // not limited but pass M once shifted.
      if (v > M) v = M, ++clips;
      if (v < -M - 1) v = -M - 1, ++clips;
      // The cast drops the fraction, unlike the rounding without a limiter; v is clamped first, so
      // it fits.
      ASSERT_EQ(r.output[i], (tul_sample_t)v) << shift << " " << s;
    }
    ASSERT_GT(limited, 0u);
    EXPECT_EQ(r.clips, clips);
    // The count and the percentage cover the samples of both channels together, and the percentage
    // is cut to a whole number.
    const std::string warning = "DCSHIFT limited " + std::to_string(limited) + " values (" +
                                std::to_string((int)(limited * 100.0 / in.size())) + " percent).";
    EXPECT_TRUE(r.messages.has(2, "dcshift", warning)) << r.messages.all();
  }
}

TEST(Dcshift, ZeroIsLeftOutAndBadArgumentsAreUsageErrors) {
  EXPECT_FALSE(run({"0"}, {1, 2}).in_chain);
  // In turn: no shift, shifts that are not finite numbers, limiter gains that are not numbers, and
  // one argument too many.
  const std::vector<std::vector<std::string>> bad = {
      {}, {"x"}, {"nan"}, {"inf"}, {"0.1", "x"}, {"0.1", "nan"}, {"0.1", "0.05", "1"}};
  for (const auto &args : bad) {
    const ChainResult r = run(args, {1, 2});
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.messages.mentions("dcshift: usage: shift [ limitergain ]\n\tThe peak limiter"));
  }
}

}  // namespace
