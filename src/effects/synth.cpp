// synth: generates test signals per channel (tones, sweeps, noises, a plucked string) that
// replace the chain's audio or combine with it (mix, amplitude or frequency-style modulation).
#define TUL_MODULE "synth"
#include "tul_i.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

enum synth_type {
  synth_sine,
  synth_square,
  synth_sawtooth,
  synth_triangle,
  synth_trapezium,
  synth_exp,
  synth_whitenoise,
  synth_tpdfnoise,
  synth_pinknoise,
  synth_brownnoise,
  synth_pluck
};

const tli_enum_item synth_types[] = {
    {"sine", synth_sine},
    {"square", synth_square},
    {"sawtooth", synth_sawtooth},
    {"triangle", synth_triangle},
    {"trapezium", synth_trapezium},
    {"trapetz", synth_trapezium},
    {"exp", synth_exp},
    {"whitenoise", synth_whitenoise},
    {"noise", synth_whitenoise},
    {"tpdfnoise", synth_tpdfnoise},
    {"pinknoise", synth_pinknoise},
    {"brownnoise", synth_brownnoise},
    {"pluck", synth_pluck},
    {nullptr, 0}};

enum combine_type { synth_create, synth_mix, synth_amod, synth_fmod };

const tli_enum_item combine_types[] = {{"create", synth_create},
                                       {"mix", synth_mix},
                                       {"amod", synth_amod},
                                       {"fmod", synth_fmod},
                                       {nullptr, 0}};

// Sweep kinds, indexed by their character in this text.
const char sweep_chars[] = ":+/-";
enum { sweep_linear, sweep_square, sweep_exp, sweep_exp_cycle };

struct channel_t {
  int type;
  int combine;
  double freq, freq2;
  double mult;  // sweep coefficient, computed at start
  int sweep;
  double offset, phase;
  double p1, p2, p3;  // shape parameters; -1 = unset
  double cycle_start;  // start time of the current cycle (whole-cycle sweep)
  double pink[7];
  double brown_last;
  // Pluck: loop filter, all-pass and DC blocker states, coefficients, delay line.
  double lp, lp_prev, ap_prev, dc_in_prev, dc_out_prev;
  double c0, c1, c2, c3, c4;
  double *buffer;
  size_t buffer_length, buffer_pos;
  int steady;  // a sine of constant frequency: its values come by rotation, a chunk at a time
};
TLI_PLAIN_PRIV(channel_t);

struct priv_t {
  char *length_text;
  channel_t *specs;  // as parsed, in argument order
  size_t spec_count;
  uint64_t samples_done;
  uint64_t samples_to_do;  // wide samples; 0 = no limit
  channel_t *channels;     // one per output channel
  size_t channel_count;
  double *chunk_values;  // per channel, the values of a steady sine over the current chunk
  int no_headroom;
  double gain;  // exposed as the output's headroom factor unless -n
};
TLI_PLAIN_PRIV(priv_t);

constexpr double k_full_scale = 2147483647.0;
constexpr double k_rand_scale = 1.0 / 2147483648.0;  // 2^-31

// The library's 32-bit generator: r <- r * 1664525 + 1013904223, as a signed value.
inline int32_t next_random(int32_t &state) {
  state = (int32_t)((uint32_t)state * 1664525u + 1013904223u);
  return state;
}

tul_globals_t *globals_of(const tul_effect_t *effp) {
  return effp->globals && effp->globals->globals ? effp->globals->globals : tul_get_globals();
}

// A numeric parameter given as a percentage: 0 when the text is not a number (it then starts
// the next tone), 1 when *value was set, -1 for trailing text or a value out of range.
int parse_percentage(const char *text, double lo, double hi, double *value) {
  char *end;
  const double d = strtod(text, &end);
  if (end == text) return 0;
  if (*end || !(d >= lo && d <= hi)) return -1;
  *value = d / 100;
  return 1;
}

// Reads up to five consecutive numbers into offset, phase, p1, p2, p3 of chan.
int parse_shape(tul_effect_t *effp, int *argc, char ***argv, channel_t *chan) {
  double *const targets[] = {&chan->offset, &chan->phase, &chan->p1, &chan->p2, &chan->p3};
  for (size_t i = 0; i < TUL_ARRAY_LEN(targets) && *argc; ++i) {
    const int r = parse_percentage(**argv, i == 0 ? -100 : 0, 100, targets[i]);
    if (r == 0) break;
    if (r < 0) {
      tli_effect_fail(effp, "parameter error");
      return TUL_EOF;
    }
    --*argc, ++*argv;
  }
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp);

