// tempo: changes the speed without changing the pitch by waveform-similarity overlap-add. The
// input is cut into overlapping segments; each new segment is taken from the place within a
// search window where it best matches the tail of the previous one, and the two are joined by
// a linear cross-fade. pitch: tempo by the inverse factor with an output rate that differs by
// the same ratio, so that the resampler after it restores the duration.
#define TUL_MODULE "tempo"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using float_codec = tli_raw_codec<tli_raw_t::suf>;

// ---------------------------------------------------------------------------
// Queue of frames of `channels` floats: floats [begin, end) of data are pending. Appending
// moves the pending floats to the front once the consumed part exceeds QUEUE_MIN floats, and
// grows the allocation otherwise.

constexpr size_t QUEUE_MIN = 16384 / sizeof(float);

struct queue_t {
  float *data;
  size_t allocation;  // floats
  size_t begin, end;  // floats
  size_t channels;
};

void queue_create(queue_t *q, size_t channels) {
  q->allocation = QUEUE_MIN;
  q->data = static_cast<float *>(tli_malloc(q->allocation * sizeof(float)));
  q->begin = q->end = 0;
  q->channels = channels;
}

void queue_delete(queue_t *q) {
  tli_free(q->data);
  q->data = nullptr;
  q->allocation = q->begin = q->end = 0;
}

inline size_t queue_frames(const queue_t *q) { return (q->end - q->begin) / q->channels; }
inline float *queue_front(queue_t *q) { return q->data + q->begin; }
inline void queue_drop(queue_t *q, size_t frames) { q->begin += frames * q->channels; }
inline void queue_keep(queue_t *q, size_t frames) { q->end = q->begin + frames * q->channels; }

// Room for `frames` more frames at the end; the caller fills them.
float *queue_append(queue_t *q, size_t frames) {
  const size_t n = frames * q->channels;
  if (q->begin == q->end) q->begin = q->end = 0;
  if (q->end + n > q->allocation && q->begin > QUEUE_MIN) {
    memmove(q->data, q->data + q->begin, (q->end - q->begin) * sizeof(float));
    q->end -= q->begin;
    q->begin = 0;
  }
  if (q->end + n > q->allocation) {
    q->allocation = std::max(q->end + n, q->allocation + q->allocation / 2);
    q->data = static_cast<float *>(tli_realloc(q->data, q->allocation * sizeof(float)));
  }
  float *ret = q->data + q->end;
  q->end += n;
  return ret;
}

// ---------------------------------------------------------------------------
// Private state: the settings, then the engine that start sets up.

struct priv_t {
  bool quick_search;
  double factor;      // > 1 is faster and shorter
  double segment_ms;  // the three lengths are < 0 until given or defaulted
  double search_ms;
  double overlap_ms;

  size_t channels;
  size_t search;   // frames
  size_t segment;  // frames
  size_t overlap;  // frames: a multiple of 8, 8 .. segment/2
  size_t process_size;  // input frames needed before a segment can be made
  queue_t input, output;
  float *overlap_buf;  // overlap frames: the tail of the previous segment
  uint64_t input_count, output_count;  // frames
  uint64_t segments_total;
  uint64_t skip_total;  // input frames skipped in total
};
TLI_PLAIN_PRIV(priv_t);

// The engine's sizes are kept well inside what can be allocated and indexed: a segment, its
// search and its skip at most this many floats over all channels.
constexpr double MAX_PROCESS_FLOATS = 268435456.0;  // 2^28 (1 GiB of floats)
constexpr size_t MIN_SEGMENT = 16;                  // frames: room for two overlaps of 8

// ---------------------------------------------------------------------------
// Options

