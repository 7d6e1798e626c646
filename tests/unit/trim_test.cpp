// trim and pad through the chain engine: a test source feeds frames whose values name their
// position, a sink collects what arrives, and the result is compared with slices and
// silences computed here.
#define TUL_MODULE "trim_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain.h"

namespace {

// Frame k, channel c of the test signal: never 0, so silence is recognisable.
tul_sample_t value(uint64_t k, unsigned c) { return static_cast<tul_sample_t>(k * 16 + c + 1); }

// A piece of the expected output: input frames [from, to), or `to - from` frames of silence.
struct Piece {
  bool silence;
  uint64_t from, to;
};
Piece in(uint64_t from, uint64_t to) { return {false, from, to}; }
Piece zeros(uint64_t n) { return {true, 0, n}; }

std::vector<tul_sample_t> expected(unsigned ch, const std::vector<Piece> &pieces) {
  std::vector<tul_sample_t> v;
  for (const Piece &p : pieces)
    for (uint64_t k = p.from; k < p.to; ++k)
      for (unsigned c = 0; c < ch; ++c) v.push_back(p.silence ? 0 : value(k, c));
  return v;
}

struct Input {
  unsigned channels = 2;
  uint64_t frames = 2000;
  double rate = 100;
  bool known = true;
  uint64_t max_frames = 0;    // per source drain; 0 for as much as fits
  uint64_t claimed = 0;       // length the signal claims, when it differs from `frames`
};

using Result = tultest::ChainResult;

class TrimPad : public ::testing::Test {
 protected:
  // Runs source -> the effect -> sink. `seek` does what the front end does for a seekable
  // input: asks trim for its start, starts the source there and clears trim's start.
  Result run(const std::string &name, const std::vector<std::string> &args, const Input &input = {},
             bool seek = false, uint64_t *seek_start = nullptr) {
    tultest::ChainSetup setup;
    for (uint64_t k = 0; k < input.frames; ++k)
      for (unsigned c = 0; c < input.channels; ++c) setup.input.push_back(value(k, c));
    setup.rate = input.rate;
    setup.channels = input.channels;
    const uint64_t claimed = input.claimed ? input.claimed : input.frames;
    setup.length = input.known ? claimed * input.channels : TUL_UNKNOWN_LEN;
    setup.max_frames = input.max_frames;
    setup.verbosity = 6;
    if (seek) {
      setup.before_flow = [&](tul_effects_chain_t *chain, size_t &position) {
        if (chain->count != 2) return;  // trim was left out
        const uint64_t start = tul_trim_get_start(chain->table[1]);
        if (seek_start) *seek_start = start;
        position = start / input.channels * input.channels;
        tul_trim_clear_start(chain->table[1]);
      };
    }
    Result r = tultest::run_effect(setup, name, args);
    messages = r.messages;  // the effects' stop messages included
    return r;
  }

  tultest::SavedGlobals saved;
  tultest::Messages messages;  // of the last run
};

// ---------------------------------------------------------------------------
// trim

// Input: 20 s at 100 Hz, stereo. Each case in whole source blocks and in blocks of 7 frames.
TEST_F(TrimPad, TrimKeepsTheSlicesBetweenPositions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Piece> kept;
    int flow;  // TUL_EOF when trim ends the run before the input ends
  } cases[] = {
      {{"10"}, {in(1000, 2000)}, TUL_SUCCESS},
      {{"0", "10"}, {in(0, 1000)}, TUL_EOF},
      {{"1", "1", "5", "1"}, {in(100, 200), in(700, 800)}, TUL_EOF},
      {{"1000s", "500s"}, {in(1000, 1500)}, TUL_EOF},
      {{"-2"}, {in(1800, 2000)}, TUL_SUCCESS},
      {{"5", "-5"}, {in(500, 1500)}, TUL_EOF},
      {{"=3", "=5"}, {in(300, 500)}, TUL_EOF},
      {{"0:01.5", "0.25"}, {in(150, 175)}, TUL_EOF},
      {{"1", "=19", "+0"}, {in(100, 1900), in(1900, 2000)}, TUL_SUCCESS},  // stop, start
      {{"1", "=20"}, {in(100, 2000)}, TUL_SUCCESS},  // ends exactly at the end of the audio
      {{"3s+2s", "=1-0.5+1"}, {in(5, 150)}, TUL_EOF},
  };
  for (uint64_t max_frames : {uint64_t{0}, uint64_t{7}}) {
    for (const Case &c : cases) {
      std::string label = "trim";
      for (const std::string &a : c.args) label += " " + a;
      Input input;
      input.max_frames = max_frames;
      Result r = run("trim", c.args, input);
      ASSERT_EQ(r.add, TUL_SUCCESS) << label;
      EXPECT_TRUE(r.in_chain) << label;
      std::vector<tul_sample_t> want = expected(2, c.kept);
      EXPECT_EQ(r.output, want) << label;
      EXPECT_EQ(r.after.length, want.size()) << label;  // the predicted length is exact
      EXPECT_EQ(r.flow, c.flow) << label;
      EXPECT_EQ(messages.count_from("trim", 2), 0u) << label;  // every position was reached
    }
  }
}

