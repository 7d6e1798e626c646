// The headerless speech formats through the executable: GSM 06.10 against libgsm's own tools
// (toast, untoast), per-channel frames of multi-channel GSM, and LPC-10 keeping the pitch and
// level of a synthetic vowel.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

using namespace tultest;

namespace {

std::string to_bytes(const std::vector<int16_t> &v) {
  return std::string((const char *)v.data(), v.size() * 2);
}

std::vector<int16_t> from_bytes(const std::string &s) {
  std::vector<int16_t> v(s.size() / 2);
  memcpy(v.data(), s.data(), v.size() * 2);
  return v;
}

// A voiced vowel at 8000 Hz: a 120 Hz pulse train through resonators at 700 and 1200 Hz.
std::vector<int16_t> vowel(size_t n) {
  std::vector<double> x(n, 0.0);
  for (double t = 0; t < n; t += 8000.0 / 120) x[(size_t)t] = 1;
  for (double f : {700.0, 1200.0}) {
    const double r = 0.97, c = 2 * r * std::cos(2 * M_PI * f / 8000);
    double y1 = 0, y2 = 0;
    for (double &v : x) {
      const double y = v + c * y1 - r * r * y2;
      y2 = y1, y1 = y, v = y;
    }
  }
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (int16_t)std::lround(x[i] / peak * 16000);
  return out;
}

double rms(const std::vector<int16_t> &v, size_t begin, size_t end) {
  double s = 0;
  for (size_t i = begin; i < end; ++i) s += (double)v[i] * v[i];
  return std::sqrt(s / (end - begin));
}

// The fundamental by autocorrelation over lags of 50 to 400 Hz.
double pitch(const std::vector<int16_t> &v, size_t begin, size_t len) {
  // The shortest lag whose correlation comes near the best, so that a peak at twice the
  // period does not halve the estimate.
  std::vector<double> corr(161, 0.0);
  double best = 0;
  for (int lag = 20; lag <= 160; ++lag) {
    for (size_t i = begin; i < begin + len; ++i) corr[lag] += (double)v[i] * v[i + lag];
    best = std::max(best, corr[lag]);
  }
  for (int lag = 21; lag < 160; ++lag)
    if (corr[lag] >= 0.9 * best && corr[lag] >= corr[lag - 1] && corr[lag] >= corr[lag + 1])
      return 8000.0 / lag;
  return 0;
}

RunResult encode(const TempDir &dir, const std::vector<int16_t> &samples, const std::string &out,
                 int channels = 1) {
  const std::string raw = dir.file("in.raw");
  write_file(raw, to_bytes(samples));
  return run_tul({"-r", "8000", "-c", std::to_string(channels), "-t", "s2", "-L", raw, out});
}

std::vector<int16_t> decode(const std::string &in, const std::vector<std::string> &options = {}) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {in, "-t", "s2", "-L", "-"});
  RunResult r = run_tul(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return from_bytes(r.out);
}

TEST(Gsm, MatchesLibgsmTools) {
  if (!have_program("toast") || !have_program("untoast"))
    GTEST_SKIP() << "toast/untoast (libgsm-tools) are missing";
  TempDir dir;
  const std::vector<int16_t> v = vowel(8000);
  const std::string ours = dir.file("o.gsm"), raw = dir.file("in.raw");
  ASSERT_EQ(encode(dir, v, ours).status, 0);
  RunResult toast = run_program({"toast", "-c", "-l", raw});
  ASSERT_EQ(toast.status, 0) << toast.err;
  EXPECT_TRUE(read_file(ours) == toast.out);
  RunResult untoast = run_program({"untoast", "-c", "-l", ours});
  ASSERT_EQ(untoast.status, 0) << untoast.err;
  EXPECT_TRUE(to_bytes(decode(ours)) == untoast.out);
}

