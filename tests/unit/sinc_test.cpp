// sinc through the chain engine: tones made here go through each form of the filter and their
// gain and phase are measured on the output against the design (pass band flat to 0.001 dB,
// stop band 110 dB down at 120 dB attenuation, pass band polarity kept); tap counts are read
// from the filter the effect made; the options' errors.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "chain.h"
#include "filters.h"

namespace {

using tultest::dB;
using tultest::tone_gain;

TEST(SincResponse, PassAndStopBandsOfEveryForm) {
  struct Case {
    std::vector<std::string> effect;
    std::vector<double> pass, stop;  // Hz
  } cases[] = {
      {{"sinc", "3000"}, {10000, 5000}, {1000, 2000}},
      {{"sinc", "-3000"}, {1000, 2000}, {10000, 5000}},
      {{"sinc", "0-3000"}, {1000}, {10000}},
      {{"sinc", "300-3000"}, {1000, 2000}, {10000}},
      // The default transition band (2.5 % of the rate) is wider than the band below 300 Hz.
      {{"sinc", "-t", "200", "300-3000"}, {1000, 2000}, {10, 100, 10000}},
      {{"sinc", "3000-300"}, {10000}, {1000, 2000}},
      {{"sinc", "-t", "200", "3000-300"}, {10, 100, 10000}, {1000, 2000}},
  };
  for (const Case &c : cases) {
    const std::string name = ::testing::PrintToString(c.effect);
    for (double f : c.pass) {
      const std::complex<double> g = tone_gain(c.effect, f);
      EXPECT_NEAR(dB(std::abs(g)), 0, 0.001) << name << " at " << f << " Hz";
      // Linear phase aligned on the impulse peak: the tone comes out with its own phase and
      // polarity (a band-pass passes its band with gain +1, not -1).
      EXPECT_NEAR(std::arg(g), 0, 1e-4) << name << " at " << f << " Hz";
    }
    for (double f : c.stop)
      EXPECT_LT(dB(std::abs(tone_gain(c.effect, f))), -110) << name << " at " << f << " Hz";
  }
}

TEST(SincResponse, LowPassGivenWithAndWithoutItsZeroHighPassEdgeIsTheSame) {
  std::vector<tul_sample_t> in = tultest::random_noise(20000, 7);
  tultest::ChainSetup setup;
  setup.input = in;
  setup.rate = tultest::kFilterRate;
  const auto a = tultest::run_effect(setup, "sinc", {"-3000"});
  const auto b = tultest::run_effect(setup, "sinc", {"0-3000"});
  ASSERT_TRUE(a.added && b.added);
  EXPECT_EQ(a.output, b.output);
}

TEST(SincResponse, PhaseOptionsKeepTheMagnitude) {
  for (const char *phase : {"-M", "-I", "-L", "-p"}) {
    std::vector<std::string> effect = {"sinc", phase};
    if (std::string(phase) == "-p") effect.push_back("75");
    effect.push_back("-3000");
    EXPECT_NEAR(dB(std::abs(tone_gain(effect, 1000))), 0, 0.01) << phase;
    EXPECT_LT(dB(std::abs(tone_gain(effect, 10000))), -100) << phase;
  }
}

TEST(SincDesign, TapCounts) {
  struct Case {
    std::vector<std::string> effect;
    double rate;
    int taps;
  } cases[] = {
      {{"sinc", "-n", "100", "3000"}, 44100, 101},  // made odd
      {{"sinc", "-n", "101", "-3000"}, 44100, 101},
      {{"sinc", "-n", "32767", "300-3000"}, 44100, 32767},
      // One edge given its own count after the frequency, the other keeps the estimate.
      {{"sinc", "-n", "201", "1000-3000", "-n", "51"}, 44100, 201},
  };
  for (const Case &c : cases) {
    tultest::StartedEffect e(c.effect, c.rate);
    ASSERT_EQ(e.start, TUL_SUCCESS) << c.effect[2];
    EXPECT_EQ(e.filter().num_taps, c.taps) << c.effect[2];
  }
}

TEST(SincDesign, TheEstimateIsReportedOnlyWhenNoCountIsGiven) {
  tultest::ChainSetup setup;
  setup.input = std::vector<tul_sample_t>(100, 0);
  setup.rate = 44100;
  const auto estimated = tultest::run_effect(setup, "sinc", {"3000"});
  EXPECT_TRUE(estimated.messages.said(3, "num taps = ")) << estimated.messages.all();
  const auto given = tultest::run_effect(setup, "sinc", {"-n", "100", "3000"});
  EXPECT_TRUE(given.added);
  EXPECT_FALSE(given.messages.said("num taps")) << given.messages.all();
}

TEST(SincArguments, UsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"1000x"},
      {"-a", "100", "-b", "5", "1000"},
      {"-t", "100", "-n", "101", "1000"},
      {"-t", "100", "300-3000", "-n", "51"},
      {"0"},    // no edge at all
      {"0-0"},
      {"1000", "2000"},
      {"-t", "0.5", "1000"},
      {"-n"},
      {"-3000", "-q"},
  };
  tultest::ChainSetup setup;
  setup.input = std::vector<tul_sample_t>(10, 0);
  for (const auto &args : bad) {
    const auto r = tultest::run_effect(setup, "sinc", args);
    EXPECT_FALSE(r.added) << ::testing::PrintToString(args);
    EXPECT_TRUE(r.messages.said(1, "usage: [-a att|-b beta]")) << r.messages.all();
  }
  struct Range {
    std::vector<std::string> args;
    const char *message;
  } ranges[] = {
      {{"-a", "30", "1000"}, "parameter `p->att' must be between 40 and 180"},
      {{"-b", "300", "1000"}, "parameter `p->beta' must be between 0 and 256"},
      {{"-p", "101", "1000"}, "parameter `p->phase' must be between 0 and 100"},
      {{"-n", "10", "1000"}, "parameter `p->num_taps[1]' must be between 11 and 32767"},
  };
  for (const Range &c : ranges) {
    const auto r = tultest::run_effect(setup, "sinc", c.args);
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.messages.has(1, "sinc", c.message)) << r.messages.all();
  }
}

TEST(SincArguments, EdgesMustBeBelowHalfTheRate) {
  tultest::ChainSetup setup;
  setup.input = std::vector<tul_sample_t>(10, 0);
  setup.rate = 8000;
  for (const char *freq : {"4000", "-4000", "100-4000", "5000-100"}) {
    const auto r = tultest::run_effect(setup, "sinc", {freq});
    EXPECT_FALSE(r.added) << freq;
    EXPECT_TRUE(r.messages.has(1, "sinc", "filter frequency must be less than sample-rate / 2"))
        << r.messages.all();
  }
  EXPECT_TRUE(tultest::run_effect(setup, "sinc", {"3999"}).added);
}

}  // namespace
