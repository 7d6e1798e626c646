// vol: multiplies by a fixed factor given as amplitude, power or decibels, with an optional
// soft peak limiter that brings full-scale input to full-scale output without a jump.
#define TUL_MODULE "vol"
#include "tul_i.h"

#include <cmath>
#include <cstdio>

namespace {

// Per-effect state: getopts fills factor and the limiter settings, start clears the two counters,
// flow adds to them and stop reports them. The counters move only while the limiter is enabled.
struct priv_t {
  double factor;
  bool limiter_enabled;
  double limiter_threshold;
  double limiter_slope;
  uint64_t limited_count;
  uint64_t processed_count;
};
TLI_PLAIN_PRIV(priv_t);

enum { vol_amplitude, vol_dB, vol_power };

const tli_enum_item vol_types[] = {
    {"amplitude", vol_amplitude}, {"dB", vol_dB}, {"power", vol_power}, {nullptr, 0}};

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  char type_string[11];
  const char *type_ptr = type_string;
  char dummy;
  --argc, ++argv;
  p->factor = 1;
  if (!argc) return tli_usage(effp);
  // Accepts the type glued to the number or after a space in the same argument, as in "3dB" or "3
  // dB". The dummy catches trailing text, so three items mean a malformed argument. The width of
  // 10 leaves room in type_string for the terminating zero.
  const int items = sscanf(argv[0], "%lf %10s %c", &p->factor, type_string, &dummy);
  if (items < 1 || items > 2) return tli_usage(effp);
  bool have_type = items == 2;
  --argc, ++argv;
  if (!have_type && argc) {
    have_type = true;
    type_ptr = *argv;
    --argc, ++argv;
  }
  if (have_type) {
    const tli_enum_item *t = tli_find_enum_text(type_ptr, vol_types, 0);
    if (!t) return tli_usage(effp);
    switch (t->value) {
      case vol_dB:
        // Same as 10^(dB/20): 20 gives 10, and -20 gives 0.1.
        p->factor = std::exp(p->factor * M_LN10 * 0.05);
        break;
      case vol_power:  // the sign survives as a phase inversion
        // The root is taken of the magnitude, so -4 becomes -2 rather than not a number.
        p->factor = p->factor > 0 ? std::sqrt(p->factor) : -std::sqrt(-p->factor);
        break;
      default:
        break;
    }
  }
  // A factor that is not a finite number cannot scale samples.
  if (!std::isfinite(p->factor)) return tli_usage(effp);
  if (argc) {
    double slope;
    // A magnitude of at least 1 with a slope below 1 keeps the divisor of the threshold positive
    // and the threshold within full scale. The negated comparisons also reject a slope that is not
    // a number.
    if (std::fabs(p->factor) < 1 || sscanf(*argv, "%lf %c", &slope, &dummy) != 1 ||
        !(slope > 0) || !(slope < 1))
      return tli_usage(effp);
    p->limiter_slope = slope;
    p->limiter_enabled = true;
    // The point where the plain gain and the limiter line meet: |factor| * t = MAX - slope * (MAX
    // - t). With factor 2 and slope 0.05, t is 0.95 / 1.95, about 0.487 of full scale, and both
    // sides give about 0.974.
    p->limiter_threshold = TUL_SAMPLE_MAX * (1 - slope) / (std::fabs(p->factor) - slope);
  }
  tli_effect_debug(effp, "mult=%g limit=%g", p->factor, p->limiter_slope);
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // At factor 1 the threshold equals full scale, so a limiter would change nothing either. A
  // factor of -1 still has to run.
  if (p->factor == 1) return TUL_EFFECT_NO_OP;
  p->limited_count = p->processed_count = 0;
  return TUL_SUCCESS;
}

// Clamps to the sample range counting clips, then truncates toward zero.
inline tul_sample_t clamp_sample(double d, uint64_t &clips) {
  // The range test is made on the double, because converting an out-of-range value to an integer
  // is undefined.
  if (d > TUL_SAMPLE_MAX) {
    ++clips;
    return TUL_SAMPLE_MAX;
  }
  if (d < TUL_SAMPLE_MIN) {
    ++clips;
    return TUL_SAMPLE_MIN;
  }
  return (tul_sample_t)d;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = *isamp < *osamp ? *isamp : *osamp;
  const double factor = p->factor;
  uint64_t clips = 0;
  if (!p->limiter_enabled) {
    for (size_t i = 0; i < n; ++i) obuf[i] = clamp_sample(ibuf[i] * factor, clips);
  } else {
    const double threshold = p->limiter_threshold, slope = p->limiter_slope;
    // The limiter shapes the magnitude; a negative factor inverts limited peaks as it inverts
    // every other sample.
    const double sign = factor < 0 ? -1 : 1;
    uint64_t limited = 0;
    p->processed_count += n;
    for (size_t i = 0; i < n; ++i) {
      const double x = ibuf[i];
      double d;
      if (x > threshold) {
        // Full-scale x gives full-scale output; below it the output falls by only slope for each
        // unit of x, instead of by the factor.
        d = sign * (TUL_SAMPLE_MAX - slope * (TUL_SAMPLE_MAX - x));
        ++limited;
      } else if (x < -threshold) {
        d = -sign * (TUL_SAMPLE_MAX - slope * (TUL_SAMPLE_MAX + x));
        ++limited;
      } else
        d = x * factor;
      obuf[i] = clamp_sample(d, clips);
    }
    p->limited_count += limited;
  }
  effp->clips += clips;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // A nonzero limited_count implies a nonzero processed_count, so the percentage never divides by
  // zero.
  if (p->limited_count)
    tli_effect_warn(effp, "limited %llu values (%d percent).", (unsigned long long)p->limited_count,
             (int)(p->limited_count * 100.0 / p->processed_count));
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_vol_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "vol",
      .usage = "GAIN [TYPE [LIMITERGAIN]]\n"
            "\t(default TYPE=amplitude: 1 is constant, < 0 change phase;\n"
            "\tTYPE=power 1 is constant; TYPE=dB: 0 is constant, +6 doubles ampl.)\n"
            "\tThe peak limiter has a gain much less than 1 (e.g. 0.05 or 0.02) and\n"
            "\tis only used on peaks (to prevent clipping); default is no limiter.",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_HANDLES_GAIN,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
