// Test helpers for the FFT-convolution filters: tones made here, their gain and phase measured
// on what a chain gave back, and an effect started on its own to look at the filter it made.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "chain.h"
#include "fft_filter.h"
#include "signals.h"
#include "tul_i.h"

namespace tultest {

// Every test program that includes this starts the library once: it owns the FFT table cache.
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(tul_init(), TUL_SUCCESS); }
  void TearDown() override { tul_quit(); }
};
inline const auto *const library_environment =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

constexpr double kFilterRate = 44100;
constexpr double kToneAmplitude = 0.5 * 2147483648.0;

// amplitude cos(2 pi f k / rate + phase) for k < n, rounded.
inline std::vector<tul_sample_t> cosine(double f, double rate, size_t n,
                                        double amplitude = kToneAmplitude, double phase = 0) {
  std::vector<tul_sample_t> v(n);
  for (size_t k = 0; k < n; ++k)
    v[k] = (tul_sample_t)std::lround(amplitude * std::cos(2 * M_PI * f * (double)k / rate + phase));
  return v;
}

// n samples of white noise at a quarter of full scale, the same for the same seed.
inline std::vector<tul_sample_t> random_noise(size_t n, unsigned seed) {
  std::vector<tul_sample_t> v;
  for (double x : random_values(n, seed)) v.push_back((tul_sample_t)std::lround(x * (1 << 29)));
  return v;
}

// The complex amplitude of the component at f over [begin, begin + count): exact for a tone of
// that frequency when the window holds whole periods.
inline std::complex<double> component(const std::vector<tul_sample_t> &v, double f, double rate,
                                      size_t begin, size_t count) {
  std::complex<double> sum = 0;
  for (size_t k = begin; k < begin + count; ++k)
    sum += (double)v[k] * std::polar(1.0, -2 * M_PI * f * (double)k / rate);
  return sum * (2.0 / (double)count);
}

// The filter's complex gain at f (one channel): a cosine of `seconds' through `effect', compared
// over the middle second, which holds whole periods of f at 44.1 kHz when f is a multiple of 10.
inline std::complex<double> tone_gain(const std::vector<std::string> &effect, double f,
                                      double amplitude = kToneAmplitude, double seconds = 3,
                                      double rate = kFilterRate) {
  const size_t n = (size_t)(seconds * rate);
  const std::vector<tul_sample_t> in = cosine(f, rate, n, amplitude);
  ChainSetup setup;
  setup.input = in;
  setup.rate = rate;
  const ChainResult r = run_effects(setup, {effect});
  if (!r.added || r.output.size() != n) return std::nan("");
  const size_t begin = (n - (size_t)rate) / 2, count = (size_t)rate;
  return component(r.output, f, rate, begin, count) / component(in, f, rate, begin, count);
}

inline double dB(double ratio) { return 20 * std::log10(ratio); }

// An effect created from its words and started on its own at `rate' (mono), for looking at the
// filter it designed; stopped and released when it goes.
struct StartedEffect {
  tul_effect_t *effp = nullptr;
  int getopts = TUL_EOF, start = TUL_EOF;
  StartedEffect(const std::vector<std::string> &words, double rate) {
    const tul_effect_handler_t *h = tul_find_effect(words[0].c_str());
    if (!h) return;
    effp = tul_create_effect(h);
    std::vector<char *> argv;
    for (size_t i = 1; i < words.size(); ++i) argv.push_back(const_cast<char *>(words[i].c_str()));
    getopts = tul_effect_options(effp, (int)argv.size(), argv.data());
    if (getopts != TUL_SUCCESS) return;
    effp->in_signal.rate = effp->out_signal.rate = rate;
    effp->in_signal.channels = effp->out_signal.channels = 1;
    effp->flow_count = 1;
    start = effp->handler.start(effp);
  }
  ~StartedEffect() {
    if (!effp) return;
    if (start == TUL_SUCCESS) effp->handler.stop(effp);
    if (getopts == TUL_SUCCESS) effp->handler.kill(effp);
    tli_free(effp->priv);
    tli_free(effp);
  }
  StartedEffect(const StartedEffect &) = delete;
  StartedEffect &operator=(const StartedEffect &) = delete;
  const tli_rate::dft_filter_t &filter() const {
    return *tli_priv<tli_dft_filter_priv_t>(effp)->filter;
  }
};

}  // namespace tultest
