// divide: divides every channel by the first, sample by sample (experimental).
#define TUL_MODULE "divide"
#include "tul_i.h"

#include <algorithm>

namespace {

struct priv_t {
  tul_sample_t *last;  // per channel: the last quotient, repeated while the divisor is 0
};
TLI_PLAIN_PRIV(priv_t);

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // Frees what an earlier start may have left, so starting again without a stop does not leak.
  tli_free(p->last);
  // Zeroed, so a channel stays silent until the first nonzero divisor; entry 0 is never used.
  p->last = (tul_sample_t *)tli_calloc(std::max(effp->in_signal.channels, 1u), sizeof *p->last);
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t channels = std::max(effp->in_signal.channels, 1u);
  // Whole frames only: samples of an incomplete frame are left unconsumed.
  const size_t frames = std::min(*isamp, *osamp) / channels;
  uint64_t clips = 0;
  for (size_t f = 0; f < frames; ++f, ibuf += channels, obuf += channels) {
    const tul_sample_t first = ibuf[0];
    obuf[0] = first;
    if (first) {
      // The divisor is taken as a fraction of full scale, 2^31: a first sample of 2^30 is 0.5, so
      // mult is 2 and a sample of 1000 becomes 2000.
      const double mult = 1 / (first * (1.0 / 2147483648.0));
      for (size_t c = 1; c < channels; ++c) obuf[c] = p->last[c] = tli_round_clip(ibuf[c] * mult, clips);
    } else {
      for (size_t c = 1; c < channels; ++c) obuf[c] = p->last[c];
    }
  }
  effp->clips += clips;
  *isamp = *osamp = frames * channels;
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->last);
  // Start frees this pointer too, so a stale one would be freed twice.
  p->last = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_divide_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "divide",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_HANDLES_GAIN | TUL_EFFECT_EXPERIMENTAL,
      .start = start,
      .flow = flow,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
