// mcompand through the chain engine: the Linkwitz-Riley crossover measured on noise and tones
// against the properties that define it (the two bands sum to an all-pass, each is 6.02 dB
// down at the crossover frequency), band routing, the level limit at full scale, and the
// argument errors.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "chain.h"
#include "compand_transfer.h"
#include "signals.h"

namespace {

using tultest::ChainResult;
using tultest::ChainSetup;

ChainResult run(const std::vector<tul_sample_t> &input, double rate, unsigned channels,
                const std::vector<std::string> &args) {
  ChainSetup setup;
  setup.input = input;
  setup.rate = rate;
  setup.channels = channels;
  return tultest::run_effect(setup, "mcompand", args);
}

// Energies of one channel in third-octave bands from 50 Hz to 20 kHz.
std::vector<double> band_energies(const std::vector<tul_sample_t> &x, double rate) {
  std::vector<std::complex<double>> a(x.begin(), x.end());
  tultest::fft(a);
  std::vector<double> bands;
  for (double lo = 50; lo * std::cbrt(2.0) <= 20000; lo *= std::cbrt(2.0)) {
    const size_t k0 = (size_t)(lo / rate * (double)a.size());
    const size_t k1 = (size_t)(lo * std::cbrt(2.0) / rate * (double)a.size());
    double e = 0;
    for (size_t k = k0; k < k1; ++k) e += std::norm(a[k]);
    bands.push_back(e);
  }
  return bands;
}

std::vector<tul_sample_t> channel(const std::vector<tul_sample_t> &v, unsigned c, unsigned n) {
  std::vector<tul_sample_t> out;
  for (size_t i = c; i < v.size(); i += n) out.push_back(v[i]);
  return out;
}

TEST(McompandCrossover, FlatBandsLeaveTheMagnitudeSpectrumOfNoise) {
  const double rate = 44100;
  const size_t frames = 1 << 16;
  std::mt19937 gen(7);
  std::uniform_int_distribution<tul_sample_t> noise(-(1 << 29), 1 << 29);
  std::vector<tul_sample_t> in(2 * frames);
  for (tul_sample_t &s : in) s = noise(gen);
  // Points on the unity line: every band's gain is exactly 1.
  const ChainResult r = run(in, rate, 2, {"0.005,0.1 -90,-90", "1000", "0.003,0.05 -90,-90"});
  ASSERT_TRUE(r.added) << r.messages.all();
  ASSERT_EQ(r.output.size(), in.size());
  for (unsigned c = 0; c < 2; ++c) {
    const std::vector<double> ex = band_energies(channel(in, c, 2), rate);
    const std::vector<double> ey = band_energies(channel(r.output, c, 2), rate);
    for (size_t b = 0; b < ex.size(); ++b)
      EXPECT_NEAR(10 * std::log10(ey[b] / ex[b]), 0, 0.1) << "channel " << c << " band " << b;
  }
}

double rms(const std::vector<tul_sample_t> &v, size_t from) {
  double e = 0;
  for (size_t i = from; i < v.size(); ++i) e += (double)v[i] * v[i];
  return std::sqrt(e / (double)(v.size() - from));
}

TEST(McompandCrossover, EachBandAloneIsSixDecibelsDownAtTheCrossover) {
  const double rate = 48000, fc = 1000;
  // A band whose constant gain of -200 dB mutes it, and a flat one.
  const std::string mute = "0,0 0,0 -200", flat = "0,0 -90,-90";
  struct Case {
    double f;
    bool keep_low;
    double dB;
  };
  for (const Case c : {Case{fc, true, -6.0206}, Case{fc, false, -6.0206}, Case{100, true, 0},
                       Case{10000, false, 0}}) {
    std::vector<tul_sample_t> in(24000);
    for (size_t n = 0; n < in.size(); ++n)
      in[n] = (tul_sample_t)std::lround((1 << 30) * std::sin(2 * M_PI * c.f * (double)n / rate));
    const ChainResult r = run(in, rate, 1, {c.keep_low ? flat : mute, "1k", c.keep_low ? mute : flat});
    ASSERT_TRUE(r.added) << r.messages.all();
    EXPECT_NEAR(20 * std::log10(rms(r.output, 4800) / rms(in, 4800)), c.dB, 0.01)
        << c.f << (c.keep_low ? " low" : " high");
  }
}

TEST(McompandBands, EachBandHasItsOwnCompander) {
  // The low band 6 dB down, the high band unchanged: a low tone comes out 6 dB lower, a high
  // one as it went in.
  const double rate = 48000;
  for (const auto &[f, dB] : {std::pair{60., -6.}, std::pair{15000., 0.}}) {
    std::vector<tul_sample_t> in(24000);
    for (size_t n = 0; n < in.size(); ++n)
      in[n] = (tul_sample_t)std::lround((1 << 30) * std::sin(2 * M_PI * f * (double)n / rate));
    const ChainResult r = run(in, rate, 1, {"0,0 0,0 -6", "1500", "0,0 -90,-90"});
    ASSERT_TRUE(r.added);
    EXPECT_NEAR(20 * std::log10(rms(r.output, 4800) / rms(in, 4800)), dB, 0.02) << f;
  }
}

TEST(McompandBands, FullScaleNegativeSamplesAreLevelOne) {
  // The level is |sample| / (2^31 - 1), a little above 1 for -2^31: it counts as 1, the last
  // point of the transfer function, whose output level is -20 dB.
  const std::vector<tul_sample_t> in(16, TUL_SAMPLE_MIN);
  const ChainResult r = run(in, 8000, 1, {"0,0 -inf,-20,0,-20"});
  ASSERT_TRUE(r.added) << r.messages.all();
  for (tul_sample_t y : r.output) EXPECT_NEAR(y, -2147483648.0 * 0.1, 1);
}

// Channels are split and companded in pairs and singly: a channel gives the same samples in
// any layout, beside copies of itself (so that the loudest channel is itself) or alone, with
// one attack/decay pair or one per channel, whatever the buffer size.
TEST(McompandBands, EveryChannelComesOutAsItWouldAlone) {
  const double rate = 44100;
  std::mt19937 gen(11);
  std::uniform_int_distribution<tul_sample_t> noise(-(1 << 30), 1 << 30);
  std::vector<tul_sample_t> mono(7001);
  for (size_t n = 0; n < mono.size(); ++n)  // loud and quiet by turns
    mono[n] = (n / 1000) % 2 ? noise(gen) / 64 : noise(gen);
  const std::string bands[] = {"0.005,0.1 -47,-40,-34,-34,-17,-33", "0.003,0.05 -47,-40,-34,-34,-17,-33 0 -90",
                               "0.000625,0.0125 -47,-40,-34,-34,-15,-33 0 -90"};
  auto args = [&](unsigned pairs) {
    std::vector<std::string> a;
    for (int b = 0; b < 3; ++b) {
      std::string times = bands[b].substr(0, bands[b].find(' ')), w = times;
      for (unsigned k = 1; k < pairs; ++k) w += "," + times;
      a.push_back(w + bands[b].substr(bands[b].find(' ')));
      if (b < 2) a.push_back(b ? "1600" : "200");
    }
    return a;
  };
  const ChainResult alone = run(mono, rate, 1, args(1));
  ASSERT_TRUE(alone.added) << alone.messages.all();
  ASSERT_EQ(alone.output.size(), mono.size());
  struct Case {
    unsigned channels, pairs;
    size_t bufsiz;
  };
  for (const Case c : {Case{2, 1, 0}, Case{3, 1, 0}, Case{3, 3, 0}, Case{4, 4, 0}, Case{1, 1, 301},
                       Case{3, 1, 301}, Case{5, 1, 4096}}) {
    ChainSetup setup;
    for (tul_sample_t x : mono) setup.input.insert(setup.input.end(), c.channels, x);
    setup.rate = rate;
    setup.channels = c.channels;
    setup.bufsiz = c.bufsiz;
    const ChainResult r = tultest::run_effect(setup, "mcompand", args(c.pairs));
    ASSERT_TRUE(r.added) << r.messages.all();
    for (unsigned ch = 0; ch < c.channels; ++ch)
      EXPECT_EQ(channel(r.output, ch, c.channels), alone.output)
          << c.channels << " channels, " << c.pairs << " pairs, channel " << ch;
  }
}

// The gains come from a table of quadratic pieces built from the transfer function: at every
// level, those at the points and segment ends included, within 1e-7 of the curve's own gain
// (8.7e-7 dB).
TEST(McompandGainTable, WithinATenthOfAMillionthOfTheCurveAtEveryLevel) {
  tul_effect_t *effp = tul_create_effect(tul_find_effect("mcompand"));
  ASSERT_NE(effp, nullptr);
  struct Case {
    const char *points, *gain;
  };
  const Case cases[] = {
      {"-47,-40,-34,-34,-17,-33", nullptr}, {"-47,-40,-34,-34,-15,-33", "0"},
      {"-80,-80,-40,-20,0,0", "-5"},         {"-inf,-20,0,-20", nullptr},
      {"10:-40,-40,0,-20", nullptr},         {"6:-70,-60,-20", "-5"},
      {"-60,-40,-60,-50", nullptr},          {"0.5:-90,-90,-80,-20,-1,-3", "3"},
  };
  std::mt19937_64 gen(19);
  std::uniform_real_distribution<double> octave(-40, 0);
  double worst = 0;
  for (const Case &c : cases) {
    compandt_curve_t curve = {};
    ASSERT_TRUE(tli_compandt_parse(effp, &curve, c.points, c.gain)) << c.points;
    tli_compandt_build_table(effp, &curve);
    ASSERT_NE(curve.table.pieces, nullptr) << c.points;
    // Random levels over 40 octaves, and levels on both sides of every segment start and point.
    std::vector<double> levels(1 << 18);
    for (double &v : levels) v = std::exp2(octave(gen));
    for (size_t i = 1; i < curve.count; ++i) {
      const double at = std::exp(curve.segments[i].x);
      for (int k = -64; k <= 64; ++k) levels.push_back(at * (1 + k * 1e-12));
      for (int k = -64; k <= 64; ++k) levels.push_back(at * (1 + k * 1e-5));
    }
    levels.push_back(1);
    std::vector<double> exact = levels;
    tli_compandt_exact_gains(&curve, exact.data(), exact.size());
    double err = 0;
    for (size_t i = 0; i < levels.size(); ++i)
      err = std::max(err, std::fabs(tli_compandt_table_gain(curve.table, levels[i]) / exact[i] - 1));
    EXPECT_LE(err, 1e-7) << c.points;
    worst = std::max(worst, err);
    tli_compandt_kill(&curve);
  }
  std::printf("largest relative error of the gain tables: %.3g\n", worst);
  effp->handler.kill(effp);  // as for an effect never started
  tli_free(effp->priv);
  tli_free(effp);
}

TEST(McompandArguments, FailuresSayWhatIsWrong) {
  const std::string band = "0,0 -60,-40";
  struct Case {
    std::vector<std::string> args;
    const char *message;  // nullptr: accepted
  };
  const std::string odd =
      "mcompand accepts only an odd number of arguments:\a"
      "rgc  mcompand quoted_compand_args [crossover_freq quoted_compand_args [...]]";
  const std::string words =
      "Wrong number of parameters for the compander effect within mcompand; usage:\n"
      "\tattack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
      "[gain [initial-volume-dB [delay]]]\n"
      "\twhere {} means optional and repeatable and [] means optional.\n"
      "\tdB values are floating point or -inf'; times are in seconds.";
  const Case cases[] = {
      {{}, odd.c_str()},
      {{band, "1000"}, odd.c_str()},
      {{band, "2000", band, "1000", band}, "mcompand crossover frequencies must be in ascending order."},
      {{band, "1000", band, "0", band}, "mcompand crossover frequencies must be above 0 Hz"},
      {{band, "0", band}, "mcompand crossover frequencies must be above 0 Hz"},
      {{band, "-100", band}, "bad frequency in args to mcompand"},
      {{band, "1000x", band}, "bad frequency in args to mcompand"},
      {{band, "1k", band, "1k", band}, nullptr},
      {{"0,0 -60,-40 0 0 0.1", "1000", band}, "Using a compander delay within mcompand is currently not supported"},
      {{band, "1000", "0,0 -60,-40 0 0 0.01"}, "Using a compander delay within mcompand is currently not supported"},
      {{"0,0 -60,-40 0 0 -1", "1000", band}, "delay can't be less than 0 seconds"},
      {{"0,0 -60,-40 0 0 0", "1000", band}, nullptr},
      {{"0,0", "1000", band}, words.c_str()},
      {{"0,0 -60 0 0 0 0", "1000", band}, words.c_str()},
      {{"0,0,0 -60", "1000", band}, "compander: Odd number of attack & decay rate parameters"},
      {{"0,0 -60,3", "1000", band}, "transfer function values are relative to maximum volume so can't exceed 0dB"},
      {{" \t0,0\t -60 ", "1000", band}, nullptr},
  };
  for (const Case &c : cases) {
    ChainSetup setup;
    setup.input = {1, 2, 3};
    const ChainResult r = tultest::run_effect(setup, "mcompand", c.args);
    std::string all;
    for (const std::string &a : c.args) all += "'" + a + "' ";
    if (!c.message) {
      EXPECT_TRUE(r.added) << all << r.messages.all();
      continue;
    }
    EXPECT_EQ(r.getopts, TUL_EOF) << all;
    EXPECT_TRUE(r.messages.has(1, "mcompand", c.message)) << all << r.messages.all();
    EXPECT_EQ(r.messages.texts(1).size(), 1u) << all << r.messages.all();  // no usage text after it
  }
}

TEST(McompandArguments, StartRefusesWhatTheSignalCannotTake) {
  const std::string band = "0,0 -60,-40";
  // At or above half the rate.
  for (const char *f : {"24000", "30000"}) {
    const ChainResult r = run({1, 2}, 48000, 1, {band, f, band});
    EXPECT_EQ(r.getopts, TUL_SUCCESS);
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.messages.has(1, "mcompand",
                                "frequency must not exceed half the sample-rate (Nyquist rate)"))
        << f << r.messages.all();
  }
  // Attack/decay pairs for some channels but not all.
  const ChainResult r = run({1, 2, 3}, 48000, 3, {band, "1000", "0,0,0,0 -60,-40"});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.said(1, "2 attack/decay pairs for 3 channels")) << r.messages.all();
}

TEST(McompandPlot, OneScriptWithACurvePerBand) {
  const tul_plot_t saved = tul_get_effects_globals()->plot;
  tul_get_effects_globals()->plot = tul_plot_gnuplot;
  ChainResult r;
  const std::string text = tultest::capture_stdout(
      [&] { r = run({1, 2}, 48000, 1, {"0,0 -60,-40", "500", "0,0 -60,-50", "4k", "0,0 -30"}); });
  tul_get_effects_globals()->plot = saved;
  EXPECT_FALSE(r.added);
  EXPECT_NE(text.find("set title 'Tul effect: mcompand'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("plot '-' with lines, '-' with lines, '-' with lines\n"), std::string::npos);
  size_t blocks = 0, lines = 0;
  for (size_t i = 0; (i = text.find('\n', i)) != std::string::npos; ++i) ++lines;
  for (size_t i = 0; (i = text.find("\ne\n", i)) != std::string::npos; ++i) ++blocks;
  EXPECT_EQ(blocks, 3u);
  EXPECT_EQ(lines, 7 + 3 * 201 + 1u);
}

}  // namespace
