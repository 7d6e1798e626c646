// synth through the chain engine: a source (endless silence or given samples), synth and
// whatever follows it, and a sink that keeps what it receives. Expected values come from the
// waveform definitions, a Goertzel DFT computed here, and a sinusoid's three-sample identity
// x[n-1] + x[n+1] = 2 cos(w) x[n] for instantaneous frequency.
#define TUL_MODULE "synth_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "chain.h"

namespace {

// Full scale as a double: dividing a sample by it gives -1 to 1 for samples from -MAX to MAX.
constexpr double M = 2147483647.0;
// MIN lies one step further from zero than -MAX. The full-scale and saturation tests below depend
// on that step, so the two are not interchangeable.
constexpr tul_sample_t MAX = TUL_SAMPLE_MAX, MIN = TUL_SAMPLE_MIN;

// ---------------------------------------------------------------------------
// A chain around synth

using Result = tultest::ChainResult;

// Without given samples the source is endless silence of unknown length; the sink stops the
// run after 2^22 samples.
struct Chain : tultest::ChainSetup {
  Chain() {
    endless = true;
    cap = 1 << 22;
    // A fixed seed makes the noise tests repeat from run to run. A test that wants another seed
    // sets it after construction.
    random_state = 0;
  }
};

// Runs source -> each effect (its name and arguments) -> sink.
Result run(const Chain &s, const std::vector<tultest::EffectWords> &effects) {
  return tultest::run_effects(s, effects);
}

// Puts the effect name in front of the arguments and runs a chain of this one effect. The setup is
// taken by value, so a test can hand the same Chain to several calls and each begins from the same
// random state.
Result synth(const std::vector<std::string> &args, Chain s = {}) {
  std::vector<std::string> words = {"synth"};
  words.insert(words.end(), args.begin(), args.end());
  return run(std::move(s), {words});
}

// The input is interleaved, so a stereo input of 777 frames has 1554 samples. Chain() turns the
// endless source on, hence the reset here: the input then has a known length, which synth follows
// when it gets no length argument.
Chain with_input(std::vector<tul_sample_t> input, unsigned channels = 1) {
  Chain s;
  s.input = std::move(input);
  s.endless = false;
  s.channels = channels;
  return s;
}

// ---------------------------------------------------------------------------
// Measurements

// Power at frequency f of a Hann-windowed stretch, by Goertzel's recurrence.
const std::vector<double> &hann(size_t n) {
  // One window is cached, for the last size asked for, because the scans call power_at many times
  // in a row with the same n. The returned reference shows other contents after a call with a
  // different n, so use it before asking for another size.
  static std::vector<double> window;
  if (window.size() != n) {
    window.resize(n);
    for (size_t i = 0; i < n; ++i)
      window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (double)i / (double)n);
  }
  return window;
}

// Needs begin + n samples in x. The result is scaled neither by n nor by the window's sum, so two
// powers compare only when they come from the same n.
double power_at(const std::vector<tul_sample_t> &x, size_t begin, size_t n, double rate,
                double f) {
  const double w = 2 * M_PI * f / rate, coeff = 2 * std::cos(w);
  const std::vector<double> &window = hann(n);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = x[begin + i] / M * window[i] + coeff * s1 - s2;
    // s2 has to take the old s1 before s1 is overwritten; the recurrence needs the last two
    // states.
    s2 = s1, s1 = s0;
  }
  // The squared magnitude follows from the last two states alone, so the phase of the tone does
  // not matter.
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency between 20 Hz and 5 kHz: a coarse search over a tenth of a second,
// refined in 0.1 Hz steps over one second.
double peak_frequency(const std::vector<tul_sample_t> &x, double rate) {
  // A Hann window over a tenth of a second has a main lobe about 20 Hz wide on either side, so
  // steps of 5 Hz cannot pass over a tone. Over one second the lobe is only about 2 Hz on either
  // side: precise, but easy to miss with coarse steps. Hence the two passes.
  const size_t coarse_n = (size_t)(rate / 10), fine_n = (size_t)rate;
  // The fine pass reads a whole second from the start, so callers must pass at least that much:
  // 48000 mono samples at 48 kHz.
  EXPECT_GE(x.size(), fine_n);
  double best = 0, best_p = -1;
  for (double f = 20; f <= 5000; f += 5) {
    const double p = power_at(x, 0, coarse_n, rate, f);
    if (p > best_p) best_p = p, best = f;
  }
  // The fine loop changes best as it goes, so its bounds need a copy that stays put.
  const double centre = best;
  // The fine powers are sums over ten times as many samples and cannot be compared with the coarse
  // maximum, so the search starts afresh.
  best_p = -1;
  for (double f = centre - 10; f <= centre + 10; f += 0.1) {
    const double p = power_at(x, 0, fine_n, rate, f);
    if (p > best_p) best_p = p, best = f;
  }
  return best;
}

