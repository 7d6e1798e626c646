// reverb: artificial reverberation from eight parallel damped comb filters followed by four
// all-pass filters in series, per output, after a pre-delay. A mono input becomes stereo when
// the stereo depth is not 0 (the second output's filters are a little longer or shorter); a
// stereo input is reverberated as a pair whose outputs are cross-mixed; any other input is
// reverberated channel by channel. The output ends with the input: no tail is rendered.
#define TUL_MODULE "reverb"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Filter lengths in samples at 44100 Hz, and the difference between the two stereo outputs.
constexpr double comb_lengths[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr double allpass_lengths[4] = {225, 341, 441, 556};
constexpr double stereo_adjust = 12;

// The delay lines of all channels together are capped at 2^27 floats (512 MiB).
constexpr double kMaxFloats = 134217728;

struct filter_t {
  // size floats; for the combs of a stereo pair, the first reverberator's hold 2 size floats,
  // the values of both slot by slot, and the second one's none
  float *buffer;
  size_t size;  // at least 1
  size_t pos;   // moves back by one per sample
  float state;  // combs: the damping low-pass
};

struct filter_array_t {
  filter_t comb[8], allpass[4];
};

// One per input channel of the instance.
struct reverberator_t {
  float feedback, hf_damping, gain;
  // The pre-delay: the `delay` samples still to be filtered, then room for a block.
  float *input;
  size_t delay;
  filter_array_t chan[2];  // one per output of this input
  float *wet[2];
};

struct priv_t {
  double reverberance, hf_damping, pre_delay_ms, stereo_depth, wet_gain_dB, room_scale;
  bool wet_only;
  size_t channels_in, channels_out;
  size_t outputs;  // filter arrays per reverberator: 1, or 2 with stereo depth
  size_t block;    // frames per flow at most
  reverberator_t chan[2];
};
TLI_PLAIN_PRIV(priv_t);

struct parameter_t {
  const char *name;
  double priv_t::*field;
  double min, max;
};
constexpr parameter_t parameters[] = {
    {"reverberance", &priv_t::reverberance, 0, 100},
    {"hf_damping", &priv_t::hf_damping, 0, 100},
    {"room_scale", &priv_t::room_scale, 0, 100},
    {"stereo_depth", &priv_t::stereo_depth, 0, 100},
    {"pre_delay_ms", &priv_t::pre_delay_ms, 0, 500},
    {"wet_gain_dB", &priv_t::wet_gain_dB, -10, 10},
};

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->reverberance = p->hf_damping = 50;
  p->pre_delay_ms = 0;
  p->stereo_depth = p->room_scale = 100;
  p->wet_gain_dB = 0;
  p->wet_only = false;
  --argc, ++argv;
  if (argc && (!strcmp(*argv, "-w") || !strcmp(*argv, "--wet-only"))) {
    p->wet_only = true;
    --argc, ++argv;
  }
  for (const parameter_t &param : parameters) {
    if (!argc) break;
    char *end;
    const double d = strtod(*argv, &end);
    if (end == *argv) break;  // not a number: left for the usage check
    if (*end || !(d >= param.min && d <= param.max)) {
      tli_effect_fail(effp, "parameter `%s' must be between %g and %g", param.name, param.min,
                      param.max);
      return tli_usage(effp);
    }
    p->*param.field = d;
    --argc, ++argv;
  }
  return argc ? tli_usage(effp) : TUL_SUCCESS;
}

