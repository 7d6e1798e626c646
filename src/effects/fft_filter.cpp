// The FFT-convolution base shared by `sinc', `fir', `firfit', `hilbert' and `loudness': block
// convolution by overlap-save, delay compensation and draining. It has no name of its own and
// is never put in a chain by itself.
#define TUL_MODULE "fft_filter"
#include "tul_i.h"

#include "fft_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using tli_rate::dft_filter_t;
using tli_rate::fifo_t;

void tli_set_dft_filter(dft_filter_t *f, double *h, int n, int post_len) {
  const int D = tli_set_dft_length(n);
  double *coefs = (double *)tli_calloc((size_t)D, sizeof(*coefs));
  // Tap n-1 lands at index 0 and tap 0 at D - n + 1: a block's first D - n + 1 outputs are
  // then the convolution with no wrap-around.
  for (int i = 0; i < n; ++i) coefs[(D + i - n + 1) & (D - 1)] = h[i] * (2. / D);
  tli_free(h);
  tli_safe_rdft(D, 1, coefs);
  f->coefs = coefs;
  f->dft_length = D;
  f->num_taps = n;
  f->post_len = post_len;
}

namespace {

tli_dft_filter_priv_t *base_priv(tul_effect_t *effp) {
  return tli_priv<tli_dft_filter_priv_t>(effp);
}

// Every whole block in the input queue becomes D - n + 1 output samples; the last n - 1 input
// samples of a block stay for the next one.
void convolve(tli_dft_filter_priv_t *p) {
  const dft_filter_t *f = p->filter;
  const int D = f->dft_length, overlap = f->num_taps - 1;
  while (tli_rate::fifo_occupancy(&p->input_fifo) >= (size_t)D) {
    const double *in = tli_rate::fifo_read(&p->input_fifo, (size_t)(D - overlap));
    double *out = tli_rate::fifo_reserve(&p->output_fifo, (size_t)D);
    memcpy(out, in, sizeof(*out) * (size_t)D);
    tli_safe_rdft(D, 1, out);
    out[0] *= f->coefs[0];
    out[1] *= f->coefs[1];
    tli_rate::multiply_bins(out, f->coefs, D);
    tli_safe_rdft(D, -1, out);
    tli_rate::fifo_trim_by(&p->output_fifo, (size_t)overlap);
  }
}

// Gives out what the output queue holds; only when that does not fill the output buffer is
// the offered input taken, so the queues do not grow with the length of the audio.
int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  tli_dft_filter_priv_t *p = base_priv(effp);
  fifo_t *out = &p->output_fifo;
  const size_t k = std::min(tli_rate::fifo_occupancy(out), *osamp);
  tli_save_samples(obuf, tli_rate::fifo_read(out, k), k, &effp->clips);
  p->output_count += k;
  if (ibuf && *isamp && k < *osamp) {
    tli_load_samples(tli_rate::fifo_reserve(&p->input_fifo, *isamp), ibuf, *isamp);
    p->input_count += *isamp;
    convolve(p);
  } else
    *isamp = 0;
  *osamp = k;
  return TUL_SUCCESS;
}

// Flushes the filter with zeros until the output queue holds what the input still owes, cuts
// it there, and gives it out over as many calls as it takes.
int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  tli_dft_filter_priv_t *p = base_priv(effp);
  if (p->output_count < p->input_count) {
    const uint64_t remaining = p->input_count - p->output_count;
    while (tli_rate::fifo_occupancy(&p->output_fifo) < remaining) {
      memset(tli_rate::fifo_reserve(&p->input_fifo, 1024), 0, 1024 * sizeof(double));
      p->input_count += 1024;
      convolve(p);
    }
    tli_rate::fifo_trim_to(&p->output_fifo, (size_t)remaining);
    p->input_count = 0;
  }
  size_t none = 0;
  flow(effp, nullptr, obuf, &none, osamp);
  return *osamp ? TUL_SUCCESS : TUL_EOF;
}

