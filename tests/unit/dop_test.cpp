// dop through the chain engine: one-bit input of known bits becomes 24-bit words whose marker
// bytes alternate 0x05 and 0xFA above the sixteen bits of each channel in time order, in
// whatever pieces the input arrives; a last partial word ends in the idle pattern; the
// announced length is the length produced; and the refusals.
#define TUL_MODULE "dop_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain.h"
#include "dsd_bytes.h"

namespace {

using tultest::Bits;
using tultest::ChainResult;

constexpr double kDsdRate = 2822400;

ChainResult run(const Bits &bits, size_t max_frames = 0, double out_rate = kDsdRate / 16,
                unsigned precision = 1) {
  tultest::ChainSetup setup;
  setup.input = tultest::dsd_samples(bits);
  setup.rate = kDsdRate;
  setup.channels = (unsigned)bits.size();
  setup.precision = precision;
  setup.max_frames = max_frames;
  const unsigned ch = setup.channels;
  setup.want = [=](const tul_signalinfo_t &) {
    return tul_signalinfo_t{out_rate, ch, 24, TUL_UNKNOWN_LEN, nullptr};
  };
  return tultest::run_effect(setup, "dop");
}

// The words expected for the bits, computed bit by bit: marker, then bits 23 .. 8 the
// channel's instants in order; a last partial word filled from 0x696900.
std::vector<tul_sample_t> expected_words(const Bits &bits) {
  const size_t n = bits[0].size(), frames = (n + 15) / 16;
  std::vector<tul_sample_t> v;
  for (size_t f = 0; f < frames; ++f)
    for (const auto &ch : bits) {
      uint32_t w = (f % 2 ? 0xFAu : 0x05u) << 24;
      for (unsigned k = 0; k < 16; ++k) {
        const size_t t = f * 16 + k;
        const unsigned bit = t < n ? ch[t] : (0x696900u >> (23 - k)) & 1;
        w |= bit << (23 - k);
      }
      v.push_back((tul_sample_t)w);
    }
  return v;
}

TEST(Dop, MarkersAlternateAboveTheBitsInOrder) {
  const Bits bits = tultest::pattern_bits(2, 16 * 500);
  for (size_t max_frames : {0, 1, 7, 16, 33}) {
    const ChainResult r = run(bits, max_frames);
    ASSERT_TRUE(r.added) << r.messages.all();
    EXPECT_EQ(r.after.precision, 24u);
    EXPECT_EQ(r.after.rate, kDsdRate / 16);
    EXPECT_EQ(r.after.length, 2u * 500);
    ASSERT_EQ(r.output, expected_words(bits)) << "pieces of " << max_frames;
    for (size_t i = 0; i < r.output.size(); ++i) {
      EXPECT_EQ((uint32_t)r.output[i] >> 24, (i / 2) % 2 ? 0xFAu : 0x05u);
      EXPECT_EQ(r.output[i] & 0xFF, 0);
    }
  }
}

TEST(Dop, LastPartialWordEndsInTheIdlePatternAndIsAnnounced) {
  for (size_t n : {1, 5, 15, 17, 36}) {
    const Bits bits = tultest::pattern_bits(3, n, (uint32_t)n);
    const ChainResult r = run(bits, 4);
    ASSERT_TRUE(r.added);
    EXPECT_EQ(r.after.length, 3 * ((n + 15) / 16)) << n;
    EXPECT_EQ(r.output, expected_words(bits)) << n;
  }
}

TEST(Dop, Refusals) {
  const Bits bits = tultest::pattern_bits(2, 64);
  ChainResult r = run(bits, 0, 192000);
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.has(1, "dop", "incorrect output rate, should be 176.4k")) << r.messages.all();
  r = run(bits, 0, kDsdRate / 16, 16);
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.has(1, "dop", "1-bit input required")) << r.messages.all();
}

}  // namespace
