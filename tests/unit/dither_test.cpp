// dither through the chain engine: the statistics and spectra of the quantisation error it
// leaves, measured here on signals made here, and its arguments, no-op cases and headroom.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

// ---------------------------------------------------------------------------
// A chain: source -> the effects -> sink, from a signal of `precision` bits to an output
// holding `target` bits.

using tultest::ChainResult;

struct Signal {
  double rate = 44100;
  unsigned channels = 1;
  unsigned precision = 24;  // of the input
  unsigned target = 16;     // of the output
  int32_t random_state = 12345;
  double *mult = nullptr;
};

ChainResult run(const std::vector<tul_sample_t> &input, const Signal &s,
                const std::vector<tultest::EffectWords> &effects) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.rate = s.rate;
  setup.channels = s.channels;
  setup.precision = s.precision;
  setup.mult = s.mult;
  setup.random_state = s.random_state;
  setup.want = [&s](const tul_signalinfo_t &) {
    return tul_signalinfo_t{s.rate, s.channels, s.target, TUL_UNKNOWN_LEN, nullptr};
  };
  return tultest::run_effects(setup, effects);
}

// ---------------------------------------------------------------------------
// Signals and measurements

// Random samples of `bits` significant bits.
std::vector<tul_sample_t> random_samples(size_t n, unsigned bits, unsigned seed, double scale = 1) {
  std::mt19937 gen(seed);
  const int32_t range = (int32_t)(scale * (double)((1 << (bits - 1)) - 1));
  std::uniform_int_distribution<int32_t> dist(-range, range);
  std::vector<tul_sample_t> v(n);
  for (auto &x : v) x = (tul_sample_t)((uint32_t)dist(gen) << (32 - bits));
  return v;
}

// The error output - input, in LSBs of a `bits`-bit sample.
std::vector<double> error_lsb(const std::vector<tul_sample_t> &in,
                              const std::vector<tul_sample_t> &out, unsigned bits) {
  std::vector<double> e;
  const double lsb = std::ldexp(1.0, 32 - (int)bits);
  for (size_t i = 0; i < in.size() && i < out.size(); ++i)
    e.push_back(((double)out[i] - in[i]) / lsb);
  return e;
}

// Averaged periodogram (Hann windows of n points): mean power per bin 0 .. n/2.
std::vector<double> power_spectrum(const std::vector<double> &x, size_t n) {
  std::vector<double> p(n / 2 + 1, 0);
  size_t segments = 0;
  for (size_t start = 0; start + n <= x.size(); start += n, ++segments) {
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < n; ++i)
      a[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * (double)i / (double)n));
    tultest::fft(a);
    for (size_t k = 0; k <= n / 2; ++k) p[k] += std::norm(a[k]);
  }
  for (auto &v : p) v /= (double)segments;
  return p;
}

// Mean power of the bins between f1 and f2 Hz.
double band_power(const std::vector<double> &p, double rate, double f1, double f2) {
  const size_t n = (p.size() - 1) * 2;
  double sum = 0;
  size_t count = 0;
  for (size_t k = 1; k < p.size(); ++k) {
    const double f = (double)k * rate / (double)n;
    if (f >= f1 && f < f2) sum += p[k], ++count;
  }
  return sum / (double)count;
}

double dB(double power_ratio) {
  return 10 * std::log10(power_ratio);
}

// ---------------------------------------------------------------------------
// TPDF

