// Power-of-two discrete Fourier, cosine and sine transforms over caller-provided trigonometric
// tables, and the process-wide table cache through which effects transform.
//
// Table layout in w, sizes recorded in ip[0] (nw) and ip[1] (nc):
//   w[0 .. nw)        (cos, sin) pairs of pi*m/nw for m < nw/2: a quarter circle of the twiddle
//                     factors of a complex transform of up to 2*nw points;
//   w[nw .. nw + nc)  cos(pi*j/(2*nc)) for j < nc: a quarter circle used to split a real
//                     transform of up to 4*nc values into its complex half-length transform,
//                     and by the cosine and sine transforms.
// Smaller transforms step through the larger tables with a stride. ip[2..] is not needed.
// Radix-4 passes over blocks of up to 4096 points read their twiddles from tables of their own,
// made from the same angles once per block length and direction and freed with the cache.
#define TUL_MODULE "fft4g"
#include "tul_i.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace {

void make_twiddles(int nw, int *ip, double *w) {
  ip[0] = nw;
  ip[1] = 1;  // the cosine table sits after the twiddles: it must be rebuilt
  const int pairs = nw / 2;
  for (int m = 0; m < pairs; ++m) {
    // Each angle is computed from the nearer axis so that the table is exactly symmetric.
    if (2 * m <= pairs) {
      double a = M_PI * m / nw;
      w[2 * m] = std::cos(a);
      w[2 * m + 1] = std::sin(a);
    } else {
      double a = M_PI * (pairs - m) / nw;
      w[2 * m] = std::sin(a);
      w[2 * m + 1] = std::cos(a);
    }
  }
}

void make_cosines(int nc, int *ip, double *c) {
  ip[1] = nc;
  for (int j = 0; j < nc; ++j)
    c[j] = 2 * j <= nc ? std::cos(M_PI * j / (2 * nc)) : std::sin(M_PI * (nc - j) / (2 * nc));
}

// One complex value (re, im) in a register of two doubles. Memory is reached through an
// unaligned, aliasing view: callers transform any double array (queues hand out pointers at
// any offset).
typedef double v2 __attribute__((vector_size(16)));
typedef double v2_mem __attribute__((vector_size(16), aligned(8), may_alias));

inline v2 load(const double *p) { return *(const v2_mem *)p; }
inline void store(double *p, v2 x) { *(v2_mem *)p = x; }
inline v2 flip(v2 x) { return __builtin_shufflevector(x, x, 1, 0); }  // (im, re)
inline v2 splat(double x) { return v2{x, x}; }

// x * m for a multiplier m of +1 or -1 in each lane, by flipping sign bits: the same value
// for every x but a NaN (multiplying by one is exact), without the multiply's latency.
typedef long long v2i __attribute__((vector_size(16)));
inline v2 times_sign(v2 x, v2 m) { return (v2)((v2i)x ^ ((v2i)m & (v2i)splat(-0.0))); }

// x (c + i s) with the factor held as cc = (c, c) and ss = (-s, s).
inline v2 mul(v2 x, v2 cc, v2 ss) { return x * cc + flip(x) * ss; }

// A twiddle factor c + i sign s in that form; isg = (-sign, sign).
struct factor_t {
  v2 cc, ss;
};
inline factor_t factor(double c, double s, v2 isg) { return {splat(c), s * isg}; }
inline v2 mul(v2 x, const factor_t &f) { return mul(x, f.cc, f.ss); }

// Radix-4 decimation-in-frequency butterfly with unit twiddles: flip(d) * isg is (+i or -i) d.
// The outputs are the residues 0, 2, 1, 3 in x0 .. x3.
inline void butterfly4(v2 &x0, v2 &x1, v2 &x2, v2 &x3, v2 isg) {
  const v2 y0 = x0 + x2, y1 = x0 - x2, y2 = x1 + x3, y3 = times_sign(flip(x1 - x3), isg);
  x0 = y0 + y2;
  x1 = y0 - y2;
  x2 = y1 + y3;
  x3 = y1 - y3;
}

constexpr double COS_PI_8 = 0.92387953251128675613, SIN_PI_8 = 0.38268343236508977173;
constexpr double SQRT_HALF = 0.70710678118654752440;

