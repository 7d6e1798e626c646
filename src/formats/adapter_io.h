// Small pieces shared by the adapters that hand the stream's byte I/O to a codec library:
// each library's seek convention, and floats from a library turned into samples.
#pragma once

#include "tul_i.h"

#include <cstring>

// tli_seeki answers 0 for success and an error number (positive, or one of the library's
// codes) otherwise. Libraries with a C stdio-like callback want 0 or -1.
constexpr int tli_seek_zero_or_minus1(int seeki_result) { return seeki_result == 0 ? 0 : -1; }

// Libraries whose seek callback takes a signed offset and a whence value. A stream that cannot
// seek refuses at once, so that the library falls back to streaming.
inline int tli_adapter_seek(tul_format_t *ft, int64_t offset, int whence) {
  if (!ft->seekable) return -1;
  return tli_seek_zero_or_minus1(tli_seeki(ft, offset, whence));
}

// Samples as right-aligned integers of `Bits` bits for an encoder: rounded to nearest (ties
// up), the top clipping and counted.
template <unsigned Bits, typename N>
void tli_to_right_aligned(const tul_sample_t *in, int32_t *out, size_t n, N &clips) {
  if constexpr (Bits == 32) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
  } else {
    uint64_t c = 0;
    for (size_t i = 0; i < n; ++i) out[i] = tli_round_sample<Bits>(in[i], c);
    clips += c;
  }
}

// A float or double of full scale 1 as a sample: scaled by 2^31 in double precision and
// truncated; beyond the range clips (counted) except that exactly +1 is the largest sample
// unclipped.
template <typename N> inline tul_sample_t tli_sample_from_float(double f, N &clips) {
  const double x = (double)f * 2147483648.0;
  if (x < -2147483648.0) return ++clips, TUL_SAMPLE_MIN;
  if (x >= 2147483648.0) {
    clips += x > 2147483648.0;
    return TUL_SAMPLE_MAX;
  }
  if (x != x) return 0;  // not a number: silence
  return (tul_sample_t)x;
}

// The bits of a float carried in a 32-bit integer, as libraries of mixed integer/float data
// deliver them.
inline float tli_float_from_bits(int32_t v) {
  float f;
  std::memcpy(&f, &v, sizeof f);
  return f;
}
