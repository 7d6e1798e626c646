// bend through the chain engine: a source of tones made here, bend, and a sink that keeps what
// it receives. The pitch is measured from zero crossings, the alignment from the energy
// centroid of a tone burst, and the length against the input's.
#define TUL_MODULE "bend_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(tul_init(), TUL_SUCCESS); }  // the FFT cache
  void TearDown() override { tul_quit(); }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

using tultest::ChainResult;
using tultest::ChainSetup;
using tultest::crossing_frequency;
using Words = std::vector<std::string>;

constexpr double RATE = 44100;
constexpr double AMPLITUDE = 1 << 29;  // -12 dBFS: the vocoder's gain stays below full scale

ChainSetup tone(double seconds, double freq = 440, unsigned channels = 1, double rate = RATE) {
  ChainSetup s;
  s.rate = rate;
  s.channels = channels;
  s.input = tultest::sine_frames((size_t)(seconds * rate), rate, freq, AMPLITUDE, channels);
  return s;
}

TEST(Bend, AnOctaveGlideRisesSmoothlyAndStays) {
  // 1,1200,1: one second of 440 Hz, a glide up an octave during the second second, then 880 Hz.
  const ChainResult r = tultest::run_effect(tone(3), "bend", {"1,1200,1"});
  ASSERT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
  EXPECT_TRUE(r.messages.has(4, "bend", "frame size 2048, hop 128, latency 1920"));
  ASSERT_EQ(r.output.size(), 3 * 44100u);
  auto freq = [&](double from, double to) {
    return crossing_frequency(r.output, 1, 0, RATE, (size_t)(from * RATE), (size_t)(to * RATE));
  };
  EXPECT_NEAR(freq(0.1, 0.95), 440, 0.5);
  EXPECT_NEAR(freq(2.05, 2.9), 880, 0.5);
  // Over the glide, in tenths of a second: rising all the way, through 440 * sqrt(2) halfway.
  double previous = 0;
  for (int i = 0; i < 10; ++i) {
    const double f = freq(1 + i / 10., 1.1 + i / 10.);
    EXPECT_GT(f, previous) << i;
    EXPECT_GE(f, 439) << i;
    EXPECT_LE(f, 881) << i;
    previous = f;
  }
  EXPECT_NEAR(freq(1.45, 1.55), 440 * std::sqrt(2.), 440 * std::sqrt(2.) * 0.04);
}

TEST(Bend, TheOutputHasTheInputsLength) {
  // Lengths shorter than the delay of 2048 samples, around it, and longer; stereo too.
  for (unsigned channels : {1u, 2u})
    for (size_t n : {0, 1, 100, 1920, 2047, 2048, 2049, 44105}) {
      ChainSetup s = tone(0, 440, channels);
      s.input = tultest::sine_frames(n, RATE, 440, AMPLITUDE, channels);
      s.bufsiz = n % 2 ? 500 : 0;
      const ChainResult r = tultest::run_effect(s, "bend", {"0,300,0.5"});
      ASSERT_EQ(r.flow, TUL_SUCCESS) << n << r.messages.all();
      EXPECT_EQ(r.output.size(), n * channels) << n;
    }
}

