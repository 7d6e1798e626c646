// The machinery behind `rate': sample queues between stages, the stage record, the stage
// kernels (half-band decimators, FFT convolution, polyphase banks, cubic interpolation) and the
// preparation of their filters. All arithmetic in the cascade is in double precision.
#pragma once

#include "tul_i.h"

#include <cstddef>
#include <cstdint>

namespace tli_rate {

// ---------------------------------------------------------------------------
// Queue of doubles: [begin, end) holds the pending items.

struct fifo_t {
  double *data;
  size_t allocation;  // items
  size_t begin, end;  // items
};

void fifo_create(fifo_t *f);
void fifo_delete(fifo_t *f);
inline size_t fifo_occupancy(const fifo_t *f) { return f->end - f->begin; }
inline double *fifo_read_ptr(fifo_t *f) { return f->data + f->begin; }
// Returns the first item and advances past n of them when that many are present.
double *fifo_read(fifo_t *f, size_t n);
// Room for n more items at the end (the contents may move); the caller fills them.
double *fifo_reserve(fifo_t *f, size_t n);
inline void fifo_trim_by(fifo_t *f, size_t n) { f->end -= n; }
inline void fifo_trim_to(fifo_t *f, size_t n) { f->end = f->begin + n; }

// ---------------------------------------------------------------------------
// Filters designed once per effect and shared by every channel's instance.

struct dft_filter_t {
  int dft_length;
  int num_taps;  // 0 until designed
  int post_len;  // taps after the impulse peak
  double *coefs;  // transformed, dft_length doubles
};

// a[k] *= b[k] for the complex bins 1 .. n/2 - 1 of packed spectra of n values (the DC and
// Nyquist values, a[0] and a[1], are the caller's).
inline void multiply_bins(double *__restrict a, const double *__restrict b, int n) {
  for (int i = 2; i < n; i += 2) {
    const double re = a[i] * b[i] - a[i + 1] * b[i + 1];
    const double im = a[i] * b[i + 1] + a[i + 1] * b[i];
    a[i] = re;
    a[i + 1] = im;
  }
}

struct rate_shared_t {
  double *poly_fir_coefs;
  dft_filter_t dft_filter[2];  // 0: pre stage, 1: post stage
};

// ---------------------------------------------------------------------------
// A stage turns its own queue into the next stage's queue.

struct stage_t;
// Returns whether the stage consumed or produced anything.
typedef bool (*stage_fn_t)(stage_t *stage, fifo_t *output);

struct stage_t {
  stage_fn_t fn;
  fifo_t fifo;
  int pre_len;   // items before the current position that the kernel reads
  int span;      // pre_len plus the items after the current position that it reads
  int preload;   // zeros queued before the first input
  double out_per_in;  // bound on outputs per input item
  double in_per_out;  // input items per output item, for bounds on the cascade's delay
  size_t out_limit;   // the stage produces only while the next queue holds fewer items
  rate_shared_t *shared;
  int dft_filter_num;
  // Position and step. Rational polyphase stages count in 1/L input items (integer);
  // interpolated ones and the cubic stage use 32.32 fixed point, or doubles with hi_prec.
  // FFT stages keep their down-sampling rule in step_int: M, or -w for decimation by 2^w in
  // the frequency domain.
  int64_t at_int, step_int;
  uint64_t at_fix, step_fix;
  double at_d, step_d;
  bool hi_prec;
  int L;          // phases of a rational bank; FFT: up-sampling factor
  int remL;       // FFT: offset of the next input item within the up-sampled block
  int remM;       // FFT with time-domain decimation: offset of the next kept output
  int fir_len;    // polyphase: taps per phase
  int phase_bits; // interpolated polyphase: log2 of the number of phases
};

// ---------------------------------------------------------------------------
// Kernels

// Half-band decimators with N = 8 .. 13 coefficient pairs, by attenuation.
constexpr int HALF_FIR_COUNT = 6;
extern const float half_fir_att[HALF_FIR_COUNT];  // dB, kept in single precision
stage_fn_t half_band_fn(int index);                // index 0 .. 5 for N = 8 .. 13
inline int half_band_taps(int index) { return 8 + index; }
// The coefficients c1 .. cN of filter `index' (beside the centre value 0.5).
const double *half_band_coefs(int index);

bool cubic_stage_fn(stage_t *stage, fifo_t *output);
bool dft_stage_fn(stage_t *stage, fifo_t *output);

// Polyphase kernels: order 0 works on rational phase tables, orders 1 .. 3 interpolate the
// coefficients between 2^phase_bits phases. The u100 kinds have a fixed length per phase.
enum poly_kind_t { VPOLY0, VPOLY1, VPOLY2, VPOLY3, U100_0, u100_0, u100_1, u100_2 };
stage_fn_t poly_stage_fn(poly_kind_t kind, bool hi_prec);
int poly_fixed_len(poly_kind_t kind);  // taps per phase, 0 when variable

// The coefficient table of a bank of `phases` phases of fir_len taps with interpolation
// order 0 .. 3, from the prototype h of fir_len * phases - 1 taps (null when order is not
// 0 .. 3). The table holds fir_len * phases * (order + 1) doubles.
double *prepare_coefs(const double *h, int phases, int fir_len, int order);

// Designs (once, in the shared area) the FFT filter `instance' and sets the stage up to
// convolve with it, up-sampling by L and down-sampling by M. Returns false after a failure
// message when no filter can be made.
bool dft_stage_init(int instance, double Fp, double Fs, double Fn, double att, double phase,
                    stage_t *stage, int L, int M);

}  // namespace tli_rate
