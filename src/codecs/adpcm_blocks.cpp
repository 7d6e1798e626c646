// IMA and Microsoft ADPCM block codecs as carried in WAV files. The decoders follow the
// published definitions; the encoders search for the best starting state of each block.
#define TUL_MODULE "adpcm"
#include "tul_i.h"

#include "adpcm.h"
#include "block_codec.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// ---------------------------------------------------------------------------
// IMA

constexpr int ima_max_index = 88;

using StateTable = std::array<std::array<uint8_t, 8>, 89>;

// Each entry is s plus the index change for m, held to 0..88, so the result can index
// tli_ima_steps with no further check. State 0 with magnitude 0 gives -1, stored as 0; state 85
// with magnitude 7 gives 93, stored as 88.
constexpr StateTable make_state_table() {
  StateTable t{};
  for (int s = 0; s <= ima_max_index; s++)
    for (int m = 0; m < 8; m++) {
      int j = s + tli_adpcm_index_changes[m];
      t[s][m] = (uint8_t)(j < 0 ? 0 : j > ima_max_index ? ima_max_index : j);
    }
  return t;
}

// The next step index for state s and 3-bit magnitude m. Computed at compile time, so the
// codec never depends on an initialisation call having happened.
constexpr StateTable ima_state_adjust = make_state_table();

// Takes 64 bits so that callers can form the whole sum before it is narrowed.
inline int clamp16(int64_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : (int)v; }

// The difference that a 3-bit magnitude reconstructs at a given step.
inline int ima_delta(int step, int m) {
  // Roughly step * (m + 0.5) / 4, but each shift truncates on its own, and encoder and decoder
  // must round alike. Step 7 with m = 5 gives 0 + 7 + 1 = 8.
  int delta = step >> 3;
  if (m & 4) delta += step;
  if (m & 2) delta += step >> 1;
  if (m & 1) delta += step >> 2;
  return delta;
}

// Byte offset, within a block, of code k (0-based, for frames 2..n) of channel ch.
inline size_t ima_code_byte(unsigned channels, unsigned ch, size_t k) {
  // Skips the headers, then whole groups of all channels, then the groups of earlier channels.
  // With 2 channels, code 9 of channel 1 is at 8 + 8 + 4 + 0 = 20, in the high nibble since 9 is
  // odd.
  return 4 * (size_t)channels + (k / 8) * 4 * channels + 4 * (size_t)ch + (k % 8) / 2;
}

// Rebuilds one channel from its header sample and n - 1 codes. Frame i goes to out[i * stride],
// which lets one routine serve both interleaved and per-channel output. The block must hold the
// header and all the codes that n frames need.
void ima_expand_channel(unsigned channels, unsigned ch, const unsigned char *block, int16_t *out,
                        size_t stride, size_t n) {
  if (n == 0) return;
  const unsigned char *h = block + 4 * (size_t)ch;
  int val = (int16_t)(h[0] | (h[1] << 8));
  int state = h[2];
  // A header byte can hold up to 255, which would index past the 89 steps. Decoding goes on from
  // state 0; after this the transition table keeps the state in range.
  if (state > ima_max_index) {
    tul_get_globals()->subsystem = "ima_rw";
    tli_warn_impl("IMA_ADPCM block ch%d initial-state (%d) out of range", (int)ch, state);
    state = 0;
  }
  out[0] = (int16_t)val;
  for (size_t i = 1; i < n; i++) {
    size_t k = i - 1;
    unsigned byte = block[ima_code_byte(channels, ch, k)];
    int code = (k & 1) ? (int)(byte >> 4) : (int)(byte & 15);
    int delta = ima_delta(tli_ima_steps[state], code & 7);
    val = clamp16((code & 8) ? (int64_t)val - delta : (int64_t)val + delta);
    state = ima_state_adjust[state][code & 7];
    out[i * stride] = (int16_t)val;
  }
}

