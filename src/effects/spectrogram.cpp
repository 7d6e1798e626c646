// spectrogram: passes the audio through and, at the end, writes a PNG image of the short-time
// power spectrum of every channel: time across, frequency upwards, level as colour. Unless a
// raw image is asked for, the image has a frame, ticks, time and frequency scales, a title, a
// comment and a dB colour bar, written in a built-in 5 x 12 pixel font.
//
// One instance runs per channel and computes that channel's columns; the instance of the first
// channel draws the whole image at stop from the columns of all of them.
#define TUL_MODULE "spectrogram"
#include "tul_i.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include <sys/stat.h>

#include "spectrogram_font.h"

namespace {

enum {
  window_hann, window_hamming, window_bartlett, window_rectangular, window_kaiser, window_dolph
};

const tli_enum_item window_options[] = {
    {"Hann", window_hann},     {"Hamming", window_hamming}, {"Bartlett", window_bartlett},
    {"Rectangular", window_rectangular},
    {"Kaiser", window_kaiser}, {"Dolph", window_dolph},     {nullptr, 0}};

constexpr int max_x_size = 200000;
constexpr const char *default_output = "spectrogram.png";
constexpr const char *default_comment = "Created by Tul";

// What one run may hold in image and column memory together. Beyond it the image could not be
// looked at anyway; a clear refusal beats exhausting the machine.
constexpr uint64_t memory_limit = uint64_t(1) << 31;

struct priv_t {
  // Settings, from getopts; the texts are owned by the first instance's record.
  double pixels_per_sec, window_adjust;
  int x_size0, y_size, Y_size, dB_range, gain, spectrum_points, perm;
  bool monochrome, light_background, high_colour, slack_overlap, no_axes, raw, alt_palette,
      truncate, using_stdout;
  int window_type;
  char *out_name, *title, *comment, *duration_str, *start_str;

