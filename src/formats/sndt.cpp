// `sndt`: SoundTool files, 8-bit unsigned mono behind a 124-byte little-endian header holding
// the sample count, the rate and a 96-byte comment.
#define TUL_MODULE "sndt"
#include "tul_i.h"

#include <cmath>

namespace {

constexpr size_t kTextSize = 96;

int startread(tul_format_t *ft) {
  char id[6];
  uint32_t count;
  uint16_t rate;
  char text[kTextSize + 1];
  if (tli_readchars(ft, id, sizeof id) != TUL_SUCCESS) return TUL_EOF;
  if (memcmp(id, "SOUND\x1A", sizeof id) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "soundtool: can't find SoundTool identifier");
    return TUL_EOF;
  }
  if (tli_skipbytes(ft, 10) || tli_readdw(ft, &count) || tli_readw(ft, &rate) ||
      tli_skipbytes(ft, 6) || tli_readchars(ft, text, kTextSize))
    return TUL_EOF;
  text[kTextSize] = '\0';  // the field need not hold a terminator
  if (*text) tul_append_comments(&ft->oob.comments, text);
  return tli_check_read_params(ft, 1, rate, TUL_ENCODING_UNSIGNED, 8, count, true);
}

// At open with the announced length, and again at close with the count written.
int write_header(tul_format_t *ft, bool at_close) {
  uint64_t samples = at_close || ft->transferred ? ft->transferred : ft->signal.length;
  if (samples >= TUL_IGNORE_LENGTH) samples = 0;  // not known: a reader counts the file
  if (samples > UINT32_MAX) {
    // 0 makes a reader count the samples in the file instead.
    if (at_close)
      tli_warn("`%s': %llu samples do not fit the header's 32-bit count; writing 0 (unknown)",
               ft->filename, (unsigned long long)samples);
    samples = 0;
  }
  const unsigned stored = (unsigned)std::floor(ft->signal.rate + 0.5);
  if (!at_close && stored != ft->signal.rate)
    tli_warn("`%s': the header holds whole rates; writing %u Hz for %g Hz", ft->filename, stored,
             ft->signal.rate);
  char text[kTextSize] = {0};
  char *comments = tli_cat_comments(ft->oob.comments);
  strncpy(text, comments, kTextSize - 1);
  tli_free(comments);
  if (tli_writebuf(ft, "SOUND\x1A", 6) != 6 || tli_writew(ft, 0) ||
      tli_writedw(ft, (unsigned)samples) || tli_writedw(ft, 0) ||
      tli_writedw(ft, (unsigned)samples) || tli_writew(ft, stored) || tli_writew(ft, 0) ||
      tli_writew(ft, 10) || tli_writew(ft, 4) || tli_writebuf(ft, text, kTextSize) != kTextSize)
    return TUL_EOF;
  return TUL_SUCCESS;
}

int startwrite(tul_format_t *ft) {
  if (tli_check_header_fields(ft, 65535, 0) != TUL_SUCCESS) return TUL_EOF;
  return write_header(ft, false);
}
int stopwrite(tul_format_t *ft) { return write_header(ft, true); }

}  // namespace

const tul_format_handler_t *tli_sndt_format_fn(void) {
  static const char *const names[] = {"sndt", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_UNSIGNED, 8, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "SoundTool: 8-bit unsigned mono audio of an early PC sound editor",
      .names = names,
      .flags = TUL_FILE_REWIND | TUL_FILE_ENDIAN | TUL_FILE_MONO,
      .startread = startread,
      .read = tli_rawread,
      .startwrite = startwrite,
      .write = tli_rawwrite,
      .stopwrite = stopwrite,
      .seek = tli_rawseek,
      .write_encodings = write_encodings,
  };
  return &handler;
}
