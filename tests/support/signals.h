// Test helper: repeatable test values.
#pragma once

#include <cmath>
#include <cstddef>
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

}  // namespace tultest
