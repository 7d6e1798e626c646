// loudnorm through the tul executable: 16-bit WAV made and read back with libsndfile, the
// result measured with libebur128 directly.
#include "cli_checks.h"

#include <ebur128.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace tultest;

namespace {

// A stereo 1 kHz sine at `dBFS`, 16-bit, at 44100 Hz.
std::vector<int16_t> sine16(double dBFS, double seconds) {
  std::vector<int16_t> v;
  // The level is that of the sine's peak: -32 dBFS gives about 823. It must stay below 0, since
  // 32768 does not fit in int16_t.
  const double a = 32768 * std::pow(10, dBFS / 20);
  for (size_t i = 0; i < (size_t)(seconds * 44100); ++i) {
    const auto x = (int16_t)std::lround(a * std::sin(2 * M_PI * 1000 * (double)i / 44100));
    // With the same 1 kHz sine in both channels, the loudness in LUFS equals the peak level in
    // dBFS, which lets the tests expect -32.0 for both.
    v.push_back(x);
    v.push_back(x);
  }
  return v;
}

double integrated_loudness(const Audio &a) {
  ebur128_state *st = ebur128_init((unsigned)a.channels, (unsigned long)a.rate, EBUR128_MODE_I);
  // The count is in frames, not samples, hence the division by the channels.
  ebur128_add_frames_int(st, a.samples.data(), a.samples.size() / (size_t)a.channels);
  // If no loudness is delivered this stays NAN, and the comparison in the test then fails.
  double loudness = NAN;
  ebur128_loudness_global(st, &loudness);
  ebur128_destroy(&st);
  return loudness;
}

TEST(LoudnormCli, NormalisesAFileAndReports) {
  TempDir dir;
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  ASSERT_TRUE(write_with_sndfile(in, sine16(-32, 4), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const RunResult r = run_tul({in, out, "loudnorm", "-i", "-18"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The range is 0.0 because the level is constant.
  for (const char *line : {"Integrated loudness: -32.0 LUFS\n", "Loudness range: 0.0 LU\n",
                           "True peak: -32.0 dBTP\n"})
    EXPECT_TRUE(contains(r.err, line)) << r.err;
  const size_t at = r.err.find("Gain applied: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  double gain = 0;
  char unit[4] = "";
  // Both fields must be read; three characters and the final null just fill unit.
  ASSERT_EQ(sscanf(r.err.c_str() + at, "Gain applied: %lf %3s", &gain, unit), 2);
  // From -32 to the target of -18 takes 14 dB.
  EXPECT_NEAR(gain, 14, 0.02);  // -32.0 as printed, rounded from a little above or below
  EXPECT_STREQ(unit, "dB");
  const Audio a = read_audio(out);
  EXPECT_EQ(a.samples.size(), sine16(-32, 4).size());
  EXPECT_NEAR(integrated_loudness(a), -18, 0.1);
}

TEST(LoudnormCli, ReportOnlyAndFailures) {
  TempDir dir;
  const std::string in = dir.file("in.wav");
  ASSERT_TRUE(write_with_sndfile(in, sine16(-23, 2), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // The first -n stands for the output, so no file is written; the second belongs to loudnorm,
  // which then reports a gain of 0.
  RunResult r = run_tul({in, "-n", "loudnorm", "-n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Integrated loudness: -23.0 LUFS\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Gain applied: 0.00 dB\n")) << r.err;

  r = run_tul({in, "-n", "loudnorm", "-t", "3"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "parameter `true-peak' must be between -70 and 0")) << r.err;
}

}  // namespace
