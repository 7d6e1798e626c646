// The one-bit front stage of `rate' (see rate_onebit.h). The half-band decimators it replaces
// are linear, so the cascade of S of them is one filter of the input decimating by D = 2^S;
// its taps are composed here from the half-band coefficients. The cascade primes each queue
// with zeros, so its first outputs see zeros where the intermediate signals would already have
// values; those few outputs get their own composed taps.
#define TUL_MODULE "rate"
#include "tul_i.h"

#include "rate_onebit.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace tli_rate {

namespace {

// Outputs checked and packed at a time.
constexpr size_t BATCH = 1024;
// Samples kept readable past the end of the queue (packing reads whole groups of eight).
constexpr size_t SLACK = 128;
// How far the read point may advance before the queue is moved back.
constexpr size_t KEEP_MIN = 16384;

}  // namespace

struct onebit_t {
  int D;       // decimation
  int T;       // composed taps
  int hw;      // (T - 1) / 2: taps before the centre
  int P;       // phases of the outputs on the byte grid
  int G;       // bytes (tables) per phase
  int64_t H;   // the first H outputs use their own taps
  bool avx2;   // the processor has AVX2
  double *taps;    // T
  double *head;    // H * T
  double *tables;  // P * G * 256: entry b of group g holds the sum of +-taps over its bits
  void *pairs_mem;
  double *pairs;   // 16-byte aligned, in pairs_mem; decimation by 8: (G + 1) * 256 pairs,
                   // entry b of group g holding the entries b of tables g and g - 1 (0 beyond
                   // the tables)
  uint8_t *bytes;  // packed signs of one batch
  double *acc;     // sums of one batch
  tul_sample_t *q;  // queued input; q[begin] is input index `base'
  size_t alloc, begin, end;
  int64_t base;
  int64_t pushed;  // input samples queued so far
  int64_t next;    // index of the next output
};

namespace {

// The cascade's half-band filter as taps h[t + w] for t = -w .. w.
struct half_band_t {
  int w;
  double h[4 * 13 - 1];
};

// Adds scale times the weights of item m of level k (0: the input) on the input to wt, whose
// element 0 is input index `origin'. Constrained: items before index 0 above the input are the
// cascade's priming zeros.
void add_response(const half_band_t &f, int k, int64_t m, double scale, bool constrained,
                  double *wt, int64_t origin) {
  if (k == 0) {
    wt[m - origin] += scale;
    return;
  }
  if (constrained && m < 0) return;
  for (int t = -f.w; t <= f.w; ++t)
    if (f.h[t + f.w] != 0)
      add_response(f, k - 1, 2 * m + t, scale * f.h[t + f.w], constrained, wt, origin);
}

double direct(const double *__restrict c, const tul_sample_t *__restrict x, int n) {
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    a0 += c[k] * x[k];
    a1 += c[k + 1] * x[k + 1];
    a2 += c[k + 2] * x[k + 2];
    a3 += c[k + 3] * x[k + 3];
  }
  for (; k < n; ++k) a0 += c[k] * x[k];
  return (a0 + a1) + (a2 + a3);
}

inline uint32_t magnitude(tul_sample_t v) { return v < 0 ? 0u - (uint32_t)v : (uint32_t)v; }

// Whether every one of x[0 .. n) is +a or -a, a = |x[0]| (which may be 2^31).
bool two_level(const tul_sample_t *x, size_t n) {
  const uint32_t m = magnitude(x[0]);
  uint32_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = (uint32_t)x[i], s = (uint32_t)(x[i] >> 31);
    bad |= ((v ^ s) - s) ^ m;
  }
  return !bad;
}

// pack_signs from byte i on, one sample at a time; ok: the test so far.
bool pack_rest(const tul_sample_t *x, size_t n, size_t nbytes, size_t i, bool ok, uint8_t *out) {
  const uint32_t m = magnitude(x[0]);
  for (; i < nbytes; ++i) {
    unsigned v = 0;
    for (size_t k = 0; k < 8; ++k) {
      v |= ((uint32_t)x[8 * i + k] >> 31) << k;
      if (8 * i + k < n) ok &= magnitude(x[8 * i + k]) == m;
    }
    out[i] = (uint8_t)v;
  }
  return ok;
}

