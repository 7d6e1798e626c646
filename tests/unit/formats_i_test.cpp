// Byte-level stream I/O: buffers and single values in both byte orders, 24-bit packing,
// bit/nibble reversal, text, skipping, seeking on files and pipes, push-back, error records.
#define TUL_MODULE "formats_i_test"
#include "tul_i.h"

#include "byte_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tultest::Stream;

// The length travels with the string, so zero bytes inside the data count both as file contents
// and in comparisons.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back((char)b);
  return s;
}

TEST(Buffers, ShortReadDropsTrailingPartialItem) {
  auto s = Stream::file(bytes({1, 2, 3, 4, 5}));
  s.little_endian();
  uint16_t w[4] = {};
  // Five bytes hold two whole 16-bit items and one odd byte. The call counts items, so it returns
  // 2, while the odd byte is consumed too and moves the offset to 5.
  EXPECT_EQ(tli_read_w_buf(&s.ft, w, 4), 2u);
  EXPECT_EQ(s.ft.byte_offset, 5u);
  EXPECT_EQ(w[0], 0x0201);
  EXPECT_EQ(w[1], 0x0403);
  EXPECT_EQ(s.ft.error_code, 0);  // buffer reads record nothing at end of file
}

TEST(Buffers, MultiByteReadsInBothOrders) {
  const std::string data = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  {
    auto s = Stream::file(data);
    s.big_endian();
    uint32_t dw[2];
    ASSERT_EQ(tli_read_dw_buf(&s.ft, dw, 2), 2u);
    EXPECT_EQ(dw[0], 0x01020304u);
    EXPECT_EQ(dw[1], 0x05060708u);
  }
  {
    auto s = Stream::file(data);
    s.little_endian();
    uint64_t qw;
    ASSERT_EQ(tli_readqw(&s.ft, &qw), TUL_SUCCESS);
    EXPECT_EQ(qw, 0x0807060504030201ull);
  }
  {
    auto s = Stream::file(data);
    s.big_endian();
    uint64_t qw;
    ASSERT_EQ(tli_read_qw_buf(&s.ft, &qw, 1), 1u);
    EXPECT_EQ(qw, 0x0102030405060708ull);
  }
  {
    // 1.5f is 0x3FC00000; -2.0 as a double is 0xC000000000000000.
    auto s = Stream::file(bytes({0x3F, 0xC0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0}));
    s.big_endian();
    float f;
    double d;
    // The twelve bytes are a 4-byte float followed at once by an 8-byte double, so the final
    // offset of 12 checks both widths.
    ASSERT_EQ(tli_readf(&s.ft, &f), TUL_SUCCESS);
    ASSERT_EQ(tli_readdf(&s.ft, &d), TUL_SUCCESS);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -2.0);
    EXPECT_EQ(s.ft.byte_offset, 12u);
  }
}

TEST(Buffers, WritesSwapIntoScratchAndLeaveCallerBufferAlone) {
  auto s = Stream::file();
  s.big_endian();
  const uint16_t w[2] = {0x0102, 0x0304};
  const uint32_t dw[1] = {0x05060708};
  const uint64_t qw[1] = {0x090A0B0C0D0E0F10ull};
  const float f[1] = {1.5f};
  const double df[1] = {-2.0};
  EXPECT_EQ(tli_write_w_buf(&s.ft, w, 2), 2u);
  EXPECT_EQ(tli_write_dw_buf(&s.ft, dw, 1), 1u);
  EXPECT_EQ(tli_write_qw_buf(&s.ft, qw, 1), 1u);
  EXPECT_EQ(tli_write_f_buf(&s.ft, f, 1), 1u);
  EXPECT_EQ(tli_write_df_buf(&s.ft, df, 1), 1u);
  EXPECT_EQ(s.contents(), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x3F, 0xC0, 0,
                                 0, 0xC0, 0, 0, 0, 0, 0, 0, 0}));
  // The offset counts bytes although each call returns items: 2 x 2 + 4 + 8 + 4 + 8 = 28.
  EXPECT_EQ(s.ft.byte_offset, 28u);
  // Swapping in place would show here, with w[0] turned into 0x0201.
  EXPECT_EQ(w[0], 0x0102);
  EXPECT_EQ(dw[0], 0x05060708u);
  EXPECT_EQ(qw[0], 0x090A0B0C0D0E0F10ull);
}