// Radix-8 butterfly with unit twiddles: an 8-point transform whose outputs are the residues in
// bit-reversed order (0, 4, 2, 6, 1, 5, 3, 7) in x[0 .. 7].
inline void butterfly8(v2 x[8], v2 isg, const factor_t &w8, const factor_t &w8_3) {
  for (int j = 0; j < 4; ++j) {
    const v2 u = x[j], v = x[j + 4];
    x[j] = u + v;
    x[j + 4] = u - v;
  }
  x[5] = mul(x[5], w8);
  x[6] = times_sign(flip(x[6]), isg);
  x[7] = mul(x[7], w8_3);
  butterfly4(x[0], x[1], x[2], x[3], isg);
  butterfly4(x[4], x[5], x[6], x[7], isg);
}

constexpr int CHUNK = 32;  // positions whose twiddles are gathered at a time

// cos and sin of the table's angle index m (angle pi m / nw) for m < nw: the table holds the
// first quarter circle, and the second quarter follows from it.
inline void table_angle(const double *w, int nw, int m, double *c, double *s) {
  const int quarter = nw / 2;
  if (m < quarter) {
    *c = w[2 * m];
    *s = w[2 * m + 1];
  } else {
    const int r = m - quarter;
    *c = -w[2 * r + 1];
    *s = w[2 * r];
  }
}

// Two complex values in one register of four doubles, for the passes that can take neighbouring
// positions together; each lane sees the operations of the two-double form, so the results
// are the same whichever form or instruction set runs. Always inlined: no such vector crosses
// a call (the compiler's note on their calling convention does not apply).
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v4 __attribute__((vector_size(32)));
typedef double v4_mem __attribute__((vector_size(32), aligned(8), may_alias));
[[gnu::always_inline]] inline v4 load4(const double *p) { return *(const v4_mem *)p; }
[[gnu::always_inline]] inline void store4(double *p, v4 x) { *(v4_mem *)p = x; }
[[gnu::always_inline]] inline v4 flip4(v4 x) { return __builtin_shufflevector(x, x, 1, 0, 3, 2); }
typedef long long v4i __attribute__((vector_size(32)));
[[gnu::always_inline]] inline v4 times_sign4(v4 x, v4 m) {
  return (v4)((v4i)x ^ ((v4i)m & (v4i)(v4{-0.0, -0.0, -0.0, -0.0})));
}
[[gnu::always_inline]] inline v4 mul4(v4 x, v4 cc, v4 ss) { return x * cc + flip4(x) * ss; }
[[gnu::always_inline]] inline v4 pair4(v2 a, v2 b) {
  return __builtin_shufflevector(a, b, 0, 1, 2, 3);
}
[[gnu::always_inline]] inline void butterfly4x2(v4 &x0, v4 &x1, v4 &x2, v4 &x3, v4 isg) {
  const v4 y0 = x0 + x2, y1 = x0 - x2, y2 = x1 + x3, y3 = times_sign4(flip4(x1 - x3), isg);
  x0 = y0 + y2;
  x1 = y0 - y2;
  x2 = y1 + y3;
  x3 = y1 - y3;
}

// The twiddles of one position pair (k, k + 1) of a radix-4 pass, as its butterflies use
// them: for j = 0, 1, 2 the factor w^((j + 1) k) of both positions as cc (4 doubles) and ss
// (4 doubles), at 8 j.
constexpr int PAIR_DOUBLES = 24;

// Fills the twiddles of the position pairs k0 .. k0 + kn - 1 (kn even) of the pass over blocks
// of L points into out, from the table w of nw pairs.
void gather_twiddles(double *out, int k0, int kn, int L, v2 isg, const double *w, int nw) {
  const int step = 2 * nw / L;  // table index of the angle 2 pi / L
  for (int t = 0; t < kn; t += 2) {
    factor_t f[2][3];
    for (int u = 0; u < 2; ++u) {
      const int m = (k0 + t + u) * step;
      double c1, s1, c2, s2;
      table_angle(w, nw, m, &c1, &s1);
      table_angle(w, nw, 2 * m, &c2, &s2);
      f[u][0] = factor(c1, s1, isg);
      f[u][1] = factor(c2, s2, isg);
      f[u][2] = factor(c1 * c2 - s1 * s2, c1 * s2 + s1 * c2, isg);
    }
    double *o = out + (t / 2) * PAIR_DOUBLES;
    for (int j = 0; j < 3; ++j) {
      store4(o + 8 * j, pair4(f[0][j].cc, f[1][j].cc));
      store4(o + 8 * j + 4, pair4(f[0][j].ss, f[1][j].ss));
    }
  }
}

// Passes over blocks of up to 2^PASS_TABLE_LOG2 points take their twiddles from tables made
// once per block length and direction (L / 8 position pairs each). Every table entry depends
// on the angle alone, not on the size of the table it is read from (the angles pi m / nw of
// the twiddle table scale exactly with nw), so a table made from the twiddles of a
// transform of L points serves every transform, whatever tables its caller holds.
constexpr int PASS_TABLE_LOG2 = 12;
double *pass_tables[2][PASS_TABLE_LOG2 + 1];