// Per profile: 0 default, 1 music (-m), 2 speech (-s), 3 linear (-l).
constexpr double segments_ms[] = {82, 82, 35, 20};
constexpr double segments_pow[] = {0, 1, .33, 1};
constexpr double overlaps_div[] = {6.833, 7, 2.5, 2};
constexpr double searches_div[] = {5.587, 6, 2.14, 2};

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  int profile = 0;
  p->quick_search = false;
  p->factor = 0;
  p->segment_ms = p->search_ms = p->overlap_ms = -1;

  tli_getopt_t opt;
  tli_getopt_init(argc, argv, "+qmls", nullptr, 0, 1, &opt);
  for (int c; (c = tli_getopt(&opt)) != -1;) {
    switch (c) {
      case 'q': p->quick_search = true; break;
      case 'm': profile = 1; break;
      case 's': profile = 2; break;
      case 'l':
        profile = 3;
        p->search_ms = 0;  // segments are joined where they fall
        break;
      default:
        tli_effect_fail(effp, "unknown option `-%c'", opt.opt);
        return tli_usage(effp);
    }
  }
  argc -= opt.ind, argv += opt.ind;

  struct parameter {
    const char *name;
    double lo, hi;
    double *value;
  };
  const parameter parameters[] = {{"factor", 0.1, 100, &p->factor},
                                  {"segment_ms", 10, 120, &p->segment_ms},
                                  {"search_ms", 0, 30, &p->search_ms},
                                  {"overlap_ms", 0, 30, &p->overlap_ms}};
  size_t given = 0;
  for (; given < TUL_ARRAY_LEN(parameters) && argc; ++given, --argc, ++argv) {
    char *end;
    (void)strtod(*argv, &end);
    if (end == *argv) break;  // not a number: left over
    const parameter &q = parameters[given];
    if (!tli_parameter_in_range(effp, *argv, q.name, q.lo, q.hi, q.value))
      return tli_usage(effp);
  }
  if (argc || given == 0) return tli_usage(effp);

  if (p->segment_ms < 0)
    p->segment_ms = std::max(
        10., segments_ms[profile] / std::max(std::pow(p->factor, segments_pow[profile]), 1.));
  if (p->overlap_ms < 0) p->overlap_ms = p->segment_ms / overlaps_div[profile];
  if (p->search_ms < 0) p->search_ms = p->segment_ms / searches_div[profile];
  p->overlap_ms = std::min(p->overlap_ms, p->segment_ms / 2);
  tli_effect_report(effp, "quick_search=%u factor=%g segment=%g search=%g overlap=%g",
                    (unsigned)p->quick_search, p->factor, p->segment_ms, p->search_ms,
                    p->overlap_ms);
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Start

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->factor == 1) return TUL_EFFECT_NO_OP;
  const double rate = effp->in_signal.rate;
  const size_t channels = effp->in_signal.channels;
  if (!(rate > 0) || channels == 0) {
    tli_effect_fail(effp, "cannot work without a known sample rate and channel count");
    return TUL_EOF;
  }

  // Every size is first bounded in floating point, so no conversion or product below wraps.
  const double segment_d = rate * p->segment_ms / 1000 + 0.5;
  const double search_d = rate * p->search_ms / 1000 + 0.5;
  const double overlap_d = rate * p->overlap_ms / 1000 + 4.5;
  const double bound = p->factor * segment_d + 2 * segment_d + search_d + overlap_d;
  if (!(bound * (double)channels <= MAX_PROCESS_FLOATS)) {
    tli_effect_fail(effp, "segments of %g ms at %g Hz with %zu channels need too much memory",
                    p->segment_ms, rate, channels);
    return TUL_EOF;
  }
  const size_t segment = (size_t)segment_d;
  if (segment < MIN_SEGMENT) {
    tli_effect_fail(effp,
                    "a segment of %g ms is %zu frames at %g Hz; at least %zu are needed "
                    "(give a longer segment)",
                    p->segment_ms, segment, rate, MIN_SEGMENT);
    return TUL_EOF;
  }
  size_t overlap = overlap_d < 16 ? 16 : (size_t)overlap_d / 8 * 8;
  overlap = std::min(overlap, segment / 2 / 8 * 8);  // two overlaps fit in one segment

  p->channels = channels;
  p->segment = segment;
  p->search = (size_t)search_d;
  p->overlap = overlap;
  const size_t max_skip = (size_t)std::ceil(p->factor * (double)(segment - overlap));
  p->process_size = std::max(max_skip + overlap, segment) + p->search;
  p->input_count = p->output_count = p->segments_total = p->skip_total = 0;

  queue_create(&p->input, channels);
  queue_create(&p->output, channels);
  p->overlap_buf = static_cast<float *>(tli_calloc(overlap * channels, sizeof(float)));
  const size_t prime = p->search / 2 * channels;
  std::fill_n(queue_append(&p->input, p->search / 2), prime, 0.f);

  const uint64_t length = effp->in_signal.length;
  if (length == TUL_UNKNOWN_LEN) {
    effp->out_signal.length = TUL_UNKNOWN_LEN;
  } else {
    const double frames = (double)(length / channels) / p->factor + 0.5;
    effp->out_signal.length = frames * (double)channels < 18446744073709549568.0
                                  ? channels * (uint64_t)frames
                                  : TUL_UNKNOWN_LEN;
  }
  tli_effect_debug(effp, "segment=%zu search=%zu overlap=%zu process_size=%zu", p->segment,
                   p->search, p->overlap, p->process_size);
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Segment production

