// stretch through the chain engine: a source of tones or constants made here, stretch, and a
// sink that keeps what it receives. Sizes follow from the window, shift and fading ratios;
// the duration from the input and output advance per segment; the pitch from zero crossings.
#define TUL_MODULE "stretch_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

using tultest::ChainResult;
using tultest::ChainSetup;
using Words = std::vector<std::string>;

constexpr double RATE = 44100;
constexpr double AMPLITUDE = 1 << 30;

ChainSetup setup_of(std::vector<tul_sample_t> input, unsigned channels = 1, double rate = RATE) {
  ChainSetup s;
  s.rate = rate;
  s.channels = channels;
  s.input = std::move(input);
  return s;
}

ChainSetup tone(double seconds, unsigned channels = 1) {
  return setup_of(tultest::sine_frames((size_t)(seconds * RATE), RATE, 1000, AMPLITUDE, channels),
                  channels);
}

// The start report for a setting at 44.1 kHz.
std::string start_report(const char *settings, size_t segment, size_t ishift, size_t oshift,
                         size_t overlap) {
  char text[256];
  snprintf(text, sizeof text,
           "start: (%s)\nstate=0\nsegment=%zu\nindex=%zu\nishift=%zu\noindex=%zu\noshift=%zu\n"
           "overlap=%zu",
           settings, segment, segment / 2, ishift, segment / 2, oshift, overlap);
  return text;
}

TEST(Stretch, SizesFollowFromTheRatios) {
  struct Case {
    Words args;
    const char *settings;
    size_t ishift, oshift, overlap;  // of a segment of 882 samples (20 ms)
  };
  const Case cases[] = {
      // shift 0.8: 705 out, 705 / 2 in; fading 1 - 0.8.
      {{"2"}, "factor=2 segment=20 shift=0.8 overlap=0.2", 352, 705, 176},
      // shift 1: 882 in, 441 out; fading 1 - 0.5 capped at 0.5.
      {{"0.5"}, "factor=0.5 segment=20 shift=1 overlap=0.5", 882, 441, 441},
      {{"1.5", "20", "lin", "0.5", "0.1"}, "factor=1.5 segment=20 shift=0.5 overlap=0.1", 294,
       441, 88},
  };
  for (const Case &c : cases) {
    const ChainResult r = tultest::run_effect(tone(0.1), "stretch", c.args);
    ASSERT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
    EXPECT_TRUE(r.messages.has(4, "stretch",
                               start_report(c.settings, 882, c.ishift, c.oshift, c.overlap)))
        << r.messages.all();
  }
}

TEST(Stretch, DurationScalesAndPitchStays) {
  // Each segment takes ishift samples and gives oshift: 705/352, 441/882 and 705/542. With no
  // search for the joins, a tone keeps its frequency through them only where the segments
  // advance by whole periods, as 1 kHz does at 44.1 kHz for the factors 2 and 0.5.
  for (const auto &[factor, ratio] :
       {std::pair{"2", 705. / 352}, {"0.5", 0.5}, {"1.3", 705. / 542}}) {
    const ChainSetup s = tone(3, 2);
    const ChainResult r = tultest::run_effect(s, "stretch", {factor});
    ASSERT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
    const size_t n = r.output.size() / 2, in = s.input.size() / 2;
    EXPECT_NEAR((double)n / (double)in, ratio, 0.005) << factor;
    for (unsigned c = 0; c < 2 && ratio != 705. / 542; ++c)
      EXPECT_NEAR(tultest::crossing_frequency(r.output, 2, c, RATE, n / 10, n - n / 10), 1000, 2)
          << factor;
  }
}

TEST(Stretch, TheTailIsKept) {
  // A constant input: the output holds its level up to the end but for the last cross-fade,
  // and is within half a segment of the ideal length in_length * oshift / ishift, whatever the
  // input length. Among the lengths are those that end the input just as a segment fills,
  // with its output still pending.
  struct Case {
    const char *factor;
    size_t ishift, oshift, overlap;
  };
  for (const Case &c : {Case{"2", 352, 705, 176}, Case{"0.5", 882, 441, 441},
                        Case{"1.5", 470, 705, 176}}) {
    std::vector<size_t> lengths;
    for (size_t n = 4000; n < 4000 + 900; n += 37) lengths.push_back(n);
    for (size_t k : {5, 12}) lengths.push_back(441 + k * c.ishift);
    for (size_t n : lengths) {
      ChainSetup s = setup_of(std::vector<tul_sample_t>(n, 1 << 30));
      s.bufsiz = n % 3 ? 0 : 256;
      const ChainResult r = tultest::run_effect(s, "stretch", {c.factor});
      ASSERT_EQ(r.flow, TUL_SUCCESS);
      const double ideal = (double)n * (double)c.oshift / (double)c.ishift;
      EXPECT_NEAR((double)r.output.size(), ideal, 441) << c.factor << " " << n;
      auto high = [](tul_sample_t v) { return v > (1 << 29); };
      const size_t last = r.output.rend() - std::find_if(r.output.rbegin(), r.output.rend(), high);
      EXPECT_LE(r.output.size() - last, c.overlap) << c.factor << " " << n;
      EXPECT_EQ((size_t)std::count_if(r.output.begin(), r.output.end(), high), last)
          << c.factor << " " << n;
    }
  }
}

