// The mp3 handler against the reference tools: files from `lame` read with their exact
// duration, ID3 tags as comments, exact seeks and a decode that matches `mpg123`'s sample for
// sample, the encoder's delay and padding removed; files we write decode with `lame --decode`
// and `mpg123` at the right length, bitrate and level, with their tags; the failure paths of
// positioning and of the tag updates at close; MPEG audio recognised by its content.
#define TUL_MODULE "mp3_test"
#include "tul_i.h"

#include "cli.h"
#include "sndfile_oracle.h"
#include "formats_detect.h"
#include "id3.h"
#include "messages.h"
#include "streams.h"
#include "tools.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tultest::read_file;
using tultest::run_program;
using tultest::TempDir;
using tultest::write_file;

class Mp3 : public tultest::ProgramsTest {
 protected:
  Mp3() : ProgramsTest({"lame", "mpg123"}) {}
  void SetUp() override {
    ProgramsTest::SetUp();
    if (IsSkipped()) return;
    tul_get_globals()->verbosity = 6;
  }
  // A 16-bit WAV of music-like test audio (two sines and a little noise) for lame.
  std::string make_wav(const std::string &name, size_t frames, unsigned channels = 2,
                       unsigned rate = 44100, bool square = false) {
    tultest::Audio a;
    a.rate = (int)rate;
    a.channels = (int)channels;
    a.samples.resize(frames * channels);
    uint32_t x = 5;
    for (size_t i = 0; i < frames; ++i)
      for (unsigned c = 0; c < channels; ++c) {
        x = x * 1664525u + 1013904223u;
        double v = 0.35 * std::sin(0.05 * (double)i * (c + 1)) + 0.2 * std::sin(0.0131 * (double)i) +
                   0.02 * ((double)(x >> 16) / 32768.0 - 1.0);
        if (square) v = (i / 50) % 2 ? 1.0 : -1.0;
        a.samples[i * channels + c] = (int32_t)std::lround(std::clamp(v, -1.0, 1.0) * 2147418112.0);
      }
    const std::string path = dir.file(name);
    EXPECT_TRUE(tultest::write_with_sndfile(path, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    return path;
  }
  std::string lame(const std::string &wav, const std::string &name, std::vector<std::string> args) {
    const std::string out = dir.file(name);
    args.insert(args.begin(), {"lame", "--quiet"});
    args.push_back(wav);
    args.push_back(out);
    EXPECT_EQ(run_program(args).status, 0);
    return out;
  }
  tultest::SavedGlobals saved;
  tultest::MessageCapture messages;
  TempDir dir;
};

using tultest::read_all;
using tultest::ReadBack;

// Independent of the handler: the frames of an MPEG-1 layer III file, walked by their headers
// after a leading ID3v2 tag, and the count in a "Xing"/"Info" frame.
struct Walk {
  size_t frames = 0;
  uint64_t audio_start = 0;
  unsigned first_bitrate = 0;
  long info_count = -1;  // frame count of the information frame, if there is one
};
Walk walk(const std::string &d) {
  static constexpr unsigned kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr unsigned rates[] = {44100, 48000, 32000};
  Walk w;
  size_t pos = 0;
  if (d.compare(0, 3, "ID3") == 0)
    pos = 10 + ((size_t)(d[6] & 0x7F) << 21 | (size_t)(d[7] & 0x7F) << 14 | (size_t)(d[8] & 0x7F) << 7 |
                (size_t)(d[9] & 0x7F));
  while (pos < d.size() && d[pos] == 0) ++pos;
  w.audio_start = pos;
  while (pos + 4 <= d.size() && (uint8_t)d[pos] == 0xFF && ((uint8_t)d[pos + 1] & 0xE0) == 0xE0) {
    const unsigned b = kbps[(uint8_t)d[pos + 2] >> 4], rate = rates[((uint8_t)d[pos + 2] >> 2) & 3];
    if (w.frames == 0) {
      w.first_bitrate = b;
      const size_t x = d.find("Xing", pos) < pos + 64 ? d.find("Xing", pos) : d.find("Info", pos);
      if (x < pos + 64)
        w.info_count = (long)((uint32_t)(uint8_t)d[x + 8] << 24 | (uint32_t)(uint8_t)d[x + 9] << 16 |
                              (uint32_t)(uint8_t)d[x + 10] << 8 | (uint8_t)d[x + 11]);
    }
    pos += 144000 * b / rate + (((uint8_t)d[pos + 2] >> 1) & 1);
    ++w.frames;
  }
  return w;
}

// An ID3 version 2.3 tag of text frames.
std::string id3v2(const std::vector<std::pair<std::string, std::string>> &frames) {
  std::string body;
  for (const auto &[id, text] : frames) {
    const size_t n = text.size() + 1;
    body += id;
    for (int shift : {24, 16, 8, 0}) body.push_back((char)(n >> shift));
    body += std::string("\0\0\0", 3) + text;  // flags, then the encoding (Latin-1)
  }
  std::string tag("ID3\x03\x00\x00", 6);
  for (int shift : {21, 14, 7, 0}) tag.push_back((char)((body.size() >> shift) & 0x7F));
  return tag + body;
}

std::vector<int16_t> mpg123_decode(const std::string &path) {
  const std::string raw = run_program({"mpg123", "-q", "-s", path}).out;
  std::vector<int16_t> v(raw.size() / 2);
  memcpy(v.data(), raw.data(), v.size() * 2);
  return v;
}

// The tool's decode at full resolution: signed 32-bit, native order, gapless as it does by
// default.
std::vector<tul_sample_t> mpg123_decode32(const std::string &path) {
  const std::string raw = run_program({"mpg123", "-q", "-e", "s32", "-s", path}).out;
  std::vector<tul_sample_t> v(raw.size() / 4);
  memcpy(v.data(), raw.data(), v.size() * 4);
  return v;
}

// The signal-to-noise ratio of `ours` (32-bit) against `theirs` (16-bit), after finding the
// offset (in wide samples, ours ahead) that lines them up best.
double aligned_snr(const std::vector<tul_sample_t> &ours, const std::vector<int16_t> &theirs,
                   unsigned channels, size_t *offset_out = nullptr) {
  const size_t n = std::min(theirs.size(), (size_t)40000);
  double best = -1;
  size_t best_offset = 0;
  for (size_t off = 0; off <= 3000; ++off) {
    if ((off + 1) * channels + n > ours.size()) break;
    double dot = 0;
    for (size_t i = 2000; i < n; i += 7) dot += (double)ours[off * channels + i] / 65536.0 * theirs[i];
    if (dot > best) best = dot, best_offset = off;
  }
  double signal = 0, noise = 0;
  const size_t m = std::min(theirs.size(), ours.size() - best_offset * channels);
  for (size_t i = 2000; i + 2000 < m; ++i) {
    const double a = (double)ours[best_offset * channels + i] / 65536.0, b = theirs[i];
    signal += b * b;
    noise += (a - b) * (a - b);
  }
  if (offset_out) *offset_out = best_offset;
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// ---------------------------------------------------------------------------
// Reading files from lame

TEST_F(Mp3, VbrFileGetsItsExactDurationFromTheInformationFrame) {
  const std::string mp3 = lame(make_wav("in.wav", 44100 * 3), "v.mp3", {"-V", "4"});
  const Walk w = walk(read_file(mp3));
  ASSERT_GT(w.info_count, 0);
  ASSERT_EQ((size_t)w.info_count, w.frames - 1);  // the count leaves out the information frame
  const ReadBack r = read_all(mp3);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(messages.said("got exact duration from XING frame count (" + std::to_string(w.info_count) + ")"));
  EXPECT_EQ(r.channels, 2u);
  EXPECT_EQ(r.rate, 44100);
  EXPECT_EQ(r.precision, 16u);
  // The encoder's delay and padding, from its information frame, are removed: exactly the
  // length of the input, and aligned with it.
  EXPECT_EQ(r.length, 44100u * 3 * 2);
  EXPECT_EQ(r.samples.size(), r.length);
  EXPECT_TRUE(r.samples == mpg123_decode32(mp3));
  tultest::Audio in;
  ASSERT_TRUE(tultest::read_with_sndfile(dir.file("in.wav"), in));
  std::vector<int16_t> in16(in.samples.size());
  for (size_t i = 0; i < in16.size(); ++i) in16[i] = (int16_t)(in.samples[i] >> 16);
  size_t offset = 99;
  EXPECT_GT(aligned_snr(r.samples, in16, 2, &offset), 15);
  EXPECT_EQ(offset, 0u);
}

// The decode equals the tool's, sample for sample, for the kinds of stream lame writes: with
// and without an information frame, mono, and the lower sampling rates of MPEG 2 and 2.5.
TEST_F(Mp3, DecodesAsTheToolDoesSampleForSample) {
  struct Case {
    const char *name;
    unsigned channels, rate;
    std::vector<std::string> args;
    uint64_t gapless_frames;  // 0: no information frame, whole frames are decoded
  } cases[] = {
      {"cbr.mp3", 2, 44100, {"-b", "128"}, 30000},
      {"plain.mp3", 2, 44100, {"-b", "160", "-t"}, 0},
      {"vbr.mp3", 1, 44100, {"-V", "3", "-m", "m"}, 30000},
      {"lsf.mp3", 2, 22050, {"-b", "64"}, 30000},
      {"low.mp3", 1, 8000, {"-b", "8"}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mp3 = lame(make_wav(std::string(c.name) + ".wav", 30000, c.channels, c.rate), c.name, c.args);
    const ReadBack r = read_all(mp3);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.channels, c.channels);
    EXPECT_EQ(r.rate, (int)c.rate);
    EXPECT_TRUE(r.samples == mpg123_decode32(mp3));
    if (c.gapless_frames) {
      EXPECT_EQ(r.samples.size(), c.gapless_frames * c.channels);
    }
    EXPECT_EQ(r.samples.size() % (c.channels * (c.rate < 32000 ? 576 : 1152)) == 0, c.gapless_frames == 0);
  }
}

TEST_F(Mp3, CbrWithoutInformationFrameIsExtrapolatedButNeverCutShort) {
  const std::string wav = make_wav("in.wav", 44100 * 4);
  const std::string mp3 = lame(wav, "c.mp3", {"-b", "128", "-t"});
  const Walk w = walk(read_file(mp3));
  ASSERT_EQ(w.info_count, -1);
  const ReadBack r = read_all(mp3);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(messages.said("got approx. duration by CBR extrapolation"));
  EXPECT_NEAR((double)r.length, (double)w.frames * 1152 * 2, 0.01 * (double)r.length);
  EXPECT_EQ(r.samples.size(), w.frames * 1152 * 2);

  // A track length tag far too short is shown, but the whole audio is read.
  const std::string tlen = dir.file("t.mp3");
  write_file(tlen, id3v2({{"TLEN", "500"}}) + read_file(mp3));
  messages.clear();
  const ReadBack t = read_all(tlen, 1000);
  EXPECT_TRUE(messages.said("got exact duration from ID3 TLEN"));
  EXPECT_EQ(t.length, 22050u * 2);
  EXPECT_EQ(t.samples.size(), walk(read_file(tlen)).frames * 1152 * 2);
  EXPECT_TRUE(t.samples == r.samples);
}

TEST_F(Mp3, VbrFileWithoutInformationFrameIsScannedToTheEnd) {
  const std::string mp3 = lame(make_wav("in.wav", 30000), "s.mp3", {"-V", "2", "-t"});
  const ReadBack r = read_all(mp3);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(messages.said("got exact duration by scan to EOF"));
  EXPECT_EQ(r.length, walk(read_file(mp3)).frames * 1152 * 2);
  EXPECT_EQ(r.samples.size(), r.length);
}

TEST_F(Mp3, Id3TagsBecomeCommentsAndThePaddedTagIsSkipped) {
  const std::string wav = make_wav("in.wav", 30000);
  const std::string plain = lame(wav, "p.mp3", {"-b", "128"});
  const std::string tagged = lame(wav, "t.mp3", {"-b", "128", "--add-id3v2", "--pad-id3v2-size", "700",
                                                 "--tt", "The Title", "--ta", "Somebody", "--tl", "Record",
                                                 "--ty", "2001", "--tn", "3/9", "--tg", "Rock", "--tc",
                                                 "some words", "--tv", "TPOS=2"});
  const ReadBack r = read_all(tagged);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.comments, (std::vector<std::string>{"Title=The Title", "Artist=Somebody", "Album=Record",
                                                  "Tracknumber=3/9", "Year=2001", "Genre=Rock",
                                                  "Comment=some words", "Discnumber=2"}));
  const ReadBack p = read_all(plain);
  EXPECT_TRUE(p.comments.empty());
  EXPECT_TRUE(r.samples == p.samples);
  EXPECT_EQ(r.length, p.length);

  // A tag followed by zero bytes outside it: skipped together, no sync warnings.
  const std::string zeros = dir.file("z.mp3");
  write_file(zeros, id3v2({{"TIT2", "Zeros"}}) + std::string(500, '\0') + read_file(plain));
  messages.clear();
  const ReadBack z = read_all(zeros);
  EXPECT_EQ(z.comments, (std::vector<std::string>{"Title=Zeros"}));
  EXPECT_TRUE(z.samples == p.samples);
  EXPECT_FALSE(messages.said("lost sync"));

  // A version 1 tag alone.
  const ReadBack v1 = read_all(lame(wav, "v1.mp3", {"-b", "128", "--id3v1-only", "--tt", "Old", "--tg", "Jazz"}));
  EXPECT_EQ(v1.comments, (std::vector<std::string>{"Title=Old", "Genre=Jazz"}));
  EXPECT_TRUE(v1.samples == p.samples);
}

TEST_F(Mp3, MonoFullScaleReadsAsFullScale) {
  const std::string mp3 = lame(make_wav("sq.wav", 20000, 1, 44100, true), "m.mp3", {"-m", "m", "-b", "96"});
  const ReadBack r = read_all(mp3);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.channels, 1u);
  EXPECT_EQ(r.precision, 16u);
  EXPECT_EQ(*std::max_element(r.samples.begin(), r.samples.end()), TUL_SAMPLE_MAX);
  EXPECT_EQ(*std::min_element(r.samples.begin(), r.samples.end()), TUL_SAMPLE_MIN);
}

TEST_F(Mp3, FromAPipeThereAreNoTagsAndNoLength) {
  const std::string mp3 = lame(make_wav("in.wav", 30000), "v.mp3", {"-V", "4", "--tt", "T"});
  const ReadBack file = read_all(mp3);
  const ReadBack pipe = read_all("|cat " + mp3, 8192, "mp3");
  ASSERT_TRUE(pipe.ok);
  EXPECT_EQ(pipe.length, 0u);
  EXPECT_TRUE(pipe.comments.empty());
  EXPECT_FALSE(file.comments.empty());
  EXPECT_TRUE(pipe.samples == file.samples);
}

TEST_F(Mp3, AFileWithoutAnyFrameFailsWithAMessage) {
  for (const std::string &content : {std::string(5000, '\0'), std::string(3000, 'x'), std::string()}) {
    messages.clear();
    const std::string path = dir.file("none.mp3");
    write_file(path, content);
    EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(messages.said("No valid MP3 frame found")) << content.size();
  }
}

TEST_F(Mp3, ImplausibleTagSizesAreNotAllocated) {
  const std::string audio = read_file(lame(make_wav("in.wav", 20000), "a.mp3", {"-b", "128"}));
  const size_t frames = read_all(dir.file("a.mp3")).samples.size();

  // A tag claiming 256 MB in front of a small file: nothing is allocated for it, and the
  // audio it claims to cover is gone.
  const std::string huge = dir.file("huge.mp3");
  write_file(huge, std::string("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10) + std::string(1000, 'a') + audio);
  EXPECT_EQ(tul_open_read(huge.c_str(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(messages.said("extend past the end of the file"));
  EXPECT_TRUE(messages.said("No valid MP3 frame found"));

  // A real tag above the 16 MiB limit is skipped unread; the audio after it plays.
  messages.clear();
  const size_t body = (17u << 20);
  std::string big("ID3\x04\x00\x00", 6);
  for (int shift : {21, 14, 7, 0}) big.push_back((char)((body >> shift) & 0x7F));
  big += std::string(body, '\0');
  const std::string bigpath = dir.file("big.mp3");
  write_file(bigpath, big + audio);
  const ReadBack r = read_all(bigpath);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(messages.said("too large"));
  EXPECT_EQ(r.samples.size(), frames);
  // Through a pipe the tag is read past; it does not count towards the search for the first
  // frame.
  const ReadBack piped = read_all("|cat " + bigpath, 8192, "mp3");
  ASSERT_TRUE(piped.ok);
  EXPECT_EQ(piped.samples.size(), frames);

  // Compressed frames declaring gigabytes (version 2.3) and 256 MiB (version 2.4, behind a
  // group byte) uncompressed: the library would allocate that before inflating, so the tag is
  // left unread and the audio after it plays.
  const std::string title = id3v2({{"TPE1", "Kept"}});
  struct Case {
    char version;
    std::string frame;
  } cases[] = {
      {'\x03', std::string("TIT2\x00\x00\x00\x0e\x00\x80\x80\x80\x80\x80", 14) + std::string(10, 'z')},
      {'\x04', std::string("TIT2\x00\x00\x00\x0f\x00\x49\x01\x7f\x7f\x7f\x7f", 15) + std::string(10, 'z')},
  };
  for (const Case &c : cases) {
    messages.clear();
    // The text frame first, so that a tag read at all would give its comment.
    std::string body = title.substr(10) + c.frame;
    std::string tag = std::string("ID3", 3) + c.version + std::string("\x00\x00", 2);
    for (int shift : {21, 14, 7, 0}) tag.push_back((char)((body.size() >> shift) & 0x7F));
    const std::string zipped = dir.file("zipped.mp3");
    write_file(zipped, tag + body + audio);
    const ReadBack z = read_all(zipped);
    ASSERT_TRUE(z.ok) << (int)c.version;
    EXPECT_TRUE(messages.said("ID3 frame `TIT2' declares")) << (int)c.version;
    EXPECT_TRUE(z.comments.empty()) << (int)c.version;
    EXPECT_EQ(z.samples.size(), frames) << (int)c.version;
  }
}

// ---------------------------------------------------------------------------
// Seeking

// At low bitrates a frame's data reaches back over several frames, and the decoder's
// synthesis state depends on all it has decoded: a seek must still give the full decode's
// samples, forwards and backwards.
TEST_F(Mp3, SeeksAtLowBitratesGiveTheSamplesOfAFullDecode) {
  for (const auto &[rate, args] : {std::pair<unsigned, std::vector<std::string>>{44100, {"-b", "32", "--resample", "44.1"}},
                                   {8000, {"-b", "8"}}}) {
    SCOPED_TRACE(rate);
    const std::string mp3 = lame(make_wav("low.wav", rate * 6, 1, rate), "low.mp3", args);
    const ReadBack all = read_all(mp3);
    ASSERT_TRUE(all.ok);
    tul_format_t *ft = tul_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<tul_sample_t> buf(2000);
    for (uint64_t pos : {uint64_t(20000), uint64_t(9000), uint64_t(30001), uint64_t(576 * 37 + 5), uint64_t(3)}) {
      SCOPED_TRACE(pos);
      ASSERT_EQ(tul_seek(ft, pos, TUL_SEEK_SET), TUL_SUCCESS);
      ft->transferred = pos;
      ASSERT_EQ(tul_read(ft, buf.data(), buf.size()), buf.size());
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), all.samples.begin() + pos));
    }
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
  }
}

TEST_F(Mp3, SeeksLandExactlyOnTheSampleOfAFullDecode) {
  const std::string mp3 = lame(make_wav("in.wav", 44100 * 4), "v.mp3", {"-V", "5"});
  const ReadBack all = read_all(mp3);
  ASSERT_TRUE(all.ok);
  tul_format_t *ft = tul_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  std::vector<tul_sample_t> buf(3000);
  const uint64_t end = all.samples.size();
  for (uint64_t pos : {uint64_t(0), uint64_t(2), uint64_t(2302), uint64_t(2304), uint64_t(88200),
                       uint64_t(150001 * 2), end - 1000, end - 2}) {
    SCOPED_TRACE(pos);
    ASSERT_EQ(tul_seek(ft, pos, TUL_SEEK_SET), TUL_SUCCESS);
    ft->transferred = pos;  // the layer limits reads by the count read so far
    const size_t n = tul_read(ft, buf.data(), buf.size());
    ASSERT_EQ(n, std::min<uint64_t>(buf.size(), end - pos));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, all.samples.begin() + pos));
  }
  // Exactly at the end there is nothing more; past it is an error, and the stream stays
  // usable.
  ASSERT_EQ(tul_seek(ft, end, TUL_SEEK_SET), TUL_SUCCESS);
  ft->transferred = 0;
  EXPECT_EQ(tul_read(ft, buf.data(), buf.size()), 0u);
  EXPECT_EQ(tul_seek(ft, end + 4000, TUL_SEEK_SET), TUL_EOF);
  EXPECT_NE(ft->error_code, 0);
  ASSERT_EQ(tul_seek(ft, 44100, TUL_SEEK_SET), TUL_SUCCESS);
  ft->transferred = 44100;
  ASSERT_EQ(tul_read(ft, buf.data(), buf.size()), buf.size());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), all.samples.begin() + 44100));
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
}