  // Work area of this instance.
  uint64_t skip;
  int dft_size, rows, x_size, cols, cols_room;
  int64_t step_size, block_steps, block_num;
  int64_t buf_start;  // index in the channel of buf[0] (negative before the audio starts)
  int64_t audio_end;  // index in the channel after the last sample; INT64_MAX until drain
  int fill;           // samples held in buf
  int window_lo, window_hi;  // the valid region the window was made for
  double window_sum;
  bool truncated, have_window;
  double block_norm, max;
  double *buf, *dft_buf, *window, *magnitudes;
  float *dBfs;        // cols columns of rows values, column after column
  double *dft_table;  // (cos, sin) for the direct transform; the first instance's, shared
  bool owns_table;
};
TLI_PLAIN_PRIV(priv_t);

priv_t *instance(tul_effect_t *effp, size_t f) {
  return tli_priv<priv_t>(effp - effp->flow_index + f);
}

bool is_power_of_2(int n) { return n > 0 && (n & (n - 1)) == 0; }

// ---------------------------------------------------------------------------
// Options

void set_text(char **field, const char *text) {
  tli_free(*field);
  *field = tli_strdup(text);
}

bool int_option(tul_effect_t *effp, const char *arg, const char *name, double lo, double hi,
                int *value) {
  double d;
  if (!tli_parameter_in_range(effp, arg, name, lo, hi, &d)) return false;
  *value = (int)d;
  return true;
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->dB_range = 120;
  p->spectrum_points = 249;
  p->perm = 1;
  p->window_type = window_hann;
  tli_getopt_t opt;
  tli_getopt_init(argc, argv, "+S:d:x:X:y:Y:z:Z:q:p:W:w:st:c:AarmlhTo:", nullptr, 0, 1, &opt);
  for (int c; (c = tli_getopt(&opt)) != -1;) {
    const char *arg = opt.arg;
    bool ok = true;
    switch (c) {
      case 'X':
        ok = tli_parameter_in_range(effp, arg, "p->pixels_per_sec", 1, 5000, &p->pixels_per_sec);
        break;
      case 'W':
        ok = tli_parameter_in_range(effp, arg, "p->window_adjust", -10, 10, &p->window_adjust);
        break;
      case 'x': ok = int_option(effp, arg, "p->x_size0", 100, max_x_size, &p->x_size0); break;
      case 'y': ok = int_option(effp, arg, "p->y_size", 64, 1200, &p->y_size); break;
      case 'Y': ok = int_option(effp, arg, "p->Y_size", 130, 2050, &p->Y_size); break;
      case 'z': ok = int_option(effp, arg, "p->dB_range", 20, 180, &p->dB_range); break;
      case 'Z': ok = int_option(effp, arg, "p->gain", -100, 100, &p->gain); break;
      case 'q':
        ok = int_option(effp, arg, "p->spectrum_points", 0, 249, &p->spectrum_points);
        break;
      case 'p': ok = int_option(effp, arg, "p->perm", 1, 6, &p->perm); break;
      case 'w': {
        const int w = tli_enum_option(c, arg, window_options);
        ok = w != INT_MAX;
        if (ok) p->window_type = w;
        break;
      }
      case 's': p->slack_overlap = true; break;
      case 'A': p->alt_palette = true; break;
      case 'a': p->no_axes = true; break;
      case 'r': p->raw = true; break;
      case 'm': p->monochrome = true; break;
      case 'l': p->light_background = true; break;
      case 'h': p->high_colour = true; break;
      case 'T': p->truncate = true; break;
      case 't': set_text(&p->title, arg); break;
      case 'c': set_text(&p->comment, arg); break;
      case 'o': set_text(&p->out_name, arg); break;
      case 'd': {
        uint64_t samples;
        const char *end = tli_parsesamples(1e5, arg, &samples, 't');
        ok = end && !*end;
        if (ok) set_text(&p->duration_str, arg);
        break;
      }
      case 'S': {
        const char *end = tli_parseposition(0, arg, nullptr, 0, 0, '=');
        ok = end && !*end;
        if (ok) set_text(&p->start_str, arg);
        break;
      }
      default:
        if (c != '?' || !opt.opt || !strchr("SdxXyYzZqpWwtco", opt.opt))
          tli_effect_fail(effp, "invalid option `-%c'", opt.opt);
        ok = false;
        break;
    }
    if (!ok) return tli_usage(effp);
  }
  p->gain = -p->gain;
  p->spectrum_points += 2;
  --p->perm;
  if (p->alt_palette) p->spectrum_points = std::min(p->spectrum_points, 169);
  if (p->x_size0 && p->pixels_per_sec > 0 && p->duration_str) {
    tli_effect_fail(effp, "only two of -x, -X, -d may be given");
    return TUL_EOF;
  }
  if (p->y_size && p->Y_size) {
    tli_effect_fail(effp, "only one of -y, -Y may be given");
    return TUL_EOF;
  }
  if (opt.ind != argc) return tli_usage(effp);
  if (p->out_name && !strcmp(p->out_name, "-")) {
    tul_globals_t *g = tul_get_globals();
    if (g->stdout_in_use_by) {
      tli_effect_fail(effp, "stdout already in use by `%s'", g->stdout_in_use_by);
      return TUL_EOF;
    }
    g->stdout_in_use_by = effp->handler.name;
    p->using_stdout = true;
  }
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Analysis

// The window for a buffer whose samples are valid in [lo, hi): the hi - lo + 1 values from lo
// are shaped by the window function, the rest are zero, and the whole is scaled so that a
// full-scale sine filling the buffer shows at 0 dB (less in proportion as the valid part is
// shorter). Returns the sum of the window before scaling.
double make_window(priv_t *p, int lo, int hi) {
  const int n = p->dft_size, m = hi - lo;
  double *w = p->window;
  std::fill(w, w + n + 1, 0.0);
  std::fill(w + lo, w + hi + 1, 1.0);
  const double att = p->dB_range + p->gain;
  switch (p->window_type) {
    case window_hann: tli_apply_hann(w + lo, m + 1); break;
    case window_hamming: tli_apply_hamming(w + lo, m + 1); break;
    case window_bartlett: tli_apply_bartlett(w + lo, m + 1); break;
    case window_kaiser:
      tli_apply_kaiser(w + lo, m + 1, tli_kaiser_beta((p->window_adjust / 50 + 1.1) * att, .1));
      break;
    case window_dolph:
      tli_apply_dolph(w + lo, m + 1, (p->window_adjust / 50 + 1.005) * att + 6);
      break;
    default: break;
  }
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += w[i];
  const double scale = sum > 0 ? (double)m / n * m / n * 2 / sum : 0;
  for (int i = 0; i <= n; ++i) w[i] *= scale;
  p->window_lo = lo, p->window_hi = hi;
  p->have_window = true;
  p->window_sum = sum;
  return sum;
}

// The column of the transforms gathered so far, in dB; the first column that does not fit in
// the image ends the analysis.
void emit_column(tul_effect_t *effp, priv_t *p) {
  if (p->cols == p->x_size) {
    p->truncated = true;
    const double seconds =
        (double)p->block_steps * (double)p->step_size * p->cols / effp->in_signal.rate;
    if (!effp->flow_index) tli_effect_report(effp, "PNG truncated at %g seconds", seconds);
    return;
  }
  if (p->cols == p->cols_room) {
    p->cols_room = std::min(p->x_size, std::max(16, p->cols_room * 2));
    p->dBfs = (float *)tli_realloc(p->dBfs, (size_t)p->cols_room * (size_t)p->rows * sizeof(float));
  }
  float *column = p->dBfs + (size_t)p->cols * (size_t)p->rows;
  for (int i = 0; i < p->rows; ++i) {
    const double v = 10 * std::log10(p->magnitudes[i] * p->block_norm);
    column[i] = (float)(v + p->gain);
    p->max = std::max(p->max, v);
  }
  ++p->cols;
  std::fill(p->magnitudes, p->magnitudes + p->rows, 0.0);
  p->block_num = 0;
}

// The buffer is full: transform it under the window, add the powers to the column, and move
// on by one step.
void transform(tul_effect_t *effp, priv_t *p) {
  const int n = p->dft_size;
  const int lo = (int)std::max<int64_t>(0, -p->buf_start);
  const int hi = p->audio_end == INT64_MAX
                     ? n
                     : (int)std::clamp<int64_t>(p->audio_end - p->buf_start, 0, n);
  if (hi > lo) {
    if (!p->have_window || lo != p->window_lo || hi != p->window_hi) make_window(p, lo, hi);
    double *d = p->dft_buf, *mag = p->magnitudes;
    const double *w = p->window, *b = p->buf;
    for (int i = 0; i < n; ++i) d[i] = b[i] * w[i];
    if (is_power_of_2(n)) {
      tli_safe_rdft(n, 1, d);
      mag[0] += d[0] * d[0];
      for (int k = 1; k < n / 2; ++k) mag[k] += d[2 * k] * d[2 * k] + d[2 * k + 1] * d[2 * k + 1];
      mag[n / 2] += d[1] * d[1];
    } else {
      const double *t = p->dft_table;
      for (int k = 0; k <= n / 2; ++k, t += 2 * n) {
        double re = 0, im = 0;
        for (int j = 0; j < n; ++j) {
          re += d[j] * t[2 * j];
          im += d[j] * t[2 * j + 1];
        }
        mag[k] += k == 0 || k == n / 2 ? re * re : re * re + im * im;
      }
    }
    ++p->block_num;
  }
  const int keep = n - (int)p->step_size;
  std::copy(p->buf + p->step_size, p->buf + n, p->buf);
  p->buf_start += p->step_size;
  p->fill = keep;
  if (p->block_num == p->block_steps) emit_column(effp, p);
}

// The image and the columns of every channel must fit the memory limit and libpng's limits.
bool check_image_size(tul_effect_t *effp, const priv_t *p, unsigned channels) {
  const uint64_t width = (uint64_t)p->x_size + (p->raw ? 0 : 144);
  const uint64_t height = (uint64_t)channels * ((uint64_t)p->rows + 1) - 1 + (p->raw ? 0 : 98);
  const uint64_t rows = (uint64_t)p->rows, size = (uint64_t)p->dft_size;
  const uint64_t columns = (uint64_t)channels * (uint64_t)p->x_size * rows * sizeof(float);
  const uint64_t table = is_power_of_2(p->dft_size) ? 0 : rows * size * 2 * sizeof(double);
  const uint64_t total = width * height + height * sizeof(png_bytep) + columns + table;
  if (width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX) {
    tli_effect_fail(effp, "an image of %llu x %llu pixels is larger than PNG output allows",
                    (unsigned long long)width, (unsigned long long)height);
    return false;
  }
  if (total > memory_limit || total > SIZE_MAX / 2) {
    tli_effect_fail(effp,
                    "an image of %llu x %llu pixels of %u channel(s) would need %sB of memory "
                    "(at most %sB); use a smaller -x, -X, -y or -Y",
                    (unsigned long long)width, (unsigned long long)height, channels,
                    tli_sigfigs3((double)total), tli_sigfigs3((double)memory_limit));
    return false;
  }
  return true;
}

void free_work(priv_t *p) {
  tli_free(p->buf);
  tli_free(p->dft_buf);
  tli_free(p->window);
  tli_free(p->magnitudes);
  tli_free(p->dBfs);
  if (p->owns_table) tli_free(p->dft_table);
  p->buf = p->dft_buf = p->window = p->magnitudes = p->dft_table = nullptr;
  p->dBfs = nullptr;
  p->owns_table = false;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const bool first = effp->flow_index == 0;
  const double rate = effp->in_signal.rate;
  const unsigned channels = effp->flow_count ? (unsigned)effp->flow_count : 1;
  const uint64_t length = effp->in_signal.length;
  const bool length_known = length && length < TUL_IGNORE_LENGTH;
  if (!(rate > 0)) {
    tli_effect_fail(effp, "the sample rate is not known");
    return TUL_EOF;
  }

  double duration = 0, start_time = 0;
  if (p->duration_str) {
    uint64_t samples = 0;
    tli_parsesamples(rate, p->duration_str, &samples, 't');
    duration = (double)samples / rate;
  }
  p->skip = 0;
  if (p->start_str) {
    const uint64_t end = length_known ? length / channels : TUL_UNKNOWN_LEN;
    uint64_t at = 0;
    const char *e = tli_parseposition(rate, p->start_str, &at, 0, end, '=');
    if (!e || at == TUL_UNKNOWN_LEN) {
      tli_effect_fail(effp, "-S option: audio length is unknown");
      return TUL_EOF;
    }
    p->skip = at;
    start_time = (double)at / rate;
  }

  // Size and speed: each derived from the others given, until nothing changes.
  int x_size = p->x_size0;
  double pps = p->pixels_per_sec;
  for (;;) {
    if (pps > 0 && duration > 0 && !x_size) {
      x_size = (int)std::min<double>(max_x_size, std::trunc(duration * pps + .5));
      if (x_size) continue;
      x_size = 1;  // too short for even one pixel: one column
    } else if (!(pps > 0) && duration > 0 && x_size) {
      pps = std::min(5000.0, x_size / duration);
      continue;
    } else if (!(duration > 0) && length_known) {
      duration = (double)length / (channels * rate) - start_time;
      if (!(duration > 0)) duration = 1;
      continue;
    }
    if (!x_size) {
      x_size = 800;
      continue;
    }
    if (!(pps > 0)) {
      pps = 100;
      continue;
    }
    break;
  }
  p->x_size = x_size;

  if (p->y_size) {
    p->dft_size = 2 * p->y_size - 2;
  } else {
    const int per = std::max(32, (p->Y_size ? p->Y_size : 550) / (int)channels - 2);
    p->dft_size = 128;
    while (p->dft_size <= per) p->dft_size <<= 1;
  }
  tli_effect_debug(effp, "duration=%g x_size=%i pixels_per_sec=%g dft_size=%i", duration,
                   p->x_size, pps, p->dft_size);
  p->rows = p->dft_size / 2 + 1;
  if (first && !check_image_size(effp, p, channels)) return TUL_EOF;

  const int n = p->dft_size;
  p->buf = (double *)tli_calloc((size_t)n + 1, sizeof(double));
  p->dft_buf = (double *)tli_calloc((size_t)n + 1, sizeof(double));
  p->window = (double *)tli_calloc((size_t)n + 1, sizeof(double));
  p->magnitudes = (double *)tli_calloc((size_t)p->rows, sizeof(double));
  p->dBfs = nullptr;
  p->cols = p->cols_room = 0;
  p->owns_table = false;
  p->dft_table = nullptr;
  if (!is_power_of_2(n)) {
    if (first) {
      p->dft_table = (double *)tli_malloc((size_t)p->rows * (size_t)n * 2 * sizeof(double));
      p->owns_table = true;
      double *t = p->dft_table;
      for (int k = 0; k < p->rows; ++k)
        for (int j = 0; j < n; ++j, t += 2) {
          const double a = 2 * M_PI * (double)((int64_t)k * j % n) / n;
          t[0] = std::cos(a);
          t[1] = std::sin(a);
        }
    } else
      p->dft_table = instance(effp, 0)->dft_table;
  }

  p->have_window = false;
  const double sum = make_window(p, 0, n);
  tli_effect_debug(effp, "window_density=%g", sum / n);
  const double w = p->slack_overlap ? std::sqrt(sum * n) : sum;

  // Samples per column, and transforms per column at a step no longer than the window.
  const double spc = std::max(1.0, std::trunc(rate / pps));
  const double span = std::max(1.0, std::trunc(w + .5));
  p->step_size = std::max<int64_t>(1, (int64_t)std::trunc(spc / std::ceil(spc / span) + .5));
  p->step_size = std::min<int64_t>(p->step_size, n);
  p->block_steps = std::max<int64_t>(1, (int64_t)std::floor(spc / (double)p->step_size + .5));
  p->block_norm = 1.0 / (double)p->block_steps;
  const double actual = rate / (double)p->step_size / (double)p->block_steps;
  if (first && actual != pps) tli_effect_report(effp, "actual pixels/s = %g", actual);
  tli_effect_debug(effp, "step_size=%lli block_steps=%lli", (long long)p->step_size,
                   (long long)p->block_steps);

  p->max = -p->dB_range;
  p->block_num = 0;
  p->truncated = false;
  // The first windows are centred on the first samples: the buffer starts before the audio.
  p->fill = (n - (int)p->step_size) / 2;
  p->buf_start = -(int64_t)p->fill;
  p->audio_end = INT64_MAX;
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  std::copy(ibuf, ibuf + n, obuf);
  *isamp = *osamp = n;
  size_t i = 0;
  if (p->skip) {
    const uint64_t k = std::min<uint64_t>(p->skip, n);
    p->skip -= k;
    i = (size_t)k;
  }
  const int full = p->dft_size;
  while (i < n && !p->truncated) {
    const size_t k = std::min(n - i, (size_t)(full - p->fill));
    for (size_t j = 0; j < k; ++j) p->buf[p->fill + j] = ibuf[i + j] * (1.0 / 2147483648.0);
    p->fill += (int)k;
    i += k;
    if (p->fill == full) transform(effp, p);
  }
  return p->truncated && p->truncate ? TUL_EOF : TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  *osamp = 0;
  if (p->truncated || p->audio_end != INT64_MAX) return TUL_EOF;
  const int n = p->dft_size;
  const int64_t step = p->step_size;
  p->audio_end = p->buf_start + p->fill;
  if (p->audio_end <= 0) return TUL_EOF;  // no audio at all
  // Zeros to centre the last window on the last (part of a) step; a part under half a step
  // is left out.
  int64_t left = (n - step) / 2;
  const int64_t since = p->fill - (n - step);
  const int64_t rem = ((since + left) % step + step) % step;
  if (2 * rem >= step) left += step - rem;
  tli_effect_debug(effp, "cols=%i left=%lli end=%i", p->cols, (long long)left, p->fill);
  while (left > 0 && !p->truncated) {
    const int k = (int)std::min<int64_t>(left, n - p->fill);
    std::fill(p->buf + p->fill, p->buf + p->fill + k, 0.0);
    p->fill += k;
    left -= k;
    if (p->fill == n) transform(effp, p);
  }
  tli_effect_debug(effp, "flushed cols=%i left=%lli end=%i", p->cols, (long long)left, p->fill);
  if (p->block_num && !p->truncated) {
    p->block_norm *= (double)p->block_steps / (double)p->block_num;
    emit_column(effp, p);
  }
  return TUL_EOF;
}

// ---------------------------------------------------------------------------
// The image

// The built-in font: 96 glyphs for the characters 32 ... 127, 12 rows of one byte each (bits
// 0x80 ... 0x08 the five columns from the left), kept compressed.
const unsigned char *font(void) {
  static unsigned char glyphs[96 * 12];
  static bool unpacked;
  if (!unpacked) {
    uLongf size = sizeof glyphs;
    if (uncompress(glyphs, &size, spectrogram_font_z, sizeof spectrogram_font_z) != Z_OK ||
        size != sizeof glyphs) {
      tli_fail("internal error: the built-in font does not unpack");
      abort();
    }
    unpacked = true;
  }
  return glyphs;
}

struct canvas_t {
  unsigned char *pixels;  // palette indices, top row first
  int width, height;

  // y counts from the bottom row; points outside the image are left out.
  void put(int x, int y, int colour) const {
    if (x >= 0 && x < width && y >= 0 && y < height)
      pixels[(size_t)(height - 1 - y) * (size_t)width + (size_t)x] = (unsigned char)colour;
  }
};

constexpr int glyph_advance = 6;

int text_width(const char *text) { return (int)strlen(text) * glyph_advance - 1; }

// Text with the top row of its glyphs at y, to the right from x; or, turned a quarter turn,
// upwards from y with the tops of the glyphs at x. Bytes outside the font show its last glyph.
void draw_text(const canvas_t &c, int x, int y, const char *text, int colour, bool upwards) {
  const unsigned char *f = font();
  for (const unsigned char *s = (const unsigned char *)text; *s; ++s) {
    const int index = *s < 32 || *s > 127 ? 127 - 32 : *s - 32;
    const unsigned char *g = f + index * 12;
    for (int row = 0; row < 12; ++row)
      for (int col = 0; col < 5; ++col) {
        if (!(g[row] & (0x80 >> col))) continue;
        if (upwards)
          c.put(x + row, y + col, colour);
        else
          c.put(x + col, y - row, colour);
      }
    if (upwards)
      y += glyph_advance;
    else
      x += glyph_advance;
  }
}

// A scale: its step in tenths of the scaled unit, the full scale in the same tenths, and the
// SI prefix letter of the unit (0 for none), for about `ticks` ticks over `full_scale`.
struct axis_t {
  double step, full;
  char prefix;
};

axis_t axis(int ticks, double full_scale) {
  double v = 10 * full_scale;
  if (ticks <= 0) return {std::max(1.0, v), full_scale, 0};
  double step = 1;
  int best = 0;
  bool chosen = false;
  for (const int h : {5, 2, 1}) {
    const int l = (int)std::ceil(std::log10(v / ticks * h));
    if (!chosen || l <= best) {
      step = std::pow(10.0, l) / h;
      best = h > 1 ? l - 1 : l;
      chosen = true;
    }
  }
  const int e = (int)std::floor(best / 3.0);
  const double f = std::pow(10.0, -3 * e);
  step = std::max(1.0, std::round(step * f));
  v *= f;
  static const char prefixes[] = "pnum-kMGTPE";
  const char prefix = e != 0 && 4 + e >= 0 && 4 + e < 11 ? prefixes[4 + e] : 0;
  return {step, v, prefix};
}

// Palette entries: 4 fixed ones (background, text, scale labels, frame and ticks), then the
// levels from the lowest to the highest (the other way round on a light background).
void make_palette(const priv_t *p, png_color *palette) {
  static const png_color dark[4] = {{0, 0, 0}, {255, 255, 255}, {191, 191, 191}, {127, 127, 127}};
  static const png_color light[4] = {{223, 223, 223}, {0, 0, 0}, {63, 63, 63}, {63, 63, 63}};
  for (int i = 0; i < 4; ++i) palette[i] = p->light_background ? light[i] : dark[i];
  if (p->light_background && !p->monochrome) palette[0] = {221, 216, 208};

  // The alternative colour set: a fixed ramp through blue, magenta, red and yellow to white.
  static constexpr auto alt = [] {
    std::array<std::array<unsigned char, 3>, 170> t{};
    constexpr int anchors[][3] = {{0, 0, 0},     {0, 0, 160},  {120, 0, 180}, {220, 0, 90},
                                  {255, 80, 0},  {255, 200, 0}, {255, 255, 255}};
    for (int i = 0; i < 170; ++i) {
      const int pos = i * 6 * 64 / 169;  // 64ths of the way between anchors
      const int a = std::min(pos / 64, 5), frac = pos - a * 64;
      for (int k = 0; k < 3; ++k)
        t[i][k] = (unsigned char)(anchors[a][k] + (anchors[a + 1][k] - anchors[a][k]) * frac / 64);
    }
    return t;
  }();

  const int L = p->spectrum_points, perm = p->perm;
  for (int i = 0; i < L; ++i) {
    const double x = (double)i / (L - 1);
    double c[3];
    if (p->monochrome) {
      c[0] = c[1] = c[2] = x;
      if (p->high_colour) {
        const double v = x < .4 ? 0 : (x - .4) * 1.6666666666666667;
        c[(perm + 1) % 3] = v;
        if (perm <= 2) c[(perm + 2) % 3] = v;
      }
    } else {
      if (p->high_colour) {
        static const int states[3][7] = {
            {4, 5, 0, 0, 2, 1, 1}, {0, 0, 2, 1, 1, 3, 2}, {4, 1, 1, 3, 0, 0, 2}};
        const int k = std::min((int)std::floor(7 * x), 6);
        const double f = 7 * x - k, a = f * M_PI / 2;
        for (int j = 0; j < 3; ++j) switch (states[j][k]) {
            case 0: c[j] = 0; break;
            case 1: c[j] = 1; break;
            case 2: c[j] = std::sin(a); break;
            case 3: c[j] = std::cos(a); break;
            case 4: c[j] = f; break;
            default: c[j] = 1 - f; break;
          }
      } else if (p->alt_palette) {
        const int e = (int)(168 * x + .5);
        for (int j = 0; j < 3; ++j) c[j] = alt[e][j] / 255.0;
      } else {
        c[0] = x < .13 ? 0 : x < .73 ? std::sin((x - .13) / .60 * M_PI / 2) : 1;
        c[1] = x < .60 ? 0 : x < .91 ? std::sin((x - .60) / .31 * M_PI / 2) : 1;
        c[2] = x < .60 ? .5 * std::sin(x / .6 * M_PI) : x < .78 ? 0 : (x - .78) / .22;
      }
      const double r = c[perm % 3], g = c[(perm + perm % 2 + 1) % 3],
                   b = c[(perm - perm % 2 + 2) % 3];
      c[0] = r, c[1] = g, c[2] = b;
    }
    png_color &e = palette[4 + (p->light_background ? L - 1 - i : i)];
    e.red = (png_byte)(c[0] * 255 + .5);
    e.green = (png_byte)(c[1] * 255 + .5);
    e.blue = (png_byte)(c[2] * 255 + .5);
  }
}

// The palette level of a value in dB.
int level(const priv_t *p, double v) {
  const int L = p->spectrum_points;
  if (!(v >= -p->dB_range)) return 0;
  if (v >= 0) return L - 1;
  return (int)((L - 2) * (v / p->dB_range + 1) + 1);
}

void draw_axes(tul_effect_t *effp, const priv_t *p, const canvas_t &c, unsigned channels) {
  const double rate = effp->in_signal.rate;
  const int x_size = p->x_size, rows = p->rows;
  const int plot_h = (int)channels * (rows + 1) - 1;
  const int top = 48 + plot_h;  // the frame row above the plot
  const int tick = p->no_axes ? 2 : 3;
  const int inner = p->no_axes ? 0 : 1;  // ticks start outside the frame when there is one
  char text[64];

  if (!p->no_axes)
    for (unsigned ch = 0; ch < channels; ++ch) {
      const int y0 = 48 + (int)(channels - 1 - ch) * (rows + 1);
      for (int y = y0 - 1; y <= y0 + rows; ++y) c.put(57, y, 3), c.put(x_size + 58, y, 3);
      for (int x = 58; x < 58 + x_size; ++x) c.put(x, y0 - 1, 3), c.put(x, y0 + rows, 3);
    }
  const char *title = p->title;
  if (title && text_width(title) <= c.width)
    draw_text(c, (c.width - text_width(title)) / 2, c.height - 12, title, 1, false);
  const char *comment = p->comment ? p->comment : default_comment;
  if (1 + text_width(comment) <= c.width) draw_text(c, 1, 12, comment, 1, false);

  // Time
  const double duration = (double)p->block_steps * (double)p->step_size * x_size / rate;
  const axis_t t = axis(x_size / 27, duration);
  snprintf(text, sizeof text, "Time (%.1ss)", t.prefix ? &t.prefix : "");
  draw_text(c, 58 + (x_size - text_width(text)) / 2, 24, text, 1, false);
  for (int i = 0;; ++i) {
    const double v = i * t.step;
    if (v > t.full) break;
    const int x = 58 + (int)std::lround(x_size * v / t.full);
    for (int k = 0; k < tick; ++k) c.put(x, 47 - inner - k, 3), c.put(x, top + inner + k, 3);
    if (t.step == 5 && std::fmod(v, 10) != 0) continue;
    snprintf(text, sizeof text, "%g", v * .1);
    const int lx = x - text_width(text) / 2;
    draw_text(c, lx, 42, text, 2, false);
    draw_text(c, lx, (int)channels * (rows + 1) + 61, text, 2, false);
  }

  // Frequency
  const axis_t f = axis((rows - 1) / 18, rate / 2);
  snprintf(text, sizeof text, "Frequency (%.1sHz)", f.prefix ? &f.prefix : "");
  draw_text(c, 10, 48 + (plot_h - text_width(text)) / 2, text, 1, true);
  for (unsigned ch = 0; ch < channels; ++ch) {
    const int y0 = 48 + (int)(channels - 1 - ch) * (rows + 1);
    for (int i = 0;; ++i) {
      const double v = i * f.step;
      if (v > f.full) break;
      const int y = y0 + (int)std::lround((rows - 1) * v / f.full);
      for (int k = 0; k < tick; ++k)
        c.put(57 - inner - k, y, 3), c.put(x_size + 58 + inner + k, y, 3);
      if (v == 0 && channels > 1 && ch != channels - 1) continue;
      if (v == 0)
        snprintf(text, sizeof text, "   DC");
      else
        snprintf(text, sizeof text, "%5g", v * .1);
      draw_text(c, 24, y + 5, text, 2, false);
      if (v == 0)
        snprintf(text, sizeof text, "DC");
      else
        snprintf(text, sizeof text, "%g", v * .1);
      draw_text(c, x_size + 64, y + 5, text, 2, false);
    }
  }

  // The colour bar
  const int k = std::min(plot_h, 400), d = (plot_h - k) / 2;
  draw_text(c, c.width - 43, d + 35, "dBFS", 1, false);
  for (int i = 0; i < k; ++i) {
    const int colour = level(p, ((double)i / (k - 1) - 1) * p->dB_range) + 4;
    for (int x = c.width - 49; x <= c.width - 36; ++x) c.put(x, d + 48 + i, colour);
  }
  const int q = 10 * (int)std::ceil(p->dB_range / 10.0 * 14 / (k - 1));
  for (int s = 0; s <= p->dB_range; s += q) {
    snprintf(text, sizeof text, "%+i", s - p->dB_range - p->gain);
    const int y = d + 53 + (int)std::lround((double)s / p->dB_range * (k - 1));
    draw_text(c, c.width - 34, y, text, 2, false);
  }
}

// PNG encoding with libpng's errors caught through its callbacks: the jump back lands in a
// function that holds nothing but plain values.
struct png_context_t {
  tul_effect_t *effp;
  char message[256];
};

void on_png_error(png_structp png, png_const_charp message) {
  png_context_t *ctx = (png_context_t *)png_get_error_ptr(png);
  snprintf(ctx->message, sizeof ctx->message, "%s", message);
  longjmp(png_jmpbuf(png), 1);
}

void on_png_warning(png_structp png, png_const_charp message) {
  png_context_t *ctx = (png_context_t *)png_get_error_ptr(png);
  tli_effect_warn(ctx->effp, "%s", message);
}

bool encode_png(FILE *file, png_context_t *ctx, png_color *palette, int colours, png_uint_32 width,
                png_uint_32 height, png_bytepp rows) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, on_png_error, on_png_warning);
  if (!png) {
    snprintf(ctx->message, sizeof ctx->message, "cannot start the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    snprintf(ctx->message, sizeof ctx->message, "cannot start the PNG encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_PLTE(png, info, palette, colours);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void write_image(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->flow_count ? (unsigned)effp->flow_count : 1;
  const int rows = p->rows, x_size = p->x_size;
  const int width = p->raw ? x_size : x_size + 144;
  const int height = (int)channels * (rows + 1) + (p->raw ? -1 : p->title ? 97 : 77);
  const char *name = p->out_name ? p->out_name : default_output;

  FILE *file = stdout;
  bool removable = false;  // only a partial regular file is removed, never a device
  if (!p->using_stdout) {
    file = fopen(name, "wb");
    if (!file) {
      tli_effect_fail(effp, "failed to create `%s': %s", name, strerror(errno));
      return;
    }
    struct stat st;
    removable = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
  }
  double max = p->max;
  for (unsigned ch = 1; ch < channels; ++ch) max = std::max(max, instance(effp, ch)->max);
  tli_effect_debug(effp, "signal-max=%g", max);

  canvas_t c{(unsigned char *)tli_calloc((size_t)width * (size_t)height, 1), width, height};
  const int x0 = p->raw ? 0 : 58, y_base = p->raw ? 0 : 48;
  for (unsigned ch = 0; ch < channels; ++ch) {
    const priv_t *q = instance(effp, ch);
    const int y0 = y_base + (int)(channels - 1 - ch) * (rows + 1);
    for (int k = 0; k < std::min(q->cols, x_size); ++k) {
      const float *column = q->dBfs + (size_t)k * (size_t)rows;
      for (int j = 0; j < rows; ++j) c.put(x0 + k, y0 + j, level(p, column[j]) + 4);
    }
  }
  if (!p->raw) draw_axes(effp, p, c, channels);

  png_color palette[256];
  make_palette(p, palette);
  png_bytepp row_pointers = (png_bytepp)tli_malloc((size_t)height * sizeof(png_bytep));
  for (int y = 0; y < height; ++y) row_pointers[y] = c.pixels + (size_t)y * (size_t)width;
  png_context_t ctx{effp, {0}};
  bool ok = encode_png(file, &ctx, palette, 4 + p->spectrum_points, (png_uint_32)width,
                       (png_uint_32)height, row_pointers);
  if (ok && (fflush(file) != 0 || ferror(file))) {
    snprintf(ctx.message, sizeof ctx.message, "%s", strerror(errno));
    ok = false;
  }
  if (!p->using_stdout && fclose(file) != 0 && ok) {
    snprintf(ctx.message, sizeof ctx.message, "%s", strerror(errno));
    ok = false;
  }
  if (!ok) {
    tli_effect_fail(effp, "failed to write `%s': %s", p->using_stdout ? "-" : name, ctx.message);
    if (removable) remove(name);
  }
  tli_free(row_pointers);
  tli_free(c.pixels);
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (!effp->flow_index && p->buf) write_image(effp);
  free_work(p);
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // Standard output is free again once this effect is gone, for the same effect in a later
  // chain.
  tul_globals_t *g = tul_get_globals();
  if (p->using_stdout && g->stdout_in_use_by && !strcmp(g->stdout_in_use_by, effp->handler.name))
    g->stdout_in_use_by = nullptr;
  p->using_stdout = false;
  for (char **text : {&p->out_name, &p->title, &p->comment, &p->duration_str, &p->start_str}) {
    tli_free(*text);
    *text = nullptr;
  }
}

}  // namespace

const tul_effect_handler_t *tli_spectrogram_effect_fn(void) {
  static const char *const lines[] = {
      "[options]",
      "\t-x num\tX-axis size in pixels; default derived or 800",
      "\t-X num\tX-axis pixels/second; default derived or 100",
      "\t-y num\tY-axis size in pixels (per channel); slow if not 1 + 2^n",
      "\t-Y num\tY-height total (i.e. not per channel); default 550",
      "\t-z num\tZ-axis range in dB; default 120",
      "\t-Z num\tZ-axis maximum in dBFS; default 0",
      "\t-q num\tZ-axis quantisation (0 - 249); default 249",
      "\t-w name\tWindow: Hann(default)/Hamming/Bartlett/Rectangular/Kaiser/Dolph",
      "\t-W num\tWindow adjust parameter (-10 - 10); applies only to Kaiser/Dolph",
      "\t-s\tSlack overlap of windows",
      "\t-a\tSuppress axis lines",
      "\t-r\tRaw spectrogram; no axes or legends",
      "\t-l\tLight background",
      "\t-m\tMonochrome",
      "\t-h\tHigh colour",
      "\t-p num\tPermute colours (1 - 6); default 1",
      "\t-A\tAlternative, inferior, fixed colour-set (for compatibility only)",
      "\t-t text\tTitle text",
      "\t-c text\tComment text",
      "\t-o text\tOutput file name; default `spectrogram.png'",
      "\t-d time\tAudio duration to fit to X-axis; e.g. 1:00, 48",
      "\t-S position\tStart the spectrogram at the given input position",
  };
  static char *usage;
  static const tul_effect_handler_t handler = {
      .name = "spectrogram",
      .usage = tli_usage_lines(&usage, lines, TUL_ARRAY_LEN(lines)),
      .flags = TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .kill = kill,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
