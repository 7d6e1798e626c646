// fir and firfit through the chain engine: coefficients from the arguments or from a file act
// as the convolution computed here, knots are met by the fitted response measured on tones,
// and malformed files and arguments fail with their messages.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain.h"
#include "cli.h"
#include "filters.h"

namespace {

using tultest::ChainSetup;
using tultest::dB;

// Runs one effect over the given samples in a ChainSetup built afresh for each call, so nothing
// carries over from one run to the next. A refused effect comes back as a result with added false,
// which lets the tests check the messages of failures the same way as the output of successes.
tultest::ChainResult run(const std::string &name, const std::vector<std::string> &args,
                         const std::vector<tul_sample_t> &in) {
  ChainSetup setup;
  setup.input = in;
  setup.rate = tultest::kFilterRate;
  return tultest::run_effect(setup, name, args);
}

// ---------------------------------------------------------------------------
// fir

TEST(Fir, IdentityAndDelayKeepTheLength) {
  const auto in = tultest::random_noise(10000, 1);
  tultest::TempDir dir;
  tultest::write_file(dir.file("one.txt"), "1\n");
  const auto identity = run("fir", {"1", "0"}, in);
  ASSERT_TRUE(identity.added);
  // With two coefficients the first one sits at the input's time, index (2 - 1) / 2 = 0, so "1 0"
  // changes nothing and "0 1" delays by one sample.
  EXPECT_EQ(identity.output, in);
  const auto from_file = run("fir", {dir.file("one.txt")}, in);  // the single coefficient 1
  ASSERT_TRUE(from_file.added) << from_file.messages.all();
  EXPECT_EQ(from_file.output, in);
  // 0 1: one sample later, the last input sample dropped.
  const auto delayed = run("fir", {"0", "1"}, in);
  // The size is asserted first because the loop below indexes the output by the input's length.
  ASSERT_EQ(delayed.output.size(), in.size());
  EXPECT_EQ(delayed.output[0], 0);
  for (size_t k = 1; k < in.size(); ++k) ASSERT_EQ(delayed.output[k], in[k - 1]) << k;
}

TEST(Fir, CoefficientsConvolveAsWrittenCentredOnTheMiddleOne) {
  // y[j] = sum_i c[i] x[j + 2 - i] for five coefficients (the third at the input's time).
  const std::vector<double> c = {0.1, -0.2, 0.5, 0.25, -0.05};
  const auto in = tultest::random_noise(6000, 2);
  const auto r = run("fir", {"0.1", "-0.2", "0.5", "0.25", "-0.05"}, in);
  ASSERT_EQ(r.output.size(), in.size());
  for (size_t j = 0; j < in.size(); ++j) {
    double y = 0;
    for (size_t i = 0; i < c.size(); ++i) {
      // The index is signed so that positions before the start come out negative and are skipped
      // as silence. For j = 0, i = 0..4 gives t = 2, 1, 0, -1, -2, leaving 0.1 * in[2] - 0.2 *
      // in[1] + 0.5 * in[0].
      const long t = (long)j + 2 - (long)i;
      if (t >= 0 && t < (long)in.size()) y += c[i] * in[(size_t)t];
    }
    // The expected value is an unrounded double while the output is whole samples, so exact
    // equality cannot be asked for.
    ASSERT_NEAR(r.output[j], y, 1.0) << j;
  }
}

TEST(Fir, CoefficientFilesSkipCommentsAndEndCleanly) {
  tultest::TempDir dir;
  const auto in = tultest::random_noise(3000, 3);
  // Covers a comment after a value, leading blanks and a comment with no space after the mark;
  // only the two values of 0.5 may count.
  tultest::write_file(dir.file("c.txt"), "# taps\n0.5 # first\n  0.5\n#last\n");
  const auto r = run("fir", {dir.file("c.txt")}, in);
  ASSERT_TRUE(r.added) << r.messages.all();
  EXPECT_TRUE(r.messages.has(3, "fir", "2 coefficients")) << r.messages.all();
  // The second coefficient would reach in[-1], before the start, so the first output sample is
  // half the first input sample alone.
  EXPECT_EQ(r.output[0], (tul_sample_t)std::lround(0.5 * in[0]));

  tultest::write_file(dir.file("empty.txt"), "# nothing here\n\n# at all\n");
  const auto none = run("fir", {dir.file("empty.txt")}, in);
  EXPECT_TRUE(none.added);
  EXPECT_FALSE(none.in_chain);  // no coefficients: left out of the chain
  EXPECT_TRUE(none.messages.has(3, "fir", "0 coefficients")) << none.messages.all();
  EXPECT_EQ(none.output, in);

  tultest::write_file(dir.file("bad.txt"), "0.5\nhalf\n");
  const auto bad = run("fir", {dir.file("bad.txt")}, in);
  // The valid 0.5 on the first line does not save the file: one bad entry refuses the whole
  // effect.
  EXPECT_FALSE(bad.added);
  EXPECT_TRUE(bad.messages.has(1, "fir", "error reading coefficient file")) << bad.messages.all();

  // One argument is always a file name, even when it reads as a number.
  const auto missing = run("fir", {dir.file("0.5")}, in);
  EXPECT_FALSE(missing.added);
  EXPECT_TRUE(missing.messages.said(1, "couldn't open file " + dir.file("0.5")))
      << missing.messages.all();
}

TEST(Fir, FilesWithMoreTapsThanTheLimitAreRefused) {
  tultest::TempDir dir;
  std::string text;
  text.reserve(2 * (TLI_DFT_FILTER_MAX_TAPS + 1));
  // The inclusive bound writes one coefficient more than the limit, the shortest file that must be
  // refused.
  for (int i = 0; i <= TLI_DFT_FILTER_MAX_TAPS; ++i) text += "0\n";
  tultest::write_file(dir.file("long.txt"), text);
  const auto r = run("fir", {dir.file("long.txt")}, {0, 0});
  EXPECT_FALSE(r.added);
  // The limit is spelled out here, not built from the constant, so a message reporting another
  // number fails the test.
  EXPECT_TRUE(r.messages.has(1, "fir", "too many coefficients (more than 1048576)"))
      << r.messages.all();
}

TEST(Fir, ArgumentsThatAreNotNumbersAreAUsageError) {
  // Each list has two entries, so none is taken as a file name. "2x" starts with a number but has
  // a tail, and "nan" and "inf" are texts that strtod accepts, so a bare conversion check would
  // let them through.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"1", "x"}, {"1", "2x"}, {"0.5", "nan"}, {"1", "inf"}}) {
    const auto r = run("fir", args, {0});
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.messages.has(1, "fir", "usage: [coef-file|coefs]")) << r.messages.all();
  }
}