TEST(Buffers, LargeSwappedWriteCrossesScratchChunks) {
  auto s = Stream::file();
  s.big_endian();
  std::vector<uint16_t> w(5000);
  // The largest value is 4999 x 7 + 1 = 34994, which fits 16 bits, so all items differ and a lost,
  // repeated or shifted chunk breaks the comparison.
  for (size_t i = 0; i < w.size(); ++i) w[i] = (uint16_t)(i * 7 + 1);
  ASSERT_EQ(tli_write_w_buf(&s.ft, w.data(), w.size()), w.size());
  // C requires a repositioning call between writing and reading the same stream. This one moves
  // only the FILE and leaves byte_offset as it was.
  rewind(s.ft.file);
  std::vector<uint16_t> back(w.size());
  ASSERT_EQ(tli_read_w_buf(&s.ft, back.data(), back.size()), back.size());
  EXPECT_EQ(back, w);
  // First item big-endian on disk.
  EXPECT_EQ(s.contents().substr(0, 2), bytes({0x00, 0x01}));
}

TEST(Buffers, TwentyFourBitFollowsTheFileOrder) {
  struct Case {
    std::string in;
    bool big;
    uint32_t value;
  } cases[] = {
      {bytes({1, 2, 3}), false, 0x030201},
      {bytes({1, 2, 3}), true, 0x010203},
      {bytes({0xFF, 0xFF, 0xFF}), false, 0x00FFFFFF},  // not sign-extended
      {bytes({0x80, 0, 0}), true, 0x800000},
  };
  // Each case runs both ways: reading `in` must give the value, and writing the value must give
  // `in` back.
  for (const Case &c : cases) {
    auto s = Stream::file(c.in);
    c.big ? s.big_endian() : s.little_endian();
    uint32_t v = 0;
    ASSERT_EQ(tli_read3(&s.ft, &v), TUL_SUCCESS);
    EXPECT_EQ(v, c.value);

    auto w = Stream::file();
    c.big ? w.big_endian() : w.little_endian();
    ASSERT_EQ(tli_write3(&w.ft, c.value | 0xAB000000u), TUL_SUCCESS);  // top byte ignored
    EXPECT_EQ(w.contents(), c.in);
  }
  // A long buffer crosses the internal chunk size; a trailing partial item is dropped.
  std::string data;
  // Each item carries its own index below a fixed 0x12. Item 300 (0x012C) is stored as 2C 01 12
  // and reads as 0x12012C.
  for (int i = 0; i < 3000; ++i) data += bytes({i & 0xFF, (i >> 8) & 0xFF, 0x12});
  data += bytes({9, 9});
  auto s = Stream::file(data);
  s.little_endian();
  // One slot more than there are whole items makes the read run into the two leftover bytes, which
  // are consumed as well: 3000 x 3 + 2 = 9002.
  std::vector<uint32_t> v(3001);
  ASSERT_EQ(tli_read_3_buf(&s.ft, v.data(), v.size()), 3000u);
  EXPECT_EQ(s.ft.byte_offset, 9002u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(v[i], 0x120000u | (uint32_t)i) << i;
}

TEST(Buffers, BitAndNibbleReversalOfBytes) {
  // 0xC4 is 1100 0100. Reversing its bits gives 0010 0011, or 0x23, and exchanging the halves of
  // that gives 0x32, so both options together reverse the bits within each nibble.
  struct Case {
    bool bits, nibbles;
    uint8_t in, out;
  } cases[] = {
      {true, true, 0x01, 0x08}, {true, false, 0x01, 0x80}, {false, true, 0x01, 0x10},
      {false, false, 0x01, 0x01}, {true, false, 0xC4, 0x23}, {true, true, 0xC4, 0x32},
  };
  for (const Case &c : cases) {
    auto s = Stream::file(std::string(1, (char)c.in));
    s.ft.encoding.reverse_bits = c.bits ? TUL_OPTION_YES : TUL_OPTION_NO;
    s.ft.encoding.reverse_nibbles = c.nibbles ? TUL_OPTION_YES : TUL_OPTION_NO;
    uint8_t b = 0;
    ASSERT_EQ(tli_read_b_buf(&s.ft, &b, 1), 1u);
    EXPECT_EQ(b, c.out);

    auto w = Stream::file();
    // The writer takes over the reader's options. Each transformation undoes itself, so writing
    // `out` must restore `in`.
    w.ft.encoding = s.ft.encoding;
    const uint8_t src = c.out;
    ASSERT_EQ(tli_write_b_buf(&w.ft, &src, 1), 1u);
    EXPECT_EQ(w.contents(), std::string(1, (char)c.in));
    EXPECT_EQ(src, c.out);
  }
  // The table is checked against a plain computation that moves bit b to bit 7 - b; entry 1 must
  // be 0x80.
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    ASSERT_EQ(tli_cswap[i], r);
  }
  // Byte swapping never applies to single bytes.
  auto s = Stream::file(bytes({0x12}));
  s.big_endian();
  uint8_t b;
  ASSERT_EQ(tli_readb(&s.ft, &b), TUL_SUCCESS);
  EXPECT_EQ(b, 0x12);
}

