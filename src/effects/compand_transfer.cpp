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
  t->search_end = 2;
  while (t->search_end + 1 < t->count && s[t->search_end].x != 0) ++t->search_end;
  t->floor_in = std::exp(s[1].x);
  t->floor_out = tli_compandt_exp(s[1].y);  // as the gains compute it
}

// ---------------------------------------------------------------------------
// Two lanes of double precision: the logarithm and the exponential of the gains, written with
// the compiler's vector types so that they compile to packed instructions on any target.

typedef double v2d __attribute__((vector_size(16)));
typedef int64_t v2i __attribute__((vector_size(16)));
typedef uint64_t v2u __attribute__((vector_size(16)));

inline v2d splat(double d) { return v2d{d, d}; }

// ln 2 in two parts; the first has its low bits zero, so that k ln2_hi is exact for any
// exponent k.
constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
// Adding this rounds a double below 2^51 in magnitude to an integer held in its low bits.
constexpr double kRound = 0x1.8p52;

// ln v for finite v > 0: v = 2^e m with m in [sqrt(1/2), sqrt(2)), and ln m = 2 atanh(f) with
// f = (m - 1) / (m + 1), |f| < 0.172, from its series to f^21 (the next term is below 1e-17).
// The polynomials are evaluated in Estrin's order: short dependency chains.
inline v2d log2d(v2d v) {
  const v2i tiny = v < 0x1p-1022;  // subnormal: scaled up first
  v = tiny ? v * 0x1p54 : v;
  const v2u bits = (v2u)v;
  v2d m = (v2d)((bits & 0x000fffffffffffffu) | 0x3ff0000000000000u);
  v2i e = (v2i)(bits >> 52) - 1023 + (tiny & -54);
  const v2i big = m > M_SQRT2;
  m = big ? m * 0.5 : m;
  e -= big;  // the mask is -1 where true
  const v2d ed = (v2d)(e + (v2i)splat(kRound)) - kRound;
  const v2d f = (m - 1) / (m + 1), s = f * f, s2 = s * s, s4 = s2 * s2;
  // r = sum of s^k / (2k + 3), k = 0 .. 9
  const v2d r = ((1. / 3 + s * (1. / 5)) + s2 * (1. / 7 + s * (1. / 9))) +
                s4 * (((1. / 11 + s * (1. / 13)) + s2 * (1. / 15 + s * (1. / 17))) +
                      s4 * (1. / 19 + s * (1. / 21)));
  const v2d f2 = f + f;
  return ed * kLn2Hi + (ed * kLn2Lo + (f2 + f2 * (s * r)));
}

// e^x: x = k ln 2 + r with |r| <= ln 2 / 2, e^r from its series to r^12 (the next term is
// below 2e-16 of the result), times 2^k. Arguments are held within +-700, where the gain
// either clips any sample or silences it anyway.
inline v2d exp2d(v2d x) {
  x = x < -700. ? splat(-700) : x;
  x = x > 700. ? splat(700) : x;
  const v2d kr = x * M_LOG2E + kRound;
  const v2d k = kr - kRound;
  const v2d r = (x - k * kLn2Hi) - k * kLn2Lo;
  const v2d r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  constexpr double c2 = 1. / 2, c3 = 1. / 6, c4 = 1. / 24, c5 = 1. / 120, c6 = 1. / 720,
                   c7 = 1. / 5040, c8 = 1. / 40320, c9 = 1. / 362880, c10 = 1. / 3628800,
                   c11 = 1. / 39916800, c12 = 1. / 479001600;
  const v2d p = ((1 + r) + r2 * (c2 + r * c3)) + r4 * ((c4 + r * c5) + r2 * (c6 + r * c7)) +
                r8 * ((c8 + r * c9) + r2 * (c10 + r * c11) + r4 * c12);
  const v2i scale = (((v2i)kr - (v2i)splat(kRound)) + 1023) << 52;
  return p * (v2d)scale;
}

}  // namespace

double tli_compandt_exp(double x) { return exp2d(splat(x))[0]; }