const double *pass_table(int L, bool positive) {
  int lg = 0;
  while ((1 << lg) < L) ++lg;
  if (lg > PASS_TABLE_LOG2) return nullptr;
  double *&t = pass_tables[positive][lg];
  if (!t) {
    const int nw = L / 2, q = L / 4;
    int ip[2];
    double *w = (double *)tli_malloc(sizeof(double) * (size_t)nw);
    make_twiddles(nw, ip, w);
    t = (double *)tli_malloc(sizeof(double) * (size_t)(q / 2) * PAIR_DOUBLES);
    const double sign = positive ? 1 : -1;
    gather_twiddles(t, 0, q, L, v2{-sign, sign}, w, nw);
    tli_free(w);
  }
  return t;
}

void free_pass_tables() {
  for (auto &dir : pass_tables)
    for (double *&t : dir) {
      tli_free(t);
      t = nullptr;
    }
}

// One radix-4 pass over every block of L points. Positions go two at a time (L >= 32, so a
// chunk holds an even number of them), with their twiddles from the pass's table, or, for
// long blocks, gathered a chunk at a time from the caller's table to serve all blocks.
[[gnu::target_clones("avx", "default")]] void radix4_pass(double *a, int N, int L, v2 isg,
                                                          const double *w, int nw,
                                                          const double *table) {
  const int q = L / 4;
  double gathered[CHUNK / 2 * PAIR_DOUBLES];
  const v4 isg4 = pair4(isg, isg);
  for (int k0 = 0; k0 < q; k0 += CHUNK) {
    const int kn = std::min(q - k0, CHUNK);
    const double *tw = gathered;
    if (table)
      tw = table + (k0 / 2) * PAIR_DOUBLES;
    else
      gather_twiddles(gathered, k0, kn, L, isg, w, nw);
    for (int b = 0; b < N; b += L) {
      double *p0 = a + 2 * (b + k0);
      double *p1 = p0 + 2 * q, *p2 = p0 + 4 * q, *p3 = p0 + 6 * q;
      for (int t = 0; t < kn; t += 2) {
        v4 x0 = load4(p0 + 2 * t), x1 = load4(p1 + 2 * t);
        v4 x2 = load4(p2 + 2 * t), x3 = load4(p3 + 2 * t);
        butterfly4x2(x0, x1, x2, x3, isg4);
        const double *f = tw + (t / 2) * PAIR_DOUBLES;
        store4(p0 + 2 * t, x0);
        store4(p1 + 2 * t, mul4(x1, load4(f + 8), load4(f + 12)));
        store4(p2 + 2 * t, mul4(x2, load4(f), load4(f + 4)));
        store4(p3 + 2 * t, mul4(x3, load4(f + 16), load4(f + 20)));
      }
    }
  }
}

// The last four radix-2 stages on one block of 16 points, in registers.
struct leaf16_factors_t {
  factor_t fA, fB, fC, fD, fE;
  explicit leaf16_factors_t(v2 isg)
      : fA(factor(COS_PI_8, SIN_PI_8, isg)),       // pi/8
        fB(factor(SQRT_HALF, SQRT_HALF, isg)),     // pi/4
        fC(factor(SIN_PI_8, COS_PI_8, isg)),       // 3 pi/8
        fD(factor(-SQRT_HALF, SQRT_HALF, isg)),    // 3 pi/4
        fE(factor(-COS_PI_8, -SIN_PI_8, isg)) {}   // 9 pi/8
};

[[gnu::always_inline]] inline void leaf16_block(v2 *x, v2 isg, const leaf16_factors_t &f) {
  butterfly4(x[0], x[4], x[8], x[12], isg);
  butterfly4(x[1], x[5], x[9], x[13], isg);
  x[5] = mul(x[5], f.fB);
  x[9] = mul(x[9], f.fA);
  x[13] = mul(x[13], f.fC);
  butterfly4(x[2], x[6], x[10], x[14], isg);
  x[6] = times_sign(flip(x[6]), isg);
  x[10] = mul(x[10], f.fB);
  x[14] = mul(x[14], f.fD);
  butterfly4(x[3], x[7], x[11], x[15], isg);
  x[7] = mul(x[7], f.fD);
  x[11] = mul(x[11], f.fC);
  x[15] = mul(x[15], f.fE);
  for (int g = 0; g < 16; g += 4) butterfly4(x[g], x[g + 1], x[g + 2], x[g + 3], isg);
}

