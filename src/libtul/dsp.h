// The DSP toolkit: power-of-two FFTs with their shared table cache, power spectra, data
// windows, Kaiser-windowed sinc low-pass design, phase conversion, filter-response plots,
// cubic splines and sample <-> double conversion.
// Included by tul_i.h; do not include directly.
#pragma once

#include "tul.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Transforms (module fft4g)
//
// n is a power of two. `ip` is the bit-reversal work area and `w` the cosine/sine table:
// ip[0] and ip[1] record the sizes of the tables held in w, and the tables are (re)built inside
// a transform whenever it needs larger ones; set ip[0] = 0 to force a build. Tables built for a
// length serve every smaller power of two. Sizes the caller provides:
//   cdft, rdft: ip >= 2 + sqrt(n/2) ints, w >= n/2 doubles;
//   ddct, ddst: ip >= 2 + sqrt(n/2),      w >= n*5/4;
//   dfct, dfst: ip >= 2 + sqrt(n/4),      w >= n*5/8, t >= n/2 + 1 doubles.

// Complex DFT of n/2 complex values held as n doubles (re, im interleaved), n >= 2, unscaled:
// isgn = 1: X[k] = sum_j x[j] exp(+2 pi i jk/(n/2)); isgn = -1: the same with exp(-...).
void tli_cdft(int n, int isgn, double *a, int *ip, double *w);

// Real DFT of n doubles in place, n >= 2. Forward (isgn = 1):
//   R[k] = sum_j a[j] cos(2 pi jk/n), I[k] = sum_j a[j] sin(2 pi jk/n),
//   packed a[0] = R[0], a[1] = R[n/2], a[2k] = R[k], a[2k+1] = I[k] for 0 < k < n/2.
// Backward (isgn = -1) takes that packing and returns the inverse times n/2:
//   a[j] = R[0]/2 + R[n/2]/2 (-1)^j + sum_{0<k<n/2} (R[k] cos(2 pi jk/n) + I[k] sin(2 pi jk/n)).
void tli_rdft(int n, int isgn, double *a, int *ip, double *w);

// DCT, n >= 2: isgn = -1: C[k] = sum_j a[j] cos(pi (j + 1/2) k/n);
// isgn = 1: C[k] = sum_j a[j] cos(pi j (k + 1/2)/n). Output a[k] = C[k].
void tli_ddct(int n, int isgn, double *a, int *ip, double *w);

// DST, n >= 2: isgn = -1: S[k] = sum_{0<=j<n} a[j] sin(pi (j + 1/2) k/n) for 0 < k <= n, output
// a[k] = S[k] (0 < k < n), a[0] = S[n]; isgn = 1: S[k] = sum_{0<j<=n} A[j] sin(pi j (k + 1/2)/n)
// for 0 <= k < n with input a[j] = A[j] (0 < j < n), a[0] = A[n], output a[k] = S[k].
void tli_ddst(int n, int isgn, double *a, int *ip, double *w);

// Cosine transform of a real symmetric sequence, n >= 2: a[0..n] in,
// C[k] = sum_{0<=j<=n} a[j] cos(pi jk/n) out for 0 <= k <= n.
void tli_dfct(int n, double *a, double *t, int *ip, double *w);

// Sine transform of a real antisymmetric sequence, n >= 2: a[1..n-1] in,
// S[k] = sum_{0<j<n} a[j] sin(pi jk/n) out for 0 < k < n (a[0] is work space).
void tli_dfst(int n, double *a, double *t, int *ip, double *w);

// ---------------------------------------------------------------------------
// The process-wide table cache (module fft4g). Effects transform through tli_safe_rdft and
// tli_safe_cdft at any power-of-two length; the tables grow to the largest length used and are
// never shrunk.

extern int *tli_fft_br;     // the ip area for the largest length prepared
extern double *tli_fft_sc;  // the w table for the largest length prepared

// Library start-up (through tli_effects_init) and shut-down (tli_effects_quit). Initialising
// twice, clearing twice, or transforming before initialising is a programming error (asserted).
void init_fft_cache(void);
void clear_fft_cache(void);

// Real and complex transforms through the cache; len counts doubles (see tli_rdft, tli_cdft).
void tli_safe_rdft(int len, int isgn, double *data);
void tli_safe_cdft(int len, int isgn, double *data);

// The backward real transform of len values (as tli_safe_rdft(len, -1, ...)) of the packed
// spectrum a with its bins 1 .. len/2 - 1 first multiplied by those of b as complex numbers
// (a[0] and a[1], the DC and Nyquist values, are taken as they stand), written to out (len
// doubles, apart from a, which is left as scratch). One pass over memory fewer than
// multiplying and transforming in place, and the transform works in a rather than in out.
void tli_safe_rdft_multiplied(int len, double *a, const double *b, double *out);

