// Resampling through the tul executable: `rate' given by the user and inserted by the chain
// assembly when the output rate differs, checked with libsndfile reading what was written.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli_checks.h"

using namespace tultest;

namespace {

constexpr double AMPLITUDE = 0.5 * 2147483648.0;

// Stereo 24-bit WAV at `rate': a 1 kHz sine on the left, 5 kHz on the right.
void make_tones(const std::string &path, int rate, size_t frames) {
  Audio a;
  a.rate = rate;
  a.channels = 2;
  for (size_t i = 0; i < frames; ++i)
    for (double f : {1000., 5000.})
      a.samples.push_back(
          (int32_t)std::lround(AMPLITUDE * std::sin(2 * M_PI * f * (double)i / rate) / 256) * 256);
  ASSERT_TRUE(write_with_sndfile(path, a, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
}

// Error of channel c against the analytic sine at the audio's rate, away from both ends.
double error_dB(const Audio &a, int c, double freq) {
  const size_t frames = a.samples.size() / (size_t)a.channels;
  double err = 0, sig = 0;
  for (size_t n = frames / 8; n < frames - frames / 8; ++n) {
    const double want = AMPLITUDE * std::sin(2 * M_PI * freq * (double)n / a.rate);
    const double e = a.samples[n * (size_t)a.channels + (size_t)c] - want;
    err += e * e, sig += want * want;
  }
  return 10 * std::log10(err / sig);
}

}  // namespace

TEST(CliRate, AnOutputRateInsertsRate) {
  TempDir dir;
  make_tones(dir.file("in.wav"), 44100, 22050);
  const RunResult r = run_tul({"-V3", dir.file("in.wav"), "-r", "48k", dir.file("out.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "effects chain: rate")) << r.err;
  Audio out;
  ASSERT_TRUE(read_with_sndfile(dir.file("out.wav"), out));
  EXPECT_EQ(out.rate, 48000);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.samples.size(), 2u * 24000);
  // 24-bit output keeps the default quality's accuracy; output time 0 is input time 0.
  EXPECT_LT(error_dB(out, 0, 1000), -110);
  EXPECT_LT(error_dB(out, 1, 5000), -110);
}

TEST(CliRate, TheEffectTakesItsOptionsAndRate) {
  TempDir dir;
  make_tones(dir.file("in.wav"), 48000, 24000);
  const RunResult r = run_tul({dir.file("in.wav"), dir.file("out.wav"), "rate", "-v", "-M", "22.05k"});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio out;
  ASSERT_TRUE(read_with_sndfile(dir.file("out.wav"), out));
  EXPECT_EQ(out.rate, 22050);
  EXPECT_EQ(out.samples.size(), 2u * 11025);
}

TEST(CliRate, TheSameRateAddsNoRate) {
  TempDir dir;
  make_tones(dir.file("in.wav"), 44100, 4410);
  const RunResult r = run_tul({"-V3", dir.file("in.wav"), "-r", "44100", dir.file("out.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "effects chain: rate")) << r.err;
}

TEST(CliRate, BadArgumentsFailWithoutOutput) {
  TempDir dir;
  make_tones(dir.file("in.wav"), 44100, 4410);
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-Q", "8"}, "rate: parameter `quality' must be between 0 and 7"},
      {{"0"}, "rate: usage:"},
      {{"-q", "-s", "48k"}, "rate: override options not allowed with this quality level"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {dir.file("in.wav"), dir.file("out.wav"), "rate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tul(args);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(file_exists(dir.file("out.wav"))) << c.message;
  }
}
