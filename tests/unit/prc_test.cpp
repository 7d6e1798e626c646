// The Psion Record handler: a hand-built A-law file, round trips in A-law and IMA ADPCM with
// the header's counts (an empty output too), and bad headers.
#define TUL_MODULE "prc_test"
#include "tul_i.h"

#include "cli.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Writes v at offset at with its lowest byte first, overwriting bytes in place, so s must already
// reach at + 4.
void le32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = (char)(v >> 8 * i);
}
// The inverse of le32. Each char goes through uint8_t first, since a negative char would otherwise
// widen with its upper bits set and spoil the bytes above it.
uint32_t get_le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= (uint32_t)(uint8_t)s[at + i] << 8 * i;
  return v;
}

// Builds the 45 header bytes only; callers append the audio. The counts are taken as given and not
// checked against each other or the audio, which lets the bad-header test pass false ones.
std::string header(uint32_t samples, unsigned coding, uint32_t bytes) {
  std::string h(45, '\0');
  le32(h, 0, 0x10000037), le32(h, 4, 0x1000006D), le32(h, 8, 0x1000007E);
  // The UID check word is left at zero: readers only warn about it.
  le32(h, 12, 0x00000000);
  // The name's length, 10, sits above the two low bits: 10 << 2 | 2 is 42. The ten characters then
  // fill offsets 17 to 26, right up to the sample count at 27.
  h[16] = (char)(10 << 2 | 2);
  memcpy(h.data() + 17, "Record.app", 10);
  le32(h, 27, samples);
  h[31] = (char)(coding & 0xff), h[32] = (char)(coding >> 8);
  le32(h, 41, bytes);
  return h;
}

TEST(Prc, HandBuiltAlawFileReads) {
  tultest::TempDir dir;
  const std::string path = dir.file("r.prc");
  tultest::write_file(path, header(3, 0x0100, 3) + std::string("\xd5\x55\xaa", 3));
  tultest::MessageCapture cap;  // the check word left at zero is only warned about
  tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->filetype, "prc");
  EXPECT_EQ(r->signal.rate, 8000);
  EXPECT_EQ(r->signal.length, 3u);
  EXPECT_EQ(r->encoding.encoding, TUL_ENCODING_ALAW);
  // Room for one sample more than the file holds, so a read past the third would show in the
  // returned count.
  tul_sample_t got[4];
  ASSERT_EQ(tul_read(r, got, 4), 3u);
  EXPECT_EQ(got[0], tli_sample_from_16(tli_alaw2linear16[0xd5]));
  EXPECT_EQ(got[2], tli_sample_from_16(tli_alaw2linear16[0xaa]));
  EXPECT_EQ(tul_close(r), TUL_SUCCESS);
  EXPECT_EQ(cap.count(2, "`" + path + "': EPOC UID check word is wrong"), 1u);
}

TEST(Prc, RoundTripsBothCodingsWithHeaderCounts) {
  tultest::TempDir dir;
  const std::string path = dir.file("t.prc");
  for (tul_encoding_t e : {TUL_ENCODING_ALAW, TUL_ENCODING_IMA_ADPCM}) {
    // An odd count leaves the last ADPCM byte half used: 801 samples take (801 + 1) / 2 = 401
    // bytes, making a file of 446.
    for (size_t n : {0, 801}) {
      std::vector<tul_sample_t> in(n);
      for (size_t i = 0; i < n; i++)
        in[i] = (tul_sample_t)(0.3 * 2147483647.0 * std::sin(2 * M_PI * 440 * (double)i / 8000));
      // The length is announced as 0 even when 801 samples follow, so the header counts checked
      // below must come from what was written.
      tul_signalinfo_t sig{8000, 1, 16, 0, nullptr};
      tul_encodinginfo_t enc{};
      tul_init_encodinginfo(&enc);
      enc.encoding = e;
      enc.bits_per_sample = e == TUL_ENCODING_ALAW ? 8 : 4;
      tul_format_t *w = tul_open_write(path.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(tul_write(w, in.data(), n), n);
      EXPECT_EQ(tul_close(w), TUL_SUCCESS);
      const std::string bytes = tultest::read_file(path);
      const size_t data = e == TUL_ENCODING_ALAW ? n : (n + 1) / 2;
      ASSERT_EQ(bytes.size(), 45 + data);
      // The explicit length 8 keeps the zero bytes; without it the string would end after the
      // first byte.
      EXPECT_EQ(bytes.substr(0, 8), std::string("\x37\x00\x00\x10\x6d\x00\x00\x10", 8));
      EXPECT_EQ(get_le32(bytes, 27), n);
      EXPECT_EQ(get_le32(bytes, 41), data);

      tultest::MessageCapture cap;
      tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(cap.texts(2).empty()) << "a file of ours gets no warning";
      EXPECT_EQ(r->encoding.encoding, e);
      EXPECT_EQ(r->signal.length, n);
      std::vector<tul_sample_t> got(n + 4);
      got.resize(tul_read(r, got.data(), got.size()));
      ASSERT_GE(got.size(), n);
      double err = 0, sig2 = 0;
      for (size_t i = 0; i < n; i++) {
        const double d = (got[i] >> 16) - (in[i] >> 16);
        err += d * d, sig2 += (double)(in[i] >> 16) * (in[i] >> 16);
      }
      // With no samples the ratio is 0 / 0, a NaN that fails any comparison. The 30 dB limit
      // allows error energy of one thousandth of the signal's.
      if (n) {
        EXPECT_GT(10 * std::log10(sig2 / err), e == TUL_ENCODING_ALAW ? 30 : 15) << e;
      }
      EXPECT_EQ(tul_close(r), TUL_SUCCESS);
    }
  }
}

TEST(Prc, BadHeadersFailClearly) {
  tultest::TempDir dir;
  const std::string path = dir.file("b.prc");
  tultest::MessageCapture cap;
  std::string no_app = header(1, 0x0100, 1) + "x";
  no_app[17] = 'r';
  const std::string cases[] = {std::string(20, '\0'), header(1, 0x0200, 1) + "x", no_app,
                               std::string("\x37\x00\x00\x10\x6d\x00\x00\x10", 8)};
  for (const std::string &c : cases) {
    tultest::write_file(path, c);
    // Naming the type sends even the file of zeros to this handler.
    EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "prc"), nullptr);
  }
  // Counts past the end of the file are capped by it.
  tultest::write_file(path, header(0xFFFFFFFF, 0x0F00, 0xFFFFFFFF) + "ab");
  tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  // Two data bytes at four bits a sample give 4.
  EXPECT_EQ(r->signal.length, 4u);
  EXPECT_EQ(tul_close(r), TUL_SUCCESS);
}

}  // namespace
