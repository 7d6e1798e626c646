// trim, pad, remix, channels, oops and swap through the executable: slices, silences and
// mixes of a generated signal read back with libsndfile, trim's seek on seekable inputs
// against the same command on a pipe, and the channel conversion the chain inserts itself.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_checks.h"

using namespace tultest;

namespace {

constexpr int kRate = 8000;

// Frame k, channel c of the test signal, as 16-bit values: distinct for every frame.
int16_t value16(size_t k, int c) {
  return static_cast<int16_t>((static_cast<int>(k * 7 + c * 12345) % 60001) - 30000);
}

Audio make_signal(size_t frames, int channels) {
  Audio a;
  a.rate = kRate;
  a.channels = channels;
  for (size_t k = 0; k < frames; ++k)
    for (int c = 0; c < channels; ++c) a.samples.push_back(value16(k, c) * 65536);
  return a;
}

// Frames [from, to) of `a`, or `n` frames of silence.
std::vector<int32_t> slice(const Audio &a, size_t from, size_t to) {
  return std::vector<int32_t>(a.samples.begin() + from * a.channels,
                              a.samples.begin() + to * a.channels);
}
std::vector<int32_t> silence(const Audio &a, size_t n) {
  return std::vector<int32_t>(n * a.channels, 0);
}
std::vector<int32_t> concat(std::vector<std::vector<int32_t>> parts) {
  std::vector<int32_t> v;
  for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

class Cli : public ::testing::Test {
 protected:
  // A stereo WAV fixture written by libsndfile.
  std::string fixture(size_t frames, int channels = 2) {
    signal = make_signal(frames, channels);
    std::string path = dir.file("in.wav");
    EXPECT_TRUE(write_with_sndfile(path, signal, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    return path;
  }
  // Runs tul on the fixture into out.wav and reads the result back.
  RunResult process(const std::vector<std::string> &effects, Audio &out,
                    const std::vector<std::string> &output_options = {}) {
    std::string path = dir.file("out.wav");
    std::remove(path.c_str());
    RunResult r = run_tul(cat(cat({dir.file("in.wav")}, output_options), cat({path}, effects)));
    out = Audio{};
    if (r.status == 0) {
      EXPECT_TRUE(read_with_sndfile(path, out)) << r.err;
    }
    return r;
  }

  TempDir dir;
  Audio signal;
};

TEST_F(Cli, TrimSlices) {
  fixture(3 * kRate);
  struct Case {
    std::vector<std::string> args;
    size_t from, to;
  } cases[] = {
      {{"1"}, kRate, 3 * kRate},
      {{"0", "1"}, 0, kRate},
      {{"1000s", "500s"}, 1000, 1500},
      {{"-0.5"}, 2 * kRate + kRate / 2, 3 * kRate},
      {{"0.5", "-0.5"}, kRate / 2, 2 * kRate + kRate / 2},
      {{"=1", "=2"}, kRate, 2 * kRate},
  };
  for (const Case &c : cases) {
    Audio out;
    RunResult r = process(cat({"trim"}, c.args), out);
    ASSERT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(out.samples, slice(signal, c.from, c.to)) << c.args[0];
  }
  // Several segments in one pass.
  Audio out;
  ASSERT_EQ(process({"trim", "0.25", "0.25", "1", "0.25"}, out).status, 0);
  EXPECT_EQ(out.samples,
            concat({slice(signal, 2000, 4000), slice(signal, 12000, 14000)}));
}

TEST_F(Cli, TrimPastTheEndWarns) {
  fixture(kRate);
  Audio out;
  RunResult r = process({"trim", "0.5", "5"}, out);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.err, "trim: End position is after expected end of audio.")) << r.err;
  EXPECT_TRUE(contains(r.err, "trim: Last 1 position(s) not reached.")) << r.err;
  EXPECT_EQ(out.samples, slice(signal, kRate / 2, kRate));
}

// A single seekable input whose first effect is trim is sought to the start; the samples are
// those that reading and discarding gives on a pipe.
TEST_F(Cli, TrimSeeksSeekableInputs) {
  const std::string wav = fixture(62 * kRate);
  const std::vector<int32_t> want = slice(signal, 60 * kRate, 61 * kRate);
  struct Format {
    std::string ext;
    std::vector<std::string> options;  // needed to read it
    bool seeks;                        // its handler can seek
  } formats[] = {
      {"wav", {}, true},
      {"raw", {"-t", "raw", "-r", "8000", "-c", "2", "-e", "signed-integer", "-b", "16"}, true},
      {"s16", {"-r", "8000", "-c", "2"}, false},
      {"tul", {}, true},
      {"flac", {}, true},
      {"aiff", {}, true},
      {"aifc", {}, true},
      {"au", {}, true},
      {"w64", {}, true},
      {"caf", {}, true},
  };
  size_t tested = 0;
  for (const Format &f : formats) {
    std::string in = wav;
    if (f.ext != "wav") {
      in = dir.file("in." + f.ext);
      std::vector<std::string> args = {wav};
      if (f.ext == "raw") args.insert(args.end(), {"-e", "signed-integer", "-b", "16"});
      args.push_back(in);
      if (run_tul(args).status != 0) continue;  // this type cannot be written (yet)
    }
    std::vector<std::string> pipe_options = f.options;
    if (pipe_options.empty() || pipe_options[0] != "-t")
      pipe_options.insert(pipe_options.begin(), {"-t", f.ext});

    const std::string sought = dir.file("sought.wav"), piped = dir.file("piped.wav");
    RunResult rs = run_tul(cat(cat({"-V4"}, f.options), {in, sought, "trim", "60", "1"}));
    ASSERT_EQ(rs.status, 0) << f.ext << rs.err;
    EXPECT_EQ(contains(rs.err, "optimize_trim successful"), f.seeks) << f.ext;
    RunResult rp = run_tul(cat(cat({"-V4"}, pipe_options), {"-", piped, "trim", "60", "1"}),
                           read_file(in));
    ASSERT_EQ(rp.status, 0) << f.ext << rp.err;
    EXPECT_FALSE(contains(rp.err, "optimize_trim successful")) << f.ext;

    Audio a, b;
    ASSERT_TRUE(read_with_sndfile(sought, a)) << f.ext;
    ASSERT_TRUE(read_with_sndfile(piped, b)) << f.ext;
    EXPECT_EQ(a.samples, want) << f.ext;
    EXPECT_EQ(b.samples, want) << f.ext;
    ++tested;
  }
  EXPECT_GE(tested, 4u);  // wav, raw, s16 and tul at least
}

TEST_F(Cli, TrimOnAPipeOfUnknownLength) {
  fixture(2 * kRate);
  std::string raw;
  for (int32_t s : signal.samples) {
    int16_t v = static_cast<int16_t>(s / 65536);
    raw.append(reinterpret_cast<const char *>(&v), 2);
  }
  const std::vector<std::string> in = {"-t", "s16", "-r", "8000", "-c", "2", "-"};
  const std::string out = dir.file("out.wav");

  RunResult r = run_tul(cat(in, {out, "trim", "-0.5"}), raw);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(
      contains(r.err, "trim: Position 1 is relative to end of audio, but audio length is unknown"))
      << r.err;
  EXPECT_FALSE(file_exists(out));

  r = run_tul(cat(in, {out, "trim", "1.5", "-0"}), raw);
  ASSERT_EQ(r.status, 0) << r.err;
  Audio a;
  ASSERT_TRUE(read_with_sndfile(out, a));
  EXPECT_EQ(a.samples, slice(signal, kRate + kRate / 2, 2 * kRate));
}

TEST_F(Cli, PadInsertsSilence) {
  fixture(3000);
  Audio out;
  ASSERT_EQ(process({"pad", "500s@1000s"}, out).status, 0);
  EXPECT_EQ(out.samples, concat({slice(signal, 0, 1000), silence(signal, 500), slice(signal, 1000, 3000)}));

  ASSERT_EQ(process({"pad", "0", "%1024s"}, out).status, 0);
  EXPECT_EQ(out.samples, concat({slice(signal, 0, 3000), silence(signal, 72)}));

  ASSERT_EQ(process({"pad", "0.125", "0.25"}, out).status, 0);
  EXPECT_EQ(out.samples, concat({silence(signal, 1000), slice(signal, 0, 3000), silence(signal, 2000)}));

  RunResult r = process({"pad", "1@5"}, out);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "pad: pad position after end of audio")) << r.err;
}

