// swap: exchanges the channels of each adjacent pair; an odd last channel stays in place.
#define TUL_MODULE "swap"
#include "tul_i.h"

#include <algorithm>

namespace {

int start(tul_effect_t *effp) {
  // Fewer than two channels leave no pair to exchange.
  return effp->in_signal.channels > 1 ? TUL_SUCCESS : TUL_EFFECT_NO_OP;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  const size_t ch = effp->in_signal.channels;
  // Whole frames only: 3 channels with 10 samples in and room for 8 give n = 2, so 6 are consumed.
  const size_t n = std::min(*isamp, *osamp) / ch;
  const size_t pairs = ch / 2;
  for (size_t k = 0; k < n; ++k, ibuf += ch, obuf += ch) {
    for (size_t c = 0; c < pairs; ++c) {
      // The buffers must not overlap: in place, the second assignment would read back the value
      // just written.
      obuf[2 * c] = ibuf[2 * c + 1];
      obuf[2 * c + 1] = ibuf[2 * c];
    }
    // With 5 channels the pairs cover indexes 0 to 3, leaving index 4.
    if (ch % 2) obuf[ch - 1] = ibuf[ch - 1];
  }
  *isamp = *osamp = n * ch;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_swap_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "swap",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
      .start = start,
      .flow = flow,
  };
  return &handler;
}
