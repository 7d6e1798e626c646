// overdrive: soft-clipping distortion, a cubic shaper with a DC offset ("colour") followed by
// a DC-blocking filter, mixed with the dry signal.
#define TUL_MODULE "overdrive"
#include "tul_i.h"

#include <algorithm>
#include <cmath>

namespace {

struct priv_t {
  double gain;    // dB while parsing, then linear
  double colour;  // percent while parsing, then /200
  double prev_shaped, filtered;
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->gain = p->colour = 20;
  --argc, ++argv;
  const tli_numeric_param_t numbers[] = {{"gain", 0, 100, &p->gain},
                                         {"colour", 0, 100, &p->colour}};
  if (tli_numeric_parameters(effp, &argc, &argv, numbers, TUL_ARRAY_LEN(numbers)) != TUL_SUCCESS ||
      argc)
    return tli_usage(effp);
  p->gain = std::pow(10.0, p->gain / 20);
  p->colour /= 200;
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->prev_shaped = p->filtered = 0;
  return p->gain == 1 ? TUL_EFFECT_NO_OP : TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  const double gain = p->gain, colour = p->colour;
  double prev = p->prev_shaped, filtered = p->filtered;
  uint64_t ignored = 0;  // distortion is what was asked for: saturation is not counted
  for (size_t i = 0; i < n; ++i) {
    const double x = ibuf[i] * (1.0 / 2147483648.0);
    const double l = gain * x + colour;
    const double c = l < -1 ? -2.0 / 3 : l > 1 ? 2.0 / 3 : l - l * l * l * (1.0 / 3);
    filtered = filtered * 0.995 + c - prev;
    prev = c;
    obuf[i] = tli_round_clip((filtered * 0.75 + x * 0.5) * 2147483648.0, ignored);
  }
  p->prev_shaped = prev;
  p->filtered = filtered;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_overdrive_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "overdrive",
      .usage = "[gain [colour]]",
      .flags = TUL_EFFECT_HANDLES_GAIN,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
