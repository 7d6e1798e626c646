// Effect helpers: time, position, note and frequency parsing, wave tables, usage texts,
// auxiliary input files and temporary sample stores.
#define TUL_MODULE "effects_i_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "messages.h"

namespace {

// Runs the effect helpers on literal inputs and compares return values, output arguments, leftover
// text and reported messages. Most tests loop over a table of cases and name the current row with
// SCOPED_TRACE or a streamed value, so a failure can be traced to its input. Tests of helpers that
// report through an effect use this fixture and read the captured messages, clearing them between
// steps so that counts and indexes start from zero. Those effects never join a chain, so each test
// frees the private area and then the record itself.
class Helpers : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so this one is built before the message capture and
  // outlives it.
  tultest::SavedGlobals saved;
  tultest::MessageCapture messages;
};

// Given as the end of the audio when the length is not known; it is also the expected result where
// a position is that very end.
constexpr uint64_t unknown = TUL_UNKNOWN_LEN;
constexpr bool fails = false, parses = true;

// ---------------------------------------------------------------------------
// Sample expressions

TEST(ParseSamples, TimesCountsAndSums) {
  // Rate 2.5 makes the order of rounding visible. "1:1" gives 122: the minute is scaled first, 1 *
  // 2.5 cut to 2, then multiplied by 60 for 120, and the second adds another 2. Scaling the 61
  // seconds at once would give 152.
  struct Case {
    double rate;
    const char *text;
    // Unit of a term that has no suffix: 't' for seconds, 's' for samples. It applies to each term
    // separately, so "2-1s" with 't' is 96000 - 1 = 95999. A colon or a decimal point makes a
    // plain number a time whatever the default is.
    char def;
    bool ok;
    uint64_t samples;
    // Text the parser did not take. It is null in failing rows, where the loop continues before
    // comparing it.
    const char *rest;
  } cases[] = {
      {48000, "1:30", 't', parses, 4320000, ""},
      {48000, "90", 't', parses, 4320000, ""},
      {48000, "90", 's', parses, 90, ""},
      {48000, "90s", 't', parses, 90, ""},
      {48000, "90s", 's', parses, 90, ""},
      {48000, "1.5", 't', parses, 72000, ""},
      {48000, "1.5", 's', parses, 72000, ""},  // a '.' makes it a time
      {48000, "1e3", 's', parses, 1000, ""},
      {48000, "1e3", 't', fails, 0, nullptr},
      {48000, "1e3s", 't', parses, 1000, ""},
      {48000, "1.5e3s", 't', parses, 1500, ""},
      {48000, "0.5t", 's', parses, 24000, ""},
      {48000, "1:30t", 's', parses, 4320000, ""},
      {48000, "1:2:3:4", 't', fails, 0, nullptr},
      {48000, "1:02:03.5", 't', parses, 178728000, ""},  // 3723.5 s
      {48000, ".5", 't', parses, 24000, ""},
      {48000, "1:", 't', parses, 2880000, ""},
      {48000, "10-20", 't', parses, 0, ""},  // subtraction stops at 0
      {48000, "10+5", 't', parses, 720000, ""},
      {48000, "10s+1", 't', parses, 48010, ""},
      {48000, "2-1s", 't', parses, 95999, ""},
      {48000, "10x", 't', parses, 480000, "x"},  // leftover text is the caller's business
      {48000, " 5 + 5", 't', parses, 240000, " + 5"},
      {48000, "", 't', fails, 0, nullptr},
      {48000, "+5", 't', fails, 0, nullptr},
      {48000, "10+", 't', fails, 0, nullptr},
      {48000, "t", 't', fails, 0, nullptr},
      {48000, "1e3t", 's', fails, 0, nullptr},
      {48000, "1.2.3", 't', fails, 0, nullptr},
      {48000, "1:2.5:3", 't', fails, 0, nullptr},
      {48000, "0x10s", 's', fails, 0, nullptr},  // no hexadecimal
      {48000, "1e+5s", 't', fails, 0, nullptr},  // the sign ends the term "1e"
      // Each whole number is scaled and truncated on its own; the fraction is rounded.
      {2.5, "3", 't', parses, 7, ""},
      {2.5, "1:1", 't', parses, 122, ""},
      {2.5, "0.3", 't', parses, 1, ""},
      {2.5, "1.1", 't', parses, 2, ""},  // 2 + round(0.25)
      {48000, "0.00001", 't', parses, 0, ""},
      {48000, "0.00002", 't', parses, 1, ""},
      // Counts beyond 64 bits and non-finite numbers are errors.
      {48000, "1e30s", 't', fails, 0, nullptr},
      {48000, "1e999s", 't', fails, 0, nullptr},
      {48000, "18446744073709551615s", 't', fails, 0, nullptr},
      {48000, "99999999999999999999:0", 't', fails, 0, nullptr},
      {48000, "400000000000000", 't', fails, 0, nullptr},
      {48000, "100000000000000:00:00", 't', fails, 0, nullptr},
      {48000, "9007199254740992s+9007199254740992s", 't', parses, 18014398509481984u, ""},
      {1e308, "1000", 't', fails, 0, nullptr},
      {INFINITY, "1", 't', fails, 0, nullptr},
      {NAN, "1", 't', fails, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " default " + c.def + " rate " + std::to_string(c.rate));
    // No row expects 12345, so finding it afterwards proves that a failed parse wrote nothing.
    uint64_t samples = 12345;
    const char *end = tli_parsesamples(c.rate, c.text, &samples, c.def);
    if (!c.ok) {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(samples, 12345u);  // untouched on failure
      continue;
    }
    // A fatal check, so a wrongly refused expression ends the test here and the later rows do not
    // run.
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(samples, c.samples);
    EXPECT_STREQ(end, c.rest);
  }
}

