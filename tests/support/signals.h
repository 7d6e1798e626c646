// Test helpers: repeatable test values, tones, measurements of them, and a plain FFT to
// measure spectra with, independent of the library's own transforms.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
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

// `frames` frames of `channels` interleaved channels, each holding a sine at freq Hz of the
// given amplitude (in full-scale 32-bit units), rounded.
inline std::vector<int32_t> sine_frames(size_t frames, double rate, double freq, double amplitude,
                                        unsigned channels = 1) {
  std::vector<int32_t> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      v[i * channels + c] =
          (int32_t)std::lround(amplitude * std::sin(2 * M_PI * freq * (double)i / rate));
  return v;
}

// The mean frequency of channel `channel` of interleaved x over frames [from, to), from its
// rising zero crossings placed between samples by linear interpolation; 0 when there are fewer
// than two crossings.
template <typename T>
double crossing_frequency(const std::vector<T> &x, unsigned channels, unsigned channel,
                          double rate, size_t from, size_t to) {
  double first = -1, last = -1;
  size_t count = 0;
  for (size_t n = from + 1; n < to && n * channels + channel < x.size(); ++n) {
    const double a = (double)x[(n - 1) * channels + channel], b = (double)x[n * channels + channel];
    if (a < 0 && b >= 0) {
      const double at = (double)(n - 1) + a / (a - b);
      if (count == 0) first = at;
      last = at;
      ++count;
    }
  }
  return count < 2 ? 0 : (double)(count - 1) * rate / (last - first);
}

// In-place radix-2 DFT, forward and unscaled: a[k] = sum_j a[j] exp(-2 pi i jk / n), n a power
// of two.
inline void fft(std::vector<std::complex<double>> &a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> wl = std::polar(1.0, -2 * M_PI / (double)len);
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k, w *= wl) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// One period of n values of a modulation wave between lo and hi, starting `phase` radians in
// (0 <= phase < 2 pi), by its definition: the sine (sin(2 pi x) + 1) / 2, or the triangle that is
// 0.5 at x = 0, 1 at 1/4 and 0 at 3/4, at x = p / n for the p-th point after the whole number
// of points nearest to the phase.
inline std::vector<double> wave_period(bool triangle, size_t n, double lo, double hi,
                                       double phase) {
  std::vector<double> v(n);
  const size_t offset = (size_t)((double)n * phase / (2 * M_PI) + 0.5);
  for (size_t i = 0; i < n; ++i) {
    const size_t p = (offset + i) % n;
    const double x = (double)p / (double)n;
    double d;
    if (!triangle) {
      d = (std::sin(2 * M_PI * x) + 1) / 2;
    } else {
      const int quarter = (int)(4 * (double)p / (double)n);
      d = quarter == 0 ? 2 * x + 0.5 : quarter == 3 ? 2 * x - 1.5 : 1.5 - 2 * x;
    }
    v[i] = d * (hi - lo) + lo;
  }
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
