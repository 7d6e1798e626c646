// mcompand: a compander per frequency band. Fourth-order Linkwitz-Riley crossovers (each a
// second-order Butterworth low-pass or high-pass applied twice) split off one band after
// another, from the lowest; every band goes through its own compander and the bands are added
// up again. The low and high outputs of a crossover sum to an all-pass response, so with flat
// transfer functions the magnitude spectrum comes out unchanged.
#define TUL_MODULE "mcompand"
#include "biquad.h"
#include "compand_transfer.h"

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
  return TUL_SUCCESS;
}

// Splits `frames` frames of `in` into the band below the crossover (`low`) and the rest
// (`high`). One channel at a time, its history held in registers.
void crossover(band_t *band, unsigned channels, const tul_sample_t *in, tul_sample_t *low,
               tul_sample_t *high, size_t frames, uint64_t &clips) {
  const double *lb = band->lb, *hb = band->hb, *a = band->a;
  for (unsigned c = 0; c < channels; ++c) {
    crossover_state_t &s = band->state[c];
    double x1 = s.in[0], x2 = s.in[1], x3 = s.in[2], x4 = s.in[3];
    double l1 = s.low[0], l2 = s.low[1], l3 = s.low[2], l4 = s.low[3];
    double h1 = s.high[0], h2 = s.high[1], h3 = s.high[2], h4 = s.high[3];
    for (size_t i = 0, at = c; i < frames; ++i, at += channels) {
      const double x = in[at];
      // The feedback from the last output comes last: the recurrence is one multiply-add.
      const double yl = lb[0] * x + lb[1] * x1 + lb[2] * x2 + lb[3] * x3 + lb[4] * x4 -
                        (a[2] * l2 + a[3] * l3 + a[4] * l4) - a[1] * l1;
      const double yh = hb[0] * x + hb[1] * x1 + hb[2] * x2 + hb[3] * x3 + hb[4] * x4 -
                        (a[2] * h2 + a[3] * h3 + a[4] * h4) - a[1] * h1;
      low[at] = tli_biquad_round(yl, clips);
      high[at] = tli_biquad_round(yh, clips);
      x4 = x3, x3 = x2, x2 = x1, x1 = x;
      l4 = l3, l3 = l2, l2 = l1, l1 = yl;
      h4 = h3, h3 = h2, h2 = h1, h1 = yh;
    }
    s = {{x1, x2, x3, x4}, {l1, l2, l3, l4}, {h1, h2, h3, h4}};
  }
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

  tul_sample_t *rest = p->band_buf1, *low = p->band_buf2, *high = p->band_buf3;
  memcpy(rest, ibuf, len * sizeof *rest);
  memset(obuf, 0, len * sizeof *obuf);
  for (size_t b = 0; b < p->nbands; ++b) {
    band_t *band = &p->bands[b];
    tul_sample_t *signal = rest;
    if (band->crossover_freq != 0) {
      crossover(band, channels, rest, low, high, frames, clips);
      signal = low;
    }
    // A level of -2^31 / (2^31 - 1) is a little above 1; the gain search counts it as 1.
    tli_compandt_apply(&band->transfer_fn, band->pairs, band->expected_channels, channels, signal,
                       signal, frames, 2147483647.0, &clips);
    for (size_t i = 0; i < len; ++i) {
      const int64_t sum = (int64_t)obuf[i] + signal[i];
      if (sum > TUL_SAMPLE_MAX)
        obuf[i] = TUL_SAMPLE_MAX, ++clips;
      else if (sum < TUL_SAMPLE_MIN)
        obuf[i] = TUL_SAMPLE_MIN, ++clips;
      else
        obuf[i] = (tul_sample_t)sum;
    }
    if (band->crossover_freq != 0) std::swap(rest, high);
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
