// The biquad filter family's shared core: one private record, one argument parser, the
// coefficient normaliser with its response plots, and one filtering loop. The effects in
// biquad_filters.cpp add their own argument rules and coefficient designs.
#pragma once

#include "tul_i.h"

#include <cmath>

// Width units, indexed by their letter in "hkboqs".
typedef enum {
  tli_width_hz,      // 'h'
  tli_width_khz,     // 'k', converted to Hz while parsing
  tli_width_bw_hz,   // 'b', Hz without pre-warping
  tli_width_octave,  // 'o'
  tli_width_q,       // 'q'
  tli_width_slope    // 's'
} tli_width_t;

typedef enum {
  tli_filter_biquad,
  tli_filter_highpass1,
  tli_filter_highpass2,
  tli_filter_lowpass1,
  tli_filter_lowpass2,
  tli_filter_bandpass_skirt,
  tli_filter_bandpass_peak,
  tli_filter_bandreject,
  tli_filter_allpass1,
  tli_filter_allpass_sin,
  tli_filter_allpass2,
  tli_filter_lowshelf,
  tli_filter_highshelf,
  tli_filter_peaking,
  tli_filter_band,
  tli_filter_band_noise,
  tli_filter_deemph,
  tli_filter_riaa
} tli_filter_t;

// The default Q of the second-order high-pass and low-pass (Butterworth).
#define TLI_BIQUAD_DEFAULT_Q M_SQRT1_2

struct tli_biquad_t {
  double gain;      // dB, for shelving and peaking filters
  double fc;        // centre, corner or cut-off frequency, Hz
  double width;     // in width_unit
  int width_unit;   // tli_width_t
  int filter_kind;  // tli_filter_t
  double b0, b1, b2;
  double a0, a1, a2;    // after start b0..a2 are divided by a0 (a0 keeps its value)
  tul_sample_t x1, x2;  // the last two inputs
  double y1, y2;        // the last two outputs, unrounded
};
TLI_PLAIN_PRIV(tli_biquad_t);

// Coefficients of one second-order section, b over a, not normalised.
struct tli_biquad_coefs_t {
  double b0, b1, b2;
  double a0, a1, a2;
};

// The second-order low-pass and high-pass designs at w0 = 2 pi fc / rate, with
// alpha = sin(w0) / (2 Q).
tli_biquad_coefs_t tli_biquad_lowpass2(double w0, double alpha);
tli_biquad_coefs_t tli_biquad_highpass2(double w0, double alpha);

// A filter output rounded half away from zero to a sample, clamped to the sample range with
// the clip counted; a value that is not a number (an unstable user-given filter) clamps to the
// top and counts too. Without branches on the sign, which audio makes unpredictable.
inline tul_sample_t tli_biquad_round(double y, uint64_t &clips) {
  const double t = y + std::copysign(0.5, y);
  if (t != t) {
    ++clips;
    return TUL_SAMPLE_MAX;
  }
  clips += (t >= 2147483648.0) | (t <= -2147483649.0);
  double c = t < -2147483648.0 ? -2147483648.0 : t;
  c = c > 2147483647.0 ? 2147483647.0 : c;
  return (tul_sample_t)c;
}

// Parses the arguments after the effect name and any option word (argv[0] is the first of
// them): between min_args and max_args arguments; the frequency, width and gain at the given
// 1-based positions (0: none); width letters from allowed_units, the first being the default
// unit of a bare number. Fills the record's fc, width, width_unit, gain and filter_kind; keeps
// the values already there for arguments not given. Usage errors return TUL_EOF.
int tli_biquad_getopts(tul_effect_t *effp, int argc, char **argv, int min_args, int max_args,
                       int fc_pos, int width_pos, int gain_pos, const char *allowed_units,
                       tli_filter_t filter_kind);

// Normalises the coefficients by a0 and clears the history; prints the response script when a
// plot is requested, and then fails so that no audio is processed.
int tli_biquad_start(tul_effect_t *effp);

// Runs the filter: one input sample gives one output sample.
int tli_biquad_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
                    size_t *osamp);