// The last three stages on one block of 8 points.
struct leaf8_factors_t {
  factor_t w8, w8_3;
  explicit leaf8_factors_t(v2 isg)
      : w8(factor(SQRT_HALF, SQRT_HALF, isg)), w8_3(factor(-SQRT_HALF, SQRT_HALF, isg)) {}
};

[[gnu::always_inline]] inline void leaf8_block(v2 *x, v2 isg, const leaf8_factors_t &f) {
  butterfly8(x, isg, f.w8, f.w8_3);
}

// The leaves of 16 (or 8) points over the 16 points in x: afterwards x[i] holds what the
// leaf stage puts at position i of the block.
[[gnu::always_inline]] inline void leaves16(v2 *x, bool sixteen, v2 isg,
                                            const leaf16_factors_t &f16,
                                            const leaf8_factors_t &f8) {
  if (sixteen) {
    leaf16_block(x, isg, f16);
  } else {
    leaf8_block(x, isg, f8);
    leaf8_block(x + 8, isg, f8);
  }
}

// The leaf stage alone, in place, on every block of 16 (or 8) points.
void leaf_pass(double *a, int N, bool sixteen, v2 isg) {
  const leaf16_factors_t f16(isg);
  const leaf8_factors_t f8(isg);
  const int len = sixteen ? 16 : 8;
  for (int b = 0; b < 2 * N; b += 2 * len) {
    double *p = a + b;
    v2 x[16];
    for (int i = 0; i < len; ++i) x[i] = load(p + 2 * i);
    if (sixteen)
      leaf16_block(x, isg, f16);
    else
      leaf8_block(x, isg, f8);
    for (int i = 0; i < len; ++i) store(p + 2 * i, x[i]);
  }
}

// The bits of x below `bits', reversed.
inline unsigned reverse_bits(unsigned x, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i, x >>= 1) r = (r << 1) | (x & 1);
  return r;
}

constexpr unsigned char REV4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// Row r of the tile x, permuted: out[c] = x[REV4[c]][R] with R = REV4[r].
inline void store_tile_row(double *out, const v2 (*x)[16], int r) {
  const int R = REV4[r];
#pragma GCC unroll 16
  for (int c = 0; c < 16; ++c) store(out + 2 * c, x[REV4[c]][R]);
}

// The leaf stage on blocks of 16 (or 8) points, then the bit-reversal permutation of the
// N = 2^m points, from a to out (a itself, or N points elsewhere; a is then left as scratch).
// From 2^8 points on, both in one pass, in tiles: with the index split into 4 high bits r, the
// middle bits b and 4 low bits c, the tile of one b goes to the tile of reversed b with (r, c)
// becoming (reversed c, reversed r), so that every tile is read and written in rows of 16
// adjacent points; each row is one leaf block (or two), finished in registers as it is read.
template <bool SIXTEEN>
[[gnu::target_clones("avx", "default")]] void leaves_and_bit_reverse(double *a, double *out,
                                                                     int N, v2 isg) {
  constexpr bool sixteen = SIXTEEN;
  int m = 0;
  while ((1 << m) < N) ++m;
  if (m < 8) {
    leaf_pass(a, N, sixteen, isg);
    for (int i = 0, j = 0; i < N; ++i) {
      if (i < j) {
        std::swap(a[2 * i], a[2 * j]);
        std::swap(a[2 * i + 1], a[2 * j + 1]);
      }
      int bit = N >> 1;
      while (j & bit) {
        j ^= bit;
        bit >>= 1;
      }
      j |= bit;
    }
    if (out != a) std::copy(a, a + 2 * N, out);
    return;
  }
  const leaf16_factors_t f16(isg);
  const leaf8_factors_t f8(isg);
  const int mid = m - 8;
  const size_t row = (size_t)2 << (m - 4);  // doubles between rows of a tile
  const bool in_place = out == a;
  if (!in_place) {
    // Each row goes straight to its places in the other buffer: point (r, c) of the tile to
    // (reversed c, reversed r) of the reversed tile.
    for (unsigned b = 0; b < (1u << mid); ++b) {
      const double *tb = a + ((size_t)b << 5);
      double *obr = out + ((size_t)reverse_bits(b, mid) << 5);
      for (int r = 0; r < 16; ++r) {
        v2 x[16];
        for (int c = 0; c < 16; ++c) x[c] = load(tb + r * row + 2 * c);
        leaves16(x, sixteen, isg, f16, f8);
#pragma GCC unroll 16
        for (int c = 0; c < 16; ++c) store(obr + REV4[c] * row + 2 * REV4[r], x[c]);
      }
    }
    return;
  }
  v2 x[16][16], y[16][16];
  for (unsigned b = 0; b < (1u << mid); ++b) {
    const unsigned br = reverse_bits(b, mid);
    if (in_place && br < b) continue;
    const double *tb = a + ((size_t)b << 5), *tr = a + ((size_t)br << 5);
    for (int r = 0; r < 16; ++r) {
      for (int c = 0; c < 16; ++c) x[r][c] = load(tb + r * row + 2 * c);
      leaves16(x[r], sixteen, isg, f16, f8);
    }
    const bool pair = in_place && br != b;  // in place, the two tiles trade places
    if (pair)
      for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) y[r][c] = load(tr + r * row + 2 * c);
        leaves16(y[r], sixteen, isg, f16, f8);
      }
    double *ob = out + ((size_t)b << 5), *obr = out + ((size_t)br << 5);
    for (int r = 0; r < 16; ++r) store_tile_row(obr + r * row, x, r);
    if (pair)
      for (int r = 0; r < 16; ++r) store_tile_row(ob + r * row, y, r);
  }
}