TEST_F(Mp3, AFailingFileSeekIsAnErrorAndTheDecoderRecovers) {
  const std::string mp3 = lame(make_wav("in.wav", 44100 * 2), "c.mp3", {"-b", "160"});
  const ReadBack all = read_all(mp3);
  tul_format_t *ft = tul_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  std::vector<tul_sample_t> buf(2000);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(tul_read(ft, buf.data(), buf.size()), buf.size());
  // An empty pipe under the stream: file seeks fail with ESPIPE (a seek backwards starts the
  // decoder again from the start of the file).
  tultest::EmptyPipeUnder broken(ft->file);
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(tul_seek(ft, 50000, TUL_SEEK_SET), TUL_EOF);
  EXPECT_NE(ft->error_code, 0);
  broken.restore();
  ASSERT_EQ(tul_seek(ft, 50000, TUL_SEEK_SET), TUL_SUCCESS);
  ft->transferred = 50000;
  ASSERT_EQ(tul_read(ft, buf.data(), buf.size()), buf.size());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), all.samples.begin() + 50000));
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
}

// ---------------------------------------------------------------------------
// Writing

struct WriteSpec {
  double rate = 44100;
  unsigned channels = 2;
  double compression = HUGE_VAL;
  uint64_t announce = 0;  // samples announced; 0 = the true count
  std::vector<std::string> comments;
  const char *type = nullptr;
};