TEST(Bend, TheOutputIsAlignedWithTheInput) {
  // A burst of 1 kHz from 0.5 s to 0.7 s, with a bend that begins only after it: the energy
  // centroid of the output lies where the input's does, not a frame of 2048 samples later.
  ChainSetup s = tone(1.5, 1000);
  for (size_t i = 0; i < s.input.size(); ++i)
    if (i < 22050 || i >= 30870) s.input[i] = 0;
  const ChainResult r = tultest::run_effect(s, "bend", {"1,100,0.2"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  auto centroid = [](const std::vector<tul_sample_t> &x) {
    double sum = 0, moment = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double e = (double)x[i] * x[i];
      sum += e, moment += e * (double)i;
    }
    return moment / sum;
  };
  EXPECT_NEAR(centroid(r.output), centroid(s.input), 64);
}

TEST(Bend, ChannelsAreBentAlike) {
  // 440 Hz on the left, 660 Hz on the right, a fifth up over the first half second.
  ChainSetup s = tone(1.5, 440, 2);
  const std::vector<int32_t> right = tultest::sine_frames(s.input.size() / 2, RATE, 660, AMPLITUDE);
  for (size_t i = 0; i < right.size(); ++i) s.input[2 * i + 1] = right[i];
  const ChainResult r = tultest::run_effect(s, "bend", {"0,702,0.5"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  const size_t from = 33075, to = 64000;  // after the glide
  EXPECT_NEAR(crossing_frequency(r.output, 2, 0, RATE, from, to), 660, 1);
  EXPECT_NEAR(crossing_frequency(r.output, 2, 1, RATE, from, to), 990, 1.5);
}

TEST(Bend, SettingsThatChangeTheFrameSize) {
  struct Case {
    double rate;
    Words args;
    const char *sizes;
  };
  const Case cases[] = {
      {48000, {"-f", "50", "-o", "4", "0,100,0.1"}, "frame size 1024, hop 256, latency 768"},
      // 192 kHz at 10 frames per second needs 16384 points: the arrays are sized for it.
      {192000, {"-f", "10", "0,1200,0.2"}, "frame size 16384, hop 1024, latency 15360"},
      // A transform shorter than the over-sampling still advances a sample per hop.
      {100, {"-f", "80", "-o", "32", "0,100,1"}, "frame size 2, hop 1, latency 1"},
      {1000, {"-f", "80", "-o", "32", "0,100,1"}, "frame size 16, hop 1, latency 15"},
  };
  for (const Case &c : cases) {
    ChainSetup s = tone(1, c.rate / 20, 1, c.rate);
    const ChainResult r = tultest::run_effect(s, "bend", c.args);
    ASSERT_EQ(r.flow, TUL_SUCCESS) << c.rate << r.messages.all();
    EXPECT_TRUE(r.messages.has(4, "bend", c.sizes)) << r.messages.all();
    EXPECT_EQ(r.output.size(), s.input.size());
  }
  ChainSetup fast = tone(0.01, 1000, 1, 1e6);
  const ChainResult r = tultest::run_effect(fast, "bend", {"-f", "10", "0,100,0.001"});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(r.messages.has(1, "bend",
                             "1e+06 Hz at 10 frames per second needs a transform over 65536 points"))
      << r.messages.all();
}

TEST(Bend, HugeShiftsStayInsideTheArrays) {
  // Shifts far beyond the spectrum, in one bend or accumulated over several: bins that would
  // land beyond it are dropped (here all of them, once the glide is over), and shifts far down
  // gather everything in the lowest bin.
  struct Case {
    Words args;
    bool silent_after;
  };
  const Case cases[] = {{{"0,1e300,0.1"}, true},
                        {{"0,200000,0.1"}, true},
                        {{"0,1e5,0.01", "0,1e5,0.01", "0,1e5,0.01", "0,1e5,0.01"}, true},
                        {{"0,-1e300,0.1"}, false},
                        {{"0,-200000,0.1"}, false}};
  for (const Case &c : cases) {
    const ChainResult r = tultest::run_effect(tone(0.5), "bend", c.args);
    ASSERT_EQ(r.flow, TUL_SUCCESS) << c.args[0] << r.messages.all();
    ASSERT_EQ(r.output.size(), 22050u);
    if (c.silent_after) {
      for (size_t i = 13230; i < r.output.size(); ++i) ASSERT_EQ(r.output[i], 0) << c.args[0] << i;
    }
  }
}

TEST(Bend, ABendAfterTheInputIsNotApplied) {
  const ChainResult r = tultest::run_effect(tone(0.5, 440, 2), "bend", {"0,100,0.1", "1,100,0.1"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  // Once, not once per channel.
  EXPECT_EQ(r.messages.count(2, "Input audio too short; bends not applied: 1"), 1u)
      << r.messages.all();
  const ChainResult all = tultest::run_effect(tone(0.5), "bend", {"0,100,0.1", "0,100,0.1"});
  EXPECT_EQ(all.messages.count(2, "Input audio too short; bends not applied: 1"), 0u);
}

TEST(Bend, NoBendWithAWidthIsLeftOut) {
  for (const Words &args : {Words{}, Words{"1,100,0"}, Words{"-f", "30", "=1,100,=1"}}) {
    const ChainResult r = tultest::run_effect(tone(0.1), "bend", args);
    EXPECT_TRUE(r.added) << r.messages.all();
    EXPECT_FALSE(r.in_chain);
  }
}

TEST(Bend, ZeroWidthBendsBetweenGlidesApplyAtOnce) {
  // Two bends of no width at 0.5 s, then a glide: an octave down, a fifth up, nothing left
  // undefined in between.
  const ChainResult r =
      tultest::run_effect(tone(2), "bend", {"=0.5,-1200,=0.5", "=0.5,702,=0.5", "=1,0.001,=1.5"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  EXPECT_EQ(r.clips, 0u);
  EXPECT_NEAR(crossing_frequency(r.output, 1, 0, RATE, 26000, 44000), 330, 1);
}

TEST(Bend, BadArgumentsAreRefused) {
  struct Case {
    Words args;
    const char *message;  // besides the usage text; null for the usage text alone
  };
  const Case cases[] = {
      {{"1,0,1"}, nullptr},
      {{"1,inf,1"}, nullptr},
      {{"1,nan,1"}, nullptr},
      {{"1,100"}, nullptr},
      {{"1,100,1x"}, nullptr},
      {{"x,100,1"}, nullptr},
      {{"1;100;1"}, nullptr},
      {{"-f", "9", "1,100,1"}, "parameter `p->frame_rate' must be between 10 and 80"},
      {{"-f", "81", "1,100,1"}, "parameter `p->frame_rate' must be between 10 and 80"},
      {{"-o", "33", "1,100,1"}, "parameter `p->ovsamp' must be between 4 and 32"},
      {{"-o", "3", "1,100,1"}, "parameter `p->ovsamp' must be between 4 and 32"},
      {{"-o", "x", "1,100,1"}, "parameter `p->ovsamp' must be between 4 and 32"},
      {{"-o"}, nullptr},
      {{"-x", "1,100,1"}, "unknown option `-x'"},
  };
  for (const Case &c : cases) {
    const ChainResult r = tultest::run_effect(tone(0.1), "bend", c.args);
    EXPECT_NE(r.getopts, TUL_SUCCESS) << c.args.back();
    EXPECT_TRUE(r.messages.mentions("bend: usage: [-f frame-rate(25)]")) << r.messages.all();
    if (c.message) {
      EXPECT_TRUE(r.messages.has(1, "bend", c.message)) << r.messages.all();
    }
  }
}

TEST(Bend, BendsThatCannotBePlacedAreRefusedAtStart) {
  struct Case {
    Words args;
    const char *message;
  };
  const Case cases[] = {
      {{"=2,100,1", "=1,100,1"}, "Bend 2 overlaps with previous one"},
      // A glide that starts before the previous one ends.
      {{"=1,100,=3", "=2,100,=4"}, "Bend 2 overlaps with previous one"},
      {{"=3,100,=2"}, "Bend 1 has negative width"},
      {{"0,100,1", "=0.5,100,=0.4"}, "Bend 2 has negative width"},
  };
  for (const Case &c : cases) {
    const ChainResult r = tultest::run_effect(tone(0.1), "bend", c.args);
    EXPECT_EQ(r.getopts, TUL_SUCCESS);
    EXPECT_EQ(r.add, TUL_EOF);
    EXPECT_TRUE(r.messages.has(1, "bend", c.message)) << r.messages.all();
    EXPECT_TRUE(r.messages.mentions("bend: usage: "));
  }
  // A position from the end of an input of unknown length.
  ChainSetup s = tone(0.1);
  s.length = TUL_UNKNOWN_LEN;
  const ChainResult r = tultest::run_effect(s, "bend", {"0,100,0.01", "-1,100,-0"});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(r.messages.has(1, "bend", "Bend 2 (`-1,100,-0') cannot be placed in this input"))
      << r.messages.all();
  // The end itself is known to be the end.
  EXPECT_EQ(tultest::run_effect(s, "bend", {"0,100,-0"}).flow, TUL_SUCCESS);
}

}  // namespace