TEST(Stretch, EmptyAndTinyInputs) {
  EXPECT_TRUE(tultest::run_effect(setup_of({}), "stretch", {"2"}).output.empty());
  const ChainResult r = tultest::run_effect(setup_of({1 << 30, 1 << 30, 1 << 30}), "stretch", {"2"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  EXPECT_EQ(r.output.size(), 3u);
}

TEST(Stretch, FullScaleNeverWraps) {
  const ChainResult r =
      tultest::run_effect(setup_of(std::vector<tul_sample_t>(20000, TUL_SAMPLE_MAX)), "stretch", {"2"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  ASSERT_GT(r.output.size(), 30000u);
  for (tul_sample_t v : r.output) ASSERT_GE(v, 0);
  const size_t mid = r.output.size() / 2;
  EXPECT_TRUE(std::count(r.output.begin() + 1000, r.output.end() - 1000, TUL_SAMPLE_MAX) >
              (long)mid);
}

TEST(Stretch, FactorOneIsLeftOut) {
  const ChainResult r = tultest::run_effect(tone(0.1), "stretch", {"1"});
  EXPECT_TRUE(r.added);
  EXPECT_FALSE(r.in_chain);
}

TEST(Stretch, BadArgumentsAreRefused) {
  struct Case {
    Words args;
    const char *message;
  };
  const Case cases[] = {
      {{"x"}, "error while parsing factor"},
      {{"2", "x"}, "error while parsing window size"},
      {{"2", "20", "cubic"}, "error while parsing fade type"},
      {{"2", "20", "lin", "x"}, "error while parsing shift ratio"},
      {{"2", "20", "lin", "1.5"}, "error with shift ratio value"},
      {{"2", "20", "lin", "0"}, "error with shift ratio value"},
      {{"2", "20", "lin", "0.8", "x"}, "error while parsing fading ratio"},
      {{"2", "20", "lin", "0.8", "0.6"}, "error with fading ratio value"},
      {{"2", "20", "lin", "0.8", "-0.1"}, "error with fading ratio value"},
      // Factors and windows that would make negative, empty or endless segment spacings.
      {{"0"}, "error with factor value"},
      {{"-2"}, "error with factor value"},
      {{"nan"}, "error with factor value"},
      {{"inf"}, "error with factor value"},
      {{"2", "0"}, "error with window size value"},
      {{"2", "-20"}, "error with window size value"},
      {{"2", "inf"}, "error with window size value"},
  };
  for (const Case &c : cases) {
    const ChainResult r = tultest::run_effect(tone(0.1), "stretch", c.args);
    EXPECT_NE(r.getopts, TUL_SUCCESS) << c.message;
    EXPECT_TRUE(r.messages.has(1, "stretch", c.message)) << r.messages.all();
    EXPECT_TRUE(r.messages.mentions("stretch: usage: factor [window fade shift fading]"));
  }
}

TEST(Stretch, SizesThatCannotWorkAreRefusedAtStart) {
  struct Case {
    Words args;
    const char *message;
  };
  const Case cases[] = {
      {{"2", "0.04"}, "a window of 0.04 ms is under two samples at 44100 Hz"},
      {{"2", "1e9"}, "a window of 1e+09 ms is over 1.67772e+07 samples at 44100 Hz"},
      // 882 * 0.01 / 100 rounds to no input per segment, 882 * 0.001 to no output.
      {{"100", "20", "lin", "0.01"},
       "factor 100 with a window of 20 ms and shift 0.01 moves 0 input and 8 output samples per "
       "segment; both must be 1 .. 882"},
      {{"0.001"},
       "factor 0.001 with a window of 20 ms and shift 1 moves 882 input and 0 output samples per "
       "segment; both must be 1 .. 882"},
  };
  for (const Case &c : cases) {
    const ChainResult r = tultest::run_effect(tone(0.1), "stretch", c.args);
    EXPECT_EQ(r.getopts, TUL_SUCCESS);
    EXPECT_EQ(r.add, TUL_EOF);
    EXPECT_TRUE(r.messages.has(1, "stretch", c.message)) << r.messages.all();
  }
  // Two samples is enough.
  const ChainResult r = tultest::run_effect(setup_of(std::vector<tul_sample_t>(100, 1000), 1, 1000),
                                            "stretch", {"2", "2", "lin", "1"});
  EXPECT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
}

}  // namespace
