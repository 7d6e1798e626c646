// compand and its transfer function through the chain engine. Levels are measured from DC
// signals (with instant attack and decay the followed level is the signal's level) and
// compared with the transfer function's points, lines and knees worked out here from their
// geometric definition; the followers are checked against the exponential approach to a step.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "chain.h"

namespace {

using tultest::ChainResult;
using tultest::ChainSetup;

constexpr double kFullScale = 2147483648.0;

tul_sample_t level_sample(double dB) { return (tul_sample_t)std::lround(kFullScale * std::pow(10, dB / 20)); }

ChainResult run(const std::vector<tul_sample_t> &input, double rate, unsigned channels,
                const std::vector<std::string> &args, size_t bufsiz = 0) {
  ChainSetup setup;
  setup.input = input;
  setup.rate = rate;
  setup.channels = channels;
  setup.bufsiz = bufsiz;
  return tultest::run_effect(setup, "compand", args);
}

// The gain in dB that compand with instant followers gives DC at in_dB (exactly the level of
// the rounded sample), and that level.
struct DcGain {
  double in_dB, gain_dB;
};
DcGain dc_gain(const std::string &points, double in_dB, const std::vector<std::string> &more = {}) {
  const tul_sample_t s = level_sample(in_dB);
  std::vector<std::string> args = {"0,0", points};
  args.insert(args.end(), more.begin(), more.end());
  const ChainResult r = run(std::vector<tul_sample_t>(64, s), 8000, 1, args);
  EXPECT_TRUE(r.added) << r.messages.all();
  EXPECT_EQ(r.output.size(), 64u);
  if (r.output.size() != 64) return {0, 0};
  return {20 * std::log10(s / kFullScale), 20 * std::log10((double)r.output.back() / s)};
}

// ---------------------------------------------------------------------------
// The transfer function

TEST(CompandTransfer, DcLevelsComeOutOnTheLinesBetweenThePoints) {
  // Input -30 lies half-way on the 2:1 line from (-40,-20) to (0,0); -60 half-way on the
  // 1:1.5 line from (-80,-80) to (-40,-20). The gain argument lowers everything.
  const std::string points = "-80,-80,-40,-20,0,0";
  struct Case {
    double in, gain, out;
  };
  for (const Case c : {Case{-30, 0, -15}, Case{-60, 0, -50}, Case{-30, -5, -20}, Case{-60, -5, -55}}) {
    const DcGain g = c.gain ? dc_gain(points, c.in, {std::to_string(c.gain)}) : dc_gain(points, c.in);
    // The line through the points, at the exact level of the rounded input sample.
    const double slope = c.in > -40 ? 0.5 : 1.5, corner_in = -40, corner_out = -20;
    const double expected = corner_out + slope * (g.in_dB - corner_in) + c.gain;
    EXPECT_NEAR(g.in_dB + g.gain_dB, expected, 2e-5) << c.in << " " << c.gain;  // truncation
    EXPECT_NEAR(g.in_dB + g.gain_dB, c.out, 0.001) << c.in << " " << c.gain;
  }
}

TEST(CompandTransfer, PointsWorkedOutByHand) {
  struct Case {
    const char *points;
    double in, out;
  };
  const Case cases[] = {
      // An even number of commas: the first point gives only its input level (-70 -> -70).
      {"-70,-60,-20", -65, -70 + 5 * 5},
      {"-70,-60,-20", -30, -20 + 30. / 3},
      // Below the first point the first point's gain holds.
      {"-40,-20,0,0", -60, -40},
      {"-40,-20,0,0", -90, -70},
      // -inf is the smallest sample step; a constant output level.
      {"-inf,-20,0,-20", -50, -20},
      {"-inf,-20,0,-20", -10, -20},
      // Points on one line are one line: the identity.
      {"-60,-60,-30,-30,0,0", -45, -45},
      // A single point at 0 dB: its gain everywhere.
      {"0,-6", -30, -36},
      {"0,-6", -90, -96},
      // Two points at one input level: a step in the gain there.
      {"-60,-40,-60,-50", -70, -50},
      {"-60,-40,-60,-50", -30, -50 + 30 * 50. / 60},
  };
  for (const Case &c : cases) {
    const DcGain g = dc_gain(c.points, c.in);
    EXPECT_NEAR(g.in_dB + g.gain_dB, c.out, 1e-4) << c.points << " at " << c.in;
  }
}

TEST(CompandTransfer, PointsOnOneLineLeaveTheSamplesExactlyAsTheyWere) {
  const std::vector<tul_sample_t> in = {1, -1, 1000, -123456789, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN};
  const ChainResult r = run(in, 8000, 1, {"0,0", "-60,-60,-30,-30,0,0"});
  ASSERT_TRUE(r.added) << r.messages.all();
  EXPECT_EQ(r.output, in);
  EXPECT_EQ(r.clips, 0u);
}

// The knee of radius k dB at the corner (-40,-40) between the 1:1 line below it and the line
// to (0,-20) above it, as gain against input: it starts k before the corner on the line below,
// ends k after it along the line above, and is the quadratic (from its start) through the
// start, the centroid of start, corner and end, and the end.
double knee_output(double k, double in) {
  const double cx0 = -40, cy0 = 0;                 // the corner, as (input, gain)
  const double dx = 40, dy = -20, len = std::hypot(dx, dy);  // the line above, to (0, -20)
  const double sx = cx0 - k, sy = cy0;                        // start
  const double ex = cx0 + k * dx / len, ey = cy0 + k * dy / len;  // end
  const double mx = (sx + cx0 + ex) / 3, my = (sy + cy0 + ey) / 3;
  const double in1 = mx - sx, out1 = my - sy, in2 = ex - sx, out2 = ey - sy;
  const double a = (out2 / in2 - out1 / in1) / (in2 - in1), b = out1 / in1 - a * in1;
  double gain;
  if (in <= sx)
    gain = 0;
  else if (in >= ex)
    gain = dy / dx * (in - cx0);
  else
    gain = sy + (in - sx) * (a * (in - sx) + b);
  return in + gain;
}

TEST(CompandTransfer, SoftKneeIsTheQuadraticThroughStartCentroidAndEnd) {
  for (double in : {-60., -50.5, -47., -44., -40., -37., -33., -31., -20., -5.}) {
    const DcGain g = dc_gain("10:-40,-40,0,-20", in);
    EXPECT_NEAR(g.in_dB + g.gain_dB, knee_output(10, g.in_dB), 1e-4) << in;
  }
  // The corner itself lies 1.58 dB below the sharp corner.
  EXPECT_NEAR(knee_output(10, -40), -41.576, 0.001);
}

// ---------------------------------------------------------------------------
// The followers

// compand with a constant output level of -20 dB: the gain is 0.1 / level, so the output
// shows the followed level exactly: level = 0.1 * input / output.
const char kConstant20[] = "-inf,-20,0,-20";

TEST(CompandFollowers, AttackAndDecayApproachAStepExponentially) {
  const double rate = 1000;
  struct Case {
    const char *times;
    double initial_dB;
    double time;  // of the direction that applies
  };
  // A DC step to half scale from a followed level of -60 dB (attack) and of 0 dB (decay).
  for (const Case c : {Case{"0.01,5", -60, 0.01}, Case{"5,0.05", 0, 0.05}}) {
    const tul_sample_t s = 1 << 30;
    const ChainResult r = run(std::vector<tul_sample_t>(400, s), rate, 1,
                              {c.times, kConstant20, "0", std::to_string(c.initial_dB)});
    ASSERT_TRUE(r.added) << r.messages.all();
    ASSERT_EQ(r.output.size(), 400u);
    const double v0 = std::pow(10, c.initial_dB / 20), level = 0.5;
    for (size_t n = 0; n < 400; ++n) {
      // The follower takes each sample before its gain is applied.
      const double v = level + (v0 - level) * std::exp(-(double)(n + 1) / (rate * c.time));
      // Clamped to the sample range while the gain is still high.
      EXPECT_NEAR(r.output[n], std::min(s * 0.1 / v, 2147483647.), 1.0) << c.times << " at " << n;
    }
  }
}

TEST(CompandFollowers, TimesOfAtMostOneSampleFollowAtOnce) {
  for (const char *times : {"0,0", "0.001,0.001"}) {
    const std::vector<tul_sample_t> in = {1 << 30, 1 << 28, 1 << 30};
    const ChainResult r = run(in, 1000, 1, {times, kConstant20});
    ASSERT_TRUE(r.added);
    for (size_t n = 0; n < in.size(); ++n) EXPECT_NEAR(r.output[n], kFullScale * 0.1, 1) << times;
  }
}

TEST(CompandFollowers, OnePairFollowsTheLouderChannelAndOnePerChannelEachItsOwn) {
  std::vector<tul_sample_t> in;
  for (int n = 0; n < 50; ++n) in.insert(in.end(), {1 << 30, -(1 << 29)});  // -6 and -12 dB
  const ChainResult one = run(in, 8000, 2, {"0,0", kConstant20});
  ASSERT_TRUE(one.added);
  EXPECT_NEAR(one.output[98], (1 << 30) * 0.2, 1);  // 0.1 / 0.5
  EXPECT_NEAR(one.output[99], -(1 << 29) * 0.2, 1);
  const ChainResult two = run(in, 8000, 2, {"0,0,0,0", kConstant20});
  ASSERT_TRUE(two.added);
  EXPECT_NEAR(two.output[98], kFullScale * 0.1, 1);
  EXPECT_NEAR(two.output[99], -kFullScale * 0.1, 1);  // 0.1 / 0.25
}

TEST(CompandFollowers, PairsForSomeButNotAllChannelsAreRefused) {
  const std::vector<tul_sample_t> in(30, 1000);
  const ChainResult r = run(in, 8000, 3, {"0,0,0,0", kConstant20});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.has(1, "compand",
                              "2 attack/decay pairs for 3 channels: give one pair for all channels "
                              "or one pair per channel"))
      << r.messages.all();
  // One per channel, or more, is fine.
  EXPECT_TRUE(run(in, 8000, 3, {"0,0,0,0,0,0", kConstant20}).added);
  EXPECT_TRUE(run(in, 8000, 3, {"0,0,0,0,0,0,0,0", kConstant20}).added);
}

