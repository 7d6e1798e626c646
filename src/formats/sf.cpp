// `sf`/`ircam`: IRCAM sound files: a 1024-byte header (magic giving the byte order, rate,
// channels, sample format, then code blocks of which code 2 is a comment) and the samples.
#define TUL_MODULE "sf"
#include "tul_i.h"

#include <algorithm>

namespace {

// Samples begin at exactly this offset: startread skips up to it whatever the code blocks used,
// and startwrite pads up to it.
constexpr uint64_t kHeaderSize = 1024;

// The bytes are kept in file order. The order of the rest can't be worked out from their
// arrangement, since 64 A3 01 00 is little-endian but 64 A3 02 00 is big-endian, so each row
// states it.
struct magic_t {
  uint8_t bytes[4];
  bool big_endian;
  const char *name;
};
// startwrite picks rows 0 and 2 by index, so keep those positions when adding entries.
constexpr magic_t magics[] = {
    {{0x64, 0xA3, 0x01, 0x00}, false, "little-endian VAX (native)"},
    {{0x00, 0x01, 0xA3, 0x64}, true, "big-endian VAX"},
    {{0x64, 0xA3, 0x02, 0x00}, true, "big-endian Sun (native)"},
    {{0x00, 0x02, 0xA3, 0x64}, false, "little-endian Sun"},
    {{0x64, 0xA3, 0x03, 0x00}, false, "little-endian MIPS (DEC)"},
    {{0x00, 0x03, 0xA3, 0x64}, true, "big-endian MIPS (SGI)"},
    {{0x64, 0xA3, 0x04, 0x00}, true, "big-endian NeXT"},
};

// Serves both directions: startread looks up by code, startwrite by encoding and width. In each
// row the low 16 bits of the code equal the bytes per sample, as 0x40004 gives 4 for 32 bits.
struct code_t {
  uint32_t code;
  tul_encoding_t encoding;
  unsigned bits;
};
constexpr code_t codes[] = {
    {1, TUL_ENCODING_SIGNED, 8},      {2, TUL_ENCODING_SIGNED, 16},
    {3, TUL_ENCODING_SIGNED, 24},     {0x40004, TUL_ENCODING_SIGNED, 32},
    {4, TUL_ENCODING_FLOAT, 32},      {8, TUL_ENCODING_FLOAT, 64},
    {0x10001, TUL_ENCODING_ALAW, 8},  {0x20001, TUL_ENCODING_ULAW, 8},
};

int startread(tul_format_t *ft) {
  uint8_t m[4];
  if (tli_readchars(ft, (char *)m, 4) != TUL_SUCCESS) return TUL_EOF;
  const magic_t *magic = nullptr;
  for (const magic_t &c : magics)
    if (!memcmp(m, c.bytes, 4)) magic = &c;
  if (!magic) {
    tli_fail_errno(ft, TUL_E_HEADER, "sf: can't find IRCAM identifier");
    return TUL_EOF;
  }
  tli_report("found %s identifier", magic->name);
  // Must be set before the multi-byte fields below are read. A big-endian file on a little-endian
  // host gets YES.
  ft->encoding.reverse_bytes =
      magic->big_endian != tli_host_big_endian ? TUL_OPTION_YES : TUL_OPTION_NO;

  float rate;
  uint32_t channels, code;
  if (tli_readf(ft, &rate) || tli_readdw(ft, &channels) || tli_readdw(ft, &code)) return TUL_EOF;
  const code_t *format = nullptr;
  for (const code_t &c : codes)
    if (c.code == code) format = &c;
  if (!format) {
    tli_fail_errno(ft, TUL_E_FORMAT, "sf: unsupported encoding %#x)", code);
    return TUL_EOF;
  }

  // Code blocks, all inside the header.
  uint64_t pos = 16;
  // pos counts header bytes consumed, starting after the magic and three 4-byte fields, and never
  // exceeds kHeaderSize, so the subtractions below can't wrap.
  for (;;) {
    uint16_t block, size;
    if (pos + 4 > kHeaderSize) break;  // no room for another block: the list ends here
    if (tli_readw(ft, &block) || tli_readw(ft, &size)) return TUL_EOF;
    pos += 4;
    if (block == 0) break;
    // The first block starts its data at 20, so it may hold at most 1004 bytes; this also keeps
    // the terminator within text.
    if (size > kHeaderSize - pos) {
      tli_fail_errno(ft, TUL_E_HEADER, "sf: header block of %u bytes runs past the header", size);
      return TUL_EOF;
    }
    if (block == 2) {
      char text[kHeaderSize + 1];
      if (tli_readchars(ft, text, size)) return TUL_EOF;
      text[size] = '\0';
      if (*text) tul_append_comments(&ft->oob.comments, text);
    } else if (tli_skipbytes(ft, size)) {
      return TUL_EOF;
    }
    pos += size;
  }
  if (tli_skipbytes(ft, kHeaderSize - pos)) return TUL_EOF;
  return tli_check_read_params(ft, channels, rate, format->encoding, format->bits, 0, true);
}

int startwrite(tul_format_t *ft) {
  const uint8_t *magic = tli_file_big_endian(ft) ? magics[2].bytes : magics[0].bytes;
  uint32_t code = 0;
  // The handler's write encodings list the same eight pairs as this table, so each of them finds
  // its code.
  for (const code_t &c : codes)
    if (c.encoding == ft->encoding.encoding && c.bits == ft->encoding.bits_per_sample) code = c.code;
  char *comment = tli_cat_comments(ft->oob.comments);
  // The 998 limit leaves room for the block and an all-zero end block after it.
  const size_t len = std::min<size_t>(strlen(comment), 998);
  // Rounds the text and its terminator up to a multiple of 4: length 3 gives 4, length 5 gives 8,
  // and 998 gives 1000, which ends the block at 1020.
  const unsigned size = (unsigned)std::clamp<size_t>((len + 4) & ~(size_t)3, 4, 1000);
  comment[len] = '\0';
  // Writes in file order, stopping at the first failure. Fixed fields take 20 bytes; the zero
  // padding then fills out the comment block, forms the end block and reaches 1024. With length
  // 998 it is 5 bytes.
  const bool ok = tli_writebuf(ft, magic, 4) == 4 && !tli_writef(ft, ft->signal.rate) &&
                  !tli_writedw(ft, ft->signal.channels) && !tli_writedw(ft, code) &&
                  !tli_writew(ft, 2) && !tli_writew(ft, size) &&
                  tli_writebuf(ft, comment, len + 1) == len + 1 &&
                  !tli_padbytes(ft, kHeaderSize - 20 - (len + 1));
  tli_free(comment);
  return ok ? TUL_SUCCESS : TUL_EOF;
}

}  // namespace

const tul_format_handler_t *tli_sf_format_fn(void) {
  static const char *const names[] = {"sf", "ircam", nullptr};
  static const unsigned write_encodings[] = {
      TUL_ENCODING_ULAW,  8, 0, TUL_ENCODING_ALAW, 8,  0, TUL_ENCODING_SIGNED, 8, 16, 24, 32, 0,
      TUL_ENCODING_FLOAT, 32, 64, 0, 0};
  // The header stores no sample count, so nothing has to be rewritten after the samples and there
  // is no stopwrite.
  static const tul_format_handler_t handler = {
      .description = "Institut de Recherche et Coordination Acoustique/Musique",
      .names = names,
      .flags = TUL_FILE_ENDIAN,
      .startread = startread,
      .read = tli_rawread,
      .startwrite = startwrite,
      .write = tli_rawwrite,
      .seek = tli_rawseek,
      .write_encodings = write_encodings,
  };
  return &handler;
}
