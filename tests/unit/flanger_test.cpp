// flanger through the chain engine and on its own. Expected outputs come from the input's
// history: the delayed value is the history interpolated at the swept delay (exact for a ramp
// with linear and a parabola with quadratic interpolation), with the sweep worked out here.
#define TUL_MODULE "flanger_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

using tultest::ChainResult;

// The input is taken by value and moved into the setup, so a caller can run the same vector again.
// Calls that leave out rate and channels run as 8000 Hz stereo.
ChainResult run(const std::vector<std::string> &args, std::vector<tul_sample_t> input,
                unsigned channels = 2, double rate = 8000) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.rate = rate;
  s.channels = channels;
  return tultest::run_effect(s, "flanger", args);
}

// The defaults equal what the effect reports for an empty argument list. The field order matters,
// because the tests fill this struct with positional braces.
struct Params {
  double delay = 0, depth = 2, regen = 0, width = 71, speed = 0.5;
  bool triangle = false;
  double phase = 25;
  bool quadratic = false;
};

// All eight arguments are spelled out in the order the effect parses them, so a run never leans on
// the effect's own defaults. std::to_string gives six decimals, enough for the settings used here.
std::vector<std::string> words(const Params &q) {
  return {std::to_string(q.delay), std::to_string(q.depth), std::to_string(q.regen),
          std::to_string(q.width), std::to_string(q.speed), q.triangle ? "triangle" : "sine",
          std::to_string(q.phase), q.quadratic ? "quadratic" : "linear"};
}

// The swept delay of channel c at frame n, in samples.
struct Sweep {
  Sweep(const Params &q, double rate) {
    // Rounds the longest delay to whole samples, with two more for the older neighbours that
    // interpolation reads. The default 0 + 2 ms at 8000 Hz gives 16 + 2 = 18, so the sweep's upper
    // bound, length - 2, is 16.
    length = (size_t)((q.delay + q.depth) / 1000 * rate + 0.5) + 2;
    // Frames in one sweep: 8000 Hz at 0.5 Hz gives 16000. It must not be zero, since at() takes a
    // remainder by it.
    n = (size_t)(rate / q.speed);
    for (double v : tultest::wave_period(q.triangle, n, std::floor(q.delay / 1000 * rate + 0.5),
                                         (double)(length - 2), 3 * M_PI / 2))
      table.push_back((float)v);
    phase = q.phase / 100;
  }
  // Each channel starts further into the same table. With n = 16000 and a phase of 25%, channel 1
  // begins at entry 4000 and channel 2 at 8000. A phase of 100% shifts by whole periods, so the
  // channels coincide again.
  double at(size_t frame, unsigned c) const {
    return table[(frame + (size_t)(c * (double)n * phase + 0.5)) % n];
  }
  size_t length, n;
  // Kept in single precision on purpose: the rounded value decides both the whole delay and the
  // fraction used in expected().
  std::vector<float> table;
  double phase;
};

// The output of channel c for the input x of that channel.
std::vector<double> expected(const Params &q, const std::vector<double> &x, unsigned c,
                             double rate) {
  const Sweep sweep(q, rate);
  const double w = q.width / 100, fb = q.regen / 100;
  // Without regeneration the two gains add up to 1: a width of 71% gives 0.585 and 0.415. Feedback
  // can raise the level in the line by up to 1 / (1 - |fb|) under linear interpolation, and the
  // last factor of mix takes that back.
  const double in_gain = 1 / (1 + w), mix = w / (1 + w) * (1 - std::fabs(fb));
  std::vector<double> line(x.size()), out;  // what was written at each frame
  double last = 0;
  // Frames before the start read as silence, so early output holds only the undelayed part until
  // the delay has filled.
  auto back = [&](long n) { return n >= 0 ? line[(size_t)n] : 0.0; };
  for (size_t n = 0; n < x.size(); ++n) {
    const double d = sweep.at(n, c), whole = std::floor(d), frac = d - whole;
    // The frame is written before it is read, so a delay of 0 returns the current input. The
    // feedback uses the delayed value of the previous frame, which is why last outlives the
    // iteration.
    line[n] = x[n] + last * fb;
    const long m = (long)n - (long)whole;
    // Here b is the step from the nearer sample to the next older one, so a + frac * b moves back
    // in time as the fraction grows.
    const double a = back(m), b = back(m - 1) - a;
    if (q.quadratic) {
      // The parabola runs through the samples at m, m - 1 and m - 2. For values 0, 1 and 4, b is 1
      // and c2 is 2, and a fraction of 0.5 gives 0.25, as t * t should.
      const double c2 = (back(m - 2) - a) / 2;
      last = a + frac * (2 * b - c2 + (c2 - b) * frac);
    } else {
      last = a + frac * b;
    }
    out.push_back(last * mix + x[n] * in_gain);
  }
  return out;
}

