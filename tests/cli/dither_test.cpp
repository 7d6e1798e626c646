// dither through the tul executable: inserted on its own where the precision drops, repeatable
// with -R, and a no-op where nothing is lost.
#include "cli_checks.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tultest;

namespace {

// Samples with 24 significant bits, left-justified in 32: the low 8 bits are zero. Values stay
// within ±2^30, half of full scale, so added dither has room and cannot clip. The shift is done
// unsigned because dist also yields negative numbers.
std::vector<int32_t> random24(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> dist(-(1 << 22), 1 << 22);
  std::vector<int32_t> v(n);
  for (auto &x : v) x = (int32_t)((uint32_t)dist(gen) << 8);
  return v;
}

// RMS error in units of one 16-bit step. Dividing by 65536 puts the 32-bit input on the 16-bit
// scale: 98304 becomes 1.5, so an output of 2 is off by 0.5. out must hold at least as many
// samples as in, and in must not be empty, or the result is 0/0.
double error_rms_lsb(const std::vector<int32_t> &in, const std::vector<int16_t> &out) {
  double sum2 = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const double e = out[i] - in[i] / 65536.0;
    sum2 += e * e;
  }
  return std::sqrt(sum2 / (double)in.size());
}

// dir has to stay the first member, since the initializers of in and out call it.
struct Files {
  TempDir dir;
  std::string in = dir.file("in.raw"), out = dir.file("out.raw");
  RunResult run(const std::vector<std::string> &global, const std::vector<std::string> &effects) {
    // Position gives the options their meaning: those before the input name describe the
    // headerless input, the -b 16 after it applies to the output, and effects come last.
    std::vector<std::string> args = global;
    for (const char *a : {"-r", "44100", "-c", "2", "-b", "32", "-e", "signed-integer"})
      args.push_back(a);
    args.push_back(in);
    for (const char *a : {"-b", "16"}) args.push_back(a);
    args.push_back(out);
    args.insert(args.end(), effects.begin(), effects.end());
    return run_tul(args);
  }
};

TEST(DitherCli, InsertedWhenThePrecisionDropsAndRepeatableWithR) {
  Files f;
  const auto in = random24(40000, 1);
  write_samples(f.in, in);
  RunResult r = f.run({"-V3", "-R"}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("effects chain: dither"), std::string::npos) << r.err;
  const std::string first = read_file(f.out);
  ASSERT_EQ(first.size(), in.size() * 2);
  // TPDF, not plain rounding
  EXPECT_NEAR(error_rms_lsb(in, from_bytes<int16_t>(first)), 0.5, 0.02);

  ASSERT_EQ(f.run({"-R"}, {}).status, 0);
  EXPECT_EQ(read_file(f.out), first);  // byte for byte
  ASSERT_EQ(f.run({"-R"}, {"dither", "-s"}).status, 0);
  const std::string shaped = read_file(f.out);
  EXPECT_NE(shaped, first);
  ASSERT_EQ(f.run({"-R"}, {"dither", "-s"}).status, 0);
  EXPECT_EQ(read_file(f.out), shaped);

  // -D: plain rounding, an error of 1/sqrt(12) LSB.
  r = f.run({"-V3", "-D"}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("effects chain: dither"), std::string::npos) << r.err;
  EXPECT_NEAR(error_rms_lsb(in, read_samples<int16_t>(f.out)), std::sqrt(1 / 12.0), 0.01);
}

TEST(DitherCli, SixteenBitsToSixteenBitsIsUntouched) {
  TempDir dir;
  Audio a;
  a.rate = 48000;
  a.channels = 1;
  std::mt19937 gen(2);
  std::uniform_int_distribution<int32_t> dist(-32768, 32767);
  // The product fits int32_t at both ends: -32768 * 65536 is exactly INT32_MIN.
  for (int i = 0; i < 30000; ++i) a.samples.push_back(dist(gen) * 65536);
  ASSERT_TRUE(write_with_sndfile(dir.file("in.wav"), a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const RunResult r = run_tul({"-V3", dir.file("in.wav"), dir.file("out.wav"), "dither"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("dither: has no effect in this configuration"), std::string::npos) << r.err;
  Audio b;
  ASSERT_TRUE(read_with_sndfile(dir.file("out.wav"), b));
  EXPECT_EQ(b.samples, a.samples);
}

TEST(DitherCli, TwentyFourBitWavToSixteenBits) {
  TempDir dir;
  Audio a;
  a.rate = 44100;
  a.channels = 1;
  const auto in = random24(50000, 3);
  a.samples = in;
  ASSERT_TRUE(write_with_sndfile(dir.file("in.wav"), a, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
  const RunResult r = run_tul({dir.file("in.wav"), "-b", "16", dir.file("out.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  Audio b;
  ASSERT_TRUE(read_with_sndfile(dir.file("out.wav"), b));
  EXPECT_EQ(b.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  ASSERT_EQ(b.samples.size(), in.size());
  std::vector<int16_t> out;
  // The 16-bit samples come back in the top half of each int32_t, so the shift loses nothing.
  for (int32_t x : b.samples) out.push_back((int16_t)(x >> 16));
  // Run without -R, so the noise is checked by its level and not byte for byte.
  EXPECT_NEAR(error_rms_lsb(in, out), 0.5, 0.02);
}

}  // namespace
