// Test helpers: the bytes of hand-made big-endian IFF files (AIFF, AIFF-C, 8SVX, MAUD).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "riff.h"

namespace tultest {

// A chunk: id, big-endian size, data, and a pad byte after odd-sized data unless `pad` is
// false.
inline std::string iff_chunk(const std::string &id, const std::string &data, bool pad = true) {
  std::string c = id + be32((uint32_t)data.size()) + data;
  if (pad && (data.size() & 1)) c += '\0';
  return c;
}

inline std::string form(const std::string &type, const std::string &chunks) {
  return "FORM" + be32((uint32_t)(4 + chunks.size())) + type + chunks;
}

// An 80-bit extended number from first principles: a positive integer's highest set bit goes to
// the mantissa's integer bit, its position to the exponent (bias 16383).
inline std::string extended(uint64_t integer) {
  if (integer == 0) return std::string(10, '\0');
  int top = 63;
  while (!(integer >> top)) top--;
  const unsigned exponent = 16383 + (unsigned)top;
  const uint64_t mantissa = integer << (63 - top);
  return be16(exponent) + be32((uint32_t)(mantissa >> 32)) + be32((uint32_t)mantissa);
}

// COMM chunk data: channels, frames, sample size, rate, and for AIFF-C the compression type
// with a counted name.
inline std::string comm(unsigned channels, uint32_t frames, unsigned bits, const std::string &rate,
                        const std::string &type = {}, const std::string &name = {}) {
  std::string d = be16(channels) + be32(frames) + be16(bits) + rate;
  if (!type.empty()) {
    d += type + (char)name.size() + name;
    if (!(name.size() & 1)) d += '\0';
  }
  return d;
}

// SSND chunk data: offset, block size, then the samples (after `offset` filler bytes).
inline std::string ssnd(const std::string &samples, uint32_t offset = 0, uint32_t block = 0) {
  return be32(offset) + be32(block) + std::string(offset, '\xEE') + samples;
}

// 16-bit samples as big-endian bytes.
inline std::string pcm16be(const std::vector<int16_t> &v) {
  std::string s;
  for (int16_t x : v) s += be16((uint16_t)x);
  return s;
}

}  // namespace tultest
