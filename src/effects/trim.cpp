// trim: keeps or discards stretches of the input. Every position reached toggles between
// discarding (the initial state) and keeping. The front end may replace reading and
// discarding the audio before the first position by a seek (tul_trim_get_start,
// tul_trim_clear_start).
#define TUL_MODULE "trim"
#include "tul_i.h"

#include <algorithm>

namespace {

struct position_t {
  uint64_t wide_position;  // absolute, in wide samples; TUL_UNKNOWN_LEN for `-0' of unknown end
  char *text;
};
TLI_PLAIN_PRIV(position_t);

struct priv_t {
  uint32_t position_count;
  position_t *positions;
  uint32_t next_index;
  uint64_t consumed;
  bool passing;
  uint64_t input_wide;  // input length in wide samples, or TUL_UNKNOWN_LEN
};
TLI_PLAIN_PRIV(priv_t);

void free_positions(priv_t *p) {
  for (uint32_t i = 0; i < p->position_count; ++i) tli_free(p->positions[i].text);
  tli_free(p->positions);
  p->positions = nullptr;
  p->position_count = 0;
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  free_positions(p);
  p->position_count = static_cast<uint32_t>(argc);
  p->positions = static_cast<position_t *>(tli_calloc(argc ? argc : 1, sizeof *p->positions));
  for (uint32_t i = 0; i < p->position_count; ++i) {
    p->positions[i].text = tli_strdup(argv[i]);
    const char *end = tli_parseposition(0., argv[i], nullptr, 0, 0, '+');
    if (!end || *end) {
      tli_effect_fail(effp, "Error parsing position %u", i + 1);
      free_positions(p);
      return tli_usage(effp);
    }
  }
  return TUL_SUCCESS;
}

// The anchor a position text uses ('+' when it names none).
char anchor_of(const char *text) {
  return *text == '=' || *text == '-' ? *text : '+';
}

// Resolves every position against the input `effp->in_signal` describes. `quiet`: a failure
// is only returned (the length is being asked for ahead of start, which reports it).
int resolve(tul_effect_t *effp, bool quiet) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const uint64_t length = effp->in_signal.length;
  const uint64_t in_wide = length == TUL_UNKNOWN_LEN ? TUL_UNKNOWN_LEN : length / ch;
  p->input_wide = in_wide;

  for (uint32_t i = 0; i < p->position_count; ++i) {
    position_t *pos = &p->positions[i];
    const uint64_t previous = i ? p->positions[i - 1].wide_position : 0;
    const char anchor = anchor_of(pos->text);
    // After a `-0' of an input of unknown length, a relative position is relative to the
    // unknown end too; computing it from the marker would wrap.
    const bool unknown_base = (anchor == '-' && in_wide == TUL_UNKNOWN_LEN) ||
                              (anchor == '+' && previous == TUL_UNKNOWN_LEN);
    uint64_t value = 0;
    const char *end = unknown_base && anchor == '+'
                          ? nullptr
                          : tli_parseposition(effp->in_signal.rate, pos->text, &value, previous,
                                              in_wide, '+');
    if (!end || *end) {
      if (quiet) return TUL_EOF;
      if (unknown_base)
        tli_effect_fail(effp, "Position %u is relative to end of audio, but audio length is unknown",
                  i + 1);
      else  // the count does not fit in 64 bits at this rate
        tli_effect_fail(effp, "Error parsing position %u", i + 1);
      return TUL_EOF;
    }
    // Only a `-0' of an unknown end may stand for the unknown-length marker.
    if (value == TUL_UNKNOWN_LEN && !unknown_base) {
      if (!quiet) tli_effect_fail(effp, "Error parsing position %u", i + 1);
      return TUL_EOF;
    }
    pos->wide_position = value;
    if (!quiet)
      tli_effect_debug_more(effp, "position %u at %llu", i + 1, static_cast<unsigned long long>(value));
  }

  for (uint32_t i = 0; i + 1 < p->position_count; ++i) {
    if (p->positions[i + 1].wide_position < p->positions[i].wide_position) {
      if (!quiet) tli_effect_fail(effp, "Position %u is behind the following position.", i + 1);
      return TUL_EOF;
    }
  }
  return TUL_SUCCESS;
}