std::vector<tul_sample_t> music(size_t frames, unsigned channels) {
  std::vector<tul_sample_t> s(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      s[i * channels + c] = (tul_sample_t)(7e8 * std::sin(0.02 * (double)i * (c + 1)) +
                                           3e8 * std::sin(0.0071 * (double)i));
  return s;
}

tul_format_t *open_mp3_write(const std::string &path, const WriteSpec &w, size_t samples) {
  tul_signalinfo_t signal{w.rate, w.channels, 16, w.announce ? w.announce : samples, nullptr};
  tul_encodinginfo_t enc{};
  tul_init_encodinginfo(&enc);
  enc.compression = w.compression;
  tul_oob_t oob{};
  for (const std::string &c : w.comments) tul_append_comment(&oob.comments, c.c_str());
  tul_format_t *ft = tul_open_write(path.c_str(), &signal, &enc, w.type, &oob, nullptr);
  tul_delete_comments(&oob.comments);
  return ft;
}

bool write_all(tul_format_t *ft, const std::vector<tul_sample_t> &s) {
  const size_t chunk = 8192;
  for (size_t at = 0; at < s.size(); at += chunk) {
    const size_t n = std::min(chunk, s.size() - at);
    if (tul_write(ft, s.data() + at, n) != n) return false;
  }
  return true;
}

double rms(const std::vector<double> &v) {
  double e = 0;
  for (double x : v) e += x * x;
  return std::sqrt(e / (double)std::max<size_t>(v.size(), 1));
}

TEST_F(Mp3, ConstantBitrateWithTagsDecodesWithTheTools) {
  const std::vector<tul_sample_t> s = music(44100 * 3, 2);
  const std::string path = dir.file("c.mp3");
  WriteSpec w;
  w.compression = 192;
  w.comments = {"Title=Song", "Artist=Band", "Album=Disc", "Year=1999", "Tracknumber=4",
                "Genre=Jazz", "Comment=hi", "Discnumber=1/2"};
  tul_format_t *ft = open_mp3_write(path, w, s.size());
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.precision, 24u);
  EXPECT_TRUE(messages.said("(two)lame_set_brate(192)"));
  ASSERT_TRUE(write_all(ft, s));
  ASSERT_EQ(tul_close(ft), TUL_SUCCESS);

  const std::string bytes = read_file(path);
  const Walk wk = walk(bytes);
  EXPECT_EQ(wk.first_bitrate, 192u);
  // Constant bitrate gets its information frame too: the tool gives back exactly the input.
  EXPECT_EQ((size_t)wk.info_count, wk.frames - 1);
  EXPECT_EQ(mpg123_decode(path).size(), s.size());
  EXPECT_EQ(read_all(path).samples.size(), s.size());
  EXPECT_NEAR((double)(bytes.size() - wk.audio_start), 3 * 192000 / 8.0, 3000);
  // The version 1 tag at the end, read by hand.
  const std::string v1 = bytes.substr(bytes.size() - 128);
  ASSERT_EQ(v1.substr(0, 3), "TAG");
  EXPECT_EQ(v1.substr(3, 4), "Song");
  EXPECT_EQ(v1.substr(33, 4), "Band");
  EXPECT_EQ(v1.substr(93, 4), "1999");
  EXPECT_EQ((uint8_t)v1[127], 8);  // Jazz
  EXPECT_NE(bytes.find("TPOS"), std::string::npos);

  EXPECT_EQ(run_program({"lame", "--quiet", "--decode", path, dir.file("d.wav")}).status, 0);
  tultest::Audio d;
  ASSERT_TRUE(tultest::read_with_sndfile(dir.file("d.wav"), d));
  EXPECT_NEAR((double)d.samples.size(), (double)s.size(), 2 * 1152 * 2);

  const ReadBack r = read_all(path);
  EXPECT_EQ(r.comments, (std::vector<std::string>{"Title=Song", "Artist=Band", "Album=Disc",
                                                  "Tracknumber=4", "Year=1999", "Genre=Jazz",
                                                  "Comment=hi", "Discnumber=1/2"}));
}

