// Power spectra, transform lengths, data windows, Kaiser-windowed sinc low-pass design, phase
// conversion, filter-response plots, cubic splines and sample <-> double conversion.
#define TUL_MODULE "effects_i_dsp"
#include "tul_i.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

static inline double sqr(double x) { return x * x; }

// ---------------------------------------------------------------------------
// Spectra and transform lengths

void tli_power_spectrum(int n, const double *in, double *out) {
  // The transform works in place, so it runs on a copy and the caller's input stays intact.
  double *work = (double *)tli_malloc(sizeof(*work) * (size_t)n);
  std::copy(in, in + n, work);
  tli_safe_rdft(n, 1, work);
  // The transform packs two real bins in front: work[0] is DC and work[1] is Nyquist, followed by
  // real and imaginary pairs. out therefore needs n / 2 + 1 entries; for n = 8, out[1] comes from
  // work[2] and work[3], and out[4] from work[1].
  out[0] = sqr(work[0]);
  for (int i = 2; i < n; i += 2) out[i >> 1] = sqr(work[i]) + sqr(work[i + 1]);
  out[n >> 1] = sqr(work[1]);
  tli_free(work);
}

// Same as tli_power_spectrum, but the samples are widened first and only the finished powers are
// narrowed to float.
void tli_power_spectrum_f(int n, const float *in, float *out) {
  double *work = (double *)tli_malloc(sizeof(*work) * (size_t)n);
  for (int i = 0; i < n; ++i) work[i] = in[i];
  tli_safe_rdft(n, 1, work);
  out[0] = (float)sqr(work[0]);
  for (int i = 2; i < n; i += 2) out[i >> 1] = (float)(sqr(work[i]) + sqr(work[i + 1]));
  out[n >> 1] = (float)sqr(work[1]);
  tli_free(work);
}

int tli_set_dft_length(int num_taps) {
  if (num_taps < 1) return 0;
  const double d = std::log2((double)num_taps);
  const int min_log2 = (int)std::min(tul_get_globals()->dft_min_log2, (size_t)30);
  // 1000 taps have a log2 of 9.97, so lo is 12 and the length 4096 unless dft_min_log2 asks for
  // more. The hi limit holds lengths to 2^17 until the filter itself needs more: 100000 taps give
  // lo 19 and hi 18, hence 2^18.
  const int lo = std::max((int)(d + 2.77), min_log2);
  const int hi = std::max((int)(d + 1.77), 17);
  const int e = std::min(lo, hi);
  // A zero result means no usable length, because the shift is kept to at most 30 bits.
  return e > 30 ? 0 : 1 << e;
}

// ---------------------------------------------------------------------------
// Bessel I0, Kaiser beta and windows

double tli_bessel_I_0(double x) {
  // A NaN has to be caught here: the loop below ends when the sum equals its last value, which a
  // NaN never does.
  if (!std::isfinite(x)) return std::isnan(x) ? x : HUGE_VAL;
  double term = 1, sum = 1, last_sum, x2 = x / 2;
  int k = 1;
  do {
    // Each term of the series is the previous one times (x / 2 / k)^2, which avoids separate
    // powers and factorials that would overflow early. The sum stops once a term is too small to
    // change it.
    const double y = x2 / k++;
    last_sum = sum;
    sum += term *= y * y;
  } while (sum != last_sum);
  return sum;
}

// Windows use N - 1 as the period (symmetric); a window of one point is 1.
template <typename T, typename F>
static void apply_window(T h[], int n, F weight) {
  // With one point m would be 0, and the weights divide by it.
  if (n < 2) return;
  const double m = n - 1;
  for (int i = 0; i < n; ++i) h[i] = (T)(h[i] * weight(i, m));
}

void tli_apply_hann(double h[], int n) {
  apply_window(h, n, [](int i, double m) { return .5 - .5 * std::cos(2 * M_PI * i / m); });
}

void tli_apply_hann_f(float h[], int n) {
  apply_window(h, n, [](int i, double m) { return .5 - .5 * std::cos(2 * M_PI * i / m); });
}

void tli_apply_hamming(double h[], int n) {
  // Unlike the Hann window this does not reach zero: the end points keep a weight of .53836 -
  // .46164 = .07672.
  apply_window(h, n,
               [](int i, double m) { return .53836 - .46164 * std::cos(2 * M_PI * i / m); });
}

