// mcompand: a compander per frequency band. Fourth-order Linkwitz-Riley crossovers (each a
// second-order Butterworth low-pass or high-pass applied twice) split off one band after
// another, from the lowest; every band goes through its own compander and the bands are added
// up again. The low and high outputs of a crossover sum to an all-pass response, so with flat
// transfer functions the magnitude spectrum comes out unchanged.
#define TUL_MODULE "mcompand"
#include "biquad.h"
#include "compand_transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
// The block's kernels come in a second build for processors with 256-bit vectors.
#define TUL_MCOMPAND_AVX 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <utility>
#include <vector>

namespace {

typedef double v2d __attribute__((vector_size(16)));
typedef uint64_t v2u __attribute__((vector_size(16)));
typedef int32_t v2s __attribute__((vector_size(8)));

inline v2d splat(double d) { return v2d{d, d}; }

// Per channel, one crossover's past: the last two values of its first section's recurrence
// (shared by the low and high sides, whose denominators are the same), and of its second
// section's, as (low, high).
struct crossover_state_t {
  double w1, w2;
  v2d u1, u2;
};

struct band_t {
  compandt_curve_t transfer_fn;
  compandt_follower_t *pairs;
  size_t expected_channels;  // number of attack/decay pairs
  double crossover_freq;     // Hz; 0 for the last band, which has no crossover
  // The crossover: two identical second-order sections, each low-pass and high-pass side by
  // side: numerators 1 + 2z^-1 + z^-2 (low) and 1 - 2z^-1 + z^-2 (high), common denominator
  // 1 + a1 z^-1 + a2 z^-2, and the gains of both sections together, (low, high), applied once
  // at the end.
  double k_low, k_high, a1, a2;
  crossover_state_t *state;  // one per channel, from start
};
TLI_PLAIN_PRIV(band_t);

// Four level followers side by side, each of one band (a channel of it, or the loudest of its
// channels): the levels of a block and the levels followed are interleaved by follower.
struct lanes_t {
  double attack[4], decay[4], volume[4];
};
TLI_PLAIN_PRIV(lanes_t);

struct follower_ref_t {
  size_t band;
  unsigned channel;  // or kLoudest
};
constexpr unsigned kLoudest = ~0u;

struct priv_t {
  size_t nbands;
  band_t *bands;
  // From start: per block of block_frames frames, each band's signal and per-sample gains,
  // and the followers' levels.
  size_t block_frames;
  tul_sample_t *signal;  // nbands + 2 blocks of samples: the bands' signals, then two for the
                         // signals between crossovers
  crossover_state_t *saved;  // one per channel: a crossover's past before a block
  double *gain;          // nbands blocks of samples: their gains
  const tul_sample_t **band_signal;  // where each band's signal is, during a block
  double *tops;  // per band, during a block: its highest sample and its highest gain
  double *levels;         // ngroups blocks of 4 levels per frame
  size_t nfollowers, ngroups;
  follower_ref_t *followers;
  lanes_t *groups;
  bool avx;             // the processor has 256-bit vectors
  bool loudest_stereo;  // stereo, at most four bands, each followed by its louder channel
};
TLI_PLAIN_PRIV(priv_t);

// Samples per block: the block's signals, gains and levels stay in the first-level cache.
constexpr size_t kBlockSamples = 512;

const char kBandUsage[] =
    "Wrong number of parameters for the compander effect within mcompand; usage:\n"
    "\tattack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
    "[gain [initial-volume-dB [delay]]]\n"
    "\twhere {} means optional and repeatable and [] means optional.\n"
    "\tdB values are floating point or -inf'; times are in seconds.";

std::vector<std::string> words_of(const char *text) {
  std::vector<std::string> words;
  for (const char *c = text; *c;) {
    while (*c == ' ' || *c == '\t') ++c;
    if (!*c) break;
    const char *end = c;
    while (*end && *end != ' ' && *end != '\t') ++end;
    words.emplace_back(c, end);
    c = end;
  }
  return words;
}

// One band's compander from its quoted argument.
int parse_band(tul_effect_t *effp, band_t *band, const char *arg) {
  const std::vector<std::string> w = words_of(arg);
  if (w.size() < 2 || w.size() > 5) {
    tli_effect_fail(effp, "%s", kBandUsage);
    return TUL_EOF;
  }
  const std::vector<std::string> times = tli_compandt_items(w[0].c_str());
  if (times.size() % 2) {
    tli_effect_fail(effp, "compander: Odd number of attack & decay rate parameters");
    return TUL_EOF;
  }
  band->expected_channels = times.size() / 2;
  band->pairs = static_cast<compandt_follower_t *>(
      tli_calloc(band->expected_channels, sizeof *band->pairs));
  for (size_t i = 0; i < times.size(); ++i) {
    compandt_follower_t &f = band->pairs[i / 2];
    (i % 2 ? f.decay_time : f.attack_time) = atof(times[i].c_str());
  }
  if (!tli_compandt_parse(effp, &band->transfer_fn, w[1].c_str(),
                          w.size() > 2 ? w[2].c_str() : nullptr))
    return TUL_EOF;
  const double initial = w.size() > 3 ? std::pow(10, atof(w[3].c_str()) / 20) : 1;
  for (size_t i = 0; i < band->expected_channels; ++i) band->pairs[i].initial_volume = initial;
  // A delay would hold back one band's output against the others': refused here, so that
  // every band delivers all it is given.
  const double delay = w.size() > 4 ? atof(w[4].c_str()) : 0;
  if (delay < 0) {
    tli_effect_fail(effp, "delay can't be less than 0 seconds");
    return TUL_EOF;
  }
  if (delay > 0) {
    tli_effect_fail(effp, "Using a compander delay within mcompand is currently not supported");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  for (size_t i = 0; i < p->nbands; ++i) {
    tli_compandt_kill(&p->bands[i].transfer_fn);
    tli_free(p->bands[i].pairs);
  }
  tli_free(p->bands);
  p->bands = nullptr;
  p->nbands = 0;
}

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  kill(effp);  // options given again replace the earlier ones
  if (argc % 2 == 0) {
    tli_effect_fail(effp, "mcompand accepts only an odd number of arguments:\a"
                          "rgc  mcompand quoted_compand_args [crossover_freq quoted_compand_args [...]]");
    return TUL_EOF;
  }
  p->nbands = (size_t)(argc + 1) / 2;
  p->bands = static_cast<band_t *>(tli_calloc(p->nbands, sizeof *p->bands));
  for (size_t i = 0; i < p->nbands; ++i) {
    band_t *band = &p->bands[i];
    if (parse_band(effp, band, argv[2 * i]) != TUL_SUCCESS) return TUL_EOF;
    if (i + 1 == p->nbands) break;  // the last band takes what the crossovers leave
    char *end;
    const double f = tli_parse_frequency_k(argv[2 * i + 1], &end, INT_MAX);
    if (f < 0 || *end) {
      tli_effect_fail(effp, "bad frequency in args to mcompand");
      return TUL_EOF;
    }
    // 0 would be taken for the last band's missing crossover.
    if (!(f > 0)) {
      tli_effect_fail(effp, "mcompand crossover frequencies must be above 0 Hz");
      return TUL_EOF;
    }
    if (i > 0 && f < p->bands[i - 1].crossover_freq) {
      tli_effect_fail(effp, "mcompand crossover frequencies must be in ascending order.");
      return TUL_EOF;
    }
    band->crossover_freq = f;
  }
  return TUL_SUCCESS;
}

// p(z)^2 for a second-order polynomial p, normalised by a0.
void square(double p0, double p1, double p2, double a0, double out[5]) {
  p0 /= a0, p1 /= a0, p2 /= a0;
  out[0] = p0 * p0;
  out[1] = 2 * p0 * p1;
  out[2] = p1 * p1 + 2 * p0 * p2;
  out[3] = 2 * p1 * p2;
  out[4] = p2 * p2;
}

int setup_crossover(tul_effect_t *effp, band_t *band, unsigned channels) {
  const double w0 = 2 * M_PI * band->crossover_freq / effp->in_signal.rate;
  // At half the rate the poles would lie on the unit circle.
  if (!(w0 < M_PI)) {
    tli_effect_fail(effp, "frequency must not exceed half the sample-rate (Nyquist rate)");
    return TUL_EOF;
  }
  const double alpha = std::sin(w0) / M_SQRT2;  // Q = sqrt(1/2)
  const tli_biquad_coefs_t low = tli_biquad_lowpass2(w0, alpha);
  const tli_biquad_coefs_t high = tli_biquad_highpass2(w0, alpha);
  band->k_low = (low.b0 / low.a0) * (low.b0 / low.a0);
  band->k_high = (high.b0 / high.a0) * (high.b0 / high.a0);
  band->a1 = low.a1 / low.a0;
  band->a2 = low.a2 / low.a0;
  // The fourth-order responses the two sections make together.
  double lb[5], hb[5], a[5];
  square(low.b0, low.b1, low.b2, low.a0, lb);
  square(high.b0, high.b1, high.b2, high.a0, hb);
  square(low.a0, low.a1, low.a2, low.a0, a);
  const std::pair<const char *, const double *> lists[] = {{"lb", lb}, {"hb", hb}, {"a", a}};
  for (const auto &[name, c] : lists)
    tli_effect_debug(effp, "%s=[%.16g %.16g %.16g %.16g %.16g];", name, c[0], c[1], c[2], c[3],
                     c[4]);
  band->state = static_cast<crossover_state_t *>(tli_calloc(channels, sizeof *band->state));
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp);

// The followers side by side: every band's pairs, those serving one channel each or one for
// all (driven by the loudest), four to a group; the last group's spare lanes follow silence.
void setup_followers(priv_t *p, unsigned channels) {
  p->nfollowers = 0;
  for (size_t b = 0; b < p->nbands; ++b)
    p->nfollowers += p->bands[b].expected_channels == 1 ? 1 : channels;
  p->ngroups = (p->nfollowers + 3) / 4;
  p->followers = static_cast<follower_ref_t *>(tli_calloc(p->nfollowers, sizeof *p->followers));
  p->groups = static_cast<lanes_t *>(tli_calloc(p->ngroups, sizeof *p->groups));
  size_t f = 0;
  for (size_t b = 0; b < p->nbands; ++b) {
    const band_t &band = p->bands[b];
    const unsigned n = band.expected_channels == 1 ? 1 : channels;
    for (unsigned c = 0; c < n; ++c, ++f) {
      p->followers[f] = {b, band.expected_channels == 1 ? kLoudest : c};
      const compandt_follower_t &pair = band.pairs[c];
      lanes_t &g = p->groups[f / 4];
      const size_t l = f % 4;
      g.attack[l] = pair.attack, g.decay[l] = pair.decay;
      g.volume[l] = pair.volume;
    }
  }
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;

  std::vector<const compandt_curve_t *> curves;
  for (size_t i = 0; i < p->nbands; ++i) {
    if (!tli_compandt_check_pairs(effp, p->bands[i].expected_channels, channels)) return TUL_EOF;
    curves.push_back(&p->bands[i].transfer_fn);
  }
  const tul_plot_t plot = effp->globals ? effp->globals->plot : tul_plot_off;
  if (!tli_compandt_show_curves(effp, curves.data(), curves.size(), plot, "Tul effect: mcompand"))
    return TUL_EOF;

  for (size_t i = 0; i < p->nbands; ++i) {
    band_t *band = &p->bands[i];
    tli_compandt_prepare(band->pairs, band->expected_channels, effp->in_signal.rate);
    if (band->crossover_freq != 0 && setup_crossover(effp, band, channels) != TUL_SUCCESS) {
      stop(effp);
      return TUL_EOF;
    }
    tli_compandt_build_table(effp, &band->transfer_fn);
  }
  setup_followers(p, channels);
  p->loudest_stereo = channels == 2 && p->nfollowers <= 4;
  for (size_t f = 0; f < p->nfollowers; ++f)
    p->loudest_stereo = p->loudest_stereo && p->followers[f].channel == kLoudest;
#ifdef TUL_MCOMPAND_AVX
  p->avx = __builtin_cpu_supports("avx");
#endif
  p->block_frames = std::max<size_t>(1, kBlockSamples / channels);
  const size_t samples = p->nbands * p->block_frames * channels;
  p->signal = static_cast<tul_sample_t *>(
      tli_malloc((samples + 2 * p->block_frames * channels) * sizeof(tul_sample_t)));
  p->saved = static_cast<crossover_state_t *>(tli_calloc(channels, sizeof *p->saved));
  p->band_signal =
      static_cast<const tul_sample_t **>(tli_malloc(p->nbands * sizeof *p->band_signal));
  p->tops = static_cast<double *>(tli_malloc(2 * p->nbands * sizeof *p->tops));
  p->gain = static_cast<double *>(tli_malloc(samples * sizeof(double)));
  p->levels = static_cast<double *>(tli_calloc(p->ngroups * p->block_frames * 4, sizeof(double)));
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// The kernels, written once for four lanes of double precision: one 256-bit vector (v4d) in
// the code compiled for processors that have them, else two 128-bit halves (w4d). Both do the
// same operations in the same order (no fused multiply-add): the same samples everywhere.

typedef double v4d __attribute__((vector_size(32)));
typedef int32_t v4s __attribute__((vector_size(16)));

struct w4d {
  v2d lo, hi;
};
inline w4d operator+(w4d a, w4d b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline w4d operator-(w4d a, w4d b) { return {a.lo - b.lo, a.hi - b.hi}; }
inline w4d operator*(w4d a, w4d b) { return {a.lo * b.lo, a.hi * b.hi}; }

// The 256-bit helpers are only ever inlined into the code compiled for them (process_block_avx
// takes in everything it calls): no call passes a 256-bit vector from code compiled one way to
// code compiled the other way.
#pragma GCC diagnostic ignored "-Wpsabi"

#ifdef TUL_MCOMPAND_AVX
#define AVX_HELPER [[gnu::target("avx")]] inline
AVX_HELPER v4d make4(v4d, double a, double b, double c, double d) { return v4d{a, b, c, d}; }
AVX_HELPER v4d halves(v4d, v2d lo, v2d hi) {
  return (v4d)_mm256_insertf128_pd(_mm256_castpd128_pd256((__m128d)lo), (__m128d)hi, 1);
}
AVX_HELPER v2d low_half(v4d v) { return (v2d)_mm256_castpd256_pd128((__m256d)v); }
AVX_HELPER v2d high_half(v4d v) { return (v2d)_mm256_extractf128_pd((__m256d)v, 1); }
AVX_HELPER v4d load4(v4d, const double *p) { return (v4d)_mm256_loadu_pd(p); }
AVX_HELPER v4d load_samples4(v4d, const tul_sample_t *p) {
  return (v4d)_mm256_cvtepi32_pd(_mm_loadu_si128((const __m128i *)p));
}
AVX_HELPER void store4(double *p, v4d v) { _mm256_storeu_pd(p, (__m256d)v); }
AVX_HELPER v4d vmax(v4d a, v4d b) { return (v4d)_mm256_max_pd((__m256d)a, (__m256d)b); }
AVX_HELPER v4d vmin(v4d a, v4d b) { return (v4d)_mm256_min_pd((__m256d)a, (__m256d)b); }
AVX_HELPER v4d select_above(v4d a, v4d b, v4d x, v4d y) {
  return (v4d)_mm256_blendv_pd((__m256d)y, (__m256d)x, _mm256_cmp_pd((__m256d)a, (__m256d)b, _CMP_GT_OQ));
}
AVX_HELPER v4d ne_ones(v4d a, v4d b) {
  return (v4d)_mm256_and_pd(_mm256_cmp_pd((__m256d)a, (__m256d)b, _CMP_NEQ_UQ), _mm256_set1_pd(1));
}
AVX_HELPER v4d trunc4(v4d c) { return (v4d)_mm256_cvtepi32_pd(_mm256_cvttpd_epi32((__m256d)c)); }
AVX_HELPER void store_samples4(tul_sample_t *out, v4d c) {
  _mm_storeu_si128((__m128i *)out, _mm256_cvttpd_epi32((__m256d)c));
}
AVX_HELPER double lane_sum(v4d v) { return (v[0] + v[1]) + (v[2] + v[3]); }
AVX_HELPER v4s products4(v4d s, v4d g) {  // s g truncated toward zero, within the sample range
  return (v4s)_mm256_cvttpd_epi32((__m256d)(s * g));
}
#endif

#ifdef __SSE2__
inline v2d vmax(v2d a, v2d b) { return (v2d)_mm_max_pd((__m128d)a, (__m128d)b); }
inline v2d vmin(v2d a, v2d b) { return (v2d)_mm_min_pd((__m128d)a, (__m128d)b); }
inline v2d trunc2(v2d c) { return (v2d)_mm_cvtepi32_pd(_mm_cvttpd_epi32((__m128d)c)); }
inline v2d load_samples2(const tul_sample_t *p) {
  return (v2d)_mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)p));
}
inline void store_samples2(tul_sample_t *out, v2d c) {
  _mm_storel_epi64((__m128i *)out, _mm_cvttpd_epi32((__m128d)c));
}
#else
inline v2d vmax(v2d a, v2d b) { return a > b ? a : b; }
inline v2d vmin(v2d a, v2d b) { return a < b ? a : b; }
inline v2d trunc2(v2d c) { return __builtin_convertvector(__builtin_convertvector(c, v2s), v2d); }
inline v2d load_samples2(const tul_sample_t *p) { return v2d{(double)p[0], (double)p[1]}; }
inline void store_samples2(tul_sample_t *out, v2d c) {
  const v2s r = __builtin_convertvector(c, v2s);
  memcpy(out, &r, sizeof r);
}
#endif
inline v2d ne_ones(v2d a, v2d b) { return (v2d)((v2u)(a != b) & (v2u)splat(1)); }

