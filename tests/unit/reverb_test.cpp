// reverb through the chain engine: where the first echo of an impulse lands (the shortest comb
// filter's length after the pre-delay, scaled by the rate and the room), how the tail's length
// follows the reverberance, the dry and wet parts, the channel layouts, headroom, and the
// arguments.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "chain.h"

namespace {

using tultest::ChainResult;
using tultest::ChainSetup;

constexpr tul_sample_t kImpulse = 1 << 30;
// Filter lengths in samples at 44100 Hz.
constexpr double kCombs[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr double kAllpasses[4] = {225, 341, 441, 556};

ChainResult run(const std::vector<tul_sample_t> &input, double rate, unsigned channels,
                const std::vector<std::string> &args, double *mult = nullptr) {
  ChainSetup setup;
  setup.input = input;
  setup.rate = rate;
  setup.channels = channels;
  setup.mult = mult;
  return tultest::run_effect(setup, "reverb", args);
}

std::vector<tul_sample_t> impulse(size_t frames, unsigned channels = 1, unsigned on = 0) {
  std::vector<tul_sample_t> v(frames * channels, 0);
  v[on] = kImpulse;
  return v;
}

// Index of the first non-zero sample, or the size.
size_t first_nonzero(const std::vector<tul_sample_t> &v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return i;
}

TEST(Reverb, TheFirstEchoLandsAfterTheShortestCombFilter) {
  // The comb filters are 1116, 1188, ... samples long at 44100 Hz and 100 % room scale; the
  // second output's are 12 samples longer and shorter in turn (1128, 1176, ...): its shortest
  // is 1128. The all-pass filters pass their input at once. Lengths scale with the rate and
  // with 0.1 + 0.9 * room scale, rounded; the pre-delay comes on top.
  struct Case {
    double rate;
    std::vector<std::string> args;
    double scale, pre_delay_ms;
  };
  const Case cases[] = {
      {44100, {"-w"}, 1, 0},
      {48000, {"-w"}, 1, 0},
      {44100, {"-w", "50", "50", "50"}, 0.55, 0},
      {44100, {"--wet-only", "50", "50", "100", "100", "20"}, 1, 20},
      {22050, {"-w", "50", "50", "0", "100", "7"}, 0.1, 7},
  };
  for (const Case &c : cases) {
    const ChainResult r = run(impulse(6000), c.rate, 1, c.args);
    ASSERT_TRUE(r.added) << r.messages.all();
    ASSERT_EQ(r.after.channels, 2u);
    const double k = c.scale * c.rate / 44100;
    const size_t delay = (size_t)(c.pre_delay_ms / 1000 * c.rate + 0.5);
    const size_t first[2] = {delay + (size_t)(k * 1116 + 0.5), delay + (size_t)(k * 1128 + 0.5)};
    for (unsigned ch = 0; ch < 2; ++ch) {
      const std::vector<tul_sample_t> out = r.channel(ch, 2);
      const size_t at = first_nonzero(out);
      EXPECT_EQ(at, first[ch]) << c.rate << " " << c.args.size() << " channel " << ch;
      // The impulse times the wet gain, 0.015 at 0 dB.
      if (at < out.size()) {
        EXPECT_NEAR(out[at], kImpulse * 0.015, kImpulse * 0.015 * 1e-6);
      }
    }
  }
}

// The index after which the output stays below -60 dB of its peak.
size_t tail_end(const std::vector<tul_sample_t> &v) {
  double peak = 0;
  for (tul_sample_t s : v) peak = std::fmax(peak, std::fabs((double)s));
  size_t end = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (std::fabs((double)v[i]) > peak * 1e-3) end = i;
  return end;
}

TEST(Reverb, TheTailGrowsWithTheReverberanceAndTheOutputEndsWithTheInput) {
  const double rate = 8000;
  const std::vector<tul_sample_t> in = impulse(20 * 8000);
  size_t previous = 0;
  for (int reverberance : {0, 20, 40, 60, 80, 100}) {
    // Mono stays mono with no stereo depth.
    const ChainResult r = run(in, rate, 1, {"-w", std::to_string(reverberance), "50", "100", "0"});
    ASSERT_TRUE(r.added) << r.messages.all();
    ASSERT_EQ(r.after.channels, 1u);
    ASSERT_EQ(r.output.size(), in.size());
    const size_t end = tail_end(r.output);
    EXPECT_GT(end, previous) << reverberance;
    EXPECT_LT(end, in.size() - 1) << reverberance;  // the tail has ended within the input
    previous = end;
  }
}

TEST(Reverb, WetOnlyLeavesOutTheDrySignal) {
  std::vector<tul_sample_t> in(3000);
  for (size_t n = 0; n < in.size(); ++n) in[n] = (tul_sample_t)(3e8 * std::sin(0.01 * (double)n * n));
  const ChainResult both = run(in, 44100, 1, {"50", "50", "100", "0"});
  const ChainResult wet = run(in, 44100, 1, {"-w", "50", "50", "100", "0"});
  ASSERT_TRUE(both.added && wet.added);
  ASSERT_EQ(both.output.size(), in.size());
  ASSERT_EQ(wet.output.size(), in.size());
  for (size_t n = 0; n < in.size(); ++n) {
    // Before the first echo the wet part is silent and the dry signal passes (rounded to 24
    // bits); afterwards the difference is the dry signal.
    if (n < 1116) {
      EXPECT_EQ(wet.output[n], 0) << n;
    }
    EXPECT_NEAR((double)both.output[n] - wet.output[n], in[n], 256) << n;
  }
}

TEST(Reverb, AStereoPairIsCrossMixedAndOtherChannelsStayApart) {
  // An impulse on the left of a stereo pair: the right output reverberates too.
  const ChainResult pair = run(impulse(3000, 2, 0), 44100, 2, {"-w"});
  ASSERT_TRUE(pair.added);
  EXPECT_LT(first_nonzero(pair.channel(1, 2)), 3000u);
  // Without stereo depth each channel is its own.
  const ChainResult apart = run(impulse(3000, 2, 0), 44100, 2, {"-w", "50", "50", "100", "0"});
  ASSERT_TRUE(apart.added);
  EXPECT_EQ(first_nonzero(apart.channel(1, 2)), 3000u);
  EXPECT_EQ(first_nonzero(apart.channel(0, 2)), 1116u);
  // Six channels: no stereo depth, a warning, and channel by channel.
  const ChainResult six = run(impulse(3000, 6, 3), 44100, 6, {"-w"});
  ASSERT_TRUE(six.added);
  EXPECT_EQ(six.after.channels, 6u);
  EXPECT_TRUE(six.messages.has(2, "reverb", "stereo-depth not applicable with >2 channels"));
  EXPECT_EQ(six.messages.count(2, "stereo-depth not applicable with >2 channels"), 1u);
  for (unsigned c = 0; c < 6; ++c)
    EXPECT_EQ(first_nonzero(six.channel(c, 6)), c == 3 ? 1116u : 3000u) << c;
}

TEST(Reverb, MonoBecomingStereoDeclaresItsLength) {
  const std::vector<tul_sample_t> in = impulse(5000);
  const ChainResult r = run(in, 44100, 1, {});
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.after.channels, 2u);
  EXPECT_EQ(r.after.length, 2 * in.size());
  EXPECT_EQ(r.output.size(), 2 * in.size());
}

TEST(Reverb, VeryLowRatesStillHaveFilters) {
  for (double rate : {1., 10., 100.}) {
    const ChainResult r = run(impulse(300), rate, 1, {"-w", "50", "50", "0"});
    ASSERT_TRUE(r.added) << rate;
    EXPECT_EQ(r.output.size(), 600u) << rate;
  }
}

TEST(Reverb, AHugeRateIsRefused) {
  const ChainResult r = run(impulse(10), 1e12, 1, {});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.said(1, "needs delay lines too long for reverb")) << r.messages.all();
}

