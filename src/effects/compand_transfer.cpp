// The compander's transfer function and level followers, shared by compand and mcompand.
//
// The points text gives (input, output) levels in dB; inside, each point holds its input level
// x and its gain y = output - input, both in natural-log units, so that a level's gain is found
// from its logarithm. Straight lines join the points; each corner is rounded by a quadratic
// knee of the given radius that starts on the line before the corner and ends on the line
// after it.
#define TUL_MODULE "compand"
#include "compand_transfer.h"

#include <algorithm>
#include <cstdio>

namespace {

// The level of the smallest sample step, which "-inf" stands for: -20 log10(2^31).
constexpr double kMinusInfinity_dB = -186.63859731166835;
constexpr double kLogPerDb = M_LN10 / 20;  // natural-log units per dB

// One number (with optional trailing blanks), as "%lf %c" scans it to a single item. Minus
// infinity in any spelling is the smallest sample step; a value that is not a number fails.
bool scan_level(const std::string &text, double *v) {
  char dummy;
  if (sscanf(text.c_str(), "%lf %c", v, &dummy) != 1 || std::isnan(*v)) return false;
  if (std::isinf(*v) && *v < 0) *v = kMinusInfinity_dB;
  return true;
}

// Removes point j (segment 2j) of count points, moving the later ones down.
void remove_point(compandt_segment_t *s, size_t j, size_t &count) {
  for (; j + 1 < count; ++j) s[2 * j] = s[2 * (j + 1)];
  --count;
  s[2 * count] = {};
}

// The slope of a line between two points; a vertical one (same input level) is only ever used
// at its start, where its slope does not matter.
double slope(const compandt_segment_t &from, const compandt_segment_t &to) {
  return to.x != from.x ? (to.y - from.y) / (to.x - from.x) : 0;
}

// Rounds the corners and sets the floor; the points are in natural-log units.
void make_knees(compandt_curve_t *t) {
  compandt_segment_t *s = t->segments;
  const double radius = t->knee_dB * kLogPerDb;
  size_t i = 4;
  for (; s[i - 2].x != 0; i += 2) {
    compandt_segment_t &line1 = s[i - 4], &curve = s[i - 3], &line2 = s[i - 2], &line3 = s[i];
    line1.a = 0;
    line1.b = slope(line1, line2);
    line2.a = 0;
    line2.b = slope(line2, line3);

    // The knee starts on line1 -> line2 at up to the radius before the corner ...
    double theta = std::atan2(line2.y - line1.y, line2.x - line1.x);
    double r = std::min(radius, std::hypot(line2.x - line1.x, line2.y - line1.y));
    curve.x = line2.x - r * std::cos(theta);
    curve.y = line2.y - r * std::sin(theta);
    // ... and ends on line2 -> line3 at up to the radius after it (at most half-way, leaving
    // room for the next knee).
    theta = std::atan2(line3.y - line2.y, line3.x - line2.x);
    r = std::min(radius, std::hypot(line3.x - line2.x, line3.y - line2.y) / 2);
    const double x = line2.x + r * std::cos(theta), y = line2.y + r * std::sin(theta);

    // The quadratic through the start, the centroid of start, corner and end, and the end.
    const double cx = (curve.x + line2.x + x) / 3, cy = (curve.y + line2.y + y) / 3;
    line2.x = x;
    line2.y = y;
    const double in1 = cx - curve.x, out1 = cy - curve.y;
    const double in2 = line2.x - curve.x, out2 = line2.y - curve.y;
    curve.a = (out2 / in2 - out1 / in1) / (in2 - in1);
    curve.b = out1 / in1 - curve.a * in1;
  }
  s[i - 3].x = 0;
  s[i - 3].y = s[i - 2].y;
  t->floor_in = std::exp(s[1].x);
  t->floor_out = std::exp(s[1].y);
}

void plot_levels(const compandt_curve_t *t, tul_plot_t plot) {
  for (int i = 0; i < 200; ++i) {
    const double in = -99.5 + 0.5 * i;
    const double out = in + 20 * std::log10(tli_compandt_gain(t, std::pow(10, in / 20)));
    if (plot == tul_plot_octave)
      printf("%g ", out);
    else
      printf("%g %g\n", in, out);
  }
}

}  // namespace

