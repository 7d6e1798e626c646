// loudnorm through the chain engine. The measurement cases are the minimum-requirement signals
// of EBU Tech 3341 and 3342 that can be made here (1 kHz sines at set levels and durations),
// checked against the values those documents give, against libebur128 called directly on the
// same samples and against a measurement written from the definitions with numpy
// (tests/support/bs1770.py). Normalised output is measured again and must land at its target.
#include "tul_i.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chain.h"
#include "cli.h"
#include "stderr_capture.h"

namespace {

using tultest::ChainSetup;
using tultest::PrintedRun;

constexpr double kRate = 48000;
constexpr double kFull = 2147483648.0;

// A stretch of a 1 kHz sine: its level in dBFS (peak) on each channel, and its length.
struct Segment {
  std::vector<double> dBFS;  // one per channel
  double seconds;
};

// The segments one after another, the sine's phase running on across them.
std::vector<tul_sample_t> tones(const std::vector<Segment> &segments, double rate = kRate,
                                double freq = 1000) {
  std::vector<tul_sample_t> v;
  size_t i = 0;
  for (const Segment &s : segments) {
    const size_t frames = (size_t)std::lround(s.seconds * rate);
    std::vector<double> amplitudes;
    for (double level : s.dBFS) amplitudes.push_back(kFull * std::pow(10, level / 20));
    for (size_t k = 0; k < frames; ++k, ++i) {
      const double w = std::sin(2 * M_PI * freq * (double)i / rate);
      for (double a : amplitudes) v.push_back((tul_sample_t)std::lround(a * w));
    }
  }
  return v;
}

// What loudnorm printed, read back.
struct Measured {
  double integrated = NAN, range = NAN, peak = NAN, gain = NAN;
  int lines = 0;  // how many of the four lines were found
};

// The last set of report lines in the text (a chain with two loudnorm prints two sets).
Measured parse(const std::vector<std::string> &lines) {
  Measured m;
  int found = 0;
  for (const std::string &l : lines) {
    char unit[8];
    if (sscanf(l.c_str(), "Integrated loudness: %lf %7s", &m.integrated, unit) == 2 &&
        std::string(unit) == "LUFS")
      found = 1;
    else if (sscanf(l.c_str(), "Loudness range: %lf %7s", &m.range, unit) == 2 &&
             std::string(unit) == "LU")
      ++found;
    else if (sscanf(l.c_str(), "True peak: %lf %7s", &m.peak, unit) == 2 &&
             std::string(unit) == "dBTP")
      ++found;
    else if (sscanf(l.c_str(), "Gain applied: %lf %7s", &m.gain, unit) == 2 &&
             std::string(unit) == "dB")
      ++found;
  }
  m.lines = found;
  return m;
}

PrintedRun run(const std::vector<tul_sample_t> &input, unsigned channels,
               const std::vector<std::string> &args, double rate = kRate,
               unsigned precision = 32) {
  ChainSetup setup;
  setup.input = input;
  setup.channels = channels;
  setup.rate = rate;
  setup.precision = precision;
  setup.verbosity = 2;
  return tultest::run_effect_printing(setup, "loudnorm", args);
}

// libebur128 on its own, with the channel weights spelt out by the test.
struct Direct {
  double integrated, range, peak_dB;
};
// Without `peak` the true peak (the dearest part) is not measured and peak_dB is NaN.
Direct measure_directly(const std::vector<tul_sample_t> &v, unsigned channels,
                        const std::vector<int> &map = {}, double rate = kRate, bool peak = true) {
  ebur128_state *st = ebur128_init(channels, (unsigned long)rate,
                                   EBUR128_MODE_I | EBUR128_MODE_LRA |
                                       (peak ? EBUR128_MODE_TRUE_PEAK : 0));
  EXPECT_NE(st, nullptr);
  Direct d{NAN, NAN, NAN};
  if (!st) return d;
  for (size_t c = 0; c < map.size(); ++c) ebur128_set_channel(st, (unsigned)c, map[c]);
  ebur128_add_frames_int(st, v.data(), v.size() / channels);
  ebur128_loudness_global(st, &d.integrated);
  ebur128_loudness_range(st, &d.range);
  double highest = 0;
  for (unsigned c = 0; peak && c < channels; ++c) {
    double tp;
    ebur128_true_peak(st, c, &tp);
    highest = std::fmax(highest, tp);
  }
  if (peak) d.peak_dB = 20 * std::log10(highest);
  ebur128_destroy(&st);
  return d;
}

// The numpy measurement: integrated loudness and, when peak is not null, the true peak; false
// when no Python with numpy and scipy is found (another one may come first on the path).
bool measure_with_numpy(const std::vector<tul_sample_t> &v, unsigned channels,
                        const std::string &weights, double *integrated, double *peak = nullptr) {
  tultest::TempDir dir;
  const std::string path = dir.file("in.s32");
  std::string bytes(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i)
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = (char)((uint32_t)v[i] >> (8 * b));
  tultest::write_file(path, bytes);
  for (const char *python : {"python3", "/usr/bin/python3"}) {
    if (!tultest::have_program(python)) continue;
    std::vector<std::string> argv = {python, TUL_SOURCE_DIR "/tests/support/bs1770.py", path,
                                     std::to_string(channels), weights};
    if (peak) argv.push_back("peak");
    const auto r = tultest::run_program(argv);
    if (r.status == 77) continue;  // no numpy or scipy there
    EXPECT_EQ(r.status, 0) << r.err;
    return peak ? sscanf(r.out.c_str(), "%lf %lf", integrated, peak) == 2
                : sscanf(r.out.c_str(), "%lf", integrated) == 1;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Measurement

struct LoudnessCase {
  const char *name;
  std::vector<Segment> segments;
  double integrated;  // what the reference document gives, +/- 0.1
};

void PrintTo(const LoudnessCase &c, std::ostream *os) { *os << c.name; }

std::vector<double> both(double dB) { return {dB, dB}; }

const LoudnessCase kTech3341[] = {
    {"Case1Sine23", {{both(-23), 20}}, -23},
    {"Case2Sine33", {{both(-33), 20}}, -33},
    {"Case3RelativeGate", {{both(-36), 10}, {both(-23), 60}, {both(-36), 10}}, -23},
    {"Case4BothGates",
     {{both(-72), 10}, {both(-36), 10}, {both(-23), 60}, {both(-36), 10}, {both(-72), 10}},
     -23},
    {"Case5Alternating", {{both(-26), 20}, {both(-20), 20.1}, {both(-26), 20}}, -23},
    // Five channels: front left, right, centre and the two surrounds.
    {"Case6FiveChannels", {{{-28, -28, -24, -30, -30}, 20}}, -23},
};

class Tech3341 : public ::testing::TestWithParam<LoudnessCase> {};

TEST_P(Tech3341, IntegratedLoudness) {
  const LoudnessCase &c = GetParam();
  const unsigned channels = (unsigned)c.segments[0].dBFS.size();
  const auto input = tones(c.segments);
  const PrintedRun r = run(input, channels, {"-n"});
  ASSERT_EQ(r.result.flow, TUL_SUCCESS) << r.result.messages.all();
  EXPECT_EQ(r.result.output, input) << "-n changed the audio";
  const Measured m = parse(r.lines);
  ASSERT_EQ(m.lines, 4) << r.text;
  EXPECT_NEAR(m.integrated, c.integrated, 0.1);
  EXPECT_EQ(m.gain, 0);

  const std::vector<int> map =
      channels == 5 ? std::vector<int>{EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER,
                                       EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND}
                    : std::vector<int>{};
  const Direct d = measure_directly(input, channels, map, kRate, false);
  EXPECT_NEAR(m.integrated, d.integrated, 0.05 + 1e-9);  // as printed, to 0.1
  EXPECT_NEAR(m.range, d.range, 0.05 + 1e-9);
  double loudest = -HUGE_VAL;  // a 1 kHz sine at 48 kHz has samples on its crests
  for (const Segment &s : c.segments)
    for (double level : s.dBFS) loudest = std::max(loudest, level);
  EXPECT_NEAR(m.peak, loudest, 0.05 + 1e-9);

  double integrated;
  if (!measure_with_numpy(input, channels, channels == 5 ? "1,1,1,1.41,1.41" : "1,1",
                          &integrated))
    GTEST_SKIP() << "no python3 with numpy and scipy (python3-numpy, python3-scipy)";
  EXPECT_NEAR(m.integrated, integrated, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Loudnorm, Tech3341, ::testing::ValuesIn(kTech3341),
                         [](const auto &info) { return std::string(info.param.name); });

// Loudness range: EBU Tech 3342 cases of two and of five levels.
TEST(Loudnorm, LoudnessRangeOfTech3342Cases) {
  struct Case {
    std::vector<Segment> segments;
    double range;  // +/- 1
  };
  const Case cases[] = {
      {{{both(-20), 20}, {both(-30), 20}}, 10},
      {{{both(-50), 20}, {both(-35), 20}, {both(-20), 20}, {both(-35), 20}, {both(-50), 20}}, 15},
  };
  for (const Case &c : cases) {
    const auto input = tones(c.segments);
    const Measured m = parse(run(input, 2, {"-n"}).lines);
    EXPECT_NEAR(m.range, c.range, 1);
    EXPECT_NEAR(m.range, measure_directly(input, 2, {}, kRate, false).range, 0.05 + 1e-9);
  }
}

// The true peak of a sine at a quarter of the rate with its samples 45 degrees off the crests:
// the samples reach 3 dB less than the waveform between them (EBU Tech 3341, -6.0 dBTP within
// +0.2 and -0.4).
std::vector<tul_sample_t> quarter_rate_sine(double amplitude, double seconds, unsigned channels) {
  std::vector<tul_sample_t> v;
  for (size_t i = 0; i < (size_t)(seconds * kRate); ++i)
    for (unsigned c = 0; c < channels; ++c)
      v.push_back((tul_sample_t)std::lround(kFull * amplitude * std::sin(M_PI / 2 * (double)i + M_PI / 4)));
  return v;
}

TEST(Loudnorm, TruePeakBetweenSamples) {
  const auto input = quarter_rate_sine(0.5, 2, 2);
  const Measured m = parse(run(input, 2, {"-n"}).lines);
  ASSERT_EQ(m.lines, 4);
  EXPECT_GE(m.peak, -6.4);
  EXPECT_LE(m.peak, -5.8);
  double integrated, peak;
  if (!measure_with_numpy(input, 2, "1,1", &integrated, &peak))
    GTEST_SKIP() << "no python3 with numpy and scipy (python3-numpy, python3-scipy)";
  EXPECT_GE(peak, -6.4);  // the oracle's interpolation, within the same bounds
  EXPECT_LE(peak, -5.8);
  EXPECT_NEAR(m.integrated, integrated, 0.1);
}

// ---------------------------------------------------------------------------
// Normalising

TEST(Loudnorm, OutputLandsAtTheTarget) {
  struct Case {
    std::vector<Segment> segments;
    std::vector<std::string> args;
    double target;
  };
  const Case cases[] = {
      {{{both(-30), 5}}, {}, -23},
      {{{both(-20), 5}}, {}, -23},
      {{{both(-36), 4}, {both(-26), 6}, {both(-36), 4}}, {"-i", "-16"}, -16},
      {{{{-40, -40, -40, -20, -36, -36}, 5}}, {"-i", "-30"}, -30},  // 5.1, a loud LFE
  };
  for (const Case &c : cases) {
    const unsigned channels = (unsigned)c.segments[0].dBFS.size();
    const auto input = tones(c.segments);
    // A second loudnorm measures what the first delivered.
    ChainSetup setup;
    setup.input = input;
    setup.channels = channels;
    setup.verbosity = 2;
    tultest::StderrCapture capture;
    std::vector<std::string> first = {"loudnorm"};
    first.insert(first.end(), c.args.begin(), c.args.end());
    const auto r = tultest::run_effects(setup, {first, {"loudnorm", "-n"}});
    const std::string text = capture.text();
    ASSERT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
    ASSERT_EQ(r.output.size(), input.size());
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 8u) << text;
    const Measured before = parse({lines.begin(), lines.begin() + 4});
    const Measured after = parse(lines);
    EXPECT_NEAR(after.integrated, c.target, 0.1) << text;
    EXPECT_NEAR(before.gain, c.target - before.integrated, 0.1);
    const std::vector<int> map =
        channels == 6 ? std::vector<int>{EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER,
                                         EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
                                         EBUR128_RIGHT_SURROUND}
                      : std::vector<int>{};
    EXPECT_NEAR(measure_directly(r.output, channels, map, kRate, false).integrated, c.target, 0.1);
    // One gain for the whole: every sample scaled alike.
    const double factor = std::pow(10, before.gain / 20);
    size_t checked = 0;
    for (size_t i = 0; i < input.size(); i += 997, ++checked)
      ASSERT_NEAR(r.output[i], input[i] * factor, std::fabs(input[i] * factor) * 0.002 + 1);
    EXPECT_GT(checked, 100u);
  }
}

TEST(Loudnorm, GainIsLimitedByTheTruePeakCeiling) {
  // A -20 dBFS tone with a 50 ms burst whose true peak, -6 dBTP, lies between its samples:
  // reaching -10 LUFS would take the peak far over any of these ceilings.
  auto input = tones({{both(-20), 10}});
  const auto burst = quarter_rate_sine(0.5, 0.05, 2);
  std::copy(burst.begin(), burst.end(), input.begin() + 2 * 48000 * 5);
  for (double ceiling : {-1.0, -3.0, -8.0}) {
    SCOPED_TRACE(ceiling);
    const std::vector<std::string> args = ceiling == -1 ? std::vector<std::string>{"-i", "-10"}
        : std::vector<std::string>{"-i", "-10", "-t", std::to_string(ceiling)};
    const PrintedRun r = run(input, 2, args);
    ASSERT_EQ(r.result.flow, TUL_SUCCESS) << r.result.messages.all();
    const Measured m = parse(r.lines);
    ASSERT_EQ(m.lines, 4) << r.text;
    EXPECT_GE(m.peak, -6.4);
    EXPECT_LT(m.integrated + m.gain, -11) << "not limited";
    EXPECT_NEAR(m.gain, ceiling - m.peak, 0.06);
    const Direct out = measure_directly(r.result.output, 2);
    EXPECT_LE(out.peak_dB, ceiling + 0.01);
    EXPECT_NEAR(out.peak_dB, ceiling, 0.05);
    EXPECT_EQ(r.result.clips, 0u);
  }
}

TEST(Loudnorm, SilenceAndShortInputGetNoGain) {
  const std::vector<tul_sample_t> silence(2 * 48000 * 2, 0);
  const auto short_tone = tones({{both(-20), 0.3}});
  for (const auto *input : {&silence, &short_tone}) {
    const PrintedRun r = run(*input, 2, {});
    ASSERT_EQ(r.result.flow, TUL_SUCCESS);
    EXPECT_EQ(r.result.output, *input);
    EXPECT_TRUE(r.result.messages.said(2, "integrated loudness is -inf")) << r.result.messages.all();
    EXPECT_TRUE(r.result.messages.texts(1).empty());
    const Measured m = parse(r.lines);
    ASSERT_EQ(m.lines, 4) << r.text;
    EXPECT_TRUE(std::isinf(m.integrated) && m.integrated < 0) << r.text;
    EXPECT_EQ(m.gain, 0);
  }
  // Nothing at all: no output, no failure.
  const PrintedRun r = run({}, 2, {});
  EXPECT_EQ(r.result.flow, TUL_SUCCESS);
  EXPECT_TRUE(r.result.output.empty());
}

TEST(Loudnorm, ReportOnlyPassesTheAudioWithItsPrecision) {
  const auto input = tones({{both(-30), 1}});
  const PrintedRun r = run(input, 2, {"-n"}, kRate, 16);
  ASSERT_EQ(r.result.flow, TUL_SUCCESS);
  EXPECT_EQ(r.result.output, input);
  EXPECT_EQ(r.result.after.precision, 16u);
  EXPECT_FALSE(r.result.messages.said(2, "-inf"));
  // Normalising changes the values: the precision is the effect's own.
  EXPECT_EQ(run(input, 2, {}, kRate, 16).result.after.precision, 32u);
}

TEST(Loudnorm, BuffersOfNoWholeNumberOfFrames) {
  const auto input = tones({{std::vector<double>(6, -30), 1}});
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-n"}, {}}) {
    ChainSetup setup;
    setup.input = input;
    setup.channels = 6;
    setup.bufsiz = 1000;  // 166 frames and 4 samples
    setup.verbosity = 2;
    tultest::StderrCapture quiet;
    const auto r = tultest::run_effect(setup, "loudnorm", args);
    ASSERT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
    EXPECT_TRUE(r.messages.texts(1).empty()) << r.messages.all();
    ASSERT_EQ(r.output.size(), input.size());
    if (!args.empty()) {
      EXPECT_EQ(r.output, input);
    }
  }
}

// The weights of the usual layout of each channel count: front channels 1, surrounds 1.41,
// LFE 0; counts without a usual layout weigh every channel 1. Every channel carries the same
// -23 dBFS sine, so the loudness is that of stereo plus 10 log10(sum of weights / 2).
TEST(Loudnorm, ChannelWeightsFollowTheLayout) {
  const struct {
    unsigned channels;
    double weights;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 2 + 2.82}, {5, 3 + 2.82}, {6, 3 + 2.82},
               {7, 4 + 2.82}, {8, 5 + 2.82}, {10, 10}, {64, 64}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels");
    const auto input = tones({{std::vector<double>(c.channels, -23), 1}});
    const Measured m = parse(run(input, c.channels, {"-n"}).lines);
    EXPECT_NEAR(m.integrated, -23 + 10 * std::log10(c.weights / 2), 0.06);
  }
}

TEST(Loudnorm, RatesTheLibraryTakes) {
  for (double rate : {8000.0, 22050.0, 44100.0, 96000.0, 192000.0}) {
    SCOPED_TRACE(rate);
    const auto input = tones({{both(-23), 2}}, rate);
    const PrintedRun r = run(input, 2, {}, rate);
    ASSERT_EQ(r.result.flow, TUL_SUCCESS) << r.result.messages.all();
    const Measured m = parse(r.lines);
    EXPECT_NEAR(m.integrated, -23, 0.1);
    EXPECT_NEAR(measure_directly(r.result.output, 2, {}, rate, false).integrated, -23, 0.1);
  }
}

TEST(Loudnorm, SignalsTheLibraryCannotMeasureFailToStart) {
  for (auto [rate, channels] : {std::pair{10.0, 2u}, std::pair{48000.0, 65u}}) {
    ChainSetup setup;
    setup.rate = rate;
    setup.channels = channels;
    setup.input.assign(channels * 100, 0);
    setup.verbosity = 2;
    const auto r = tultest::run_effect(setup, "loudnorm");
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.messages.said(1, "can't measure the loudness")) << r.messages.all();
  }
}

TEST(Loudnorm, Options) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char *message;  // part of the failure
  };
  const Case cases[] = {
      {{"-i", "-16", "-t", "-2", "-n"}, true, ""},
      {{"-i-16"}, true, ""},
      {{"-i", "-70"}, true, ""},
      {{"-t", "0"}, true, ""},
      {{"-i", "3"}, false, "parameter `target' must be between -70 and 0"},
      {{"-i", "-71"}, false, "must be between"},
      {{"-t", "1"}, false, "parameter `true-peak' must be between -70 and 0"},
      {{"-i", "loud"}, false, "must be between"},
      {{"-i"}, false, "usage"},
      {{"-x"}, false, "invalid option `-x'"},
      {{"-16"}, false, "usage"},
      {{"-n", "extra"}, false, "usage"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChainSetup setup;
    setup.input = tones({{both(-30), 0.1}});
    setup.channels = 2;
    setup.verbosity = 2;
    tultest::StderrCapture quiet;
    const auto r = tultest::run_effect(setup, "loudnorm", c.args);
    EXPECT_EQ(r.added, c.ok) << r.messages.all();
    if (!c.ok) {
      EXPECT_TRUE(r.messages.said(1, c.message)) << r.messages.all();
    }
  }
}

}  // namespace
