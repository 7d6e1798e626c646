// The stage kernels of `rate': sample queues, half-band decimators, FFT convolution with up-
// and down-sampling, polyphase filter banks with fixed or interpolated coefficients, and cubic
// interpolation. Each kernel reads its own queue and appends to the next stage's queue,
// producing only what its input fully determines.
#define TUL_MODULE "rate"
#include "tul_i.h"

#include "fft_filter.h"
#include "rate_stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tli_rate {

// ---------------------------------------------------------------------------
// Queue

namespace {
constexpr size_t FIFO_MIN = 16384 / sizeof(double);  // items: initial size, and how far the
                                                     // read point may advance before the
                                                     // contents are moved back
}

void fifo_create(fifo_t *f) {
  f->allocation = FIFO_MIN;
  f->data = (double *)tli_malloc(f->allocation * sizeof(double));
  f->begin = f->end = 0;
}

void fifo_delete(fifo_t *f) {
  tli_free(f->data);
  f->data = nullptr;
  f->allocation = f->begin = f->end = 0;
}

double *fifo_read(fifo_t *f, size_t n) {
  double *ret = f->data + f->begin;
  if (n > f->end - f->begin) return nullptr;
  f->begin += n;
  return ret;
}

double *fifo_reserve(fifo_t *f, size_t n) {
  if (f->begin == f->end) f->begin = f->end = 0;
  while (f->end + n > f->allocation) {
    if (f->begin <= FIFO_MIN) {
      f->allocation += n;
      f->data = (double *)tli_realloc(f->data, f->allocation * sizeof(double));
    } else {
      memmove(f->data, f->data + f->begin, (f->end - f->begin) * sizeof(double));
      f->end -= f->begin;
      f->begin = 0;
    }
  }
  double *ret = f->data + f->end;
  f->end += n;
  return ret;
}

namespace {

// Every kernel starts from the number of positions it may advance over and reserves a bound
// on its outputs (no more than the next queue has room for under its limit); it gives back
// what it did not fill and consumes what it stepped over.
struct kernel_io {
  size_t num_in;   // input items beyond the span
  size_t max_out;  // reserved outputs
  const double *input;  // the current position (read point + pre_len)
  double *output;