inline w4d make4(w4d, double a, double b, double c, double d) { return {v2d{a, b}, v2d{c, d}}; }
inline w4d halves(w4d, v2d lo, v2d hi) { return {lo, hi}; }
inline v2d low_half(w4d v) { return v.lo; }
inline v2d high_half(w4d v) { return v.hi; }
inline w4d load4(w4d, const double *p) {
  w4d v;
  memcpy(&v.lo, p, sizeof v.lo);
  memcpy(&v.hi, p + 2, sizeof v.hi);
  return v;
}
inline w4d load_samples4(w4d, const tul_sample_t *p) {
  return {load_samples2(p), load_samples2(p + 2)};
}
inline void store4(double *p, w4d v) {
  memcpy(p, &v.lo, sizeof v.lo);
  memcpy(p + 2, &v.hi, sizeof v.hi);
}
inline w4d vmax(w4d a, w4d b) { return {vmax(a.lo, b.lo), vmax(a.hi, b.hi)}; }
inline w4d vmin(w4d a, w4d b) { return {vmin(a.lo, b.lo), vmin(a.hi, b.hi)}; }
inline w4d select_above(w4d a, w4d b, w4d x, w4d y) {
  return {a.lo > b.lo ? x.lo : y.lo, a.hi > b.hi ? x.hi : y.hi};
}
inline w4d ne_ones(w4d a, w4d b) { return {ne_ones(a.lo, b.lo), ne_ones(a.hi, b.hi)}; }
inline w4d trunc4(w4d c) { return {trunc2(c.lo), trunc2(c.hi)}; }
inline void store_samples4(tul_sample_t *out, w4d c) {
  store_samples2(out, c.lo);
  store_samples2(out + 2, c.hi);
}
inline double lane_sum(w4d v) { return (v.lo[0] + v.lo[1]) + (v.hi[0] + v.hi[1]); }
inline v4s products4(w4d s, w4d g) {
#ifdef __SSE2__
  return (v4s)_mm_unpacklo_epi64(_mm_cvttpd_epi32((__m128d)(s.lo * g.lo)),
                                 _mm_cvttpd_epi32((__m128d)(s.hi * g.hi)));
#else
  const v2s lo = __builtin_convertvector(s.lo * g.lo, v2s), hi = __builtin_convertvector(s.hi * g.hi, v2s);
  return v4s{lo[0], lo[1], hi[0], hi[1]};
#endif
}

