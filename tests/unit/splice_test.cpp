// splice through the chain engine: the cross-fades computed here from their definitions, an
// alignment planted in a constructed signal, the overlap lengths the arguments give, and the
// splices that cannot be made.
#define TUL_MODULE "splice_test"
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"
#include "tul_i.h"

namespace {

using tultest::ChainResult;
using Signal = std::vector<tul_sample_t>;

// Repeatable values in +-2^29, different in every sample.
Signal noise(size_t n, uint32_t seed = 1) {
  Signal v(n);
  for (tul_sample_t &s : v) s = static_cast<int32_t>(seed = seed * 1664525u + 1013904223u) >> 2;
  return v;
}

enum Fade { half_sine, quarter_sine, triangular };

// One splice as defined: the input up to `start` (wide samples), `overlap` cross-faded wide
// samples of the first part (from start) into the second (from start + overlap + offset), and
// the input after the second part's cross-faded head.
Signal spliced(const Signal &in, unsigned c, size_t start, size_t overlap, size_t offset,
               Fade fade) {
  Signal out(in.begin(), in.begin() + (long)(start * c));
  const size_t p2 = start + overlap + offset;
  for (size_t k = 0; k < overlap; ++k) {
    const double x = static_cast<double>(k) / static_cast<double>(overlap);
    for (unsigned j = 0; j < c; ++j) {
      const double a = in[(start + k) * c + j], b = in[(p2 + k) * c + j];
      double v;
      if (fade == quarter_sine) {
        v = b * std::sin(M_PI / 2 * x) + a * std::cos(M_PI / 2 * x);
      } else {
        const double w = fade == half_sine ? 0.5 - 0.5 * std::cos(M_PI * x) : x;
        v = b * w + a * (1 - w);
      }
      out.push_back(tultest::round_away(v));
    }
  }
  out.insert(out.end(), in.begin() + (long)((p2 + overlap) * c), in.end());
  return out;
}

struct Run {
  double rate = 44100;
  unsigned channels = 1;
  size_t max_frames = 0;
  double *mult = nullptr;
};

ChainResult run(const Signal &input, const std::vector<std::string> &args, const Run &how = {}) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.rate = how.rate;
  setup.channels = how.channels;
  setup.max_frames = how.max_frames;
  setup.mult = how.mult;
  setup.want = [](const tul_signalinfo_t &s) { return s; };  // keep the headroom factor
  return tultest::run_effect(setup, "splice", args);
}

// At 44.1 kHz the overlap is 441 + 4 rounded down to 440 wide samples; with -q there is no
// alignment search, and buffering starts 440 wide samples before the position.
TEST(Splice, QuarterSineCrossFadeSampleForSample) {
  for (unsigned c : {1u, 2u}) {
    for (size_t max_frames : {size_t{0}, size_t{7}}) {
      const Signal in = noise(3 * 44100 * c);
      double mult = 1;
      const ChainResult r =
          run(in, {"-q", "2"}, {.channels = c, .max_frames = max_frames, .mult = &mult});
      ASSERT_EQ(r.add, TUL_SUCCESS);
      EXPECT_EQ(r.after.length, TUL_UNKNOWN_LEN);
      EXPECT_EQ(r.output, spliced(in, c, 88200 - 440, 440, 0, quarter_sine)) << c;
      // The quarter-sine fade keeps power: the headroom factor is lowered by sqrt(1/2).
      EXPECT_DOUBLE_EQ(mult, std::sqrt(0.5));
      EXPECT_EQ(r.messages.count_from("splice", 2), 0u);
    }
  }
}

// The second part is aligned where it matches the end of the first best: a copy of the first
// part's overlap planted at offset 123 is found, and the cross-fade of equal parts is that copy.
TEST(Splice, AlignmentFindsThePlantedCopy) {
  const size_t overlap = 440, start = 88200 - overlap, planted = 123;
  for (unsigned c : {1u, 2u}) {
    Signal in = noise(3 * 44100 * c, 7);
    for (size_t j = 0; j < overlap * c; ++j)
      in[(start + overlap + planted) * c + j] = in[start * c + j];
    for (const std::string &opt : {std::string("-h"), std::string("-t")}) {
      const ChainResult r = run(in, {opt, "2"}, {.channels = c, .max_frames = 100});
      ASSERT_EQ(r.add, TUL_SUCCESS);
      EXPECT_EQ(r.output,
                spliced(in, c, start, overlap, planted, opt == "-h" ? half_sine : triangular))
          << opt << " " << c;
      // Equal parts cross-fade to themselves: the splice removes overlap + offset samples.
      Signal cut(in.begin(), in.begin() + (long)(start * c));
      cut.insert(cut.end(), in.begin() + (long)((start + overlap + planted) * c), in.end());
      EXPECT_EQ(r.output, cut) << opt << " " << c;
    }
  }
}

