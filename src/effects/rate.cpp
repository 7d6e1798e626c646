// rate: changes the sampling rate by any ratio. The conversion is planned as a cascade of
// exact half-band decimators, an FFT "pre" stage, at most one arbitrary-ratio stage
// (polyphase bank, or cubic interpolation at the quick quality) and an FFT "post" stage, each
// chosen for cost and accuracy. Filters are designed once and shared by every channel.
#define TUL_MODULE "rate"
#include "tul_i.h"

#include "rate_onebit.h"
#include "rate_stages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

using namespace tli_rate;

namespace {

constexpr double TO_6dB = 6.020599913279624;  // 20 log10 2: decibels per bit

// The largest ratio either way; beyond it the queues between stages would grow huge.
constexpr double MAX_RATIO = 65536;

// The largest denominator the rational search tries.
constexpr int MAX_SEARCH_L = 65536;

// Input items taken into the cascade at a time.
constexpr size_t MAX_CHUNK = 8192;

// Half-band stages that the one-bit front stage takes over at most.
constexpr int ONEBIT_STAGES = 3;

// Polyphase coefficient tables larger than this many doubles are refused.
constexpr int64_t MAX_POLY_COEFS = (int64_t)1 << 26;

enum rolloff_t { rolloff_none, rolloff_small, rolloff_medium };

struct priv_t {
  double out_rate;  // 0: the chain's output rate
  int rolloff;
  int coef_interp;
  int max_coefs_size;  // kilobytes
  double bit_depth;    // 0: quick cubic mode
  double phase;
  double bw_0dB_pc;
  double anti_aliasing_pc;
  bool precise_clock, no_int_opt, zero_dB_given;
  bool configured;

  double factor;  // input rate / output rate
  double in_rate, out_rate_used;
  uint64_t input_count, output_count;
  bool draining;
  uint64_t drain_outstanding;  // outputs still to deliver once draining
  double flush_limit;  // input samples beyond which a flush would never deliver
  double zeros_fed;
  int stage_count;
  stage_t *stages;  // stage_count + 1 records; the last only holds the output queue
  int halvings, half_index;  // the half-band stages leading the cascade, and their filter
  onebit_t *onebit;  // for one-bit input: replaces stages 0 .. first_stage - 1
  int first_stage;
  rate_shared_t shared_area;  // used through `shared', which points into the first instance
  rate_shared_t *shared;
};
TLI_PLAIN_PRIV(priv_t);

// 3 dB bandwidth = 100 - (100 - 0 dB bandwidth) * bw_ratio(rejection)
double bw_ratio(double r) { return (1.6e-06 * r - 7.5e-04) * r + .646; }

// ---------------------------------------------------------------------------
// Options

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  int quality = -1;
  double rej = 0, bw_3dB_pc = 0, d;
  bool allow_aliasing = false;

  p->coef_interp = -1;
  p->max_coefs_size = 400;
  p->phase = 50;
  p->rolloff = rolloff_small;
  p->shared = &p->shared_area;
  p->configured = true;

