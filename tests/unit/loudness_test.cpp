// loudness through the chain engine, with its ISO 226:2003 table checked against the
// standard's own figures: the table as transcribed in tests/fixtures, and the formula's level
// at 1 kHz, which equals the loudness level. Gains are measured on tones.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "filters.h"
#include "iso226.h"

namespace {

using tultest::ChainSetup;
using tultest::dB;

TEST(Iso226, TheTableIsTheStandardsTable) {
  // The rows "| f | alpha | L_U | T_f |" of the standard's Table 1.
  std::ifstream file(TUL_SOURCE_DIR "/tests/fixtures/iso226-2003-table1.md");
  ASSERT_TRUE(file) << "fixture missing";
  std::vector<tli_iso226::row_t> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.size() < 2 || line[0] != '|' || !std::isdigit((unsigned char)line[2])) continue;
    for (char &c : line)
      if (c == '|') c = ' ';
    std::istringstream s(line);
    tli_iso226::row_t r;
    ASSERT_TRUE(s >> r.f >> r.alpha >> r.L_U >> r.T_f) << line;
    rows.push_back(r);
  }
  ASSERT_EQ(rows.size(), (size_t)tli_iso226::ROWS);
  for (int i = 0; i < tli_iso226::ROWS; ++i) {
    const tli_iso226::row_t &t = tli_iso226::table[i];
    EXPECT_EQ(t.f, rows[i].f) << i;
    EXPECT_EQ(t.alpha, rows[i].alpha) << t.f;
    EXPECT_EQ(t.L_U, rows[i].L_U) << t.f;
    EXPECT_EQ(t.T_f, rows[i].T_f) << t.f;
  }
}

TEST(Iso226, AtOneKilohertzTheLevelIsTheLoudnessLevel) {
  const tli_iso226::row_t *khz = nullptr;
  for (const auto &r : tli_iso226::table)
    if (r.f == 1000) khz = &r;
  ASSERT_NE(khz, nullptr);
  EXPECT_NEAR(tli_iso226::spl(*khz, 40), 40.01, 0.005);
  for (double phon = 20; phon <= 90; phon += 5)
    EXPECT_NEAR(tli_iso226::spl(*khz, phon), phon, 0.02);
  // The contours rise towards the ends of the hearing range: more level for the same loudness.
  for (const auto &r : tli_iso226::table)
    if (r.f < 200 || r.f > 10000) {
      EXPECT_GT(tli_iso226::spl(r, 40), 40) << r.f;
    }
}

TEST(Loudness, GainAtOneKilohertzIsTheGivenOneAndBassIsCutLess) {
  const double at_1k = dB(std::abs(tultest::tone_gain({"loudness", "-10"}, 1000)));
  EXPECT_NEAR(at_1k, -10.0, 0.2);
  const double at_100 = dB(std::abs(tultest::tone_gain({"loudness", "-10"}, 100)));
  EXPECT_GT(at_100, at_1k + 2);
  // The default is -10 dB at a reference of 65 phon.
  EXPECT_NEAR(dB(std::abs(tultest::tone_gain({"loudness"}, 1000))), at_1k, 1e-9);
  // A boost works the other way round (on a tone quiet enough not to clip).
  const double quiet = tultest::kToneAmplitude / 8;
  const double up_1k = dB(std::abs(tultest::tone_gain({"loudness", "10", "60"}, 1000, quiet)));
  EXPECT_NEAR(up_1k, 10.0, 0.2);
  EXPECT_LT(dB(std::abs(tultest::tone_gain({"loudness", "10", "60"}, 100, quiet))), up_1k - 2);
}

TEST(Loudness, TapCountsAndNoEffect) {
  struct Case {
    std::vector<std::string> effect;
    int taps;
  } cases[] = {{{"loudness", "-10", "65"}, 2047}, {{"loudness", "-5", "70", "200"}, 401},
               {{"loudness", "-5", "70", "127.9"}, 255}};
  for (const Case &c : cases) {
    tultest::StartedEffect e(c.effect, 44100);
    ASSERT_EQ(e.start, TUL_SUCCESS);
    EXPECT_EQ(e.filter().num_taps, c.taps);
  }
  ChainSetup setup;
  setup.input = {1, 2, 3};
  const auto r = tultest::run_effect(setup, "loudness", {"0"});
  EXPECT_TRUE(r.added);
  EXPECT_FALSE(r.in_chain);
  EXPECT_EQ(r.output, setup.input);
}

TEST(Loudness, ArgumentErrors) {
  ChainSetup setup;
  setup.input = {0};
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"20"}, "parameter `delta' must be between -50 and 15"},
      {{"-10", "80"}, "parameter `start' must be between 50 and 75"},
      {{"-10", "65", "100"}, "parameter `n' must be between 127 and 2047"},
      {{"-10x"}, "parameter `delta' must be between -50 and 15"},
      {{"x"}, "usage: [gain [ref]]"},
      {{"-10", "65", "200", "1"}, "usage: [gain [ref]]"},
  };
  for (const Case &c : cases) {
    const auto r = tultest::run_effect(setup, "loudness", c.args);
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.messages.has(1, "loudness", c.message)) << r.messages.all();
  }
}

}  // namespace
