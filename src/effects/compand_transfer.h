// What compand and mcompand share: the transfer function (points text parsed into straight
// segments joined by quadratic knees, evaluated as a gain, shown and plotted), the level
// followers with their attack and decay, and the compander step that applies the gain.
#pragma once

#include "tul_i.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// One segment of the transfer function, in natural-log units: from input level x on, the gain
// is exp(y + d (a d + b)) with d the distance from x. Points have a = 0 (straight lines); the
// odd segments between them are the knees.
struct compandt_segment_t {
  double x, y, a, b;
};

// A stretch of linear levels from w0 on on which the gain is a quadratic in (level - w0):
// below vb (where the curve passes from one segment to the next) the quadratic of index 0,
// from vb on that of index 1. One cache line.
struct compandt_piece_t {
  double w0, vb;
  double c0[2], c1[2], c2[2];  // constant, linear and square terms
};

// The gain as a function of the linear level, in pieces: a level's exponent and top mantissa
// bits pick a directory entry (tli_compandt_top_bits bits per octave), which gives the first of its
// pieces and how many further bits pick one of them: the pieces are as short as the curve's
// bends need, so that the gain is everywhere within a tenth of a millionth of the curve's own.
constexpr unsigned tli_compandt_top_bits = 4;

struct compandt_table_t {
  uint64_t *dir;  // per directory entry: its first piece | (the shift that picks a piece << 32)
  compandt_piece_t *pieces;
  size_t ndir, npieces;
  uint64_t base;      // the lowest level's bits >> (52 - tli_compandt_top_bits)
  double lowest;      // the lowest level in the table (at or below the floor); 1 is the highest
  double max_error;   // the largest relative error found at the levels sampled while building
};

struct compandt_curve_t {
  compandt_segment_t *segments;  // from tli_calloc; count entries
  size_t count;
  size_t search_end;  // the first segment from 2 on at level 1 (x = 0): no search goes past it
  double floor_in;   // linear level at or below which the gain is floor_out
  double floor_out;
  double post_gain_dB;
  double knee_dB;
  compandt_table_t table;  // the gains in pieces, from start (no pieces: computed from the curve)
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

// The gains at n linear levels (0 .. 1; larger levels count as 1), in place, from the curve
// itself: two levels at a time, with a logarithm and an exponential of the curve's own, both
// accurate to a few units in the last place, so that a level exactly at a point gets that
// point's gain.
void tli_compandt_exact_gains(const compandt_curve_t *t, double *levels, size_t n);

// e^x as tli_compandt_exact_gains computes it.
double tli_compandt_exp(double x);

// Builds the curve's gain table (at start). A curve whose table would be too large (extreme
// slopes, a floor below 2^-256) keeps computing its gains; both are reported at debug level.
void tli_compandt_build_table(tul_effect_t *effp, compandt_curve_t *t);
void tli_compandt_free_table(compandt_curve_t *t);

// A level within the table's range: between its lowest level and 1.
inline double tli_compandt_table_level(const compandt_table_t &tab, double level) {
  const double v = level > tab.lowest ? level : tab.lowest;
  return v < 1 ? v : 1;
}

// The piece of a level within the table's range, and the level where the piece ends.
inline const compandt_piece_t &tli_compandt_piece(const compandt_table_t &tab, double v,
                                                  double *end) {
  constexpr unsigned kTopShift = 52 - tli_compandt_top_bits;
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  const uint64_t d = tab.dir[(bits >> kTopShift) - tab.base];
  const unsigned shift = (unsigned)(d >> 32);
  const compandt_piece_t &p =
      tab.pieces[(uint32_t)d + ((bits & ((uint64_t{1} << kTopShift) - 1)) >> shift)];
  memcpy(&bits, &p.w0, sizeof bits);
  bits += uint64_t{1} << shift;
  memcpy(end, &bits, sizeof bits);
  return p;
}

inline double tli_compandt_piece_gain(const compandt_piece_t &p, double v) {
  const unsigned r = v >= p.vb;
  const double t = v - p.w0;
  return p.c0[r] + t * (p.c1[r] + t * p.c2[r]);
}

// The gain at a linear level from the table.
inline double tli_compandt_table_gain(const compandt_table_t &tab, double level) {
  const double v = tli_compandt_table_level(tab, level);
  double end;
  return tli_compandt_piece_gain(tli_compandt_piece(tab, v, &end), v);
}

// The gains at n linear levels, in place: from the table when there is one, else as
// tli_compandt_exact_gains.
void tli_compandt_gains(const compandt_curve_t *t, double *levels, size_t n);

// The gain at one linear level, as tli_compandt_gains gives it.
inline double tli_compandt_gain(const compandt_curve_t *t, double level) {
  if (t->table.pieces) return tli_compandt_table_gain(t->table, level);
  double v[1] = {level};
  tli_compandt_exact_gains(t, v, 1);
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
