// One-bit (DSD) samples as the `dsf' and `dff' handlers exchange them: a set bit is
// +full scale, a clear bit -full scale (never the most negative value); on writing, a sample
// above zero is a set bit. Bytes become samples through a table (no branch per bit).
#pragma once

#include "tul.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

inline constexpr tul_sample_t tli_dsd_one = TUL_SAMPLE_MAX;
inline constexpr tul_sample_t tli_dsd_zero = -TUL_SAMPLE_MAX;

// Entry b holds the eight samples of byte b in time order: least significant bit first (the
// DSF order) or most significant bit first (the DSDIFF order).
using tli_dsd_table_t = std::array<std::array<tul_sample_t, 8>, 256>;

template <bool MsbFirst> constexpr tli_dsd_table_t tli_dsd_make_table() {
  tli_dsd_table_t t{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 0; k < 8; ++k)
      t[b][k] = (b >> (MsbFirst ? 7 - k : k)) & 1 ? tli_dsd_one : tli_dsd_zero;
  return t;
}
inline constexpr tli_dsd_table_t tli_dsd_lsb_first = tli_dsd_make_table<false>();
inline constexpr tli_dsd_table_t tli_dsd_msb_first = tli_dsd_make_table<true>();

namespace tli_dsd_detail {

// Channels known at compile time (0: `channels` at run time), so that the inner loops unroll.
template <bool MsbFirst, unsigned Fixed>
void unpack_bytes(const uint8_t *b, size_t step, size_t channel_step, unsigned channels,
                  size_t count, tul_sample_t *out) {
  constexpr const tli_dsd_table_t &table = MsbFirst ? tli_dsd_msb_first : tli_dsd_lsb_first;
  if constexpr (Fixed == 1) {  // the rows are the samples
    for (size_t i = 0; i < count; ++i, b += step, out += 8) memcpy(out, table[*b].data(), 32);
    return;
  }
#ifdef __SSE2__
  if constexpr (Fixed == 2) {  // the two channels' rows interleaved
    for (size_t i = 0; i < count; ++i, b += step, out += 16) {
      const __m128i *r0 = (const __m128i *)table[b[0]].data();
      const __m128i *r1 = (const __m128i *)table[b[channel_step]].data();
      const __m128i a0 = _mm_loadu_si128(r0), a1 = _mm_loadu_si128(r0 + 1);
      const __m128i c0 = _mm_loadu_si128(r1), c1 = _mm_loadu_si128(r1 + 1);
      _mm_storeu_si128((__m128i *)out, _mm_unpacklo_epi32(a0, c0));
      _mm_storeu_si128((__m128i *)(out + 4), _mm_unpackhi_epi32(a0, c0));
      _mm_storeu_si128((__m128i *)(out + 8), _mm_unpacklo_epi32(a1, c1));
      _mm_storeu_si128((__m128i *)(out + 12), _mm_unpackhi_epi32(a1, c1));
    }
    return;
  }
#endif
  const unsigned ch = Fixed ? Fixed : channels;
  for (size_t i = 0; i < count; ++i, b += step, out += 8 * ch)
    for (unsigned c = 0; c < ch; ++c) {
      const std::array<tul_sample_t, 8> &row = table[b[c * channel_step]];
      for (unsigned k = 0; k < 8; ++k) out[k * ch + c] = row[k];
    }
}

template <bool MsbFirst, unsigned Fixed>
void pack_bytes(const tul_sample_t *in, unsigned channels, size_t count, uint8_t *b, size_t step,
                size_t channel_step) {
  const unsigned ch = Fixed ? Fixed : channels;
  for (size_t i = 0; i < count; ++i, b += step, in += 8 * ch)
    for (unsigned c = 0; c < ch; ++c) {
      unsigned v = 0;
      for (unsigned k = 0; k < 8; ++k) v |= (unsigned)(in[k * ch + c] > 0) << (MsbFirst ? 7 - k : k);
      b[c * channel_step] = (uint8_t)v;
    }
}

}  // namespace tli_dsd_detail

// `count` bytes of every channel into as many groups of eight interleaved frames; the byte of
// step i and channel c is b[i * step + c * channel_step] (one block per channel: step 1 and
// channel_step the block size; interleaved bytes: step the channel count, channel_step 1).
template <bool MsbFirst>
void tli_dsd_unpack_bytes(const uint8_t *b, size_t step, size_t channel_step, unsigned channels,
                          size_t count, tul_sample_t *out) {
  using namespace tli_dsd_detail;
  switch (channels) {
    case 1: return unpack_bytes<MsbFirst, 1>(b, step, channel_step, 1, count, out);
    case 2: return unpack_bytes<MsbFirst, 2>(b, step, channel_step, 2, count, out);
    case 3: return unpack_bytes<MsbFirst, 3>(b, step, channel_step, 3, count, out);
    case 4: return unpack_bytes<MsbFirst, 4>(b, step, channel_step, 4, count, out);
    case 5: return unpack_bytes<MsbFirst, 5>(b, step, channel_step, 5, count, out);
    case 6: return unpack_bytes<MsbFirst, 6>(b, step, channel_step, 6, count, out);
    default: return unpack_bytes<MsbFirst, 0>(b, step, channel_step, channels, count, out);
  }
}

