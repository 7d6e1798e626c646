// The biquad filter family through the chain engine: responses are measured from what the
// filters do to impulses, tones and noise made here, and compared with properties of the
// filters that follow from their definitions (cut-off at -3.01 dB, peak gains, -3 dB band
// edges, the RIAA playback curve), not with the formulas of the implementation.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "chain.h"

namespace {

// ---------------------------------------------------------------------------
// A chain: source of given samples -> the effects -> sink that keeps what it receives

using tultest::ChainResult;

// Runs the input (interleaved) through the effects, each given as name and arguments. mult,
// when given, is the headroom factor the chain carries into the first effect.
ChainResult run(const std::vector<tul_sample_t> &input, double rate, unsigned channels,
                const std::vector<tultest::EffectWords> &effects, double *mult = nullptr) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.rate = rate;
  setup.channels = channels;
  setup.mult = mult;
  return tultest::run_effects(setup, effects);
}

std::vector<std::string> words_of(const std::string &text) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = text.find(' ', i);
    w.push_back(text.substr(i, j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return w;
}

// ---------------------------------------------------------------------------
// Measurements

constexpr double kImpulse = 1 << 29;

// The filter's impulse response, measured: one impulse through the chain.
std::vector<double> impulse_response(const std::string &effect, double rate, size_t n) {
  std::vector<tul_sample_t> in(n, 0);
  in[0] = (tul_sample_t)kImpulse;
  const ChainResult r = run(in, rate, 1, {words_of(effect)});
  EXPECT_TRUE(r.added) << effect;
  EXPECT_EQ(r.output.size(), n) << effect;
  std::vector<double> h;
  for (tul_sample_t y : r.output) h.push_back(y / kImpulse);
  return h;
}

// |H(f)| in dB from an impulse response.
double response_dB(const std::vector<double> &h, double f, double rate) {
  std::complex<double> sum = 0;
  const double w = 2 * M_PI * f / rate;
  for (size_t k = 0; k < h.size(); ++k) sum += h[k] * std::polar(1.0, -w * (double)k);
  return 20 * std::log10(std::abs(sum));
}

std::vector<tul_sample_t> tone(double f, double rate, size_t frames, double amplitude,
                               unsigned channels = 1) {
  std::vector<tul_sample_t> v;
  for (size_t k = 0; k < frames; ++k)
    for (unsigned c = 0; c < channels; ++c)
      v.push_back((tul_sample_t)std::lround(amplitude * std::sin(2 * M_PI * f * (double)k / rate)));
  return v;
}

// Amplitude of the component at f in channel c, fitted over the second half of the signal
// (whole periods), after the filter has settled.
double amplitude_at(const std::vector<tul_sample_t> &v, unsigned channels, unsigned c, double f,
                    double rate) {
  const size_t frames = v.size() / channels;
  const size_t period = (size_t)std::lround(rate / f);
  const size_t count = (frames / 2) / period * period, begin = frames - count;
  double re = 0, im = 0;
  for (size_t k = begin; k < frames; ++k) {
    const double ph = 2 * M_PI * f * (double)k / rate;
    re += v[k * channels + c] * std::cos(ph);
    im += v[k * channels + c] * std::sin(ph);
  }
  return 2 * std::hypot(re, im) / (double)count;
}

double dB(double ratio) {
  return 20 * std::log10(ratio);
}

// ---------------------------------------------------------------------------
// Responses

TEST(BiquadResponse, DoneWhenTonesThroughTheChain) {
  const double amp = 0.25 * 2147483648.0;
  struct Case {
    const char *effect;
    double rate, f, expected_dB;
  } cases[] = {
      {"lowpass 1000", 48000, 1000, -3.0103},     // Butterworth: half power at cut-off
      {"equalizer 1000 1q 6", 48000, 1000, 6.0},  // peaking gain at the centre
      {"highpass 1000", 44100, 1000, -3.0103},
      {"riaa", 44100, 1000, 0.0},  // the curve's reference frequency
  };
  for (const Case &c : cases) {
    const ChainResult r =
        run(tone(c.f, c.rate, (size_t)c.rate / 2, amp), c.rate, 1, {words_of(c.effect)});
    ASSERT_TRUE(r.added) << c.effect;
    EXPECT_NEAR(dB(amplitude_at(r.output, 1, 0, c.f, c.rate) / amp), c.expected_dB, 0.005)
        << c.effect;
    EXPECT_EQ(r.clips, 0u);
  }
}

TEST(BiquadResponse, BassBoostsTenHertzBySixDecibels) {
  const double amp = 0.25 * 2147483648.0, rate = 48000;
  const ChainResult r = run(tone(10, rate, 48000, amp), rate, 1, {{"bass", "6"}});
  ASSERT_TRUE(r.added);
  // A shelf a decade below its 100 Hz corner has reached its gain.
  EXPECT_NEAR(dB(amplitude_at(r.output, 1, 0, 10, rate) / amp), 6.0, 0.1);
  const auto h = impulse_response("bass 6", rate, 48000);
  EXPECT_NEAR(response_dB(h, 10, rate), 6.0, 0.1);
  EXPECT_NEAR(response_dB(h, 100, rate), 3.0, 0.05);  // the corner is at half the gain
  EXPECT_NEAR(response_dB(h, 10000, rate), 0.0, 0.01);
}

TEST(BiquadResponse, PeakGainsAndCutOffs) {
  struct Case {
    const char *effect;
    double rate, f, expected_dB, tolerance;
  } cases[] = {
      {"lowpass 1000 2", 48000, 1000, dB(2), 0.001},  // a second-order low-pass peaks at Q
      {"lowpass 1000 2q", 48000, 1000, dB(2), 0.001},
      {"highpass 5000 0.5q", 44100, 5000, dB(0.5), 0.001},
      {"lowpass -1 1000", 48000, 0, 0.0, 0.001},           // first order: unity gain at DC
      {"highpass -1 1000", 48000, 24000, 0.0, 0.001},      // and at half the rate
      {"bandpass 1000 100h", 48000, 1000, 0.0, 0.001},     // constant 0 dB peak
      {"bandpass -c 1000 2q", 48000, 1000, dB(2), 0.001},  // constant skirt: the peak is Q
      {"bandreject 1000 100h", 48000, 100, 0.0, 0.01},
      {"treble 6", 48000, 20000, 6.0, 0.2},
      {"treble -6 1000", 48000, 100, 0.0, 0.1},
      {"equalizer 3000 2o -10", 44100, 3000, -10.0, 0.001},
      {"equalizer 3000 2o -10", 44100, 100, 0.0, 0.1},
      {"band 1000", 48000, 1000, 0.0, 0.1},  // the resonator peaks near 0 dB
  };
  for (const Case &c : cases) {
    const auto h = impulse_response(c.effect, c.rate, 16384);
    EXPECT_NEAR(response_dB(h, c.f, c.rate), c.expected_dB, c.tolerance)
        << c.effect << " at " << c.f;
  }
  // 12 dB per octave beyond the cut-off (more near half the rate, where the frequency axis is
  // compressed), and a notch that leaves nothing of its centre.
  const auto lp = impulse_response("lowpass 1000", 48000, 16384);
  EXPECT_LT(response_dB(lp, 10000, 48000), -40);
  EXPECT_GT(response_dB(lp, 10000, 48000), -45);
  EXPECT_LT(response_dB(impulse_response("bandreject 1000 100h", 48000, 16384), 1000, 48000), -80);
}

// Finds the frequency in (lo, hi) where the response crosses level dB.
double crossing(const std::vector<double> &h, double rate, double lo, double hi, double level) {
  const bool rising = response_dB(h, lo, rate) < level;
  for (int i = 0; i < 50; ++i) {
    const double mid = (lo + hi) / 2;
    if ((response_dB(h, mid, rate) < level) == rising)
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) / 2;
}

TEST(BiquadResponse, WidthUnitsSetTheBandEdges) {
  const double rate = 48000, half_power = -3.0103;
  {  // Octaves: the edges lie half an octave either side of the centre.
    const auto h = impulse_response("bandpass 1000 1o", rate, 16384);
    EXPECT_NEAR(crossing(h, rate, 300, 1000, half_power), 1000 / M_SQRT2, 2);
    EXPECT_NEAR(crossing(h, rate, 1000, 3000, half_power), 1000 * M_SQRT2, 2);
  }
  for (const char *e : {"bandpass 4000 400h", "bandpass 4000 0.4k", "bandpass 4000 400b"}) {
    const auto h = impulse_response(e, rate, 16384);
    const double lo = crossing(h, rate, 2000, 4000, half_power),
                 hi = crossing(h, rate, 4000, 8000, half_power);
    if (std::string(e).find('b', 9) != std::string::npos)
      EXPECT_NEAR(hi - lo, 400, 0.5) << e;  // no pre-warping: exactly the bandwidth given
    else
      EXPECT_NEAR(hi - lo, 400, 25) << e;  // warped about the centre
  }
  // Q: centre / bandwidth.
  const auto h = impulse_response("bandpass 2000 4q", rate, 16384);
  EXPECT_NEAR(crossing(h, rate, 2000, 6000, half_power) - crossing(h, rate, 500, 2000, half_power),
              500, 10);
  // band 1000 on its own: a resonator 500 Hz wide.
  const auto hb = impulse_response("band 1000", rate, 16384),
             hb2 = impulse_response("band 1000 500h", rate, 16384);
  for (size_t i = 0; i < hb.size(); ++i) ASSERT_EQ(hb[i], hb2[i]);
}

TEST(BiquadResponse, AllpassKeepsTheRmsOfNoise) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int32_t> dist(-(1 << 29), 1 << 29);
  std::vector<tul_sample_t> noise(1 << 17);
  for (auto &x : noise) x = dist(gen);
  auto rms = [](const std::vector<tul_sample_t> &v) {
    double s = 0;
    for (auto x : v) s += (double)x * x;
    return std::sqrt(s / (double)v.size());
  };
  for (const char *e :
       {"allpass 1000 100h", "allpass 300 2q", "allpass -1 1000", "allpass -2 5000"}) {
    const ChainResult r = run(noise, 48000, 1, {words_of(e)});
    ASSERT_TRUE(r.added) << e;
    EXPECT_NEAR(rms(r.output) / rms(noise), 1.0, 0.005) << e;
    size_t same = 0;
    for (size_t i = 0; i < noise.size(); ++i) same += r.output[i] == noise[i];
    EXPECT_LT(same, noise.size() / 100) << e;  // it changed the phase, not nothing
    const auto h = impulse_response(e, 48000, 16384);
    for (double f : {50.0, 1000.0, 15000.0}) EXPECT_NEAR(response_dB(h, f, 48000), 0, 0.001) << e;
  }
}

