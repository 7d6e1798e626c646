// sdm through the chain engine: one-bit output at DSD rates, the tone recovered from it by a
// low-pass filter made here, the trellis search's latency compensation, and the arguments.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chain.h"

namespace {

// ---------------------------------------------------------------------------
// A chain: source -> the effect -> sink, asking for one-bit output

using tultest::ChainResult;

ChainResult run(const std::vector<tul_sample_t> &input, double rate, unsigned channels,
                const tultest::EffectWords &words) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.rate = rate;
  setup.channels = channels;
  setup.want = [=](const tul_signalinfo_t &) {
    return tul_signalinfo_t{rate, channels, 1, TUL_UNKNOWN_LEN, nullptr};
  };
  return tultest::run_effects(setup, {words});
}

// ---------------------------------------------------------------------------
// Measurements

constexpr double kDsdRate = 2822400;  // 64 x 44100

std::vector<tul_sample_t> tone(double f, double rate, size_t frames, double amplitude,
                               unsigned channels = 1) {
  std::vector<tul_sample_t> v;
  for (size_t k = 0; k < frames; ++k)
    for (unsigned c = 0; c < channels; ++c)
      v.push_back(
          (tul_sample_t)std::lround(amplitude * std::sin(2 * M_PI * f * (double)k / rate + c)));
  return v;
}

// A linear-phase low-pass (Blackman-windowed sinc, cut-off fc, odd length) applied to channel c
// and decimated by `step'; the output sample j is centred on input frame j * step.
std::vector<double> lowpass_decimate(const std::vector<tul_sample_t> &v, unsigned channels,
                                     unsigned c, double fc, double rate, int taps, size_t step) {
  std::vector<double> h(taps);
  const int m = taps / 2;
  double sum = 0;
  for (int i = 0; i < taps; ++i) {
    const double x = i - m, wc = 2 * M_PI * fc / rate;
    const double sinc = x == 0 ? wc / M_PI : std::sin(wc * x) / (M_PI * x);
    const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (taps - 1)) +
                     0.08 * std::cos(4 * M_PI * i / (taps - 1));
    sum += h[i] = sinc * w;
  }
  for (auto &x : h) x /= sum;  // unity gain at DC
  const size_t frames = v.size() / channels;
  std::vector<double> out;
  for (size_t j = (size_t)m; j + (size_t)m < frames; j += step) {
    double y = 0;
    for (int i = 0; i < taps; ++i) y += h[i] * v[(j + (size_t)i - (size_t)m) * channels + c];
    out.push_back(y);
  }
  return out;
}

// The filter's gain at f, to take out of the measured amplitude.
double lowpass_gain(double f, double fc, double rate, int taps) {
  const int m = taps / 2;
  double sum = 0, re = 0;
  for (int i = 0; i < taps; ++i) {
    const double x = i - m, wc = 2 * M_PI * fc / rate;
    const double sinc = x == 0 ? wc / M_PI : std::sin(wc * x) / (M_PI * x);
    const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (taps - 1)) +
                     0.08 * std::cos(4 * M_PI * i / (taps - 1));
    sum += sinc * w;
    re += sinc * w * std::cos(2 * M_PI * f / rate * x);
  }
  return re / sum;
}

struct Fit {
  double amplitude, phase, residual_rms;
};

// Least-squares sine at f through samples y taken every `step' input frames from frame first.
Fit fit_sine(const std::vector<double> &y, double f, double rate, size_t first, size_t step) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t j = 0; j < y.size(); ++j) {
    const double ph = 2 * M_PI * f * (double)(first + j * step) / rate;
    const double s = std::sin(ph), c = std::cos(ph);
    ss += s * s, cc += c * c, sc += s * c, ys += y[j] * s, yc += y[j] * c;
  }
  const double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det,
               b = (yc * ss - ys * sc) / det;
  double r2 = 0;
  for (size_t j = 0; j < y.size(); ++j) {
    const double ph = 2 * M_PI * f * (double)(first + j * step) / rate;
    const double e = y[j] - a * std::sin(ph) - b * std::cos(ph);
    r2 += e * e;
  }
  return {std::hypot(a, b), std::atan2(b, a), std::sqrt(r2 / (double)y.size())};
}

double dB(double x) {
  return 20 * std::log10(x);
}

// Checks that the output is one-bit and carries the input tone: full scale maps to half the
// modulation depth, so the low-passed output is the tone at half its amplitude.
void expect_tone(const std::vector<tul_sample_t> &out, unsigned channels, unsigned c,
                 double amplitude, double phase, const std::string &what, double rate = kDsdRate) {
  for (size_t i = c; i < out.size(); i += channels)
    ASSERT_TRUE(out[i] == TUL_SAMPLE_MAX || out[i] == -TUL_SAMPLE_MAX) << what << " at " << i;
  const int taps = 2 * (int)(rate / 3528) + 1;  // 1601 at 64 x 44100
  const size_t step = 16;
  const auto y = lowpass_decimate(out, channels, c, 20000, rate, taps, step);
  const Fit fit = fit_sine(y, 1000, rate, (size_t)taps / 2, step);
  const double expected = amplitude / 2 * lowpass_gain(1000, 20000, rate, taps);
  EXPECT_NEAR(dB(fit.amplitude / expected), 0, 0.1) << what;
  EXPECT_NEAR(std::remainder(fit.phase - phase, 2 * M_PI), 0, 0.01) << what;  // no delay
  EXPECT_LT(dB(fit.residual_rms / fit.amplitude), -60) << what;  // little noise below 20 kHz
}

