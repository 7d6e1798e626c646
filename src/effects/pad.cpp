// pad: inserts stretches of silence at given points of the input time line, or exactly as
// much silence as brings the output position after the pad to a multiple of a length.
#define TUL_MODULE "pad"
#include "tul_i.h"

#include <algorithm>

namespace {

struct pad_spec_t {
  char *text;
  uint64_t position;  // input position in wide samples; TUL_UNKNOWN_LEN: the input's end
  uint64_t length;    // wide samples of silence
  uint64_t modulus;   // alignment modulus; 0 for a fixed length or once resolved
};
TLI_PLAIN_PRIV(pad_spec_t);

struct priv_t {
  uint32_t pad_count;
  pad_spec_t *pad_specs;
  uint64_t consumed;  // wide samples read from the input
  uint32_t next_pad;
  uint64_t emitted;   // wide samples of the current pad already output
  uint64_t written;   // wide samples output in all
  bool drained;       // the input has ended
  uint64_t input_end;  // wide samples in the input, once it has ended
};
TLI_PLAIN_PRIV(priv_t);

void free_pads(priv_t *p) {
  for (uint32_t i = 0; i < p->pad_count; ++i) tli_free(p->pad_specs[i].text);
  tli_free(p->pad_specs);
  p->pad_specs = nullptr;
  p->pad_count = 0;
}

// Length that brings `output_position` + length to a multiple of `modulus` (non-zero).
uint64_t alignment(uint64_t output_position, uint64_t modulus) {
  return (modulus - output_position % modulus) % modulus;
}

// Parses every pad. In syntax mode (resolve false) only the texts are checked; in resolve
// mode positions and lengths are computed at `rate` against the input's length. `quiet`: a
// failure is only returned (the length is being asked for ahead of start, which reports it).
int parse(tul_effect_t *effp, double rate, bool resolve, bool quiet = false) {
  priv_t *p = tli_priv<priv_t>(effp);
  auto usage = [&] { return quiet ? TUL_EOF : tli_usage(effp); };
  uint64_t end = 0;
  if (resolve) {
    const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
    end = effp->in_signal.length == TUL_UNKNOWN_LEN ? TUL_UNKNOWN_LEN
                                                     : effp->in_signal.length / ch;
  }
  uint64_t previous = 0, total = 0;
  for (uint32_t i = 0; i < p->pad_count; ++i) {
    pad_spec_t *pad = &p->pad_specs[i];
    const char *text = pad->text;
    pad->length = pad->modulus = 0;
    const char *next = *text == '%' ? tli_parsesamples(rate, text + 1, &pad->modulus, 't')
                                    : tli_parsesamples(rate, text, &pad->length, 't');
    if (!next) return usage();
    if (*next == '@') {
      const char *pos_text = next + 1;
      const char anchor = *pos_text == '+' || *pos_text == '-' ? *pos_text : '=';
      uint64_t position = 0;
      if (resolve) {
        // A position relative to an unknown end (other than `-0') or to a previous `-0' of an
        // unknown end has no value; arithmetic on the marker would wrap.
        if (anchor == '+' && previous == TUL_UNKNOWN_LEN) return usage();
        next = tli_parseposition(rate, pos_text, &position, previous, end, '=');
        if (next && position == TUL_UNKNOWN_LEN && !(anchor == '-' && end == TUL_UNKNOWN_LEN))
          return usage();
      } else {
        next = tli_parseposition(rate, pos_text, nullptr, previous, end, '=');
      }
      if (!next || *next) return usage();
      pad->position = previous = position;
    } else {
      if (*next) return usage();
      pad->position = i == 0 ? 0 : end;
    }
    if (!resolve) continue;
    if (pad->modulus && pad->position != TUL_UNKNOWN_LEN) {
      // The output position just before this pad is its input position plus the padding so far.
      const unsigned __int128 output_position =
          static_cast<unsigned __int128>(pad->position) + total;
      pad->length = alignment(static_cast<uint64_t>(output_position % pad->modulus), pad->modulus);
      pad->modulus = 0;
    }
    if (pad->length > UINT64_MAX - total) {
      if (!quiet) tli_effect_fail(effp, "total padding is too long");
      return TUL_EOF;
    }
    total += pad->length;
    if (i > 0 && pad->position <= p->pad_specs[i - 1].position) return usage();
  }
  return TUL_SUCCESS;
}

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  free_pads(p);
  p->pad_count = static_cast<uint32_t>(argc);
  p->pad_specs = static_cast<pad_spec_t *>(tli_calloc(argc ? argc : 1, sizeof *p->pad_specs));
  for (uint32_t i = 0; i < p->pad_count; ++i) p->pad_specs[i].text = tli_strdup(argv[i]);
  if (parse(effp, 100000., false) != TUL_SUCCESS) {
    free_pads(p);
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

// The output length once the pads are resolved: the input and every pad's silence. False
// when a pad lies past the end of an input of known length.
bool padded_length(tul_effect_t *effp, uint64_t *out_length) {
  const priv_t *p = tli_priv<priv_t>(effp);
  const uint64_t length = effp->in_signal.length;
  *out_length = length;
  if (length == TUL_UNKNOWN_LEN || !p->pad_count) return true;
  const unsigned ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  // Positions increase strictly, so the last pad is the one farthest in.
  if (p->pad_specs[p->pad_count - 1].position > length / ch) return false;
  uint64_t out = length;
  for (uint32_t i = 0; i < p->pad_count && out != TUL_UNKNOWN_LEN; ++i) {
    const uint64_t len = p->pad_specs[i].length;
    if (len > (TUL_UNKNOWN_LEN - 1 - out) / ch)
      out = TUL_UNKNOWN_LEN;  // more than a length can express
    else
      out += len * ch;
  }
  *out_length = out;
  return true;
}

uint64_t output_length(tul_effect_t *effp) {
  uint64_t length;
  if (parse(effp, effp->in_signal.rate, true, true) != TUL_SUCCESS || !padded_length(effp, &length))
    return TUL_UNKNOWN_LEN;
  return length;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (parse(effp, effp->in_signal.rate, true) != TUL_SUCCESS) return TUL_EOF;
  if (!padded_length(effp, &effp->out_signal.length)) {
    tli_effect_fail(effp, "pad position after end of audio");
    return TUL_EOF;
  }

  p->consumed = p->emitted = p->written = 0;
  p->next_pad = 0;
  p->drained = false;

  bool any = false;
  for (uint32_t i = 0; i < p->pad_count; ++i)
    any |= p->pad_specs[i].length != 0 || p->pad_specs[i].modulus != 0;
  return any ? TUL_SUCCESS : TUL_EFFECT_NO_OP;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const uint64_t ilen = *isamp / ch, olen = *osamp / ch;
  uint64_t idone = 0, odone = 0;
  for (;;) {
    // Copy up to the next pad's position.
    uint64_t copy = std::min(ilen - idone, olen - odone);
    if (p->next_pad < p->pad_count)
      copy = std::min(copy, p->pad_specs[p->next_pad].position - p->consumed);
    std::copy(ibuf + idone * ch, ibuf + (idone + copy) * ch, obuf + odone * ch);
    idone += copy;
    odone += copy;
    p->consumed += copy;
    // Silence for every pad that starts here, room permitting.
    while (p->next_pad < p->pad_count && p->pad_specs[p->next_pad].position == p->consumed) {
      const pad_spec_t *pad = &p->pad_specs[p->next_pad];
      const uint64_t zeros = std::min(olen - odone, pad->length - p->emitted);
      std::fill(obuf + odone * ch, obuf + (odone + zeros) * ch, 0);
      odone += zeros;
      p->emitted += zeros;
      if (p->emitted < pad->length) break;  // out of room
      ++p->next_pad;
      p->emitted = 0;
    }
    if (idone == ilen || odone == olen) break;
  }
  p->written += odone;
  *isamp = static_cast<size_t>(idone * ch);
  *osamp = static_cast<size_t>(odone * ch);
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (!p->drained) {
    p->drained = true;
    p->input_end = p->consumed;
  }
  if (p->next_pad < p->pad_count && p->pad_specs[p->next_pad].position != p->consumed) {
    pad_spec_t *pad = &p->pad_specs[p->next_pad];
    if (pad->modulus) {
      // An alignment pad at the end of an input of unknown length: the output so far is known
      // only now.
      pad->length = pad->position == TUL_UNKNOWN_LEN ? alignment(p->written, pad->modulus) : 0;
      pad->modulus = 0;
    }
    p->consumed = TUL_UNKNOWN_LEN;  // a pad at the end of the input starts now
  }
  size_t isamp = 0;
  flow(effp, nullptr, obuf, &isamp, osamp);
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // Only pads placed past the end of an input that ended, and that had silence to give, were
  // missed: an empty pad has nothing to apply, and a chain ended by a later effect before the
  // input's end cut the rest off as asked.
  uint32_t missed = 0;
  for (uint32_t i = p->next_pad; p->drained && i < p->pad_count; ++i) {
    const pad_spec_t &pad = p->pad_specs[i];
    missed += pad.position != TUL_UNKNOWN_LEN && pad.position > p->input_end && (pad.length || pad.modulus);
  }
  if (missed) tli_effect_warn(effp, "Input audio too short; pads not applied: %u", missed);
  return TUL_SUCCESS;
}

void kill(tul_effect_t *effp) { free_pads(tli_priv<priv_t>(effp)); }

}  // namespace

const tul_effect_handler_t *tli_pad_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "pad",
      .usage = "{length[@position]}",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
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
