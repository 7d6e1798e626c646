// noiseprof and noisered: a two-pass spectral noise gate. noiseprof passes audio through while
// it averages, per channel, the log power spectrum of 2048-sample windows and writes that as a
// text profile; noisered reads the profile and silences every frequency bin whose power stays
// near the noise level, over half-overlapping Hann-windowed blocks.
#define TUL_MODULE "noisered"
#include "tul_i.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr size_t window_size = 2048;
constexpr size_t half_window = window_size / 2;
constexpr size_t freq_count = half_window + 1;  // bins 0 ... 1024 of a 2048-point spectrum

// Samples to floats in -1 ... 1, rounded to 24 significant bits; the top of the range is 1.
inline float sample_to_float(tul_sample_t s, bool &clipped) {
  if (s >= 0x7FFFFFC0) {
    clipped = true;
    return 1.0f;
  }
  clipped = false;
  return (float)((int32_t)(((uint32_t)s + 64u) & ~127u)) * (1.0f / 2147483648.0f);
}

inline tul_sample_t float_to_sample(double x, uint64_t &clips) {
  const double y = x * 2147483648.0;
  if (y < -2147483648.0) {
    ++clips;
    return TUL_SAMPLE_MIN;
  }
  if (y >= 2147483648.0) {
    if (y > 2147483648.0) ++clips;
    return TUL_SAMPLE_MAX;
  }
  return (tul_sample_t)y;
}

tul_globals_t *globals_of(tul_effect_t *effp) {
  return effp->globals && effp->globals->globals ? effp->globals->globals : tul_get_globals();
}

// ---------------------------------------------------------------------------
// noiseprof

struct prof_chan_t {
  float *sum;    // freq_count sums of ln(power)
  int *count;    // freq_count window counts with power > 0
  float *window; // window_size samples being collected
};

struct prof_priv_t {
  char *output_filename;  // null for standard output
  FILE *output_file;
  prof_chan_t *chandata;
  size_t channels;
  size_t fill;
  float *spectrum;  // freq_count values, shared scratch
};
TLI_PLAIN_PRIV(prof_priv_t);

int prof_getopts(tul_effect_t *effp, int argc, char *argv[]) {
  prof_priv_t *p = tli_priv<prof_priv_t>(effp);
  --argc, ++argv;
  if (argc > 1) return tli_usage(effp);
  if (argc == 1 && strcmp(argv[0], "-") != 0) p->output_filename = tli_strdup(argv[0]);
  return TUL_SUCCESS;
}

void prof_free(prof_priv_t *p) {
  if (p->chandata)
    for (size_t i = 0; i < p->channels; ++i) {
      tli_free(p->chandata[i].sum);
      tli_free(p->chandata[i].count);
      tli_free(p->chandata[i].window);
    }
  tli_free(p->chandata);
  tli_free(p->spectrum);
  p->chandata = nullptr;
  p->spectrum = nullptr;
}

int prof_start(tul_effect_t *effp) {
  prof_priv_t *p = tli_priv<prof_priv_t>(effp);
  if (p->output_filename) {
    p->output_file = fopen(p->output_filename, "wb");
    if (!p->output_file) {
      tli_effect_fail(effp, "Couldn't open profile file %s: %s", p->output_filename,
                      strerror(errno));
      return TUL_EOF;
    }
  } else {
    tul_globals_t *g = globals_of(effp);
    if (g->stdout_in_use_by) {
      tli_effect_fail(effp, "stdout already in use by `%s'", g->stdout_in_use_by);
      return TUL_EOF;
    }
    g->stdout_in_use_by = effp->handler.name;
    p->output_file = stdout;
  }
  p->channels = effp->in_signal.channels;
  p->chandata = (prof_chan_t *)tli_calloc(p->channels, sizeof *p->chandata);
  for (size_t i = 0; i < p->channels; ++i) {
    p->chandata[i].sum = (float *)tli_calloc(freq_count, sizeof(float));
    p->chandata[i].count = (int *)tli_calloc(freq_count, sizeof(int));
    p->chandata[i].window = (float *)tli_calloc(window_size, sizeof(float));
  }
  p->spectrum = (float *)tli_calloc(freq_count, sizeof(float));
  p->fill = 0;
  return TUL_SUCCESS;
}

