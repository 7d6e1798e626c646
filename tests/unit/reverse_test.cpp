// reverse through the chain engine: frame-exact reversal of ramps, one temporary file per
// channel read backwards.
#define TUL_MODULE "reverse_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain.h"

namespace {

using tultest::ChainResult;
using Signal = std::vector<tul_sample_t>;

// A ramp of `frames` frames: frame k, channel c holds k * 10 + c + 1.
Signal ramp(size_t frames, unsigned channels) {
  Signal v;
  for (size_t k = 0; k < frames; ++k)
    for (unsigned c = 0; c < channels; ++c) v.push_back(static_cast<tul_sample_t>(k * 10 + c + 1));
  return v;
}

Signal reversed_frames(const Signal &s, unsigned channels) {
  Signal v;
  for (size_t k = s.size() / channels; k-- > 0;)
    for (unsigned c = 0; c < channels; ++c) v.push_back(s[k * channels + c]);
  return v;
}

ChainResult run(const Signal &input, const std::vector<std::string> &args, unsigned channels,
                size_t bufsiz = 0) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.channels = channels;
  setup.max_frames = 7;
  setup.bufsiz = bufsiz;
  return tultest::run_effect(setup, "reverse", args);
}

// Frames come out last first, each keeping its channels in place; in small buffers too, so
// that every channel is read backwards in many steps.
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

// Each channel's file is made in the directory the settings name; one that cannot be made
// fails the start with the system's reason.
TEST(Reverse, TemporaryFilesInTheTempDirectory) {
  tultest::SavedGlobals saved;
  char missing[] = "/nonexistent-tul-temp-directory";
  tul_get_globals()->temp_directory = missing;
  const ChainResult bad = run(ramp(10, 2), {}, 2);
  EXPECT_EQ(bad.add, TUL_EOF);
  EXPECT_TRUE(bad.messages.has(1, "reverse", "can't create temporary file: No such file or directory"))
      << bad.messages.all();
  char here[] = ".";
  tul_get_globals()->temp_directory = here;
  const ChainResult r = run(ramp(10, 2), {}, 2);
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, reversed_frames(ramp(10, 2), 2));
}

}  // namespace