// Instantaneous frequency around sample `centre`, from least squares on
// x[n-1] + x[n+1] = 2 cos(w) x[n] over a window of about `half` samples on either side.
double frequency_near(const std::vector<tul_sample_t> &x, size_t centre, size_t half,
                      double rate) {
  // Minimising the squared error of a + c = 2 cos(w) b gives cos(w) = sum of b (a + c) over sum of
  // 2 b b, so the amplitude cancels out. The identity holds for a sinusoid without offset. The
  // loop reads from centre - half - 1 to centre + half + 1, and both must lie inside x.
  double num = 0, den = 0;
  for (size_t n = centre - half; n <= centre + half; ++n) {
    const double a = x[n - 1], b = x[n], c = x[n + 1];
    num += b * (a + c);
    den += 2 * b * b;
  }
  // The arc cosine gives radians per sample; the factor turns them into Hz.
  return std::acos(num / den) * rate / (2 * M_PI);
}

// Root mean square relative to full scale, for a non-empty x. Uniform noise over the full range
// gives 1 / sqrt(3), about 0.577.
double rms(const std::vector<tul_sample_t> &x) {
  double s = 0;
  for (tul_sample_t v : x) s += (v / M) * (v / M);
  return std::sqrt(s / (double)x.size());
}

// Slope in dB per octave of the noise's power density between 150 Hz and 9.6 kHz: Goertzel
// powers at eight frequencies per octave, averaged over segments, fitted by least squares.
double spectral_slope(const std::vector<tul_sample_t> &x, double rate) {
  // Samples after the last whole segment are ignored; the 262144 samples of the noise test make
  // exactly 64 segments.
  const size_t n = 4096, segments = x.size() / n;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int count = 0;
  // 48 points at eight per octave: the last is 150 * 2^(47/8), about 8.8 kHz.
  for (int j = 0; j < 48; ++j) {
    const double octave = j / 8.0, f = 150 * std::pow(2, octave);
    double p = 0;
    // Powers are summed over the segments before the logarithm is taken, because the power of a
    // single segment of noise scatters widely.
    for (size_t s = 0; s < segments; ++s) p += power_at(x, s * n, n, rate, f);
    const double db = 10 * std::log10(p / (double)segments);
    sx += octave, sy += db, sxx += octave * octave, sxy += octave * db, ++count;
  }
  // The slope of the least-squares line through the points (octave, dB). With octaves on the x
  // axis it comes out directly in dB per octave.
  return (count * sxy - sx * sy) / (count * sxx - sx * sx);
}

// The cast truncates towards zero, so adding half a step away from zero first rounds to nearest,
// with halves going outwards: 1073741823.5 becomes 1073741824. The rounded value must fit a
// sample.
tul_sample_t round_sample(double d) { return (tul_sample_t)(d < 0 ? d - 0.5 : d + 0.5); }

// (a + b) / 2 rounded half away from zero, exactly, for 32-bit a and b.
tul_sample_t half_sum(int64_t a, int64_t b) {
  // The sum needs 64 bits: MIN + -MAX is -4294967295. Division truncates towards zero, so the sign
  // is handled apart to round halves outwards: a sum of 3 gives 2, -3 gives -2, and -4294967295
  // gives exactly MIN.
  const int64_t s = a + b;
  return (tul_sample_t)(s >= 0 ? (s + 1) / 2 : -((-s + 1) / 2));
}

// Repeatable values spread over the whole range, both extremes included.
std::vector<tul_sample_t> test_input(size_t n) {
  // The small values and the extremes come first, so that an input of at least 11 samples holds
  // them all; the rest comes from a generator that wraps modulo 2^32.
  std::vector<tul_sample_t> v = {0, 1, -1, 2, -2, 12345, -12345, MAX, MIN, MAX - 1, MIN + 1};
  uint32_t seed = 99;
  while (v.size() < n) v.push_back((tul_sample_t)(seed = seed * 69069u + 1u));
  v.resize(n);
  return v;
}

// ---------------------------------------------------------------------------
// Lengths

TEST(SynthLength, ThreeSecondsOfSineOnAnEndlessInput) {
  // The source never ends, so it is synth that stops the run, after 3 * 48000 samples, and the
  // flow reports TUL_EOF.
  const Result r = synth({"3", "sine", "440"});
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.output.size(), 144000u);
  EXPECT_EQ(r.flow, TUL_EOF);
  EXPECT_EQ(r.after.length, 144000u);
  EXPECT_EQ(r.output[0], 0);
  EXPECT_NEAR(peak_frequency(r.output, 48000), 440, 0.15);
  EXPECT_EQ(r.clips, 0u);
}

// Lengths are given per channel, while the output size and the signal length count the samples of
// all channels: 0.5 seconds on two channels is 24000 frames and 48000 samples. In 1+100s the parts
// add up to 48000 + 100.
TEST(SynthLength, LengthForms) {
  struct Case {
    const char *length;
    unsigned channels;
    size_t frames;
  } cases[] = {{"1000s", 1, 1000}, {"0.5", 2, 24000}, {"0:01", 3, 48000}, {"1+100s", 1, 48100}};
  for (const Case &c : cases) {
    Chain s;
    s.channels = c.channels;
    const Result r = synth({c.length}, s);
    EXPECT_EQ(r.output.size(), c.frames * c.channels) << c.length;
    EXPECT_EQ(r.after.length, c.frames * c.channels) << c.length;
  }
}

