// bend: changes the pitch over time by a list of bends, each a raised-cosine glide by a number
// of cents over a stretch of time, with a short-time Fourier transform phase vocoder; one
// instance per channel. The vocoder delays its output by one frame (its FIFO latency of a frame
// less a hop, and the hop it gathers before a frame is made): the leading delayed samples are
// dropped and the drain renders the last ones, so the output has the input's length and lines
// up with it.
#define TUL_MODULE "bend"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

using float_codec = tli_raw_codec<tli_raw_t::suf>;

// A bend "start,cents,end": positions in frames once start has placed them.
struct bend_t {
  char *text;
  uint64_t start;
  double cents;
  uint64_t duration;
};

struct priv_t {
  unsigned bend_count;
  bend_t *bends;  // from getopts, shared by the instances; freed by kill
  unsigned frame_rate;  // analysis frames per second
  unsigned ovsamp;      // overlap factor asked for
  uint64_t input_pos;   // input frames seen
  unsigned bends_applied;
  double ratio;  // the pitch ratio of the completed bends

  // The vocoder, set up by start.
  size_t frame_size;  // transform length, a power of two
  size_t half;
  size_t step;     // hop
  size_t latency;  // frame_size - step: where new input enters the input FIFO
  double overlap;  // frame_size / step as the phase arithmetic uses it
  double bin_width, expected_advance;
  size_t fifo_pos;
  uint64_t skip;   // leading output samples still to drop (of frame_size, the delay)
  uint64_t flush;  // silent samples the drain still feeds (of frame_size)
  float *in_fifo, *out_fifo;     // frame_size each
  float *accum;                  // 2 frame_size
  float *last_phase, *sum_phase; // half + 1 each
  float *ana_freq, *ana_mag, *syn_freq, *syn_mag;  // half + 1 each
  double *work;    // 2 frame_size: the complex transform
  double *window;  // frame_size: Hann
};
TLI_PLAIN_PRIV(priv_t);

// The largest transform: 2^16 points.
constexpr double MAX_FRAME = 65536;

// ---------------------------------------------------------------------------
// Options and bends

// Parses "start,cents,end". With `b` null only the syntax is checked; otherwise b's start and
// end (into duration) are placed: start after prev_end, end after start, at `rate` in an input
// of `length` frames. A zero or non-finite cents value is refused.
bool parse_bend(const char *text, bend_t *b, double rate, uint64_t prev_end, uint64_t length) {
  uint64_t start = 0, end = 0;
  const char *s = tli_parseposition(rate, text, b ? &start : nullptr, prev_end, length, '+');
  if (!s || *s != ',') return false;
  char *e;
  const double cents = strtod(s + 1, &e);
  if (e == s + 1 || *e != ',' || cents == 0 || !std::isfinite(cents)) return false;
  s = tli_parseposition(rate, e + 1, b ? &end : nullptr, start, length, '+');
  if (!s || *s) return false;
  if (b) b->start = start, b->cents = cents, b->duration = end;  // the end, until checked
  return true;
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->frame_rate = 25;
  p->ovsamp = 16;
  tli_getopt_t opt;
  tli_getopt_init(argc, argv, "f:o:", nullptr, 0, 1, &opt);
  for (int c; (c = tli_getopt(&opt)) != -1;) {
    double d;
    switch (c) {
      case 'f':
        if (!tli_parameter_in_range(effp, opt.arg, "p->frame_rate", 10, 80, &d))
          return tli_usage(effp);
        p->frame_rate = (unsigned)d;
        break;
      case 'o':
        if (!tli_parameter_in_range(effp, opt.arg, "p->ovsamp", 4, 32, &d))
          return tli_usage(effp);
        p->ovsamp = (unsigned)d;
        break;
      default:
        if (!(c == '?' && opt.opt && strchr("fo", opt.opt)))  // else a value is missing
          tli_effect_fail(effp, "unknown option `-%c'", opt.opt);
        return tli_usage(effp);
    }
  }
  argc -= opt.ind, argv += opt.ind;
  p->bend_count = (unsigned)argc;
  p->bends = static_cast<bend_t *>(tli_calloc((size_t)argc + 1, sizeof *p->bends));
  for (int i = 0; i < argc; ++i) {
    p->bends[i].text = tli_strdup(argv[i]);
    if (!parse_bend(argv[i], nullptr, 0, 0, 0)) return tli_usage(effp);
  }
  return TUL_SUCCESS;
}