void tli_apply_bartlett(double h[], int n) {
  // A triangle that is 0 at both ends and 1 in the middle: five points get 0, .5, 1, .5, 0.
  apply_window(h, n, [](int i, double m) { return 2 / m * (m / 2 - std::fabs(i - m / 2)); });
}

void tli_apply_blackman(double h[], int n, double alpha) {
  apply_window(h, n, [alpha](int i, double m) {
    const double x = 2 * M_PI * i / m;
    // The three terms cancel at the ends and add up to 1 at the centre for any alpha. An alpha of
    // .16 gives the familiar .42, .5 and .08.
    return .5 * (1 - alpha) - .5 * std::cos(x) + .5 * alpha * std::cos(2 * x);
  });
}

void tli_apply_blackman_nutall(double h[], int n) {
  apply_window(h, n, [](int i, double m) {
    const double x = 2 * M_PI * i / m;
    return .3635819 - .4891775 * std::cos(x) + .1365995 * std::cos(2 * x) -
           .0106411 * std::cos(3 * x);
  });
}

void tli_apply_kaiser(double h[], int n, double beta) {
  const double i0_beta = tli_bessel_I_0(beta);
  apply_window(h, n, [beta, i0_beta](int i, double m) {
    const double x = 2 * i / m - 1;
    // x runs from -1 to 1, and the max keeps rounding at the ends from giving sqrt a negative
    // argument. The weight is 1 at the centre and 1 / I0(beta) at the ends, so a beta of 0 leaves
    // h unchanged.
    return tli_bessel_I_0(beta * std::sqrt(std::max(0., 1 - x * x))) / i0_beta;
  });
}

// Dolph-Chebyshev: side lobes att dB down; the weights are normalised to 1 at the centre.
// An attenuation that is not positive leaves h unchanged.
void tli_apply_dolph(double h[], int n, double att) {
  if (n < 2 || !(att > 0) || !std::isfinite(att)) return;
  const int m = n - 1;
  const double b = std::cosh(std::acosh(std::pow(10., att / 20)) / m), c = 1 - 1 / (b * b);
  double norm = 0;
  // Works outwards from the centre because the first weight found there becomes the norm for the
  // rest. Each weight serves both mirrored points. With an odd n the centre is multiplied twice,
  // which does no harm as its weight is 1.
  for (int i = m / 2; i >= 0; --i) {
    // At i = 0 the inner loop does not run, so the sum starts from 1 there and from 0 elsewhere.
    double sum = !i, t = 1;
    for (int j = 1; j <= i; ++j) {
      const double term = c * (m - i - j + 1) / j * t;
      if (sum + term == sum) break;
      sum += term;
      t = term * (i - j) / j;
    }
    double w = sum / (m - i);
    if (!norm) norm = w;
    w /= norm;
    h[i] *= w;
    h[m - i] *= w;
  }
}

double tli_kaiser_beta(double att, double tr_bw) {
  if (att >= 60) {
    static const double coefs[][4] = {
        {-6.784957e-10, 1.02856e-05, .1087556, -.8978365},
        {-6.897885e-10, 1.027433e-05, .10876, -.8974658},
        {-1.000683e-09, 1.030092e-05, .1087677, -.8977898},
        {-3.654474e-10, 1.040631e-05, .1087085, -.8917766},
        {8.106988e-09, 6.983091e-06, .1091387, -.9022048},
        {9.519571e-09, 7.272678e-06, .1090068, -.8890768},
        {-5.626821e-09, 1.342186e-05, .1083999, -.8565452},
        {-9.965946e-08, 5.073548e-05, .1040967, -.6822778},
        {1.604808e-07, -5.856462e-05, .1185998, -1.24824},
        {-1.511964e-07, 6.363034e-05, .1064627, -.8076665}};
    // Each row is a cubic in att for one transition width, and the width doubles from row to row,
    // starting at .0005. A width of .0015 gives 1.585, so the result lies 58.5% of the way from
    // row 1 to row 2.
    double realm = std::log2(tr_bw / .0005);
    // Beyond the table both rows are the same end row, so limiting realm changes nothing and
    // keeps the integer conversion defined.
    if (!(realm > -2)) realm = -2;
    if (!(realm < 11)) realm = 11;
    const int r0 = (int)realm;
    const double *a = coefs[std::clamp(r0, 0, 9)], *b = coefs[std::clamp(r0 + 1, 0, 9)];
    const double ba = ((a[0] * att + a[1]) * att + a[2]) * att + a[3];
    const double bb = ((b[0] * att + b[1]) * att + b[2]) * att + b[3];
    return ba + (bb - ba) * (realm - r0);
  }
  if (att > 50) return .1102 * (att - 8.7);
  if (att > 20.96) return .58417 * std::pow(att - 20.96, .4) + .07886 * (att - 20.96);
  // At low attenuation a beta of 0 makes the Kaiser window rectangular.
  return 0;
}