TEST(BiquadResponse, RiaaFollowsThePlaybackCurveAtEverySupportedRate) {
  for (double rate : {44100.0, 48000.0, 88200.0, 96000.0}) {
    const auto h = impulse_response("riaa", rate, 65536);
    EXPECT_NEAR(response_dB(h, 1000, rate), 0, 0.001) << rate;
    // The curve's published values; the filters approximate it to within half a decibel
    // (at 44.1 and 48 kHz the pole-zero sets are furthest off, near 100 Hz).
    EXPECT_NEAR(response_dB(h, 20, rate), 19.27, 0.5) << rate;
    EXPECT_NEAR(response_dB(h, 100, rate), 13.09, 0.5) << rate;
    EXPECT_NEAR(response_dB(h, 10000, rate), -13.73, 0.5) << rate;
    EXPECT_NEAR(response_dB(h, 20000, rate), -19.62, 0.5) << rate;
  }
  const auto r = run(tone(1000, 32000, 100, 1e8), 32000, 1, {{"riaa"}});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.mentions("riaa: Sample rate must be 44.1k, 48k, 88.2k, or 96k"));
}

TEST(BiquadResponse, DeemphasisMatchesTheFiftyFifteenMicrosecondCurve) {
  for (double rate : {44100.0, 48000.0}) {
    const auto h = impulse_response("deemph", rate, 16384);
    for (double f : {100.0, 1000.0, 5000.0, 10000.0, 16000.0}) {
      const double w = 2 * M_PI * f;
      const double analog =
          dB(std::abs(std::complex<double>(1, w * 15e-6) / std::complex<double>(1, w * 50e-6)));
      EXPECT_NEAR(response_dB(h, f, rate), analog, 0.1) << rate << " " << f;
    }
  }
  const auto r = run(tone(1000, 32000, 100, 1e8), 32000, 1, {{"deemph"}});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.mentions("deemph: sample rate must be 44100 (audio-CD) or 48000 (DAT)"));
}

