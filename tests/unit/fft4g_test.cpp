// The transforms against direct sums computed here in long double, for every power-of-two
// size up to 2^17, and the table cache.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "signals.h"

namespace {

constexpr int kMaxLog2 = 17;
constexpr int kFullCheck = 2048;  // above this size a sample of outputs is checked
constexpr int kSampledOutputs = 24;

// cos and sin of 2 pi m / period for every m, in long double.
struct Circle {
  int period;
  std::vector<long double> c, s;
  explicit Circle(int p) : period(p), c(p), s(p) {
    const long double pi = 3.141592653589793238462643383279502884L;
    for (int m = 0; m < p; ++m) {
      c[m] = cosl(2 * pi * m / p);
      s[m] = sinl(2 * pi * m / p);
    }
  }
  long double cos_of(long long num) const { return c[(size_t)(num % period)]; }
  long double sin_of(long long num) const { return s[(size_t)(num % period)]; }
};

using tultest::random_values;

// Outputs to check: all of them for small sizes, else the ends and a random sample.
std::vector<int> outputs_to_check(int count, unsigned seed) {
  std::vector<int> idx;
  if (count <= kFullCheck) {
    for (int i = 0; i < count; ++i) idx.push_back(i);
    return idx;
  }
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(0, count - 1);
  idx = {0, 1, count / 2, count - 1};
  while ((int)idx.size() < kSampledOutputs) idx.push_back(dist(gen));
  return idx;
}

// Round-off grows with the size: allow a few ulps per stage on outputs of size ~ sqrt(n).
double tolerance(int n) { return 2e-15 * (std::log2((double)n) + 1) * std::sqrt((double)n) * 4; }

// Work areas of exactly the documented sizes, so that the sanitizer build catches any
// transform that reaches beyond them.
enum Kind { kFourier, kCosine, kSymmetric };
struct Tables {
  std::vector<int> ip;
  std::vector<double> w;
  Tables(int n, Kind kind = kFourier)
      : ip(2 + (size_t)std::ceil(std::sqrt(n / 2.)), 0),
        w(std::max<size_t>(1, kind == kFourier ? n / 2 : kind == kCosine ? n * 5 / 4 : n * 5 / 8)) {}
};

TEST(Fft4g, RealForwardMatchesDirectSum) {
  for (int lg = 1; lg <= kMaxLog2; ++lg) {
    const int n = 1 << lg;
    SCOPED_TRACE(n);
    const Circle circle(n);
    auto x = random_values(n, lg);
    auto a = x;
    Tables t(n);
    tli_rdft(n, 1, a.data(), t.ip.data(), t.w.data());
    const double tol = tolerance(n);
    for (int k : outputs_to_check(n / 2 + 1, lg)) {
      long double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        re += x[j] * circle.cos_of((long long)j * k);
        im += x[j] * circle.sin_of((long long)j * k);
      }
      if (k == 0)
        ASSERT_NEAR(a[0], (double)re, tol);
      else if (k == n / 2)
        ASSERT_NEAR(a[1], (double)re, tol);
      else {
        ASSERT_NEAR(a[2 * k], (double)re, tol) << "k=" << k;
        ASSERT_NEAR(a[2 * k + 1], (double)im, tol) << "k=" << k;
      }
    }
  }
}

TEST(Fft4g, RealBackwardMatchesItsDefinition) {
  for (int lg = 1; lg <= kMaxLog2; ++lg) {
    const int n = 1 << lg;
    SCOPED_TRACE(n);
    const Circle circle(n);
    auto x = random_values(n, 100 + lg);  // a packed spectrum
    auto a = x;
    Tables t(n);
    tli_rdft(n, -1, a.data(), t.ip.data(), t.w.data());
    const double tol = tolerance(n);
    for (int j : outputs_to_check(n, lg)) {
      long double v = x[0] / 2.L + x[1] / 2.L * ((j & 1) ? -1 : 1);
      for (int k = 1; k < n / 2; ++k)
        v += x[2 * k] * circle.cos_of((long long)j * k) + x[2 * k + 1] * circle.sin_of((long long)j * k);
      ASSERT_NEAR(a[j], (double)v, tol) << "j=" << j;
    }
  }
}