// ---------------------------------------------------------------------------
// Positions

TEST(ParsePosition, AnchorsAndUnknownEnd) {
  // The loop uses rate 1 and a latest position of 100, so seconds and samples are the same number
  // and "=1:00+5s" is 60 + 5 = 65.
  struct Case {
    const char *text;
    // Base used when the text has no prefix of its own: '=' counts from the start, '+' from the
    // latest position and '-' back from the end. A prefix in the text wins, so "+5" with '=' is
    // 105. A second sign sets the direction: "+-5" is 100 - 5 and "-+5" is 1000 + 5.
    char anchor;
    // With an unknown end only the exact offset "-0" can be resolved, and it yields the unknown
    // value itself. "-00" and "-0+1" are refused although they look equivalent or computable.
    // Positions from the start or the latest position do not need the end and still parse.
    uint64_t end;
    bool ok;
    uint64_t samples;
    const char *rest;
  } cases[] = {
      {"=5", '+', 1000, parses, 5, ""},
      {"+5", '=', 1000, parses, 105, ""},
      {"-5", '+', 1000, parses, 995, ""},
      {"+-5", '=', 1000, parses, 95, ""},
      {"-+5", '=', 1000, parses, 1005, ""},
      {"5", '=', 1000, parses, 5, ""},
      {"5", '+', 1000, parses, 105, ""},
      {"5", '-', 1000, parses, 995, ""},
      {"-0", '=', 1000, parses, 1000, ""},
      {"-2000", '=', 1000, parses, 0, ""},
      {"=1:00+5s", '+', 1000, parses, 65, ""},
      {"5", 'x', 1000, fails, 0, nullptr},
      {"=", '+', 1000, fails, 0, nullptr},
      {"-5", '+', unknown, fails, 0, nullptr},
      {"5", '-', unknown, fails, 0, nullptr},
      {"-0", '+', unknown, parses, unknown, ""},
      {"-0,3", '+', unknown, parses, unknown, ",3"},
      {"-00", '+', unknown, fails, 0, nullptr},
      {"-0.5", '+', unknown, fails, 0, nullptr},
      {"-0+1", '+', unknown, fails, 0, nullptr},
      {"+5", '+', unknown, parses, 105, ""},
      {"=5", '-', unknown, parses, 5, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " anchor " + c.anchor);
    uint64_t samples = 12345;
    const char *end = tli_parseposition(1, c.text, &samples, 100, c.end, c.anchor);
    if (!c.ok) {
      // Unlike the sample parser's test, this one does not check what a failed call leaves in the
      // result.
      EXPECT_EQ(end, nullptr);
      continue;
    }
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(samples, c.samples);
    EXPECT_STREQ(end, c.rest);
  }
}