// ---------------------------------------------------------------------------
// Channels, passing through, rounding and clipping

TEST(Biquad, EachChannelIsFilteredOnItsOwn) {
  const double rate = 48000, amp = 1e9;
  std::vector<tul_sample_t> in = tone(1000, rate, 24000, amp, 2);
  for (size_t k = 1; k < in.size(); k += 2) in[k] = 0;  // right channel silent
  const ChainResult r = run(in, rate, 2, {{"lowpass", "1000"}});
  ASSERT_EQ(r.output.size(), in.size());
  EXPECT_NEAR(dB(amplitude_at(r.output, 2, 0, 1000, rate) / amp), -3.0103, 0.005);
  for (size_t k = 1; k < r.output.size(); k += 2) ASSERT_EQ(r.output[k], 0);
}

TEST(Biquad, IdentityPassesSamplesUnchanged) {
  std::vector<tul_sample_t> in = {0, 1, -1, 12345, -12345, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN, 7};
  const ChainResult r = run(in, 8000, 1, {{"biquad", "1", "0", "0", "1", "0", "0"}});
  EXPECT_EQ(r.output, in);
  EXPECT_EQ(r.clips, 0u);
  // a0 divides the others: 2 0 0 2 0 0 is the identity too.
  EXPECT_EQ(run(in, 8000, 1, {{"biquad", "2", "0", "0", "2", "0", "0"}}).output, in);
}

