// chorus through the chain engine. The expected outputs are computed in single precision from
// the input's history: voice k at time n adds decay_k times the input delay_k(n) samples back,
// where delay_k(n) comes from the sweep wave worked out here from its definition.
#define TUL_MODULE "chorus_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

using tultest::ChainResult;

// The input is interleaved when there is more than one channel; the defaults give mono at 44100
// Hz. The effect's refusal or acceptance comes back in the result, so each test checks `added`
// itself.
ChainResult run(const std::vector<std::string> &args, std::vector<tul_sample_t> input,
                double rate = 44100, unsigned channels = 1) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.rate = rate;
  s.channels = channels;
  return tultest::run_effect(s, "chorus", args);
}

// One voice in the effect's own units: delay and depth in milliseconds, speed in sweeps per
// second, decay as a gain. A false `triangle` means a sine.
struct Voice {
  float delay, decay, speed, depth;
  bool triangle;
};

// One sweep period of integer delays: a sine from 0 to depth_len starting at phase 0, or a
// triangle from samples - 1 - 2 depth_len to samples - 1 starting at its lowest point (3/4).
std::vector<long> sweep(const Voice &v, double rate, long *samples_out) {
  // Lengths are truncated to whole samples: 55 + 2 ms at 44100 Hz is 2513.7, so 2513, and a depth
  // of 2 ms is 88.2, so 88. The triangle then runs from 2513 - 1 - 176 = 2336 to 2512.
  const long samples = (long)((v.delay + v.depth) * rate / 1000);
  const long depth_len = (long)(v.depth * rate / 1000);
  const size_t n = (size_t)(rate / v.speed);
  const std::vector<double> w =
      v.triangle ? tultest::wave_period(true, n, (double)(samples - 1 - 2 * depth_len),
                                        (double)(samples - 1), 3 * M_PI / 2)
                 : tultest::wave_period(false, n, 0, (double)depth_len, 0);
  std::vector<long> t;
  // The delays are rounded to the nearest sample, unlike the lengths above, which drop their
  // fraction.
  for (double x : w) t.push_back(std::lround(x));
  *samples_out = samples;
  return t;
}

// Brings a value on the 24-bit scale back to a 32-bit sample. The fraction is dropped towards zero
// before the range check, so 8388607.9 is not counted as a clip.
tul_sample_t out24(float v, uint64_t &clips) {
  v = std::trunc(v);
  if (v > 8388607) return ++clips, 8388607 * 256;
  if (v < -8388608) return ++clips, -8388608 * 256;
  return (tul_sample_t)v * 256;
}

// Computes one channel's output for exact comparison, so the float operations must keep their
// order: the input times gain_in, then each voice added in turn, then gain_out over the sum.
std::vector<tul_sample_t> expected(float gain_in, float gain_out, const std::vector<Voice> &voices,
                                   const std::vector<tul_sample_t> &in, double rate) {
  std::vector<std::vector<long>> tables;
  // All voices share one ring as long as the longest of them needs; its length also sets how long
  // the output goes on after the input ends.
  long ring = 0;
  for (const Voice &v : voices) {
    long samples;
    tables.push_back(sweep(v, rate, &samples));
    ring = std::max(ring, samples);
  }
  // Input on the 24-bit scale, with silence before its start and after its end, so the loop below
  // can look back from the first sample and run on into the tail.
  auto d = [&](long n) {
    return n >= 0 && n < (long)in.size() ? (float)in[(size_t)n] / 256.0f : 0.0f;
  };
  std::vector<tul_sample_t> out;
  uint64_t clips = 0;
  for (long n = 0; n < (long)in.size() + ring; ++n) {
    float v = d(n) * gain_in;
    // Each table repeats with its own period. In the three-voice case below, the first voice has
    // no depth, so its delay is 0 throughout and it reads 4851 samples back, the ring length set
    // by the 100 + 10 ms voice, not its own 882.
    for (size_t k = 0; k < voices.size(); ++k) {
      // The ring holds the last `ring` inputs; a delay of 0 reads the oldest of them.
      const long t = tables[k][(size_t)n % tables[k].size()];
      v += voices[k].decay * d(n - (t > 0 ? t : ring));
    }
    out.push_back(out24(v * gain_out, clips));
  }
  return out;
}