namespace {

void plot_levels(const compandt_curve_t *t, tul_plot_t plot) {
  for (int i = 0; i < 200; ++i) {
    const double in = -99.5 + 0.5 * i;
    double gain = std::pow(10, in / 20);
    tli_compandt_exact_gains(t, &gain, 1);
    const double out = in + 20 * std::log10(gain);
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
  tli_compandt_free_table(t);
  tli_free(t->segments);
  t->segments = nullptr;
  t->count = 0;
}

void tli_compandt_exact_gains(const compandt_curve_t *t, double *levels, size_t n) {
  const compandt_segment_t *seg = t->segments;
  const v2d floor_in = splat(t->floor_in);
  // First the exponents, then their exponentials: short loops whose iterations overlap.
  for (size_t i = 0; i < n; i += 2) {
    const bool pair = i + 1 < n;
    const v2d v = {levels[i], pair ? levels[i + 1] : levels[i]};
    // The last point lies at level 1 (x = 0): the search ends there at the latest.
    const v2i above = v > floor_in;
    const v2d l = v < 1. ? log2d(above ? v : splat(1)) : splat(0);
    // The x of the segments rise: the segment is the number of later ones that start below l.
    // At or below the floor the gain is that of segment 1's level, whose exponential is
    // floor_out.
    v2i below = {1, 1};
    for (size_t j = 2; j < t->search_end; ++j) below -= l > seg[j].x;
    const compandt_segment_t &s0 = seg[below[0]], &s1 = seg[below[1]];
    const v2d d = l - v2d{s0.x, s1.x};
    const v2d g = v2d{s0.y, s1.y} + d * (v2d{s0.a, s1.a} * d + v2d{s0.b, s1.b});
    const v2d out = above ? g : splat(seg[1].y);
    levels[i] = out[0];
    if (pair) levels[i + 1] = out[1];
  }
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const v2d g = exp2d(v2d{levels[i], levels[i + 1]});
    levels[i] = g[0], levels[i + 1] = g[1];
  }
  if (i < n) levels[i] = exp2d(splat(levels[i]))[0];
}

void tli_compandt_gains(const compandt_curve_t *t, double *levels, size_t n) {
  if (!t->table.pieces) {
    tli_compandt_exact_gains(t, levels, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) levels[i] = tli_compandt_table_gain(t->table, levels[i]);
}

// ---------------------------------------------------------------------------
// The gain table

namespace {

constexpr unsigned kTopShift = 52 - tli_compandt_top_bits;
constexpr unsigned kMaxRefine = 14;             // at most 2^14 pieces per directory entry
constexpr size_t kMaxPieces = size_t{1} << 16;  // 4 MiB
constexpr double kTolerance = 1e-7;             // relative error of a piece, 1e-6 dB
constexpr double kLowestFloor = 0x1p-256;       // a lower floor keeps the gains computed

double level_of(uint64_t bits) {
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

uint64_t bits_of(double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The levels at which the gains pass from one segment to the next, rising: the first level
// above the floor, and for each later segment below level 1 the first level whose logarithm,
// as the gains compute it, lies above the segment's start.
std::vector<double> segment_starts(const compandt_curve_t *t) {
  std::vector<double> starts = {level_of(bits_of(t->floor_in) + 1)};
  for (size_t j = 2; j < t->search_end; ++j) {
    const double x = t->segments[j].x;
    if (!(x < 0)) continue;
    auto above = [x](double v) { return log2d(splat(v))[0] > x; };
    uint64_t b = bits_of(exp2d(splat(x))[0]);
    for (int k = 0; k < 64 && !above(level_of(b)); ++k) ++b;  // a few steps at most
    for (int k = 0; k < 64 && above(level_of(b - 1)); ++k) --b;
    starts.push_back(level_of(b));
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

// The quadratic in (v - origin) through the curve's gains at a, the middle and the last level
// below `end`; at most a line or a constant where the stretch is too short for three levels.
// Gives the largest relative error at levels between the three.
struct fit_t {
  double c[3];
  double error;
};

fit_t fit(const compandt_curve_t *t, double a, double end, double origin) {
  const double b = level_of(bits_of(end) - 1), m = a + (b - a) / 2;
  double g[3] = {a, m, b};
  tli_compandt_exact_gains(t, g, 3);
  fit_t f = {{g[0], 0, 0}, 0};
  if (!(b > a)) return f;
  const double ta = a - origin, tm = m - origin, tb = b - origin;
  if (m > a && m < b) {  // Newton's form: g0 + d1 (t - ta) + c2 (t - ta) (t - tm)
    const double d1 = (g[1] - g[0]) / (tm - ta), d2 = (g[2] - g[1]) / (tb - tm);
    f.c[2] = (d2 - d1) / (tb - ta);
    f.c[1] = d1 - f.c[2] * (ta + tm);
    f.c[0] = g[0] - d1 * ta + f.c[2] * ta * tm;
  } else {
    f.c[1] = (g[2] - g[0]) / (tb - ta);
    f.c[0] = g[0] - f.c[1] * ta;
  }
  // The error of a quadratic through three points peaks near 0.211 and 0.789 of the way.
  static constexpr double kAt[] = {0.05, 0.211, 0.35, 0.65, 0.789, 0.95};
  double v[std::size(kAt)], want[std::size(kAt)];
  for (size_t i = 0; i < std::size(kAt); ++i) want[i] = v[i] = a + kAt[i] * (b - a);
  tli_compandt_exact_gains(t, want, std::size(kAt));
  for (size_t i = 0; i < std::size(kAt); ++i) {
    const double d = v[i] - origin, got = f.c[0] + d * (f.c[1] + d * f.c[2]);
    f.error = std::max(f.error, std::fabs(got / want[i] - 1));
  }
  return f;
}

// The pieces of the directory entry from level bits `from`, 2^refine of them, into `out`.
// Gives their largest error, or infinity when a piece holds more than one segment start.
double make_pieces(const compandt_curve_t *t, const std::vector<double> &starts, uint64_t from,
                   unsigned refine, compandt_piece_t *out) {
  const uint64_t step = uint64_t{1} << (kTopShift - refine);
  double error = 0;
  auto s = std::upper_bound(starts.begin(), starts.end(), level_of(from));
  for (size_t i = 0; i < (size_t{1} << refine); ++i) {
    const double w0 = level_of(from + i * step), w1 = level_of(from + (i + 1) * step);
    while (s != starts.end() && *s <= w0) ++s;
    const bool split = s != starts.end() && *s < w1;
    if (split && s + 1 != starts.end() && s[1] < w1) return INFINITY;
    const double vb = split ? *s : INFINITY;
    const fit_t left = fit(t, w0, split ? vb : w1, w0);
    const fit_t right = split ? fit(t, vb, w1, w0) : left;
    out[i] = {w0, vb, {left.c[0], right.c[0]}, {left.c[1], right.c[1]}, {left.c[2], right.c[2]}};
    error = std::max({error, left.error, right.error});
  }
  return error;
}

}  // namespace

void tli_compandt_free_table(compandt_curve_t *t) {
  tli_free(t->table.dir);
  tli_free(t->table.pieces);
  t->table = {};
}

void tli_compandt_build_table(tul_effect_t *effp, compandt_curve_t *t) {
  tli_compandt_free_table(t);
  if (!(t->floor_in >= kLowestFloor && t->floor_in < 1)) {
    tli_effect_debug(effp, "gains computed from the curve: its floor is below 2^-256");
    return;
  }
  compandt_table_t &tab = t->table;
  tab.base = bits_of(t->floor_in) >> kTopShift;
  tab.lowest = level_of(tab.base << kTopShift);
  tab.ndir = (size_t)((bits_of(1.0) >> kTopShift) - tab.base + 1);
  tab.dir = static_cast<uint64_t *>(tli_malloc(tab.ndir * sizeof *tab.dir));
  const std::vector<double> starts = segment_starts(t);
  std::vector<compandt_piece_t> pieces, trial;
  for (size_t e = 0; e < tab.ndir; ++e) {
    const uint64_t from = (tab.base + e) << kTopShift;
    unsigned refine = 0;
    for (;; ++refine) {
      trial.resize(size_t{1} << refine);
      const double error = make_pieces(t, starts, from, refine, trial.data());
      if (error <= kTolerance || refine == kMaxRefine) {
        tab.max_error = std::max(tab.max_error, error);
        break;
      }
    }
    if (pieces.size() + trial.size() > kMaxPieces || !(tab.max_error <= kTolerance)) {
      tli_effect_debug(effp, "gains computed from the curve: its table would be too large");
      tli_compandt_free_table(t);
      return;
    }
    tab.dir[e] = pieces.size() | (uint64_t)(kTopShift - refine) << 32;
    pieces.insert(pieces.end(), trial.begin(), trial.end());
  }
  tab.npieces = pieces.size();
  tab.pieces = static_cast<compandt_piece_t *>(tli_malloc(tab.npieces * sizeof *tab.pieces));
  std::copy(pieces.begin(), pieces.end(), tab.pieces);
  tli_effect_debug(effp, "gain table: %zu pieces in %zu entries, largest relative error %.3g",
                   tab.npieces, tab.ndir, tab.max_error);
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

unsigned tli_compandt_follow(compandt_follower_t *f, size_t pairs, unsigned channels,
                             const tul_sample_t *in, size_t frames, double per_full_scale,
                             double *levels) {
  if (pairs == 1 && channels > 1) {
    compandt_follower_t &one = f[0];
    double volume = one.volume;
    if (channels == 2) {  // the usual case, without the inner loop
      for (size_t i = 0; i < frames; ++i, in += 2) {
        const double a = std::fabs((double)in[0]), b = std::fabs((double)in[1]);
        const double delta = (a > b ? a : b) * per_full_scale - volume;
        volume += delta * (delta > 0 ? one.attack : one.decay);
        levels[i] = volume;
      }
      one.volume = volume;
      return 1;
    }
    for (size_t i = 0; i < frames; ++i, in += channels) {
      double peak = 0;
      for (unsigned c = 0; c < channels; ++c) {
        const double a = std::fabs((double)in[c]);
        peak = a > peak ? a : peak;
      }
      const double delta = peak * per_full_scale - volume;
      volume += delta * (delta > 0 ? one.attack : one.decay);
      levels[i] = volume;
    }
    one.volume = volume;
    return 1;
  }
  for (size_t i = 0; i < frames; ++i, in += channels, levels += channels) {
    for (unsigned c = 0; c < channels; ++c) {
      tli_compandt_follow(&f[c], std::fabs((double)in[c]) * per_full_scale);
      levels[c] = f[c].volume;
    }
  }
  return channels;
}

void tli_compandt_apply(const compandt_curve_t *t, compandt_follower_t *f, size_t pairs,
                        unsigned channels, const tul_sample_t *in, tul_sample_t *out,
                        size_t frames, double full_scale, uint64_t *clips) {
  uint64_t clipped = 0;
  const double per_full_scale = 1 / full_scale;
  // The levels of a stretch first, then their gains together, then the samples.
  constexpr size_t kLevels = 512;
  double gains[kLevels];
  const unsigned per_frame = pairs == 1 ? 1 : channels;
  const size_t stretch = per_frame <= kLevels ? kLevels / per_frame : 1;
  for (size_t i = 0; i < frames;) {
    const size_t m = std::min(stretch, frames - i);
    if (per_frame > kLevels) {  // so many channels that a frame's levels do not fit
      tli_compandt_detect(f, pairs, in, channels, per_full_scale);
      for (unsigned c = 0; c < channels; ++c)
        out[c] = tli_compandt_scale(in[c], tli_compandt_gain(t, f[c].volume), clipped);
    } else {
      tli_compandt_follow(f, pairs, channels, in, m, per_full_scale, gains);
      tli_compandt_gains(t, gains, m * per_frame);
      if (per_frame == 1) {
        for (size_t k = 0; k < m; ++k)
          for (unsigned c = 0; c < channels; ++c)
            out[k * channels + c] = tli_compandt_scale(in[k * channels + c], gains[k], clipped);
      } else {
        for (size_t k = 0; k < m * channels; ++k)
          out[k] = tli_compandt_scale(in[k], gains[k], clipped);
      }
    }
    i += m, in += m * channels, out += m * channels;
  }
  *clips += clipped;
}
