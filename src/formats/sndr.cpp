// `sndr`: Sounder files, 8-bit unsigned mono behind an 8-byte little-endian header
// (0, sample rate, 10, 4).
#define TUL_MODULE "sndr"
#include "tul_i.h"

#include <cmath>

namespace {

// The header's leading word must be zero, which is the only identification checked. The rate
// follows, and the last four bytes are skipped without a look at their values. The header stores
// no sample count, so 0 is passed as the length.
int startread(tul_format_t *ft) {
  uint16_t type, rate;
  if (tli_readw(ft, &type) != TUL_SUCCESS) return TUL_EOF;
  if (type) {
    tli_fail_errno(ft, TUL_E_HEADER, "invalid Sounder header");
    return TUL_EOF;
  }
  if (tli_readw(ft, &rate) != TUL_SUCCESS || tli_skipbytes(ft, 4) != TUL_SUCCESS) return TUL_EOF;
  return tli_check_read_params(ft, 1, rate, TUL_ENCODING_UNSIGNED, 8, 0, true);
}

int startwrite(tul_format_t *ft) {
  if (tli_check_header_fields(ft, 65535, 0) != TUL_SUCCESS) return TUL_EOF;
  // Rounds to the nearest whole rate: 11025.4 becomes 11025 and 11025.5 becomes 11026. The limit
  // of 65535 in the check above is the largest value the 16-bit field holds.
  const unsigned stored = (unsigned)std::floor(ft->signal.rate + 0.5);
  if (stored != ft->signal.rate)
    tli_warn("`%s': the header holds whole rates; writing %u Hz for %g Hz", ft->filename, stored,
             ft->signal.rate);
  // Nothing in these words depends on the amount of audio, so the handler needs no step at close.
  if (tli_writew(ft, 0) || tli_writew(ft, stored) || tli_writew(ft, 10) || tli_writew(ft, 4))
    return TUL_EOF;
  return TUL_SUCCESS;
}

}  // namespace

const tul_format_handler_t *tli_sndr_format_fn(void) {
  static const char *const names[] = {"sndr", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_UNSIGNED, 8, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Sounder: 8-bit unsigned mono audio of an early PC sound program",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_MONO,
      .startread = startread,
      .read = tli_rawread,
      .startwrite = startwrite,
      .write = tli_rawwrite,
      .seek = tli_rawseek,
      .write_encodings = write_encodings,
  };
  return &handler;
}
