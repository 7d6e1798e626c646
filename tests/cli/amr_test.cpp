// AMR through the executable: narrow-band frame sizes at every mode, a tone that survives the
// round trip, crafted files of both bands that decode to their length, the mode errors, the
// partial last frame, and an unknown length on a pipe.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"

#include <sndfile.h>

using namespace tultest;

namespace {

class AmrCli : public ::testing::Test {
 protected:
  void SetUp() override {
    in = dir.file("tone.wav");
    tone.rate = 8000;
    tone.channels = 1;
    tone.samples.resize(8000);
    for (size_t i = 0; i < tone.samples.size(); ++i)
      tone.samples[i] = (int32_t)std::lround(0.4 * 32767 * std::sin(2 * M_PI * 440 * (double)i / 8000)) * 65536;
    ASSERT_TRUE(write_with_sndfile(in, tone, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  }
  TempDir dir;
  Audio tone;
  std::string in;
};

// Frame bytes (with the table-of-contents byte) of modes 0..7.
constexpr unsigned kModeBytes[] = {13, 14, 16, 18, 20, 21, 27, 32};

TEST_F(AmrCli, EveryModeWritesFramesOfItsSize) {
  for (unsigned mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(mode);
    const std::string out = dir.file("m.amr-nb");
    const RunResult r = run_tul({in, "-C", std::to_string(mode), out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = read_file(out);
    ASSERT_EQ(data.substr(0, 6), "#!AMR\n");
    ASSERT_EQ(data.size(), 6 + 50 * kModeBytes[mode]);
    for (size_t f = 0; f < 50; ++f) EXPECT_EQ((data[6 + f * kModeBytes[mode]] >> 3) & 15, (int)mode) << f;
  }
}

TEST_F(AmrCli, AToneRoundTripsWithHighCorrelation) {
  const std::string out = dir.file("t.amr-nb"), back = dir.file("back.wav");
  ASSERT_EQ(run_tul({in, "-C", "7", out}).status, 0);
  RunResult r = run_tul({"-s", out}, {}, "tuli");
  EXPECT_EQ(r.out, "8000\n");
  r = run_tul({out, back});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio b;
  ASSERT_TRUE(read_with_sndfile(back, b));
  ASSERT_EQ(b.samples.size(), tone.samples.size());
  // The codec delays the signal: the best correlation over small lags counts, away from the
  // start-up of the first frames.
  double best = 0;
  for (size_t lag = 0; lag < 200; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 1600; i + lag < b.samples.size(); ++i) {
      const double x = tone.samples[i], y = b.samples[i + lag];
      xy += x * y, xx += x * x, yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GT(best, 0.99);
}

TEST_F(AmrCli, CraftedFilesDecodeToTheirLength) {
  // 50 narrow-band frames of mode 7 (32 bytes) and one no-data frame (1 byte): 51 frames.
  std::string nb = "#!AMR\n";
  for (int f = 0; f < 50; ++f) nb += std::string(1, (char)(7 << 3 | 4)) + std::string(31, '\0');
  nb += std::string(1, (char)(15 << 3 | 4));
  // Wide-band: 20 frames of mode 8 (61 bytes) and 5 of mode 0 (18 bytes).
  std::string wb = "#!AMR-WB\n";
  for (int f = 0; f < 20; ++f) wb += std::string(1, (char)(8 << 3 | 4)) + std::string(60, '\x55');
  for (int f = 0; f < 5; ++f) wb += std::string(1, (char)(0 << 3 | 4)) + std::string(17, '\0');
  const struct { std::string name, data; size_t samples; } cases[] = {
      {"crafted.amr-nb", nb, 51 * 160}, {"crafted.amr-wb", wb, 25 * 320},
      // A frame cut short ends the stream before it.
      {"short.amr-nb", nb.substr(0, nb.size() - 20), 49 * 160}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    write_file(path, c.data);
    RunResult r = run_tul({"-s", path}, {}, "tuli");
    EXPECT_EQ(r.out, std::to_string(c.samples) + "\n") << r.err;
    r = run_tul({path, "-t", "s16", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), c.samples * 2);
    // From a pipe the length is unknown but the audio is the same.
    const std::string type = c.name.substr(c.name.find('.') + 1);
    const RunResult p = run_tul({"-t", type, "-", "-t", "s16", "-"}, c.data);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, r.out);
  }
}

TEST_F(AmrCli, ModeErrorsPartialFrameAndWideBandWriting) {
  for (const char *bad : {"7.5", "-1", "8"}) {
    const RunResult r = run_tul({in, "-C", bad, dir.file("bad.amr-nb")});
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE(r.err.find("compression level must be a whole number from 0 to 7"), std::string::npos) << r.err;
  }
  // 100 samples make one frame padded with silence.
  const std::string small = dir.file("small.wav"), out = dir.file("small.amr-nb");
  Audio a = tone;
  a.samples.resize(100);
  ASSERT_TRUE(write_with_sndfile(small, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  ASSERT_EQ(run_tul({small, out}).status, 0);
  EXPECT_EQ(read_file(out).size(), 6u + 13u);

  const RunResult r = run_tul({"-r", "16000", in, dir.file("x.amr-wb")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Tul was compiled without AMR-WB encoding support."), std::string::npos) << r.err;

  write_file(dir.file("magic.amr-nb"), "#!AMX\n\x3c");
  const RunResult m = run_tul({dir.file("magic.amr-nb"), dir.file("y.wav")});
  EXPECT_NE(m.status, 0);
  EXPECT_NE(m.err.find("invalid magic number"), std::string::npos) << m.err;
}

}  // namespace
