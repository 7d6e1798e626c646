// silence: removes silence from the start of the audio (audio is discarded until enough
// periods of non-silence have been seen) and ends the audio, or searches for a new start,
// after enough periods of silence later on. Silence is judged from a running RMS level over
// the last 20 ms against a threshold in percent of full scale or in dB.
#define TUL_MODULE "silence"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

enum mode_t { seek_start, flush_start, pass, flush_pause, stopped };

// Hold buffers and the RMS window are sized by the arguments and the rate; beyond this many
// samples (1 GiB) the request is refused rather than allocated.
constexpr uint64_t max_buffer_samples = uint64_t{1} << 28;

struct hold_t {
  tul_sample_t *samples;
  uint64_t size;  // samples over all channels: one period
  uint64_t read, end;
};
TLI_PLAIN_PRIV(hold_t);

struct priv_t {
  bool start;
  int start_periods;
  uint64_t start_duration;  // wide samples until start, then samples over all channels
  double start_threshold;
  char start_unit;
  bool restart;
  hold_t start_hold;
  int start_found;

  bool stop;
  int stop_periods;
  uint64_t stop_duration;
  double stop_threshold;
  char stop_unit;
  hold_t stop_hold;
  int stop_found;

  double *window;
  uint64_t window_pos, window_size;
  double rms_sum;
  bool leave_silence;
  mode_t mode;
  char *start_duration_text, *stop_duration_text;

  // From start: the least sum of squares in the window that is above each threshold.
  double start_sum, stop_sum;
};
TLI_PLAIN_PRIV(priv_t);

void free_texts(priv_t *p) {
  tli_free(p->start_duration_text);
  tli_free(p->stop_duration_text);
  p->start_duration_text = p->stop_duration_text = nullptr;
}

enum threshold_result {
  threshold_ok,
  threshold_out_of_range,
  threshold_bad_unit,
  threshold_no_number
};

// Reads a threshold with its optional unit; reports a value out of range or an unknown unit.
threshold_result parse_threshold(tul_effect_t *effp, const char *text, double *threshold,
                                 char *unit) {
  *unit = '%';
  if (sscanf(text, "%lf%c", threshold, unit) < 1) return threshold_no_number;
  if (*unit == '%') {
    if (!(*threshold >= 0 && *threshold <= 100)) {
      tli_effect_fail(effp, "silence threshold should be between 0.0 and 100.0 %%");
      return threshold_out_of_range;
    }
  } else if (*unit == 'd') {
    if (!(*threshold < 0)) {
      tli_effect_fail(effp, "silence threshold should be less than 0.0 dB");
      return threshold_out_of_range;
    }
  } else {
    tli_effect_fail(effp, "Invalid unit specified");
    return threshold_bad_unit;
  }
  return threshold_ok;
}

// Whether `text` is a complete duration (a count of wide samples or a time).
bool is_duration(const char *text) {
  uint64_t scratch;
  const char *end = tli_parsesamples(0., text, &scratch, 's');
  return end && !*end;
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  free_texts(p);
  if (argc > 0 && !strcmp(*argv, "-l")) {
    p->leave_silence = true;
    --argc, ++argv;
  }
  if (argc < 1) return tli_usage(effp);

  if (sscanf(argv[0], "%d", &p->start_periods) != 1) return tli_usage(effp);
  if (p->start_periods < 0) {
    tli_effect_fail(effp, "Periods must not be negative");
    return TUL_EOF;
  }
  --argc, ++argv;
  p->start = p->start_periods > 0;
  if (p->start) {
    if (argc < 2 || !is_duration(argv[0])) return tli_usage(effp);
    const threshold_result t = parse_threshold(effp, argv[1], &p->start_threshold, &p->start_unit);
    if (t == threshold_out_of_range) return TUL_EOF;
    if (t != threshold_ok) return tli_usage(effp);
    p->start_duration_text = tli_strdup(argv[0]);
    argc -= 2, argv += 2;
  }

  if (argc > 0) {
    if (argc != 3 || sscanf(argv[0], "%d", &p->stop_periods) != 1 || !is_duration(argv[1])) {
      free_texts(p);
      return tli_usage(effp);
    }
    if (p->stop_periods < 0) {
      // A magnitude that does not fit an int is no count of periods.
      if (p->stop_periods == INT_MIN) {
        free_texts(p);
        return tli_usage(effp);
      }
      p->stop_periods = -p->stop_periods;
      p->restart = true;
    }
    const threshold_result t = parse_threshold(effp, argv[2], &p->stop_threshold, &p->stop_unit);
    if (t != threshold_ok) {
      free_texts(p);
      return t == threshold_no_number ? tli_usage(effp) : TUL_EOF;
    }
    p->stop_duration_text = tli_strdup(argv[1]);
    p->stop = true;
  }
  return TUL_SUCCESS;
}