// Number of samples for a length at 44100 Hz, scaled; never 0.
size_t filter_size(double scale, double length) {
  const double n = scale * length + 0.5;
  return n >= 1 ? (size_t)n : 1;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const double rate = effp->in_signal.rate;
  p->channels_in = p->channels_out = 1;
  effp->out_signal.rate = rate;
  if (channels > 2 && p->stereo_depth != 0) {
    if (effp->flow_index == 0) tli_effect_warn(effp, "stereo-depth not applicable with >2 channels");
    p->stereo_depth = 0;
  }
  if (channels == 1 && p->stereo_depth != 0)
    effp->out_signal.channels = (unsigned)(p->channels_out = 2);
  else
    effp->out_signal.channels = channels;
  if (channels == 2 && p->stereo_depth != 0)
    p->channels_in = p->channels_out = 2;
  else
    effp->flow_count = channels;

  const double r = rate / 44100, scale = p->room_scale / 100 * .9 + .1;
  const double depth = p->stereo_depth / 100;
  p->outputs = 1 + (size_t)std::ceil(depth);
  const size_t bufsiz = effp->globals ? effp->globals->globals->bufsiz : tul_get_globals()->bufsiz;
  p->block = std::max<size_t>(bufsiz / p->channels_out, 1);
  const double delay = p->pre_delay_ms / 1000 * rate + .5;

  // Everything is sized in double first: a high rate must not make a huge allocation.
  double floats = (double)(delay + p->block);
  for (size_t j = 0; j < p->outputs; ++j) {
    for (double l : comb_lengths) floats += scale * r * (l + stereo_adjust) + 1;
    for (double l : allpass_lengths) floats += r * (l + stereo_adjust) + 1;
    floats += p->block;
  }
  // One instance per channel, or one for the stereo pair.
  if (!(floats * (p->channels_in == 2 ? 2 : channels) <= kMaxFloats)) {
    tli_effect_fail(effp, "a sample rate of %g Hz needs delay lines too long for reverb", rate);
    return TUL_EOF;
  }

  for (size_t i = 0; i < p->channels_in; ++i) {
    reverberator_t *rv = &p->chan[i];
    // feedback = 1 - exp((reverberance - b) / (a b)) with a = -1 / ln(1 - 0.3) and
    // b = 100 / (ln(1 - 0.98) a + 1): 0.3 at 0 % and 0.98 at 100 %.
    rv->feedback = (float)(1 - std::exp((p->reverberance + 10.032068246767198) / -28.126641406272842));
    rv->hf_damping = (float)(p->hf_damping / 100 * .3 + .2);
    rv->gain = (float)(std::pow(10, p->wet_gain_dB / 20) * .015);
    rv->delay = (size_t)delay;
    rv->input = static_cast<float *>(tli_calloc(rv->delay + p->block, sizeof(float)));
    for (size_t j = 0; j < p->outputs; ++j) {
      filter_array_t *fa = &rv->chan[j];
      const double offset = (double)j * depth;
      for (size_t k = 0; k < 8; ++k) {
        const double o = k % 2 ? -offset : offset;
        filter_t &f = fa->comb[k];
        f.size = filter_size(scale * r, comb_lengths[k] + stereo_adjust * o);
        // A stereo pair's two reverberators have combs of the same sizes: the first one's
        // rings hold both, slot by slot (see run_comb_pairs); the second one has none.
        if (p->channels_in == 1)
          f.buffer = static_cast<float *>(tli_calloc(f.size, sizeof(float)));
        else if (i == 0)
          f.buffer = static_cast<float *>(tli_calloc(2 * f.size, sizeof(float)));
        f.pos = 0;
        f.state = 0;
      }
      for (size_t k = 0; k < 4; ++k) {
        const double o = k % 2 ? -offset : offset;
        filter_t &f = fa->allpass[k];
        f.size = filter_size(r, allpass_lengths[k] + stereo_adjust * o);
        f.buffer = static_cast<float *>(tli_calloc(f.size, sizeof(float)));
        f.pos = 0;
        f.state = 0;
      }
      rv->wet[j] = static_cast<float *>(tli_calloc(p->block, sizeof(float)));
    }
  }
  if (effp->in_signal.mult)
    *effp->in_signal.mult /= (p->wet_only ? 0 : 1) + 2 * std::pow(10, std::max(0., p->wet_gain_dB) / 20);
  return TUL_SUCCESS;
}

typedef float v4sf __attribute__((vector_size(16)));

inline v4sf load4(const float *from) {
  v4sf v;
  memcpy(&v, from, sizeof v);
  return v;
}

inline void store4(float *to, v4sf v) { memcpy(to, &v, sizeof v); }

inline v4sf splat(v4sf v, int lane) {
  switch (lane) {
    case 0: return __builtin_shufflevector(v, v, 0, 0, 0, 0);
    case 1: return __builtin_shufflevector(v, v, 1, 1, 1, 1);
    case 2: return __builtin_shufflevector(v, v, 2, 2, 2, 2);
    default: return __builtin_shufflevector(v, v, 3, 3, 3, 3);
  }
}

