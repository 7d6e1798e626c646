// tempo, pitch, stretch and bend through the tul executable: the resampler the chain assembly
// puts after pitch, the settings report, lengths and pitch of what was written (read back with
// libsndfile), and failures that leave no output.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "signals.h"

using namespace tultest;

namespace {

// Stereo 16-bit WAV of a 1 kHz sine at half scale, written by libsndfile.
void make_tone(const std::string &path, size_t frames) {
  // Half scale is 1 << 30 against a full scale of 2^31. Clearing the low 16 bits, by a division
  // that truncates toward zero, makes every sample exact in the 16-bit file.
  Audio a;
  a.rate = 44100;
  a.channels = 2;
  a.samples = sine_frames(frames, 44100, 1000, 1 << 30, 2);
  for (int32_t &v : a.samples) v = v / 65536 * 65536;
  // A failed ASSERT returns from this helper only; the calling test runs on and then fails at its
  // own checks.
  ASSERT_TRUE(write_with_sndfile(path, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
}

// -V3 puts the chain listing and the settings report on stderr, where the tests search for them.
// The output name is fixed, so a second run in the same directory replaces the first result.
std::vector<std::string> effect_run(const TempDir &dir, const std::vector<std::string> &effect) {
  return cat({"-V3", dir.file("in.wav"), dir.file("out.wav")}, effect);
}

}  // namespace

TEST(CliTempo, PitchKeepsTheDurationThroughTheResamplerAfterIt) {
  TempDir dir;
  make_tone(dir.file("in.wav"), 88200);
  const RunResult r = run_tul(effect_run(dir, {"pitch", "300"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> chain = chain_names(r.err);
  EXPECT_EQ(chain, (std::vector<std::string>{"input", "pitch", "rate", "dither", "output"})) << r.err;
  // pitch declares the rate a tempo of 2^-0.25 needs; rate brings it back.
  EXPECT_TRUE(contains(r.err, chain_line("pitch", 44100 / 0.840896, 2))) << r.err;
  const Audio out = read_audio(dir.file("out.wav"));
  EXPECT_EQ(out.rate, 44100);
  EXPECT_EQ(out.channels, 2);
  const size_t frames = out.samples.size() / 2;
  // The tolerance is 0.1% of the input length.
  EXPECT_NEAR((double)frames, 88200, 88.2);
  // Frequency is measured without the first and last tenth, so the edges of the signal can't
  // disturb it. 300 cents is a ratio of 2^(300/1200), so 1000 Hz becomes about 1189.2 Hz.
  for (unsigned c = 0; c < 2; ++c)
    EXPECT_NEAR(crossing_frequency(out.samples, 2, c, 44100, frames / 10, frames - frames / 10),
                1000 * std::exp2(0.25), 2);
}

TEST(CliTempo, TempoReportsItsSettingsAndHalvesTheLength) {
  TempDir dir;
  make_tone(dir.file("in.wav"), 88200);
  const RunResult r = run_tul(effect_run(dir, {"tempo", "2"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "INFO tempo: quick_search=0 factor=2 segment=82 search=14.6769 "
                              "overlap=12.0006\n"))
      << r.err;
  const Audio out = read_audio(dir.file("out.wav"));
  // 88200 frames at factor 2 give exactly 44100, counted here over both channels.
  EXPECT_EQ(out.samples.size(), 2u * 44100);
  EXPECT_NEAR(crossing_frequency(out.samples, 2, 0, 44100, 4410, 39690), 1000, 2);
}

TEST(CliTempo, StretchAndBendWriteTheirLengths) {
  TempDir dir;
  make_tone(dir.file("in.wav"), 44100);
  // The bend is over by 0.5 s, frame 22050, so the window from frame 26000 sees only the final
  // pitch: -1200 cents is one octave down, 500 Hz.
  ASSERT_EQ(run_tul(effect_run(dir, {"bend", "0.2,-1200,0.3"})).status, 0);
  const Audio bent = read_audio(dir.file("out.wav"));
  EXPECT_EQ(bent.samples.size(), 2u * 44100);
  EXPECT_NEAR(crossing_frequency(bent.samples, 2, 1, 44100, 26000, 42000), 500, 1);

  ASSERT_EQ(run_tul(effect_run(dir, {"stretch", "2"})).status, 0);
  const Audio stretched = read_audio(dir.file("out.wav"));
  // Stretch is allowed 0.5% of the expected 88200 frames, where bend has to match exactly.
  EXPECT_NEAR((double)stretched.samples.size() / 2, 2 * 44100, 441);
}

TEST(CliTempo, BadArgumentsFailWithoutOutput) {
  TempDir dir;
  make_tone(dir.file("in.wav"), 4410);
  const struct {
    std::vector<std::string> effect;
    const char *message;
  } cases[] = {
      {{"tempo", "0.05"}, "tempo: parameter `factor' must be between 0.1 and 100"},
      {{"tempo"}, "tempo: usage: [-q] [-m | -s | -l] factor"},
      {{"pitch", "-m", "100"}, "pitch: usage: [-q] shift-in-cents"},
      {{"stretch", "2", "20", "cubic"}, "stretch: error while parsing fade type"},
      {{"stretch", "2", "0.01"}, "stretch: a window of 0.01 ms is under two samples at 44100 Hz"},
      {{"bend", "=3,100,=2"}, "bend: Bend 1 has negative width"},
      {{"bend", "-o", "33", "1,100,1"}, "bend: parameter `p->ovsamp' must be between 4 and 32"},
  };
  // All cases share one directory, so an output left by one case would also fail the check in
  // those after it.
  for (const auto &c : cases) {
    const RunResult r = run_tul(effect_run(dir, c.effect));
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(file_exists(dir.file("out.wav"))) << c.message;
  }
}