// ---------------------------------------------------------------------------
// Low-pass design

double *tli_make_lpf(int num_taps, double Fc, double beta, double rho, double scale,
                     bool dc_norm) {
  assert(Fc >= 0 && Fc <= 1);
  tli_debug("make_lpf(n=%i Fc=%.7g β=%g ρ=%g dc-norm=%i scale=%g)", num_taps, Fc, beta, rho,
            (int)dc_norm, scale);
  // At least one element is allocated, so the caller gets a block to free even when no taps are
  // asked for.
  double *h = (double *)tli_malloc(sizeof(*h) * (size_t)std::max(num_taps, 1));
  if (num_taps < 1) return h;
  const int m = num_taps - 1;
  // rho stretches the window beyond the outer taps, so they do not fall on its very edge. With
  // five taps and rho .5, the first tap has z = -2 and y = -.8 rather than -1.
  const double mult = scale / tli_bessel_I_0(beta), mult1 = 1 / (.5 * m + rho);
  double sum = 0;
  for (int i = 0; i <= m / 2; ++i) {
    const double z = i - .5 * m, x = z * M_PI, y = z ? z * mult1 : 0;
    // At the centre of an odd-length filter x is 0 and the quotient undefined; its limit there is
    // Fc.
    h[i] = x ? std::sin(Fc * x) / x : Fc;
    sum += h[i] *= tli_bessel_I_0(beta * std::sqrt(std::max(0., 1 - y * y))) * mult;
    // The response is symmetric, so half is computed and mirrored. A centre tap is its own mirror
    // and must enter the sum only once.
    if (m - i != i) sum += h[m - i] = h[i];
  }
  if (dc_norm)
    for (int i = 0; i < num_taps; ++i) h[i] *= scale / sum;
  return h;
}

// Estimated counts are limited so that a degenerate request cannot overflow the count.
enum { MAX_ESTIMATED_TAPS = 1 << 26 };

void tli_kaiser_params(double att, double Fc, double tr_bw, double *beta, int *num_taps) {
  // A negative beta asks for one to be chosen. This must come before the length estimate, which
  // uses beta from 60 dB up.
  if (*beta < 0) *beta = tli_kaiser_beta(att, tr_bw * .5 / Fc);
  if (!*num_taps) {
    // For 50 dB and tr_bw .05, a is 42.05 / 14.357 = 2.929, and a / .05 + 1 = 59.6 is rounded up
    // to 60 taps.
    const double a =
        att < 60 ? (att - 7.95) / (2.285 * M_PI * 2)
                 : ((.0007528358 - 1.577737e-05 * *beta) * *beta + .6248022) * *beta + .06186902;
    const double n = std::ceil(a / tr_bw + 1);
    *num_taps = n >= 1 ? (int)std::min(n, (double)MAX_ESTIMATED_TAPS) : 1;
  }
}