void collect(prof_priv_t *p, prof_chan_t *chan) {
  tli_power_spectrum_f((int)window_size, chan->window, p->spectrum);
  for (size_t i = 0; i < freq_count; ++i)
    if (p->spectrum[i] > 0) {
      chan->sum[i] += std::log(p->spectrum[i]);
      chan->count[i]++;
    }
}

int prof_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
              size_t *osamp) {
  prof_priv_t *p = tli_priv<prof_priv_t>(effp);
  const size_t chans = p->channels;
  size_t frames = std::min(*isamp, *osamp) / chans;
  frames = std::min(frames, window_size - p->fill);
  memcpy(obuf, ibuf, frames * chans * sizeof *obuf);
  *isamp = *osamp = frames * chans;
  bool clipped;
  for (size_t c = 0; c < chans; ++c) {
    float *w = p->chandata[c].window + p->fill;
    for (size_t i = 0; i < frames; ++i) w[i] = sample_to_float(ibuf[i * chans + c], clipped);
  }
  p->fill += frames;
  if (p->fill == window_size) {
    for (size_t c = 0; c < chans; ++c) collect(p, &p->chandata[c]);
    p->fill = 0;
  }
  return TUL_SUCCESS;
}

int prof_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  (void)obuf;
  prof_priv_t *p = tli_priv<prof_priv_t>(effp);
  *osamp = 0;
  if (p->fill) {
    for (size_t c = 0; c < p->channels; ++c) {
      prof_chan_t *chan = &p->chandata[c];
      std::fill(chan->window + p->fill, chan->window + window_size, 0.0f);
      collect(p, chan);
    }
    p->fill = 0;
  }
  return TUL_EOF;
}

int prof_stop(tul_effect_t *effp) {
  prof_priv_t *p = tli_priv<prof_priv_t>(effp);
  int status = TUL_SUCCESS;
  if (p->output_file) {
    for (size_t c = 0; c < p->channels; ++c) {
      const prof_chan_t *chan = &p->chandata[c];
      fprintf(p->output_file, "Channel %lu: ", (unsigned long)c);
      for (size_t i = 0; i < freq_count; ++i)
        fprintf(p->output_file, "%s%f", i ? ", " : "",
                chan->count[i] ? chan->sum[i] / chan->count[i] : 0.0);
      fprintf(p->output_file, "\n");
    }
    const bool failed = p->output_file == stdout ? fflush(stdout) != 0 : fclose(p->output_file) != 0;
    if (failed) {
      tli_effect_fail(effp, "error writing profile file %s: %s",
                      p->output_filename ? p->output_filename : "-", strerror(errno));
      status = TUL_EOF;
    }
    // A later run of this effect (another chain, the next input in sequence mode) may write
    // to standard output again.
    tul_globals_t *g = globals_of(effp);
    if (p->output_file == stdout && g->stdout_in_use_by == effp->handler.name)
      g->stdout_in_use_by = nullptr;
    p->output_file = nullptr;
  }
  prof_free(p);
  return status;
}

void prof_kill(tul_effect_t *effp) {
  prof_priv_t *p = tli_priv<prof_priv_t>(effp);
  tli_free(p->output_filename);
  p->output_filename = nullptr;
}

// ---------------------------------------------------------------------------
// noisered

struct red_chan_t {
  float *window;       // window_size samples being collected
  float *last_window;  // the previous processed window (valid once has_last)
  float *spare;        // window_size samples: the next window is built here
  bool has_last;
  float *noise_gate;   // freq_count log powers from the profile
  double *gate_power;  // freq_count powers below which a bin is noise: exp(gate + 8 amount)
  float *smoothing;    // freq_count gains, initially 0
  float *out;          // half_window processed samples waiting to be written
};

