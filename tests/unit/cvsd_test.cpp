// The CVSD codec against a tone (frequency and level kept), and the `cvsd`, `cvu` and `dvms`
// handlers: bit order, round trips, the DVMS header and its check word.
#define TUL_MODULE "cvsd_test"
#include "tul_i.h"

#include "cli.h"
#include "cvsd.h"
#include "messages.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// tone and amplitude_at both turn sample indices into time with this rate, so their frequencies
// hold only for streams at 16000 Hz.
constexpr double kRate = 16000;

std::vector<tul_sample_t> tone(size_t n, double freq, double amplitude) {
  std::vector<tul_sample_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = (tul_sample_t)std::lround(amplitude * 2147483647.0 * std::sin(2 * M_PI * freq * (double)i / kRate));
  return v;
}

// Amplitude (full scale 1) of the component at `freq`, over samples [from, end).
double amplitude_at(const std::vector<tul_sample_t> &v, size_t from, double freq) {
  // Correlates the signal with a cosine and a sine, so the phase the codec adds doesn't matter.
  // The mean product with a matching sinusoid is half its amplitude, hence the factor 2. The
  // result is exact over whole periods: 1000 Hz from sample 1600 to 16000 is 900 of them.
  double re = 0, im = 0;
  for (size_t i = from; i < v.size(); i++) {
    const double x = v[i] / 2147483648.0, w = 2 * M_PI * freq * (double)i / kRate;
    re += x * std::cos(w);
    im += x * std::sin(w);
  }
  return 2 * std::hypot(re, im) / (double)(v.size() - from);
}

// The strongest frequency between 900 and 1100 Hz, to 1 Hz.
double peak_frequency(const std::vector<tul_sample_t> &v, size_t from) {
  // Stays 0 if no frequency has any amplitude, which then fails the caller's comparison with 1000.
  double best = 0, best_f = 0;
  for (double f = 900; f <= 1100; f += 1) {
    const double a = amplitude_at(v, from, f);
    if (a > best) best = a, best_f = f;
  }
  return best_f;
}

// Writes the samples and reads them back through the handler that the path's extension selects,
// since no file type is passed. An open that fails is reported and ends the trip early, before the
// null handle is used.
tultest::ReadBack round_trip(const std::string &path, const std::vector<tul_sample_t> &in) {
  tul_signalinfo_t sig{kRate, 1, 16, 0, nullptr};
  tul_format_t *w = tul_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(w, nullptr);
  if (!w) return {};
  EXPECT_EQ(w->encoding.encoding, TUL_ENCODING_CVSD);
  EXPECT_EQ(w->encoding.bits_per_sample, 1u);
  EXPECT_EQ(tul_write(w, in.data(), in.size()), in.size());
  EXPECT_EQ(tul_close(w), TUL_SUCCESS);
  // Only the rate is given to the reader; channels, precision and length are left at 0, so the
  // values copied below are what the handler reports.
  tul_signalinfo_t rsig{kRate, 0, 0, 0, nullptr};
  tul_format_t *r = tul_open_read(path.c_str(), &rsig, nullptr, nullptr);
  EXPECT_NE(r, nullptr);
  tultest::ReadBack back;
  if (!r) return back;
  back.rate = r->signal.rate;
  back.channels = r->signal.channels;
  back.length = r->signal.length;
  // The 64 spare samples let a reader that delivers too much show up as a wrong size. The second
  // resize cuts the buffer to the count actually read.
  back.samples.resize(in.size() + 64);
  back.samples.resize(tul_read(r, back.samples.data(), back.samples.size()));
  back.ok = tul_close(r) == TUL_SUCCESS;
  return back;
}

