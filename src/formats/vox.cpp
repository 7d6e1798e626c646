// `vox`: headerless OKI (Dialogic) ADPCM, mono, 4 bits per sample. The handler operations
// here are shared with the `ima` type, which differs only in its codec setup.
#define TUL_MODULE "vox"
#include "tul_i.h"

#include "adpcm.h"
#include "vox.h"

TLI_PLAIN_PRIV(tli_adpcm_io_t);

int tli_vox_start(tul_format_t *ft) {
  return tli_adpcm_oki_start(ft, tli_priv<tli_adpcm_io_t>(ft));
}

int tli_ima_start(tul_format_t *ft) {
  return tli_adpcm_ima_start(ft, tli_priv<tli_adpcm_io_t>(ft));
}

size_t tli_vox_read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  return tli_adpcm_read(ft, tli_priv<tli_adpcm_io_t>(ft), buf, len);
}

size_t tli_vox_write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  return tli_adpcm_write(ft, tli_priv<tli_adpcm_io_t>(ft), buf, len);
}

int tli_vox_stopread(tul_format_t *ft) {
  return tli_adpcm_stopread(ft, tli_priv<tli_adpcm_io_t>(ft));
}

int tli_vox_stopwrite(tul_format_t *ft) {
  return tli_adpcm_stopwrite(ft, tli_priv<tli_adpcm_io_t>(ft));
}

const tul_format_handler_t *tli_vox_format_fn(void) {
  static const char *const names[] = {"vox", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_OKI_ADPCM, 4, 0, 0};
  // No seek: the decoder state at a byte cannot be rebuilt without decoding up to it, so
  // positioning is left to reading and discarding.
  static const tul_format_handler_t handler = {
      .description = "Raw OKI/Dialogic ADPCM",
      .names = names,
      .flags = TUL_FILE_MONO,
      .startread = tli_vox_start,
      .read = tli_vox_read,
      .stopread = tli_vox_stopread,
      .startwrite = tli_vox_start,
      .write = tli_vox_write,
      .stopwrite = tli_vox_stopwrite,
      .write_encodings = write_encodings,
      .priv_size = tli_priv_size<tli_adpcm_io_t>(),
  };
  return &handler;
}
