// G.721 and G.723 decoding behind the block-codec interface: codes unpacked least significant
// bit first and handed, one channel at a time, to the telephony library's G.726 decoder.
#define TUL_MODULE "g72x"
#include "tul_i.h"

#include "g72x.h"

#include <spandsp/telephony.h>
#include <spandsp/g726.h>

#include <algorithm>

namespace {

// Groups of eight codes per channel in one block: about 2048 frames for mono, never less
// than one group whatever the channel count.
constexpr size_t kGroupsPerBlock = 256;

// The codec's own state, beside the common buffers: one decoder per channel, and the block's
// codes and decoded values of one channel in a row.
struct g72x_state_t {
  unsigned bits;
  g726_state_t **decoders;
  uint8_t *codes;
  int16_t *values;
};

g72x_state_t *state_of(const tli_block_codec_t *c) { return static_cast<g72x_state_t *>(c->handle); }

void release(tli_block_codec_t *c) {
  g72x_state_t *s = state_of(c);
  if (!s) return;
  for (unsigned ch = 0; ch < c->channels; ch++)
    if (s->decoders[ch]) g726_free(s->decoders[ch]);
  tli_free(s->decoders);
  tli_free(s->codes);
  tli_free(s->values);
  tli_free(s);
  c->handle = nullptr;
}

// (Re)creates every channel's decoder in its initial state.
int create_decoders(tul_format_t *ft, tli_block_codec_t *c) {
  g72x_state_t *s = state_of(c);
  const int bit_rate = (int)s->bits * 8000;
  for (unsigned ch = 0; ch < c->channels; ch++) {
    if (s->decoders[ch]) g726_free(s->decoders[ch]);
    s->decoders[ch] = g726_init(nullptr, bit_rate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
    if (!s->decoders[ch]) {
      tli_fail_errno(ft, TUL_EOF, "cannot create a G.726 decoder at %d bit/s", bit_rate);
      return TUL_EOF;
    }
  }
  return TUL_SUCCESS;
}

size_t short_block_frames(const tli_block_codec_t *c, size_t bytes) {
  return bytes * 8 / state_of(c)->bits / c->channels;
}

int decode(tli_block_codec_t *c, size_t bytes, size_t frames) {
  g72x_state_t *s = state_of(c);
  const unsigned bits = s->bits, channels = c->channels;
  const unsigned mask = (1u << bits) - 1;
  const size_t codes = frames * channels;
  (void)bytes;  // `frames` already counts only the whole frames the bytes hold
  // Least significant bit first: each byte goes above the bits still held. Codes land in
  // channel order, one row per channel.
  uint32_t held = 0;
  unsigned held_bits = 0;
  const uint8_t *in = c->packet;
  for (size_t i = 0; i < codes; i++) {
    if (held_bits < bits) {
      held |= (uint32_t)*in++ << held_bits;
      held_bits += 8;
    }
    s->codes[(i % channels) * frames + i / channels] = (uint8_t)(held & mask);
    held >>= bits;
    held_bits -= bits;
  }
  for (unsigned ch = 0; ch < channels; ch++) {
    g726_decode(s->decoders[ch], s->values, s->codes + (size_t)ch * frames, (int)frames);
    for (size_t f = 0; f < frames; f++) c->samples[f * channels + ch] = s->values[f];
  }
  return TUL_SUCCESS;
}

int reset(tul_format_t *ft, tli_block_codec_t *c) { return create_decoders(ft, c); }

const tli_block_codec_ops_t g72x_ops = {
    .name = "G.72x",
    .short_block_frames = short_block_frames,
    .decode = decode,
    .encode = nullptr,  // decoding only
    .reset = reset,
    .release = release,
};

}  // namespace

int tli_g72x_block_start(tul_format_t *ft, tli_block_codec_t *c, const char *module,
                         unsigned channels, unsigned bits) {
  if (bits < 3 || bits > 5 || channels == 0 || channels > TLI_MAX_CHANNELS) {
    tli_fail_errno(ft, TUL_E_INVAL, "no G.72x decoder for %u-bit codes in %u channels", bits,
                   channels);
    return TUL_E_INVAL;
  }
  const size_t groups = std::max<size_t>(1, kGroupsPerBlock / channels);
  const size_t frames = groups * 8;
  tli_block_init(c, &g72x_ops, module, channels, groups * bits * channels, frames, true);
  auto *s = (g72x_state_t *)tli_calloc(1, sizeof(g72x_state_t));
  s->bits = bits;
  s->decoders = (g726_state_t **)tli_calloc(channels, sizeof(g726_state_t *));
  s->codes = (uint8_t *)tli_malloc(frames * channels);
  s->values = (int16_t *)tli_malloc(frames * sizeof(int16_t));
  c->handle = s;
  const int rc = create_decoders(ft, c);
  if (rc != TUL_SUCCESS) tli_block_stop(c);
  return rc;
}