struct red_priv_t {
  char *profile_path;  // null for standard input
  float threshold;
  red_chan_t *chandata;
  size_t channels;
  size_t fill;
  size_t pending;      // frames of `out` not yet written
  size_t pending_pos;  // first unwritten frame of `out`
  bool drained;
  double *work;    // window_size doubles: the spectrum, packed as the real transform leaves it
  double *detect;  // window_size doubles: the Hann-windowed copy
  double *hann;    // window_size doubles: the Hann window
};
TLI_PLAIN_PRIV(red_priv_t);

int red_getopts(tul_effect_t *effp, int argc, char *argv[]) {
  red_priv_t *p = tli_priv<red_priv_t>(effp);
  --argc, ++argv;
  p->threshold = 0.5f;
  if (argc > 2) return tli_usage(effp);
  if (argc >= 1 && strcmp(argv[0], "-") != 0) p->profile_path = tli_strdup(argv[0]);
  if (argc == 2) {
    char *end;
    const double d = strtod(argv[1], &end);
    if (end == argv[1] || *end || !(d >= 0 && d <= 1)) {
      tli_effect_fail(effp, "parameter `%s' must be between %g and %g", "threshold", 0.0, 1.0);
      return tli_usage(effp);
    }
    p->threshold = (float)d;
  }
  return TUL_SUCCESS;
}

void red_free(red_priv_t *p) {
  if (p->chandata)
    for (size_t i = 0; i < p->channels; ++i) {
      red_chan_t *c = &p->chandata[i];
      tli_free(c->window);
      tli_free(c->last_window);
      tli_free(c->spare);
      tli_free(c->noise_gate);
      tli_free(c->gate_power);
      tli_free(c->smoothing);
      tli_free(c->out);
    }
  tli_free(p->chandata);
  tli_free(p->work);
  tli_free(p->detect);
  tli_free(p->hann);
  p->chandata = nullptr;
  p->work = p->detect = p->hann = nullptr;
}

// Reads one line's values after "Channel N: ": the first, then 1024 more after ", ".
// Returns how many values were read.
size_t read_values(FILE *f, float first, float *values) {
  values[0] = first;
  size_t count = 1;
  float v;
  while (count < freq_count && fscanf(f, ", %f", &v) == 1) values[count++] = v;
  return count;
}

bool read_profile(tul_effect_t *effp, red_priv_t *p, FILE *f) {
  float *scratch = (float *)tli_malloc(freq_count * sizeof(float));
  bool ok = true;
  unsigned long channel;
  float first;
  size_t i = 0;
  for (; fscanf(f, " Channel %lu: %f", &channel, &first) == 2; ++i) {
    if (channel != i) {
      tli_effect_fail(effp, "noisered: Got channel %lu, expected channel %lu.", channel,
                      (unsigned long)i);
      ok = false;
      break;
    }
    // Lines beyond the input's channels are read into scratch only to count them.
    float *values = i < p->channels ? p->chandata[i].noise_gate : scratch;
    const size_t count = read_values(f, first, values);
    if (count != freq_count) {
      tli_effect_fail(effp, "noisered: Not enough data for channel %lu (expected %d, got %lu)",
                      (unsigned long)i, (int)freq_count, (unsigned long)count);
      ok = false;
      break;
    }
    for (size_t k = 0; k < freq_count; ++k)
      if (!std::isfinite(values[k])) {
        tli_effect_fail(effp, "noisered: value %lu of channel %lu is not a finite number",
                        (unsigned long)k, (unsigned long)i);
        ok = false;
        break;
      }
    if (!ok) break;
  }
  if (ok && i != p->channels) {
    tli_effect_fail(effp, "noisered: channel mismatch: %lu in input, %lu in profile.",
                    (unsigned long)p->channels, (unsigned long)i);
    ok = false;
  }
  tli_free(scratch);
  return ok;
}

