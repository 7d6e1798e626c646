// echo and echos through the chain engine. The expected outputs are written in terms of the
// input's history (an echo of delay s at time n is the input at n - s), not of a ring buffer.
#define TUL_MODULE "echo_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

using tultest::ChainResult;
using tultest::ChainSetup;

ChainResult run(const std::string &name, const std::vector<std::string> &args,
                std::vector<tul_sample_t> input, double rate = 8000, unsigned channels = 1) {
  ChainSetup s;
  s.input = std::move(input);
  s.rate = rate;
  s.channels = channels;
  return tultest::run_effect(s, name, args);
}

std::vector<tul_sample_t> channel(const std::vector<tul_sample_t> &v, unsigned c, unsigned n) {
  std::vector<tul_sample_t> out;
  for (size_t i = c; i < v.size(); i += n) out.push_back(v[i]);
  return out;
}

// The output conversion: truncated, limited to 24 bits (counted), times 256.
tul_sample_t out24(double v, uint64_t &clips) {
  // Truncation precedes the comparison, so 8388607.9 becomes 8388607 and is not counted as a clip.
  // The largest input sample divided by 256 is such a value.
  v = std::trunc(v);
  if (v > 8388607) return ++clips, 8388607 * 256;
  if (v < -8388608) return ++clips, -8388608 * 256;
  return (tul_sample_t)v * 256;
}

struct Tap {
  float delay_ms, decay;
};

// echo: the input plus each tap's delayed input; echos: line j holds (j + 1) times the input,
// so its echo is decay_j (j + 1) times the input delay_j earlier. The output runs on for the
// longest delay (echo) or the sum of the delays (echos) after the input.
std::vector<tul_sample_t> expected(bool echos, float gain_in, float gain_out,
                                   const std::vector<Tap> &taps,
                                   const std::vector<tul_sample_t> &in, double rate,
                                   uint64_t &clips) {
  std::vector<long> s;
  long tail = 0;
  for (const Tap &t : taps) {
    // The delay is cut to whole samples: 1.25 ms at 8000 Hz is 10, 0.5 ms is 4.
    s.push_back((long)(t.delay_ms * rate / 1000));
    // For delays of 16, 4 and 24 samples echo would run on for 24 and echos for 44.
    tail = echos ? tail + s.back() : std::max(tail, s.back());
  }
  // Reads as zero before the start and after the end of the input, which lets the loop below cover
  // the tail with the same formula. The division keeps the fraction, so rounding happens once, in
  // out24.
  auto d = [&](long n) { return n >= 0 && n < (long)in.size() ? in[(size_t)n] / 256.0 : 0.0; };
  std::vector<tul_sample_t> out;
  clips = 0;
  for (long n = 0; n < (long)in.size() + tail; ++n) {
    double v = d(n) * gain_in;
    // Each line looks back by its own delay in both effects. In echos the delays add up in the
    // length of the tail, not in the position of the echoes.
    for (size_t j = 0; j < taps.size(); ++j)
      v += taps[j].decay * (echos ? (double)(j + 1) : 1.0) * d(n - s[j]);
    out.push_back(out24(v * gain_out, clips));
  }
  return out;
}

std::vector<std::string> words(float gain_in, float gain_out, const std::vector<Tap> &taps) {
  // to_string writes six decimals, enough for the gains, delays and decays used in these tests.
  std::vector<std::string> w = {std::to_string(gain_in), std::to_string(gain_out)};
  for (const Tap &t : taps) {
    w.push_back(std::to_string(t.delay_ms));
    w.push_back(std::to_string(t.decay));
  }
  return w;
}

// ---------------------------------------------------------------------------