TEST(DitherTpdf, ErrorOfTwentyFourToSixteenBits) {
  const auto in = random_samples(1 << 17, 24, 1);
  const ChainResult r = run(in, {}, {{"dither"}});
  ASSERT_TRUE(r.added);
  ASSERT_EQ(r.output.size(), in.size());
  EXPECT_EQ(r.after.precision, 16u);
  for (tul_sample_t y : r.output) ASSERT_EQ(y & 0xFFFF, 0);
  const auto e = error_lsb(in, r.output, 16);
  double sum = 0, sum2 = 0, peak = 0;
  for (double x : e) sum += x, sum2 += x * x, peak = std::max(peak, std::fabs(x));
  const double mean = sum / (double)e.size(), rms = std::sqrt(sum2 / (double)e.size());
  EXPECT_NEAR(mean, 0, 0.01);
  // Rounding (1/12 LSB^2) plus triangular noise of +-1 LSB (1/6): 1/4, an RMS of 1/2.
  EXPECT_NEAR(rms, 0.5, 0.02);
  EXPECT_LE(peak, 1.5);
  // White: every sixteenth of the band within half a decibel of the average.
  const auto p = power_spectrum(e, 1024);
  const double all = band_power(p, 44100, 0, 22051);
  for (int b = 0; b < 16; ++b) {
    const double f1 = 22050.0 * b / 16, f2 = 22050.0 * (b + 1) / 16;
    EXPECT_NEAR(dB(band_power(p, 44100, f1, f2) / all), 0, 0.5) << f1;
  }
}

TEST(DitherTpdf, RepeatableFromTheLibrarySeedAndDifferentPerChannel) {
  const auto mono = random_samples(20000, 24, 2);
  const ChainResult a = run(mono, {}, {{"dither"}}), b = run(mono, {}, {{"dither"}});
  EXPECT_EQ(a.output, b.output);
  Signal other;
  other.random_state = 54321;
  EXPECT_NE(run(mono, other, {{"dither"}}).output, a.output);

  std::vector<tul_sample_t> stereo;
  for (tul_sample_t x : mono) stereo.push_back(x), stereo.push_back(x);
  Signal two;
  two.channels = 2;
  const ChainResult s = run(stereo, two, {{"dither"}});
  ASSERT_EQ(s.output.size(), stereo.size());
  size_t same = 0;
  for (size_t i = 0; i < stereo.size(); i += 2) same += s.output[i] == s.output[i + 1];
  EXPECT_LT(same, mono.size() * 3 / 4);  // the noise differs, though the channels do not
  EXPECT_EQ(run(stereo, two, {{"dither"}}).output, s.output);
}

// The output sample for sample, computed here from the generator's definition: channel c's
// seed is the library's state after c + 1 steps, plus c; each sample takes two values (plain)
// or one value less the previous one (sloped), each shifted down by the target precision, and
// the sum with the sample is rounded half away from zero to the target and clamped. Three
// channels and a length that is no multiple of any block size.
TEST(DitherTpdf, EqualsTheGeneratorSampleForSample) {
  const size_t frames = 5003;
  const unsigned channels = 3;
  std::vector<tul_sample_t> in = random_samples(frames * channels, 24, 12);
  for (size_t i = 0; i < 60; ++i) in[i * 7] = i % 2 ? TUL_SAMPLE_MAX : TUL_SAMPLE_MIN;
  for (const bool sloped : {false, true})
    for (const unsigned prec : {16u, 12u}) {
      Signal sig;
      sig.channels = channels;
      sig.target = prec;
      std::vector<std::string> words = {"dither"};
      if (sloped) words.push_back("-S");
      const ChainResult r = run(in, sig, {words});
      ASSERT_EQ(r.output.size(), in.size());
      uint32_t state = (uint32_t)sig.random_state, seed[channels];
      int32_t last[channels] = {};
      for (unsigned c = 0; c < channels; ++c) {
        state = state * 1664525u + 1013904223u;
        seed[c] = state + c;
      }
      const int k = 32 - (int)prec;
      const int64_t lowest = -((int64_t)1 << (prec - 1)), highest = -lowest - 1;
      for (size_t i = 0; i < in.size(); ++i) {
        const unsigned c = (unsigned)(i % channels);
        seed[c] = seed[c] * 1664525u + 1013904223u;
        const int32_t r1 = (int32_t)seed[c] >> prec;
        int32_t r2;
        if (sloped) {
          r2 = -last[c];
          last[c] = r1;
        } else {
          seed[c] = seed[c] * 1664525u + 1013904223u;
          r2 = (int32_t)seed[c] >> prec;
        }
        const double d = ((double)in[i] + r1 + r2) / std::ldexp(1.0, k);
        const int64_t v = std::clamp<int64_t>((int64_t)(d < 0 ? d - 0.5 : d + 0.5), lowest, highest);
        ASSERT_EQ(r.output[i], (tul_sample_t)(v * ((int64_t)1 << k)))
            << i << (sloped ? " sloped " : " plain ") << prec;
      }
    }
}

