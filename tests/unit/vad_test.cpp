// vad through the chain engine: no output without activity, the output after a trigger is the
// input's tail unchanged, the pre-trigger time adds exactly its length, and the options that
// could leave an empty band are refused.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "chain.h"
#include "library_environment.h"

namespace {

TUL_TEST_LIBRARY_ENVIRONMENT();

using tultest::ChainSetup;
using tultest::run_effect;

constexpr double rate = 16000;

std::vector<tul_sample_t> noise(size_t frames, double sigma, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0, sigma);
  std::vector<tul_sample_t> v(frames);
  for (auto &s : v) s = (tul_sample_t)std::lround(dist(gen) * 2147483648.0);
  return v;
}

// Quiet noise, then from `onset` a voice-like tone (a 200 Hz buzz with harmonics) over it.
std::vector<tul_sample_t> noise_then_tone(size_t frames, size_t onset) {
  auto v = noise(frames, 0.0005, 1);
  for (size_t i = onset; i < frames; ++i) {
    double x = 0;
    for (int h = 1; h <= 10; ++h) x += std::sin(2 * M_PI * 200 * h * i / rate) / h;
    v[i] += (tul_sample_t)(0.2 * 2147483648.0 * x / 3);
  }
  return v;
}

tultest::ChainResult run_vad(const std::vector<tul_sample_t> &input,
                             const std::vector<std::string> &args = {}, unsigned channels = 1) {
  ChainSetup setup;
  setup.input = input;
  setup.rate = rate;
  setup.channels = channels;
  return run_effect(setup, "vad", args);
}

TEST(Vad, NoActivityGivesNoOutput) {
  auto silence = run_vad(std::vector<tul_sample_t>(3 * 16000));
  ASSERT_EQ(silence.flow, TUL_SUCCESS);
  EXPECT_TRUE(silence.output.empty());
  auto steady = run_vad(noise(3 * 16000, 0.1, 2));
  ASSERT_EQ(steady.flow, TUL_SUCCESS);
  EXPECT_TRUE(steady.output.empty());
}

TEST(Vad, OutputIsTheInputFromJustBeforeTheOnset) {
  const size_t frames = 4 * 16000, onset = 2 * 16000;
  const auto input = noise_then_tone(frames, onset);
  auto r = run_vad(input);
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  ASSERT_FALSE(r.output.empty());
  ASSERT_LE(r.output.size(), input.size());
  const size_t start = input.size() - r.output.size();
  EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), input.begin() + start));
  // The output starts before the onset, by no more than the ring holds at the defaults
  // (one second of history and the 0.1 s measurement window).
  EXPECT_LE(start, onset);
  EXPECT_GE(start + 16000 + 1600, onset);

  auto pre = run_vad(input, {"-p", "0.5"});
  ASSERT_EQ(pre.flow, TUL_SUCCESS);
  EXPECT_EQ(pre.output.size(), r.output.size() + 8000);
}

TEST(Vad, EitherChannelTriggersBoth) {
  const size_t frames = 3 * 16000, onset = 16000 + 8000;
  const auto tone = noise_then_tone(frames, onset);
  const auto quiet = noise(frames, 0.0005, 3);
  std::vector<tul_sample_t> stereo(2 * frames);
  for (size_t i = 0; i < frames; ++i) stereo[2 * i] = quiet[i], stereo[2 * i + 1] = tone[i];
  auto r = run_vad(stereo, {}, 2);
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  ASSERT_FALSE(r.output.empty());
  ASSERT_EQ(r.output.size() % 2, 0u);
  EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), stereo.end() - r.output.size()));
}

TEST(Vad, RefusesBadOptions) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-t", "21"}, "parameter `p->triggerLevel' must be between 0 and 20"},
      {{"-b", "x"}, "parameter `p->bootTime' must be between 0.1 and 10"},
      {{"-n", "0.5"}, "parameter `p->noiseTcDown' must be between 0.001 and 0.1"},
      {{"-h", "5"}, ""},
      {{"-l", "500"}, ""},
      {{"-z", "1"}, "invalid option `-z'"},
      {{"extra"}, ""},
  };
  for (const auto &c : cases) {
    auto r = run_vad(std::vector<tul_sample_t>(100), c.args);
    EXPECT_EQ(r.getopts, TUL_EOF) << c.args[0];
    if (*c.message) {
      EXPECT_TRUE(r.messages.said(c.message)) << r.messages.all();
    }
  }
}

TEST(Vad, BandsThatWouldBeEmptyAreRefusedAtStart) {
  // A high-pass above the low-pass, and a lifter whose bounds cross, at 16 kHz.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-h", "7000", "-l", "6000"}, "the filter band -h 7000 Hz to -l 6000 Hz is empty"},
      {{"-h", "9000"}, "the filter band -h 9000 Hz to -l 6000 Hz is empty"},
      {{"-H", "3000", "-L", "1000"}, "the lifter band -H 3000 Hz to -L 1000 Hz is empty"},
  };
  for (const auto &c : cases) {
    auto r = run_vad(std::vector<tul_sample_t>(100), c.args);
    EXPECT_EQ(r.getopts, TUL_SUCCESS);
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.messages.said(c.message)) << r.messages.all();
  }
}

}  // namespace
