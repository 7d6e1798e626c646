// reverb through the chain engine: where the first echo of an impulse lands (the shortest comb
// filter's length after the pre-delay, scaled by the rate and the room), how the tail's length
// follows the reverberance, the dry and wet parts, the channel layouts, headroom, and the
// arguments.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"

namespace {

using tultest::ChainResult;
using tultest::ChainSetup;

constexpr tul_sample_t kImpulse = 1 << 30;

ChainResult run(const std::vector<tul_sample_t> &input, double rate, unsigned channels,
                const std::vector<std::string> &args, double *mult = nullptr) {
  ChainSetup setup;
  setup.input = input;
  setup.rate = rate;
  setup.channels = channels;
  setup.mult = mult;
  return tultest::run_effect(setup, "reverb", args);
}

std::vector<tul_sample_t> impulse(size_t frames, unsigned channels = 1, unsigned on = 0) {
  std::vector<tul_sample_t> v(frames * channels, 0);
  v[on] = kImpulse;
  return v;
}

// Index of the first non-zero sample, or the size.
size_t first_nonzero(const std::vector<tul_sample_t> &v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return i;
}

TEST(Reverb, TheFirstEchoLandsAfterTheShortestCombFilter) {
  // The comb filters are 1116, 1188, ... samples long at 44100 Hz and 100 % room scale; the
  // second output's are 12 samples longer and shorter in turn (1128, 1176, ...): its shortest
  // is 1128. The all-pass filters pass their input at once. Lengths scale with the rate and
  // with 0.1 + 0.9 * room scale, rounded; the pre-delay comes on top.
  struct Case {
    double rate;
    std::vector<std::string> args;
    double scale, pre_delay_ms;
  };
  const Case cases[] = {
      {44100, {"-w"}, 1, 0},
      {48000, {"-w"}, 1, 0},
      {44100, {"-w", "50", "50", "50"}, 0.55, 0},
      {44100, {"--wet-only", "50", "50", "100", "100", "20"}, 1, 20},
      {22050, {"-w", "50", "50", "0", "100", "7"}, 0.1, 7},
  };
  for (const Case &c : cases) {
    const ChainResult r = run(impulse(6000), c.rate, 1, c.args);
    ASSERT_TRUE(r.added) << r.messages.all();
    ASSERT_EQ(r.after.channels, 2u);
    const double k = c.scale * c.rate / 44100;
    const size_t delay = (size_t)(c.pre_delay_ms / 1000 * c.rate + 0.5);
    const size_t first[2] = {delay + (size_t)(k * 1116 + 0.5), delay + (size_t)(k * 1128 + 0.5)};
    for (unsigned ch = 0; ch < 2; ++ch) {
      const std::vector<tul_sample_t> out = r.channel(ch, 2);
      const size_t at = first_nonzero(out);
      EXPECT_EQ(at, first[ch]) << c.rate << " " << c.args.size() << " channel " << ch;
      // The impulse times the wet gain, 0.015 at 0 dB.
      if (at < out.size()) {
        EXPECT_NEAR(out[at], kImpulse * 0.015, kImpulse * 0.015 * 1e-6);
      }
    }
  }
}

// The index after which the output stays below -60 dB of its peak.
size_t tail_end(const std::vector<tul_sample_t> &v) {
  double peak = 0;
  for (tul_sample_t s : v) peak = std::fmax(peak, std::fabs((double)s));
  size_t end = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (std::fabs((double)v[i]) > peak * 1e-3) end = i;
  return end;
}

TEST(Reverb, TheTailGrowsWithTheReverberanceAndTheOutputEndsWithTheInput) {
  const double rate = 8000;
  const std::vector<tul_sample_t> in = impulse(20 * 8000);
  size_t previous = 0;
  for (int reverberance : {0, 20, 40, 60, 80, 100}) {
    // Mono stays mono with no stereo depth.
    const ChainResult r = run(in, rate, 1, {"-w", std::to_string(reverberance), "50", "100", "0"});
    ASSERT_TRUE(r.added) << r.messages.all();
    ASSERT_EQ(r.after.channels, 1u);
    ASSERT_EQ(r.output.size(), in.size());
    const size_t end = tail_end(r.output);
    EXPECT_GT(end, previous) << reverberance;
    EXPECT_LT(end, in.size() - 1) << reverberance;  // the tail has ended within the input
    previous = end;
  }
}

TEST(Reverb, WetOnlyLeavesOutTheDrySignal) {
  std::vector<tul_sample_t> in(3000);
  for (size_t n = 0; n < in.size(); ++n) in[n] = (tul_sample_t)(3e8 * std::sin(0.01 * (double)n * n));
  const ChainResult both = run(in, 44100, 1, {"50", "50", "100", "0"});
  const ChainResult wet = run(in, 44100, 1, {"-w", "50", "50", "100", "0"});
  ASSERT_TRUE(both.added && wet.added);
  ASSERT_EQ(both.output.size(), in.size());
  ASSERT_EQ(wet.output.size(), in.size());
  for (size_t n = 0; n < in.size(); ++n) {
    // Before the first echo the wet part is silent and the dry signal passes (rounded to 24
    // bits); afterwards the difference is the dry signal.
    if (n < 1116) {
      EXPECT_EQ(wet.output[n], 0) << n;
    }
    EXPECT_NEAR((double)both.output[n] - wet.output[n], in[n], 256) << n;
  }
}

TEST(Reverb, AStereoPairIsCrossMixedAndOtherChannelsStayApart) {
  // An impulse on the left of a stereo pair: the right output reverberates too.
  const ChainResult pair = run(impulse(3000, 2, 0), 44100, 2, {"-w"});
  ASSERT_TRUE(pair.added);
  EXPECT_LT(first_nonzero(pair.channel(1, 2)), 3000u);
  // Without stereo depth each channel is its own.
  const ChainResult apart = run(impulse(3000, 2, 0), 44100, 2, {"-w", "50", "50", "100", "0"});
  ASSERT_TRUE(apart.added);
  EXPECT_EQ(first_nonzero(apart.channel(1, 2)), 3000u);
  EXPECT_EQ(first_nonzero(apart.channel(0, 2)), 1116u);
  // Six channels: no stereo depth, a warning, and channel by channel.
  const ChainResult six = run(impulse(3000, 6, 3), 44100, 6, {"-w"});
  ASSERT_TRUE(six.added);
  EXPECT_EQ(six.after.channels, 6u);
  EXPECT_TRUE(six.messages.has(2, "reverb", "stereo-depth not applicable with >2 channels"));
  EXPECT_EQ(six.messages.count(2, "stereo-depth not applicable with >2 channels"), 1u);
  for (unsigned c = 0; c < 6; ++c)
    EXPECT_EQ(first_nonzero(six.channel(c, 6)), c == 3 ? 1116u : 3000u) << c;
}

TEST(Reverb, MonoBecomingStereoDeclaresItsLength) {
  const std::vector<tul_sample_t> in = impulse(5000);
  const ChainResult r = run(in, 44100, 1, {});
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.after.channels, 2u);
  EXPECT_EQ(r.after.length, 2 * in.size());
  EXPECT_EQ(r.output.size(), 2 * in.size());
}

