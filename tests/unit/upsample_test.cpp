// upsample through the chain engine: every sample followed by factor - 1 zeros, also when the
// buffers are too small for a whole group.
#define TUL_MODULE "upsample_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain.h"

namespace {

using tultest::ChainResult;

// Runs the effect on mono or interleaved input at 8000 Hz. Small values of bufsiz and max_frames
// make groups of output straddle buffer boundaries.
ChainResult run(const std::vector<std::string> &args, std::vector<tul_sample_t> input,
                unsigned channels = 1, size_t bufsiz = 0, size_t max_frames = 0) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.rate = 8000;
  s.channels = channels;
  s.bufsiz = bufsiz;
  s.max_frames = max_frames;
  return tultest::run_effect(s, "upsample", args);
}

// Each channel's samples, each followed by factor - 1 zeros, interleaved again.
std::vector<tul_sample_t> stuffed(const std::vector<tul_sample_t> &in, unsigned channels,
                                  unsigned factor) {
  // Everything starts as silence, so the loop has just the input samples to place. With factor 3
  // and 2 channels, input sample 3 (frame 1, channel 1) lands at 1 * 3 * 2 + 1 = 7.
  std::vector<tul_sample_t> out(in.size() * factor, 0);
  for (size_t i = 0; i < in.size(); ++i)
    out[(i / channels) * factor * channels + i % channels] = in[i];
  return out;
}

TEST(Upsample, InsertsZerosAfterEverySample) {
  EXPECT_EQ(run({"3"}, {1, 2}).output, (std::vector<tul_sample_t>{1, 0, 0, 2, 0, 0}));
  std::vector<tul_sample_t> in;
  // No sample is 0, so a real sample can't pass for a stuffed zero. The 200 samples also divide
  // into whole frames for both channel counts used below.
  for (int i = 1; i <= 200; ++i) in.push_back(i * 1000 * (i % 2 ? 1 : -1));
  // A bufsiz of 17 can't hold a group of 256, so one group has to continue over many calls, while
  // 300 holds one mono group and part of the next. The factor 7.9 is cut to 7, not rounded.
  struct Case {
    std::vector<std::string> args;
    unsigned factor, channels;
    size_t bufsiz, max_frames;
  } cases[] = {
      {{}, 2, 1, 0, 0},        {{"3"}, 3, 2, 0, 0},     {{"3"}, 3, 2, 17, 2},
      {{"7.9"}, 7, 1, 17, 3},  {{"256"}, 256, 2, 17, 1}, {{"256"}, 256, 1, 300, 0},
  };
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, in, c.channels, c.bufsiz, c.max_frames);
    ASSERT_TRUE(r.added) << r.messages.all();
    EXPECT_EQ(r.output, stuffed(in, c.channels, c.factor)) << c.factor << " " << c.bufsiz;
    // The rate and the length both follow the integer factor: 7.9 gives 56000 Hz and 1400 samples.
    EXPECT_EQ(r.after.rate, 8000.0 * c.factor);
    EXPECT_EQ(r.after.length, in.size() * c.factor);
  }
}

// Calls the handler directly instead of through a chain, because the test has to choose exactly
// how much output room each call gets.
TEST(Upsample, AGroupCutShortAtTheEndIsFinishedByTheDrain) {
  tul_effect_t *e = tul_create_effect(tul_find_effect("upsample"));
  const char *args[] = {"3"};
  ASSERT_EQ(tul_effect_options(e, 1, const_cast<char *const *>(args)), TUL_SUCCESS);
  e->in_signal = {8000, 1, 32, 2, nullptr};
  e->out_signal = e->in_signal;
  ASSERT_EQ(e->handler.start(e), TUL_SUCCESS);
  const tul_sample_t in[] = {1, 2};
  tul_sample_t out[8];
  // Two samples at factor 3 need 6 output places. With room for 4, both inputs are consumed but
  // two zeros of the second group are still owed.
  size_t isamp = 2, osamp = 4;
  e->handler.flow(e, in, out, &isamp, &osamp);
  EXPECT_EQ(isamp, 2u);
  EXPECT_EQ(std::vector<tul_sample_t>(out, out + osamp), (std::vector<tul_sample_t>{1, 0, 0, 2}));
  // Room for one of the two owed zeros: the drain must report success, since ending here would
  // lose the other. The next call delivers it together with TUL_EOF.
  osamp = 1;
  EXPECT_EQ(e->handler.drain(e, out, &osamp), TUL_SUCCESS);
  EXPECT_EQ(osamp, 1u);
  osamp = 8;
  EXPECT_EQ(e->handler.drain(e, out, &osamp), TUL_EOF);
  EXPECT_EQ(osamp, 1u);
  EXPECT_EQ(out[0], 0);
  // No chain owns this effect, so its private data and the effect itself are released here,
  // private data first.
  tli_free(e->priv);
  tli_free(e);
}

TEST(Upsample, FactorOneIsLeftOutAndBadFactorsAreUsageErrors) {
  const ChainResult one = run({"1"}, {1, 2});
  EXPECT_TRUE(one.added);
  EXPECT_FALSE(one.in_chain);
  struct Case {
    std::vector<std::string> args;
    // Compared for equality below, so the range message must also be absent when this is false.
    // Text that starts with no number, or a surplus argument, gets the usage alone; 3x and nan get
    // both messages.
    bool range;  // the range is named before the usage
  } cases[] = {{{"300"}, true}, {{"0"}, true},   {{"nan"}, true}, {{"3x"}, true},
               {{"x"}, false},  {{"2", "3"}, false}};
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, {1});
    EXPECT_FALSE(r.added) << c.args[0];
    EXPECT_EQ(r.messages.has(1, "upsample", "parameter `factor' must be between 1 and 256"),
              c.range)
        << c.args[0];
    EXPECT_TRUE(r.messages.has(1, "upsample", "usage: [factor (2)]")) << c.args[0];
  }
}

}  // namespace