  kernel_io(stage_t *p, fifo_t *out) {
    const size_t occ = fifo_occupancy(&p->fifo);
    num_in = occ > (size_t)p->span ? occ - (size_t)p->span : 0;
    const size_t next = fifo_occupancy(out);
    const size_t room = next < p->out_limit ? p->out_limit - next : 0;
    max_out = std::min((size_t)((double)num_in * p->out_per_in) + 1, room);
    input = fifo_read_ptr(&p->fifo) + p->pre_len;
    output = fifo_reserve(out, max_out);
  }
  // produced outputs; consumed input items (never more than the queue holds)
  size_t finish(stage_t *p, fifo_t *out, size_t produced, size_t consumed) {
    fifo_trim_by(out, max_out - produced);
    consumed = std::min(consumed, fifo_occupancy(&p->fifo));
    fifo_read(&p->fifo, consumed);
    worked = produced || consumed;
    return consumed;
  }
  bool worked = false;
};

// Four doubles in one value; memory is reached unaligned, as queues hand out any offset.
typedef double v4 __attribute__((vector_size(32)));
typedef double v4_mem __attribute__((vector_size(32), aligned(8), may_alias));
// Always inlined into the kernels, so no vector crosses a call whatever the target (the
// compiler's note on the calling convention of wide vectors does not apply in this file).
#pragma GCC diagnostic ignored "-Wpsabi"
[[gnu::always_inline]] inline v4 load4(const double *p) { return *(const v4_mem *)p; }
[[gnu::always_inline]] inline void store4(double *p, v4 x) { *(v4_mem *)p = x; }

// Sum of c[j] * s[j]; four partial sums, one per vector lane, keep the multiply-adds
// independent (the taps beyond a multiple of four go to the first).
template <int N>
[[gnu::always_inline]] inline double dot(const double *__restrict c, const double *__restrict s,
                                         int n) {
  if constexpr (N > 0) n = N;
  v4 a = {0, 0, 0, 0};
  int j = 0;
  for (; j + 4 <= n; j += 4) a += load4(c + j) * load4(s + j);
  double a0 = a[0];
  for (; j < n; ++j) a0 += c[j] * s[j];
  return (a0 + a[1]) + (a[2] + a[3]);
}

// ---------------------------------------------------------------------------
// Half-band decimators: symmetric, centre 0.5, N coefficients at odd distances 1 .. 2N-1.

constexpr double half_fir_coefs[HALF_FIR_COUNT][13] = {
    {0.3115465451887802, -0.08734497241282892, 0.03681452335604365, -0.01518925831569441,
     0.005454118437408876, -0.001564400922162005, 0.0003181701445034203, -3.48001341225749e-05},
    {0.3122703613711853, -0.08922155288172305, 0.03913974805854332, -0.01725059723447163,
     0.006858970092378141, -0.002304518467568703, 0.0006096426006051062,
     -0.0001132393923815236, 1.119795386287666e-05},
    {0.3128545521327376, -0.09075671986104322, 0.04109637155154835, -0.01906629512749895,
     0.008184039342054333, -0.0030766775017262, 0.0009639607022414314, -0.0002358552746579827,
     4.025184282444155e-05, -3.629779111541012e-06},
    {0.3133358837508807, -0.09203588680609488, 0.04276515428384758, -0.02067356614745591,
     0.00942253142371517, -0.003856330993895144, 0.001363470684892284, -0.0003987400965541919,
     9.058629923971627e-05, -1.428553070915318e-05, 1.183455238783835e-06},
    {0.3137392991811407, -0.0931182192961332, 0.0442050575271454, -0.02210391200618091,
     0.01057473015666001, -0.00462766983973885, 0.001793630226239453, -0.0005961819959665878,
     0.0001631475979359577, -3.45557865639653e-05, 5.06188341942088e-06,
     -3.877010943315563e-07},
    {0.3140822554324578, -0.0940458550886253, 0.04545990399121566, -0.02338339450796002,
     0.01164429409071052, -0.005380686021429845, 0.002242915773871009, -0.000822047600000082,
     0.0002572510962395222, -6.607320708956279e-05, 1.309926399120154e-05,
     -1.790719575255006e-06, 1.27504961098836e-07},
};

// Outputs of one half-band block; its odd-position items are gathered first so that
// neighbouring outputs read neighbouring items.
constexpr size_t HALF_BLOCK = 512;

// y[i] = 0.5 x[2i] + sum_k c_k (x[2i - 2k - 1] + x[2i + 2k + 1]) for i < n, where o[m] holds
// x[2m + 1] and e[i] holds x[2i]. Each output is computed in the same order of operations,
// whether it sits in a vector lane or in the scalar tail.
template <int N>
[[gnu::always_inline]] inline void half_band_block(const double *__restrict e,
                                                   const double *__restrict o,
                                                   double *__restrict y, size_t n,
                                                   const double *c) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    v4 s0 = 0.5 * load4(e + i), s1 = 0.5 * load4(e + i + 4);
    for (int k = 0; k < N; ++k) {
      s0 += c[k] * (load4(o + i - k - 1) + load4(o + i + k));
      s1 += c[k] * (load4(o + i + 4 - k - 1) + load4(o + i + 4 + k));
    }
    store4(y + i, s0);
    store4(y + i + 4, s1);
  }
  for (; i < n; ++i) {
    double sum = 0.5 * e[i];
    for (int k = 0; k < N; ++k) sum += c[k] * (o[(ptrdiff_t)i - k - 1] + o[i + k]);
    y[i] = sum;
  }
}

template <int N>
[[gnu::target_clones("avx", "default")]] void half_band_run(const double *x, double *y,
                                                             size_t num_out) {
  const double *c = half_fir_coefs[N - 8];
  double odd[HALF_BLOCK + 2 * N], even[HALF_BLOCK];
  for (size_t done = 0; done < num_out; done += HALF_BLOCK) {
    const size_t n = std::min(HALF_BLOCK, num_out - done);
    const double *xb = x + 2 * done;
    // odd[m + N] = xb[2m + 1] for -N <= m < n + N - 1
    for (ptrdiff_t m = -N; m < (ptrdiff_t)n + N - 1; ++m) odd[m + N] = xb[2 * m + 1];
    for (size_t i = 0; i < n; ++i) even[i] = xb[2 * i];
    half_band_block<N>(even, odd + N, y + done, n, c);
  }
}

