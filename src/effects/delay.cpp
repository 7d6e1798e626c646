// delay: delays each channel by its own amount, inserting silence at its start, and appends
// silence to the less delayed channels so that all of them end together. One instance runs
// per channel; the positions and their largest value are shared by all instances.
#define TUL_MODULE "delay"
#include "tul_i.h"

#include <algorithm>

namespace {

struct position_t {
  char *text;
  uint64_t delay;  // resolved, in wide samples
};
TLI_PLAIN_PRIV(position_t);

struct priv_t {
  size_t position_count;
  position_t *positions;  // shared by every instance
  uint64_t *max_delay;    // shared: the largest resolved delay
  uint64_t delay;         // this channel's delay, samples
  uint64_t pad;           // silence after the delayed audio
  tul_sample_t *buffer;   // ring of the most recent input; grows to `delay` as input arrives
  uint64_t capacity;      // samples allocated in buffer
  uint64_t filled;        // samples stored while the ring was filling
  uint64_t ring_index;    // next ring position to give out and overwrite
  uint64_t zeros_owed;    // silence still to give out at drain before the buffered samples
  uint64_t buffered_left;  // buffered samples still to give out at drain
  bool draining;
};
TLI_PLAIN_PRIV(priv_t);

void free_positions(priv_t *p) {
  for (size_t i = 0; i < p->position_count; ++i) tli_free(p->positions[i].text);
  tli_free(p->positions);
  tli_free(p->max_delay);
  p->positions = nullptr;
  p->max_delay = nullptr;
  p->position_count = 0;
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  free_positions(p);
  p->max_delay = static_cast<uint64_t *>(tli_calloc(1, sizeof *p->max_delay));
  p->position_count = static_cast<size_t>(argc);
  p->positions = static_cast<position_t *>(tli_calloc(argc ? argc : 1, sizeof *p->positions));
  for (size_t i = 0; i < p->position_count; ++i) {
    p->positions[i].text = tli_strdup(argv[i]);
    const char *end = tli_parseposition(0., argv[i], nullptr, 0, 0, '=');
    if (!end || *end) {
      free_positions(p);
      return tli_usage(effp);
    }
  }
  return TUL_SUCCESS;
}

// The output length: every channel ends with the most delayed one.
uint64_t delayed_length(uint64_t length, unsigned ch, uint64_t max_delay) {
  const bool fits = length != TUL_UNKNOWN_LEN && max_delay <= (TUL_UNKNOWN_LEN - 1 - length) / ch;
  return fits ? length + ch * max_delay : TUL_UNKNOWN_LEN;
}

// Resolves every position into the shared list; the first instance does it for all. `quiet`:
// a failure is only returned (the length is being asked for ahead of start, which reports it).
int resolve(tul_effect_t *effp, bool quiet = false) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const uint64_t length = effp->in_signal.length;
  const uint64_t end = length == TUL_UNKNOWN_LEN ? TUL_UNKNOWN_LEN : length / ch;
  if (p->position_count > ch) {
    if (!quiet) tli_effect_fail(effp, "too few input channels");
    return TUL_EOF;
  }
  uint64_t previous = 0, max_delay = 0;
  for (size_t i = 0; i < p->position_count; ++i) {
    const char *text = p->positions[i].text;
    // "-0" as well as "-1" of an unknown end, or a position after one, has no value.
    if ((*text == '-' && end == TUL_UNKNOWN_LEN) ||
        (*text == '+' && previous == TUL_UNKNOWN_LEN)) {
      if (!quiet)
        tli_effect_fail(effp,
                        "Position relative to end of audio specified, but audio length is unknown");
      return TUL_EOF;
    }
    uint64_t value = 0;
    const char *next = tli_parseposition(effp->in_signal.rate, text, &value, previous, end, '=');
    if (!next || *next || value == TUL_UNKNOWN_LEN) return quiet ? TUL_EOF : tli_usage(effp);
    p->positions[i].delay = previous = value;
    max_delay = std::max(max_delay, value);
  }
  *p->max_delay = max_delay;
  if (max_delay == 0) return TUL_EFFECT_NO_OP;
  effp->out_signal.length = delayed_length(length, ch, max_delay);
  if (!quiet) tli_effect_debug(effp, "extending audio by %llu samples", (unsigned long long)max_delay);
  return TUL_SUCCESS;
}