TEST(SynthLength, FollowsAKnownInputLengthWithoutALengthArgument) {
  const Result r = synth({"square", "100"}, with_input(std::vector<tul_sample_t>(2 * 777), 2));
  EXPECT_EQ(r.output.size(), 2u * 777);
  EXPECT_EQ(r.after.length, 2u * 777);
  EXPECT_EQ(r.flow, TUL_EOF);
}

TEST(SynthLength, RunsUntilStoppedWithNeitherLengthNorInputLength) {
  Chain s;
  // Less than the default cap, to keep the run short. The cap is where the run may stop, not an
  // exact output size, so the check below is a lower bound.
  s.cap = 300000;
  const Result r = synth({"sine"}, s);
  EXPECT_GE(r.output.size(), 300000u);
  EXPECT_EQ(r.after.length, TUL_UNKNOWN_LEN);
}

// With a length of 0 there is no end for the sweep to reach, so the frequency has to stay at 300
// Hz early, midway and late in the run.
TEST(SynthLength, ZeroLengthIsEndlessAndHoldsASweepAtItsStart) {
  for (const char *sweep : {"300:3000", "300+3000", "300/3000", "300-3000"}) {
    Chain s;
    s.cap = 96000;
    const Result r = synth({"0", "sine", sweep}, s);
    ASSERT_GE(r.output.size(), 96000u) << sweep;
    for (size_t t : {1000, 50000, 95000})
      EXPECT_NEAR(frequency_near(r.output, t, 240, 48000), 300, 1) << sweep << " at " << t;
  }
}

// ---------------------------------------------------------------------------
// Waveforms

// The waveform definitions, for a phase position x in [0, 1).
double shape(const std::string &type, double x, double p1, double p2, double p3) {
  if (type == "sine") return std::sin(2 * M_PI * x);
  if (type == "square") return x < p1 ? 1 : -1;
  if (type == "sawtooth") return 2 * x - 1;
  if (type == "triangle") return x < p1 ? 2 * x / p1 - 1 : 1 - 2 * (x - p1) / (1 - p1);
  // p1 ends the rise, p2 the high part and p3 the fall; the rest of the cycle is low. Equal
  // neighbours leave a part out without dividing by zero: with 0.7, 0.7 and 1 the wave rises,
  // falls at once and has no flats.
  if (type == "trapezium") {
    if (x < p1) return 2 * x / p1 - 1;
    if (x < p2) return 1;
    if (x < p3) return 1 - 2 * (x - p2) / (p3 - p2);
    return -1;
  }
  // exp
  const double a = std::pow(10, -10 * p2), k = std::log(1 / a);
  // The curve climbs from the floor 2a - 1 at x = 0 to 1 at x = p1 and falls back to the floor by
  // the end of the cycle. With p2 = 0.5, a is 10^-5 and k about 11.5, so exp(k) = 1 / a cancels a
  // at the peak.
  return 2 * a * (x < p1 ? std::exp(x * k / p1) : std::exp(k * (1 - x) / (1 - p1))) - 1;
}

TEST(SynthWave, ShapesFollowTheirDefinitions) {
  struct Case {
    std::vector<std::string> args;  // after "1" (one second)
    std::string type;
    double offset, phase, p1, p2, p3;
  } cases[] = {
      {{"sine", "100"}, "sine", 0, 0, -1, -1, -1},
      {{"sine", "100", "0", "25"}, "sine", 0, 0.25, -1, -1, -1},
      {{"sine", "100", "50"}, "sine", 0.5, 0, -1, -1, -1},
      {{"square", "100"}, "square", 0, 0, 0.5, -1, -1},
      {{"square", "100", "0", "0", "25"}, "square", 0, 0, 0.25, -1, -1},
      {{"sawtooth", "100", "-30", "10"}, "sawtooth", -0.3, 0.1, -1, -1, -1},
      {{"triangle", "100"}, "triangle", 0, 0, 0.5, -1, -1},
      {{"triangle", "100", "0", "0", "20"}, "triangle", 0, 0, 0.2, -1, -1},
      {{"trapezium", "100"}, "trapezium", 0, 0, 0.1, 0.5, 0.6},
      {{"trapezium", "100", "0", "0", "20"}, "trapezium", 0, 0, 0.2, 0.3, 0.5},
      {{"trapetz", "100", "0", "0", "70"}, "trapezium", 0, 0, 0.7, 0.7, 1},
      {{"trapezium", "100", "0", "0", "10", "40"}, "trapezium", 0, 0, 0.1, 0.4, 1},
      {{"exp", "100"}, "exp", 0, 0, 0.5, 0.5, -1},
      {{"exp", "100", "0", "0", "30", "20"}, "exp", 0, 0, 0.3, 0.2, -1},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = synth(args);
    const std::string name = c.args[0] + " " + std::to_string(c.p1);
    ASSERT_EQ(r.output.size(), 48000u) << name;
    size_t compared = 0;
    for (size_t t = 0; t < r.output.size(); ++t) {
      // The cases all use 100 Hz, which is 480 samples per cycle at 48 kHz. Subtracting the floor
      // leaves the place within the cycle.
      const double pos = t / 480.0 + c.phase, x = pos - std::floor(pos);
      // Skip the steps of square and trapezium where rounding may fall either side.
      bool near_step = false;
      // 0 and 1 catch the step where one cycle meets the next. The -1 of an unused parameter is
      // never near an x in [0, 1), so it skips nothing.
      for (double b : {0.0, 1.0, c.p1, c.p2, c.p3}) near_step |= std::fabs(x - b) < 1e-9;
      if (near_step) continue;
      // The offset shrinks the wave by as much as it moves it, which keeps the sum within full
      // scale: -0.3 leaves a factor of 0.7 and a range from -1 to 0.4.
      const double v = (1 - std::fabs(c.offset)) * shape(c.type, x, c.p1, c.p2, c.p3) + c.offset;
      ASSERT_NEAR(r.output[t], v * M, 64) << name << " at " << t;
      ++compared;
    }
    // Guards against a test that skips nearly everything: at most four points of each cycle of 480
    // are steps, so about 47600 samples or more are compared.
    EXPECT_GT(compared, 47000u) << name;
  }
}

