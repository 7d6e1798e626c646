// mcompand: a compander per frequency band. Fourth-order Linkwitz-Riley crossovers (each a
// second-order Butterworth low-pass or high-pass applied twice) split off one band after
// another, from the lowest; every band goes through its own compander and the bands are added
// up again. The low and high outputs of a crossover sum to an all-pass response, so with flat
// transfer functions the magnitude spectrum comes out unchanged.
#define TUL_MODULE "mcompand"
#include "biquad.h"
#include "compand_transfer.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Per channel: the last four inputs and unrounded low-band and high-band outputs, the most
// recent first.
struct crossover_state_t {
  double in[4], low[4], high[4];
};

struct band_t {
  compandt_curve_t transfer_fn;
  compandt_follower_t *pairs;
  size_t expected_channels;  // number of attack/decay pairs
  double crossover_freq;     // Hz; 0 for the last band, which has no crossover
  double lb[5], hb[5], a[5];  // low and high numerators, common denominator (a[0] = 1)
  crossover_state_t *state;  // one per channel, from start
};
TLI_PLAIN_PRIV(band_t);

struct priv_t {
  size_t nbands;
  band_t *bands;
  tul_sample_t *band_buf1, *band_buf2, *band_buf3;
  size_t band_buf_len;  // samples in each
  double *gains;        // band_buf_len levels, then gains
};
TLI_PLAIN_PRIV(priv_t);

const char kBandUsage[] =
    "Wrong number of parameters for the compander effect within mcompand; usage:\n"
    "\tattack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
    "[gain [initial-volume-dB [delay]]]\n"
    "\twhere {} means optional and repeatable and [] means optional.\n"
    "\tdB values are floating point or -inf'; times are in seconds.";

std::vector<std::string> words_of(const char *text) {
  std::vector<std::string> words;
  for (const char *c = text; *c;) {
    while (*c == ' ' || *c == '\t') ++c;
    if (!*c) break;
    const char *end = c;
    while (*end && *end != ' ' && *end != '\t') ++end;
    words.emplace_back(c, end);
    c = end;
  }
  return words;
}

// One band's compander from its quoted argument.
int parse_band(tul_effect_t *effp, band_t *band, const char *arg) {
  const std::vector<std::string> w = words_of(arg);
  if (w.size() < 2 || w.size() > 5) {
    tli_effect_fail(effp, "%s", kBandUsage);
    return TUL_EOF;
  }
  const std::vector<std::string> times = tli_compandt_items(w[0].c_str());
  if (times.size() % 2) {
    tli_effect_fail(effp, "compander: Odd number of attack & decay rate parameters");
    return TUL_EOF;
  }
  band->expected_channels = times.size() / 2;
  band->pairs = static_cast<compandt_follower_t *>(
      tli_calloc(band->expected_channels, sizeof *band->pairs));
  for (size_t i = 0; i < times.size(); ++i) {
    compandt_follower_t &f = band->pairs[i / 2];
    (i % 2 ? f.decay_time : f.attack_time) = atof(times[i].c_str());
  }
  if (!tli_compandt_parse(effp, &band->transfer_fn, w[1].c_str(),
                          w.size() > 2 ? w[2].c_str() : nullptr))
    return TUL_EOF;
  const double initial = w.size() > 3 ? std::pow(10, atof(w[3].c_str()) / 20) : 1;
  for (size_t i = 0; i < band->expected_channels; ++i) band->pairs[i].initial_volume = initial;
  // A delay would hold back one band's output against the others': refused here, so that
  // every band delivers all it is given.
  const double delay = w.size() > 4 ? atof(w[4].c_str()) : 0;
  if (delay < 0) {
    tli_effect_fail(effp, "delay can't be less than 0 seconds");
    return TUL_EOF;
  }
  if (delay > 0) {
    tli_effect_fail(effp, "Using a compander delay within mcompand is currently not supported");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  for (size_t i = 0; i < p->nbands; ++i) {
    tli_compandt_kill(&p->bands[i].transfer_fn);
    tli_free(p->bands[i].pairs);
  }
  tli_free(p->bands);
  p->bands = nullptr;
  p->nbands = 0;
}

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  kill(effp);  // options given again replace the earlier ones
  if (argc % 2 == 0) {
    tli_effect_fail(effp, "mcompand accepts only an odd number of arguments:\a"
                          "rgc  mcompand quoted_compand_args [crossover_freq quoted_compand_args [...]]");
    return TUL_EOF;
  }
  p->nbands = (size_t)(argc + 1) / 2;
  p->bands = static_cast<band_t *>(tli_calloc(p->nbands, sizeof *p->bands));
  for (size_t i = 0; i < p->nbands; ++i) {
    band_t *band = &p->bands[i];
    if (parse_band(effp, band, argv[2 * i]) != TUL_SUCCESS) return TUL_EOF;
    if (i + 1 == p->nbands) break;  // the last band takes what the crossovers leave
    char *end;
    const double f = tli_parse_frequency_k(argv[2 * i + 1], &end, INT_MAX);
    if (f < 0 || *end) {
      tli_effect_fail(effp, "bad frequency in args to mcompand");
      return TUL_EOF;
    }
    // 0 would be taken for the last band's missing crossover.
    if (!(f > 0)) {
      tli_effect_fail(effp, "mcompand crossover frequencies must be above 0 Hz");
      return TUL_EOF;
    }
    if (i > 0 && f < p->bands[i - 1].crossover_freq) {
      tli_effect_fail(effp, "mcompand crossover frequencies must be in ascending order.");
      return TUL_EOF;
    }
    band->crossover_freq = f;
  }
  return TUL_SUCCESS;
}

