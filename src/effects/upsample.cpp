// upsample: multiplies the rate by a whole factor, following every sample with factor - 1
// zeros (no filtering).
#define TUL_MODULE "upsample"
#include "tul_i.h"

#include <algorithm>

namespace {

struct priv_t {
  unsigned factor;
  unsigned pos;  // samples of the current group written, 0 when it is complete
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  double factor = 2;
  --argc, ++argv;
  if (tli_numeric_parameter(effp, &argc, &argv, "factor", 1, 256, &factor) != TUL_SUCCESS ||
      argc)
    return tli_usage(effp);
  p->factor = (unsigned)factor;
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  effp->out_signal.rate = effp->in_signal.rate * p->factor;
  p->pos = 0;
  return p->factor == 1 ? TUL_EFFECT_NO_OP : TUL_SUCCESS;
}

// The zeros still owed to the current group, as many as fit.
size_t finish_group(priv_t *p, tul_sample_t *obuf, size_t room) {
  if (!p->pos) return 0;
  const size_t n = std::min<size_t>(room, p->factor - p->pos);
  std::fill_n(obuf, n, 0);
  p->pos = (unsigned)((p->pos + n) % p->factor);
  return n;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ilen = *isamp, olen = *osamp, factor = p->factor;
  size_t i = 0, o = finish_group(p, obuf, olen);
  // Whole groups while they fit, then the start of one more.
  const size_t whole = std::min(ilen, (olen - o) / factor);
  for (; i < whole; ++i, o += factor) {
    obuf[o] = ibuf[i];
    std::fill_n(obuf + o + 1, factor - 1, 0);
  }
  if (i < ilen && o < olen) {
    obuf[o++] = ibuf[i++];
    p->pos = 1;
    o += finish_group(p, obuf + o, olen - o);
  }
  *isamp = i;
  *osamp = o;
  return TUL_SUCCESS;
}

// A group cut short by a full output when the input ended still gets its zeros, so that the
// output has the length announced.
int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  *osamp = finish_group(p, obuf, *osamp);
  return p->pos ? TUL_SUCCESS : TUL_EOF;
}

}  // namespace

const tul_effect_handler_t *tli_upsample_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "upsample",
      .usage = "[factor (2)]",
      .flags = TUL_EFFECT_CHANGES_RATE | TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
