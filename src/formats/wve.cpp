// `wve`: Psion 3 sound files, 8000 Hz A-law mono behind a 32-byte big-endian header.
#define TUL_MODULE "wve"
#include "tul_i.h"

namespace {

// Handles only the header; sample transfer and seeking go to the shared raw routines. The header
// is this 18-byte identifier, a 32-bit sample count and a 10-byte tail, which makes 32 bytes.
// Reading insists on the identifier, takes the length from the count and passes over the tail
// without checking it.
constexpr char kId[18] = {'A', 'L', 'a', 'w', 'S', 'o', 'u', 'n', 'd', 'F',
                          'i', 'l', 'e', '*', '*', '\0', '\x0F', '\x10'};
constexpr uint8_t kTail[10] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0};

int startread(tul_format_t *ft) {
  char id[sizeof kId];
  uint32_t count;
  if (tli_readchars(ft, id, sizeof id) != TUL_SUCCESS) return TUL_EOF;
  if (memcmp(id, kId, sizeof id) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "wve: can't find Psion identifier");
    return TUL_EOF;
  }
  if (tli_readdw(ft, &count) || tli_skipbytes(ft, sizeof kTail)) return TUL_EOF;
  return tli_check_read_params(ft, 1, 8000, TUL_ENCODING_ALAW, 8, count, true);
}

int write_header(tul_format_t *ft, bool at_close) {
  // Samples already transferred outrank the announced length, which serves only while nothing has
  // been written. With at_close set, a transferred count of 0 stands as well.
  uint64_t samples = at_close || ft->transferred ? ft->transferred : ft->signal.length;
  // The field holds 32 bits, so a larger count is stored as 0 rather than cut to its low bits.
  if (samples > UINT32_MAX) samples = 0;
  if (tli_writebuf(ft, kId, sizeof kId) != sizeof kId || tli_writedw(ft, (unsigned)samples) ||
      tli_writebuf(ft, kTail, sizeof kTail) != sizeof kTail)
    return TUL_EOF;
  return TUL_SUCCESS;
}

int startwrite(tul_format_t *ft) { return write_header(ft, false); }
int stopwrite(tul_format_t *ft) { return write_header(ft, true); }

}  // namespace

const tul_format_handler_t *tli_wve_format_fn(void) {
  static const char *const names[] = {"wve", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_ALAW, 8, 0, 0};
  static const double write_rates[] = {8000, 0};
  static const tul_format_handler_t handler = {
      .description = "Psion 3 audio format",
      .names = names,
      .flags = TUL_FILE_REWIND | TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN | TUL_FILE_MONO,
      .startread = startread,
      .read = tli_rawread,
      .startwrite = startwrite,
      .write = tli_rawwrite,
      .stopwrite = stopwrite,
      .seek = tli_rawseek,
      .write_encodings = write_encodings,
      .write_rates = write_rates,
  };
  return &handler;
}