// "pads not applied" only for pads with silence to give that lay past the end of the input:
// not for an empty pad, nor when a later effect ended the chain before the input's end.
TEST_F(Cli, PadWarnsOnlyAboutPadsItCouldNotApply) {
  fixture(3000);
  Audio out;
  for (const std::vector<std::string> &effects :
       {std::vector<std::string>{"pad", "1", "0"}, {"pad", "1", "0", "trim", "0", "0.5"},
        {"pad", "1", "1", "trim", "0", "0.5"}, {"pad", "0.5", "0@0.2", "trim", "0", "0.1"}}) {
    RunResult r = process(effects, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "pads not applied")) << effects.back() << r.err;
    EXPECT_FALSE(contains(r.err, "WARN")) << effects.back() << r.err;
  }
  ASSERT_EQ(process({"pad", "1", "0", "trim", "0", "0.5"}, out).status, 0);
  EXPECT_EQ(out.samples, silence(signal, 4000));
}

TEST_F(Cli, RemixAndFriends) {
  fixture(1000);
  auto mixed = [&](auto f, int out_channels) {
    std::vector<int32_t> v;
    for (size_t k = 0; k < 1000; ++k)
      for (int j = 0; j < out_channels; ++j) v.push_back(f(value16(k, 0), value16(k, 1), j) * 65536);
    return v;
  };
  Audio out;
  ASSERT_EQ(process({"remix", "2", "1"}, out).status, 0);
  EXPECT_EQ(out.samples, mixed([](int l, int r, int j) { return j ? l : r; }, 2));
  // Into 32-bit samples the mix is exact: (L - R) / 2 of 16-bit steps is a whole number.
  ASSERT_EQ(process({"remix", "1v0.5,2v-0.5", "0"}, out, {"-b", "32"}).status, 0);
  EXPECT_EQ(out.channels, 2);
  std::vector<int32_t> want;
  for (size_t k = 0; k < 1000; ++k) {
    want.push_back((value16(k, 0) - value16(k, 1)) * 32768);
    want.push_back(0);
  }
  EXPECT_EQ(out.samples, want);
  ASSERT_EQ(process({"swap"}, out).status, 0);
  EXPECT_EQ(out.samples, mixed([](int l, int r, int j) { return j ? l : r; }, 2));
  ASSERT_EQ(process({"oops"}, out).status, 0);
  EXPECT_EQ(out.channels, 2);
  for (size_t k = 0; k < 1000; ++k) {
    long long d = (long long)value16(k, 0) - value16(k, 1);
    d = d > 32767 ? 32767 : d < -32768 ? -32768 : d;  // the output is 16-bit
    ASSERT_EQ(out.samples[2 * k], d * 65536) << k;
    ASSERT_EQ(out.samples[2 * k + 1], d * 65536) << k;
  }
}

