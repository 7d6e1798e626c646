// `dat`: audio as text: "; Sample Rate" and "; Channels" comment lines, then one line per
// frame holding the time in seconds and one value in -1 ... 1 per channel.
#define TUL_MODULE "dat"
#include "tul_i.h"

#include <cmath>
#include <cstdio>

namespace {

struct priv_t {
  char *line;       // the current line, owned; grows to fit any line
  size_t capacity;
  bool held;        // `line` holds the first data line, not yet read
  double time;      // of the next frame written
};
TLI_PLAIN_PRIV(priv_t);

// Reads one line of any length into p->line (without its ending); false at the end.
bool read_line(tul_format_t *ft, priv_t *p) {
  size_t n = 0;
  bool any = false;
  for (;;) {
    char c;
    if (tli_readbuf(ft, &c, 1) != 1) break;
    any = true;
    if (c == '\n') break;
    if (n + 1 >= p->capacity) {
      p->capacity = p->capacity ? p->capacity * 2 : 256;
      p->line = (char *)tli_realloc(p->line, p->capacity);
    }
    p->line[n++] = c;
  }
  if (!any) return false;
  if (n && p->line[n - 1] == '\r') --n;
  if (!p->line) p->line = (char *)tli_malloc(p->capacity = 256);
  p->line[n] = '\0';
  return true;
}

bool is_comment(const char *line) {
  while (*line == ' ' || *line == '\t') ++line;
  return *line == ';';
}

int startread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  long rate = 0;
  int channels = 1;
  while (read_line(ft, p)) {
    if (!is_comment(p->line)) {
      p->held = true;
      break;
    }
    long r;
    int c;
    if (sscanf(p->line, " ; Sample Rate %ld", &r) == 1)
      rate = r;
    else if (sscanf(p->line, " ; Channels %d", &c) == 1)
      channels = c;
  }
  int result = TUL_EOF;
  if (channels < 1 || (unsigned)channels > TLI_MAX_CHANNELS || rate < 0)
    tli_fail_errno(ft, TUL_E_HEADER, "dat header gives %d channels at %ld Hz", channels, rate);
  else
    result = tli_check_read_params(ft, channels, (double)rate, TUL_ENCODING_FLOAT_TEXT, 0, 0, false);
  if (result != TUL_SUCCESS) {  // no stopread follows a failed start
    tli_free(p->line);
    p->line = nullptr;
  }
  return result;
}

// v in -1 ... 1 to a sample, rounded to nearest; beyond full scale clips and counts.
tul_sample_t to_sample(double v, uint64_t &clips) {
  if (v <= -1 - 1.0 / 4294967296.0 || v > 1) ++clips;
  const double d = std::round(v * 2147483648.0);
  if (!(d > -2147483648.0)) return TUL_SAMPLE_MIN;
  if (!(d < 2147483647.0)) return TUL_SAMPLE_MAX;
  return (tul_sample_t)d;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned channels = ft->signal.channels;
  const size_t frames = len / channels;
  size_t done = 0;
  while (done < frames) {
    if (p->held)
      p->held = false;
    else if (!read_line(ft, p))
      break;
    if (is_comment(p->line)) continue;
    const char *s = p->line;
    char *end;
    strtod(s, &end);  // the time
    if (end == s) {
      tli_fail_errno(ft, TUL_E_FORMAT, "Unable to read sample.");
      break;
    }
    s = end;
    bool ok = true;
    for (unsigned c = 0; c < channels; ++c) {
      const double v = strtod(s, &end);
      if (end == s) {
        ok = false;
        break;
      }
      s = end;
      buf[done * channels + c] = to_sample(v, ft->clips);
    }
    if (!ok) {
      tli_fail_errno(ft, TUL_E_FORMAT, "Unable to read sample.");
      break;
    }
    ++done;
  }
  return done * channels;
}

int stopread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  tli_free(p->line);
  p->line = nullptr;
  return TUL_SUCCESS;
}

int startwrite(tul_format_t *ft) {
  // The header keeps the rate truncated to a whole number, which must not be 0.
  const double rate = ft->signal.rate;
  if (!(rate >= 1 && rate < 9223372036854775808.0)) {
    tli_fail_errno(ft, TUL_E_FORMAT, "a .dat header cannot hold a sample rate of %.15g Hz (1 Hz or more)",
                   rate);
    return TUL_EOF;
  }
  char text[96];
  snprintf(text, sizeof text, "; Sample Rate %ld\r\n; Channels %u\r\n", (long)ft->signal.rate,
           ft->signal.channels);
  return tli_writes(ft, text);
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned channels = ft->signal.channels;
  const size_t frames = len / channels;
  char text[64];
  for (size_t f = 0; f < frames; ++f) {
    snprintf(text, sizeof text, " %15.8g ", p->time);
    if (tli_writes(ft, text)) return f * channels;
    for (unsigned c = 0; c < channels; ++c) {
      snprintf(text, sizeof text, " %15.11g", buf[f * channels + c] / 2147483648.0);
      if (tli_writes(ft, text)) return f * channels;
    }
    if (tli_writes(ft, " \r\n")) return f * channels;
    p->time += 1 / ft->signal.rate;
  }
  return frames * channels;
}

}  // namespace

const tul_format_handler_t *tli_dat_format_fn(void) {
  static const char *const names[] = {"dat", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_FLOAT_TEXT, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Textual representation of the sampled audio",
      .names = names,
      .startread = startread,
      .read = read_samples,
      .stopread = stopread,
      .startwrite = startwrite,
      .write = write_samples,
      .write_encodings = write_encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