TEST(Reverb, HeadroomMakesRoomForTheWetPart) {
  struct Case {
    std::vector<std::string> args;
    double divisor;
  };
  for (const Case &c : {Case{{}, 3}, Case{{"-w"}, 2}, Case{{"50", "50", "100", "100", "0", "6"}, 1 + 2 * std::pow(10, 0.3)},
                        Case{{"50", "50", "100", "100", "0", "-6"}, 3}}) {
    double mult = 1;
    const ChainResult r = run(impulse(100), 44100, 1, c.args, &mult);
    ASSERT_TRUE(r.added);
    EXPECT_DOUBLE_EQ(mult, 1 / c.divisor) << c.args.size();
  }
}

TEST(Reverb, ArgumentsOutOfRangeAreNamed) {
  struct Case {
    std::vector<std::string> args;
    const char *message;  // nullptr: a usage failure alone, "": accepted
  };
  const Case cases[] = {
      {{"101"}, "parameter `reverberance' must be between 0 and 100"},
      {{"1e"}, "parameter `reverberance' must be between 0 and 100"},
      {{"50", "-1"}, "parameter `hf_damping' must be between 0 and 100"},
      {{"50", "50", "100.5"}, "parameter `room_scale' must be between 0 and 100"},
      {{"50", "50", "50", "nan"}, "parameter `stereo_depth' must be between 0 and 100"},
      {{"50", "50", "50", "50", "501"}, "parameter `pre_delay_ms' must be between 0 and 500"},
      {{"50", "50", "50", "50", "50", "11"}, "parameter `wet_gain_dB' must be between -10 and 10"},
      {{"50", "x"}, nullptr},
      {{"50", "50", "50", "50", "50", "0", "1"}, nullptr},
      {{"50", "-w"}, nullptr},
      {{"-w", "-w"}, nullptr},
      {{"--wet-only", "0", "100", "0", "0", "500", "-10"}, ""},
  };
  for (const Case &c : cases) {
    const ChainResult r = run({1, 2}, 44100, 1, c.args);
    std::string all;
    for (const std::string &a : c.args) all += a + " ";
    if (c.message && !*c.message) {
      EXPECT_TRUE(r.added) << all << r.messages.all();
      continue;
    }
    EXPECT_EQ(r.getopts, TUL_EOF) << all;
    EXPECT_TRUE(r.messages.said(1, "usage: [-w|--wet-only]")) << all << r.messages.all();
    if (c.message) {
      EXPECT_TRUE(r.messages.has(1, "reverb", c.message)) << all << r.messages.all();
    }
  }
}

