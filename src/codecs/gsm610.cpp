// GSM 06.10 full rate behind the block-codec interface, through the codec library: plain
// 33-byte frames of 160 samples, or the WAV49 packing of two frames in 65 bytes (the first in
// 32.5 bytes: the library alternates the two halves' sizes) used inside WAV files.
#define TUL_MODULE "gsm610"
#include "tul_i.h"

#include "block_codec.h"

#include <gsm.h>

namespace {

constexpr size_t frame_samples = 160;
constexpr size_t frame_bytes = 33;
constexpr size_t wav49_bytes = 65;

gsm handle_of(const tli_block_codec_t *c) { return static_cast<gsm>(c->handle); }

void release(tli_block_codec_t *c) {
  if (c->handle) gsm_destroy(handle_of(c));
  c->handle = nullptr;
}

int create(tul_format_t *ft, tli_block_codec_t *c, bool wav49) {
  release(c);
  gsm h = gsm_create();
  if (!h) {
    tli_fail_errno(ft, TUL_EOF, "cannot create GSM object");
    return TUL_EOF;
  }
  int one = 1;
  if (wav49 && gsm_option(h, GSM_OPT_WAV49, &one) == -1) {
    gsm_destroy(h);
    tli_fail_errno(ft, TUL_EOF,
                   "error setting gsm_option for WAV49 format. Recompile gsm library with "
                   "-DWAV49 option and relink tul");
    return TUL_EOF;
  }
  c->handle = h;
  return TUL_SUCCESS;
}

int decode(tli_block_codec_t *c, size_t, size_t) {
  gsm h = handle_of(c);
  if (gsm_decode(h, c->packet, c->samples) < 0) return TUL_EOF;
  if (c->block_bytes == wav49_bytes &&
      gsm_decode(h, c->packet + frame_bytes, c->samples + frame_samples) < 0)
    return TUL_EOF;
  return TUL_SUCCESS;
}

void encode(tli_block_codec_t *c) {
  gsm h = handle_of(c);
  gsm_encode(h, c->samples, c->packet);
  if (c->block_bytes == wav49_bytes)
    gsm_encode(h, c->samples + frame_samples, c->packet + frame_bytes - 1);
}

int reset(tul_format_t *ft, tli_block_codec_t *c) {
  return create(ft, c, c->block_bytes == wav49_bytes);
}

const tli_block_codec_ops_t gsm_ops = {
    .name = "GSM 06.10",
    .short_block_frames = nullptr,  // a frame is whole or not decodable
    .decode = decode,
    .encode = encode,
    .reset = reset,
    .release = release,
};

}  // namespace

int tli_gsm_block_start(tul_format_t *ft, tli_block_codec_t *c, const char *module, bool wav49) {
  tli_block_init(c, &gsm_ops, module, 1, wav49 ? wav49_bytes : frame_bytes,
                 wav49 ? 2 * frame_samples : frame_samples, true);
  const int rc = create(ft, c, wav49);
  if (rc != TUL_SUCCESS) tli_block_stop(c);
  return rc;
}
