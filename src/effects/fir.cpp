// fir: convolution with the coefficients the user gives, on the command line or in a text file
// (or standard input), by the FFT-filter base.
#define TUL_MODULE "fir"
#include "tul_i.h"

#include "fft_filter.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The coefficients belong to the first instance (the one getopts filled): start hands the
// filter a copy, kill releases them, so that a later start designs from them again.
struct priv_t {
  tli_dft_filter_priv_t base;
  char *filename;  // null: the coefficients came as arguments
  double *coefs;
  int count, allocated;
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->base.filter = &p->base.own_filter;
  --argc, ++argv;
  if (argc <= 1) {  // one argument is always a file name
    p->filename = tli_strdup(argc ? argv[0] : "-");
    return TUL_SUCCESS;
  }
  for (int i = 0; i < argc; ++i) {
    double d;
    char c;
    if (sscanf(argv[i], "%lf%c", &d, &c) != 1 || !std::isfinite(d) ||
        p->count >= TLI_DFT_FILTER_MAX_TAPS)
      return tli_usage(effp);
    tli_dft_filter_append(&p->coefs, &p->count, &p->allocated, d);
  }
  return TUL_SUCCESS;
}

bool take_coefficient(void *context, const double *value) {
  tul_effect_t *effp = static_cast<tul_effect_t *>(context);
  priv_t *p = tli_priv<priv_t>(effp);
  if (!std::isfinite(*value)) return false;
  if (p->count >= TLI_DFT_FILTER_MAX_TAPS) {
    tli_effect_fail(effp, "too many coefficients (more than %d)", TLI_DFT_FILTER_MAX_TAPS);
    return false;
  }
  tli_dft_filter_append(&p->coefs, &p->count, &p->allocated, *value);
  return true;
}

// Numbers separated by white space, with comments from "#" to the end of a line.
int read_coefficients(tul_effect_t *effp, priv_t *p) {
  const int r = tli_dft_filter_read_numbers(effp, p->filename, 1, take_coefficient, effp);
  if (r == TLI_READ_ALL) return TUL_SUCCESS;
  if (r == TLI_READ_STOPPED) tli_effect_fail(effp, "error reading coefficient file");
  p->count = 0;
  return TUL_EOF;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->base.filter->num_taps) return tli_dft_filter_start(effp);
  if (!p->count && p->filename && read_coefficients(effp, p) != TUL_SUCCESS) return TUL_EOF;
  tli_effect_report(effp, "%i coefficients", p->count);
  if (!p->count) return TUL_EFFECT_NO_OP;
  const int n = p->count;
  double *h = (double *)tli_malloc(sizeof(*h) * (size_t)n);
  memcpy(h, p->coefs, sizeof(*h) * (size_t)n);
  char title[100];
  snprintf(title, sizeof title, "Tul effect: fir (%d coefficients)", n);
  return tli_dft_filter_finish(effp, h, n, n / 2, title, -30, 30);
}

void kill(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->filename);
  tli_free(p->coefs);
  p->filename = nullptr;
  p->coefs = nullptr;
  p->count = p->allocated = 0;
}

}  // namespace

const tul_effect_handler_t *tli_fir_effect_fn(void) {
  static const tul_effect_handler_t handler = tli_dft_filter_handler(
      "fir", "[coef-file|coefs]", getopts, start, kill, tli_priv_size<priv_t>());
  return &handler;
}
