// tempo and pitch through the chain engine: a source of tones made here, the effect (and the
// resampler after pitch), and a sink that keeps what it receives. Lengths are checked against
// the input length divided by the factor, and pitch against the tone's frequency measured from
// its zero crossings.
#define TUL_MODULE "tempo_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "signals.h"

namespace {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(tul_init(), TUL_SUCCESS); }  // the FFT cache, for rate
  void TearDown() override { tul_quit(); }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

using tultest::ChainResult;
using tultest::ChainSetup;
using tultest::crossing_frequency;
using Words = std::vector<std::string>;

constexpr double RATE = 44100;
constexpr double AMPLITUDE = 1 << 30;  // -6 dBFS

ChainSetup tone_setup(double seconds, unsigned channels = 2, double freq = 1000,
                      double rate = RATE) {
  ChainSetup s;
  s.rate = rate;
  s.channels = channels;
  s.input = tultest::sine_frames((size_t)(seconds * rate), rate, freq, AMPLITUDE, channels);
  return s;
}

size_t frames_of(const ChainResult &r, unsigned channels = 2) { return r.output.size() / channels; }

// The output frames for n input frames at a factor: to the nearest frame.
size_t expected_frames(size_t n, double factor) { return (size_t)((double)n / factor + 0.5); }

// An effect's words: its name, then its arguments.
Words cat_words(const std::string &name, const Words &args) {
  Words w = {name};
  w.insert(w.end(), args.begin(), args.end());
  return w;
}

// ---------------------------------------------------------------------------
// Lengths

TEST(Tempo, TenSecondsAtTwiceAndHalfTheSpeed) {
  const ChainSetup s = tone_setup(10);
  for (const auto &[factor, frames] : {std::pair{"2", 220500u}, {"0.5", 882000u}}) {
    const ChainResult r = tultest::run_effect(s, "tempo", {factor});
    ASSERT_EQ(r.flow, TUL_SUCCESS) << factor << r.messages.all();
    EXPECT_EQ(frames_of(r), frames) << factor;
    EXPECT_EQ(r.after.length, 2u * frames) << factor;  // as announced
    EXPECT_EQ(r.clips, 0u);
  }
}

TEST(Tempo, OutputLengthIsTheInputLengthOverTheFactorForAnyLength) {
  // Inputs shorter than one segment, around the buffer size, and long; small buffers make the
  // engine offer little at a time.
  const std::vector<size_t> lengths = {0, 1, 100, 3615, 3617, 8191, 12345, 100003};
  const std::vector<Words> settings = {{"2"}, {"0.5"}, {"1.25"}, {"-q", "0.8"}, {"-l", "3"},
                                       {"-s", "0.3"}, {"100"}, {"0.1"}};
  for (const Words &args : settings)
    for (size_t n : lengths) {
      ChainSetup s = tone_setup(0, 1);
      s.input = tultest::sine_frames(n, RATE, 440, AMPLITUDE);
      s.bufsiz = n % 2 ? 1000 : 0;
      const ChainResult r = tultest::run_effect(s, "tempo", args);
      ASSERT_EQ(r.flow, TUL_SUCCESS) << args.back() << " " << n << r.messages.all();
      EXPECT_EQ(r.output.size(), expected_frames(n, std::stod(args.back())))
          << args.back() << " " << n;
    }
}

TEST(Tempo, LengthsBeyondThirtyTwoBitsAreAnnounced) {
  // A stereo input announced as 2^33 frames: its output length is counted in 64 bits.
  ChainSetup s = tone_setup(0.1);
  const uint64_t frames = 1ull << 33;
  s.length = 2 * frames;
  s.cap = 2 * 4410;  // the sink stops the run: only the announcement matters here
  const ChainResult r = tultest::run_effect(s, "tempo", {"0.5"});
  ASSERT_TRUE(r.added) << r.messages.all();
  EXPECT_EQ(r.after.length, 2 * 2 * frames);
}

// ---------------------------------------------------------------------------
// Pitch is kept

TEST(Tempo, AToneKeepsItsPitch) {
  const ChainSetup s = tone_setup(4);
  for (const Words &args : {Words{"1.25"}, Words{"-q", "0.8"}, Words{"-m", "1.5"},
                            Words{"-s", "0.7"}, Words{"2"}}) {
    const ChainResult r = tultest::run_effect(s, "tempo", args);
    ASSERT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
    const size_t n = frames_of(r);
    for (unsigned c = 0; c < 2; ++c)
      EXPECT_NEAR(crossing_frequency(r.output, 2, c, RATE, n / 10, n - n / 10), 1000, 2)
          << args.back();
  }
}