// Rows become columns.
inline void transpose(v4sf &a, v4sf &b, v4sf &c, v4sf &d) {
  const v4sf t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const v4sf t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const v4sf t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const v4sf t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The comb filters in parallel, summed into out[a] for each of the A filter arrays of one
// input. In stretches where no position wraps, four samples at a time: the ring slots of four
// consecutive samples are contiguous (read backwards), so each comb's four outputs are one
// load; their sum over the combs (from the last to the first) is formed from those loads, and
// after a transpose the recurrences run with four combs in the lanes of a vector. Every comb
// and every sum sees the same operations in the same order as one sample at a time.
template <size_t A>
void run_combs(filter_array_t *arrays, const float *in, float *const *out, size_t n,
               float feedback, float damping) {
  const v4sf fb = {feedback, feedback, feedback, feedback};
  const v4sf damp = {damping, damping, damping, damping};
  v4sf state[A][2];  // state[a][h]: combs 4h .. 4h + 3 of array a
  for (size_t a = 0; a < A; ++a)
    for (int h = 0; h < 2; ++h)
      for (int l = 0; l < 4; ++l) state[a][h][l] = arrays[a].comb[4 * h + l].state;
  for (size_t i = 0; i < n;) {
    size_t m = n - i;
    float *at[A][8];  // each moves back by one per sample
    for (size_t a = 0; a < A; ++a)
      for (int k = 0; k < 8; ++k) {
        const filter_t &f = arrays[a].comb[k];
        m = std::min(m, f.pos + 1);
        at[a][k] = f.buffer + f.pos;
      }
    size_t j = 0;
    for (; j + 4 <= m; j += 4) {
      const v4sf x4 = load4(in + i + j);
      v4sf x[4];  // x[l]: the input of sample j + 3 - l in every lane
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l) x[l] = splat(x4, 3 - l);
      // r[a][h][l]: four combs (4h .. 4h + 3) of array a at sample j + 3 - l.
      v4sf r[A][2][4];
#pragma GCC unroll 2
      for (size_t a = 0; a < A; ++a) {
        v4sf o[8];  // lane l: comb k's output for sample j + 3 - l
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) o[k] = load4(at[a][k] - j - 3);
        v4sf sum = v4sf{0, 0, 0, 0};
#pragma GCC unroll 8
        for (int k = 7; k >= 0; --k) sum += o[k];
        store4(out[a] + i + j, __builtin_shufflevector(sum, sum, 3, 2, 1, 0));
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          transpose(o[4 * h], o[4 * h + 1], o[4 * h + 2], o[4 * h + 3]);
#pragma GCC unroll 4
          for (int l = 0; l < 4; ++l) r[a][h][l] = o[4 * h + l];
        }
      }
      // The recurrences of all the vectors side by side, one sample after the other.
#pragma GCC unroll 4
      for (int l = 3; l >= 0; --l)
#pragma GCC unroll 2
        for (size_t a = 0; a < A; ++a)
#pragma GCC unroll 2
          for (int h = 0; h < 2; ++h) {
            v4sf &st = state[a][h];
            st = r[a][h][l] + (st - r[a][h][l]) * damp;
            r[a][h][l] = x[l] + st * fb;
          }
#pragma GCC unroll 2
      for (size_t a = 0; a < A; ++a)
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          v4sf *w = r[a][h];
          transpose(w[0], w[1], w[2], w[3]);
#pragma GCC unroll 4
          for (int c = 0; c < 4; ++c) store4(at[a][4 * h + c] - j - 3, w[c]);
        }
    }
    for (; j < m; ++j) {
      const float x = in[i + j];
      for (size_t a = 0; a < A; ++a) {
        float sum = 0;
        for (int k = 7; k >= 0; --k) {  // from the last to the first
          float *const slot = at[a][k] - j;
          const float o = *slot;
          float &st = state[a][k / 4][k % 4];
          st = o + (st - o) * damping;
          *slot = x + st * feedback;
          sum += o;
        }
        out[a][i + j] = sum;
      }
    }
    for (size_t a = 0; a < A; ++a)
      for (int k = 0; k < 8; ++k) {
        filter_t &f = arrays[a].comb[k];
        f.pos = f.pos >= m ? f.pos - m : f.size - 1;
      }
    i += m;
  }
  for (size_t a = 0; a < A; ++a)
    for (int k = 0; k < 8; ++k) arrays[a].comb[k].state = state[a][k / 4][k % 4];
}

