// loudness: gain with equal-loudness compensation. Lowering the level of a programme by delta
// dB changes its loudness unevenly across frequencies; the filter follows the difference of the
// ISO 226:2003 contours at the reference level and delta below (or above) it, a zero-phase FIR
// convolved by the FFT-filter base.
#define TUL_MODULE "loudness"
#include "tul_i.h"

#include "fft_filter.h"
#include "iso226.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tli_iso226 {

const row_t table[ROWS] = {
    {20, .532, -31.6, 78.5},  {25, .506, -27.2, 68.7},   {31.5, .480, -23.0, 59.5},
    {40, .455, -19.1, 51.1},  {50, .432, -15.9, 44.0},   {63, .409, -13.0, 37.5},
    {80, .387, -10.3, 31.5},  {100, .367, -8.1, 26.5},   {125, .349, -6.2, 22.1},
    {160, .330, -4.5, 17.9},  {200, .315, -3.1, 14.4},   {250, .301, -2.0, 11.4},
    {315, .288, -1.1, 8.6},   {400, .276, -0.4, 6.2},    {500, .267, 0.0, 4.4},
    {630, .259, 0.3, 3.0},    {800, .253, 0.5, 2.2},     {1000, .250, 0.0, 2.4},
    {1250, .246, -2.7, 3.5},  {1600, .244, -4.1, 1.7},   {2000, .243, -1.0, -1.3},
    {2500, .243, 1.7, -4.2},  {3150, .243, 2.5, -6.0},   {4000, .242, 1.2, -5.4},
    {5000, .242, -2.1, -1.5}, {6300, .245, -7.1, 6.0},   {8000, .254, -11.2, 12.6},
    {10000, .271, -10.7, 13.9}, {12500, .301, -3.1, 12.3},
};

double spl(const row_t &r, double phon) {
  const double A = .00447 * (std::pow(10., .025 * phon) - 1.15);
  const double B = std::pow(.4 * std::pow(10., (r.T_f + r.L_U) / 10 - 9), r.alpha);
  return 10 / r.alpha * std::log10(A + B) - r.L_U + 94;
}

}  // namespace tli_iso226

namespace {

struct priv_t {
  tli_dft_filter_priv_t base;
  double delta;  // gain, dB
  double start;  // reference loudness level, phon
  int n;         // taps (2 n + 1 once the options are read)
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->base.filter = &p->base.own_filter;
  p->delta = -10;
  p->start = 65;
  double n = 1023;
  struct {
    double *value;
    double min, max;
    const char *name;
  } params[] = {{&p->delta, -50, 15, "delta"}, {&p->start, 50, 75, "start"}, {&n, 127, 2047, "n"}};
  int i = 1;
  for (auto &q : params) {
    if (i >= argc) break;
    char *end;
    strtod(argv[i], &end);
    if (end == argv[i]) continue;  // not a number: left for the next parameter
    if (!tli_parameter_in_range(effp, argv[i], q.name, q.min, q.max, q.value))
      return tli_usage(effp);
    ++i;
  }
  p->n = 2 * (int)n + 1;
  return i < argc ? tli_usage(effp) : TUL_SUCCESS;
}

// The gain curve: the contours' difference at the table's frequencies, a fifth of the level
// change at 1 Hz and at 100 kHz, interpolated by a cubic spline over the logarithm of the
// frequency.
struct curve_t {
  double x[tli_iso226::ROWS + 2], y[tli_iso226::ROWS + 2], y2[tli_iso226::ROWS + 2];
};

double curve_dB(double f, const void *context) {
  const curve_t *c = static_cast<const curve_t *>(context);
  if (f < 1) return c->y[0];
  return tli_spline3(c->x, c->y, c->y2, tli_iso226::ROWS + 2, std::log(f));
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->delta == 0) return TUL_EFFECT_NO_OP;
  if (p->base.filter->num_taps) return tli_dft_filter_start(effp);

  curve_t c;
  constexpr int last = tli_iso226::ROWS + 1;
  c.x[0] = 0;
  c.y[0] = .2 * p->delta;
  for (int i = 0; i < tli_iso226::ROWS; ++i) {
    const tli_iso226::row_t &r = tli_iso226::table[i];
    c.x[i + 1] = std::log(r.f);
    c.y[i + 1] = tli_iso226::spl(r, p->start + p->delta) - tli_iso226::spl(r, p->start);
  }
  c.x[last] = std::log(100000.);
  c.y[last] = .2 * p->delta;
  tli_prepare_spline3(c.x, c.y, last + 1, HUGE_VAL, HUGE_VAL, c.y2);

  const int n = p->n;
  double *h = tli_dft_filter_zero_phase(effp->in_signal.rate, n, curve_dB, &c);
  tli_apply_kaiser(h, n, tli_kaiser_beta(std::fabs(p->delta) * 2 / 3 + 40, .1));
  char title[100];
  snprintf(title, sizeof title, "Tul effect: loudness %g (%g)", p->delta, p->start);
  return tli_dft_filter_finish(effp, h, n, n / 2, title, p->delta - 5, 0);
}

}  // namespace

const tul_effect_handler_t *tli_loudness_effect_fn(void) {
  static const tul_effect_handler_t handler = tli_dft_filter_handler(
      "loudness", "[gain [ref]]", getopts, start, nullptr, tli_priv_size<priv_t>());
  return &handler;
}
