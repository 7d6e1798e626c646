// speed: relabels the sample rate by a factor, so that the rate conversion the chain then needs
// changes pitch and tempo together.
#define TUL_MODULE "speed"
#include "tul_i.h"

#include <cmath>
#include <cstdio>

namespace {

// The rate conversion that follows takes ratios up to this either way.
constexpr double max_factor = 65536;

struct priv_t {
  double factor;
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  char unit, dummy;
  --argc, ++argv;
  if (argc != 1) return tli_usage(effp);
  const int items = sscanf(*argv, "%lf%c %c", &p->factor, &unit, &dummy);
  if (items < 1 || !std::isfinite(p->factor)) return tli_usage(effp);
  if (items == 2 && unit == 'c')
    p->factor = std::exp2(p->factor / 1200);  // cents
  else if (items != 1 || !(p->factor > 0))
    return tli_usage(effp);
  if (!(p->factor >= 1 / max_factor && p->factor <= max_factor)) {
    tli_effect_fail(effp, "parameter `%s' must be between %g and %g", "factor", 1 / max_factor,
                    max_factor);
    return tli_usage(effp);
  }
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->factor == 1) return TUL_EFFECT_NO_OP;
  effp->out_signal.rate = effp->in_signal.rate * p->factor;
  effp->out_signal.length = effp->in_signal.length;  // the samples pass unchanged
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_speed_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "speed",
      .usage = "factor[c]",
      .flags = TUL_EFFECT_CHANGES_RATE | TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL |
               TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = tli_flow_copy,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