TEST(SingleValues, PrematureEofIsRecorded) {
  auto s = Stream::file(bytes({1, 2, 3}));
  uint32_t dw;
  // Three of the four bytes exist. Unlike a buffer read, a single-value read records the shortage
  // as an error, yet the bytes it consumed still count in the offset.
  EXPECT_EQ(tli_readdw(&s.ft, &dw), TUL_EOF);
  EXPECT_STREQ(s.ft.error_text, "premature EOF");
  EXPECT_NE(s.ft.error_code, 0);
  EXPECT_EQ(s.ft.byte_offset, 3u);

  auto t = Stream::file(bytes({'a', 'b'}));
  char buf[4];
  EXPECT_EQ(tli_readchars(&t.ft, buf, 4), TUL_EOF);
  EXPECT_STREQ(t.ft.error_text, "premature EOF");
  EXPECT_EQ(t.ft.byte_offset, 2u);
}

TEST(SingleValues, SignedWritesAndFloatNarrowing) {
  auto s = Stream::file();
  s.little_endian();
  EXPECT_EQ(tli_writesb(&s.ft, -1), TUL_SUCCESS);
  EXPECT_EQ(tli_writesw(&s.ft, -2), TUL_SUCCESS);
  EXPECT_EQ(tli_writeb(&s.ft, 0x17F), TUL_SUCCESS);  // low byte only
  EXPECT_EQ(tli_writef(&s.ft, 0.1), TUL_SUCCESS);
  std::string c = s.contents();
  ASSERT_EQ(c.size(), 8u);
  // -1 is FF, -2 is 0xFFFE stored low byte first as FE FF, and 0x17F keeps only 7F. The float
  // takes the other four of the eight bytes.
  EXPECT_EQ(c.substr(0, 4), bytes({0xFF, 0xFE, 0xFF, 0x7F}));
  float f;
  memcpy(&f, c.data() + 4, 4);
  // The double 0.1 is rounded to the nearest float on writing, so it must be compared with 0.1f;
  // the double 0.1 would not be equal.
  EXPECT_EQ(f, 0.1f);
}

