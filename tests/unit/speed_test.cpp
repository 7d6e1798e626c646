// speed through the chain engine: the rate label changes by the factor, the samples do not.
#define TUL_MODULE "speed_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"

namespace {

using tultest::ChainResult;

// Sends three stereo wide samples at 44100 Hz and 16 bits through speed. Both extremes are among
// them, so any scaling of the audio would show in the output. The tests below repeat these
// settings as literals (44100, 6, 16), so a change here needs one there.
ChainResult run(const std::vector<std::string> &args) {
  tultest::ChainSetup s;
  s.input = {1, -2, 3, -4, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN};
  s.rate = 44100;
  s.channels = 2;
  s.precision = 16;
  return tultest::run_effect(s, "speed", args);
}

TEST(Speed, RelabelsTheRateAndKeepsTheSamples) {
  struct Case {
    const char *arg;
    double factor;
  } cases[] = {
      {"2", 2},         {"1200c", 2},          {"-1200c", 0.5},       {"0.5", 0.5},
      {"100c", std::exp2(100 / 1200.)},      {"65536", 65536},      {"-19200c", 1 / 65536.},
      {"1.5e0", 1.5},
  };
  // A trailing c means cents, with factor 2^(cents / 1200): -1200c halves the rate to 22050, and
  // -19200c gives 2^-16, the lowest factor accepted.
  for (const Case &c : cases) {
    const ChainResult r = run({c.arg});
    ASSERT_TRUE(r.added) << c.arg << r.messages.all();
    EXPECT_TRUE(r.in_chain) << c.arg;
    EXPECT_DOUBLE_EQ(r.after.rate, 44100 * c.factor) << c.arg;
    EXPECT_EQ(r.after.length, 6u) << c.arg;  // in samples, unchanged
    EXPECT_EQ(r.after.precision, 16u) << c.arg;
    EXPECT_EQ(r.output, (std::vector<tul_sample_t>{1, -2, 3, -4, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN}));
  }
  // A factor of 1 is valid, so adding succeeds, but the effect is left out of the chain.
  for (const char *unity : {"1", "0c", "1.0"}) {
    const ChainResult r = run({unity});
    EXPECT_TRUE(r.added);
    EXPECT_FALSE(r.in_chain) << unity;
    EXPECT_TRUE(r.messages.mentions("speed: has no effect in this configuration"));
  }
}

TEST(Speed, BadFactorsAreUsageErrors) {
  // 65537 and 19201c lie just past the upper limit, 2^16 or 19200 cents; 1e-5 is under the lower
  // one, 1/65536.
  const std::vector<std::vector<std::string>> bad = {
      {}, {"0"}, {"-1"}, {"1.5x"}, {"2 c"}, {"2c x"}, {"x"}, {"2", "3"},
      {"nan"}, {"inf"}, {"nanc"}, {"65537"}, {"19201c"}, {"1e-5"}, {"1e9c"},
  };
  for (const auto &args : bad) {
    const ChainResult r = run(args);
    const std::string arg = args.empty() ? "" : args[0];
    EXPECT_FALSE(r.added) << arg;
    EXPECT_TRUE(r.messages.has(1, "speed", "usage: factor[c]")) << arg << r.messages.all();
  }
  // Beyond the ratios a rate conversion takes, the range is named.
  EXPECT_TRUE(run({"19201c"}).messages.has(
      1, "speed", "parameter `factor' must be between 1.52588e-05 and 65536"));
}

}  // namespace