bool is_noise(int type) { return type >= synth_whitenoise && type <= synth_brownnoise; }

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  int key = INT_MAX;
  kill(effp);  // arguments given again replace the earlier ones
  p->no_headroom = 0;

  if (argc && strcmp(*argv, "-n") == 0) {
    p->no_headroom = 1;
    --argc, ++argv;
  }
  if (argc > 1 && strcmp(*argv, "-j") == 0) {
    int k;
    char dummy;
    char *end;
    if (sscanf(argv[1], "%i %c", &k, &dummy) == 1) {
      key = k;
      argc -= 2, argv += 2;
    } else if ((k = tli_parse_note(argv[1], &end)) != INT_MAX && !*end) {
      key = k;
      argc -= 2, argv += 2;
    } else {
      tli_effect_fail(effp, "-j: invalid key `%s'", argv[1]);
      return TUL_EOF;
    }
  }

  if (argc && (isdigit((unsigned char)**argv) || **argv == '.')) {
    uint64_t scratch;
    const char *end = tli_parsesamples(0, *argv, &scratch, 't');
    if (!end || *end) return tli_usage(effp);
    p->length_text = tli_strdup(*argv);
    --argc, ++argv;
  }

  channel_t tmpl = {};
  tmpl.type = synth_sine;
  tmpl.combine = synth_create;
  tmpl.freq = tmpl.freq2 = 440;
  tmpl.sweep = sweep_linear;
  tmpl.p1 = tmpl.p2 = tmpl.p3 = -1;
  if (parse_shape(effp, &argc, &argv, &tmpl) != TUL_SUCCESS) return TUL_EOF;

  while (argc) {
    const tli_enum_item *type = tli_find_enum_text(*argv, synth_types, 0);
    if (!type) {
      tli_effect_fail(effp, "unknown wave type `%s'", *argv);
      return TUL_EOF;
    }
    p->specs = (channel_t *)tli_realloc(p->specs, (p->spec_count + 1) * sizeof *p->specs);
    channel_t *chan = &p->specs[p->spec_count++];
    *chan = tmpl;
    chan->type = type->value;
    --argc, ++argv;

    if (argc) {
      const tli_enum_item *combine = tli_find_enum_text(*argv, combine_types, 0);
      if (combine) {
        chan->combine = combine->value;
        --argc, ++argv;
      }
    }

    if (argc && !tli_find_enum_text(*argv, synth_types, 0) && **argv != '-') {
      char *end;
      chan->freq = tli_parse_frequency_k(*argv, &end, key);
      if (chan->freq < 0 ||
          (chan->type == synth_pluck && (chan->freq < 27.5 || chan->freq > 4220))) {
        tli_effect_fail(effp, "invalid freq");
        return TUL_EOF;
      }
      // Without a sweep the tone stays at its start frequency.
      chan->freq2 = chan->freq;
      const char *sweep = *end ? strchr(sweep_chars, *end) : nullptr;
      if (sweep) {
        if (is_noise(chan->type) || chan->type == synth_pluck) {
          tli_effect_fail(effp, "can't sweep this type");
          return TUL_EOF;
        }
        if (!p->length_text) {
          tli_effect_fail(effp, "duration must be given when using freq2");
          return TUL_EOF;
        }
        chan->sweep = (int)(sweep - sweep_chars);
        chan->freq2 = tli_parse_frequency_k(end + 1, &end, key);
        if (chan->freq2 < 0) {
          tli_effect_fail(effp, "invalid freq2");
          return TUL_EOF;
        }
      }
      if (*end) {
        tli_effect_fail(effp, "frequency: invalid trailing character");
        return TUL_EOF;
      }
      if ((chan->sweep == sweep_exp || chan->sweep == sweep_exp_cycle) &&
          (chan->freq == 0 || chan->freq2 == 0)) {
        tli_effect_fail(effp, "invalid frequency for exponential sweep");
        return TUL_EOF;
      }
      --argc, ++argv;
    }
    if (parse_shape(effp, &argc, &argv, chan) != TUL_SUCCESS) return TUL_EOF;
  }

  if (!p->spec_count) {
    p->specs = (channel_t *)tli_malloc(sizeof *p->specs);
    p->specs[0] = tmpl;
    p->spec_count = 1;
  }
  if (!effp->in_signal.channels) effp->in_signal.channels = (unsigned)p->spec_count;
  return TUL_SUCCESS;
}