template <int N>
bool half_band(stage_t *p, fifo_t *out) {
  kernel_io io(p, out);
  const size_t num_out = std::min((io.num_in + 1) / 2, io.max_out);
  half_band_run<N>(io.input, io.output, num_out);
  io.finish(p, out, num_out, 2 * num_out);
  return io.worked;
}

// ---------------------------------------------------------------------------
// Polyphase banks

// Two doubles in one value, for kernels where this processor does better with 128-bit
// registers (it runs each 256-bit operation as two halves, and its cross-half shuffles are slow).
typedef double v2 __attribute__((vector_size(16)));
typedef double v2_mem __attribute__((vector_size(16), aligned(8), may_alias));
[[gnu::always_inline]] inline v2 load2(const double *p) { return *(const v2_mem *)p; }
[[gnu::always_inline]] inline void store2(double *p, v2 x) { *(v2_mem *)p = x; }

// K sums of c[k][j] * s[k][j] into y[0 .. K), each formed exactly as `dot' forms it: four
// partial sums (lanes 0, 1 in lo and 2, 3 in hi), the taps beyond a multiple of four added to
// the first, then (a0 + a1) + (a2 + a3). The K sums are independent, so they overlap in time;
// the final additions take two outputs per register.
template <int N, int K>
[[gnu::always_inline]] inline void dot_k(const double *const *c, const double *const *s, int n,
                                         double *y) {
  static_assert(K % 2 == 0);
  if constexpr (N > 0) n = N;
  v2 lo[K], hi[K];
  for (int k = 0; k < K; ++k) lo[k] = hi[k] = v2{0, 0};
  int j = 0;
  for (; j + 4 <= n; j += 4)
    for (int k = 0; k < K; ++k) {
      lo[k] += load2(c[k] + j) * load2(s[k] + j);
      hi[k] += load2(c[k] + j + 2) * load2(s[k] + j + 2);
    }
  if (j < n) {
    for (int k = 0; k < K; ++k) {
      double a0 = lo[k][0];
      for (int t = j; t < n; ++t) a0 += c[k][t] * s[k][t];
      lo[k][0] = a0;
    }
  }
  for (int k = 0; k < K; k += 2) {
    const v2 l = __builtin_shufflevector(lo[k], lo[k + 1], 0, 2) +
                 __builtin_shufflevector(lo[k], lo[k + 1], 1, 3);
    const v2 h = __builtin_shufflevector(hi[k], hi[k + 1], 0, 2) +
                 __builtin_shufflevector(hi[k], hi[k + 1], 1, 3);
    store2(y + k, l + h);
  }
}

// Rational ratios: the position counts in 1/L input items, split into whole items q and
// phase r so that no division is needed per output.
template <int FIXED_N>
[[gnu::target_clones("avx", "default")]] size_t poly0_run(const stage_t *p, int64_t *q_io,
                                                           int64_t *r_io, int64_t limit,
                                                           size_t max_out, const double *input,
                                                           double *output) {
  const double *coefs = p->shared->poly_fir_coefs;
  const int n = FIXED_N ? FIXED_N : p->fir_len;
  const int64_t L = p->L;
  const int64_t step_q = p->step_int / L, step_r = p->step_int % L;
  int64_t q = *q_io, r = *r_io;
  size_t i = 0;
  // Four outputs at a time while all four are due.
  constexpr int K = 4;
  for (; i + K <= max_out; i += K) {
    const double *c[K], *s[K];
    int64_t qk = q, rk = r;
    for (int k = 0; k < K; ++k) {
      c[k] = coefs + (size_t)n * (size_t)rk;
      s[k] = input + qk;
      if (k + 1 < K) {
        qk += step_q;
        rk += step_r;
        if (rk >= L) {
          rk -= L;
          ++qk;
        }
      }
    }
    if (qk >= limit) break;
    dot_k<FIXED_N, K>(c, s, n, output + i);
    q = qk + step_q;
    r = rk + step_r;
    if (r >= L) {
      r -= L;
      ++q;
    }
  }
  for (; q < limit && i < max_out; ++i) {
    output[i] = dot<FIXED_N>(coefs + (size_t)n * (size_t)r, input + q, n);
    q += step_q;
    r += step_r;
    if (r >= L) {
      r -= L;
      ++q;
    }
  }
  *q_io = q;
  *r_io = r;
  return i;
}