// Encodes one channel from predictor v and step index *state; with `block`, writes the
// channel's header and codes. Returns the rms error and leaves the final state in *state.
int ima_mash_channel(unsigned channels, unsigned ch, int v, const int16_t *in, size_t n,
                     int *state, unsigned char *block) {
  // With a null block this is a trial run that only measures the error, which is how the search in
  // tli_ima_block_mash_i uses it.
  int s = *state;
  if (block) {
    unsigned char *h = block + 4 * (size_t)ch;
    h[0] = (unsigned char)(v & 0xff);
    h[1] = (unsigned char)((v >> 8) & 0xff);
    h[2] = (unsigned char)s;
    h[3] = 0;
  }
  if (n == 0) return 0;
  double e = (double)in[ch] - v;
  double d2 = e * e;
  for (size_t i = 1; i < n; i++) {
    int x = in[i * channels + ch];
    int step = tli_ima_steps[s];
    int d = x - v;
    int ad = d < 0 ? -d : d;
    // Inverse of ima_delta, capped at the largest magnitude. With step 16 and a difference of 25,
    // m = 100 / 16 = 6, which reconstructs as 2 + 16 + 8 = 26, an error of 1.
    int m = (ad * 4) / step;
    if (m > 7) m = 7;
    int code = m | (d < 0 ? 8 : 0);
    int delta = ima_delta(step, m);
    // Follows the value the decoder will have, not the input, so the next difference also corrects
    // this code's rounding error.
    v = clamp16(d < 0 ? (int64_t)v - delta : (int64_t)v + delta);
    s = ima_state_adjust[s][m];
    e = (double)x - v;
    d2 += e * e;
    if (block) {
      size_t k = i - 1;
      unsigned char *b = block + ima_code_byte(channels, ch, k);
      // Two codes share a byte, so each write replaces its own nibble and keeps the other.
      if (k & 1)
        *b = (unsigned char)((*b & 0x0f) | (code << 4));
      else
        *b = (unsigned char)((*b & 0xf0) | code);
    }
  }
  *state = s;
  // Truncated to a whole number, so starts whose errors differ by less than one can compare equal.
  return (int)std::sqrt(d2 / (double)n);
}

// ---------------------------------------------------------------------------
// Microsoft ADPCM

constexpr std::array<int, 16> ms_step_adjust = {230, 230, 230, 230, 307, 409, 512, 614,
                                                768, 614, 512, 409, 307, 230, 230, 230};

// Deltas stay in [16, ms_max_delta]. No encoder needs more than about 2^18 (beyond that
// every code is the smallest and the delta shrinks); the bound keeps crafted blocks from
// overflowing anything.
constexpr int64_t ms_min_delta = 16;
constexpr int64_t ms_max_delta = 1 << 22;

// The lower bound also keeps the delta non-zero, which the division in ms_mash_channel relies on.
inline int64_t ms_clamp_delta(int64_t d) {
  return d < ms_min_delta ? ms_min_delta : d > ms_max_delta ? ms_max_delta : d;
}

// A starting delta must fit the block header's signed 16-bit field.
inline int ms_clamp_start_delta(int64_t d) {
  return d < ms_min_delta ? (int)ms_min_delta : d > 32767 ? 32767 : (int)d;
}

// Writes the low 16 bits in little-endian order; a negative value keeps its two's complement form,
// so -2 becomes fe ff.
inline void put16(unsigned char *p, int v) {
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
}

// The cast to int16_t restores the sign that the unsigned bytes lost.
inline int get16(const unsigned char *p) { return (int16_t)(p[0] | (p[1] << 8)); }

