// The biquad core shared by the filter family (argument parsing, normalisation, response
// plots, the filtering loop) and the `biquad` effect, which takes its six coefficients as given.
#define TUL_MODULE "biquad"
#include "biquad.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by width_unit for the plot titles, so the entries stand in the order of tli_width_t;
// tli_biquad_start bounds the index to these six.
const char *const width_str[] = {
    "band-width(Hz)", "band-width(kHz)", "band-width(Hz, no warp)", "band-width(octaves)", "Q",
    "slope"};
// A letter's position here is its tli_width_t value: 'o' is at index 3, tli_width_octave.
const char all_width_types[] = "hkboqs";

}  // namespace

// Arguments beyond argc are skipped rather than reset, so callers store their defaults in the
// record before calling.
int tli_biquad_getopts(tul_effect_t *effp, int argc, char **argv, int min_args, int max_args,
                       int fc_pos, int width_pos, int gain_pos, const char *allowed_units,
                       tli_filter_t filter_kind) {
  tli_biquad_t *p = tli_priv<tli_biquad_t>(effp);
  // Starts as the default unit. An empty allowed_units gives a zero letter, which matters only
  // when a width is parsed.
  char width_type = *allowed_units, dummy;
  p->filter_kind = filter_kind;
  if (argc < min_args || argc > max_args) return tli_usage(effp);
  if (fc_pos && argc >= fc_pos) {
    char *end;
    p->fc = tli_parse_frequency_k(argv[fc_pos - 1], &end, INT_MAX);
    // The negated comparison refuses a value that is not a number as well as zero and negatives;
    // text left after the number is an error too.
    if (!(p->fc > 0) || *end) return tli_usage(effp);
  }
  const bool have_width = width_pos && argc >= width_pos;
  if (have_width) {
    // The count tells the forms apart: "0.7" converts one item, "0.7q" two, and "0.7qx" three,
    // which is refused.
    const int n = sscanf(argv[width_pos - 1], "%lf%c %c", &p->width, &width_type, &dummy);
    if (n < 1 || n > 2 || !(p->width > 0) || !std::isfinite(p->width)) return tli_usage(effp);
    if (n == 1) width_type = *allowed_units;
  }
  if (gain_pos && argc >= gain_pos) {
    // The second conversion is there to fail: trailing text after the gain makes the count 2.
    if (sscanf(argv[gain_pos - 1], "%lf %c", &p->gain, &dummy) != 1 || !std::isfinite(p->gain))
      return tli_usage(effp);
  }
  if (have_width) {
    // The zero letter is tested first because strchr also finds a string's terminator. A slope
    // over 1 would make 1 / width - 1 negative under the square root in the shelf design.
    if (!width_type || !strchr(allowed_units, width_type) || (width_type == 's' && p->width > 1))
      return tli_usage(effp);
    const char *unit = strchr(all_width_types, width_type);
    p->width_unit = unit ? (int)(unit - all_width_types) : tli_width_hz;
    // "2k" becomes 2000 in Hz here, so the designs need no kHz case.
    if (p->width_unit == tli_width_khz) {
      p->width *= 1000;
      p->width_unit = tli_width_hz;
    }
  }
  return TUL_SUCCESS;
}