TEST_F(TrimPad, TrimAtZeroIsLeftOutAndEverythingPasses) {
  Result r = run("trim", {"0"});
  EXPECT_EQ(r.add, TUL_SUCCESS);
  EXPECT_FALSE(r.in_chain);
  EXPECT_EQ(r.output, expected(2, {in(0, 2000)}));
  EXPECT_TRUE(messages.has(3, "trim", "has no effect in this configuration"));
}

TEST_F(TrimPad, TrimWithoutPositionsOutputsNothing) {
  Result r = run("trim", {});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_TRUE(r.in_chain);
  EXPECT_EQ(r.after.length, 0u);
  EXPECT_TRUE(r.output.empty());
}

TEST_F(TrimPad, TrimPositionsPastTheEndWarn) {
  // An end beyond the audio: the length is clipped to the end; the position is not reached.
  Result r = run("trim", {"15", "30"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_TRUE(messages.has(2, "trim", "End position is after expected end of audio."));
  EXPECT_EQ(r.after.length, 500u * 2);
  EXPECT_EQ(r.output, expected(2, {in(1500, 2000)}));
  EXPECT_TRUE(messages.has(2, "trim", "Last 1 position(s) not reached."));

  // An odd last position beyond the end: nothing is predicted and nothing comes.
  r = run("trim", {"25"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_TRUE(messages.has(2, "trim", "Start position is after expected end of audio."));
  EXPECT_EQ(r.after.length, 0u);
  EXPECT_TRUE(r.output.empty());
  EXPECT_TRUE(messages.has(2, "trim", "Last 1 position(s) not reached."));

  // An input shorter than its header said.
  Input shorter;
  shorter.frames = 1500;
  shorter.claimed = 2000;
  r = run("trim", {"5", "=18", "=19"}, shorter);
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, expected(2, {in(500, 1500)}));
  EXPECT_TRUE(
      messages.has(2, "trim", "Last 2 position(s) not reached (audio shorter than expected)."));
}

TEST_F(TrimPad, TrimOnInputOfUnknownLength) {
  Input piped;
  piped.known = false;
  Result r = run("trim", {"5", "-0"}, piped);
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, TUL_UNKNOWN_LEN);
  EXPECT_EQ(r.output, expected(2, {in(500, 2000)}));
  EXPECT_TRUE(messages.has(5, "trim", "removing `-0' position"));
  EXPECT_EQ(messages.count_from("trim", 2), 0u);

  // Two positions give a known length even when the input's is unknown.
  r = run("trim", {"5", "2"}, piped);
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.after.length, 200u * 2);
  EXPECT_EQ(r.output, expected(2, {in(500, 700)}));

  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-2"}, {"1", "-1"}, {"5", "-0", "+1"}, {"5", "-0", "+-1"}}) {
    r = run("trim", args, piped);
    EXPECT_EQ(r.add, TUL_EOF) << args.back();
    char text[100];
    snprintf(text, sizeof text,
             "Position %zu is relative to end of audio, but audio length is unknown", args.size());
    EXPECT_TRUE(messages.has(1, "trim", text)) << args.back();
  }
}

