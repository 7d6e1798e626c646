// VOC through the executable: files written by the reference converter read back exactly, at
// the rate libsndfile finds in them; a pipe cannot take a VOC file (its lengths are patched at
// the end).
#include <gtest/gtest.h>

#include "sndfile_oracle.h"

#include <cmath>
#include <string>
#include <vector>

#include "cli_checks.h"

#include <sndfile.h>

using namespace tultest;

namespace {

TEST(VocCli, ReferenceConverterFilesReadBackExactly) {
  if (!have_program("sndfile-convert")) GTEST_SKIP() << "sndfile-convert (sndfile-programs) missing";
  TempDir dir;
  const std::string in = dir.file("in.wav");
  for (int channels : {1, 2}) {
    Audio a;
    a.rate = 11025;
    a.channels = channels;
    for (size_t i = 0; i < 3000 * (size_t)channels; i++)
      a.samples.push_back((int32_t)std::lround(30000 * std::sin(0.02 * (double)i * (1 + i % 2))) * 65536);
    ASSERT_TRUE(write_with_sndfile(in, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    for (const char *option : {"-pcmu8", "-pcm16", "-ulaw", "-alaw"}) {
      const std::string voc = dir.file("sf.voc"), out = dir.file("out.s32");
      ASSERT_EQ(run_program({"sndfile-convert", option, in, voc}).status, 0) << option;
      RunResult r = run_tul({"-V3", voc, "-t", "s32", out});
      ASSERT_EQ(r.status, 0) << r.err;
      const Audio ref = read_audio(voc);
      EXPECT_EQ(from_bytes<int32_t>(read_file(out)), ref.samples) << option << " " << channels;
      EXPECT_TRUE(contains(r.err, "Channels       : " + std::to_string(channels) + "\n")) << r.err;
      // 8-bit blocks keep the rate as a time constant: 1000000 / (256 - constant), where
      // libsndfile names the common rate nearest to it.
      const size_t at = r.err.find("Sample Rate    : ");
      ASSERT_NE(at, std::string::npos);
      EXPECT_NEAR(std::stod(r.err.substr(at + 17)), ref.rate, ref.rate * 0.01) << option;
    }
  }
}

TEST(VocCli, APipeIsRefused) {
  TempDir dir;
  RunResult r = run_tul({"-n", "-r", "8000", "-t", "voc", "-", "synth", "0.1", "sine", "300"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "Output .voc file must be a file, not a pipe")) << r.err;
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
