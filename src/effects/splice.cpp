// splice: joins, at given positions, the end of one part of the audio to the start of the next
// by a short cross-fade. Around each position a region is buffered, the second part is aligned
// with the end of the first where their squared difference is least, the two are cross-faded,
// and the overlap the cross-fade consumes is dropped.
#define TUL_MODULE "splice"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

enum fade_t { fade_half_sine = 0, fade_quarter_sine = 1, fade_triangular = 2 };
enum state_t { copying = 0, buffering = 1, flushing = 2 };

// The buffered region is sized by the arguments; beyond this many samples (1 GiB) it is
// refused rather than allocated.
constexpr uint64_t max_buffer_samples = uint64_t{1} << 28;

struct splice_t {
  char *text;
  uint64_t overlap;  // cross-fade length, wide samples
  uint64_t search;   // alignment offsets tried
  uint64_t start;    // input position, in wide samples, at which buffering begins
};
TLI_PLAIN_PRIV(splice_t);

struct priv_t {
  int fade_type;
  uint32_t splice_count;
  splice_t *splices;
  uint64_t in_pos;  // wide samples of input consumed
  uint32_t splice_index;
  uint64_t buffer_pos;       // fill or read position in buffer, samples
  uint64_t buffer_capacity;  // wide samples
  tul_sample_t *buffer;
  int state;
  uint64_t flush_end;  // samples: where flushing the buffer ends
  bool spliced;        // the region being flushed was cross-faded
};
TLI_PLAIN_PRIV(priv_t);

void free_splices(priv_t *p) {
  for (uint32_t i = 0; i < p->splice_count; ++i) tli_free(p->splices[i].text);
  tli_free(p->splices);
  p->splices = nullptr;
  p->splice_count = 0;
}

// The region splice s buffers: both overlaps and the search range, in wide samples; false
// when it cannot be counted.
bool region_of(const splice_t &s, uint64_t *region) {
  if (s.overlap > (UINT64_MAX - s.search) / 2) return false;
  *region = 2 * s.overlap + s.search;
  return true;
}

// A length argument, doubled (it is given for one side of the splice).
const char *parse_doubled(double rate, const char *text, uint64_t *value) {
  const char *next = tli_parsesamples(rate, text, value, 't');
  if (!next || *value > UINT64_MAX / 2) return nullptr;
  *value *= 2;
  return next;
}

