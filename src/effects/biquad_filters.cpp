// The designed members of the biquad family: high-pass, low-pass, band-pass, band-reject and
// all-pass filters, shelving and peaking equalisers, the band resonator, CD de-emphasis and
// RIAA playback equalisation. Each has its own argument rules; they share one design start
// that computes the coefficients, and the core in biquad_core.cpp for everything else.
// Most designs are the usual bilinear-transform second-order sections, pre-warped at fc.
#define TUL_MODULE "biquad"
#include "biquad.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

namespace {

// Poles and zeros of the RIAA playback curve at the supported rates.
struct riaa_row {
  // The zeros z1, z2 and poles p1, p2 are real numbers in the z plane.
  double rate, z1, z2, p1, p2;
};
// Every pole lies below 1 in magnitude, which keeps the recursion stable.
constexpr riaa_row riaa_table[] = {
    {44100, -0.2014898, 0.923382, 0.7083149, 0.9924091},
    {48000, -0.1766069, 0.932159, 0.7396325, 0.993133},
    {88200, -0.1168735, 0.9648312, 0.8590646, 0.9964002},
    {96000, -0.1141486, 0.9676817, 0.8699137, 0.9966946},
};

// |H(e^jw)| of a normalised second-order section.
double magnitude(const tli_biquad_t *p, double w) {
  // Despite their names these are the powers -1 and -2 of z on the unit circle. The denominator
  // starts at 1, so a0 must be 1 before this is called.
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  return std::abs((p->b0 + p->b1 * z1 + p->b2 * z2) / (1.0 + p->a1 * z1 + p->a2 * z2));
}

// Multiplies the roots out into coefficients, scales them, and hands back the gain at 0 Hz as the
// headroom. At 44100 Hz, b1 = -(-0.2014898 + 0.923382) = -0.7218922 and a1 = -(0.7083149 +
// 0.9924091) = -1.700724.
int design_riaa(tul_effect_t *effp, tli_biquad_t *p, double rate, double *headroom) {
  const riaa_row *row = nullptr;
  // The rate must match exactly, since the roots hold for one rate only.
  for (const riaa_row &r : riaa_table)
    if (r.rate == rate) row = &r;
  if (!row) {
    tli_effect_fail(effp, "Sample rate must be 44.1k, 48k, 88.2k, or 96k");
    return TUL_EOF;
  }
  p->b0 = 1;
  p->b1 = -(row->z1 + row->z2);
  p->b2 = row->z1 * row->z2;
  p->a0 = 1;
  p->a1 = -(row->p1 + row->p2);
  p->a2 = row->p1 * row->p2;
  // Unity gain at 1 kHz, the curve's reference frequency.
  const double g = magnitude(p, 2 * M_PI * 1000 / rate);
  // Scaling b alone scales the whole response and leaves the poles where they are.
  p->b0 /= g;
  p->b1 /= g;
  p->b2 /= g;
  *headroom = (p->b0 + p->b1 + p->b2) / (1 + p->a1 + p->a2);
  tli_effect_debug(effp, "gain=%f", 20 * std::log10(*headroom));
  return TUL_SUCCESS;
}

// Turns the parsed record into coefficients: settles the parameters, derives w0 and alpha, fills
// in b and a by kind, then lets the core normalise them. A shelf or peak of 0 dB returns early as
// a no-op.
int start(tul_effect_t *effp) {
  tli_biquad_t *p = tli_priv<tli_biquad_t>(effp);
  const double rate = effp->in_signal.rate;
  // A local copy, because de-emphasis continues below as a high shelf while the record keeps its
  // own kind.
  int kind = p->filter_kind;

  if (kind == tli_filter_deemph) {  // a fixed high shelf
    if (rate == 44100) {
      p->gain = -9.477, p->fc = 5283, p->width = 0.4845;
    } else if (rate == 48000) {
      p->gain = -9.62, p->fc = 5356, p->width = 0.479;
    } else {
      tli_effect_fail(effp, "sample rate must be 44100 (audio-CD) or 48000 (DAT)");
      return TUL_EOF;
    }
    // The widths above are slopes, so alpha must take the slope formula.
    p->width_unit = tli_width_slope;
    kind = tli_filter_highshelf;
  }

  // A is the square root of the linear gain, because the shelf and peak designs reach A * A: for
  // 20 dB, A is 3.162 and the gain 10.
  const double A = std::exp(p->gain / 40 * M_LN10);
  // Only a boost needs headroom: +6 dB gives about 1.995, while a cut gives 1.
  double headroom = std::exp(std::max(p->gain, 0.) / 20 * M_LN10);
  // The corner in radians per sample: 1000 Hz at 48000 Hz gives 0.1309.
  const double w0 = 2 * M_PI * p->fc / rate;
  // At half the rate and above the poles reach the unit circle: the filter would diverge.
  if (!(w0 < M_PI)) {
    tli_effect_fail(effp, "frequency must be less than half the sample-rate (Nyquist rate)");
    return TUL_EOF;
  }

  // The first-order and band designs set only some coefficients and rely on these values for the
  // rest.
  p->b0 = p->b1 = p->b2 = 0;
  p->a0 = 1;
  p->a1 = p->a2 = 0;

  const double c = std::cos(w0), s = std::sin(w0);
  double alpha = 0;
  // A width of 0 leaves alpha at 0 instead of dividing by it.
  if (p->width != 0) switch (p->width_unit) {
      // At slope 1 the gain drops out: alpha is s / 2 * sqrt(2), the same as a Q of 0.707.
      case tli_width_slope: alpha = s / 2 * std::sqrt((1 / p->width - 1) * (A + 1 / A) + 2); break;
      case tli_width_q: alpha = s / (2 * p->width); break;
      // The factor w0 / s makes up for the frequency warping of the bilinear transform.
      case tli_width_octave: alpha = s * std::sinh(M_LN2 / 2 * p->width * w0 / s); break;
      case tli_width_bw_hz: alpha = std::tan(M_PI * p->width / rate); break;
      case tli_width_hz:
      // Q is fc / width: 500 Hz around 1000 Hz gives Q = 2 and alpha = s / 4.
      default: alpha = s / (2 * p->fc / p->width); break;
    }
  // e is the pole of the one-pole designs; sqA serves the shelves.
  const double e = std::exp(-w0), sqA = std::sqrt(A);

  switch (kind) {
    case tli_filter_lowpass2:
    case tli_filter_highpass2: {
      const tli_biquad_coefs_t k = kind == tli_filter_lowpass2 ? tli_biquad_lowpass2(w0, alpha)
                                                              : tli_biquad_highpass2(w0, alpha);
      p->b0 = k.b0, p->b1 = k.b1, p->b2 = k.b2;
      p->a0 = k.a0, p->a1 = k.a1, p->a2 = k.a2;
      break;
    }
    case tli_filter_bandpass_skirt:  // constant skirt gain: the peak gain is Q
      // The gain at fc is b0 / alpha, here (s / 2) / (s / (2 Q)) = Q.
      p->b0 = s / 2, p->b1 = 0, p->b2 = -s / 2;
      p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
      break;
    case tli_filter_bandpass_peak:  // constant 0 dB peak gain
      p->b0 = alpha, p->b1 = 0, p->b2 = -alpha;
      p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
      break;
    case tli_filter_bandreject:
      // These zeros lie on the unit circle at fc, so that frequency is cancelled completely; at 0
      // Hz the gain is 1.
      p->b0 = 1, p->b1 = -2 * c, p->b2 = 1;
      p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
      break;
    case tli_filter_allpass2:
      // b is a in reverse order, which makes the gain 1 at every frequency and changes only the
      // phase.
      p->b0 = 1 - alpha, p->b1 = -2 * c, p->b2 = 1 + alpha;
      p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
      break;
    case tli_filter_peaking:
      // At 0 dB b would equal a and the output the input. Returning here also skips the headroom
      // and any plot.
      if (A == 1) return TUL_EFFECT_NO_OP;
      // At fc the gain is (alpha * A) / (alpha / A) = A * A, the gain asked for.
      p->b0 = 1 + alpha * A, p->b1 = -2 * c, p->b2 = 1 - alpha * A;
      p->a0 = 1 + alpha / A, p->a1 = -2 * c, p->a2 = 1 - alpha / A;
      break;
    case tli_filter_lowshelf:
      if (A == 1) return TUL_EFFECT_NO_OP;
      // The gain is A * A at 0 Hz and falls to 1 at half the rate.
      p->b0 = A * ((A + 1) - (A - 1) * c + 2 * sqA * alpha);
      p->b1 = 2 * A * ((A - 1) - (A + 1) * c);
      p->b2 = A * ((A + 1) - (A - 1) * c - 2 * sqA * alpha);
      p->a0 = (A + 1) + (A - 1) * c + 2 * sqA * alpha;
      p->a1 = -2 * ((A - 1) + (A + 1) * c);
      p->a2 = (A + 1) + (A - 1) * c - 2 * sqA * alpha;
      break;
    case tli_filter_highshelf:
      if (A == 1) return TUL_EFFECT_NO_OP;
      // The low shelf with the sign of the cosine terms turned: gain 1 at 0 Hz and A * A at half
      // the rate.
      p->b0 = A * ((A + 1) + (A - 1) * c + 2 * sqA * alpha);
      p->b1 = -2 * A * ((A - 1) + (A + 1) * c);
      p->b2 = A * ((A + 1) + (A - 1) * c - 2 * sqA * alpha);
      p->a0 = (A + 1) - (A - 1) * c + 2 * sqA * alpha;
      p->a1 = 2 * ((A - 1) - (A + 1) * c);
      p->a2 = (A + 1) - (A - 1) * c - 2 * sqA * alpha;
      break;
    case tli_filter_lowpass1:
      // y = (1 - e) x + e y1, with gain 1 at 0 Hz.
      p->b0 = 1 - e;
      p->a1 = -e;
      break;
    case tli_filter_highpass1:
      // b0 and b1 cancel at 0 Hz, and the factor (1 + e) / 2 makes the gain 1 at half the rate.
      p->b0 = (1 + e) / 2, p->b1 = -(1 + e) / 2;
      p->a1 = -e;
      break;
    case tli_filter_allpass1:
      // Again a reversed, here with its sign changed, so the gain stays 1.
      p->b0 = e, p->b1 = -1;
      p->a1 = -e;
      break;
    case tli_filter_allpass_sin:
      // The second-order all-pass with alpha = s, that is Q = 0.5, which is why it takes no width.
      p->b0 = 1 - s, p->b1 = -2 * c, p->b2 = 1 + s;
      p->a0 = 1 + s, p->a1 = -2 * c, p->a2 = 1 - s;
      break;
    case tli_filter_band:
    case tli_filter_band_noise: {
      // An omitted width becomes half the centre frequency, stored in the record so that a plot
      // title shows it.
      if (p->width == 0) p->width = p->fc / 2;
      double bw = p->width;  // Hz
      // This design needs its bandwidth in Hz. One octave around 1000 Hz gives 1000 * (2 - 1) /
      // sqrt(2), about 707 Hz.
      if (p->width_unit == tli_width_q)
        bw = p->fc / p->width;
      else if (p->width_unit == tli_width_octave)
        bw = p->fc * (std::exp2(p->width) - 1) * std::exp2(-p->width / 2);
      // a2 is the squared radius of the pole pair: the narrower the band, the closer to 1 and the
      // longer the ringing. 441 Hz at 44100 Hz gives about 0.939.
      p->a2 = std::exp(-2 * M_PI * bw / rate);
      p->a1 = -4 * p->a2 / (1 + p->a2) * std::cos(2 * M_PI * p->fc / rate);
      p->b0 = std::sqrt(1 - p->a1 * p->a1 / (4 * p->a2)) * (1 - p->a2);
      if (kind == tli_filter_band_noise) {
        // m rescales b0 so that white noise leaves with the power it came in with. The same factor
        // becomes the headroom.
        const double m =
            std::sqrt(((1 + p->a2) * (1 + p->a2) - p->a1 * p->a1) * (1 - p->a2) / (1 + p->a2)) /
            p->b0;
        p->b0 *= m;
        headroom = m;
      }
      break;
    }
    case tli_filter_riaa:
      if (design_riaa(effp, p, rate, &headroom) != TUL_SUCCESS) return TUL_EOF;
      break;
    default: break;
  }
  // A gain no double can scale leaves no filter: the gain is what to change, not the width.
  const bool finite = std::isfinite(headroom) && std::isfinite(p->b0) && std::isfinite(p->b1) &&
                      std::isfinite(p->b2) && std::isfinite(p->a0) && std::isfinite(p->a1) &&
                      std::isfinite(p->a2) && p->a0 != 0;
  // When the gain is 0 the failure is left to tli_biquad_start, whose message blames the width.
  if (!finite && p->gain != 0) {
    tli_effect_fail(effp, "gain %g dB is too large: the filter's coefficients are not finite numbers",
                    p->gain);
    return TUL_EOF;
  }
  // Passes the boost on through the shared multiplier when there is one: a headroom of 2 halves
  // it.
  if (effp->in_signal.mult) *effp->in_signal.mult /= headroom;
  // Must come last, since it divides the finished coefficients by a0.
  return tli_biquad_start(effp);
}

// The option word, when one is recognised: only as the first argument, by exact comparison.
bool take_option(int *argc, char ***argv, const char *word) {
  // The count is tested first, so an empty list is not read. Dropping the word from both count and
  // list keeps the later 1-based positions right.
  if (*argc && strcmp(**argv, word) == 0) {
    --*argc, ++*argv;
    return true;
  }
  return false;
}

// The default Q goes in before parsing, which keeps it when no width is given. The one-pole form
// takes a frequency alone.
int hilo_getopts(tul_effect_t *effp, int argc, char **argv, tli_filter_t kind1,
                 tli_filter_t kind2) {
  tli_biquad_t *p = tli_priv<tli_biquad_t>(effp);
  --argc, ++argv;
  p->width = TLI_BIQUAD_DEFAULT_Q;
  p->width_unit = tli_width_q;
  if (take_option(&argc, &argv, "-1"))
    return tli_biquad_getopts(effp, argc, argv, 1, 1, 1, 0, 0, "", kind1);
  // The result is not needed, as second order is the default; the word only has to be removed
  // before the frequency is parsed.
  take_option(&argc, &argv, "-2");
  return tli_biquad_getopts(effp, argc, argv, 1, 2, 1, 2, 0, "qohk", kind2);
}

int highpass_getopts(tul_effect_t *effp, int argc, char **argv) {
  return hilo_getopts(effp, argc, argv, tli_filter_highpass1, tli_filter_highpass2);
}

int lowpass_getopts(tul_effect_t *effp, int argc, char **argv) {
  return hilo_getopts(effp, argc, argv, tli_filter_lowpass1, tli_filter_lowpass2);
}

int bandpass_getopts(tul_effect_t *effp, int argc, char **argv) {
  --argc, ++argv;
  // The option has to be taken before the parser counts its two arguments.
  const tli_filter_t kind =
      take_option(&argc, &argv, "-c") ? tli_filter_bandpass_skirt : tli_filter_bandpass_peak;
  return tli_biquad_getopts(effp, argc, argv, 2, 2, 1, 2, 0, "hkqob", kind);
}

int bandreject_getopts(tul_effect_t *effp, int argc, char **argv) {
  return tli_biquad_getopts(effp, argc - 1, argv + 1, 2, 2, 1, 2, 0, "hkqob",
                            tli_filter_bandreject);
}

// Both option forms have a fixed shape and accept only a frequency; the plain form requires a
// width as well.
int allpass_getopts(tul_effect_t *effp, int argc, char **argv) {
  --argc, ++argv;
  if (take_option(&argc, &argv, "-1"))
    return tli_biquad_getopts(effp, argc, argv, 1, 1, 1, 0, 0, "hkqo", tli_filter_allpass1);
  if (take_option(&argc, &argv, "-2"))
    return tli_biquad_getopts(effp, argc, argv, 1, 1, 1, 0, 0, "hkqo", tli_filter_allpass_sin);
  return tli_biquad_getopts(effp, argc, argv, 2, 2, 1, 2, 0, "hkqo", tli_filter_allpass2);
}

// The gain comes first and is required, then frequency and width. A bare width is a slope: "bass
// 3" means 3 dB at 100 Hz with slope 0.5.
int shelf_getopts(tul_effect_t *effp, int argc, char **argv, double fc, tli_filter_t kind) {
  tli_biquad_t *p = tli_priv<tli_biquad_t>(effp);
  p->fc = fc;
  p->width = 0.5;
  p->width_unit = tli_width_slope;
  return tli_biquad_getopts(effp, argc - 1, argv + 1, 1, 3, 2, 3, 1, "shkqo", kind);
}

int bass_getopts(tul_effect_t *effp, int argc, char **argv) {
  return shelf_getopts(effp, argc, argv, 100, tli_filter_lowshelf);
}

int treble_getopts(tul_effect_t *effp, int argc, char **argv) {
  return shelf_getopts(effp, argc, argv, 3000, tli_filter_highshelf);
}

int equalizer_getopts(tul_effect_t *effp, int argc, char **argv) {
  // The gain is the third argument here, and a bare width is a Q.
  return tli_biquad_getopts(effp, argc - 1, argv + 1, 3, 3, 1, 2, 3, "qohk", tli_filter_peaking);
}

int band_getopts(tul_effect_t *effp, int argc, char **argv) {
  --argc, ++argv;
  const tli_filter_t kind =
      take_option(&argc, &argv, "-n") ? tli_filter_band_noise : tli_filter_band;
  return tli_biquad_getopts(effp, argc, argv, 1, 2, 1, 2, 0, "hkqo", kind);
}

// Takes no arguments: gain, corner and slope depend on the sample rate, which start looks at.
int deemph_getopts(tul_effect_t *effp, int argc, char **argv) {
  return tli_biquad_getopts(effp, argc - 1, argv + 1, 0, 0, 0, 0, 0, "s", tli_filter_deemph);
}

int riaa_getopts(tul_effect_t *effp, int argc, char **argv) {
  return tli_biquad_getopts(effp, argc - 1, argv + 1, 0, 0, 0, 0, 0, "", tli_filter_riaa);
}

// The designed effects differ only in name, usage and parser. The parser stores the filter kind in
// the record, and the common start branches on it.
constexpr tul_effect_handler_t make_handler(const char *name, const char *usage,
                                            int (*getopts)(tul_effect_t *, int, char **)) {
  return {
      .name = name,
      .usage = usage,
      .flags = TUL_EFFECT_PLOTS,
      .getopts = getopts,
      .start = start,
      .flow = tli_biquad_flow,
      .priv_size = tli_priv_size<tli_biquad_t>(),
  };
}

}  // namespace