// Tag text that is not ASCII goes in an encoding its frame declares: Latin-1 (encoding byte 0)
// when every character fits, else UTF-16 with a byte-order mark (encoding byte 1). The frames
// are found by hand; our reader gives the same UTF-8 text back.
TEST_F(Mp3, TagTextInTheEncodingItsFrameDeclares) {
  const std::vector<tul_sample_t> s = music(4410, 2);
  const std::string path = dir.file("t.mp3");
  WriteSpec w;
  w.compression = 128;
  w.comments = {"Title=Caf\xc3\xa9", "Artist=\xe6\x9d\xb1\xe4\xba\xac", "Album=Plain",
                "Comment=\xce\xb1\xce\xb2"};
  tul_format_t *ft = open_mp3_write(path, w, s.size());
  ASSERT_NE(ft, nullptr);
  ASSERT_TRUE(write_all(ft, s));
  ASSERT_EQ(tul_close(ft), TUL_SUCCESS);
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.substr(0, 3), "ID3");
  // A frame's body: after its id, 4 size bytes and 2 flag bytes.
  auto body = [&](const char *id) {
    const size_t at = bytes.find(id);
    if (at == std::string::npos || at + 10 > bytes.size()) return std::string();
    const uint32_t size = (uint32_t)(uint8_t)bytes[at + 4] << 24 | (uint32_t)(uint8_t)bytes[at + 5] << 16 |
                          (uint32_t)(uint8_t)bytes[at + 6] << 8 | (uint8_t)bytes[at + 7];
    return bytes.substr(at + 10, size);
  };
  EXPECT_EQ(body("TIT2"), std::string("\0Caf\xe9", 5));
  EXPECT_EQ(body("TALB"), std::string("\0Plain", 6));
  const std::string artist = body("TPE1");
  ASSERT_GE(artist.size(), 7u);
  EXPECT_EQ(artist[0], '\1');
  const std::string le = std::string("\xff\xfe\x71\x67\xac\x4e", 6), be = std::string("\xfe\xff\x67\x71\x4e\xac", 6);
  EXPECT_TRUE(artist.substr(1, 6) == le || artist.substr(1, 6) == be);
  EXPECT_EQ(body("COMM")[0], '\1');
  const ReadBack r = read_all(path);
  EXPECT_EQ(r.comments, (std::vector<std::string>{"Title=Caf\xc3\xa9", "Artist=\xe6\x9d\xb1\xe4\xba\xac",
                                                  "Album=Plain", "Comment=\xce\xb1\xce\xb2"}));
}

