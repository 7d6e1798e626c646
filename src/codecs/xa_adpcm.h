// Maxis XA ADPCM: blocks of 15 bytes per channel, each a byte of predictor (high nibble,
// choosing one of four coefficient pairs) and shift (low nibble), then 28 four-bit codes,
// the high nibble first. Each code, shifted, adds to a second-order prediction from the
// channel's last two samples.
#pragma once

#include <cstdint>

inline constexpr unsigned tli_xa_block_bytes = 15;
inline constexpr unsigned tli_xa_block_samples = 28;

struct tli_xa_state_t {
  int32_t current, previous;
};

// Decodes one channel's block into 28 samples, updating the channel's state.
void tli_xa_decode_block(const uint8_t *block, tli_xa_state_t *state, int16_t *out);