template <int FIXED_N>
bool poly0(stage_t *p, fifo_t *out) {
  kernel_io io(p, out);
  const int64_t L = p->L;
  int64_t q = p->at_int / L, r = p->at_int % L;
  // The lengths per phase of the medium, high (the default) and very high qualities at the
  // common ratios get kernels of their own: the same sums with the loops unrolled.
  auto run = poly0_run<FIXED_N>;
  if constexpr (FIXED_N == 0) {
    switch (p->fir_len) {
      case 11: run = poly0_run<11>; break;
      case 12: run = poly0_run<12>; break;
      case 16: run = poly0_run<16>; break;
      case 20: run = poly0_run<20>; break;
      case 21: run = poly0_run<21>; break;
      default: break;
    }
  }
  const size_t i = run(p, &q, &r, (int64_t)io.num_in, io.max_out, io.input, io.output);
  const size_t consumed = io.finish(p, out, i, (size_t)q);
  p->at_int = (q - (int64_t)consumed) * L + r;
  return io.worked;
}

// Interpolated coefficients: each tap's coefficient is a polynomial in the fraction x between
// two stored phases, highest power first. The sums per power are kept apart and combined by
// Horner's rule at the end, which is the same polynomial.
template <int ORDER, int FIXED_N, bool HP>
bool poly_interp(stage_t *p, fifo_t *out) {
  kernel_io io(p, out);
  const double *coefs = p->shared->poly_fir_coefs;
  const int n = FIXED_N ? FIXED_N : p->fir_len;
  const int bits = p->phase_bits;
  constexpr int K = ORDER + 1;
  const size_t phase_len = (size_t)n * K;
  size_t i = 0;
  uint64_t at = p->at_fix;
  double at_d = p->at_d;
  for (; i < io.max_out; ++i) {
    size_t whole;
    size_t phase;
    double x;
    if constexpr (HP) {
      whole = (size_t)at_d;
      if (whole >= io.num_in) break;
      const double u = (at_d - (double)whole) * (double)(1u << bits);
      phase = (size_t)u;
      x = u - (double)phase;
    } else {
      whole = (size_t)(at >> 32);
      if (whole >= io.num_in) break;
      const uint32_t f = (uint32_t)at;
      phase = f >> (32 - bits);
      x = (double)(uint32_t)(f << bits) * (1.0 / 4294967296.0);
    }
    const double *s = io.input + whole;
    const double *c = coefs + phase_len * phase;
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int j = 0; j < n; ++j, c += K) {
      a0 += c[0] * s[j];
      a1 += c[1] * s[j];
      if constexpr (ORDER >= 2) a2 += c[2] * s[j];
      if constexpr (ORDER >= 3) a3 += c[3] * s[j];
    }
    double y;
    if constexpr (ORDER == 1)
      y = a0 * x + a1;
    else if constexpr (ORDER == 2)
      y = (a0 * x + a1) * x + a2;
    else
      y = ((a0 * x + a1) * x + a2) * x + a3;
    io.output[i] = y;
    if constexpr (HP)
      at_d += p->step_d;
    else
      at += p->step_fix;
  }
  if constexpr (HP) {
    const size_t whole = (size_t)at_d;
    const size_t consumed = io.finish(p, out, i, whole);
    p->at_d = at_d - (double)consumed;
  } else {
    const size_t consumed = io.finish(p, out, i, (size_t)(at >> 32));
    p->at_fix = at - ((uint64_t)consumed << 32);
  }
  return io.worked;
}

}  // namespace

const float half_fir_att[HALF_FIR_COUNT] = {136.51f, 152.32f, 168.07f, 183.78f, 199.44f, 212.75f};

stage_fn_t half_band_fn(int index) {
  static const stage_fn_t fns[HALF_FIR_COUNT] = {half_band<8>,  half_band<9>,  half_band<10>,
                                                 half_band<11>, half_band<12>, half_band<13>};
  return fns[std::clamp(index, 0, HALF_FIR_COUNT - 1)];
}

const double *half_band_coefs(int index) {
  return half_fir_coefs[std::clamp(index, 0, HALF_FIR_COUNT - 1)];
}