// Complex DFT of the N points (2N doubles) in a, natural order in and out, unscaled, with
// exp(+2 pi i jk/N) when positive, else exp(-...), into out (a itself, or elsewhere: a is then
// left as scratch). Decimation in frequency: radix-4 passes
// down to blocks of 16 or 8 points, which are finished in registers on the way through the
// bit-reversal permutation.
void complex_transform(int N, bool positive, double *a, const double *w, int nw,
                       double *out) {
  const double sign = positive ? 1 : -1;
  const v2 isg = {-sign, sign};
  if (N < 2) {
    if (N == 1 && out != a) store(out, load(a));
    return;
  }
  if (N == 2) {
    const v2 u = load(a), v = load(a + 2);
    store(out, u + v);
    store(out + 2, u - v);
    return;
  }
  if (N == 4) {
    v2 x0 = load(a), x1 = load(a + 2), x2 = load(a + 4), x3 = load(a + 6);
    butterfly4(x0, x1, x2, x3, isg);
    store(out, x0);
    store(out + 2, x2);  // residues 0, 2, 1, 3 put back in order
    store(out + 4, x1);
    store(out + 6, x3);
    return;
  }
  int L = N;
  for (; L > 16; L >>= 2) radix4_pass(a, N, L, isg, w, nw, pass_table(L, positive));
  if (L == 16)
    leaves_and_bit_reverse<true>(a, out, N, isg);
  else
    leaves_and_bit_reverse<false>(a, out, N, isg);
}

inline void complex_transform(int N, bool positive, double *a, const double *w, int nw) {
  complex_transform(N, positive, a, w, nw, a);
}

// Splits the transform of the n/2 (even, odd) pairs into the spectrum of the n real values
// (forward), or joins that spectrum back (backward), for bins 1 .. N/2 - 1 with the factors
// exp(2 pi i k/n) from the cosine table c (index step s). One bin and its mirror N - k per
// step, in 128-bit registers: the mirrored bins run backwards through memory, and reversing
// pairs of bins within a 256-bit register is slow on some processors.
template <bool FORWARD>
[[gnu::target_clones("avx", "default")]] void split_spectrum(double *a, int N, const double *c,
                                                             int nc, int s) {
  const v2 half = splat(0.5), conj = {1, -1}, pm = {-1, 1};
  const double *cs = c, *sn = c + nc;  // cos at cs[k s], sin at sn[-k s]
  for (int k = 1; k < N / 2; ++k) {
    double *zk = a + 2 * k, *zm = a + 2 * (N - k);
    const v2 u = load(zk), v = times_sign(load(zm), conj);
    const v2 E = half * (u + v), D = half * (u - v);
    const v2 cc = splat(cs[k * s]), ss = times_sign(splat(sn[-k * s]), pm);
    // The transforms of the even (E) and odd (-i D) values; t = -i D exp(2 pi i k/n).
    // Backward: t = i D exp(-2 pi i k/n).
    const v2 t = FORWARD ? mul(times_sign(flip(D), conj), cc, ss)
                         : times_sign(flip(mul(D, cc, -ss)), pm);
    store(zk, E + t);
    store(zm, times_sign(E - t, conj));
  }
}

