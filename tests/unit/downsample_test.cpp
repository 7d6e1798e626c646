// downsample through the chain engine: samples 0, factor, 2 factor, ... of each channel, also
// when the input comes in small blocks, and the length announced is the length delivered.
#define TUL_MODULE "downsample_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain.h"

namespace {

using tultest::ChainResult;

ChainResult run(const std::vector<std::string> &args, std::vector<tul_sample_t> input,
                unsigned channels = 1, size_t bufsiz = 0, size_t max_frames = 0) {
  tultest::ChainSetup s;
  s.input = std::move(input);
  s.rate = 48000;
  s.channels = channels;
  s.bufsiz = bufsiz;
  s.max_frames = max_frames;
  return tultest::run_effect(s, "downsample", args);
}

// The reference result. `i / channels` is the frame a value belongs to, so a frame is kept or
// dropped as a whole: with 2 channels and factor 3, indices 0 and 1 (frame 0) and then 6 and 7
// (frame 3) stay.
std::vector<tul_sample_t> kept(const std::vector<tul_sample_t> &in, unsigned channels,
                               unsigned factor) {
  std::vector<tul_sample_t> out;
  for (size_t i = 0; i < in.size(); ++i)
    if ((i / channels) % factor == 0) out.push_back(in[i]);
  return out;
}

TEST(Downsample, KeepsEveryFactorthSampleOfEachChannel) {
  const std::vector<tul_sample_t> seven = {1, 2, 3, 4, 5, 6, 7};
  for (size_t bufsiz : {0, 17})
    for (size_t block : {0, 1, 2}) {
      const ChainResult r = run({"3"}, seven, 1, bufsiz, block);
      EXPECT_EQ(r.output, (std::vector<tul_sample_t>{1, 4, 7})) << bufsiz << " " << block;
    }
  std::vector<tul_sample_t> in;
  // 1994 values make exactly 997 stereo frames, so the stereo case with factor 997 keeps frame 0
  // alone, two samples. Factor 16384 is longer than the whole mono input and still has to deliver
  // its first sample, and "5.5" has to act as 5.
  for (int i = 1; i <= 2 * 997; ++i) in.push_back(i);
  struct Case {
    std::vector<std::string> args;
    unsigned factor, channels;
    size_t bufsiz, max_frames;
  } cases[] = {
      {{}, 2, 1, 0, 0},       {{"3"}, 3, 2, 0, 0},      {{"3"}, 3, 2, 17, 2},
      {{"5.5"}, 5, 1, 17, 3}, {{"997"}, 997, 2, 0, 7},  {{"16384"}, 16384, 1, 0, 0},
  };
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, in, c.channels, c.bufsiz, c.max_frames);
    ASSERT_TRUE(r.added) << r.messages.all();
    const auto want = kept(in, c.channels, c.factor);
    EXPECT_EQ(r.output, want) << c.factor << " " << c.bufsiz;
    // The quotient is taken in floating point because the rate need not come out whole, as with
    // 48000 / 997.
    EXPECT_EQ(r.after.rate, 48000.0 / c.factor);
    EXPECT_EQ(r.after.length, want.size()) << c.factor;  // whole frames, as delivered
  }
}

TEST(Downsample, FactorOneIsLeftOutAndBadFactorsAreUsageErrors) {
  EXPECT_FALSE(run({"1"}, {1, 2}).in_chain);
  struct Case {
    std::vector<std::string> args;
    // True where the argument is a number outside 1 to 16384. For "x" and for a surplus argument
    // the range message must be absent, which is why its presence is compared with this flag,
    // while the usage line is expected in both situations.
    bool range;
  } cases[] = {{{"20000"}, true}, {{"0.5"}, true}, {{"inf"}, true}, {{"x"}, false},
               {{"2", "3"}, false}};
  for (const Case &c : cases) {
    const ChainResult r = run(c.args, {1});
    EXPECT_FALSE(r.added) << c.args[0];
    EXPECT_EQ(r.messages.has(1, "downsample", "parameter `factor' must be between 1 and 16384"),
              c.range)
        << c.args[0];
    EXPECT_TRUE(r.messages.has(1, "downsample", "usage: [factor (2)]")) << c.args[0];
  }
}

}  // namespace