template <typename V> inline V splat4(double d) { return make4(V{}, d, d, d, d); }

// Rounding to samples, to nearest (ties to even: the processor's rounding, as std::nearbyint
// gives it). The fast kernels convert four lanes at once; a lane beyond the sample range comes
// out as INT32_MIN, so a block whose outputs hold that value goes again through the exact
// kernels, which clamp and count the clips.
#ifdef TUL_MCOMPAND_AVX
AVX_HELPER v4s round_samples4(v4d y) { return (v4s)_mm256_cvtpd_epi32((__m256d)y); }
#endif
#ifdef __SSE2__
inline v4s round_samples2(v2d y) { return (v4s)_mm_cvtpd_epi32((__m128d)y); }  // lanes 2, 3: 0
#else
inline v4s round_samples2(v2d y) {
  v4s q = {0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) {
    const double r = std::nearbyint(y[i]);
    q[i] = r >= TUL_SAMPLE_MIN && r <= TUL_SAMPLE_MAX ? (tul_sample_t)r : INT32_MIN;
  }
  return q;
}
#endif
inline v4s round_samples4(w4d y) {
  const v4s lo = round_samples2(y.lo), hi = round_samples2(y.hi);
  return v4s{lo[0], lo[1], hi[0], hi[1]};
}

inline tul_sample_t round_exact(double y, uint64_t &clips) {
  const double r = std::nearbyint(y);
  const bool below = r < TUL_SAMPLE_MIN, above = r > TUL_SAMPLE_MAX;
  clips += below | above;
  return below ? TUL_SAMPLE_MIN : above ? TUL_SAMPLE_MAX : (tul_sample_t)r;
}

