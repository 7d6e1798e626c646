// dcshift: adds a DC offset, optionally with a peak limiter that bends the samples near full
// scale on the side the offset pushes toward.
#define TUL_MODULE "dcshift"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The settings come from getopts and last across runs, while start clears the counts.
// limiter_threshold and limitergain are set only when a second argument is given, so use_limiter
// must be checked before reading them.
struct priv_t {
  double shift;  // fraction of full scale
  int use_limiter;
  double limiter_threshold, limitergain;
  uint64_t limited_count, total_count;
};
TLI_PLAIN_PRIV(priv_t);

// A number at the start of the text ("%lf"), which must be finite.
bool read_number(const char *text, double *value) {
  // The finite check is needed because "%lf" also accepts texts such as "inf" and "nan".
  return sscanf(text, "%lf", value) == 1 && std::isfinite(*value);
}

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->shift = 1;
  p->use_limiter = 0;
  --argc, ++argv;
  if (argc < 1 || argc > 2 || !read_number(argv[0], &p->shift)) return tli_usage(effp);
  if (argc == 2) {
    if (!read_number(argv[1], &p->limitergain)) return tli_usage(effp);
    p->use_limiter = 1;
    // The threshold is an input level in sample units, the same for either sign of shift; flow
    // negates it for negative shifts. A shift of 0.5 with a limitergain of 0.05 gives 1 - 0.45, so
    // 0.55 of full scale.
    p->limiter_threshold = (1 - (std::fabs(p->shift) - p->limitergain)) * 2147483647.0;
    // A shift or gain so large that the threshold is beyond any number leaves the limiter's
    // arithmetic undefined.
    if (!std::isfinite(p->limiter_threshold)) return tli_usage(effp);
  }
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // A zero shift would leave the samples as they are, with or without a limiter.
  if (p->shift == 0) return TUL_EFFECT_NO_OP;
  p->limited_count = p->total_count = 0;
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  const double shift = p->shift;
  uint64_t clips = 0;
  if (!p->use_limiter) {
    // The plain path scales by 2^31, so a shift of 0.25 adds 536870912, and leaves rounding and
    // clip counting to tli_round_clip. The limiter path below scales by 2147483647, clamps by
    // itself and truncates toward zero.
    const double offset = shift * 2147483648.0;
    for (size_t i = 0; i < n; ++i) obuf[i] = tli_round_clip(ibuf[i] + offset, clips);
  } else {
    const double threshold = p->limiter_threshold;
    const double slope = p->limitergain / (2147483647.0 - threshold);
    uint64_t limited = 0;
    for (size_t i = 0; i < n; ++i) {
      const double s = ibuf[i];
      double v;
      if (shift > 0 && s > threshold) {
        ++limited;
        v = (s - threshold) * slope + threshold + shift;
      } else if (shift < 0 && s < -threshold) {
        ++limited;
        v = (s + threshold) * slope - threshold + shift;
      } else {
        v = s + shift * 2147483647.0;
      }
      // Clamping must come before the cast, as converting a double outside the integer's range is
      // undefined.
      if (v > 2147483647.0)
        ++clips, v = 2147483647.0;
      else if (v < -2147483648.0)
        ++clips, v = -2147483648.0;
      obuf[i] = (tul_sample_t)v;
    }
    // Both counts grow over successive calls until stop reports them, and only the limiter path
    // adds to them, so a plain shift gives no warning.
    p->limited_count += limited;
    p->total_count += n;
  }
  effp->clips += clips;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // A nonzero limited_count implies a nonzero total_count, since flow adds both together and
  // limited never exceeds n; the percentage thus cannot divide by zero.
  if (p->limited_count)
    tli_effect_warn(effp, "DCSHIFT limited %llu values (%d percent).",
                    (unsigned long long)p->limited_count,
                    (int)((double)p->limited_count * 100 / (double)p->total_count));
  p->limited_count = 0;  // reported once
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_dcshift_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "dcshift",
      .usage = "shift [ limitergain ]\n"
               "\tThe peak limiter has a gain much less than 1.0 (ie 0.05 or 0.02) which\n"
               "\tis only used on peaks to prevent clipping. (default is no limiter)",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_HANDLES_GAIN,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