// The least sum of squares in a window of `window` samples whose RMS level is above a
// threshold. The level counts only the bits of the input's precision: the RMS value truncated,
// with the bits below the precision cleared, must exceed the threshold as a fraction of full
// scale. That value is a multiple of 2^(32 - precision), so it is above exactly when the RMS
// value reaches the first such multiple beyond the threshold, M, that is when the sum reaches
// M^2 times the window: no root per sample.
double least_sum(double threshold, char unit, unsigned precision, uint64_t window) {
  const double fraction = unit == 'd' ? std::pow(10., threshold / 20) : threshold / 100;
  const double step = std::ldexp(1., 32 - static_cast<int>(precision));
  const double m = (std::floor(fraction * 2147483647. / step) + 1) * step;
  return m * m * static_cast<double>(window);
}

// Resolves a duration to samples over all channels, at least one wide sample (a shorter
// period could never be held), and allocates its hold buffer.
int resolve_hold(tul_effect_t *effp, const char *text, hold_t *hold) {
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  uint64_t wide = 0;
  const char *end = tli_parsesamples(effp->in_signal.rate, text, &wide, 's');
  if (!end || *end) return tli_usage(effp);
  wide = std::max<uint64_t>(wide, 1);
  if (wide > max_buffer_samples / ch) {
    tli_effect_fail(effp, "duration `%s' is too long: at most %llu samples can be held", text,
                    (unsigned long long)(max_buffer_samples / ch));
    return TUL_EOF;
  }
  hold->size = wide * ch;
  hold->samples = static_cast<tul_sample_t *>(tli_malloc(hold->size * sizeof *hold->samples));
  hold->read = hold->end = 0;
  return TUL_SUCCESS;
}

void free_buffers(priv_t *p) {
  tli_free(p->start_hold.samples);
  tli_free(p->stop_hold.samples);
  tli_free(p->window);
  p->start_hold.samples = p->stop_hold.samples = nullptr;
  p->window = nullptr;
}

void clear_window(priv_t *p) {
  std::fill(p->window, p->window + p->window_size, 0.);
  p->window_pos = 0;
  p->rms_sum = 0;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  // 20 ms of every channel; at least one wide sample at rates below 50 Hz.
  const double frames = std::floor(effp->in_signal.rate / 50);
  if (!(frames < static_cast<double>(max_buffer_samples / ch))) {
    tli_effect_fail(effp, "rate %g is too high for the level window", effp->in_signal.rate);
    return TUL_EOF;
  }
  p->window_size = std::max<uint64_t>(static_cast<uint64_t>(frames), 1) * ch;

  p->start_hold = p->stop_hold = hold_t{};
  if (p->start && resolve_hold(effp, p->start_duration_text, &p->start_hold) != TUL_SUCCESS)
    return TUL_EOF;
  if (p->stop && resolve_hold(effp, p->stop_duration_text, &p->stop_hold) != TUL_SUCCESS) {
    free_buffers(p);
    return TUL_EOF;
  }
  p->start_duration = p->start_hold.size;
  p->stop_duration = p->stop_hold.size;
  p->window = static_cast<double *>(tli_malloc(p->window_size * sizeof *p->window));
  clear_window(p);

  // All 32 bits count when the precision is not given.
  unsigned precision = effp->in_signal.precision;
  if (precision == 0 || precision > 32) precision = 32;
  p->start_sum = least_sum(p->start_threshold, p->start_unit, precision, p->window_size);
  p->stop_sum = least_sum(p->stop_threshold, p->stop_unit, precision, p->window_size);

  p->start_found = p->stop_found = 0;
  p->mode = p->start ? seek_start : pass;
  effp->out_signal.length = TUL_UNKNOWN_LEN;
  return TUL_SUCCESS;
}

// Whether the level the window would have with `s` replacing its oldest square is above the
// threshold whose least sum is `least`. Rounding in the running sum could take it below 0; a
// negative sum is below every threshold, as the silence it stands for.
inline bool above(const priv_t *p, tul_sample_t s, double least) {
  const double x = static_cast<double>(s);
  return p->rms_sum - p->window[p->window_pos] + x * x >= least;
}

// Whether any (or, with `all`, every) channel of the wide sample is above the threshold.
inline bool wide_above(const priv_t *p, const tul_sample_t *w, size_t ch, double least, bool all) {
  for (size_t c = 0; c < ch; ++c)
    if (above(p, w[c], least) != all) return !all;
  return all;
}

inline void update_window(priv_t *p, const tul_sample_t *w, size_t ch) {
  for (size_t c = 0; c < ch; ++c) {
    const double x = static_cast<double>(w[c]);
    const double change = x * x - p->window[p->window_pos];
    p->window[p->window_pos] = x * x;
    p->rms_sum = std::max(p->rms_sum + change, 0.);
    if (++p->window_pos == p->window_size) p->window_pos = 0;
  }
}