TEST(DitherTpdf, NothingToDoIsANoOp) {
  const auto in16 = random_samples(5000, 16, 3);
  struct Case {
    unsigned precision, target;
    std::vector<std::string> effect;
  } cases[] = {
      {16, 16, {"dither"}},  // already at the target
      {16, 24, {"dither"}},
      {24, 0, {"dither"}},  // the target's precision is unknown
      {24, 16, {"dither", "-p", "24"}},
      {16, 8, {"dither", "-p", "16"}},
  };
  for (const Case &c : cases) {
    Signal s;
    s.precision = c.precision;
    s.target = c.target;
    const ChainResult r = run(in16, s, {c.effect});
    EXPECT_TRUE(r.added);
    EXPECT_FALSE(r.in_chain) << c.precision << " " << c.target;
    EXPECT_TRUE(r.messages.mentions("dither: has no effect in this configuration"));
    EXPECT_EQ(r.output, in16);
  }
}

TEST(DitherTpdf, PrecisionOverride) {
  const auto in = random_samples(20000, 24, 4);
  const ChainResult r = run(in, {}, {{"dither", "-p", "8"}});
  EXPECT_EQ(r.after.precision, 8u);
  for (tul_sample_t y : r.output) ASSERT_EQ(y & 0xFFFFFF, 0);
  double sum2 = 0;
  for (double x : error_lsb(in, r.output, 8)) sum2 += x * x;
  EXPECT_NEAR(std::sqrt(sum2 / (double)in.size()), 0.5, 0.02);
}

TEST(DitherTpdf, SlopedNoiseRisesWithFrequency) {
  const auto in = random_samples(1 << 16, 24, 5);
  const ChainResult r = run(in, {}, {{"dither", "-S"}});
  const auto p = power_spectrum(error_lsb(in, r.output, 16), 1024);
  // The rounding error stays white; the difference of successive random values adds noise
  // rising towards half the rate.
  EXPECT_GT(dB(band_power(p, 44100, 16000, 22050) / band_power(p, 44100, 0, 3000)), 3);
}

TEST(DitherTpdf, ClampsAtTheRangeWithoutClipping) {
  // The extremes of 16 bits, -32768 and 32767 LSBs: noise beyond half an LSB outwards (an
  // eighth of triangular noise of +-1 LSB) takes the value out of range; it is clamped there,
  // and not counted as a clip, since the signal itself was within full scale.
  for (tul_sample_t x : {TUL_SAMPLE_MIN, 32767 * 65536}) {
    const std::vector<tul_sample_t> in(40000, x);
    const ChainResult r = run(in, {}, {{"dither"}});
    ASSERT_EQ(r.output.size(), in.size());
    const tul_sample_t limit = x;
    size_t at_limit = 0;
    for (tul_sample_t y : r.output) at_limit += y == limit;
    EXPECT_GT(at_limit, in.size() * 6 / 10);
    EXPECT_EQ(r.clips, 0u) << x;
  }
}

TEST(DitherTpdf, HeadroomForTheNoise) {
  double mult = 1;
  Signal s;
  s.mult = &mult;
  run({0}, s, {{"dither"}});
  EXPECT_DOUBLE_EQ(mult, (2147483647 - 3 * 32768.0) / (2147483647 - 32768.0));
  mult = 0.5;
  run({0}, s, {{"dither", "-s"}});  // 33.3 dB of peak noise gain
  const double e = 1 + 2 * std::pow(10, 33.3 / 20);
  EXPECT_DOUBLE_EQ(mult, 0.5 * (2147483647 - e * 32768) / (2147483647 - 32768.0));
}

// ---------------------------------------------------------------------------
// Noise shaping

