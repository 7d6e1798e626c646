// contrast through the chain engine, against its curve written out here.
#define TUL_MODULE "contrast_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

using tultest::ChainResult;

// The samples are interleaved stereo, so callers pass an even count: 4006 in the curve test, one
// frame in the argument test.
ChainResult run(const std::vector<std::string> &args, std::vector<tul_sample_t> input) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.channels = 2;
  return tultest::run_effect(s, "contrast", args);
}

TEST(Contrast, BendsEverySampleAlongItsCurve) {
  std::vector<tul_sample_t> in = {0, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN, 1, -1, 1 << 30};
  for (double v : tultest::random_values(4000, 6)) in.push_back((tul_sample_t)(v * 2147483647));
  struct Case {
    std::vector<std::string> args;
    // The strength the arguments should lead to; an empty list stands for the default of 75.
    double enhancement;
  } cases[] = {{{}, 75}, {{"0"}, 0}, {{"100"}, 100}, {{"33.3"}, 33.3}};
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, in);
    ASSERT_TRUE(r.added);
    ASSERT_EQ(r.output.size(), in.size());
    size_t off = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      // Full scale maps to a quarter turn. For 1 << 30, x is pi/4 and sin(4x) is 0, so every
      // enhancement gives sin(pi/4) * 2147483647, truncated to 1518500249.
      const double x = in[i] / 2147483648.0 * M_PI / 2;
      const double want = std::trunc(std::sin(x + c.enhancement / 750 * std::sin(4 * x)) * 2147483647);
      // Counting the samples more than one step off gives one failure per case instead of
      // thousands.
      off += std::fabs(r.output[i] - want) > 1;
    }
    EXPECT_EQ(off, 0u) << c.enhancement;
    EXPECT_EQ(r.clips, 0u);
  }
}

TEST(Contrast, BadArgumentsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // True where the single argument is a number outside 0 to 100, or nan. Those cases print the
    // range message as well as the usage line; the others print only the usage line.
    bool range;
  } cases[] = {{{"101"}, true}, {{"-1"}, true}, {{"nan"}, true}, {{"x"}, false}, {{"1", "2"}, false}};
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, {1, 1});
    EXPECT_FALSE(r.added);
    EXPECT_EQ(r.messages.has(1, "contrast", "parameter `contrast' must be between 0 and 100"), c.range);
    EXPECT_TRUE(r.messages.has(1, "contrast", "usage: [enhancement (75)]"));
  }
}

}  // namespace
