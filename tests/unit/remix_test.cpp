// remix, channels, oops and swap through the chain engine, against mixes computed here from
// gain matrices.
#define TUL_MODULE "remix_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"

namespace {

// The input: interleaved frames set by the test.
std::vector<tul_sample_t> input;

// Repeatable values in +-2^30, so that sums of a few stay in range.
std::vector<tul_sample_t> make_input(unsigned channels, size_t frames) {
  // One value for each sample of each frame, since the samples are interleaved: 2 channels and 300
  // frames give 600.
  std::vector<tul_sample_t> v(channels * frames);
  uint32_t seed = 12345;
  // The unsigned seed wraps modulo 2^32, and halving it as a signed number keeps it in -2^30 to
  // 2^30-1. Two such samples at gain 1 therefore add up without saturating. The seed starts afresh
  // in each call, so a shorter signal is the beginning of a longer one.
  for (tul_sample_t &s : v) s = static_cast<int32_t>(seed = seed * 1664525u + 1013904223u) >> 1;
  return v;
}

// Rounds half away from zero, saturating.
tul_sample_t round_sample(double d) {
  // The limits are tested before the cast because converting a double outside the range to an
  // integer is undefined. An exact half beyond a limit already belongs to the saturated side:
  // 2147483647.5 would round to 2^31.
  if (d <= -2147483648.5) return INT32_MIN;
  if (d >= 2147483647.5) return INT32_MAX;
  // The cast drops the fraction, so moving half a step away from zero first does the rounding: 1.5
  // becomes 2 and -1.5 becomes -2.
  return static_cast<tul_sample_t>(d < 0 ? d - 0.5 : d + 0.5);
}

using Matrix = std::vector<std::vector<double>>;  // [output][input]

// Computes the expected output independently of the effects. Each input frame gives one sample for
// each row of the matrix, in row order, so the result is interleaved with m.size() channels. Every
// row needs at least `ich` gains. Trailing samples that don't fill a frame are dropped.
std::vector<tul_sample_t> mix(const std::vector<tul_sample_t> &in, unsigned ich, const Matrix &m) {
  std::vector<tul_sample_t> out;
  for (size_t k = 0; k + ich <= in.size(); k += ich)
    for (const std::vector<double> &row : m) {
      // The sum stays in double until the whole row is added, so rounding and saturation happen
      // once for each output sample. Large terms that cancel leave the right value.
      double sum = 0;
      for (unsigned c = 0; c < ich; ++c)
        if (row[c] != 0) sum += in[k + c] * row[c];
      out.push_back(round_sample(sum));
    }
  return out;
}

using Result = tultest::ChainResult;

// Shared by the tests of all four effects. A test fills the global `input`, calls run, then checks
// the returned result and `messages`. Since `input` outlives a test, each test has to set it
// before its first run.
class Remix : public ::testing::Test {
 protected:
  // Runs source -> the effect -> sink over `input` of `channels` channels. `want_channels`
  // is the channel count asked for at the end of the chain.
  Result run(const std::string &name, const std::vector<std::string> &args, unsigned channels,
             double *mult = nullptr, unsigned want_channels = 0) {
    tultest::ChainSetup setup;
    setup.input = input;
    setup.rate = 8000;
    setup.channels = channels;
    setup.precision = 16;
    // The caller's factor is passed by address, so a test can read what the effect made of it once
    // run returns.
    setup.mult = mult;
    setup.verbosity = 6;
    // Copies the signal and replaces only its channel count. The count is captured by value, so
    // the function doesn't depend on this call's parameter staying alive.
    setup.want = [want_channels](const tul_signalinfo_t &signal) {
      tul_signalinfo_t want = signal;
      want.channels = want_channels;
      return want;
    };
    Result r = tultest::run_effect(setup, name, args);
    // Refused effects are an expected outcome in several tests, so the flow result is checked only
    // once the effect was added. EXPECT is needed here, as the ASSERT macros can't be used in a
    // function that returns a value.
    if (r.add == TUL_SUCCESS) {
      EXPECT_EQ(r.flow, TUL_SUCCESS);
    }
    messages = r.messages;
    return r;
  }