TEST(Gsm, FramesPerChannelAndLimits) {
  TempDir dir;
  // Two mono streams of 10 frames, interleaved frame by frame, are one stereo stream.
  const std::string a = dir.file("a.gsm"), b = dir.file("b.gsm");
  std::vector<int16_t> left = vowel(1600), right(1600);
  for (size_t i = 0; i < right.size(); ++i) right[i] = (int16_t)(left[i] / 3);
  ASSERT_EQ(encode(dir, left, a).status, 0);
  ASSERT_EQ(encode(dir, right, b).status, 0);
  const std::string fa = read_file(a), fb = read_file(b);
  ASSERT_EQ(fa.size(), 330u);
  std::string stereo;
  for (size_t f = 0; f < 10; ++f) stereo += fa.substr(f * 33, 33) + fb.substr(f * 33, 33);
  const std::string st = dir.file("st.gsm");
  write_file(st, stereo);
  const std::vector<int16_t> both = decode(st, {"-c", "2"});
  ASSERT_EQ(both.size(), 3200u);
  const std::vector<int16_t> dl = decode(a), dr = decode(b);
  for (size_t i = 0; i < 1600; ++i) {
    ASSERT_EQ(both[2 * i], dl[i]) << i;
    ASSERT_EQ(both[2 * i + 1], dr[i]) << i;
  }
  // Writing stereo splits the channels the same way.
  std::vector<int16_t> inter(3200);
  for (size_t i = 0; i < 1600; ++i) inter[2 * i] = left[i], inter[2 * i + 1] = right[i];
  const std::string st2 = dir.file("st2.gsm");
  ASSERT_EQ(encode(dir, inter, st2, 2).status, 0);
  EXPECT_TRUE(read_file(st2) == stereo);

  // 100 samples make one frame, the rest silence; 17 channels are refused.
  ASSERT_EQ(encode(dir, std::vector<int16_t>(100, 1000), dir.file("one.gsm")).status, 0);
  EXPECT_EQ(read_file(dir.file("one.gsm")).size(), 33u);
  RunResult many = encode(dir, std::vector<int16_t>(170, 0), dir.file("many.gsm"), 17);
  EXPECT_NE(many.status, 0);
  EXPECT_NE(many.err.find("gsm: channels(17) must be in 1-16"), std::string::npos) << many.err;
}

TEST(Gsm, ADamagedFrameKeepsWhatCameBefore) {
  TempDir dir;
  const std::string good = dir.file("g.gsm");
  ASSERT_EQ(encode(dir, vowel(480), good).status, 0);
  std::string bytes = read_file(good);
  ASSERT_EQ(bytes.size(), 99u);
  bytes[33] = 0;  // the second frame loses its signature nibble
  const std::string bad = dir.file("b.gsm");
  write_file(bad, bytes);
  RunResult r = run_tul({bad, "-t", "s2", "-"});
  EXPECT_EQ(r.out.size(), 160u * 2);
  EXPECT_NE(r.err.find("error during GSM decode"), std::string::npos) << r.err;
}

TEST(Lpc10, KeepsTheVowelsPitchAndLevel) {
  TempDir dir;
  const std::vector<int16_t> v = vowel(8000);
  const std::string file = dir.file("v.lpc10");
  ASSERT_EQ(encode(dir, v, file).status, 0);
  EXPECT_EQ(read_file(file).size(), (8000u + 179) / 180 * 7);
  const std::vector<int16_t> back = decode(file);
  ASSERT_EQ(back.size(), (8000u + 179) / 180 * 180);
  for (size_t at : {2000u, 4000u, 6000u}) {
    EXPECT_NEAR(pitch(back, at, 480), 120, 6) << at;
    EXPECT_NEAR(20 * std::log10(rms(back, at, at + 720) / rms(v, at, at + 720)), 0, 6) << at;
  }
}

TEST(Lpc10, SilenceAndFrameSizes) {
  TempDir dir;
  const std::string file = dir.file("s.lpc10");
  ASSERT_EQ(encode(dir, std::vector<int16_t>(1800, 0), file).status, 0);
  const std::vector<int16_t> back = decode(file);
  ASSERT_EQ(back.size(), 1800u);
  for (int16_t s : back) ASSERT_LT(std::abs(s), 104);  // below -50 dBFS
  // 200 samples: a whole frame and a last one completed with silence.
  ASSERT_EQ(encode(dir, std::vector<int16_t>(200, 100), file).status, 0);
  EXPECT_EQ(read_file(file).size(), 14u);
}

}  // namespace
