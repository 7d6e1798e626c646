// What compand and mcompand share: the transfer function (points text parsed into straight
// segments joined by quadratic knees, evaluated as a gain, shown and plotted), the level
// followers with their attack and decay, and the compander step that applies the gain.
#pragma once

#include "tul_i.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

// One segment of the transfer function, in natural-log units: from input level x on, the gain
// is exp(y + d (a d + b)) with d the distance from x. Points have a = 0 (straight lines); the
// odd segments between them are the knees.
struct compandt_segment_t {
  double x, y, a, b;
};

struct compandt_curve_t {
  compandt_segment_t *segments;  // from tli_calloc; count entries
  size_t count;
  size_t search_end;  // the first segment from 2 on at level 1 (x = 0): no search goes past it
  double floor_in;   // linear level at or below which the gain is floor_out
  double floor_out;
  double post_gain_dB;
  double knee_dB;
};
TLI_PLAIN_PRIV(compandt_curve_t);

// Parses "[knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2}" (dB values may be "-inf") and the
// optional post-processing gain text (null: none) into t, which holds no segments yet. A
// failure is reported with the effect's name and gives false.
bool tli_compandt_parse(tul_effect_t *effp, compandt_curve_t *t, const char *points,
                        const char *gain);

// Shows the segments at debug level. With a plot mode other than off it prints the curve's
// script to standard output and gives false: the effect then fails its start so that no audio
// is processed. Gives true (go on) with plotting off.
bool tli_compandt_show(tul_effect_t *effp, const compandt_curve_t *t, tul_plot_t plot);

// The same for several curves in one script (one per band), under the given title.
bool tli_compandt_show_curves(tul_effect_t *effp, const compandt_curve_t *const *curves,
                              size_t n, tul_plot_t plot, const char *title);

void tli_compandt_kill(compandt_curve_t *t);

// The comma-separated items of a text, empty ones included.
std::vector<std::string> tli_compandt_items(const char *text);

// The gains at n linear levels (0 .. 1; larger levels count as 1), in place. Two levels at a
// time, with a logarithm and an exponential of the curve's own, both accurate to a few units
// in the last place, so that a level exactly at a point gets that point's gain.
void tli_compandt_gains(const compandt_curve_t *t, double *levels, size_t n);

// e^x as tli_compandt_gains computes it.
double tli_compandt_exp(double x);

// The gain at one linear level, as tli_compandt_gains gives it.
inline double tli_compandt_gain(const compandt_curve_t *t, double level) {
  double v[1] = {level};
  tli_compandt_gains(t, v, 1);
  return v[0];
}

// ---------------------------------------------------------------------------
// Level followers: one per attack/decay pair.

struct compandt_follower_t {
  double attack_time, decay_time;  // seconds, as given
  double attack, decay;            // per-sample smoothing coefficients, set at start
  double initial_volume;           // linear
  double volume;                   // the level followed, linear
};
TLI_PLAIN_PRIV(compandt_follower_t);

// Coefficients for the rate and the followed level back to its initial value.
void tli_compandt_prepare(compandt_follower_t *f, size_t n, double rate);

// Refuses pair counts the followers cannot serve: one pair serves every channel (driven by the
// loudest), otherwise every channel needs its own.
bool tli_compandt_check_pairs(tul_effect_t *effp, size_t pairs, unsigned channels);

inline void tli_compandt_follow(compandt_follower_t *f, double level) {
  const double delta = level - f->volume;
  f->volume += delta * (delta > 0 ? f->attack : f->decay);
}

// Feeds one frame to the followers; levels are |sample| / full_scale (passed as its
// reciprocal).
inline void tli_compandt_detect(compandt_follower_t *f, size_t pairs, const tul_sample_t *frame,
                                unsigned channels, double per_full_scale) {
  if (pairs == 1 && channels > 1) {
    double peak = 0;
    for (unsigned c = 0; c < channels; ++c) {
      const double a = std::fabs((double)frame[c]);
      peak = a > peak ? a : peak;
    }
    tli_compandt_follow(f, peak * per_full_scale);
  } else {
    for (unsigned c = 0; c < channels; ++c)
      tli_compandt_follow(&f[c], std::fabs((double)frame[c]) * per_full_scale);
  }
}

// A sample times its gain, clamped to the sample range with the clip counted, truncated
// toward zero. Without branches: the sign of audio is unpredictable.
inline tul_sample_t tli_compandt_scale(tul_sample_t s, double gain, uint64_t &clips) {
  const double d = s * gain;
  clips += (d < TUL_SAMPLE_MIN) | (d > TUL_SAMPLE_MAX);
  double c = d < TUL_SAMPLE_MIN ? TUL_SAMPLE_MIN : d;
  c = c > TUL_SAMPLE_MAX ? TUL_SAMPLE_MAX : c;
  return d == d ? (tul_sample_t)c : 0;  // not a number: silence times an infinite gain
}

// Feeds `frames` frames to the followers and writes the level followed after each: one per
// frame when one pair serves several channels, else one per sample (channel c follows pair c).
// Gives the number of levels per frame. Levels are |sample| * per_full_scale.
unsigned tli_compandt_follow(compandt_follower_t *f, size_t pairs, unsigned channels,
                             const tul_sample_t *in, size_t frames, double per_full_scale,
                             double *levels);

// Companders `frames` frames of `channels` channels from in to out (which may be the same
// buffer), without look-ahead; levels are |sample| / full_scale.
void tli_compandt_apply(const compandt_curve_t *t, compandt_follower_t *f, size_t pairs,
                        unsigned channels, const tul_sample_t *in, tul_sample_t *out,
                        size_t frames, double full_scale, uint64_t *clips);
