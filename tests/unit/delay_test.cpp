// delay through the chain engine: each channel delayed by its own amount and padded so that
// all end together, compared with silences and slices of a ramp built here.
#define TUL_MODULE "delay_test"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain.h"
#include "tul_i.h"

namespace {

using tultest::ChainResult;
using Signal = std::vector<tul_sample_t>;

constexpr double kRate = 8000;

// Channel c of frame k: never 0, so that silence is recognisable.
tul_sample_t value(size_t k, unsigned c) { return static_cast<tul_sample_t>(k * 8 + c + 1); }

Signal ramp(size_t frames, unsigned channels) {
  Signal v;
  for (size_t k = 0; k < frames; ++k)
    for (unsigned c = 0; c < channels; ++c) v.push_back(value(k, c));
  return v;
}

// One channel of the expected output: `before` zeros, the channel's input, `after` zeros.
Signal delayed(size_t frames, unsigned c, size_t before, size_t after) {
  Signal v(before, 0);
  for (size_t k = 0; k < frames; ++k) v.push_back(value(k, c));
  v.insert(v.end(), after, 0);
  return v;
}

struct Run {
  unsigned channels = 1;
  bool known = true;
  size_t max_frames = 0;
  size_t cap = 0;
};

ChainResult run(const Signal &input, const std::vector<std::string> &args, const Run &how = {}) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.rate = kRate;
  setup.channels = how.channels;
  if (!how.known) setup.length = TUL_UNKNOWN_LEN;
  setup.max_frames = how.max_frames;
  setup.cap = how.cap;
  return tultest::run_effect(setup, "delay", args);
}

TEST(Delay, MonoHalfSecond) {
  const ChainResult r = run(ramp(8000, 1), {"0.5"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 12000u);
  EXPECT_EQ(r.output, delayed(8000, 0, 4000, 0));
}

// Only the right channel is delayed; the left gets the same length of silence at its end.
TEST(Delay, StereoDelaysOnlyTheSecondChannel) {
  for (size_t max_frames : {size_t{0}, size_t{7}}) {
    const ChainResult r =
        run(ramp(12000, 2), {"0", "1"}, {.channels = 2, .max_frames = max_frames});
    ASSERT_EQ(r.add, TUL_SUCCESS);
    EXPECT_EQ(r.after.length, 2u * 12000 + 2 * 8000);
    ASSERT_EQ(r.output.size(), 2u * 20000);
    EXPECT_EQ(r.channel(0, 2), delayed(12000, 0, 0, 8000));
    EXPECT_EQ(r.channel(1, 2), delayed(12000, 1, 8000, 0));
  }
}

// Three channels, each its own delay; the positions may be relative to the one before.
TEST(Delay, EveryChannelItsOwnDelay) {
  const ChainResult r =
      run(ramp(3000, 3), {"100s", "+50s", "=20s"}, {.channels = 3, .max_frames = 13});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 3u * (3000 + 150));
  EXPECT_EQ(r.channel(0, 3), delayed(3000, 0, 100, 50));
  EXPECT_EQ(r.channel(1, 3), delayed(3000, 1, 150, 0));
  EXPECT_EQ(r.channel(2, 3), delayed(3000, 2, 20, 130));
}

// Channels without a position are not delayed, only padded.
TEST(Delay, FewerPositionsThanChannels) {
  const ChainResult r = run(ramp(500, 2), {"30s"}, {.channels = 2});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.channel(0, 2), delayed(500, 0, 30, 0));
  EXPECT_EQ(r.channel(1, 2), delayed(500, 1, 0, 30));
}

// A delay longer than the input: silence, the input, the padding.
TEST(Delay, LongerThanTheInput) {
  const ChainResult r = run(ramp(1000, 2), {"2500s", "100s"}, {.channels = 2, .max_frames = 64});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 2u * 3500);
  EXPECT_EQ(r.channel(0, 2), delayed(1000, 0, 2500, 0));
  EXPECT_EQ(r.channel(1, 2), delayed(1000, 1, 100, 2400));
}

TEST(Delay, NothingToDoIsLeftOut) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"0", "0"}, std::vector<std::string>{}}) {
    const ChainResult r = run(ramp(100, 2), args, {.channels = 2});
    ASSERT_EQ(r.add, TUL_SUCCESS);
    EXPECT_FALSE(r.in_chain);
    EXPECT_EQ(r.output, ramp(100, 2));
  }
}

TEST(Delay, TooManyPositions) {
  const ChainResult r = run(ramp(100, 2), {"1", "2", "3"}, {.channels = 2});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(r.messages.has(1, "delay", "too few input channels"));
}

// Positions from the end need the end: "-0" as well as "-1" fail on input of unknown length,
// and so does a position after one of them.
TEST(Delay, EndRelativeOnUnknownLength) {
  const std::string message =
      "Position relative to end of audio specified, but audio length is unknown";
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"-1"}, {"-0"}, {"0", "-0.5"}}) {
    const ChainResult r = run(ramp(100, 2), args, {.channels = 2, .known = false});
    EXPECT_EQ(r.add, TUL_EOF) << args.back();
    EXPECT_TRUE(r.messages.has(1, "delay", message)) << args.back() << r.messages.all();
  }
  // With the length known, the end is a position like any other.
  const ChainResult r = run(ramp(100, 2), {"-90s"}, {.channels = 2});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.channel(0, 2), delayed(100, 0, 10, 0));
  // And on unknown length the output length stays unknown.
  const ChainResult u = run(ramp(100, 2), {"10s"}, {.channels = 2, .known = false});
  ASSERT_EQ(u.add, TUL_SUCCESS);
  EXPECT_EQ(u.after.length, TUL_UNKNOWN_LEN);
  EXPECT_EQ(u.channel(0, 2), delayed(100, 0, 10, 0));
}

// The ring holds only what has arrived: an enormous delay on a short input neither allocates
// its length nor fails; the run is ended by the sink after the first silence.
TEST(Delay, RingGrowsOnlyWithTheInput) {
  const ChainResult r = run(ramp(1000, 1), {"4000000000000000000s"}, {.cap = 100000});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 4000000000000001000u);
  ASSERT_GE(r.output.size(), 100000u);
  EXPECT_EQ(r.output, Signal(r.output.size(), 0));
}

TEST(Delay, BadPositionGivesTheUsage) {
  for (const char *arg : {"x", "1x", "1e3"}) {
    const ChainResult r = run(ramp(100, 1), {arg});
    EXPECT_EQ(r.getopts, TUL_EOF) << arg;
    EXPECT_TRUE(r.messages.has(1, "delay", "usage: {position}")) << arg;
  }
}

}  // namespace