// The backward split of split_spectrum<false> on the product of the packed spectra a and b:
// each bin k and its mirror are first multiplied by b's (complex products formed as
// x (re, re) + (im, re) (-im, im)), and the middle bin N/2, which the split leaves, as well.
[[gnu::target_clones("avx", "default")]] void split_product(double *a, const double *b, int N,
                                                            const double *c, int nc, int s) {
  const v2 half = splat(0.5), conj = {1, -1}, pm = {-1, 1};
  const double *cs = c, *sn = c + nc;
  auto product = [pm](v2 x, const double *y) {
    return x * splat(y[0]) + flip(x) * times_sign(splat(y[1]), pm);
  };
  for (int k = 1; k < N / 2; ++k) {
    double *zk = a + 2 * k, *zm = a + 2 * (N - k);
    const v2 u = product(load(zk), b + 2 * k),
             v = times_sign(product(load(zm), b + 2 * (N - k)), conj);
    const v2 E = half * (u + v), D = half * (u - v);
    const v2 cc = splat(cs[k * s]), ss = times_sign(splat(sn[-k * s]), pm);
    const v2 t = times_sign(flip(mul(D, cc, -ss)), pm);
    store(zk, E + t);
    store(zm, times_sign(E - t, conj));
  }
  if (N >= 2) store(a + N, product(load(a + N), b + N));
}

// Real transform of n values with the tables already large enough (4 nw >= n, 4 nc >= n).
void real_transform(int n, int isgn, double *a, const double *w, int nw, const double *c,
                    int nc) {
  const int N = n / 2;
  if (N < 1) return;
  const int s = 4 * nc / n;  // cosine table index of the angle 2 pi / n
  if (isgn >= 0) {
    complex_transform(N, true, a, w, nw);
    const double z0r = a[0], z0i = a[1];
    a[0] = z0r + z0i;
    a[1] = z0r - z0i;
    split_spectrum<true>(a, N, c, nc, s);
  } else {
    const double x0 = a[0], xn = a[1];
    a[0] = 0.5 * (x0 + xn);
    a[1] = 0.5 * (x0 - xn);
    split_spectrum<false>(a, N, c, nc, s);
    complex_transform(N, false, a, w, nw);
  }
}

// DCT-II (isgn < 0) or DCT-III (isgn >= 0) of n values through a real transform of n values;
// needs 4 nw >= n and nc >= n. v is scratch of n doubles.
void cosine_transform(int n, int isgn, double *a, double *v, const double *w, int nw,
                      const double *c, int nc) {
  const int h = n / 2;
  const int s = nc / n;  // cosine table index of the angle pi / (2n)
  if (isgn < 0) {
    for (int j = 0; j < h; ++j) {
      v[j] = a[2 * j];
      v[n - 1 - j] = a[2 * j + 1];
    }
    real_transform(n, 1, v, w, nw, c, nc);
    a[0] = v[0];
    a[h] = v[1] * M_SQRT1_2;
    for (int k = 1; k < h; ++k) {
      const double r = v[2 * k], im = v[2 * k + 1];
      const double cs = c[k * s], sn = c[nc - k * s];
      a[k] = r * cs - im * sn;
      a[n - k] = r * sn + im * cs;
    }
  } else {
    v[0] = 2 * a[0];
    v[1] = a[h] * M_SQRT2;
    for (int k = 1; k < h; ++k) {
      const double ck = a[k], cm = a[n - k];
      const double cs = c[k * s], sn = c[nc - k * s];
      v[2 * k] = ck * cs + cm * sn;
      v[2 * k + 1] = cm * cs - ck * sn;
    }
    real_transform(n, -1, v, w, nw, c, nc);
    for (int j = 0; j < h; ++j) {
      a[2 * j] = v[j];
      a[2 * j + 1] = v[n - 1 - j];
    }
  }
}

// DCT-I of n + 1 values (n >= 2): even outputs are the DCT-I of the folded sum, odd outputs
// the DCT-III of the folded difference, both of half length. v is scratch of 3n doubles.
void cosine_transform_1(int n, double *a, double *v, const double *w, int nw, const double *c,
                        int nc) {
  if (n == 2) {
    const double a0 = a[0], a1 = a[1], a2 = a[2];
    a[0] = a0 + a1 + a2;
    a[1] = a0 - a2;
    a[2] = a0 - a1 + a2;
    return;
  }
  const int h = n / 2;
  double *b = v, *d = v + h + 1, *rest = v + n + 1;
  for (int j = 0; j < h; ++j) {
    b[j] = a[j] + a[n - j];
    d[j] = a[j] - a[n - j];
  }
  b[h] = a[h];
  cosine_transform(h, 1, d, rest, w, nw, c, nc);
  for (int m = 0; m < h; ++m) a[2 * m + 1] = d[m];
  cosine_transform_1(h, b, rest, w, nw, c, nc);
  for (int m = 0; m <= h; ++m) a[2 * m] = b[m];
}