// The limits are tested before the cast, because converting a double outside the integer range is
// undefined. From 2147483647.5 upwards, rounding would already give 2147483648.
tul_sample_t round_clip(double d) {
  if (d >= 2147483647.5) return TUL_SAMPLE_MAX;
  if (d <= -2147483648.5) return TUL_SAMPLE_MIN;
  return (tul_sample_t)std::round(d);
}

// Takes one sample from each channel per frame. Every channel must be at least as long as the
// first, which sets the frame count.
std::vector<tul_sample_t> interleave(const std::vector<std::vector<double>> &chans) {
  std::vector<tul_sample_t> v;
  for (size_t i = 0; i < chans[0].size(); ++i)
    for (const auto &c : chans) v.push_back(round_clip(c[i]));
  return v;
}

// ---------------------------------------------------------------------------

TEST(Flanger, NoiseThroughEachSetting) {
  const Params cases[] = {
      {},
      {5, 10, 60, 100, 3, true, 50, true},
      {30, 1, -95, 40, 10, false, 0, false},
      {1, 3, 20, 71, 0.1, true, 100, true},
      {0, 0, 0, 71, 1, false, 25, false},  // no sweep at all
  };
  const unsigned channels = 3;
  const auto noise = tultest::random_values(channels * 6000, 11);
  std::vector<std::vector<double>> x(channels);
  // The model gets the same rounded integers as the effect, only split by channel, so input
  // rounding cannot add to the difference.
  for (size_t i = 0; i < noise.size(); ++i) x[i % channels].push_back(std::round(noise[i] * 1.2e9));
  std::vector<tul_sample_t> in;
  for (double v : noise) in.push_back((tul_sample_t)std::round(v * 1.2e9));
  for (const Params &q : cases) {
    const ChainResult r = run(words(q), in, channels, 44100);
    ASSERT_TRUE(r.added) << r.messages.all();
    std::vector<std::vector<double>> want;
    for (unsigned c = 0; c < channels; ++c) want.push_back(expected(q, x[c], c, 44100));
    const auto w = interleave(want);
    ASSERT_EQ(r.output.size(), w.size());
    size_t off = 0;
    // Differences are taken in double, where two samples of opposite sign cannot overflow. One
    // step of rounding is allowed, and counting the misses yields one failure per setting instead
    // of thousands.
    for (size_t i = 0; i < w.size(); ++i) off += std::abs((double)r.output[i] - w[i]) > 1;
    EXPECT_EQ(off, 0u) << words(q)[0] << " " << words(q)[2];
  }
}

TEST(Flanger, InterpolationIsExactForARampAndAParabola) {
  for (bool quadratic : {false, true}) {
    Params q;
    q.delay = 1, q.depth = 5, q.speed = 3, q.quadratic = quadratic;
    const Sweep sweep(q, 8000);
    std::vector<tul_sample_t> in;
    auto x = [&](double t) { return quadratic ? 2 * t * t : 1000 * t; };
    for (size_t n = 0; n < 2000; ++n)
      for (unsigned c = 0; c < 2; ++c) in.push_back((tul_sample_t)x((double)n));
    const ChainResult r = run(words(q), in);
    ASSERT_TRUE(r.added);
    const double in_gain = 1 / 1.71, mix = 0.71 / 1.71;
    // The first frames are skipped because their history reaches back before the signal. The
    // longest delay is 6 ms, or 48 samples at 8000 Hz, and interpolation reads at most two
    // further.
    for (size_t n = 100; n < 2000; ++n)
      for (unsigned c = 0; c < 2; ++c) {
        const double want = in_gain * x((double)n) + mix * x((double)n - sweep.at(n, c));
        ASSERT_NEAR(r.output[2 * n + c], want, 1.0) << n << " " << c << " q " << quadratic;
      }
  }
}