TEST(CompandFollowers, TheMostNegativeSampleIsFullScale) {
  const std::vector<tul_sample_t> in(10, TUL_SAMPLE_MIN);
  const ChainResult r = run(in, 8000, 1, {"0,0", kConstant20});
  ASSERT_TRUE(r.added);
  for (tul_sample_t y : r.output) EXPECT_NEAR(y, -kFullScale * 0.1, 1);
}

// ---------------------------------------------------------------------------
// Look-ahead

TEST(CompandDelay, GainChangesComeTheDelayEarlyAndTheLengthStays) {
  // Stereo at 1000 Hz, 0.2005 s: 200.5 frames, of which the ring keeps 200 whole ones, so
  // that the channels stay apart (left positive, right negative).
  const double rate = 1000;
  const size_t quiet = 1000, loud = 500, delay = 200;
  std::vector<tul_sample_t> in;
  for (size_t n = 0; n < quiet + loud; ++n) {
    const tul_sample_t s = n < quiet ? level_sample(-40) : 1 << 30;
    in.insert(in.end(), {s, -s});
  }
  // Small buffers: many flows and drains.
  const ChainResult r = run(in, rate, 2, {"0,0", kConstant20, "0", "0", "0.2005"}, 64);
  ASSERT_TRUE(r.added) << r.messages.all();
  ASSERT_EQ(r.output.size(), in.size());
  const size_t total = quiet + loud;
  for (size_t n = 0; n < total; ++n) {
    // The gain of frame n comes from the level `delay` frames later (the last level at the end).
    const size_t later = std::min(n + delay, total - 1);
    const double level = (later < quiet ? level_sample(-40) : 1 << 30) / kFullScale;
    const double expected = in[2 * n] * 0.1 / level;
    EXPECT_NEAR(r.output[2 * n], expected, 2) << n;
    EXPECT_NEAR(r.output[2 * n + 1], -expected, 2) << n;
  }
}