void set_default_shape(channel_t *c) {
  switch (c->type) {
    case synth_square:
    case synth_triangle:
      if (c->p1 < 0) c->p1 = 0.5;
      break;
    case synth_trapezium:
      if (c->p1 < 0) {
        c->p1 = 0.1, c->p2 = 0.5, c->p3 = 0.6;
      } else if (c->p2 < 0) {
        if (c->p1 <= 0.5) {
          c->p2 = (1 - 2 * c->p1) / 2;
          c->p3 = c->p2 + c->p1;
        } else {
          c->p2 = c->p1;
          c->p3 = 1;
        }
      } else if (c->p3 < 0)
        c->p3 = 1;
      break;
    case synth_exp:
      if (c->p1 < 0) c->p1 = 0.5;
      if (c->p2 < 0) c->p2 = 0.5;
      break;
    case synth_pluck:
      if (c->p1 < 0) c->p1 = 0.4;
      if (c->p2 < 0) c->p2 = 0.2, c->p3 = 0.9;
      break;
    default:
      break;
  }
}

// Fills the channel's delay line with a shaped noise burst and sets its filter coefficients.
int pluck_setup(tul_effect_t *effp, channel_t *c, double rate) {
  if (rate < 44100 || rate > 48000) {
    tli_effect_fail(effp, "sample rate for pluck must be 44100-48000; use `rate' to resample");
    return TUL_EOF;
  }
  const double f = c->freq;
  const double cutoff = std::min(912.0, 106 * std::log(f) + 266);
  double g = std::pow(10.0, -0.1 / f);
  g *= g;
  const double a = (std::cos(2 * M_PI * cutoff / rate) * g - 1) / (g - 1);
  c->c0 = a - std::sqrt(a * a - 1);
  c->c1 = (1 - c->c0) * std::exp(-20000 / (c->p1 + 0.05) / f / rate);
  c->c2 = std::exp(-2 * M_PI * 10 / rate);
  c->c3 = (c->c2 + 1) / 2;
  const double d = rate / f - c->c0 / (c->c1 + c->c0);
  // 27.5 <= f <= 4220 Hz at 44100 Hz or more keeps d between about 9 and 1746 samples.
  c->buffer_length = (size_t)d;
  const double frac = d - (double)c->buffer_length;
  c->c4 = (1 - frac) / (1 + frac);
  c->buffer_pos = 0;
  const size_t n = c->buffer_length;
  c->buffer = (double *)tli_calloc(n, sizeof *c->buffer);

  // Excitation: one or two passes of coloured noise.
  int32_t &global_state = globals_of(effp)->random_state;
  if (c->p2 >= 0) {
    for (int pass = 0; pass < 2; ++pass) {
      const double param = pass == 0 ? c->p2 : c->p3;
      if (param < 0) break;
      const double colour = std::pow(2.0, 4 * param - 4);
      const double memory = colour == 1 ? 0 : 1;
      int32_t seed = (int32_t)(100 * param + 0.5);
      int32_t &state = c->phase == 0 ? seed : global_state;
      double previous = 0;
      for (size_t k = 0; k < n; ++k) {
        double x;
        do x = next_random(state) * k_rand_scale * colour + previous;
        while (std::fabs(x) > 1);
        c->buffer[k] += x * (1 - 0.3 * pass);
        previous = x * memory;
      }
    }
  }

  // Shaping: cross-fade from the raw burst to its filtered form along the line.
  double lp = 0, lp_prev = 0, y_prev = 0;
  for (size_t k = 0; k < n; ++k) {
    const double s = c->buffer[k];
    lp = lp * c->c0 + s * c->c1;
    const double y = c->c4 * lp + lp_prev - c->c4 * y_prev;
    lp_prev = lp, y_prev = y;
    const double w = (double)k / (double)n;
    c->buffer[k] = y * w + (1 - w) * s;
  }
  const auto [lo, hi] = std::minmax_element(c->buffer, c->buffer + n);
  const double min = *lo, max = *hi;
  double sum2 = 0;
  for (size_t k = 0; k < n; ++k) {
    // A flat line has no shape to stretch: it stays silent.
    c->buffer[k] = max > min ? (2 * c->buffer[k] - max - min) / (max - min) : 0;
    sum2 += c->buffer[k] * c->buffer[k];
  }
  tli_effect_debug(effp, "rms=%f c0=%f c1=%f df=%f d3f=%f c2=%f c3=%f c4=%f frac=%f",
              std::sqrt(sum2 / (double)n), c->c0, c->c1, rate / f, d, c->c2, c->c3, c->c4, frac);
  return TUL_SUCCESS;
}