// Frees this instance's queues and, through the first instance to stop, the shared filter,
// leaving its record zeroed so that a later stop frees nothing twice and a new start designs
// again.
int stop(tul_effect_t *effp) {
  tli_dft_filter_priv_t *p = base_priv(effp);
  tli_rate::fifo_delete(&p->input_fifo);
  tli_rate::fifo_delete(&p->output_fifo);
  if (dft_filter_t *f = p->filter) {
    tli_free(f->coefs);
    *f = dft_filter_t{};
  }
  return TUL_SUCCESS;
}

}  // namespace

int tli_dft_filter_start(tul_effect_t *effp) {
  tli_dft_filter_priv_t *p = base_priv(effp);
  tli_rate::fifo_create(&p->input_fifo);
  tli_rate::fifo_create(&p->output_fifo);
  const size_t zeros = (size_t)p->filter->post_len;
  memset(tli_rate::fifo_reserve(&p->input_fifo, zeros), 0, zeros * sizeof(double));
  p->input_count = p->output_count = 0;
  return TUL_SUCCESS;
}

tul_effect_handler_t tli_dft_filter_handler(const char *name, const char *usage,
                                            int (*getopts)(tul_effect_t *, int, char *[]),
                                            int (*start)(tul_effect_t *),
                                            void (*kill)(tul_effect_t *), size_t priv_size,
                                            unsigned extra_flags) {
  tul_effect_handler_t h = *tli_dft_filter_effect_fn();
  h.name = name;
  h.usage = usage;
  h.flags |= extra_flags | TUL_EFFECT_PLOTS;  // every designer can show its response
  h.getopts = getopts;
  h.start = start;
  if (kill) h.kill = kill;
  h.priv_size = priv_size;
  return h;
}

int tli_dft_filter_finish(tul_effect_t *effp, double *h, int n, int post_len, const char *title,
                          double y1, double y2) {
  const tul_plot_t plot = effp->globals ? effp->globals->plot : tul_plot_off;
  if (plot != tul_plot_off) {
    tli_plot_fir(h, n, effp->in_signal.rate, plot, title, y1, y2);
    tli_free(h);
    return TUL_EOF;
  }
  tli_set_dft_filter(tli_priv<tli_dft_filter_priv_t>(effp)->filter, h, n, post_len);
  return tli_dft_filter_start(effp);
}

double *tli_dft_filter_zero_phase(double rate, int n,
                                  double (*gain_dB)(double f, const void *context),
                                  const void *context) {
  // The spectrum's resolution follows the rate; beyond 2^22 bins a finer one changes nothing
  // that a filter of at most a few thousand taps could show.
  int c = 8192;
  while (c < rate / 2 && c < (1 << 22)) c <<= 1;
  double *a = (double *)tli_calloc((size_t)c, sizeof(*a));
  for (int k = 0; k <= c / 2; ++k)  // real magnitudes: zero phase; bin c/2 goes to slot 1
    a[k == c / 2 ? 1 : 2 * k] = std::pow(10., gain_dB(k * rate / c, context) / 20);
  tli_safe_rdft(c, -1, a);
  double *h = (double *)tli_malloc(sizeof(*h) * (size_t)n);
  for (int i = 0; i < n; ++i) h[i] = a[(c - n / 2 + i) & (c - 1)] * (2. / c);
  tli_free(a);
  return h;
}

int tli_dft_filter_read_numbers(tul_effect_t *effp, const char *name, int width,
                                bool (*take)(void *context, const double *values),
                                void *context) {
  FILE *file = tli_open_input_file(effp, name, true);
  if (!file) return TLI_READ_NO_FILE;
  bool stopped = false;
  for (;;) {
    char eol;
    const int comment = fscanf(file, " #%*[^\n]%c", &eol);  // white space and a comment
    if (comment == EOF) break;
    if (comment == 1) continue;
    double v[2];
    const int items =
        width == 1 ? fscanf(file, "%lf", &v[0]) : fscanf(file, "%lf %lf", &v[0], &v[1]);
    if (items == EOF) break;
    if (items != width || !take(context, v)) {
      stopped = true;
      break;
    }
  }
  stopped = stopped || !feof(file) || ferror(file);
  if (file != stdin) fclose(file);
  return stopped ? TLI_READ_STOPPED : TLI_READ_ALL;
}

const tul_effect_handler_t *tli_dft_filter_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .flags = TUL_EFFECT_HANDLES_GAIN,
      .start = tli_dft_filter_start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
  };
  return &handler;
}
