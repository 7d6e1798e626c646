// earwax: a fixed 64-tap cross-feed filter that moves the stereo image of CD audio from inside
// the head to in front of the listener on headphones.
#define TUL_MODULE "earwax"
#include "tul_i.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int taps_count = 64;

// Index 0 applies to the newest value. The filter runs over the interleaved stream, so the
// even taps see the same channel and the odd taps the other one.
constexpr int filt[taps_count] = {
    4,  -6, 4,  -11, -1,  -5, 3,   3,   -2,  5,  -5, 0,  9,   1,   6,  3,
    -4, -1, -5, -3,  -2,  -5, -7,  1,   6,   -7, 30, -29, 12, -3,  -11, 4,
    -3, 7,  -20, 23, 2,   0,  1,   -6,  -14, -5, 15, -18, 6,  7,   15,  -10,
    -14, 22, -7, -2, -4,  9,  6,   -12, 6,   -6, 0,  -11, 0,  -5,  4,   0};

struct priv_t {
  int32_t taps[taps_count];  // the last 64 input values, each divided by 64
};
TLI_PLAIN_PRIV(priv_t);

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (effp->in_signal.rate != 44100 || effp->in_signal.channels != 2) {
    tli_effect_fail(effp, "works only with stereo audio sampled at 44100Hz (i.e. CDDA)");
    return TUL_EOF;
  }
  memset(p->taps, 0, sizeof p->taps);
  if (effp->in_signal.mult) *effp->in_signal.mult *= 0.6025595860743577;  // -4.4 dB
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  int32_t *taps = p->taps;
  uint64_t clips = 0;
  for (size_t i = 0; i < n; ++i) {
    memmove(taps + 1, taps, (taps_count - 1) * sizeof *taps);
    taps[0] = ibuf[i] / 64;
    // Each product is below 2^31 and their sum below 2^37: exact in 64 bits.
    int64_t sum = 0;
    for (int k = 0; k < taps_count; ++k) sum += (int64_t)(taps[k] * filt[k]);
    if (sum > TUL_SAMPLE_MAX)
      ++clips, sum = TUL_SAMPLE_MAX;
    else if (sum < TUL_SAMPLE_MIN)
      ++clips, sum = TUL_SAMPLE_MIN;
    obuf[i] = (tul_sample_t)sum;
  }
  effp->clips += clips;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_earwax_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "earwax",
      .flags = TUL_EFFECT_MULTICHANNEL,
      .start = start,
      .flow = flow,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
