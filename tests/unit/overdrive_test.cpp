// overdrive through the chain engine, against its shaping and filtering written out here.
#define TUL_MODULE "overdrive_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

using tultest::ChainResult;

// Sends interleaved input through overdrive with the given arguments. The tests split the output
// by channel and compare it with expected(), which models one channel at a time.
ChainResult run(const std::vector<std::string> &args, std::vector<tul_sample_t> input,
                unsigned channels = 1) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.channels = channels;
  return tultest::run_effect(s, "overdrive", args);
}

// One channel: the cubic soft clipper on gain x + colour, DC-blocked, three quarters of it
// mixed with half the dry signal; saturated at full scale.
std::vector<tul_sample_t> expected(double gain_dB, double colour, const std::vector<tul_sample_t> &in) {
  // The defaults of 20 and 20 give g = 10 and k = 0.1. For a first sample of x = 0.05, l is 0.6, c
  // is 0.6 - 0.072 = 0.528, and the output is 0.528 * 0.75 + 0.025 = 0.421 of full scale.
  const double g = std::pow(10, gain_dB / 20), k = colour / 200;
  double prev = 0, filtered = 0;
  std::vector<tul_sample_t> out;
  for (tul_sample_t s : in) {
    const double x = s / 2147483648.0, l = g * x + k;
    const double c = std::clamp(l, -1.0, 1.0) - std::pow(std::clamp(l, -1.0, 1.0), 3) / 3;
    // A constant c cancels against prev, and what is left decays by 0.995 per sample. This removes
    // the offset that the colour adds.
    filtered = filtered * 0.995 + c - prev;
    prev = c;
    const double v = std::round((filtered * 0.75 + x * 0.5) * 2147483648.0);
    // The clamp is needed before the cast: c reaches 2/3 either way, so one jump can move the
    // filter by 4/3, which with the dry half exceeds full scale.
    out.push_back((tul_sample_t)std::clamp(v, -2147483648.0, 2147483647.0));
  }
  return out;
}

TEST(Overdrive, ShapesEachChannel) {
  struct Case {
    std::vector<std::string> args;
    double gain, colour;
  } cases[] = {{{}, 20, 20}, {{"10"}, 10, 20}, {{"40", "0"}, 40, 0}, {{"100", "100"}, 100, 100}};
  // Each channel starts with the largest sample followed by the smallest. With the default
  // settings the second output comes to about -1.0025 of full scale, so saturation is reached
  // whatever the random samples do.
  std::vector<tul_sample_t> in = {TUL_SAMPLE_MAX, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN, TUL_SAMPLE_MIN};
  for (double v : tultest::random_values(2 * 3000, 8)) in.push_back((tul_sample_t)(v * 2e9));
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, in, 2);
    ASSERT_TRUE(r.added) << r.messages.all();
    for (unsigned ch = 0; ch < 2; ++ch) {
      std::vector<tul_sample_t> one;
      for (size_t i = ch; i < in.size(); i += 2) one.push_back(in[i]);
      // expected() starts from a cleared filter for each channel, so this match also requires that
      // the effect keeps separate filter state per channel.
      const auto want = expected(c.gain, c.colour, one), got = r.channel(ch, 2);
      ASSERT_EQ(got.size(), want.size());
      size_t off = 0;
      // A difference of one is allowed for rounding. Subtracting as doubles avoids integer
      // overflow between samples of opposite sign.
      for (size_t i = 0; i < want.size(); ++i) off += std::abs((double)got[i] - want[i]) > 1;
      EXPECT_EQ(off, 0u) << c.gain << " " << c.colour << " channel " << ch;
    }
    EXPECT_EQ(r.clips, 0u);  // distortion saturates without counting
  }
}

TEST(Overdrive, ZeroGainIsLeftOutAndBadArgumentsAreUsageErrors) {
  // A gain of 0 is valid, so the effect is accepted without being placed in the chain; only the
  // pair of checks tells this from a refusal.
  EXPECT_FALSE(run({"0"}, {1}).in_chain);
  EXPECT_TRUE(run({"0"}, {1}).added);
  struct Case {
    std::vector<std::string> args;
    const char *range;
  } cases[] = {{{"101"}, "parameter `gain' must be between 0 and 100"},
               {{"nan"}, "parameter `gain' must be between 0 and 100"},
               {{"20", "101"}, "parameter `colour' must be between 0 and 100"},
               {{"20", "-inf"}, "parameter `colour' must be between 0 and 100"},
               {{"x"}, nullptr},
               {{"1", "2", "3"}, nullptr}};
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, {1});
    EXPECT_FALSE(r.added);
    // A null range marks arguments that are not numbers or are too many, where the usage line is
    // the one message checked.
    if (c.range) {
      EXPECT_TRUE(r.messages.has(1, "overdrive", c.range)) << r.messages.all();
    }
    EXPECT_TRUE(r.messages.has(1, "overdrive", "usage: [gain [colour]]"));
  }
}

}  // namespace
