// speed through the tul executable: the chain converts the relabelled rate back to the output's,
// so the file shortens and its tone rises by the factor; checked with libsndfile.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli_checks.h"

using namespace tultest;

namespace {

constexpr double AMPLITUDE = 0.5 * 2147483648.0;

// One second of a 1 kHz sine, mono 24-bit WAV at 48 kHz.
void make_tone(const std::string &path) {
  Audio a;
  a.rate = 48000;
  a.channels = 1;
  for (int i = 0; i < 48000; ++i)
    a.samples.push_back(
        (int32_t)std::lround(AMPLITUDE * std::sin(2 * M_PI * 1000 * i / 48000.) / 256) * 256);
  ASSERT_TRUE(write_with_sndfile(path, a, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
}

// Error against a sine of the given frequency, away from both ends, in dB.
double error_dB(const Audio &a, double freq) {
  const size_t n = a.samples.size();
  double err = 0, sig = 0;
  for (size_t i = n / 8; i < n - n / 8; ++i) {
    const double want = AMPLITUDE * std::sin(2 * M_PI * freq * (double)i / a.rate);
    const double e = a.samples[i] - want;
    err += e * e, sig += want * want;
  }
  return 10 * std::log10(err / sig);
}

TEST(SpeedCli, TheToneRisesAndTheFileShortensByTheFactor) {
  TempDir dir;
  const std::string in = dir.file("in.wav");
  make_tone(in);
  struct Case {
    const char *arg;
    double factor;
  } cases[] = {{"2", 2}, {"0.5", 0.5}, {"-700c", std::exp2(-700 / 1200.)}};
  for (const Case &c : cases) {
    const std::string out = dir.file("out.wav");
    const RunResult r = run_tul({"-V3", in, out, "speed", c.arg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_names(r.err), (std::vector<std::string>{"input", "speed", "rate", "output"}));
    const Audio a = read_audio(out);
    EXPECT_EQ(a.rate, 48000);
    EXPECT_NEAR((double)a.samples.size(), 48000 / c.factor, 1) << c.arg;
    EXPECT_LT(error_dB(a, 1000 * c.factor), -60) << c.arg;
  }
}

TEST(SpeedCli, CentsGiveTheSameFileAsTheFactor) {
  TempDir dir;
  const std::string in = dir.file("in.wav");
  make_tone(in);
  const RunResult a = run_tul({in, dir.file("a.wav"), "speed", "2"});
  const RunResult b = run_tul({in, dir.file("b.wav"), "speed", "1200c"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(same_bytes(read_file(dir.file("a.wav")), read_file(dir.file("b.wav"))));
}

}  // namespace
