// AU through the executable: files written by the reference converter in every encoding it
// writes read back exactly; what we write reads back in libsndfile; a pipe carries the
// announced or the unknown size; G.721/G.723 files made through libsndfile report their
// encoding, bits and precision in the information mode, and trimming them (no seek: read and
// discard) equals a full decode.
#include <gtest/gtest.h>

#include "sndfile_oracle.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "riff.h"

#include <sndfile.h>

using namespace tultest;

namespace {

// Two seconds of tones at 8 kHz, 16 bits.
Audio source(int channels) {
  Audio a;
  a.rate = 8000;
  a.channels = channels;
  for (size_t i = 0; i < 4000 * (size_t)channels; i++)
    a.samples.push_back((int32_t)std::lround(16000 * std::sin(0.01 * (double)i * (1 + i % 2))) * 65536);
  return a;
}

std::vector<int32_t> raw32(const std::string &bytes) { return from_bytes<int32_t>(bytes); }

// libsndfile's samples at full 32-bit scale, as doubles: floats read as such (its integer
// reading of floats does not scale them), within the 32-bit range.
std::vector<double> libsndfile_read(const std::string &path) {
  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(sf, nullptr) << path;
  if (!sf) return {};
  std::vector<double> d((size_t)(info.frames * info.channels));
  d.resize((size_t)sf_read_double(sf, d.data(), (sf_count_t)d.size()));
  sf_close(sf);
  for (double &x : d) x = std::clamp(x * 2147483648.0, -2147483648.0, 2147483647.0);
  return d;
}

// The same values, to within the conversion of a float to an integer.
::testing::AssertionResult same_samples(const std::vector<int32_t> &ours, const std::vector<double> &ref) {
  if (ours.size() != ref.size())
    return ::testing::AssertionFailure() << ours.size() << " samples, libsndfile " << ref.size();
  for (size_t i = 0; i < ours.size(); i++)
    if (std::fabs(ours[i] - ref[i]) >= 1)
      return ::testing::AssertionFailure() << "sample " << i << ": " << ours[i] << " != " << ref[i];
  return ::testing::AssertionSuccess();
}

TEST(AuCli, ReferenceConverterFilesReadBackExactly) {
  if (!have_program("sndfile-convert")) GTEST_SKIP() << "sndfile-convert (sndfile-programs) missing";
  TempDir dir;
  const std::string in = dir.file("in.wav");
  ASSERT_TRUE(write_with_sndfile(in, source(2), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const std::vector<std::vector<std::string>> options = {
      {"-pcms8"}, {"-pcm16"}, {"-pcm24"}, {"-pcm32"}, {"-float32"}, {"-float64"},
      {"-ulaw"},  {"-alaw"},  {"-pcm16", "-endian=little"}};
  for (const auto &o : options) {
    const std::string au = dir.file("sf.au"), out = dir.file("out.s32");
    ASSERT_EQ(run_program(cat(cat({"sndfile-convert"}, o), {in, au})).status, 0) << o[0];
    RunResult r = run_tul({au, "-t", "s32", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_samples(raw32(read_file(out)), libsndfile_read(au))) << o[0];
  }
}

TEST(AuCli, OurFilesReadInLibsndfileAndPipesCarryTheSize) {
  TempDir dir;
  const std::string in = dir.file("in.wav"), out = dir.file("out.au");
  const Audio a = source(1);
  ASSERT_TRUE(write_with_sndfile(in, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  RunResult r = run_tul({in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio back = read_audio(out);
  EXPECT_EQ(back.rate, 8000);
  EXPECT_EQ(back.samples, a.samples);

  // On a pipe the header keeps the size announced at open; with no length, "unknown".
  r = run_tul({in, "-t", "au", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(8, 4), be32(8000));
  r = run_tul({"-t", "s16", "-r", "8000", "-c", "1", "-", "-t", "au", "-"}, std::string(100, '\1'));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(8, 4), be32(0xFFFFFFFF));
  EXPECT_TRUE(contains(r.err, "length in file header will be unspecified")) << r.err;
  // The default comment "Processed by Tul" and its terminator take 20 bytes.
  EXPECT_EQ(r.out.substr(4, 4), be32(44));
  EXPECT_EQ(r.out.size(), 44u + 100);
}

TEST(AuCli, G72xFilesReportTheirEncodingAndTrimReadsAndDiscards) {
  TempDir dir;
  struct {
    int subtype;
    const char *description, *bits, *precision;
  } cases[] = {
      {SF_FORMAT_G721_32, "G.721 ADPCM", "4", "12"},
      {SF_FORMAT_G723_24, "G.723 ADPCM", "3", "8"},
      {SF_FORMAT_G723_40, "G.723 ADPCM", "5", "14"},
  };
  Audio a = source(1);
  for (int32_t &s : a.samples) s /= 2;
  for (const auto &k : cases) {
    const std::string f = dir.file("g72x.au"), full = dir.file("full.s16"), cut = dir.file("cut.s16");
    ASSERT_TRUE(write_with_sndfile(f, a, SF_FORMAT_AU | k.subtype));
    EXPECT_EQ(run_tul({"-e", f}, {}, "tuli").out, std::string(k.description) + "\n");
    EXPECT_EQ(run_tul({"-b", f}, {}, "tuli").out, std::string(k.bits) + "\n");
    EXPECT_EQ(run_tul({"-p", f}, {}, "tuli").out, std::string(k.precision) + "\n");
    RunResult r = run_tul({f}, {}, "tuli");
    EXPECT_TRUE(contains(r.out, std::string("Sample Encoding: ") + k.bits + "-bit " + k.description)) << r.out;

    ASSERT_EQ(run_tul({f, full}).status, 0);
    r = run_tul({f, cut, "trim", "1001s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = read_file(full);
    ASSERT_GT(whole.size(), 2002u);
    EXPECT_TRUE(same_bytes(read_file(cut), whole.substr(2002))) << k.description;
  }
}

}  // namespace