int red_start(tul_effect_t *effp) {
  red_priv_t *p = tli_priv<red_priv_t>(effp);
  p->channels = effp->in_signal.channels;
  p->chandata = (red_chan_t *)tli_calloc(p->channels, sizeof *p->chandata);
  for (size_t i = 0; i < p->channels; ++i) {
    p->chandata[i].noise_gate = (float *)tli_calloc(freq_count, sizeof(float));
    p->chandata[i].smoothing = (float *)tli_calloc(freq_count, sizeof(float));
    p->chandata[i].out = (float *)tli_calloc(half_window, sizeof(float));
    p->chandata[i].window = (float *)tli_calloc(window_size, sizeof(float));
    p->chandata[i].last_window = (float *)tli_calloc(window_size, sizeof(float));
    p->chandata[i].spare = (float *)tli_calloc(window_size, sizeof(float));
  }
  FILE *f = tli_open_input_file(effp, p->profile_path, true);
  if (!f) {
    red_free(p);
    return TUL_EOF;
  }
  const bool ok = read_profile(effp, p, f);
  tul_globals_t *g = globals_of(effp);
  if (f == stdin) {
    // The profile is read whole: standard input is free again for a later run.
    if (g->stdin_in_use_by == effp->handler.name) g->stdin_in_use_by = nullptr;
  } else
    fclose(f);
  if (!ok) {
    red_free(p);
    return TUL_EOF;
  }
  p->work = (double *)tli_malloc(window_size * sizeof(double));
  p->detect = (double *)tli_malloc(window_size * sizeof(double));
  p->hann = (double *)tli_malloc(window_size * sizeof(double));
  std::fill(p->hann, p->hann + window_size, 1.0);
  tli_apply_hann(p->hann, (int)window_size);
  for (size_t i = 0; i < p->channels; ++i) {
    red_chan_t *c = &p->chandata[i];
    c->gate_power = (double *)tli_malloc(freq_count * sizeof(double));
    for (size_t j = 0; j < freq_count; ++j)
      c->gate_power[j] = std::exp((double)c->noise_gate[j] + 8 * p->threshold);
  }
  p->fill = p->pending = p->pending_pos = 0;
  p->drained = false;
  effp->out_signal.length = TUL_UNKNOWN_LEN;
  return TUL_SUCCESS;
}

// Processes one channel's window of `len` collected samples into chan->out; returns how many
// output samples it made.
size_t reduce_noise(red_priv_t *p, red_chan_t *chan, size_t len) {
  float *window = chan->window;
  float *next = chan->spare;
  memcpy(next, window + half_window, half_window * sizeof(float));
  std::fill(next + half_window, next + window_size, 0.0f);

  // The window's spectrum, and the spectrum of its Hann-windowed copy for detection. The
  // input is real, so one real transform gives every bin; bins k and 2048 - k share a gain,
  // so the gated spectrum transforms back to real values.
  double *w = p->work, *d = p->detect;
  const double *hann = p->hann;
  for (size_t i = 0; i < window_size; ++i) {
    w[i] = window[i];
    d[i] = window[i] * hann[i];
  }
  tli_safe_rdft((int)window_size, 1, w);
  tli_safe_rdft((int)window_size, 1, d);

  float *smoothing = chan->smoothing;
  const double *gate = chan->gate_power;
  for (size_t j = 0; j < freq_count; ++j) {
    const double power = j == 0            ? d[0] * d[0]
                         : j == half_window ? d[1] * d[1]
                                            : d[2 * j] * d[2 * j] + d[2 * j + 1] * d[2 * j + 1];
    // ln(power) < gate + 8 amount, compared as powers; a power of 0 is signal.
    const bool noise = power != 0 && power < gate[j];
    smoothing[j] = 0.5f * smoothing[j] + (noise ? 0.0f : 0.5f);
  }
  // An isolated bin that has just switched on is silenced.
  for (size_t j = 2; j + 2 < freq_count; ++j)
    if (smoothing[j] >= 0.5f && smoothing[j] <= 0.55f && smoothing[j - 2] < 0.1f &&
        smoothing[j - 1] < 0.1f && smoothing[j + 1] < 0.1f && smoothing[j + 2] < 0.1f)
      smoothing[j] = 0;

  w[0] *= smoothing[0];
  w[1] *= smoothing[half_window];
  for (size_t k = 1; k < half_window; ++k) {
    w[2 * k] *= smoothing[k];
    w[2 * k + 1] *= smoothing[k];
  }
  // The inverse real transform returns the values times 1024.
  tli_safe_rdft((int)window_size, -1, w);
  const double scale = 2.0 / window_size;
  for (size_t i = 0; i < window_size; ++i) window[i] = (float)(w[i] * scale * hann[i]);

  const size_t n = std::min(len, window_size) - std::min(len, half_window);
  if (chan->has_last)
    for (size_t k = 0; k < n; ++k) chan->out[k] = window[k] + chan->last_window[half_window + k];
  else
    for (size_t k = 0; k < n; ++k) chan->out[k] = window[k];

  chan->spare = chan->last_window;
  chan->last_window = window;
  chan->has_last = true;
  chan->window = next;
  return n;
}