// The network one sample at a time, as the effect is described: eight damped combs summed from
// the last to the first, then four all-passes from the last to the first, in single precision.
// The effect works on blocks of samples and on several filters at once; it must give exactly
// these samples, whatever the block sizes and wherever the rings wrap.
struct Filter {
  std::vector<float> ring;
  size_t pos = 0;
  float state = 0;
  float &slot() { return ring[pos]; }
  void step() { pos = pos ? pos - 1 : ring.size() - 1; }
};

struct Network {
  Filter comb[8], allpass[4];
  float feedback, damping, gain;
  float run(float x) {
    float sum = 0;
    for (int k = 7; k >= 0; --k) {
      Filter &f = comb[k];
      const float o = f.slot();
      f.state = o + (f.state - o) * damping;
      f.slot() = x + f.state * feedback;
      f.step();
      sum += o;
    }
    float y = sum;
    for (int k = 3; k >= 0; --k) {
      Filter &f = allpass[k];
      const float o = f.slot();
      f.slot() = y + o * .5f;
      f.step();
      y = o - y;
    }
    return y * gain;
  }
};

tul_sample_t to_sample(float out) {
  const double v = (double)out * 2147483648.;
  if (v >= 2147483648.) return INT32_MAX;
  return v >= -2147483648. ? (tul_sample_t)v : INT32_MIN;
}