// ---------------------------------------------------------------------------
// firfit

TEST(Firfit, TheResponsePassesThroughTheKnots) {
  tultest::TempDir dir;
  tultest::write_file(dir.file("k.txt"), "# tilt\n100 0\n1000 -6\n5000 -12\n");
  const std::vector<std::string> effect = {"firfit", dir.file("k.txt")};
  // The curve has a corner at 100 Hz, which 2047 taps (a resolution of about 20 Hz at 44.1
  // kHz) round off.
  struct Point {
    // Frequency in Hz, expected gain in dB and allowed error in dB. The first three points are the
    // knots; 20 and 15000 Hz lie outside them, where the level of the nearest end knot must hold.
    double f, dB, tolerance;
  } points[] = {{100, 0, 0.3}, {1000, -6, 0.01}, {5000, -12, 0.01}, {20, 0, 0.01},
                {15000, -12, 0.01}};
  for (const Point &p : points) {
    const auto g = tultest::tone_gain(effect, p.f);
    EXPECT_NEAR(dB(std::abs(g)), p.dB, p.tolerance) << p.f;
    // The level alone would miss an inverted signal, whose phase is pi, or a leftover delay: one
    // sample at 5000 Hz and 44.1 kHz turns the phase by about 0.71 radians.
    EXPECT_NEAR(std::arg(g), 0, 1e-3) << p.f;  // zero phase
  }
}

TEST(Firfit, MalformedKnotFilesFail) {
  tultest::TempDir dir;
  struct Case {
    const char *text;
    // Every text listed must appear among the level 1 messages, though a case need not list all
    // that is printed.
    std::vector<const char *> messages;
  } cases[] = {
      {"100 0\n100 -3\n",
       {"knot frequencies must be strictly increasing", "line number 2"}},
      {"100 0\n50 -3\n", {"knot frequencies must be strictly increasing"}},
      {"1 0\n100 -3\n", {"knot frequency 1 Hz is not above 1 Hz", "line number 1"}},
      {"-5 0\n100 -3\n", {"knot frequency -5 Hz is not above 1 Hz"}},
      {"100 0\n1000\n", {"line number 2"}},
      {"100 0\n1000 x\n", {"line number 2"}},
      {"100 0\n1000 inf\n", {"line number 2"}},
      {"100 0\n", {"a knot file needs at least two knots"}},
      {"# only a comment\n", {"a knot file needs at least two knots"}},
  };
  for (const Case &c : cases) {
    // The same file is overwritten for each case, so it must be written before the run that reads
    // it.
    tultest::write_file(dir.file("k.txt"), c.text);
    const auto r = run("firfit", {dir.file("k.txt")}, {0, 0});
    EXPECT_FALSE(r.added) << c.text;
    for (const char *m : c.messages)
      EXPECT_TRUE(r.messages.said(1, m)) << c.text << r.messages.all();
  }
  // Neither name is created; the count of arguments must be refused with the usage text, not with
  // a failure to open a file.
  const auto two = run("firfit", {"a", "b"}, {0});
  EXPECT_FALSE(two.added);
  EXPECT_TRUE(two.messages.has(1, "firfit", "usage: [knots-file]")) << two.messages.all();
}

TEST(Firfit, TheErrorNamesTheFileAndTheKnot) {
  tultest::TempDir dir;
  const std::string path = dir.file("k.txt");
  // The stray "x" stands on the third line of text but is read as the start of a fourth knot,
  // after three good ones. Hence "3 knots" is still reported and the error gives number 4.
  tultest::write_file(path, "100 0\n200 1\n300 2 x\n");
  const auto r = run("firfit", {path}, {0});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.has(3, "firfit", "3 knots")) << r.messages.all();
  EXPECT_TRUE(r.messages.has(1, "firfit", "error reading knot file `" + path + "', line number 4"))
      << r.messages.all();
}

}  // namespace