// DST-I of the n - 1 values a[1 .. n-1] (n >= 2), by the same folding as cosine_transform_1.
// v is scratch of 2n + 2 doubles.
void sine_transform_1(int n, double *a, double *v, const double *w, int nw, const double *c,
                      int nc) {
  if (n == 2) return;  // S[1] = a[1]
  const int h = n / 2;
  double *e = v, *o = v + h, *bb = v + n + 1;  // e[1 .. h-1], o[1 .. h], bb[0 .. h)
  for (int j = 1; j < h; ++j) {
    e[j] = a[j] - a[n - j];
    o[j] = a[j] + a[n - j];
  }
  o[h] = a[h];
  // Odd outputs: the DST-III of o[1 .. h] is (-1)^m times the DCT-III of B[j] = o[h - j].
  for (int j = 0; j < h; ++j) bb[j] = o[h - j];
  cosine_transform(h, 1, bb, bb + h, w, nw, c, nc);
  for (int m = 0; m < h; ++m) a[2 * m + 1] = (m & 1) ? -bb[m] : bb[m];
  // Even outputs: the DST-I of e[1 .. h-1], in place; o is no longer needed.
  sine_transform_1(h, e, v + h, w, nw, c, nc);
  for (int m = 1; m < h; ++m) a[2 * m] = e[m];
}

// Ensures tables for a complex transform of 4 nw_min doubles and a cosine table of nc_min.
void ensure_tables(int nw_min, int nc_min, int *ip, double *w) {
  if (nw_min > ip[0]) make_twiddles(nw_min, ip, w);
  if (nc_min > ip[1]) make_cosines(nc_min, ip, w + ip[0]);
}

}  // namespace

void tli_cdft(int n, int isgn, double *a, int *ip, double *w) {
  if (n > (ip[0] << 2)) make_twiddles(n >> 2, ip, w);
  complex_transform(n / 2, isgn >= 0, a, w, ip[0]);
}

void tli_rdft(int n, int isgn, double *a, int *ip, double *w) {
  if (n > (ip[0] << 2)) make_twiddles(n >> 2, ip, w);
  if (n > (ip[1] << 2)) make_cosines(n >> 2, ip, w + ip[0]);
  if (n < 2) return;
  if (n == 2) {
    const double a0 = a[0], a1 = a[1];
    // Forward gives (sum, difference); backward is its inverse times n/2 = 1.
    if (isgn >= 0) {
      a[0] = a0 + a1;
      a[1] = a0 - a1;
    } else {
      a[0] = 0.5 * (a0 + a1);
      a[1] = 0.5 * (a0 - a1);
    }
    return;
  }
  real_transform(n, isgn, a, w, ip[0], w + ip[0], ip[1]);
}

// The product of the bins of a and b, transformed back, into out; needs the tables for n.
static void rdft_multiplied(int n, double *a, const double *b, double *out, int *ip, double *w) {
  if (n > (ip[0] << 2)) make_twiddles(n >> 2, ip, w);
  if (n > (ip[1] << 2)) make_cosines(n >> 2, ip, w + ip[0]);
  if (n < 8) {
    const int N = n / 2;
    for (int k = 1; k < N; ++k) store(a + 2 * k, (load(a + 2 * k) * splat(b[2 * k]) +
                                                  flip(load(a + 2 * k)) *
                                                      (splat(b[2 * k + 1]) * v2{-1, 1})));
    tli_rdft(n, -1, a, ip, w);
    std::copy(a, a + n, out);
    return;
  }
  const int N = n / 2, nw = ip[0], nc = ip[1];
  const double x0 = a[0], xn = a[1];
  a[0] = 0.5 * (x0 + xn);
  a[1] = 0.5 * (x0 - xn);
  split_product(a, b, N, w + nw, nc, 4 * nc / n);
  complex_transform(N, false, a, w, nw, out);
}

void tli_ddct(int n, int isgn, double *a, int *ip, double *w) {
  if (n < 2) return;
  if (n > (ip[0] << 2)) make_twiddles(n >> 2, ip, w);
  ensure_tables(0, n, ip, w);
  double *v = (double *)tli_malloc(sizeof(double) * (size_t)n);
  cosine_transform(n, isgn, a, v, w, ip[0], w + ip[0], ip[1]);
  tli_free(v);
}