// The combs of one filter array of a stereo pair (fa0 and fa1: the same array of the first and
// the second reverberator). The rings are the first one's, each slot holding the first then
// the second reverberator's value, so four consecutive floats are two samples of one comb for
// both: the sums over the combs are formed from the loads as in run_combs, and one shuffle of
// two loads gives the vector of two combs of both reverberators at one sample, on which the
// recurrences run. Every comb and every sum sees the same operations in the same order as one
// sample at a time.
void run_comb_pair(filter_array_t *fa0, filter_array_t *fa1, const float *in0, const float *in1,
                   float *out0, float *out1, size_t n, float feedback, float damping) {
  filter_array_t *const fa[2] = {fa0, fa1};
  float *const outs[2] = {out0, out1};
  const float *const ins[2] = {in0, in1};
  // state[q]: combs 2q and 2q + 1 of the first and the second reverberator.
  v4sf state[4];
  for (int q = 0; q < 4; ++q)
    state[q] = v4sf{fa0->comb[2 * q].state, fa1->comb[2 * q].state, fa0->comb[2 * q + 1].state,
                    fa1->comb[2 * q + 1].state};
  for (size_t i = 0; i < n;) {
    size_t m = n - i;
    float *at[8];  // comb k: the slot of sample i, moving back two floats a sample
    for (int k = 0; k < 8; ++k) {
      const filter_t &f = fa0->comb[k];
      m = std::min(m, f.pos + 1);
      at[k] = f.buffer + 2 * f.pos;
    }
    size_t j = 0;
#ifdef __SSE2__
    const __m128 fb = _mm_set1_ps(feedback), damp = _mm_set1_ps(damping);
    for (; j + 4 <= m; j += 4) {
      const __m128 x0 = _mm_loadu_ps(in0 + i + j), x1 = _mm_loadu_ps(in1 + i + j);
      const __m128 lo = _mm_unpacklo_ps(x0, x1), hi = _mm_unpackhi_ps(x0, x1);
      // x[s]: the inputs of sample j + s of the first and the second reverberator, twice.
      const __m128 x[4] = {_mm_movelh_ps(lo, lo), _mm_movehl_ps(lo, lo), _mm_movelh_ps(hi, hi),
                           _mm_movehl_ps(hi, hi)};
      __m128 sums[2];
      // Two samples at a time: j + 2h and j + 2h + 1.
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        // o[k]: comb k at samples j + 2h + 1 and j + 2h, of both reverberators.
        __m128 o[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) o[k] = _mm_loadu_ps(at[k] - 2 * j - 4 * h - 2);
        __m128 sum = _mm_setzero_ps();
#pragma GCC unroll 8
        for (int k = 7; k >= 0; --k) sum = _mm_add_ps(sum, o[k]);
        sums[h] = sum;
        // r[q][t]: combs 2q and 2q + 1 at sample j + 2h + t.
        __m128 r[4][2];
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          r[q][0] = _mm_movehl_ps(o[2 * q + 1], o[2 * q]);
          r[q][1] = _mm_movelh_ps(o[2 * q], o[2 * q + 1]);
        }
#pragma GCC unroll 2
        for (int t = 0; t < 2; ++t)
#pragma GCC unroll 4
          for (int q = 0; q < 4; ++q) {
            v4sf &st = state[q];
            st = _mm_add_ps(r[q][t], _mm_mul_ps(_mm_sub_ps(st, r[q][t]), damp));
            r[q][t] = _mm_add_ps(x[2 * h + t], _mm_mul_ps(st, fb));
          }
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          _mm_storeu_ps(at[2 * q] - 2 * j - 4 * h - 2, _mm_movelh_ps(r[q][1], r[q][0]));
          _mm_storeu_ps(at[2 * q + 1] - 2 * j - 4 * h - 2, _mm_movehl_ps(r[q][0], r[q][1]));
        }
      }
      _mm_storeu_ps(out0 + i + j, _mm_shuffle_ps(sums[0], sums[1], _MM_SHUFFLE(0, 2, 0, 2)));
      _mm_storeu_ps(out1 + i + j, _mm_shuffle_ps(sums[0], sums[1], _MM_SHUFFLE(1, 3, 1, 3)));
    }