  tli_getopt_t opt;
  tli_getopt_init(argc, argv, "+i:c:b:B:A:p:Q:R:d:MILafnostqlmghevu", nullptr, 0, 1, &opt);
  for (int c; (c = tli_getopt(&opt)) != -1;) {
    const char *arg = opt.arg;
    switch (c) {
      case 'i':
        if (!tli_parameter_in_range(effp, arg, "p->coef_interp", -1, 2, &d)) return tli_usage(effp);
        p->coef_interp = (int)d;
        break;
      case 'c':
        if (!tli_parameter_in_range(effp, arg, "p->max_coefs_size", 100, 2147483647, &d))
          return tli_usage(effp);
        p->max_coefs_size = (int)d;
        break;
      case 'p':
        if (!tli_parameter_in_range(effp, arg, "p->phase", 0, 100, &p->phase)) return tli_usage(effp);
        break;
      case 'B':
        if (!tli_parameter_in_range(effp, arg, "p->bw_0dB_pc", 53, 99.5, &p->bw_0dB_pc))
          return tli_usage(effp);
        break;
      case 'A':
        if (!tli_parameter_in_range(effp, arg, "p->anti_aliasing_pc", 85, 100, &p->anti_aliasing_pc))
          return tli_usage(effp);
        break;
      case 'd':
        if (!tli_parameter_in_range(effp, arg, "p->bit_depth", 15, 33, &p->bit_depth))
          return tli_usage(effp);
        break;
      case 'b':
        if (!tli_parameter_in_range(effp, arg, "bw_3dB_pc", 74, 99.7, &bw_3dB_pc)) return tli_usage(effp);
        break;
      case 'R':
        if (!tli_parameter_in_range(effp, arg, "rej", 90, 200, &rej)) return tli_usage(effp);
        break;
      case 'Q':
        if (!tli_parameter_in_range(effp, arg, "quality", 0, 7, &d)) return tli_usage(effp);
        quality = (int)d;
        break;
      case 'M': p->phase = 0; break;
      case 'I': p->phase = 25; break;
      case 'L': p->phase = 50; break;
      case 's': bw_3dB_pc = 99; break;
      case 'a': allow_aliasing = true; break;
      case 'f': p->rolloff = rolloff_none; break;
      case 'n': p->no_int_opt = true; break;
      case 't': p->precise_clock = true; break;
      default: {
        static const char qualities[] = "qlmghevu";
        const char *q = c > 0 ? strchr(qualities, c) : nullptr;
        if (q) {
          quality = (int)(q - qualities);
          break;
        }
        const char *spec = opt.opt ? strchr("icbBApQRd", opt.opt) : nullptr;
        if (c == '?' && spec)  // a known option without its value
          return tli_usage(effp);
        tli_effect_fail(effp, "unknown option `-%c'", opt.opt);
        return tli_usage(effp);
      }
    }
  }
  argc -= opt.ind, argv += opt.ind;
  if (argc > 1) return tli_usage(effp);
  if (argc == 1) {
    char *end;
    p->out_rate = tli_parse_frequency_k(argv[0], &end, INT_MAX);
    if (!(p->out_rate > 0) || *end) return tli_usage(effp);
    effp->out_signal.rate = p->out_rate;
  }

  // The settings follow from all the words given, so they are checked last.
  if ((unsigned)quality < 2 && (bw_3dB_pc || p->bw_0dB_pc || rej || allow_aliasing ||
                                p->phase != 50 || p->bit_depth || p->anti_aliasing_pc)) {
    tli_effect_fail(effp, "override options not allowed with this quality level");
    return TUL_EOF;
  }
  if (quality < 0 && rej == 0 && p->bit_depth == 0) quality = 4;
  if (rej) {
    // The filter tables cover 15 .. 33 bits; the ends of the rejection range are brought
    // inside them rather than planned into filters that cannot be made.
    p->bit_depth = std::clamp(rej / TO_6dB, 15., 33.);
  } else if (quality >= 0) {
    p->bit_depth = quality ? 16 + 4 * std::max(quality - 3, 0) : 0;
    if (quality <= 2) p->rolloff = rolloff_medium;
  }
  rej = p->bit_depth * TO_6dB;