// One wide sample copied; a call per sample would cost more than the copy.
inline void copy_wide(const tul_sample_t *w, size_t ch, tul_sample_t *to) {
  for (size_t c = 0; c < ch; ++c) to[c] = w[c];
}

inline void append(hold_t *h, const tul_sample_t *w, size_t ch) {
  copy_wide(w, ch, h->samples + h->end);
  h->end += ch;
}

// Copies what the hold has not given out yet to obuf + *o, room permitting; true when all is
// out (the hold is then empty).
bool flush(hold_t *h, tul_sample_t *obuf, size_t *o, size_t olen) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(olen - *o, h->end - h->read));
  std::copy(h->samples + h->read, h->samples + h->read + n, obuf + *o);
  *o += n;
  h->read += n;
  if (h->read < h->end) return false;
  h->read = h->end = 0;
  return true;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const size_t ilen = *isamp - *isamp % ch, olen = *osamp - *osamp % ch;
  size_t i = 0, o = 0;
  int result = TUL_SUCCESS;
  bool more = true;
  while (more) {
    switch (p->mode) {
      case seek_start:
        while (p->mode == seek_start && i < ilen) {
          const tul_sample_t *w = ibuf + i;
          i += ch;
          if (wide_above(p, w, ch, p->start_sum, false)) {
            update_window(p, w, ch);
            append(&p->start_hold, w, ch);
            if (p->start_hold.end == p->start_duration) {
              if (++p->start_found == p->start_periods)
                p->mode = flush_start;
              else
                p->start_hold.end = 0;
            }
          } else {
            update_window(p, w, ch);
            p->start_hold.end = 0;
          }
        }
        more = p->mode != seek_start;
        break;

      case flush_start:
        if (flush(&p->start_hold, obuf, &o, olen))
          p->mode = pass;
        else
          more = false;
        break;

      case pass:
        if (!p->stop) {
          const size_t n = std::min(ilen - i, olen - o);
          std::copy(ibuf + i, ibuf + i + n, obuf + o);
          i += n;
          o += n;
          more = false;
          break;
        }
        while (p->mode == pass && i < ilen) {
          const tul_sample_t *w = ibuf + i;
          if (wide_above(p, w, ch, p->stop_sum, true)) {
            if (p->stop_hold.end && !p->leave_silence) {
              p->mode = flush_pause;  // the held pause goes out before this wide sample
              break;
            }
            if (o == olen) break;
            p->stop_hold.end = 0;  // with -l the pause was given out already
            update_window(p, w, ch);
            copy_wide(w, ch, obuf + o);
            o += ch;
            i += ch;
            continue;
          }
          if (p->leave_silence) {
            if (o == olen) break;
            copy_wide(w, ch, obuf + o);
            o += ch;
          }
          i += ch;
          update_window(p, w, ch);
          append(&p->stop_hold, w, ch);
          if (p->stop_hold.end < p->stop_duration) continue;
          if (++p->stop_found < p->stop_periods) {
            if (p->leave_silence)
              p->stop_hold.end = 0;
            else
              p->mode = flush_pause;
          } else if (!p->restart) {
            p->stop_hold.end = 0;
            p->mode = stopped;
            result = TUL_EOF;
          } else {
            // Look for a new start; without a start condition the audio starts at once.
            p->stop_hold.end = 0;
            p->stop_found = p->start_found = 0;
            p->start_hold.read = p->start_hold.end = 0;
            clear_window(p);
            p->mode = p->start ? seek_start : pass;
          }
        }
        more = p->mode != pass && p->mode != stopped;
        break;

      case flush_pause:
        if (flush(&p->stop_hold, obuf, &o, olen))
          p->mode = pass;
        else
          more = false;
        break;

      case stopped:  // entered in an earlier call: the input is taken and dropped
        i = ilen;
        more = false;
        break;
    }
  }
  *isamp = i;
  *osamp = o;
  return result;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const size_t olen = *osamp - *osamp % ch;
  size_t o = 0;
  // A confirmed start still being given out when the input ended goes out first.
  if (p->mode == flush_start && flush(&p->start_hold, obuf, &o, olen)) p->mode = pass;
  if (p->mode == pass || p->mode == flush_pause) {
    if (p->leave_silence || flush(&p->stop_hold, obuf, &o, olen)) p->mode = stopped;
  }
  *osamp = o;
  return o && p->mode != stopped ? TUL_SUCCESS : TUL_EOF;
}

int stop(tul_effect_t *effp) {
  free_buffers(tli_priv<priv_t>(effp));
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp) { free_texts(tli_priv<priv_t>(effp)); }

}  // namespace

const tul_effect_handler_t *tli_silence_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "silence",
      .usage = "[ -l ] above_periods [ duration threshold[d|%] ] "
               "[ below_periods duration threshold[d|%] ]",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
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