// Frames generated together: a steady sine is computed exactly at the start of each chunk and
// rotated from there, which keeps it within 1e-12 of the exact value.
constexpr size_t k_chunk = 256;

void free_channels(priv_t *p) {
  if (p->channels)
    for (size_t i = 0; i < p->channel_count; ++i) tli_free(p->channels[i].buffer);
  tli_free(p->channels);
  tli_free(p->chunk_values);
  p->chunk_values = nullptr;
  p->channels = nullptr;
  p->channel_count = 0;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const double rate = effp->in_signal.rate;
  free_channels(p);
  p->samples_done = 0;
  p->samples_to_do = 0;
  if (p->length_text) {
    if (!tli_parsesamples(rate, p->length_text, &p->samples_to_do, 't'))
      return tli_usage(effp);
  } else if (effp->in_signal.length != TUL_UNKNOWN_LEN && effp->in_signal.channels)
    p->samples_to_do = effp->in_signal.length / effp->in_signal.channels;

  p->channel_count = effp->out_signal.channels;
  p->channels = (channel_t *)tli_calloc(p->channel_count ? p->channel_count : 1,
                                        sizeof *p->channels);
  const double T = (double)p->samples_to_do;
  for (size_t i = 0; i < p->channel_count; ++i) {
    channel_t *c = &p->channels[i];
    *c = p->specs[i % p->spec_count];
    c->buffer = nullptr;  // every channel gets its own delay line
    set_default_shape(c);
    const bool noise = c->type >= synth_whitenoise && c->type <= synth_brownnoise;
    if (i < p->spec_count && !noise && std::max(c->freq, c->freq2) >= rate / 2)
      tli_effect_warn(effp, "a %g Hz tone at %g Hz sampling rate will alias (it must stay below %g Hz)",
                      std::max(c->freq, c->freq2), rate, rate / 2);
    if (c->type == synth_pluck && pluck_setup(effp, c, rate) != TUL_SUCCESS) {
      free_channels(p);
      return TUL_EOF;
    }
    switch (c->sweep) {
      case sweep_linear:
        c->mult = T ? (c->freq2 - c->freq) / T / 2 : 0;
        break;
      case sweep_square:
        c->mult = T ? std::sqrt(std::fabs(c->freq2 - c->freq)) / T / std::sqrt(3.0) : 0;
        if (c->freq2 < c->freq) c->mult = -c->mult;
        break;
      case sweep_exp:
        // An endless run has nowhere to sweep to, and equal ends give no sweep: both hold
        // the start frequency (the exponential form would divide by a zero coefficient).
        if (T && c->freq2 != c->freq) {
          c->mult = std::log(c->freq2 / c->freq) / T * rate;
          c->freq /= c->mult;
        } else
          c->sweep = sweep_linear, c->mult = 0;
        break;
      case sweep_exp_cycle:
        c->mult = T ? (std::log(c->freq2) - std::log(c->freq)) / T : 0;
        break;
    }
    c->steady = c->type == synth_sine && c->sweep == sweep_linear && c->mult == 0;
    tli_effect_debug(effp,
                "type=%s, combine=%s, samples_to_do=%llu, f1=%g, f2=%g, offset=%g, phase=%g, "
                "p1=%g, p2=%g, p3=%g mult=%g",
                tli_find_enum_value(c->type, synth_types)->text,
                tli_find_enum_value(c->combine, combine_types)->text,
                (unsigned long long)p->samples_to_do, c->freq, c->freq2, c->offset, c->phase,
                c->p1, c->p2, c->p3, c->mult);
  }
  p->chunk_values =
      (double *)tli_malloc(std::max<size_t>(p->channel_count, 1) * k_chunk * sizeof(double));
  p->gain = 1;
  effp->out_signal.mult = p->no_headroom ? nullptr : &p->gain;
  // A length too long to count in samples is as good as unknown.
  // Synthesis runs on the input's samples: an input of known length shorter than the asked
  // length ends it first, and the announced length says so.
  const uint64_t chans = effp->out_signal.channels ? effp->out_signal.channels : 1;
  uint64_t frames = p->samples_to_do;
  if (frames && effp->in_signal.length != TUL_UNKNOWN_LEN && effp->in_signal.channels)
    frames = std::min<uint64_t>(frames, effp->in_signal.length / effp->in_signal.channels);
  effp->out_signal.length = p->samples_to_do && frames < (TUL_IGNORE_LENGTH - 1) / chans
                                ? frames * chans
                                : TUL_UNKNOWN_LEN;
  return TUL_SUCCESS;
}

