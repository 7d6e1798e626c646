// MP3 through the executable: the exact duration of a VBR file from `lame` equals what is
// decoded, and so does the length of the encoder's input; `trim` seeks exactly; MP3 written to
// a pipe decodes with the reference tool; MP3 on standard input is recognised by its content;
// a full disk and a directory get the system's reason.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "tools.h"

#include <sndfile.h>

using namespace tultest;

namespace {

class Mp3Cli : public ProgramsTest {
 protected:
  Mp3Cli() : ProgramsTest({"lame"}) {}
  void SetUp() override {
    ProgramsTest::SetUp();
    if (IsSkipped()) return;
    in = dir.file("in.wav");
    Audio a;
    a.rate = 44100;
    a.channels = 2;
    a.samples.resize(44100 * 3 * 2);
    for (size_t i = 0; i < a.samples.size(); ++i)
      a.samples[i] = (int32_t)std::lround(0.4 * std::sin(0.02 * (double)(i / 2) * (1 + i % 2)) * 32767) * 65536;
    ASSERT_TRUE(write_with_sndfile(in, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    vbr = dir.file("v.mp3");
    ASSERT_EQ(run_program({"lame", "--quiet", "-V", "4", in, vbr}).status, 0);
  }
  // The file decoded by tul as raw 32-bit samples.
  std::vector<int32_t> decode(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args{vbr, "-t", "s32", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run_tul(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return from_bytes<int32_t>(r.out);
  }
  TempDir dir;
  std::string in, vbr;
};

TEST_F(Mp3Cli, InformationModeShowsTheCountThatIsDecoded) {
  const std::vector<int32_t> all = decode();
  ASSERT_FALSE(all.empty());
  const RunResult r = run_tul({"-s", vbr}, {}, "tuli");
  if (r.err.find("not available in this build") != std::string::npos) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(all.size() / 2) + "\n");
}

TEST_F(Mp3Cli, TrimSeeksToExactlyTheSampleOfTheFullDecode) {
  const std::vector<int32_t> all = decode(), trimmed = decode({"trim", "1"});
  ASSERT_GT(all.size(), 88200u);
  EXPECT_TRUE(trimmed == std::vector<int32_t>(all.begin() + 88200, all.end()));
}

TEST_F(Mp3Cli, WritingToAPipeDecodesWithTheTool) {
  for (const char *c : {"192", "-4"}) {
    const RunResult r = run_tul({in, "-C", c, "-t", "mp3", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot update"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unable to write VBR tag because we can't seek") != std::string::npos,
              std::string(c) == "-4")
        << r.err;
    const std::string mp3 = dir.file("p.mp3"), wav = dir.file("p.wav");
    write_file(mp3, r.out);
    ASSERT_EQ(run_program({"lame", "--quiet", "--decode", mp3, wav}).status, 0) << c;
    Audio d;
    ASSERT_TRUE(read_with_sndfile(wav, d));
    EXPECT_NEAR((double)d.samples.size(), 44100 * 3 * 2, 3 * 1152 * 2) << c;
  }
}

// lame in.wav x.mp3; tul x.mp3 y.wav gives back the input's length, aligned with it, for VBR
// and for CBR (lame writes its information frame for both).
TEST_F(Mp3Cli, DecodingGivesBackTheEncodersInputExactly) {
  Audio a;
  ASSERT_TRUE(read_with_sndfile(in, a));
  const std::string cbr = dir.file("c.mp3");
  ASSERT_EQ(run_program({"lame", "--quiet", "-b", "192", in, cbr}).status, 0);
  for (const std::string &mp3 : {vbr, cbr}) {
    const std::string out = dir.file("y.wav");
    const RunResult r = run_tul({mp3, out});
    ASSERT_EQ(r.status, 0) << r.err;
    Audio y;
    ASSERT_TRUE(read_with_sndfile(out, y));
    ASSERT_EQ(y.samples.size(), a.samples.size()) << mp3;
    // Aligned: the correlation with the input is highest with no shift.
    auto corr = [&](size_t shift) {
      double sum = 0;
      for (size_t i = 20000; i < 200000; i += 2) sum += (double)(a.samples[i] >> 16) * (y.samples[i + 2 * shift] >> 16);
      return sum;
    };
    for (size_t shift : {1u, 2u, 50u, 576u, 1105u}) EXPECT_GT(corr(0), corr(shift)) << mp3 << " " << shift;
  }
}

TEST_F(Mp3Cli, RecognisedOnAPipeByItsContent) {
  const RunResult file = run_tul({vbr, "-t", "s32", "-"});
  ASSERT_EQ(file.status, 0) << file.err;
  const RunResult pipe = run_tul({"-V3", "-", "-t", "s32", "-"}, read_file(vbr));
  ASSERT_EQ(pipe.status, 0) << pipe.err;
  EXPECT_NE(pipe.err.find("detected file format type `mp3'"), std::string::npos) << pipe.err;
  EXPECT_EQ(pipe.out, file.out);
}

TEST_F(Mp3Cli, FullDiskAndDirectoryGiveTheSystemsReason) {
  for (const char *c : {"128", "-4"}) {
    const RunResult r = run_tul({in, "-C", c, "-t", "mp3", "/dev/full"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Unknown error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot update"), std::string::npos) << r.err;
  }
  // A directory as input, with a type given or not: the open says what is wrong.
  for (const std::vector<std::string> &type : {std::vector<std::string>{"-t", "mp3"}, {"-t", "wav"}, {}}) {
    std::vector<std::string> args = type;
    args.insert(args.end(), {dir.path, "-n"});
    const RunResult r = run_tul(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tli_readbuf"), std::string::npos) << r.err;
  }
}

}  // namespace