TEST(Fft4g, RealRoundTripReturnsTheInput) {
  for (int lg = 1; lg <= kMaxLog2; ++lg) {
    const int n = 1 << lg;
    auto x = random_values(n, 200 + lg);
    auto a = x;
    Tables t(n);
    tli_rdft(n, 1, a.data(), t.ip.data(), t.w.data());
    tli_rdft(n, -1, a.data(), t.ip.data(), t.w.data());
    double worst = 0;
    for (int j = 0; j < n; ++j) worst = std::max(worst, std::fabs(a[j] * 2 / n - x[j]));
    EXPECT_LT(worst, 1e-14 * lg) << n;
  }
}

TEST(Fft4g, ComplexBothSignsMatchDirectSum) {
  for (int lg = 1; lg <= kMaxLog2; ++lg) {
    const int n = 1 << lg, points = n / 2;
    const Circle circle(points);
    auto x = random_values(n, 300 + lg);
    for (int isgn : {1, -1}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " isgn=" << isgn);
      auto a = x;
      Tables t(n);
      tli_cdft(n, isgn, a.data(), t.ip.data(), t.w.data());
      const double tol = tolerance(n);
      for (int k : outputs_to_check(points, lg)) {
        long double re = 0, im = 0;
        for (int j = 0; j < points; ++j) {
          const long double c = circle.cos_of((long long)j * k), s = isgn * circle.sin_of((long long)j * k);
          re += x[2 * j] * c - x[2 * j + 1] * s;
          im += x[2 * j] * s + x[2 * j + 1] * c;
        }
        ASSERT_NEAR(a[2 * k], (double)re, tol) << "k=" << k;
        ASSERT_NEAR(a[2 * k + 1], (double)im, tol) << "k=" << k;
      }
    }
  }
}

// The cosine and sine transforms: angles are multiples of 2 pi / (4n).
using Direct = std::function<long double(const std::vector<double> &, int, const Circle &)>;

void check_transform(const char *name, int isgn, bool extended, Direct direct,
                     std::function<void(int, double *, Tables &)> run, int first_out,
                     int out_count_delta, Kind kind) {
  for (int lg = 1; lg <= kMaxLog2; ++lg) {
    const int n = 1 << lg;
    SCOPED_TRACE(testing::Message() << name << " isgn=" << isgn << " n=" << n);
    const Circle circle(4 * n);
    auto x = random_values(n + (extended ? 1 : 0), 400 + lg + 50 * isgn);
    auto a = x;
    Tables t(n, kind);
    run(n, a.data(), t);
    const double tol = tolerance(n) * 2;
    const int count = n + out_count_delta;
    for (int o : outputs_to_check(count, lg)) {
      const int k = o + first_out;
      ASSERT_NEAR(a[k % (n + (extended ? 1 : 0))], (double)direct(x, k, circle), tol) << "k=" << k;
    }
  }
}

TEST(Fft4g, CosineTransformsMatchDirectSums) {
  // DCT-II: C[k] = sum a[j] cos(pi (j + 1/2) k / n)
  check_transform("ddct", -1, false,
                  [](const std::vector<double> &x, int k, const Circle &c) {
                    const int n = (int)x.size();
                    long double s = 0;
                    for (int j = 0; j < n; ++j) s += x[j] * c.cos_of((long long)(2 * j + 1) * k);
                    return s;
                  },
                  [](int n, double *a, Tables &t) { tli_ddct(n, -1, a, t.ip.data(), t.w.data()); }, 0, 0,
                  kCosine);
  // DCT-III: C[k] = sum a[j] cos(pi j (k + 1/2) / n)
  check_transform("ddct", 1, false,
                  [](const std::vector<double> &x, int k, const Circle &c) {
                    const int n = (int)x.size();
                    long double s = 0;
                    for (int j = 0; j < n; ++j) s += x[j] * c.cos_of((long long)j * (2 * k + 1));
                    return s;
                  },
                  [](int n, double *a, Tables &t) { tli_ddct(n, 1, a, t.ip.data(), t.w.data()); }, 0, 0,
                  kCosine);
  // DCT-I of n + 1 values: C[k] = sum_{0..n} a[j] cos(pi j k / n)
  check_transform("dfct", 0, true,
                  [](const std::vector<double> &x, int k, const Circle &c) {
                    const int n = (int)x.size() - 1;
                    long double s = 0;
                    for (int j = 0; j <= n; ++j) s += x[j] * c.cos_of((long long)2 * j * k);
                    return s;
                  },
                  [](int n, double *a, Tables &t) {
                    std::vector<double> work(n / 2 + 1);
                    tli_dfct(n, a, work.data(), t.ip.data(), t.w.data());
                  },
                  0, 1, kSymmetric);
}