TEST(Tempo, ChannelsStayApart) {
  // 1 kHz on the left, silence on the right.
  ChainSetup s = tone_setup(1);
  for (size_t i = 1; i < s.input.size(); i += 2) s.input[i] = 0;
  const ChainResult r = tultest::run_effect(s, "tempo", {"1.5"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  const std::vector<tul_sample_t> right = r.channel(1, 2);
  EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](tul_sample_t v) { return v == 0; }));
  EXPECT_NEAR(crossing_frequency(r.output, 2, 0, RATE, 2000, frames_of(r) - 2000), 1000, 2);
}

TEST(Tempo, FullScaleStaysFullScale) {
  ChainSetup s;
  s.rate = RATE;
  s.input.assign(20000, TUL_SAMPLE_MAX);
  const ChainResult r = tultest::run_effect(s, "tempo", {"2"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  ASSERT_EQ(r.output.size(), 10000u);
  // The cross-fades join equal values: every sample is full scale, none wraps negative.
  for (tul_sample_t v : r.output) ASSERT_EQ(v, TUL_SAMPLE_MAX);
}

// ---------------------------------------------------------------------------
// Settings and their report

TEST(Tempo, ReportsItsSettingsAndSizes) {
  struct Case {
    Words args;
    const char *report;
    const char *sizes;
  };
  // Lengths in ms from the profile tables; frames at 44.1 kHz from them.
  const Case cases[] = {
      {{"2"}, "quick_search=0 factor=2 segment=82 search=14.6769 overlap=12.0006",
       "segment=3616 search=647 overlap=528"},
      {{"-s", "1.5"}, "quick_search=0 factor=1.5 segment=30.6167 search=14.3069 overlap=12.2467",
       "segment=1350 search=631 overlap=544"},
      {{"-l", "2"}, "quick_search=0 factor=2 segment=10 search=0 overlap=5",
       "segment=441 search=0 overlap=216"},
      {{"-m", "0.5"}, "quick_search=0 factor=0.5 segment=82 search=13.6667 overlap=11.7143",
       "segment=3616 search=603 overlap=520"},
      {{"-q", "0.8", "40", "10", "25"}, "quick_search=1 factor=0.8 segment=40 search=10 overlap=20",
       "segment=1764 search=441 overlap=880"},
  };
  for (const Case &c : cases) {
    ChainSetup s = tone_setup(0.2);
    const ChainResult r = tultest::run_effect(s, "tempo", c.args);
    ASSERT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
    EXPECT_TRUE(r.messages.has(3, "tempo", c.report)) << r.messages.all();
    EXPECT_TRUE(r.messages.said(4, c.sizes)) << r.messages.all();
  }
}

TEST(Tempo, FactorOneIsLeftOut) {
  const ChainResult r = tultest::run_effect(tone_setup(0.1), "tempo", {"1"});
  EXPECT_TRUE(r.added);
  EXPECT_FALSE(r.in_chain);
  EXPECT_EQ(r.output.size(), 8820u);
}

TEST(Tempo, BadArgumentsAreRefused) {
  struct Case {
    Words args;
    const char *message;  // besides the usage text; null for the usage text alone
  };
  const Case cases[] = {
      {{}, nullptr},
      {{"0.05"}, "parameter `factor' must be between 0.1 and 100"},
      {{"101"}, "parameter `factor' must be between 0.1 and 100"},
      {{"nan"}, "parameter `factor' must be between 0.1 and 100"},
      {{"2x"}, "parameter `factor' must be between 0.1 and 100"},
      {{"2", "9"}, "parameter `segment_ms' must be between 10 and 120"},
      {{"2", "82", "31"}, "parameter `search_ms' must be between 0 and 30"},
      {{"2", "82", "10", "-1"}, "parameter `overlap_ms' must be between 0 and 30"},
      {{"-x", "2"}, "unknown option `-x'"},
      {{"2", "abc"}, nullptr},
      {{"abc"}, nullptr},
      {{"2", "82", "10", "10", "10"}, nullptr},
  };
  for (const Case &c : cases) {
    const ChainResult r = tultest::run_effect(tone_setup(0.1), "tempo", c.args);
    EXPECT_NE(r.getopts, TUL_SUCCESS);
    EXPECT_TRUE(r.messages.mentions("tempo: usage: ")) << r.messages.all();
    if (c.message) {
      EXPECT_TRUE(r.messages.has(1, "tempo", c.message)) << r.messages.all();
    }
  }
}

TEST(Tempo, LowRatesKeepTheOverlapWithinHalfASegment) {
  // At 200 and 300 Hz a segment of 82 ms is 16 and 25 frames: the overlap is 8, and the length
  // comes out right. Below 16 frames a segment is refused.
  for (double rate : {200., 300., 1000.}) {
    ChainSetup s = tone_setup(5, 2, 10, rate);
    const ChainResult r = tultest::run_effect(s, "tempo", {"2"});
    ASSERT_EQ(r.flow, TUL_SUCCESS) << rate << r.messages.all();
    EXPECT_EQ(frames_of(r), expected_frames((size_t)(5 * rate), 2)) << rate;
  }
  EXPECT_TRUE(tultest::run_effect(tone_setup(1, 2, 10, 300), "tempo", {"2"})
                  .messages.said(4, "segment=25 search=4 overlap=8"));
  const ChainResult r = tultest::run_effect(tone_setup(1, 2, 10, 150), "tempo", {"2"});
  EXPECT_TRUE(r.added == false && r.add == TUL_EOF);
  EXPECT_TRUE(r.messages.has(1, "tempo",
                             "a segment of 82 ms is 12 frames at 150 Hz; at least 16 are needed "
                             "(give a longer segment)"))
      << r.messages.all();
}

// ---------------------------------------------------------------------------
// pitch

TEST(Pitch, AnOctaveUpIsTempoHalfAtTwiceTheRate) {
  ChainSetup s = tone_setup(0.2);
  const ChainResult r = tultest::run_effect(s, "pitch", {"1200"});
  ASSERT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
  EXPECT_TRUE(r.messages.has(3, "pitch",
                             "quick_search=0 factor=0.5 segment=82 search=14.6769 overlap=12.0006"));
  EXPECT_EQ(r.after.rate, 2 * RATE);
  EXPECT_EQ(frames_of(r), 2 * 8820u);
}

TEST(Pitch, TheResamplerAfterItRestoresTheDuration) {
  struct Case {
    Words args;
    double freq;  // of the 1 kHz tone after the shift
  };
  const Case cases[] = {{{"1200"}, 2000}, {{"-q", "-500"}, 1000 * std::exp2(-500 / 1200.)},
                        {{"300"}, 1000 * std::exp2(0.25)}};
  for (const Case &c : cases) {
    ChainSetup s = tone_setup(4);
    s.want = [](const tul_signalinfo_t &in) {
      return tul_signalinfo_t{RATE, in.channels, 32, 0, nullptr};
    };
    const ChainResult r = tultest::run_effects(s, {cat_words("pitch", c.args), {"rate"}});
    ASSERT_EQ(r.flow, TUL_SUCCESS) << r.messages.all();
    EXPECT_EQ(r.after.rate, RATE);
    const size_t n = frames_of(r);
    EXPECT_NEAR((double)n, 4 * RATE, 4 * RATE * 0.001) << c.args.back();
    for (unsigned ch = 0; ch < 2; ++ch)
      EXPECT_NEAR(crossing_frequency(r.output, 2, ch, RATE, n / 10, n - n / 10), c.freq, 2)
          << c.args.back();
  }
}

TEST(Pitch, OptionsAndErrors) {
  const ChainResult quick = tultest::run_effect(tone_setup(0.1), "pitch", {"-q", "100"});
  ASSERT_EQ(quick.flow, TUL_SUCCESS);
  EXPECT_TRUE(quick.messages.said(3, "quick_search=1 factor=0.943874"));

  const ChainResult none = tultest::run_effect(tone_setup(0.1), "pitch", {"0"});
  EXPECT_TRUE(none.added);
  EXPECT_FALSE(none.in_chain);

  for (const Words &args : {Words{"-m", "100"}, Words{}, Words{"abc"}, Words{"100x"},
                            Words{"-q"}, Words{"100", "-q"}}) {
    const ChainResult r = tultest::run_effect(tone_setup(0.1), "pitch", args);
    EXPECT_NE(r.getopts, TUL_SUCCESS);
    EXPECT_TRUE(r.messages.mentions("pitch: usage: ")) << r.messages.all();
  }
  // Six octaves down is a factor of 64; seven would be 128, out of range.
  EXPECT_EQ(tultest::run_effect(tone_setup(0.1), "pitch", {"-7200"}).getopts, TUL_SUCCESS);
  const ChainResult far = tultest::run_effect(tone_setup(0.1), "pitch", {"-8400"});
  EXPECT_TRUE(far.messages.has(1, "pitch", "parameter `factor' must be between 0.1 and 100"));
}

}  // namespace
