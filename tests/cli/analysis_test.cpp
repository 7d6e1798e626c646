// The analysis effects through the tul executable: stats on files written by libsndfile, with
// numpy as the oracle where it is installed; stat's guess at mistyped 8-bit data; spectrogram
// images on files and on standard output.
#include "cli_checks.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using namespace tultest;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

// The value of a row of the stats table (its first number, the overall column).
double row_value(const std::string &text, const std::string &label) {
  for (const std::string &line : lines_of(text))
    if (line.rfind(label, 0) == 0) return std::stod(line.substr(label.size()));
  ADD_FAILURE() << "no row " << label << " in\n" << text;
  return NAN;
}

std::string row(const std::string &text, const std::string &label) {
  for (const std::string &line : lines_of(text))
    if (line.rfind(label, 0) == 0) return line;
  return {};
}

// A Python that has numpy, or empty.
std::string numpy_python() {
  for (const char *python : {"python3", "/usr/bin/python3"}) {
    const RunResult r = run_program({python, "-c", "import numpy"});
    if (r.status == 0) return python;
  }
  return {};
}

TEST(StatsCli, SixteenBitSquareWave) {
  TempDir dir;
  Audio a;
  a.rate = 8000;
  a.channels = 1;
  for (int p = 0; p < 80; ++p)
    for (int t = 0; t < 100; ++t) a.samples.push_back(t < 50 ? 32767 << 16 : -32768 * 65536);
  const std::string in = dir.file("square.wav");
  ASSERT_TRUE(write_with_sndfile(in, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const RunResult r = run_tul({in, "-n", "stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(row(r.err, "Pk lev dB"), "Pk lev dB       0.00");
  EXPECT_EQ(row(r.err, "RMS lev dB"), "RMS lev dB     -0.00");
  EXPECT_EQ(row(r.err, "Crest factor"), "Crest factor    1.00");
  EXPECT_EQ(row(r.err, "Bit-depth"), "Bit-depth      16/16");
  EXPECT_EQ(row(r.err, "Num samples"), "Num samples    8.00k");
  EXPECT_EQ(row(r.err, "Length s"), "Length s       1.000");
}

TEST(StatsCli, HalfScaleSineAgainstNumpy) {
  const std::string python = numpy_python();
  if (python.empty()) GTEST_SKIP() << "numpy is not installed (package python3-numpy)";
  TempDir dir;
  Audio a;
  a.rate = 44100;
  a.channels = 2;
  for (int t = 0; t < 44100 * 2; ++t) {
    const double x = std::sin(2 * M_PI * 997 * t / 44100.0);
    a.samples.push_back((int32_t)std::lround(16384 * x) * 65536);
    a.samples.push_back((int32_t)std::lround(8192 * x + 300) * 65536);
  }
  const std::string in = dir.file("sine.wav");
  ASSERT_TRUE(write_with_sndfile(in, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const RunResult r = run_tul({in, "-n", "stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.err)[0], "             Overall     Left      Right");

  // numpy reads the 16-bit samples and prints the overall peak, RMS and DC the table shows.
  const std::string script =
      "import sys, wave, numpy as np\n"
      "w = wave.open(sys.argv[1])\n"
      "x = np.frombuffer(w.readframes(w.getnframes()), '<i2').astype(float) / 32768\n"
      "x = x.reshape(-1, 2)\n"
      "peak = max(x.max(), -x.min())\n"
      "rms = np.sqrt(np.mean(x ** 2))\n"
      "dc = x.mean(axis=0)\n"
      "print(20 * np.log10(peak), 20 * np.log10(rms), dc[np.argmax(abs(dc))], x.min(), x.max())\n";
  const RunResult py = run_program({python, "-c", script, in});
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream values(py.out);
  double peak_dB, rms_dB, dc, lo, hi;
  ASSERT_TRUE(values >> peak_dB >> rms_dB >> dc >> lo >> hi) << py.out;
  EXPECT_NEAR(row_value(r.err, "Pk lev dB"), peak_dB, 0.005);
  EXPECT_NEAR(row_value(r.err, "RMS lev dB"), rms_dB, 0.005);
  EXPECT_NEAR(row_value(r.err, "DC offset"), dc, 5e-7);
  EXPECT_NEAR(row_value(r.err, "Min level"), lo, 5e-7);
  EXPECT_NEAR(row_value(r.err, "Max level"), hi, 5e-7);
  EXPECT_EQ(row(r.err, "Bit-depth"), "Bit-depth      15/16     15/16     14/16");
}

// 8-bit data read with the wrong encoding: quiet audio stored one way lands at the extremes
// of the range when read the other way.
TEST(StatCli, GuessesTheEncodingOfMistypedEightBitData) {
  TempDir dir;
  std::string unsigned_bytes, signed_bytes, mulaw_bytes;
  for (int t = 0; t < 4000; ++t) {
    const int v = (int)std::lround(6 * std::sin(2 * M_PI * t / 40));
    unsigned_bytes += (char)(128 + v);
    signed_bytes += (char)(int8_t)v;
    // Quiet mu-law: codes near 0xff for small positive values and near 0x7f for negative.
    mulaw_bytes += (char)(v >= 0 ? 0xff - v : 0x7f + v);
  }
  struct Case {
    const char *name, *type;
    std::string data;
    const char *advice;
  } cases[] = {
      {"u.raw", "s8", unsigned_bytes, "\nTry: -t raw -e unsigned-integer -b 8 \n"},
      {"s.raw", "u8", signed_bytes, "\nTry: -t raw -e signed-integer -b 8 \n"},
      {"m.raw", "u8", mulaw_bytes, "\nTry: -t raw -e mu-law -b 8 \n"},
      {"ok.raw", "s8", signed_bytes, nullptr},  // read as it was written: no advice
  };
  for (const Case &c : cases) {
    const std::string path = dir.file(c.name);
    write_file(path, c.data);
    const RunResult r = run_tul({"-t", c.type, "-r", "8000", "-c", "1", path, "-n", "stat"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.advice) {
      EXPECT_TRUE(contains(r.err, c.advice)) << c.name << "\n" << r.err;
    } else {
      EXPECT_FALSE(contains(r.err, "Try:")) << r.err;
      EXPECT_FALSE(contains(r.err, "Can't guess")) << r.err;
    }
  }
}

TEST(StatCli, SpectrumLinesForEveryBlock) {
  TempDir dir;
  const std::string in = dir.file("tone.wav");
  ASSERT_EQ(run_tul({"-n", "-r", "8000", "-c", "1", in, "synth", "1.5", "sine", "1000"}).status, 0);
  const RunResult r = run_tul({in, "-n", "stat", "-freq"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 12000 samples: two whole blocks of 4096 and a last one filled with zeros.
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_GT(lines.size(), 3 * 2048u);
  EXPECT_EQ(lines[0].rfind("0.000000  ", 0), 0u);
  EXPECT_EQ(lines[2047].rfind("3998.046875  ", 0), 0u);
  EXPECT_EQ(lines[2 * 2048].rfind("0.000000  ", 0), 0u);
  EXPECT_EQ(lines[3 * 2048 - 1].rfind("3998.046875  ", 0), 0u);
  EXPECT_EQ(lines[3 * 2048], "Samples read:             12000");
}

// The width and height in a PNG file's header.
bool png_size(const std::string &data, uint32_t *width, uint32_t *height) {
  if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      data.compare(12, 4, "IHDR") != 0)
    return false;
  auto be32 = [&](size_t i) {
    return (uint32_t)(unsigned char)data[i] << 24 | (uint32_t)(unsigned char)data[i + 1] << 16 |
           (uint32_t)(unsigned char)data[i + 2] << 8 | (uint32_t)(unsigned char)data[i + 3];
  };
  *width = be32(16);
  *height = be32(20);
  return true;
}

TEST(SpectrogramCli, ImageOfAFile) {
  TempDir dir;
  const std::string in = dir.file("sweep.wav"), png = dir.file("sweep.png");
  ASSERT_EQ(run_tul({"-n", "-r", "44100", "-c", "2", in, "synth", "10", "sine", "20/20000"}).status,
            0);
  const RunResult r = run_tul({in, "-n", "spectrogram", "-o", png, "-t", "Sweep"});
  ASSERT_EQ(r.status, 0) << r.err;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(png_size(read_file(png), &w, &h));
  EXPECT_EQ(w, 944u);
  EXPECT_EQ(h, 2u * 258 + 97);
}

// A run of two inputs one after the other builds its chain again for the second: the new
// spectrogram takes standard output over from the old one.
TEST(SpectrogramCli, EachInputOfASequenceOnStandardOutput) {
  TempDir dir;
  const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
  ASSERT_EQ(run_tul({"-n", "-r", "8000", "-c", "1", a, "synth", "1", "sine", "440"}).status, 0);
  ASSERT_EQ(run_tul({"-n", "-r", "16000", "-c", "2", b, "synth", "1", "sine", "440"}).status, 0);
  const RunResult r =
      run_tul({"--combine", "sequence", a, b, "-n", "spectrogram", "-o", "-", "-r"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t second = r.out.find("\x89PNG", 1);
  ASSERT_NE(second, std::string::npos) << r.err;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(png_size(r.out, &w, &h));
  EXPECT_EQ(h, 513u);  // mono
  ASSERT_TRUE(png_size(r.out.substr(second), &w, &h));
  EXPECT_EQ(h, 2u * 258 - 1);  // stereo
}

TEST(SpectrogramCli, StandardOutputTakenByTheAudio) {
  TempDir dir;
  const std::string a = dir.file("a.wav");
  ASSERT_EQ(run_tul({"-n", "-r", "8000", "-c", "1", a, "synth", "0.1", "sine", "440"}).status, 0);
  const RunResult r = run_tul({a, "-t", "wav", "-", "spectrogram", "-o", "-"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "already in use")) << r.err;
}

}  // namespace
