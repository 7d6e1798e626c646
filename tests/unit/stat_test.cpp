// stat through the chain engine on constructed signals; its report on standard error is compared
// with sums, extremes and counts worked out here from the samples.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "library.h"
#include "stderr_capture.h"

namespace {

using tultest::ChainResult;
using tultest::ChainSetup;

// The library's start-up builds the transform tables the spectrum uses.
[[maybe_unused]] const auto *const library =
    ::testing::AddGlobalTestEnvironment(new tultest::Library);

using Report = tultest::PrintedRun;

// Runs stat over interleaved samples and gives back both the chain's result and the printed
// report, as one text and split into lines. The rate and channel count matter only to the figures
// in seconds and hertz.
Report run_stat(const std::vector<tul_sample_t> &input, const std::vector<std::string> &args = {},
                unsigned channels = 1, double rate = 48000) {
  ChainSetup setup;
  setup.input = input;
  setup.channels = channels;
  setup.rate = rate;
  return tultest::run_effect_printing(setup, "stat", args);
}

// The format must take exactly one double; a result longer than 95 characters is cut short.
std::string fmt(const char *f, double v) {
  char buf[96];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

// The default divisor, 2^31 - 1: the largest sample becomes exactly 1, the smallest a little less
// than -1.
constexpr double M = 2147483647.0;

// The amplitude must stay within 1, or the rounded peaks no longer fit a sample.
std::vector<tul_sample_t> sine(double f, double rate, size_t n, double amplitude = 1) {
  std::vector<tul_sample_t> v(n);
  for (size_t t = 0; t < n; ++t)
    v[t] = (tul_sample_t)std::lround(amplitude * M * std::sin(2 * M_PI * f * t / rate));
  return v;
}

TEST(Stat, FullScaleSineReportsItsAmplitudesDeltasAndFrequency) {
  const double rate = 48000;
  // 48 samples a period and 1000 whole periods, so the mean is about 0 and the RMS is sqrt(1/2).
  const std::vector<tul_sample_t> in = sine(1000, rate, 48000);
  // The statistics from their definitions, x = s / (2^31 - 1).
  double min = in[0] / M, max = min, sum = 0, sum2 = 0, sum_abs = 0, dmax = 0, dsum = 0, dsum2 = 0;
  // Starting from the first sample makes its own difference 0, so the sums hold N - 1 real
  // differences and are divided by that count below.
  double last = in[0] / M;
  uint64_t bins[4] = {};
  for (tul_sample_t s : in) {
    const double x = s / M, d = std::fabs(x - last);
    min = std::min(min, x), max = std::max(max, x);
    sum += x, sum2 += x * x, sum_abs += std::fabs(x);
    dmax = std::max(dmax, d), dsum += d, dsum2 += d * d;
    last = x;
    // Counts the four equal quarters of the sample range, split at -2^30, 0 and 2^30.
    ++bins[s < -(1 << 30) ? 0 : s < 0 ? 1 : s < (1 << 30) ? 2 : 3];
  }
  const double N = (double)in.size();
  // The RMS difference over the RMS level, taken as an angle per sample. Here 2 sin(pi / 48) is
  // about 0.1308, giving 999.29 Hz, and the cast cuts that to 999, not the true 1000.
  const int rough = (int)(std::sqrt(dsum2 / sum2) * rate / (2 * M_PI));
  // A sampled sine's differences have 2 sin(pi f / rate) times its amplitude.
  EXPECT_EQ(rough, (int)(2 * std::sin(M_PI * 1000 / rate) * rate / (2 * M_PI)));
  EXPECT_EQ(rough, 999);
  // Beyond half scale about a third of the time: the ratio of outer to inner quarters of the
  // range is about 1/2 ... 2, which looks like mu-law.
  const float q = (float)(bins[0] + bins[3]) / (float)(bins[1] + bins[2]);
  EXPECT_GE(q, .5f);
  EXPECT_LE(q, 2.f);

  const Report r = run_stat(in);
  EXPECT_EQ(r.result.output, in);
  // Figures known beforehand are written out, the others formatted from the sums above. The
  // comparison covers the whole text, so spacing, line order and the closing guess are all fixed
  // by it.
  const std::string want =
      "Samples read:             48000\n"
      "Length (seconds):      1.000000\n"
      "Scaled by:         2147483647.0\n" +
      fmt("Maximum amplitude: %12.6f\n", max) + fmt("Minimum amplitude: %12.6f\n", min) +
      fmt("Midline amplitude: %12.6f\n", min / 2 + max / 2) +
      fmt("Mean    norm:      %12.6f\n", sum_abs / N) +
      fmt("Mean    amplitude: %12.6f\n", sum / N) + "RMS     amplitude:     0.707107\n" +
      fmt("Maximum delta:     %12.6f\n", dmax) + "Minimum delta:         0.000000\n" +
      fmt("Mean    delta:     %12.6f\n", dsum / (N - 1)) +
      fmt("RMS     delta:     %12.6f\n", std::sqrt(dsum2 / (N - 1))) +
      "Rough   frequency:          999\n"
      "Volume adjustment:        1.000\n"
      "\nTry: -t raw -e mu-law -b 8 \n";
  EXPECT_EQ(r.text, want);
  // Ties the RMS written out in the expected text to the sum worked out here.
  EXPECT_EQ(fmt("%12.6f", std::sqrt(sum2 / N)), "    0.707107");
}

TEST(Stat, LengthCountsFramesOfAllChannels) {
  // 48000 samples over 2 channels are 24000 wide samples, half a second at 48 kHz; the sample
  // count itself is not divided by the channels.
  std::vector<tul_sample_t> in(2 * 24000, 1000);
  const Report r = run_stat(in, {}, 2, 48000);
  ASSERT_GE(r.lines.size(), 2u) << r.text;
  EXPECT_EQ(r.lines[0], "Samples read:             48000");
  EXPECT_EQ(r.lines[1], "Length (seconds):      0.500000");
}

TEST(Stat, VolumeOnlyForHalfScale) {
  std::vector<tul_sample_t> in;
  // The peak is 2^30 / (2^31 - 1), just over a half, and its reciprocal rounds to 2.000.
  for (int i = 0; i < 1000; ++i) in.push_back(i % 2 ? 1 << 30 : -(1 << 30));
  const Report r = run_stat(in, {"-v"});
  EXPECT_EQ(r.text, "2.000\n");
}

TEST(Stat, ScaledByRms) {
  std::vector<tul_sample_t> in;
  for (int i = 0; i < 1000; ++i) in.push_back(i % 2 ? 1 << 29 : -(1 << 29));
  // The divisor is now the signal's own RMS, 2^29, so the line naming it shows 0.250000 while the
  // levels reach 1 and -1.
  const Report r = run_stat(in, {"-rms"});
  ASSERT_GE(r.lines.size(), 8u) << r.text;
  // A square wave's RMS is its amplitude: every level becomes 1.
  EXPECT_EQ(r.lines[2], fmt("Scaled by rms:     %12.6f", (1 << 29) / M));
  EXPECT_EQ(r.lines[3], "Maximum amplitude:     1.000000");
  EXPECT_EQ(r.lines[4], "Minimum amplitude:    -1.000000");
  EXPECT_EQ(r.lines[8], "RMS     amplitude:     1.000000");
}

TEST(Stat, ScaleOption) {
  // Levels are plain quotients and are not limited to 1: -2000 / 1000 is reported as -2.
  const Report r = run_stat({1000, -2000, 500}, {"-s", "1000"});
  ASSERT_GE(r.lines.size(), 5u) << r.text;
  EXPECT_EQ(r.lines[2], "Scaled by:               1000.0");
  EXPECT_EQ(r.lines[3], "Maximum amplitude:     1.000000");
  EXPECT_EQ(r.lines[4], "Minimum amplitude:    -2.000000");
}

TEST(Stat, SilenceGuessesNothingAndItsFrequencyIsNotANumber) {
  const Report r = run_stat(std::vector<tul_sample_t>(1000, 0));
  ASSERT_EQ(r.lines.size(), 14u) << r.text;  // no volume adjustment, no guess
  EXPECT_EQ(r.lines.back().rfind("Rough   frequency: ", 0), 0u);
  // The frequency comes from 0 / 0. Only "nan" is searched for, since a sign may be printed before
  // it; the length check below holds the field to its 12 columns after the 19 of the label.
  EXPECT_NE(r.lines.back().find("nan"), std::string::npos) << r.lines.back();
  EXPECT_EQ(r.lines.back().size(), 31u);
}

TEST(Stat, OnlyNegativeSamplesAreProbablyText) {
  const Report r = run_stat(std::vector<tul_sample_t>(100, -5000));
  EXPECT_NE(r.text.find("\nProbably text, not sound\n"), std::string::npos) << r.text;
}

TEST(Stat, OneOrNoSampleGivesNoIntegerFromNothing) {
  Report r = run_stat({12345678});
  // One line more than for silence: a peak other than zero has a volume adjustment.
  ASSERT_EQ(r.lines.size(), 15u) << r.text;
  EXPECT_NE(r.lines[11].find("nan"), std::string::npos) << r.lines[11];  // mean delta: 0 / 0
  // No samples: N - 1 is -1, not the largest count.
  r = run_stat({});
  ASSERT_GE(r.lines.size(), 14u) << r.text;
  EXPECT_EQ(r.lines[0], "Samples read:                 0");
  // 0 / -1 is negative zero, so the minus sign shows that the count was not taken as unsigned,
  // which would print 0.000000.
  EXPECT_EQ(r.lines[11], "Mean    delta:        -0.000000");
}

TEST(Stat, PowerSpectrumOfEveryBlockAndOfTheLastPartOne) {
  // 750 Hz at 48 kHz is bin 64 of 4096 points; 5000 samples are one block and a part.
  std::vector<tul_sample_t> in = sine(750, 48000, 5000, .5);
  // Index 4500 lies in the second, partial block, so the first block keeps its pure sine for the
  // power check below.
  in[4500] = TUL_SAMPLE_MAX;  // beyond the spectrum's float range: a clip
  const Report r = run_stat(in, {"-freq"});
  EXPECT_EQ(r.result.clips, 1u);
  ASSERT_GE(r.lines.size(), 4096u) << r.text.substr(0, 500);
  // Each block prints 2048 lines, one for each bin of the lower half, and the second block's
  // follow directly on the first's.
  for (int block = 0; block < 2; ++block) {
    int best = -1;
    double best_power = -1;
    for (int j = 0; j < 2048; ++j) {
      const std::string &line = r.lines[(size_t)(block * 2048 + j)];
      double f, power;
      char tail;
      // The trailing %c matches only if something follows the power, so a count of 2 means the
      // line holds two numbers and no more.
      ASSERT_EQ(sscanf(line.c_str(), "%lf  %lf%c", &f, &power, &tail), 2) << line;
      // Bins are 48000 / 4096 = 11.71875 Hz apart, so the peak expected at bin 64 reads 750.
      ASSERT_EQ(line, fmt("%f  ", j * 48000.0 / 4096) + fmt("%f", power));
      if (power > best_power) best_power = power, best = j;
    }
    EXPECT_EQ(best, 64) << block;
  }
  // The first block holds a whole number of periods: all the power in one bin, (4096 / 2)^2
  // times the amplitude squared.
  double p64;
  ASSERT_EQ(sscanf(r.lines[64].c_str(), "%*f  %lf", &p64), 1);
  // 2048^2 * 0.5^2 = 1024^2, allowed to differ by a thousandth.
  EXPECT_NEAR(p64, 1024.0 * 1024.0, 1024.0 * 1024.0 * 1e-3);
  EXPECT_EQ(r.lines[4096], "Samples read:              5000");
}

TEST(Stat, HexadecimalDump) {
  // Six values fill a line, so eight samples also show a line left incomplete. Negative samples
  // are widened to 16 digits, the others padded to 8.
  const std::vector<tul_sample_t> in = {0, 1, -1, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN, 16, 255, -256};
  const Report r = run_stat(in, {"-d"});
  const std::string dump =
      "00000000 00000001 ffffffffffffffff 7fffffff ffffffff80000000 00000010 \n"
      "000000ff ffffffffffffff00 \n\nSamples read:                 8\n";
  // Only the start is compared: the dump, the blank line after it and the first line of the usual
  // report.
  EXPECT_EQ(r.text.substr(0, dump.size()), dump) << r.text;
}

TEST(Stat, OptionErrorsGiveTheirMessageAlone) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-x"}, "Summary effect: unknown option"},
      {{"-v", "freq"}, "Summary effect: unknown option"},
      {{"-s"}, "-s option: invalid argument"},
      {{"-s", "abc"}, "-s option: invalid argument"},
      {{"-s", "0"}, "-s option: invalid argument"},  // a divisor of zero
      {{"-s", "inf"}, "-s option: invalid argument"},
  };
  // The options are refused while being parsed. Comparing the whole list of failures also proves
  // that no usage line follows the message.
  for (const Case &c : cases) {
    ChainSetup setup;
    setup.input = {0};
    const ChainResult r = tultest::run_effect(setup, "stat", c.args);
    EXPECT_EQ(r.getopts, TUL_EOF) << c.args[0];
    EXPECT_EQ(r.messages.texts(1), std::vector<std::string>{c.message}) << r.messages.all();
  }
}

}  // namespace
