// WAV through the executable: a plain copy is byte-identical, -B writes RIFX, 24 bits use the
// extensible header, pipes carry the placeholder length, trim after a seek equals a full
// decode, and truncated and crafted files are handled with clear messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "riff.h"

#include <sndfile.h>

using namespace tultest;

namespace {

// Each channel carries the same rising tone shifted by c radians, so swapped or merged channels
// would show. The peak of 18000 stays well inside the 16-bit range.
std::vector<int16_t> sweep(size_t frames, unsigned channels, double rate) {
  std::vector<int16_t> v(frames * channels);
  for (size_t i = 0; i < frames; i++)
    for (unsigned c = 0; c < channels; c++) {
      double t = (double)i / rate;
      v[i * channels + c] = (int16_t)std::lround(18000 * std::sin(2 * M_PI * (200 + 700 * t) * t + c));
    }
  return v;
}

// The canonical 44-byte-header 16-bit file.
std::string canonical(const std::vector<int16_t> &v, unsigned ch, uint32_t rate) {
  // Twelve bytes of RIFF header, 24 of fmt chunk and 8 of data header put the first sample at
  // offset 44.
  return riff(chunk("fmt ", fmt16(1, ch, rate, 2 * ch, 16)) + chunk("data", pcm16(v)));
}

TEST(WavCli, PlainCopyIsByteIdenticalAndRifxReadsBackEqual) {
  TempDir dir;
  std::string in = dir.file("in.wav"), out = dir.file("out.wav"), be = dir.file("be.wav"),
              back = dir.file("back.wav");
  std::string bytes = canonical(sweep(4410, 2, 44100), 2, 44100);
  write_file(in, bytes);
  RunResult r = run_tul({in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), bytes);

  r = run_tul({in, "-B", be});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string b = read_file(be);
  EXPECT_EQ(b.substr(0, 4), "RIFX");
  // Equal decoded samples show that the data was swapped along with the magic; a RIFX header over
  // little-endian data would fail here.
  EXPECT_EQ(read_audio(be).samples, read_audio(in).samples);
  // Back to little-endian: the original bytes again.
  r = run_tul({be, "-L", back});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(back), bytes);
}

