// fade, silence, repeat, reverse and delay through the executable: generated fixtures written
// by libsndfile, results read back with it (or from the native format's header on a pipe) and
// compared with values computed here.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli_checks.h"

using namespace tultest;

namespace {

constexpr int kRate = 8000;

Audio mono(const std::vector<int16_t> &v) {
  Audio a;
  a.rate = kRate;
  a.channels = 1;
  for (int16_t s : v) a.samples.push_back(s * 65536);
  return a;
}

// Frame k, channel c: distinct 16-bit values, never 0.
int16_t value16(size_t k, int c) { return static_cast<int16_t>((k * 7 + c * 12345) % 30000 + 1); }

Audio stereo(size_t frames) {
  Audio a;
  a.rate = kRate;
  a.channels = 2;
  for (size_t k = 0; k < frames; ++k)
    for (int c = 0; c < 2; ++c) a.samples.push_back(value16(k, c) * 65536);
  return a;
}

std::vector<int32_t> channel(const Audio &a, int c) {
  std::vector<int32_t> v;
  for (size_t i = c; i < a.samples.size(); i += a.channels) v.push_back(a.samples[i]);
  return v;
}

class Timeline : public ::testing::Test {
 protected:
  std::string fixture(const Audio &a, const std::string &name = "in.wav") {
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_with_sndfile(path, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    return path;
  }
  TempDir dir;
};

// A linear fade of 1 s in and 2 s out ending at 10 s, on 12 s of a constant: exactly 80000
// samples, each the constant times its gain, truncated.
TEST_F(Timeline, FadeRampsOnDc) {
  const std::string in = fixture(mono(std::vector<int16_t>(12 * kRate, 10000)));
  const std::string out = dir.file("out.wav");
  const RunResult r = run_tul({in, "-b", "32", out, "fade", "t", "1", "10", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(out);
  ASSERT_EQ(a.samples.size(), 80000u);
  const double dc = 10000 * 65536.;
  for (size_t t = 0; t < 80000; ++t) {
    const double g = t < 8000 ? t / 8000. : t < 64000 ? 1 : (80000 - t) / 16000.;
    ASSERT_EQ(a.samples[t], static_cast<int32_t>(std::trunc(dc * g))) << t;
  }
}

// The leading silence of a silence-tone-silence file is removed exactly; the rest stays.
TEST_F(Timeline, SilenceTrimsTheLeadingSilence) {
  std::vector<int16_t> v(kRate, 0);
  for (int k = 0; k < kRate; ++k)
    v.push_back(static_cast<int16_t>(std::lround(16384 * std::cos(2 * M_PI * k / 8))));
  v.insert(v.end(), kRate, 0);
  const Audio in = mono(v);
  const std::string out = dir.file("out.wav");
  const RunResult r = run_tul({fixture(in), out, "silence", "1", "0.1", "1%"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(out);
  EXPECT_EQ(a.samples, std::vector<int32_t>(in.samples.begin() + kRate, in.samples.end()));
}

// repeat 2 on 1000 samples announces 3000 (the chain listing shows its length) and gives them
// through a pipe, whose header announces them too: repeat tells its output length before it
// starts, when the output is opened.
TEST_F(Timeline, RepeatLengthThroughAPipe) {
  std::vector<int16_t> v;
  for (int k = 0; k < 1000; ++k) v.push_back(static_cast<int16_t>(k * 13 - 6000));
  const RunResult r = run_tul({"-V4", fixture(mono(v)), "-t", "tul", "-", "repeat", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t line = r.err.find("effects chain: repeat ");
  ASSERT_NE(line, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.find('\n', line) - 11, 11), "00:00:00.38")
      << r.err;  // 3000 / 8000 s

  ASSERT_GE(r.out.size(), 16u);
  uint32_t header_size;
  uint64_t announced;
  memcpy(&header_size, r.out.data() + 4, 4);
  memcpy(&announced, r.out.data() + 8, 8);
  EXPECT_EQ(announced, 3000u);
  ASSERT_LE(4 + header_size, r.out.size());  // the size counts the bytes after the magic
  const std::vector<int32_t> samples = from_bytes<int32_t>(r.out.substr(4 + header_size));
  ASSERT_EQ(samples.size(), 3000u);
  for (size_t i = 0; i < 3000; ++i) ASSERT_EQ(samples[i], v[i % 1000] * 65536) << i;
}

// A WAV header read from a pipe announces what the chain makes where every effect that
// changes the length can tell by how much before it starts (repeat, trim, pad, fade, delay;
// through a change of rate before and after them), and the placeholder where one cannot
// (silence): never a wrong count.
TEST_F(Timeline, PipedWavHeaderAnnouncesTheRepeatedLength) {
  std::vector<int16_t> v;
  for (int k = 0; k < 1000; ++k) v.push_back(static_cast<int16_t>(k * 13 - 6000));
  const std::string in = fixture(mono(v));
  struct Case {
    std::vector<std::string> effects;
    uint32_t data_bytes;  // in the header
    size_t samples;       // in the stream
  } cases[] = {
      {{"repeat", "2"}, 6000, 3000},
      {{"repeat", "0"}, 2000, 1000},
      {{"rate", "16k", "repeat", "2"}, 12000, 6000},
      {{"repeat", "2", "rate", "4k"}, 3000, 1500},
      {{"repeat", "1", "repeat", "2"}, 12000, 6000},
      {{"trim", "0.025", "0.05", "repeat", "2"}, 2400, 1200},
      {{"pad", "0.01", "0.02"}, 2480, 1240},
      {{"pad", "0", "%1024s"}, 2048, 1024},
      {{"trim", "-0.1"}, 1600, 800},
      {{"fade", "0.01"}, 2000, 1000},
      {{"delay", "0.01"}, 2160, 1080},
      {{"fade", "0", "0.1"}, 1600, 800},
      {{"fade", "0.01", "0.2", "0.05"}, 3200, 1600},
      {{"repeat", "2", "silence", "0", "1", "0.1", "1%"}, 0x7FFFF000, 3000},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {in, "-t", "wav", "-"};
    args.insert(args.end(), c.effects.begin(), c.effects.end());
    const RunResult r = run_tul(args);
    SCOPED_TRACE(c.effects.front() + " " + c.effects.back());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), 44u);
    ASSERT_EQ(r.out.substr(36, 4), "data");
    uint32_t data_bytes;
    memcpy(&data_bytes, r.out.data() + 40, 4);
    EXPECT_EQ(data_bytes, c.data_bytes);
    EXPECT_EQ(r.out.size() - 44, 2 * c.samples);
    const bool known = c.data_bytes != 0x7FFFF000;
    EXPECT_EQ(r.err.find("Length in output .wav header will be wrong") == std::string::npos, known) << r.err;
  }
}

// Frames come out last first, channels in place; the temporary file goes to --temp.
TEST_F(Timeline, ReverseStereoIsFrameExact) {
  const Audio in = stereo(3 * kRate + 17);
  const std::string path = fixture(in), out = dir.file("out.wav");
  const RunResult r = run_tul({"--temp", dir.path, path, out, "reverse"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(out);
  ASSERT_EQ(a.samples.size(), in.samples.size());
  const size_t frames = in.samples.size() / 2;
  for (size_t k = 0; k < frames; ++k)
    for (int c = 0; c < 2; ++c)
      ASSERT_EQ(a.samples[k * 2 + c], in.samples[(frames - 1 - k) * 2 + c]) << k;

  // A temporary directory that cannot be used: a clear failure and no output left behind.
  const std::string out2 = dir.file("out2.wav");
  const RunResult bad = run_tul({"--temp", dir.file("missing"), path, out2, "reverse"});
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(contains(bad.err, "reverse: can't create temporary file: No such file or directory"))
      << bad.err;
  EXPECT_FALSE(file_exists(out2));
}

// delay 0 1 on stereo: the left channel unchanged with one second of silence after it, the
// right one second late; both of the same length.
TEST_F(Timeline, DelayOneChannelPadsTheOther) {
  const Audio in = stereo(2 * kRate);
  const std::string out = dir.file("out.wav");
  const RunResult r = run_tul({fixture(in), out, "delay", "0", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(out);
  ASSERT_EQ(a.channels, 2);
  std::vector<int32_t> left = channel(in, 0), right(kRate, 0);
  left.insert(left.end(), kRate, 0);
  const std::vector<int32_t> in_right = channel(in, 1);
  right.insert(right.end(), in_right.begin(), in_right.end());
  EXPECT_EQ(channel(a, 0), left);
  EXPECT_EQ(channel(a, 1), right);
}

// On a pipe the length is unknown: a delay from the end has no value.
TEST_F(Timeline, DelayFromTheEndOfAPipe) {
  const std::string bytes(4 * 1000, '\1');
  for (const char *position : {"-1", "-0"}) {
    const RunResult r = run_tul({"-t", "raw", "-r", "8000", "-c", "2", "-b", "16", "-e",
                                 "signed-integer", "-", "-n", "delay", position},
                                bytes);
    EXPECT_NE(r.status, 0) << position;
    EXPECT_TRUE(contains(
        r.err, "delay: Position relative to end of audio specified, but audio length is unknown"))
        << r.err;
  }
}

}  // namespace
