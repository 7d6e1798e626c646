// noiseprof and noisered through the chain engine: profile statistics of white noise against
// the log-exponential mean, the gate's effect on a tone in noise, the output length of the
// half-overlap scheme and the profile reader's refusals.
#include "tul_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "library_environment.h"
#include "cli.h"

namespace {

TUL_TEST_LIBRARY_ENVIRONMENT();

using tultest::ChainSetup;
using tultest::run_effect;

// The natural logarithm of an exponentially distributed value with mean m has the mean ln(m) minus
// this constant; the white noise test relies on that.
constexpr double euler_gamma = 0.5772156649015329;

// Gaussian noise of standard deviation sigma (in units of full scale), interleaved.
std::vector<tul_sample_t> noise(size_t frames, unsigned channels, double sigma, unsigned seed) {
  // The fixed seed makes each run repeatable, and callers pass different seeds where profile and
  // input must be independent noise of the same level.
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0, sigma);
  std::vector<tul_sample_t> v(frames * channels);
  // The cast does not saturate, so sigma has to stay small. The largest used here is 0.1, which
  // puts full scale ten standard deviations away.
  for (auto &s : v) s = (tul_sample_t)std::lround(dist(gen) * 2147483648.0);
  return v;
}

// Returns one vector of values per "Channel N: " line and skips other lines. Channels must be
// numbered from 0 in order, which the comparison with the count of lines read so far checks.
std::vector<std::vector<double>> parse_profile(const std::string &text) {
  std::vector<std::vector<double>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long channel;
    int used = 0;
    // %n is not counted in sscanf's result, so 1 means that the channel number was read. `used`
    // stays 0 if the colon after the number is missing, and such a line is skipped too.
    if (sscanf(line.c_str(), "Channel %lu: %n", &channel, &used) != 1 || !used) continue;
    EXPECT_EQ(channel, lines.size());
    std::vector<double> values;
    const char *s = line.c_str() + used;
    char *end;
    // strtod leaves `end` at the first character after the number. In "0.5, 1.0" that is the
    // comma, so `s` moves two characters on to "1.0"; without ", " the list ends, and the check
    // after the loop wants nothing left on the line.
    for (;;) {
      values.push_back(strtod(s, &end));
      if (strncmp(end, ", ", 2) != 0) break;
      s = end + 2;
    }
    EXPECT_EQ(*end, '\0');
    lines.push_back(values);
  }
  return lines;
}

// Runs noiseprof over the input and returns the path of the profile for noisered or parse_profile
// to read. The name is fixed, so a second call with the same directory would name the same file.
// The checks are EXPECT because gtest's ASSERT macros need a function returning void.
std::string make_profile(const tultest::TempDir &dir, const std::vector<tul_sample_t> &input,
                         unsigned channels) {
  ChainSetup setup;
  setup.input = input;
  setup.channels = channels;
  const std::string path = dir.file("profile.txt");
  auto r = run_effect(setup, "noiseprof", {path});
  EXPECT_EQ(r.flow, TUL_SUCCESS);
  EXPECT_EQ(r.output, input);  // noiseprof passes its input through
  return path;
}