TEST(Reverb, VeryLowRatesStillHaveFilters) {
  for (double rate : {1., 10., 100.}) {
    const ChainResult r = run(impulse(300), rate, 1, {"-w", "50", "50", "0"});
    ASSERT_TRUE(r.added) << rate;
    EXPECT_EQ(r.output.size(), 600u) << rate;
  }
}

TEST(Reverb, AHugeRateIsRefused) {
  const ChainResult r = run(impulse(10), 1e12, 1, {});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.said(1, "needs delay lines too long for reverb")) << r.messages.all();
}

TEST(Reverb, HeadroomMakesRoomForTheWetPart) {
  struct Case {
    std::vector<std::string> args;
    double divisor;
  };
  for (const Case &c : {Case{{}, 3}, Case{{"-w"}, 2}, Case{{"50", "50", "100", "100", "0", "6"}, 1 + 2 * std::pow(10, 0.3)},
                        Case{{"50", "50", "100", "100", "0", "-6"}, 3}}) {
    double mult = 1;
    const ChainResult r = run(impulse(100), 44100, 1, c.args, &mult);
    ASSERT_TRUE(r.added);
    EXPECT_DOUBLE_EQ(mult, 1 / c.divisor) << c.args.size();
  }
}

TEST(Reverb, ArgumentsOutOfRangeAreNamed) {
  struct Case {
    std::vector<std::string> args;
    const char *message;  // nullptr: a usage failure alone, "": accepted
  };
  const Case cases[] = {
      {{"101"}, "parameter `reverberance' must be between 0 and 100"},
      {{"1e"}, "parameter `reverberance' must be between 0 and 100"},
      {{"50", "-1"}, "parameter `hf_damping' must be between 0 and 100"},
      {{"50", "50", "100.5"}, "parameter `room_scale' must be between 0 and 100"},
      {{"50", "50", "50", "nan"}, "parameter `stereo_depth' must be between 0 and 100"},
      {{"50", "50", "50", "50", "501"}, "parameter `pre_delay_ms' must be between 0 and 500"},
      {{"50", "50", "50", "50", "50", "11"}, "parameter `wet_gain_dB' must be between -10 and 10"},
      {{"50", "x"}, nullptr},
      {{"50", "50", "50", "50", "50", "0", "1"}, nullptr},
      {{"50", "-w"}, nullptr},
      {{"-w", "-w"}, nullptr},
      {{"--wet-only", "0", "100", "0", "0", "500", "-10"}, ""},
  };
  for (const Case &c : cases) {
    const ChainResult r = run({1, 2}, 44100, 1, c.args);
    std::string all;
    for (const std::string &a : c.args) all += a + " ";
    if (c.message && !*c.message) {
      EXPECT_TRUE(r.added) << all << r.messages.all();
      continue;
    }
    EXPECT_EQ(r.getopts, TUL_EOF) << all;
    EXPECT_TRUE(r.messages.said(1, "usage: [-w|--wet-only]")) << all << r.messages.all();
    if (c.message) {
      EXPECT_TRUE(r.messages.has(1, "reverb", c.message)) << all << r.messages.all();
    }
  }
}

}  // namespace