// The position within the cycle, 0 <= x < 1, of a tone at wide sample t.
inline double cycle_position(channel_t *c, double t, double rate) {
  double pos;
  switch (c->sweep) {
    case sweep_linear:
      pos = ((c->mult * t) + c->freq) * t / rate;
      break;
    case sweep_square: {
      const double m = c->mult * t;
      pos = (c->freq + (c->mult < 0 ? -m * m : m * m)) * t / rate;
      break;
    }
    case sweep_exp:
      pos = c->freq * std::exp(t * c->mult / rate);
      break;
    default: {
      const double fr = c->freq * std::exp(t * c->mult);
      if (fr * (t / rate - c->cycle_start) >= 1) c->cycle_start += 1 / fr;
      pos = fr * (t / rate - c->cycle_start);
      break;
    }
  }
  pos += c->phase;
  return pos - std::floor(pos);
}

// One value of channel c, nominally -1 ... 1, before offset and combination.
inline double generate(channel_t *c, double t, double rate, int32_t &state) {
  switch (c->type) {
    case synth_sine:
      return std::sin(2 * M_PI * cycle_position(c, t, rate));
    case synth_square:
      return cycle_position(c, t, rate) < c->p1 ? 1 : -1;
    case synth_sawtooth:
      return 2 * cycle_position(c, t, rate) - 1;
    case synth_triangle: {
      const double x = cycle_position(c, t, rate);
      return x < c->p1 ? 2 * x / c->p1 - 1 : 1 - 2 * (x - c->p1) / (1 - c->p1);
    }
    case synth_trapezium: {
      const double x = cycle_position(c, t, rate);
      if (x < c->p1) return 2 * x / c->p1 - 1;
      if (x < c->p2) return 1;
      if (x < c->p3) return 1 - 2 * (x - c->p2) / (c->p3 - c->p2);
      return -1;
    }
    case synth_exp: {
      const double x = cycle_position(c, t, rate);
      const double a = std::pow(10.0, -10 * c->p2);
      const double k = std::log(1 / a);
      const double e =
          x < c->p1 ? std::exp(x * k / c->p1) : std::exp(k * (1 - x) / (1 - c->p1));
      return 2 * a * e - 1;
    }
    case synth_whitenoise:
      return next_random(state) * k_rand_scale;
    case synth_tpdfnoise: {
      const double r1 = next_random(state) * k_rand_scale;
      const double r2 = next_random(state) * k_rand_scale;
      return (r1 + r2) / 2;
    }
    case synth_pinknoise: {
      // A refined pink filter on the raw 32-bit values, scaled by 2^-31 / 8.
      const double r = next_random(state);
      double *b = c->pink;
      b[0] = 0.99886 * b[0] + r * 3.2315670978277923e-12;
      b[1] = 0.99332 * b[1] + r * 4.369992529973388e-12;
      b[2] = 0.969 * b[2] + r * 8.955365046858787e-12;
      b[3] = 0.8665 * b[3] + r * 1.8072640523314474e-11;
      b[4] = 0.55 * b[4] + r * 3.1021900940686464e-11;
      b[5] = -0.7616 * b[5] - r * 9.835930541157722e-13;
      const double v = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + r * 3.1210947781801224e-11;
      b[6] = r * 6.747781299054623e-12;
      return v;
    }
    case synth_brownnoise: {
      double x;
      do x = next_random(state) * k_rand_scale / 16 + c->brown_last;
      while (std::fabs(x) > 1);
      c->brown_last = x;
      return x;
    }
    default: {  // pluck
      const double s = c->buffer[c->buffer_pos];
      const double y = (s - c->dc_in_prev) * c->c3 + c->dc_out_prev * c->c2;
      c->dc_in_prev = s, c->dc_out_prev = y;
      c->lp = c->lp * c->c0 + s * c->c1;
      const double a = (c->lp - c->ap_prev) * c->c4 + c->lp_prev;
      c->buffer[c->buffer_pos] = a;
      c->ap_prev = a, c->lp_prev = c->lp;
      if (++c->buffer_pos == c->buffer_length) c->buffer_pos = 0;
      return std::clamp(y, -1.0, 1.0);
    }
  }
}

