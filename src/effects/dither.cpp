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

// The state of one channel. Past errors and filter outputs are each stored twice so that the N
// values from pos on are always contiguous.
struct chan_t {
  double errors[2 * MAX_N];
  double outputs[2 * MAX_N];
  size_t pos;  // counts down from N - 1 to 0, then wraps
  uint64_t num_output;
  uint32_t history;  // one bit per recent sample: it had bits below the target precision
  uint32_t seed;
  int32_t last_r;
  bool dither_off;
};
TLI_PLAIN_PRIV(chan_t);

// Frames whose noise is drawn ahead in one go.
constexpr size_t block_frames = 1024;

struct priv_t {
  int filter_name;
  bool auto_detect;
  bool sloped;
  size_t prec;  // target precision, bits; 0 until start (unless -p)
  const double *coefs;
  flow_fn_t flow_fn;
  sdm_state_t *sdm;  // a 1-bit target: one modulator per channel instance
  // Otherwise one instance serves every channel, so that their filters run side by side.
  size_t channels;
  chan_t *chans;
  uint32_t *draws;  // 2 * block_frames random values of one channel
  int32_t *noise;   // block_frames * channels noise values, interleaved like the samples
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

// The library's linear congruential generator, and its step over `lanes` values at once.
constexpr uint32_t lcg_a = 1664525u, lcg_c = 1013904223u;
constexpr size_t lanes = 8;
constexpr uint32_t lcg_power(size_t k) {
  uint32_t a = 1;
  for (size_t i = 0; i < k; ++i) a *= lcg_a;
  return a;
}
constexpr uint32_t lcg_offset(size_t k) {  // c * (a^(k-1) + ... + a + 1)
  uint32_t c = 0;
  for (size_t i = 0; i < k; ++i) c = c * lcg_a + lcg_c;
  return c;
}
constexpr uint32_t lanes_a = lcg_power(lanes), lanes_c = lcg_offset(lanes);

// The next n values of the generator from *seed (the same sequence as n single steps), computed
// `lanes` apart so that the steps do not wait on each other. *seed becomes the last value.
void lcg_fill(uint32_t *seed, uint32_t *out, size_t n) {
  size_t i = 0;
  uint32_t s = *seed;
  if (n >= lanes) {
    uint32_t lane[lanes];
    for (size_t j = 0; j < lanes; ++j) lane[j] = s = s * lcg_a + lcg_c;
    for (; i + lanes <= n; i += lanes)
      for (size_t j = 0; j < lanes; ++j) {
        out[i + j] = lane[j];
        // The same product modulo 2^32, in a form that needs no 32-bit vector multiply.
        lane[j] = (uint32_t)((uint64_t)lane[j] * lanes_a) + lanes_c;
      }
    s = out[i - 1];
  }
  for (; i < n; ++i) out[i] = s = s * lcg_a + lcg_c;
  *seed = s;
}

// The sum of the two random values of one sample's TPDF noise, at the target's scale: each is
// a signed 32-bit value shifted down by the target precision. Sloped TPDF subtracts the
// previous sample's value instead of drawing a second one, which tilts the noise upwards.
inline int32_t tpdf_noise(chan_t *s, unsigned prec, bool sloped) {
  const uint32_t s1 = s->seed * lcg_a + lcg_c;
  const int32_t r1 = (int32_t)s1 >> prec;
  int32_t r2;
  if (sloped) {
    r2 = -s->last_r;
    s->last_r = r1;
    s->seed = s1;
  } else {
    const uint32_t s2 = s1 * lcg_a + lcg_c;
    r2 = (int32_t)s2 >> prec;
    s->seed = s2;
  }
  return r1 + r2;  // |r1|, |r2| <= 2^29 (prec >= 2)
}

// Pairs of draws into TPDF noise values, `stride` apart.
void combine_draws(const uint32_t *__restrict d, int32_t *__restrict out, size_t stride,
                   size_t n, unsigned prec) {
  for (size_t k = 0; k < n; ++k)
    out[k * stride] = ((int32_t)d[2 * k] >> prec) + ((int32_t)d[2 * k + 1] >> prec);
}

// The TPDF noise of `frames` frames of every channel into p->noise, interleaved: the values
// tpdf_noise would give sample by sample.
void draw_noise(priv_t *p, size_t frames, unsigned prec, bool sloped) {
  const size_t ch = p->channels;
  for (size_t c = 0; c < ch; ++c) {
    chan_t *s = &p->chans[c];
    int32_t *out = p->noise + c;
    if (sloped) {
      lcg_fill(&s->seed, p->draws, frames);
      int32_t last = s->last_r;
      for (size_t k = 0; k < frames; ++k) {
        const int32_t r1 = (int32_t)p->draws[k] >> prec;
        out[k * ch] = r1 - last;
        last = r1;
      }
      s->last_r = last;
    } else {
      lcg_fill(&s->seed, p->draws, 2 * frames);
      combine_draws(p->draws, out, ch, frames, prec);
    }
  }
}

// Plain or sloped TPDF: the sample plus its noise t = x + r, rounded (halves away from zero)
// to the target precision and clamped. The sum needs 34 bits; it is split at the rounding
// point k so that everything stays in 32 bits: t = 2^k hi + lo, and rounding is
// floor((t + h - [t < 0]) / 2^k) with h = 2^(k-1). A sample at full scale that the noise
// pushes past it keeps its level: that is no clip.
// The input, noise and output never overlap. PREC is the target precision, or 0 for one given
// at run time (a fixed one lets the compiler vectorise the shifts).
template <unsigned PREC>
void quantise_tpdf(const tul_sample_t *__restrict ibuf, const int32_t *__restrict noise,
                   tul_sample_t *__restrict obuf, size_t n, unsigned prec) {
  if constexpr (PREC != 0) prec = PREC;
  const int k = 32 - (int)prec;  // 8 ... 30
  const uint32_t mask = (1u << k) - 1, h = 1u << (k - 1);
  const int32_t lowest = -(1 << (prec - 1)), highest = -lowest - 1;
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = ibuf[i], r = noise[i];
    const int32_t hi = (x >> k) + (r >> k);
    const uint32_t lo = ((uint32_t)x & mask) + ((uint32_t)r & mask);  // < 2^(k+1)
    const uint32_t negative = hi + (int32_t)(lo >> k) < 0;
    int32_t v = hi + (int32_t)((lo + h - negative) >> k);
    v = v < lowest ? lowest : v > highest ? highest : v;
    obuf[i] = (tul_sample_t)((uint32_t)v << k);
  }
}