// p(z)^2 for a second-order polynomial p, normalised by a0.
void square(double p0, double p1, double p2, double a0, double out[5]) {
  p0 /= a0, p1 /= a0, p2 /= a0;
  out[0] = p0 * p0;
  out[1] = 2 * p0 * p1;
  out[2] = p1 * p1 + 2 * p0 * p2;
  out[3] = 2 * p1 * p2;
  out[4] = p2 * p2;
}

int setup_crossover(tul_effect_t *effp, band_t *band, unsigned channels) {
  const double w0 = 2 * M_PI * band->crossover_freq / effp->in_signal.rate;
  // At half the rate the poles would lie on the unit circle.
  if (!(w0 < M_PI)) {
    tli_effect_fail(effp, "frequency must not exceed half the sample-rate (Nyquist rate)");
    return TUL_EOF;
  }
  const double alpha = std::sin(w0) / M_SQRT2;  // Q = sqrt(1/2)
  const tli_biquad_coefs_t low = tli_biquad_lowpass2(w0, alpha);
  const tli_biquad_coefs_t high = tli_biquad_highpass2(w0, alpha);
  square(low.b0, low.b1, low.b2, low.a0, band->lb);
  square(high.b0, high.b1, high.b2, high.a0, band->hb);
  square(low.a0, low.a1, low.a2, low.a0, band->a);
  const std::pair<const char *, const double *> lists[] = {
      {"lb", band->lb}, {"hb", band->hb}, {"a", band->a}};
  for (const auto &[name, c] : lists)
    tli_effect_debug(effp, "%s=[%.16g %.16g %.16g %.16g %.16g];", name, c[0], c[1], c[2], c[3],
                     c[4]);
  band->state = static_cast<crossover_state_t *>(tli_calloc(channels, sizeof *band->state));
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp);

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;

  std::vector<const compandt_curve_t *> curves;
  for (size_t i = 0; i < p->nbands; ++i) {
    if (!tli_compandt_check_pairs(effp, p->bands[i].expected_channels, channels)) return TUL_EOF;
    curves.push_back(&p->bands[i].transfer_fn);
  }
  const tul_plot_t plot = effp->globals ? effp->globals->plot : tul_plot_off;
  if (!tli_compandt_show_curves(effp, curves.data(), curves.size(), plot, "Tul effect: mcompand"))
    return TUL_EOF;

  for (size_t i = 0; i < p->nbands; ++i) {
    band_t *band = &p->bands[i];
    tli_compandt_prepare(band->pairs, band->expected_channels, effp->in_signal.rate);
    if (band->crossover_freq != 0 && setup_crossover(effp, band, channels) != TUL_SUCCESS) {
      stop(effp);
      return TUL_EOF;
    }
  }
  const size_t bufsiz = effp->globals ? effp->globals->globals->bufsiz : tul_get_globals()->bufsiz;
  p->band_buf_len = bufsiz - bufsiz % channels;
  p->band_buf1 = static_cast<tul_sample_t *>(tli_malloc(p->band_buf_len * sizeof(tul_sample_t)));
  p->band_buf2 = static_cast<tul_sample_t *>(tli_malloc(p->band_buf_len * sizeof(tul_sample_t)));
  p->band_buf3 = static_cast<tul_sample_t *>(tli_malloc(p->band_buf_len * sizeof(tul_sample_t)));
  p->gains = static_cast<double *>(tli_malloc(p->band_buf_len * sizeof(double)));
  return TUL_SUCCESS;
}

