// Failing command lines end cleanly: the effects already created are released (the sanitizer
// build reports anything left, which changes the exit status), and conversions that rescale
// the input's markers stay within what 64 bits hold.

#include <gtest/gtest.h>

#include "sndfile_oracle.h"

#include <string>
#include <vector>

#include <sndfile.h>

#include "cli_checks.h"

using namespace tultest;

namespace {

TEST(ErrorPaths, FailuresAfterEffectsWereCreatedReleaseThem) {
  TempDir t;
  const std::string out = t.file("out.wav");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *said;
  };
  const Case cases[] = {
      // a usage error in a later effect, after synth has taken its options
      {{"-n", out, "synth", "0.1", "sine", "440", "vol"}, 1, "vol"},
      {{"-n", out, "synth", "0.1", "sine", "440", ":", "trim", "0", "nonsense"}, 1, "trim"},
      // an output that cannot be opened once the effects exist
      {{"-n", t.file("missing/out.wav"), "synth", "0.1", "sine", "440", "vol", "0.5"}, 2,
       "missing/out.wav"},
      // a header that cannot hold the rate, found when the output is opened
      {{"-n", "-r", "0.3", out, "synth", "0.1", "sine", "440"}, 2, "0.3 Hz"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = run_tul(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    EXPECT_FALSE(contains(r.err, "LeakSanitizer")) << r.err;
    EXPECT_FALSE(file_exists(out));
  }
}

// Every WAV input carries a "no cue point" marker at the top of the 64-bit range; a change of
// rate rescales the input's positions and must leave that marker alone.
TEST(ErrorPaths, RateChangeKeepsTheInputsMarkers) {
  TempDir t;
  Audio a;
  a.rate = 8000;
  a.channels = 1;
  a.samples.assign(800, 1 << 24);
  ASSERT_TRUE(write_with_sndfile(t.file("in.wav"), a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  RunResult r = run_tul({t.file("in.wav"), "-r", "16000", t.file("out.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "runtime error")) << r.err;
  Audio b;
  ASSERT_TRUE(read_with_sndfile(t.file("out.wav"), b));
  EXPECT_EQ(b.rate, 16000);
  EXPECT_EQ(b.samples.size(), 1600u);
}

}  // namespace

namespace {

// A reader that finds no first frame in a bounded stretch of other data says so, instead of
// reading for ever.
TEST(ErrorPaths, ReadersGiveUpOnInputsWithoutAudio) {
  struct Case {
    const char *type, *said;
  };
  const Case cases[] = {
      {"mp3", "no MP3 frame found in the first 1048576 bytes"},
      {"flac", "no FLAC stream found in the first 16777216 bytes"},
  };
  TempDir t;
  const std::string zeros = t.file("zeros.bin");
  write_file(zeros, std::string(20u << 20, '\0'));  // beyond both bounds
  for (const Case &c : cases) {
    for (const std::string &in : {std::string("/dev/zero"), zeros}) {
      SCOPED_TRACE(std::string(c.type) + " " + in);
      RunResult r = run_tul({"-t", c.type, in, "-n"});
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    }
  }
}

}  // namespace