// Packs nbytes bytes: byte i holds the signs of x[8i .. 8i + 8), earliest in bit 0, a set bit
// for a negative sample. Returns two_level(x, n) (n <= 8 nbytes).
bool pack_signs(const tul_sample_t *x, size_t n, size_t nbytes, uint8_t *out) {
  size_t i = 0;
  bool ok = true;
#ifdef __SSE2__
  const uint32_t m = magnitude(x[0]);
  const __m128i va = _mm_set1_epi32((int32_t)m), vn = _mm_set1_epi32((int32_t)(0u - m));
  __m128i all = _mm_set1_epi32(-1);
  for (; 8 * i + 8 <= n; ++i) {
    const __m128i lo = _mm_loadu_si128((const __m128i *)(x + 8 * i));
    const __m128i hi = _mm_loadu_si128((const __m128i *)(x + 8 * i + 4));
    all = _mm_and_si128(all, _mm_or_si128(_mm_cmpeq_epi32(lo, va), _mm_cmpeq_epi32(lo, vn)));
    all = _mm_and_si128(all, _mm_or_si128(_mm_cmpeq_epi32(hi, va), _mm_cmpeq_epi32(hi, vn)));
    out[i] = (uint8_t)(_mm_movemask_ps(_mm_castsi128_ps(lo)) |
                       _mm_movemask_ps(_mm_castsi128_ps(hi)) << 4);
  }
  ok = _mm_movemask_epi8(all) == 0xffff;
#endif
  return pack_rest(x, n, nbytes, i, ok, out);
}

#ifdef __SSE2__
// pack_signs eight samples at a time, with AVX2.
[[gnu::target("avx2")]] bool pack_signs_avx2(const tul_sample_t *x, size_t n, size_t nbytes,
                                             uint8_t *out) {
  const uint32_t m = magnitude(x[0]);
  // The absolute value of -2^31 is 2^31 as an unsigned number, as magnitude() gives.
  const __m256i vm = _mm256_set1_epi32((int32_t)m);
  __m256i all = _mm256_set1_epi32(-1);
  size_t i = 0;
  for (; 8 * i + 8 <= n; ++i) {
    const __m256i v = _mm256_loadu_si256((const __m256i *)(x + 8 * i));
    all = _mm256_and_si256(all, _mm256_cmpeq_epi32(_mm256_abs_epi32(v), vm));
    out[i] = (uint8_t)_mm256_movemask_ps(_mm256_castsi256_ps(v));
  }
  if (8 * i < n && i < nbytes) {  // the samples before n count, the others are only packed
    const __m256i v = _mm256_loadu_si256((const __m256i *)(x + 8 * i));
    const __m256i before = _mm256_cmpgt_epi32(_mm256_set1_epi32((int32_t)(n - 8 * i)),
                                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    all = _mm256_and_si256(all, _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_abs_epi32(v), vm),
                                                _mm256_xor_si256(before, _mm256_set1_epi32(-1))));
    out[i++] = (uint8_t)_mm256_movemask_ps(_mm256_castsi256_ps(v));
  }
  for (; i < nbytes; ++i)
    out[i] = (uint8_t)_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_loadu_si256((const __m256i *)(x + 8 * i))));
  return _mm256_movemask_epi8(all) == -1;
}
#endif

// |x[0]| times the sum of one table entry per byte, in byte order.
inline double table_sum(const double *__restrict tb, const uint8_t *__restrict b, int G,
                        const tul_sample_t *x) {
  double s = 0;
  for (int g = 0; g < G; ++g) s += tb[256 * g + b[g]];
  return (double)magnitude(x[0]) * s;
}

