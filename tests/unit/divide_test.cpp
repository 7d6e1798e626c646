// divide through the chain engine: every channel divided by the first, frame by frame.
#define TUL_MODULE "divide_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain.h"

namespace {

using tultest::ChainResult;

// The samples are interleaved, so each row of `channels` values in the test below is one frame.
ChainResult run(std::vector<tul_sample_t> input, unsigned channels,
                const std::vector<std::string> &args = {}) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.channels = channels;
  return tultest::run_effect(s, "divide", args);
}

TEST(Divide, DividesByTheFirstChannelAndHoldsWhileItIsZero) {
  // The order of the frames matters: the third has a zero divisor and repeats the quotients of the
  // second, whatever its own inputs are, and the first has no earlier quotient and gives 0.
  const ChainResult r = run({0, 7, 9,                                   // nothing to repeat yet
                             1 << 30, 1 << 29, -(1 << 28),              // 2^31 s / f
                             0, 5, 5,                                   // held
                             -(1 << 30), 1 << 29, 3,                    // signs; 3 -> -6
                             1 << 20, 1 << 20, TUL_SAMPLE_MIN,          // clips both ways
                             1 << 20, -(1 << 20), TUL_SAMPLE_MAX},
                            3);
  ASSERT_TRUE(r.added);
  // The first channel comes out unchanged. In the second frame 2^29 / 2^30 is a half, which scaled
  // by 2^31 gives 2^30. In the fifth, 2^20 / 2^20 gives 2^31, one more than the largest sample, so
  // it clips.
  EXPECT_EQ(r.output, (std::vector<tul_sample_t>{0, 0, 0,
                                                 1 << 30, 1 << 30, -(1 << 29),
                                                 0, 1 << 30, -(1 << 29),
                                                 -(1 << 30), -(1 << 30), -6,
                                                 1 << 20, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN,
                                                 1 << 20, TUL_SAMPLE_MIN, TUL_SAMPLE_MAX}));
  EXPECT_EQ(r.clips, 3u);  // -2^20 / 2^20 is exactly the most negative sample
  // With two channels a single quotient is formed, and the very first frame already gives it.
  EXPECT_EQ(run({1 << 30, 1 << 29}, 2).output, (std::vector<tul_sample_t>{1 << 30, 1 << 30}));
  EXPECT_TRUE(tul_find_effect("divide")->flags & TUL_EFFECT_EXPERIMENTAL);
  EXPECT_TRUE(run({1, 1}, 2, {"1"}).messages.has(1, "divide", "this effect takes no parameters"));
}

}  // namespace