// Encodes one channel over n frames with predictor pair (c1, c2) and starting delta *state;
// with `block`, writes its header fields and codes. Returns the rms error; *state receives
// the final delta.
int ms_mash_channel(unsigned channels, unsigned ch, const int16_t *in, size_t n, int c1, int c2,
                    int *state, unsigned char *block) {
  // *state must be non-zero on entry, as it becomes the divisor below; tli_ms_adpcm_block_mash_i
  // clamps it to 16..32767 first.
  if (n == 0) return 0;
  int64_t delta = *state;
  // s1 is the newer and s2 the older of the two samples behind each prediction. A one-frame block
  // repeats its only sample, so that both header fields are filled.
  int s2 = in[ch];
  int s1 = n >= 2 ? in[channels + ch] : s2;
  if (block) {
    // For 2 channels the deltas start at byte 2, the second-frame samples at 6, the first-frame
    // samples at 10 and the codes at 14. The predictor bytes at 0 and 1 are left to the caller.
    put16(block + channels + 2 * (size_t)ch, (int)delta);
    put16(block + 3 * (size_t)channels + 2 * (size_t)ch, s1);
    put16(block + 5 * (size_t)channels + 2 * (size_t)ch, s2);
  }
  bool show = block && tul_get_globals()->verbosity >= 5;
  char codes[200];
  size_t ncodes = 0;
  int start = (int)delta;
  double d2 = 0;
  for (size_t i = 2; i < n; i++) {
    int w = in[i * channels + ch];
    // Coefficients are in 1/256 units: the pair (512, -256) predicts 2 * s1 - s2, so 100 after 90
    // predicts 110.
    int64_t p = ((int64_t)s1 * c1 + (int64_t)s2 * c2) >> 8;
    // Adding 8 deltas moves the code range -8..7 to 0..15, and the half delta rounds to the
    // nearest code. With delta 16 and w - p = 40, q = 40 + 8 + 128 = 176 and k = 11, which is code
    // 3 and a step of 48.
    int64_t q = (w - p) + delta / 2 + 8 * delta;
    int64_t k = q <= 0 ? 0 : q / delta;
    if (k > 15) k = 15;
    int value = clamp16(p + delta * (k - 8));
    // The code is stored as 4-bit two's complement, so -1 becomes 15; ms_step_adjust is indexed by
    // this unsigned form.
    int code = (int)((k - 8) & 15);
    double e = (double)w - value;
    d2 += e * e;
    // The factors are also in 1/256 units: a delta of 100 grows to 119 after code 4 (307) and
    // shrinks to 89 after code 0 (230).
    delta = ms_clamp_delta((delta * ms_step_adjust[code]) >> 8);
    s2 = s1;
    s1 = value;
    if (block) {
      // Codes are numbered across all channels, so with an odd channel count a byte can hold codes
      // of two different frames. They are ORed in, which needs the code area zeroed before the
      // first channel is written.
      size_t pos = (i - 2) * channels + ch;
      unsigned char *b = block + 7 * (size_t)channels + pos / 2;
      if (pos & 1)
        *b = (unsigned char)(*b | code);
      else
        *b = (unsigned char)(*b | (code << 4));
      if (show && ncodes + 1 < sizeof codes) codes[ncodes++] = "0123456789abcdef"[code];
    }
  }
  // The mean is over all n frames, though the header frames are stored exactly and add no error.
  int rms = (int)std::sqrt(d2 / (double)n);
  if (show) {
    codes[ncodes] = 0;
    tli_debug_more("%s", codes);
    tli_debug_more("ch%d: st %d->%d, d %.1f", (int)ch, start, (int)delta,
                   std::sqrt(d2 / (double)n));
  }
  *state = (int)delta;
  return rms;
}

// ---------------------------------------------------------------------------
// Block geometry, shared by both codecs

// Frames in `bytes` of blocks of `block_align` bytes holding `frames_per_block` frames each
// (0: `bytes` is one partial block). A partial block holds nothing until its `header` bytes
// are complete, then frames_after_header(the bytes after the header), at most a block's.
template <typename FramesAfterHeader>
uint64_t frames_in_blocks(uint64_t bytes, uint64_t block_align, uint64_t frames_per_block,
                          uint64_t header, FramesAfterHeader frames_after_header) {
  // For mono IMA blocks of 256 bytes and 505 frames, 600 bytes hold two blocks (1010 frames) and
  // 88 bytes over. Those are a 4-byte header and 84 bytes of codes, 21 * 8 + 1 = 169 frames,
  // making 1179 in all.
  uint64_t frames = 0, rest = bytes;
  if (frames_per_block) {
    if (block_align == 0) return 0;
    frames = (bytes / block_align) * frames_per_block;
    rest = bytes % block_align;
  }
  if (rest >= header) {
    uint64_t k = frames_after_header(rest - header);
    if (frames_per_block && k > frames_per_block) k = frames_per_block;
    frames += k;
  }
  return frames;
}

}  // namespace

// ---------------------------------------------------------------------------
// IMA interface

void tli_ima_init_table(void) {}

// Channel ch starts at out + ch and advances by the channel count, which interleaves the channels.
void tli_ima_block_expand_i(unsigned channels, const unsigned char *block, int16_t *out,
                            size_t n) {
  for (unsigned ch = 0; ch < channels; ch++)
    ima_expand_channel(channels, ch, block, out + ch, channels, n);
}

void tli_ima_block_expand_m(unsigned channels, const unsigned char *block, int16_t **outs,
                            size_t n) {
  for (unsigned ch = 0; ch < channels; ch++) ima_expand_channel(channels, ch, block, outs[ch], 1, n);
}