TEST(Text, ReadsStopsAtLengthNulOrLineFeed) {
  {
    auto s = Stream::file("abcdef");
    // The length given to tli_reads leaves out the terminator, so four characters need five bytes.
    char buf[5];
    EXPECT_EQ(tli_reads(&s.ft, buf, 4), TUL_SUCCESS);
    EXPECT_STREQ(buf, "abcd");
    char rest[3];
    // Stopping at the length consumes nothing further, so the next read starts at 'e'.
    EXPECT_EQ(tli_readchars(&s.ft, rest, 2), TUL_SUCCESS);
    EXPECT_EQ(std::string(rest, 2), "ef");
  }
  {
    auto s = Stream::file("ab\ncd");
    char buf[9];
    EXPECT_EQ(tli_reads(&s.ft, buf, 8), TUL_SUCCESS);
    EXPECT_STREQ(buf, "ab");
    // The line feed is consumed but not stored: two characters and the line feed make 3.
    EXPECT_EQ(s.ft.byte_offset, 3u);
    EXPECT_EQ(tli_reads(&s.ft, buf, 8), TUL_EOF);  // end of file before a terminator
    EXPECT_STREQ(buf, "cd");
    EXPECT_EQ(s.ft.error_code, 0);  // plain end of file records nothing
  }
  {
    // The explicit length is needed because a string built from the bare literal would end at the
    // zero byte.
    auto s = Stream::file(std::string("x\0y", 3));
    char buf[9];
    EXPECT_EQ(tli_reads(&s.ft, buf, 8), TUL_SUCCESS);
    EXPECT_STREQ(buf, "x");
  }
}

TEST(Text, WritesSkipAndPad) {
  auto s = Stream::file();
  EXPECT_EQ(tli_writes(&s.ft, "hi"), TUL_SUCCESS);
  EXPECT_EQ(tli_padbytes(&s.ft, 5000), TUL_SUCCESS);
  EXPECT_EQ(tli_writes(&s.ft, "!"), TUL_SUCCESS);
  std::string c = s.contents();
  EXPECT_EQ(c.size(), 5003u);
  EXPECT_EQ(c.substr(0, 2), "hi");
  EXPECT_TRUE(c.substr(2, 5000) == std::string(5000, '\0'));
  EXPECT_EQ(s.ft.byte_offset, 5003u);

  rewind(s.ft.file);
  // rewind moves only the FILE, so the offset is reset by hand to agree with it again.
  s.ft.byte_offset = 0;
  // Two characters and 5000 padding bytes lie before the '!'.
  EXPECT_EQ(tli_skipbytes(&s.ft, 5002), TUL_SUCCESS);
  uint8_t b;
  EXPECT_EQ(tli_readb(&s.ft, &b), TUL_SUCCESS);
  EXPECT_EQ(b, '!');
  EXPECT_EQ(tli_skipbytes(&s.ft, 1), TUL_EOF);
  EXPECT_STREQ(s.ft.error_text, "premature EOF");
}

TEST(Errors, ShortWriteIsRecordedAndIndicatorCleared) {
  tul_format_t ft{};
  ft.file = fopen("/dev/full", "wb");
  if (!ft.file) GTEST_SKIP() << "no /dev/full";
  // Without a buffer the write reaches the device inside tli_writebuf. With one, stdio would
  // accept the four bytes and the failure would surface only at a later flush.
  setvbuf(ft.file, nullptr, _IONBF, 0);
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(tli_writebuf(&ft, data, 4), 0u);
  EXPECT_STREQ(ft.error_text, "error writing output file");
  EXPECT_EQ(ft.error_code, ENOSPC);
  // A failed write leaves the stream's error indicator clear once it is recorded, whereas a failed
  // read leaves it set until tli_clearerr.
  EXPECT_EQ(tli_error(&ft), 0);
  EXPECT_EQ(tli_writedw(&ft, 7), TUL_EOF);
  fclose(ft.file);
}

TEST(Errors, ReadErrorIsRecorded) {
  tul_format_t ft{};
  ft.file = tmpfile();
  ASSERT_NE(ft.file, nullptr);
  // A write-only descriptor behind a reading stream makes the read fail with a system error.
  FILE *wo = fopen("/dev/null", "wb");
  ASSERT_NE(wo, nullptr);
  // The FILE keeps its descriptor number and its belief that it may read, while the number now
  // refers to a write-only file, so the system answers EBADF. The duplicate stays open after `wo`
  // is closed.
  dup2(fileno(wo), fileno(ft.file));
  fclose(wo);
  uint8_t b;
  EXPECT_EQ(tli_readb(&ft, &b), TUL_EOF);
  EXPECT_STREQ(ft.error_text, "tli_readbuf");
  EXPECT_EQ(ft.error_code, EBADF);
  EXPECT_EQ(tli_error(&ft), 1);
  tli_clearerr(&ft);
  EXPECT_EQ(tli_error(&ft), 0);
  EXPECT_EQ(ft.error_code, 0);
  fclose(ft.file);
}