double *tli_design_lpf(double Fp, double Fs, double Fn, double att, int *num_taps, int k,
                       double beta) {
  // n remembers what the caller asked for, since tli_kaiser_params overwrites *num_taps; 0 means
  // the length is to be estimated. A positive k gives the number of phases, a negative one a step
  // for the length.
  const int n = *num_taps, phases = std::max(k, 1), modulo = std::max(-k, 1);
  const double rho = phases == 1 ? .5 : att < 120 ? .63 : .75;
  if (!std::isfinite(Fp) || !std::isfinite(Fs) || !std::isfinite(Fn) || !std::isfinite(att) ||
      !Fn || Fp < 0 || Fp >= Fs || n < 0) {
    tli_fail("no low-pass filter has pass band %g, stop band %g and Nyquist frequency %g", Fp,
             Fs, std::fabs(Fn));
    *num_taps = 0;
    return nullptr;
  }
  Fp /= std::fabs(Fn);
  Fs /= std::fabs(Fn);
  // Half the transition band, so that the cut-off falls midway between pass and stop band. With Fp
  // .8, Fs 1 and Fn 1, one phase gives a half width of .1 and Fc .9; four phases give .025 and
  // .225.
  double tr_bw = .5 * (Fs - Fp) / phases;
  Fs /= phases;
  // Limiting the half width to half of Fs keeps Fc at Fs / 2 or more, so it stays above zero for
  // tli_kaiser_params to divide by.
  tr_bw = std::min(tr_bw, .5 * Fs);
  const double Fc = Fs - tr_bw;
  if (Fn > 0 && Fc > 1) {
    tli_fail("low-pass cut-off %g is beyond the Nyquist frequency", Fc);
    *num_taps = 0;
    return nullptr;
  }
  tli_kaiser_params(att, Fc, tr_bw, &beta, num_taps);
  if (!n) {
    // Only an estimated length is rounded up, never one the caller gave. Four phases turn 60 into
    // 63, one short of a multiple; k = -4 turns 60 into 61, one over a multiple.
    const int t = *num_taps;
    *num_taps = phases > 1 ? t / phases * phases + phases - 1
                           : (t + modulo - 2) / modulo * modulo + 1;
  }
  // A negative Fn asks for the length alone: *num_taps is set and null returned without a failure
  // message. The scale makes up for the taps being shared out among the phases.
  return Fn < 0 ? nullptr : tli_make_lpf(*num_taps, Fc, beta, rho, (double)phases, false);
}

// ---------------------------------------------------------------------------
// Phase conversion by the real cepstrum

static double safe_log(double x) {
  assert(x >= 0);
  if (x) return std::log(x);
  tli_debug("log(0)");
  return -26;
}

