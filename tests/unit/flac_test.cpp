// The flac handler against the reference tools: what we write is checked by `flac -t` and
// decoded by `flac -d` to exactly our input; what `flac` writes (every sample size from 4 to
// 32 bits, frames far larger than a read) reads back exactly; comments through `metaflac`;
// seeking, MD5 checking, level errors and the positioning shims' failure paths.
#define TUL_MODULE "flac_test"
#include "tul_i.h"

#include "cli.h"
#include "messages.h"
#include "streams.h"
#include "tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tultest::read_file;
using tultest::run_program;
using tultest::TempDir;
using tultest::write_file;

class Flac : public tultest::ProgramsTest {
 protected:
  Flac() : ProgramsTest({"flac", "metaflac"}) {}
  void SetUp() override {
    ProgramsTest::SetUp();
    if (IsSkipped()) return;
    tul_get_globals()->verbosity = 6;
  }
  tultest::SavedGlobals saved;
  tultest::MessageCapture messages;
  TempDir dir;
};

// Right-aligned values of `bits` bits: a sine, quiet noise, silence and full-scale noise, so
// that the encoder uses its different kinds of subframe.
std::vector<int32_t> test_values(size_t frames, unsigned channels, unsigned bits, uint32_t seed = 1) {
  std::vector<int32_t> v(frames * channels);
  const int64_t max = (int64_t(1) << (bits - 1)) - 1, min = -max - 1;
  uint32_t x = seed;
  auto rnd = [&] { return x = x * 1664525u + 1013904223u; };
  for (size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      const size_t part = i * 4 / frames;
      int64_t s;
      if (part == 0)
        s = (int64_t)(0.6 * max * std::sin(0.01 * (double)i * (c + 1))) + (int64_t)(rnd() >> 29) - 4;
      else if (part == 1)
        s = 0;
      else if (part == 2)
        s = min + (int64_t)(((uint64_t)rnd() << 32 | rnd()) % (uint64_t)(max - min + 1));
      else
        s = (int64_t)(0.3 * max * std::sin(0.003 * (double)i)) + (int64_t)(rnd() % 64) - 32;
      v[i * channels + c] = (int32_t)std::clamp(s, min, max);
    }
  }
  return v;
}

std::vector<tul_sample_t> to_samples(const std::vector<int32_t> &v, unsigned bits) {
  std::vector<tul_sample_t> s(v.size());
  for (size_t i = 0; i < v.size(); ++i) s[i] = (tul_sample_t)((uint32_t)v[i] << (32 - bits));
  return s;
}

// A PCM WAV file (extensible, so sizes that are not whole bytes keep their valid bits), values
// left-justified in byte containers, as the flac tool reads them.
std::string wav_bytes(const std::vector<int32_t> &v, unsigned channels, unsigned rate, unsigned bits) {
  const unsigned container = (bits + 7) / 8 * 8, bytes = container / 8;
  std::string data;
  for (int32_t s : v) {
    uint32_t u = (uint32_t)s << (container - bits);
    if (container == 8) u ^= 0x80;
    for (unsigned b = 0; b < bytes; ++b) data.push_back((char)(u >> (8 * b)));
  }
  auto le = [](std::string &out, uint32_t value, int n) {
    for (int i = 0; i < n; ++i) out.push_back((char)(value >> (8 * i)));
  };
  // Plain PCM where the size is 8 or 16 bits in mono or stereo; else extensible with the
  // default speaker mask (so that the tool records no extra tag).
  const bool plain = (bits == 8 || bits == 16) && channels <= 2;
  std::string fmt;
  le(fmt, plain ? 1 : 0xFFFE, 2);
  le(fmt, channels, 2);
  le(fmt, rate, 4);
  le(fmt, rate * channels * bytes, 4);
  le(fmt, channels * bytes, 2);
  le(fmt, container, 2);
  if (!plain) {
    static constexpr uint32_t masks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F};
    le(fmt, 22, 2);
    le(fmt, bits, 2);
    le(fmt, channels < 7 ? masks[channels] : 0, 4);
    fmt += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
  }
  std::string out = "RIFF";
  le(out, (uint32_t)(4 + 8 + fmt.size() + 8 + data.size()), 4);
  out += "WAVEfmt ";
  le(out, (uint32_t)fmt.size(), 4);
  out += fmt + "data";
  le(out, (uint32_t)data.size(), 4);
  return out + data;
}

