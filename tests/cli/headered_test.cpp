// The small headered and text formats (sndr, sndt, sph, sf, htk, wve, cdr, avr, dat) and the
// types served through libsndfile: header bytes laid out as each format defines them, files
// written by sndfile-convert read back with exactly their samples, libsndfile reading back
// what we write, and the refusals of damaged headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"

#include <sndfile.h>

using namespace tultest;

namespace {

// n mono 16-bit samples, a deterministic pattern that uses the whole range.
Audio pattern16(size_t frames, int channels, int rate) {
  // The returned samples are interleaved, frames * channels of them, and the same arguments give
  // the same sequence, so a test can call this again or compare with a kept copy.
  Audio a;
  a.rate = rate;
  a.channels = channels;
  uint32_t seed = 11;
  for (size_t i = 0; i < frames * (size_t)channels; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence does not depend on the
    // platform. The first step from seed 11 gives 1032213998.
    seed = seed * 1664525u + 1013904223u;
    // The 16-bit value sits in the upper half of a 32-bit sample and the lower half is zero, so
    // 16-bit storage loses nothing and the tests can compare 32-bit samples for equality. The
    // first sample is 1032192000, which is 15750 * 65536.
    a.samples.push_back((int32_t)(seed & 0xFFFF0000u));
  }
  return a;
}

// The braces build a string of exactly two bytes, so zero bytes are kept. Bits above the low 16
// are dropped. For example, 11025 is 0x2B11 and gives the bytes 11 2B.
std::string le16(unsigned v) { return {(char)(v & 0xFF), (char)(v >> 8 & 0xFF)}; }
std::string be16(unsigned v) { return {(char)(v >> 8 & 0xFF), (char)(v & 0xFF)}; }
// The 32-bit helpers join two 16-bit halves: the low half first here, the high half first in be32.
// be32(625) gives 00 00 02 71.
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// Writes `frames` frames of 16-bit raw input through tul into `out`, with extra arguments
// before the output name; returns the output bytes.
std::string write_through(const TempDir &dir, const std::string &out, int rate, int channels,
                          size_t frames, const std::vector<std::string> &out_args,
                          RunResult *result = nullptr) {
  // Each call overwrites the same in.raw, so a directory can serve many calls one after another,
  // as long as each has its own output name.
  const std::string in = dir.file("in.raw");
  write_file(in, std::string(frames * channels * 2, '\x11'));
  // The raw input has no header, so its rate, channels and type must stand before its name. The
  // options after the name belong to the output, and the comment "hi" shows up in the sndt and sf
  // headers checked below.
  std::vector<std::string> args = {"-r", std::to_string(rate), "-c", std::to_string(channels),
                                   "-t", "s2", in, "--comment", "hi"};
  args.insert(args.end(), out_args.begin(), out_args.end());
  args.push_back(out);
  RunResult r = run_tul(args);
  // The result is handed over before the status check. That check does not stop the test either,
  // so on a failed run the caller still gets the messages and whatever bytes the file has.
  if (result) *result = r;
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(out);
}

TEST(HeaderedLayout, HeadersAreLaidOutAsDefined) {
  // One directory serves all the formats here. Most checks compare only a prefix of the file;
  // those that also matter for the data check the total size.
  TempDir dir;
  // sndr: 0, rate, 10, 4, then unsigned 8-bit samples.
  EXPECT_EQ(write_through(dir, dir.file("a.sndr"), 11025, 1, 3, {}).substr(0, 8),
            le16(0) + le16(11025) + le16(10) + le16(4));

  // sndt: identifier, count twice, rate, 10, 4 and the comment in 96 bytes.
  std::string sndt = "SOUND\x1A" + le16(0) + le32(3) + le32(0) + le32(3) + le16(11025) +
                     le16(0) + le16(10) + le16(4) + "hi" + std::string(94, '\0');
  // The 124 bytes are 6 of identifier, 2 zeros, three 4-byte fields, four 2-byte fields and 96 of
  // comment. The rate therefore lies at offset 20.
  EXPECT_EQ(write_through(dir, dir.file("a.sndt"), 11025, 1, 3, {}).substr(0, 124), sndt);

  // wve: identifier, count, ten fixed bytes.
  std::string wve = std::string("ALawSoundFile**\0\x0F\x10", 18) + be32(3) +
                    std::string("\0\0\0\x01\0\0\0\0\0\0", 10);
  // The identifier string is built with an explicit length of 18 because it contains a zero byte:
  // without the length it would end after 15 characters. With the 4-byte count and the ten fixed
  // bytes the header is 32 bytes.
  EXPECT_EQ(write_through(dir, dir.file("a.wve"), 8000, 1, 3, {}).substr(0, 32), wve);

  // htk: count, period in 100 ns, bytes per sample, kind 0; big-endian.
  EXPECT_EQ(write_through(dir, dir.file("a.htk"), 16000, 1, 3, {}).substr(0, 12),
            be32(3) + be32(625) + be16(2) + be16(0));

  // sph: the text lines, zero-padded to 1024 bytes, then the big-endian samples asked for.
  std::string sph = write_through(dir, dir.file("a.sph"), 16000, 2, 3, {"-B"});
  // sample_count is 3 although six samples are stored: it counts per channel. The byte format "10"
  // goes with the -B passed above, which asks for big-endian samples.
  std::string text =
      "NIST_1A\n   1024\nsample_count -i 3\nsample_n_bytes -i 2\nchannel_count -i 2\n"
      "sample_byte_format -s2 10\nsample_rate -i 16000\nsample_coding -s3 pcm\nend_head\n";
  // Three stereo frames of 2-byte samples make the 12 bytes after the header. This has to hold
  // before the padding is compared, so it ends the test when it fails.
  ASSERT_EQ(sph.size(), 1024u + 12);
  EXPECT_EQ(sph.substr(0, 1024), text + std::string(1024 - text.size(), '\0'));

  // sf: VAX magic for little-endian output, rate as a float, channels, code 2, a comment
  // block, zeros to 1024.
  std::string sf = write_through(dir, dir.file("a.sf"), 8000, 1, 3, {});
  // The header stores the rate as the bit pattern of a float, so memcpy takes the bits without
  // converting the value. 8000 becomes 0x45FA0000, not the integer 8000.
  float rate = 8000;
  uint32_t rate_bits;
  memcpy(&rate_bits, &rate, 4);
  // The comment block announces 4 bytes, but only "hi" and its terminating zero are spelled out
  // here. The fourth byte comes from the zeros that fill the header up to 1024.
  std::string sf_head = std::string("\x64\xA3\x01\x00", 4) + le32(rate_bits) + le32(1) + le32(2) +
                        le16(2) + le16(4) + std::string("hi\0", 3);
  ASSERT_EQ(sf.size(), 1024u + 6);
  EXPECT_EQ(sf.substr(0, 1024), sf_head + std::string(1024 - sf_head.size(), '\0'));

  // avr: 128 bytes, frame count in the length and loop-end fields once known.
  std::string avr = write_through(dir, dir.file("a.avr"), 22050, 2, 3, {});
  // The fields before the rate take 22 bytes, so the rate lies at offset 22 and the count at 26.
  // Both counts are 3 for three stereo frames, so they count frames and not samples. The 90 zeros
  // complete the 128 bytes.
  std::string avr_head = "2BIT" + std::string(8, '\0') + be16(0xFFFF) + be16(16) +
                         be16(0xFFFF) + be16(0xFFFF) + be16(0xFFFF) + be32(22050) + be32(3) +
                         be32(0) + be32(3) + std::string(90, '\0');
  EXPECT_EQ(avr.substr(0, 128), avr_head);

  // cdr: 1000 stereo frames become two whole sectors of 588 frames.
  EXPECT_EQ(write_through(dir, dir.file("a.cdr"), 44100, 2, 1000, {}).size(), 1176u * 4);
}

TEST(HeaderedLayout, EmptyOutputsAnnounceNoSamples) {
  TempDir dir;
  // One second at 8000 Hz gives the input a known, non-zero length. A writer that copied that
  // length into its header would fail the checks below.
  const std::string in = dir.file("in.wav");
  ASSERT_EQ(run_tul({"-n", "-r", "8000", "-c", "1", "-b", "16", in, "synth", "1", "sine", "300"})
                .status,
            0);
  // The input announces 8000 samples; trim leaves none.
  struct {
    // offset is where the count field begins in each format. The sndt row covers its two counts
    // and the field between them, which is zero in any case.
    const char *name;
    size_t offset;
    std::string bytes;
  } cases[] = {{"e.sndt", 8, le32(0) + le32(0) + le32(0)},
               {"e.wve", 18, be32(0)},
               {"e.htk", 0, be32(0)}};
  for (const auto &c : cases) {
    const std::string out = dir.file(c.name);
    RunResult r = run_tul({in, out, "trim", "0", "0s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out).substr(c.offset, c.bytes.size()), c.bytes) << c.name;
  }
  // Sphere output differs from the others: with no samples the sample_count line is left out
  // altogether instead of being written as 0.
  RunResult r = run_tul({in, dir.file("e.sph"), "trim", "0", "0s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("e.sph")).find("sample_count"), std::string::npos);
}

TEST(HeaderedLayout, WarningsOnWriting) {
  TempDir dir;
  RunResult r;
  // The header holds the period in units of 100 ns, and 10000000 / 44100 is 226.757370, which is
  // no whole number. The run still succeeds, with a warning; at 16000 Hz the period is exactly
  // 625.
  write_through(dir, dir.file("a.htk"), 44100, 1, 3, {}, &r);
  EXPECT_NE(r.err.find("rounding sample period 226.757370 (x 100ns) to nearest integer"),
            std::string::npos)
      << r.err;
  // Both sides are given 8000.4 Hz, so no rate conversion stands in between and the fraction is
  // lost only in the whole-number rate field. That is a warning, not a failure.
  for (const char *name : {"a.sndr", "b.sndt"}) {
    r = run_tul({"-r", "8000.4", "-n", "-r", "8000.4", dir.file(name), "trim", "0", "3s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("writing 8000 Hz for 8000.4 Hz"), std::string::npos) << r.err;
  }
  // The AVR header carries the frame count, which is known only after the data, so the writer
  // needs an output it can go back in. Only a non-zero status is required here, not a particular
  // one.
  RunResult pipe = run_tul({"-n", "-r", "8000", "-c", "1", "-t", "avr", "-", "synth", "0.1", "sine"});
  EXPECT_NE(pipe.status, 0);
  EXPECT_NE(pipe.err.find("AVR: file is not seekable"), std::string::npos) << pipe.err;
}

// Round trips through our own reader for the types libsndfile does not read.
TEST(HeaderedRoundTrip, OwnTypesReadBackExactly) {
  TempDir dir;
  // 8000 Hz suits every type in the list: as an HTK period it is exactly 1250, so the rate comes
  // back unrounded.
  const Audio src = pattern16(1000, 1, 8000);
  const std::string wav = dir.file("src.wav");
  ASSERT_TRUE(write_with_sndfile(wav, src, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  for (const char *type : {"sndr", "sndt", "sph", "sf", "htk", "avr"}) {
    const std::string out = dir.file(std::string("x.") + type);
    // strcmp returns 0 on a match, so the product of the two tests is true only when the type is
    // neither sndr nor sndt. Those two are written with 8 bits, the rest with 16.
    RunResult w = run_tul({"-D", wav, "-b", strcmp(type, "sndr") && strcmp(type, "sndt") ? "16" : "8",
                           out});
    ASSERT_EQ(w.status, 0) << type << w.err;
    RunResult back = run_tul({"-D", out, "-r", "8000", "-c", "1", "-b", "16", dir.file("back.wav")});
    ASSERT_EQ(back.status, 0) << type << back.err;
    Audio got;
    ASSERT_TRUE(read_with_sndfile(dir.file("back.wav"), got));
    std::vector<int32_t> want = src.samples;
    // The expected value is worked out in 64 bits so that adding the half step cannot overflow.
    // 0x3D860000 becomes 0x3E000000, while 0x7FFF0000 would round up to 0x80000000 and is held at
    // 0x7F000000.
    if (!strcmp(type, "sndr") || !strcmp(type, "sndt"))
      for (auto &s : want)  // to 8 bits: round to nearest, the top clipped
        s = (int32_t)std::min<int64_t>(((int64_t)s + 0x800000) >> 24 << 24, 0x7F000000);
    // The sizes are compared separately because the next check reports only the type on a
    // mismatch, not the two vectors. A wrong length thus shows up with its numbers.
    EXPECT_EQ(got.samples.size(), want.size()) << type;
    EXPECT_TRUE(got.samples == want) << type;
  }
}

// One row of the two libsndfile tests below. ext is also the extension of the file, from which
// both programs pick the format; channels and rate shape the generated source.
struct ConvertCase {
  const char *ext;
  int channels;
  int rate;
};

// Files written by sndfile-convert read back with exactly the samples libsndfile reads.
TEST(HeaderedSndfile, FilesFromSndfileConvertReadExactly) {
  // The skip leaves the whole test at once, so nothing below runs without the converter.
  if (!have_program("sndfile-convert")) GTEST_SKIP() << "sndfile-convert (sndfile-programs) is missing";
  TempDir dir;
  const ConvertCase cases[] = {
      {"sf", 2, 22050},  {"ircam", 1, 8000}, {"nist", 2, 16000}, {"avr", 2, 22050},
      {"htk", 1, 16000}, {"wve", 1, 8000},   {"caf", 2, 44100},  {"w64", 2, 44100},
      {"mat4", 2, 8000}, {"mat5", 1, 8000},  {"paf", 2, 8000},   {"xi", 1, 44100},
      {"pvf", 1, 8000},  {"sd2", 2, 44100},
  };
  for (const auto &c : cases) {
    const Audio src = pattern16(3000, c.channels, c.rate);
    const std::string wav = dir.file("src.wav"), file = dir.file(std::string("x.") + c.ext);
    ASSERT_TRUE(write_with_sndfile(wav, src, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    std::vector<std::string> argv = {"sndfile-convert", wav, file};
    // The option has to follow the program name and precede the file names, hence the insertion at
    // position 1. libsndfile stores this container as A-law only.
    if (!strcmp(c.ext, "wve")) argv.insert(argv.begin() + 1, "-alaw");
    RunResult conv = run_program(argv);
    ASSERT_EQ(conv.status, 0) << c.ext << conv.err << conv.out;
    Audio theirs;
    // The reference is what libsndfile decodes from the converted file, not the source pattern.
    // Lossy encodings such as A-law can then still be compared for exact equality.
    ASSERT_TRUE(read_with_sndfile(file, theirs)) << c.ext;
    // Ours, as 32-bit signed raw.
    RunResult ours = run_tul({file, "-t", "s4", "-L", "-"});
    ASSERT_EQ(ours.status, 0) << c.ext << ours.err;
    std::vector<int32_t> got(ours.out.size() / 4);
    memcpy(got.data(), ours.out.data(), got.size() * 4);
    EXPECT_EQ(got.size(), theirs.samples.size()) << c.ext;
    EXPECT_TRUE(got == theirs.samples) << c.ext;
  }
}

// libsndfile reads back what we write, with the same samples.
TEST(HeaderedSndfile, LibsndfileReadsWhatWeWrite) {
  TempDir dir;
  const ConvertCase cases[] = {
      {"sph", 2, 16000}, {"sf", 2, 22050},   {"htk", 1, 16000},  {"wve", 1, 8000},
      {"avr", 2, 22050}, {"caf", 2, 44100},  {"w64", 2, 44100},  {"mat4", 2, 8000},
      {"mat5", 1, 8000}, {"paf", 2, 8000},   {"fap", 1, 8000},   {"xi", 1, 44100},
      {"pvf", 1, 8000},  {"sd2", 2, 44100},
  };
  for (const auto &c : cases) {
    const Audio src = pattern16(3000, c.channels, c.rate);
    const std::string wav = dir.file("src.wav"), file = dir.file(std::string("y.") + c.ext);
    ASSERT_TRUE(write_with_sndfile(wav, src, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // No type or encoding is given, so the extension decides the container and the writer settles
    // the encoding for a 16-bit source.
    RunResult w = run_tul({"-D", wav, file});
    ASSERT_EQ(w.status, 0) << c.ext << w.err;
    Audio back;
    ASSERT_TRUE(read_with_sndfile(file, back)) << c.ext;
    EXPECT_EQ(back.channels, c.channels) << c.ext;
    // Values cannot match after A-law, so this type leaves the loop body before the exact
    // comparison.
    if (strcmp(c.ext, "wve") == 0) {  // A-law keeps 13 bits: compare the length only
      EXPECT_EQ(back.samples.size(), src.samples.size());
      continue;
    }
    EXPECT_TRUE(back.samples == src.samples) << c.ext;
  }
}

TEST(HeaderedSndfile, TrimSeeksToTheExactFrame) {
  TempDir dir;
  // Three seconds of a varying pattern: a start that is off by a frame would shift the samples and
  // fail the comparison.
  const Audio src = pattern16(3 * 8000, 2, 8000);
  const std::string wav = dir.file("src.wav"), caf = dir.file("x.caf");
  ASSERT_TRUE(write_with_sndfile(caf, src, SF_FORMAT_CAF | SF_FORMAT_PCM_16));
  RunResult r = run_tul({caf, wav, "trim", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio got;
  ASSERT_TRUE(read_with_sndfile(wav, got));
  // Samples are interleaved, so skipping one second means skipping 8000 frames of 2 samples. Of
  // 48000 samples the last 32000 must remain.
  EXPECT_TRUE(got.samples == std::vector<int32_t>(src.samples.begin() + 2 * 8000, src.samples.end()));
}

// Float data hold full scale as 1.0, in what we write and in what we read.
TEST(HeaderedSndfile, DoublesAreScaledBothWays) {
  TempDir dir;
  const Audio src = pattern16(2000, 1, 8000);
  const std::string wav = dir.file("src.wav");
  ASSERT_TRUE(write_with_sndfile(wav, src, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // Both widths can be checked for equality: a 16-bit value divided by a power of two fits a
  // float's 24-bit significand exactly. The first sample, 15750 / 32768, is 0.48065185546875 in
  // either.
  for (const char *bits : {"32", "64"}) {
    SCOPED_TRACE(bits);
    const std::string caf = dir.file(std::string("d") + bits + ".caf");
    RunResult w = run_tul({"-D", wav, "-e", "floating-point", "-b", bits, caf});
    ASSERT_EQ(w.status, 0) << w.err;
    const SndfileDecode back = decode_with_sndfile(caf);
    ASSERT_TRUE(back.ok);
    // The mask strips the container and leaves the sample encoding. The first character is enough
    // to tell "32" from "64".
    EXPECT_EQ(back.format & SF_FORMAT_SUBMASK, bits[0] == '3' ? SF_FORMAT_FLOAT : SF_FORMAT_DOUBLE);
    // A length mismatch must end the test here, as the loop below indexes both vectors by the
    // source's size.
    ASSERT_EQ(back.f64.size(), src.samples.size());
    for (size_t i = 0; i < src.samples.size(); ++i)
      ASSERT_EQ(back.f64[i], src.samples[i] / 2147483648.0) << "sample " << i;
    RunResult r = run_tul({"-D", caf, "-b", "16", dir.file("back.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    Audio again;
    ASSERT_TRUE(read_with_sndfile(dir.file("back.wav"), again));
    EXPECT_TRUE(again.samples == src.samples);
  }
  // Doubles another program wrote at full scale 1.0 read at their level.
  std::vector<double> values;
  for (int32_t v : src.samples) values.push_back(v / 2147483648.0);
  // For writing, sf_open takes the rate, channels and format from this struct; the remaining
  // fields start at zero.
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_W64 | SF_FORMAT_DOUBLE;
  const std::string w64 = dir.file("theirs.w64");
  SNDFILE *sf = sf_open(w64.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(sf);
  // This call counts single values, not frames. With one channel the two are the same.
  ASSERT_EQ(sf_write_double(sf, values.data(), (sf_count_t)values.size()), (sf_count_t)values.size());
  // Closing completes the file on disk, so it has to come before tul reads it.
  sf_close(sf);
  RunResult r = run_tul({"-D", w64, "-b", "16", dir.file("theirs.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio theirs;
  ASSERT_TRUE(read_with_sndfile(dir.file("theirs.wav"), theirs));
  EXPECT_TRUE(theirs.samples == src.samples);
}

// Fasttracker 2 instruments hold no rate: the library writes 44100 Hz, and says so.
TEST(HeaderedSndfile, XiIsWrittenAt44100) {
  TempDir dir;
  const std::string xi = dir.file("x.xi");
  RunResult r = run_tul({"-n", "-r", "8000", "-c", "1", xi, "synth", "0.01", "sine"});
  // The change of rate is reported as a warning, and the run still counts as a success.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("can't encode at 8000Hz; using 44100Hz"), std::string::npos) << r.err;
  const SndfileDecode back = decode_with_sndfile(xi);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.rate, 44100);
}

TEST(HeaderedSndfile, ContainerByNameOrExtensionAndReadEncodings) {
  TempDir dir;
  const Audio src = pattern16(800, 1, 8000);
  const std::string wav = dir.file("src.wav");
  ASSERT_TRUE(write_with_sndfile(wav, src, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // The extension in capitals picks W64; the sub-format follows the stream's encoding.
  const std::string w64 = dir.file("OUT.W64");
  // With the type given as sndfile, the library does the writing and the file name alone is left
  // to choose the container.
  ASSERT_EQ(run_tul({"-D", wav, "-t", "sndfile", w64}).status, 0);
  Audio back;
  ASSERT_TRUE(read_with_sndfile(w64, back));
  // Both parts of the format are checked together: the container from the name and 16-bit PCM from
  // the source.
  EXPECT_EQ(back.format, SF_FORMAT_W64 | SF_FORMAT_PCM_16);

  // An IMA ADPCM WAV read through the library keeps its encoding.
  const std::string ima = dir.file("ima.wav");
  ASSERT_TRUE(write_with_sndfile(ima, pattern16(2000, 1, 8000), SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM));
  // The encoding is reported among the messages on standard error at -V3, and -n as output means
  // that nothing has to be written.
  RunResult info = run_tul({"-V3", "-t", "sndfile", ima, "-n"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.err.find("4-bit IMA ADPCM"), std::string::npos) << info.err;

  // A headerless file with no rate is read at 8000 Hz after a warning.
  const std::string raw = dir.file("x.raw");
  write_file(raw, std::string(400, '\x10'));
  // Channels, encoding and width are given, and only the rate is left out, so the fallback
  // concerns the rate alone.
  RunResult r = run_tul({"-t", "sndfile", "-c", "1", "-e", "signed", "-b", "16", raw, "-n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("sample rate not specified; trying 8kHz"), std::string::npos) << r.err;
}

TEST(HeaderedSndfile, PipedOutputOfAContainerIsRefused) {
  RunResult r = run_tul({"-n", "-r", "8000", "-c", "1", "-t", "caf", "-", "synth", "0.1", "sine"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("only to a seekable file"), std::string::npos) << r.err;
  // The refusal has to come before any header or sample bytes reach the pipe, where they could not
  // be taken back.
  EXPECT_TRUE(r.out.empty());
}

TEST(HeaderedDat, ValuesClipsAndManyChannels) {
  TempDir dir;
  const std::string dat = dir.file("v.dat");
  // The first column is the time and yields no sample: three lines of two channels give six
  // values. The input also mixes line endings and has a comment between data lines, neither of
  // which may disturb the reading.
  write_file(dat, "; Sample Rate 8000\n; Channels 2\n 0 0.5 -0.5\n 0.000125 1.0 1.1\r\n"
                  "; a comment\n 0.00025 -1 -1.5\n");
  RunResult r = run_tul({dat, "-t", "s4", "-L", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int32_t> got(r.out.size() / 4);
  memcpy(got.data(), r.out.data(), got.size() * 4);
  // 0.5 becomes 2^30. 1.0 would be 2^31, one more than a sample can hold, and gives the maximum.
  // The minimum is written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(got, (std::vector<int32_t>{1073741824, -1073741824, 2147483647, 2147483647,
                                       -2147483647 - 1, -2147483647 - 1}));
  // Only 1.1 and -1.5 count as clipped. Exactly 1.0 also lands on the maximum, but it is full
  // scale and is not counted.
  EXPECT_NE(r.err.find("input clipped 2 samples"), std::string::npos) << r.err;

  // 16 channels: lines longer than 255 characters written and read back.
  const Audio src = pattern16(500, 16, 8000);
  const std::string wav = dir.file("src.wav"), many = dir.file("m.dat");
  ASSERT_TRUE(write_with_sndfile(wav, src, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  ASSERT_EQ(run_tul({"-D", wav, many}).status, 0);
  const std::string text = read_file(many);
  // "Channels 16" is 11 characters long, so a search starting 12 characters on is already past the
  // start of that line's \r\n and finds the end of the line after it.
  EXPECT_GT(text.find("\r\n", text.find("Channels")+12) - text.find("Channels"), 255u);
  RunResult back = run_tul({"-D", many, "-b", "16", dir.file("back.wav")});
  ASSERT_EQ(back.status, 0) << back.err;
  Audio got16;
  ASSERT_TRUE(read_with_sndfile(dir.file("back.wav"), got16));
  EXPECT_TRUE(got16.samples == src.samples);
}

TEST(HeaderedReaders, DamagedHeadersAreRefused) {
  TempDir dir;
  const std::string zeros(64, '\0');
  // end_head comes only after more than 2000 bytes, well past the 1024 the header announces for
  // itself.
  std::string sph_long = "NIST_1A\n   1024\n" + std::string(2000, 'x') + "\nend_head\n";
  // The comment block starts 20 bytes in and claims 2000 bytes, which would take it beyond the
  // 1024-byte header. The file itself is only 1120 bytes long.
  std::string sf_past = std::string("\x64\xA3\x01\x00", 4) + std::string(4, '\0') + le32(1) +
                        le32(2) + le16(2) + le16(2000) + std::string(1100, '\0');
  // message is a part of the expected error text, so each row pins down the reason for the refusal
  // and not just the failure. The extension in name selects the reader.
  const struct {
    const char *name;
    std::string bytes;
    const char *message;
  } cases[] = {
      {"a.htk", be32(10) + be32(0) + be16(2) + be16(0) + zeros, "sample period of 0"},
      {"b.htk", be32(10) + be32(625) + be16(2) + be16(6) + zeros,
       "unsupported HTK type `Mel-frequency cepstral' (06)"},
      {"c.sph", sph_long + std::string(64, '\0'), "Error reading Sphere header"},
      {"d.sph", "NIST_1A\n  99999\nend_head\n", "Error reading Sphere header"},
      {"e.sph", "NIST_1A\n   1024\nsample_coding -s4 zzz\nend_head\n" + std::string(1024, '\0'),
       "sph: unsupported coding `zzz'"},
      {"f.sf", sf_past, "runs past the header"},
      {"g.sf", std::string("\x64\xA3\x01\x00", 4) + std::string(4, '\0') + le32(1) + le32(77) +
                   std::string(1100, '\0'),
       "sf: unsupported encoding 0x4d)"},
      {"h.sndr", le16(1) + zeros, "invalid Sounder header"},
      {"i.sndt", "SOUNDX" + zeros + zeros, "soundtool: can't find SoundTool identifier"},
      {"j.wve", "ALawSoundFileXX" + zeros, "wve: can't find Psion identifier"},
      {"k.avr", "2BIT" + std::string(10, '\0') + be16(12) + std::string(200, '\0'),
       "AVR: unsupported sample resolution"},
  };
  for (const auto &c : cases) {
    const std::string path = dir.file(c.name);
    write_file(path, c.bytes);
    RunResult r = run_tul({path, "-n"});
    // These checks do not stop the loop, so a single run reports on each damaged file, labelled by
    // its name.
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(HeaderedReaders, SfMagicGivesTheByteOrder) {
  TempDir dir;
  // As in the layout test, the rate goes into the header as the bits of a float, not as an
  // integer.
  float rate = 8000;
  uint32_t bits;
  memcpy(&bits, &rate, 4);
  // "little-endian Sun": little-endian header fields and samples.
  std::string head = std::string("\x00\x02\xA3\x64", 4) + le32(bits) + le32(1) + le32(2);
  // The samples begin at byte 1024, so the head is filled up to there before they are appended.
  head += std::string(1024 - head.size(), '\0');
  const std::string path = dir.file("sun.sf");
  // Both values change when their bytes are swapped (0x1234 would become 0x3412), so reading in
  // the wrong order cannot pass unnoticed.
  write_file(path, head + le16(0x1234) + le16(0xFFFE));
  // The identifier is named only in the verbose messages, hence -V3. They go to standard error and
  // leave the samples on standard output untouched.
  RunResult r = run_tul({"-V3", path, "-t", "s2", "-L", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("found little-endian Sun identifier"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, le16(0x1234) + le16(0xFFFE));
}

}  // namespace