TEST(DitherShaping, LowersTheErrorBelowThreeKilohertz) {
  const auto in = random_samples(1 << 17, 24, 6, 0.5);
  const auto plain = power_spectrum(error_lsb(in, run(in, {}, {{"dither"}}).output, 16), 1024);
  // Reductions below 3 kHz against plain TPDF, averaged over the band in decibels (as the
  // ear weighs them) and in power. The shibata filters keep more noise around 1 kHz, and
  // low-shibata, the gentlest, buys less reduction with less added noise above.
  struct Case {
    std::vector<std::string> effect;
    double min_log_dB, min_power_dB;
  } cases[] = {
      {{"dither", "-s"}, 10, 7},  // shibata
      {{"dither", "-f", "high-shibata"}, 12, 9},
      {{"dither", "-f", "low-shibata"}, 7, 5},
      {{"dither", "-f", "lipshitz"}, 15, 15},
      {{"dither", "-f", "f-weighted"}, 15, 14},
      {{"dither", "-f", "modified-e-weighted"}, 10, 9},
      {{"dither", "-f", "improved-e-weighted"}, 18, 17},
      {{"dither", "-f", "gesemann"}, 13, 12},
  };
  const size_t last_bin = (size_t)(3000 * 1024 / 44100);
  auto log_power = [&](const std::vector<double> &p) {
    double sum = 0;
    for (size_t k = 1; k <= last_bin; ++k) sum += 10 * std::log10(p[k]);
    return sum / (double)last_bin;
  };
  for (const Case &c : cases) {
    const ChainResult r = run(in, {}, {c.effect});
    ASSERT_TRUE(r.added) << c.effect.back();
    EXPECT_EQ(r.clips, 0u);
    EXPECT_FALSE(r.messages.mentions("no `")) << c.effect.back();
    for (tul_sample_t y : r.output) ASSERT_EQ(y & 0xFFFF, 0);
    const auto p = power_spectrum(error_lsb(in, r.output, 16), 1024);
    const double log_gain = log_power(plain) - log_power(p);
    const double power_gain = dB(band_power(plain, 44100, 0, 3000) / band_power(p, 44100, 0, 3000));
    EXPECT_GE(log_gain, c.min_log_dB) << c.effect.back();
    EXPECT_GE(power_gain, c.min_power_dB) << c.effect.back();
    // The noise went up where the ear hears least.
    EXPECT_GT(band_power(p, 44100, 16000, 22050), 4 * band_power(plain, 44100, 16000, 22050))
        << c.effect.back();
  }
}

TEST(DitherShaping, FiltersAreMatchedToTheRate) {
  const auto in = random_samples(1 << 16, 24, 7, 0.5);
  // gesemann at 48 kHz is the recursive filter, the shibata rows cover 8 to 48 kHz.
  for (double rate : {48000.0, 44100.0, 37800.0, 32000.0, 22050.0, 16000.0, 11025.0, 8000.0}) {
    for (const char *name : {"shibata", "gesemann"}) {
      if (std::string(name) == "gesemann" && rate < 44100) continue;
      Signal s;
      s.rate = rate;
      const ChainResult r = run(in, s, {{"dither", "-f", name}});
      ASSERT_TRUE(r.added);
      EXPECT_FALSE(r.messages.mentions("no `")) << name << " " << rate;
      double sum2 = 0;
      for (double x : error_lsb(in, r.output, 16)) sum2 += x * x;
      // Shaped noise carries more power than plain TPDF, but stays bounded.
      EXPECT_GT(std::sqrt(sum2 / (double)in.size()), 0.5) << name << " " << rate;
      EXPECT_LT(std::sqrt(sum2 / (double)in.size()), 40) << name << " " << rate;
    }
  }
  Signal s;
  s.rate = 96000;
  const ChainResult r = run(in, s, {{"dither", "-s"}});
  EXPECT_TRUE(r.added);
  EXPECT_TRUE(r.messages.mentions(
      "dither: no `shibata' filter is available for rate 96000; using sloped TPDF"));
  s.rate = 12000;
  const ChainResult lipshitz = run(in, s, {{"dither", "-f", "lipshitz"}});
  EXPECT_TRUE(lipshitz.messages.mentions(
      "dither: no `lipshitz' filter is available for rate 12000; using plain TPDF"));
  s.rate = 96000;
  s.channels = 2;
  std::vector<tul_sample_t> stereo(2000, 0);
  const ChainResult two = run(stereo, s, {{"dither", "-s"}});
  size_t warnings = 0;
  for (const auto &m : two.messages) warnings += m.text.find("no `shibata'") != std::string::npos;
  EXPECT_EQ(warnings, 1u);  // once, not once per channel
}