// Fixes the start of each wave to the exact sample. The low end is -MAX, not MIN. A sine offset by
// 50 % starts at half of full scale, and the last case gives 0 because a square at half height,
// moved down by half, has its top at zero.
TEST(SynthWave, SampleZeroOfEachShape) {
  EXPECT_EQ(synth({"0.01", "sine"}).output[0], 0);
  EXPECT_EQ(synth({"0.01", "sine", "440", "0", "25"}).output[0], MAX);
  EXPECT_EQ(synth({"0.01", "square"}).output[0], MAX);
  EXPECT_EQ(synth({"0.01", "sawtooth"}).output[0], -MAX);
  EXPECT_EQ(synth({"0.01", "triangle"}).output[0], -MAX);
  EXPECT_EQ(synth({"0.01", "sine", "440", "50"}).output[0], round_sample(0.5 * M));
  EXPECT_EQ(synth({"0.01", "-50", "square"}).output[0], 0);  // a global offset
}

// Counts per period of 480 samples (100 Hz at 48 kHz) of samples at +full and -full scale.
void count_flats(const std::vector<tul_sample_t> &x, size_t period, size_t high, size_t low,
                 const std::string &name) {
  // Only whole periods are counted. One sample of slack per flat allows for a corner that falls on
  // either side of its boundary.
  for (size_t start = 0; start + period <= x.size(); start += period) {
    size_t hi = 0, lo = 0;
    for (size_t t = start; t < start + period; ++t) hi += x[t] == MAX, lo += x[t] == -MAX;
    EXPECT_NEAR((double)hi, (double)high, 1) << name << " period at " << start;
    EXPECT_NEAR((double)lo, (double)low, 1) << name << " period at " << start;
  }
}

TEST(SynthWave, DutyCyclesAndTrapeziumFlats) {
  count_flats(synth({"1", "square", "100"}).output, 480, 240, 240, "square");
  count_flats(synth({"1", "square", "100", "0", "0", "25"}).output, 480, 120, 360, "square 25");
  // Default trapezium: high from 0.1 to 0.5, low from 0.6.
  count_flats(synth({"1", "trapezium", "100"}).output, 480, 192, 192, "trapezium");
  // p1 = 0.2 alone gives p2 = 0.3 and p3 = 0.5.
  count_flats(synth({"1", "trapezium", "100", "0", "0", "20"}).output, 480, 48, 240,
              "trapezium 20");
}

// ---------------------------------------------------------------------------
// Frequencies, notes and sweeps

TEST(SynthFrequency, NumbersNotesAndSemitones) {
  // Without -j, %4 is four equal-tempered semitones above 440 Hz, about 554.4 Hz. With -j the
  // interval is a simple ratio: 5/4 gives 550 Hz and %7 gives 3/2, or 660 Hz. The tolerance is
  // tight enough to tell the tunings apart. Each case lasts one second because peak_frequency
  // needs that much.
  struct Case {
    std::vector<std::string> args;
    double hz;
  } cases[] = {
      {{"1", "sine", "1k"}, 1000},
      {{"1", "sine", "A5"}, 880},
      {{"1", "sine", "%12"}, 880},
      {{"1", "sine", "%4"}, 440 * std::pow(2, 4 / 12.0)},
      {{"-j", "0", "1", "sine", "%4"}, 550},
      {{"-j", "A", "1", "sine", "%4"}, 550},
      {{"-j", "0", "1", "sine", "%7"}, 660},
      {{"1", "sine"}, 440},
      {{"1", "sine", "440/440"}, 440},  // equal ends: no sweep
      {{"1", "sine", "440-440"}, 440},
  };
  for (const Case &c : cases) {
    const Result r = synth(c.args);
    ASSERT_TRUE(r.added) << c.args.back();
    EXPECT_NEAR(peak_frequency(r.output, 48000), c.hz, 0.15) << c.args.back();
  }
}

