// FLAC through the executable: what we write passes the reference tool's test and reads back
// exactly; the tool's files read exactly with a tiny buffer and with `trim` seeking in; the
// level error; the information mode's sample count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"
#include "tools.h"

#include <sndfile.h>

using namespace tultest;

namespace {

class FlacCli : public ProgramsTest {
 protected:
  FlacCli() : ProgramsTest({"flac"}) {}
  void SetUp() override {
    ProgramsTest::SetUp();
    if (IsSkipped()) return;
    in = dir.file("in.wav");
    audio.rate = 44100;
    audio.channels = 2;
    audio.samples.resize(44100 * 3 * 2);
    uint32_t x = 9;
    for (size_t i = 0; i < audio.samples.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      const double v = 0.5 * std::sin(0.003 * (double)(i / 2) * (1 + i % 2)) + 0.01 * ((double)(x >> 16) / 32768.0 - 1);
      audio.samples[i] = (int32_t)std::lround(v * 32767) * 65536;
    }
    ASSERT_TRUE(write_with_sndfile(in, audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    ref = dir.file("ref.flac");
    ASSERT_EQ(run_program({"flac", "-s", "-f", "-o", ref, in}).status, 0);
  }
  TempDir dir;
  Audio audio;
  std::string in, ref;
};

TEST_F(FlacCli, WrittenFilesPassTheToolAndReadBackExactly) {
  const std::string out = dir.file("out.flac");
  RunResult r = run_tul({in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_program({"flac", "-t", "-s", out}).status, 0);
  Audio back;
  ASSERT_TRUE(read_with_sndfile(out, back));
  EXPECT_EQ(back.samples, audio.samples);

  // A level outside 0..8 is refused and leaves no file.
  r = run_tul({in, "-C", "9", dir.file("bad.flac")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("FLAC compression level must be a whole number from 0 to 8"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir.file("bad.flac")));
}

TEST_F(FlacCli, ToolFilesReadExactlyWithATinyBufferAndWithTrim) {
  const std::string small = dir.file("small.wav"), trimmed = dir.file("trim.wav");
  RunResult r = run_tul({"--buffer", "100", ref, small});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio a;
  ASSERT_TRUE(read_with_sndfile(small, a));
  EXPECT_EQ(a.samples, audio.samples);

  r = run_tul({ref, trimmed, "trim", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(read_with_sndfile(trimmed, a));
  EXPECT_TRUE(a.samples == std::vector<int32_t>(audio.samples.begin() + 88200, audio.samples.end()));
}

// Lines of `err` that are warnings, and whether any is a failure.
std::vector<std::string> warnings(const std::string &err) {
  std::vector<std::string> lines;
  for (size_t p = 0, e; p < err.size(); p = e + 1) {
    e = err.find('\n', p);
    if (e == std::string::npos) e = err.size();
    const std::string line = err.substr(p, e - p);
    if (line.find(" WARN ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A file cut in half is the end of that input, not of the run: one warning naming the file
// and libFLAC's reason, every frame decoded before the cut kept, the next input read whole.
TEST_F(FlacCli, AFileCutInHalfEndsThatInputOnly) {
  const std::string half = dir.file("half.flac"), out = dir.file("out.wav");
  const std::string whole = read_file(ref);
  write_file(half, whole.substr(0, whole.size() / 2));
  RunResult r = run_tul({half, in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> w = warnings(r.err);
  ASSERT_EQ(w.size(), 1u) << r.err;
  EXPECT_NE(w[0].find("`" + half + "'"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("FLAC__STREAM_DECODER_ERROR_STATUS_"), std::string::npos) << w[0];
  // libFLAC's account of the error, with its name.
  const size_t reason = w[0].find(": FLAC ERROR: ");
  ASSERT_NE(reason, std::string::npos) << w[0];
  const std::string tail = w[0].substr(reason + 14);
  EXPECT_TRUE(tail.rfind("an error in the stream caused the decoder to lose synchronization (", 0) == 0 ||
              tail.rfind("the decoder encountered a corrupted frame header (", 0) == 0 ||
              tail.rfind("the frame's data did not match the CRC in the footer (", 0) == 0)
      << w[0];
  EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Invalid argument"), std::string::npos) << r.err;

  Audio a;
  ASSERT_TRUE(read_with_sndfile(out, a));
  ASSERT_GT(a.samples.size(), audio.samples.size());
  const size_t kept = a.samples.size() - audio.samples.size();
  EXPECT_GT(kept, audio.samples.size() / 4);  // the frames before the cut
  EXPECT_LT(kept, audio.samples.size() / 2 + 8192);
  EXPECT_TRUE(std::equal(a.samples.begin(), a.samples.begin() + (long)kept, audio.samples.begin()));
  EXPECT_TRUE(std::equal(a.samples.begin() + (long)kept, a.samples.end(), audio.samples.begin()));

  // The same from a command: its own status decides whether the run failed.
  r = run_tul({"-t", "flac", "|cat " + half, dir.file("piped.wav")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(warnings(r.err).size(), 1u) << r.err;
  r = run_tul({"-t", "flac", "|cat " + half + "; exit 3", dir.file("failed.wav")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_FALSE(file_exists(dir.file("failed.wav")));
}

TEST_F(FlacCli, InformationModeCountsTheSamples) {
  const RunResult r = run_tul({"-s", ref}, {}, "tuli");
  if (r.err.find("not available in this build") != std::string::npos) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "132300\n");
}

}  // namespace