// n values of a steady sine from wide sample t0: sin(2 pi (freq t / rate + phase)), the first
// computed directly and the others by rotating it.
void steady_sine(const channel_t *c, double t0, size_t n, double rate, double *out) {
  double pos = c->freq * t0 / rate + c->phase;
  pos -= std::floor(pos);
  double s = std::sin(2 * M_PI * pos), co = std::cos(2 * M_PI * pos);
  const double step = 2 * M_PI * c->freq / rate;
  const double step_cos = std::cos(step), step_sin = std::sin(step);
  for (size_t i = 0; i < n; ++i) {
    out[i] = s;
    const double next = s * step_cos + co * step_sin;
    co = co * step_cos - s * step_sin;
    s = next;
  }
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t chans = p->channel_count;
  if (!chans) {
    *isamp = *osamp = 0;
    return TUL_EOF;
  }
  size_t len = std::min(*isamp, *osamp) / chans;
  if (p->samples_to_do) len = (size_t)std::min<uint64_t>(len, p->samples_to_do - p->samples_done);
  const double rate = effp->in_signal.rate;
  const double gain = p->gain;
  int32_t &global_state = globals_of(effp)->random_state;
  int32_t state = global_state;
  uint64_t clips = 0;
  for (size_t i0 = 0; i0 < len; i0 += k_chunk) {
    const size_t n = std::min(k_chunk, len - i0);
    for (size_t ch = 0; ch < chans; ++ch)
      if (p->channels[ch].steady)
        steady_sine(&p->channels[ch], (double)(p->samples_done + i0), n, rate,
                    p->chunk_values + ch * k_chunk);
    for (size_t i = i0; i < i0 + n; ++i) {
      const double t = (double)(p->samples_done + i);
      for (size_t ch = 0; ch < chans; ++ch) {
        channel_t *c = &p->channels[ch];
        double v = c->steady ? p->chunk_values[ch * k_chunk + (i - i0)]
                             : generate(c, t, rate, state);
        v = (1 - std::fabs(c->offset)) * v + c->offset;
        const double in = *ibuf++;
        double o;
        switch (c->combine) {
          case synth_create:
            o = v * k_full_scale;
            break;
          case synth_mix:
            o = (in + v * k_full_scale) / 2;
            break;
          case synth_amod:
            o = in * (v + 1) / 2;
            break;
          default:
            o = v * in;
            break;
        }
        *obuf++ = tli_round_clip(o * gain, clips);
      }
    }
  }
  global_state = state;
  effp->clips += clips;
  p->samples_done += len;
  *isamp = *osamp = len * chans;
  return p->samples_to_do && p->samples_done == p->samples_to_do ? TUL_EOF : TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  free_channels(tli_priv<priv_t>(effp));
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->specs);
  tli_free(p->length_text);
  p->specs = nullptr;
  p->length_text = nullptr;
  p->spec_count = 0;
}

}  // namespace

const tul_effect_handler_t *tli_synth_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "synth",
      .usage = "[-j KEY] [-n] [length [offset [phase [p1 [p2 [p3]]]]]]] {type [combine] "
            "[[%]freq[k][:|+|/|-[%]freq2[k]] [offset [phase [p1 [p2 [p3]]]]]]}",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_HANDLES_GAIN,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .stop = stop,
      .kill = kill,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
