// hilbert: a Hilbert transformer (every frequency shifted by 90 degrees), a Blackman-windowed
// FIR convolved by the FFT-filter base.
#define TUL_MODULE "hilbert"
#include "tul_i.h"

#include "fft_filter.h"

#include <cmath>
#include <cstdio>

namespace {

struct priv_t {
  tli_dft_filter_priv_t base;
  int num_taps;  // 0 = chosen from the rate
};
TLI_PLAIN_PRIV(priv_t);

constexpr int MAX_TAPS = 32767;

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  // start reads the tap count through this pointer, so it is set before any option is parsed.
  p->base.filter = &p->base.own_filter;
  tli_getopt_t opt;
  tli_getopt_init(argc, argv, "+n:", nullptr, 0, 1, &opt);
  for (int c; (c = tli_getopt(&opt)) != -1;) {
    double d;
    if (c == 'n') {
      if (!tli_parameter_in_range(effp, opt.arg, "p->taps", 3, MAX_TAPS, &d)) return tli_usage(effp);
      p->num_taps = (int)d;
    } else {
      if (opt.opt == 'n') return tli_usage(effp);  // its argument is missing
      tli_effect_fail(effp, "invalid option `-%c'", opt.opt);
      return tli_usage(effp);
    }
  }
  // Zero passes, since start then picks the count. An odd count leaves one centre tap: 5 taps give
  // k = -2 to 2.
  if (p->num_taps && !(p->num_taps & 1)) {
    tli_effect_fail(effp, "only filters with an odd number of taps are supported");
    return TUL_EOF;
  }
  return opt.ind < argc ? tli_usage(effp) : TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->base.filter->num_taps) return tli_dft_filter_start(effp);
  int n = p->num_taps;
  if (!n) {
    // At 44100 Hz this is 578.47, cut to 578 and made 579 by the low bit. MAX_TAPS is itself odd,
    // so the bit cannot push n past it.
    const double a = std::fmin(effp->in_signal.rate / 76.5 + 2, MAX_TAPS);
    n = (int)a | 1;
    tli_effect_debug(effp, "choosing number of taps = %d (override with -n)", n);
  }
  double *h = (double *)tli_malloc(sizeof(*h) * (size_t)n);
  for (int i = 0; i < n; ++i) {
    const int k = i - (n - 1) / 2;
    // Even k, the centre included, gives 0, which also avoids dividing by zero. Odd k gives an
    // antisymmetric response: about -0.637 at k = -1 and 0.637 at k = 1.
    h[i] = k & 1 ? 2 / (k * M_PI) : 0;
  }
  tli_apply_blackman(h, n, .16);
  char title[100];
  snprintf(title, sizeof title, "Tul effect: hilbert (%d taps)", n);
  // With n odd, n / 2 is the index of the centre tap, 289 for 579 taps.
  return tli_dft_filter_finish(effp, h, n, n / 2, title, -20, 5);
}

}  // namespace

const tul_effect_handler_t *tli_hilbert_effect_fn(void) {
  static const tul_effect_handler_t handler = tli_dft_filter_handler(
      "hilbert", "[-n taps]", getopts, start, nullptr, tli_priv_size<priv_t>());
  return &handler;
}
