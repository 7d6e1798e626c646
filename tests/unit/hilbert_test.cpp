// hilbert through the chain engine: a cosine becomes the matching sine, measured against
// scipy.signal.hilbert when Python has it and against the analytic sine in any case; the tap
// counts chosen from the rate; the options' errors.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chain.h"
#include "cli.h"
#include "filters.h"

namespace {

using tultest::ChainSetup;

// Leaves 40100 samples to compare in MatchesScipy after it drops 2000 at each end.
constexpr size_t kFrames = 44100;

// Runs the effect without options, so the tap count is chosen from the rate. The input must have
// been made at kFilterRate too, or its tone would sit at another frequency.
tultest::ChainResult through_hilbert(const std::vector<tul_sample_t> &in) {
  ChainSetup setup;
  setup.input = in;
  setup.rate = tultest::kFilterRate;
  return tultest::run_effect(setup, "hilbert");
}

// Divides the sum of products by the root of both energies, so 1 means the same shape at any
// positive scale and -1 the inverted one. It can't see a wrong gain. `b` must be at least as long
// as `a`; an all-zero input gives 0/0, a NaN, which fails any EXPECT_GT.
double correlation(const std::vector<double> &a, const std::vector<double> &b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

TEST(Hilbert, ACosineBecomesTheSine) {
  const auto in = tultest::cosine(1000, tultest::kFilterRate, kFrames);
  const auto r = through_hilbert(in);
  // As many samples must come out as went in: the filter's delay and tail must not lengthen the
  // result.
  ASSERT_EQ(r.output.size(), in.size());
  const auto g = tultest::tone_gain({"hilbert"}, 1000);
  // The complex gain carries both halves of the claim: size 1 (0 dB), and a phase of -pi/2, since
  // cos(wt - pi/2) = sin(wt).
  EXPECT_NEAR(tultest::dB(std::abs(g)), 0, 0.01);
  EXPECT_NEAR(std::arg(g), -M_PI / 2, 1e-4);  // a quarter period late
}

// A Python that has numpy and scipy (another one may come first on the path), or "".
std::string python_with_scipy() {
  // The && chain stops at the first failure, so a program that isn't there is never run, and one
  // lacking either module passes the turn to the next.
  for (const char *python : {"python3", "/usr/bin/python3"})
    if (tultest::have_program(python) &&
        tultest::run_program({python, "-c", "import numpy, scipy.signal"}).status == 0)
      return python;
  return "";
}

TEST(Hilbert, MatchesScipy) {
  const std::string python = python_with_scipy();
  if (python.empty()) GTEST_SKIP() << "no python3 with numpy and scipy (python3-scipy)";
  const auto in = tultest::cosine(1000, tultest::kFilterRate, kFrames);
  const auto r = through_hilbert(in);
  ASSERT_EQ(r.output.size(), in.size());
  tultest::TempDir dir;
  {
    // The block ends the stream's life, so the text is flushed and closed before Python reads it.
    std::ofstream f(dir.file("in.txt"));
    for (tul_sample_t s : in) f << s << "\n";
  }
  // The imaginary part of the analytic signal, away from the ends where both transforms are
  // cut off differently.
  const std::string script =
      "import numpy, scipy.signal\n"
      "x = numpy.loadtxt('" + dir.file("in.txt") + "')\n"
      "numpy.savetxt('" + dir.file("ref.txt") + "', numpy.imag(scipy.signal.hilbert(x)))\n";
  const auto py = tultest::run_program({python, "-c", script});
  ASSERT_EQ(py.status, 0) << py.err;
  std::vector<double> ref, ours;
  std::ifstream f(dir.file("ref.txt"));
  for (double v; f >> v;) ref.push_back(v);
  // Reading stops at the first thing that isn't a number, so a short or damaged file shows up
  // here, before `edge` is used to step into the vector.
  ASSERT_EQ(ref.size(), in.size());
  const size_t edge = 2000;
  std::vector<double> a(ref.begin() + edge, ref.end() - edge);
  // The same range as `a`, so correlation() gets two vectors of equal length.
  for (size_t k = edge; k < in.size() - edge; ++k) ours.push_back(r.output[k]);
  EXPECT_GT(correlation(a, ours), 0.999);
}

// The chosen counts are odd and span about 13 ms at each rate: 579 / 44100, 629 / 48000 and 107 /
// 8000 seconds. A count given with -n is used as it is, whatever the rate.
TEST(Hilbert, TapsFollowTheRateUnlessGiven) {
  struct Case {
    std::vector<std::string> effect;
    double rate;
    int taps;
  } cases[] = {
      {{"hilbert"}, 44100, 579}, {{"hilbert"}, 48000, 629}, {{"hilbert"}, 8000, 107},
      {{"hilbert", "-n", "3"}, 44100, 3}, {{"hilbert", "-n", "1001"}, 44100, 1001},
  };
  for (const Case &c : cases) {
    tultest::StartedEffect e(c.effect, c.rate);
    ASSERT_EQ(e.start, TUL_SUCCESS);
    EXPECT_EQ(e.filter().num_taps, c.taps) << c.rate;
  }
  ChainSetup setup;
  setup.input = {0, 0};
  setup.rate = 44100;
  const auto r = tultest::run_effect(setup, "hilbert");
  EXPECT_TRUE(r.messages.has(4, "hilbert", "choosing number of taps = 579 (override with -n)"))
      << r.messages.all();
}

TEST(Hilbert, OptionErrors) {
  ChainSetup setup;
  setup.input = {0};
  struct Case {
    std::vector<std::string> args;
    std::vector<const char *> messages;
  } cases[] = {
      {{"-n", "100"}, {"only filters with an odd number of taps are supported"}},
      {{"-n", "1"}, {"parameter `p->taps' must be between 3 and 32767", "usage: [-n taps]"}},
      {{"-n", "40000"}, {"parameter `p->taps' must be between 3 and 32767"}},
      {{"-x"}, {"invalid option `-x'", "usage: [-n taps]"}},
      {{"-n"}, {"usage: [-n taps]"}},
      {{"11"}, {"usage: [-n taps]"}},
  };
  for (const Case &c : cases) {
    const auto r = tultest::run_effect(setup, "hilbert", c.args);
    // The options are refused before the effect joins the chain, so no audio is involved.
    EXPECT_FALSE(r.added);
    for (const char *m : c.messages)
      EXPECT_TRUE(r.messages.has(1, "hilbert", m)) << m << "\n" << r.messages.all();
  }
  // An even count within the range fails a check of its own, which gives the reason without the
  // usage line that follows for a count of 1.
  const auto even = tultest::run_effect(setup, "hilbert", {"-n", "100"});
  EXPECT_FALSE(even.messages.said("usage"));
}

}  // namespace