constexpr v4s kOutOfRange = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};

// A band's crossover over `frames` frames of two channels a and b (every `stride`-th sample
// of `in`, from the first two): the band below the crossover to `low`, the rest to `high`,
// both rounded to samples. Each section keeps one recurrence per channel for what it divides
// by the denominator; the first section's serves its low and high outputs alike, the second
// runs on both, in lanes (a low, b low, a high, b high); the numerators follow, and the gains
// of both sections at the very end. Gives false when a fast kernel (not `exact`) met an
// output it cannot round: the block then goes again, from the same past, exactly.
template <bool exact, typename V>
inline bool crossover_pair(const band_t &band, crossover_state_t &sa, crossover_state_t &sb,
                           const tul_sample_t *in, tul_sample_t *low, tul_sample_t *high,
                           size_t frames, size_t stride, uint64_t &clips) {
  const v2d a1 = splat(band.a1), a2 = splat(band.a2);
  const V b1 = splat4<V>(band.a1), b2 = splat4<V>(band.a2);
  const V k = make4(V{}, band.k_low, band.k_low, band.k_high, band.k_high);
  const V twice = make4(V{}, 2, 2, -2, -2);
  v2d w1 = {sa.w1, sb.w1}, w2 = {sa.w2, sb.w2};
  V u1 = make4(V{}, sa.u1[0], sb.u1[0], sa.u1[1], sb.u1[1]);
  V u2 = make4(V{}, sa.u2[0], sb.u2[0], sa.u2[1], sb.u2[1]);
  v4s seen = {0, 0, 0, 0};
  for (size_t n = 0, at = 0; n < frames; ++n, at += stride) {
    const v2d w = (load_samples2(in + at) - a2 * w2) - a1 * w1;
    const v2d e = w + w2, t = w1 + w1;
    const V u = (halves(V{}, e + t, e - t) - b2 * u2) - b1 * u1;
    const V y = k * ((u + u2) + twice * u1);
    w2 = w1, w1 = w, u2 = u1, u1 = u;
    if constexpr (exact) {
      double o[4];
      store4(o, y);
      low[at] = round_exact(o[0], clips), low[at + 1] = round_exact(o[1], clips);
      high[at] = round_exact(o[2], clips), high[at + 1] = round_exact(o[3], clips);
    } else {
      const v4s q = round_samples4(y);
      seen |= q == kOutOfRange;
      memcpy(low + at, &q, 2 * sizeof(tul_sample_t));
      memcpy(high + at, reinterpret_cast<const tul_sample_t *>(&q) + 2, 2 * sizeof(tul_sample_t));
    }
  }
  sa.w1 = w1[0], sb.w1 = w1[1], sa.w2 = w2[0], sb.w2 = w2[1];
  double o[4];
  store4(o, u1);
  sa.u1 = v2d{o[0], o[2]}, sb.u1 = v2d{o[1], o[3]};
  store4(o, u2);
  sa.u2 = v2d{o[0], o[2]}, sb.u2 = v2d{o[1], o[3]};
  return !(seen[0] | seen[1] | seen[2] | seen[3]);
}