// The laws differ most visibly halfway: from 200 to 2000 Hz the linear sweep is at 1100 Hz, the
// square one at 650 Hz and the exponential ones at about 632 Hz. The 1 % tolerance still separates
// the last two.
TEST(SynthFrequency, SweepsReachTheirInstantaneousFrequencies) {
  struct Case {
    const char *text;
    double f1, f2;
    std::function<double(double, double, double)> f;  // (f1, f2, fraction of the length)
  } cases[] = {
      {"200:2000", 200, 2000, [](double a, double b, double u) { return a + (b - a) * u; }},
      {"2000:200", 2000, 200, [](double a, double b, double u) { return a + (b - a) * u; }},
      {"200+2000", 200, 2000, [](double a, double b, double u) { return a + (b - a) * u * u; }},
      {"2000+200", 2000, 200, [](double a, double b, double u) { return a + (b - a) * u * u; }},
      {"200/2000", 200, 2000, [](double a, double b, double u) { return a * std::pow(b / a, u); }},
      {"2000/200", 2000, 200, [](double a, double b, double u) { return a * std::pow(b / a, u); }},
      {"200-2000", 200, 2000, [](double a, double b, double u) { return a * std::pow(b / a, u); }},
  };
  const size_t T = 96000;
  for (const Case &c : cases) {
    const Result r = synth({"2", "sine", c.text});
    ASSERT_EQ(r.output.size(), T) << c.text;
    // The outer two are the first and last centres that frequency_near can take with 240 samples
    // on either side: 241 - 240 - 1 is sample 0, and T - 242 + 240 + 1 is sample T - 1.
    for (size_t t : {(size_t)241, T / 2, T - 242}) {
      const double want = c.f(c.f1, c.f2, (double)t / T);
      EXPECT_NEAR(frequency_near(r.output, t, 240, 48000), want, want * 0.01)
          << c.text << " at " << t;
    }
  }
}

TEST(SynthFrequency, AWholeCycleSweepStartsEveryCycleAtPhaseZero) {
  // Sawtooth: each cycle begins at -1 and climbs; count the restarts.
  const Result r = synth({"1", "sawtooth", "100-200"});
  size_t restarts = 0;
  // A sawtooth only climbs within a cycle, so each fall between neighbours is the start of a new
  // one.
  for (size_t t = 1; t < r.output.size(); ++t) restarts += r.output[t] < r.output[t - 1];
  // Cycles in one second of an exponential sweep from 100 to 200 Hz: (200 - 100) / ln 2.
  EXPECT_NEAR((double)restarts, 100 / std::log(2.0), 1.5);
}

// ---------------------------------------------------------------------------
// Noise

TEST(SynthNoise, LevelsSpectraAndBounds) {
  // Uniform noise has a variance of 1/3 and triangular noise over the same range 1/6, hence the
  // two levels. Power falling as 1/f loses 3 dB per octave, and as 1/f^2 it loses 6 dB.
  struct Case {
    const char *type;
    double rms, slope;  // rms 0 = not checked
  } cases[] = {
      {"whitenoise", 1 / std::sqrt(3.0), 0},
      {"noise", 1 / std::sqrt(3.0), 0},
      {"tpdfnoise", 1 / std::sqrt(6.0), 0},
      {"pinknoise", 0, -3},
      {"brownnoise", 0, -6},
  };
  for (const Case &c : cases) {
    const Result r = synth({"262144s", c.type});
    ASSERT_EQ(r.output.size(), 262144u) << c.type;
    if (c.rms) {
      EXPECT_NEAR(rms(r.output), c.rms, c.rms * 0.01) << c.type;
    }
    EXPECT_NEAR(spectral_slope(r.output, 48000), c.slope, 0.3) << c.type;
    EXPECT_EQ(r.clips, 0u) << c.type;
    double mean = 0;
    for (tul_sample_t v : r.output) mean += v / M;
    // Only the flat spectra are held to a mean of zero; noise with most of its power at low
    // frequencies can drift far from it over a finite run.
    if (c.slope == 0) {
      EXPECT_NEAR(mean / (double)r.output.size(), 0, 0.01) << c.type;
    }
  }
}

TEST(SynthNoise, DrawsFromTheLibrarysGeneratorAndRepeatsWithTheSameSeed) {
  Chain s;
  s.random_state = 0;
  const Result a = synth({"1000s", "whitenoise"}, s), b = synth({"1000s", "whitenoise"}, s);
  EXPECT_EQ(a.output, b.output);
  // The first draw from state 0 is 1013904223.
  EXPECT_EQ(a.output[0], round_sample(1013904223 * (M / 2147483648.0)));
  // Steps the same generator by hand, wrapping modulo 2^32. An equal end state shows that 1000
  // samples took exactly 1000 draws, so an extra or missing draw fails here even if the first
  // sample is right.
  uint32_t state = 0;
  for (int i = 0; i < 1000; ++i) state = state * 1664525u + 1013904223u;
  EXPECT_EQ(a.random_state_after, (int32_t)state);
  s.random_state = 1;
  EXPECT_NE(synth({"1000s", "whitenoise"}, s).output, a.output);
}

// 500 stereo frames use the same 1000 draws as 1000 mono samples, in interleaved order: left,
// right, left, right.
TEST(SynthNoise, ChannelsTakeSuccessiveDraws) {
  Chain s;
  s.channels = 2;
  const Result stereo = synth({"500s", "whitenoise"}, s);
  const Result mono = synth({"1000s", "whitenoise"});
  EXPECT_EQ(stereo.output, mono.output);
}