TEST(Seek, PipeSkipsForwardOnly) {
  auto s = Stream::pipe("0123456789");
  char buf[6];
  ASSERT_EQ(tli_readchars(&s.ft, buf, 6), TUL_SUCCESS);
  EXPECT_EQ(tli_seeki(&s.ft, 0, SEEK_CUR), 0);
  // Only four bytes remain after the first six. The skip consumes them before failing, which is
  // why the offset ends at 10.
  EXPECT_EQ(tli_seeki(&s.ft, 10, SEEK_CUR), TUL_EOF);
  EXPECT_EQ(s.ft.byte_offset, 10u);
  EXPECT_STREQ(s.ft.error_text, "offset past EOF");
  EXPECT_EQ(s.ft.error_code, TUL_EOF);

  auto t = Stream::pipe("0123");
  // An absolute seek on a pipe is refused as not seekable, but a backward relative one is reported
  // as past the end.
  EXPECT_EQ(tli_seeki(&t.ft, 0, SEEK_SET), TUL_E_PERM);
  EXPECT_STREQ(t.ft.error_text, "file not seekable");
  EXPECT_EQ(tli_seeki(&t.ft, -1, SEEK_CUR), TUL_EOF);
  EXPECT_STREQ(t.ft.error_text, "offset past EOF");
  EXPECT_EQ(tli_seeki(&t.ft, 2, SEEK_CUR), 0);
  // The successful skip also clears the code left by the two failures before it.
  EXPECT_EQ(t.ft.error_code, 0);
  EXPECT_EQ(tli_tell(&t.ft), 2u);
  EXPECT_EQ(tli_filelength(&t.ft), 0u);
}

TEST(Seek, FileSeekAndFailure) {
  auto s = Stream::file("0123456789");
  EXPECT_EQ(tli_filelength(&s.ft), 10u);
  EXPECT_EQ(tli_seeki(&s.ft, 4, SEEK_SET), 0);
  EXPECT_EQ(tli_tell(&s.ft), 4u);
  // Position 4 minus 20 lies before the start of the file, so the system rejects it, and its error
  // is both returned and recorded.
  EXPECT_EQ(tli_seeki(&s.ft, -20, SEEK_CUR), EINVAL);
  EXPECT_EQ(s.ft.error_code, EINVAL);
  EXPECT_STREQ(s.ft.error_text, strerror(EINVAL));
  tli_rewind(&s.ft);
  EXPECT_EQ(tli_tell(&s.ft), 0u);
  EXPECT_EQ(s.ft.byte_offset, 0u);

  tul_format_t none{};
  EXPECT_EQ(tli_filelength(&none), 0u);
}

TEST(Seek, OffsetSeekRoundsToFramesAndRejectsFractionalBytes) {
  auto s = Stream::file(std::string(100, 'x'));
  s.ft.signal.channels = 2;
  s.ft.encoding.bits_per_sample = 16;
  // Offsets count samples over all channels. Sample 5 belongs to the second channel, so it is
  // rounded down to 4, where its frame begins.
  EXPECT_EQ(tli_offset_seek(&s.ft, 10, 5), 0);
  EXPECT_EQ(tli_tell(&s.ft), 18u);  // sample 4: 10 + 4 x 2 bytes
  s.ft.encoding.bits_per_sample = 12;
  EXPECT_EQ(tli_offset_seek(&s.ft, 0, 3), 0);  // one stereo frame of 12 bits: 3 bytes
  EXPECT_EQ(tli_tell(&s.ft), 3u);
  s.ft.signal.channels = 1;
  EXPECT_EQ(tli_offset_seek(&s.ft, 0, 3), TUL_EOF);  // 36 bits
  s.ft.signal.channels = 0;  // no channel count yet: no division by zero
  s.ft.encoding.bits_per_sample = 8;
  EXPECT_EQ(tli_offset_seek(&s.ft, 1, 7), 0);
  EXPECT_EQ(tli_tell(&s.ft), 8u);
  s.ft.data_start = 3;
  EXPECT_EQ(tli_rawseek(&s.ft, 2), 0);
  EXPECT_EQ(tli_tell(&s.ft), 5u);

  // Targets just past the largest file offset, where a double rounds back onto it.
  for (auto [bits, sample] : {std::pair<unsigned, uint64_t>{8, (uint64_t)INT64_MAX - 35}, {32, 1ull << 61},
                              {64, UINT64_MAX}}) {
    // In bytes the targets are 36 + INT64_MAX - 35 = INT64_MAX + 1, then 36 + 2^61 x 4 = 2^63 +
    // 36, and last nearly 2^67.
    s.ft.encoding.bits_per_sample = bits;
    s.ft.error_text[0] = '\0';
    EXPECT_EQ(tli_offset_seek(&s.ft, 36, sample), TUL_EOF) << bits;
    EXPECT_STREQ(s.ft.error_text, "offset past EOF") << bits;
  }
}