TEST(CompandDelay, InputShorterThanTheDelayComesOutWhole) {
  const std::vector<tul_sample_t> in = {1 << 30, 1 << 29, -(1 << 28), 5};
  const ChainResult r = run(in, 1000, 1, {"0,0", "-60,-60,0,0", "0", "0", "0.2"});
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.output, in);
}

TEST(CompandDelay, TheDefiningCaseKeepsItsLength) {
  std::vector<tul_sample_t> in;
  for (int n = 0; n < 44100; ++n) in.push_back((tul_sample_t)(1e9 * std::sin(n * 0.05)));
  const ChainResult r = run(in, 44100, 1, {"0.3,1", "6:-70,-60,-20", "-5", "-90", "0.2"});
  ASSERT_TRUE(r.added) << r.messages.all();
  EXPECT_EQ(r.output.size(), in.size());
  EXPECT_EQ(r.after.length, in.size());
}

TEST(CompandDelay, AnEnormousDelayIsRefused) {
  const ChainResult r = run({1, 2}, 44100, 2, {"0,0", "-60,-60", "0", "0", "1e12"});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.said(1, "look-ahead delay of 1e+12 seconds is too long")) << r.messages.all();
}

// ---------------------------------------------------------------------------
// Arguments

TEST(CompandArguments, FailuresSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char *message;  // nullptr: accepted; "usage" a usage failure
  };
  const Case cases[] = {
      {{"0.3,1,0.2", "-70,-60,-20"}, "there must be an even number of attack/decay parameters"},
      {{"0.3,x", "-70"}, "syntax error trying to read attack/decay time"},
      {{"0.3,nan", "-70"}, "syntax error trying to read attack/decay time"},
      {{"0.3,-1", "-70"}, "attack & decay times can't be less than 0 seconds"},
      {{"0,0", "-70,3"}, "transfer function values are relative to maximum volume so can't exceed 0dB"},
      {{"0,0", "-70,inf"}, "transfer function values are relative to maximum volume so can't exceed 0dB"},
      {{"0,0", "-70,abc"}, "syntax error trying to read transfer function value"},
      {{"0,0", "-70,,-60"}, "syntax error trying to read transfer function value"},
      {{"0,0", "-70,nan"}, "syntax error trying to read transfer function value"},
      {{"0,0", "nan:-70"}, "syntax error trying to read transfer function value"},
      {{"0,0", "-40,-20,-60,-50"}, "transfer function input values must be strictly increasing"},
      {{"0,0", "-60,-40,-60,-50"}, nullptr},
      {{"0,0", "-inf,-inf,-60,-60"}, nullptr},
      {{"0,0", "-60", "x"}, "syntax error trying to read post-processing gain value"},
      {{"0,0", "-60", "0", "x"}, "syntax error trying to read initial volume"},
      {{"0,0", "-60", "0", "3"}, "initial volume is relative to maximum volume so can't exceed 0dB"},
      {{"0,0", "-60", "0", "-inf"}, nullptr},
      {{"0,0", "-60", "0", "0", "x"}, "syntax error trying to read delay value"},
      {{"0,0", "-60", "0", "0", "-1"}, "delay can't be less than 0 seconds"},
      {{"0,0"}, "usage"},
      {{"0,0", "-60", "0", "0", "0", "0"}, "usage"},
  };
  for (const Case &c : cases) {
    ChainSetup setup;
    setup.input = {1, 2, 3};
    const ChainResult r = tultest::run_effect(setup, "compand", c.args);
    std::string words;
    for (const std::string &a : c.args) words += a + " ";
    if (!c.message) {
      EXPECT_TRUE(r.added) << words << r.messages.all();
      continue;
    }
    EXPECT_EQ(r.getopts, TUL_EOF) << words;
    const bool usage = std::string(c.message) == "usage";
    EXPECT_EQ(r.messages.said(1, "usage:"), usage) << words << r.messages.all();
    if (!usage) {
      EXPECT_TRUE(r.messages.has(1, "compand", c.message)) << words << r.messages.all();
    }
  }
}

