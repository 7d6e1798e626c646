// silence through the chain engine, on signals built of tones and pauses: where the audio
// starts and stops is found here from the RMS level over the last 20 ms, summed afresh for
// every sample, and the output is compared with the slices of the input that must remain.
#define TUL_MODULE "silence_test"
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "tul_i.h"

namespace {

using tultest::ChainResult;
using Signal = std::vector<tul_sample_t>;

constexpr double kRate = 8000;
constexpr size_t kWindow = 160;  // 20 ms at 8 kHz

// A 1 kHz cosine at half of full scale: it starts at its peak, so its first sample is loud.
Signal tone(size_t n) {
  Signal v(n);
  for (size_t k = 0; k < n; ++k)
    v[k] = static_cast<tul_sample_t>(std::lround(0.5 * 2147483647 * std::cos(2 * M_PI * k / 8)));
  return v;
}
Signal quiet(size_t n, double level = 0) {  // zeros, or a square wave of `level` of full scale
  Signal v(n);
  for (size_t k = 0; k < n; ++k)
    v[k] = static_cast<tul_sample_t>(std::lround((k % 2 ? -level : level) * 2147483647));
  return v;
}
Signal cat(const std::vector<Signal> &parts) {
  Signal v;
  for (const Signal &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
Signal slice(const Signal &s, size_t from, size_t to) {
  return Signal(s.begin() + (long)from, s.begin() + (long)to);
}

// Whether sample k of a mono signal is above a threshold (percent, or dB with unit 'd'): the
// RMS of the window of the last kWindow samples up to and including k (zeros before the
// start, or before `since` where the window was cleared), with the bits below the precision
// cleared, against full scale.
bool above(const Signal &s, size_t k, double threshold, char unit = '%', unsigned precision = 32,
           size_t since = 0) {
  unsigned __int128 sum = 0;
  for (size_t i = k + 1 - std::min(k + 1 - since, kWindow); i <= k; ++i)
    sum += static_cast<unsigned __int128>(static_cast<int64_t>(s[i]) * s[i]);
  const double r = std::sqrt(static_cast<double>(sum) / kWindow);
  const uint64_t m = static_cast<uint64_t>(r) & ~((uint64_t{1} << (32 - precision)) - 1);
  const double q = m / 2147483647.;
  return unit == 'd' ? 20 * std::log10(q) > threshold : 100 * q > threshold;
}
// The first sample from `from` on that is not above the threshold.
size_t first_quiet(const Signal &s, size_t from, double threshold, char unit = '%') {
  while (from < s.size() && above(s, from, threshold, unit)) ++from;
  return from;
}
// The first sample that is above a threshold in percent.
size_t first_loud(const Signal &s, double threshold, unsigned precision = 32) {
  size_t k = 0;
  while (k < s.size() && !above(s, k, threshold, '%', precision)) ++k;
  return k;
}

struct Run {
  double rate = kRate;
  unsigned channels = 1;
  unsigned precision = 32;
  size_t max_frames = 0;
};

ChainResult run(const Signal &input, const std::vector<std::string> &args, const Run &how = {}) {
  tultest::ChainSetup setup;
  setup.input = input;
  setup.rate = how.rate;
  setup.channels = how.channels;
  setup.precision = how.precision;
  setup.max_frames = how.max_frames;
  return tultest::run_effect(setup, "silence", args);
}

// Leading audio below 1 % is removed; the output begins exactly with the tone and keeps all
// the rest (the trailing silence too, with no stop condition).
TEST(Silence, LeadingSilenceIsRemovedExactly) {
  const Signal in = cat({quiet(8000, 0.003), tone(8000), quiet(8000)});
  for (size_t max_frames : {size_t{0}, size_t{7}}) {
    const ChainResult r = run(in, {"1", "0.1", "1%"}, {.max_frames = max_frames});
    ASSERT_EQ(r.add, TUL_SUCCESS);
    EXPECT_EQ(r.after.length, TUL_UNKNOWN_LEN);
    EXPECT_EQ(r.output, slice(in, 8000, in.size()));
  }
}

// Any channel above the threshold starts the audio; frames stay whole.
TEST(Silence, StereoStartsOnEitherChannel) {
  const Signal left = cat({quiet(4000), quiet(4000)}), right = cat({quiet(4000), tone(4000)});
  Signal in;
  for (size_t k = 0; k < left.size(); ++k) {
    in.push_back(left[k]);
    in.push_back(right[k]);
  }
  const ChainResult r = run(in, {"1", "0.1", "1%"}, {.channels = 2, .max_frames = 7});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, slice(in, 2 * 4000, in.size()));
}

// The audio ends at the first 2 s below 1 %; a shorter pause is given out unchanged once the
// audio resumes.
TEST(Silence, StopsAfterALongPauseKeepsShortOnes) {
  const Signal in =
      cat({quiet(4000), tone(8000), quiet(8000), tone(8000), quiet(24000), tone(8000)});
  const size_t stop = first_quiet(in, 28000, 1);
  ASSERT_GT(stop, 28000u);
  ASSERT_LE(stop, 28000u + kWindow);  // within one window of the tone's end
  for (size_t max_frames : {size_t{0}, size_t{7}}) {
    const ChainResult r = run(in, {"1", "0.1", "1%", "1", "2.0", "1%"}, {.max_frames = max_frames});
    ASSERT_EQ(r.add, TUL_SUCCESS);
    EXPECT_EQ(r.flow, TUL_EOF);  // silence ended the run
    EXPECT_EQ(r.output, slice(in, 4000, stop));
  }
}

// A negative count of below-periods restarts the search: long pauses are removed from the
// middle, down to where the level falls; short ones stay.
TEST(Silence, RestartRemovesLongPausesFromTheMiddle) {
  const Signal in = cat(
      {quiet(4000), tone(8000), quiet(24000), tone(8000), quiet(4000), tone(8000), quiet(2000)});
  const size_t stop = first_quiet(in, 12000, 1);
  ASSERT_LE(stop, 12000u + kWindow);
  const ChainResult r = run(in, {"1", "0.1", "1%", "-1", "2.0", "1%"}, {.max_frames = 1000});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, cat({slice(in, 4000, stop), slice(in, 36000, in.size())}));
}

// Nothing is trimmed at the start; half a second below -60 dB ends the audio.
TEST(Silence, StopOnlyInDecibels) {
  const Signal in = cat({quiet(2000), tone(8000), quiet(16000)});
  const size_t stop = first_quiet(in, 10000, -60, 'd');
  const ChainResult r = run(in, {"0", "1", "0.5", "-60d"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, slice(in, 0, stop));
}

// With -l each removed pause keeps exactly its first stop-duration of silence.
TEST(Silence, LeaveSilenceKeepsOneDurationOfEachPause) {
  const Signal in = cat({tone(8000), quiet(16000), tone(8000), quiet(12000), tone(4000)});
  const size_t stop1 = first_quiet(in, 8000, 1), stop2 = first_quiet(in, 32000, 1);
  const ChainResult r = run(in, {"-l", "1", "0.1", "1%", "-1", "0.5", "1%"}, {.max_frames = 333});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, cat({slice(in, 0, stop1 + 4000), slice(in, 24000, stop2 + 4000),
                           slice(in, 44000, in.size())}));
}

// Three periods are needed before the audio starts: a loud stretch three periods long, of
// which the third is given out; or short bursts with quiet between them, which keeps the count.
TEST(Silence, SeveralStartPeriods) {
  const Signal loud = cat({quiet(4000), tone(8000)});
  const ChainResult r = run(loud, {"3", "0.1", "1%"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, slice(loud, 4000 + 2 * 800, loud.size()));

  const Signal bursts =
      cat({quiet(4000), tone(800), quiet(4000), tone(800), quiet(4000), tone(8000)});
  const ChainResult b = run(bursts, {"3", "0.1", "1%"}, {.max_frames = 7});
  ASSERT_EQ(b.add, TUL_SUCCESS);
  EXPECT_EQ(b.output, slice(bursts, 4000 + 800 + 4000 + 800 + 4000, bursts.size()));
}

TEST(Silence, ThresholdWithoutUnitIsPercent) {
  const Signal in = cat({quiet(4000, 0.03), tone(4000)});
  const ChainResult plain = run(in, {"1", "0.1", "5"}), percent = run(in, {"1", "0.1", "5%"});
  ASSERT_EQ(plain.add, TUL_SUCCESS);
  const size_t tone_start = first_loud(in, 5);
  ASSERT_GE(tone_start, 4000u);  // the square wave is quiet at 5 %
  ASSERT_LT(tone_start, 4010u);
  EXPECT_EQ(plain.output, slice(in, tone_start, in.size()));
  EXPECT_EQ(plain.output, percent.output);
  // At 1 % the 3 % square wave is audio, once enough of it is in the window.
  const size_t start = first_loud(in, 1);
  ASSERT_LT(start, 4000u);
  const ChainResult low = run(in, {"1", "0.1", "1%"});
  EXPECT_EQ(low.output, slice(in, start, in.size()));
}

// A duration of less than one frame is one frame: the first loud sample starts the audio.
TEST(Silence, DurationsUnderOneFrameAreOneFrame) {
  const Signal in = cat({quiet(3000), tone(3000)});
  for (const char *duration : {"0", "0.00001", "0s"}) {
    const ChainResult r = run(in, {"1", duration, "1%"});
    ASSERT_EQ(r.add, TUL_SUCCESS) << duration;
    EXPECT_EQ(r.output, slice(in, 3000, in.size())) << duration;
  }
  // As a stop duration: the first quiet sample after the tone ends the audio.
  const Signal ends = cat({tone(3000), quiet(3000)});
  const ChainResult r = run(ends, {"0", "1", "0", "1%"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, slice(ends, 0, first_quiet(ends, 3000, 1)));
}

// Below 50 Hz the window is one frame, not empty.
TEST(Silence, RatesBelowFiftyHertzUseOneFrame) {
  const Signal in = cat({quiet(100), quiet(100, 0.5), quiet(100)});
  const ChainResult r = run(in, {"1", "10s", "1%", "1", "3s", "1%"}, {.rate = 40});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, slice(in, 100, 200));
}

// The level keeps only the bits the input's precision holds; a precision of 0 (not given)
// keeps all 32.
TEST(Silence, LevelIsCutToThePrecision) {
  const Signal in = cat({quiet(2000, 1. / 4096), tone(2000)});  // 2^19: below 8 bits
  const struct {
    unsigned precision;
    size_t start;
  } cases[] = {
      {0, 0},
      {32, 0},
      {16, first_loud(in, 0, 16)},
      {8, 2000},
  };
  ASSERT_GT(cases[2].start, 0u);  // the first levels lie below 16 bits
  ASSERT_EQ(first_loud(in, 0, 8), 2000u);
  for (const auto &c : cases) {
    const ChainResult r = run(in, {"1", "0.1", "0%"}, {.precision = c.precision});
    ASSERT_EQ(r.add, TUL_SUCCESS) << c.precision;
    EXPECT_EQ(r.output, slice(in, c.start, in.size())) << c.precision;
  }
}

// A full-scale sample swallows the small squares added after it in the running sum; when it
// leaves the window the sum would go below 0 as they leave in turn. Such a window is quiet,
// not loud.
TEST(Silence, RunningSumNeverGoesBelowZero) {
  Signal in = {TUL_SAMPLE_MAX};
  for (size_t k = 1; k < kWindow; ++k) in.push_back(3);
  const Signal rest = quiet(1000);
  in.insert(in.end(), rest.begin(), rest.end());
  const ChainResult r = run(in, {"0", "1", "50s", "1%"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, slice(in, 0, kWindow));
}

// After a pause that restarts the search, the search ends when the input does: audio not yet
// confirmed is dropped, a pause being held is given out at the end.
TEST(Silence, InputEndingInsideAPeriod) {
  const Signal unconfirmed = cat({quiet(1000), tone(500)});  // shorter than 0.1 s
  const ChainResult u = run(unconfirmed, {"1", "0.1", "1%"});
  ASSERT_EQ(u.add, TUL_SUCCESS);
  EXPECT_TRUE(u.output.empty());

  const Signal pause = cat({tone(4000), quiet(4000)});  // ends inside a 2 s pause
  const ChainResult p = run(pause, {"0", "1", "2.0", "1%"});
  ASSERT_EQ(p.add, TUL_SUCCESS);
  EXPECT_EQ(p.output, pause);
}

// A confirmed start still waiting to be given out when the input ends is not lost.
TEST(Silence, ConfirmedStartIsGivenOutAtTheEnd) {
  const Signal in = cat({quiet(100), tone(6000)});
  tultest::ChainSetup setup;
  setup.input = in;
  setup.rate = kRate;
  setup.bufsiz = 1024;  // the start period held is longer than one buffer
  const ChainResult r = tultest::run_effect(setup, "silence", {"1", "6000s", "1%"});
  ASSERT_EQ(r.add, TUL_SUCCESS);
  EXPECT_EQ(r.output, slice(in, 100, in.size()));
}

// A period too long to hold is refused with a reason, not allocated.
TEST(Silence, HugeDurationIsRefused) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"1", "100:00:00", "1%"}, {"0", "1", "100:00:00", "1%"}}) {
    const ChainResult r = run(tone(100), args);
    EXPECT_EQ(r.getopts, TUL_SUCCESS);
    EXPECT_EQ(r.add, TUL_EOF);
    EXPECT_TRUE(r.messages.has(
        1, "silence", "duration `100:00:00' is too long: at most 268435456 samples can be held"))
        << r.messages.all();
  }
}