TEST(PushBack, PipeBytesComeBackFirst) {
  auto s = Stream::pipe("abcdefgh");
  char head[4];
  ASSERT_EQ(tli_readchars(&s.ft, head, 4), TUL_SUCCESS);
  EXPECT_EQ(s.ft.byte_offset, 4u);
  tli_unreadbuf(&s.ft, head, 4);
  EXPECT_EQ(s.ft.byte_offset, 0u);
  // The byte pushed last is read first, so 'Z' goes in front of the four already waiting.
  EXPECT_EQ(tli_unreadb(&s.ft, 'Z'), 'Z');
  EXPECT_EQ(tli_eof(&s.ft), 0);
  char all[10] = {};
  // One byte, four pushed back and four still in the pipe make 9. The tenth element stays zero and
  // ends the string for the comparison.
  EXPECT_EQ(tli_readbuf(&s.ft, all, 10), 9u);
  EXPECT_STREQ(all, "Zabcdefgh");
  EXPECT_NE(tli_eof(&s.ft), 0);

  // Skipping on a pipe consumes pushed-back bytes too; rewinding a pipe keeps them.
  auto t = Stream::pipe("12345");
  char two[2];
  ASSERT_EQ(tli_readchars(&t.ft, two, 2), TUL_SUCCESS);
  tli_unreadbuf(&t.ft, two, 2);
  tli_rewind(&t.ft);
  EXPECT_EQ(tli_seeki(&t.ft, 1, SEEK_CUR), 0);
  uint16_t w;
  t.little_endian();
  ASSERT_EQ(tli_readw(&t.ft, &w), TUL_SUCCESS);
  // The skip dropped '1', so the word joins the pushed-back '2' with '3' from the pipe; one item
  // may span both sources.
  EXPECT_EQ(w, '2' | '3' << 8);
}

TEST(PushBack, SeekableStreamKeepsPositionsRight) {
  auto s = Stream::file("abcdef");
  uint8_t b;
  ASSERT_EQ(tli_readb(&s.ft, &b), TUL_SUCCESS);
  ASSERT_EQ(tli_readb(&s.ft, &b), TUL_SUCCESS);
  tli_unreadb(&s.ft, b);
  EXPECT_EQ(tli_tell(&s.ft), 1u);
  // The reader stands at 1 while the file itself stands at 2. Two further must give 3, the 'd';
  // counting from the file's own position would give 'e'.
  EXPECT_EQ(tli_seeki(&s.ft, 2, SEEK_CUR), 0);  // relative to the reader's position
  ASSERT_EQ(tli_readb(&s.ft, &b), TUL_SUCCESS);
  EXPECT_EQ(b, 'd');
  tli_unreadb(&s.ft, 'q');
  EXPECT_EQ(tli_seeki(&s.ft, 0, SEEK_SET), 0);  // an absolute seek drops pushed bytes
  ASSERT_EQ(tli_readb(&s.ft, &b), TUL_SUCCESS);
  EXPECT_EQ(b, 'a');
}

}  // namespace
