// The LPC-10 speech codec: frames of 180 samples at 8000 Hz in -1 ... 1, each coded in 54
// bits (one bit per byte here, values 0 or 1). A thin adapter over libspandsp's encoder and
// decoder; the bits are those that library produces.
#pragma once

#include <cstdint>

constexpr int TLI_LPC10_FRAME = 180;
constexpr int TLI_LPC10_BITS = 54;

struct tli_lpc10_encoder;
struct tli_lpc10_decoder;

// Null when the state cannot be made.
tli_lpc10_encoder *tli_lpc10_create_encoder(void);
tli_lpc10_decoder *tli_lpc10_create_decoder(void);
void tli_lpc10_free_encoder(tli_lpc10_encoder *e);
void tli_lpc10_free_decoder(tli_lpc10_decoder *d);

void tli_lpc10_encode(tli_lpc10_encoder *e, const float in[TLI_LPC10_FRAME],
                      uint8_t bits[TLI_LPC10_BITS]);
void tli_lpc10_decode(tli_lpc10_decoder *d, const uint8_t bits[TLI_LPC10_BITS],
                      float out[TLI_LPC10_FRAME]);
