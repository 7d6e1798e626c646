// Ogg Vorbis through the executable, against the Xiph tools: our 16-bit decode equals the
// reference decoder's, what we write passes the stream checker with the frame count we report,
// comments round-trip, and `trim` seeks to the same samples from a file and from a pipe.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"

#include <sndfile.h>

using namespace tultest;

namespace {

class VorbisCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so one absent tool skips
    // every test of this fixture.
    for (const char *tool : {"oggenc", "oggdec", "ogginfo", "vorbiscomment"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " missing (package vorbis-tools)";
    in = dir.file("in.wav");
    audio.rate = 44100;
    audio.channels = 2;
    // Three seconds of interleaved stereo, 264600 samples.
    audio.samples.resize(44100 * 3 * 2);
    for (size_t i = 0; i < audio.samples.size(); ++i) {
      // i / 2 is the frame and i % 2 the channel, so the right channel runs at twice the left
      // one's frequency and swapped channels would show. For example, i = 5 is frame 2 on the
      // right, with phase 0.02 * 2 * 2 = 0.08.
      const double v = 0.4 * std::sin(0.02 * (double)(i / 2) * (1 + i % 2));
      audio.samples[i] = (int32_t)std::lround(v * 32767) * 65536;
    }
    ASSERT_TRUE(write_with_sndfile(in, audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    ref = dir.file("ref.ogg");
    // The reference stream comes from oggenc, which keeps the decoding tests independent of tul's
    // own encoder.
    ASSERT_EQ(run_program({"oggenc", "-Q", "-q3", "-o", ref, in}).status, 0);
  }
  TempDir dir;
  Audio audio;
  std::string in, ref;
};

TEST_F(VorbisCli, DecodeIsBitIdenticalToTheReferenceDecoder) {
  const std::string ours = dir.file("ours.wav"), theirs = dir.file("theirs.wav");
  // -D turns dither off; added noise would break the sample for sample comparison with oggdec.
  const RunResult r = run_tul({"-D", ref, "-b", "16", ours});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run_program({"oggdec", "-Q", "-o", theirs, ref}).status, 0);
  Audio a, b;
  ASSERT_TRUE(read_with_sndfile(ours, a));
  ASSERT_TRUE(read_with_sndfile(theirs, b));
  // The codec is lossy, but the length must survive: as many samples as went into the encoder.
  EXPECT_EQ(a.samples.size(), audio.samples.size());
  EXPECT_TRUE(a.samples == b.samples);
}

TEST_F(VorbisCli, WrittenStreamIsCleanWithTheReportedLengthAndComments) {
  const std::string out = dir.file("out.ogg"), dec = dir.file("dec.wav");
  RunResult r = run_tul({in, "--comment", "plain text", "--add-comment", "ARTIST=Someone", out});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_program({"ogginfo", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  r = run_program({"vorbiscomment", "-l", out});
  ASSERT_EQ(r.status, 0);
  // Text given without a name is stored under Comment, while ARTIST=Someone keeps the name it came
  // with.
  EXPECT_NE(r.out.find("Comment=plain text\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ARTIST=Someone\n"), std::string::npos) << r.out;

  ASSERT_EQ(run_program({"oggdec", "-Q", "-o", dec, out}).status, 0);
  Audio d;
  ASSERT_TRUE(read_with_sndfile(dec, d));
  // The third argument picks the program to run, here tuli, and the empty second one is its stdin.
  // Its -s output must equal the frames oggdec decodes, hence the division by two channels.
  r = run_tul({"-s", out}, {}, "tuli");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(d.samples.size() / 2) + "\n");

  // The comments read back in order.
  r = run_tul({"-a", out}, {}, "tuli");
  EXPECT_NE(r.out.find("Comment=plain text\nARTIST=Someone"), std::string::npos) << r.out;
}

TEST_F(VorbisCli, TrimFromAFileAndFromAPipeEqualsTheFullDecodeFromThere) {
  const std::string full = dir.file("full.wav"), a = dir.file("a.wav"), b = dir.file("b.wav");
  ASSERT_EQ(run_tul({"-D", ref, "-b", "16", full}).status, 0);
  RunResult r = run_tul({"-D", ref, "-b", "16", a, "trim", "1.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A pipe has no file extension to tell the type, so -t vorbis names it.
  r = run_tul({"-D", "-t", "vorbis", "-", "-b", "16", b, "trim", "1.5"}, read_file(ref));
  ASSERT_EQ(r.status, 0) << r.err;
  Audio f, x, y;
  ASSERT_TRUE(read_with_sndfile(full, f));
  ASSERT_TRUE(read_with_sndfile(a, x));
  ASSERT_TRUE(read_with_sndfile(b, y));
  // 1.5 s at 44100 Hz is frame 66150, and two channels put it at sample 132300. Both trimmed
  // results must match the full decode from there to its end, so a start that is off by one frame
  // fails.
  const std::vector<int32_t> tail(f.samples.begin() + 66150 * 2, f.samples.end());
  EXPECT_TRUE(x.samples == tail);
  EXPECT_TRUE(y.samples == tail);
}

TEST_F(VorbisCli, QualityRangeAndSerialNumbers) {
  // 10.5 lies just outside the accepted range and must leave no file; the loop below then takes
  // both end values, -1 and 10, which are valid.
  RunResult r = run_tul({in, "-C", "10.5", dir.file("bad.ogg")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Vorbis compression quality nust be between -1 and 10"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir.file("bad.ogg")));
  for (const char *q : {"-1", "10"}) {
    r = run_tul({in, "-C", q, dir.file("q.ogg")});
    EXPECT_EQ(r.status, 0) << q << r.err;
  }
  // With a repeatable seed the serial number repeats between runs, and bytes 14..17 of the
  // first page hold it.
  const std::string one = dir.file("one.ogg"), two = dir.file("two.ogg");
  ASSERT_EQ(run_tul({"-R", in, one}).status, 0);
  ASSERT_EQ(run_tul({"-R", in, two}).status, 0);
  EXPECT_EQ(read_file(one).substr(14, 4), read_file(two).substr(14, 4));
}

TEST_F(VorbisCli, SoundThemeFilesDecodeLikeTheReferenceDecoder) {
  const std::filesystem::path theme = "/usr/share/sounds/freedesktop/stereo";
  if (!std::filesystem::exists(theme)) GTEST_SKIP() << "sound-theme-freedesktop missing";
  int checked = 0;
  for (const auto &e : std::filesystem::directory_iterator(theme)) {
    // At most four files are decoded. Directory order is unspecified, so which four can differ
    // between systems.
    if (e.path().extension() != ".oga" || checked >= 4) continue;
    ++checked;
    const std::string ours = dir.file("o.wav"), theirs = dir.file("t.wav");
    const RunResult r = run_tul({"-D", e.path().string(), "-b", "16", ours});
    ASSERT_EQ(r.status, 0) << e.path() << r.err;
    ASSERT_EQ(run_program({"oggdec", "-Q", "-o", theirs, e.path().string()}).status, 0);
    Audio a, b;
    ASSERT_TRUE(read_with_sndfile(ours, a));
    ASSERT_TRUE(read_with_sndfile(theirs, b));
    EXPECT_TRUE(a.samples == b.samples) << e.path();
  }
  // Without this check a theme directory holding no .oga file would pass with nothing compared.
  EXPECT_GT(checked, 0);
}

TEST_F(VorbisCli, NotVorbisIsAHeaderError) {
  const std::string bad = dir.file("bad.ogg");
  std::string data = read_file(ref).substr(0, 200);
  // An Ogg page header with a single segment takes 28 bytes, so byte 40 falls inside the first
  // packet, and the page's checksum no longer matches its contents.
  data[40] ^= 0x55;  // damages the identification header
  write_file(bad, data);
  const RunResult r = run_tul({bad, dir.file("x.wav")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Input not an Ogg Vorbis audio stream"), std::string::npos) << r.err;
}

TEST_F(VorbisCli, AFullDeviceFailsTheWrite) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Writes to /dev/full fail with "no space left on device". Buffering can delay that error until
  // the file is flushed or closed, and the exit status must still report it.
  const RunResult r = run_tul({in, "-t", "vorbis", "/dev/full"});
  EXPECT_NE(r.status, 0) << r.err;
}

}  // namespace