  if (bw_3dB_pc && p->bw_0dB_pc) {
    tli_effect_fail(effp, "conflicting bandwidth options");
    return TUL_EOF;
  }
  allow_aliasing |= p->anti_aliasing_pc != 0;
  if (bw_3dB_pc) {
    if (bw_3dB_pc < 85 && allow_aliasing) {
      tli_effect_fail(effp, "minimum allowed 3dB bandwidth with aliasing is %g%%", 85.);
      return TUL_EOF;
    }
    p->bw_0dB_pc = 100 - (100 - bw_3dB_pc) / bw_ratio(rej);
  } else {
    if (!p->bw_0dB_pc)
      p->bw_0dB_pc = quality == 1 ? 67.625 : 100 - 5 / bw_ratio(rej);
    else if (p->bw_0dB_pc < 74 && allow_aliasing) {
      tli_effect_fail(effp, "minimum allowed bandwidth with aliasing is %g%%", 74.);
      return TUL_EOF;
    }
    bw_3dB_pc = 100 - (100 - p->bw_0dB_pc) * bw_ratio(rej);
    p->zero_dB_given = true;
  }
  // Aliasing is never allowed below 85% of the band, whatever the band-width gives.
  if (!p->anti_aliasing_pc) p->anti_aliasing_pc = allow_aliasing ? std::max(bw_3dB_pc, 85.) : 100;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// The stage plan

// One polyphase filter family: Kaiser beta (-1: estimated) and, per interpolation order 0 .. 2,
// the scalar (phase bits added to log2(mult), or taps per phase for the fixed-length
// families) and the kernel.
struct poly_fir1_t {
  double scalar;
  int kind;  // poly_kind_t, or -1 for none
};
struct poly_fir_t {
  double beta;
  poly_fir1_t interp[3];
};

constexpr poly_fir_t poly_firs[] = {
    // down, no pre stage, design mode 1 .. 6
    {-1, {{0, VPOLY0}, {7.2, VPOLY1}, {5.0, VPOLY2}}},
    {-1, {{0, VPOLY0}, {9.4, VPOLY1}, {6.7, VPOLY2}}},
    {-1, {{0, VPOLY0}, {12.4, VPOLY1}, {7.8, VPOLY2}}},
    {-1, {{0, VPOLY0}, {13.6, VPOLY1}, {9.3, VPOLY2}}},
    {-1, {{0, VPOLY0}, {10.5, VPOLY2}, {8.4, VPOLY3}}},
    {-1, {{0, VPOLY0}, {11.85, VPOLY2}, {9.0, VPOLY3}}},
    // down with pre stage, design mode 1 .. 6
    {-1, {{0, VPOLY0}, {8.0, VPOLY1}, {5.3, VPOLY2}}},
    {-1, {{0, VPOLY0}, {8.6, VPOLY1}, {5.7, VPOLY2}}},
    {-1, {{0, VPOLY0}, {10.6, VPOLY1}, {6.75, VPOLY2}}},
    {-1, {{0, VPOLY0}, {12.6, VPOLY1}, {8.6, VPOLY2}}},
    {-1, {{0, VPOLY0}, {9.6, VPOLY2}, {7.6, VPOLY3}}},
    {-1, {{0, VPOLY0}, {11.4, VPOLY2}, {8.65, VPOLY3}}},
    // up, design mode 0 and 1 (fixed lengths)
    {10.62, {{42, U100_0}, {0, -1}, {0, -1}}},
    {11.28, {{11, u100_0}, {8, u100_1}, {6, u100_2}}},
    // up, design mode 2 .. 6
    {-1, {{0, VPOLY0}, {9, VPOLY1}, {6, VPOLY2}}},
    {-1, {{0, VPOLY0}, {11, VPOLY1}, {7, VPOLY2}}},
    {-1, {{0, VPOLY0}, {13, VPOLY1}, {8, VPOLY2}}},
    {-1, {{0, VPOLY0}, {10, VPOLY2}, {8, VPOLY3}}},
    {-1, {{0, VPOLY0}, {12, VPOLY2}, {9, VPOLY3}}},
};

void free_stages(priv_t *p) {
  onebit_delete(p->onebit);
  p->onebit = nullptr;
  p->first_stage = 0;
  if (p->stages) {
    for (int i = 0; i <= p->stage_count; ++i) fifo_delete(&p->stages[i].fifo);
    tli_free(p->stages);
    p->stages = nullptr;
  }
  p->stage_count = 0;
  if (rate_shared_t *s = p->shared) {
    tli_free(s->poly_fir_coefs);
    s->poly_fir_coefs = nullptr;
    for (dft_filter_t &f : s->dft_filter) {
      tli_free(f.coefs);
      f.coefs = nullptr;
      f.num_taps = 0;
    }
  }
}

bool rate_init(tul_effect_t *effp, priv_t *p) {
  const double factor = p->factor, bits = p->bit_depth, phase = p->phase;
  const double bw_pc = p->bw_0dB_pc, anti_aliasing_pc = p->anti_aliasing_pc;
  const int rolloff = p->rolloff, interpolator = p->coef_interp;
  const bool int_opt = !p->no_int_opt;

  const double att = (bits + 1) * TO_6dB, tbw_base = 1 - bw_pc / 100;
  const double Fs_alias = 2 - anti_aliasing_pc / 100;
  double arb_M = factor, tbw_tighten = 1;
  int halvings = 0, pre_L = 1, pre_M = 1, arb_L = 1, post_L = 1, post_M = 1;
  bool upsampling = false, is_rational = false;
  int design_mode = rolloff != rolloff_medium ? (int)std::ceil(2 + (bits - 17) / 4)
                    : (factor > 1 || bw_pc > 67.625) ? 1 : 0;

  if (bits != 0) {
    // Each pass plans with the ratio left over; a pass may ask for another (at most two more).
    for (int n = 0, passes = 0; n == 0 && passes < 4; ++passes) {
      // The fixed-length bank of the low quality holds 336 bytes per phase; however large the
      // table allowed, the search for a denominator stays bounded.
      const int max_L = interpolator > 0 ? 1
                        : design_mode   ? 2048
                                        : (int)std::min(std::ceil(p->max_coefs_size * 1000. / 336),
                                                        (double)MAX_SEARCH_L);
      upsampling = arb_M < 1;
      int i;
      for (i = (int)(arb_M * .5), halvings = 0; i >>= 1; arb_M *= .5, ++halvings) {
      }
      pre_M = upsampling || (arb_M > 1.5 && arb_M < 2);
      post_M = 1 + (arb_M > 1 && pre_M);
      arb_M /= post_M;
      pre_L = 1 + (!pre_M && arb_M < 2) + (upsampling && design_mode);
      arb_M *= pre_L;

      const double frac = arb_M - (int)arb_M;
      is_rational = frac == 0;
      if (!is_rational) {
        // The fraction is rational when a small denominator reproduces it to the precision of
        // the 32-bit fixed-point clock.
        const double f32 = frac * 4294967296.;
        const double epsilon = std::fabs((double)(uint64_t)(f32 + .5) / f32 - 1);
        for (i = 1; i <= max_L && !is_rational; ++i) {
          const double dd = frac * i;
          const int try_ = (int)(dd + .5);
          is_rational = std::fabs(try_ / dd - 1) <= epsilon;
          if (is_rational) {
            if (try_ == i) {
              arb_M = std::ceil(arb_M);
              // Only an even ratio is halved exactly.
              if (arb_M > 2 && std::fmod(arb_M, 2) == 0) {
                ++halvings;
                arb_M /= 2;
              }
            } else {
              arb_M = i * (int)arb_M + try_;
              arb_L = i;
            }
          }
        }
      }
      int L = pre_L * arb_L, M = (int)(arb_M * post_M);
      if (!((L | M) & 1)) L >>= 1, M >>= 1;

      double d;
      if (int_opt && post_L == 1 && (d = pre_L * arb_L / arb_M) > 4 && d != 5) {
        for (post_L = 4, i = (int)(d / 16); (i >>= 1) != 0; post_L <<= 1) {
        }
        arb_M = arb_M * post_L / arb_L / pre_L;
        arb_L = 1;
        n = 0;
      } else {
        n = 1;
        if (is_rational && (std::max(L, M) < 3 + 2 * int_opt || (int64_t)L * M < 6 * int_opt)) {
          pre_L = L;
          pre_M = M;
          arb_M = arb_L = post_M = 1;
        }
      }
      if (!design_mode && (!is_rational || !n)) {
        design_mode = 1;
        n = 0;
      }
    }
  }

  const bool have_pre = pre_L * pre_M != 1, have_arb = arb_L * arb_M != 1,
             have_post = post_L * post_M != 1;
  p->stage_count = halvings + have_pre + have_arb + have_post;
  p->halvings = halvings;
  p->stages = (stage_t *)tli_calloc((size_t)p->stage_count + 1, sizeof(stage_t));
  for (int i = 0; i <= p->stage_count; ++i) {
    p->stages[i].shared = p->shared;
    fifo_create(&p->stages[i].fifo);
  }

  double att_arb = att, att_fixed = att;
  if (p->stage_count >= 2) {
    att_arb = att + (have_arb ? TO_6dB : 0);
    att_fixed = att_arb + 20 * std::log10((double)(p->stage_count - have_arb));
  }

  stage_t *s = p->stages;
  for (int i = 0; i < halvings; ++i, ++s) {
    int index = 0;
    while (index < HALF_FIR_COUNT - 1 && half_fir_att[index] < att_fixed) ++index;
    const int N = half_band_taps(index);
    s->fn = half_band_fn(index);
    p->half_index = index;
    s->pre_len = 2 * N;
    s->span = 4 * N;
    s->preload = 2 * N;
    s->out_per_in = .5;
    s->in_per_out = 2;
  }

  if (have_pre) {
    if (p->zero_dB_given || !have_post) {
      tbw_tighten = 1;
    } else {
      const double numerator = tbw_base - bw_ratio(att_fixed) * tbw_base;
      const double denominator = post_M / (post_L * factor) - 1 + tbw_base;
      const double y = ((-5.2083e-07 * att_fixed + .00021429) * att_fixed - .015863) * att_fixed + 3.95;
      const double x = std::pow(numerator / denominator, y) * att_fixed;
      if (x > .035) {
        tbw_tighten = ((-.00039121 * x + .0043074) * x - .040009) * x + 1.0014;
        tli_effect_debug(effp, "x=%g tbw_tighten=%g", x, tbw_tighten);
      }
    }
    const double Fn = pre_M ? std::max(pre_L, pre_M) : arb_M / arb_L;
    if (!dft_stage_init(0, 1 - tbw_base * tbw_tighten, Fs_alias, Fn, att_fixed, phase, s, pre_L,
                        std::max(pre_M, 1)))
      return false;
    ++s;
  }

  if (bits == 0) {  // quick: cubic interpolation alone
    s->fn = cubic_stage_fn;
    s->step_fix = (uint64_t)(arb_M * 4294967296. + .5);
    s->span = std::max(3, (int)(s->step_fix >> 32));
    s->pre_len = 1;
    s->preload = 1;
    s->out_per_in = arb_L * 4294967296. / (double)s->step_fix;
    s->in_per_out = arb_M;
    ++s;
  } else if (have_arb) {
    const double mult = upsampling ? 1 : arb_L / arb_M;
    const double A = pre_M ? (design_mode ? .5 : 1.) : mult;
    const double Fs = 2 - A;
    const double Fn = !upsampling && pre_M ? arb_M / arb_L : 1;
    double Fp;
    if (rolloff == rolloff_medium && design_mode) {
      Fp = pre_M ? .05 * mult + .1 : .5 * mult - .125;
    } else {
      Fp = (1 - tbw_base) * A;
      if (rolloff == rolloff_small) {
        const double c = !upsampling && pre_M ? .148 * arb_M / arb_L : .074;
        Fp = Fs - (.00813 * bits + .973) * (Fs - c - .852 * Fp);
      }
    }
    // An edge below 0 designs the same filter as 0: the transition is then limited to half the
    // stop-band edge.
    Fp = std::max(Fp, 0.);
    const int index = 6 * (upsampling + (pre_M != 0)) + design_mode - (upsampling ? 0 : 1);
    if (index < 0 || index >= (int)TUL_ARRAY_LEN(poly_firs)) {
      tli_effect_fail(effp, "no filter family for this conversion");
      return false;
    }
    const poly_fir_t &entry = poly_firs[index];
    const bool fixed_len = index == 12 || index == 13;
    int fir_len = (int)entry.interp[0].scalar, phase_bits = 0, phases = 1, kind = -1;
    int64_t num_coefs = 0;
    int i = interpolator < 0 ? !is_rational : std::max(interpolator, (int)!is_rational);
    for (;;) {
      kind = entry.interp[i].kind;
      if (kind < 0) {
        tli_effect_fail(effp, "no polyphase kernel of order %i for this conversion", i);
        return false;
      }
      if (i) {
        is_rational = false;
        arb_M /= arb_L;
        arb_L = 1;
      }
      phase_bits = (int)std::ceil(entry.interp[i].scalar + std::log2(mult));
      if (!is_rational && (phase_bits < 1 || phase_bits > 24)) {
        tli_effect_fail(effp, "no polyphase bank of 2^%i phases can be made", phase_bits);
        return false;
      }
      phases = is_rational ? arb_L : 1 << phase_bits;
      if (!fixed_len) {
        int taps = 0;
        const int k = std::max(phases, 19);
        tli_design_lpf(Fp, Fs, -Fn, att_arb, &taps, k, entry.beta);
        if (taps <= 0) return false;
        fir_len = taps / k + 1;
        if (!pre_M && (fir_len & 1)) ++fir_len;  // even without a pre stage
      }
      if ((arb_L & 1) && is_rational && (fir_len & 1)) {
        arb_L <<= 1;
        phases <<= 1;
        arb_M *= 2;
      }
      num_coefs = (int64_t)fir_len * phases;
      const int64_t size = num_coefs * (i + 1 + (design_mode > 4 && i > 0));
      if (interpolator >= 0 || i > 1 || size * 8 / 1000 <= p->max_coefs_size ||
          entry.interp[i + 1].kind < 0)
        break;
      ++i;
    }
    const int order = i + (design_mode > 4 && i > 0);
    if (num_coefs * (order + 1) > MAX_POLY_COEFS) {
      tli_effect_fail(effp, "the polyphase filter would need %s bytes of coefficients",
                tli_sigfigs3((double)num_coefs * (order + 1) * 8));
      return false;
    }
    if (!p->shared->poly_fir_coefs) {
      int num_taps = (int)(num_coefs - 1);
      double *h = tli_design_lpf(Fp, Fs, Fn, att_arb, &num_taps, phases, entry.beta);
      if (!h) return false;
      p->shared->poly_fir_coefs = prepare_coefs(h, phases, fir_len, order);
      tli_free(h);
      tli_effect_debug(effp, "fir_len=%i phases=%i coef_interp=%i size=%s", fir_len, phases, order,
                 tli_sigfigs3((double)num_coefs * (order + 1) * 8));
    }
    s->hi_prec = !is_rational && p->precise_clock && design_mode > 1;
    s->fn = poly_stage_fn((poly_kind_t)kind, s->hi_prec);
    s->span = fir_len - 1;
    s->preload = (fir_len - 1) / 2;
    s->pre_len = 0;
    s->L = arb_L;
    s->fir_len = fir_len;
    s->phase_bits = phase_bits;
    const double v = (fir_len & 1) ? .5 * arb_L : 0;
    if (is_rational) {  // the position counts in 1/L input items
      s->at_int = (int64_t)v;
      s->step_int = (int64_t)arb_M;
      s->out_per_in = arb_L / arb_M;
    } else if (s->hi_prec) {
      s->at_d = v;
      s->step_d = arb_M;
      s->out_per_in = arb_L / arb_M;
    } else {
      s->at_fix = (uint64_t)(v * 4294967296. + .5);
      s->step_fix = (uint64_t)(arb_M * 4294967296. + .5);
      s->out_per_in = arb_L * 4294967296. / (double)s->step_fix;
    }
    s->in_per_out = arb_M / arb_L;
    ++s;
  }

  if (have_post) {
    const double g = upsampling ? factor * post_L / post_M : 1;
    if (!dft_stage_init(1, 1 - tbw_tighten * (1 - (1 - tbw_base) * g), Fs_alias,
                        std::max(post_L, post_M), att_fixed, phase, s, post_L, post_M))
      return false;
    ++s;
  }

  // Each stage stops producing once the next queue holds more than the next stage needs for
  // one step and a margin; the delay of the whole cascade bounds the zeros a drain may need.
  auto needs = [](const stage_t *st) -> size_t {
    if (st->fn != dft_stage_fn) return (size_t)st->span + 2;
    const dft_filter_t &f = st->shared->dft_filter[st->dft_filter_num];
    return (size_t)f.dft_length / (size_t)st->L + 2;
  };
  double ratio = 1;  // input samples per item entering stage i
  p->flush_limit = 65536;
  for (int i = 0; i < p->stage_count; ++i) {
    stage_t *st = &p->stages[i];
    const size_t block = st->fn == dft_stage_fn
                             ? (size_t)st->shared->dft_filter[st->dft_filter_num].dft_length
                             : 0;
    st->out_limit = 65536 + 2 * block + (i + 1 < p->stage_count ? 2 * needs(st + 1) : 0);
    p->flush_limit += 2 * ratio * ((double)needs(st) + st->preload + (double)block / st->L);
    ratio *= st->in_per_out;
  }
  for (int i = 0; i <= p->stage_count; ++i) {
    stage_t *st = &p->stages[i];
    memset(fifo_reserve(&st->fifo, (size_t)st->preload), 0, sizeof(double) * (size_t)st->preload);
    tli_effect_debug(effp, "%5i|%-5i preload=%i remL=%i", st->pre_len, st->span - st->pre_len,
               st->preload, st->remL);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Effect functions

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (!p->configured) {  // added without options: the defaults
    char name[] = "rate";
    char *argv[] = {name, nullptr};
    if (getopts(effp, 1, argv) != TUL_SUCCESS) return TUL_EOF;
  }
  const double in_rate = effp->in_signal.rate;
  const double out_rate = p->out_rate ? p->out_rate : effp->out_signal.rate;
  if (!std::isfinite(in_rate) || !(in_rate > 0) || !std::isfinite(out_rate) || !(out_rate > 0)) {
    tli_effect_fail(effp, "cannot change the rate from %g Hz to %g Hz", in_rate, out_rate);
    return TUL_EOF;
  }
  if (out_rate == in_rate) return TUL_EFFECT_NO_OP;
  const double factor = in_rate / out_rate;
  if (factor > MAX_RATIO || factor < 1 / MAX_RATIO) {
    tli_effect_fail(effp, "cannot change the rate from %g Hz to %g Hz: the ratio is beyond 1:%g",
              in_rate, out_rate, MAX_RATIO);
    return TUL_EOF;
  }
  effp->out_signal.channels = effp->in_signal.channels;
  effp->out_signal.rate = out_rate;
  p->factor = factor;
  p->in_rate = in_rate;
  p->out_rate_used = out_rate;
  p->input_count = p->output_count = 0;
  p->draining = false;
  p->drain_outstanding = 0;
  p->stages = nullptr;
  p->stage_count = 0;
  p->halvings = 0;
  p->onebit = nullptr;
  p->first_stage = 0;
  if (!rate_init(effp, p)) {
    free_stages(p);
    return TUL_EOF;
  }
  if (effp->in_signal.precision == 1 && p->halvings >= 2) {
    p->first_stage = std::min(p->halvings, ONEBIT_STAGES);
    p->onebit = onebit_create(p->half_index, p->first_stage);
    tli_effect_debug(effp, "one-bit input: %i half-band stages as one", p->first_stage);
  }
  if (effp->in_signal.mult) *effp->in_signal.mult *= .705;  // room for the filters' ringing
  return TUL_SUCCESS;
}

// Runs every stage once in order; returns whether any of them did something.
bool run_stages(priv_t *p) {
  bool worked = false;
  if (p->onebit)
    worked = onebit_run(p->onebit, &p->stages[p->first_stage].fifo,
                        p->stages[p->first_stage - 1].out_limit);
  for (int i = p->first_stage; i < p->stage_count; ++i)
    worked |= p->stages[i].fn(&p->stages[i], &p->stages[i + 1].fifo);
  return worked;
}

size_t deliver(tul_effect_t *effp, priv_t *p, tul_sample_t *obuf, size_t n) {
  fifo_t *out = &p->stages[p->stage_count].fifo;
  n = std::min(fifo_occupancy(out), n);
  tli_save_samples(obuf, fifo_read(out, n), n, &effp->clips);
  return n;
}

// Hands out what the output queue holds and, while the output buffer has room, works through
// what the stages hold before taking new input, a piece at a time of about as much as the
// missing output needs; so no queue outgrows its limit. A call that delivers nothing has taken
// all its input: the chain engine drains an effect whose flow gives nothing once its input has
// ended.
int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t room = *osamp;
  size_t n = deliver(effp, p, obuf, room), taken = 0;
  while (n < room) {
    if (!run_stages(p)) {
      if (taken == *isamp) break;
      const double need = std::ceil((double)(room - n) * p->factor) + 1;
      // Pieces of at most MAX_CHUNK keep every queue of the cascade in the cache.
      const size_t chunk = std::min({*isamp - taken, need < 1e15 ? (size_t)need : *isamp, MAX_CHUNK});
      if (p->onebit)
        onebit_take(p->onebit, ibuf + taken, chunk, &p->stages[p->first_stage].fifo,
                    p->stages[p->first_stage - 1].out_limit);
      else
        tli_load_samples(fifo_reserve(&p->stages[0].fifo, chunk), ibuf + taken, chunk);
      taken += chunk;
      continue;
    }
    n += deliver(effp, p, obuf + n, room - n);
  }
  p->input_count += taken;
  p->output_count += n;
  *isamp = taken;
  *osamp = n;
  return TUL_SUCCESS;
}

// Flushes the cascade with zeros until exactly round(input / factor) samples have come out.
int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  fifo_t *out = &p->stages[p->stage_count].fifo;
  if (!p->draining) {
    p->draining = true;
    // From the rates rather than their quotient, so that exact halves round up reliably.
    const uint64_t total =
        (uint64_t)((double)p->input_count * p->out_rate_used / p->in_rate + .5);
    p->drain_outstanding = total > p->output_count ? total - p->output_count : 0;
    p->zeros_fed = 0;
  }
  const size_t want = (size_t)std::min<uint64_t>(p->drain_outstanding, *osamp);
  size_t n = 0;
  while ((n += deliver(effp, p, obuf + n, want - n)) < want) {
    if (run_stages(p)) continue;
    // The cascade's delay is finite; past it a plan could never deliver, and the output ends.
    if (p->zeros_fed > p->flush_limit + (double)(p->drain_outstanding + 1) * p->factor) {
      p->drain_outstanding = n;
      break;
    }
    const double missing = (double)(want - n);
    const size_t zeros = (size_t)std::min(1024., std::ceil(missing * p->factor) + 1);
    if (p->onebit)
      onebit_push(p->onebit, nullptr, zeros);
    else
      memset(fifo_reserve(&p->stages[0].fifo, zeros), 0, zeros * sizeof(double));
    p->zeros_fed += (double)zeros;
  }
  p->output_count += n;
  p->drain_outstanding -= n;
  if (!p->drain_outstanding) fifo_trim_to(out, 0);
  *osamp = n;
  return n ? TUL_SUCCESS : TUL_EOF;
}