// Picks a starting step index for each channel, by trial runs when search is positive, then
// encodes once more to write the block. The block must have room for
// tli_ima_bytes_per_block(channels, n) bytes.
void tli_ima_block_mash_i(unsigned channels, const int16_t *in, size_t n, int *states,
                          unsigned char *block, int search) {
  // When n - 1 is not a multiple of 8 the last group is only partly written; clearing first makes
  // its unused codes zero.
  memset(block, 0, (size_t)tli_ima_bytes_per_block(channels, n));
  for (unsigned ch = 0; ch < channels; ch++) {
    int v0 = n ? in[ch] : 0;
    int s0 = states[ch] < 0 ? 0 : states[ch] > ima_max_index ? ima_max_index : states[ch];
    if (search > 0 && n > 1) {
      int t = s0;
      int best = s0;
      int dmin = ima_mash_channel(channels, ch, v0, in, n, &t, nullptr);
      // Widen a window around the best state so far, one step down then one up in turn.
      int low = s0, high = s0;
      bool down = true;
      // The limits follow the best state, so an improvement extends the search. From state 10 with
      // search 2 it tries 9, 11, 8 and 12; if only 12 improves, 13 and 14 follow. The edges only
      // move outwards, so no state is tried twice and the loop ends.
      for (;;) {
        bool can_down = low > 0 && low > best - search;
        bool can_up = high < ima_max_index && high < best + search;
        if (!can_down && !can_up) break;
        // Once one side is exhausted the other is taken whatever the turn.
        int s = ((down && can_down) || !can_up) ? --low : ++high;
        down = !down;
        t = s;
        int d = ima_mash_channel(channels, ch, v0, in, n, &t, nullptr);
        // A tie keeps the state found earlier.
        if (d < dmin) {
          dmin = d;
          best = s;
        }
      }
      s0 = best;
    }
    states[ch] = s0;
    // This run starts from the chosen index, writes it in the header, and leaves the final index
    // in states[ch] as the start for the next block.
    ima_mash_channel(channels, ch, v0, in, n, &states[ch], block);
  }
}

uint64_t tli_ima_samples_in(uint64_t bytes, uint64_t channels, uint64_t block_align,
                            uint64_t frames_per_block) {
  if (channels == 0) return 0;
  // The header holds the first frame; each further group of 4 bytes per channel holds 8.
  const uint64_t header = 4 * channels;
  return frames_in_blocks(bytes, block_align, frames_per_block, header,
                          [&](uint64_t data) { return (data / header) * 8 + 1; });
}

// One header group plus the n - 1 codes rounded up to groups of 8. For 505 mono frames that is 4 *
// (519 / 8) = 256 bytes; 0 frames still count a header.
uint64_t tli_ima_bytes_per_block(uint64_t channels, uint64_t frames_per_block) {
  return 4 * channels * ((frames_per_block + 14) / 8);
}

// ---------------------------------------------------------------------------
// Microsoft interface

const int16_t tli_ms_adpcm_i_coefs[14] = {256, 0, 512, -256, 0, 0, 192, 64,
                                          240, 0, 460, -208, 392, -232};

// Works from the block alone, keeping no state between blocks. All 7 * channels header bytes are
// read even when n is 1. A bad predictor index yields a warning, but the whole block is still
// decoded.
const char *tli_ms_adpcm_block_expand_i(unsigned channels, unsigned coef_count,
                                        const int16_t *coefs, const unsigned char *block,
                                        int16_t *out, size_t n) {
  const char *warning = nullptr;
  if (n == 0 || channels == 0) return nullptr;
  if (!coefs || coef_count == 0) {
    coefs = tli_ms_adpcm_i_coefs;
    coef_count = 7;
  }
  enum { max_channels = 64 };
  // Per-channel decoder state; blocks of more channels are decoded in slices.
  for (unsigned first = 0; first < channels; first += max_channels) {
    // 70 channels are decoded as 64 and then 6. The state arrays are indexed within the slice by
    // j, while positions in block and out use the absolute channel ch.
    unsigned count = channels - first < max_channels ? channels - first : (unsigned)max_channels;
    int64_t c1[max_channels], c2[max_channels], delta[max_channels];
    int s1[max_channels], s2[max_channels];
    for (unsigned j = 0; j < count; j++) {
      unsigned ch = first + j;
      unsigned pred = block[ch];
      // Falling back to pair 0 keeps the lookup inside the table, which holds coef_count pairs.
      if (pred >= coef_count) {
        warning = "MSADPCM bpred >= nCoef, arbitrarily using 0";
        pred = 0;
      }
      c1[j] = coefs[2 * pred];
      c2[j] = coefs[2 * pred + 1];
      // The stored field is signed, so a zero, negative or very small delta is raised to 16 here.
      delta[j] = ms_clamp_delta(get16(block + channels + 2 * (size_t)ch));
      s1[j] = get16(block + 3 * (size_t)channels + 2 * (size_t)ch);
      s2[j] = get16(block + 5 * (size_t)channels + 2 * (size_t)ch);
      // The header gives the second frame before the first, so s2 is the one that is output first.
      out[ch] = (int16_t)s2[j];
      if (n >= 2) out[channels + ch] = (int16_t)s1[j];
    }
    const unsigned char *codes = block + 7 * (size_t)channels;
    for (size_t i = 2; i < n; i++)
      for (unsigned j = 0; j < count; j++) {
        unsigned ch = first + j;
        size_t pos = (i - 2) * channels + ch;
        int code = (pos & 1) ? codes[pos / 2] & 15 : codes[pos / 2] >> 4;
        // Sign-extends the nibble, so 13 becomes -3; the unsigned code is still needed to index
        // ms_step_adjust.
        int scode = code & 8 ? code - 16 : code;
        int64_t p = ((int64_t)s1[j] * c1[j] + (int64_t)s2[j] * c2[j]) >> 8;
        int v = clamp16(p + scode * delta[j]);
        delta[j] = ms_clamp_delta((delta[j] * ms_step_adjust[code]) >> 8);
        s2[j] = s1[j];
        s1[j] = v;
        out[i * channels + ch] = (int16_t)v;
      }
  }
  return warning;
}

