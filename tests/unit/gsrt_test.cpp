// The Grandstream ring tone handler: a hand-built file, round trips in both codings with the
// header's length and check value, an empty output, and bad headers.
#define TUL_MODULE "gsrt_test"
#include "tul_i.h"

#include "cli.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Adds the bytes as big-endian 16-bit words, modulo 65536; an odd last byte counts as a high byte.
// 01 02 FF gives 0x0102 + 0xFF00 = 0x10002, so 2. A file whose check value is right sums to 0.
unsigned word_sum(const std::string &b) {
  unsigned sum = 0;
  for (size_t i = 0; i < b.size(); i++) sum += (i & 1) ? (uint8_t)b[i] : (unsigned)(uint8_t)b[i] << 8;
  return sum & 0xffff;
}

// Each byte goes through uint8_t first, since a signed char of 0x80 or more would spread its sign
// over the higher bits. The caller must make sure that four bytes exist at `at`.
uint32_t be32(const std::string &b, size_t at) {
  return (uint32_t)(uint8_t)b[at] << 24 | (uint32_t)(uint8_t)b[at + 1] << 16 |
         (uint32_t)(uint8_t)b[at + 2] << 8 | (uint8_t)b[at + 3];
}

// `words` counts 16-bit words including the 256 of this header, so 258 announces 4 data bytes.
// Byte 35 holds the coding: 0 for u-law, 8 for A-law. No check value is filled in.
std::string header(uint32_t words, unsigned code) {
  std::string h(512, '\0');
  h[0] = (char)(words >> 24), h[1] = (char)(words >> 16), h[2] = (char)(words >> 8), h[3] = (char)words;
  // Nine bytes, to take the terminating null along.
  memcpy(h.data() + 16, "ring.bin", 9);
  h[35] = (char)code;
  return h;
}

TEST(Gsrt, HandBuiltFileReadsAsItsCoding) {
  tultest::TempDir dir;
  const std::string path = dir.file("r.bin");
  // u-law 0x80 is the largest positive code, 0x00 the largest negative, 0xFF silence.
  tultest::write_file(path, header(258, 0) + std::string("\x80\x00\xff\xff", 4));
  // No type is passed and the name ends in .bin, so the filetype check also covers how the handler
  // is chosen.
  tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->filetype, "gsrt");
  EXPECT_EQ(r->signal.rate, 8000);
  EXPECT_EQ(r->signal.channels, 1u);
  EXPECT_EQ(r->signal.length, 4u);
  EXPECT_EQ(r->encoding.encoding, TUL_ENCODING_ULAW);
  tul_sample_t got[8];
  ASSERT_EQ(tul_read(r, got, 8), 4u);
  EXPECT_EQ(got[0], tli_sample_from_16(32124));
  EXPECT_EQ(got[1], tli_sample_from_16(-32124));
  EXPECT_EQ(got[2], 0);
  EXPECT_EQ(tul_close(r), TUL_SUCCESS);
}

TEST(Gsrt, RoundTripsWithLengthAndCheckValue) {
  tultest::TempDir dir;
  const std::string path = dir.file("t.gsrt");
  for (tul_encoding_t e : {TUL_ENCODING_ULAW, TUL_ENCODING_ALAW}) {
    // Zero leaves a bare header, and the odd lengths need a pad byte to fill the last word.
    for (size_t n : {0, 1, 1001}) {
      std::vector<tul_sample_t> in(n);
      // The unsigned subtraction wraps and the cast brings the negative value back: i = 1 gives 97
      // - 10000 = -9903.
      for (size_t i = 0; i < n; i++) in[i] = tli_sample_from_16((int16_t)(i * 97 % 20000 - 10000));
      tul_signalinfo_t sig{8000, 1, 16, 0, nullptr};
      tul_encodinginfo_t enc{};
      tul_init_encodinginfo(&enc);
      enc.encoding = e;
      enc.bits_per_sample = 8;
      tul_format_t *w = tul_open_write(path.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(tul_write(w, in.data(), n), n);
      EXPECT_EQ(tul_close(w), TUL_SUCCESS);
      const std::string bytes = tultest::read_file(path);
      // For 1001 samples this is 512 + 1002 = 1514 bytes, so the length field must say 757 words.
      ASSERT_EQ(bytes.size(), 512 + n + (n & 1)) << e << " " << n;
      EXPECT_EQ(be32(bytes, 0), bytes.size() / 2);
      EXPECT_EQ(word_sum(bytes), 0u);
      EXPECT_EQ((uint8_t)bytes[35], e == TUL_ENCODING_ALAW ? 8 : 0);

      tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->encoding.encoding, e);
      // The spare room would reveal a reader that delivers more than the padded length.
      std::vector<tul_sample_t> got(n + 4);
      const size_t m = tul_read(r, got.data(), got.size());
      EXPECT_EQ(m, n + (n & 1));
      // Both codings are lossy, with coarser steps for louder samples, hence a margin at 16 bits.
      for (size_t i = 0; i < n; i++)
        EXPECT_NEAR((double)(got[i] >> 16), (double)(in[i] >> 16), 700) << i;
      if (n & 1) {
        // A-law has no code for exact zero; its smallest values are 8 and -8.
        EXPECT_LE(std::abs(got[n] >> 16), 8) << e << ": silence pads the odd byte";
      }
      EXPECT_EQ(tul_close(r), TUL_SUCCESS);
    }
  }
}

TEST(Gsrt, BadHeadersFailClearly) {
  tultest::TempDir dir;
  const std::string path = dir.file("b.gsrt");
  tultest::MessageCapture cap;
  struct Case {
    std::string bytes;
    const char *why;
  } cases[] = {
      {std::string(100, '\0'), "short"},
      {header(256, 18), "G.729 data"},
      {header(256, 99), "unknown coding"},
  };
  for (const Case &c : cases) {
    tultest::write_file(path, c.bytes);
    // Naming the type makes the handler itself refuse the file.
    EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "gsrt"), nullptr) << c.why;
  }
  // A length past the end of the file is capped by it.
  tultest::write_file(path, header(0xFFFFFFFF, 8) + "ab");
  // Two bytes follow the header, so two samples remain.
  tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->signal.length, 2u);
  EXPECT_EQ(tul_close(r), TUL_SUCCESS);
}

}  // namespace
