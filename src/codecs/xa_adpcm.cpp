#define TUL_MODULE "xa"
#include "tul_i.h"

#include "xa_adpcm.h"

#include <algorithm>

namespace {
// The coefficient pairs, in 1/256 units: none, first order, and two second-order filters.
constexpr int32_t kC1[4] = {0, 240, 460, 392};
constexpr int32_t kC2[4] = {0, 0, -208, -220};
}  // namespace

void tli_xa_decode_block(const uint8_t *block, tli_xa_state_t *state, int16_t *out) {
  const unsigned predictor = (block[0] >> 4) & 3, shift = (block[0] & 15) + 8;
  const int32_t c1 = kC1[predictor], c2 = kC2[predictor];
  int32_t cur = state->current, prev = state->previous;
  for (unsigned i = 0; i < tli_xa_block_samples; i++) {
    const unsigned byte = block[1 + i / 2], nibble = i & 1 ? byte & 15 : byte >> 4;
    // The code sign-extended into the top four bits, then scaled down by the shift.
    const int32_t code = (int32_t)((uint32_t)nibble << 28) >> shift;
    const int32_t sample = std::clamp((code + cur * c1 + prev * c2 + 0x80) >> 8, -32768, 32767);
    prev = cur;
    cur = sample;
    out[i] = (int16_t)sample;
  }
  state->current = cur;
  state->previous = prev;
}