  // Tests such as ChannelCountsAreBoundedByTheBuffer change the globals. The test framework builds
  // a new fixture for each test, so this object spans exactly one of them.
  tultest::SavedGlobals saved;
  tultest::Messages messages;  // of the last run
};

// Labels failures with the arguments as typed, one space between them: {"-m", "1,2"} gives "-m
// 1,2". No arguments give an empty string.
std::string join(const std::vector<std::string> &args) {
  std::string s;
  for (const std::string &a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Each row of gains is one output channel and each column one input channel. A channel named twice
// has its gains added: "1,1,2" has three terms of 1/3, hence 2/3 and 1/3.
TEST_F(Remix, MixesMatchTheirGainMatrices) {
  // -6 dB is about 0.501, not one half, so the dB cases can't pass by halving. 1/sqrt(2) for each
  // of two channels makes the squares of the gains add up to 1.
  const double db6 = std::pow(10., -6 / 20.), r2 = 1 / std::sqrt(2.);
  struct Case {
    unsigned channels;
    std::vector<std::string> args;
    Matrix gains;
    // Expected after the effect, from an input of 16 bits: it stays 16 where all gains are whole
    // numbers and becomes 32 where one has a fraction.
    unsigned precision;
  } cases[] = {
      {2, {"1,2"}, {{.5, .5}}, 32},
      {2, {"1v1,2v1"}, {{1, 1}}, 16},
      {2, {"-m", "1,2"}, {{1, 1}}, 16},
      {2, {"-a", "1v0.5,2"}, {{.5, .5}}, 32},
      {2, {"-a", "1,2v0.25"}, {{.5, .25}}, 32},
      {2, {"1,2v0.25"}, {{1, .25}}, 32},  // a gain letter: the other gain is 1
      {2, {"-p", "1,2"}, {{r2, r2}}, 32},
      {2, {"-m", "-p", "1,2"}, {{1, 1}}, 16},
      {2, {"2", "1"}, {{0, 1}, {1, 0}}, 16},
      {2, {"1", "0"}, {{1, 0}, {0, 0}}, 16},
      {2, {"0x2", "01", "2"}, {{0, 1}, {1, 0}, {0, 1}}, 16},
      {1, {"1p-6"}, {{db6}}, 32},
      {1, {"1i"}, {{-1}}, 16},
      {1, {"1v"}, {{1}}, 16},
      {1, {"1p"}, {{1}}, 16},
      {1, {"1i-6"}, {{-db6}}, 32},
      {1, {"1v-2.5"}, {{-2.5}}, 32},
      {4, {"1-"}, {{.25, .25, .25, .25}}, 32},
      {4, {"3-1"}, {{1. / 3, 1. / 3, 1. / 3, 0}}, 32},
      {4, {"1-3"}, {{1. / 3, 1. / 3, 1. / 3, 0}}, 32},
      {4, {"-2", "3-"}, {{.5, .5, 0, 0}, {0, 0, .5, .5}}, 32},
      {4, {"2-3v2", "4p,1"}, {{0, 2, 2, 0}, {1, 0, 0, 1}}, 16},
      {4, {"1-4i,"}, {{-1, -1, -1, -1}}, 16},  // the ',' ends the gain
      {4, {"1-4i,,"}, {{-1 + 1, -1, -1, -1}}, 16},  // a bare ',' is channel 1 again
      {3, {"1,1,2"}, {{2. / 3, 1. / 3, 0}}, 32},
      {2, {"1-2,2"}, {{1. / 3, 2. / 3}}, 32},
  };
  for (const Case &c : cases) {
    input = make_input(c.channels, 300);
    Result r = run("remix", c.args, c.channels);
    const std::string label = join(c.args);
    ASSERT_EQ(r.add, TUL_SUCCESS) << label;
    EXPECT_EQ(r.after.channels, c.gains.size()) << label;
    EXPECT_EQ(r.after.precision, c.precision) << label;
    // The length counts samples over all channels, so it grows or shrinks with the number of
    // outputs while the 300 frames stay.
    EXPECT_EQ(r.after.length, 300 * c.gains.size()) << label;
    // The comparison is exact, with no tolerance for a last-bit difference in rounding.
    EXPECT_EQ(r.output, mix(input, c.channels, c.gains)) << label;
  }
}

// The factor is divided by the largest total gain of an output: 1 + 1 gives 1/2, and the gain of 3
// on the second output gives 0.8 / 3. Automatic gains of 1/2 + 1/2 reach just 1 and leave it
// alone.
TEST_F(Remix, GainsAboveOneAttenuateUpstream) {
  input = make_input(2, 10);
  double mult = 1;
  run("remix", {"1v1,2v1"}, 2, &mult);
  EXPECT_EQ(mult, .5);
  mult = 0.8;
  run("remix", {"1v0.5,2v-0.5", "1v3"}, 2, &mult);
  EXPECT_DOUBLE_EQ(mult, 0.8 / 3);
  mult = 1;
  run("remix", {"1,2"}, 2, &mult);
  EXPECT_EQ(mult, 1);
}

TEST_F(Remix, SaturationIsExactAndCounted) {
  // Frames: two full-scale positives, two full-scale negatives, and sums on either side of
  // the range's rounding edges.
  input = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX, 1, INT32_MIN, -1};
  // Four frames and three outputs give 12 samples, all at a limit of the range. Only the clip
  // count tells the ten that saturated from the two that rounded to the limit.
  Result r = run("remix", {"1v1,2v1", "1v1,2v0.5", "1v1,2v0.25"}, 2);
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, (std::vector<tul_sample_t>{
                       INT32_MAX, INT32_MAX, INT32_MAX,   // 2^32-2, 1.5 (2^31-1), 1.25 (2^31-1)
                       INT32_MIN, INT32_MIN, INT32_MIN,   // -2^32, -1.5 * 2^31, -1.25 * 2^31
                       INT32_MAX, INT32_MAX, INT32_MAX,   // 2^31, 2^31 - 0.5, 2^31 - 0.75
                       INT32_MIN, INT32_MIN, INT32_MIN}));  // -2^31-1, -2^31-0.5, -2^31-0.25
  // Clipped: 3 + 3 + (2^31, 2^31-0.5) + (-2^31-1, -2^31-0.5); 2^31-0.75 and -2^31-0.25 round
  // into the range.
  EXPECT_EQ(r.clips, 10u);
  EXPECT_TRUE(messages.has(2, "remix", "remix clipped 10 samples; decrease volume?"));

  // The largest gains still give sums with a value: opposite terms cancel, others saturate.
  input = {1 << 30, -(1 << 30), 1 << 30, -(1 << 29)};
  // 2^30 times 1e290 is still a finite double. The first frame cancels to 0, while the second
  // leaves 2^29 times 1e290 and clips once.
  r = run("remix", {"1v1e290,2v1e290"}, 2);
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, (std::vector<tul_sample_t>{0, INT32_MAX}));
  EXPECT_EQ(r.clips, 1u);

