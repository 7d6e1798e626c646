// rate on one-bit input (precision 1): its front stage replaces the leading half-band
// decimators by one composed filter and table look-ups. The oracle is the plain cascade: the
// same samples announced with precision 32 take today's path, and the two outputs may differ
// only by rounding (at most one step of the 32-bit output, and rarely).
#include "tul_i.h"

#include <gtest/gtest.h>

#include "library_environment.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "chain.h"

namespace {

TUL_TEST_LIBRARY_ENVIRONMENT();

using tultest::ChainResult;

constexpr double DSD64 = 2822400;

ChainResult resample(const std::vector<tul_sample_t> &input, unsigned channels, unsigned precision,
                     double out_rate, const std::vector<std::string> &args, size_t max_frames = 0,
                     size_t bufsiz = 0) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.rate = DSD64;
  setup.channels = channels;
  setup.precision = precision;
  setup.max_frames = max_frames;
  setup.bufsiz = bufsiz;
  setup.want = [=](const tul_signalinfo_t &) {
    return tul_signalinfo_t{out_rate, channels, 32, 0, nullptr};
  };
  return tultest::run_effect(setup, "rate", args);
}

// A first-order sigma-delta modulation of a tone per channel (c + 1 kHz) at half scale: every
// sample is +a or -a.
std::vector<tul_sample_t> one_bit(size_t frames, unsigned channels, tul_sample_t a = TUL_SAMPLE_MAX) {
  std::vector<tul_sample_t> v(frames * channels);
  for (unsigned c = 0; c < channels; ++c) {
    double acc = 0, y = 1;
    for (size_t i = 0; i < frames; ++i) {
      acc += .5 * std::sin(2 * M_PI * 1000. * (c + 1) * (double)i / DSD64) - y;
      y = acc >= 0 ? 1 : -1;
      v[i * channels + c] = y > 0 ? a : -a;
    }
  }
  return v;
}

// The largest difference between the outputs, and how many samples differ.
struct Difference {
  int64_t largest = 0;
  size_t count = 0;
};
Difference compare(const ChainResult &a, const ChainResult &b) {
  Difference d;
  EXPECT_EQ(a.output.size(), b.output.size());
  for (size_t i = 0; i < std::min(a.output.size(), b.output.size()); ++i) {
    const int64_t e = std::llabs((int64_t)a.output[i] - b.output[i]);
    d.largest = std::max(d.largest, e);
    d.count += e != 0;
  }
  return d;
}

void expect_as_cascade(const std::vector<tul_sample_t> &in, unsigned channels, double out_rate,
                       const std::vector<std::string> &args, const std::string &what) {
  const ChainResult onebit = resample(in, channels, 1, out_rate, args);
  const ChainResult cascade = resample(in, channels, 32, out_rate, args);
  ASSERT_TRUE(onebit.added && cascade.added) << onebit.messages.all();
  ASSERT_FALSE(cascade.messages.mentions("one-bit input")) << what;
  ASSERT_TRUE(onebit.messages.mentions("one-bit input")) << what << "\n" << onebit.messages.all();
  ASSERT_EQ(onebit.output.size(), (size_t)std::llround((double)in.size() * out_rate / DSD64)) << what;
  const Difference d = compare(onebit, cascade);
  EXPECT_LE(d.largest, 1) << what;
  EXPECT_LE(d.count, onebit.output.size() / 1000) << what;
}

// Two and three composed stages (the most the front stage takes), the filters of several
// qualities, one and two channels, and a level other than full scale.
TEST(RateOneBit, TwoLevelInputGivesTheCascadesOutput) {
  const struct {
    double out;
    std::vector<std::string> args;
    unsigned channels;
    tul_sample_t level;
  } cases[] = {
      {176400, {}, 2, TUL_SAMPLE_MAX},       // three half-band stages, then an FFT stage
      {352800, {}, 1, TUL_SAMPLE_MAX},       // two half-band stages
      {44100, {"-v"}, 1, TUL_SAMPLE_MAX},    // five half-band stages of a longer filter
      {88200, {"-m"}, 2, 1 << 28},           // a shorter filter; another level
      {176400, {"-M"}, 1, TUL_SAMPLE_MAX},   // minimum-phase FFT stage
  };
  for (const auto &c : cases) {
    const std::string what = "to " + std::to_string((int)c.out) + " Hz, " +
                             std::to_string(c.channels) + " channels";
    expect_as_cascade(one_bit(60000, c.channels, c.level), c.channels, c.out, c.args, what);
  }
  // Every sample the most negative value: the level 2^31, whose negation is not a sample.
  expect_as_cascade(std::vector<tul_sample_t>(30000, TUL_SAMPLE_MIN), 1, 176400, {}, "-2^31");
}

// A precision-1 stream may still carry other values (after an edit, or silence): windows
// holding them are filtered directly and must agree as well.
TEST(RateOneBit, WindowsThatAreNotTwoLevelGiveTheCascadesOutput) {
  std::vector<tul_sample_t> in = one_bit(50000, 1);
  for (size_t i = 10000; i < 10300; ++i) in[i] = 0;                        // a gap of silence
  for (size_t i = 20000; i < 21000; ++i) in[i] = (tul_sample_t)(i * 40503u);  // any values
  in[30001] = 12345;                                                        // a lone odd sample
  for (size_t i = 40000; i < 45000; ++i) in[i] /= 2;                        // another level
  expect_as_cascade(in, 1, 176400, {}, "mixed windows, 3 stages");
  expect_as_cascade(in, 1, 352800, {}, "mixed windows, 2 stages");
}

// The output depends on the input alone, not on how it arrives: one sample per flow call,
// odd buffer sizes and the default give the same samples, across every batch boundary.
TEST(RateOneBit, OutputDoesNotDependOnHowTheInputArrives) {
  std::vector<tul_sample_t> in = one_bit(12000, 2);
  for (size_t i = 9000; i < 9100; ++i) in[i] = 0;
  for (double out : {176400., 352800.}) {
    const ChainResult a = resample(in, 2, 1, out, {});
    const ChainResult single = resample(in, 2, 1, out, {}, 1);
    const ChainResult odd = resample(in, 2, 1, out, {}, 0, 34);
    const ChainResult cascade = resample(in, 2, 32, out, {}, 1);
    ASSERT_TRUE(a.added && single.added && odd.added && cascade.added) << a.messages.all();
    EXPECT_EQ(a.output.size(), 2 * (size_t)std::llround(12000 * out / DSD64));
    EXPECT_TRUE(a.output == single.output) << out;
    EXPECT_TRUE(a.output == odd.output) << out;
    EXPECT_LE(compare(a, cascade).largest, 1) << out;
  }
}

// Fewer input samples than the filter spans still give the cascade's (short) output.
TEST(RateOneBit, ShortInputs) {
  for (size_t frames : {0u, 1u, 8u, 100u, 239u, 1000u})
    expect_as_cascade(one_bit(frames, 1), 1, 176400, {}, std::to_string(frames) + " frames");
}

}  // namespace