// ---------------------------------------------------------------------------
// Plots

struct PlotMode {
  explicit PlotMode(tul_plot_t mode) : saved(tul_get_effects_globals()->plot) {
    tul_get_effects_globals()->plot = mode;
  }
  ~PlotMode() { tul_get_effects_globals()->plot = saved; }
  tul_plot_t saved;
};

TEST(CompandPlot, ScriptsHoldTheCurveAndStopTheRun) {
  // The curve "-80,-80,-40,-20,0,0" at 0.5 dB steps: the lines between the points.
  auto expected_out = [](double in) {
    return in <= -80 ? in : in <= -40 ? -20 + 1.5 * (in + 40) : -20 + 0.5 * (in + 40);
  };
  for (tul_plot_t mode : {tul_plot_gnuplot, tul_plot_octave, tul_plot_data}) {
    PlotMode plot(mode);
    ChainResult r;
    const std::string text = tultest::capture_stdout([&] { r = run({1, 2}, 8000, 1, {"0,0", "-80,-80,-40,-20,0,0"}); });
    EXPECT_FALSE(r.added) << mode;  // no audio is processed
    std::vector<double> outs;
    if (mode == tul_plot_gnuplot) {
      const std::string head =
          "# gnuplot file\nset title 'Tul effect: compand'\nset xlabel 'Input level (dB)'\n"
          "set ylabel 'Output level (dB)'\nset grid xtics ytics\nset key off\nplot '-' with lines\n";
      const std::string tail = "e\npause -1 'Hit return to continue'\n";
      ASSERT_EQ(text.substr(0, head.size()), head);
      ASSERT_GE(text.size(), head.size() + tail.size());
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
      const char *p = text.c_str() + head.size();
      double in, out;
      int used;
      for (int i = 0; sscanf(p, "%lf %lf\n%n", &in, &out, &used) == 2; ++i, p += used) {
        EXPECT_DOUBLE_EQ(in, -99.5 + 0.5 * i);
        outs.push_back(out);
      }
    } else if (mode == tul_plot_octave) {
      const std::string head =
          "% GNU Octave file (may also work with MATLAB(R) )\nin=linspace(-99.5,0,200);\nout=[";
      const std::string tail =
          "];\nplot(in,out)\ntitle('Tul effect: compand')\nxlabel('Input level (dB)')\n"
          "ylabel('Output level (dB)')\ngrid on\ndisp('Hit return to continue')\npause\n";
      ASSERT_EQ(text.substr(0, head.size()), head);
      ASSERT_GE(text.size(), head.size() + tail.size());
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
      const char *p = text.c_str() + head.size();
      double out;
      int used;
      while (sscanf(p, "%lf %n", &out, &used) == 1) outs.push_back(out), p += used;
    } else {
      const std::string head = "# Tul effect: compand\n# input level (dB), output level (dB)\n";
      ASSERT_EQ(text.substr(0, head.size()), head);
      const char *p = text.c_str() + head.size();
      double in, out;
      int used;
      while (sscanf(p, "%lf %lf\n%n", &in, &out, &used) == 2) outs.push_back(out), p += used;
    }
    ASSERT_EQ(outs.size(), 200u) << mode;
    for (int i = 0; i < 200; ++i) {
      const double in = -99.5 + 0.5 * i;
      if (std::fabs(in + 40) > 0.1 && std::fabs(in + 80) > 0.1) {  // away from the knees
        EXPECT_NEAR(outs[i], expected_out(in), 1e-3) << mode << " " << in;  // %g: 6 digits
      }
    }
  }
}

TEST(CompandPlot, NotWhileTheAudioGoesToStandardOutput) {
  PlotMode plot(tul_plot_gnuplot);
  tultest::SavedGlobals saved;
  tul_get_globals()->stdout_in_use_by = "audio output";
  ChainResult r;
  const std::string text = tultest::capture_stdout([&] { r = run({1, 2}, 8000, 1, {"0,0", "-60"}); });
  EXPECT_FALSE(r.added);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(r.messages.has(1, "compand", "can't plot: standard output is in use by audio output"));
}

}  // namespace