  // Halves round away from zero.
  input = {3, -3, 1, -1};
  // The frames are (3, -3) and (1, -1), so the halves are 1.5, -1.5, 0.5 and -0.5.
  r = run("remix", {"1v0.5", "2v0.5"}, 2);
  EXPECT_EQ(r.output, (std::vector<tul_sample_t>{2, -2, 1, -1}));
  EXPECT_EQ(r.clips, 0u);
}

// Malformed descriptions and missing outputs fail while the options are read. Channels beyond the
// input's count fail only when the effect is added, because the count isn't known before that.
TEST_F(Remix, BadMixDescriptionsAreRefused) {
  input = make_input(2, 10);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"0,1"}, {"1,0"}, {"1x"}, {"1-x"}, {"1-0"}, {"-1"},
        {"1v0.5x"}, {"1vx"}, {"1vinf"}, {"1vnan"}, {"1p1e400"}, {"1p99999"},
        {"1v1e300"}, {"1i5900"},
        {"70000"}, {"1-65536"}, {"-p", "-m", "1"}, {"1,-2v"}, {"1-2-3"}}) {
    Result r = run("remix", args, 2);
    const std::string label = join(args);
    if (label == "-1" || label == "1,-2v") {
      // A leading '-' is a range from channel 1: valid.
      EXPECT_EQ(r.getopts, TUL_SUCCESS) << label;
      continue;
    }
    EXPECT_EQ(r.getopts, TUL_EOF) << label;
    EXPECT_TRUE(messages.has(1, "remix",
                            "usage: [-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>"))
        << label;
  }
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"-m"}, {"-m", "-a", "-p"}}) {
    Result r = run("remix", args, 2);
    EXPECT_EQ(r.getopts, TUL_EOF);
    EXPECT_TRUE(messages.has(1, "remix", "must specify at least one output channel"));
  }
  // Channels the input does not have.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"3"}, {"1", "1-3"}, {"4-"}, {"65535"}}) {
    // These descriptions are well formed, so reading the options succeeds. 65535 is still accepted
    // there, whereas 65536 as the end of a range is refused above.
    Result r = run("remix", args, 2);
    EXPECT_EQ(r.getopts, TUL_SUCCESS) << join(args);
    EXPECT_EQ(r.add, TUL_EOF) << join(args);
    EXPECT_TRUE(messages.has(1, "remix", "too few input channels")) << join(args);
  }
}