// Parses every splice at `rate`. Without `resolve` only the syntax is checked; with it the
// positions are resolved against the input's length and the buffer's capacity is found.
bool parse(tul_effect_t *effp, double rate, bool resolve) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const uint64_t length = effp->in_signal.length;
  const uint64_t end = !resolve ? 0 : length == TUL_UNKNOWN_LEN ? TUL_UNKNOWN_LEN : length / ch;
  const uint64_t ten_ms = static_cast<uint64_t>(std::floor(0.01 * rate + 0.5));
  uint64_t previous = 0;  // the previous splice's position as given
  p->buffer_capacity = 0;
  for (uint32_t i = 0; i < p->splice_count; ++i) {
    splice_t *s = &p->splices[i];
    s->overlap = ten_ms;
    s->search = p->fade_type == fade_quarter_sine ? 0 : ten_ms;
    // A position after one at the unknown end of the input has no value.
    if (resolve && *s->text == '+' && previous == TUL_UNKNOWN_LEN) return false;
    uint64_t position = 0;
    const char *next =
        tli_parseposition(rate, s->text, resolve ? &position : nullptr, previous, end, '=');
    if (next && *next == ',') {
      next = parse_doubled(rate, next + 1, &s->overlap);
      if (next && *next == ',') next = parse_doubled(rate, next + 1, &s->search);
    }
    if (!next || *next || s->overlap > UINT64_MAX - 16) return false;
    s->overlap = std::max<uint64_t>(s->overlap + 4, 16) & ~uint64_t{7};
    if (!resolve) continue;
    if (i > 0 && position <= p->splices[i - 1].start) return false;
    if (position < s->overlap) return false;
    s->start = position - s->overlap;
    uint64_t region;
    if (!region_of(*s, &region)) return false;
    p->buffer_capacity = std::max(p->buffer_capacity, region);
    previous = position;
  }
  return true;
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  free_splices(p);
  p->fade_type = fade_half_sine;
  if (argc > 0) {
    const char *opt = argv[0];
    const int type = !strcmp(opt, "-t")   ? fade_triangular
                     : !strcmp(opt, "-q") ? fade_quarter_sine
                     : !strcmp(opt, "-h") ? fade_half_sine
                                          : -1;
    if (type >= 0) {
      p->fade_type = type;
      --argc, ++argv;
    }
  }
  p->splice_count = static_cast<uint32_t>(argc);
  p->splices = static_cast<splice_t *>(tli_calloc(argc ? argc : 1, sizeof *p->splices));
  for (uint32_t i = 0; i < p->splice_count; ++i) p->splices[i].text = tli_strdup(argv[i]);
  if (!parse(effp, 100000., false)) {
    free_splices(p);
    return tli_usage(effp);
  }
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  if (!parse(effp, effp->in_signal.rate, true)) return tli_usage(effp);
  if (p->buffer_capacity > max_buffer_samples / ch) {
    tli_effect_fail(effp, "splice region of %llu samples is too long (at most %llu)",
                    (unsigned long long)p->buffer_capacity,
                    (unsigned long long)(max_buffer_samples / ch));
    return TUL_EOF;
  }
  p->splice_index = 0;
  p->buffer_pos = p->in_pos = 0;
  p->state = copying;
  effp->out_signal.length = TUL_UNKNOWN_LEN;
  if (p->splice_count == 0) return TUL_EFFECT_NO_OP;
  p->buffer = static_cast<tul_sample_t *>(tli_calloc(p->buffer_capacity * ch, sizeof *p->buffer));
  if (p->splices[0].start == 0) p->state = buffering;
  // A quarter-sine cross-fade keeps the power of uncorrelated parts: correlated ones may reach
  // sqrt(2) times the level.
  if (p->fade_type == fade_quarter_sine && effp->in_signal.mult)
    *effp->in_signal.mult *= std::numbers::sqrt2 / 2;
  return TUL_SUCCESS;
}

// Rounds half away from zero, saturating and counting clips.
inline tul_sample_t round_clip(double d, uint64_t &clips) {
  if (d <= TUL_SAMPLE_MIN - 0.5) {
    ++clips;
    return TUL_SAMPLE_MIN;
  }
  if (d >= TUL_SAMPLE_MAX + 0.5) {
    ++clips;
    return TUL_SAMPLE_MAX;
  }
  return static_cast<tul_sample_t>(d < 0 ? d - 0.5 : d + 0.5);
}

// Aligns and cross-fades the buffered region of splice s; the buffer position is left at the
// start of the second part, whose head now holds the cross-fade.
void make_splice(tul_effect_t *effp, const splice_t &s) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t c = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const tul_sample_t *a = p->buffer;
  const size_t overlap = static_cast<size_t>(s.overlap), n = overlap * c;
  size_t best = 0;
  if (s.search >= 2) {
    double least = HUGE_VAL;
    for (size_t k = 0; k < s.search; ++k) {
      const tul_sample_t *b = p->buffer + (overlap + k) * c;
      double sum = 0;
      for (size_t j = 0; j < n; ++j) {
        const double d = static_cast<double>(b[j]) - static_cast<double>(a[j]);
        sum += d * d;
      }
      if (sum < least) {
        least = sum;
        best = k;
      }
    }
  }
  tul_sample_t *b = p->buffer + (overlap + best) * c;
  uint64_t clips = 0;
  for (size_t k = 0; k < overlap; ++k) {
    const double x = static_cast<double>(k) / static_cast<double>(overlap);
    double wb, wa;
    switch (p->fade_type) {
      case fade_quarter_sine:
        wb = std::sin(std::numbers::pi / 2 * x);
        wa = std::cos(std::numbers::pi / 2 * x);
        break;
      case fade_triangular:
        wb = x;
        wa = 1 - wb;
        break;
      default:
        wb = 0.5 - 0.5 * std::cos(std::numbers::pi * x);
        wa = 1 - wb;
        break;
    }
    for (size_t j = k * c; j < (k + 1) * c; ++j) b[j] = round_clip(b[j] * wb + a[j] * wa, clips);
  }
  effp->clips += clips;
  p->buffer_pos = (overlap + best) * c;
}