void tli_fir_to_phase(double **h, int *len, int *post_len, double phase) {
  // phase1 is 0 for minimum and 1 for linear phase. Values above 50 are mirrored, so 75 is worked
  // out as 25, and the result is read backwards at the end, making 100 maximum phase.
  const double phase1 = (phase > 50 ? 100 - phase : phase) / 50;
  if (*len < 1) {
    *post_len = 0;
    return;
  }
  // The length is 32 doubled for each halving of *len, so 100 taps give 2048. The generous zero
  // padding limits aliasing in the cepstrum, and the final index mask relies on a power of two.
  int work_len = 2 * 2 * 8;
  for (int i = *len; i > 1; i >>= 1) work_len <<= 1;
  double *work = (double *)tli_calloc((size_t)work_len + 2, sizeof(*work));
  double *pi_wraps = (double *)tli_malloc(sizeof(*pi_wraps) * (((size_t)work_len + 2) / 2));
  std::copy(*h, *h + *len, work);

  tli_safe_rdft(work_len, 1, work);  // cepstral analysis starts with the spectrum
  // Moves the packed Nyquist value into a pair of its own, which is what the two extra elements
  // are for. The loop can then treat each pair, DC and Nyquist included, as real and imaginary
  // parts.
  work[work_len] = work[1];
  work[work_len + 1] = work[1] = 0;
  double prev_angle2 = 0, cum_2pi = 0, prev_angle1 = 0, cum_1pi = 0;
  for (int i = 0; i <= work_len; i += 2) {
    // Unwrapping takes two passes per bin. Jumps over .7 of 2 pi are removed first, comparing raw
    // angles; then jumps over .7 of pi in the corrected angle are counted in cum_1pi, whatever
    // their direction.
    double angle = std::atan2(work[i + 1], work[i]);
    double detect = 2 * M_PI;
    double delta = angle - prev_angle2;
    double adjust = detect * ((delta < -detect * .7) - (delta > detect * .7));
    prev_angle2 = angle;
    cum_2pi += adjust;
    angle += cum_2pi;
    detect = M_PI;
    delta = angle - prev_angle1;
    adjust = detect * ((delta < -detect * .7) - (delta > detect * .7));
    prev_angle1 = angle;
    cum_1pi += std::fabs(adjust);  // the number of pi jumps so far
    pi_wraps[i >> 1] = cum_1pi;
    work[i] = safe_log(std::sqrt(sqr(work[i]) + sqr(work[i + 1])));
    work[i + 1] = 0;
  }
  // Puts Nyquist back in the packed place that the inverse transform expects.
  work[1] = work[work_len];
  tli_safe_rdft(work_len, -1, work);
  for (int i = 0; i < work_len; ++i) work[i] *= 2. / work_len;  // the real cepstrum

  // Doubling the first half and clearing the second makes the next forward transform yield the
  // minimum phase as its imaginary part. Entries 0 and work_len / 2 are their own mirror images
  // and keep their value.
  for (int i = 1; i < work_len / 2; ++i) {  // fold to a causal cepstrum
    work[i] *= 2;
    work[i + work_len / 2] = 0;
  }
  tli_safe_rdft(work_len, 1, work);

  for (int i = 2; i < work_len; i += 2)  // interpolate between linear and minimum phase
    work[i + 1] = phase1 * i / work_len * pi_wraps[work_len >> 1] +
                  (1 - phase1) * (work[i + 1] + pi_wraps[i >> 1]) - pi_wraps[i >> 1];

  // DC and Nyquist are real and have no phase to apply, so they only leave the log domain.
  work[0] = std::exp(work[0]);
  work[1] = std::exp(work[1]);
  for (int i = 2; i < work_len; i += 2) {
    const double x = std::exp(work[i]);
    work[i] = x * std::cos(work[i + 1]);
    work[i + 1] = x * std::sin(work[i + 1]);
  }
  tli_safe_rdft(work_len, -1, work);
  for (int i = 0; i < work_len; ++i) work[i] *= 2. / work_len;

  // The peak is where the running sum of the response is largest in magnitude, moved back
  // over a leading slope of the same sign.
  int peak = 0, imp_peak = 0;
  double imp_sum = 0, peak_imp_sum = 0;
  // Limits the search to the total count of pi jumps, or to the end of the buffer if that comes
  // first.
  const int last = std::min((int)(pi_wraps[work_len >> 1] / M_PI + .5), work_len - 1);
  for (int i = 0; i <= last; ++i) {
    imp_sum += work[i];
    if (std::fabs(imp_sum) > std::fabs(peak_imp_sum)) {
      peak_imp_sum = imp_sum;
      peak = i;
    }
    if (std::fabs(work[i]) > std::fabs(work[imp_peak])) imp_peak = i;
  }
  while (peak && std::fabs(work[peak - 1]) > std::fabs(work[peak]) &&
         work[peak - 1] * work[peak] > 0)
    --peak;

  int begin;
  if (!phase1)
    begin = 0;
  else if (phase1 == 1)
    begin = peak - *len / 2;
  else {
    // For a phase in between, the kept range is uneven and its length changes. With 100 taps and
    // phase1 .5, b is 67 and e is 89, rounded to 64 before the peak and 92 after, so *len becomes
    // 157. The block may move, so callers must reread both *h and *len.
    const int b = (int)((.997 - (2 - phase1) * .22) * *len + .5);
    const int e = (int)((.997 - phase1 * .22) * *len + .5);
    begin = peak - (b & ~3);
    const int end = peak + 1 + ((e + 3) & ~3);
    *len = end - begin;
    *h = (double *)tli_realloc(*h, sizeof(**h) * (size_t)*len);
  }
  // begin may be negative, so work_len is added and the mask wraps the index around the circular
  // result. Reversed output swaps the sides of the peak, which is why *post_len is counted from
  // the other end.
  for (int i = 0; i < *len; ++i)
    (*h)[i] = work[(begin + (phase > 50 ? *len - 1 - i : i) + work_len) & (work_len - 1)];
  *post_len = phase > 50 ? peak - begin : begin + *len - (peak + 1);

  tli_debug("nPI=%g peak-sum@%i=%g (val@%i=%g); len=%i post=%i (%g%%)",
            pi_wraps[work_len >> 1] / M_PI, peak, peak_imp_sum, imp_peak, work[imp_peak], *len,
            *post_len, 100 - 100. * *post_len / (*len - 1));
  tli_free(pi_wraps);
  tli_free(work);
}