TEST_F(Remix, ChannelCountsAreBoundedByTheBuffer) {
  // A frame of all output channels has to fit in the buffer, so with 4 samples five channels are
  // refused and four, filling it exactly, still work.
  tul_get_globals()->bufsiz = 4;
  input = make_input(2, 10);
  Result r = run("remix", {"1", "2", "1", "2", "1"}, 2);
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "remix", "5 channels do not fit in a buffer of 4 samples"));
  r = run("channels", {"5"}, 2);
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "channels", "5 channels do not fit in a buffer of 4 samples"));
  r = run("remix", {"1", "2", "1", "2"}, 2);
  EXPECT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, mix(input, 2, {{1, 0}, {0, 1}, {1, 0}, {0, 1}}));
}

TEST_F(Remix, MixingTableIsShown) {
  input = make_input(2, 4);
  // The table numbers outputs and inputs from 0, each input being followed by its gain. "2" is
  // thus shown as input 1 with gain 1, and "2i" as input 1 with gain -1.
  run("remix", {"2", "1v0.5,2i"}, 2);
  EXPECT_TRUE(messages.has(4, "remix", "0: \t1 1"));
  EXPECT_TRUE(messages.has(4, "remix", "1: \t0 0.5\t1 -1"));
}

// The up- and down-mix rules for every pair of counts from 1 to 6.
TEST_F(Remix, ChannelsUpAndDown) {
  for (unsigned c = 1; c <= 6; ++c) {
    for (unsigned n = 1; n <= 6; ++n) {
      input = make_input(c, 50);
      Matrix m(n, std::vector<double>(c, 0));
      for (unsigned j = 0; j < n; ++j) {
        // With more outputs than inputs, the inputs are repeated in turn: 2 -> 5 copies inputs 0,
        // 1, 0, 1, 0.
        if (n > c) {
          m[j][j % c] = 1;
        } else {
          // With fewer outputs, every n-th input from j on is averaged. For 5 -> 2, output 0 takes
          // a third each of inputs 0, 2 and 4, and output 1 half each of 1 and 3. The first loop
          // has to finish counting before the gain is known.
          unsigned count = 0;
          for (unsigned k = j; k < c; k += n) ++count;
          for (unsigned k = j; k < c; k += n) m[j][k] = 1. / count;
        }
      }
      // Given as an argument, and as the count the chain asks for.
      for (bool from_chain : {false, true}) {
        std::vector<std::string> args;
        if (!from_chain) args.push_back(std::to_string(n));
        Result r = run("channels", args, c, nullptr, from_chain ? n : 0);
        const std::string label = std::to_string(c) + " -> " + std::to_string(n);
        ASSERT_EQ(r.add, TUL_SUCCESS) << label;
        // Equal counts leave nothing to do, so the effect drops out of the chain and the input
        // must arrive unchanged. The matrix isn't used for this case.
        if (n == c) {
          EXPECT_FALSE(r.in_chain) << label;
          EXPECT_EQ(r.output, input) << label;
          continue;
        }
        EXPECT_TRUE(r.in_chain) << label;
        EXPECT_EQ(r.after.channels, n) << label;
        // Averaging brings in fractions and raises the precision to 32, while plain copies keep
        // the input's 16.
        EXPECT_EQ(r.after.precision, n < c ? 32u : 16u) << label;
        EXPECT_EQ(r.output, mix(input, c, m)) << label;
      }
    }
  }
}

