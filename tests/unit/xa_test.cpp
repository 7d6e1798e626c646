// The XA reader and its ADPCM: blocks decoded against values worked out here from the
// coding's rule, a hand-built stereo file, and bad headers.
#define TUL_MODULE "xa_test"
#include "tul_i.h"

#include "cli.h"
#include "messages.h"
#include "xa_adpcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string header(const char *id, uint32_t out_size, unsigned channels, uint32_t rate) {
  std::string h(24, '\0');
  memcpy(h.data(), id, 4);
  for (int i = 0; i < 4; i++) h[4 + i] = (char)(out_size >> 8 * i), h[12 + i] = (char)(rate >> 8 * i);
  h[8] = 1, h[10] = (char)channels, h[20] = (char)(15 * channels), h[22] = 16;
  return h;
}

TEST(XaAdpcm, BlocksFollowTheRule) {
  // Predictor 0, shift 0: each code is code * 4096; the largest codes saturate.
  uint8_t block[15] = {0x00, 0x12, 0x7f, 0x8f};
  tli_xa_state_t s{};
  int16_t out[28];
  tli_xa_decode_block(block, &s, out);
  EXPECT_EQ(out[0], 4096);
  EXPECT_EQ(out[1], 8192);
  EXPECT_EQ(out[2], 28672);
  EXPECT_EQ(out[3], -4096);
  EXPECT_EQ(out[4], -32768);
  EXPECT_EQ(out[5], -4096);
  EXPECT_EQ(out[6], 0);
  // Predictor 1 (240/256 of the last sample), shift 12: a code of 1 adds 1.
  uint8_t b2[15] = {0x1c, 0x10};
  tli_xa_state_t t{1000, 0};
  tli_xa_decode_block(b2, &t, out);
  EXPECT_EQ(out[0], (1 * 256 + 1000 * 240 + 0x80) >> 8);
  EXPECT_EQ(out[1], (out[0] * 240 + 0x80) >> 8);
  EXPECT_EQ(t.current, out[27]);
  EXPECT_EQ(t.previous, out[26]);
}

TEST(Xa, HandBuiltStereoFileReads) {
  tultest::TempDir dir;
  const std::string path = dir.file("r.xa");
  std::string blocks(30, '\0');
  blocks[1] = 0x10;   // left: 4096 then zeros
  blocks[16] = 0x70;  // right: 28672 then zeros
  // 56 frames announced, 28 in the file: the file caps the count.
  tultest::write_file(path, header("XAI\0", 56 * 4, 2, 22050) + blocks);
  tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->filetype, "xa");
  EXPECT_EQ(r->signal.rate, 22050);
  EXPECT_EQ(r->signal.channels, 2u);
  EXPECT_EQ(r->signal.length, 56u);
  std::vector<tul_sample_t> got(100);
  size_t n = tul_read(r, got.data(), 3);
  n += tul_read(r, got.data() + n, got.size() - n);
  ASSERT_EQ(n, 56u);
  EXPECT_EQ(got[0], tli_sample_from_16(4096));
  EXPECT_EQ(got[1], tli_sample_from_16(28672));
  EXPECT_EQ(got[2], 0);
  EXPECT_EQ(tul_close(r), TUL_SUCCESS);
}

TEST(Xa, BadHeadersFailAndWritingIsRefused) {
  tultest::TempDir dir;
  const std::string path = dir.file("b.xa");
  tultest::MessageCapture cap;
  for (const std::string &c : {std::string("XA\0\0", 4), header("XA\0\0", 100, 0, 8000),
                               header("XA\0\0", 100, 200, 8000), header("XA\0\0", 100, 1, 0)}) {
    tultest::write_file(path, c + std::string(15, '\0'));
    EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "xa"), nullptr);
  }
  tul_signalinfo_t sig{8000, 1, 16, 0, nullptr};
  EXPECT_EQ(tul_open_write(path.c_str(), &sig, nullptr, "xa", nullptr, nullptr), nullptr);
}

}  // namespace