// ---------------------------------------------------------------------------
// Response plots

void tli_plot_fir(const double *h, int num_points, double rate, tul_plot_t type,
                  const char *title, double y1, double y2) {
  if (type == tul_plot_off) return;
  const char *user = tul_get_globals()->stdout_in_use_by;
  if (user) {  // the script would be mixed into the audio
    tli_fail("can't plot: standard output is in use by %s", user);
    return;
  }
  const int N = tli_set_dft_length(num_points);
  if (type == tul_plot_octave) {
    printf("%% GNU Octave file (may also work with MATLAB(R) )\nb=[");
    // Seventeen significant digits are enough to read a double back unchanged.
    for (int i = 0; i < num_points; ++i) printf("%24.16e\n", h[i]);
    printf("];\n[h,w]=freqz(b,1,%i);\nplot(%g*w/pi,20*log10(h))\ntitle('%s')\n"
           "xlabel('Frequency (Hz)')\nylabel('Amplitude Response (dB)')\ngrid on\n"
           "axis([0 %g %g %g])\ndisp('Hit return to continue')\npause\n",
           N, rate * .5, title, rate * .5, y1, y2);
  } else if (type == tul_plot_gnuplot) {
    if (!N) return;
    double *h1 = (double *)tli_calloc((size_t)N, sizeof(*h1));
    double *H = (double *)tli_malloc(sizeof(*H) * ((size_t)N / 2 + 1));
    std::copy(h, h + num_points, h1);
    tli_power_spectrum(N, h1, H);
    printf("# gnuplot file\nset title '%s'\nset xlabel 'Frequency (Hz)'\n"
           "set ylabel 'Amplitude Response (dB)'\nset grid xtics ytics\nset key off\n"
           "plot '-' with lines\n",
           title);
    // Bin i lies at i * rate / N Hz, and H already holds squared magnitudes, so the factor for
    // decibels is 10 rather than 20.
    for (int i = 0; i <= N / 2; ++i) printf("%g %g\n", i * rate / N, 10 * std::log10(H[i]));
    printf("e\npause -1 'Hit return to continue'\n");
    tli_free(H);
    tli_free(h1);
  } else if (type == tul_plot_data) {
    printf("# %s\n# FIR filter\n# rate: %g\n# name: b\n# type: matrix\n# rows: %i\n"
           "# columns: 1\n",
           title, rate, num_points);
    for (int i = 0; i < num_points; ++i) printf("%24.16e\n", h[i]);
  }
  fflush(stdout);
}

// ---------------------------------------------------------------------------
// Cubic spline