// The same for one channel, its lanes (low, high): the same operations on every value.
template <bool exact>
inline bool crossover_one(const band_t &band, crossover_state_t &s, const tul_sample_t *in,
                          tul_sample_t *low, tul_sample_t *high, size_t frames, size_t stride,
                          uint64_t &clips) {
  const v2d b1 = splat(band.a1), b2 = splat(band.a2);
  const v2d k = {band.k_low, band.k_high}, twice = {2, -2};
  const double a1 = band.a1, a2 = band.a2;
  double w1 = s.w1, w2 = s.w2;
  v2d u1 = s.u1, u2 = s.u2;
  v4s seen = {0, 0, 0, 0};
  for (size_t n = 0, at = 0; n < frames; ++n, at += stride) {
    const double w = ((double)in[at] - a2 * w2) - a1 * w1;
    const double e = w + w2, t = w1 + w1;
    const v2d u = (v2d{e + t, e - t} - b2 * u2) - b1 * u1;
    const v2d y = k * ((u + u2) + twice * u1);
    w2 = w1, w1 = w, u2 = u1, u1 = u;
    if constexpr (exact) {
      low[at] = round_exact(y[0], clips), high[at] = round_exact(y[1], clips);
    } else {
      const v4s q = round_samples2(y);
      seen |= q == kOutOfRange;
      low[at] = q[0], high[at] = q[1];
    }
  }
  s.w1 = w1, s.w2 = w2, s.u1 = u1, s.u2 = u2;
  return !(seen[0] | seen[1]);
}

