// The chunk walker: headers in both byte orders, padding, 64-bit sizes, identifiers of 16
// bytes, sizes past the end of the file, truncated headers, container limits, and pipes.
#define TUL_MODULE "chunks_test"
#include "tul_i.h"

#include "byte_stream.h"
#include "chunks.h"
#include "riff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tultest::be32;
using tultest::le32;
using tultest::Stream;

std::string le64(uint64_t v) { return le32((uint32_t)v) + le32((uint32_t)(v >> 32)); }
std::string be64(uint64_t v) { return be32((uint32_t)(v >> 32)) + be32((uint32_t)v); }

// A file and a pipe holding the same bytes, in the given byte order.
struct Both {
  Stream file, pipe;
  Both(const std::string &bytes, bool big) : file(Stream::file(bytes)), pipe(Stream::pipe(bytes)) {
    if (big) file.big_endian(), pipe.big_endian();
    else file.little_endian(), pipe.little_endian();
  }
};

TEST(Chunks, OddSizesArePaddedToEvenInEitherByteOrderOnFilesAndPipes) {
  for (bool big : {false, true}) {
    auto size = [big](uint32_t v) { return big ? be32(v) : le32(v); };
    const std::string bytes = "abcd" + size(3) + "xyz" + '\0' + "efgh" + size(2) + "uv" +
                              "last" + size(1) + "q";  // no pad byte after the last chunk
    Both both(bytes, big);
    for (Stream *s : {&both.file, &both.pipe}) {
      SCOPED_TRACE(std::string(big ? "big" : "little") + (s->ft.seekable ? " file" : " pipe"));
      tli_chunk_t c;
      ASSERT_EQ(tli_chunk_read(&s->ft, tli_iff_chunks, &c), TLI_CHUNK_OK);
      EXPECT_STREQ(c.id, "abcd");
      EXPECT_EQ(c.size, 3u);
      EXPECT_EQ(c.size32, 3u);
      EXPECT_EQ(c.offset, 0u);
      EXPECT_EQ(c.data_offset, 8u);
      EXPECT_EQ(tli_chunk_padded_size(c), 4u);
      EXPECT_EQ(tli_chunk_end(c), 12u);
      EXPECT_EQ(tli_chunk_available(&s->ft, c), 3u);
      ASSERT_EQ(tli_chunk_skip(&s->ft, c), TLI_CHUNK_OK);
      ASSERT_EQ(tli_chunk_read(&s->ft, tli_iff_chunks, &c), TLI_CHUNK_OK);
      EXPECT_TRUE(tli_chunk_is(c, "efgh"));
      EXPECT_EQ(c.offset, 12u);
      // A skip from inside the data goes to the same place.
      char two[2];
      ASSERT_EQ(tli_readchars(&s->ft, two, 1), TUL_SUCCESS);
      ASSERT_EQ(tli_chunk_skip(&s->ft, c), TLI_CHUNK_OK);
      ASSERT_EQ(tli_chunk_read(&s->ft, tli_iff_chunks, &c), TLI_CHUNK_OK);
      EXPECT_TRUE(tli_chunk_is(c, "last"));
      EXPECT_EQ(c.data_offset, 30u);
      // The missing pad byte at the end of the input is no fault; the chunks just end.
      EXPECT_EQ(tli_chunk_skip(&s->ft, c), TLI_CHUNK_OK);
      EXPECT_EQ(tli_chunk_read(&s->ft, tli_iff_chunks, &c), TLI_CHUNK_END);
    }
  }
}

TEST(Chunks, FindSkipsToTheChunkSoughtOrReportsItsAbsence) {
  const std::string bytes = "JUNK" + le32(5) + "12345" + '\0' + "fmt " + le32(2) + "ab" +
                            "data" + le32(4) + "wxyz";
  Both both(bytes, false);
  for (Stream *s : {&both.file, &both.pipe}) {
    tli_chunk_t c;
    ASSERT_EQ(tli_chunk_find(&s->ft, tli_iff_chunks, "data", &c), TLI_CHUNK_OK);
    EXPECT_EQ(c.data_offset, 32u);
    EXPECT_EQ(tli_tell(&s->ft), 32u);
    char data[5] = {};
    ASSERT_EQ(tli_readchars(&s->ft, data, 4), TUL_SUCCESS);
    EXPECT_STREQ(data, "wxyz");
    EXPECT_EQ(tli_chunk_find(&s->ft, tli_iff_chunks, "LIST", &c), TLI_CHUNK_END);
  }
  // Within a container's limit only: "data" lies beyond a limit at its header.
  Stream s = Stream::file(bytes);
  s.little_endian();
  tli_chunk_t c;
  EXPECT_EQ(tli_chunk_find(&s.ft, tli_iff_chunks, "data", &c, 27), TLI_CHUNK_END);
}