TEST_F(Remix, ChannelsArguments) {
  input = make_input(2, 4);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"0"}, {"-1"}, {"x"}, {"2x"}, {"1", "2"}, {"70000"}}) {
    Result r = run("channels", args, 2);
    EXPECT_EQ(r.getopts, TUL_EOF) << join(args);
    EXPECT_TRUE(messages.has(1, "channels", "usage: number"));
  }
  // Blanks around the number are accepted, unlike the trailing letter in "2x".
  Result r = run("channels", {" 3 "}, 2);
  EXPECT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.channels, 3u);
  // channels does not take over the headroom factor.
  double mult = 0.5;
  // Both the pointer and the value behind it must survive, even though this mix averages two
  // channels.
  r = run("channels", {"1"}, 2, &mult);
  EXPECT_EQ(r.after.mult, &mult);
  EXPECT_EQ(mult, 0.5);
}

TEST_F(Remix, OopsIsLeftMinusRightTwice) {
  for (unsigned ch : {2u, 3u}) {
    input = make_input(ch, 100);
    Matrix m(2, std::vector<double>(ch, 0));
    // Both outputs get the first input minus the second. With three channels the third keeps gain
    // 0 and is ignored.
    m[0][0] = m[1][0] = 1;
    m[0][1] = m[1][1] = -1;
    Result r = run("oops", {}, ch);
    ASSERT_EQ(r.add, TUL_SUCCESS);
    EXPECT_EQ(r.after.channels, 2u);
    EXPECT_EQ(r.after.precision, 16u);
    EXPECT_EQ(r.output, mix(input, ch, m));
  }
  input = make_input(1, 10);
  Result r = run("oops", {}, 1);
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "oops", "too few input channels"));
  // An argument is refused while the options are read, before the channel count matters; the mono
  // input above fails only when the effect is added.
  r = run("oops", {"1"}, 2);
  EXPECT_EQ(r.getopts, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "oops", "this effect takes no parameters"));
}

// Channels are exchanged within each pair of neighbours. An odd last channel has no partner and
// stays in place, as the third row of the 3-channel matrix shows.
TEST_F(Remix, SwapExchangesPairs) {
  struct Case {
    unsigned channels;
    Matrix m;
  } cases[] = {
      {2, {{0, 1}, {1, 0}}},
      {3, {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}},
      {4, {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}}},
  };
  for (const Case &c : cases) {
    input = make_input(c.channels, 100);
    Result r = run("swap", {}, c.channels);
    ASSERT_EQ(r.add, TUL_SUCCESS);
    EXPECT_TRUE(r.in_chain);
    EXPECT_EQ(r.output, mix(input, c.channels, c.m)) << c.channels;
    EXPECT_EQ(r.after.precision, 16u);
  }
  input = make_input(1, 10);
  // One channel has nothing to exchange with, so the effect leaves the chain and the samples pass
  // unchanged.
  Result r = run("swap", {}, 1);
  EXPECT_FALSE(r.in_chain);
  EXPECT_EQ(r.output, input);
}

TEST_F(Remix, HandlerRecords) {
  struct Case {
    const char *name, *usage;
    unsigned flags;
  } cases[] = {
      {"remix", "[-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>", 149},
      {"channels", "number", 21},
      {"oops", nullptr, 149},
      {"swap", nullptr, 272},
  };
  // The flags are compared as whole numbers, so a change to a single bit in a handler must be
  // repeated in this table.
  for (const Case &c : cases) {
    const tul_effect_handler_t *h = tul_find_effect(c.name);
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(h->flags, c.flags) << c.name;
    if (c.usage)
      EXPECT_STREQ(h->usage, c.usage);
    else
      EXPECT_EQ(h->usage, nullptr);
  }
}

}  // namespace