TEST_F(TrimPad, TrimRejectsBadPositions) {
  // Syntax, at getopts.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"abc"}, {"1", "2x"}, {"1", "99999999999999999999999s"}}) {
    Result r = run("trim", args);
    EXPECT_EQ(r.getopts, TUL_EOF);
    char text[40];
    snprintf(text, sizeof text, "Error parsing position %zu", args.size());
    EXPECT_TRUE(messages.has(1, "trim", text)) << args.back();
    EXPECT_TRUE(messages.has(1, "trim", "usage: {position}"));
  }
  // Out of order, at start.
  Result r = run("trim", {"2", "=1"});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "trim", "Position 1 is behind the following position."));
  r = run("trim", {"1", "2", "=2"});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "trim", "Position 2 is behind the following position."));

  // Counts beyond 64 bits at the real rate, and sums that would reach the unknown-length
  // marker, are parse errors.
  Input fast;
  fast.rate = 48000;
  r = run("trim", {"400000000000000"}, fast);
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "trim", "Error parsing position 1"));
  r = run("trim", {"=18446744073709549568s+2047s"});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "trim", "Error parsing position 1"));
  r = run("trim", {"18446744073709549568s", "2048s"});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "trim", "Error parsing position 2"));
}

TEST_F(TrimPad, TrimSeekHooksGiveTheSameSamples) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"6", "1"}, {"1000s", "500s"}, {"3"}, {"1", "1", "5", "1"}}) {
    for (unsigned channels : {1u, 2u, 3u}) {
      Input input;
      input.channels = channels;
      input.max_frames = 13;
      Result read = run("trim", args, input);
      uint64_t start = 0;
      Result sought = run("trim", args, input, true, &start);
      ASSERT_EQ(sought.add, TUL_SUCCESS);
      EXPECT_EQ(sought.output, read.output) << args[0] << " " << channels;
      EXPECT_EQ(sought.flow, read.flow);
      uint64_t first = args[0] == "1000s" ? 1000 : std::stoi(args[0]) * 100;
      EXPECT_EQ(start, first * channels);
    }
  }
}

// ---------------------------------------------------------------------------
// pad

TEST_F(TrimPad, PadInsertsSilence) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Piece> out;
  } cases[] = {
      {{"1", "2"}, {zeros(100), in(0, 2000), zeros(200)}},
      {{"500s@1000s"}, {in(0, 1000), zeros(500), in(1000, 2000)}},
      {{"0", "%1024s"}, {in(0, 2000), zeros(48)}},
      {{"%1024s@1000s"}, {in(0, 1000), zeros(24), in(1000, 2000)}},
      // Alignment counts the padding before it: 1000 + 10 pads to 1024.
      {{"10s@1000s", "%512s@1500s"}, {in(0, 1000), zeros(10), in(1000, 1500), zeros(26),
                                       in(1500, 2000)}},
      {{"10s@100s", "5s@+50s"}, {in(0, 100), zeros(10), in(100, 150), zeros(5), in(150, 2000)}},
      {{"10s@-100s"}, {in(0, 1900), zeros(10), in(1900, 2000)}},
      {{"0.5@=1", "1:00.01"}, {in(0, 100), zeros(50), in(100, 2000), zeros(6001)}},
      {{"3s@-0"}, {in(0, 2000), zeros(3)}},
      {{"1@0", "0@10"}, {zeros(100), in(0, 2000)}},
  };
  for (uint64_t max_frames : {uint64_t{0}, uint64_t{7}}) {
    for (const Case &c : cases) {
      std::string label = "pad";
      for (const std::string &a : c.args) label += " " + a;
      Input input;
      input.max_frames = max_frames;
      Result r = run("pad", c.args, input);
      ASSERT_EQ(r.add, TUL_SUCCESS) << label;
      std::vector<tul_sample_t> want = expected(2, c.out);
      EXPECT_EQ(r.output, want) << label;
      EXPECT_EQ(r.after.length, want.size()) << label;
      EXPECT_EQ(r.flow, TUL_SUCCESS) << label;
      EXPECT_EQ(messages.count_from("pad", 2), 0u) << label;
    }
  }
}

