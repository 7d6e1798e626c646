// The base of the FFT-convolution filters (`sinc', `fir', `firfit', `hilbert', `loudness'):
// each derived effect parses its options and designs the taps in its start; the base convolves
// every channel with them by overlap-save, aligns the output with the input on the impulse
// peak and drains so that the output has exactly as many samples as the input.
#pragma once

#include "tul_i.h"

#include "rate_stages.h"  // the queue of doubles and the FFT filter record

#include <cstddef>
#include <cstdint>

// Every derived effect's private state begins with this record. getopts points `filter' at
// `own_filter' of its instance; the other channels' instances are byte copies and so share the
// first instance's record, which the first start designs and the first stop releases.
struct tli_dft_filter_priv_t {
  uint64_t input_count;   // samples taken in (drain fixes the output length with it)
  uint64_t output_count;  // samples given out
  tli_rate::fifo_t input_fifo, output_fifo;
  tli_rate::dft_filter_t own_filter;
  tli_rate::dft_filter_t *filter;
};
TLI_PLAIN_PRIV(tli_dft_filter_priv_t);

// The most taps a filter read from a file may have.
constexpr int TLI_DFT_FILTER_MAX_TAPS = 1 << 20;

// Takes over the n taps h (from tli_malloc) and makes f their spectrum for blocks of
// tli_set_dft_length(n) values, scaled by the backward transform's 2 / length; post_len is the
// number of taps after the impulse peak.
void tli_set_dft_filter(tli_rate::dft_filter_t *f, double *h, int n, int post_len);

// The base start, which every derived start ends with: primes the input queue with the filter's
// post_len zeros so that output sample j carries input sample j at the impulse peak.
int tli_dft_filter_start(tul_effect_t *effp);

// A derived effect's record: the base record with these fields set (and extra flags added).
tul_effect_handler_t tli_dft_filter_handler(const char *name, const char *usage,
                                            int (*getopts)(tul_effect_t *, int, char *[]),
                                            int (*start)(tul_effect_t *),
                                            void (*kill)(tul_effect_t *), size_t priv_size,
                                            unsigned extra_flags = 0);

// How every derived start ends once it has designed the n taps h (from tli_malloc, taken
// over): with a plot requested (--plot) it prints their response under `title' with the level
// axis from y1 to y2 dB and fails, so that a plotting run processes no audio; otherwise it
// installs them in the shared filter and returns the base start's result.
int tli_dft_filter_finish(tul_effect_t *effp, double *h, int n, int post_len, const char *title,
                          double y1, double y2);

// The n taps (n odd) of the zero-phase filter whose gain at f Hz is gain_dB(f, context) dB,
// centred on tap n/2, from a spectrum of at least rate/2 bins.
double *tli_dft_filter_zero_phase(double rate, int n,
                                  double (*gain_dB)(double f, const void *context),
                                  const void *context);

// Appends item to the growable array *items of *count items (room for *allocated).
template <class T> void tli_dft_filter_append(T **items, int *count, int *allocated, T item) {
  if (*count == *allocated) {
    *allocated = *allocated ? 2 * *allocated : 64;
    *items = (T *)tli_realloc(*items, sizeof(T) * (size_t)*allocated);
  }
  (*items)[(*count)++] = item;
}

// Reads groups of `width' numbers (1 or 2) separated by white space from the text file `name'
// (null or "-": standard input), with comments from "#" to the end of a line, handing each
// group to take(context, values); take returns false to stop the reading (after its own
// message, if any). Returns TLI_READ_ALL when the file was read to its end, TLI_READ_NO_FILE
// when it could not be opened (reported), TLI_READ_STOPPED when take refused a group or text
// that is no group stopped the reading.
enum { TLI_READ_ALL, TLI_READ_NO_FILE, TLI_READ_STOPPED };
int tli_dft_filter_read_numbers(tul_effect_t *effp, const char *name, int width,
                                bool (*take)(void *context, const double *values),
                                void *context);
