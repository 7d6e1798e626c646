// contrast: a loudness enhancer that bends each sample along a sine-shaped curve.
#define TUL_MODULE "contrast"
#include "tul_i.h"

#include <algorithm>
#include <cmath>

namespace {

struct priv_t {
  double contrast;  // percent while parsing, then /750
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->contrast = 75;
  --argc, ++argv;
  // Arguments left over after the optional number also end in the usage message.
  if (tli_numeric_parameter(effp, &argc, &argv, "contrast", 0, 100, &p->contrast) !=
          TUL_SUCCESS ||
      argc)
    return tli_usage(effp);
  // Scales 0..100 down to 0..0.1333, so the default 75 becomes 0.1; flow needs this scaled value,
  // not the percentage.
  p->contrast /= 750;
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  const double contrast = tli_priv<priv_t>(effp)->contrast;
  const size_t n = std::min(*isamp, *osamp);
  for (size_t i = 0; i < n; ++i) {
    // Maps full scale to -pi/2..pi/2, where the outer sine spans -1..1. An enhancement of 0
    // therefore still bends the signal along sin(x). At half scale x is pi/4 and sin(4x) vanishes,
    // so the output is about 0.707 of full scale whatever the contrast.
    const double x = ibuf[i] * (M_PI_2 / 2147483648.0);
    // |sin| <= 1: the result always fits.
    obuf[i] = (tul_sample_t)(std::sin(x + contrast * std::sin(4 * x)) * 2147483647.0);
  }
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_contrast_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "contrast",
      .usage = "[enhancement (75)]",
      .getopts = getopts,
      .flow = flow,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