#endif
    for (; j < m; ++j)
      for (int c = 0; c < 2; ++c) {
        const float x = ins[c][i + j];
        float sum = 0;
        for (int k = 7; k >= 0; --k) {  // from the last to the first
          float *const slot = at[k] - 2 * j + c;
          const float o = *slot;
          float &st = state[k / 2][2 * (k % 2) + c];
          st = o + (st - o) * damping;
          *slot = x + st * feedback;
          sum += o;
        }
        outs[c][i + j] = sum;
      }
    for (int k = 0; k < 8; ++k) {
      filter_t &f = fa0->comb[k];
      f.pos = f.pos >= m ? f.pos - m : f.size - 1;
    }
    i += m;
  }
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 2; ++c) fa[c]->comb[k].state = state[k / 2][2 * (k % 2) + c];
}

// The all-pass filters in series (from the last to the first), in place, and the wet gain. In
// stretches where none of the four positions wraps, four samples at a time through all four
// filters; the lanes hold the samples in the order of the ring slots (backwards), so that only
// the block in and out is reversed.
void run_allpasses(filter_t *allpasses, float *__restrict io, size_t n, float gain) {
  for (size_t i = 0; i < n;) {
    size_t m = n - i;
    float *at[4];  // each moves back by one per sample
    for (int k = 0; k < 4; ++k) {
      m = std::min(m, allpasses[k].pos + 1);
      at[k] = allpasses[k].buffer + allpasses[k].pos;
    }
    float *__restrict y = io + i;
    size_t j = 0;
    for (; j + 4 <= m; j += 4) {
      v4sf x = load4(y + j);
      x = __builtin_shufflevector(x, x, 3, 2, 1, 0);
#pragma GCC unroll 4
      for (int k = 3; k >= 0; --k) {
        float *const slots = at[k] - j - 3;
        const v4sf o = load4(slots);
        store4(slots, x + o * .5f);
        x = o - x;
      }
      x *= gain;
      store4(y + j, __builtin_shufflevector(x, x, 3, 2, 1, 0));
    }
    for (; j < m; ++j) {
      float x = y[j];
      for (int k = 3; k >= 0; --k) {
        float *const slot = at[k] - j;
        const float o = *slot;
        *slot = x + o * .5f;
        x = o - x;
      }
      y[j] = x * gain;
    }
    for (int k = 0; k < 4; ++k) {
      filter_t &f = allpasses[k];
      f.pos = f.pos >= m ? f.pos - m : f.size - 1;
    }
    i += m;
  }
}

// The input as a float in [-1, 1], rounded to 24 significant bits.
inline float to_float(tul_sample_t s, uint64_t &clips) {
  if (s >= 2147483584) {
    ++clips;
    return 1;
  }
  return (float)((s + 64) & ~127) * (1.f / 2147483648.f);
}

inline tul_sample_t to_sample(float out, uint64_t &clips) {
  const double v = (double)out * 2147483648.;
  if (v < 2147483648. && v >= -2147483648.) return (tul_sample_t)v;
  if (v > 2147483647.) {
    clips += v > 2147483648.;
    return TUL_SAMPLE_MAX;
  }
  ++clips;  // below the range, or not a number
  return TUL_SAMPLE_MIN;
}

#ifdef __SSE2__
// The lanes set in a comparison's mask: rare, so a branch is cheaper than counting every time.
inline void count_lanes(__m128 mask, uint64_t &clips) {
  const unsigned bits = (unsigned)_mm_movemask_ps(mask);
  if (__builtin_expect(bits != 0, 0)) clips += (unsigned)__builtin_popcount(bits);
}

// Four at a time, as to_float: the rounding sum wraps where to_float gives 1 instead, and
// the conversion of a multiple of 128 is exact.
inline __m128 to_float4(__m128i s, uint64_t &clips) {
  const __m128i top = _mm_cmpgt_epi32(s, _mm_set1_epi32(2147483583));
  const __m128i rounded = _mm_and_si128(_mm_add_epi32(s, _mm_set1_epi32(64)), _mm_set1_epi32(~127));
  const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(rounded), _mm_set1_ps(1.f / 2147483648.f));
  const __m128 mask = _mm_castsi128_ps(top);
  count_lanes(mask, clips);
  return _mm_or_ps(_mm_andnot_ps(mask, f), _mm_and_ps(mask, _mm_set1_ps(1.f)));
}