// ---------------------------------------------------------------------------
// Auto mode

TEST(DitherAuto, PassesSamplesThatNeedNoDither) {
  // 24-bit material first, then 16-bit: dither until 32 samples without low bits have passed.
  auto in = random_samples(1000, 24, 8);
  for (size_t i = 0; i < 500; ++i) in[i] |= 0x100;  // surely with bits below 16
  const auto tail = random_samples(3000, 16, 9);
  in.insert(in.end(), tail.begin(), tail.end());
  for (const char *filter : {"none", "shibata", "gesemann"}) {
    const ChainResult r = run(in, {}, {{"dither", "-a", "-f", filter}});
    ASSERT_EQ(r.output.size(), in.size());
    for (size_t i = 1000 + 32; i < in.size(); ++i)
      ASSERT_EQ(r.output[i], in[i]) << filter << " " << i;
    size_t changed = 0;
    for (size_t i = 0; i < 500; ++i) changed += r.output[i] != in[i];
    EXPECT_EQ(changed, 500u) << filter;
    EXPECT_TRUE(r.messages.mentions("dither: flow 0: off @ "));
  }
  // 16-bit material from the start passes unchanged throughout.
  const ChainResult r = run(tail, {}, {{"dither", "-a"}});
  EXPECT_EQ(r.output, tail);
  // ... and is dithered again once low bits appear.
  std::vector<tul_sample_t> later = tail;
  later[2000] |= 1;
  const ChainResult r2 = run(later, {}, {{"dither", "-a"}});
  EXPECT_TRUE(r2.messages.mentions("dither: flow 0: on  @ 2001"));
  EXPECT_TRUE(r2.messages.mentions("dither: flow 0: off @ 2033"));
}

// ---------------------------------------------------------------------------
// Arguments

TEST(DitherArguments, Refusals) {
  struct Case {
    std::vector<std::string> effect;
    const char *message;
  } cases[] = {
      {{"dither", "-p", "25"}, "dither: parameter `p->prec' must be between 1 and 24"},
      {{"dither", "-p", "0"}, "dither: parameter `p->prec' must be between 1 and 24"},
      {{"dither", "-p", "8x"}, "dither: parameter `p->prec' must be between 1 and 24"},
      {{"dither", "-f", "pink"},
       "-f: `pink' is not one of: none, lipshitz, f-weighted, modified-e-weighted, "
       "improved-e-weighted, gesemann, shibata, low-shibata, high-shibata."},
      {{"dither", "-x"}, "dither: invalid option `-x'"},
      {{"dither", "-p"}, "dither: usage: [-S|-s|-f filter] [-a] [-p precision]"},
      {{"dither", "16"}, "dither: usage: [-S|-s|-f filter] [-a] [-p precision]"},
  };
  for (const Case &c : cases) {
    const ChainResult r = run({0}, {}, {c.effect});
    EXPECT_FALSE(r.added) << c.message;
    EXPECT_TRUE(r.messages.mentions(c.message)) << c.message;
  }
}

TEST(DitherArguments, OneBitIsSigmaDeltaModulated) {
  Signal s;
  s.rate = 2822400;
  std::vector<tul_sample_t> in;
  for (int k = 0; k < 20000; ++k)
    in.push_back((tul_sample_t)(1e9 * std::sin(2 * M_PI * 1000 * k / s.rate)));
  const ChainResult r = run(in, s, {{"dither", "-p", "1"}});
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.after.precision, 1u);
  ASSERT_EQ(r.output.size(), in.size());
  for (tul_sample_t y : r.output) ASSERT_TRUE(y == TUL_SAMPLE_MAX || y == -TUL_SAMPLE_MAX);
  s.rate = 44100;  // no loop filter for so low a rate
  const ChainResult low = run(in, s, {{"dither", "-p", "1"}});
  EXPECT_FALSE(low.added);
  EXPECT_TRUE(low.messages.mentions("needs a DSD rate"));
}

}  // namespace