// A null result pointer asks only where the expression ends, so a rate of 0 will do.
TEST(ParsePosition, SyntaxOnlyWithoutAResult) {
  EXPECT_STREQ(tli_parseposition(0, "+1:30", nullptr, 0, 0, '+'), "");
  // The same text with an unknown end fails when a result is wanted; without one there is nothing
  // to compute, so the end does not matter.
  EXPECT_STREQ(tli_parseposition(0, "-5", nullptr, 0, unknown, '+'), "");
  EXPECT_STREQ(tli_parseposition(0, "=2,x", nullptr, 0, 0, '='), ",x");
  EXPECT_EQ(tli_parseposition(0, "1:2:3:4", nullptr, 0, 0, '+'), nullptr);
  // Unsuffixed terms are times here, and a time takes no exponent.
  EXPECT_EQ(tli_parseposition(0, "1e3", nullptr, 0, 0, '+'), nullptr);
  EXPECT_EQ(tli_parseposition(0, "5", nullptr, 0, 0, '*'), nullptr);
  uint64_t samples = 0;
  // An absolute position ignores the latest position and the end, both 0 here: 60 s * 48000 =
  // 2880000.
  EXPECT_NE(tli_parseposition(48000, "=1:00", &samples, 0, 0, '+'), nullptr);
  EXPECT_EQ(samples, 2880000u);
}

// ---------------------------------------------------------------------------
// Notes and frequencies