void tli_prepare_spline3(const double *x, const double *y, int n, double start_1d,
                         double end_1d, double *y_2d) {
  if (n < 2) {
    if (n == 1) y_2d[0] = 0;
    return;
  }
  // Solves the tridiagonal system for the second derivatives: a forward sweep leaves coefficients
  // in y_2d and right-hand sides in u, then a backward pass resolves them. x must be strictly
  // increasing, as its differences are divisors.
  double *u = (double *)tli_malloc(sizeof(*u) * (size_t)(n - 1));
  if (start_1d == HUGE_VAL)
    y_2d[0] = u[0] = 0;  // natural end
  else {
    y_2d[0] = -.5;
    u[0] = (3 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - start_1d);
  }
  for (int i = 1; i < n - 1; ++i) {
    const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
    const double p = sig * y_2d[i - 1] + 2;
    y_2d[i] = (sig - 1) / p;
    u[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
    u[i] = (6 * u[i] / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p;
  }
  double qn, un;
  if (end_1d == HUGE_VAL)
    qn = un = 0;
  else {
    qn = .5;
    un = 3 / (x[n - 1] - x[n - 2]) * (end_1d - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
  }
  y_2d[n - 1] = (un - qn * u[n - 2]) / (qn * y_2d[n - 2] + 1);
  // Runs from the end because each entry still holds its sweep coefficient and needs the finished
  // derivative of its right neighbour.
  for (int i = n - 2; i >= 0; --i) y_2d[i] = y_2d[i] * y_2d[i + 1] + u[i];
  tli_free(u);
}

double tli_spline3(const double *x, const double *y, const double *y_2d, int n, double x0) {
  if (n < 2) return n == 1 ? y[0] : 0;
  int lo = 0, hi = n - 1;
  // Bisection leaves lo and hi as neighbours around x0. A point outside the table ends up in the
  // first or last interval, whose cubic is then extrapolated.
  while (hi - lo > 1) {
    const int k = (lo + hi) >> 1;
    if (x[k] > x0)
      hi = k;
    else
      lo = k;
  }
  const double d = x[hi] - x[lo];
  assert(d != 0);
  const double a = (x[hi] - x0) / d, b = (x0 - x[lo]) / d;
  // a and b are linear weights that add up to 1. The cubic terms vanish where either is 1, so the
  // curve passes exactly through the given points.
  return a * y[lo] + b * y[hi] +
         ((a * a * a - a) * y_2d[lo] + (b * b * b - b) * y_2d[hi]) * d * d / 6;
}

// ---------------------------------------------------------------------------
// Sample conversion

void tli_save_samples(tul_sample_t *dest, const double *src, size_t n, uint64_t *clips) {
  // Adding and removing 1.5 * 2^52 rounds to the nearest integer with ties to even (the default
  // rounding mode) for every value that can be in range; the range test on the value itself
  // decides saturation (NaN fails both comparisons and saturates low).
  constexpr double magic = 6755399441055744.0;
  uint64_t clipped = 0;
  // The index is shared: the paired loop, where compiled in, leaves at most one sample for the
  // plain loop to finish.
  size_t i = 0;
#ifdef __SSE2__
  // Two at a time: clamping to the range first (a NaN becomes the minimum) and converting with
  // the same rounding gives the same samples; a lane is counted as clipped exactly where the
  // tests below would saturate it.
  const __m128d top = _mm_set1_pd(2147483647.5), bottom = _mm_set1_pd(-2147483648.5);
  const __m128d max_v = _mm_set1_pd(2147483647.0), min_v = _mm_set1_pd(-2147483648.0);
  for (; i + 2 <= n; i += 2) {
    const __m128d v = _mm_loadu_pd(src + i);
    // not (v >= bottom) holds for a NaN too
    const int mask = _mm_movemask_pd(_mm_or_pd(_mm_cmpge_pd(v, top), _mm_cmpnge_pd(v, bottom)));
    // The mask holds one bit per lane, so a value of 3 counts as two clipped samples.
    clipped += (unsigned)(mask & 1) + (unsigned)(mask >> 1);
    // The operand order matters: _mm_max_pd returns its second operand when either is a NaN, so
    // min_v must come second.
    const __m128d c = _mm_min_pd(_mm_max_pd(v, min_v), max_v);
    _mm_storel_epi64((__m128i *)(dest + i), _mm_cvtpd_epi32(c));
  }
#endif
  for (; i < n; ++i) {
    const double v = src[i];
    if (v >= 2147483647.5) {
      dest[i] = TUL_SAMPLE_MAX;
      ++clipped;
    } else if (v >= -2147483648.5) {
      // Ties go to even, so 2.5 becomes 2, where tli_round_clip gives 3. For the same reason
      // -2147483648.5 rounds to the minimum here without counting as a clip.
      dest[i] = (tul_sample_t)((v + magic) - magic);
    } else {
      dest[i] = TUL_SAMPLE_MIN;
      ++clipped;
    }
  }
  *clips += clipped;
}

void tli_load_samples(double *dest, const tul_sample_t *src, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  // Four at a time: the compiler converts a loop of unknown length one sample at a time.
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128((const __m128i *)(src + i));
    _mm_storeu_pd(dest + i, _mm_cvtepi32_pd(x));
    // The conversion reads only the two low integers, so the upper pair is first shifted down by 8
    // bytes.
    _mm_storeu_pd(dest + i + 2, _mm_cvtepi32_pd(_mm_srli_si128(x, 8)));
  }
#endif
  // Finishes what the blocks of four leave over. No scaling is applied, and a double holds each
  // 32-bit sample exactly.
  for (; i < n; ++i) dest[i] = src[i];
}