bool tli_compandt_parse(tul_effect_t *effp, compandt_curve_t *t, const char *points,
                        const char *gain) {
  double knee;
  char colon;
  if (sscanf(points, "%lf %c", &knee, &colon) == 2 && colon == ':') {
    if (!std::isfinite(knee)) {
      tli_effect_fail(effp, "syntax error trying to read transfer function value");
      return false;
    }
    points = strchr(points, ':') + 1;
  } else {
    knee = 0;
  }
  t->knee_dB = std::max(knee, 0.01);

  size_t commas = 0;
  for (const char *c = points; *c; ++c) commas += *c == ',';
  const std::vector<std::string> items = tli_compandt_items(points);
  // Point k lives in segment 2(k + 1); room for the points, the one that may be added at
  // 0 dB, the tail before the first point and the knees between them.
  t->count = (commas & ~(size_t)1) + 5;
  t->segments = static_cast<compandt_segment_t *>(tli_calloc(t->count, sizeof *t->segments));
  compandt_segment_t *s = t->segments;

  // With an even number of commas the first point gives only its input level.
  size_t points_read = 0, item = 0;
  while (item < items.size()) {
    double level[2];
    const int values = points_read == 0 && commas % 2 == 0 ? 1 : 2;
    for (int v = 0; v < values; ++v) {
      if (!scan_level(items[item++], &level[v])) {
        tli_effect_fail(effp, "syntax error trying to read transfer function value");
        return false;
      }
      if (level[v] > 0) {
        tli_effect_fail(effp,
                        "transfer function values are relative to maximum volume so can't exceed 0dB");
        return false;
      }
    }
    if (values == 1) level[1] = level[0];
    compandt_segment_t &p = s[2 * (points_read + 1)];
    if (points_read && level[0] < s[2 * points_read].x) {
      tli_effect_fail(effp, "transfer function input values must be strictly increasing");
      return false;
    }
    p.x = level[0];
    p.y = level[1] - level[0];
    ++points_read;
  }
  if (!points_read || s[2 * points_read].x != 0) {
    s[2 * (points_read + 1)] = {};  // a point at 0 dB, unchanged
    ++points_read;
  }

  if (gain) {
    char dummy;
    if (sscanf(gain, "%lf %c", &t->post_gain_dB, &dummy) != 1 || !std::isfinite(t->post_gain_dB)) {
      tli_effect_fail(effp, "syntax error trying to read post-processing gain value");
      return false;
    }
  }

  // The tail before the first point keeps its gain.
  s[0].x = s[2].x - 2 * t->knee_dB;
  s[0].y = s[2].y;

  // Points on one line with their neighbours would make knees of zero curvature: drop them.
  size_t count = points_read + 1;  // the tail is point 0
  for (size_t i = 2; i < count;) {
    const compandt_segment_t &p0 = s[2 * (i - 2)], &p1 = s[2 * (i - 1)], &p2 = s[2 * i];
    if ((p1.y - p0.y) * (p2.x - p1.x) == (p2.y - p1.y) * (p1.x - p0.x))
      remove_point(s, i - 1, count);
    else
      ++i;
  }

  for (size_t j = 0; j < count; ++j) {
    compandt_segment_t &p = s[2 * j];
    const bool last = p.x == 0;
    p.y += t->post_gain_dB;
    p.x *= kLogPerDb;
    p.y *= kLogPerDb;
    if (last) break;
  }
  make_knees(t);
  return true;
}

