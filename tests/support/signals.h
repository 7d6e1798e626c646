// Test helper: repeatable test values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tultest {

// n values spread uniformly over [-1, 1), the same for the same seed.
inline std::vector<double> random_values(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> v(n);
  for (auto &x : v) x = dist(gen);
  return v;
}

// Rounds half away from zero to a sample, saturating at the ends of the range.
inline int32_t round_away(double d) {
  if (d <= -2147483648.5) return INT32_MIN;
  if (d >= 2147483647.5) return INT32_MAX;
  return static_cast<int32_t>(d < 0 ? d - 0.5 : d + 0.5);
}

// `frames` interleaved frames of `channels` channels: channel c of frame k holds
// k * step + c + 1, so every sample names its place and none is 0.
inline std::vector<int32_t> ramp(size_t frames, unsigned channels, int32_t step = 10) {
  std::vector<int32_t> v;
  v.reserve(frames * channels);
  for (size_t k = 0; k < frames; ++k)
    for (unsigned c = 0; c < channels; ++c) v.push_back(static_cast<int32_t>(k * step + c + 1));
  return v;
}

}  // namespace tultest