// The reverse: groups of eight interleaved frames into `count` bytes of every channel.
template <bool MsbFirst>
void tli_dsd_pack_bytes(const tul_sample_t *in, unsigned channels, size_t count, uint8_t *b,
                        size_t step, size_t channel_step) {
  using namespace tli_dsd_detail;
  switch (channels) {
    case 1: return pack_bytes<MsbFirst, 1>(in, 1, count, b, step, channel_step);
    case 2: return pack_bytes<MsbFirst, 2>(in, 2, count, b, step, channel_step);
    case 3: return pack_bytes<MsbFirst, 3>(in, 3, count, b, step, channel_step);
    case 4: return pack_bytes<MsbFirst, 4>(in, 4, count, b, step, channel_step);
    case 5: return pack_bytes<MsbFirst, 5>(in, 5, count, b, step, channel_step);
    case 6: return pack_bytes<MsbFirst, 6>(in, 6, count, b, step, channel_step);
    default: return pack_bytes<MsbFirst, 0>(in, channels, count, b, step, channel_step);
  }
}

// Part of one byte of every channel (the bytes `channel_step` apart): the instants from time
// position `first` on, at most `left` of them and not beyond the byte. Returns how many.
template <bool MsbFirst>
unsigned tli_dsd_unpack_part(const uint8_t *b, size_t channel_step, unsigned channels,
                             unsigned first, uint64_t left, tul_sample_t *out) {
  constexpr const tli_dsd_table_t &table = MsbFirst ? tli_dsd_msb_first : tli_dsd_lsb_first;
  const unsigned n = left < 8 - first ? (unsigned)left : 8 - first;
  for (unsigned c = 0; c < channels; ++c)
    for (unsigned k = 0; k < n; ++k) out[k * channels + c] = table[b[c * channel_step]][first + k];
  return n;
}

// The reverse: the bits of up to `left` frames set into every channel's byte from time
// position `first` on (the byte's other bits are kept). Returns how many frames.
template <bool MsbFirst>
unsigned tli_dsd_pack_part(const tul_sample_t *in, unsigned channels, unsigned first,
                           uint64_t left, uint8_t *b, size_t channel_step) {
  const unsigned n = left < 8 - first ? (unsigned)left : 8 - first;
  for (unsigned c = 0; c < channels; ++c) {
    unsigned v = 0;
    for (unsigned k = 0; k < n; ++k)
      v |= (unsigned)(in[k * channels + c] > 0) << (MsbFirst ? 7 - (first + k) : first + k);
    b[c * channel_step] |= (uint8_t)v;
  }
  return n;
}

// A run of `avail` byte positions (b: the current one; the bytes of position i and channel c
// at b[i * step + c * channel_step]) read from bit *bit_pos of the current byte on, until
// `wanted` frames are produced or the run is used up. Returns the frames produced; *used
// receives the byte positions finished, *bit_pos the position in the next one.
template <bool MsbFirst>
uint64_t tli_dsd_unpack_run(const uint8_t *b, size_t avail, size_t step, size_t channel_step,
                            unsigned channels, unsigned *bit_pos, uint64_t wanted,
                            tul_sample_t *out, size_t *used) {
  uint64_t got = 0;
  size_t at = 0;
  while (got < wanted && at < avail) {
    if (*bit_pos == 0 && wanted - got >= 8) {
      const size_t whole = (size_t)(wanted - got) / 8 < avail - at ? (size_t)((wanted - got) / 8) : avail - at;
      tli_dsd_unpack_bytes<MsbFirst>(b + at * step, step, channel_step, channels, whole, out + got * channels);
      at += whole;
      got += 8 * (uint64_t)whole;
      continue;
    }
    // Part of a byte: after a seek, or the last frames asked for.
    const unsigned n = tli_dsd_unpack_part<MsbFirst>(b + at * step, channel_step, channels, *bit_pos,
                                                     wanted - got, out + got * channels);
    got += n;
    if ((*bit_pos += n) == 8) {
      *bit_pos = 0;
      ++at;
    }
  }
  *used = at;
  return got;
}

// The reverse: up to `frames` interleaved frames packed into a run of `avail` byte positions
// from bit *bit_pos of the current byte on. Returns the frames taken; *used receives the byte
// positions completed, *bit_pos the position in the next one.
template <bool MsbFirst>
size_t tli_dsd_pack_run(const tul_sample_t *in, size_t frames, unsigned channels, unsigned *bit_pos,
                        uint8_t *b, size_t avail, size_t step, size_t channel_step, size_t *used) {
  size_t i = 0, at = 0;
  while (i < frames && at < avail) {
    if (*bit_pos == 0 && frames - i >= 8) {
      const size_t whole = (frames - i) / 8 < avail - at ? (frames - i) / 8 : avail - at;
      tli_dsd_pack_bytes<MsbFirst>(in + i * channels, channels, whole, b + at * step, step, channel_step);
      at += whole;
      i += 8 * whole;
      continue;
    }
    const unsigned n = tli_dsd_pack_part<MsbFirst>(in + i * channels, channels, *bit_pos, frames - i,
                                                   b + at * step, channel_step);
    i += n;
    if ((*bit_pos += n) == 8) {
      *bit_pos = 0;
      ++at;
    }
  }
  *used = at;
  return i;
}

// A DSD sample rate as both containers store it: a whole number of Hz in 32 bits; 0 when the
// rate cannot be stored.
inline uint32_t tli_dsd_rate_field(double rate) {
  if (!(rate >= 1 && rate <= 4294967295.0) || rate != (double)(uint64_t)rate) return 0;
  return (uint32_t)rate;
}
