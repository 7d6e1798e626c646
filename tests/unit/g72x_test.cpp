// The G.72x block codec: codes made by the telephony library's standard encoder, packed least
// significant bit first (interleaved by channel, one coder per channel), decode to exactly what
// the library's decoder makes of each channel's codes; a short last block yields its whole
// frames; a reset starts the decoders afresh; sizes other than 3, 4 and 5 bits are refused.
#include <cmath>

#define TUL_MODULE "g72x_test"
#include "tul_i.h"

#include "byte_stream.h"
#include "g72x.h"

#include <gtest/gtest.h>
#include <spandsp/telephony.h>
#include <spandsp/g726.h>

#include <string>
#include <vector>

namespace {

using tultest::Stream;

std::vector<int16_t> tone(size_t frames, unsigned channel) {
  std::vector<int16_t> v(frames);
  for (size_t i = 0; i < frames; i++)
    v[i] = (int16_t)std::lround(9000 * std::sin(0.031 * (double)i * (channel + 1)) +
                                2000 * std::sin(0.4 * (double)i + channel));
  return v;
}

// One channel through the library: its codes (one a byte) and what its decoder makes of them.
struct Coded {
  std::vector<uint8_t> codes;
  std::vector<int16_t> decoded;
};

Coded code(const std::vector<int16_t> &pcm, unsigned bits) {
  Coded c;
  c.codes.resize(pcm.size());
  c.decoded.resize(pcm.size());
  g726_state_t *enc = g726_init(nullptr, (int)bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
  g726_state_t *dec = g726_init(nullptr, (int)bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
  g726_encode(enc, c.codes.data(), pcm.data(), (int)pcm.size());
  g726_decode(dec, c.decoded.data(), c.codes.data(), (int)c.codes.size());
  g726_free(enc);
  g726_free(dec);
  return c;
}

// Codes packed least significant bit first, each new code above the bits already held.
std::string pack(const std::vector<uint8_t> &codes, unsigned bits) {
  std::string out;
  uint32_t held = 0;
  unsigned n = 0;
  for (uint8_t c : codes) {
    held |= (uint32_t)c << n;
    n += bits;
    while (n >= 8) {
      out += (char)(held & 0xFF);
      held >>= 8;
      n -= 8;
    }
  }
  if (n) out += (char)held;
  return out;
}

std::vector<tul_sample_t> decode_all(Stream &s, tli_block_codec_t &c, size_t chunk) {
  std::vector<tul_sample_t> out, buf(chunk);
  tli_block_status_t status;
  size_t n;
  while ((n = tli_block_read(&s.ft, &c, buf.data(), buf.size(), &status)) > 0)
    out.insert(out.end(), buf.begin(), buf.begin() + (long)n);
  return out;
}

TEST(G72x, StandardCodesDecodeAsTheLibraryDecodesEachChannel) {
  for (unsigned bits : {3u, 4u, 5u})
    for (unsigned channels : {1u, 2u, 3u}) {
      // Not a multiple of a block, nor (for three channels) of eight codes.
      const size_t frames = 5000 + channels;
      std::vector<Coded> coded;
      for (unsigned ch = 0; ch < channels; ch++) coded.push_back(code(tone(frames, ch), bits));
      std::vector<uint8_t> interleaved;
      for (size_t f = 0; f < frames; f++)
        for (unsigned ch = 0; ch < channels; ch++) interleaved.push_back(coded[ch].codes[f]);

      const std::string bytes = pack(interleaved, bits);
      Stream s = Stream::file(bytes);
      tli_block_codec_t c{};
      ASSERT_EQ(tli_g72x_block_start(&s.ft, &c, "test", channels, bits), TUL_SUCCESS);
      std::vector<tul_sample_t> got = decode_all(s, c, 777);
      // The padding of the last byte may hold a whole code more; only whole frames come out.
      ASSERT_EQ(got.size(), bytes.size() * 8 / bits / channels * channels)
          << bits << " bits, " << channels << " channels";
      ASSERT_GE(got.size(), frames * channels);
      for (size_t f = 0; f < frames; f++)
        for (unsigned ch = 0; ch < channels; ch++)
          ASSERT_EQ(got[f * channels + ch], tli_sample_from_16(coded[ch].decoded[f]))
              << bits << " bits, " << channels << " channels, frame " << f << " channel " << ch;

      // A reset from the first byte gives the same samples again.
      rewind(s.ft.file);
      ASSERT_EQ(tli_block_reset(&s.ft, &c), TUL_SUCCESS);
      EXPECT_EQ(decode_all(s, c, 4096), got);
      tli_block_stop(&c);
    }
}

TEST(G72x, AShortLastBlockYieldsItsWholeFrames) {
  // Five 3-bit stereo codes in two bytes: two whole frames, a lone code dropped.
  Coded left = code(tone(3, 0), 3), right = code(tone(3, 1), 3);
  std::vector<uint8_t> codes = {left.codes[0], right.codes[0], left.codes[1], right.codes[1],
                                left.codes[2]};
  Stream s = Stream::file(pack(codes, 3));
  tli_block_codec_t c{};
  ASSERT_EQ(tli_g72x_block_start(&s.ft, &c, "test", 2, 3), TUL_SUCCESS);
  std::vector<tul_sample_t> got = decode_all(s, c, 100);
  EXPECT_EQ(got, (std::vector<tul_sample_t>{
                     tli_sample_from_16(left.decoded[0]), tli_sample_from_16(right.decoded[0]),
                     tli_sample_from_16(left.decoded[1]), tli_sample_from_16(right.decoded[1])}));
  tli_block_stop(&c);
}

TEST(G72x, OtherSizesAndChannelCountsAreRefused) {
  struct {
    unsigned channels, bits;
  } cases[] = {{1, 2}, {1, 6}, {0, 4}, {TLI_MAX_CHANNELS + 1, 4}};
  for (const auto &k : cases) {
    Stream s = Stream::file();
    tli_block_codec_t c{};
    EXPECT_EQ(tli_g72x_block_start(&s.ft, &c, "test", k.channels, k.bits), TUL_E_INVAL);
    EXPECT_STREQ(s.ft.error_text, ("no G.72x decoder for " + std::to_string(k.bits) +
                                   "-bit codes in " + std::to_string(k.channels) + " channels")
                                      .c_str());
    EXPECT_EQ(c.ops, nullptr);
  }
}

}  // namespace