// Adds the groups g = 0 .. W - 1 of the tables t (256 entries each) to the sums acc of B
// outputs, four side by side: with decimation by 8 the bytes of output o start at b + o; by 4,
// outputs 2m and 2m + 1 share the bytes at b + m, the odd one through the tables at t2.
template <int D, int W>
__attribute__((optimize("no-tree-slp-vectorize"))) void table_pass(const double *__restrict t, const double *__restrict t2,
                const uint8_t *__restrict b, size_t B, double *__restrict acc) {
  size_t o = 0;
  if constexpr (D == 8)
    for (; o + 8 <= B; o += 8) {
      double s0 = acc[o], s1 = acc[o + 1], s2 = acc[o + 2], s3 = acc[o + 3];
      double s4 = acc[o + 4], s5 = acc[o + 5], s6 = acc[o + 6], s7 = acc[o + 7];
#pragma GCC unroll 8
      for (int g = 0; g < W; ++g) {
        const double *tg = t + 256 * g;
        uint64_t w;
        memcpy(&w, b + o + g, 8);
        s0 += tg[w & 255];
        s1 += tg[w >> 8 & 255];
        s2 += tg[w >> 16 & 255];
        s3 += tg[w >> 24 & 255];
        s4 += tg[w >> 32 & 255];
        s5 += tg[w >> 40 & 255];
        s6 += tg[w >> 48 & 255];
        s7 += tg[w >> 56];
      }
      acc[o] = s0, acc[o + 1] = s1, acc[o + 2] = s2, acc[o + 3] = s3;
      acc[o + 4] = s4, acc[o + 5] = s5, acc[o + 6] = s6, acc[o + 7] = s7;
    }
  for (; o + 4 <= B; o += 4) {
    double s0 = acc[o], s1 = acc[o + 1], s2 = acc[o + 2], s3 = acc[o + 3];
#pragma GCC unroll 8
    for (int g = 0; g < W; ++g) {
      const double *tg = t + 256 * g, *t2g = t2 + 256 * g;
      if constexpr (D == 8) {
        uint32_t w;
        memcpy(&w, b + o + g, 4);
        s0 += tg[w & 255];
        s1 += tg[w >> 8 & 255];
        s2 += tg[w >> 16 & 255];
        s3 += tg[w >> 24];
      } else {
        uint16_t w;
        memcpy(&w, b + o / 2 + g, 2);
        s0 += tg[w & 255];
        s1 += t2g[w & 255];
        s2 += tg[w >> 8];
        s3 += t2g[w >> 8];
      }
    }
    acc[o] = s0, acc[o + 1] = s1, acc[o + 2] = s2, acc[o + 3] = s3;
  }
  for (; o < B; ++o) {
    const uint8_t *bo = b + o * D / 8;
    const double *to = D == 8 || !(o & 1) ? t : t2;
    double s = acc[o];
    for (int g = 0; g < W; ++g) s += to[256 * g + bo[g]];
    acc[o] = s;
  }
}

// table_sum of B outputs whose windows start D samples apart, in the same order of additions:
// a few groups at a time for all the outputs, so that the tables in use stay in the cache.
template <int D>
void table_sums(const double *tables, int G, const uint8_t *bytes, size_t B, double a,
                double *__restrict acc, double *__restrict y) {
  constexpr int W = 6;
  const double *odd = tables + (D == 4 ? (size_t)256 * (size_t)G : 0);
  for (size_t o = 0; o < B; ++o) acc[o] = 0;
  int g = 0;
  for (; g + W <= G; g += W)
    table_pass<D, W>(tables + 256 * g, odd + 256 * g, bytes + g, B, acc);
  for (; g < G; ++g) table_pass<D, 1>(tables + 256 * g, odd + 256 * g, bytes + g, B, acc);
  for (size_t o = 0; o < B; ++o) y[o] = a * acc[o];
}