// ---------------------------------------------------------------------------
// Pluck

TEST(SynthPluck, SoundsItsNoteAndDecays) {
  for (double rate : {44100.0, 48000.0}) {
    Chain s;
    s.rate = rate;
    const Result r = synth({"2", "pluck", "440"}, s);
    ASSERT_EQ(r.output.size(), (size_t)(2 * rate));
    EXPECT_NEAR(peak_frequency(r.output, rate), 440, 440 * 0.02) << rate;
    // Compares the first and the last tenth of a second: the start must be audible, and the end
    // must have fallen below half its level.
    const size_t tenth = (size_t)(rate / 10);
    const std::vector<tul_sample_t> early(r.output.begin(), r.output.begin() + (long)tenth);
    const std::vector<tul_sample_t> late(r.output.end() - (long)tenth, r.output.end());
    EXPECT_GT(rms(early), 0.05) << rate;
    EXPECT_LT(rms(late), rms(early) / 2) << rate;
  }
}

// At phase 0 the sound must not depend on the random state of the chain. With a phase of 10 it
// must, so the same two states give different output.
TEST(SynthPluck, PhaseZeroUsesItsOwnSeed) {
  Chain s1, s2;
  s1.random_state = 5, s2.random_state = 123456;
  EXPECT_EQ(synth({"0.2", "pluck", "C3"}, s1).output, synth({"0.2", "pluck", "C3"}, s2).output);
  EXPECT_NE(synth({"0.2", "pluck", "C3", "0", "10"}, s1).output,
            synth({"0.2", "pluck", "C3", "0", "10"}, s2).output);
}

// The limits themselves, 27.5 and 4220 Hz, are accepted and values just beyond are refused. The
// rates are probed the same way, with 44099 and 48001 Hz one step outside the range.
TEST(SynthPluck, FrequencyAndRateLimits) {
  EXPECT_TRUE(synth({"0.1", "pluck", "27.5"}).added);
  EXPECT_TRUE(synth({"0.1", "pluck", "4220"}).added);
  for (const char *f : {"20", "27.4", "4221", "5k"}) {
    const Result r = synth({"0.1", "pluck", f});
    EXPECT_FALSE(r.added) << f;
    EXPECT_TRUE(r.messages.has(1, "synth", "invalid freq")) << f;
  }
  for (double rate : {22050.0, 44099.0, 48001.0, 96000.0}) {
    Chain s;
    s.rate = rate;
    const Result r = synth({"0.1", "pluck"}, s);
    EXPECT_FALSE(r.added) << rate;
    EXPECT_TRUE(r.messages.has(
        1, "synth", "sample rate for pluck must be 44100-48000; use `rate' to resample"))
        << rate;
  }
}

// ---------------------------------------------------------------------------
// Channels: cycling, and each channel's own state

TEST(SynthChannels, TonesCycleOverTheChannels) {
  // With more channels than tones the tones start over, and with more tones than channels the
  // surplus is not heard: on two channels the third tone, the sawtooth, is left out. Each channel
  // is compared with a mono run of its own tone.
  Chain two;
  two.channels = 2;
  const Result r = synth({"0.1", "sine", "440", "square", "220"}, two);
  EXPECT_EQ(r.output.size(), 9600u);
  EXPECT_EQ(r.channel(0, 2), synth({"0.1", "sine", "440"}).output);
  EXPECT_EQ(r.channel(1, 2), synth({"0.1", "square", "220"}).output);

  Chain four;
  four.channels = 4;
  const Result q = synth({"0.1", "sawtooth", "300"}, four);
  const auto mono = synth({"0.1", "sawtooth", "300"}).output;
  for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(q.channel(c, 4), mono) << c;

  Chain three_on_two;
  three_on_two.channels = 2;
  const Result t = synth({"0.1", "sine", "square", "sawtooth"}, three_on_two);
  EXPECT_EQ(t.channel(1, 2), synth({"0.1", "square"}).output);
}

