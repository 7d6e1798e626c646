// sinc: Kaiser-windowed sinc high-pass, low-pass, band-pass or band-reject, with a chosen phase
// response, convolved by the FFT-filter base.
#define TUL_MODULE "sinc"
#include "tul_i.h"

#include "fft_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

struct priv_t {
  tli_dft_filter_priv_t base;
  double att;    // stop-band attenuation dB, 0 = 120
  double beta;   // Kaiser window parameter, < 0 = estimate
  double phase;  // percent: 0 minimum, 50 linear, 100 maximum
  double freq[2];     // the high-pass and the low-pass edge (Hz), 0 = absent
  double tbw[2];      // their transition bands (Hz), 0 = default
  int num_taps[2];    // their tap counts, 0 = estimate
  bool round_taps;
};
TLI_PLAIN_PRIV(priv_t);

enum { HP = 0, LP = 1 };

// One pass of options; returns the index of the first argument that is not one of them (a
// dash argument whose letter is no option counts as such), or -1 after a usage failure.
int scan_options(tul_effect_t *effp, priv_t *p, int argc, char *argv[], int first) {
  tli_getopt_t opt;
  tli_getopt_init(argc, argv, "+ra:b:p:MILt:n:", nullptr, 0, first, &opt);
  for (;;) {
    const int at = opt.ind;
    const int c = tli_getopt(&opt);
    if (c == -1) return opt.ind;
    double d;
    char *end;
    switch (c) {
      case 'r':
        p->round_taps = true;
        break;
      case 'a':
        if (!tli_parameter_in_range(effp, opt.arg, "p->att", 40, 180, &p->att)) return -1;
        break;
      case 'b':
        if (!tli_parameter_in_range(effp, opt.arg, "p->beta", 0, 256, &p->beta)) return -1;
        break;
      case 'p':
        if (!tli_parameter_in_range(effp, opt.arg, "p->phase", 0, 100, &p->phase)) return -1;
        break;
      case 'M':
        p->phase = 0;
        break;
      case 'I':
        p->phase = 25;
        break;
      case 'L':
        p->phase = 50;
        break;
      case 't':
        p->tbw[LP] = tli_parse_frequency(opt.arg, &end);
        if (p->tbw[LP] < 1 || *end) return -1;
        break;
      case 'n':
        if (!tli_parameter_in_range(effp, opt.arg, "p->num_taps[1]", 11, 32767, &d)) return -1;
        p->num_taps[LP] = (int)d;
        break;
      default:  // no such option: a frequency such as -3000, or a missing option argument
        if (opt.opt == 'a' || opt.opt == 'b' || opt.opt == 'p' || opt.opt == 't' ||
            opt.opt == 'n')
          return -1;
        return at;
    }
  }
}

// The settings of one pass that cannot go together.
bool conflicting(const priv_t *p) {
  return (p->att && p->beta >= 0) || (p->tbw[LP] && p->num_taps[LP]);
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->base.filter = &p->base.own_filter;
  p->beta = -1;
  p->phase = 50;
  int i = scan_options(effp, p, argc, argv, 1);
  if (i < 0 || conflicting(p)) return tli_usage(effp);
  // Options before the frequency apply to both edges.
  p->tbw[HP] = p->tbw[LP];
  p->num_taps[HP] = p->num_taps[LP];
  if (i >= argc) return tli_usage(effp);
  char *text = argv[i++], *end = text;
  if (*text != '-') p->freq[HP] = tli_parse_frequency(text, &end);
  if (*end == '-') p->freq[LP] = tli_parse_frequency(end + 1, &end);
  const bool parsed = *end == '\0' && p->freq[HP] >= 0 && p->freq[LP] >= 0;
  // A text such as 0 or 0-0 names no edge: there would be no filter to apply.
  if (!parsed || (p->freq[HP] <= 0 && p->freq[LP] <= 0)) return tli_usage(effp);
  i = scan_options(effp, p, argc, argv, i);
  if (i != argc || conflicting(p)) return tli_usage(effp);
  if (!p->freq[LP]) {  // options after a lone high-pass frequency apply to it
    p->tbw[HP] = p->tbw[LP];
    p->num_taps[HP] = p->num_taps[LP];
  }
  return TUL_SUCCESS;
}

// a = unit impulse - a: the low-pass becomes the complementary high-pass.
void invert(double *h, int n) {
  for (int i = 0; i < n; ++i) h[i] = -h[i];
  h[(n - 1) / 2] += 1;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const double rate = effp->in_signal.rate, Fn = rate / 2;
  if (p->freq[HP] >= Fn || p->freq[LP] >= Fn) {
    tli_effect_fail(effp, "filter frequency must be less than sample-rate / 2");
    return TUL_EOF;
  }
  if (p->base.filter->num_taps) return tli_dft_filter_start(effp);

  double beta = p->beta;  // once estimated for one edge, used for the other as well
  double *h[2] = {nullptr, nullptr};
  int n[2] = {0, 0};
  for (int e : {HP, LP}) {
    const double Fc = p->freq[e] / Fn;
    if (!(Fc > 0 && Fc < 1)) continue;
    const double tr_bw = p->tbw[e] ? .5 * p->tbw[e] / Fn : .025;
    n[e] = p->num_taps[e];
    tli_kaiser_params(p->att ? p->att : 120, Fc, tr_bw, &beta, &n[e]);
    if (!p->num_taps[e]) {
      const int estimate = n[e];
      int taps = std::clamp(estimate, 11, 32767);
      if (p->round_taps) taps = 2 * (int)((int)((taps / 2) * Fc + .5) / Fc + .5) + 1;
      n[e] = taps;
      tli_effect_report(effp, "num taps = %i (from %i)", taps, estimate);
    }
    n[e] |= 1;
    h[e] = tli_make_lpf(n[e], Fc, beta, 0, 1, false);
  }
  if (h[HP]) invert(h[HP], n[HP]);

  const int longer = n[LP] > n[HP] ? LP : HP, shorter = 1 - longer;
  double *taps = h[longer];
  const int num = n[longer];
  if (h[shorter]) {
    const int offset = (num - n[shorter]) / 2;
    for (int i = 0; i < n[shorter]; ++i) taps[i + offset] += h[shorter][i];
    tli_free(h[shorter]);
    // The sum is 1 + LP(lp) - LP(hp). With the low-pass edge above the high-pass one that is
    // a band-pass plus the unit impulse: taking the impulse away leaves the band passed with
    // its own polarity. Otherwise the sum is already the band-reject.
    if (p->freq[LP] > p->freq[HP]) taps[(num - 1) / 2] -= 1;
  }

  int len = num, post_len = num / 2;
  if (p->phase != 50) tli_fir_to_phase(&taps, &len, &post_len, p->phase);
  char title[100];
  snprintf(title, sizeof title, "Tul effect: sinc filter freq=%g-%g", p->freq[HP],
           p->freq[LP] ? p->freq[LP] : Fn);
  return tli_dft_filter_finish(effp, taps, len, post_len, title, -10 * beta - 25, 5);
}

}  // namespace

const tul_effect_handler_t *tli_sinc_effect_fn(void) {
  static const tul_effect_handler_t handler = tli_dft_filter_handler(
      "sinc",
      "[-a att|-b beta] [-p phase|-M|-I|-L] [-t tbw|-n taps] [freqHP][-freqLP [-t tbw|-n "
      "taps]]",
      getopts, start, nullptr, tli_priv_size<priv_t>());
  return &handler;
}