#ifdef __SSE2__
// Groups g0 .. g0 + w - 1 of the pair tables added to the sums of output pairs (2p, 2p + 1)
// held in acc, eight pairs side by side: a 64-bit word of bytes serves two groups of four pairs.
template <int W>
void pair_pass(const double *__restrict q, int g0, const uint8_t *__restrict bytes, size_t pairs,
               double *__restrict acc) {
  // Entry b of group g lies 4096 g + 16 b bytes into the tables; the byte offsets are cut from
  // the word directly.
  const char *base = (const char *)(q + (size_t)g0 * 512);
  auto entry = [&](int g, uint64_t off) {
    return _mm_load_pd((const double *)(base + (size_t)g * 4096 + off));
  };
  size_t p = 0;
  for (; p + 8 <= pairs; p += 8) {
    __m128d a0 = _mm_loadu_pd(acc + 2 * p), a1 = _mm_loadu_pd(acc + 2 * p + 2);
    __m128d a2 = _mm_loadu_pd(acc + 2 * p + 4), a3 = _mm_loadu_pd(acc + 2 * p + 6);
    __m128d a4 = _mm_loadu_pd(acc + 2 * p + 8), a5 = _mm_loadu_pd(acc + 2 * p + 10);
    __m128d a6 = _mm_loadu_pd(acc + 2 * p + 12), a7 = _mm_loadu_pd(acc + 2 * p + 14);
#pragma GCC unroll 8
    for (int g = 0; g < W; g += 2) {
      uint64_t w, v;
      memcpy(&w, bytes + 2 * p + g0 + g, 8);
      memcpy(&v, bytes + 2 * p + 8 + g0 + g, 8);
      a0 = _mm_add_pd(a0, entry(g, w << 4 & 0xff0));
      a4 = _mm_add_pd(a4, entry(g, v << 4 & 0xff0));
      a1 = _mm_add_pd(a1, entry(g, w >> 12 & 0xff0));
      a5 = _mm_add_pd(a5, entry(g, v >> 12 & 0xff0));
      a2 = _mm_add_pd(a2, entry(g, w >> 28 & 0xff0));
      a6 = _mm_add_pd(a6, entry(g, v >> 28 & 0xff0));
      a3 = _mm_add_pd(a3, entry(g, w >> 44 & 0xff0));
      a7 = _mm_add_pd(a7, entry(g, v >> 44 & 0xff0));
      if (g + 1 < W) {
        a0 = _mm_add_pd(a0, entry(g + 1, w >> 4 & 0xff0));
        a4 = _mm_add_pd(a4, entry(g + 1, v >> 4 & 0xff0));
        a1 = _mm_add_pd(a1, entry(g + 1, w >> 20 & 0xff0));
        a5 = _mm_add_pd(a5, entry(g + 1, v >> 20 & 0xff0));
        a2 = _mm_add_pd(a2, entry(g + 1, w >> 36 & 0xff0));
        a6 = _mm_add_pd(a6, entry(g + 1, v >> 36 & 0xff0));
        a3 = _mm_add_pd(a3, entry(g + 1, w >> 52 & 0xff0));
        a7 = _mm_add_pd(a7, entry(g + 1, v >> 52 & 0xff0));
      }
    }
    _mm_storeu_pd(acc + 2 * p, a0), _mm_storeu_pd(acc + 2 * p + 2, a1);
    _mm_storeu_pd(acc + 2 * p + 4, a2), _mm_storeu_pd(acc + 2 * p + 6, a3);
    _mm_storeu_pd(acc + 2 * p + 8, a4), _mm_storeu_pd(acc + 2 * p + 10, a5);
    _mm_storeu_pd(acc + 2 * p + 12, a6), _mm_storeu_pd(acc + 2 * p + 14, a7);
  }
  for (; p < pairs; ++p) {
    __m128d a = _mm_loadu_pd(acc + 2 * p);
    for (int g = 0; g < W; ++g)
      a = _mm_add_pd(a, entry(g, (uint64_t)bytes[2 * p + g0 + g] << 4));
    _mm_storeu_pd(acc + 2 * p, a);
  }
}
#endif

// table_sums for decimation by 8 (same sums, same order of additions): two neighbouring
// outputs at once from the pair tables, lane 1 adding 0 first and lane 0 adding 0 last.
void pair_sums(const double *q, const double *tables, int G, const uint8_t *bytes, size_t B,
               double a, double *__restrict acc, double *__restrict y) {
#ifdef __SSE2__
  constexpr int W = 6;
  const size_t pairs = B / 2;
  for (size_t o = 0; o < 2 * pairs; ++o) acc[o] = 0;
  int g = 0;
  for (; g + W <= G + 1; g += W) pair_pass<W>(q, g, bytes, pairs, acc);
  for (; g <= G; ++g) pair_pass<1>(q, g, bytes, pairs, acc);
  for (size_t o = 0; o < 2 * pairs; ++o) y[o] = a * acc[o];
  if (B & 1) table_sums<8>(tables, G, bytes + B - 1, 1, a, acc, y + B - 1);
#else
  (void)q;
  table_sums<8>(tables, G, bytes, B, a, acc, y);
#endif
}

}  // namespace