// For each channel, tries the seven predictor pairs, each from the carried delta and from an
// adjusted one, then encodes with the best combination.
void tli_ms_adpcm_block_mash_i(unsigned channels, const int16_t *in, size_t n, int *states,
                               unsigned char *block, size_t block_align) {
  tli_debug_more("AdpcmMashI(chans %u, ip %p, n %zu, st %p, obuff %p, bA %zu)", channels,
                 (const void *)in, n, (void *)states, (void *)block, block_align);
  size_t header = 7 * (size_t)channels;
  // ms_mash_channel ORs its codes into place, so old contents would corrupt them. This also zeroes
  // any padding after the last code.
  if (block_align > header) memset(block + header, 0, block_align - header);
  size_t n32 = n / 2 < 32 ? n / 2 : 32;
  for (unsigned ch = 0; ch < channels; ch++) {
    int d0 = ms_clamp_start_delta(states[ch]);
    int best = 0, best_delta = d0, kmin = 0;
    for (int k = 0; k < 7; k++) {
      int c1 = tli_ms_adpcm_i_coefs[2 * k], c2 = tli_ms_adpcm_i_coefs[2 * k + 1];
      int d = d0;
      int e = ms_mash_channel(channels, ch, in, n, c1, c2, &d, nullptr);
      d = d0;
      // A short run over at most 32 frames shows where the delta settles with this pair.
      ms_mash_channel(channels, ch, in, n32, c1, c2, &d, nullptr);
      tli_debug_most(" s32 %d", d);
      // Moves the carried delta a quarter of the way towards the probe's result: 100 with a probe
      // ending at 180 gives (180 + 300) / 4 = 120.
      int d1 = ms_clamp_start_delta(((int64_t)d + 3 * (int64_t)d0) / 4);
      d = d1;
      int g = ms_mash_channel(channels, ch, in, n, c1, c2, &d, nullptr);
      // The first pair sets the starting best; later pairs must beat it strictly. Between the two
      // deltas of one pair, a tie keeps the carried one.
      if (k == 0 || e < best || g < best) {
        kmin = k;
        if (g < e) {
          best = g;
          best_delta = d1;
        } else {
          best = e;
          best_delta = d0;
        }
      }
    }
    tli_debug_more("kmin %d, smin %5d", kmin, best);
    // The writing run puts this starting delta in the header and replaces it with the final one
    // for the next block.
    states[ch] = best_delta;
    ms_mash_channel(channels, ch, in, n, tli_ms_adpcm_i_coefs[2 * kmin],
                    tli_ms_adpcm_i_coefs[2 * kmin + 1], &states[ch], block);
    block[ch] = (unsigned char)kmin;
  }
}

uint64_t tli_ms_adpcm_samples_in(uint64_t bytes, uint64_t channels, uint64_t block_align,
                                 uint64_t frames_per_block) {
  if (channels == 0) return 0;
  // The header holds the first two frames; then two codes a byte.
  return frames_in_blocks(bytes, block_align, frames_per_block, 7 * channels,
                          [&](uint64_t data) { return (2 * data) / channels + 2; });
}