// Four at a time, as to_sample: scaling by 2^31 in single precision is exact (or overflows to
// an infinity, which saturates the same way); the truncating conversion gives the minimum for
// anything out of range or not a number, turned into the maximum at or above 2^31.
inline __m128i to_sample4(__m128 out, uint64_t &clips) {
  const __m128 v = _mm_mul_ps(out, _mm_set1_ps(2147483648.f));
  const __m128 high = _mm_cmpge_ps(v, _mm_set1_ps(2147483648.f));
  const __m128 clipped = _mm_or_ps(_mm_cmpgt_ps(v, _mm_set1_ps(2147483648.f)),
                                   _mm_cmpnge_ps(v, _mm_set1_ps(-2147483648.f)));
  count_lanes(clipped, clips);
  return _mm_xor_si128(_mm_cvttps_epi32(v), _mm_castps_si128(high));
}
#endif

// The input of one flow, channel by channel, into the reverberators' queues.
void load_input(priv_t *p, const tul_sample_t *ibuf, size_t n, uint64_t &clips) {
  const size_t cin = p->channels_in;
  float *dry0 = p->chan[0].input + p->chan[0].delay;
  size_t k = 0;
  if (cin == 2) {
    float *dry1 = p->chan[1].input + p->chan[1].delay;
#ifdef __SSE2__
    for (; k + 4 <= n; k += 4) {
      const __m128 a = _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)(ibuf + 2 * k)));
      const __m128 b = _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)(ibuf + 2 * k + 4)));
      const __m128i left = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i right = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
      _mm_storeu_ps(dry0 + k, to_float4(left, clips));
      _mm_storeu_ps(dry1 + k, to_float4(right, clips));
    }
#endif
    for (; k < n; ++k) {
      dry0[k] = to_float(ibuf[2 * k], clips);
      dry1[k] = to_float(ibuf[2 * k + 1], clips);
    }
  } else {
#ifdef __SSE2__
    for (; k + 4 <= n; k += 4)
      _mm_storeu_ps(dry0 + k, to_float4(_mm_loadu_si128((const __m128i *)(ibuf + k)), clips));
#endif
    for (; k < n; ++k) dry0[k] = to_float(ibuf[k], clips);
  }
}

