// dither: reduces the sample precision to a target bit depth, adding triangular (TPDF) noise
// so that the quantisation error becomes benign noise, optionally shaped by an error-feedback
// filter that moves it to where the ear is least sensitive. A 1-bit target is sigma-delta
// modulated instead.
#define TUL_MODULE "dither"
#include "tul_i.h"

#include "dither_filters.h"
#include "sdm.h"

#include <cmath>
#include <cstring>

using tli_dither::MAX_N;
using tli_dither::shaping_filter_t;
using tli_dither::shaping_filters;

namespace {

enum {
  shape_none,
  shape_lipshitz,
  shape_f_weighted,
  shape_modified_e_weighted,
  shape_improved_e_weighted,
  shape_gesemann,
  shape_shibata,
  shape_low_shibata,
  shape_high_shibata
};

const tli_enum_item filter_names[] = {{"none", shape_none},
                                      {"lipshitz", shape_lipshitz},
                                      {"f-weighted", shape_f_weighted},
                                      {"modified-e-weighted", shape_modified_e_weighted},
                                      {"improved-e-weighted", shape_improved_e_weighted},
                                      {"gesemann", shape_gesemann},
                                      {"shibata", shape_shibata},
                                      {"low-shibata", shape_low_shibata},
                                      {"high-shibata", shape_high_shibata},
                                      {nullptr, 0}};

typedef int (*flow_fn_t)(tul_effect_t *, const tul_sample_t *, tul_sample_t *, size_t *, size_t *);

struct priv_t {
  int filter_name;
  bool auto_detect;
  bool sloped;
  // Past errors and filter outputs, each stored twice so that the N values from pos on are
  // always contiguous.
  double errors[2 * MAX_N];
  double outputs[2 * MAX_N];
  size_t pos;   // counts down from N - 1 to 0, then wraps
  size_t prec;  // target precision, bits; 0 until start (unless -p)
  uint64_t num_output;
  uint32_t history;  // one bit per recent sample: it had bits below the target precision
  uint32_t seed;
  int32_t last_r;
  const double *coefs;
  bool dither_off;
  flow_fn_t flow_fn;
  sdm_state_t *sdm;
};
TLI_PLAIN_PRIV(priv_t);

const char *const usage_text =
    "[-S|-s|-f filter] [-a] [-p precision]\n"
    "  (none)   Use TPDF\n"
    "  -S       Use sloped TPDF (without noise shaping)\n"
    "  -s       Shape noise (with shibata filter)\n"
    "  -f name  Set shaping filter to one of: lipshitz, f-weighted,\n"
    "           modified-e-weighted, improved-e-weighted, gesemann,\n"
    "           shibata, low-shibata, high-shibata.\n"
    "  -a       Automatically turn on & off dithering as needed (use with caution!)\n"
    "  -p bits  Override the target sample precision";

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_getopt_t opts;
  tli_getopt_init(argc, argv, "+aSsf:p:", nullptr, 0, 1, &opts);
  int c;
  while ((c = tli_getopt(&opts)) != -1) switch (c) {
      case 'a': p->auto_detect = true; break;
      case 'S': p->sloped = true; break;
      case 's': p->filter_name = shape_shibata; break;
      case 'f': {
        const int v = tli_enum_option(c, opts.arg, filter_names);
        if (v == INT_MAX) return TUL_EOF;
        p->filter_name = v;
        break;
      }
      case 'p': {
        char *end;
        const double d = strtod(opts.arg, &end);
        if (end == opts.arg || *end || !(d >= 1 && d <= 24)) {
          tli_effect_fail(effp, "parameter `%s' must be between %g and %g", "p->prec", 1., 24.);
          return tli_usage(effp);
        }
        p->prec = (size_t)d;
        break;
      }
      default: tli_effect_fail(effp, "invalid option `-%c'", opts.opt); return tli_usage(effp);
    }
  return opts.ind < argc ? tli_usage(effp) : TUL_SUCCESS;
}