// A work area of len doubles from the cache, aligned as the allocator aligns, for transforms
// kept apart from queues that hand out unaligned storage; valid until the next call, and freed
// with the cache.
double *tli_fft_work_area(int len);

// ---------------------------------------------------------------------------
// Spectra and windows (module effects_i_dsp)

// Power spectrum of n real values (n a power of two >= 2): out[k] = |bin k|^2 unscaled for
// 0 <= k <= n/2 (n/2 + 1 values; bin k lies at k * rate / n). in is left unchanged.
void tli_power_spectrum(int n, const double *in, double *out);
void tli_power_spectrum_f(int n, const float *in, float *out);

// Transform length for FFT convolution with num_taps taps: 2^min(lo, hi) with
// d = log2(num_taps), lo = max((int)(d + 2.77), dft_min_log2), hi = max((int)(d + 1.77), 17).
// Returns 0 when num_taps < 1 or the length would exceed 2^30: no such transform is made.
int tli_set_dft_length(int num_taps);

// Modified Bessel function of the first kind, order 0 (power series). Non-finite x gives
// +inf (or NaN for NaN) at once.
double tli_bessel_I_0(double x);

// Symmetric windows multiplying h[0..n-1] in place; a window of length 1 is 1.
void tli_apply_hann(double h[], int n);
void tli_apply_hann_f(float h[], int n);
void tli_apply_hamming(double h[], int n);
void tli_apply_bartlett(double h[], int n);
void tli_apply_blackman(double h[], int n, double alpha);
void tli_apply_blackman_nutall(double h[], int n);
void tli_apply_kaiser(double h[], int n, double beta);
void tli_apply_dolph(double h[], int n, double att);

// Kaiser window beta for a stop-band attenuation att (dB) and a transition bandwidth tr_bw
// (fraction of the sampling rate).
double tli_kaiser_beta(double att, double tr_bw);

// ---------------------------------------------------------------------------
// FIR design and phase conversion (module effects_i_dsp). Frequencies are normalised so that
// 1 is the Nyquist frequency. Filters are arrays from tli_malloc; the caller frees them.

// Kaiser-windowed sinc low-pass of num_taps taps with cut-off Fc (0..1); rho = 0.5 is the
// plain window, larger values stretch it beyond the ends; the taps are multiplied by scale and,
// with dc_norm, normalised to sum to scale.
double *tli_make_lpf(int num_taps, double Fc, double beta, double rho, double scale, bool dc_norm);

// Estimates *beta when it is < 0 and *num_taps when it is 0; other values are kept.
void tli_kaiser_params(double att, double Fc, double tr_bw, double *beta, int *num_taps);

// Low-pass from band edges: pass-band end Fp, stop-band start Fs, Nyquist frequency Fn in the
// same unit. k > 0: a polyphase bank of k phases; k < 0: a tap count = 1 (mod -k). *num_taps 0
// asks for an estimate (written back); beta < 0 asks for an estimate. Fn < 0: only the count
// is computed and null returned. Edges that admit no filter (Fp >= Fs, Fp < 0, a cut-off
// beyond the Nyquist frequency, values not finite) are refused with a failure message: null is
// returned and *num_taps set to 0.
double *tli_design_lpf(double Fp, double Fs, double Fn, double att, int *num_taps, int k,
                       double beta);

// Converts the linear-phase filter *h of *len taps to phase percent (0 minimum, 50 linear,
// 100 maximum, between interpolates); *h may be reallocated and *len changed. *post_len
// receives the number of taps after the peak.
void tli_fir_to_phase(double **h, int *len, int *post_len, double phase);

// Prints the filter's response as an octave or gnuplot script, or its taps as data, to
// standard output (nothing for tul_plot_off).
void tli_plot_fir(const double *h, int num_points, double rate, tul_plot_t type,
                  const char *title, double y1, double y2);

// Cubic spline through n points with strictly increasing x; start_1d and end_1d are the end
// slopes, +inf for natural ends. prepare fills y_2d[0..n-1] with second derivatives.
void tli_prepare_spline3(const double *x, const double *y, int n, double start_1d,
                         double end_1d, double *y_2d);
double tli_spline3(const double *x, const double *y, const double *y_2d, int n, double x0);

// Doubles to samples rounding to nearest (ties to even), saturating out-of-range and NaN values
// and adding each to *clips; samples to doubles unchanged.
void tli_save_samples(tul_sample_t *dest, const double *src, size_t n, uint64_t *clips);
void tli_load_samples(double *dest, const tul_sample_t *src, size_t n);
