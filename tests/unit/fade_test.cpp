// fade through the chain engine: curves computed here from their definitions, sample by
// sample, on constant and ramp signals; stop positions, padding, overlaps and refusals.
#define TUL_MODULE "fade_test"
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "chain.h"
#include "tul_i.h"

namespace {

using tultest::ChainResult;

constexpr double kRate = 8000;
constexpr tul_sample_t kDc = 1 << 30;

// The gain curves as defined: x = 0 silent, x = 1 full level.
double curve(char type, double x) {
  switch (type) {
    case 't':
      return x;
    case 'q':
      return std::sin(x * std::numbers::pi / 2);
    case 'h':
      return (1 - std::cos(x * std::numbers::pi)) / 2;
    case 'l':
      return std::pow(0.1, 5 * (1 - x));
    case 'p':
      return 1 - (1 - x) * (1 - x);
  }
  return NAN;
}

struct Input {
  uint64_t frames;
  unsigned channels = 1;
  bool ramp = false;  // frame k holds k + 1 (+ 100000 per channel), else the constant kDc
  bool known = true;
  size_t max_frames = 0;
};

std::vector<tul_sample_t> make(const Input &in) {
  std::vector<tul_sample_t> v;
  for (uint64_t k = 0; k < in.frames; ++k)
    for (unsigned c = 0; c < in.channels; ++c)
      v.push_back(in.ramp ? static_cast<tul_sample_t>(k + 1 + c * 100000) : kDc);
  return v;
}

ChainResult run(const Input &in, const std::vector<std::string> &args) {
  tultest::ChainSetup setup;
  setup.input = make(in);
  setup.rate = kRate;
  setup.channels = in.channels;
  if (!in.known) setup.length = TUL_UNKNOWN_LEN;
  setup.max_frames = in.max_frames;
  return tultest::run_effect(setup, "fade", args);
}

// What a fade of `type` gives on `input` (one channel): fade-in over [0, in_stop), fade-out
// over [out_start, out_stop), the output ending at out_stop (0: the input's end), padded.
std::vector<tul_sample_t> faded(const std::vector<tul_sample_t> &input, char type, uint64_t in_stop,
                                uint64_t out_start, uint64_t out_stop) {
  if (!out_stop) out_stop = out_start = input.size();
  std::vector<tul_sample_t> v;
  for (uint64_t t = 0; t < out_stop; ++t) {
    const double s = t < input.size() ? input[t] : 0;
    double g = 1;
    if (t < in_stop)
      g = curve(type, static_cast<double>(t) / static_cast<double>(in_stop));
    else if (t >= out_start)
      g = curve(type,
                static_cast<double>(out_stop - t) / static_cast<double>(out_stop - out_start));
    v.push_back(static_cast<tul_sample_t>(std::trunc(s * g)));
  }
  return v;
}

// A linear fade-in over 1 s, a fade-out from second 8 to 10, and exactly 10 s out; each in
// whole blocks and in blocks of 7 frames.
TEST(Fade, LinearInAndOutOnDcHasExactLengthAndRamps) {
  for (size_t max_frames : {size_t{0}, size_t{7}}) {
    const Input in{.frames = 12 * 8000, .max_frames = max_frames};
    const ChainResult r = run(in, {"t", "1", "10", "2"});
    ASSERT_EQ(r.add, TUL_SUCCESS);
    ASSERT_TRUE(r.in_chain);
    EXPECT_EQ(r.after.length, 80000u);
    ASSERT_EQ(r.output.size(), 80000u);
    EXPECT_EQ(r.output, faded(make(in), 't', 8000, 64000, 80000));
    // The ramp values themselves: the gain is t / 8000 in, (80000 - t) / 16000 out.
    EXPECT_EQ(r.output[0], 0);
    EXPECT_EQ(r.output[1], kDc / 8000);
    EXPECT_EQ(r.output[4000], kDc / 2);
    EXPECT_EQ(r.output[8000], kDc);
    EXPECT_EQ(r.output[63999], kDc);
    EXPECT_EQ(r.output[64000], kDc);
    EXPECT_EQ(r.output[72000], kDc / 2);
    EXPECT_EQ(r.output[79999], kDc / 16000);
    EXPECT_EQ(r.messages.count_from("fade", 2), 0u);
  }
}

TEST(Fade, ShortInputIsPaddedWithSilenceAndWarnsOnce) {
  const Input in{.frames = 9 * 8000, .max_frames = 1000};
  const ChainResult r = run(in, {"t", "1", "10", "2"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 80000u);
  EXPECT_EQ(r.output, faded(make(in), 't', 8000, 64000, 80000));
  EXPECT_EQ(r.messages.count(2, "End time past end of audio. Padding with silence"), 1u);
}

// Every curve over a whole one-second fade-in: the first sample has g(0) (0, or 10^-5 for the
// logarithmic curve) and the middle one g(1/2).
TEST(Fade, FiveCurvesSampleBySample) {
  const struct {
    char type;
    double first, middle;
  } cases[] = {
      {'t', 0, 0.5},  {'q', 0, std::sin(std::numbers::pi / 4)},
      {'h', 0, 0.5},  {'l', 1e-5, std::pow(10, -2.5)},
      {'p', 0, 0.75},
  };
  const Input in{.frames = 2 * 8000};
  for (const auto &c : cases) {
    const ChainResult r = run(in, {std::string(1, c.type), "1"});
    ASSERT_EQ(r.add, TUL_SUCCESS) << c.type;
    EXPECT_EQ(r.after.length, in.frames) << c.type;
    EXPECT_EQ(r.output, faded(make(in), c.type, 8000, 0, 0)) << c.type;
    ASSERT_EQ(r.output.size(), in.frames);
    EXPECT_NEAR(r.output[0], kDc * c.first, 1) << c.type;
    EXPECT_NEAR(r.output[4000], kDc * c.middle, 1) << c.type;
    EXPECT_EQ(r.output[8000], kDc) << c.type;
  }
}

TEST(Fade, DefaultCurveIsLogarithmicAndTheRestPasses) {
  const Input in{.frames = 5 * 8000, .ramp = true};
  const ChainResult r = run(in, {"3"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, in.frames);
  EXPECT_EQ(r.output, faded(make(in), 'l', 24000, 0, 0));
}

// A stop position with no fade-out keeps exactly the audio before it, channels intact.
TEST(Fade, ZeroFadeWithStopKeepsExactlyTheStart) {
  for (size_t max_frames : {size_t{0}, size_t{7}}) {
    const Input in{.frames = 12 * 8000, .channels = 2, .ramp = true, .max_frames = max_frames};
    const ChainResult r = run(in, {"0", "5"});
    ASSERT_EQ(r.add, TUL_SUCCESS);
    ASSERT_TRUE(r.in_chain);
    EXPECT_EQ(r.flow, TUL_EOF);  // fade needs no input after the stop position
    EXPECT_EQ(r.after.length, 2u * 40000);
    const std::vector<tul_sample_t> all = make(in);
    EXPECT_EQ(r.output, std::vector<tul_sample_t>(all.begin(), all.begin() + 2 * 40000));
  }
}

// Stereo fades scale both channels of a frame by the same gain.
TEST(Fade, ChannelsShareTheGain) {
  const Input in{.frames = 3000, .channels = 2, .ramp = true, .max_frames = 7};
  const ChainResult r = run(in, {"h", "1000s", "2500s", "500s"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 2u * 2500);
  const std::vector<tul_sample_t> all = make(in);
  std::vector<tul_sample_t> left, right;
  for (size_t k = 0; k < 3000; ++k) {
    left.push_back(all[2 * k]);
    right.push_back(all[2 * k + 1]);
  }
  EXPECT_EQ(r.channel(0, 2), faded(left, 'h', 1000, 2000, 2500));
  EXPECT_EQ(r.channel(1, 2), faded(right, 'h', 1000, 2000, 2500));
}

TEST(Fade, StopAtTheEndOfTheAudio) {
  const Input in{.frames = 4000, .ramp = true};
  const ChainResult r = run(in, {"q", "500s", "0", "1000s"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 4000u);
  EXPECT_EQ(r.output, faded(make(in), 'q', 500, 3000, 4000));
  // "-0" is the end too; the fade-out length defaults to the fade-in's.
  const ChainResult e = run(in, {"q", "500s", "-0"});
  ASSERT_EQ(e.add, TUL_SUCCESS);
  EXPECT_EQ(e.output, faded(make(in), 'q', 500, 3500, 4000));
}

TEST(Fade, NothingToDoIsLeftOut) {
  const Input in{.frames = 1000};
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"h", "0", "0"}, std::vector<std::string>{"0"}}) {
    const ChainResult r = run(in, args);
    ASSERT_EQ(r.add, TUL_SUCCESS) << args.size();
    EXPECT_FALSE(r.in_chain) << args.size();
    EXPECT_TRUE(r.messages.has(3, "fade", "has no effect in this configuration"));
    EXPECT_EQ(r.output, make(in));
  }
}

// The fade-in may end one sample after the fade-out starts (it loses that sample); two fail.
TEST(Fade, OverlapOfOneSampleIsAcceptedTwoFail) {
  const Input in{.frames = 3000, .ramp = true};
  const ChainResult ok = run(in, {"t", "1001s", "2000s", "1000s"});
  ASSERT_EQ(ok.add, TUL_SUCCESS);
  EXPECT_EQ(ok.output, faded(make(in), 't', 1000, 1000, 2000));
  const ChainResult bad = run(in, {"t", "1002s", "2000s", "1000s"});
  EXPECT_EQ(bad.add, TUL_EOF);
  EXPECT_TRUE(bad.messages.has(1, "fade", "fade-out overlaps fade-in"));
}

// A fade-out longer than the audio before its stop position starts at the beginning, and
// still meets the overlap check instead of being dropped.
TEST(Fade, FadeOutLongerThanItsStopStartsAtZero) {
  const Input in{.frames = 3000, .ramp = true};
  const ChainResult r = run(in, {"t", "0", "1000s", "3000s"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 1000u);
  EXPECT_EQ(r.output, faded(make(in), 't', 0, 0, 1000));
  EXPECT_EQ(r.output[0], 1);    // sample 1 at full level
  EXPECT_EQ(r.output[999], 1);  // sample 1000 at gain 1/1000

  const ChainResult overlap = run(in, {"t", "500s", "1000s", "3000s"});
  EXPECT_EQ(overlap.add, TUL_EOF);
  EXPECT_TRUE(overlap.messages.has(1, "fade", "fade-out overlaps fade-in"));
  // The fade-out length defaults to the fade-in's, which is longer than the stop.
  const ChainResult dflt = run(in, {"t", "2000s", "1000s"});
  EXPECT_EQ(dflt.add, TUL_EOF);
  EXPECT_TRUE(dflt.messages.has(1, "fade", "fade-out overlaps fade-in"));
}

TEST(Fade, UnknownLength) {
  const Input in{.frames = 3000, .ramp = true, .known = false};
  // A stop position from the start needs no length; the output length is then known.
  const ChainResult r = run(in, {"t", "100s", "2000s"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 2000u);
  EXPECT_EQ(r.output, faded(make(in), 't', 100, 1900, 2000));

  const ChainResult end = run(in, {"1", "0"});
  EXPECT_EQ(end.add, TUL_EOF);
  EXPECT_TRUE(
      end.messages.has(1, "fade", "cannot fade out: audio length is neither known nor given"));
  for (const char *stop : {"-0", "-1"}) {
    const ChainResult rel = run(in, {"1", stop});
    EXPECT_EQ(rel.add, TUL_EOF) << stop;
    EXPECT_TRUE(rel.messages.has(1, "fade", "audio length is unknown")) << stop;
  }
  // Without a stop position nothing depends on the length.
  const ChainResult in_only = run(in, {"p", "100s"});
  ASSERT_EQ(in_only.add, TUL_SUCCESS);
  EXPECT_EQ(in_only.output, faded(make(in), 'p', 100, 0, 0));
}

TEST(Fade, BadArgumentsGiveTheUsage) {
  const Input in{.frames = 100};
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{},
                                             {"q"},
                                             {"1", "2", "3", "4"},
                                             {"t", "1", "2", "3", "4"},
                                             {"x"},
                                             {"1x"},
                                             {"1", "2y"},
                                             {"1", "2", "3z"},
                                             {"1e3"}}) {
    const ChainResult r = run(in, args);
    EXPECT_EQ(r.getopts, TUL_EOF) << args.size();
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().text.rfind("usage: ", 0), 0u) << r.messages.all();
  }
}

}  // namespace