bool tli_compandt_show_curves(tul_effect_t *effp, const compandt_curve_t *const *curves,
                              size_t n, tul_plot_t plot, const char *title) {
  constexpr double kDbPerLog = 20 / M_LN10;
  for (size_t k = 0; k < n; ++k) {
    const compandt_segment_t *s = curves[k]->segments;
    for (size_t i = 1; i < curves[k]->count && s[i - 1].x != 0; ++i)
      tli_effect_debug(effp, "TF: %g %g %g %g", s[i].x * kDbPerLog, s[i].y * kDbPerLog,
                       s[i].a * kDbPerLog, s[i].b * kDbPerLog);
  }
  if (plot == tul_plot_off) return true;
  const char *user = tul_get_globals()->stdout_in_use_by;
  if (user) {  // the script would be mixed into the audio
    tli_effect_fail(effp, "can't plot: standard output is in use by %s", user);
    return false;
  }
  if (plot == tul_plot_octave) {
    printf("%% GNU Octave file (may also work with MATLAB(R) )\nin=linspace(-99.5,0,200);\nout=[");
    for (size_t k = 0; k < n; ++k) {
      if (k) printf(";\n");
      plot_levels(curves[k], plot);
    }
    printf("];\nplot(in,out)\ntitle('%s')\nxlabel('Input level (dB)')\n"
           "ylabel('Output level (dB)')\ngrid on\ndisp('Hit return to continue')\npause\n",
           title);
  } else if (plot == tul_plot_gnuplot) {
    printf("# gnuplot file\nset title '%s'\nset xlabel 'Input level (dB)'\n"
           "set ylabel 'Output level (dB)'\nset grid xtics ytics\nset key off\nplot '-' with lines",
           title);
    for (size_t k = 1; k < n; ++k) printf(", '-' with lines");
    printf("\n");
    for (size_t k = 0; k < n; ++k) {
      plot_levels(curves[k], plot);
      printf("e\n");
    }
    printf("pause -1 'Hit return to continue'\n");
  } else {  // the levels as two columns, a blank line between curves
    printf("# %s\n# input level (dB), output level (dB)\n", title);
    for (size_t k = 0; k < n; ++k) {
      if (k) printf("\n");
      plot_levels(curves[k], plot);
    }
  }
  fflush(stdout);
  return false;
}

bool tli_compandt_show(tul_effect_t *effp, const compandt_curve_t *t, tul_plot_t plot) {
  return tli_compandt_show_curves(effp, &t, 1, plot, "Tul effect: compand");
}

std::vector<std::string> tli_compandt_items(const char *text) {
  std::vector<std::string> items(1);
  for (const char *c = text; *c; ++c) {
    if (*c == ',')
      items.emplace_back();
    else
      items.back() += *c;
  }
  return items;
}

void tli_compandt_kill(compandt_curve_t *t) {
  tli_free(t->segments);
  t->segments = nullptr;
  t->count = 0;
}

// ---------------------------------------------------------------------------
// Followers and the compander step

void tli_compandt_prepare(compandt_follower_t *f, size_t n, double rate) {
  // A time of at most one sample follows at once.
  auto coefficient = [rate](double t) { return t > 1 / rate ? 1 - std::exp(-1 / (rate * t)) : 1; };
  for (size_t i = 0; i < n; ++i) {
    f[i].attack = coefficient(f[i].attack_time);
    f[i].decay = coefficient(f[i].decay_time);
    f[i].volume = f[i].initial_volume;
  }
}

bool tli_compandt_check_pairs(tul_effect_t *effp, size_t pairs, unsigned channels) {
  if (pairs == 1 || pairs >= channels) return true;
  tli_effect_fail(effp,
                  "%zu attack/decay pairs for %u channels: give one pair for all channels or one "
                  "pair per channel",
                  pairs, channels);
  return false;
}

void tli_compandt_apply(const compandt_curve_t *t, compandt_follower_t *f, size_t pairs,
                        unsigned channels, const tul_sample_t *in, tul_sample_t *out,
                        size_t frames, double full_scale, uint64_t *clips) {
  uint64_t clipped = 0;
  const double per_full_scale = 1 / full_scale;
  for (size_t i = 0; i < frames; ++i, in += channels, out += channels) {
    tli_compandt_detect(f, pairs, in, channels, per_full_scale);
    if (pairs == 1) {
      const double gain = tli_compandt_gain(t, f[0].volume);
      for (unsigned c = 0; c < channels; ++c) out[c] = tli_compandt_scale(in[c], gain, clipped);
    } else {
      for (unsigned c = 0; c < channels; ++c)
        out[c] = tli_compandt_scale(in[c], tli_compandt_gain(t, f[c].volume), clipped);
    }
  }
  *clips += clipped;
}