TEST(Silence, BadArguments) {
  const Signal in = tone(100);
  const struct {
    std::vector<std::string> args;
    std::string message;  // besides the usage, if any
    bool usage;
  } cases[] = {
      {{}, "", true},
      {{"-l"}, "", true},
      {{"x"}, "", true},
      {{"1"}, "", true},
      {{"1", "0.1"}, "", true},
      {{"1", "0.1x", "1%"}, "", true},
      {{"1", "0.1", "1%", "1", "2"}, "", true},
      {{"1", "0.1", "1%", "1", "2", "1%", "extra"}, "", true},
      {{"0", "1", "0.1"}, "", true},
      {{"-1", "0.1", "1%"}, "Periods must not be negative", false},
      {{"1", "0.1", "101%"}, "silence threshold should be between 0.0 and 100.0 %", false},
      {{"1", "0.1", "nan"}, "silence threshold should be between 0.0 and 100.0 %", false},
      {{"1", "0.1", "0d"}, "silence threshold should be less than 0.0 dB", false},
      {{"1", "0.1", "5x"}, "Invalid unit specified", true},
      {{"0", "1", "0.1", "-5%"}, "silence threshold should be between 0.0 and 100.0 %", false},
      {{"0", "1", "0.1", "5x"}, "Invalid unit specified", false},
  };
  for (const auto &c : cases) {
    const ChainResult r = run(in, c.args);
    std::string label = "silence";
    for (const std::string &a : c.args) label += " " + a;
    EXPECT_EQ(r.getopts, TUL_EOF) << label;
    if (!c.message.empty()) {
      EXPECT_TRUE(r.messages.has(1, "silence", c.message)) << label;
    }
    EXPECT_EQ(r.messages.said(1, "usage: "), c.usage) << label << "\n" << r.messages.all();
  }
}

}  // namespace