TEST(ParseNote, NamesAccidentalsAndOctaves) {
  // Notes count in semitones from A4, and a missing octave digit means 4. Octave numbers change at
  // C, not at A, so C4 lies 9 below A4 and C#5 is -9 + 1 + 12 = 4.
  struct Case {
    const char *text;
    // INT_MAX means no note was found; the end pointer then stays at the start of the text, so the
    // caller can try another syntax.
    int note;
    const char *rest;
  } cases[] = {
      {"A", 0, ""},    {"A4", 0, ""},    {"C4", -9, ""},      {"C#5", 4, ""},  {"Bb3", -11, ""},
      {"G#", -1, ""},  {"C", -9, ""},    {"B", 2, ""},        {"Cb4", -10, ""}, {"G9", 58, ""},
      {"D0", -55, ""}, {"E4x", -5, "x"}, {"F#4:", -3, ":"},
      {"H", INT_MAX, "H"}, {"a", INT_MAX, "a"}, {"", INT_MAX, ""}, {"4", INT_MAX, "4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char *end = nullptr;
    EXPECT_EQ(tli_parse_note(c.text, &end), c.note);
    EXPECT_STREQ(end, c.rest);
  }
}

TEST(ParseFrequency, NumbersNotesAndSemitones) {
  struct Case {
    const char *text;
    // -1 marks a refused text, since 0 Hz is a valid result. After '%' the number is semitones
    // from 440 Hz and may be fractional: "%0.5" is 440 * 2^(0.5/12).
    double hz;
    const char *rest;
  } cases[] = {
      {"1k", 1000, ""},
      {"440", 440, ""},
      {"2.5k", 2500, ""},
      {"1kHz", 1000, "Hz"},
      {"%0", 440, ""},
      {"%12", 880, ""},
      {"%-12", 220, ""},
      {"%0.5", 440 * std::pow(2., 1. / 24), ""},
      {"A5", 880, ""},
      {"C4", 440 * std::pow(2., -9. / 12), ""},
      {"0", 0, ""},
      {"-5", -1, nullptr},
      {"%", -1, nullptr},
      {"%x", -1, nullptr},
      {"x", -1, nullptr},
      {"", -1, nullptr},
      {"1e999", -1, nullptr},
      {"%1e999", -1, nullptr},
      {"nan", -1, nullptr},
      {"inf", -1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char *end = nullptr;
    // INT_MAX as the key selects equal temperament.
    double hz = tli_parse_frequency_k(c.text, &end, INT_MAX);
    // The tolerance is relative to the expected value, so the "0" row has to match exactly.
    EXPECT_NEAR(hz, c.hz, 1e-9 * std::fabs(c.hz));
    if (c.rest) {
      EXPECT_STREQ(end, c.rest);
    }
  }
  // The end pointer may be null when the caller does not need the leftover text.
  EXPECT_EQ(tli_parse_frequency("440", nullptr), 440);
}

TEST(NoteFrequency, EqualTemperamentAndJustIntonation) {
  // Both note and key are semitones from A4. In a just key the interval is the note minus the key:
  // note 7 in key 3 is 4 semitones, a ratio of 5/4 above the equal-tempered tonic. Whole octaves
  // double or halve, so note 19 in key 0 is 440 * 2 * 3/2 = 1320, and note -5 is 440 * 3/2 / 2 =
  // 330.
  struct Case {
    double note;
    int key;
    double hz;
  } cases[] = {
      {0, INT_MAX, 440},
      {12, INT_MAX, 880},
      {-9, INT_MAX, 440 * std::pow(2., -9. / 12)},
      // In the key of A4: the intervals are ratios of small numbers.
      {0, 0, 440},
      {4, 0, 550},
      {7, 0, 660},
      {12, 0, 880},
      {-12, 0, 220},
      {3, 0, 528},
      {5, 0, 440 * 4. / 3},
      {1, 0, 440 * 16. / 15},
      {11, 0, 440 * 15. / 8},
      {19, 0, 1320},
      {-5, 0, 330},
      {4.5, 0, 440 * std::sqrt(5. / 3)},  // interpolated between 5/4 and 4/3 in log
      // Other keys: the tonic is equal-tempered, the intervals just.
      {7, 3, 440 * std::pow(2., 3. / 12) * 5 / 4},
      {-5, -9, 440 * std::pow(2., -9. / 12) * 5 / 4},
      {-9, -9, 440 * std::pow(2., -9. / 12)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.note) + " in " + std::to_string(c.key));
    EXPECT_NEAR(calc_note_freq(c.note, c.key), c.hz, 1e-9 * c.hz);
  }
  char *end;
  // E4 is note -5 and the key is C4, note -9, so the interval of 4 semitones gives 5/4. The end
  // pointer is passed uninitialised, as the parser only writes it.
  EXPECT_NEAR(tli_parse_frequency_k("E4", &end, -9), 440 * std::pow(2., -9. / 12) * 5 / 4, 1e-9);
  EXPECT_NEAR(tli_parse_frequency_k("%4", &end, 0), 550, 1e-9);
}

// ---------------------------------------------------------------------------
// Wave tables

TEST(WaveTable, ShapesTypesAndPhases) {
  const double pi = std::acos(-1.);
  // Entries are preset to -99, outside the range of each table requested below, so an entry left
  // unwritten shows up in the comparison.
  auto doubles = [](tli_wave_t w, size_t n, double min, double max, double phase) {
    std::vector<double> t(n, -99);
    EXPECT_EQ(tli_generate_wave_table(w, TLI_DOUBLE, t.data(), n, min, max, phase), TUL_SUCCESS);
    return t;
  };
  auto near = [](const std::vector<double> &got, const std::vector<double> &want) {
    // A fatal check inside a lambda leaves only the lambda; it keeps the loop from indexing past
    // the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
  };
  // At phase 0 a wave starts midway between min and max and rises. One period fills the table, so
  // four entries fall on the middle, the top, the middle and the bottom.
  near(doubles(TLI_WAVE_SINE, 4, 0, 1, 0), {0.5, 1, 0.5, 0});
  near(doubles(TLI_WAVE_TRIANGLE, 8, 0, 1, 0), {.5, .75, 1, .75, .5, .25, 0, .25});
  // A quarter period is one entry out of four, so the table starts at the peak. The next rows show
  // that phases below 0 or of a full turn wrap around.
  near(doubles(TLI_WAVE_SINE, 4, 0, 1, pi / 2), {1, 0.5, 0, 0.5});
  near(doubles(TLI_WAVE_SINE, 4, 0, 1, -pi / 2), {0, 0.5, 1, 0.5});  // same as 3pi/2
  near(doubles(TLI_WAVE_SINE, 4, 0, 1, -5 * pi / 2), {0, 0.5, 1, 0.5});
  near(doubles(TLI_WAVE_SINE, 4, 0, 1, 2 * pi), {0.5, 1, 0.5, 0});
  near(doubles(TLI_WAVE_TRIANGLE, 4, 10, 20, 0), {15, 20, 15, 10});
  // A shape outside the enumeration gives a flat table at the minimum.
  near(doubles(static_cast<tli_wave_t>(7), 3, 2, 5, 0), {2, 2, 2});

  std::vector<int32_t> ints(4);
  tli_generate_wave_table(TLI_WAVE_SINE, TLI_INT, ints.data(), 4, -10, 10, 0);
  EXPECT_EQ(ints, (std::vector<int32_t>{0, 10, 0, -10}));
  // Rounded half away from zero.
  std::vector<int32_t> tri(8);
  // Before rounding the entries are -0.5, -0.25, 0, -0.25, -0.5, -0.75, -1 and -0.75; both halves
  // go to -1.
  tli_generate_wave_table(TLI_WAVE_TRIANGLE, TLI_INT, tri.data(), 8, -1, 0, 0);
  EXPECT_EQ(tri, (std::vector<int32_t>{-1, 0, 0, 0, -1, -1, -1, -1}));
  std::vector<int16_t> shorts(4);
  // The range is wider than 16 bits, so the peaks saturate at 32767 and -32768 instead of
  // wrapping.
  tli_generate_wave_table(TLI_WAVE_SINE, TLI_SHORT, shorts.data(), 4, -40000, 40000, 0);
  EXPECT_EQ(shorts, (std::vector<int16_t>{0, 32767, 0, -32768}));
  std::vector<float> floats(4);
  tli_generate_wave_table(TLI_WAVE_SINE, TLI_FLOAT, floats.data(), 4, -1, 1, 0);
  EXPECT_NEAR(floats[1], 1.f, 1e-6);
  EXPECT_NEAR(floats[3], -1.f, 1e-6);

  // A table of no entries or a phase that is not a number is refused; an unknown data type
  // stores nothing.
  double sentinel = -99;
  EXPECT_EQ(tli_generate_wave_table(TLI_WAVE_SINE, TLI_DOUBLE, &sentinel, 0, 0, 1, 0), TUL_EOF);
  EXPECT_EQ(tli_generate_wave_table(TLI_WAVE_SINE, TLI_DOUBLE, &sentinel, 1, 0, 1, NAN), TUL_EOF);
  tli_generate_wave_table(TLI_WAVE_SINE, static_cast<tli_data_t>(9), &sentinel, 1, 0, 1, 0);
  // Checked once after three calls, so it covers the two refused tables as well as the unknown
  // data type.
  EXPECT_EQ(sentinel, -99);

  const tli_enum_item *waves = tli_get_wave_enum();
  EXPECT_STREQ(waves[0].text, "SINE");
  EXPECT_EQ(waves[0].value, TLI_WAVE_SINE);
  EXPECT_STREQ(waves[1].text, "TRIANGLE");
  EXPECT_EQ(waves[1].value, TLI_WAVE_TRIANGLE);
  // A null text ends the list, so callers can walk it without a count.
  EXPECT_EQ(waves[2].text, nullptr);
}

// ---------------------------------------------------------------------------
// Usage texts and input files

const tul_effect_handler_t with_usage = {"withusage", "[-q] gain", 0, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, 0};
// The null usage string is what makes the usage failure report that the effect takes no
// parameters.
const tul_effect_handler_t without_usage = {"plain", nullptr, 0, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, 0};

TEST_F(Helpers, UsageFailures) {
  tul_effect_t *a = tul_create_effect(&with_usage);
  tul_effect_t *b = tul_create_effect(&without_usage);
  EXPECT_EQ(tli_usage(a), TUL_EOF);
  EXPECT_EQ(tli_usage(b), TUL_EOF);
  // Fatal, because the lines below index both messages.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].level, 1u);
  EXPECT_EQ(messages[0].module, "withusage");
  EXPECT_EQ(messages[0].text, "usage: [-q] gain");
  EXPECT_EQ(messages[1].module, "plain");
  EXPECT_EQ(messages[1].text, "this effect takes no parameters");
  for (tul_effect_t *e : {a, b}) {
    tli_free(e->priv);
    tli_free(e);
  }
}

TEST_F(Helpers, NumericParametersAndTableLengths) {
  tul_effect_t *e = tul_create_effect(&with_usage);
  // The parameter is optional. Text that does not start with a number is left for the caller and
  // is no error. A number out of range, not finite or followed by other text fails with one
  // message; the value keeps its default and the argument is not taken.
  struct Case {
    std::vector<const char *> args;
    int result;
    double value;   // after the call (default 7)
    int left;       // arguments not taken
  } cases[] = {
      {{"3", "x"}, TUL_SUCCESS, 3, 1},  {{"x", "3"}, TUL_SUCCESS, 7, 2},
      {{}, TUL_SUCCESS, 7, 0},          {{"-1"}, TUL_SUCCESS, -1, 0},
      {{"11"}, TUL_EOF, 7, 1},          {{"3x"}, TUL_EOF, 7, 1},
      {{"nan"}, TUL_EOF, 7, 1},         {{"inf"}, TUL_EOF, 7, 1},
  };
  for (const Case &c : cases) {
    messages.clear();
    std::vector<char *> argv;
    for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
    int argc = (int)argv.size();
    // The helper gets the address of this pointer and of the count, and moves both past an
    // argument it takes; the vector itself stays as it was.
    char **args = argv.data();
    double value = 7;
    EXPECT_EQ(tli_numeric_parameter(e, &argc, &args, "level", -1, 10, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(argc, c.left);
    EXPECT_EQ(messages.size(), c.result == TUL_SUCCESS ? 0u : 1u);
    if (c.result != TUL_SUCCESS) {
      EXPECT_EQ(messages[0].text, "parameter `level' must be between -1 and 10");
    }
  }
  size_t n = 0;
  // The length is truncated before the range check, so 1.9 becomes 1 and passes, while 0.9 below
  // becomes 0 and is refused.
  EXPECT_TRUE(tli_table_length(e, "line", 1.9, &n));
  EXPECT_EQ(n, 1u);
  // The upper limit is inclusive; one sample more is refused below.
  EXPECT_TRUE(tli_table_length(e, "line", (double)TLI_MAX_EFFECT_TABLE, &n));
  messages.clear();
  EXPECT_FALSE(tli_table_length(e, "line", 0.9, &n));
  EXPECT_FALSE(tli_table_length(e, "table", (double)TLI_MAX_EFFECT_TABLE + 1, &n));
  // Not a number must be refused as well, which accounts for the third message counted below.
  EXPECT_FALSE(tli_table_length(e, "line", NAN, &n));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, "line of 0 samples is out of range (1 to 33554432)");
  EXPECT_EQ(messages[1].text, "table of 33554433 samples is out of range (1 to 33554432)");
  tli_free(e->priv);
  tli_free(e);
}

// Clipping is judged after rounding: 2147483647.4 rounds to the maximum and is not counted, while
// 2147483647.5 rounds to one above it, is limited and counts. Not a number becomes 0 without
// counting.
TEST(RoundClip, HalfAwayFromZeroSaturatingAndCounting) {
  uint64_t clips = 0;
  const struct {
    double in;
    tul_sample_t out;
  } cases[] = {{0.5, 1},          {-0.5, -1},         {1.49, 1},        {-2.5, -3},
               {2147483647.4, TUL_SAMPLE_MAX},        {-2147483648.4, TUL_SAMPLE_MIN},
               {NAN, 0}};
  for (const auto &c : cases) EXPECT_EQ(tli_round_clip(c.in, clips), c.out) << c.in;
  // The values so far include both limits, so the count of 3 at the end comes from the last three
  // calls alone.
  EXPECT_EQ(clips, 0u);
  EXPECT_EQ(tli_round_clip(2147483647.5, clips), TUL_SAMPLE_MAX);
  EXPECT_EQ(tli_round_clip(-2147483648.5, clips), TUL_SAMPLE_MIN);
  EXPECT_EQ(tli_round_clip(1e300, clips), TUL_SAMPLE_MAX);
  EXPECT_EQ(clips, 3u);
}

TEST(UsageLines, BuiltOnce) {
  // Starts as null, which tells the helper to build the text. It lives as long as the program and
  // is not freed here, unlike the local pointer below.
  static char *usage;  // as an effect keeps it
  const char *lines[] = {"[options]", "\t-a  first", "\t-b  second"};
  const char *text = tli_usage_lines(&usage, lines, 3);
  EXPECT_STREQ(text, "[options]\n\t-a  first\n\t-b  second");
  const char *other[] = {"x"};
  // Compares addresses, not contents: once the pointer is set, new lines are ignored and the first
  // text is returned.
  EXPECT_EQ(tli_usage_lines(&usage, other, 1), text);
  char *one = nullptr;
  EXPECT_STREQ(tli_usage_lines(&one, other, 1), "x");
  tli_free(one);
}

TEST_F(Helpers, InputFilesAndSharedStdin) {
  tul_effect_t *first = tul_create_effect(&with_usage);
  tul_effect_t *second = tul_create_effect(&without_usage);

  EXPECT_EQ(tli_open_input_file(first, "/nonexistent/profile", true), nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].module, "withusage");
  EXPECT_EQ(messages[0].text, "couldn't open file /nonexistent/profile: No such file or directory");

  std::string path = ::testing::TempDir() + "effects_i_test_input.txt";
  FILE *w = fopen(path.c_str(), "w");
  ASSERT_NE(w, nullptr);
  fputs("0.5\n", w);
  fclose(w);
  for (bool text : {true, false}) {
    FILE *f = tli_open_input_file(first, path.c_str(), text);
    ASSERT_NE(f, nullptr);
    // A named file must not be confused with standard input, because the caller closes what it
    // gets.
    EXPECT_NE(f, stdin);
    double v = 0;
    EXPECT_EQ(fscanf(f, "%lf", &v), 1);
    EXPECT_EQ(v, 0.5);
    fclose(f);
  }
  remove(path.c_str());

  // Standard input goes to the first effect that asks, by "-" or by no name.
  messages.clear();
  // Null means that no effect owns standard input yet, so the outcome does not depend on earlier
  // use.
  tul_get_globals()->stdin_in_use_by = nullptr;
  EXPECT_EQ(tli_open_input_file(first, "-", true), stdin);
  EXPECT_STREQ(tul_get_globals()->stdin_in_use_by, "withusage");
  // A null name also means standard input, but the first effect holds it, so the call fails and
  // the message names the holder.
  EXPECT_EQ(tli_open_input_file(second, nullptr, false), nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].module, "plain");
  EXPECT_EQ(messages[0].text, "stdin already in use by `withusage'");

  for (tul_effect_t *e : {first, second}) {
    tli_free(e->priv);
    tli_free(e);
  }
}

