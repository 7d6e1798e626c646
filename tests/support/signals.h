// Test helper: repeatable test values.
#pragma once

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

}  // namespace tultest