uint64_t output_length(tul_effect_t *effp) {
  const tul_signalinfo_t out = effp->out_signal;  // the caller's; only start may set it
  const int r = resolve(effp, true);
  effp->out_signal = out;
  if (r == TUL_EOF) return TUL_UNKNOWN_LEN;
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  return delayed_length(effp->in_signal.length, ch, *tli_priv<priv_t>(effp)->max_delay);
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (effp->flow_index == 0) {
    const int r = resolve(effp);
    if (r != TUL_SUCCESS) return r;
  }
  p->delay = effp->flow_index < p->position_count ? p->positions[effp->flow_index].delay : 0;
  p->pad = *p->max_delay - p->delay;
  p->buffer = nullptr;
  p->capacity = p->filled = p->ring_index = p->zeros_owed = p->buffered_left = 0;
  p->draining = false;
  return TUL_SUCCESS;
}

// Makes room for `need` samples (at most the delay): the ring grows only with the input.
void reserve(priv_t *p, uint64_t need) {
  if (need <= p->capacity) return;
  const uint64_t capacity = std::min(p->delay, std::max({need, 2 * p->capacity, uint64_t{4096}}));
  p->buffer = static_cast<tul_sample_t *>(
      tli_realloc(p->buffer, static_cast<size_t>(capacity) * sizeof *p->buffer));
  p->capacity = capacity;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  *isamp = *osamp = n;
  if (p->delay == 0) {
    std::copy(ibuf, ibuf + n, obuf);
    return TUL_SUCCESS;
  }
  size_t i = 0;
  if (p->filled < p->delay) {
    const size_t fill = static_cast<size_t>(std::min<uint64_t>(n, p->delay - p->filled));
    reserve(p, p->filled + fill);
    std::copy(ibuf, ibuf + fill, p->buffer + p->filled);
    std::fill(obuf, obuf + fill, 0);
    p->filled += fill;
    i = fill;
  }
  while (i < n) {  // the ring is full: each sample out makes room for one in
    const size_t m = static_cast<size_t>(std::min<uint64_t>(n - i, p->delay - p->ring_index));
    tul_sample_t *ring = p->buffer + p->ring_index;
    std::copy(ring, ring + m, obuf + i);
    std::copy(ibuf + i, ibuf + i + m, ring);
    i += m;
    p->ring_index += m;
    if (p->ring_index == p->delay) p->ring_index = 0;
  }
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (!p->draining) {
    p->draining = true;
    p->zeros_owed = p->delay - p->filled;
    p->buffered_left = p->filled;
  }
  const size_t room = *osamp;
  size_t o = 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(room, p->zeros_owed));
  std::fill(obuf, obuf + n, 0);
  p->zeros_owed -= n;
  o += n;
  while (o < room && p->buffered_left) {
    // Ring order from ring_index; a ring that never filled starts at 0.
    n = static_cast<size_t>(
        std::min<uint64_t>({room - o, p->buffered_left, p->filled - p->ring_index}));
    std::copy(p->buffer + p->ring_index, p->buffer + p->ring_index + n, obuf + o);
    o += n;
    p->buffered_left -= n;
    p->ring_index += n;
    if (p->ring_index == p->filled) p->ring_index = 0;
  }
  n = static_cast<size_t>(std::min<uint64_t>(room - o, p->pad));
  std::fill(obuf + o, obuf + o + n, 0);
  p->pad -= n;
  o += n;
  *osamp = o;
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->buffer);
  p->buffer = nullptr;
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp) { free_positions(tli_priv<priv_t>(effp)); }

}  // namespace

const tul_effect_handler_t *tli_delay_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "delay",
      .usage = "{position}",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .kill = kill,
      .priv_size = tli_priv_size<priv_t>(),
      .output_length = output_length,
  };
  return &handler;
}