// The output length: the kept stretches, each clipped to the input's end.
uint64_t kept_length(tul_effect_t *effp) {
  const priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const uint64_t in_wide = p->input_wide;
  const uint32_t n = p->position_count;
  if (n % 2 == 1 && in_wide == TUL_UNKNOWN_LEN) return TUL_UNKNOWN_LEN;
  uint64_t kept = 0;
  for (uint32_t i = 0; i + 1 < n; i += 2)
    kept += std::min(p->positions[i + 1].wide_position, in_wide) -
            std::min(p->positions[i].wide_position, in_wide);
  if (n % 2 == 1) kept += in_wide - std::min(p->positions[n - 1].wide_position, in_wide);
  return kept > (TUL_UNKNOWN_LEN - 1) / ch ? TUL_UNKNOWN_LEN : kept * ch;
}

uint64_t output_length(tul_effect_t *effp) {
  if (resolve(effp, true) != TUL_SUCCESS) return TUL_UNKNOWN_LEN;
  return kept_length(effp);
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->passing = false;
  p->next_index = 0;
  p->consumed = 0;
  if (resolve(effp, false) != TUL_SUCCESS) return TUL_EOF;
  const uint64_t in_wide = p->input_wide;

  if (in_wide != TUL_UNKNOWN_LEN && p->position_count) {
    if (p->positions[0].wide_position > in_wide)
      tli_effect_warn(effp, "%s position is after expected end of audio.", "Start");
    else if (p->positions[p->position_count - 1].wide_position > in_wide)
      tli_effect_warn(effp, "%s position is after expected end of audio.", "End");
  }

  if (in_wide == TUL_UNKNOWN_LEN) {
    while (p->position_count &&
           p->positions[p->position_count - 1].wide_position == TUL_UNKNOWN_LEN) {
      tli_effect_debug_more(effp, "removing `-0' position");
      tli_free(p->positions[--p->position_count].text);
      p->positions[p->position_count].text = nullptr;
    }
  }

  if (p->position_count == 1 && p->positions[0].wide_position == 0) return TUL_EFFECT_NO_OP;
  effp->out_signal.length = kept_length(effp);
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  uint64_t n = std::min(*isamp, *osamp) / ch;
  *isamp = *osamp = 0;
  while (n > 0) {
    if (p->next_index < p->position_count &&
        p->consumed == p->positions[p->next_index].wide_position) {
      p->passing = !p->passing;
      ++p->next_index;
    }
    uint64_t chunk;
    if (p->next_index < p->position_count) {
      chunk = std::min(n, p->positions[p->next_index].wide_position - p->consumed);
    } else {
      if (!p->passing) return TUL_EOF;  // nothing more will ever be output
      chunk = n;
    }
    const size_t samples = static_cast<size_t>(chunk) * ch;
    if (p->passing) {
      std::copy(ibuf, ibuf + samples, obuf + *osamp);
      *osamp += samples;
    }
    ibuf += samples;
    *isamp += samples;
    p->consumed += chunk;
    n -= chunk;
  }
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  (void)obuf;
  priv_t *p = tli_priv<priv_t>(effp);
  *osamp = 0;
  // The audio ended exactly at the final position while copying.
  if (p->next_index + 1 == p->position_count &&
      p->positions[p->next_index].wide_position == p->consumed && p->passing) {
    ++p->next_index;
    p->passing = false;
  }
  if (p->next_index < p->position_count) {
    const bool short_input = p->input_wide != TUL_UNKNOWN_LEN && p->input_wide != p->consumed;
    tli_effect_warn(effp, "Last %u position(s) not reached%s.", p->position_count - p->next_index,
              short_input ? " (audio shorter than expected)" : "");
  }
  return TUL_EOF;
}

void kill(tul_effect_t *effp) { free_positions(tli_priv<priv_t>(effp)); }

}  // namespace

uint64_t tul_trim_get_start(tul_effect_t *effp) {
  const priv_t *p = tli_priv<priv_t>(effp);
  if (!p->position_count) return 0;
  const uint64_t wide = p->positions[0].wide_position;
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  // A start that cannot be expressed as a sample count is not worth a seek.
  if (wide == TUL_UNKNOWN_LEN || wide > (TUL_UNKNOWN_LEN - 1) / ch) return 0;
  return wide * ch;
}

void tul_trim_clear_start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->consumed = p->position_count ? p->positions[0].wide_position : 0;
}

const tul_effect_handler_t *tli_trim_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "trim",
      .usage = "{position}",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .kill = kill,
      .priv_size = tli_priv_size<priv_t>(),
      .output_length = output_length,
  };
  return &handler;
}
