// repeat through the chain engine: counts and announced lengths, endless repetition, and the
// temporary file it needs.
#define TUL_MODULE "repeat_test"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"
#include "tul_i.h"

namespace {

using tultest::ChainResult;
using Signal = std::vector<tul_sample_t>;
using tultest::ramp;

// Builds the expected output: `n` copies of `s` end to end, or an empty signal for 0.
Signal times(const Signal &s, size_t n) {
  Signal v;
  for (size_t i = 0; i < n; ++i) v.insert(v.end(), s.begin(), s.end());
  return v;
}

// What a test may vary about a run; the defaults describe a mono input of known length. Tests name
// the fields in designated initialisers, which have to follow the order of declaration here.
struct Run {
  unsigned channels = 1;
  bool known = true;
  size_t max_frames = 0;
  size_t cap = 0;
  size_t bufsiz = 0;
};

ChainResult run(const Signal &input, const std::vector<std::string> &args, const Run &how = {}) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.rate = 8000;
  setup.channels = how.channels;
  // Only an unknown length is set explicitly; otherwise the setup's own default stands.
  if (!how.known) setup.length = TUL_UNKNOWN_LEN;
  setup.max_frames = how.max_frames;
  setup.cap = how.cap;
  setup.bufsiz = how.bufsiz;
  return tultest::run_effect(setup, "repeat", args);
}

TEST(Repeat, CountsAndAnnouncedLengths) {
  const struct {
    std::vector<std::string> args;
    // The argument counts repetitions after the first pass, so there is one pass more than it
    // says. No argument means 1, and 2.9 is cut down to 2, giving 3 passes.
    size_t passes;
  } cases[] = {{{}, 2}, {{"1"}, 2}, {{"2"}, 3}, {{"5"}, 6}, {{"2.9"}, 3}};
  for (const auto &c : cases) {
    const Signal in = ramp(1000, 1);
    const ChainResult r = run(in, c.args);
    ASSERT_EQ(r.add, TUL_SUCCESS) << c.passes;
    EXPECT_EQ(r.after.length, 1000 * c.passes);
    EXPECT_EQ(r.output, times(in, c.passes));
  }
}

TEST(Repeat, StereoInSmallBlocksRepeatsWholeFrames) {
  const Signal in = ramp(777, 2);
  const ChainResult r = run(in, {"3"}, {.channels = 2, .max_frames = 7, .bufsiz = 100});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  // The announced length counts the samples of both channels, hence in.size() and not the 777
  // frames.
  EXPECT_EQ(r.after.length, in.size() * 4);
  EXPECT_EQ(r.output, times(in, 4));
}

// No repetition means one plain pass, so the effect succeeds but isn't kept in the chain.
TEST(Repeat, ZeroIsLeftOut) {
  const Signal in = ramp(100, 1);
  const ChainResult r = run(in, {"0"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_FALSE(r.in_chain);
  EXPECT_EQ(r.output, in);
}

TEST(Repeat, EndlessNeverEndsByItself) {
  const Signal in = ramp(300, 1);
  // The cap of 15000 samples is what ends this run.
  const ChainResult r = run(in, {"-"}, {.cap = 300 * 50});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, TUL_UNKNOWN_LEN);
  // The output may run past the cap, so only its first 15000 samples are compared. This has to
  // stop the test when there are fewer, or the range below would reach beyond the end.
  ASSERT_GE(r.output.size(), 300u * 50);
  EXPECT_EQ(Signal(r.output.begin(), r.output.begin() + 300 * 50), times(in, 50));
  // Nothing stored: nothing to repeat, at once.
  const ChainResult empty = run({}, {"-"});
  ASSERT_EQ(empty.add, TUL_SUCCESS);
  EXPECT_TRUE(empty.output.empty());
  // Nor for the largest count.
  const ChainResult most = run({}, {"4294967294"});
  ASSERT_EQ(most.add, TUL_SUCCESS);
  EXPECT_TRUE(most.output.empty());
}

TEST(Repeat, UnknownInputLengthGivesUnknownLength) {
  const Signal in = ramp(100, 1);
  // The length can't be announced, but the number of passes is still counted, so exactly three
  // come out.
  const ChainResult r = run(in, {"2"}, {.known = false});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, TUL_UNKNOWN_LEN);
  EXPECT_EQ(r.output, times(in, 3));
}

TEST(Repeat, BadCounts) {
  const std::string range = "parameter `num_repeats' must be between 0 and 4.29497e+09";
  const struct {
    std::vector<std::string> args;
    bool range;
  } cases[] = {
      {{"4294967295"}, true}, {{"-1"}, true}, {{"2x"}, true},
      {{"nan"}, true},        {{"x"}, false}, {{"1", "2"}, false},
  };
  for (const auto &c : cases) {
    const ChainResult r = run(ramp(10, 1), c.args);
    EXPECT_EQ(r.getopts, TUL_EOF) << c.args[0];
    // Has to match both ways: text that starts as a number, such as "2x", gets the range message,
    // while "x" and a surplus argument must not. The usage line follows in every case.
    EXPECT_EQ(r.messages.has(1, "repeat", range), c.range) << c.args[0] << r.messages.all();
    EXPECT_TRUE(r.messages.has(1, "repeat", "usage: [count (1)]")) << c.args[0];
  }
}

// Temporary files are made in the directory the settings name; one that cannot be made
// fails the start with the system's reason.
TEST(Repeat, TemporaryFileInTheTempDirectory) {
  // These tests have no fixture, so the globals changed below are covered by a local object.
  tultest::SavedGlobals saved;
  char missing[] = "/nonexistent-tul-temp-directory";
  tul_get_globals()->temp_directory = missing;
  const ChainResult bad = run(ramp(10, 1), {});
  // The directory is first needed when the effect starts, so the failure shows in `add`.
  EXPECT_EQ(bad.add, TUL_EOF);
  EXPECT_TRUE(
      bad.messages.has(1, "repeat", "can't create temporary file: No such file or directory"))
      << bad.messages.all();
  // The same run succeeds once the directory exists, which ties the failure above to the setting.
  // The current directory must be writable for this.
  char here[] = ".";
  tul_get_globals()->temp_directory = here;
  const ChainResult r = run(ramp(10, 1), {});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, times(ramp(10, 1), 2));
}

}  // namespace