// Builds the argument list in the order the effect takes it: both gains, then five words a voice.
// std::to_string keeps six decimals, so values needing more would reach the effect changed and
// break the exact comparisons.
std::vector<std::string> words(float gain_in, float gain_out, const std::vector<Voice> &voices) {
  std::vector<std::string> w = {std::to_string(gain_in), std::to_string(gain_out)};
  for (const Voice &v : voices)
    for (const std::string &s :
         {std::to_string(v.delay), std::to_string(v.decay), std::to_string(v.speed),
          std::to_string(v.depth), std::string(v.triangle ? "-t" : "-s")})
      w.push_back(s);
  return w;
}

// ---------------------------------------------------------------------------

TEST(Chorus, TriangleImpulseAppearsWhereTheSweptDelayMeetsTheElapsedTime) {
  // 57 ms at 44.1 kHz: a ring of 2513 samples, the triangle sweeping 2336 .. 2512.
  const Voice v = {55, 0.4f, 0.25f, 2, true};
  long samples;
  const auto t = sweep(v, 44100, &samples);
  ASSERT_EQ(samples, 2513);
  EXPECT_EQ(*std::min_element(t.begin(), t.end()), 2336);
  EXPECT_EQ(*std::max_element(t.begin(), t.end()), 2512);
  std::vector<tul_sample_t> in(3000, 0);
  // The impulse is 2^22 on the 24-bit scale, low enough that the delayed copy, 0.4 * 0.9 of it,
  // cannot clip.
  in[0] = 1 << 30;
  const ChainResult r = run(words(0.7f, 0.9f, {v}), in);
  ASSERT_TRUE(r.added) << r.messages.all();
  ASSERT_EQ(r.output.size(), 3000u + 2513u);
  std::vector<size_t> copies;
  for (size_t n = 1; n < r.output.size(); ++n)
    if (r.output[n]) copies.push_back(n);
  std::vector<size_t> want;
  // A copy is heard at n only if the delay then reaches back exactly to sample 0, that is t[n] ==
  // n. The sweep period is 176400 samples, longer than the output, so t is indexed without
  // wrapping.
  for (size_t n = 1; n <= 2513; ++n)
    if ((long)n == t[n]) want.push_back(n);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(copies, want);
  const float d = (1 << 30) / 256.0f;
  // The undelayed input is zero by now, so the voice stands alone, scaled by decay and then
  // gain_out.
  EXPECT_EQ(r.output[want[0]], (tul_sample_t)std::trunc(0.4f * d * 0.9f) * 256);
}

// Covers one triangle, one sine and a mix of three voices. The sine at 5 Hz has a period of 8820
// samples, shorter than the 9000 input frames, so its table wraps during the run.
TEST(Chorus, SweptVoicesOfANoiseOnEachChannel) {
  struct Case {
    float gain_in, gain_out;
    std::vector<Voice> voices;
  } cases[] = {
      {0.7f, 0.9f, {{55, 0.4f, 0.25f, 2, true}}},
      {0.5f, 0.9f, {{25, 0.5f, 5, 10, false}}},
      {0.6f, 0.5f, {{20, 0.3f, 0.4f, 0, false}, {40, 0.25f, 1.5f, 3, true}, {100, 0.2f, 2, 10, true}}},
  };
  std::vector<tul_sample_t> in;
  for (double x : tultest::random_values(2 * 9000, 3)) in.push_back((tul_sample_t)(x * 2e9));
  for (const Case &c : cases) {
    const ChainResult r = run(words(c.gain_in, c.gain_out, c.voices), in, 44100, 2);
    ASSERT_TRUE(r.added) << r.messages.all();
    // Each channel is compared with a separate mono computation, so a delay line shared between
    // channels would show up as a mismatch.
    for (unsigned ch = 0; ch < 2; ++ch) {
      std::vector<tul_sample_t> one;
      for (size_t i = ch; i < in.size(); i += 2) one.push_back(in[i]);
      EXPECT_EQ(r.channel(ch, 2), expected(c.gain_in, c.gain_out, c.voices, one, 44100))
          << c.voices.size() << " voices, channel " << ch;
    }
  }
}

TEST(Chorus, ResultsBeyond24BitsSaturateWithoutASignFlipAndAreCounted) {
  for (tul_sample_t x : {TUL_SAMPLE_MAX, TUL_SAMPLE_MIN}) {
    const std::vector<tul_sample_t> in(3000, x);
    // With no depth the delay stays at 159 samples (20 ms at 8000 Hz is 160, less one). From there
    // on, two full-scale copies add up to twice the range.
    const ChainResult r = run({"1", "1", "20", "1", "1", "0", "-t"}, in, 8000);
    ASSERT_TRUE(r.added);
    EXPECT_EQ(r.output, expected(1, 1, {{20, 1, 1, 0, true}}, in, 8000));
    EXPECT_EQ(r.output[2000], x > 0 ? 8388607 * 256 : -8388608 * 256);
    // For the negative input, a single copy just fits, so clips come only where both overlap,
    // samples 159 to 2999. That is 2841 of them, hence the bound of 2800.
    EXPECT_GT(r.clips, 2800u);
    EXPECT_TRUE(r.messages.has(
        2, "chorus", "chorus: warning >>> gain-out can cause saturation or clipping of output <<<"));
  }
}