TEST(Flanger, NoWidthAndNoRegenerationIsBitIdentical) {
  std::vector<tul_sample_t> in = {TUL_SAMPLE_MAX, TUL_SAMPLE_MIN, 0, 1, -1};
  for (double v : tultest::random_values(4000, 2)) in.push_back((tul_sample_t)(v * 2147483647));
  for (unsigned channels : {1u, 3u}) {
    // Cuts a trailing partial frame, so the input divides evenly among the channels.
    const std::vector<tul_sample_t> input(in.begin(), in.end() - (long)(in.size() % channels));
    const ChainResult r = run({"0", "2", "0", "0"}, input, channels);
    ASSERT_TRUE(r.added);
    EXPECT_EQ(r.output, input);
    EXPECT_EQ(r.clips, 0u);
  }
}

TEST(Flanger, ClippedSamplesSaturateWithoutASignFlipAndAreCounted) {
  // Quadratic interpolation overshoots between full-scale samples.
  std::vector<tul_sample_t> in;
  // With two maxima followed by an older minimum, the parabola halfway between the maxima reaches
  // 1.25 of full scale. Mixed equally with a maximum at the input, that makes 1.125, which must
  // clip.
  for (int i = 0; i < 1000; ++i)
    for (tul_sample_t x : {TUL_SAMPLE_MAX, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN}) in.push_back(x);
  const Params q{0, 1, 0, 100, 10, false, 0, true};
  const ChainResult r = run(words(q), in, 1);
  ASSERT_TRUE(r.added);
  uint64_t clips = 0, off = 0;
  const auto want = expected(q, std::vector<double>(in.begin(), in.end()), 0, 8000);
  for (size_t i = 0; i < in.size(); ++i) {
    const double v = want[i];
    // Only values at least one whole step past the range must sit exactly on the limit. Nearer
    // ones may round either way, so they get the ordinary tolerance, and the clip count below may
    // differ by 2.
    if (v >= 2147483648.0 || v <= -2147483649.0) {
      ++clips;
      off += r.output[i] != (v > 0 ? TUL_SAMPLE_MAX : TUL_SAMPLE_MIN);
    } else {
      off += std::abs((double)r.output[i] - v) > 1;
    }
  }
  EXPECT_GT(clips, 100u);
  EXPECT_EQ(off, 0u);
  EXPECT_NEAR((double)r.clips, (double)clips, 2);
}

TEST(Flanger, ReportsItsParameters) {
  // The shorter lists show that numbers can be left out before a keyword: TRIANGLE after three
  // numbers keeps the default width and speed. A number in the place of the shape, as 60 here, is
  // read as the phase.
  struct Case {
    std::vector<std::string> args;
    const char *report;
  } cases[] = {
      {{},
       "parameters:\ndelay = 0ms\ndepth = 2ms\nregen = 0%\nwidth = 71%\nspeed = 0.5Hz\n"
       "shape = SINE\nphase = 25%\ninterp= LINEAR"},
      {{"0", "2", "0", "71", "0.5", "tri", "25", "quad"},
       "parameters:\ndelay = 0ms\ndepth = 2ms\nregen = 0%\nwidth = 71%\nspeed = 0.5Hz\n"
       "shape = TRIANGLE\nphase = 25%\ninterp= QUADRATIC"},
      {{"3", "1", "-10", "TRIANGLE", "Q"},
       "parameters:\ndelay = 3ms\ndepth = 1ms\nregen = -10%\nwidth = 71%\nspeed = 0.5Hz\n"
       "shape = TRIANGLE\nphase = 25%\ninterp= QUADRATIC"},
      {{"1", "2", "3", "4", "5", "60"},
       "parameters:\ndelay = 1ms\ndepth = 2ms\nregen = 3%\nwidth = 4%\nspeed = 5Hz\n"
       "shape = SINE\nphase = 60%\ninterp= LINEAR"},
  };
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, {1, 2});
    EXPECT_TRUE(r.added);
    EXPECT_TRUE(r.messages.has(3, "flanger", c.report)) << r.messages.all();
  }
}