// An odd number of codes rounds up to a whole byte: 3 channels and 3 frames take 21 + 2 = 23
// bytes. The test for fewer than 3 frames keeps the unsigned subtraction from wrapping.
uint64_t tli_ms_adpcm_bytes_per_block(uint64_t channels, uint64_t frames_per_block) {
  return 7 * channels +
         (frames_per_block < 3 ? 0 : (channels * (frames_per_block - 2) + 1) / 2);
}

// ---------------------------------------------------------------------------
// The two block codecs behind the block-codec interface.

namespace {

// Only the encoders use the states. Zero is a valid IMA step index, and the Microsoft encoder
// raises a zero delta to 16.
int adpcm_reset(tul_format_t *, tli_block_codec_t *c) {
  std::fill(c->states, c->states + c->channels, 0);
  return TUL_SUCCESS;
}

// Zero frames per block makes the count treat all of `bytes` as one partial block.
size_t ima_short_block_frames(const tli_block_codec_t *c, size_t bytes) {
  return (size_t)tli_ima_samples_in(bytes, c->channels, bytes, 0);
}

int ima_decode(tli_block_codec_t *c, size_t, size_t frames) {
  tli_ima_block_expand_i(c->channels, c->packet, c->samples, frames);
  return TUL_SUCCESS;
}

// Encodes block_frames frames, so the sample buffer must be filled to that length. The search
// reaches up to 9 step indices either side of the best.
void ima_encode(tli_block_codec_t *c) {
  tli_ima_block_mash_i(c->channels, c->samples, c->block_frames, c->states, c->packet, 9);
}

const tli_block_codec_ops_t ima_ops = {
    .name = "IMA ADPCM",
    .short_block_frames = ima_short_block_frames,
    .decode = ima_decode,
    .encode = ima_encode,
    .reset = adpcm_reset,
    .release = nullptr,
};

size_t ms_short_block_frames(const tli_block_codec_t *c, size_t bytes) {
  return (size_t)tli_ms_adpcm_samples_in(bytes, c->channels, bytes, 0);
}

int ms_decode(tli_block_codec_t *c, size_t, size_t frames) {
  const char *w = tli_ms_adpcm_block_expand_i(c->channels, c->coef_count, c->coefs, c->packet,
                                              c->samples, frames);
  // The subsystem is set first so that the warning carries the codec's module; decoding still
  // counts as a success.
  if (w) tul_get_globals()->subsystem = c->module, tli_warn_impl("%s", w);
  return TUL_SUCCESS;
}

// The full block size is passed so that bytes beyond the last code are zeroed too.
void ms_encode(tli_block_codec_t *c) {
  tli_ms_adpcm_block_mash_i(c->channels, c->samples, c->block_frames, c->states, c->packet,
                            c->block_bytes);
}

const tli_block_codec_ops_t ms_ops = {
    .name = "Microsoft ADPCM",
    .short_block_frames = ms_short_block_frames,
    .decode = ms_decode,
    .encode = ms_encode,
    .reset = adpcm_reset,
    .release = nullptr,
};

}  // namespace

int tli_ima_block_start(tul_format_t *, tli_block_codec_t *c, const char *module,
                        unsigned channels, size_t block_bytes, size_t frames_per_block) {
  tli_ima_init_table();
  tli_block_init(c, &ima_ops, module, channels, block_bytes, frames_per_block, false);
  c->states = (int *)tli_calloc(channels, sizeof(int));
  return TUL_SUCCESS;
}

int tli_ms_adpcm_block_start(tul_format_t *, tli_block_codec_t *c, const char *module,
                             unsigned channels, size_t block_bytes, size_t frames_per_block,
                             unsigned coef_count) {
  tli_block_init(c, &ms_ops, module, channels, block_bytes, frames_per_block, false);
  c->states = (int *)tli_calloc(channels, sizeof(int));
  c->coef_count = coef_count;
  // There is room for at least seven pairs because all 14 standard values are copied in below,
  // even when coef_count is smaller. coef_count itself stays as given, and the decoder checks
  // predictor indices against it.
  c->coefs = (int16_t *)tli_calloc(2 * (size_t)std::max(coef_count, 7u), sizeof(int16_t));
  std::copy(std::begin(tli_ms_adpcm_i_coefs), std::end(tli_ms_adpcm_i_coefs), c->coefs);
  return TUL_SUCCESS;
}