onebit_t *onebit_create(int index, int stages) {
  half_band_t f{};
  const int N = half_band_taps(index);
  const double *c = half_band_coefs(index);
  f.w = 2 * N - 1;
  f.h[f.w] = .5;
  for (int k = 0; k < N; ++k) f.h[f.w + 2 * k + 1] = f.h[f.w - 2 * k - 1] = c[k];

  onebit_t *ob = (onebit_t *)tli_calloc(1, sizeof(onebit_t));
  ob->D = 1 << stages;
#ifdef __SSE2__
  ob->avx2 = __builtin_cpu_supports("avx2");
#endif
  ob->hw = f.w * (ob->D - 1);
  ob->T = 2 * ob->hw + 1;
  ob->P = ob->D >= 8 ? 1 : 8 / ob->D;
  ob->G = (ob->T + (ob->P - 1) * ob->D + 7) / 8;

  ob->taps = (double *)tli_calloc((size_t)ob->T, sizeof(double));
  add_response(f, stages, 0, 1, false, ob->taps, -ob->hw);

  // Output j reaches item 2j - w of the level below, 4j - 3w of the next, and so on; from H on
  // no item before index 0 is reached at any level above the input.
  for (ob->H = 0;; ++ob->H) {
    int64_t lo = ob->H;
    bool clear = true;
    for (int k = stages; k > 1 && clear; --k) clear = (lo = 2 * lo - f.w) >= 0;
    if (clear) break;
  }
  ob->head = (double *)tli_calloc((size_t)(ob->H * ob->T) + 1, sizeof(double));
  for (int64_t j = 0; j < ob->H; ++j)
    add_response(f, stages, j, 1, true, ob->head + j * ob->T, j * ob->D - ob->hw);

  ob->tables = (double *)tli_malloc((size_t)ob->P * (size_t)ob->G * 256 * sizeof(double));
  for (int p = 0; p < ob->P; ++p)
    for (int g = 0; g < ob->G; ++g)
      for (unsigned b = 0; b < 256; ++b) {
        double s = 0;
        for (int k = 0; k < 8; ++k) {
          const int t = 8 * g + k - p * ob->D;
          if (t >= 0 && t < ob->T) s += (b >> k & 1) ? -ob->taps[t] : ob->taps[t];
        }
        ob->tables[((size_t)p * (size_t)ob->G + (size_t)g) * 256 + b] = s;
      }
  if (ob->D == 8) {
    ob->pairs_mem = tli_malloc((size_t)(ob->G + 1) * 512 * sizeof(double) + 16);
    ob->pairs = (double *)(((uintptr_t)ob->pairs_mem + 15) & ~(uintptr_t)15);
    for (int g = 0; g <= ob->G; ++g)
      for (unsigned b = 0; b < 256; ++b) {
        double *e = ob->pairs + ((size_t)g * 256 + b) * 2;
        e[0] = g < ob->G ? ob->tables[(size_t)g * 256 + b] : 0;
        e[1] = g > 0 ? ob->tables[(size_t)(g - 1) * 256 + b] : 0;
      }
  }
  ob->bytes = (uint8_t *)tli_malloc(((BATCH - 1) * (size_t)ob->D) / 8 + (size_t)ob->G + 8);

  ob->acc = (double *)tli_malloc(BATCH * sizeof(double));

  // The queue starts with the zeros before input index 0 that the first output reaches.
  ob->alloc = KEEP_MIN + (size_t)ob->T + SLACK;
  ob->q = (tul_sample_t *)tli_calloc(ob->alloc, sizeof(tul_sample_t));
  ob->begin = 0;
  ob->end = (size_t)ob->hw;
  ob->base = -ob->hw;
  return ob;
}

void onebit_delete(onebit_t *ob) {
  if (!ob) return;
  tli_free(ob->taps);
  tli_free(ob->head);
  tli_free(ob->tables);
  tli_free(ob->pairs_mem);
  tli_free(ob->bytes);
  tli_free(ob->acc);
  tli_free(ob->q);
  tli_free(ob);
}

void onebit_push(onebit_t *ob, const tul_sample_t *x, size_t n) {
  if (ob->end + n + SLACK > ob->alloc && ob->begin) {
    memmove(ob->q, ob->q + ob->begin, (ob->end - ob->begin) * sizeof(tul_sample_t));
    ob->end -= ob->begin;
    ob->begin = 0;
  }
  if (ob->end + n + SLACK > ob->alloc) {
    const size_t alloc = std::max(ob->end + n + SLACK, 2 * ob->alloc);
    ob->q = (tul_sample_t *)tli_realloc(ob->q, alloc * sizeof(tul_sample_t));
    memset(ob->q + ob->alloc, 0, (alloc - ob->alloc) * sizeof(tul_sample_t));
    ob->alloc = alloc;
  }
  if (x)
    memcpy(ob->q + ob->end, x, n * sizeof(tul_sample_t));
  else
    memset(ob->q + ob->end, 0, n * sizeof(tul_sample_t));
  ob->end += n;
  ob->pushed += (int64_t)n;
}

