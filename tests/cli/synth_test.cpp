// synth through the tul executable on the null input and on real files, read back with
// libsndfile; expected values come from the waveform definitions and a Goertzel DFT here.
#include "cli_checks.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tultest;

namespace {

// Full scale of a 32-bit sample, 2^31 - 1: power_at divides by it to bring samples into -1 to 1,
// and the exact sine comparison multiplies by it.
constexpr double M = 2147483647.0;

// Power at frequency f of the first n samples, Hann-windowed, by Goertzel's recurrence.
double power_at(const std::vector<int32_t> &x, size_t n, double rate, double f) {
  const double coeff = 2 * std::cos(2 * M_PI * f / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    // The window is 0 at the first sample and 1 at i = n / 2, which keeps a strong tone from
    // leaking into distant frequencies when n is not a whole number of periods.
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (double)i / (double)n);
    const double s0 = x[i] / M * w + coeff * s1 - s2;
    s2 = s1, s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency from 20 Hz to 5 kHz: 5 Hz steps over 0.1 s, then 0.1 Hz over 1 s.
double peak_frequency(const std::vector<int32_t> &x, double rate) {
  double best = 0, best_p = -1;
  for (double f = 20; f <= 5000; f += 5) {
    const double p = power_at(x, (size_t)(rate / 10), rate, f);
    if (p > best_p) best_p = p, best = f;
  }
  const double centre = best;
  // Powers over 1 s are on another scale than those over 0.1 s, so the coarse maximum must not
  // carry over.
  best_p = -1;
  for (double f = centre - 10; f <= centre + 10; f += 0.1) {
    const double p = power_at(x, (size_t)rate, rate, f);
    if (p > best_p) best_p = p, best = f;
  }
  return best;
}

TEST(SynthCli, ThreeSecondsOfA440OnTheNullInput) {
  TempDir dir;
  const std::string out = dir.file("out.wav");
  const RunResult r = run_tul({"-n", "-r", "48000", "-c", "1", "-b", "16", out, "synth", "3",
                               "sine", "440"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(out);
  EXPECT_EQ(a.rate, 48000);
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(a.samples.size(), 144000u);
  EXPECT_LE(std::abs(a.samples[0]), 65536);  // 0 give or take the dither
  // The tolerance allows one 0.1 Hz step of the fine search to either side.
  EXPECT_NEAR(peak_frequency(a.samples, 48000), 440, 0.15);
}

// A tone at or above half the sampling rate aliases: a warning says so; below it, none.
TEST(SynthCli, ToneAtHalfTheRateWarns) {
  struct Case {
    const char *freq;
    bool warns;
  } cases[] = {{"4000", true}, {"300:5000", true}, {"3999", false}};
  // The second -n discards the output. At 8000 Hz the limit is 4000 Hz: the sweep starts below it
  // but ends above, and that is enough for the warning.
  for (const Case &c : cases) {
    RunResult r = run_tul({"-r", "8000", "-n", "-n", "synth", "0.01", "sine", c.freq});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("will alias") != std::string::npos, c.warns) << c.freq << ": " << r.err;
  }
  RunResult r = run_tul({"-r", "8000", "-n", "-n", "synth", "0.01", "noise"});
  EXPECT_EQ(r.err.find("alias"), std::string::npos) << r.err;
}

TEST(SynthCli, WithoutDitherEverySampleIsTheSineQuantised) {
  TempDir dir;
  const std::string out = dir.file("out.wav");
  const RunResult r = run_tul({"-D", "-n", "-r", "48000", "-c", "1", "-b", "16", out, "synth",
                               "1", "sine", "440"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(out);
  ASSERT_EQ(a.samples.size(), 48000u);
  EXPECT_EQ(a.samples[0], 0);
  // The output lowers synth's headroom factor by 1 - 2^15 / (2^31 - 1) so that rounding to 16
  // bits cannot clip; the file then holds that sine rounded to 16 bits.
  const double amplitude = M * (1 - 32768 / M);
  for (size_t t = 0; t < a.samples.size(); ++t) {
    const double want = amplitude * std::sin(2 * M_PI * 440 * (double)t / 48000);
    // Rounds to the nearest multiple of 65536, one 16-bit step. At the sine's peak, 2147450879 +
    // 32768 = 2147483647 gives step 32767, the highest that fits; with the full amplitude M it
    // would give 32768.
    ASSERT_EQ(a.samples[t], (int32_t)std::floor((want + 32768) / 65536) * 65536) << t;
  }
}

TEST(SynthCli, RepeatableNoiseIsIdenticalByteForByte) {
  TempDir dir;
  for (const char *type : {"whitenoise", "tpdfnoise", "pinknoise", "brownnoise"}) {
    const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
    for (const std::string &out : {a, b}) {
      const RunResult r = run_tul({"-R", "-n", "-b", "16", out, "synth", "0.5", type});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string first = read_file(a);
    // A 44-byte header, then 0.5 s of 16-bit mono at 48000 Hz, the format expected when neither -r
    // nor -c is given: 24000 samples of 2 bytes.
    EXPECT_EQ(first.size(), 44u + 48000);
    EXPECT_EQ(first, read_file(b)) << type;
  }
}

TEST(SynthCli, ChannelsComeFromTheTonesOrTheOutput) {
  TempDir dir;
  const std::string out = dir.file("out.wav");
  ASSERT_EQ(run_tul({"-n", out, "synth", "0.1", "sine", "square", "sawtooth"}).status, 0);
  Audio a = read_audio(out);
  EXPECT_EQ(a.channels, 3);
  EXPECT_EQ(a.samples.size(), 3u * 4800);

  ASSERT_EQ(run_tul({"-n", "-c", "4", "-b", "32", out, "synth", "0.1", "square", "100"}).status,
            0);
  a = read_audio(out);
  ASSERT_EQ(a.channels, 4);
  // 100 Hz at 48000 Hz is a period of 480 samples, high for the first 240. The one tone must
  // appear identically in all four channels.
  for (size_t t = 0; t < a.samples.size() / 4; ++t)
    for (size_t c = 0; c < 4; ++c)
      ASSERT_EQ(a.samples[4 * t + c], t % 480 < 240 ? 2147483647 : -2147483647) << t;
}

TEST(SynthCli, MixWithAFileInputIsTheMeanExactly) {
  TempDir dir;
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  Audio src;
  src.rate = 48000;
  src.channels = 1;
  // Values stay within 16 bits and are scaled by 65536, so storing them as PCM_16 loses nothing
  // and src.samples remains the exact input.
  for (int i = 0; i < 3000; ++i)
    src.samples.push_back((int32_t)std::lround(20000 * std::sin(i * 0.01) + (i % 7)) * 65536);
  ASSERT_TRUE(write_with_sndfile(in, src, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const RunResult r = run_tul({in, "-b", "32", out, "synth", "square", "mix", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(out);
  ASSERT_EQ(a.samples.size(), src.samples.size());  // the input's length
  for (size_t t = 0; t < a.samples.size(); ++t) {
    // The sum can pass 32 bits, hence int64_t. It is always odd, an even source plus or minus
    // 2147483647, so every halving is a tie, expected to round away from zero: 3 gives 2 and -3
    // gives -2.
    const int64_t s = (int64_t)src.samples[t] + (t % 480 < 240 ? 2147483647 : -2147483647);
    const int64_t want = s >= 0 ? (s + 1) / 2 : -((-s + 1) / 2);
    ASSERT_EQ(a.samples[t], want) << t;
  }
}

TEST(SynthCli, ProcessedByLaterEffects) {
  TempDir dir;
  const std::string out = dir.file("out.wav");
  const RunResult r =
      run_tul({"-n", "-b", "32", out, "synth", "2", "square", "100", "trim", "0.5", "0.25",
               "vol", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(out);
  // trim drops 24000 samples, exactly 50 periods, so the kept 0.25 s starts at the beginning of a
  // high half. Halving 2147483647 gives 1073741823.5, which is expected to lose its fraction
  // towards zero in both signs, unlike the mix above.
  ASSERT_EQ(a.samples.size(), 12000u);
  for (size_t t = 0; t < a.samples.size(); ++t)
    ASSERT_EQ(a.samples[t], t % 480 < 240 ? 1073741823 : -1073741823) << t;
}

TEST(SynthCli, FailuresExitNonZeroAndLeaveNoFile) {
  TempDir dir;
  const std::string out = dir.file("out.wav");
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-n", out, "synth", "pluck", "20"}, "synth: invalid freq"},
      {{"-r", "22050", "-n", out, "synth", "1", "pluck"},
       "synth: sample rate for pluck must be 44100-48000; use `rate' to resample"},
      {{"-n", out, "synth", "sine", "300-3000"},
       "synth: duration must be given when using freq2"},
      {{"-n", out, "synth", "1", "bell"}, "synth: unknown wave type `bell'"},
  };
  // All cases share one output path that nothing creates beforehand, so a file found there was
  // left by a failed run.
  for (const Case &c : cases) {
    const RunResult r = run_tul(c.args);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(out)) << c.message;
  }
}

}  // namespace