typedef double v2d __attribute__((vector_size(16)));
typedef int64_t v2i __attribute__((vector_size(16)));
typedef uint64_t v2u __attribute__((vector_size(16)));

// tli_biquad_round on both lanes, the clips counted (as -1 per lane) in `clipped`: t rounded
// away from zero clips when t >= 2^31 or t <= -2^31 - 1, that is when |t + 0.5| >= 2^31 + 0.5
// (exact in double). The crossovers are stable and their inputs finite: no lane is ever NaN.
inline v2d round_lanes(v2d y, v2i &clipped) {
  const v2u sign = {0x8000000000000000u, 0x8000000000000000u};
  const v2d t = y + (v2d)(((v2u)y & sign) | 0x3fe0000000000000u);  // y +- 0.5
  clipped += (v2d)((v2u)(t + 0.5) & ~sign) >= 2147483648.5;
  v2d c = t < -2147483648.0 ? v2d{-2147483648.0, -2147483648.0} : t;
  return c > 2147483647.0 ? v2d{2147483647.0, 2147483647.0} : c;
}

// One channel of a crossover in registers: its last four inputs (in both lanes) and its last
// four unrounded outputs (low, high), the most recent first.
struct history_t {
  v2d x1, x2, x3, x4, y1, y2, y3, y4;

  explicit history_t(const crossover_state_t &s)
      : x1{s.in[0], s.in[0]}, x2{s.in[1], s.in[1]}, x3{s.in[2], s.in[2]}, x4{s.in[3], s.in[3]},
        y1{s.low[0], s.high[0]}, y2{s.low[1], s.high[1]}, y3{s.low[2], s.high[2]},
        y4{s.low[3], s.high[3]} {}
  void save(crossover_state_t &s) const {
    s = {{x1[0], x2[0], x3[0], x4[0]}, {y1[0], y2[0], y3[0], y4[0]}, {y1[1], y2[1], y3[1], y4[1]}};
  }
};

struct coefs_t {
  v2d b0, b1, b2, b3, b4;  // (low, high) numerators
  double a1, a2, a3, a4;   // the common denominator
};

// One sample through a channel's crossover: writes the rounded low and high outputs.
inline void step(const coefs_t &k, history_t &h, tul_sample_t in, tul_sample_t &low,
                 tul_sample_t &high, v2i &clipped) {
  const v2d x = {(double)in, (double)in};
  // The feedback from the last output comes last: the recurrence is one multiply-add.
  const v2d y = k.b0 * x + k.b1 * h.x1 + k.b2 * h.x2 + k.b3 * h.x3 + k.b4 * h.x4 -
                (k.a2 * h.y2 + k.a3 * h.y3 + k.a4 * h.y4) - k.a1 * h.y1;
  const v2d r = round_lanes(y, clipped);
  low = (tul_sample_t)r[0];
  high = (tul_sample_t)r[1];
  h.x4 = h.x3, h.x3 = h.x2, h.x2 = h.x1, h.x1 = x;
  h.y4 = h.y3, h.y3 = h.y2, h.y2 = h.y1, h.y1 = y;
}