TEST(Noiseprof, WhiteNoiseProfileIsTheLogExponentialMean) {
  tultest::TempDir dir;
  // The power in an inner bin of an unwindowed 2048-point transform of white noise is close to
  // exponential with mean 2048 sigma². Here that is 2048 * 0.0025 = 5.12, so the expected log is
  // 1.633 - 0.577 = 1.056.
  const double sigma = 0.05;
  const auto path = make_profile(dir, noise(2048 * 24, 2, sigma, 1), 2);
  const auto lines = parse_profile(tultest::read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  const double expected = std::log(2048 * sigma * sigma) - euler_gamma;
  for (const auto &values : lines) {
    // A real transform of 2048 points has 2048 / 2 + 1 = 1025 bins from DC to the Nyquist
    // frequency.
    ASSERT_EQ(values.size(), 1025u);
    double sum = 0;
    // The first 16 and last 16 bins are left out: DC and Nyquist are real-valued and follow
    // another distribution. A single log value scatters by about 1.28, so the tolerance of 0.05 is
    // only usable because 993 bins are averaged.
    for (size_t i = 16; i < 1009; ++i) sum += values[i];
    EXPECT_NEAR(sum / (1009 - 16), expected, 0.05);
  }
}

TEST(Noiseprof, SilenceGivesZerosAndArgumentsAreChecked) {
  tultest::TempDir dir;
  // The 3000 samples are not a multiple of 2048, so a partly filled last window is covered as
  // well. The log of zero power would be minus infinity; the profile must hold finite zeros
  // instead.
  const auto path = make_profile(dir, std::vector<tul_sample_t>(3000), 1);
  const auto lines = parse_profile(tultest::read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  for (double v : lines[0]) EXPECT_EQ(v, 0);

  ChainSetup setup;
  setup.input.assign(100, 0);
  EXPECT_FALSE(run_effect(setup, "noiseprof", {"a", "b"}).added);
  // The profile file is opened while the effect is being added, so a missing directory shows as a
  // refusal and not as a failure during the run.
  auto r = run_effect(setup, "noiseprof", {dir.file("no/such/dir/p")});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.said("Couldn't open profile file"));
}

// The amplitude of the component at `freq` cycles per sample over [begin, end).
double amplitude_at(const std::vector<tul_sample_t> &v, size_t begin, size_t end, double freq) {
  // Correlates the samples with a cosine and a sine. Over whole cycles a sine of amplitude A gives
  // sums of A * n / 2 in total, so twice the magnitude over n returns A. Taking both parts makes
  // the result independent of phase, and so of any delay in the effect.
  double c = 0, s = 0;
  for (size_t i = begin; i < end; ++i) {
    c += v[i] * std::cos(2 * M_PI * freq * i);
    s += v[i] * std::sin(2 * M_PI * freq * i);
  }
  return 2 * std::hypot(c, s) / (end - begin);
}

// Mean power of bins [lo, hi) of Hann-windowed 2048-sample blocks over [begin, end).
double band_power(const std::vector<tul_sample_t> &v, size_t begin, size_t end, int lo, int hi) {
  std::vector<double> block(2048), power(1025);
  double total = 0;
  int blocks = 0;
  // A remainder shorter than 2048 samples is ignored. The range must hold at least one block, or
  // the final division is 0 / 0. Bins are summed and divided by the number of blocks alone, which
  // cancels out in the ratio the caller takes.
  for (size_t at = begin; at + 2048 <= end; at += 2048, ++blocks) {
    for (size_t i = 0; i < 2048; ++i) block[i] = v[at + i];
    // The window keeps energy of the strong tone at bin 100 from leaking into the distant bins
    // being measured.
    tli_apply_hann(block.data(), 2048);
    tli_power_spectrum(2048, block.data(), power.data());
    for (int k = lo; k < hi; ++k) total += power[k];
  }
  return total / blocks;
}

TEST(Noisered, KeepsABinCentredToneAndRemovesTheNoise) {
  tultest::TempDir dir;
  const double sigma = 0.01;
  // Profile and input noise have the same level but different seeds, so the gate has to work from
  // the statistics and not from identical samples.
  const auto profile = make_profile(dir, noise(2048 * 10, 1, sigma, 2), 1);

  const size_t frames = 2048 * 20;
  const double freq = 100.0 / 2048;  // bin 100
  auto input = noise(frames, 1, sigma, 3);
  std::vector<tul_sample_t> tone(frames);
  for (size_t i = 0; i < frames; ++i) {
    // A quarter of full scale plus noise of sigma 0.01 leaves 75 standard deviations of headroom,
    // so the addition below does not overflow.
    tone[i] = (tul_sample_t)std::lround(0.25 * 2147483648.0 * std::sin(2 * M_PI * freq * i));
    input[i] += tone[i];
  }
  ChainSetup setup;
  setup.input = input;
  auto r = run_effect(setup, "noisered", {profile, "0.5"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  ASSERT_EQ(r.output.size(), frames - 1024);

  // This leaves out the start and the end of the signal. The range 8192 to 38912 is 30720 samples:
  // 15 whole blocks for band_power and 1500 whole cycles of the tone for amplitude_at. It also
  // ends inside the output, which has 39936 samples.
  const size_t begin = 4 * 2048, end = frames - 2048;
  const double in_tone = amplitude_at(input, begin, end, freq);
  const double out_tone = amplitude_at(r.output, begin, end, freq);
  // Half a decibel either way allows an amplitude ratio of about 0.94 to 1.06.
  EXPECT_NEAR(20 * std::log10(out_tone / in_tone), 0, 0.5);

  // Bins 400 to 599 are far from the tone, so they hold noise alone. The limit of -20 dB means
  // that less than a hundredth of its power may remain.
  const double in_noise = band_power(input, begin, end, 400, 600);
  const double out_noise = band_power(r.output, begin, end, 400, 600);
  EXPECT_LT(10 * std::log10(out_noise / in_noise), -20);
}

// The output has max(0, frames - 1024) frames: 1500 gives 476, while 1000 and 1024 give nothing
// and must still succeed. The input is ten times as loud as the profiled noise, but only the
// length is compared.
TEST(Noisered, OutputIsOneHalfWindowShorter) {
  tultest::TempDir dir;
  const auto profile = make_profile(dir, noise(4096, 2, 0.01, 4), 2);
  // frames in -> frames out, per channel; many channels exceed one buffer's room per block.
  const struct {
    size_t frames;
    unsigned channels;
    size_t out_frames;
  } cases[] = {{1000, 2, 0}, {1024, 2, 0}, {1500, 2, 476}, {2048, 2, 1024}, {5000, 2, 3976}};
  for (const auto &c : cases) {
    ChainSetup setup;
    setup.input = noise(c.frames, c.channels, 0.1, 5);
    setup.channels = c.channels;
    auto r = run_effect(setup, "noisered", {profile});
    ASSERT_EQ(r.flow, TUL_SUCCESS) << c.frames;
    EXPECT_EQ(r.output.size(), c.out_frames * c.channels) << c.frames;
  }
}

TEST(Noisered, ManyChannelsFitASmallBuffer) {
  tultest::TempDir dir;
  // Half a window is 1024 * 12 = 12288 samples here, so it has to pass through the buffers in
  // pieces without losing any.
  const unsigned channels = 12;  // 1024 frames of 12 channels exceed a buffer of 8192 samples
  const auto profile = make_profile(dir, noise(4096, channels, 0.01, 6), channels);
  ChainSetup setup;
  setup.channels = channels;
  setup.input = noise(5000, channels, 0.1, 7);
  // Zero is the lower bound of the threshold and must be accepted; the upper bound of 1 is covered
  // in the test of refusals.
  auto r = run_effect(setup, "noisered", {profile, "0"});
  ASSERT_EQ(r.flow, TUL_SUCCESS);
  EXPECT_EQ(r.output.size(), (5000u - 1024) * channels);
}

TEST(Noisered, RefusesBadProfilesAndArguments) {
  tultest::TempDir dir;
  std::string line1 = "Channel 1: 0.5", line0 = "Channel 0: 0.5";
  // One value from the start of the line and 1024 added ones make the 1025 that a channel needs.
  // The lines are thus valid by themselves, and a refusal must come from the fault each case
  // introduces.
  for (int i = 0; i < 1024; ++i) line1 += ", 1.0", line0 += ", 1.0";
  std::string short_line = "Channel 0: 1.0, 2.0";
  std::string nan_line = "Channel 0: nan";
  for (int i = 0; i < 1024; ++i) nan_line += ", 1.0";
  // In the case with three channels, substr(14) drops "Channel 1: 0.5", which is 14 characters
  // long, and keeps its 1024 further values. With the "1" in front, channel 2 is complete too, so
  // the channel count is the reason for the refusal.
  const struct {
    std::string text;
    unsigned channels;
    const char *message;
  } cases[] = {
      {line1 + "\n", 1, "Got channel 1, expected channel 0."},
      {short_line + "\n", 1, "Not enough data for channel 0 (expected 1025, got 2)"},
      {line0 + "\n", 2, "channel mismatch: 2 in input, 1 in profile."},
      {line0 + "\n" + line1 + "\nChannel 2: 1" + line1.substr(14) + "\n", 2,
       "channel mismatch: 2 in input, 3 in profile."},
      {nan_line + "\n", 1, "not a finite number"},
  };
  for (const auto &c : cases) {
    const std::string path = dir.file("p");
    tultest::write_file(path, c.text);
    ChainSetup setup;
    setup.channels = c.channels;
    setup.input.assign(100 * c.channels, 0);
    auto r = run_effect(setup, "noisered", {path});
    EXPECT_FALSE(r.added) << c.message;
    EXPECT_TRUE(r.messages.said(c.message)) << c.message;
  }
  // A profile of one line for two channels that is valid for one.
  tultest::write_file(dir.file("ok"), line0 + "\n");
  ChainSetup setup;
  setup.input.assign(100, 0);
  EXPECT_TRUE(run_effect(setup, "noisered", {dir.file("ok"), "1"}).added);
  auto r = run_effect(setup, "noisered", {dir.file("ok"), "1.5"});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.said("parameter `threshold' must be between 0 and 1"));
  EXPECT_FALSE(run_effect(setup, "noisered", {dir.file("ok"), "0.5", "x"}).added);
}

// Through the program: a profile from standard input gives what the file gives, and the
// profile can go to standard output.
TEST(NoiseredCli, ProfileThroughStandardInputAndOutput) {
  tultest::TempDir dir;
  const std::string noise_wav = dir.file("noise.wav"), in_wav = dir.file("in.wav");
  ASSERT_EQ(tultest::run_tul({"-R", "-n", "-r", "16000", "-c", "1", "-b", "16", noise_wav,
                              "synth", "1", "whitenoise", "vol", "0.05"})
                .status,
            0);
  const std::string tone_wav = dir.file("tone.wav");
  ASSERT_EQ(tultest::run_tul({"-n", "-r", "16000", "-c", "1", "-b", "16", tone_wav, "synth", "1",
                              "sine", "1000", "vol", "0.5"})
                .status,
            0);
  ASSERT_EQ(tultest::run_tul({"-m", noise_wav, tone_wav, in_wav}).status, 0);
  auto prof = tultest::run_tul({noise_wav, "-n", "noiseprof"});
  ASSERT_EQ(prof.status, 0) << prof.err;
  // rfind with position 0 can match only at the start, so this checks that nothing precedes the
  // profile on standard output.
  ASSERT_EQ(prof.out.rfind("Channel 0: ", 0), 0u);
  const std::string profile = dir.file("p.txt");
  tultest::write_file(profile, prof.out);

  auto from_file =
      tultest::run_tul({in_wav, "-D", "-t", "raw", "-", "noisered", profile, "0.3"});
  // The second argument is the text for standard input. Since that carries the profile, the audio
  // comes from a named file in both runs; here it goes to a file as well and is read back for the
  // comparison.
  auto from_stdin = tultest::run_tul(
      {in_wav, "-D", "-t", "raw", dir.file("o.raw"), "noisered", "-", "0.3"}, prof.out);
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  // Without this check two empty outputs would count as equal.
  EXPECT_FALSE(from_file.out.empty());
  // Comparing inside EXPECT_TRUE keeps gtest from printing the raw audio when the two differ.
  EXPECT_TRUE(tultest::read_file(dir.file("o.raw")) == from_file.out);
}

// Inputs of different rates in sequence run the chain once per input: each run writes its
// profile to standard output again.
TEST(NoiseredCli, EachRunInSequenceMayUseStandardOutput) {
  tultest::TempDir dir;
  const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
  ASSERT_EQ(tultest::run_tul({"-n", "-r", "8000", "-c", "1", a, "synth", "0.5", "whitenoise"})
                .status,
            0);
  ASSERT_EQ(tultest::run_tul({"-n", "-r", "16000", "-c", "1", b, "synth", "0.5", "whitenoise"})
                .status,
            0);
  auto r = tultest::run_tul({"--combine", "sequence", a, b, "-n", "noiseprof"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t lines = 0;
  // The search resumes one character after each match, so each profile heading is counted once;
  // two inputs must give two headings for channel 0.
  for (size_t at = 0; (at = r.out.find("Channel 0: ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u);
}

}  // namespace