// ---------------------------------------------------------------------------

TEST(Sdm, OneBitStreamCarriesTheTone) {
  const double amp = 0.5 * 2147483647;
  const auto in = tone(1000, kDsdRate, 60000, amp);
  const ChainResult r = run(in, kDsdRate, 1, {"sdm"});
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.after.precision, 1u);
  ASSERT_EQ(r.output.size(), in.size());
  expect_tone(r.output, 1, 0, amp, 0, "sdm");
}

TEST(Sdm, EveryFilterAtItsRates) {
  const double amp = 0.4 * 2147483647;
  for (const char *name : {"clans-4", "sdm-4", "clans-6", "sdm-8", "clans-8"}) {
    for (double rate : {kDsdRate, 2 * kDsdRate}) {
      const auto in = tone(1000, rate, rate == kDsdRate ? 40000 : 80000, amp);
      const ChainResult r = run(in, rate, 1, {"sdm", "-f", name});
      ASSERT_TRUE(r.added) << name;
      ASSERT_EQ(r.output.size(), in.size());
      expect_tone(r.output, 1, 0, amp, 0, name + std::string(" at ") + std::to_string(rate), rate);
    }
  }
}

TEST(Sdm, TrellisKeepsTheLengthAndTheTiming) {
  const double amp = 0.5 * 2147483647;
  const auto in = tone(1000, kDsdRate, 30000, amp, 2);
  const ChainResult r = run(in, kDsdRate, 2, {"sdm", "-t", "8", "-n", "8", "-l", "400"});
  ASSERT_TRUE(r.added);
  ASSERT_EQ(r.output.size(), in.size());  // priming and drain compensate the latency
  expect_tone(r.output, 2, 0, amp, 0, "trellis left");
  expect_tone(r.output, 2, 1, amp, 1, "trellis right");

  // Inputs shorter than the latency.
  const auto short_in = tone(1000, kDsdRate, 700, amp);
  const ChainResult s = run(short_in, kDsdRate, 1, {"sdm", "-t", "4"});
  EXPECT_EQ(s.output.size(), short_in.size());
  EXPECT_TRUE(run({}, kDsdRate, 1, {"sdm", "-t", "4"}).output.empty());
}

TEST(Sdm, Refusals) {
  struct Case {
    std::vector<std::string> effect;
    double rate;
    const char *message;
  } cases[] = {
      {{"sdm"}, 44100, "sdm: needs a DSD rate of at least 2822400 Hz, not 44100 Hz"},
      {{"sdm", "-f", "clans-9"}, kDsdRate, "sdm: invalid filter name `clans-9'"},
      {{"sdm", "-f", "clans-4"}, 2000000, "sdm: needs a DSD rate of at least 2822400 Hz, not 2e+06 Hz"},
      {{"sdm", "-t", "40"}, kDsdRate, "sdm: parameter `p->trellis_order' must be between 3 and 32"},
      {{"sdm", "-t", "2"}, kDsdRate, "sdm: parameter `p->trellis_order' must be between 3 and 32"},
      {{"sdm", "-n", "3"}, kDsdRate, "sdm: parameter `p->trellis_num' must be between 4 and 32"},
      {{"sdm", "-n", "8k"}, kDsdRate, "sdm: parameter `p->trellis_num' must be between 4 and 32"},
      {{"sdm", "-l", "99"},
       kDsdRate,
       "sdm: parameter `p->trellis_lat' must be between 100 and 2048"},
      {{"sdm", "-l", "2049"},
       kDsdRate,
       "sdm: parameter `p->trellis_lat' must be between 100 and 2048"},
      {{"sdm", "-q"}, kDsdRate, "sdm: invalid option `-q'"},
      {{"sdm", "x"}, kDsdRate, "sdm: usage: [-f filter] [-t order] [-n num] [-l latency]"},
  };
  for (const Case &c : cases) {
    const ChainResult r = run({0, 0}, c.rate, 1, c.effect);
    EXPECT_FALSE(r.added) << c.message;
    EXPECT_TRUE(r.messages.mentions(c.message)) << c.message;
  }
  // The best filter for the rate by default: at 64 x 44100 the first of that rate.
  EXPECT_TRUE(run({0}, kDsdRate, 1, {"sdm"}).added);
  EXPECT_TRUE(
      run({0}, kDsdRate, 1, {"sdm", "-f", "sdm-5", "-t", "32", "-n", "32", "-l", "2048"}).added);
}

}  // namespace