TEST(Biquad, RoundsHalfAwayFromZeroAndClipsOnlyBeyondTheRange) {
  // Each output is b0 times the input: no history (b1 = b2 = a1 = a2 = 0).
  const ChainResult half =
      run({3, -3, 5, -5}, 8000, 1, {{"biquad", "0.5", "0", "0", "1", "0", "0"}});
  EXPECT_EQ(half.output, (std::vector<tul_sample_t>{2, -2, 3, -3}));
  const ChainResult twice = run({-1073741824, -1073741825, 1073741824, 1073741823}, 8000, 1,
                                {{"biquad", "2", "0", "0", "1", "0", "0"}});
  // -2^31 is in range; below it and above 2^31 - 1 are clips.
  EXPECT_EQ(twice.output, (std::vector<tul_sample_t>{TUL_SAMPLE_MIN, TUL_SAMPLE_MIN, TUL_SAMPLE_MAX,
                                                     2147483646}));
  EXPECT_EQ(twice.clips, 2u);
}

TEST(Biquad, AnUnstableFilterSaturatesInsteadOfMisbehaving) {
  // Poles outside the unit circle: the output grows until it is no number at all.
  std::vector<tul_sample_t> in(3000, 0);
  in[0] = 1000;
  const ChainResult r = run(in, 8000, 1, {{"biquad", "1", "0", "0", "1", "-3", "1"}});
  ASSERT_EQ(r.output.size(), in.size());
  EXPECT_EQ(r.output.back(), r.output.back() > 0 ? TUL_SAMPLE_MAX : TUL_SAMPLE_MIN);
  EXPECT_GT(r.clips, 2000u);
}

// ---------------------------------------------------------------------------
// Arguments and refusals

TEST(BiquadArguments, UsageErrors) {
  const char *bad[] = {
      "lowpass -1 1000 0.5",  // -1 takes only the frequency
      "treble 3 1000 2s",     // slope above 1
      "lowpass 0",
      "lowpass -5",
      "lowpass 1000x",
      "lowpass",
      "lowpass 1000 0.5z",
      "lowpass 1000 0",
      "lowpass 1000 2q 3",
      "lowpass 1000 0.5s",  // slope is not a low-pass width
      "bandpass 1000",
      "bandreject 1000",
      "allpass 1000",
      "equalizer 1000 1q",
      "equalizer 1000 1q x",
      "equalizer 1000 1s 3",
      "bass",
      "bass x",
      "bass 3 100 0.5s 1",
      "band 1000 1s",
      "band -x 1000",
      "deemph 1",
      "riaa 1",
      "biquad 1 2 3",
      "biquad 1 0 0 1 0 0 0",
      "biquad 1 0 0 1 0 x",
      "biquad 1 0 0 0 0 0",  // a0 = 0 cannot normalise
      "biquad 1 0 0 1 0 nan",
      "lowpass 1000 inf",
  };
  for (const char *e : bad) {
    const ChainResult r = run({0}, 48000, 1, {words_of(e)});
    EXPECT_FALSE(r.added) << e;
    const std::string name = words_of(e)[0];
    EXPECT_TRUE(r.messages.mentions(name + ": usage:") ||
                r.messages.mentions(name + ": this effect takes no parameters"))
        << e;
  }
  const ChainResult r = run({0}, 48000, 1, {{"lowpass", "-1", "1000", "0.5"}});
  EXPECT_TRUE(r.messages.mentions("lowpass: usage: [-1|-2] frequency [width[q|o|h|k]](0.707q)"));
  const ChainResult riaa = run({0}, 48000, 1, {{"riaa", "1"}});
  EXPECT_TRUE(riaa.messages.mentions("riaa: this effect takes no parameters"));
}