// The output of one flow: the dry signal (unless wet only) and the wet signals.
void store_output(priv_t *p, tul_sample_t *obuf, size_t n, uint64_t &clips) {
  const float dry_part = p->wet_only ? 0.f : 1.f;
  size_t k = 0;
  if (p->channels_in == 2) {
    // A stereo pair: each output takes half of each reverberator's wet signal for it.
    const float *d0 = p->chan[0].input + p->chan[0].delay, *d1 = p->chan[1].input + p->chan[1].delay;
    const float *w00 = p->chan[0].wet[0], *w01 = p->chan[0].wet[1];
    const float *w10 = p->chan[1].wet[0], *w11 = p->chan[1].wet[1];
#ifdef __SSE2__
    const __m128 dp = _mm_set1_ps(dry_part), half = _mm_set1_ps(.5f);
    for (; k + 4 <= n; k += 4) {
      const __m128 left = _mm_add_ps(_mm_mul_ps(dp, _mm_loadu_ps(d0 + k)),
                                     _mm_mul_ps(half, _mm_add_ps(_mm_loadu_ps(w00 + k), _mm_loadu_ps(w10 + k))));
      const __m128 right = _mm_add_ps(_mm_mul_ps(dp, _mm_loadu_ps(d1 + k)),
                                      _mm_mul_ps(half, _mm_add_ps(_mm_loadu_ps(w01 + k), _mm_loadu_ps(w11 + k))));
      const __m128i l = to_sample4(left, clips), r = to_sample4(right, clips);
      _mm_storeu_si128((__m128i *)(obuf + 2 * k), _mm_unpacklo_epi32(l, r));
      _mm_storeu_si128((__m128i *)(obuf + 2 * k + 4), _mm_unpackhi_epi32(l, r));
    }
#endif
    for (; k < n; ++k) {
      obuf[2 * k] = to_sample(dry_part * d0[k] + .5f * (w00[k] + w10[k]), clips);
      obuf[2 * k + 1] = to_sample(dry_part * d1[k] + .5f * (w01[k] + w11[k]), clips);
    }
    return;
  }
  const float *dry = p->chan[0].input + p->chan[0].delay;
  const float *w0 = p->chan[0].wet[0], *w1 = p->chan[0].wet[1];
  if (p->channels_out == 2) {
#ifdef __SSE2__
    const __m128 dp = _mm_set1_ps(dry_part);
    for (; k + 4 <= n; k += 4) {
      const __m128 d = _mm_mul_ps(dp, _mm_loadu_ps(dry + k));
      const __m128i l = to_sample4(_mm_add_ps(d, _mm_loadu_ps(w0 + k)), clips);
      const __m128i r = to_sample4(_mm_add_ps(d, _mm_loadu_ps(w1 + k)), clips);
      _mm_storeu_si128((__m128i *)(obuf + 2 * k), _mm_unpacklo_epi32(l, r));
      _mm_storeu_si128((__m128i *)(obuf + 2 * k + 4), _mm_unpackhi_epi32(l, r));
    }
#endif
    for (; k < n; ++k) {
      obuf[2 * k] = to_sample(dry_part * dry[k] + w0[k], clips);
      obuf[2 * k + 1] = to_sample(dry_part * dry[k] + w1[k], clips);
    }
    return;
  }
#ifdef __SSE2__
  const __m128 dp = _mm_set1_ps(dry_part);
  for (; k + 4 <= n; k += 4)
    _mm_storeu_si128((__m128i *)(obuf + k),
                     to_sample4(_mm_add_ps(_mm_mul_ps(dp, _mm_loadu_ps(dry + k)), _mm_loadu_ps(w0 + k)), clips));
#endif
  for (; k < n; ++k) obuf[k] = to_sample(dry_part * dry[k] + w0[k], clips);
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t cin = p->channels_in, cout = p->channels_out;
  const size_t n = std::min({*isamp / cin, *osamp / cout, p->block});
  uint64_t clips = 0;
  load_input(p, ibuf, n, clips);
  // The filters take the front of the queue: the input of the pre-delay ago.
  if (cin == 2) {
    reverberator_t *r0 = &p->chan[0], *r1 = &p->chan[1];
    for (size_t j = 0; j < 2; ++j)
      run_comb_pair(&r0->chan[j], &r1->chan[j], r0->input, r1->input, r0->wet[j], r1->wet[j], n,
                    r0->feedback, r0->hf_damping);
  } else if (p->outputs == 2) {
    reverberator_t *rv = &p->chan[0];
    run_combs<2>(rv->chan, rv->input, rv->wet, n, rv->feedback, rv->hf_damping);
  } else {
    reverberator_t *rv = &p->chan[0];
    run_combs<1>(rv->chan, rv->input, rv->wet, n, rv->feedback, rv->hf_damping);
  }
  for (size_t i = 0; i < cin; ++i) {
    reverberator_t *rv = &p->chan[i];
    for (size_t j = 0; j < p->outputs; ++j) run_allpasses(rv->chan[j].allpass, rv->wet[j], n, rv->gain);
  }
  store_output(p, obuf, n, clips);
  for (size_t i = 0; i < cin; ++i) {
    reverberator_t *rv = &p->chan[i];
    if (rv->delay) memmove(rv->input, rv->input + n, rv->delay * sizeof(float));
  }
  effp->clips += clips;
  *isamp = n * cin;
  *osamp = n * cout;
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  for (reverberator_t &rv : p->chan) {
    for (filter_array_t &fa : rv.chan) {
      for (filter_t &f : fa.comb) tli_free(f.buffer), f.buffer = nullptr;
      for (filter_t &f : fa.allpass) tli_free(f.buffer), f.buffer = nullptr;
    }
    for (float *&w : rv.wet) tli_free(w), w = nullptr;
    tli_free(rv.input);
    rv.input = nullptr;
  }
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_reverb_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "reverb",
      .usage = "[-w|--wet-only] [reverberance (50%) [HF-damping (50%) [room-scale (100%) "
               "[stereo-depth (100%) [pre-delay (0ms) [wet-gain (0dB)]]]]]]",
      // The channel change (mono to stereo) is declared so that lengths follow it.
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_CHANGES_CHANNELS,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