TEST(Chunks, ASizeBeyondTheFileBoundsWhatIsAvailableAndCannotBeSkipped) {
  const std::string bytes = "data" + le32(0x7ffffff0) + std::string(10, 'x');
  Both both(bytes, false);
  tli_chunk_t c;
  ASSERT_EQ(tli_chunk_read(&both.file.ft, tli_iff_chunks, &c), TLI_CHUNK_OK);
  EXPECT_EQ(c.size, 0x7ffffff0u);  // as declared: a data chunk cut short still reads
  EXPECT_EQ(tli_chunk_available(&both.file.ft, c), 10u);
  EXPECT_EQ(tli_chunk_skip(&both.file.ft, c), TLI_CHUNK_BAD_SIZE);
  EXPECT_EQ(tli_tell(&both.file.ft), 8u);  // not moved past the end
  // On a pipe nothing tells the size is wrong until the skip runs out of input.
  ASSERT_EQ(tli_chunk_read(&both.pipe.ft, tli_iff_chunks, &c), TLI_CHUNK_OK);
  EXPECT_EQ(tli_chunk_available(&both.pipe.ft, c), 0x7ffffff0u);
  EXPECT_EQ(tli_chunk_skip(&both.pipe.ft, c), TLI_CHUNK_BAD_SIZE);
}

TEST(Chunks, TruncatedHeadersEndOrKeepTheirIdentifier) {
  struct Case {
    std::string bytes;
    tli_chunk_status_t status;
    const char *id;
  } cases[] = {
      {"", TLI_CHUNK_END, ""},
      {"fm", TLI_CHUNK_END, ""},
      {"fmt ", TLI_CHUNK_TRUNCATED, "fmt "},
      {"fmt " + le32(16).substr(0, 3), TLI_CHUNK_TRUNCATED, "fmt "},
  };
  for (const Case &k : cases) {
    Both both(k.bytes, false);
    for (Stream *s : {&both.file, &both.pipe}) {
      tli_chunk_t c;
      EXPECT_EQ(tli_chunk_read(&s->ft, tli_iff_chunks, &c), k.status) << k.bytes.size();
      EXPECT_STREQ(c.id, k.id);
      EXPECT_EQ(s->ft.error_code, 0);  // the walker words no failure
    }
  }
}

TEST(Chunks, SixtyFourBitSizesAreReadWholeAndCheckedAgainstTheFile) {
  const uint64_t big_size = 0x100000002ull;  // beyond 32 bits
  const std::string bytes = "PROP" + be64(3) + "abc" + '\0' + "DSD " + be64(big_size) + "zz";
  Both both(bytes, true);
  for (Stream *s : {&both.file, &both.pipe}) {
    tli_chunk_t c;
    ASSERT_EQ(tli_chunk_read(&s->ft, tli_frm8_chunks, &c), TLI_CHUNK_OK);
    EXPECT_EQ(c.size, 3u);
    EXPECT_EQ(c.data_offset, 12u);
    ASSERT_EQ(tli_chunk_skip(&s->ft, c), TLI_CHUNK_OK);
    ASSERT_EQ(tli_chunk_read(&s->ft, tli_frm8_chunks, &c), TLI_CHUNK_OK);
    EXPECT_STREQ(c.id, "DSD ");
    EXPECT_EQ(c.size, big_size);
    EXPECT_EQ(tli_chunk_available(&s->ft, c), s->ft.seekable ? 2u : big_size);
    EXPECT_EQ(tli_chunk_skip(&s->ft, c), TLI_CHUNK_BAD_SIZE);
  }
  // Sizes near 2^64 saturate instead of wrapping, and are refused before any seek.
  Stream s = Stream::file("DSD " + be64(UINT64_MAX) + "zz");
  s.big_endian();
  tli_chunk_t c;
  ASSERT_EQ(tli_chunk_read(&s.ft, tli_frm8_chunks, &c), TLI_CHUNK_OK);
  EXPECT_EQ(tli_chunk_padded_size(c), UINT64_MAX);
  EXPECT_EQ(tli_chunk_end(c), UINT64_MAX);
  EXPECT_EQ(tli_chunk_available(&s.ft, c), 2u);
  EXPECT_EQ(tli_chunk_skip(&s.ft, c), TLI_CHUNK_BAD_SIZE);
  EXPECT_EQ(tli_tell(&s.ft), 12u);
}

TEST(Chunks, SixteenByteIdentifiersWithSizesCountingTheHeader) {
  const std::string guid_a(16, 'A'), guid_b = std::string(15, 'B') + 'b';
  // 24 header bytes + 5 data bytes, padded to 32; then a chunk whose size is below its header.
  const std::string bytes = guid_a + le64(29) + "hello" + std::string(3, '\0') + guid_b + le64(23);
  Both both(bytes, false);
  for (Stream *s : {&both.file, &both.pipe}) {
    tli_chunk_t c;
    ASSERT_EQ(tli_chunk_read(&s->ft, tli_w64_chunks, &c), TLI_CHUNK_OK);
    EXPECT_TRUE(tli_chunk_is(c, guid_a.c_str()));
    EXPECT_FALSE(tli_chunk_is(c, guid_b.c_str()));
    EXPECT_EQ(c.size, 5u);
    EXPECT_EQ(c.data_offset, 24u);
    EXPECT_EQ(tli_chunk_end(c), 32u);
    ASSERT_EQ(tli_chunk_skip(&s->ft, c), TLI_CHUNK_OK);
    EXPECT_EQ(tli_chunk_read(&s->ft, tli_w64_chunks, &c), TLI_CHUNK_BAD_SIZE);
    EXPECT_TRUE(tli_chunk_is(c, guid_b.c_str()));
  }
}

}  // namespace