// Little-endian signed values of `bytes` bytes each, as `flac -d --force-raw-format` writes.
std::vector<int32_t> parse_raw(const std::string &raw, unsigned bytes) {
  std::vector<int32_t> v(raw.size() / bytes);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t u = 0;
    for (unsigned b = 0; b < bytes; ++b) u |= (uint32_t)(uint8_t)raw[i * bytes + b] << (8 * b);
    const unsigned shift = 32 - 8 * bytes;
    v[i] = (int32_t)(u << shift) >> shift;
  }
  return v;
}

using tultest::read_all;
using tultest::ReadBack;

struct WriteSpec {
  double rate = 44100;
  unsigned channels = 2;
  unsigned bits = 16;
  double compression = HUGE_VAL;
  bool announce_length = true;
  std::vector<std::string> comments;
};

tul_format_t *open_flac_write(const std::string &path, const WriteSpec &w, size_t samples) {
  tul_signalinfo_t signal{w.rate, w.channels, w.bits, w.announce_length ? samples : 0, nullptr};
  tul_encodinginfo_t enc{};
  tul_init_encodinginfo(&enc);
  enc.encoding = TUL_ENCODING_FLAC;
  enc.bits_per_sample = w.bits;
  enc.compression = w.compression;
  tul_oob_t oob{};
  for (const std::string &c : w.comments) tul_append_comment(&oob.comments, c.c_str());
  tul_format_t *ft = tul_open_write(path.c_str(), &signal, &enc, nullptr, &oob, nullptr);
  tul_delete_comments(&oob.comments);
  return ft;
}

bool write_flac(const std::string &path, const std::vector<tul_sample_t> &s, const WriteSpec &w) {
  tul_format_t *ft = open_flac_write(path, w, s.size());
  if (!ft) return false;
  bool ok = true;
  const size_t chunk = 4410 * w.channels;
  for (size_t at = 0; at < s.size() && ok; at += chunk) {
    const size_t n = std::min(chunk, s.size() - at);
    ok = tul_write(ft, s.data() + at, n) == n;
  }
  return tul_close(ft) == TUL_SUCCESS && ok;
}

// ---------------------------------------------------------------------------
// Writing, checked by the flac tool

struct EncodeCase {
  unsigned bits, channels, level;
  double rate;
};

TEST_F(Flac, WhatWeWritePassesTheToolsTestAndDecodesToExactlyOurInput) {
  const EncodeCase cases[] = {{8, 1, 0, 8000}, {16, 2, 5, 44100}, {16, 2, 8, 44100},
                              {24, 2, 8, 96000}, {24, 6, 3, 48000}, {16, 1, 1, 11025}};
  for (const EncodeCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels, level "
                                    << c.level << ", " << c.rate << " Hz");
    const size_t frames = 30000;
    const std::vector<int32_t> v = test_values(frames, c.channels, c.bits, c.bits + c.channels);
    const std::string path = dir.file("out.flac"), raw = dir.file("out.raw");
    messages.clear();
    WriteSpec w;
    w.rate = c.rate;
    w.channels = c.channels;
    w.bits = c.bits;
    w.compression = c.level;
    ASSERT_TRUE(write_flac(path, to_samples(v, c.bits), w));
    EXPECT_TRUE(messages.said("encoding at " + std::to_string(c.bits) + " bits per sample"));
    EXPECT_EQ(messages.said("non-standard rate; output may not be streamable"), c.rate == 11025);

    EXPECT_EQ(run_program({"flac", "-t", "-s", path}).status, 0);
    ASSERT_EQ(run_program({"flac", "-d", "-f", "-s", "--force-raw-format", "--endian=little",
                           "--sign=signed", "-o", raw, path})
                  .status,
              0);
    EXPECT_EQ(parse_raw(read_file(raw), c.bits / 8), v);
    tultest::RunResult info = run_program({"metaflac", "--show-total-samples", "--show-bps",
                                           "--show-channels", "--show-sample-rate", path});
    EXPECT_EQ(info.out, std::to_string(frames) + "\n" + std::to_string(c.bits) + "\n" +
                            std::to_string(c.channels) + "\n" + std::to_string((int)c.rate) + "\n");
  }
}

