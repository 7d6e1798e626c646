// dop: packs one-bit DSD audio into 24-bit words for carrying DSD over PCM links. Every
// sixteen instants of a channel become one word: a marker byte (0x05 and 0xFA alternating
// from frame to frame) above the sixteen bits, the earliest in the most significant place.
// The output rate is the input rate / 16.
#define TUL_MODULE "dop"
#include "tul_i.h"

#include <algorithm>

namespace {

constexpr unsigned kBitsPerWord = 16;
constexpr uint32_t kFirstMarker = 0x05;
constexpr uint32_t kIdleBits = 0x696900;  // the idle pattern, in the sixteen data bits

struct priv_t {
  uint32_t *bits;   // per channel: the bits gathered, in bits 23 .. 8
  uint32_t marker;  // of the next frame
  unsigned count;   // bits gathered per channel, 0 .. 15
};
TLI_PLAIN_PRIV(priv_t);

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (effp->in_signal.precision != 1) {
    tli_effect_fail(effp, "1-bit input required");
    return TUL_EOF;
  }
  if (effp->out_signal.rate != effp->in_signal.rate / kBitsPerWord) {
    tli_effect_fail(effp, "incorrect output rate, should be %.1fk",
                    effp->in_signal.rate * 0.0625 / 1000);
    return TUL_EOF;
  }
  const unsigned ch = effp->in_signal.channels;
  if (ch == 0) {
    tli_effect_fail(effp, "the input has no channels");
    return TUL_EOF;
  }
  effp->out_signal.precision = 24;
  // Every instant reaches the output: a last partial word is filled with the idle pattern.
  const uint64_t length = effp->in_signal.length;
  if (length == TUL_UNKNOWN_LEN)
    effp->out_signal.length = TUL_UNKNOWN_LEN;
  else
    effp->out_signal.length = (length / ch + kBitsPerWord - 1) / kBitsPerWord * ch;
  p->bits = (uint32_t *)tli_calloc(ch, sizeof *p->bits);
  p->marker = kFirstMarker;
  p->count = 0;
  return TUL_SUCCESS;
}

// One output frame from the gathered bits; the next frame gets the other marker.
void emit(priv_t *p, unsigned ch, tul_sample_t *out) {
  for (unsigned c = 0; c < ch; ++c) {
    out[c] = (tul_sample_t)(p->marker << 24 | p->bits[c]);
    p->bits[c] = 0;
  }
  p->marker = ~p->marker & 0xFF;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels;
  const size_t in_frames = *isamp / ch, out_frames = *osamp / ch;
  size_t i = 0, o = 0;
  while (i < in_frames) {
    if (p->count == 0 && in_frames - i >= kBitsPerWord) {
      // Whole words straight from the input.
      const size_t words = std::min((in_frames - i) / kBitsPerWord, out_frames - o);
      if (words == 0) break;
      for (size_t w = 0; w < words; ++w, i += kBitsPerWord, ++o) {
        const tul_sample_t *in = ibuf + i * ch;
        for (unsigned c = 0; c < ch; ++c) {
          uint32_t acc = 0;
          for (unsigned k = 0; k < kBitsPerWord; ++k)
            acc |= (uint32_t)(in[k * ch + c] > 0) << (23 - k);
          obuf[o * ch + c] = (tul_sample_t)(p->marker << 24 | acc);
        }
        p->marker = ~p->marker & 0xFF;
      }
      continue;
    }
    // A word begun in an earlier call, or the input's last instants: bit by bit.
    if (p->count == kBitsPerWord - 1 && o == out_frames) break;  // no room for the word
    const tul_sample_t *in = ibuf + i * ch;
    for (unsigned c = 0; c < ch; ++c) p->bits[c] |= (uint32_t)(in[c] > 0) << (23 - p->count);
    ++i;
    if (++p->count == kBitsPerWord) {
      emit(p, ch, obuf + o * ch);
      ++o;
      p->count = 0;
    }
  }
  *isamp = i * ch;
  *osamp = o * ch;
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned ch = effp->in_signal.channels;
  if (p->count == 0 || *osamp < ch) {
    *osamp = 0;
    return TUL_EOF;
  }
  const uint32_t fill = (0xFFFF00u >> p->count) & kIdleBits;
  for (unsigned c = 0; c < ch; ++c) p->bits[c] |= fill;
  emit(p, ch, obuf);
  p->count = 0;
  *osamp = ch;
  return TUL_SUCCESS;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->bits);
  p->bits = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_dop_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "dop",
      .flags = TUL_EFFECT_CHANGES_RATE | TUL_EFFECT_CHANGES_PRECISION | TUL_EFFECT_CHANGES_LENGTH |
               TUL_EFFECT_MULTICHANNEL,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