TEST(Echo, ImpulseGivesTheInputAndOneEchoASecondLater) {
  std::vector<tul_sample_t> in(100, 0);
  // Half of full scale, 4194304 after the division by 256, so neither the direct sound nor the
  // echo is limited.
  in[0] = 1 << 30;
  const ChainResult r = run("echo", {"0.8", "0.9", "1000", "0.3"}, in);
  ASSERT_TRUE(r.added) << r.messages.all();
  ASSERT_EQ(r.output.size(), 100u + 8000u);  // the tail is the 8000-sample delay
  const double d = (1 << 30) / 256.0;
  EXPECT_EQ(r.output[0], (tul_sample_t)std::trunc(d * 0.8f * 0.9f) * 256);
  EXPECT_EQ(r.output[8000], (tul_sample_t)std::trunc(d * 0.3f * 0.9f) * 256);
  size_t nonzero = 0;
  // The loop starts after the direct sound and leaves out index 8000, so a stray value anywhere
  // else is counted.
  for (size_t n = 1; n < r.output.size(); ++n) nonzero += n != 8000 && r.output[n] != 0;
  EXPECT_EQ(nonzero, 0u);
  // The effect adds a tail, and the length it announces is "unknown" rather than the input's.
  EXPECT_EQ(r.after.length, TUL_UNKNOWN_LEN);
}

TEST(Echo, EchoesOfANoiseFollowTheirDelaysOnEachChannel) {
  // The third case has seven delays, the most that are accepted; the argument test below refuses
  // eight. The list also mixes long delays after short ones and the reverse, so a tail taken from
  // the last delay would be noticed.
  struct Case {
    const char *name;
    float gain_in, gain_out;
    std::vector<Tap> taps;
  } cases[] = {
      {"echo", 0.8f, 0.9f, {{1, 0.3f}}},
      {"echo", 0.6f, 0.5f, {{3, 0.5f}, {1.25f, 0.25f}, {7, 0.125f}}},
      {"echo", 0.5f, 1, {{1, 0.1f}, {2, 0.1f}, {3, 0.1f}, {4, 0.1f}, {5, 0.1f}, {6, 0.1f}, {7, 0.1f}}},
      {"echos", 0.8f, 0.7f, {{700, 0.25f}, {700, 0.3f}}},
      {"echos", 0.5f, 0.5f, {{2, 0.4f}, {0.5f, 0.3f}, {3, 0.2f}}},
  };
  // 6000 frames on two channels. The 700 ms delays are 5600 samples, shorter than the input, so
  // the echo overlaps the direct sound for the last 400 frames.
  const std::vector<double> noise = tultest::random_values(2 * 6000, 7);
  std::vector<tul_sample_t> in;
  for (double x : noise) in.push_back((tul_sample_t)(x * 1.5e9));
  for (const Case &c : cases) {
    const ChainResult r = run(c.name, words(c.gain_in, c.gain_out, c.taps), in, 8000, 2);
    ASSERT_TRUE(r.added) << c.name << r.messages.all();
    for (unsigned ch = 0; ch < 2; ++ch) {
      uint64_t clips;
      // The reference is computed from one channel alone. An echo leaking in from the other
      // channel would break the equality.
      const auto want = expected(std::string(c.name) == "echos", c.gain_in, c.gain_out, c.taps,
                                 channel(in, ch, 2), 8000, clips);
      EXPECT_EQ(r.channel(ch, 2), want) << c.name << " " << c.taps.size() << " channel " << ch;
    }
  }
}

TEST(Echo, EchosOfAnImpulseAddTheLinesAtTheSameDelay) {
  std::vector<tul_sample_t> in(10, 0);
  in[0] = 1 << 30;
  const ChainResult r = run("echos", {"0.8", "0.7", "700", "0.25", "700", "0.3"}, in);
  ASSERT_TRUE(r.added);
  // Both echoes fall on sample 5600, yet the output lasts for the sum of the two delays, 11200
  // samples beyond the input.
  ASSERT_EQ(r.output.size(), 10u + 2 * 5600u);
  const double d = (1 << 30) / 256.0;
  // The second line holds twice the input, so with decays of 0.25 and 0.3 the echo is 0.25 + 0.6 =
  // 0.85 of it before the output gain.
  EXPECT_EQ(r.output[5600], (tul_sample_t)std::trunc((0.25f * d + 0.3f * 2 * d) * 0.7f) * 256);
}