template <bool exact, typename V>
inline bool crossover(band_t &band, unsigned channels, const tul_sample_t *in,
                      tul_sample_t *low, tul_sample_t *high, size_t frames, uint64_t &clips) {
  bool done = true;
  unsigned c = 0;
  for (; c + 2 <= channels; c += 2)
    done &= crossover_pair<exact, V>(band, band.state[c], band.state[c + 1], in + c, low + c,
                                     high + c, frames, channels, clips);
  if (c < channels)
    done &= crossover_one<exact>(band, band.state[c], in + c, low + c, high + c, frames, channels,
                                 clips);
  return done;
}

// The levels of one follower's band over a block, into its lane of its group's levels. Gives
// the highest.
inline double band_levels(const follower_ref_t &f, const tul_sample_t *signal, unsigned channels,
                        size_t frames, double *lane) {
  // A level of -2^31 / (2^31 - 1) is a little above 1; the gains count it as 1.
  constexpr double kPerFullScale = 1 / 2147483647.0;
  double top = 0;
  if (f.channel != kLoudest) {
    for (size_t n = 0; n < frames; ++n) {
      const double a = std::fabs((double)signal[n * channels + f.channel]);
      top = a > top ? a : top;
      lane[4 * n] = a * kPerFullScale;
    }
  } else if (channels == 2) {
    for (size_t n = 0; n < frames; ++n) {
      const double a = std::fabs((double)signal[2 * n]), b = std::fabs((double)signal[2 * n + 1]);
      const double m = a > b ? a : b;
      top = m > top ? m : top;
      lane[4 * n] = m * kPerFullScale;
    }
  } else {
    for (size_t n = 0; n < frames; ++n) {
      double peak = 0;
      for (unsigned c = 0; c < channels; ++c) {
        const double a = std::fabs((double)signal[n * channels + c]);
        peak = a > peak ? a : peak;
      }
      top = peak > top ? peak : top;
      lane[4 * n] = peak * kPerFullScale;
    }
  }
  return top;
}

// Four followers over a block, their levels replaced by the levels followed. The level moves
// toward the new one by the attack coefficient when that is higher, else by the decay
// coefficient: volume + (level - volume) c, the fewest operations (the processor has time
// for the longer chain from frame to frame while the other work of the frame goes on).
template <typename V> inline void follow(lanes_t &g, double *levels, size_t frames) {
  const V att = load4(V{}, g.attack), dec = load4(V{}, g.decay);
  V v = load4(V{}, g.volume);
  for (size_t n = 0; n < frames; ++n, levels += 4) {
    const V l = load4(V{}, levels);
    v = v + (l - v) * select_above(l, v, att, dec);
    store4(levels, v);
  }
  store4(g.volume, v);
}

// The usual case in one loop: stereo, every band followed by its louder channel, at most four
// bands. Each frame's four levels are found and followed at once: the level finding fills the
// time the followers' chain leaves. Gives the bands' highest samples in `top`.
// (`four`: four bands; with fewer the spare lanes follow silence.)
template <typename V, bool four>
inline void follow_loudest_stereo(priv_t *p, const tul_sample_t *const *signal, size_t frames,
                                  double *top) {
  lanes_t &g = p->groups[0];
  const tul_sample_t *s[4];
  for (size_t f = 0; f < 4; ++f) s[f] = signal[p->followers[f < p->nfollowers ? f : 0].band];
  const V att = load4(V{}, g.attack), dec = load4(V{}, g.decay);
  const V per_full_scale = splat4<V>(1 / 2147483647.0);
  V v = load4(V{}, g.volume), peak = splat4<V>(0);
  double *levels = p->levels;
  auto loudest = [](const tul_sample_t *x) {
    const v2u magnitude = {0x7fffffffffffffffu, 0x7fffffffffffffffu};
    const v2d a = (v2d)((v2u)load_samples2(x) & magnitude);
    return a[0] > a[1] ? a[0] : a[1];
  };
  for (size_t n = 0; n < frames; ++n, levels += 4) {
    const V m = make4(V{}, loudest(s[0] + 2 * n), loudest(s[1] + 2 * n), loudest(s[2] + 2 * n),
                      four ? loudest(s[3] + 2 * n) : 0);
    peak = vmax(peak, m);
    const V l = m * per_full_scale;
    v = v + (l - v) * select_above(l, v, att, dec);
    store4(levels, v);
  }
  store4(g.volume, v);
  double peaks[4];
  store4(peaks, peak);
  for (size_t f = 0; f < p->nfollowers; ++f) top[p->followers[f].band] = peaks[f];
}