TEST(Cvsd, ToneKeepsFrequencyAndLevelThroughEveryHandler) {
  tultest::TempDir dir;
  // One second of tone. At one bit per sample, 16000 samples fill exactly 2000 bytes, so no
  // padding bits lengthen what is read back.
  const std::vector<tul_sample_t> in = tone(16000, 1000, 0.5);
  for (const char *type : {"cvsd", "cvu", "dvms"}) {
    const tultest::ReadBack back = round_trip(dir.file(std::string("t.") + type), in);
    ASSERT_TRUE(back.ok) << type;
    EXPECT_EQ(back.rate, kRate) << type;
    EXPECT_EQ(back.channels, 1u) << type;
    ASSERT_EQ(back.samples.size(), in.size()) << type;
    EXPECT_EQ(back.length, in.size()) << type;
    // After the first tenth of a second (the step settling).
    const double db = 20 * std::log10(amplitude_at(back.samples, 1600, 1000) / 0.5);
    // 3 dB either way allows an amplitude between about 0.35 and 0.71 for the tone of 0.5.
    EXPECT_LT(std::fabs(db), 3) << type;
    EXPECT_NEAR(peak_frequency(back.samples, 1600), 1000, 2) << type;
  }
}

TEST(Cvsd, CodecTracksRatesAndStaysQuietOnSilence) {
  for (double rate : {8000.0, 32000.0, 64000.0}) {
    // Encoder and decoder keep separate states and are linked only by the bit passed from one to
    // the other, as they would be across a file.
    tli_cvsd_t enc, dec;
    tli_cvsd_init(&enc, rate, false);
    tli_cvsd_init(&dec, rate, false);
    double err = 0, sig = 0;
    const size_t n = (size_t)rate;
    for (size_t i = 0; i < n; i++) {
      const double x = 0.5 * std::sin(2 * M_PI * 300 * (double)i / rate);
      const double y = tli_cvsd_decode(&dec, tli_cvsd_encode(&enc, x));
      // Error and signal power are both summed after the first tenth of a second, so the start-up
      // of the codec doesn't count.
      if (i >= n / 10) err += (x - y) * (x - y), sig += x * x;
    }
    // 5 dB means the signal's power is more than about 3.2 times that of the error.
    EXPECT_GT(10 * std::log10(sig / err), 5) << rate;
  }
  tli_cvsd_t enc, dec;
  tli_cvsd_init(&enc, kRate, true);
  tli_cvsd_init(&dec, kRate, true);
  // Unlike the tone above, silence is checked from the very first sample, with no time to settle.
  double peak = 0;
  for (int i = 0; i < 16000; i++) peak = std::max(peak, std::fabs(tli_cvsd_decode(&dec, tli_cvsd_encode(&enc, 0))));
  EXPECT_LT(peak, 0.01);
}

TEST(Cvsd, FirstSampleIsTheLowBitAndTheLastByteIsCompleted) {
  tultest::TempDir dir;
  const std::string path = dir.file("b.cvsd");
  // One sample at the top, then eight at the bottom: the first byte gets a 1 in its low bit and
  // seven zeros above it, 0x01. The ninth sample opens a second byte.
  std::vector<tul_sample_t> in(9, TUL_SAMPLE_MIN);
  in[0] = TUL_SAMPLE_MAX;
  tul_signalinfo_t sig{kRate, 1, 16, 0, nullptr};
  tul_format_t *w = tul_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(tul_write(w, in.data(), in.size()), in.size());
  EXPECT_EQ(tul_close(w), TUL_SUCCESS);
  const std::string bytes = tultest::read_file(path);
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ((uint8_t)bytes[0], 0x01);
  EXPECT_EQ(bytes[1] & 1, 0);  // the ninth sample, then silence fills the byte
}