// The overlap is twice the excess plus 4, rounded down to a multiple of 8, at least 16; the
// leeway, doubled, is the number of offsets tried.
TEST(Splice, OverlapAndSearchFromTheArguments) {
  const Signal in = noise(8000);
  const struct {
    std::string arg;
    size_t overlap;
  } cases[] = {
      {"0.5,0.001", 16},  // 2 * 8 + 4 = 20 -> 16
      {"0.5,0", 16},      // 4 -> at least 16
      {"0.5,0.005", 80},  // 2 * 40 + 4 = 84 -> 80
      {"0.5,100s", 200},  // 204 -> 200
      {"0.5", 80},        // 10 ms: 80 + 4 -> 80
  };
  for (const auto &c : cases) {
    const ChainResult r = run(in, {"-q", c.arg}, {.rate = 8000});
    ASSERT_EQ(r.add, TUL_SUCCESS) << c.arg;
    EXPECT_EQ(r.output, spliced(in, 1, 4000 - c.overlap, c.overlap, 0, quarter_sine)) << c.arg;
  }
  // A leeway of 0.001 s tries 16 offsets: a copy planted at offset 15 is found, at 16 not.
  for (size_t planted : {size_t{15}, size_t{16}}) {
    Signal p = noise(8000, 3);
    for (size_t j = 0; j < 16; ++j) p[4000 - 16 + 16 + planted + j] = p[4000 - 16 + j];
    const ChainResult r = run(p, {"-t", "0.5,0.001,0.001"}, {.rate = 8000});
    ASSERT_EQ(r.add, TUL_SUCCESS);
    const size_t removed = r.output.size() < p.size() ? p.size() - r.output.size() : 0;
    if (planted == 15)
      EXPECT_EQ(removed, 16u + 15);
    else
      EXPECT_LT(removed, 16u + 16);
  }
}

TEST(Splice, SeveralSplicesInOrder) {
  const Signal in = noise(16000);
  const ChainResult r = run(in, {"-q", "0.5,0", "1.0,0"}, {.rate = 8000, .max_frames = 7});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  // The second position counts in the input: its region starts 16 before 8000.
  const Signal once = spliced(in, 1, 4000 - 16, 16, 0, quarter_sine);
  Signal want(once.begin(), once.begin() + (8000 - 16 - 16));
  const Signal twice = spliced(in, 1, 8000 - 16, 16, 0, quarter_sine);
  want.insert(want.end(), twice.begin() + (8000 - 16), twice.end());
  EXPECT_EQ(r.output, want);
  EXPECT_EQ(r.output.size(), in.size() - 32);
}

// Cross-fading correlated full-scale audio with the constant-power fade overflows: the samples
// saturate and count as clips.
TEST(Splice, CrossFadeClipsAreCounted) {
  const Signal in(8000, TUL_SAMPLE_MAX);
  const ChainResult r = run(in, {"-q", "0.5,0"}, {.rate = 8000});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, Signal(8000 - 16, TUL_SAMPLE_MAX));
  EXPECT_EQ(r.clips, 15u);  // all but k = 0, where the weights are 1 and 0
  EXPECT_TRUE(r.messages.said(2, "clipped 15 samples"));
}

TEST(Splice, PositionsThatCannotWork) {
  const Signal in = noise(8000);
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"0"}, {"10s"}, {"0.5", "0.4"}, {"0.5", "0.49"}}) {
    const ChainResult r = run(in, args, {.rate = 8000});
    EXPECT_EQ(r.getopts, TUL_SUCCESS) << args[0];
    EXPECT_EQ(r.add, TUL_EOF) << args[0];
    EXPECT_TRUE(r.messages.said(1, "usage: [-h|-t|-q] {position[,excess[,leeway]]}"));
  }
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"1x"}, {"1,2,3,4"}, {"1,x"}, {"-x"}, {"-q", "1,"}}) {
    const ChainResult r = run(in, args, {.rate = 8000});
    EXPECT_EQ(r.getopts, TUL_EOF) << args[0];
    EXPECT_TRUE(r.messages.said(1, "usage: [-h|-t|-q] {position[,excess[,leeway]]}"));
  }
  const ChainResult none = run(in, {"-t"}, {.rate = 8000});
  ASSERT_EQ(none.add, TUL_SUCCESS);
  EXPECT_FALSE(none.in_chain);
  EXPECT_EQ(none.output, in);
}

// A region too large to buffer is refused with its size, not allocated.
TEST(Splice, HugeRegionIsRefused) {
  const ChainResult r = run(noise(100), {"2:00:00,1:00:00"}, {.rate = 44100, .channels = 2});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(r.messages.said(1, "is too long")) << r.messages.all();
}

// Splices the input does not reach are counted at the end; the audio they would have
// buffered is given out as it came.
TEST(Splice, SplicesNotReached) {
  const Signal in = noise(8000);
  // The second position lies inside the first region: it is never reached.
  const ChainResult close = run(in, {"-q", "0.5,0", "0.501,0"}, {.rate = 8000});
  ASSERT_EQ(close.add, TUL_SUCCESS);
  EXPECT_EQ(close.output, spliced(in, 1, 4000 - 16, 16, 0, quarter_sine));
  EXPECT_TRUE(close.messages.has(2, "splice", "Input audio too short; splices not made: 1"));

  // A region running past the end of the input.
  const ChainResult past = run(in, {"-q", "0.999,0"}, {.rate = 8000, .max_frames = 7});
  ASSERT_EQ(past.add, TUL_SUCCESS);
  EXPECT_EQ(past.output, in);
  EXPECT_TRUE(past.messages.has(2, "splice", "Input audio too short; splices not made: 1"));

  // A region ending exactly with the input is complete: the splice is made.
  const ChainResult exact = run(in, {"-q", "0.998,0"}, {.rate = 8000});
  ASSERT_EQ(exact.add, TUL_SUCCESS);
  EXPECT_EQ(exact.output, spliced(in, 1, 7984 - 16, 16, 0, quarter_sine));
  EXPECT_EQ(exact.messages.count_from("splice", 2), 0u);
}

}  // namespace
