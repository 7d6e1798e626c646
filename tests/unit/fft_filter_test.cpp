// The FFT-convolution base through every effect built on it: the output keeps the input's
// length, lines up with it on the filter's impulse peak, and each channel is filtered alike by
// the one shared filter; a stopped effect designs again when it starts again; the records.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "chain.h"
#include "cli.h"
#include "filters.h"

namespace {

using tultest::ChainSetup;

// A knot file for firfit, written once for the whole run.
const std::string &knot_file() {
  static tultest::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("knots.txt");
    tultest::write_file(p, "# a gentle tilt\n100 0\n1000 -6\n10000 -12\n");
    return p;
  }();
  return path;
}

// Every effect of the family, in forms with the peak at the centre, at the start and inside.
std::vector<std::vector<std::string>> every_effect() {
  return {{"sinc", "3000"},
          {"sinc", "-M", "-3000"},
          {"sinc", "-n", "32767", "300-3000"},
          {"fir", "0.25", "0.5", "0.25"},
          {"fir", "0", "1"},
          {"firfit", knot_file()},
          {"hilbert"},
          {"loudness"}};
}

TEST(FftFilter, OutputHasTheInputsLength) {
  for (const auto &effect : every_effect())
    for (size_t n : {1, 100, 100000})
      for (unsigned channels : {1u, 2u}) {
        ChainSetup setup;
        setup.input = tultest::random_noise(n * channels, (unsigned)n);
        setup.rate = tultest::kFilterRate;
        setup.channels = channels;
        const auto r = tultest::run_effects(setup, {effect});
        ASSERT_TRUE(r.added) << effect[0] << r.messages.all();
        EXPECT_EQ(r.output.size(), n * channels)
            << ::testing::PrintToString(effect) << " " << channels << " channel(s)";
      }
}

// The output of an impulse at `at' among n zeros.
std::vector<tul_sample_t> impulse_through(const std::vector<std::string> &effect, size_t at,
                                          size_t n) {
  ChainSetup setup;
  setup.input.assign(n, 0);
  setup.input[at] = 1 << 30;
  setup.rate = tultest::kFilterRate;
  const auto r = tultest::run_effects(setup, {effect});
  EXPECT_TRUE(r.added) << r.messages.all();
  return r.output;
}

size_t peak_of(const std::vector<tul_sample_t> &v) {
  return (size_t)(std::max_element(v.begin(), v.end(),
                                   [](tul_sample_t a, tul_sample_t b) {
                                     return std::abs((double)a) < std::abs((double)b);
                                   }) -
                  v.begin());
}

TEST(FftFilter, OutputLinesUpWithTheInputOnTheImpulsePeak) {
  const size_t at = 30000, n = 60000;
  for (const auto &effect : every_effect()) {
    if (effect[0] == "hilbert" || effect == std::vector<std::string>{"fir", "0", "1"}) continue;
    const auto y = impulse_through(effect, at, n);
    ASSERT_EQ(y.size(), n);
    EXPECT_EQ(peak_of(y), at) << ::testing::PrintToString(effect);
  }
  // The Hilbert transformer's centre tap is zero and its response odd about it.
  const auto y = impulse_through({"hilbert"}, at, n);
  ASSERT_EQ(y.size(), n);
  EXPECT_EQ(y[at], 0);
  for (size_t k = 1; k < 400; ++k) ASSERT_EQ(y[at + k], -y[at - k]) << k;
  EXPECT_GT(y[at + 1], (1 << 30) / 2);  // 2/pi after the centre: cosines become sines
}

TEST(FftFilter, ChannelsShareOneFilterAndAreFilteredAlike) {
  // The same noise in both channels of a stereo signal comes out the same in both, and the
  // same as through a mono chain.
  const auto mono = tultest::random_noise(30000, 3);
  std::vector<tul_sample_t> stereo;
  for (tul_sample_t s : mono) stereo.insert(stereo.end(), {s, s});
  for (const auto &effect : every_effect()) {
    ChainSetup m, s;
    m.input = mono;
    s.input = stereo;
    m.rate = s.rate = tultest::kFilterRate;
    s.channels = 2;
    const auto a = tultest::run_effects(m, {effect}), b = tultest::run_effects(s, {effect});
    ASSERT_TRUE(a.added && b.added) << effect[0];
    EXPECT_EQ(b.channel(0, 2), a.output) << effect[0];
    EXPECT_EQ(b.channel(1, 2), a.output) << effect[0];
  }
}

TEST(FftFilter, OutputDoesNotDependOnTheBufferSize) {
  const auto in = tultest::random_noise(50000, 5);
  for (const auto &effect : every_effect()) {
    std::vector<tul_sample_t> first;
    for (size_t bufsiz : {0, 97, 4096}) {
      ChainSetup setup;
      setup.input = in;
      setup.rate = tultest::kFilterRate;
      setup.bufsiz = bufsiz;
      const auto r = tultest::run_effects(setup, {effect});
      ASSERT_TRUE(r.added);
      if (first.empty())
        first = r.output;
      else
        EXPECT_EQ(r.output, first) << effect[0] << " bufsiz " << bufsiz;
    }
  }
}

