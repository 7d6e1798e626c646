// phaser through the chain engine. The expected output follows the recursion
// v(n) = decay v(n - delay(n)) + in_gain x(n), output v(n) out_gain rounded, where the delay is
// line_len + 1 minus the sweep value, the sweep worked out here from the wave's definition.
#define TUL_MODULE "phaser_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

using tultest::ChainResult;

// Runs phaser on interleaved input. The default rate of 8000 matters to the tests below, which
// derive delays and sweep lengths from it.
ChainResult run(const std::vector<std::string> &args, std::vector<tul_sample_t> input,
                double rate = 8000, unsigned channels = 1) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.rate = rate;
  s.channels = channels;
  return tultest::run_effect(s, "phaser", args);
}

// The defaults mirror those of the effect, so an empty initializer stands for a call without
// arguments. The cases list values by position, which makes the order of the fields significant.
struct Params {
  double in_gain = 0.4, out_gain = 0.74, delay_ms = 3, decay = 0.4, speed = 0.5;
  bool triangle = false;
};

// std::round takes halves away from zero, so 2147483647.5 would become 2147483648, one too many
// for a sample. Values just inside these limits round to the extreme sample and are not counted as
// clips.
tul_sample_t round_clip(double d, uint64_t &clips) {
  if (d >= 2147483647.5) return ++clips, TUL_SAMPLE_MAX;
  if (d <= -2147483648.5) return ++clips, TUL_SAMPLE_MIN;
  return (tul_sample_t)std::round(d);
}

std::vector<tul_sample_t> expected(const Params &q, const std::vector<tul_sample_t> &x, double rate,
                                   uint64_t &clips) {
  // The line holds at least one sample, even for a delay of 0. With 3 ms at 8000 Hz, len is 24 and
  // the delay runs from 25 - 24 = 1 to 25 - 1 = 24 samples as the sweep falls from its top to 1.
  const long len = std::max(1L, (long)(q.delay_ms * 0.001 * rate + 0.5));
  const size_t sweep_len = (size_t)(rate / q.speed + 0.5);
  const auto sweep = tultest::wave_period(q.triangle, sweep_len, 1, (double)len, M_PI / 2);
  std::vector<double> v(x.size());
  std::vector<tul_sample_t> out;
  // Resetting here lets callers pass an uninitialized counter.
  clips = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const long delay = len + 1 - std::lround(sweep[n % sweep_len]);
    // Until `delay` samples have gone by, the line is still empty and feeds back zero.
    const double back = (long)n >= delay ? v[n - (size_t)delay] : 0;
    // The fed-back value stays an unrounded double and does not include out_gain; rounding and
    // clipping affect the output alone.
    v[n] = back * q.decay + x[n] * q.in_gain;
    out.push_back(round_clip(v[n] * q.out_gain, clips));
  }
  return out;
}

std::vector<tul_sample_t> noise(size_t n, unsigned seed) {
  std::vector<tul_sample_t> v;
  for (double x : tultest::random_values(n, seed)) v.push_back((tul_sample_t)(x * 2e9));
  return v;
}

// ---------------------------------------------------------------------------

TEST(Phaser, SweptFeedbackOfANoiseOnEachChannel) {
  struct Case {
    std::vector<std::string> args;
    Params q;
    double rate;
  } cases[] = {
      {{}, {}, 8000},  // the defaults: 0.4 0.74 3 0.4 0.5, a sine
      {{"0.5", "0.8", "2", "0.5", "1", "-t"}, {0.5, 0.8, 2, 0.5, 1, true}, 44100},
      {{"0.3", "1", "5", "0.9", "2", "-s"}, {0.3, 1, 5, 0.9, 2, false}, 44100},
      {{"0.6", "0.5", "0.1", "0.2", "0.1"}, {0.6, 0.5, 0.1, 0.2, 0.1, false}, 48000},
      {{"0.6", "-t"}, {0.6, 0.74, 3, 0.4, 0.5, true}, 1000},  // the other numbers default
  };
  // This makes 20000 frames per channel. At 1000 Hz and speed 0.5 the sweep of 2000 samples
  // repeats ten times; at 8000 Hz it wraps once after 16000. The other cases stay within their
  // first sweep.
  const auto in = noise(2 * 20000, 5);
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, in, c.rate, 2);
    ASSERT_TRUE(r.added) << r.messages.all();
    ASSERT_EQ(r.output.size(), in.size());  // no tail
    for (unsigned ch = 0; ch < 2; ++ch) {
      std::vector<tul_sample_t> one;
      for (size_t i = ch; i < in.size(); i += 2) one.push_back(in[i]);
      uint64_t clips;
      // The comparison is exact, without tolerance. expected() starts afresh for each channel, so
      // both need their own delay line but the same sweep position.
      EXPECT_EQ(r.channel(ch, 2), expected(c.q, one, c.rate, clips))
          << c.args.size() << " args at " << c.rate << " Hz, channel " << ch;
    }
  }
}