// Sum of squared differences of n floats (n a multiple of 8), in eight running sums.
float difference(const float *a, const float *b, size_t n) {
  float sums[8] = {};
  for (size_t i = 0; i < n; i += 8)
    for (size_t k = 0; k < 8; ++k) {
      const float d = a[i + k] - b[i + k];
      sums[k] += d * d;
    }
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

// Where in in[0 .. search) (frames) the next segment best continues overlap_buf.
size_t best_position(const priv_t *p, const float *in) {
  const size_t ch = p->channels, n = p->overlap * ch;
  auto diff = [&](size_t i) { return difference(in + i * ch, p->overlap_buf, n); };
  size_t best = 0;
  if (!p->quick_search) {
    float least = diff(0);
    for (size_t i = 1; i < p->search; ++i) {
      const float d = diff(i);
      if (d < least) least = d, best = i;
    }
    return best;
  }
  // Probes at strides of 64, 16, 4 and 1 around the best so far; the finer strides look at
  // most three probes each way.
  size_t centre = best = (p->search + 1) / 2;
  float least = diff(centre);
  for (size_t step : {64, 16, 4, 1}) {
    const size_t probes = step == 64 ? SIZE_MAX : 3;
    for (size_t k = 1; k <= probes && k * step <= centre; ++k) {
      const float d = diff(centre - k * step);
      if (d < least) least = d, best = centre - k * step;
    }
    for (size_t k = 1; k <= probes && centre + k * step < p->search; ++k) {
      const float d = diff(centre + k * step);
      if (d < least) least = d, best = centre + k * step;
    }
    centre = best;
  }
  return best;
}

// Makes segments while the input holds enough frames for one.
void process(priv_t *p) {
  const size_t ch = p->channels, overlap = p->overlap, segment = p->segment;
  while (queue_frames(&p->input) >= p->process_size) {
    const float *in = queue_front(&p->input);
    float *out = queue_append(&p->output, segment - overlap);
    size_t offset;
    if (p->segments_total == 0) {
      offset = p->search / 2;
      std::copy_n(in + offset * ch, overlap * ch, out);
    } else {
      offset = best_position(p, in);
      const float *a = in + offset * ch, *b = p->overlap_buf;
      for (size_t i = 0; i < overlap; ++i) {
        const float t = (float)i / (float)overlap;
        for (size_t c = 0; c < ch; ++c)
          out[i * ch + c] = a[i * ch + c] * t + b[i * ch + c] * (1 - t);
      }
    }
    std::copy_n(in + (offset + overlap) * ch, (segment - 2 * overlap) * ch, out + overlap * ch);
    std::copy_n(in + (offset + segment - overlap) * ch, overlap * ch, p->overlap_buf);

    ++p->segments_total;
    const uint64_t target = (uint64_t)((double)p->segments_total * (double)(segment - overlap) *
                                           p->factor +
                                       0.5);
    queue_drop(&p->input, (size_t)(target - p->skip_total));
    p->skip_total = target;
  }
}

// ---------------------------------------------------------------------------
// Flow, drain and stop

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = p->channels, wanted = *osamp / ch;
  const size_t n = std::min(queue_frames(&p->output), wanted);
  uint64_t clips = 0;
  const float *out = queue_front(&p->output);
  for (size_t i = 0; i < n * ch; ++i) obuf[i] = float_codec::read(out[i], clips);
  queue_drop(&p->output, n);
  p->output_count += n;

  size_t taken = 0;
  if (*isamp && n < wanted) {
    const size_t frames = *isamp / ch;
    float *in = queue_append(&p->input, frames);
    for (size_t i = 0; i < frames * ch; ++i) in[i] = float_codec::write(ibuf[i], clips);
    p->input_count += frames;
    process(p);
    taken = frames * ch;
  }
  effp->clips += clips;
  *isamp = taken;
  *osamp = n * ch;
  return TUL_SUCCESS;
}

