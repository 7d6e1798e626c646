// Writers whose headers count the samples in 32 bits, given more at close than that holds:
// each warns (writing the largest count, or 0 for "count the file") or fails, and none
// writes a wrapped count.

#define TUL_MODULE "header_lengths_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli.h"
#include "messages.h"
#include "riff.h"

namespace {

using tultest::be32;
using tultest::le32;

TEST(HeaderLengths, CountsPast32BitsWarnOrFailAndNeverWrap) {
  struct Case {
    const char *type;
    tul_encoding_t encoding;
    unsigned bits;
    bool fails;  // else it warns and keeps what it can
    const char *message;
    size_t offset;  // of a count field to check (with `bytes`) when it warns
    std::string bytes;
  };
  const Case cases[] = {
      {"sndt", TUL_ENCODING_UNSIGNED, 8, false, "do not fit the header's 32-bit count", 8, le32(0)},
      {"avr", TUL_ENCODING_SIGNED, 16, false, "do not fit the header's 32-bit length", 26, be32(0xFFFFFFFF)},
      {"htk", TUL_ENCODING_SIGNED, 16, false, "cannot fit actual length in header", 0, be32(0xFFFFFFFF)},
      {"aiff", TUL_ENCODING_SIGNED, 16, false, "file size too big for accurate AIFF header", 4, be32(0xFFFFFFFF)},
      {"maud", TUL_ENCODING_SIGNED, 16, false, "file size too big for accurate MAUD header", 4, be32(0xFFFFFFFF)},
      {"smp", TUL_ENCODING_SIGNED, 16, true, "too many samples for a SampleVision file", 0, ""},
      {"prc", TUL_ENCODING_ALAW, 8, true, "too long for a Psion Record file", 0, ""},
  };
  const uint64_t past = ((uint64_t)1 << 32) + 16;  // wraps to 16
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    tultest::TempDir dir;
    const std::string path = dir.file(std::string("big.") + c.type);
    const tul_signalinfo_t signal = {
        .rate = 8000, .channels = 1, .precision = c.bits, .length = 0, .mult = nullptr};
    const tul_encodinginfo_t encoding = {.encoding = c.encoding,
                                         .bits_per_sample = c.bits,
                                         .compression = HUGE_VAL,
                                         .reverse_bytes = TUL_OPTION_DEFAULT,
                                         .reverse_nibbles = TUL_OPTION_DEFAULT,
                                         .reverse_bits = TUL_OPTION_DEFAULT,
                                         .opposite_endian = false};
    tultest::MessageCapture cap;
    tul_format_t *ft = tul_open_write(path.c_str(), &signal, &encoding, c.type, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << cap.all();
    const std::vector<tul_sample_t> samples(16, 1 << 20);
    ASSERT_EQ(tul_write(ft, samples.data(), samples.size()), samples.size());
    ft->transferred = past;  // as if that many had been written
    const int rc = tul_close(ft);
    if (c.fails) {
      EXPECT_NE(rc, TUL_SUCCESS);
      EXPECT_TRUE(cap.said(1, c.message)) << cap.all();
    } else {
      EXPECT_EQ(rc, TUL_SUCCESS) << cap.all();
      EXPECT_TRUE(cap.said(2, c.message)) << cap.all();
      EXPECT_EQ(tultest::read_file(path).substr(c.offset, c.bytes.size()), c.bytes);
    }
  }
}

}  // namespace
