// downsample: divides the rate by a whole factor, keeping every factor-th sample of the stream
// (no filtering).
#define TUL_MODULE "downsample"
#include "tul_i.h"

#include <algorithm>

namespace {

struct priv_t {
  unsigned factor;
  unsigned carry;  // samples still to pass over before the next one kept
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  double factor = 2;
  --argc, ++argv;
  if (tli_numeric_parameter(effp, &argc, &argv, "factor", 1, 16384, &factor) != TUL_SUCCESS ||
      argc)
    return tli_usage(effp);
  p->factor = (unsigned)factor;
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->factor == 1) return TUL_EFFECT_NO_OP;
  effp->out_signal.rate = effp->in_signal.rate / p->factor;
  p->carry = 0;
  // Samples 0, factor, 2 factor, ... of each channel: the frames, divided rounding up.
  const uint64_t length = effp->in_signal.length;
  const unsigned channels = effp->in_signal.channels;
  effp->out_signal.length = length == TUL_UNKNOWN_LEN || !channels
                                ? TUL_UNKNOWN_LEN
                                : (length / channels + p->factor - 1) / p->factor * channels;
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ilen = *isamp, olen = *osamp, factor = p->factor;
  size_t i = std::min<size_t>(p->carry, ilen), o = 0;
  p->carry -= (unsigned)i;
  for (; o < olen && ilen - i >= factor; i += factor) obuf[o++] = ibuf[i];
  if (o < olen && i < ilen) {
    obuf[o++] = ibuf[i];
    p->carry = (unsigned)(factor - (ilen - i));
    i = ilen;
  }
  *isamp = i;
  *osamp = o;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_downsample_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "downsample",
      .usage = "[factor (2)]",
      // The length it announces is its own: whole kept samples of each channel.
      .flags = TUL_EFFECT_CHANGES_RATE | TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