TEST_F(Mp3, VariableBitrateGetsItsInformationFrameAndDecodesToTheInputLength) {
  const std::vector<tul_sample_t> s = music(44100 * 3, 2);
  const std::string path = dir.file("v.mp3");
  WriteSpec w;
  w.compression = -4;
  tul_format_t *ft = open_mp3_write(path, w, s.size());
  ASSERT_NE(ft, nullptr);
  EXPECT_TRUE(messages.said("lame_set_VBR_q(4)"));
  ASSERT_TRUE(write_all(ft, s));
  ASSERT_EQ(tul_close(ft), TUL_SUCCESS);
  EXPECT_TRUE(messages.said("rewrote VBR tag"));

  const Walk wk = walk(read_file(path));
  ASSERT_GT(wk.info_count, 0);
  EXPECT_EQ((size_t)wk.info_count, wk.frames - 1);
  EXPECT_EQ(run_program({"lame", "--quiet", "--decode", path, dir.file("d.wav")}).status, 0);

  // mpg123 trims the encoder delay and padding the information frame records: exactly the
  // input, at the input's level.
  const std::vector<int16_t> dec = mpg123_decode(path);
  EXPECT_EQ(dec.size(), s.size());
  std::vector<double> in(s.size()), out(dec.size());
  for (size_t i = 0; i < s.size(); ++i) in[i] = s[i] / 65536.0;
  for (size_t i = 0; i < dec.size(); ++i) out[i] = dec[i];
  EXPECT_NEAR(20 * std::log10(rms(out) / rms(in)), 0, 0.5);

  const ReadBack r = read_all(path);
  EXPECT_EQ(r.length, s.size());
  EXPECT_EQ(r.samples.size(), r.length);
}