TEST(BiquadArguments, FrequenciesAtOrAboveHalfTheRateAreRefused) {
  const char *refused[] = {"lowpass 24000",   "lowpass 30000",        "highpass 24000",
                           "highpass -1 24k", "equalizer 24000 1q 3", "bass 3 24000",
                           "band 24000",      "bandpass 25000 100h",  "allpass -2 24000",
                           "treble 3"};  // 3000 Hz default at a rate of 6000
  for (const char *e : refused) {
    const double rate = std::string(e) == "treble 3" ? 6000 : 48000;
    const ChainResult r = run({0}, rate, 1, {words_of(e)});
    EXPECT_FALSE(r.added) << e;
    EXPECT_TRUE(r.messages.mentions(
        words_of(e)[0] + ": frequency must be less than half the sample-rate (Nyquist rate)"))
        << e;
  }
  // Just below: accepted, unless the width overflows the design.
  const ChainResult inf = run({0}, 48000, 1, {{"lowpass", "23999", "1o"}});
  EXPECT_FALSE(inf.added);
  EXPECT_TRUE(inf.messages.mentions("lowpass: the filter's coefficients are not finite numbers"));
  const ChainResult ok = run(tone(1000, 48000, 4800, 1e8), 48000, 1, {{"lowpass", "23999"}});
  EXPECT_TRUE(ok.added);
  EXPECT_EQ(ok.output.size(), 4800u);
}

// Gains whose factor no double holds name the gain, not the width.
TEST(BiquadArguments, GainsBeyondAnyFilterNameTheGain) {
  const struct {
    const char *effect, *message;
  } refused[] = {
      {"bass 1e308", "bass: gain 1e+308 dB is too large"},
      {"bass -1e308", "bass: gain -1e+308 dB is too large"},
      {"treble 1e5", "treble: gain 100000 dB is too large"},
      {"equalizer 1000 1q 1e308", "equalizer: gain 1e+308 dB is too large"},
      {"bass 20000 100 0.5s", "bass: gain 20000 dB is too large"},
  };
  for (const auto &c : refused) {
    const ChainResult r = run({0}, 48000, 1, {words_of(c.effect)});
    EXPECT_FALSE(r.added) << c.effect;
    EXPECT_TRUE(r.messages.mentions(std::string(c.message) +
                                    ": the filter's coefficients are not finite numbers"))
        << c.effect << "\n" << r.messages.all();
  }
}

TEST(BiquadArguments, ZeroGainShelvesAndPeaksAreLeftOut) {
  for (const char *e : {"bass 0", "treble 0", "equalizer 1000 1q 0", "bass 0 200 1q"}) {
    const std::vector<tul_sample_t> in = {1, 2, 3, -4};
    const ChainResult r = run(in, 48000, 1, {words_of(e)});
    EXPECT_TRUE(r.added) << e;
    EXPECT_FALSE(r.in_chain) << e;  // only source and sink
    EXPECT_TRUE(r.messages.mentions("has no effect in this configuration")) << e;
    EXPECT_EQ(r.output, in);
  }
}

TEST(BiquadArguments, HeadroomFactorIsReducedByTheBoost) {
  double mult = 1;
  run({0}, 48000, 1, {{"bass", "6"}}, &mult);
  EXPECT_NEAR(mult, std::pow(10, -6 / 20.), 1e-12);
  mult = 0.5;
  run({0}, 48000, 1, {{"bass", "-6"}}, &mult);
  EXPECT_EQ(mult, 0.5);  // a cut needs no headroom
  mult = 1;
  run({0}, 48000, 2, {{"equalizer", "1000", "1q", "3"}}, &mult);
  EXPECT_NEAR(mult, std::pow(10, -3 / 20.), 1e-12);  // once, not once per channel
  mult = 1;
  run({0}, 44100, 1, {{"riaa"}}, &mult);
  EXPECT_NEAR(dB(1 / mult), 19.9, 0.5);  // the curve's gain towards DC
  mult = 1;
  run({0}, 48000, 1, {{"lowpass", "1000"}}, &mult);
  EXPECT_EQ(mult, 1);
}

}  // namespace