// Places every bend in the input; false after a failure message.
bool place_bends(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const uint64_t length = effp->in_signal.length == TUL_UNKNOWN_LEN
                              ? TUL_UNKNOWN_LEN
                              : effp->in_signal.length / ch;
  uint64_t prev_end = 0;
  for (unsigned i = 0; i < p->bend_count; ++i) {
    bend_t *b = &p->bends[i];
    const unsigned long n = i + 1;
    if (!parse_bend(b->text, b, effp->in_signal.rate, prev_end, length)) {
      tli_effect_fail(effp, "Bend %lu (`%s') cannot be placed in this input", n, b->text);
      return false;
    }
    const uint64_t end = b->duration;
    if (end < b->start) {
      tli_effect_fail(effp, "Bend %lu has negative width", n);
      return false;
    }
    // A glide may start only once the previous one has ended.
    if (b->start < prev_end) {
      tli_effect_fail(effp, "Bend %lu overlaps with previous one", n);
      return false;
    }
    b->duration = end - b->start;
    prev_end = end;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Start and stop

void free_vocoder(priv_t *p) {
  tli_free(p->in_fifo);
  tli_free(p->work);
  p->in_fifo = p->out_fifo = p->accum = p->last_phase = p->sum_phase = nullptr;
  p->ana_freq = p->ana_mag = p->syn_freq = p->syn_mag = nullptr;
  p->work = p->window = nullptr;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const double rate = effp->in_signal.rate;
  if (!(rate > 0)) {
    tli_effect_fail(effp, "cannot work without a known sample rate");
    return TUL_EOF;
  }
  const double samples_per_frame = rate / p->frame_rate + 0.5;
  if (!(samples_per_frame <= MAX_FRAME)) {
    tli_effect_fail(effp, "%g Hz at %u frames per second needs a transform over %g points",
                    rate, p->frame_rate, MAX_FRAME);
    return TUL_EOF;
  }
  size_t n = (size_t)samples_per_frame;
  p->frame_size = 2;
  for (; n > 2; n /= 2) p->frame_size *= 2;

  if (!place_bends(effp)) return tli_usage(effp);
  p->ratio = 1;
  p->input_pos = 0;
  p->bends_applied = 0;
  bool any = false;
  for (unsigned i = 0; i < p->bend_count; ++i) any |= p->bends[i].duration != 0;
  if (!any) return TUL_EFFECT_NO_OP;

  // At least one sample per hop: a short transform takes fewer overlapping frames.
  const size_t N = p->frame_size;
  p->half = N / 2;
  p->step = N / std::min<size_t>(p->ovsamp, N);
  p->latency = N - p->step;
  p->overlap = (double)std::min<size_t>(p->ovsamp, N);
  p->bin_width = rate / (double)N;
  p->expected_advance = 2 * std::numbers::pi * (double)p->step / (double)N;
  p->fifo_pos = p->latency;
  // Input at time t leaves the output FIFO frame_size samples later.
  p->skip = p->flush = N;

  const size_t bins = p->half + 1;
  float *f = static_cast<float *>(tli_calloc(4 * N + 6 * bins, sizeof(float)));
  p->in_fifo = f, f += N;
  p->out_fifo = f, f += N;
  p->accum = f, f += 2 * N;
  p->last_phase = f, f += bins;
  p->sum_phase = f, f += bins;
  p->ana_freq = f, f += bins;
  p->ana_mag = f, f += bins;
  p->syn_freq = f, f += bins;
  p->syn_mag = f;
  p->work = static_cast<double *>(tli_calloc(3 * N, sizeof(double)));
  p->window = p->work + 2 * N;
  for (size_t k = 0; k < N; ++k)
    p->window[k] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (double)k / (double)N);
  tli_effect_debug(effp, "frame size %zu, hop %zu, latency %zu", N, p->step, p->latency);
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // Every channel applies the same bends: one of them speaks.
  if (effp->flow_index == 0 && p->bends_applied != p->bend_count)
    tli_effect_warn(effp, "Input audio too short; bends not applied: %u",
                    p->bend_count - p->bends_applied);
  free_vocoder(p);
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  for (unsigned i = 0; p->bends && i < p->bend_count; ++i) tli_free(p->bends[i].text);
  tli_free(p->bends);
  p->bends = nullptr;
  p->bend_count = 0;
}

// ---------------------------------------------------------------------------
// The vocoder

// The pitch ratio for the frame that ends at the current input position.
double frame_pitch(priv_t *p) {
  // Bends whose end has passed are complete (several within one frame when they are short).
  while (p->bends_applied < p->bend_count) {
    const bend_t &b = p->bends[p->bends_applied];
    if (p->input_pos < b.start + b.duration) break;
    p->ratio *= std::exp2(b.cents / 1200);
    ++p->bends_applied;
  }
  if (p->bends_applied == p->bend_count) return p->ratio;
  const bend_t &b = p->bends[p->bends_applied];
  if (p->input_pos < b.start) return p->ratio;
  // Inside the glide, so its duration is not 0.
  const double t = (double)(p->input_pos - b.start) / (double)b.duration;
  return p->ratio * std::exp2(b.cents * (1 - std::cos(std::numbers::pi * t)) / 2400);
}

void process_frame(priv_t *p) {
  const size_t N = p->frame_size, half = p->half, step = p->step;
  const double two_pi = 2 * std::numbers::pi, bin_width = p->bin_width;
  const double advance = p->expected_advance, overlap = p->overlap;
  const double pitch = frame_pitch(p);
  double *work = p->work;
  p->fifo_pos = p->latency;

  for (size_t k = 0; k < N; ++k) {
    work[2 * k] = p->in_fifo[k] * p->window[k];
    work[2 * k + 1] = 0;
  }
  tli_safe_cdft((int)(2 * N), 1, work);

  // Analysis: each bin's true frequency from its phase advance over one hop.
  for (size_t k = 0; k <= half; ++k) {
    const double re = work[2 * k], im = work[2 * k + 1];
    const double phase = std::atan2(-im, re);
    double d = phase - p->last_phase[k];
    p->last_phase[k] = (float)phase;
    d -= (double)k * advance;
    long q = (long)(d / std::numbers::pi);
    if (q % 2) q += q >= 0 ? 1 : -1;
    d -= std::numbers::pi * (double)q;
    d = overlap * d / two_pi;
    p->ana_freq[k] = (float)((double)k * bin_width + d * bin_width);
    p->ana_mag[k] = (float)(2 * std::sqrt(re * re + im * im));
  }

  // Shift: bins move to k times the pitch. The index is checked before it becomes an integer,
  // so that no ratio (however large, small or not finite) can place a bin outside the arrays.
  std::fill_n(p->syn_mag, half + 1, 0.f);
  std::fill_n(p->syn_freq, half + 1, 0.f);
  const float fpitch = (float)pitch;
  for (size_t k = 0; k <= half; ++k) {
    const float kp = (float)k * fpitch;
    if (!(kp >= 0 && kp < (float)(half + 1))) continue;
    const float freq = p->ana_freq[k] * fpitch;
    if (!std::isfinite(freq)) continue;
    const size_t j = (size_t)kp;
    p->syn_mag[j] += p->ana_mag[k];
    p->syn_freq[j] = freq;
  }

  // Synthesis: the phases advance by each bin's new frequency. They are kept within one turn,
  // so that single precision keeps them exact over long inputs.
  for (size_t k = 0; k <= half; ++k) {
    double d = (p->syn_freq[k] - (double)k * bin_width) / bin_width;
    d = two_pi * d / overlap + (double)k * advance;
    const double phase = std::remainder((double)p->sum_phase[k] + d, two_pi);
    p->sum_phase[k] = (float)phase;
    const double mag = p->syn_mag[k];
    work[2 * k] = mag * std::cos(phase);
    work[2 * k + 1] = -mag * std::sin(phase);
  }
  std::fill(work + N + 2, work + 2 * N, 0.);
  tli_safe_cdft((int)(2 * N), -1, work);

  const double scale = 2 / ((double)half * overlap);
  for (size_t k = 0; k < N; ++k) p->accum[k] += (float)(p->window[k] * work[2 * k] * scale);
  std::copy_n(p->accum, step, p->out_fifo);
  std::copy(p->accum + step, p->accum + step + N, p->accum);
  std::copy(p->in_fifo + step, p->in_fifo + N, p->in_fifo);
}

// One sample in; the delayed sample out, unless it is one of the leading ones dropped.
inline void feed(priv_t *p, float x, tul_sample_t *obuf, size_t *o, uint64_t &clips) {
  p->in_fifo[p->fifo_pos] = x;
  const float y = p->out_fifo[p->fifo_pos - p->latency];
  if (p->skip)
    --p->skip;
  else
    obuf[(*o)++] = float_codec::read(y, clips);
  if (++p->fifo_pos == p->frame_size) process_frame(p);
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  size_t i = 0, o = 0;
  uint64_t clips = 0;
  while (i < *isamp && (o < *osamp || p->skip)) {
    ++p->input_pos;
    feed(p, float_codec::write(ibuf[i++], clips), obuf, &o, clips);
  }
  effp->clips += clips;
  *isamp = i;
  *osamp = o;
  return TUL_SUCCESS;
}

// Silence after the input brings out its last frame_size samples. It is not input: the bends
// are timed by the input alone.
int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  size_t o = 0;
  uint64_t clips = 0;
  for (; p->flush && o < *osamp; --p->flush) feed(p, 0.f, obuf, &o, clips);
  effp->clips += clips;
  *osamp = o;
  return p->flush ? TUL_SUCCESS : TUL_EOF;
}

}  // namespace

const tul_effect_handler_t *tli_bend_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "bend",
      .usage = "[-f frame-rate(25)] [-o over-sample(16)] {start,cents,end}",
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