// The b terms sum to 2 (1 - c), as do the a terms, so the gain at 0 Hz is 1; at half the rate the
// b terms cancel.
tli_biquad_coefs_t tli_biquad_lowpass2(double w0, double alpha) {
  const double c = std::cos(w0);
  return {(1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha};
}

// The mirror image of the low-pass: the b terms cancel at 0 Hz and the gain is 1 at half the rate.
tli_biquad_coefs_t tli_biquad_highpass2(double w0, double alpha) {
  const double c = std::cos(w0);
  return {(1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha};
}

// The name is used three times: in the public function, as the handler's text, and to pick the
// parser, so a matching name_getopts must already be defined above.
#define BIQUAD_EFFECT(name, usage)                                                          \
  const tul_effect_handler_t *tli_##name##_effect_fn(void) {                                \
    static const tul_effect_handler_t handler = make_handler(#name, usage, name##_getopts); \
    return &handler;                                                                        \
  }

// Effects that take no arguments pass a null usage.
BIQUAD_EFFECT(highpass, "[-1|-2] frequency [width[q|o|h|k](0.707q)]")
BIQUAD_EFFECT(lowpass, "[-1|-2] frequency [width[q|o|h|k]](0.707q)")
BIQUAD_EFFECT(bandpass, "[-c] frequency width[h|k|q|o]")
BIQUAD_EFFECT(bandreject, "frequency width[h|k|q|o]")
BIQUAD_EFFECT(allpass, "frequency width[h|k|q|o]")
BIQUAD_EFFECT(bass, "gain [frequency(100) [width[s|h|k|q|o]](0.5s)]")
BIQUAD_EFFECT(treble, "gain [frequency(3000) [width[s|h|k|q|o]](0.5s)]")
BIQUAD_EFFECT(equalizer, "frequency width[q|o|h|k] gain")
BIQUAD_EFFECT(band, "[-n] center [width[h|k|q|o]]")
BIQUAD_EFFECT(deemph, nullptr)
BIQUAD_EFFECT(riaa, nullptr)