TEST(SynthChannels, AnUnsetChannelCountBecomesTheNumberOfTones) {
  struct Case {
    std::vector<std::string> args;
    unsigned preset, expected;
  } cases[] = {{{"sine", "square", "sawtooth"}, 0, 3},
               {{"3"}, 0, 1},
               {{"sine", "square", "sawtooth"}, 2, 2}};
  for (const Case &c : cases) {
    // Sets up the effect by hand rather than through a chain, because the channel count is needed
    // right after option parsing. A preset of 0 means unset; a preset of 2 must survive three
    // tones.
    tul_effect_t *effp = tul_create_effect(tul_find_effect("synth"));
    effp->in_signal.channels = c.preset;
    std::vector<char *> argv;
    for (const auto &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    ASSERT_EQ(tul_effect_options(effp, (int)argv.size(), argv.data()), TUL_SUCCESS);
    EXPECT_EQ(effp->in_signal.channels, c.expected);
    // The handler and the private data are both reached through effp, so kill runs first, then
    // priv is freed, and effp last.
    effp->handler.kill(effp);
    tli_free(effp->priv);
    tli_free(effp);
  }
}

TEST(SynthChannels, EachChannelKeepsItsOwnPluckAndSweepState) {
  for (const char *spec : {"pluck 330", "sine 200-2000", "sine 200/2000", "square 200+900"}) {
    std::vector<std::string> args = {"0.5"};
    const std::string text = spec;
    const size_t space = text.find(' ');
    args.push_back(text.substr(0, space));
    if (space != std::string::npos) args.push_back(text.substr(space + 1));
    Chain stereo;
    stereo.channels = 2;
    // If the two channels shared a sweep or string state, it would advance twice per frame and
    // neither channel would match the mono run.
    const Result r = synth(args, stereo);
    const Result mono = synth(args);
    ASSERT_EQ(r.output.size(), 48000u) << spec;
    EXPECT_EQ(r.channel(0, 2), mono.output) << spec;
    EXPECT_EQ(r.channel(1, 2), mono.output) << spec;
  }
}

// ---------------------------------------------------------------------------
// Combining with the input, headroom and saturation

TEST(SynthCombine, SquareCombinesExactly) {
  const std::vector<tul_sample_t> in = test_input(2000);
  struct Case {
    const char *combine;
    std::function<int64_t(int64_t in, int v)> f;  // v = +1 or -1
  } cases[] = {
      {"mix", [](int64_t x, int v) { return (int64_t)half_sum(x, v * (int64_t)MAX); }},
      {"amod", [](int64_t x, int v) { return v > 0 ? x : 0; }},
      {"fmod", [](int64_t x, int v) { return v * x; }},
  };
  for (const Case &c : cases) {
    const Result r = synth({"square", c.combine, "100"}, with_input(in));
    ASSERT_EQ(r.output.size(), in.size()) << c.combine;
    uint64_t clips = 0;
    for (size_t t = 0; t < in.size(); ++t) {
      // 100 Hz at 48 kHz is 240 samples high, then 240 low.
      const int v = t % 480 < 240 ? 1 : -1;
      int64_t want = c.f(in[t], v);
      // Only fmod can get here: negating MIN gives 2^31, one more than MAX. The mean of two
      // samples and a choice between x and 0 both stay in range.
      if (want > MAX) want = MAX, ++clips;  // -v * MIN saturates
      ASSERT_EQ(r.output[t], want) << c.combine << " at " << t;
    }
    EXPECT_EQ(r.clips, clips) << c.combine;
  }
}

TEST(SynthCombine, MixIsTheMeanOfInputAndTone) {
  const std::vector<tul_sample_t> in = test_input(4800);
  // The tone alone, made at the same length and starting phase, is the reference. It is already
  // rounded to a sample before the halving, hence the tolerance of 1.
  const auto tone = synth({"0.1", "sine", "440"}).output;
  const Result r = synth({"sine", "mix", "440"}, with_input(in));
  ASSERT_EQ(r.output.size(), in.size());
  for (size_t t = 0; t < in.size(); ++t)
    ASSERT_NEAR(r.output[t], ((double)in[t] + tone[t]) / 2, 1) << t;
  // A mix on a stereo input combines each channel with its own tone.
  const Result s = synth({"sine", "mix", "440", "square", "mix", "100"}, with_input(in, 2));
  // 0.05 seconds is 2400 samples, one for each frame of the stereo input. The square sits at
  // exactly MAX or -MAX, so this comparison can be exact.
  const auto square = synth({"0.05", "square", "100"}).output;
  for (size_t t = 0; t < in.size() / 2; ++t)
    ASSERT_EQ(s.output[2 * t + 1], half_sum(in[2 * t + 1], square[t])) << t;
}

TEST(SynthCombine, OutOfRangeValuesSaturateAndCount) {
  // fmod of the most negative sample by -1 is one past full scale.
  const Result r =
      synth({"square", "fmod", "100"}, with_input(std::vector<tul_sample_t>(960, MIN)));
  for (size_t t = 0; t < 960; ++t) ASSERT_EQ(r.output[t], t % 480 < 240 ? MIN : MAX) << t;
  // 960 samples are two cycles, and the low half of each clips 240 times.
  EXPECT_EQ(r.clips, 480u);
  // mix of the most negative sample with -1 just reaches the bottom of the range.
  const Result m =
      synth({"square", "mix", "100"}, with_input(std::vector<tul_sample_t>(480, MIN)));
  // Sample 479 is in the low half, where the mean is -2147483647.5; rounding away from zero gives
  // exactly MIN, which needs no clipping.
  EXPECT_EQ(m.output[479], MIN);
  EXPECT_EQ(m.clips, 0u);
}

TEST(SynthHeadroom, ExposedUnlessDashNAndHonouredWhenLowered) {
  const Result r = synth({"0.01"});
  ASSERT_NE(r.after.mult, nullptr);
  EXPECT_EQ(r.after_mult, 1);
  EXPECT_EQ(synth({"-n", "0.01"}).after.mult, nullptr);

  // remix sums two full-scale tones (1 % of a cycle apart, so their sum stays below twice full
  // scale) and halves the headroom factor: synth scales itself down.
  Chain stereo;
  stereo.channels = 2;
  const std::vector<std::vector<std::string>> chain = {
      {"synth", "0.5", "sine", "440", "sine", "440", "0", "1"}, {"remix", "1v1,2v1"}};
  const Result lowered = run(stereo, chain);
  ASSERT_TRUE(lowered.added);
  EXPECT_EQ(lowered.clips, 0u);
  tul_sample_t peak = 0;
  for (tul_sample_t v : lowered.output) peak = std::max(peak, v);
  // Two equal tones 1 % of a cycle apart add up to about 1.999 times full scale, and half of that
  // is just under full scale. The lower bound shows that synth scaled down by a half and not by
  // more.
  EXPECT_GT(peak, 0.99 * M);
  const std::vector<std::vector<std::string>> chain_n = {
      {"synth", "-n", "0.5", "sine", "440", "sine", "440", "0", "1"}, {"remix", "1v1,2v1"}};
  // With -n synth does not scale down, so the sum of nearly twice full scale has to clip.
  EXPECT_GT(run(stereo, chain_n).clips, 0u);
}

// ---------------------------------------------------------------------------
// Arguments

TEST(SynthArguments, EachFailureHasItsMessage) {
  // Where an argument stands decides its message. After the frequency come up to five percentages,
  // so in the case with five zeros the -1 is the next word and is read as a wave type, while 101
  // in the second place is a percentage out of range.
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"1", "150"}, "parameter error"},
      {{"1", "-101", "sine"}, "parameter error"},
      {{"1", "sine", "440", "5x"}, "parameter error"},
      {{"1", "sine", "440", "0", "101"}, "parameter error"},
      {{"1", "sine", "440", "0", "0", "0", "0", "0", "-1"}, "unknown wave type `-1'"},
      {{"1", "sine", "440", "0", "0", "nan"}, "parameter error"},
      {{"1", "foo"}, "unknown wave type `foo'"},
      {{"1", "sine", "440", "bar"}, "unknown wave type `bar'"},
      {{"-j", "H", "sine"}, "-j: invalid key `H'"},
      {{"1", "sine", "x"}, "invalid freq"},
      {{"1", "sine", "%"}, "invalid freq"},
      {{"1", "pluck", "20"}, "invalid freq"},
      {{"1", "whitenoise", "100:200"}, "can't sweep this type"},
      {{"1", "pinknoise", "100-200"}, "can't sweep this type"},
      {{"1", "pluck", "100/200"}, "can't sweep this type"},
      {{"1", "sine", "100:x"}, "invalid freq2"},
      {{"1", "sine", "100:-5"}, "invalid freq2"},
      {{"sine", "300-3000"}, "duration must be given when using freq2"},
      {{"sine", "300:3000"}, "duration must be given when using freq2"},
      {{"sine", "300/3000"}, "duration must be given when using freq2"},
      {{"1", "sine", "100x"}, "frequency: invalid trailing character"},
      {{"1", "sine", "100:200x"}, "frequency: invalid trailing character"},
      {{"1", "sine", "0/100"}, "invalid frequency for exponential sweep"},
      {{"1", "sine", "100-0"}, "invalid frequency for exponential sweep"},
  };
  for (const Case &c : cases) {
    const Result r = synth(c.args);
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    EXPECT_FALSE(r.added) << joined;
    EXPECT_TRUE(r.messages.has(1, "synth", c.message)) << joined << "-> "
                                          << (r.messages.empty() ? "" : r.messages[0].text);
  }
}

