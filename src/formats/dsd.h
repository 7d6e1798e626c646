// One-bit (DSD) samples as the `dsf' and `dff' handlers exchange them: a set bit is
// +full scale, a clear bit -full scale (never the most negative value); on writing, a sample
// above zero is a set bit. Bytes become samples through a table (no branch per bit).
#pragma once

#include "tul.h"

#include <array>
#include <cstddef>
#include <cstdint>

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

// The eight samples of one byte, `stride` samples apart (the channel count of interleaved
// frames).
inline void tli_dsd_unpack8(const std::array<tul_sample_t, 8> &row, tul_sample_t *out,
                            size_t stride) {
  for (unsigned k = 0; k < 8; ++k) out[k * stride] = row[k];
}

// Samples `first` to `first + count - 1` (in time order) of one byte.
inline void tli_dsd_unpack(const std::array<tul_sample_t, 8> &row, unsigned first, unsigned count,
                           tul_sample_t *out, size_t stride) {
  for (unsigned k = 0; k < count; ++k) out[k * stride] = row[first + k];
}

// The bits of `count` samples (`stride` apart) placed from time position `first` of a byte on;
// the other bits are clear.
template <bool MsbFirst>
inline uint8_t tli_dsd_pack(const tul_sample_t *in, size_t stride, unsigned first, unsigned count) {
  unsigned b = 0;
  for (unsigned k = 0; k < count; ++k) {
    const unsigned pos = first + k;
    b |= (unsigned)(in[k * stride] > 0) << (MsbFirst ? 7 - pos : pos);
  }
  return (uint8_t)b;
}

// Eight samples into one byte.
template <bool MsbFirst> inline uint8_t tli_dsd_pack8(const tul_sample_t *in, size_t stride) {
  unsigned b = 0;
  for (unsigned k = 0; k < 8; ++k) b |= (unsigned)(in[k * stride] > 0) << (MsbFirst ? 7 - k : k);
  return (uint8_t)b;
}

// A DSD sample rate as both containers store it: a whole number of Hz in 32 bits; 0 when the
// rate cannot be stored.
inline uint32_t tli_dsd_rate_field(double rate) {
  if (!(rate >= 1 && rate <= 4294967295.0) || rate != (double)(uint64_t)rate) return 0;
  return (uint32_t)rate;
}