// Writes waiting processed frames into obuf; returns the samples written.
size_t write_pending(tul_effect_t *effp, red_priv_t *p, tul_sample_t *obuf, size_t room) {
  const size_t chans = p->channels;
  const size_t frames = std::min(p->pending, room / chans);
  for (size_t c = 0; c < chans; ++c) {
    const float *out = p->chandata[c].out + p->pending_pos;
    for (size_t i = 0; i < frames; ++i) obuf[i * chans + c] = float_to_sample(out[i], effp->clips);
  }
  p->pending -= frames;
  p->pending_pos += frames;
  return frames * chans;
}

int red_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
             size_t *osamp) {
  red_priv_t *p = tli_priv<red_priv_t>(effp);
  const size_t chans = p->channels;
  const size_t written = write_pending(effp, p, obuf, *osamp);
  if (p->pending) {  // no room yet for the next block's output
    *isamp = 0;
    *osamp = written;
    return TUL_SUCCESS;
  }
  const size_t frames = std::min(*isamp / chans, window_size - p->fill);
  for (size_t c = 0; c < chans; ++c) {
    float *w = p->chandata[c].window + p->fill;
    for (size_t i = 0; i < frames; ++i) {
      bool clipped;
      w[i] = sample_to_float(ibuf[i * chans + c], clipped);
      if (clipped) ++effp->clips;
    }
  }
  p->fill += frames;
  *isamp = frames * chans;
  size_t produced = written;
  if (p->fill == window_size) {
    for (size_t c = 0; c < chans; ++c) p->pending = reduce_noise(p, &p->chandata[c], window_size);
    p->pending_pos = 0;
    p->fill = half_window;
    produced += write_pending(effp, p, obuf + written, *osamp - written);
  }
  *osamp = produced;
  return TUL_SUCCESS;
}

int red_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  red_priv_t *p = tli_priv<red_priv_t>(effp);
  size_t written = write_pending(effp, p, obuf, *osamp);
  if (!p->pending && !p->drained) {
    p->drained = true;
    for (size_t c = 0; c < p->channels; ++c) {
      p->pending = reduce_noise(p, &p->chandata[c], p->fill);
    }
    p->pending_pos = 0;
    written += write_pending(effp, p, obuf + written, *osamp - written);
  }
  *osamp = written;
  return p->drained && !p->pending ? TUL_EOF : TUL_SUCCESS;
}

int red_stop(tul_effect_t *effp) {
  red_free(tli_priv<red_priv_t>(effp));
  return TUL_SUCCESS;
}

void red_kill(tul_effect_t *effp) {
  red_priv_t *p = tli_priv<red_priv_t>(effp);
  tli_free(p->profile_path);
  p->profile_path = nullptr;
}

}  // namespace

const tul_effect_handler_t *tli_noiseprof_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "noiseprof",
      .usage = "[profile-file]",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
      .getopts = prof_getopts,
      .start = prof_start,
      .flow = prof_flow,
      .drain = prof_drain,
      .stop = prof_stop,
      .kill = prof_kill,
      .priv_size = tli_priv_size<prof_priv_t>(),
  };
  return &handler;
}

const tul_effect_handler_t *tli_noisered_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "noisered",
      .usage = "[profile-file [amount]]",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL,
      .getopts = red_getopts,
      .start = red_start,
      .flow = red_flow,
      .drain = red_drain,
      .stop = red_stop,
      .kill = red_kill,
      .priv_size = tli_priv_size<red_priv_t>(),
  };
  return &handler;
}
