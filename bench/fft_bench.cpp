// The library's real FFT beside FFTW's real-to-complex transform of the same size.
//
// Each iteration copies the same random input into the work array and transforms it forward,
// so every transform sees the same data (an in-place transform repeated on its own output
// would grow without bound). The copy costs the same on both sides. FFTW plans in estimate
// mode, single-threaded. For each size, the FFTW case runs first and each of ours then reports
// `vs_fftw`, its time per transform divided by FFTW's.
#include "tul_i.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr int kMinLog2 = 10;
constexpr int kMaxLog2 = 17;

std::vector<double> random_input(int n) {
  std::mt19937_64 gen(12345 + n);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(n);
  for (double &x : v) x = dist(gen);
  return v;
}

// FFTW's nanoseconds per transform, by size, from the case that ran last for that size.
std::map<int, double> &fftw_ns() {
  static std::map<int, double> m;
  return m;
}

using Clock = std::chrono::steady_clock;

double ns_per_iteration(Clock::time_point t0, Clock::time_point t1, benchmark::State &state) {
  return std::chrono::duration<double, std::nano>(t1 - t0).count() /
         (double)std::max<benchmark::IterationCount>(state.iterations(), 1);
}

void set_common_counters(benchmark::State &state, int n) {
  // Real values transformed per second.
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

void report_ratio(benchmark::State &state, int n, double ns) {
  const auto it = fftw_ns().find(n);
  if (it != fftw_ns().end() && it->second > 0) state.counters["vs_fftw"] = ns / it->second;
}

void BM_fftw_r2c(benchmark::State &state) {
  const int n = (int)state.range(0);
  const std::vector<double> input = random_input(n);
  double *work = fftw_alloc_real(n);
  fftw_complex *out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, work, out, FFTW_ESTIMATE);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    std::memcpy(work, input.data(), n * sizeof(double));
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  const auto t1 = Clock::now();
  fftw_ns()[n] = ns_per_iteration(t0, t1, state);
  set_common_counters(state, n);
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(work);
}

// The plain entry point with the caller's own tables, built once before timing.
void BM_tli_rdft(benchmark::State &state) {
  const int n = (int)state.range(0);
  const std::vector<double> input = random_input(n);
  std::vector<double> work(n);
  std::vector<int> ip(2 + (size_t)std::ceil(std::sqrt(n / 2.0)) + 1, 0);
  std::vector<double> w(n / 2);
  std::memcpy(work.data(), input.data(), n * sizeof(double));
  tli_rdft(n, 1, work.data(), ip.data(), w.data());
  const auto t0 = Clock::now();
  for (auto _ : state) {
    std::memcpy(work.data(), input.data(), n * sizeof(double));
    tli_rdft(n, 1, work.data(), ip.data(), w.data());
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  const auto t1 = Clock::now();
  set_common_counters(state, n);
  report_ratio(state, n, ns_per_iteration(t0, t1, state));
}

// The entry point effects use: the process-wide table cache.
void BM_tli_safe_rdft(benchmark::State &state) {
  const int n = (int)state.range(0);
  const std::vector<double> input = random_input(n);
  std::vector<double> work(n);
  std::memcpy(work.data(), input.data(), n * sizeof(double));
  tli_safe_rdft(n, 1, work.data());
  const auto t0 = Clock::now();
  for (auto _ : state) {
    std::memcpy(work.data(), input.data(), n * sizeof(double));
    tli_safe_rdft(n, 1, work.data());
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  const auto t1 = Clock::now();
  set_common_counters(state, n);
  report_ratio(state, n, ns_per_iteration(t0, t1, state));
}

// Registered per size in this order so that each FFTW figure exists before ours is reported.
// The library is initialised here (it owns the table cache) and stays so for the process.
int register_all() {
  tul_init();
  for (int lg = kMinLog2; lg <= kMaxLog2; ++lg) {
    const int64_t n = (int64_t)1 << lg;
    benchmark::RegisterBenchmark("fftw_r2c", BM_fftw_r2c)->Arg(n);
    benchmark::RegisterBenchmark("tli_rdft", BM_tli_rdft)->Arg(n);
    benchmark::RegisterBenchmark("tli_safe_rdft", BM_tli_safe_rdft)->Arg(n);
  }
  return 0;
}

[[maybe_unused]] const int registered = register_all();

}  // namespace
