// The TX-16W handler: a hand-built file with its 12-bit packing, round trips at the three
// rates (odd and empty lengths too), and bad headers.
#define TUL_MODULE "txw_test"
#include "tul_i.h"

#include "cli.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a 32-byte header: 6 signature bytes and 26 more, with three of them set. Bytes 24 and 25
// stay zero, so the caller steers the rate through the code in byte 23 and through the high bits
// of byte 26.
std::string header(uint8_t rate_code, uint8_t atc2) {
  std::string h = "LM8953" + std::string(26, '\0');
  h[22] = (char)0xC9, h[23] = (char)rate_code, h[26] = (char)atc2;
  return h;
}

// Three bytes hold two samples. In 7f f0 80 the middle byte gives its high nibble to the first
// sample (0x7FF) and its low nibble to the second (0x800).
TEST(Txw, HandBuiltFileUnpacksTwelveBitPairs) {
  tultest::TempDir dir;
  const std::string path = dir.file("r.txw");
  // 0x7FF and 0x800 (largest and smallest), then 0x123 and 0xFED (-19).
  tultest::write_file(path, header(2, 0x10) + std::string("\x7f\xf0\x80\x12\x3d\xfe", 6));
  tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->filetype, "txw");
  EXPECT_EQ(r->signal.rate, 50000);
  // The count bytes in this header are zero, so 4 follows from the six data bytes: two groups of
  // three, two samples each.
  EXPECT_EQ(r->signal.length, 4u);
  EXPECT_EQ(r->signal.precision, 12u);
  tul_sample_t got[3], rest[3];
  // This read stops between the two samples of the second group, so the reader has to keep the
  // unpacked fourth one.
  ASSERT_EQ(tul_read(r, got, 3), 3u);  // the fourth waits for the next call
  ASSERT_EQ(tul_read(r, rest, 3), 1u);
  EXPECT_EQ(got[0], (tul_sample_t)(0x7FFu << 20));
  EXPECT_EQ(got[1], TUL_SAMPLE_MIN);
  EXPECT_EQ(got[2], 0x123 << 20);
  // Multiplied instead of shifted, because the value is negative.
  EXPECT_EQ(rest[0], -19 * (1 << 20));
  EXPECT_EQ(tul_close(r), TUL_SUCCESS);
  // A rate code out of range falls back on the rate marks of the attack length.
  tultest::write_file(path, header(9, 0xF6) + std::string(3, '\0'));
  r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_DOUBLE_EQ(r->signal.rate, 50000.0 / 3);
  EXPECT_EQ(tul_close(r), TUL_SUCCESS);
}

TEST(Txw, RoundTripsAtEachRate) {
  tultest::TempDir dir;
  const std::string path = dir.file("t.txw");
  // The order matters: the rate at index k must be stored as code k + 1 in byte 23.
  const double rates[] = {100000.0 / 3, 50000, 50000.0 / 3};
  for (int k = 0; k < 3; k++) {
    for (size_t n : {0, 7, 3000}) {
      std::vector<tul_sample_t> in(n);
      // The multiplier spreads the values over the whole range, and the mask keeps the top 12
      // bits, so storing 12 bits loses nothing. For i = 1 the sample is 0x9E300000.
      for (size_t i = 0; i < n; i++) in[i] = (tul_sample_t)(((uint32_t)(i * 2654435761u)) & 0xFFF00000u);
      tul_signalinfo_t sig{rates[k], 1, 16, 0, nullptr};
      tul_format_t *w = tul_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(tul_write(w, in.data(), n), n);
      EXPECT_EQ(tul_close(w), TUL_SUCCESS);
      const std::string bytes = tultest::read_file(path);
      // An odd count is rounded up to a whole pair: 7 samples take 4 pairs, 12 data bytes and a
      // 44-byte file, and the header counts 8.
      const size_t pairs = (n + 1) / 2;
      ASSERT_EQ(bytes.size(), 32 + 3 * pairs);
      EXPECT_EQ((uint8_t)bytes[23], k + 1);
      // The count has 17 bits. Only bit 0 of byte 26 belongs to it, so the other bits are masked
      // off.
      const unsigned count = (uint8_t)bytes[24] | (uint8_t)bytes[25] << 8 | ((uint8_t)bytes[26] & 1) << 16;
      EXPECT_EQ(count, 2 * pairs);

      tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
      ASSERT_NE(r, nullptr);
      EXPECT_DOUBLE_EQ(r->signal.rate, rates[k]);
      // Room for more than the padded count, so surplus samples from the reader would show in the
      // size check.
      std::vector<tul_sample_t> got(n + 4);
      got.resize(tul_read(r, got.data(), got.size()));
      ASSERT_EQ(got.size(), 2 * pairs);
      for (size_t i = 0; i < n; i++) EXPECT_EQ(got[i], in[i]) << i;
      if (n & 1) {
        EXPECT_EQ(got[n], 0);
      }
      EXPECT_EQ(tul_close(r), TUL_SUCCESS);
    }
  }
}

TEST(Txw, BadHeadersFailClearly) {
  tultest::TempDir dir;
  const std::string path = dir.file("b.txw");
  tultest::MessageCapture cap;
  // The first content ends inside the signature; the second has full header size but a wrong last
  // signature character.
  for (const std::string &c : {std::string("LM89"), std::string("LM8954") + std::string(26, '\0')}) {
    tultest::write_file(path, c);
    EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "txw"), nullptr);
  }
}

}  // namespace