TEST_F(Flac, RoundsToNearestAndClampsAtTheTop) {
  const std::string path = dir.file("r.flac"), raw = dir.file("r.raw");
  WriteSpec w;
  w.channels = 1;
  tul_format_t *ft = open_flac_write(path, w, 4);
  ASSERT_NE(ft, nullptr);
  const tul_sample_t s[] = {0x7FFFFFFF, 0x00008000, 0x00007FFF, (tul_sample_t)0x80000000};
  EXPECT_EQ(tul_write(ft, s, 4), 4u);
  EXPECT_EQ(ft->clips, 0u);  // full scale rounds to the top value: no clip
  ASSERT_EQ(tul_close(ft), TUL_SUCCESS);
  ASSERT_EQ(run_program({"flac", "-d", "-f", "-s", "--force-raw-format", "--endian=little",
                         "--sign=signed", "-o", raw, path})
                .status,
            0);
  EXPECT_EQ(parse_raw(read_file(raw), 2), (std::vector<int32_t>{32767, 1, 0, -32768}));
}

TEST_F(Flac, CompressionMustBeAWholeLevelFromZeroToEight) {
  const std::vector<tul_sample_t> s = to_samples(test_values(1000, 2, 16), 16);
  for (double bad : {9.0, 2.5, -1.0}) {
    messages.clear();
    WriteSpec w;
    w.compression = bad;
    EXPECT_EQ(open_flac_write(dir.file("bad.flac"), w, s.size()), nullptr) << bad;
    EXPECT_TRUE(messages.said("FLAC compression level must be a whole number from 0 to 8")) << bad;
  }
  WriteSpec w;
  w.compression = 5;
  EXPECT_TRUE(write_flac(dir.file("five.flac"), s, w));
}

TEST_F(Flac, CommentsAndSeekTableAsTheToolsSeeThem) {
  const std::vector<tul_sample_t> s = to_samples(test_values(44100 * 25, 1, 16), 16);
  const std::string path = dir.file("c.flac");
  WriteSpec w;
  w.channels = 1;
  w.comments = {"Artist=X", "hello", "Title=a=b"};
  ASSERT_TRUE(write_flac(path, s, w));
  EXPECT_EQ(run_program({"metaflac", "--export-tags-to=-", path}).out,
            "Artist=X\nComment=hello\nTitle=a=b\n");
  const std::string list = run_program({"metaflac", "--list", "--block-type=SEEKTABLE", path}).out;
  // One point per ten seconds over 25 s, each filled in with the frame holding it.
  EXPECT_NE(list.find("seek points: 3"), std::string::npos) << list;
  EXPECT_NE(list.find("point 2: sample_number=88"), std::string::npos) << list;
  EXPECT_EQ(list.find("PLACEHOLDER"), std::string::npos) << list;

  // With the length unknown there is no seek table (and the tool still finds the count).
  const std::string nolen = dir.file("n.flac");
  w.announce_length = false;
  ASSERT_TRUE(write_flac(nolen, s, w));
  EXPECT_EQ(run_program({"metaflac", "--list", "--block-type=SEEKTABLE", nolen}).out, "");
  EXPECT_EQ(run_program({"metaflac", "--show-total-samples", nolen}).out, "1102500\n");
  EXPECT_EQ(run_program({"flac", "-t", "-s", nolen}).status, 0);
}

// ---------------------------------------------------------------------------
// Reading what the flac tool wrote

TEST_F(Flac, ReadsEverySampleSizeTheToolWritesExactly) {
  for (unsigned bits : {4u, 8u, 12u, 16u, 20u, 24u, 32u}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    const unsigned channels = bits == 12 ? 3 : 2;
    const std::vector<int32_t> v = test_values(20000, channels, bits, bits);
    const std::string wav = dir.file("in.wav"), path = dir.file("in.flac");
    write_file(wav, wav_bytes(v, channels, 44100, bits));
    // Sizes outside the streamable subset (4 bits) need --lax.
    ASSERT_EQ(run_program({"flac", "-f", "-s", "--lax", "-o", path, wav}).status, 0);
    ASSERT_EQ(run_program({"metaflac", "--show-bps", path}).out, std::to_string(bits) + "\n");
    const ReadBack r = read_all(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.channels, channels);
    EXPECT_EQ(r.rate, 44100);
    EXPECT_EQ(r.precision, bits);
    EXPECT_EQ(r.length, v.size());
    EXPECT_TRUE(r.samples == to_samples(v, bits));
  }
}

