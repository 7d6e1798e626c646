// LPC-10 through libspandsp. The library works on 16-bit samples and packs a frame's 54 bits
// into 7 bytes, most significant bit first; the adapter converts the samples and unpacks the
// bits, so the format handler sees the codec's four operations only.
#define TUL_MODULE "lpc10"
#include "tul_i.h"

#include "lpc10.h"

#include <cmath>

#include <spandsp.h>

struct tli_lpc10_encoder {
  lpc10_encode_state_t *state;
};
struct tli_lpc10_decoder {
  lpc10_decode_state_t *state;
};

namespace {
constexpr int kFrameBytes = 7;
}  // namespace

tli_lpc10_encoder *tli_lpc10_create_encoder(void) {
  lpc10_encode_state_t *s = lpc10_encode_init(nullptr, 0);
  if (!s) return nullptr;
  auto *e = (tli_lpc10_encoder *)tli_malloc(sizeof(tli_lpc10_encoder));
  e->state = s;
  return e;
}

tli_lpc10_decoder *tli_lpc10_create_decoder(void) {
  lpc10_decode_state_t *s = lpc10_decode_init(nullptr, 0);
  if (!s) return nullptr;
  auto *d = (tli_lpc10_decoder *)tli_malloc(sizeof(tli_lpc10_decoder));
  d->state = s;
  return d;
}

void tli_lpc10_free_encoder(tli_lpc10_encoder *e) {
  if (!e) return;
  lpc10_encode_free(e->state);
  tli_free(e);
}

void tli_lpc10_free_decoder(tli_lpc10_decoder *d) {
  if (!d) return;
  lpc10_decode_free(d->state);
  tli_free(d);
}

void tli_lpc10_encode(tli_lpc10_encoder *e, const float in[TLI_LPC10_FRAME],
                      uint8_t bits[TLI_LPC10_BITS]) {
  int16_t amp[TLI_LPC10_FRAME];
  for (int i = 0; i < TLI_LPC10_FRAME; ++i) {
    const float x = std::lround(in[i] * 32768.0f);
    amp[i] = (int16_t)(x > 32767 ? 32767 : x < -32768 ? -32768 : x);
  }
  uint8_t code[kFrameBytes] = {0};
  lpc10_encode(e->state, code, amp, TLI_LPC10_FRAME);
  for (int i = 0; i < TLI_LPC10_BITS; ++i) bits[i] = (code[i / 8] >> (7 - i % 8)) & 1;
}

void tli_lpc10_decode(tli_lpc10_decoder *d, const uint8_t bits[TLI_LPC10_BITS],
                      float out[TLI_LPC10_FRAME]) {
  uint8_t code[kFrameBytes] = {0};
  for (int i = 0; i < TLI_LPC10_BITS; ++i)
    if (bits[i]) code[i / 8] |= (uint8_t)(0x80 >> (i % 8));
  int16_t amp[TLI_LPC10_FRAME] = {0};
  lpc10_decode(d->state, amp, code, kFrameBytes);
  for (int i = 0; i < TLI_LPC10_FRAME; ++i) out[i] = amp[i] / 32768.0f;
}