// One follower's gains over a block, from the levels followed, into its band's per-sample
// gains (every channel of the band for a follower of the loudest). Gives the highest.
inline double band_gains(const follower_ref_t &f, const compandt_curve_t &curve, const double *lane,
                       unsigned channels, size_t frames, double *gain) {
  double top = 0;
  if (!curve.table.pieces) {  // one at a time: rare curves only
    for (size_t n = 0; n < frames; ++n) {
      const double g = tli_compandt_gain(&curve, lane[4 * n]);
      top = g > top ? g : top;
      if (f.channel != kLoudest)
        gain[n * channels + f.channel] = g;
      else
        for (unsigned c = 0; c < channels; ++c) gain[n * channels + c] = g;
    }
    return top;
  }
  // Followed levels move smoothly: most stay on the piece of the one before.
  const compandt_table_t tab = curve.table;  // a copy: the stores below cannot change it
  const compandt_piece_t *piece = tab.pieces;
  double from = 1, end = 0;  // the piece's levels; none at first
  auto gain_at = [&](double level) {
    const double v = tli_compandt_table_level(tab, level);
    if (!(v >= from && v < end)) {
      piece = &tli_compandt_piece(tab, v, &end);
      from = piece->w0;
    }
    const double g = tli_compandt_piece_gain(*piece, v);
    top = g > top ? g : top;
    return g;
  };
  if (f.channel != kLoudest) {
    for (size_t n = 0; n < frames; ++n) gain[n * channels + f.channel] = gain_at(lane[4 * n]);
  } else if (channels == 2) {
    for (size_t n = 0; n < frames; ++n) {
      const double g = gain_at(lane[4 * n]);
      gain[2 * n] = g, gain[2 * n + 1] = g;
    }
  } else {
    for (size_t n = 0; n < frames; ++n) {
      const double g = gain_at(lane[4 * n]);
      for (unsigned c = 0; c < channels; ++c) gain[n * channels + c] = g;
    }
  }
  return top;
}

// A band's samples times their gains, clamped to the sample range with the clips counted and
// truncated toward zero, added to the sum of the earlier bands, clamped and counted again
// (exact: integers below 2^33); the gains are finite, so no product is NaN.
template <typename V> inline V scale4(V s, V g, V &clips) {
  const V d = s * g;
  const V c = vmin(vmax(d, splat4<V>(TUL_SAMPLE_MIN)), splat4<V>(TUL_SAMPLE_MAX));
  clips = clips + ne_ones(c, d);
  return trunc4(c);
}

template <typename V> inline V add4(V sum, V y, V &clips) {
  const V d = sum + y;
  const V c = vmin(vmax(d, splat4<V>(TUL_SAMPLE_MIN)), splat4<V>(TUL_SAMPLE_MAX));
  clips = clips + ne_ones(c, d);
  return c;
}

// Every band's signal times its gains, added up band after band into `out`: one pass.
// (`from` skips that many samples of every band's signal and gains.)
template <typename V>
inline void mix(const priv_t *p, const tul_sample_t *const *signal, size_t samples,
                size_t stride, tul_sample_t *out, V &clips, size_t from = 0) {
  const double *gain = p->gain + from;
  size_t i = 0;
  for (; i + 4 <= samples; i += 4) {
    V sum = scale4(load_samples4(V{}, signal[0] + from + i), load4(V{}, gain + i), clips);
    for (size_t b = 1; b < p->nbands; ++b)
      sum = add4(sum, scale4(load_samples4(V{}, signal[b] + from + i),
                             load4(V{}, gain + b * stride + i), clips), clips);
    store_samples4(out + i, sum);
  }
  for (; i < samples; ++i) {  // the last few, in every lane
    V last = splat4<V>(0);
    V sum = scale4(splat4<V>(signal[0][from + i]), splat4<V>(gain[i]), last);
    for (size_t b = 1; b < p->nbands; ++b)
      sum = add4(sum, scale4(splat4<V>(signal[b][from + i]), splat4<V>(gain[b * stride + i]), last),
                 last);
    out[i] = (tul_sample_t)low_half(sum)[0];
    clips = clips + make4(V{}, low_half(last)[0], 0, 0, 0);
  }
}

// The same when no product and no sum can leave the sample range (the usual case, known from
// the bands' highest samples and gains): each product truncated, the sum in integers.
template <typename V>
inline void mix_in_range(const priv_t *p, const tul_sample_t *const *signal, size_t samples,
                         size_t stride, tul_sample_t *out, V &clips) {
  size_t i = 0;
  for (; i + 4 <= samples; i += 4) {
    v4s sum = products4(load_samples4(V{}, signal[0] + i), load4(V{}, p->gain + i));
    for (size_t b = 1; b < p->nbands; ++b)
      sum += products4(load_samples4(V{}, signal[b] + i), load4(V{}, p->gain + b * stride + i));
    memcpy(out + i, &sum, sizeof sum);
  }
  if (i < samples) mix(p, signal + 0, samples - i, stride, out + i, clips, i);
}