int stop(tul_effect_t *effp) {
  free_stages(tli_priv<priv_t>(effp));
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_rate_effect_fn(void) {
  static const char *const lines[] = {
      "[-q|-l|-m|-h|-v] [override-options] RATE[k]",
      "                    BAND-",
      "     QUALITY        WIDTH  REJ dB   TYPICAL USE",
      " -q  quick          n/a  ~30 @ Fs/4 playback on ancient hardware",
      " -l  low            80%     100     playback on old hardware",
      " -m  medium         95%     100     audio playback",
      " -h  high (default) 95%     125     16-bit mastering (use with dither)",
      " -v  very high      95%     175     24-bit mastering",
      "              OVERRIDE OPTIONS (only with -m, -h, -v)",
      " -M/-I/-L     Phase response = minimum/intermediate/linear(default)",
      " -s           Steep filter (band-width = 99%)",
      " -a           Allow aliasing above the pass-band",
      " -b 74-99.7   Any band-width %",
      " -p 0-100     Any phase response (0 = minimum, 25 = intermediate,",
      "              50 = linear, 100 = maximum)",
  };
  static char *usage;
  static const tul_effect_handler_t handler = {
      .name = "rate",
      .usage = tli_usage_lines(&usage, lines, TUL_ARRAY_LEN(lines)),
      .flags = TUL_EFFECT_CHANGES_RATE,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