// A DVMS header with the check word computed here.
std::string dvms_header(uint32_t data_bytes, unsigned rate) {
  // Bytes not set below stay zero. The numbers are stored low byte first: a rate of 32000, 0x7d00,
  // becomes 0x00, 0x7d.
  std::string h(120, '\0');
  memcpy(h.data(), "msg.vms", 7);
  h[26] = (char)(data_bytes & 0xff), h[27] = (char)(data_bytes >> 8 & 0xff);
  h[28] = (char)(data_bytes >> 16 & 0xff), h[29] = (char)(data_bytes >> 24);
  h[30] = (char)(rate & 0xff), h[31] = (char)(rate >> 8);
  // The check word is the sum of the first 118 bytes, so it has to be computed after all the
  // fields are in place. The cast keeps bytes above 0x7f from being added as negative values where
  // char is signed.
  unsigned sum = 0;
  for (size_t i = 0; i < 118; i++) sum += (uint8_t)h[i];
  h[118] = (char)(sum & 0xff), h[119] = (char)(sum >> 8 & 0xff);
  return h;
}

TEST(Dvms, HandBuiltFileReadsAndBadHeadersFail) {
  tultest::TempDir dir;
  const std::string path = dir.file("f.dvms");
  // All ones: the estimate climbs at every bit.
  tultest::write_file(path, dvms_header(4, 32000) + std::string(4, '\xff'));
  tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->signal.rate, 32000);
  EXPECT_EQ(r->signal.length, 32u);
  // Asks for 40 samples although the four data bytes hold only 32, so the read must stop at the
  // end of the data.
  std::vector<tul_sample_t> got(40);
  ASSERT_EQ(tul_read(r, got.data(), got.size()), 32u);
  EXPECT_GT(got[31], got[8]);
  EXPECT_GT(got[8], 0);
  EXPECT_EQ(tul_close(r), TUL_SUCCESS);

  tultest::MessageCapture cap;
  std::string bad = dvms_header(4, 32000);
  // Flips the lowest bit of the stored sum, leaving it off by one while everything else stays
  // valid.
  bad[118] ^= 1;
  tultest::write_file(path, bad + std::string(4, '\0'));
  EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "dvms"), nullptr);
  // The check word is right here, so the zero rate is the only reason to refuse the header.
  tultest::write_file(path, dvms_header(4, 0) + std::string(4, '\0'));
  EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "dvms"), nullptr);
  // Shorter than the 120 bytes of a header.
  tultest::write_file(path, std::string(50, '\0'));
  EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "dvms"), nullptr);
}

TEST(Dvms, EmptyOutputHasAValidHeaderAndWholeLengths) {
  tultest::TempDir dir;
  const std::string path = dir.file("e.dvms");
  // No samples leave just the 120 header bytes; 13 samples need (13 + 7) / 8 = 2 data bytes.
  for (size_t n : {0, 13}) {
    tul_signalinfo_t sig{kRate, 1, 16, 0, nullptr};
    tul_format_t *w = tul_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    std::vector<tul_sample_t> in(n, 0);
    EXPECT_EQ(tul_write(w, in.data(), n), n);
    EXPECT_EQ(tul_close(w), TUL_SUCCESS);
    const std::string bytes = tultest::read_file(path);
    const size_t data = (n + 7) / 8;
    ASSERT_EQ(bytes.size(), 120 + data);
    std::string expect = dvms_header((uint32_t)data, 16000);
    // Compares just the data length and the rate, because the writer fills other fields
    // differently, such as the file name at the start. For the same reason the sum is taken below
    // over the bytes actually written.
    EXPECT_EQ(bytes.substr(26, 6), expect.substr(26, 6));
    unsigned sum = 0;
    for (size_t i = 0; i < 118; i++) sum += (uint8_t)bytes[i];
    EXPECT_EQ((uint8_t)bytes[118] | (uint8_t)bytes[119] << 8, sum & 0xffff);
    EXPECT_EQ(bytes.substr(0, 6), "e.dvms");
  }
  tultest::MessageCapture cap;
  // The header holds the rate as a whole number, so a fractional one has to be refused when the
  // file is opened.
  tul_signalinfo_t sig{11025.5, 1, 16, 0, nullptr};
  EXPECT_EQ(tul_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