// One block: the crossovers split the input into the bands' signals (each crossover's high
// output becomes the next band's signal, which its own crossover splits), the
// followers follow every band's levels, the levels become gains, and the bands are mixed.
template <typename V>
inline void process_block(priv_t *p, unsigned channels, const tul_sample_t *in,
                          tul_sample_t *out, size_t frames, uint64_t &clips) {
  const size_t stride = p->block_frames * channels, samples = frames * channels;
  const tul_sample_t **signal = p->band_signal;
  V clips4 = splat4<V>(0);
  signal[0] = in;  // one band: the input itself
  // What a crossover leaves above it goes to the next through one of two blocks by turns, so
  // that no crossover writes over its own input (it may have to go over it again).
  tul_sample_t *const between[2] = {p->signal + p->nbands * stride,
                                    p->signal + (p->nbands + 1) * stride};
  for (size_t b = 0; b + 1 < p->nbands; ++b) {
    band_t &band = p->bands[b];
    tul_sample_t *low = p->signal + b * stride;
    tul_sample_t *high = b + 2 == p->nbands ? low + stride : between[b % 2];
    memcpy(p->saved, band.state, channels * sizeof *p->saved);
    if (!crossover<false, V>(band, channels, signal[b], low, high, frames, clips)) {
      memcpy(band.state, p->saved, channels * sizeof *p->saved);
      crossover<true, V>(band, channels, signal[b], low, high, frames, clips);
    }
    signal[b] = low;
    signal[b + 1] = high;
  }
  const size_t group_size = 4 * p->block_frames;
  double *top_sample = p->tops, *top_gain = p->tops + p->nbands;
  for (size_t b = 0; b < 2 * p->nbands; ++b) p->tops[b] = 0;
  if (p->loudest_stereo) {
    if (p->nfollowers == 4)
      follow_loudest_stereo<V, true>(p, signal, frames, top_sample);
    else
      follow_loudest_stereo<V, false>(p, signal, frames, top_sample);
  } else {
    for (size_t f = 0; f < p->nfollowers; ++f) {
      const size_t b = p->followers[f].band;
      top_sample[b] =
          std::max(top_sample[b], band_levels(p->followers[f], signal[b], channels, frames,
                                              p->levels + (f / 4) * group_size + f % 4));
    }
    for (size_t g = 0; g < p->ngroups; ++g)
      follow<V>(p->groups[g], p->levels + g * group_size, frames);
  }
  for (size_t f = 0; f < p->nfollowers; ++f) {
    const follower_ref_t &ref = p->followers[f];
    top_gain[ref.band] = std::max(
        top_gain[ref.band], band_gains(ref, p->bands[ref.band].transfer_fn,
                                       p->levels + (f / 4) * group_size + f % 4, channels, frames,
                                       p->gain + ref.band * stride));
  }
  double bound = 0;  // the largest sum of the bands' products there can be
  for (size_t b = 0; b < p->nbands; ++b) bound += top_sample[b] * top_gain[b];
  if (bound < 2147483647.0 * (1 - 1e-9))
    mix_in_range(p, signal, samples, stride, out, clips4);
  else
    mix(p, signal, samples, stride, out, clips4);
  clips += (uint64_t)lane_sum(clips4);
}

#ifdef TUL_MCOMPAND_AVX
[[gnu::target("avx"), gnu::flatten]] void process_block_avx(priv_t *p, unsigned channels,
                                                             const tul_sample_t *in,
                                                             tul_sample_t *out, size_t frames,
                                                             uint64_t &clips) {
  process_block<v4d>(p, channels, in, out, frames, clips);
}
#endif

[[gnu::flatten]] void process_block_plain(priv_t *p, unsigned channels, const tul_sample_t *in,
                                          tul_sample_t *out, size_t frames, uint64_t &clips) {
  process_block<w4d>(p, channels, in, out, frames, clips);
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const size_t frames = std::min(*isamp, *osamp) / channels;
  uint64_t clips = 0;
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(p->block_frames, frames - done);
#ifdef TUL_MCOMPAND_AVX
    if (p->avx)
      process_block_avx(p, channels, ibuf + done * channels, obuf + done * channels, n, clips);
    else
#endif
      process_block_plain(p, channels, ibuf + done * channels, obuf + done * channels, n, clips);
    done += n;
  }
  effp->clips += clips;
  *isamp = *osamp = frames * channels;
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  auto release = [](auto *&block) {
    tli_free(block);
    block = nullptr;
  };
  release(p->gain), release(p->levels), release(p->tops), release(p->signal);
  release(p->band_signal), release(p->followers), release(p->groups), release(p->saved);
  for (size_t i = 0; i < p->nbands; ++i) {
    release(p->bands[i].state);
    tli_compandt_free_table(&p->bands[i].transfer_fn);
  }
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_mcompand_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "mcompand",
      .usage = "quoted_compand_args [crossover_frequency[k] quoted_compand_args [...]]\n"
               "\n"
               "quoted_compand_args are as for the compand effect:\n"
               "\n"
               "  attack1,decay1[,attack2,decay2...]\n"
               "                 in-dB1,out-dB1[,in-dB2,out-dB2...]\n"
               "                [ gain [ initial-volume [ delay ] ] ]",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_HANDLES_GAIN | TUL_EFFECT_PLOTS,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .stop = stop,
      .kill = kill,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