// Splits `frames` frames of `in` into the band below the crossover (`low`) and the rest
// (`high`). Two channels at a time (two independent recurrences), their histories held in
// registers, the low and the high output side by side in one vector (they share their inputs
// and their denominator).
void crossover(band_t *band, unsigned channels, const tul_sample_t *in, tul_sample_t *low,
               tul_sample_t *high, size_t frames, uint64_t &clips) {
  const double *lb = band->lb, *hb = band->hb, *a = band->a;
  const coefs_t k = {{lb[0], hb[0]}, {lb[1], hb[1]}, {lb[2], hb[2]}, {lb[3], hb[3]},
                     {lb[4], hb[4]}, a[1], a[2], a[3], a[4]};
  v2i clipped = {0, 0};
  unsigned c = 0;
  for (; c + 2 <= channels; c += 2) {
    history_t h0(band->state[c]), h1(band->state[c + 1]);
    for (size_t i = 0, at = c; i < frames; ++i, at += channels) {
      step(k, h0, in[at], low[at], high[at], clipped);
      step(k, h1, in[at + 1], low[at + 1], high[at + 1], clipped);
    }
    h0.save(band->state[c]);
    h1.save(band->state[c + 1]);
  }
  if (c < channels) {
    history_t h(band->state[c]);
    for (size_t i = 0, at = c; i < frames; ++i, at += channels)
      step(k, h, in[at], low[at], high[at], clipped);
    h.save(band->state[c]);
  }
  clips -= (uint64_t)(clipped[0] + clipped[1]);
}

typedef int32_t v2s __attribute__((vector_size(8)));

// tli_compandt_scale on two samples with one gain, the clips counted (as -1 per lane) in
// `clipped`; the gains are finite, so no product is NaN. Gives the samples as doubles.
inline v2d scale_lanes(const tul_sample_t *s, double gain, v2i &clipped) {
  v2s in;
  memcpy(&in, s, sizeof in);
  const v2d d = __builtin_convertvector(in, v2d) * gain;
  clipped += d < (double)TUL_SAMPLE_MIN;  // added apart: the compiler keeps the masks packed
  clipped += d > (double)TUL_SAMPLE_MAX;
  v2d c = d < (double)TUL_SAMPLE_MIN ? v2d{TUL_SAMPLE_MIN, TUL_SAMPLE_MIN} : d;
  c = c > (double)TUL_SAMPLE_MAX ? v2d{TUL_SAMPLE_MAX, TUL_SAMPLE_MAX} : c;
  return __builtin_convertvector(__builtin_convertvector(c, v2s), v2d);  // toward zero
}

// Two samples added to out (or written there for the first band), clamped and counted.
inline void add_lanes(tul_sample_t *out, v2d y, bool first, v2i &clipped) {
  if (!first) {
    v2s o;
    memcpy(&o, out, sizeof o);
    y += __builtin_convertvector(o, v2d);  // exact: integers below 2^33
    clipped += y < (double)TUL_SAMPLE_MIN;
    clipped += y > (double)TUL_SAMPLE_MAX;
    y = y < (double)TUL_SAMPLE_MIN ? v2d{TUL_SAMPLE_MIN, TUL_SAMPLE_MIN} : y;
    y = y > (double)TUL_SAMPLE_MAX ? v2d{TUL_SAMPLE_MAX, TUL_SAMPLE_MAX} : y;
  }
  const v2s r = __builtin_convertvector(y, v2s);
  memcpy(out, &r, sizeof r);
}