// Completes the output to the input's length divided by the factor, then empties the queue.
int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const uint64_t total = (uint64_t)((double)p->input_count / p->factor + 0.5);
  if (total > p->output_count) {
    const uint64_t remaining = total - p->output_count;
    while (queue_frames(&p->output) < remaining) {
      std::fill_n(queue_append(&p->input, 128), 128 * p->channels, 0.f);
      p->input_count += 128;
      process(p);
    }
    queue_keep(&p->output, (size_t)remaining);
    p->input_count = 0;
  }
  size_t none = 0;
  return flow(effp, nullptr, obuf, &none, osamp);
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  queue_delete(&p->input);
  queue_delete(&p->output);
  tli_free(p->overlap_buf);
  p->overlap_buf = nullptr;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// pitch

// The shift in cents becomes the tempo factor 2^(-cents/1200), given to tempo's parser in
// place of the cents so that the other arguments mean what they mean to tempo.
int pitch_getopts(tul_effect_t *effp, int argc, char *argv[]) {
  const int at = argc > 1 && strcmp(argv[1], "-q") == 0 ? 2 : 1;
  double cents;
  char dummy;
  if (argc <= at || sscanf(argv[at], "%lf %c", &cents, &dummy) != 1) return tli_usage(effp);
  char factor[32];
  snprintf(factor, sizeof factor, "%g", 1 / std::exp2(cents / 1200));
  char **args = static_cast<char **>(tli_malloc(((size_t)argc + 1) * sizeof *args));
  std::copy_n(argv, argc, args);
  args[at] = factor;
  args[argc] = nullptr;
  const int result = getopts(effp, argc, args);
  tli_free(args);
  return result;
}

int pitch_start(tul_effect_t *effp) {
  const int result = start(effp);
  effp->out_signal.rate = effp->in_signal.rate / tli_priv<priv_t>(effp)->factor;
  return result;
}

}  // namespace

const tul_effect_handler_t *tli_tempo_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "tempo",
      .usage = "[-q] [-m | -s | -l] factor [segment-ms [search-ms [overlap-ms]]]",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_CHANGES_LENGTH,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

const tul_effect_handler_t *tli_pitch_effect_fn(void) {
  static const tul_effect_handler_t handler = [] {
    tul_effect_handler_t h =
        tli_effect_alias(tli_tempo_effect_fn(), "pitch",
                         "[-q] shift-in-cents [segment-ms [search-ms [overlap-ms]]]",
                         pitch_getopts);
    h.start = pitch_start;
    h.flags = (h.flags & ~TUL_EFFECT_CHANGES_LENGTH) | TUL_EFFECT_CHANGES_RATE;
    return h;
  }();
  return &handler;
}