TEST_F(Mp3, TrackLengthIsCorrectedWhenTheAnnouncedCountWasWrong) {
  const std::vector<tul_sample_t> s = music(44100 * 2, 1);
  const std::string path = dir.file("l.mp3");
  WriteSpec w;
  w.channels = 1;
  w.compression = 128;
  w.announce = 44100 * 5;
  w.comments = {"Title=Short"};
  tul_format_t *ft = open_mp3_write(path, w, s.size());
  ASSERT_NE(ft, nullptr);
  ASSERT_TRUE(write_all(ft, s));
  ASSERT_EQ(tul_close(ft), TUL_SUCCESS);
  EXPECT_TRUE(messages.said("Rewrote Id3v2 tag"));
  const std::string bytes = read_file(path);
  const size_t at = bytes.find("TLEN");
  ASSERT_NE(at, std::string::npos);
  const size_t size = (size_t)(uint8_t)bytes[at + 7];
  EXPECT_EQ(bytes.substr(at + 11, size - 1), "2000");  // ms, after the text-encoding byte
  EXPECT_EQ(run_program({"lame", "--quiet", "--decode", path, dir.file("d.wav")}).status, 0);
  EXPECT_EQ(walk(bytes).frames, walk(read_file(path)).frames);

  // Without tags LAME writes no version 2 tag, so there is nothing to correct.
  messages.clear();
  w.comments.clear();
  ft = open_mp3_write(path, w, s.size());
  ASSERT_NE(ft, nullptr);
  ASSERT_TRUE(write_all(ft, s));
  ASSERT_EQ(tul_close(ft), TUL_SUCCESS);
  EXPECT_FALSE(messages.said("cannot update"));
  EXPECT_EQ(read_file(path).substr(0, 3), std::string("\xff\xfb", 2) + read_file(path)[2]);
}

