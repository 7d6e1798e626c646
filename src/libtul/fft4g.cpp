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

// In-place complex DFT of N points (2N doubles), natural order in and out, unscaled, with
// exp(+2 pi i jk/N) when positive, else exp(-...). Radix-4 decimation in frequency (one radix-2
// pass when log2 N is odd), then a bit-reversal permutation. Twiddles come from the quarter
// circle table of nw doubles and are gathered per chunk so that the butterflies run over
// contiguous memory.
void complex_transform(int N, bool positive, double *a, const double *w, int nw) {
  if (N < 2) return;
  const int quarter = nw / 2;  // table entries: angles 2 pi m / (2 nw), m < quarter
  constexpr int CHUNK = 32;
  double w1r[CHUNK], w1i[CHUNK], w2r[CHUNK], w2i[CHUNK], w3r[CHUNK], w3i[CHUNK];
  const double sign = positive ? 1 : -1;

  int L = N;
  for (; L > 4; L >>= 2) {
    const int q = L / 4;
    const int step = 2 * nw / L;  // table index of the angle 2 pi / L
    for (int k0 = 0; k0 < q; k0 += CHUNK) {
      const int kn = std::min(q - k0, CHUNK);
      for (int t = 0; t < kn; ++t) {
        const int m = (k0 + t) * step;  // < quarter
        const double c1 = w[2 * m], s1 = w[2 * m + 1];
        const int m2 = 2 * m;  // < 2 * quarter
        double c2, s2;
        if (m2 < quarter) {
          c2 = w[2 * m2];
          s2 = w[2 * m2 + 1];
        } else {  // angle pi/2 + r
          const int r = m2 - quarter;
          c2 = -w[2 * r + 1];
          s2 = w[2 * r];
        }
        w1r[t] = c1;
        w1i[t] = sign * s1;
        w2r[t] = c2;
        w2i[t] = sign * s2;
        w3r[t] = c1 * c2 - s1 * s2;
        w3i[t] = sign * (c1 * s2 + s1 * c2);
      }
      for (int b = 0; b < N; b += L) {
        double *p0 = a + 2 * (b + k0);
        double *p1 = p0 + 2 * q, *p2 = p0 + 4 * q, *p3 = p0 + 6 * q;
        for (int t = 0; t < kn; ++t) {
          const double x0r = p0[2 * t], x0i = p0[2 * t + 1];
          const double x1r = p1[2 * t], x1i = p1[2 * t + 1];
          const double x2r = p2[2 * t], x2i = p2[2 * t + 1];
          const double x3r = p3[2 * t], x3i = p3[2 * t + 1];
          const double y0r = x0r + x2r, y0i = x0i + x2i;
          const double y1r = x0r - x2r, y1i = x0i - x2i;
          const double y2r = x1r + x3r, y2i = x1i + x3i;
          const double dr = x1r - x3r, di = x1i - x3i;
          // y3 = (+i or -i) * d
          const double y3r = -sign * di, y3i = sign * dr;
          p0[2 * t] = y0r + y2r;
          p0[2 * t + 1] = y0i + y2i;
          double tr = y0r - y2r, ti = y0i - y2i;
          p1[2 * t] = tr * w2r[t] - ti * w2i[t];
          p1[2 * t + 1] = tr * w2i[t] + ti * w2r[t];
          tr = y1r + y3r;
          ti = y1i + y3i;
          p2[2 * t] = tr * w1r[t] - ti * w1i[t];
          p2[2 * t + 1] = tr * w1i[t] + ti * w1r[t];
          tr = y1r - y3r;
          ti = y1i - y3i;
          p3[2 * t] = tr * w3r[t] - ti * w3i[t];
          p3[2 * t + 1] = tr * w3i[t] + ti * w3r[t];
        }
      }
    }
  }
  if (L == 4) {  // the last radix-4 pass has unit twiddles
    for (int b = 0; b < 2 * N; b += 8) {
      double *p = a + b;
      const double y0r = p[0] + p[4], y0i = p[1] + p[5];
      const double y1r = p[0] - p[4], y1i = p[1] - p[5];
      const double y2r = p[2] + p[6], y2i = p[3] + p[7];
      const double dr = p[2] - p[6], di = p[3] - p[7];
      const double y3r = -sign * di, y3i = sign * dr;
      p[0] = y0r + y2r;
      p[1] = y0i + y2i;
      p[2] = y0r - y2r;
      p[3] = y0i - y2i;
      p[4] = y1r + y3r;
      p[5] = y1i + y3i;
      p[6] = y1r - y3r;
      p[7] = y1i - y3i;
    }
  } else if (L == 2) {
    for (int b = 0; b < 2 * N; b += 4) {
      const double x0r = a[b], x0i = a[b + 1], x1r = a[b + 2], x1i = a[b + 3];
      a[b] = x0r + x1r;
      a[b + 1] = x0i + x1i;
      a[b + 2] = x0r - x1r;
      a[b + 3] = x0i - x1i;
    }
  }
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
    for (int k = 1; k < N / 2; ++k) {
      double *zk = a + 2 * k, *zm = a + 2 * (N - k);
      // The transforms of the even (E) and odd (O) values, combined with exp(2 pi i k/n).
      const double er = 0.5 * (zk[0] + zm[0]), ei = 0.5 * (zk[1] - zm[1]);
      const double orr = 0.5 * (zk[1] + zm[1]), oi = -0.5 * (zk[0] - zm[0]);
      const double cr = c[k * s], ci = c[nc - k * s];
      const double tr = cr * orr - ci * oi, ti = cr * oi + ci * orr;
      zk[0] = er + tr;
      zk[1] = ei + ti;
      zm[0] = er - tr;
      zm[1] = ti - ei;
    }
  } else {
    const double x0 = a[0], xn = a[1];
    a[0] = 0.5 * (x0 + xn);
    a[1] = 0.5 * (x0 - xn);
    for (int k = 1; k < N / 2; ++k) {
      double *xk = a + 2 * k, *xm = a + 2 * (N - k);
      const double er = 0.5 * (xk[0] + xm[0]), ei = 0.5 * (xk[1] - xm[1]);
      const double dr = 0.5 * (xk[0] - xm[0]), di = 0.5 * (xk[1] + xm[1]);
      const double cr = c[k * s], ci = c[nc - k * s];
      const double orr = dr * cr + di * ci, oi = di * cr - dr * ci;
      xk[0] = er - oi;
      xk[1] = ei + orr;
      xm[0] = er + oi;
      xm[1] = orr - ei;
    }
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

void tli_safe_cdft(int len, int isgn, double *data) {
  update_fft_cache(len);
  tli_cdft(len, isgn, data, tli_fft_br, tli_fft_sc);
}