TEST(Phaser, ImpulseRepeatsEverySampleWhileTheSweepIsAtItsLongestOffset) {
  // At the start the sine is at its top: the offset is the whole line, the delay one sample.
  std::vector<tul_sample_t> in(12, 0);
  // Each output is half the one before: 2^29, 2^28 and so on down to 2^18. Twelve samples are a
  // tiny part of the 16000-sample sweep, too few for the rounded delay to leave 1.
  in[0] = 1 << 30;
  const ChainResult r = run({"0.5", "1", "3", "0.5", "0.5"}, in);
  ASSERT_TRUE(r.added);
  for (size_t n = 0; n < in.size(); ++n)
    EXPECT_EQ(r.output[n], (tul_sample_t)std::round((1 << 30) * 0.5 * std::pow(0.5, (double)n)))
        << n;
}

// A delay of 0 ms still uses a line of one sample. The sweep can then only be 1, which fixes the
// delay at 1 + 1 - 1 = 1, a plain one-pole recursion.
TEST(Phaser, ZeroDelayFeedsBackThePreviousValue) {
  const auto in = noise(500, 9);
  const ChainResult r = run({"0.5", "0.9", "0", "0.6", "1"}, in);
  ASSERT_TRUE(r.added) << r.messages.all();
  double v = 0;
  std::vector<tul_sample_t> want;
  for (tul_sample_t x : in) {
    v = v * 0.6 + x * 0.5;
    want.push_back((tul_sample_t)std::round(v * 0.9));
  }
  EXPECT_EQ(r.output, want);
}

// With decay 0 and gains of 1 and 1000 each output is the input times 1000. 1 << 22 becomes
// 4194304000, which would turn negative if cut to 32 bits. Four of the six samples clip, while 5
// and -5 pass as 5000 and -5000.
TEST(Phaser, ClippedSamplesSaturateWithoutASignFlipAndAreCounted) {
  const std::vector<tul_sample_t> in = {TUL_SAMPLE_MAX, 5, TUL_SAMPLE_MIN, -5, 1 << 22, -(1 << 22)};
  const ChainResult r = run({"1", "1000", "1", "0", "1"}, in);
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.output, (std::vector<tul_sample_t>{TUL_SAMPLE_MAX, 5000, TUL_SAMPLE_MIN, -5000,
                                                 TUL_SAMPLE_MAX, TUL_SAMPLE_MIN}));
  EXPECT_EQ(r.clips, 4u);
}

TEST(Phaser, WarningsAndErrors) {
  // An input gain of 0.9 with the other defaults brings both warnings, yet the effect is added.
  // The defaults alone must give none.
  const ChainResult warned = run({"0.9"}, {1});
  EXPECT_TRUE(warned.added);
  EXPECT_TRUE(warned.messages.has(2, "phaser", "warning: gain-in might cause clipping"));
  EXPECT_TRUE(warned.messages.has(2, "phaser", "warning: gain-out might cause clipping"));
  EXPECT_EQ(run({}, {1}).messages.count_from("phaser", 2), 0u);

  const std::string usage = "usage: gain-in gain-out delay decay speed [ -s | -t ]";
  // The rate also marks the kind of error: 8000 stands for bad arguments, which bring the usage
  // line. The last case has valid arguments, but 0.5 / 2 + 0.5 = 0.75 truncates to a sweep of 0
  // samples.
  struct Case {
    std::vector<std::string> args;
    std::string text;  // besides the usage, if not empty
    double rate = 8000;
  } cases[] = {
      {{"1.5"}, "parameter `in_gain' must be between 0 and 1"},
      {{"nan"}, "parameter `in_gain' must be between 0 and 1"},
      {{"0.4x"}, "parameter `in_gain' must be between 0 and 1"},
      {{"0.4", "inf"}, "parameter `out_gain' must be between 0 and 1e+09"},
      {{"0.4", "0.7", "6"}, "parameter `delay_ms' must be between 0 and 5"},
      {{"0.4", "0.7", "3", "1"}, "parameter `decay' must be between 0 and 0.99"},
      {{"0.4", "0.7", "3", "0.5", "0.05"}, "parameter `mod_speed' must be between 0.1 and 2"},
      {{"0.4", "0.7", "3", "0.5", "1", "-x"}, ""},
      {{"0.4", "0.7", "3", "0.5", "1", "-st"}, ""},
      {{"-s", "0.4"}, ""},
      {{"0.4", "0.7", "3", "0.5", "1", "-s", "-t"}, ""},
      {{"0.4", "0.7", "3", "0.5", "2"}, "sweep table of 0 samples is out of range (1 to 33554432)",
       0.5},
  };
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, {1}, c.rate);
    EXPECT_FALSE(r.added) << c.args[0];
    const bool said = c.text.empty() || r.messages.has(1, "phaser", c.text);
    const bool usage_given = r.messages.has(1, "phaser", usage);
    EXPECT_TRUE(said) << r.messages.all();
    // Compared for equality, so the usage line must be absent in the case with the other rate as
    // well as present in the rest.
    EXPECT_EQ(usage_given, c.rate == 8000) << r.messages.all();  // range errors of start: no usage
  }
}

}  // namespace