// The chain converts the channel count on its own when the output asks for another one.
TEST_F(Cli, AutomaticChannels) {
  fixture(1000);
  Audio out;
  RunResult r = run_tul({"-V3", dir.file("in.wav"), "-c", "4", dir.file("out.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, chain_line("channels", kRate, 4))) << r.err;
  ASSERT_TRUE(read_with_sndfile(dir.file("out.wav"), out));
  ASSERT_EQ(out.channels, 4);
  for (size_t k = 0; k < 1000; ++k)
    for (int j = 0; j < 4; ++j) ASSERT_EQ(out.samples[4 * k + j], value16(k, j % 2) * 65536);

  r = run_tul({"-V3", "-D", dir.file("in.wav"), "-c", "1", dir.file("out.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, chain_line("channels", kRate, 1))) << r.err;
  ASSERT_TRUE(read_with_sndfile(dir.file("out.wav"), out));
  ASSERT_EQ(out.channels, 1);
  for (size_t k = 0; k < 1000; ++k) {
    // (L + R) / 2 in 32-bit units, then kept to 16 bits by rounding.
    const double mean = (value16(k, 0) + value16(k, 1)) / 2.0;
    ASSERT_LE(std::abs(out.samples[k] / 65536.0 - mean), 0.5) << k;
  }

  // The same count: nothing inserted.
  r = run_tul({"-V3", dir.file("in.wav"), "-c", "2", dir.file("out.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "effects chain: channels")) << r.err;
}

}  // namespace
