// reverse through the chain engine: frame-exact reversal of ramps through a temporary file
// read backwards, kept in 16 bits while the audio allows.
#define TUL_MODULE "reverse_test"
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

Signal reversed_frames(const Signal &s, unsigned channels) {
  Signal v;
  for (size_t k = s.size() / channels; k-- > 0;)
    for (unsigned c = 0; c < channels; ++c) v.push_back(s[k * channels + c]);
  return v;
}

ChainResult run(const Signal &input, const std::vector<std::string> &args, unsigned channels,
                size_t bufsiz = 0, unsigned precision = 32) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.channels = channels;
  setup.precision = precision;
  setup.max_frames = 7;
  setup.bufsiz = bufsiz;
  return tultest::run_effect(setup, "reverse", args);
}

// Frames come out last first, each keeping its channels in place; in small buffers too, so
// that the file is read backwards in many steps.
TEST(Reverse, FramesComeOutBackwardsChannelsStay) {
  for (unsigned channels : {1u, 2u, 3u}) {
    for (size_t bufsiz : {size_t{0}, size_t{96}}) {
      const Signal in = ramp(5001, channels);
      const ChainResult r = run(in, {}, channels, bufsiz);
      ASSERT_EQ(r.add, TUL_SUCCESS) << channels;
      EXPECT_EQ(r.after.length, in.size());
      EXPECT_EQ(r.output, reversed_frames(in, channels)) << channels << " " << bufsiz;
    }
  }
}

// More audio than one piece of the file: the backwards walk reads piece after piece, and
// buffer-sized requests straddle the pieces' edges.
TEST(Reverse, LongInputsAcrossManyPieces) {
  for (unsigned precision : {32u, 16u}) {
    Signal in = ramp(150001, 2);
    if (precision == 16)
      for (tul_sample_t &s : in) s = static_cast<tul_sample_t>(static_cast<int16_t>(s) * 65536);
    for (size_t bufsiz : {size_t{0}, size_t{998}}) {
      const ChainResult r = run(in, {}, 2, bufsiz, precision);
      ASSERT_EQ(r.add, TUL_SUCCESS);
      EXPECT_EQ(r.output, reversed_frames(in, 2)) << precision << " " << bufsiz;
    }
  }
}

// Audio of 16 bits is kept in 16 bits while its low halves are clear; a sample using them,
// early or late (after pieces of the file were written), makes the file 32 bits wide with
// nothing lost.
TEST(Reverse, SixteenBitAudioAndSamplesThatNeedMore) {
  Signal in16 = ramp(150001, 2);
  for (tul_sample_t &s : in16) s = static_cast<tul_sample_t>(static_cast<int16_t>(s * 7) * 65536);
  in16[5] = TUL_SAMPLE_MIN;
  in16[6] = -65536;
  for (size_t odd : {size_t{0}, size_t{3}, size_t{20000}, size_t{270000}, in16.size() - 1}) {
    Signal in = in16;
    if (odd) in[odd] += 1;  // a low bit in use
    const ChainResult r = run(in, {}, 2, 0, 16);
    ASSERT_EQ(r.add, TUL_SUCCESS) << odd;
    EXPECT_EQ(r.output, reversed_frames(in, 2)) << odd;
    EXPECT_EQ(r.messages.said(4, "low bits in use"), odd != 0) << odd;
  }
}

TEST(Reverse, EmptyInputGivesNothing) {
  const ChainResult r = run({}, {}, 2);
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_TRUE(r.output.empty());
  EXPECT_EQ(r.messages.count_from("reverse", 1), 0u);
}

TEST(Reverse, TakesNoArguments) {
  const ChainResult r = run(ramp(10, 1), {"1"}, 1);
  EXPECT_EQ(r.getopts, TUL_EOF);
  EXPECT_TRUE(r.messages.has(1, "reverse", "this effect takes no parameters"));
}

// The file is made in the directory the settings name; one that cannot be made
// fails the start with the system's reason.
TEST(Reverse, TemporaryFilesInTheTempDirectory) {
  tultest::SavedGlobals saved;
  char missing[] = "/nonexistent-tul-temp-directory";
  tul_get_globals()->temp_directory = missing;
  const ChainResult bad = run(ramp(10, 2), {}, 2);
  EXPECT_EQ(bad.add, TUL_EOF);
  EXPECT_TRUE(
      bad.messages.has(1, "reverse", "can't create temporary file: No such file or directory"))
      << bad.messages.all();
  char here[] = ".";
  tul_get_globals()->temp_directory = here;
  const ChainResult r = run(ramp(10, 2), {}, 2);
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, reversed_frames(ramp(10, 2), 2));
}

}  // namespace