// Puts another file under the output stream before it is closed.
void replace_fd(tul_format_t *ft, int new_fd) {
  fflush(ft->file);
  dup2(new_fd, fileno(ft->file));
  close(new_fd);
}

TEST_F(Mp3, TagUpdatesFailSafelyAtClose) {
  const std::vector<tul_sample_t> s = music(44100, 2);
  {
    // VBR to an output that can be written but not read back (as a shell redirection opens
    // it): the information frame still goes over its placeholder, found from the tag size
    // noted while writing, so that decoders get the exact length.
    const std::string path = dir.file("a.mp3");
    WriteSpec w;
    w.compression = -4;
    tul_format_t *ft = open_mp3_write(path, w, s.size());
    ASSERT_NE(ft, nullptr);
    ASSERT_TRUE(write_all(ft, s));
    fflush(ft->file);
    const int wo = open(ft->temp_path ? ft->temp_path : path.c_str(), O_WRONLY);
    ASSERT_GE(wo, 0);
    lseek(wo, 0, SEEK_END);
    replace_fd(ft, wo);
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
    EXPECT_TRUE(messages.said("cannot read back the id3 header; using the size written"));
    EXPECT_TRUE(messages.said("rewrote VBR tag"));
    EXPECT_EQ(mpg123_decode(path).size(), s.size());
  }
  {
    // Not seekable any more: the update is given up with a warning.
    messages.clear();
    WriteSpec w;
    w.compression = 128;
    w.announce = 10;
    tul_format_t *ft = open_mp3_write(dir.file("b.mp3"), w, s.size());
    ASSERT_NE(ft, nullptr);
    ASSERT_TRUE(write_all(ft, s));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    replace_fd(ft, fds[1]);
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
    EXPECT_TRUE(messages.said("cannot update tags - seek to end failed"));
    close(fds[0]);
  }
  {
    // A full disk under a file: the encoder's last bytes cannot be written. The reason is
    // the system's, and no tag update is tried on what could not be written.
    messages.clear();
    WriteSpec w;
    w.compression = 128;
    tul_format_t *ft = open_mp3_write(dir.file("c.mp3"), w, s.size());
    ASSERT_NE(ft, nullptr);
    ASSERT_TRUE(write_all(ft, s));
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    replace_fd(ft, full);
    EXPECT_NE(tul_close(ft), TUL_SUCCESS);
    EXPECT_TRUE(messages.said("No space left on device")) << messages.all();
    EXPECT_FALSE(messages.said("Unknown error"));
    EXPECT_FALSE(messages.said("cannot update"));
  }
}