TEST_F(Helpers, TemporarySampleStores) {
  tul_effect_t *e = tul_create_effect(&with_usage);
  FILE *f = tli_effect_tmpfile(e);
  ASSERT_NE(f, nullptr);
  const std::vector<tul_sample_t> in = {0, 1, -1, TUL_SAMPLE_MAX, TUL_SAMPLE_MIN};
  EXPECT_TRUE(tli_effect_store(e, f, in.data(), in.size()));
  // Storing nothing succeeds even with a null buffer, so callers need no special case for an empty
  // block.
  EXPECT_TRUE(tli_effect_store(e, f, nullptr, 0));
  // C requires a repositioning call between writing and reading the same stream; this one also
  // goes back to the first sample.
  rewind(f);
  std::vector<tul_sample_t> out(8);
  // In: the room in the buffer; out: the samples read. Eight are asked for and five are stored, so
  // the load meets the end of the file.
  size_t n = out.size();
  EXPECT_EQ(tli_effect_load(e, f, out.data(), &n), TUL_SUCCESS);  // the end is no error
  ASSERT_EQ(n, in.size());
  EXPECT_EQ(std::vector<tul_sample_t>(out.begin(), out.begin() + 5), in);
  fclose(f);
  EXPECT_TRUE(messages.texts(1).empty());

  // A stream open the wrong way fails both ways, with the effect's name.
  FILE *ro = fopen("/dev/null", "rb"), *wo = fopen("/dev/null", "wb");
  ASSERT_TRUE(ro && wo);
  EXPECT_FALSE(tli_effect_store(e, ro, in.data(), in.size()));
  // Set again because the earlier load replaced it with its own count.
  n = 4;
  EXPECT_EQ(tli_effect_load(e, wo, out.data(), &n), TUL_EOF);
  EXPECT_EQ(n, 0u);
  fclose(ro);
  fclose(wo);
  const auto failures = messages.texts(1);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(messages.has(1, "withusage", failures[0]));
  // rfind with position 0 tests for a prefix; the system's error text after it is left open.
  EXPECT_EQ(failures[0].rfind("error writing temporary file: ", 0), 0u) << failures[0];
  EXPECT_EQ(failures[1].rfind("error reading temporary file: ", 0), 0u) << failures[1];

  // A temporary directory that does not exist.
  messages.clear();
  // Static, because the globals keep only the pointer, which must stay valid after the test body
  // has returned.
  static char missing[] = "/nonexistent/tmp";
  tul_get_globals()->temp_directory = missing;
  EXPECT_EQ(tli_effect_tmpfile(e), nullptr);
  EXPECT_EQ(messages.texts(1),
            std::vector<std::string>{"can't create temporary file: No such file or directory"});
  tli_free(e->priv);
  tli_free(e);
}

TEST(EffectsFramework, StartsAndStopsTheTransformCache) {
  // Twice in a row, as a library client that re-initialises would.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tli_effects_init(), TUL_SUCCESS);
    // Quit runs before the next init, so the second round starts from the state that quit leaves
    // behind.
    EXPECT_EQ(tli_effects_quit(), TUL_SUCCESS);
  }
}

}  // namespace