// The sum of the two random values of one sample's TPDF noise, at the target's scale: each is
// a signed 32-bit value shifted down by the target precision. Sloped TPDF subtracts the
// previous sample's value instead of drawing a second one, which tilts the noise upwards.
inline int64_t tpdf_noise(priv_t *p, unsigned prec, bool sloped) {
  const uint32_t s1 = p->seed * 1664525u + 1013904223u;
  const int32_t r1 = (int32_t)s1 >> prec;
  int32_t r2;
  if (sloped) {
    r2 = -p->last_r;
    p->last_r = r1;
    p->seed = s1;
  } else {
    const uint32_t s2 = s1 * 1664525u + 1013904223u;
    r2 = (int32_t)s2 >> prec;
    p->seed = s2;
  }
  return (int64_t)r1 + r2;
}

enum kernel_kind { kernel_tpdf, kernel_fir, kernel_iir };

// One kernel per filter kind and length, so that the convolutions have fixed bounds.
template <int KIND, int N>
int flow_kernel(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
                size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = *isamp < *osamp ? *isamp : *osamp;
  const unsigned prec = (unsigned)p->prec;
  const double S = std::ldexp(1.0, 32 - (int)prec);
  const int64_t S_int = (int64_t)1 << (32 - prec);
  const int64_t lowest = -((int64_t)1 << (prec - 1)), highest = -lowest - 1;
  const uint32_t below_target = 0xFFFFFFFFu >> prec;
  const bool sloped = KIND == kernel_tpdf && p->sloped;
  const double *const c = p->coefs;
  uint64_t clips = 0;
  for (size_t i = 0; i < n; ++i) {
    const tul_sample_t x = ibuf[i];
    ++p->num_output;
    if (p->auto_detect) {
      p->history = (p->history << 1) | (((uint32_t)x & below_target) != 0);
      if (p->history && p->dither_off) {
        p->dither_off = false;
        tli_effect_debug(effp, "flow %lu: on  @ %llu", (unsigned long)effp->flow_index,
                     (unsigned long long)p->num_output);
      } else if (!p->history && !p->dither_off) {
        p->dither_off = true;
        if (KIND != kernel_tpdf) {
          memset(p->errors, 0, sizeof p->errors);
          memset(p->outputs, 0, sizeof p->outputs);
        }
        tli_effect_debug(effp, "flow %lu: off @ %llu", (unsigned long)effp->flow_index,
                     (unsigned long long)p->num_output);
      }
      if (p->dither_off) {  // the sample is already exact at the target precision
        obuf[i] = x;
        continue;
      }
    }
    const int64_t r = tpdf_noise(p, prec, sloped);
    double m = x;
    size_t pos = p->pos;
    if constexpr (KIND == kernel_fir) {
      double sum = 0;
      for (int k = 0; k < N; ++k) sum += c[k] * p->errors[pos + k];
      m = x - sum;
      pos = pos ? pos - 1 : N - 1;
    } else if constexpr (KIND == kernel_iir) {
      double h = 0;
      for (int k = 0; k < N; ++k) h += c[k] * p->errors[pos + k] - c[k + N] * p->outputs[pos + k];
      pos = pos ? pos - 1 : N - 1;
      p->outputs[pos] = p->outputs[pos + N] = h;
      m = x - h;
    }
    // Computed in double: the noise and the sample together exceed 32 bits.
    const double d = ((double)r + m) / S;
    const int64_t v = d < 0 ? (int64_t)(d - 0.5) : (int64_t)(d + 0.5);
    if constexpr (KIND != kernel_tpdf) {
      p->errors[pos] = p->errors[pos + N] = (double)v * S - m;
      p->pos = pos;
    }
    // The most negative value is representable. Beyond the range the value is clamped; that is
    // a clip only when the signal entering the quantiser (the noise shaping included, the
    // dither noise not) was beyond full scale: a sample at full scale that rounds or is
    // dithered past it keeps its level.
    if (v < lowest) {
      obuf[i] = TUL_SAMPLE_MIN;
      clips += m < (double)TUL_SAMPLE_MIN;
    } else if (v > highest) {
      obuf[i] = (tul_sample_t)(highest * S_int);
      clips += m > (double)TUL_SAMPLE_MAX;
    } else
      obuf[i] = (tul_sample_t)(v * S_int);
  }
  effp->clips += clips;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

int flow_sdm(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
             size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  return sdm_process(p->sdm, ibuf, obuf, isamp, osamp);
}

constexpr bool has_kernel(const shaping_filter_t &f) {
  return f.recursive ? f.len == 4
                     : f.len == 5 || f.len == 9 || f.len == 15 || f.len == 16 || f.len == 20;
}

constexpr bool every_filter_has_a_kernel() {
  for (const shaping_filter_t &f : shaping_filters)
    if (!has_kernel(f) || f.len > MAX_N) return false;
  return true;
}
static_assert(every_filter_has_a_kernel(), "a shaping filter's length has no kernel");

flow_fn_t fir_kernel(int len) {
  switch (len) {
    case 5: return flow_kernel<kernel_fir, 5>;
    case 9: return flow_kernel<kernel_fir, 9>;
    case 15: return flow_kernel<kernel_fir, 15>;
    case 16: return flow_kernel<kernel_fir, 16>;
    default: return flow_kernel<kernel_fir, 20>;
  }
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const double rate = effp->in_signal.rate;
  if (!p->prec) p->prec = effp->out_signal.precision;
  // An unknown target says nothing about what to reduce to.
  if (!p->prec || p->prec >= effp->in_signal.precision || p->prec > 24) return TUL_EFFECT_NO_OP;
  effp->out_signal.precision = (unsigned)p->prec;

  if (p->prec == 1) {
    p->sdm = sdm_init(nullptr, rate, 0, 0, 0);
    if (!p->sdm) return TUL_EOF;
    p->flow_fn = flow_sdm;
    return TUL_SUCCESS;
  }

  p->flow_fn = flow_kernel<kernel_tpdf, 0>;
  double e = 3;  // peak noise in LSBs: TPDF reaches 1 LSB beyond the rounding's half
  if (p->filter_name != shape_none) {
    const char *name = filter_names[p->filter_name].text;
    const shaping_filter_t *f = nullptr;
    for (const shaping_filter_t &row : shaping_filters)
      if (strcmp(row.name, name) == 0 && std::fabs(rate - row.rate) / row.rate <= 0.05) {
        f = &row;
        break;
      }
    if (f) {
      p->coefs = f->coefs;
      p->flow_fn = f->recursive ? flow_kernel<kernel_iir, 4> : fir_kernel(f->len);
      e = 1 + 2 * std::pow(10.0, f->gain_tenths / 200.0);
    } else {
      p->sloped = p->sloped || rate >= 22050;
      if (!effp->flow_index)
        tli_effect_warn(effp, "no `%s' filter is available for rate %g; using %s TPDF", name, rate,
                    p->sloped ? "sloped" : "plain");
    }
  }

  // Every instance advances the library's random state, and channels differ by their index.
  tul_globals_t *g = tul_get_globals();
  g->random_state = (int32_t)((uint32_t)g->random_state * 1664525u + 1013904223u);
  p->seed = (uint32_t)g->random_state + (uint32_t)effp->flow_index;

  if (effp->in_signal.mult) {
    const double lsb = std::ldexp(1.0, 31 - (int)p->prec);
    *effp->in_signal.mult *= (2147483647 - e * lsb) / (2147483647 - lsb);
  }
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  return p->flow_fn(effp, ibuf, obuf, isamp, osamp);
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->sdm) return sdm_drain(p->sdm, obuf, osamp);
  *osamp = 0;
  return TUL_EOF;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  sdm_close(p->sdm);
  p->sdm = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_dither_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "dither",
      .usage = usage_text,
      .flags = TUL_EFFECT_CHANGES_PRECISION,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
