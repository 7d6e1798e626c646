// `ima`: headerless IMA ADPCM nibble stream, mono, 4 bits per sample; the `vox` handler's
// operations with the IMA codec setup.
#define TUL_MODULE "ima"
#include "tul_i.h"

#include "adpcm.h"
#include "vox.h"

const tul_format_handler_t *tli_ima_format_fn(void) {
  static const char *const names[] = {"ima", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_IMA_ADPCM, 4, 0, 0};
  // No seek, as for `vox`: the decoder state cannot be rebuilt mid-stream.
  static const tul_format_handler_t handler = {
      .description = "Raw IMA ADPCM",
      .names = names,
      .flags = TUL_FILE_MONO,
      .startread = tli_ima_start,
      .read = tli_vox_read,
      .stopread = tli_vox_stopread,
      .startwrite = tli_ima_start,
      .write = tli_vox_write,
      .stopwrite = tli_vox_stopwrite,
      .write_encodings = write_encodings,
      .priv_size = tli_priv_size<tli_adpcm_io_t>(),
  };
  return &handler;
}