void tli_ddst(int n, int isgn, double *a, int *ip, double *w) {
  if (n < 2) return;
  if (n > (ip[0] << 2)) make_twiddles(n >> 2, ip, w);
  ensure_tables(0, n, ip, w);
  double *v = (double *)tli_malloc(sizeof(double) * 2 * (size_t)n);
  double *b = v + n;
  if (isgn < 0) {
    // S[k] = C'[n - k] with C' the DCT-II of (-1)^j a[j].
    for (int j = 0; j < n; ++j) b[j] = (j & 1) ? -a[j] : a[j];
    cosine_transform(n, -1, b, v, w, ip[0], w + ip[0], ip[1]);
    for (int k = 0; k < n; ++k) a[k] = b[(n - k) & (n - 1)];
  } else {
    // S[k] = (-1)^k y[k] with y the DCT-III of B[j] = A[n - j] (A[n] held in a[0]).
    for (int j = 0; j < n; ++j) b[j] = a[(n - j) & (n - 1)];
    cosine_transform(n, 1, b, v, w, ip[0], w + ip[0], ip[1]);
    for (int k = 0; k < n; ++k) a[k] = (k & 1) ? -b[k] : b[k];
  }
  tli_free(v);
}

void tli_dfct(int n, double *a, double *t, int *ip, double *w) {
  (void)t;
  if (n < 2) return;
  if (n > (ip[0] << 3)) make_twiddles(n >> 3, ip, w);
  ensure_tables(0, n >> 1, ip, w);
  double *v = (double *)tli_malloc(sizeof(double) * (3 * (size_t)n + 4));
  cosine_transform_1(n, a, v, w, ip[0], w + ip[0], ip[1]);
  tli_free(v);
}

void tli_dfst(int n, double *a, double *t, int *ip, double *w) {
  (void)t;
  if (n < 2) return;
  if (n > (ip[0] << 3)) make_twiddles(n >> 3, ip, w);
  ensure_tables(0, n >> 1, ip, w);
  double *v = (double *)tli_malloc(sizeof(double) * (2 * (size_t)n + 4));
  sine_transform_1(n, a, v, w, ip[0], w + ip[0], ip[1]);
  tli_free(v);
}

// ---------------------------------------------------------------------------
// The table cache

int *tli_fft_br = nullptr;
double *tli_fft_sc = nullptr;
static int fft_len = -1;  // -1 not initialised, 0 empty, else the largest length prepared
static double *work_area = nullptr;  // tli_fft_work_area's, of work_len doubles
static int work_len = 0;

void init_fft_cache(void) {
  assert(tli_fft_br == NULL);
  assert(tli_fft_sc == NULL);
  assert(fft_len == -1);
  fft_len = 0;
}

void clear_fft_cache(void) {
  assert(fft_len >= 0);
  tli_free(tli_fft_br);
  tli_free(tli_fft_sc);
  free_pass_tables();
  tli_free(work_area);
  work_area = nullptr;
  work_len = 0;
  tli_fft_br = nullptr;
  tli_fft_sc = nullptr;
  fft_len = -1;
}

[[maybe_unused]] static bool is_power_of_2(int x) { return x > 0 && !(x & (x - 1)); }

static void update_fft_cache(int len) {
  assert(is_power_of_2(len) && len >= 2);
  assert(fft_len >= 0);
  if (fft_len >= len) return;
  const bool was_empty = fft_len == 0;
  fft_len = len;
  const size_t br_len = 2 + ((size_t)1 << (int)(std::log2(len / 2 + .5) / 2));
  tli_fft_br = (int *)tli_realloc(tli_fft_br, br_len * sizeof(*tli_fft_br));
  tli_fft_sc = (double *)tli_realloc(tli_fft_sc, (size_t)(len / 2) * sizeof(*tli_fft_sc));
  if (was_empty) {
    tli_fft_br[0] = 0;
    tli_fft_br[1] = 0;
  }
}

void tli_safe_rdft(int len, int isgn, double *data) {
  update_fft_cache(len);
  tli_rdft(len, isgn, data, tli_fft_br, tli_fft_sc);
}

void tli_safe_rdft_multiplied(int len, double *a, const double *b, double *out) {
  update_fft_cache(len);
  rdft_multiplied(len, a, b, out, tli_fft_br, tli_fft_sc);
}

double *tli_fft_work_area(int len) {
  if (len > work_len) {
    tli_free(work_area);
    work_area = (double *)tli_malloc(sizeof(double) * (size_t)len);
    work_len = len;
  }
  return work_area;
}

void tli_safe_cdft(int len, int isgn, double *data) {
  update_fft_cache(len);
  tli_cdft(len, isgn, data, tli_fft_br, tli_fft_sc);
}