TEST_F(Flac, FramesLargerThanTheReadAreServedFromTheLeftover) {
  const std::vector<int32_t> v = test_values(150000, 2, 16, 7);
  const std::string wav = dir.file("in.wav"), path = dir.file("big.flac");
  write_file(wav, wav_bytes(v, 2, 44100, 16));
  ASSERT_EQ(run_program({"flac", "-f", "-s", "--lax", "--blocksize=65535", "-o", path, wav}).status, 0);
  const std::vector<tul_sample_t> want = to_samples(v, 16);
  for (size_t chunk : {100u, 8192u, 200001u, 1u << 20}) {
    const ReadBack r = read_all(path, chunk);
    ASSERT_TRUE(r.ok) << chunk;
    EXPECT_TRUE(r.samples == want) << chunk;
  }
  // An odd count ends inside a wide sample; the rest of it comes first in the next read.
  const ReadBack odd = read_all(path, 99);
  EXPECT_TRUE(odd.samples == want);
}

TEST_F(Flac, ReadsCommentsInOrderAndFromAPipe) {
  const std::vector<int32_t> v = test_values(5000, 1, 16);
  const std::string wav = dir.file("in.wav"), path = dir.file("t.flac");
  write_file(wav, wav_bytes(v, 1, 22050, 16));
  ASSERT_EQ(run_program({"flac", "-f", "-s", "-T", "TITLE=Hello", "-T", "artist=Who", "-o", path, wav}).status, 0);
  const ReadBack r = read_all(path);
  EXPECT_EQ(r.comments, (std::vector<std::string>{"TITLE=Hello", "artist=Who"}));

  // Through a command (no positioning callbacks): the same audio.
  const ReadBack piped = read_all("|cat " + path, 8192, "flac");
  ASSERT_TRUE(piped.ok);
  EXPECT_TRUE(piped.samples == to_samples(v, 16));
  EXPECT_EQ(piped.comments, r.comments);

  // A second comment block (spliced in after the first, changed) is ignored with a warning.
  std::string bytes = read_file(path);
  size_t pos = 4;
  for (;;) {
    const bool last = (uint8_t)bytes[pos] & 0x80;
    const unsigned type = (uint8_t)bytes[pos] & 0x7F;
    const size_t size = (size_t)(uint8_t)bytes[pos + 1] << 16 | (size_t)(uint8_t)bytes[pos + 2] << 8 |
                        (uint8_t)bytes[pos + 3];
    if (type == 4) {
      std::string copy = bytes.substr(pos, 4 + size);
      copy[0] = (char)4;  // not last
      const size_t title = copy.find("TITLE=Hello");
      ASSERT_NE(title, std::string::npos);
      copy.replace(title, 11, "TITLE=Other");
      bytes.insert(pos + 4 + size, copy);
      if (last) bytes[pos] = (char)((uint8_t)bytes[pos] & 0x7F), bytes[pos + 4 + size] |= (char)0x80;
      break;
    }
    ASSERT_FALSE(last);
    pos += 4 + size;
  }
  write_file(path, bytes);
  messages.clear();
  const ReadBack two = read_all(path);
  ASSERT_TRUE(two.ok);
  EXPECT_TRUE(messages.said("multiple Vorbis comment block ignored"));
  EXPECT_EQ(two.comments, r.comments);
  EXPECT_TRUE(two.samples == to_samples(v, 16));
}

// ---------------------------------------------------------------------------
// Seeking

TEST_F(Flac, SeekingLandsExactlyAlsoAfterTheEndAndAfterAFailure) {
  const std::vector<int32_t> v = test_values(44100 * 3, 2, 16, 3);
  const std::string path = dir.file("s.flac");
  ASSERT_TRUE(write_flac(path, to_samples(v, 16), WriteSpec{}));
  const std::vector<tul_sample_t> all = to_samples(v, 16);

  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  std::vector<tul_sample_t> buf(5000);
  auto read_at = [&](uint64_t pos) {
    EXPECT_EQ(tul_seek(ft, pos, TUL_SEEK_SET), TUL_SUCCESS);
    ft->transferred = pos;  // the layer limits reads by the count read so far
    const size_t n = tul_read(ft, buf.data(), buf.size());
    const size_t want = std::min<size_t>(buf.size(), all.size() - pos);
    EXPECT_EQ(n, want) << pos;
    return std::equal(buf.begin(), buf.begin() + n, all.begin() + pos);
  };
  EXPECT_TRUE(read_at(88200));  // one second in
  EXPECT_TRUE(read_at(2));
  // Read to the end, then seek back: reading resumes.
  while (tul_read(ft, buf.data(), buf.size()) > 0) {}
  EXPECT_TRUE(read_at(123456));
  EXPECT_TRUE(read_at(all.size() - 100));
  // Exactly at the end there is nothing to read, and no error.
  ft->error_code = 0;
  EXPECT_EQ(tul_seek(ft, all.size(), TUL_SEEK_SET), TUL_SUCCESS);
  ft->transferred = 0;
  EXPECT_EQ(tul_read(ft, buf.data(), buf.size()), 0u);
  EXPECT_EQ(ft->error_code, 0);
  EXPECT_TRUE(read_at(10));
  // A seek past the end fails with an error in the stream; the decoder stays usable.
  ft->transferred = 0;
  ft->error_code = 0;
  EXPECT_EQ(tul_seek(ft, all.size() + 1000, TUL_SEEK_SET), TUL_SUCCESS);
  EXPECT_EQ(tul_read(ft, buf.data(), buf.size()), 0u);
  EXPECT_NE(ft->error_code, 0);
  EXPECT_TRUE(read_at(4410));
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
}

