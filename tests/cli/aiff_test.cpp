// AIFF, AIFF-C, 8SVX and MAUD through the executable: files sndfile-convert wrote read back
// with libsndfile's samples, loops and markers survive a copy (as sndfile-info sees them),
// the COMT time stamp under -R, pipes in both directions, and crafted headers.
#include <gtest/gtest.h>

#include "sndfile_oracle.h"

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "iff.h"

using namespace tultest;

namespace {

// Full 32-bit values, so that every size has all its bits to keep.
std::vector<int32_t> signal32(size_t frames, unsigned channels) {
  // Samples are interleaved: entry i belongs to frame i / channels and channel i % channels.
  std::vector<int32_t> v(frames * channels);
  uint32_t x = 987654321;
  for (size_t i = 0; i < v.size(); i++) {
    // The fixed seed and the unsigned 32-bit wraparound give the same sequence on every run. Only
    // its top byte is used below, as noise of 0 to 255 that keeps the low bits busy.
    x = x * 1664525u + 1013904223u;
    const double t = (double)(i / channels) / 44100;
    // The channel number is added to the phase in radians, so swapped or duplicated channels would
    // show up. The peak, 1.5e9 plus 255, stays below 2147483647, so the sum cannot overflow.
    v[i] = (int32_t)std::lround(1.5e9 * std::sin(2 * M_PI * 440 * t + (double)(i % channels))) + (int32_t)(x >> 24);
  }
  return v;
}

// A WAV file of signal32 written by libsndfile; its samples.
std::vector<int32_t> make_wav(const std::string &path, int rate, int channels, size_t frames, int format) {
  // The result holds the full 32-bit values even when `format` stores fewer bits; a caller
  // comparing with 16-bit data has to narrow them itself, as PipesBothWays does with s >> 16.
  Audio a;
  a.rate = rate;
  a.channels = channels;
  a.samples = signal32(frames, (unsigned)channels);
  EXPECT_TRUE(write_with_sndfile(path, a, SF_FORMAT_WAV | format));
  return a.samples;
}

std::vector<double> sf_doubles(const std::string &path) {
  // libsndfile wants the format field to be zero when opening for reading, hence the zeroed
  // struct.
  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  if (!sf) return {};
  std::vector<double> v((size_t)(info.frames * info.channels));
  // sf_read_double counts single values, not frames, and the vector shrinks to what was really
  // read, so a short file shows up as a size mismatch in the caller.
  v.resize((size_t)sf_read_double(sf, v.data(), (sf_count_t)v.size()));
  sf_close(sf);
  return v;
}

// Our reading of `path`, as doubles (full scale 1) through a headerless 64-bit float file.
std::vector<double> our_doubles(const TempDir &dir, const std::string &path) {
  // Every call with the same directory uses this one name, so the samples are loaded before
  // returning and no caller may rely on the file afterwards.
  const std::string out = dir.file("ours.f64");
  RunResult r = run_tul({path, "-t", "f64", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return read_samples<double>(out);
}

TEST(AiffCli, FilesSndfileConvertWroteReadBackWithItsSamples) {
  if (!have_program("sndfile-convert")) GTEST_SKIP() << "sndfile-convert (package sndfile-programs) is missing";
  TempDir dir;
  const std::string src = dir.file("src.wav"), mono = dir.file("mono.wav");
  make_wav(src, 44100, 2, 3001, SF_FORMAT_PCM_32);
  make_wav(mono, 44100, 1, 3001, SF_FORMAT_PCM_32);
  struct Case {
    // `input` is a key, not a path: "src" selects the stereo file, anything else the mono one. The
    // sample encoding must be the last option, because the rounding below looks at options.back().
    const char *name, *input;
    std::vector<std::string> options;
  } cases[] = {
      {"s8.aiff", "src", {"-pcms8"}},      {"16.aiff", "src", {"-pcm16"}},
      {"24.aiff", "src", {"-pcm24"}},      {"32.aiff", "src", {"-pcm32"}},
      {"f32.aiff", "src", {"-float32"}},   {"f64.aiff", "src", {"-float64"}},
      {"16.aifc", "src", {"-pcm16"}},      {"24.aifc", "src", {"-pcm24"}},
      {"f32.aifc", "src", {"-float32"}},   {"le16.aifc", "src", {"-endian=little", "-pcm16"}},
      {"s8.svx", "mono", {"-pcms8"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sfname = dir.file(c.name);
    RunResult r = run_program(cat(cat({"sndfile-convert"}, c.options),
                                  {std::string(c.input) == "src" ? src : mono, sfname}));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::vector<double> theirs = sf_doubles(sfname);
    // 3001 frames make 6002 values in stereo and 3001 in mono. Checking this first keeps an
    // unreadable file, which yields an empty vector, from passing as a match.
    ASSERT_EQ(theirs.size(), std::string(c.input) == "src" ? 6002u : 3001u);
    // Floats become 32-bit samples: single precision truncated toward zero, double rounded,
    // +1 clipped to the largest sample.
    for (double &x : theirs) {
      // Scaling by 2^31 is exact in double. A 32-bit float of magnitude 1/256 or more is already a
      // whole number of steps, so truncation only alters quieter values.
      if (c.options.back() == "-float32") x = std::trunc(x * 2147483648.0) / 2147483648.0;
      if (c.options.back() == "-float64") x = std::round(x * 2147483648.0) / 2147483648.0;
      // Only the top needs a limit: -1 is exactly the smallest 32-bit sample, while +1 would be
      // 2147483648, one more than the largest.
      x = std::min(x, 2147483647.0 / 2147483648.0);
    }
    const std::vector<double> ours = our_doubles(dir, sfname);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); i++) ASSERT_EQ(ours[i], theirs[i]) << i;
  }
}

TEST(AiffCli, LibsndfileReadsWhatWeWriteFromTheCommandLine) {
  TempDir dir;
  const std::string src = dir.file("src.wav");
  // 24 bits is the widest integer size that a 32-bit float also holds exactly, so the
  // floating-point output below can be compared without a tolerance.
  make_wav(src, 48000, 2, 2001, SF_FORMAT_PCM_24);
  const std::vector<double> in = sf_doubles(src);
  for (const char *name : {"o.aiff", "o.aif", "o.aifc", "o.aiffc"}) {
    const std::string out = dir.file(name);
    RunResult r = run_tul({src, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sf_doubles(out), in) << name;
  }
  RunResult r = run_tul({src, "-e", "floating-point", dir.file("f.aifc")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sf_doubles(dir.file("f.aifc")), in);
  r = run_tul({src, "-c", "1", dir.file("m.8svx")});
  ASSERT_EQ(r.status, 0) << r.err;
  // libsndfile takes the pad byte after an odd BODY for one more sample.
  std::vector<double> ours = our_doubles(dir, dir.file("m.8svx"));
  // One byte per sample makes the BODY 2001 bytes long, hence the pad. The zero appended next
  // stands for that pad byte, giving the 2002 values expected from libsndfile.
  ASSERT_EQ(ours.size(), 2001u);
  ours.push_back(0);
  EXPECT_EQ(sf_doubles(dir.file("m.8svx")), ours);
}

// Markers and the instrument chunk of a file libsndfile's own tool describes.
TEST(AiffCli, LoopsAndMarkersSurviveACopy) {
  if (!have_program("sndfile-info")) GTEST_SKIP() << "sndfile-info (package sndfile-programs) is missing";
  TempDir dir;
  const std::string in = dir.file("loops.aiff"), out = dir.file("out.aiff");
  std::vector<int16_t> v(1000);
  for (size_t i = 0; i < v.size(); i++) v[i] = (int16_t)(i * 30);
  // Two markers, each an id, a position and a name preceded by its length: 2 + 12 + 10 = 24 bytes.
  // The length bytes are separate characters because "\x03end" would take the e as another hex
  // digit.
  const std::string mark = be16(2) + be16(7) + be32(100) + '\x05' + "start" + be16(9) + be32(500) + '\x03' + "end";
  // The explicit length 6 is needed because the string contains zero bytes. 0x3C, 0x0A and 0x64
  // are the notes 60, 10 and 100 checked below; the first loop has mode 1 and runs from marker 7
  // to marker 9.
  const std::string inst = std::string("\x3C\x00\x0A\x64\x01\x7F", 6) + be16(0) + be16(1) + be16(7) + be16(9) +
                           be16(0) + be16(0) + be16(0);
  write_file(in, form("AIFF", iff_chunk("COMM", comm(1, 1000, 16, extended(8000))) + iff_chunk("MARK", mark) +
                                  iff_chunk("INST", inst) + iff_chunk("SSND", ssnd(pcm16be(v)))));
  RunResult r = run_tul({"-V3", in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Loop 0: start:    100 end:      500 count:      1 type:  forward")) << r.err;
  // 1000 samples of 2 bytes are the last 2000 bytes, so this also requires the sound data to end
  // the output file.
  EXPECT_EQ(read_file(out).substr(read_file(out).size() - 2000), pcm16be(v));
  r = run_program({"sndfile-info", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // Marker ids and names are not expected to survive: 7 and 9 become 1 and 3, and 18 bytes are 2
  // for the count plus 8 per marker, against 24 in the input.
  for (const char *line : {" MARK : 18", "  Count : 2", "   Position : 100", "   Position : 500", " INST : 20",
                           "  Base Note : 60", "  Low  Note : 10", "  High Note : 100", "   mode  : 801 => forward",
                           "   begin : 1", "   end   : 3"})
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
}

TEST(AiffCli, RepeatableRunsStampComtWithThe1904Epoch) {
  TempDir dir;
  const std::string src = dir.file("src.wav"), out = dir.file("out.aiff");
  make_wav(src, 8000, 1, 10, SF_FORMAT_PCM_16);
  RunResult r = run_tul({"-R", src, out});
  ASSERT_EQ(r.status, 0) << r.err;
  // The 26 bytes are count 2, time 4, marker 2, text length 2 and text 16. 2082844800 is the
  // number of seconds from 1904 to 1970, so the stamp stands for Unix time 0.
  const std::string comt = "COMT" + be32(26) + be16(1) + be32(2082844800u) + be16(0) + be16(16) + "Processed by Tul";
  const std::string b = read_file(out);
  // Offset 12 skips "FORM", its size and the form type, so COMT has to be the first chunk.
  EXPECT_TRUE(same_bytes(b.substr(12, comt.size()), comt));
  EXPECT_EQ(b.substr(12 + comt.size(), 26), "COMM" + be32(18) + be16(1) + be32(10) + be16(16) + extended(8000));
}

TEST(AiffCli, PipesBothWays) {
  TempDir dir;
  const std::string src = dir.file("src.wav"), file = dir.file("file.aiff");
  const std::vector<int32_t> samples = make_wav(src, 8000, 2, 1500, SF_FORMAT_PCM_16);
  // The length is known at open: the header written to the pipe is the file's.
  RunResult r = run_tul({"-R", src, "-t", "aiff", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both runs need -R: a time stamp taken from the clock could differ between them and break the
  // byte comparison.
  ASSERT_EQ(run_tul({"-R", src, file}).status, 0);
  EXPECT_TRUE(same_bytes(r.out, read_file(file)));

  // Unknown length: a warning at open, and a close that fails.
  std::vector<int16_t> v16;
  for (int32_t s : samples) v16.push_back((int16_t)(s >> 16));
  // The data header is written by hand so that it can claim 0x7FFFF000 bytes while only 6000
  // follow.
  const std::string piped_wav = riff(chunk("fmt ", fmt16(1, 2, 8000, 4, 16))) + "data" + le32(0x7FFFF000) + pcm16(v16);
  r = run_tul({"-t", "wav", "-", "-t", "aiff", "-"}, piped_wav);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "Length in output AIFF header will be wrong since can't seek to fix it")) << r.err;
  EXPECT_TRUE(contains(r.err, "Non-seekable file.")) << r.err;

  // Reading from a pipe: the chunks after the sound data are reported as lost.
  const std::string tail = iff_chunk("MARK", be16(0)) + iff_chunk("ANNO", "late");
  // The tail is appended after the finished form, whose size field is left as it was. The 6000
  // bytes expected below, 1500 frames of two 16-bit samples, show that none of it is decoded as
  // sound.
  const std::string in = read_file(file) + tail;
  r = run_tul({"-t", "aiff", "-", "-t", "s16", "-"}, in);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 6000u);
  EXPECT_TRUE(contains(r.err, "Ignoring AIFF tail chunk: `MARK', 2 bytes long")) << r.err;
  EXPECT_TRUE(contains(r.err, "You're stripping MIDI/loop info!")) << r.err;
  EXPECT_TRUE(contains(r.err, "Ignoring AIFF tail chunk: `ANNO', 4 bytes long")) << r.err;

  // 8SVX input and MAUD output need files.
  ASSERT_EQ(run_tul({src, dir.file("x.8svx")}).status, 0);
  // The piped bytes are those of a complete 8SVX file just written, so the refusal comes from the
  // pipe and not from the content.
  r = run_tul({"-t", "8svx", "-", dir.file("y.wav")}, read_file(dir.file("x.8svx")));
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "8svx input file must be a file, not a pipe")) << r.err;
  r = run_tul({src, "-t", "maud", "-"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "Output .maud file must be a file, not a pipe")) << r.err;
}

TEST(AiffCli, CraftedHeadersFailClearlyAndLeaveNoOutput) {
  TempDir dir;
  const std::string in = dir.file("bad.aiff"), out = dir.file("out.wav");
  // Where sound data is present, its 4 bytes match the 2 frames of 16 bits declared, so the length
  // is not what fails. In the second case the exponent 0x7FFF with a zero mantissa encodes
  // infinity as the rate.
  struct Case {
    std::string file, reason;
  } cases[] = {
      {form("AIFF", iff_chunk("COMM", comm(1, 2, 16, extended(8000)))), "Missing SSND chunk in AIFF file"},
      {form("AIFF", iff_chunk("COMM", comm(1, 2, 16, "\x7F\xFF" + std::string(8, '\0'))) +
                        iff_chunk("SSND", ssnd(be32(0)))),
       "the sample rate inf, which is not a positive finite number"},
      {form("AIFC", iff_chunk("COMM", comm(1, 2, 16, extended(8000), "ima4", "")) + iff_chunk("SSND", ssnd(be32(0)))),
       "Unsupported AIFC compression type `ima4'"},
  };
  for (const Case &c : cases) {
    write_file(in, c.file);
    RunResult r = run_tul({in, out});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
    EXPECT_FALSE(file_exists(out));
  }
}

}  // namespace