TEST(Echo, ResultsBeyond24BitsSaturateWithoutASignFlipAndAreCounted) {
  for (const char *name : {"echo", "echos"}) {
    const std::vector<tul_sample_t> in(40, TUL_SAMPLE_MAX), neg(40, TUL_SAMPLE_MIN);
    for (const auto &input : {in, neg}) {
      const ChainResult r = run(name, {"1", "1", "1", "1"}, input);  // 8 samples, decay 1
      ASSERT_TRUE(r.added);
      uint64_t clips;
      const auto want = expected(std::string(name) == "echos", 1, 1, {{1, 1}}, input, 8000, clips);
      EXPECT_EQ(r.output, want) << name;
      EXPECT_EQ(r.clips, clips) << name;
      // Outputs 0 to 7 are the input alone and 40 to 47 the echo alone, both just within range.
      // Between them 40 - 8 = 32 samples are the sum of two full-scale values.
      EXPECT_EQ(clips, 32u) << name;  // the samples with an echo added
      EXPECT_EQ(r.output[20], input[0] > 0 ? 8388607 * 256 : -8388608 * 256);
      EXPECT_TRUE(r.messages.has(2, name, std::string(name) +
                                              ": warning >>> gain-out can cause saturation of "
                                              "output <<<"));
    }
  }
}

TEST(Echo, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    const char *text;  // after "<name>: "; empty for the usage failure
    // The delay check depends on the rate: 1 ms is 8 samples at 8000 Hz but 0.1 of a sample at 100
    // Hz, which truncates to zero and is refused like a delay of 0.
    double rate = 8000;
  } cases[] = {
      {{"0.8", "0.9", "0", "0.3"}, "delay must be positive!"},
      {{"0.8", "0.9", "0.1", "0.3"}, "delay must be positive!"},  // 0.8 samples
      {{"0.8", "0.9", "1", "0.3"}, "delay must be positive!", 100},  // low rate
      {{"0.8", "0.9", "-5", "0.3"}, "delay must be positive!"},
      {{"0.8", "0.9", "x", "0.3"}, "delay must be positive!"},  // not a number: 0
      {{"0.8", "0.9", "320001", "0.3"}, "delay must be less than 320 seconds!"},
      {{"0.8", "0.9", "1e30", "0.3"}, "delay must be less than 320 seconds!"},
      {{"-0.1", "0.9", "100", "0.3"}, "gain-in must be positive!"},
      {{"1.1", "0.9", "100", "0.3"}, "gain-in must be less than 1.0!"},
      {{"0.8", "-1", "100", "0.3"}, "gain-out must be positive!"},
      {{"0.8", "0.9", "100", "-0.3"}, "decay must be positive!"},
      {{"0.8", "0.9", "100", "1.5"}, "decay must be less than 1.0!"},
      {{"0.8", "0.9", "1", "1", "2", "1", "3", "1", "4", "1", "5", "1", "6", "1", "7", "1", "8",
        "1"},
       "to many delays, use less than 7 delays"},
      {{"0.8", "0.9", "100"}, ""},
      {{"0.8", "0.9"}, ""},
      {{"0.8", "0.9", "100", "0.3", "200"}, ""},
      {{"nan", "0.9", "100", "0.3"}, ""},
      {{"0.8", "inf", "100", "0.3"}, ""},
      {{"0.8", "0.9", "nan", "0.3"}, ""},
      {{"0.8", "0.9", "100", "-inf"}, ""},
  };
  for (const char *name : {"echo", "echos"}) {
    for (const Case &c : cases) {
      // The input is a token one, since these arguments have to keep the effect from being added
      // at all.
      const ChainResult r = run(name, c.args, {1, 2, 3}, c.rate);
      const std::string where = std::string(name) + " " + c.args[0] + " " + c.args.back();
      EXPECT_FALSE(r.added) << where;
      // Value errors repeat the effect's name inside the text, whereas the usage line does not;
      // the name passed to has() is a separate check.
      const std::string text = *c.text ? std::string(name) + ": " + c.text
                                       : "usage: gain-in gain-out delay decay [ delay decay ... ]";
      EXPECT_TRUE(r.messages.has(1, name, text)) << where << "\n" << r.messages.all();
    }
  }
}

}  // namespace