// Feeds the input through a started effect's flow and drain, as the engine does.
std::vector<tul_sample_t> flow_all(tul_effect_t *effp, std::vector<tul_sample_t> in) {
  std::vector<tul_sample_t> out, buf(1000);
  size_t pos = 0;
  while (pos < in.size()) {
    size_t isamp = std::min<size_t>(700, in.size() - pos), osamp = buf.size();
    EXPECT_EQ(effp->handler.flow(effp, in.data() + pos, buf.data(), &isamp, &osamp),
              TUL_SUCCESS);
    pos += isamp;
    out.insert(out.end(), buf.begin(), buf.begin() + (long)osamp);
  }
  for (;;) {
    size_t osamp = buf.size();
    const int r = effp->handler.drain(effp, buf.data(), &osamp);
    out.insert(out.end(), buf.begin(), buf.begin() + (long)osamp);
    if (r != TUL_SUCCESS || !osamp) break;
  }
  return out;
}

TEST(FftFilter, AStoppedEffectStartsAgainFromItsOwnSettings) {
  // fir's coefficients outlive the first filter made from them; the sanitizer build catches a
  // start that reads released ones.
  const auto in = tultest::random_noise(5000, 9);
  for (const auto &effect : every_effect()) {
    tultest::StartedEffect e(effect, tultest::kFilterRate);
    ASSERT_EQ(e.start, TUL_SUCCESS) << effect[0];
    const auto first = flow_all(e.effp, in);
    EXPECT_EQ(first.size(), in.size());
    EXPECT_EQ(e.effp->handler.stop(e.effp), TUL_SUCCESS);
    EXPECT_EQ(e.filter().num_taps, 0) << "the shared record is left empty";
    EXPECT_EQ(e.filter().coefs, nullptr);
    ASSERT_EQ(e.effp->handler.start(e.effp), TUL_SUCCESS) << effect[0];
    EXPECT_EQ(flow_all(e.effp, in), first) << effect[0];
  }
}

TEST(FftFilter, TheBaseRecordIsNamelessAndTheDerivedOnesCopyIt) {
  const tul_effect_handler_t *base = tli_dft_filter_effect_fn();
  EXPECT_EQ(base->name, nullptr);
  EXPECT_EQ(base->usage, nullptr);
  EXPECT_EQ(base->flags, (unsigned)TUL_EFFECT_HANDLES_GAIN);
  EXPECT_EQ(base->priv_size, 0u);
  struct Case {
    const char *name, *usage;
    unsigned flags;
  } cases[] = {
      {"sinc",
       "[-a att|-b beta] [-p phase|-M|-I|-L] [-t tbw|-n taps] [freqHP][-freqLP [-t tbw|-n "
       "taps]]",
       TUL_EFFECT_PLOTS | TUL_EFFECT_HANDLES_GAIN},
      {"fir", "[coef-file|coefs]", TUL_EFFECT_PLOTS | TUL_EFFECT_HANDLES_GAIN},
      {"firfit", "[knots-file]", TUL_EFFECT_PLOTS | TUL_EFFECT_HANDLES_GAIN | TUL_EFFECT_EXPERIMENTAL},
      {"hilbert", "[-n taps]", TUL_EFFECT_PLOTS | TUL_EFFECT_HANDLES_GAIN},
      {"loudness", "[gain [ref]]", TUL_EFFECT_PLOTS | TUL_EFFECT_HANDLES_GAIN},
  };
  for (const Case &c : cases) {
    const tul_effect_handler_t *h = tul_find_effect(c.name);
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_STREQ(h->usage, c.usage);
    EXPECT_EQ(h->flags, c.flags) << c.name;
    EXPECT_EQ(h->flow, base->flow);
    EXPECT_EQ(h->drain, base->drain);
    EXPECT_EQ(h->stop, base->stop);
    EXPECT_GE(h->priv_size, sizeof(tli_dft_filter_priv_t));
  }
}

TEST(FftFilter, InstallingTapsPutsTheirSpectrumInTheRecord) {
  // Three taps 1, 2, 3: the record holds 2/D times their spectrum with tap 2 at time 0.
  tli_rate::dft_filter_t f{};
  double *h = (double *)tli_malloc(3 * sizeof(double));
  h[0] = 1, h[1] = 2, h[2] = 3;
  tli_set_dft_filter(&f, h, 3, 1);
  ASSERT_EQ(f.dft_length, 1024);
  EXPECT_EQ(f.num_taps, 3);
  EXPECT_EQ(f.post_len, 1);
  const double scale = 2. / 1024, w = 2 * M_PI / 1024;
  EXPECT_NEAR(f.coefs[0], 6 * scale, 1e-15);
  EXPECT_NEAR(f.coefs[1], (3 - 2 + 1) * scale, 1e-15);  // Nyquist: alternating signs
  for (int k : {1, 5, 100, 511}) {
    // Times 0, -1, -2 for taps 2, 1, 0, with the forward transform's exp(+i w k t).
    const double re = 3 + 2 * std::cos(w * k) + std::cos(2 * w * k);
    const double im = -2 * std::sin(w * k) - std::sin(2 * w * k);
    EXPECT_NEAR(f.coefs[2 * k], re * scale, 1e-15) << k;
    EXPECT_NEAR(f.coefs[2 * k + 1], im * scale, 1e-15) << k;
  }
  tli_free(f.coefs);
}

}  // namespace