TEST_F(Mp3, StartFailuresAndWarnings) {
  const std::vector<tul_sample_t> s = music(10000, 3);
  WriteSpec three;
  three.channels = 3;
  EXPECT_EQ(open_mp3_write(dir.file("3.mp3"), three, s.size()), nullptr);
  EXPECT_TRUE(messages.said("Unsupported number of channels"));

  messages.clear();
  WriteSpec mp2;
  mp2.type = "mp2";
  EXPECT_EQ(open_mp3_write(dir.file("x.mp2"), mp2, 1000), nullptr);
  EXPECT_TRUE(messages.said("Tul was compiled without MP2 encoding support"));

  messages.clear();
  WriteSpec badq;
  badq.compression = -12;
  EXPECT_EQ(open_mp3_write(dir.file("q.mp3"), badq, 1000), nullptr);
  EXPECT_TRUE(messages.said("lame_set_VBR_q(12) failed (should be between 0 and 9)"));

  messages.clear();
  WriteSpec genre;
  genre.comments = {"Genre=300", "Title=50%s %n"};
  const std::vector<tul_sample_t> st = music(10000, 2);
  tul_format_t *ft = open_mp3_write(dir.file("g.mp3"), genre, st.size());
  ASSERT_NE(ft, nullptr);
  EXPECT_TRUE(messages.said("\"300\" is not a recognized ID3v1 genre."));
  EXPECT_TRUE(messages.said("using MP3 encoding defaults"));
  ASSERT_TRUE(write_all(ft, st));
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
  EXPECT_EQ(run_program({"lame", "--quiet", "--decode", dir.file("g.mp3"), dir.file("g.wav")}).status, 0);
  // Tag text is data, never a format.
  EXPECT_EQ(read_all(dir.file("g.mp3")).comments, (std::vector<std::string>{"Title=50%s %n"}));
}

// ---------------------------------------------------------------------------
// Damaged and foreign input

TEST_F(Mp3, ATruncatedFileWarnsThatItsCountIsNotReached) {
  const std::string mp3 = lame(make_wav("in.wav", 44100 * 3), "v.mp3", {"-V", "4"});
  const std::string cut = dir.file("cut.mp3");
  const std::string bytes = read_file(mp3);
  write_file(cut, bytes.substr(0, bytes.size() / 2));
  const ReadBack r = read_all(cut);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.length, 44100u * 3 * 2);  // what the information frame promises
  EXPECT_LT(r.samples.size(), r.length);
  EXPECT_TRUE(messages.said("Premature EOF on .mp3 input file `" + cut + "'"));

  // The whole file reads without the warning.
  messages.clear();
  EXPECT_EQ(read_all(mp3).samples.size(), 44100u * 3 * 2);
  EXPECT_FALSE(messages.said("Premature EOF"));
}

// Bytes that are no MPEG audio, read as MP3: a clean failure or a little noise, with a bounded
// number of messages, never a flood of them.
TEST_F(Mp3, RandomBytesGiveFewMessages) {
  std::string noise(1 << 20, '\0');
  uint32_t x = 1;
  for (char &c : noise) c = (char)((x = x * 1664525u + 1013904223u) >> 24);
  const std::string path = dir.file("noise.bin");
  write_file(path, noise);
  messages.clear();
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, "mp3");
  if (ft) {
    std::vector<tul_sample_t> buf(8192);
    size_t total = 0, n;
    while ((n = tul_read(ft, buf.data(), buf.size())) > 0) total += n;
    EXPECT_LT(total, 44100u * 2 * 60);
    tul_close(ft);
  }
  EXPECT_LT(messages.texts(1).size() + messages.texts(2).size(), 10u) << messages.all();
}

TEST_F(Mp3, RecognisedByContent) {
  const std::string audio = read_file(lame(make_wav("in.wav", 20000), "a.mp3", {"-b", "128"}));
  const std::string tagged = id3v2({{"TIT2", "T"}}) + audio;
  EXPECT_STREQ(tli_auto_detect_format(audio.data(), 4096, nullptr), "mp3");
  EXPECT_STREQ(tli_auto_detect_format(tagged.data(), 256, nullptr), "mp3");
  // One header alone decides nothing; the bytes a pipe gives first are too few for a second.
  EXPECT_EQ(tli_auto_detect_format(audio.data(), 256, nullptr), nullptr);
  EXPECT_GT(tli_auto_detect_wants(audio.data(), 256), 256u);
  EXPECT_LE(tli_auto_detect_wants(audio.data(), 256), 4096u);
  std::string broken = audio;
  broken[walk(audio).audio_start + 418] ^= 0xFF;  // lame's Info frame is 417 bytes long here
  EXPECT_EQ(tli_auto_detect_format(broken.data(), 4096, nullptr), nullptr);
  const std::string zeros(4096, '\0');
  EXPECT_EQ(tli_auto_detect_format(zeros.data(), zeros.size(), nullptr), nullptr);
  EXPECT_EQ(tli_auto_detect_wants(zeros.data(), 256), 0u);

  // A file without an extension, and a pipe.
  const std::string bare = dir.file("noext");
  write_file(bare, audio);
  const ReadBack f = read_all(bare);
  ASSERT_TRUE(f.ok);
  EXPECT_TRUE(messages.said("detected file format type `mp3'"));
  const ReadBack p = read_all("|cat " + bare);
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.samples == f.samples);
}

}  // namespace