// reverb [-w] reverberance hf-damping room-scale stereo-depth pre-delay wet-gain, by hand.
std::vector<tul_sample_t> reference(const std::vector<tul_sample_t> &in, double rate,
                                    unsigned channels, bool wet_only, const double (&a)[6]) {
  const double r = rate / 44100, scale = a[2] / 100 * .9 + .1;
  const double depth = channels > 2 ? 0 : a[3] / 100;
  const unsigned outs = depth ? 2 : 1;                        // networks per input channel
  const unsigned out_channels = channels == 1 ? outs : channels;
  const size_t frames = in.size() / channels;
  const size_t delay = (size_t)(a[4] / 1000 * rate + .5);
  auto size = [](double n) { return std::max<size_t>((size_t)(n + .5), 1); };
  // wet[c][j]: the wet signal of input channel c through network j.
  std::vector<std::vector<std::vector<float>>> wet(channels);
  std::vector<std::vector<float>> dry(channels);
  for (unsigned c = 0; c < channels; ++c) {
    std::vector<float> queue(delay, 0.f);
    for (size_t i = 0; i < frames; ++i) {
      const tul_sample_t s = in[i * channels + c];
      queue.push_back(s >= 2147483584 ? 1.f : (float)((s + 64) & ~127) * (1.f / 2147483648.f));
    }
    dry[c].assign(queue.begin() + (ptrdiff_t)delay, queue.end());
    for (unsigned j = 0; j < outs; ++j) {
      Network n;
      n.feedback = (float)(1 - std::exp((a[0] + 10.032068246767198) / -28.126641406272842));
      n.damping = (float)(a[1] / 100 * .3 + .2);
      n.gain = (float)(std::pow(10, a[5] / 20) * .015);
      const double offset = j * depth;
      for (int k = 0; k < 8; ++k)
        n.comb[k].ring.assign(size(scale * r * (kCombs[k] + 12 * (k % 2 ? -offset : offset))), 0.f);
      for (int k = 0; k < 4; ++k)
        n.allpass[k].ring.assign(size(r * (kAllpasses[k] + 12 * (k % 2 ? -offset : offset))), 0.f);
      std::vector<float> w(frames);
      for (size_t i = 0; i < frames; ++i) w[i] = n.run(queue[i]);
      wet[c].push_back(std::move(w));
    }
  }
  const float dry_part = wet_only ? 0.f : 1.f;
  std::vector<tul_sample_t> out(frames * out_channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned w = 0; w < out_channels; ++w) {
      float v;
      if (channels == 2 && outs == 2)  // a stereo pair: cross-mixed
        v = dry_part * dry[w][i] + .5f * (wet[0][w][i] + wet[1][w][i]);
      else if (channels == 1)
        v = dry_part * dry[0][i] + wet[0][w][i];
      else
        v = dry_part * dry[w][i] + wet[w][0][i];
      out[i * out_channels + w] = to_sample(v);
    }
  return out;
}

TEST(Reverb, BlocksAndFiltersSideBySideGiveTheSamplesOfOneAtATime) {
  struct Case {
    double rate;
    unsigned channels;
    bool wet_only;
    double args[6];
  };
  const Case cases[] = {
      {44100, 1, false, {50, 50, 100, 100, 0, 0}},  // mono becoming stereo
      {44100, 1, true, {80, 20, 30, 0, 0, 5}},      // mono
      {44100, 2, false, {50, 50, 100, 100, 0, 0}},  // a stereo pair
      {48000, 2, true, {100, 0, 100, 37, 13, 10}},
      {44100, 2, false, {20, 90, 0, 0, 0, -3}},  // two channels apart
      {44100, 3, false, {60, 40, 70, 100, 2, 0}},
      {400, 2, false, {50, 50, 100, 100, 0, 0}},  // all-passes shorter than four samples
      {100, 2, false, {50, 50, 100, 100, 0, 0}},  // combs too
      {100, 1, true, {50, 50, 100, 100, 0, 0}},
  };
  // Noise that clips on the way in now and then, on every channel differently.
  const size_t frames = 6000;
  std::vector<tul_sample_t> in(frames * 3);
  uint32_t seed = 1;
  for (tul_sample_t &s : in) {
    seed = seed * 1664525u + 1013904223u;
    s = (seed >> 8) % 97 == 0 ? INT32_MAX : (tul_sample_t)(seed ^ (seed >> 16));
  }
  for (const Case &c : cases) {
    const std::vector<tul_sample_t> input(in.begin(), in.begin() + (ptrdiff_t)(frames * c.channels));
    std::vector<std::string> args;
    std::string words;
    if (c.wet_only) args.push_back("-w");
    for (double v : c.args) args.push_back(std::to_string(v));
    for (const std::string &a : args) words += " " + a;
    const std::vector<tul_sample_t> want = reference(input, c.rate, c.channels, c.wet_only, c.args);
    // Blocks of the library's size, and of odd sizes.
    for (size_t bufsiz : {size_t{0}, size_t{998}, size_t{37}}) {
      ChainSetup setup;
      setup.input = input;
      setup.rate = c.rate;
      setup.channels = c.channels;
      setup.bufsiz = bufsiz;
      setup.max_frames = bufsiz ? 333 : 0;
      const ChainResult r = tultest::run_effect(setup, "reverb", args);
      ASSERT_TRUE(r.added) << r.messages.all();
      ASSERT_EQ(r.output.size(), want.size());
      size_t differ = 0;
      for (size_t i = 0; i < want.size(); ++i) differ += r.output[i] != want[i];
      EXPECT_EQ(differ, 0u) << c.rate << " Hz, " << c.channels << " channels, reverb" << words
                            << ", buffer " << bufsiz;
    }
  }
}

}  // namespace
