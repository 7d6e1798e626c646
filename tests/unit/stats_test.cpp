// stats through the chain engine on constructed signals; the table it prints on standard error
// is compared line by line with values worked out here from the signals' definitions.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "stderr_capture.h"

namespace {

using tultest::ChainResult;
using tultest::ChainSetup;

using Report = tultest::PrintedRun;

Report run_stats(const std::vector<tul_sample_t> &input, unsigned channels, double rate,
                 const std::vector<std::string> &args = {}) {
  ChainSetup setup;
  setup.input = input;
  setup.channels = channels;
  setup.rate = rate;
  return tultest::run_effect_printing(setup, "stats", args);
}

std::string fmt(const char *f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

double dB(double x) { return 20 * std::log10(x); }

constexpr double full = 2147483648.0;

// Extremes of the mean square under an exponential window of 0.05 s, once five window lengths
// have passed.
struct Window {
  double min = 2, max = 0;
};
Window window_extremes(const std::vector<tul_sample_t> &in, double rate) {
  const double decay = std::exp(-1 / (0.05 * rate));
  const size_t settle = (size_t)(5 * 0.05 * rate + .5);
  Window w;
  double ms = 0;
  for (size_t t = 0; t < in.size(); ++t) {
    const double x = in[t] / full;
    ms = ms * decay + x * x * (1 - decay);
    if (t >= settle) w.min = std::min(w.min, ms), w.max = std::max(w.max, ms);
  }
  return w;
}

// A 16-bit full-scale square wave: runs of `half` samples at +32767 and at -32768.
std::vector<tul_sample_t> square16(size_t periods, size_t half) {
  std::vector<tul_sample_t> v;
  for (size_t p = 0; p < periods; ++p) {
    v.insert(v.end(), half, (tul_sample_t)(32767 * 65536));
    v.insert(v.end(), half, (tul_sample_t)(-32768 * 65536));
  }
  return v;
}

TEST(Stats, SquareWaveFromSixteenBitsPrintsTheTableExactly) {
  // 80 periods of 100 samples at 8 kHz: one second, 4000 samples at each extreme in runs of 50.
  const std::vector<tul_sample_t> in = square16(80, 50);
  const Report r = run_stats(in, 1, 8000);
  ASSERT_TRUE(r.result.added);
  EXPECT_EQ(r.result.output, in);  // the audio passes unchanged
  const double hi = 32767.0 * 65536 / full;
  const double rms = std::sqrt((hi * hi + 1) / 2);
  const Window w = window_extremes(in, 8000);
  const std::vector<std::string> want = {
      "DC offset " + fmt(" %9.6f", (hi - 1) / 2),
      "Min level  -1.000000",
      "Max level " + fmt(" %9.6f", hi),
      "Pk lev dB       0.00",
      "RMS lev dB" + fmt("%10.2f", dB(rms)),
      "RMS Pk dB " + fmt("%10.2f", dB(std::sqrt(w.max))),
      "RMS Tr dB " + fmt("%10.2f", dB(std::sqrt(w.min))),
      "Crest factor " + fmt("%7.2f", 1 / rms),
      // 160 runs of 50 samples at the extremes: 160 * 50^2 / 8000 = 50.
      "Flat factor" + fmt("%9.2f", dB(50)),
      "Pk count       8.00k",
      "Bit-depth      16/16",
      "Num samples    8.00k",
      "Length s       1.000",
      "Scale max   1.000000",
      "Window s       0.050",
  };
  EXPECT_EQ(r.lines, want) << r.text;
  EXPECT_EQ(r.text.back(), '\n');
  // The rows the square wave is known for.
  EXPECT_EQ(want[3], "Pk lev dB       0.00");
  EXPECT_EQ(want[4], "RMS lev dB     -0.00");
  EXPECT_EQ(want[5], "RMS Pk dB      -0.00");
  EXPECT_EQ(want[7], "Crest factor    1.00");
}

TEST(Stats, HalfScaleSineRows) {
  // A 1 kHz sine at half of 16-bit full scale, 48 kHz, one second: 48 samples a period, the
  // peaks (+-16384) once each per period.
  std::vector<tul_sample_t> in;
  for (int t = 0; t < 48000; ++t)
    in.push_back((tul_sample_t)std::lround(16384 * std::sin(2 * M_PI * t / 48)) * 65536);
  double sum = 0, sum2 = 0;
  for (tul_sample_t s : in) sum += s / full, sum2 += (s / full) * (s / full);
  const double rms = std::sqrt(sum2 / (double)in.size());
  const Report r = run_stats(in, 1, 48000);
  ASSERT_EQ(r.lines.size(), 15u) << r.text;
  EXPECT_EQ(r.lines[0], "DC offset " + fmt(" %9.6f", sum / (double)in.size()));
  EXPECT_EQ(r.lines[1], "Min level  -0.500000");
  EXPECT_EQ(r.lines[2], "Max level   0.500000");
  EXPECT_EQ(r.lines[3], "Pk lev dB      -6.02");
  EXPECT_EQ(r.lines[4], "RMS lev dB" + fmt("%10.2f", dB(rms)));
  EXPECT_EQ(r.lines[4], "RMS lev dB     -9.03");
  const Window w = window_extremes(in, 48000);
  EXPECT_EQ(r.lines[5], "RMS Pk dB " + fmt("%10.2f", dB(std::sqrt(w.max))));
  EXPECT_EQ(r.lines[6], "RMS Tr dB " + fmt("%10.2f", dB(std::sqrt(w.min))));
  EXPECT_EQ(r.lines[7], "Crest factor " + fmt("%7.2f", 0.5 / rms));
  EXPECT_EQ(r.lines[7], "Crest factor    1.41");
  EXPECT_EQ(r.lines[8], "Flat factor     0.00");  // every peak is a run of one
  EXPECT_EQ(r.lines[9], "Pk count       2.00k");
  // 16 bits in use, of which the range -2^14 ... 2^14 (of 16-bit units) needs 15.
  EXPECT_EQ(r.lines[10], "Bit-depth      15/16");
  EXPECT_EQ(r.lines[11], "Num samples    48.0k");
  EXPECT_EQ(r.lines[12], "Length s       1.000");
}

TEST(Stats, StereoHasTheLeftRightHeaderAndNoOverallCrestFactor) {
  std::vector<tul_sample_t> in;
  for (int t = 0; t < 4000; ++t) {
    in.push_back(t % 2 ? 1 << 30 : -(1 << 30));      // left: a square at half scale
    in.push_back(t % 4 < 2 ? 1 << 29 : -(1 << 29));  // right: at a quarter
  }
  const Report r = run_stats(in, 2, 8000);
  ASSERT_EQ(r.lines.size(), 16u) << r.text;
  EXPECT_EQ(r.lines[0], "             Overall     Left      Right");
  EXPECT_EQ(r.lines[1], "DC offset   0.000000  0.000000  0.000000");
  EXPECT_EQ(r.lines[2], "Min level  -0.500000 -0.500000 -0.250000");
  EXPECT_EQ(r.lines[3], "Max level   0.500000  0.500000  0.250000");
  EXPECT_EQ(r.lines[4], "Pk lev dB      -6.02     -6.02    -12.04");
  EXPECT_EQ(r.lines[5], "RMS lev dB" + fmt("%10.2f", dB(std::sqrt((.25 + .0625) / 2))) +
                            "     -6.02    -12.04");
  EXPECT_EQ(r.lines[8], "Crest factor       -      1.00      1.00");
  // Left: runs of one; right: runs of two (4000 / 2 runs of 2^2 over 4000 samples).
  EXPECT_EQ(r.lines[9], "Flat factor" + fmt("%9.2f", dB((4000 + 2000 * 4.0) / 8000)) +
                            "      0.00" + fmt(" %9.2f", dB(2.0)));
  EXPECT_EQ(r.lines[10], "Pk count       4.00k     4.00k     4.00k");
  // Each channel is one (left) or two (right) bits below its full scale.
  EXPECT_EQ(r.lines[11], "Bit-depth       2/3       1/2       1/3 ");
  EXPECT_EQ(r.lines[12], "Num samples    4.00k");
  EXPECT_EQ(r.lines[13], "Length s       0.500");
}

TEST(Stats, FourChannelsAreNamedCh1ToCh4) {
  std::vector<tul_sample_t> in(4 * 800);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (tul_sample_t)((i / 4) % 2 ? 1 << 28 : -(1 << 28));
  const Report r = run_stats(in, 4, 8000);
  ASSERT_GE(r.lines.size(), 3u) << r.text;
  EXPECT_EQ(r.lines[0], "             Overall     Ch1       Ch2       Ch3       Ch4  ");
  EXPECT_EQ(r.lines[2], "Min level  -0.125000 -0.125000 -0.125000 -0.125000 -0.125000");
}

// Levels as integers: -b and -x of 16 and of 32 bits, the last worked in 64 bits.
TEST(Stats, LevelsAsIntegersAndHexadecimal) {
  const std::vector<tul_sample_t> in = square16(10, 40);  // full scale, 16 bits
  struct Case {
    std::vector<std::string> args;
    const char *min, *max, *scale_max;
  } cases[] = {
      {{"-b", "16"}, "Min level     -32768", "Max level      32767", "Scale max      32767"},
      {{"-x", "16"}, "Min level      -8000", "Max level       7fff", "Scale max       7fff"},
      {{"-b", "32"}, "Min level  -2147483648", "Max level  2147418112", "Scale max  2147483647"},
      {{"-x", "32"}, "Min level  -80000000", "Max level   7fff0000", "Scale max   7fffffff"},
      {{"-b", "2"}, "Min level         -2", "Max level          1", "Scale max          1"},
  };
  for (const Case &c : cases) {
    const Report r = run_stats(in, 1, 8000, c.args);
    ASSERT_EQ(r.lines.size(), 15u) << c.args[0] << c.args[1] << "\n" << r.text;
    EXPECT_EQ(r.lines[1], c.min) << c.args[0] << c.args[1];
    EXPECT_EQ(r.lines[2], c.max) << c.args[0] << c.args[1];
    EXPECT_EQ(r.lines[13], c.scale_max) << c.args[0] << c.args[1];
  }
}

TEST(Stats, ScaleAndWindowOptions) {
  const std::vector<tul_sample_t> in = square16(10, 40);
  Report r = run_stats(in, 1, 8000, {"-s", "2"});
  ASSERT_EQ(r.lines.size(), 15u) << r.text;
  EXPECT_EQ(r.lines[1], "Min level  -2.000000");
  EXPECT_EQ(r.lines[13], "Scale max   2.000000");
  r = run_stats(in, 1, 8000, {"-s", "-20"});  // five decimals from a magnitude of 10
  ASSERT_EQ(r.lines.size(), 15u) << r.text;
  EXPECT_EQ(r.lines[1], "Min level   20.00000");
  r = run_stats(in, 1, 8000, {"-w", "0.5"});
  ASSERT_EQ(r.lines.size(), 15u) << r.text;
  EXPECT_EQ(r.lines[14], "Window s       0.500");
}

TEST(Stats, ShorterThanFiveWindowsShowsTheWholeMeanSquareAsPeakAndTrough) {
  // 1000 samples at 8 kHz, a 0.05 s window: the extremes need 2000 samples to be tracked.
  std::vector<tul_sample_t> in;
  for (int t = 0; t < 1000; ++t) in.push_back((tul_sample_t)(t < 500 ? 1 << 29 : 1 << 27));
  double sum2 = 0;
  for (tul_sample_t s : in) sum2 += (s / full) * (s / full);
  const Report r = run_stats(in, 1, 8000);
  ASSERT_EQ(r.lines.size(), 15u) << r.text;
  const std::string level = fmt("%10.2f", dB(std::sqrt(sum2 / 1000)));
  EXPECT_EQ(r.lines[5], "RMS Pk dB " + level);
  EXPECT_EQ(r.lines[6], "RMS Tr dB " + level);
}

TEST(Stats, NoAudioWarnsAndPrintsNothing) {
  const Report r = run_stats({}, 1, 8000);
  EXPECT_TRUE(r.result.added);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.result.messages.has(2, "stats", "no audio")) << r.result.messages.all();
}

TEST(Stats, OptionErrors) {
  const std::string usage = "usage: [-b bits|-x bits|-s scale] [-w window-time]";
  struct Case {
    std::vector<std::string> args;
    const char *first;  // the failure before the usage, or null when the usage comes alone
  } cases[] = {
      {{"-b", "1"}, "parameter `p->scale_bits' must be between 2 and 32"},
      {{"-b", "33"}, "parameter `p->scale_bits' must be between 2 and 32"},
      {{"-x", "16x"}, "parameter `p->hex_bits' must be between 2 and 32"},
      {{"-w", "0.001"}, "parameter `p->time_constant' must be between 0.01 and 10"},
      {{"-s", "100"}, "parameter `p->scale' must be between -99 and 99"},
      {{"-q"}, "invalid option `-q'"},
      {{"-b"}, nullptr},
      {{"extra"}, nullptr},
  };
  for (const Case &c : cases) {
    ChainSetup setup;
    setup.input = {0, 0};
    const ChainResult r = tultest::run_effect(setup, "stats", c.args);
    EXPECT_NE(r.getopts, TUL_SUCCESS) << c.args[0];
    const std::vector<std::string> fails = r.messages.texts(1);
    ASSERT_FALSE(fails.empty()) << c.args[0];
    EXPECT_EQ(fails.back(), usage) << c.args[0];
    if (c.first) {
      ASSERT_EQ(fails.size(), 2u) << c.args[0];
      EXPECT_EQ(fails[0], c.first);
    } else {
      EXPECT_EQ(fails.size(), 1u) << c.args[0];
    }
  }
}

}  // namespace