TEST_F(TrimPad, PadAlignmentAtTheEnd) {
  Input thousand;
  thousand.frames = 1000;
  Result r = run("pad", {"0", "%1024s"}, thousand);
  EXPECT_EQ(r.output, expected(2, {in(0, 1000), zeros(24)}));
  EXPECT_EQ(r.after.length, 1024u * 2);

  Input aligned;
  aligned.frames = 2048;
  r = run("pad", {"0", "%1024s"}, aligned);
  EXPECT_FALSE(r.in_chain);
  EXPECT_EQ(r.output, expected(2, {in(0, 2048)}));

  // Of unknown length: resolved from what passed once the input ends.
  for (uint64_t frames : {uint64_t{1000}, uint64_t{2048}, uint64_t{1}}) {
    Input piped;
    piped.known = false;
    piped.frames = frames;
    piped.max_frames = 100;
    r = run("pad", {"0", "%1024s"}, piped);
    ASSERT_EQ(r.add, TUL_SUCCESS);
    EXPECT_TRUE(r.in_chain);
    EXPECT_EQ(r.after.length, TUL_UNKNOWN_LEN);
    EXPECT_EQ(r.output, expected(2, {in(0, frames), zeros((1024 - frames % 1024) % 1024)}));
    EXPECT_EQ(messages.count_from("pad", 2), 0u);
  }
  // The padding at the start counts.
  Input piped;
  piped.known = false;
  piped.frames = 1000;
  r = run("pad", {"100s", "%1024s"}, piped);
  EXPECT_EQ(r.output, expected(2, {zeros(100), in(0, 1000), zeros(948)}));
}

TEST_F(TrimPad, PadLongerThanTheBufferIsSpread) {
  tul_get_globals()->bufsiz = 64;
  Input input;
  input.channels = 3;
  input.frames = 50;
  Result r = run("pad", {"1000s@20s", "777s"}, input);
  EXPECT_EQ(r.output, expected(3, {in(0, 20), zeros(1000), in(20, 50), zeros(777)}));
}

TEST_F(TrimPad, PadErrors) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"1x"}, {"1@2x"}, {"%"}, {"@5"}, {"1@"}, {"1", "2@-"}}) {
    Result r = run("pad", args);
    EXPECT_EQ(r.getopts, TUL_EOF) << args.back();
    EXPECT_TRUE(messages.has(1, "pad", "usage: {length[@position]}")) << args.back();
  }
  // Two pads at the end, pads out of order.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"1", "2", "3"}, {"1@5", "1@4"}, {"1@5", "1@=5"}}) {
    Result r = run("pad", args);
    EXPECT_EQ(r.getopts, TUL_SUCCESS);
    EXPECT_EQ(r.add, TUL_EOF) << args.back();
    EXPECT_TRUE(messages.has(1, "pad", "usage: {length[@position]}"));
  }
  Result r = run("pad", {"1@30"});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "pad", "pad position after end of audio"));

  // Relative to an unknown end, or to a `-0' of it.
  Input piped;
  piped.known = false;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"1@-2"}, {"1@-0", "1@+1"}, {"1@-0", "1@+-1"}}) {
    r = run("pad", args, piped);
    EXPECT_EQ(r.add, TUL_EOF) << args.back();
  }
  // Padding whose total does not fit in 64 bits.
  r = run("pad", {"10000000000000000000s", "10000000000000000000s"});
  EXPECT_EQ(r.add, TUL_EOF);
  EXPECT_TRUE(messages.has(1, "pad", "total padding is too long"));
}

TEST_F(TrimPad, PadBeyondAnInputOfUnknownLengthIsNotApplied) {
  Input piped;
  piped.known = false;
  Result r = run("pad", {"1@30"}, piped);
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, expected(2, {in(0, 2000)}));
  EXPECT_TRUE(messages.has(2, "pad", "Input audio too short; pads not applied: 1"));

  r = run("pad", {"1@-0"}, piped);
  EXPECT_EQ(r.output, expected(2, {in(0, 2000), zeros(100)}));
  EXPECT_EQ(messages.count_from("pad", 2), 0u);
}

TEST_F(TrimPad, PadOfNothingIsLeftOut) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"0"}, {"0@1", "0s"}}) {
    Result r = run("pad", args);
    EXPECT_EQ(r.add, TUL_SUCCESS);
    EXPECT_FALSE(r.in_chain);
    EXPECT_EQ(r.output, expected(2, {in(0, 2000)}));
  }
}

TEST_F(TrimPad, HandlerRecords) {
  for (const char *name : {"trim", "pad"}) {
    const tul_effect_handler_t *h = tul_find_effect(name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->flags, 280u) << name;
  }
}

}  // namespace