TEST(Fft4g, SineTransformsMatchDirectSums) {
  // DST-II: S[k] = sum a[j] sin(pi (j + 1/2) k / n), 0 < k <= n, S[n] in a[0]
  check_transform("ddst", -1, false,
                  [](const std::vector<double> &x, int k, const Circle &c) {
                    const int n = (int)x.size();
                    if (k == 0) k = n;
                    long double s = 0;
                    for (int j = 0; j < n; ++j) s += x[j] * c.sin_of((long long)(2 * j + 1) * k);
                    return s;
                  },
                  [](int n, double *a, Tables &t) { tli_ddst(n, -1, a, t.ip.data(), t.w.data()); }, 0, 0,
                  kCosine);
  // DST-III: S[k] = sum_{0<j<=n} A[j] sin(pi j (k + 1/2) / n), A[n] in a[0]
  check_transform("ddst", 1, false,
                  [](const std::vector<double> &x, int k, const Circle &c) {
                    const int n = (int)x.size();
                    long double s = 0;
                    for (int j = 1; j <= n; ++j)
                      s += x[j == n ? 0 : j] * c.sin_of((long long)j * (2 * k + 1));
                    return s;
                  },
                  [](int n, double *a, Tables &t) { tli_ddst(n, 1, a, t.ip.data(), t.w.data()); }, 0, 0,
                  kCosine);
  // DST-I: S[k] = sum_{0<j<n} a[j] sin(pi j k / n), 0 < k < n
  check_transform("dfst", 0, false,
                  [](const std::vector<double> &x, int k, const Circle &c) {
                    const int n = (int)x.size();
                    long double s = 0;
                    for (int j = 1; j < n; ++j) s += x[j] * c.sin_of((long long)2 * j * k);
                    return s;
                  },
                  [](int n, double *a, Tables &t) {
                    std::vector<double> work(n / 2 + 1);
                    tli_dfst(n, a, work.data(), t.ip.data(), t.w.data());
                  },
                  1, -1, kSymmetric);
}

TEST(Fft4g, CosineTransformInverseIsAsTheTablesSay) {
  const int n = 512;
  auto x = random_values(n, 7);
  auto a = x;
  Tables t(n, kCosine);
  tli_ddct(n, -1, a.data(), t.ip.data(), t.w.data());
  a[0] *= 0.5;
  tli_ddct(n, 1, a.data(), t.ip.data(), t.w.data());
  for (int j = 0; j < n; ++j) ASSERT_NEAR(a[j] * 2 / n, x[j], 1e-13);
}

TEST(Fft4g, LargerTablesServeSmallerTransformsUnchanged) {
  // Tables built for 4096 serve 1024 with the same result as freshly built ones.
  auto x = random_values(1024, 11);
  Tables big(4096), fresh(1024);
  std::vector<double> scratch(4096, 0.25);
  tli_rdft(4096, 1, scratch.data(), big.ip.data(), big.w.data());
  const int nw = big.ip[0], nc = big.ip[1];
  auto a = x, b = x;
  tli_rdft(1024, 1, a.data(), big.ip.data(), big.w.data());
  EXPECT_EQ(big.ip[0], nw);  // not rebuilt
  EXPECT_EQ(big.ip[1], nc);
  tli_rdft(1024, 1, b.data(), fresh.ip.data(), fresh.w.data());
  for (int i = 0; i < 1024; ++i) ASSERT_DOUBLE_EQ(a[i], b[i]) << i;
  // Complex transforms through real-transform tables as well.
  auto c = x, d = x;
  tli_cdft(1024, -1, c.data(), big.ip.data(), big.w.data());
  Tables fresh2(1024);
  tli_cdft(1024, -1, d.data(), fresh2.ip.data(), fresh2.w.data());
  for (int i = 0; i < 1024; ++i) ASSERT_DOUBLE_EQ(c[i], d[i]) << i;
}

class FftCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tul_init(); }  // builds the FFT cache
  static void TearDownTestSuite() { tul_quit(); }
};

TEST_F(FftCache, GrowsToTheLargestLengthAndIsNotRebuiltForSmallerOnes) {
  auto x = random_values(4096, 3);
  auto y = x;
  tli_safe_rdft(4096, 1, y.data());
  ASSERT_NE(tli_fft_br, nullptr);
  ASSERT_NE(tli_fft_sc, nullptr);
  const int nw = tli_fft_br[0];
  auto s = random_values(1024, 4);
  auto s1 = s, s2 = s;
  tli_safe_rdft(1024, 1, s1.data());
  EXPECT_EQ(tli_fft_br[0], nw);
  Tables fresh(1024);
  tli_rdft(1024, 1, s2.data(), fresh.ip.data(), fresh.w.data());
  for (int i = 0; i < 1024; ++i) ASSERT_DOUBLE_EQ(s1[i], s2[i]);
  // Round trip through the cache at another length.
  auto z = random_values(256, 5);
  auto zc = z;
  tli_safe_cdft(256, 1, zc.data());
  tli_safe_cdft(256, -1, zc.data());
  for (int i = 0; i < 256; ++i) ASSERT_NEAR(zc[i] / 128, z[i], 1e-14);
  // A larger length after smaller ones rebuilds and still transforms correctly.
  auto big = random_values(1 << 15, 6);
  auto bc = big;
  tli_safe_rdft(1 << 15, 1, bc.data());
  tli_safe_rdft(1 << 15, -1, bc.data());
  for (int i = 0; i < (1 << 15); ++i) ASSERT_NEAR(bc[i] * 2 / (1 << 15), big[i], 1e-13);
}

TEST(Fft4g, ResultsDoNotDependOnTheSizeOfTheTables) {
  // Every size and direction, bit for bit, whether the tables were made for that size or for
  // a much larger one.
  Tables big(1 << 17);
  std::vector<double> scratch(1 << 17, 0.25);
  tli_rdft(1 << 17, 1, scratch.data(), big.ip.data(), big.w.data());
  for (int n = 4; n <= (1 << 14); n *= 2)
    for (int isgn : {1, -1}) {
      const auto x = random_values((size_t)n, (unsigned)n);
      Tables fresh(n), fresh_c(n);
      auto a = x, b = x, c = x, d = x;
      tli_rdft(n, isgn, a.data(), big.ip.data(), big.w.data());
      tli_rdft(n, isgn, b.data(), fresh.ip.data(), fresh.w.data());
      tli_cdft(n, isgn, c.data(), big.ip.data(), big.w.data());
      tli_cdft(n, isgn, d.data(), fresh_c.ip.data(), fresh_c.w.data());
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(a[i], b[i]) << n << " " << isgn << " " << i;
        ASSERT_EQ(c[i], d[i]) << n << " " << isgn << " " << i;
      }
    }
}

TEST_F(FftCache, MultipliedBackwardTransformEqualsMultiplyingThenTransforming) {
  for (int n = 2; n <= (1 << 14); n *= 2) {
    auto a = random_values((size_t)n, 20 + (unsigned)n), b = random_values((size_t)n, 7);
    // In place: a[0] and a[1] stay as they are, the bins are multiplied as complex numbers.
    auto expect = a;
    for (int i = 2; i < n; i += 2) {
      const double re = expect[i] * b[i] - expect[i + 1] * b[i + 1];
      const double im = expect[i] * b[i + 1] + expect[i + 1] * b[i];
      expect[i] = re;
      expect[i + 1] = im;
    }
    tli_safe_rdft(n, -1, expect.data());
    // Into an output one item off the work area's alignment, with guards either side.
    std::vector<double> out((size_t)n + 3, 7.5);
    double *work = tli_fft_work_area(n);
    std::copy(a.begin(), a.end(), work);
    tli_safe_rdft_multiplied(n, work, b.data(), out.data() + 1);
    EXPECT_EQ(out[0], 7.5);
    EXPECT_EQ(out[(size_t)n + 1], 7.5);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[(size_t)i + 1], expect[i]) << n << " " << i;
  }
}

}  // namespace