TEST(SynthArguments, AMalformedLengthFailsWithTheUsage) {
  for (const char *length : {"1x", "1:2:3:4", ".", "1e3"}) {
    const Result r = synth({length, "sine"});
    EXPECT_FALSE(r.added) << length;
    // The expected text is built from the handler's own usage string, so rewording the usage does
    // not break the test.
    const std::string usage = std::string("usage: ") + tul_find_effect("synth")->usage;
    EXPECT_TRUE(r.messages.has(1, "synth", usage)) << length;
  }
}

TEST(SynthArguments, AcceptedForms) {
  // Names case-insensitively with unique prefixes; options in their places.
  EXPECT_EQ(synth({"0.01", "SQ", "100"}).output, synth({"0.01", "square", "100"}).output);
  EXPECT_EQ(synth({"0.01", "tri", "100"}).output, synth({"0.01", "triangle", "100"}).output);
  // In just intonation %4 is 440 * 5/4 = 550 Hz, so the two runs should agree but for tiny
  // rounding differences in the frequency.
  const auto keyed = synth({"-n", "-j", "0", "0.01", "sine", "%4"}).output;
  const auto plain = synth({"0.01", "sine", "550"}).output;
  ASSERT_EQ(keyed.size(), plain.size());
  for (size_t t = 0; t < plain.size(); ++t) ASSERT_NEAR(keyed[t], plain[t], 2) << t;
  EXPECT_EQ(synth({"0.01", "sine", "create", "440"}).output, synth({"0.01"}).output);
  // Percentages: offset -100 ... 100, the others 0 ... 100.
  EXPECT_TRUE(synth({"0.01", "sine", "440", "-100", "100", "0", "100", "100"}).added);
  // Numbers ahead of the first type are defaults for the tones: here an offset of 100 followed by
  // four more percentages.
  EXPECT_TRUE(synth({"0.01", "100", "0", "0", "0", "0", "sine"}).added);
}

}  // namespace