// Serves as the whole start of the `biquad` effect and as the last step of the designed filters'
// start. It expects a nonzero a0 and coefficients not yet divided by it.
int tli_biquad_start(tul_effect_t *effp) {
  tli_biquad_t *p = tli_priv<tli_biquad_t>(effp);
  p->b2 /= p->a0;
  p->b1 /= p->a0;
  p->b0 /= p->a0;
  p->a2 /= p->a0;
  p->a1 /= p->a0;
  p->x1 = p->x2 = 0;
  p->y1 = p->y2 = 0;
  // Extreme widths near half the rate overflow the design: such a filter only outputs noise.
  for (double c : {p->b0, p->b1, p->b2, p->a1, p->a2})
    if (!std::isfinite(c)) {
      tli_effect_fail(effp, "the filter's coefficients are not finite numbers; try a smaller width");
      return TUL_EOF;
    }

  // Without globals no plot can have been asked for.
  const tul_plot_t plot = effp->globals ? effp->globals->plot : tul_plot_off;
  if (plot == tul_plot_off) return TUL_SUCCESS;
  const char *user = tul_get_globals()->stdout_in_use_by;
  if (user) {  // the script would be mixed into the audio
    tli_effect_fail(effp, "can't plot: standard output is in use by %s", user);
    return TUL_EOF;
  }
  const double rate = effp->in_signal.rate;
  const char *name = effp->handler.name ? effp->handler.name : "biquad";
  // An index outside the table falls back to the first name.
  const char *wname = width_str[p->width_unit >= 0 && p->width_unit < 6 ? p->width_unit : 0];
  if (plot == tul_plot_octave) {
    // The denominator's leading 1 is a0 after normalisation.
    printf(
        "%% GNU Octave file (may also work with MATLAB(R) )\n"
        "Fs=%g;minF=10;maxF=Fs/2;\n"
        "sweepF=logspace(log10(minF),log10(maxF),200);\n"
        "[h,w]=freqz([%.15e %.15e %.15e],[1 %.15e %.15e],sweepF,Fs);\n"
        "semilogx(w,20*log10(h))\n"
        "title('Tul effect: %s gain=%g frequency=%g %s=%g (rate=%g)')\n"
        "xlabel('Frequency (Hz)')\n"
        "ylabel('Amplitude Response (dB)')\n"
        "axis([minF maxF -35 25])\n"
        "grid on\n"
        "disp('Hit return to continue')\n"
        "pause\n",
        rate, p->b0, p->b1, p->b2, p->a1, p->a2, name, p->gain, p->fc, wname, p->width, rate);
  } else if (plot == tul_plot_gnuplot) {
    // H(f) is the magnitude written out in real terms, as the script works with cosines only: at f
    // = 0 every cosine is 1 and it reduces to |b0 + b1 + b2| / |1 + a1 + a2|.
    printf(
        "# gnuplot file\n"
        "set title 'Tul effect: %s gain=%g frequency=%g %s=%g (rate=%g)'\n"
        "set xlabel 'Frequency (Hz)'\n"
        "set ylabel 'Amplitude Response (dB)'\n"
        "Fs=%g\n"
        "b0=%.15e; b1=%.15e; b2=%.15e; a1=%.15e; a2=%.15e\n"
        "o=2*pi/Fs\n"
        "H(f)=sqrt((b0*b0+b1*b1+b2*b2+2.*(b0*b1+b1*b2)*cos(f*o)+2.*(b0*b2)*cos(2.*f*o))"
        "/(1.+a1*a1+a2*a2+2.*(a1+a1*a2)*cos(f*o)+2.*a2*cos(2.*f*o)))\n"
        "set logscale x\n"
        "set samples 250\n"
        "set grid xtics ytics\n"
        "set key off\n"
        "plot [f=10:Fs/2] [-35:25] 20*log10(H(f))\n"
        "pause -1 'Hit return to continue'\n",
        name, p->gain, p->fc, wname, p->width, rate, rate, p->b0, p->b1, p->b2, p->a1, p->a2);
  } else if (plot == tul_plot_data) {
    // Two column vectors of three rows, b and then a, again with 1 in the place of a0.
    printf(
        "# Tul effect: %s gain=%g frequency=%g %s=%g (rate=%g)\n"
        "# IIR filter\n"
        "# rate: %g\n"
        "# name: b\n"
        "# type: matrix\n"
        "# rows: 3\n"
        "# columns: 1\n"
        "%24.16e\n%24.16e\n%24.16e\n"
        "# name: a\n"
        "# type: matrix\n"
        "# rows: 3\n"
        "# columns: 1\n"
        "%24.16e\n%24.16e\n%24.16e\n",
        name, p->gain, p->fc, wname, p->width, rate, rate, p->b0, p->b1, p->b2, 1., p->a1, p->a2);
  }
  fflush(stdout);
  return TUL_EOF;  // the script is the result: no audio is processed
}

// Direct form I: each output comes from the current input, the last two inputs and the last two
// outputs. The history is loaded from the record and stored back, so the result does not depend on
// how the audio is split into calls.
int tli_biquad_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
                    size_t *osamp) {
  tli_biquad_t *p = tli_priv<tli_biquad_t>(effp);
  // Input and output advance together, so the smaller count limits both.
  const size_t n = *isamp < *osamp ? *isamp : *osamp;
  const double b0 = p->b0, b1 = p->b1, b2 = p->b2, a1 = p->a1, a2 = p->a2;
  double y1 = p->y1, y2 = p->y2;
  double x1 = p->x1, x2 = p->x2;
  uint64_t clips = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = ibuf[i];
    // The feedback uses the unrounded y, so rounding and clamping never enter the recursion. With
    // b0 = 1, a1 = -0.5 and the rest 0, inputs 100, 0, 0 give 100, 50, 25.
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    // The older value moves first; the other way round both would hold the newest sample.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    obuf[i] = tli_biquad_round(y, clips);
  }
  // Nothing is lost here: x1 and x2 hold only values that came from samples.
  p->x1 = (tul_sample_t)x1;
  p->x2 = (tul_sample_t)x2;
  p->y1 = y1;
  p->y2 = y2;
  effp->clips += clips;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// biquad: the six coefficients given directly.

namespace {

int biquad_getopts(tul_effect_t *effp, int argc, char **argv) {
  tli_biquad_t *p = tli_priv<tli_biquad_t>(effp);
  // The order of the command line: all of b, then all of a.
  double *const d[] = {&p->b0, &p->b1, &p->b2, &p->a0, &p->a1, &p->a2};
  char dummy;
  --argc, ++argv;
  if (argc != 6) return tli_usage(effp);
  // Each argument must be a finite number and nothing else: "1.5x" converts two items and is
  // refused.
  for (int i = 0; i < 6; ++i)
    if (sscanf(argv[i], "%lf%c", d[i], &dummy) != 1 || !std::isfinite(*d[i]))
      return tli_usage(effp);
  // The normaliser divides by a0.
  if (p->a0 == 0) return tli_usage(effp);
  p->filter_kind = tli_filter_biquad;
  return TUL_SUCCESS;
}

}  // namespace

// The coefficients need no design, so the core's start is used directly. The record owns no
// memory, hence no stop or kill.
const tul_effect_handler_t *tli_biquad_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "biquad",
      .usage = "b0 b1 b2 a0 a1 a2",
      .flags = TUL_EFFECT_PLOTS,
      .getopts = biquad_getopts,
      .start = tli_biquad_start,
      .flow = tli_biquad_flow,
      .priv_size = tli_priv_size<tli_biquad_t>(),
  };
  return &handler;
}