// The buffer has been given out: the next region, or copying.
void finish_region(priv_t *p) {
  p->buffer_pos = 0;
  if (!p->spliced) {  // the input ended inside the region: nothing follows
    p->state = copying;
    return;
  }
  ++p->splice_index;
  p->state = p->splice_index < p->splice_count && p->splices[p->splice_index].start == p->in_pos
                 ? buffering
                 : copying;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t c = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const size_t ilen = *isamp / c, olen = *osamp / c;
  size_t i = 0, o = 0;
  for (;;) {
    if (p->state == copying) {
      while (i < ilen && o < olen) {
        size_t n = std::min(ilen - i, olen - o);
        if (p->splice_index < p->splice_count) {
          const uint64_t start = p->splices[p->splice_index].start;
          if (p->in_pos == start) {
            p->state = buffering;
            break;
          }
          if (start > p->in_pos) n = static_cast<size_t>(std::min<uint64_t>(n, start - p->in_pos));
        }
        std::copy(ibuf + i * c, ibuf + (i + n) * c, obuf + o * c);
        i += n;
        o += n;
        p->in_pos += n;
      }
      if (p->state == copying) break;
    }
    if (p->state == buffering) {
      if (i == ilen) break;
      const splice_t &s = p->splices[p->splice_index];
      uint64_t region = 0;
      region_of(s, &region);
      const uint64_t want = region * c;
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(ilen - i, (want - p->buffer_pos) / c));
      std::copy(ibuf + i * c, ibuf + (i + n) * c, p->buffer + p->buffer_pos);
      p->buffer_pos += n * c;
      i += n;
      p->in_pos += n;
      if (i == ilen) break;  // the region is made once more input shows the audio goes on
      make_splice(effp, s);
      p->flush_end = want;
      p->spliced = true;
      p->state = flushing;
    }
    if (p->state == flushing) {
      if (o == olen) break;
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(olen - o, (p->flush_end - p->buffer_pos) / c));
      std::copy(p->buffer + p->buffer_pos, p->buffer + p->buffer_pos + n * c, obuf + o * c);
      p->buffer_pos += n * c;
      o += n;
      if (p->buffer_pos < p->flush_end) break;
      finish_region(p);
    }
  }
  *isamp = i * c;
  *osamp = o * c;
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->state == buffering) {
    const splice_t &s = p->splices[p->splice_index];
    uint64_t region = 0;
    region_of(s, &region);
    const size_t c = effp->in_signal.channels ? effp->in_signal.channels : 1;
    if (p->buffer_pos == region * c) {
      // The input ended exactly with the region: the splice can still be made.
      make_splice(effp, s);
      p->flush_end = region * c;
      p->spliced = true;
    } else {
      // The input ended inside the region: its audio goes out as it came.
      p->flush_end = p->buffer_pos;
      p->buffer_pos = 0;
      p->spliced = false;
    }
    p->state = flushing;
  }
  size_t isamp = 0;
  flow(effp, nullptr, obuf, &isamp, osamp);
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->splice_index < p->splice_count)
    tli_effect_warn(effp, "Input audio too short; splices not made: %u",
                    p->splice_count - p->splice_index);
  tli_free(p->buffer);
  p->buffer = nullptr;
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp) { free_splices(tli_priv<priv_t>(effp)); }

const char *const usage_lines[] = {
    "[-h|-t|-q] {position[,excess[,leeway]]}",
    "  -h        Half sine fade (default); constant gain (for correlated audio)",
    "  -t        Triangular (linear) fade; constant gain (for correlated audio)",
    "  -q        Quarter sine fade; constant power (for correlated audio e.g. x-fade)",
    "  position  The length of part 1 (including the excess)",
    "  excess    At the end of part 1 & the start of part2 (default 0.005)",
    "  leeway    Before part2 (default 0.005; set to 0 for cross-fade)",
};

}  // namespace

const tul_effect_handler_t *tli_splice_effect_fn(void) {
  static char *usage;
  static const tul_effect_handler_t handler = {
      .name = "splice",
      .usage = tli_usage_lines(&usage, usage_lines, TUL_ARRAY_LEN(usage_lines)),
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL,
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
