// The `null` file: an endless silent source when read, a sink that discards when written.
#define TUL_MODULE "null"
#include "tul_i.h"

namespace {

int startread(tul_format_t *ft) {
  if (ft->signal.rate == 0) {
    ft->signal.rate = 48000;
    tli_report("sample rate not specified; using %g", ft->signal.rate);
  }
  ft->signal.precision = ft->encoding.bits_per_sample ? ft->encoding.bits_per_sample : 32;
  // The channel count is left to the application.
  return TUL_SUCCESS;
}

size_t read(tul_format_t *, tul_sample_t *buf, size_t len) {
  memset(buf, 0, len * sizeof *buf);
  return len;
}

size_t write(tul_format_t *, const tul_sample_t *, size_t len) { return len; }

}  // namespace

const tul_format_handler_t *tli_nul_format_fn(void) {
  static const char *const names[] = {"null", nullptr};
  static const tul_format_handler_t handler = {
      .names = names,
      .flags = TUL_FILE_NO_STDIO | TUL_FILE_DEVICE | TUL_FILE_PHONY,
      .startread = startread,
      .read = read,
      .write = write,
  };
  return &handler;
}
