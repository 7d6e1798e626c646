// `cdda`/`cdr`: Red Book audio, headerless big-endian 16-bit stereo at 44100 Hz, written in
// whole 2352-byte sectors.
#define TUL_MODULE "cdr"
#include "tul_i.h"

namespace {

// Handles raw 16-bit stereo with no header: reading assumes fixed parameters, writing starts with
// nothing to put out, and closing fills up the last sector. A sector is 588 frames of 4 bytes,
// 2352 bytes.
constexpr uint64_t kSectorFrames = 588;

int startread(tul_format_t *ft) {
  return tli_check_read_params(ft, 2, 44100, TUL_ENCODING_SIGNED, 16, 0, true);
}

int startwrite(tul_format_t *) { return TUL_SUCCESS; }

// Pads the last sector with silence.
int stopwrite(tul_format_t *ft) {
  const uint64_t sector = kSectorFrames * (ft->signal.channels ? ft->signal.channels : 2);
  // Counted in samples, 1176 to a stereo sector, while the padding is in bytes, hence the factor
  // 2. After 3000 samples the rest is 648, so 528 samples or 1056 bytes follow, making three
  // sectors; a whole sector count gets no padding.
  const uint64_t rest = ft->transferred % sector;
  if (rest && tli_padbytes(ft, (sector - rest) * 2) != TUL_SUCCESS) return TUL_EOF;
  return TUL_SUCCESS;
}

}  // namespace

const tul_format_handler_t *tli_cdr_format_fn(void) {
  static const char *const names[] = {"cdda", "cdr", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_SIGNED, 16, 0, 0};
  static const double write_rates[] = {44100, 0};
  static const tul_format_handler_t handler = {
      .description = "Red Book Compact Disc Digital Audio",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN | TUL_FILE_STEREO,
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
