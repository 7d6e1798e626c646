// DSF and DSDIFF files through the executable: bit-exact conversions DSF -> DSDIFF -> DSF,
// trim landing on the exact instant (sought on files, read and discarded on pipes, across a
// DSF block boundary), PCM written to DSD through the chain's modulator and measured with
// numpy from the file's own bits, dop words read back by libsndfile, and the refusals.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "dsd_bytes.h"

using namespace tultest;

namespace {

class DsdCli : public ::testing::Test {
 protected:
  std::string put(const std::string &name, const std::string &bytes) {
    const std::string path = dir.file(name);
    write_file(path, bytes);
    return path;
  }
  TempDir dir;
};

TEST_F(DsdCli, DsfToDsdiffToDsfIsBitExact) {
  const Bits bits = pattern_bits(2, 3 * 32768 + 808, 11);  // three whole blocks and a part
  const std::string in = put("in.dsf", dsf_bytes(bits));
  ASSERT_EQ(run_tul({in, dir.file("mid.dff")}).status, 0);
  EXPECT_EQ(dff_bits(read_file(dir.file("mid.dff")), 2), bits);
  const RunResult r = run_tul({dir.file("mid.dff"), dir.file("out.dsf")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(dir.file("out.dsf")), dsf_bytes(bits)));

  // Instants that do not fill DSDIFF's last group come back followed by the idle pattern.
  const Bits odd = pattern_bits(1, 1003, 2);
  ASSERT_EQ(run_tul({put("odd.dsf", dsf_bytes(odd)), dir.file("odd.dff")}).status, 0);
  ASSERT_EQ(run_tul({dir.file("odd.dff"), dir.file("odd2.dsf")}).status, 0);
  Bits padded = odd;
  for (uint8_t b : {0, 1, 0, 0, 1}) padded[0].push_back(b);  // the low five bits of 0x69
  EXPECT_EQ(dsf_bits(read_file(dir.file("odd2.dsf"))), padded);
}

TEST_F(DsdCli, TrimLandsOnTheInstant) {
  const Bits bits = pattern_bits(2, 3 * 32768, 4);
  const std::string dsf = put("in.dsf", dsf_bytes(bits));
  const std::string dff = put("in.dff", dff_bytes(bits));
  const std::string stdin_bytes = read_file(dsf);
  struct Case {
    std::string in;            // the input, or "-" for the DSF bytes on a pipe
    uint64_t from, count;
    bool dsf_out;
  };
  const Case cases[] = {
      {dsf, 32760, 100, true},  // across the first block boundary, sought
      {"-", 32760, 100, true},  // the same, read and discarded
      {dsf, 12345, 20000, true},
      {dsf, 65537, 7, true},
      {dff, 13, 48, false},
      {dff, 40001, 8000, false},
      {dff, 7, 16, true},
  };
  for (const Case &c : cases) {
    const std::string out = dir.file(c.dsf_out ? "out.dsf" : "out.dff");
    std::vector<std::string> args = {"-V4"};
    if (c.in == "-") args.insert(args.end(), {"-t", "dsf"});
    args.insert(args.end(), {c.in, out, "trim", std::to_string(c.from) + "s",
                             std::to_string(c.count) + "s"});
    const RunResult r = run_tul(args, c.in == "-" ? stdin_bytes : "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contains(r.err, "optimize_trim successful"), c.in != "-") << c.in;
    const std::string f = read_file(out);
    EXPECT_EQ(c.dsf_out ? dsf_bits(f) : dff_bits(f, 2), slice_bits(bits, c.from, c.from + c.count))
        << c.in << " from " << c.from;
  }
}

// The python interpreter that has numpy, or "" when there is none.
std::string numpy_python() {
  for (const char *py : {"/usr/bin/python3", "python3"})
    if (run_program({py, "-c", "import numpy"}).status == 0) return py;
  return "";
}

// Parses a DSF or DSDIFF file into bits with numpy, takes them as +-1, low-passes them at
// 20 kHz and prints per channel the frequency of the strongest tone and its amplitude (a least
// squares fit at that frequency over the middle of the file).
const char *const kMeasure = R"(
import sys
import numpy as np
path, kind = sys.argv[1], sys.argv[2]
raw = np.fromfile(path, dtype=np.uint8)
if kind == 'dsf':
    le = lambda at, n: int.from_bytes(raw[at:at + n].tobytes(), 'little')
    ch, rate, n, bs = le(52, 4), le(56, 4), le(64, 8), le(72, 4)
    audio = raw[92:92 + le(84, 8) - 12]
    blocks = audio.reshape(-1, ch, bs)                      # group, channel, byte
    per_channel = blocks.transpose(1, 0, 2).reshape(ch, -1)
    bits = np.unpackbits(per_channel, axis=1, bitorder='little')[:, :n]
else:
    be = lambda at, n: int.from_bytes(raw[at:at + n].tobytes(), 'big')
    at = 16
    while raw[at:at + 4].tobytes() != b'DSD ':
        size = be(at + 4, 8)
        if raw[at:at + 4].tobytes() == b'PROP':
            sub = at + 16
            while sub < at + 12 + size:
                sid, ssize = raw[sub:sub + 4].tobytes(), be(sub + 4, 8)
                if sid == b'FS  ': rate = be(sub + 12, 4)
                if sid == b'CHNL': ch = be(sub + 12, 2)
                sub += 12 + ssize + (ssize & 1)
        at += 12 + size + (size & 1)
    size = be(at + 4, 8)
    groups = raw[at + 12:at + 12 + size].reshape(-1, ch).T
    bits = np.unpackbits(groups, axis=1, bitorder='big')
x = 2.0 * bits - 1.0
spectrum = np.fft.rfft(x, axis=1)
freqs = np.fft.rfftfreq(x.shape[1], 1.0 / rate)
spectrum[:, freqs > 20000] = 0
y = np.fft.irfft(spectrum, x.shape[1], axis=1)
m = x.shape[1]
t = np.arange(m) / rate
keep = slice(m // 4, 3 * m // 4)
print(rate, ch)
for c in range(ch):
    w = np.hanning(m)
    mag = np.abs(np.fft.rfft(y[c] * w))
    k = int(np.argmax(mag[1:])) + 1
    a, b, g = np.log(mag[k - 1:k + 2])
    f = (k + 0.5 * (a - g) / (a - 2 * b + g)) * rate / m
    basis = np.stack([np.sin(2 * np.pi * f * t[keep]), np.cos(2 * np.pi * f * t[keep])], axis=1)
    coef = np.linalg.lstsq(basis, y[c, keep], rcond=None)[0]
    print(f, np.hypot(coef[0], coef[1]))
)";

TEST_F(DsdCli, PcmToneWrittenThroughTheModulatorKeepsLevelAndFrequency) {
  const std::string py = numpy_python();
  if (py.empty()) GTEST_SKIP() << "python3 with numpy is not installed (python3-numpy)";
  // Stereo 44.1 kHz: 1 kHz at half scale on the left, 3 kHz at a quarter on the right.
  Audio tone;
  tone.rate = 44100;
  tone.channels = 2;
  const double amp[2] = {0.5, 0.25}, freq[2] = {1000, 3000};
  for (int k = 0; k < 44100 / 5; ++k)
    for (int c = 0; c < 2; ++c)
      tone.samples.push_back(
          (int32_t)std::lround(amp[c] * 2147483647.0 * std::sin(2 * M_PI * freq[c] * k / 44100)));
  const std::string wav = dir.file("tone.wav");
  ASSERT_TRUE(write_with_sndfile(wav, tone, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
  // `tul in.flac out.dsf' where the flac handler is built.
  std::string flac = wav;
#if TUL_HAVE_FLAC
  flac = dir.file("tone.flac");
  ASSERT_TRUE(write_with_sndfile(flac, tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
#endif
  write_file(dir.file("measure.py"), kMeasure);

  for (const char *kind : {"dsf", "dff"}) {
    const std::string out = dir.file(std::string("tone.") + kind);
    const RunResult r = run_tul({"-V3", kind == std::string("dsf") ? flac : wav, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The chain raises the rate to the modulator's and modulates with one-bit dither.
    EXPECT_EQ(chain_names(r.err), (std::vector<std::string>{"input", "rate", "dither", "output"})) << r.err;
    const RunResult m = run_program({py, dir.file("measure.py"), out, kind});
    ASSERT_EQ(m.status, 0) << m.err;
    std::istringstream s(m.out);
    double rate = 0, channels = 0;
    s >> rate >> channels;
    EXPECT_EQ(rate, 2822400) << kind;
    ASSERT_EQ(channels, 2) << kind;
    for (int c = 0; c < 2; ++c) {
      double f = 0, a = 0;
      s >> f >> a;
      EXPECT_NEAR(f, freq[c], 0.1) << kind << " channel " << c;
      // The modulator takes full scale to half its modulation depth.
      EXPECT_NEAR(20 * std::log10(a / (amp[c] / 2)), 0, 0.02) << kind << " channel " << c << ": " << a;
    }
  }
}

TEST_F(DsdCli, DopWordsCarryTheBitsAndRefuseWhatWouldAlterThem) {
  const Bits bits = pattern_bits(2, 16 * 1000 + 5, 9);
  const std::string in = put("in.dsf", dsf_bytes(bits));
  const std::string wav = dir.file("dop.wav");
  RunResult r = run_tul({in, "-r", "176400", "-b", "24", wav, "dop"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio a = read_audio(wav);
  EXPECT_EQ(a.rate, 176400);
  ASSERT_EQ(a.samples.size(), 2u * 1001);
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const uint32_t w = (uint32_t)a.samples[i];
    const size_t frame = i / 2, c = i % 2;
    ASSERT_EQ(w >> 24, frame % 2 ? 0xFAu : 0x05u) << i;
    for (unsigned k = 0; k < 16; ++k) {
      const size_t t = frame * 16 + k;
      const unsigned want = t < bits[c].size() ? bits[c][t] : (0x696900u >> (23 - k)) & 1;
      ASSERT_EQ((w >> (23 - k)) & 1, want) << "frame " << frame << " channel " << c << " bit " << k;
    }
  }

  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  const Case cases[] = {
      {{in, "-r", "176400", wav, "dop"}, "`dither' cannot follow `dop'"},
      {{in, "-r", "176400", "-b", "24", wav, "dop", "vol", "0.5"}, "`vol' cannot follow `dop'"},
      {{in, "-r", "176400", "-b", "24", "-c", "1", wav, "dop"}, "`channels' cannot follow `dop'"},
      {{in, "-r", "176400", "-b", "24", wav, "dop", "rate", "88200"}, "`rate' cannot follow `dop'"},
      {{in, "-b", "24", wav, "dop"}, "incorrect output rate, should be 176.4k"},
  };
  for (const Case &c : cases) {
    std::remove(wav.c_str());
    r = run_tul(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, c.failure)) << r.err;
    EXPECT_FALSE(file_exists(wav)) << c.failure;
  }
}

TEST_F(DsdCli, PipesCannotTakeTheFinalHeader) {
  const std::string in = put("in.dsf", dsf_bytes(pattern_bits(1, 800)));
  for (const char *type : {"dsf", "dff"}) {
    const RunResult r = run_tul({in, "-t", type, "-"});
    EXPECT_NE(r.status, 0) << type;
    EXPECT_TRUE(contains(r.err, "error rewinding output to update header")) << r.err;
  }
}

}  // namespace