// A band's signal through its compander, added to out (or, for the first band, written there),
// each sum clamped to the sample range with the clip counted.
void compand_band(priv_t *p, band_t *band, unsigned channels, const tul_sample_t *signal,
                  tul_sample_t *out, size_t frames, bool first, uint64_t &clips) {
  double *gains = p->gains;
  // A level of -2^31 / (2^31 - 1) is a little above 1; the gain search counts it as 1.
  const unsigned per_frame = tli_compandt_follow(band->pairs, band->expected_channels, channels,
                                                 signal, frames, 1 / 2147483647.0, gains);
  tli_compandt_gains(&band->transfer_fn, gains, frames * per_frame);
  uint64_t clipped = 0;
  if (per_frame == 1 && channels == 2) {  // a stereo frame at a time
    v2i lanes = {0, 0};
    for (size_t i = 0; i < frames; ++i) {
      const v2d y = scale_lanes(signal + 2 * i, gains[i], lanes);
      add_lanes(out + 2 * i, y, first, lanes);
    }
    clips += clipped - (uint64_t)(lanes[0] + lanes[1]);
    return;
  }
  const size_t step = per_frame == 1 ? 0 : 1;  // gains per sample, or one per frame
  for (size_t i = 0, at = 0; i < frames; ++i) {
    const double *g = gains + i * per_frame;
    if (first) {
      for (unsigned c = 0; c < channels; ++c, ++at, g += step)
        out[at] = tli_compandt_scale(signal[at], *g, clipped);
      continue;
    }
    for (unsigned c = 0; c < channels; ++c, ++at, g += step) {
      const int64_t sum = (int64_t)out[at] + tli_compandt_scale(signal[at], *g, clipped);
      clipped += (sum > TUL_SAMPLE_MAX) | (sum < TUL_SAMPLE_MIN);
      out[at] = (tul_sample_t)std::clamp<int64_t>(sum, TUL_SAMPLE_MIN, TUL_SAMPLE_MAX);
    }
  }
  clips += clipped;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
  size_t len = *isamp < *osamp ? *isamp : *osamp;
  if (len > p->band_buf_len) len = p->band_buf_len;
  len -= len % channels;
  const size_t frames = len / channels;
  uint64_t clips = 0;

  // What the crossovers leave, starting with the input itself; the high output of a crossover
  // goes to whichever buffer its input is not in.
  const tul_sample_t *rest = ibuf;
  tul_sample_t *low = p->band_buf1;
  for (size_t b = 0; b < p->nbands; ++b) {
    band_t *band = &p->bands[b];
    const tul_sample_t *signal = rest;
    if (band->crossover_freq != 0) {
      tul_sample_t *high = rest == p->band_buf2 ? p->band_buf3 : p->band_buf2;
      crossover(band, channels, rest, low, high, frames, clips);
      signal = low;
      rest = high;
    }
    compand_band(p, band, channels, signal, obuf, frames, b == 0, clips);
  }
  effp->clips += clips;
  *isamp = *osamp = len;
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  for (tul_sample_t **b : {&p->band_buf1, &p->band_buf2, &p->band_buf3}) {
    tli_free(*b);
    *b = nullptr;
  }
  tli_free(p->gains);
  p->gains = nullptr;
  for (size_t i = 0; i < p->nbands; ++i) {
    tli_free(p->bands[i].state);
    p->bands[i].state = nullptr;
  }
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_mcompand_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "mcompand",
      .usage = "quoted_compand_args [crossover_frequency[k] quoted_compand_args [...]]\n"
               "\n"
               "quoted_compand_args are as for the compand effect:\n"
               "\n"
               "  attack1,decay1[,attack2,decay2...]\n"
               "                 in-dB1,out-dB1[,in-dB2,out-dB2...]\n"
               "                [ gain [ initial-volume [ delay ] ] ]",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_HANDLES_GAIN | TUL_EFFECT_PLOTS,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .stop = stop,
      .kill = kill,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