stage_fn_t poly_stage_fn(poly_kind_t kind, bool hi_prec) {
  switch (kind) {
    case VPOLY0: return poly0<0>;
    case U100_0: return poly0<42>;
    case u100_0: return poly0<11>;
    case VPOLY1: return hi_prec ? poly_interp<1, 0, true> : poly_interp<1, 0, false>;
    case VPOLY2: return hi_prec ? poly_interp<2, 0, true> : poly_interp<2, 0, false>;
    case VPOLY3: return hi_prec ? poly_interp<3, 0, true> : poly_interp<3, 0, false>;
    case u100_1: return hi_prec ? poly_interp<1, 11, true> : poly_interp<1, 11, false>;
    case u100_2: return hi_prec ? poly_interp<2, 11, true> : poly_interp<2, 11, false>;
  }
  return nullptr;
}

int poly_fixed_len(poly_kind_t kind) {
  switch (kind) {
    case U100_0: return 42;
    case u100_0:
    case u100_1:
    case u100_2: return 11;
    default: return 0;
  }
}

double *prepare_coefs(const double *h, int phases, int fir_len, int order) {
  if (order < 0 || order > 3) return nullptr;
  const int64_t num_coefs = (int64_t)fir_len * phases, num_taps = num_coefs - 1;
  const int K = order + 1;
  double *result = (double *)tli_malloc((size_t)num_coefs * (size_t)K * sizeof(double));
  auto g = [&](int64_t m) { return m >= 0 && m < num_taps ? h[m] : 0.; };
  for (int i = fir_len - 1; i >= 0; --i) {
    for (int ph = phases - 1; ph >= 0; --ph) {
      const int64_t pos = (int64_t)i * phases + ph - 1;
      const double f0 = g(pos), fm1 = g(pos - 1), f1 = g(pos + 1), f2 = g(pos + 2);
      double *c = result + (size_t)K * ((size_t)fir_len * (size_t)ph + (size_t)(fir_len - 1 - i));
      switch (order) {
        case 0:
          c[0] = f0;
          break;
        case 1:
          c[0] = f1 - f0;
          c[1] = f0;
          break;
        case 2: {
          const double cc = .5 * (f2 + f0) - f1, b = f1 - cc - f0;
          c[0] = cc;
          c[1] = b;
          c[2] = f0;
          break;
        }
        default: {
          const double cc = .5 * (f1 + fm1) - f0, d = (f2 - f1 + fm1 - f0 - 4 * cc) / 6,
                       b = f1 - f0 - d - cc;
          c[0] = d;
          c[1] = cc;
          c[2] = b;
          c[3] = f0;
          break;
        }
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Cubic interpolation through four neighbouring items (quick quality)

bool cubic_stage_fn(stage_t *p, fifo_t *out) {
  kernel_io io(p, out);
  uint64_t at = p->at_fix;
  size_t i = 0;
  for (; i < io.max_out; ++i, at += p->step_fix) {
    const size_t whole = (size_t)(at >> 32);
    if (whole >= io.num_in) break;
    const double *s = io.input + whole;
    const double t = (double)(uint32_t)at * (1.0 / 4294967296.0);
    const double b = .5 * (s[1] + s[-1]) - s[0], a = (1. / 6) * (s[2] - s[1] + s[-1] - s[0] - 4 * b);
    const double c = s[1] - s[0] - a - b;
    io.output[i] = ((a * t + b) * t + c) * t + s[0];
  }
  const size_t consumed = io.finish(p, out, i, (size_t)(at >> 32));
  p->at_fix = at - ((uint64_t)consumed << 32);
  return io.worked;
}

// ---------------------------------------------------------------------------
// FFT stages: overlap-save convolution of blocks of D up-sampled items.

namespace {

inline bool is_pow2(int x) { return x > 0 && !(x & (x - 1)); }

// Turns the packed spectrum of n values at the start of a into that of the 2n values with a
// zero after every value: the spectrum repeats, so the upper bins mirror the lower ones.
void replicate_spectrum(double *a, int n) {
  a[n] = a[1];  // the old Nyquist value becomes the real middle bin
  a[n + 1] = 0;
  for (int k = n / 2 + 1; k < n; ++k) {
    a[2 * k] = a[2 * (n - k)];
    a[2 * k + 1] = -a[2 * (n - k) + 1];
  }
  a[1] = a[0];  // the old DC value becomes the new Nyquist value
}

}  // namespace

bool dft_stage_fn(stage_t *p, fifo_t *out) {
  const dft_filter_t *f = &p->shared->dft_filter[p->dft_filter_num];
  const int D = f->dft_length, overlap = f->num_taps - 1, L = p->L;
  const int64_t step = p->step_int;
  size_t num_in = fifo_occupancy(&p->fifo);
  bool worked = false;
  while ((int64_t)p->remL + (int64_t)L * (int64_t)num_in >= D &&
         fifo_occupancy(out) < p->out_limit) {
    worked = true;
    const double *input = fifo_read_ptr(&p->fifo);
    const int qr = D - overlap - p->remL + L - 1;
    const int q = qr / L, r = qr % L;
    double *output = fifo_reserve(out, (size_t)D);
    // The spectra are formed in the FFT's own aligned work area: queue storage starts at any
    // item, and the passes of the transforms run faster on aligned data. Only the backward
    // transform's last pass writes into the queue.
    double *work = tli_fft_work_area(D);

    if (L == 1) {
      memcpy(work, input, (size_t)D * sizeof(double));
      tli_safe_rdft(D, 1, work);
    } else if (is_pow2(L) && p->remL == 0) {
      // The block starts with an input item: transform the items alone and spread the
      // spectrum, which equals the transform of the zero-stuffed block.
      int n = D / L;
      memcpy(work, input, (size_t)n * sizeof(double));
      tli_safe_rdft(n, 1, work);
      for (; n < D; n <<= 1) replicate_spectrum(work, n);
      p->remL = L - 1 - r;
    } else {
      memset(work, 0, (size_t)D * sizeof(double));
      for (int j = p->remL, k = 0; j < D; j += L) work[j] = input[k++];
      p->remL = L - 1 - r;
      tli_safe_rdft(D, 1, work);
    }
    fifo_read(&p->fifo, (size_t)q);
    num_in -= (size_t)q;

    const double *c = f->coefs;
    work[0] *= c[0];
    if (step >= 1) {
      work[1] *= c[1];
      tli_safe_rdft_multiplied(D, work, c, output);
      if (step == 1) {
        fifo_trim_by(out, (size_t)overlap);
      } else {
        const int valid = D - overlap;
        int j = 0, k = p->remM;
        for (; k < valid; k += (int)step) output[j++] = output[k];
        p->remM = k - valid;
        fifo_trim_by(out, (size_t)(D - j));
      }
    } else {
      // Decimation by 2^w: the low bins alone, transformed back at the shorter length.
      const int w = (int)-step, n = D >> w;
      work[1] = work[n] * c[n] - work[n + 1] * c[n + 1];
      tli_safe_rdft_multiplied(n, work, c, output);
      fifo_trim_by(out, (size_t)((((1 << w) - 1) * D + overlap) >> w));
    }
  }
  return worked;
}

bool dft_stage_init(int instance, double Fp, double Fs, double Fn, double att, double phase,
                    stage_t *p, int L, int M) {
  dft_filter_t *f = &p->shared->dft_filter[instance];
  if (!f->num_taps) {
    const int k = phase == 50 && L >= 2 && is_pow2(L) && Fn == L ? L << 1 : 4;
    int num_taps = 0, post_len;
    double *h = tli_design_lpf(Fp, Fs, Fn, att, &num_taps, -k, -1.);
    if (!h) return false;
    if (phase != 50)
      tli_fir_to_phase(&h, &num_taps, &post_len, phase);
    else
      post_len = num_taps / 2;
    const int D = tli_set_dft_length(num_taps);
    // A block must advance by at least one input item.
    if (!D || D - (num_taps - 1) < L) {
      tli_fail("a filter of %i taps is too long to convolve", num_taps);
      tli_free(h);
      return false;
    }
    if (L != 1)  // the zeros stuffed between input items take that much of the gain
      for (int i = 0; i < num_taps; ++i) h[i] *= L;
    tli_set_dft_filter(f, h, num_taps, post_len);
    tli_debug("fir_len=%i dft_length=%i Fp=%g Fs=%g Fn=%g att=%g %i/%i", num_taps, D, Fp, Fs,
              Fn, att, L, M);
  }
  p->fn = dft_stage_fn;
  p->preload = f->post_len / L;
  p->remL = f->post_len % L;
  p->L = L;
  p->step_int = (M == 2 || M == 4) && Fs == 1 ? -M / 2 : M;
  p->dft_filter_num = instance;
  p->in_per_out = (double)M / L;
  return true;
}

}  // namespace tli_rate
