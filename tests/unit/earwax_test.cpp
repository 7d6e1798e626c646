// earwax through the chain engine: an impulse brings out the 64 coefficients, written here,
// alternately on the two channels.
#define TUL_MODULE "earwax_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

using tultest::ChainResult;

// The taps run over the interleaved stream, not over one channel. An impulse on the left at index
// 0 therefore puts the even taps on the left output and the odd ones on the right, and each output
// mixes values of both channels.
constexpr int filt[64] = {4,   -6,  4,  -11, -1, -5, 3,  3,   -2,  5,  -5,  0,  9,   1,  6,   3,
                          -4,  -1,  -5, -3,  -2, -5, -7, 1,   6,   -7, 30,  -29, 12, -3, -11, 4,
                          -3,  7,   -20, 23, 2,  0,  1,  -6,  -14, -5, 15,  -18, 6,  7,  15,  -10,
                          -14, 22,  -7, -2,  -4, 9,  6,  -12, 6,   -6, 0,   -11, 0,  -5, 4,   0};

ChainResult run(std::vector<tul_sample_t> input, double rate = 44100, unsigned channels = 2,
                double *mult = nullptr) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.rate = rate;
  s.channels = channels;
  s.mult = mult;
  s.want = [](const tul_signalinfo_t &in) { return in; };  // headroom passes on
  return tultest::run_effect(s, "earwax", {});
}

// The convolution of the interleaved stream with the coefficients, each value first divided
// by 64 (truncated), limited to the sample range.
std::vector<tul_sample_t> expected(const std::vector<tul_sample_t> &in, uint64_t &clips) {
  std::vector<tul_sample_t> out;
  clips = 0;
  for (size_t n = 0; n < in.size(); ++n) {
    long long sum = 0;
    // The division comes before the multiplication, so the remainder of each input is lost: -6500
    // / 64 is -101, and a tap of 4 gives -404, not -406. `k <= n` treats whatever precedes the
    // first sample as silence.
    for (size_t k = 0; k < 64 && k <= n; ++k) sum += (long long)(in[n - k] / 64) * filt[k];
    // Limiting is done once, on the finished sum held in 64 bits. Partial sums may leave the
    // sample range and come back without counting as a clip.
    if (sum > TUL_SAMPLE_MAX) sum = TUL_SAMPLE_MAX, ++clips;
    if (sum < TUL_SAMPLE_MIN) sum = TUL_SAMPLE_MIN, ++clips;
    out.push_back((tul_sample_t)sum);
  }
  return out;
}

TEST(Earwax, AStereoImpulseGivesItsSixtyFourTaps) {
  for (tul_sample_t v : {64 * 1000, -6500}) {
    std::vector<tul_sample_t> in(2 * 100, 0);
    in[0] = v;  // left channel, first frame
    const ChainResult r = run(in);
    ASSERT_TRUE(r.added) << r.messages.all();
    ASSERT_EQ(r.output.size(), in.size());
    // The input lasts 200 samples, so everything after the 64th output checks that the impulse has
    // left the filter completely.
    for (size_t n = 0; n < in.size(); ++n)
      EXPECT_EQ(r.output[n], n < 64 ? v / 64 * filt[n] : 0) << n;
  }
}

TEST(Earwax, NoiseAndClippingWithoutASignFlip) {
  std::vector<tul_sample_t> in;
  for (double v : tultest::random_values(2 * 2000, 1)) in.push_back((tul_sample_t)(v * 2147483647));
  // Full-scale values matching the signs of the coefficients add up far beyond full scale.
  for (int sign : {1, -1})
    for (int j = 0; j < 64; ++j)
      in.push_back(filt[63 - j] * sign >= 0 ? TUL_SAMPLE_MAX : TUL_SAMPLE_MIN);
  uint64_t clips;
  const auto want = expected(in, clips);
  const ChainResult r = run(in);
  EXPECT_EQ(r.output, want);
  EXPECT_EQ(r.clips, clips);
  // After 4000 noise samples, the value at 4000 + j has the sign of tap 63 - j. At index 4000 + 63
  // each tap meets its own value, no product is negative and the sum hits the upper limit. The
  // second run has all signs turned round and reaches the lower limit 64 samples later.
  EXPECT_EQ(r.output[4000 + 63], TUL_SAMPLE_MAX);
  EXPECT_EQ(r.output[4000 + 127], TUL_SAMPLE_MIN);
}

TEST(Earwax, HeadroomFallsBy4Point4DecibelsAndOnlyCdAudioIsTaken) {
  double mult = 0.5;
  const ChainResult r = run({0, 0}, 44100, 2, &mult);
  ASSERT_TRUE(r.added);
  // The factor is 10^(-4.4 / 20), the amplitude ratio for a loss of 4.4 dB, applied to the
  // headroom passed in.
  EXPECT_DOUBLE_EQ(r.after_mult, 0.5 * 0.6025595860743577);
  // Each pair breaks one condition: the first has the wrong rate, the other two the right rate
  // with one and with four channels.
  for (auto [rate, channels] : {std::pair{48000.0, 2u}, {44100.0, 1u}, {44100.0, 4u}}) {
    const ChainResult bad = run(std::vector<tul_sample_t>(channels, 0), rate, channels);
    EXPECT_FALSE(bad.added);
    EXPECT_TRUE(bad.messages.has(1, "earwax",
                                 "works only with stereo audio sampled at 44100Hz (i.e. CDDA)"));
  }
  tultest::ChainSetup s;
  s.input = {0, 0};
  s.rate = 44100;
  s.channels = 2;
  EXPECT_TRUE(tultest::run_effect(s, "earwax", {"1"}).messages.has(
      1, "earwax", "this effect takes no parameters"));
}

}  // namespace