namespace {

// A bound on the samples that n > 0 outputs read from the start of the first one's window
// (packing reads whole words beyond the last window).
size_t reach(const onebit_t *ob, size_t n) {
  return (n - 1) * (size_t)ob->D + 8 * (size_t)ob->G + 72;
}

// Outputs j0 .. j0 + n - 1 into y; x is the start of output j0's window.
void produce(onebit_t *ob, const tul_sample_t *x, int64_t j0, size_t n, double *y) {
  const int64_t D = ob->D, T = ob->T;
  for (size_t i = 0; i < n;) {
    const int64_t j = j0 + (int64_t)i;
    if (j < ob->H) {
      y[i++] = direct(ob->head + j * T, x, (int)T);
      x += D;
      continue;
    }
    // Each output depends on its own window alone, however the outputs are batched: the
    // windows of a batch are checked together, and one by one only when that fails.
    const size_t B = std::min(BATCH, n - i);
    const size_t nbytes = ((B - 1) * (size_t)D) / 8 + (size_t)ob->G + 8;
    const size_t span = (B - 1) * (size_t)D + (size_t)T;
#ifdef __SSE2__
    const bool two = ob->avx2 ? pack_signs_avx2(x, span, nbytes, ob->bytes)
                              : pack_signs(x, span, nbytes, ob->bytes);
#else
    const bool two = pack_signs(x, span, nbytes, ob->bytes);
#endif
    if (two) {
      const double a = (double)magnitude(x[0]);
      if (D == 8)
        pair_sums(ob->pairs, ob->tables, ob->G, ob->bytes, B, a, ob->acc, y + i);
      else
        table_sums<4>(ob->tables, ob->G, ob->bytes, B, a, ob->acc, y + i);
    } else {
      for (size_t b = 0; b < B; ++b) {
        const size_t bit = b * (size_t)D;
        const tul_sample_t *xb = x + bit;
        const double *tb = ob->tables + (size_t)256 * (size_t)ob->G * ((bit & 7) / (size_t)D);
        y[i + b] = two_level(xb, (size_t)T) ? table_sum(tb, ob->bytes + bit / 8, ob->G, xb)
                                            : direct(ob->taps, xb, (int)T);
      }
    }
    i += B;
    x += B * (size_t)D;
  }
}

// Room for outputs in `out' under its limit.
size_t room(const fifo_t *out, size_t out_limit) {
  const size_t occ = fifo_occupancy(out);
  return occ < out_limit ? out_limit - occ : 0;
}

// Drops the queued input before the next output's window.
void advance(onebit_t *ob) {
  const int64_t base = ob->next * ob->D - ob->hw;
  ob->begin += (size_t)(base - ob->base);
  ob->base = base;
}

}  // namespace

bool onebit_run(onebit_t *ob, fifo_t *out, size_t out_limit) {
  // Output j needs the input up to index jD + hw.
  const int64_t last = ob->pushed - 1 - ob->hw;
  if (last < 0 || last / ob->D < ob->next) return false;
  const size_t n = std::min((size_t)(last / ob->D + 1 - ob->next), room(out, out_limit));
  if (!n) return false;
  const tul_sample_t *x = ob->q + ob->begin + (ob->next * ob->D - ob->hw - ob->base);
  produce(ob, x, ob->next, n, fifo_reserve(out, n));
  ob->next += (int64_t)n;
  advance(ob);
  return true;
}

bool onebit_take(onebit_t *ob, const tul_sample_t *x, size_t n, fifo_t *out, size_t out_limit) {
  // The windows that begin before x end within its first T samples: those go through the
  // queue, the windows inside x are read in place, and what the next windows need is kept.
  const int64_t x_at = ob->pushed;
  const size_t lead = std::min(n, (size_t)ob->T + (size_t)ob->D);
  onebit_push(ob, x, lead);
  bool worked = onebit_run(ob, out, out_limit);
  if (lead == n) return worked;
  int64_t start = ob->next * ob->D - ob->hw;  // of the next window
  if (start >= x_at) {
    const size_t off = (size_t)(start - x_at);
    size_t m = 0;
    if (off + reach(ob, 1) <= n)
      m = std::min((n - off - reach(ob, 1)) / (size_t)ob->D + 1, room(out, out_limit));
    if (m) {
      produce(ob, x + off, ob->next, m, fifo_reserve(out, m));
      ob->next += (int64_t)m;
      worked = true;
      start = ob->next * ob->D - ob->hw;
    }
    // The queue restarts with the input from the next window on.
    ob->begin = ob->end = 0;
    ob->base = start;
    ob->pushed = start;
    onebit_push(ob, x + (start - x_at), n - (size_t)(start - x_at));
  } else {  // the next queue is full: keep everything
    onebit_push(ob, x + lead, n - lead);
  }
  return worked;
}

}  // namespace tli_rate