TEST(Chorus, ArgumentErrors) {
  const std::string usage = "usage: gain-in gain-out delay decay speed depth [ -s | -t ]";
  // The rate matters only to the length checks: 20 ms at 40 Hz is 0.8, so 0 samples; 110 ms at 1e9
  // Hz is 110000000; and 5e6 / 0.125 gives a sweep of 40000000, while that case's delay line of
  // 550000 is within the limit.
  struct Case {
    std::vector<std::string> args;
    std::string text;
    double rate = 44100;
  } cases[] = {
      {{"0.7", "0.9", "15", "0.4", "0.25", "2", "-t"}, "chorus: delay must be more than 20.0 msec!"},
      {{"0.7", "0.9", "101", "0.4", "0.25", "2", "-t"}, "chorus: delay must be less than 100.0 msec!"},
      {{"0.7", "0.9", "55", "0.4", "0.05", "2", "-t"}, "chorus: speed must be more than 0.1 Hz!"},
      {{"0.7", "0.9", "55", "0.4", "6", "2", "-t"}, "chorus: speed must be less than 5.0 Hz!"},
      {{"0.7", "0.9", "55", "0.4", "0.25", "-1", "-t"}, "chorus: delay must be more positive!"},
      {{"0.7", "0.9", "55", "0.4", "0.25", "11", "-t"}, "chorus: delay must be less than 10.0 msec!"},
      {{"0.7", "0.9", "55", "-0.4", "0.25", "2", "-t"}, "chorus: decay must be positive!"},
      {{"0.7", "0.9", "55", "1.4", "0.25", "2", "-t"}, "chorus: decay must be less that 1.0!"},
      {{"-0.7", "0.9", "55", "0.4", "0.25", "2", "-t"}, "chorus: gain-in must be positive!"},
      {{"1.7", "0.9", "55", "0.4", "0.25", "2", "-t"}, "chorus: gain-in must be less than 1.0!"},
      {{"0.7", "-0.9", "55", "0.4", "0.25", "2", "-t"}, "chorus: gain-out must be positive!"},
      // Lengths from the rate: too short to hold a sample, or too long to allocate.
      {{"0.7", "0.9", "20", "0.4", "5", "0", "-s"},
       "delay line of 0 samples is out of range (1 to 33554432)", 40},
      {{"0.7", "0.9", "100", "0.4", "1", "10", "-s"},
       "delay line of 110000000 samples is out of range (1 to 33554432)", 1e9},
      {{"0.7", "0.9", "100", "0.4", "0.125", "10", "-s"},
       "sweep table of 40000000 samples is out of range (1 to 33554432)", 5e6},
      {{"0.7", "0.9", "55", "0.4", "0.25", "2", "-x"}, usage},
      {{"0.7", "0.9", "55", "0.4", "0.25", "2"}, usage},
      {{"0.7", "0.9", "55", "0.4", "0.25", "2", "-t", "1"}, usage},
      {{"0.7", "0.9", "nan", "0.4", "0.25", "2", "-t"}, usage},
      {{"0.7", "0.9", "55", "0.4", "inf", "2", "-t"}, usage},
  };
  // Each bad argument list must both keep the effect out of the chain and report its text at level
  // 1.
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, {1, 2, 3}, c.rate);
    EXPECT_FALSE(r.added) << c.text;
    EXPECT_TRUE(r.messages.has(1, "chorus", c.text)) << c.text << "\n" << r.messages.all();
  }
  // Two gains and eight voices of five words each; cutting the last five words leaves exactly
  // seven voices.
  std::vector<std::string> eight = {"0.5", "0.5"};
  for (int i = 0; i < 8; ++i)
    for (const char *w : {"30", "0.1", "1", "1", "-s"}) eight.push_back(w);
  const ChainResult r = run(eight, {1});
  EXPECT_TRUE(r.messages.has(1, "chorus", "chorus: to many delays, use less than 7 delays"));
  eight.resize(eight.size() - 5);
  EXPECT_TRUE(run(eight, {1}).added);  // seven voices are accepted
}

}  // namespace