TEST(WavCli, TwentyFourBitsUseTheExtensibleHeader) {
  TempDir dir;
  std::string in = dir.file("in.wav"), out = dir.file("out.wav"), plain = dir.file("plain.wavpcm");
  write_file(in, canonical(sweep(1000, 2, 48000), 2, 48000));
  RunResult r = run_tul({in, "-b", "24", out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string b = read_file(out);
  // The fmt chunk starts at offset 12, after the RIFF header. Its 40 bytes are the 16 basic ones,
  // a 2-byte extension size and a 22-byte extension.
  EXPECT_EQ(b.substr(12, 8), "fmt " + le32(40));
  EXPECT_EQ(b.substr(20, 2), le16(0xFFFE));
  // From offset 34, in order: bits per sample, extension size, valid bits, the channel mask for
  // front left and right, and the start of the subformat, where 1 means PCM.
  EXPECT_EQ(b.substr(34, 12), le16(24) + le16(22) + le16(24) + le32(3) + le16(1));
  // An 8-byte chunk header and 40-byte body end fmt at 12 + 48 = 60. The fact chunk counts frames,
  // hence 1000; its 12 bytes put data at 72, holding 1000 * 2 * 3 = 6000 bytes.
  EXPECT_EQ(b.substr(60, 12), "fact" + le32(4) + le32(1000));
  EXPECT_EQ(b.substr(72, 8), "data" + le32(6000));
  Audio a = read_audio(out), i = read_audio(in);
  EXPECT_EQ(a.samples, i.samples);

  r = run_tul({in, "-b", "24", "-t", "wavpcm", plain});
  ASSERT_EQ(r.status, 0) << r.err;
  b = read_file(plain);
  EXPECT_EQ(b.substr(12, 8), "fmt " + le32(16));
  EXPECT_EQ(b.substr(36, 8), "data" + le32(6000));
}

TEST(WavCli, PipesCarryThePlaceholderLength) {
  TempDir dir;
  std::vector<int16_t> v = sweep(3000, 2, 44100);
  // An input of unknown length (the placeholder) makes an output of unknown length.
  std::string input = riff(chunk("fmt ", fmt16(1, 2, 44100, 4, 16))) + "data" + le32(0x7FFFF000) + pcm16(v);
  RunResult r = run_tul({"-t", "wav", "-", "-t", "wav", "-"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Length in output .wav header will be wrong since can't seek to fix it"),
            std::string::npos)
      << r.err;
  ASSERT_GE(r.out.size(), 44u);
  // The data length field of a 44-byte header is at offset 40. The placeholder is a multiple of
  // the 4-byte frame, so it appears unrounded.
  EXPECT_EQ(r.out.substr(40, 4), le32(0x7FFFF000));
  EXPECT_EQ(r.out.substr(44), pcm16(v));

  // 24-bit stereo: whole 6-byte frames; reading it back finds every sample, no warning.
  r = run_tul({"-t", "wav", "-", "-b", "24", "-t", "wav", "-"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t data = r.out.find("data");
  ASSERT_NE(data, std::string::npos);
  // The placeholder, 2147479552, is not a multiple of 6, so the length is rounded down to
  // 2147479548, a whole number of frames.
  EXPECT_EQ(r.out.substr(data + 4, 4), le32(0x7FFFF000 / 6 * 6));
  std::string piped = dir.file("piped.wav"), back = dir.file("back.wav");
  write_file(piped, r.out);
  r = run_tul({"-D", piped, "-b", "16", back});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Premature EOF"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(back).substr(44), pcm16(v));
}

// An input whose header announces far more audio than it holds (and more than a .wav header
// can) draws warnings about that input only: the output's own header holds the true sizes.
TEST(WavCli, AnInputsWrongHeaderIsNotBlamedOnTheOutput) {
  TempDir dir;
  const std::vector<int16_t> v = sweep(200, 2, 8000);
  const std::string in = dir.file("liar.wav"), out = dir.file("out.wav");
  write_file(in, riff(chunk("fmt ", fmt16(1, 2, 8000, 4, 16))) + "data" + le32(0xFFFFFFF0u) + pcm16(v));
  RunResult r = run_tul({in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("placeholders"), std::string::npos) << r.err;
  // Messages are expected to quote the file they concern, so the output's quoted name must not
  // turn up.
  EXPECT_EQ(r.err.find("`" + out + "'"), std::string::npos) << r.err;
  Audio a;
  ASSERT_TRUE(read_with_sndfile(out, a));
  EXPECT_EQ(a.samples.size(), v.size());
  // A 16-bit sample sits in the upper half of the 32-bit value, hence the factor of 65536.
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(a.samples[i], v[i] * 65536) << i;
}

TEST(WavCli, TrimAfterASeekEqualsAFullDecode) {
  TempDir dir;
  std::string src = dir.file("src.wav");
  write_file(src, canonical(sweep(8000 * 3, 1, 8000), 1, 8000));
  for (const char *enc : {"signed-integer", "ima-adpcm", "gsm-full-rate"}) {
    std::string f = dir.file(std::string(enc) + ".wav"), full = dir.file("full.wav"), cut = dir.file("cut.wav");
    RunResult r = run_tul({src, "-e", enc, f});
    ASSERT_EQ(r.status, 0) << enc << r.err;
    // The reference is decoded from the same encoded file, so coding loss is the same on both
    // sides of the comparison.
    r = run_tul({f, "-e", "signed-integer", "-b", "16", full});
    ASSERT_EQ(r.status, 0) << r.err;
    // One sample, 12345 samples and half a second (4000 samples). None is a multiple of the 505
    // samples in an IMA block or the 320 in a GSM one, so each start lies inside a block: 12345 =
    // 24 * 505 + 225.
    for (const char *start : {"1s", "12345s", "0.5"}) {
      r = run_tul({f, "-e", "signed-integer", "-b", "16", cut, "trim", start});
      ASSERT_EQ(r.status, 0) << r.err;
      Audio a = read_audio(full), c = read_audio(cut);
      size_t skip = std::string(start) == "1s" ? 1 : std::string(start) == "0.5" ? 4000 : 12345;
      ASSERT_EQ(c.samples.size() + skip, a.samples.size()) << enc << " " << start;
      EXPECT_TRUE(std::equal(c.samples.begin(), c.samples.end(), a.samples.begin() + (long)skip))
          << enc << " " << start;
    }
  }
}

TEST(WavCli, TruncatedAndCraftedFiles) {
  TempDir dir;
  std::string src = dir.file("src.wav"), ima = dir.file("ima.wav"), cut = dir.file("cut.wav"),
              out = dir.file("out.wav");
  write_file(src, canonical(sweep(2 * 505, 1, 8000), 1, 8000));
  ASSERT_EQ(run_tul({src, "-e", "ima-adpcm", ima}).status, 0);
  std::string b = read_file(ima);
  // Three bytes into the second block: the first block's samples are kept.
  write_file(cut, b.substr(0, b.size() - 256 + 3));
  RunResult r = run_tul({cut, "-b", "16", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Premature EOF on .wav input file"), std::string::npos) << r.err;
  EXPECT_EQ(read_audio(out).samples.size(), 505u);

  // Each crafted header is paired with text the error must contain. In the second, 16000 channels
  // need 64000 bytes for IMA block headers alone, leaving 1535 of the 65535, yet it claims 65529
  // samples per block.
  struct Case {
    std::string file, reason;
  } cases[] = {
      {riff(chunk("fmt ", fmt16(0x55, 1, 8000, 1, 0) + le16(0)) + chunk("data", "xx")),
       "WAV file encoding `MP3' is not supported"},
      {riff(chunk("fmt ", fmt16(0x11, 16000, 8000, 65535, 4) + le16(2) + le16(65529)) + chunk("data", "xx")),
       "incompatible with blockAlign(65535)"},
      {riff(chunk("fmt ", fmt16(1, 0, 8000, 2, 16)) + chunk("data", "xx")), "zero channels"},
  };
  for (const Case &c : cases) {
    std::string bad = dir.file("bad.wav");
    write_file(bad, c.file);
    r = run_tul({bad, out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
  }
}

}  // namespace
