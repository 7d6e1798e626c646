// gain, norm and vol through the tul executable, on headerless 32-bit files (no dither is
// needed, so every value is exact) and on 16-bit WAV read back with libsndfile.
#include "cli_checks.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tultest;

namespace {

// The first nine values are the special ones: zero, small odd values of both signs for rounding,
// and both ends of the 32-bit range. The sine after them peaks near 1.5e9. Tests that need a
// signal below full scale skip exactly nine entries, so a value added to the list must change
// their offset too.
std::vector<int32_t> test_signal() {
  std::vector<int32_t> v = {0, 1, -1, 3, -3, 1000001, -1000001, 2147483647, -2147483647 - 1};
  for (int i = 0; i < 4000; ++i) v.push_back((int32_t)std::lround(1.5e9 * std::sin(i * 0.013)));
  return v;
}

// Rounds to the nearest integer, halves away from zero, and saturates: 2.5 gives 3, -2.5 gives -3,
// and 2147483647.5 gives 2147483647. The limits are tested first because converting a double
// outside the range of int32_t is undefined.
int32_t rounded(double d) {
  if (d <= -2147483648.5) return -2147483647 - 1;
  if (d >= 2147483647.5) return 2147483647;
  return (int32_t)(d < 0 ? d - 0.5 : d + 0.5);
}

// One run's input and output in a directory of its own. `dir` must stay declared before `in` and
// `out`, whose initialisers call it.
struct Raw {
  TempDir dir;
  std::string in = dir.file("in.raw"), out = dir.file("out.raw");
  explicit Raw(const std::vector<int32_t> &samples) { write_samples(in, samples); }
  // The order of the arguments matters: global options, then the format and name of the input, the
  // format and name of the output, and last the effects. The files have no header, so "-t s32" is
  // given before each name, and rate and channels before the input.
  RunResult run(const std::vector<std::string> &effects, const std::vector<std::string> &global = {}) {
    std::vector<std::string> args = global;
    for (const char *a : {"-r", "8000", "-c", "1", "-t", "s32"}) args.push_back(a);
    args.push_back(in);
    for (const char *a : {"-t", "s32"}) args.push_back(a);
    args.push_back(out);
    args.insert(args.end(), effects.begin(), effects.end());
    return run_tul(args);
  }
  std::vector<int32_t> output() const { return read_samples<int32_t>(out); }
};

// Widens to double before taking the magnitude, since that of -2147483648 does not fit in int32_t.
// An empty vector gives 0.
double peak(const std::vector<int32_t> &v) {
  double p = 0;
  for (int32_t x : v) p = std::max(p, std::fabs((double)x));
  return p;
}

TEST(GainCli, FixedGainIsExactAndClippingIsReported) {
  const auto in = test_signal();
  // At -6 dB the factor is about 0.501 and nothing clips; at 4.5 dB it is about 1.679, which takes
  // the sine's 1.5e9 to about 2.5e9, beyond the range.
  for (double g : {-6.0, 4.5}) {
    Raw raw(in);
    const RunResult r = raw.run({"gain", std::to_string(g)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = raw.output();
    ASSERT_EQ(out.size(), in.size());
    size_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const double d = in[i] * std::pow(10, g / 20);
      // These are the limits at which rounded() saturates, so the count expected in the warning
      // matches the samples that were really cut.
      clips += d <= -2147483648.5 || d >= 2147483647.5;
      ASSERT_EQ(out[i], rounded(d)) << i;
    }
    if (clips) {
      EXPECT_NE(r.err.find("gain clipped " + std::to_string(clips) + " samples; decrease volume?"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST(GainCli, NormAndTheNormOptionReachTheLevel) {
  const auto in = test_signal();
  const std::vector<int32_t> quiet(in.begin() + 9, in.end());  // no full-scale samples
  // Full scale is taken as 2^31, so -3 dB is about 0.708 of it, near 1.52e9. The quiet signal
  // peaks near 1.5e9 and has to be raised slightly.
  const double target = std::pow(10, -3 / 20.0) * 2147483648.0;
  Raw a(quiet), b(quiet), c(quiet);
  ASSERT_EQ(a.run({"norm", "-3"}).status, 0);
  ASSERT_EQ(b.run({"gain", "-n", "-3"}).status, 0);
  ASSERT_EQ(c.run({}, {"--norm=-3"}).status, 0);
  EXPECT_NEAR(peak(a.output()), target, 1);
  EXPECT_EQ(a.output(), b.output());
  EXPECT_EQ(a.output(), c.output());
}

// Normalised to 0 dBFS and then reduced to 16 bits, dithered or not: the peaks reach full
// scale and only round (or are dithered) to it, which is not reported as clipping.
TEST(GainCli, NormToFullScaleThenFewerBitsIsNoClipping) {
  TempDir d;
  const std::string in = d.file("in.wav"), out = d.file("out.wav");
  // The vol keeps the input well below full scale, so norm has real work to do, and 24 bits leave
  // low bits for the reduction to 16 to round away.
  ASSERT_EQ(run_tul({"-r", "8000", "-n", "-b", "24", in, "synth", "0.5", "sine", "300", "vol", "0.5"}).status, 0);
  for (const std::vector<std::string> &opts : {std::vector<std::string>{}, std::vector<std::string>{"-D"}}) {
    std::vector<std::string> args = opts;
    args.insert(args.end(), {in, "-b", "16", out, "norm"});
    RunResult r = run_tul(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
    Audio a;
    ASSERT_TRUE(read_with_sndfile(out, a));
    int32_t top = 0;
    for (int32_t v : a.samples) top = std::max(top, v);
    // The shift drops the lower 16 bits and leaves the 16-bit value; 32767 is the largest there
    // is.
    EXPECT_EQ(top >> 16, 32767);
  }
}

// From a seekable file the input is scanned and read again; from a pipe it is kept in a
// temporary file. Both give the same samples.
TEST(GainCli, NormOfAFileEqualsNormOfAPipe) {
  const auto in = test_signal();
  const std::vector<int32_t> quiet(in.begin() + 9, in.end());
  const auto run = [](const std::string &input, const std::string &output,
                      const std::vector<std::string> &effects, const std::string &data) {
    // The message about scanning is looked for at -V4. An `input` of "-" makes the program read
    // `data` from its standard input.
    std::vector<std::string> args = {"-V4", "-r",  "8000", "-c", "1", "-t", "raw", "-e",
                                     "signed-integer", "-b", "32", input, "-t", "s32", output};
    args.insert(args.end(), effects.begin(), effects.end());
    return run_tul(args, data);
  };
  for (const std::vector<std::string> &effects :
       {std::vector<std::string>{"norm", "-2"}, {"gain", "-n", "-l", "3"}, {"norm", "vol", "0.3"}}) {
    Raw file(quiet), pipe(quiet);
    const RunResult a = run(file.in, file.out, effects, "");
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(contains(a.err, "scanned the input for ")) << a.err;
    const RunResult b = run("-", pipe.out, effects, read_file(pipe.in));
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_FALSE(contains(b.err, "scanned the input")) << b.err;
    EXPECT_EQ(file.output(), pipe.output()) << effects[0];
    // Equal outputs could both be truncated; the length rules that out.
    EXPECT_EQ(file.output().size(), quiet.size());
  }
  // Not the first effect: the effect keeps its own copy.
  Raw late(quiet);
  // With vol in front, norm is no longer first, so the input must not be scanned, yet the peak
  // must still reach full scale.
  const RunResult r = run(late.in, late.out, {"vol", "0.5", "norm"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "scanned the input")) << r.err;
  EXPECT_NEAR(peak(late.output()), 2147483647.0, 1);
}

TEST(GainCli, HeadroomGivenIsReclaimed) {
  const auto in = test_signal();
  Raw raw(in);
  const RunResult r = raw.run({"gain", "-h", "-6", "gain", "-r"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = raw.output();
  ASSERT_EQ(out.size(), in.size());
  // One step of tolerance covers two roundings: an error of half a step after the 6 dB cut grows
  // by about 1.995 when the level is restored, to just under one step.
  for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1) << i;
}

TEST(GainCli, FailuresLeaveNoOutput) {
  struct Case {
    std::vector<std::string> effects;
    const char *message;
  } cases[] = {
      {{"gain", "-r"}, "gain: can't reclaim headroom"},
      {{"gain", "-lh"}, "gain: only one of -l, -h may be given"},
      {{"vol", "0.5", "amplitude", "0.05"}, "vol: usage: GAIN [TYPE [LIMITERGAIN]]"},
      {{"norm", "1", "2"}, "norm: usage: [level]"},
  };
  for (const auto &c : cases) {
    // A new directory for each case, so an output file found afterwards can only come from this
    // run.
    Raw raw({1, 2, 3});
    const RunResult r = raw.run(c.effects);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(raw.out)) << c.message;
  }
}

// The temporary file's own reason, whatever the verbosity: the debug line about it between
// the failure and the report must not replace the reason.
TEST(GainCli, AFailedTemporaryFileGivesItsReasonAtEveryVerbosity) {
  for (const char *v : {"-V1", "-V2", "-V3", "-V4", "-V6"}) {
    // The --temp directory is a name inside the test's own directory that is never created, so
    // making the temporary file fails with "No such file or directory". The newline in the
    // expected text requires the reason to end the line.
    Raw raw({1, 2, 3});
    const RunResult r = raw.run({"gain", "-n"}, {v, "--temp", raw.dir.file("missing")});
    EXPECT_NE(r.status, 0) << v;
    EXPECT_TRUE(contains(r.err, "FAIL gain: can't create temporary file: No such file or directory\n"))
        << v << "\n" << r.err;
    EXPECT_FALSE(file_exists(raw.out)) << v;
  }
}

TEST(GainCli, VolInvertsAndScalesWav) {
  TempDir dir;
  Audio audio;
  audio.rate = 8000;
  audio.channels = 2;
  // Multiples of 65536 survive the 16-bit WAV unchanged, and a peak of 12000 can be negated
  // without clipping, so these samples can be compared exactly.
  for (int i = 0; i < 2000; ++i) audio.samples.push_back((int32_t)(std::lround(12000 * std::sin(i * 0.02)) * 65536));
  audio.samples.push_back(-32768 * 65536);  // inverted it clips
  audio.samples.push_back(0);
  ASSERT_TRUE(write_with_sndfile(dir.file("in.wav"), audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const RunResult r = run_tul({"-D", dir.file("in.wav"), dir.file("out.wav"), "vol", "-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio out;
  ASSERT_TRUE(read_with_sndfile(dir.file("out.wav"), out));
  ASSERT_EQ(out.samples.size(), audio.samples.size());
  EXPECT_EQ(out.channels, 2);
  // Stops before the last two samples: the one that clips, checked next, and the zero that
  // completes its stereo frame.
  for (size_t i = 0; i + 2 < audio.samples.size(); ++i) ASSERT_EQ(out.samples[i], -audio.samples[i]) << i;
  // Inverting -32768 gives 32768, one more than 16 bits hold, so it ends at 32767 and counts as
  // the single clipped sample.
  EXPECT_EQ(out.samples[audio.samples.size() - 2], 32767 * 65536);
  EXPECT_NE(r.err.find("vol clipped 1 samples"), std::string::npos) << r.err;
}

}  // namespace
