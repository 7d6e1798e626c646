// firfit: a zero-phase FIR whose response passes through frequency/gain knots read from a text
// file (or standard input), joined by a cubic spline over the logarithm of the frequency,
// convolved by the FFT-filter base. Experimental.
#define TUL_MODULE "firfit"
#include "tul_i.h"

#include "fft_filter.h"

#include <cmath>
#include <cstdio>

namespace {

struct knot_t {
  double f;  // Hz
  double g;  // dB
};

// The knots belong to the first instance, read by its first start and released by kill.
struct priv_t {
  tli_dft_filter_priv_t base;
  char *filename;  // null: standard input
  knot_t *knots;
  int num_knots, allocated;
  int num_taps;
};
TLI_PLAIN_PRIV(priv_t);

constexpr int MAX_KNOTS = 1 << 16;

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->base.filter = &p->base.own_filter;
  if (argc > 2) return tli_usage(effp);
  if (argc == 2) p->filename = tli_strdup(argv[1]);
  p->num_taps = 2047;
  return TUL_SUCCESS;
}

bool take_knot(void *context, const double *values) {
  tul_effect_t *effp = static_cast<tul_effect_t *>(context);
  priv_t *p = tli_priv<priv_t>(effp);
  const knot_t k = {values[0], values[1]};
  if (!std::isfinite(k.f) || !std::isfinite(k.g)) return false;
  // The spline runs over the logarithm of the frequency, which must stay apart.
  if (!(k.f > 1)) {
    tli_effect_fail(effp, "knot frequency %g Hz is not above 1 Hz", k.f);
    return false;
  }
  if (p->num_knots && k.f <= p->knots[p->num_knots - 1].f) {
    tli_effect_fail(effp, "knot frequencies must be strictly increasing");
    return false;
  }
  if (p->num_knots >= MAX_KNOTS) {
    tli_effect_fail(effp, "too many knots (more than %d)", MAX_KNOTS);
    return false;
  }
  tli_dft_filter_append(&p->knots, &p->num_knots, &p->allocated, k);
  return true;
}

// Lines of "frequency gain", frequencies above 1 Hz and strictly increasing, with comments
// from "#" to the end of a line; at least two knots.
int read_knots(tul_effect_t *effp, priv_t *p) {
  const int r = tli_dft_filter_read_numbers(effp, p->filename, 2, take_knot, effp);
  if (r == TLI_READ_NO_FILE) return TUL_EOF;
  tli_effect_report(effp, "%i knots", p->num_knots);
  bool good = r == TLI_READ_ALL;
  if (!good)
    tli_effect_fail(effp, "error reading knot file `%s', line number %u",
                    p->filename ? p->filename : "-", (unsigned)p->num_knots + 1);
  else if (p->num_knots < 2) {
    tli_effect_fail(effp, "a knot file needs at least two knots");
    good = false;
  }
  if (!good) p->num_knots = 0;
  return good ? TUL_SUCCESS : TUL_EOF;
}

struct curve_t {
  const double *x, *y, *y2;
  int n;
  double f_first, f_last, g_first, g_last;
};

// The first and the last knot's gain beyond them, the spline between.
double curve_dB(double f, const void *context) {
  const curve_t *c = static_cast<const curve_t *>(context);
  if (f < c->f_first) return c->g_first;
  if (f > c->f_last) return c->g_last;
  return tli_spline3(c->x, c->y, c->y2, c->n, std::log(f));
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->base.filter->num_taps) return tli_dft_filter_start(effp);
  if (!p->num_knots && read_knots(effp, p) != TUL_SUCCESS) return TUL_EOF;

  const int m = p->num_knots;
  double *xy = (double *)tli_malloc(sizeof(*xy) * 3 * (size_t)m);
  double *x = xy, *y = xy + m, *y2 = xy + 2 * m;
  for (int i = 0; i < m; ++i) {
    x[i] = std::log(p->knots[i].f);
    y[i] = p->knots[i].g;
  }
  tli_prepare_spline3(x, y, m, HUGE_VAL, HUGE_VAL, y2);
  const curve_t c = {x, y, y2, m, p->knots[0].f, p->knots[m - 1].f, y[0], y[m - 1]};
  const int n = p->num_taps;
  double *h = tli_dft_filter_zero_phase(effp->in_signal.rate, n, curve_dB, &c);
  tli_free(xy);
  tli_apply_blackman_nutall(h, n);
  return tli_dft_filter_finish(effp, h, n, n / 2, "Tul effect: firfit", -30, 30);
}

void kill(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->filename);
  tli_free(p->knots);
  p->filename = nullptr;
  p->knots = nullptr;
  p->num_knots = p->allocated = 0;
}

}  // namespace

const tul_effect_handler_t *tli_firfit_effect_fn(void) {
  static const tul_effect_handler_t handler =
      tli_dft_filter_handler("firfit", "[knots-file]", getopts, start, kill,
                             tli_priv_size<priv_t>(), TUL_EFFECT_EXPERIMENTAL);
  return &handler;
}