TEST(Flanger, ArgumentAndChannelErrors) {
  struct Case {
    std::vector<std::string> args;
    // A range error is expected along with the usage, while a bad keyword or a surplus argument
    // gives the usage only. The nan case matters because it compares false with both bounds.
    const char *text;  // before the usage; null for the usage alone
  } cases[] = {
      {{"31"}, "parameter `delay_min' must be between 0 and 30"},
      {{"nan"}, "parameter `delay_min' must be between 0 and 30"},
      {{"0", "11"}, "parameter `delay_depth' must be between 0 and 10"},
      {{"0", "2", "-96"}, "parameter `feedback_gain' must be between -95 and 95"},
      {{"0", "2", "0", "101"}, "parameter `delay_gain' must be between 0 and 100"},
      {{"0", "2", "0", "71", "0.05"}, "parameter `speed' must be between 0.1 and 10"},
      {{"0", "2", "0", "71", "inf"}, "parameter `speed' must be between 0.1 and 10"},
      {{"0", "2", "0", "71", "1", "sine", "101"},
       "parameter `channel_phase' must be between 0 and 100"},
      {{"0", "2", "0", "71", "0.5", "sine", "25", "cubic"}, nullptr},
      {{"0", "2", "0", "71", "0.5", "sine", "25", "lin", "x"}, nullptr},
      {{"square"}, nullptr},
  };
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, {1, 2});
    EXPECT_FALSE(r.added);
    if (c.text) {
      EXPECT_TRUE(r.messages.has(1, "flanger", c.text)) << r.messages.all();
    }
    EXPECT_TRUE(r.messages.mentions("flanger: usage: [delay depth regen width speed shape "
                                    "phase interp]\n"))
        << r.messages.all();
  }
  // Twelve samples make whole frames for both counts, two of six channels and three of four, so
  // only the channel limit separates the runs.
  const ChainResult six = run({}, std::vector<tul_sample_t>(12, 0), 6);
  EXPECT_FALSE(six.added);
  EXPECT_TRUE(six.messages.has(1, "flanger", "Can not operate with more than 4 channels"));
  EXPECT_TRUE(run({}, std::vector<tul_sample_t>(12, 0), 4).added);
}

TEST(Flanger, UsageHasTwentyEightLines) {
  // The last line carries no newline, so 28 lines contain 27 of them.
  const char *usage = tul_find_effect("flanger")->usage;
  const std::string text = usage;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
  EXPECT_NE(text.find("\nspeed  0.1 10  0.5   sweeps per second (Hz) \n"), std::string::npos);
  EXPECT_EQ(text.substr(text.rfind('\n') + 1),
            "interp   --    lin   delay-line interpolation: linear|quadratic");
}

TEST(Flanger, StartsAgainWithTheSameParameters) {
  tul_effect_t *e = tul_create_effect(tul_find_effect("flanger"));
  const char *args[] = {"1", "3", "40", "60", "2", "tri", "50", "quad"};
  tultest::MessageCapture quiet;
  ASSERT_EQ(tul_effect_options(e, 8, const_cast<char *const *>(args)), TUL_SUCCESS);
  // No chain engine is involved here, so the signal description has to be filled in by hand before
  // start.
  e->in_signal = {8000, 2, 32, TUL_UNKNOWN_LEN, nullptr};
  e->out_signal = e->in_signal;
  std::vector<tul_sample_t> in;
  for (double v : tultest::random_values(2 * 3000, 4)) in.push_back((tul_sample_t)(v * 1e9));
  std::vector<tul_sample_t> first(in.size()), second(in.size());
  // A sweep lasts 4000 frames at 2 Hz, and each pass stops after 3000. A sweep position, delay
  // line or feedback value left over from the first pass would therefore change the second.
  for (auto *out : {&first, &second}) {
    ASSERT_EQ(e->handler.start(e), TUL_SUCCESS);
    size_t isamp = in.size(), osamp = out->size();
    e->handler.flow(e, in.data(), out->data(), &isamp, &osamp);
    EXPECT_EQ(osamp, in.size());
    e->handler.stop(e);
  }
  EXPECT_EQ(first, second);
  // The effect's own kill runs while its private data still exists; only then are that data and
  // the effect itself freed.
  e->handler.kill(e);
  tli_free(e->priv);
  tli_free(e);
}

}  // namespace
