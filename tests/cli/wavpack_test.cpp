// WavPack through the executable, against the reference tools: their files read back exactly,
// ours unpack exactly at 8, 16 and 24 bits in lossless very-high mode, floats go both ways,
// a pipe-written file decodes fully and a wrong announced length is corrected.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli.h"
#include "riff.h"
#include "sndfile_oracle.h"

#include <sndfile.h>

using namespace tultest;

namespace {

class WavpackCli : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"wavpack", "wvunpack"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " missing (package wavpack)";
  }
  // A stereo signal at `bits` bits (a tone with noise, so that every bit is exercised).
  Audio signal(int bits, size_t frames = 44100) {
    Audio a;
    a.rate = 44100;
    a.channels = 2;
    a.samples.resize(frames * 2);
    uint32_t x = 5;
    const double scale = std::ldexp(1.0, bits - 1) - 1;
    for (size_t i = 0; i < a.samples.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      const double v = 0.6 * std::sin(0.01 * (double)(i / 2) * (1 + i % 2)) + 0.05 * ((double)(x >> 8) / 8388608.0 - 1);
      a.samples[i] = (int32_t)(std::lround(v * scale) * (int64_t)std::ldexp(1.0, 32 - bits));
    }
    return a;
  }
  TempDir dir;
};

TEST_F(WavpackCli, ToolFilesReadAndOurFilesUnpackIdenticallyAt8_16_24Bits) {
  const struct { int bits, format; } cases[] = {
      {8, SF_FORMAT_PCM_U8}, {16, SF_FORMAT_PCM_16}, {24, SF_FORMAT_PCM_24}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    const Audio a = signal(c.bits);
    const std::string in = dir.file("in.wav"), ref = dir.file("ref.wv"), back = dir.file("back.wav");
    ASSERT_TRUE(write_with_sndfile(in, a, SF_FORMAT_WAV | c.format));
    ASSERT_EQ(run_program({"wavpack", "-q", "-y", in, "-o", ref}).status, 0);
    RunResult r = run_tul({ref, back});
    ASSERT_EQ(r.status, 0) << r.err;
    Audio b;
    ASSERT_TRUE(read_with_sndfile(back, b));
    EXPECT_TRUE(b.samples == a.samples);

    const std::string ours = dir.file("ours.wv"), un = dir.file("un.wav");
    r = run_tul({in, ours});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run_program({"wvunpack", "-q", "-y", ours, "-o", un}).status, 0);
    ASSERT_TRUE(read_with_sndfile(un, b));
    EXPECT_TRUE(b.samples == a.samples);
    r = run_program({"wvunpack", "-ss", ours});
    EXPECT_NE(r.out.find("lossless, very high"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::to_string(c.bits) + "-bit ints"), std::string::npos) << r.out;
    r = run_tul({"-s", ours}, {}, "tuli");
    EXPECT_EQ(r.out, "44100\n");
  }
}

TEST_F(WavpackCli, FloatsGoBothWaysUnscaled) {
  const Audio a = signal(24);
  const std::string in24 = dir.file("in24.wav"), in = dir.file("in.wav"), ref = dir.file("ref.wv");
  ASSERT_TRUE(write_with_sndfile(in24, a, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
  ASSERT_EQ(run_tul({in24, "-e", "floating-point", "-b", "32", in}).status, 0);
  ASSERT_EQ(run_program({"wavpack", "-q", "-y", in, "-o", ref}).status, 0);
  // The tool's float file reads as the 24-bit signal it holds exactly.
  const std::string back = dir.file("back.wav"), ours = dir.file("ours.wv");
  RunResult r = run_tul({"-D", ref, "-b", "24", back});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio b;
  ASSERT_TRUE(read_with_sndfile(back, b));
  EXPECT_TRUE(b.samples == a.samples);

  // A float input keeps the float encoding, and the values survive.
  r = run_tul({ref, ours});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_program({"wvunpack", "-ss", ours});
  EXPECT_NE(r.out.find("32-bit floats"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("lossless"), std::string::npos) << r.out;
  ASSERT_EQ(run_tul({"-D", ours, "-b", "24", back}).status, 0);
  ASSERT_TRUE(read_with_sndfile(back, b));
  EXPECT_TRUE(b.samples == a.samples);
}

TEST_F(WavpackCli, PipeWrittenFileDecodesFullyAndAWrongLengthIsCorrected) {
  const Audio a = signal(16);
  const std::string in = dir.file("in.wav");
  ASSERT_TRUE(write_with_sndfile(in, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  RunResult r = run_tul({in, "-t", "wv", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string piped = dir.file("piped.wv"), un = dir.file("un.wav");
  write_file(piped, r.out);
  ASSERT_EQ(run_program({"wvunpack", "-q", "-y", piped, "-o", un}).status, 0);
  Audio b;
  ASSERT_TRUE(read_with_sndfile(un, b));
  EXPECT_TRUE(b.samples == a.samples);
  r = run_tul({"-t", "wv", "-", "-t", "s32", "-"}, r.out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), a.samples.size() * 4);

  // A WAV header that announces more than the file holds: the count is put right at the end.
  const std::string cut = dir.file("cut.wav"), out = dir.file("cut.wv");
  write_file(cut, read_file(in).substr(0, 44 + 40000 * 4));
  r = run_tul({cut, out});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tul({"-s", out}, {}, "tuli");
  EXPECT_EQ(r.out, "40000\n");
  r = run_program({"wvunpack", "-q", "-y", out, "-o", un});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(WavpackCli, GarbageIsRefused) {
  const std::string bad = dir.file("bad.wv");
  write_file(bad, std::string("wvpk") + std::string(60, '\x7f'));
  const RunResult r = run_tul({bad, dir.file("x.wav")});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.err.empty());
}

// No samples give no WavPack block, so the file is empty; it reads back, from a file or a
// pipe, as 0 samples, at the rate and channels asked for.
TEST(WavpackEmpty, AnEmptyOutputReadsBackAsNoSamples) {
  TempDir dir;
  const std::string wv = dir.file("e.wv"), raw = dir.file("e.raw");
  RunResult r = run_tul({"-r", "8000", "-n", wv, "trim", "0", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(file_exists(wv));
  r = run_tul({"-V3", wv, "-t", "s16", raw});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the WavPack file is empty: 0 samples"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(raw), "");
  r = run_tul({"-t", "wv", "-", "-t", "s16", "-"}, read_file(wv));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string wav = dir.file("e.wav");
  r = run_tul({"-r", "44100", "-c", "2", wv, "-b", "16", wav});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = read_file(wav);
  ASSERT_GE(header.size(), 44u);
  EXPECT_EQ(header.substr(22, 6), le16(2) + le32(44100));  // channels, rate
  // Damage is still refused: a file that is not empty must hold a block.
  write_file(wv, "x");
  EXPECT_NE(run_tul({wv, "-t", "s16", raw}).status, 0);
}

}  // namespace