enum kernel_kind { kernel_tpdf, kernel_fir, kernel_iir };

// One sample of one channel through the quantiser: m is the sample less the noise shaping's
// feedback. Computed in double: the noise and the sample together exceed 32 bits; scaling by
// a power of two is exact, so multiplying by the reciprocal equals dividing.
inline int64_t quantise(double m, int32_t r, double inv_S) {
  const double d = ((double)r + m) * inv_S;
  return (int64_t)(d + std::copysign(0.5, d));  // halves away from zero
}

// One kernel per filter kind and length, so that the convolutions have fixed bounds; AUTO
// (option -a) watches every sample and draws noise only for the samples it dithers.
template <int KIND, int N, bool AUTO>
int flow_kernel(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
                size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = p->channels;
  const size_t frames = (*isamp < *osamp ? *isamp : *osamp) / ch;
  const unsigned prec = (unsigned)p->prec;
  const double S = std::ldexp(1.0, 32 - (int)prec), inv_S = 1 / S;
  const int64_t S_int = (int64_t)1 << (32 - prec);
  const int64_t lowest = -((int64_t)1 << (prec - 1)), highest = -lowest - 1;
  const uint32_t below_target = 0xFFFFFFFFu >> prec;
  const bool sloped = KIND == kernel_tpdf && p->sloped;
  double c[KIND == kernel_iir ? 2 * N : N > 0 ? N : 1] = {};
  if constexpr (KIND != kernel_tpdf)
    for (size_t k = 0; k < sizeof c / sizeof *c; ++k) c[k] = p->coefs[k];
  uint64_t clips = 0;
  for (size_t done = 0; done < frames;) {
    const size_t block = AUTO ? frames : std::min(block_frames, frames - done);
    const tul_sample_t *in = ibuf + done * ch;
    tul_sample_t *out = obuf + done * ch;
    done += block;
    if constexpr (!AUTO) {
      draw_noise(p, block, prec, sloped);
      for (size_t k = 0; k < ch; ++k) p->chans[k].num_output += block;
      if constexpr (KIND == kernel_tpdf) {
        if (prec == 16)
          quantise_tpdf<16>(in, p->noise, out, block * ch, prec);
        else
          quantise_tpdf<0>(in, p->noise, out, block * ch, prec);
        continue;
      }
    }
    for (size_t i = 0; i < block * ch; ++i) {
      const size_t channel = ch == 1 ? 0 : i % ch;
      chan_t *s = &p->chans[channel];
      const tul_sample_t x = in[i];
      int32_t r;
      if constexpr (AUTO) {
        ++s->num_output;
        s->history = (s->history << 1) | (((uint32_t)x & below_target) != 0);
        if (s->history && s->dither_off) {
          s->dither_off = false;
          tli_effect_debug(effp, "flow %lu: on  @ %llu", (unsigned long)channel,
                           (unsigned long long)s->num_output);
        } else if (!s->history && !s->dither_off) {
          s->dither_off = true;
          if (KIND != kernel_tpdf) {
            memset(s->errors, 0, sizeof s->errors);
            memset(s->outputs, 0, sizeof s->outputs);
          }
          tli_effect_debug(effp, "flow %lu: off @ %llu", (unsigned long)channel,
                           (unsigned long long)s->num_output);
        }
        if (s->dither_off) {  // the sample is already exact at the target precision
          out[i] = x;
          continue;
        }
        r = tpdf_noise(s, prec, sloped);
      } else {
        r = p->noise[i];
      }
      double m = x;
      size_t pos = s->pos;
      if constexpr (KIND == kernel_fir) {
        double sum = 0;
        for (int k = 0; k < N; ++k) sum += c[k] * s->errors[pos + k];
        m = x - sum;
        pos = pos ? pos - 1 : N - 1;
      } else if constexpr (KIND == kernel_iir) {
        double h = 0;
        for (int k = 0; k < N; ++k) h += c[k] * s->errors[pos + k] - c[k + N] * s->outputs[pos + k];
        pos = pos ? pos - 1 : N - 1;
        s->outputs[pos] = s->outputs[pos + N] = h;
        m = x - h;
      }
      const int64_t v = quantise(m, r, inv_S);
      if constexpr (KIND != kernel_tpdf) {
        s->errors[pos] = s->errors[pos + N] = (double)v * S - m;
        s->pos = pos;
      }
      // The most negative value is representable. Beyond the range the value is clamped; that
      // is a clip only when the signal entering the quantiser (the noise shaping included, the
      // dither noise not) was beyond full scale: a sample at full scale that rounds or is
      // dithered past it keeps its level.
      if (v < lowest) {
        out[i] = TUL_SAMPLE_MIN;
        clips += m < (double)TUL_SAMPLE_MIN;
      } else if (v > highest) {
        out[i] = (tul_sample_t)(highest * S_int);
        clips += m > (double)TUL_SAMPLE_MAX;
      } else
        out[i] = (tul_sample_t)(v * S_int);
    }
  }
  effp->clips += clips;
  *isamp = *osamp = frames * ch;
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

template <int KIND, int N>
flow_fn_t kernel(bool auto_detect) {
  return auto_detect ? flow_kernel<KIND, N, true> : flow_kernel<KIND, N, false>;
}

flow_fn_t fir_kernel(int len, bool auto_detect) {
  switch (len) {
    case 5: return kernel<kernel_fir, 5>(auto_detect);
    case 9: return kernel<kernel_fir, 9>(auto_detect);
    case 15: return kernel<kernel_fir, 15>(auto_detect);
    case 16: return kernel<kernel_fir, 16>(auto_detect);
    default: return kernel<kernel_fir, 20>(auto_detect);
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

  p->flow_fn = kernel<kernel_tpdf, 0>(p->auto_detect);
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
      p->flow_fn = f->recursive ? kernel<kernel_iir, 4>(p->auto_detect)
                               : fir_kernel(f->len, p->auto_detect);
      e = 1 + 2 * std::pow(10.0, f->gain_tenths / 200.0);
    } else {
      p->sloped = p->sloped || rate >= 22050;
      if (!effp->flow_index)
        tli_effect_warn(effp, "no `%s' filter is available for rate %g; using %s TPDF", name, rate,
                    p->sloped ? "sloped" : "plain");
    }
  }

  // One instance for all channels. Each channel advances the library's random state in turn,
  // and channels differ by their index.
  effp->flow_count = 1;
  p->channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
  p->chans = static_cast<chan_t *>(tli_calloc(p->channels, sizeof *p->chans));
  p->draws = static_cast<uint32_t *>(tli_malloc(2 * block_frames * sizeof *p->draws));
  p->noise = static_cast<int32_t *>(tli_malloc(block_frames * p->channels * sizeof *p->noise));
  tul_globals_t *g = tul_get_globals();
  for (size_t c = 0; c < p->channels; ++c) {
    g->random_state = (int32_t)((uint32_t)g->random_state * lcg_a + lcg_c);
    p->chans[c].seed = (uint32_t)g->random_state + (uint32_t)c;
  }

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
  tli_free(p->chans);
  tli_free(p->draws);
  tli_free(p->noise);
  p->chans = nullptr;
  p->draws = nullptr;
  p->noise = nullptr;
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