TEST_F(Flac, AFailingFileSeekIsAnErrorAndTheDecoderRecovers) {
  const std::vector<int32_t> v = test_values(44100 * 2, 2, 16, 5);
  const std::string path = dir.file("p.flac");
  ASSERT_TRUE(write_flac(path, to_samples(v, 16), WriteSpec{}));
  const std::vector<tul_sample_t> all = to_samples(v, 16);
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  std::vector<tul_sample_t> buf(1000);
  ASSERT_EQ(tul_read(ft, buf.data(), buf.size()), buf.size());

  // Put an empty pipe under the stream: every file seek now fails (with ESPIPE, a positive
  // error number).
  tultest::EmptyPipeUnder broken(ft->file);
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(tul_seek(ft, 100000, TUL_SEEK_SET), TUL_SUCCESS);
  EXPECT_EQ(tul_read(ft, buf.data(), buf.size()), 0u);
  EXPECT_NE(ft->error_code, 0);

  broken.restore();
  EXPECT_EQ(tul_seek(ft, 100000, TUL_SEEK_SET), TUL_SUCCESS);
  ASSERT_EQ(tul_read(ft, buf.data(), buf.size()), buf.size());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), all.begin() + 100000));
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
}

TEST_F(Flac, AFailingRewriteAtTheEndFailsTheClose) {
  // libFLAC rewrites the stream information through the seek callback when it finishes; a
  // seek that fails there must not pass for success.
  const std::vector<tul_sample_t> s = to_samples(test_values(20000, 2, 16), 16);
  const std::string path = dir.file("w.flac");
  tul_format_t *ft = open_flac_write(path, WriteSpec{}, s.size());
  ASSERT_NE(ft, nullptr);
  ASSERT_EQ(tul_write(ft, s.data(), s.size()), s.size());
  fflush(ft->file);
  const int fd = fileno(ft->file), saved_fd = dup(fd);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  dup2(pipe_fds[1], fd);
  close(pipe_fds[1]);
  EXPECT_NE(tul_close(ft), TUL_SUCCESS);
  EXPECT_TRUE(messages.said("FLAC ERROR: failed to encode to end of stream"));
  close(pipe_fds[0]);
  close(saved_fd);
}

// ---------------------------------------------------------------------------
// MD5 signature

TEST_F(Flac, AnMD5MismatchWarnsOnlyWhenTheWholeStreamWasDecoded) {
  const std::vector<int32_t> v = test_values(30000, 2, 16);
  const std::string path = dir.file("m.flac");
  ASSERT_TRUE(write_flac(path, to_samples(v, 16), WriteSpec{}));
  std::string bytes = read_file(path);
  // The signature is the last 16 bytes of the stream information block (after "fLaC" and
  // the 4-byte block header, at offset 18 of the block).
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  bytes[8 + 18] ^= 0x55;
  write_file(path, bytes);

  messages.clear();
  EXPECT_TRUE(read_all(path).ok);
  EXPECT_TRUE(messages.said("decoder MD5 checksum mismatch."));

  messages.clear();
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  std::vector<tul_sample_t> buf(1000);
  EXPECT_EQ(tul_read(ft, buf.data(), buf.size()), buf.size());
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
  EXPECT_FALSE(messages.said("MD5"));

  // The intact file decodes without the warning.
  ASSERT_TRUE(write_flac(path, to_samples(v, 16), WriteSpec{}));
  messages.clear();
  EXPECT_TRUE(read_all(path).ok);
  EXPECT_FALSE(messages.said("MD5"));
}

TEST_F(Flac, ABrokenFileFailsToOpenWithAMessage) {
  const std::string path = dir.file("bad.flac");
  write_file(path, std::string("fLaC") + std::string(200, '\x7f'));
  EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(messages.said("FLAC ERROR"));
}

}  // namespace
