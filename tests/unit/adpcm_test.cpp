// ADPCM codecs: IMA and Microsoft blocks decoded against steps worked out by hand, encoder
// round trips and searches, block geometry, crafted blocks, the nibble-stream codec and the
// headerless `vox` and `ima` types.
#define TUL_MODULE "adpcm_test"
#include "tul_i.h"

#include "adpcm.h"
#include "cli.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// A test signal: a sine sweep with a different phase per channel, at 16 bits.
std::vector<int16_t> signal16(size_t frames, unsigned channels, double amplitude = 20000) {
  std::vector<int16_t> v(frames * channels);
  for (size_t i = 0; i < frames; i++)
    for (unsigned c = 0; c < channels; c++) {
      double t = (double)i / 8000;
      v[i * channels + c] = (int16_t)std::lround(amplitude * std::sin(2 * M_PI * (300 + 200 * t) * t + c));
    }
  return v;
}

double rms_error(const int16_t *a, const int16_t *b, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; i++) e += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
  return std::sqrt(e / (double)n);
}

// Signal-to-noise ratio in dB of a decoded sine of the given amplitude.
double snr_db(double amplitude, double rms) { return 20 * std::log10(amplitude / std::sqrt(2.0) / rms); }

// ---------------------------------------------------------------------------
// IMA blocks

TEST(ImaBlock, DecodesHandComputedSteps) {
  // Mono block: predictor 0, index 0; codes 7, 3, 0xC in stream order, first code in the
  // low nibble.
  unsigned char block[8] = {0x00, 0x00, 0, 0, 0x37, 0x0C, 0, 0};
  int16_t out[5];
  tli_ima_init_table();
  tli_ima_block_expand_i(1, block, out, 5);
  EXPECT_EQ(out[0], 0);
  // step 7: 7/8 + 7 + 7/2 + 7/4 = 0 + 7 + 3 + 1; index 0 -> 8
  EXPECT_EQ(out[1], 11);
  // step 16 (index 8), code 3: 2 + 8 + 4 = 14; index -> 7
  EXPECT_EQ(out[2], 25);
  // step 14 (index 7), code 0xC: minus (1 + 14) = 15; index -> 9
  EXPECT_EQ(out[3], 10);
  // step 17 (index 9), code 0: minus nothing, plus 17/8 = 2
  EXPECT_EQ(out[4], 12);
}

TEST(ImaBlock, StereoGroupsAndClamp) {
  // Two channels: ch0 starts at 32767 and climbs (clamped), ch1 at -32768 and falls.
  std::vector<unsigned char> block(tli_ima_bytes_per_block(2, 9), 0);
  ASSERT_EQ(block.size(), 16u);
  block[0] = 0xff, block[1] = 0x7f, block[2] = 88;
  block[4] = 0x00, block[5] = 0x80, block[6] = 88;
  for (int i = 8; i < 12; i++) block[i] = 0x77;   // ch0: eight codes +7
  for (int i = 12; i < 16; i++) block[i] = 0xff;  // ch1: eight codes -7
  int16_t out[18];
  tli_ima_block_expand_i(2, block.data(), out, 9);
  for (int f = 0; f < 9; f++) {
    EXPECT_EQ(out[2 * f], 32767) << f;
    EXPECT_EQ(out[2 * f + 1], -32768) << f;
  }
  int16_t a[9], b[9];
  int16_t *outs[2] = {a, b};
  tli_ima_block_expand_m(2, block.data(), outs, 9);
  for (int f = 0; f < 9; f++) EXPECT_TRUE(a[f] == out[2 * f] && b[f] == out[2 * f + 1]);
}

TEST(ImaBlock, OutOfRangeInitialStateWarnsAndUsesZero) {
  unsigned char block[8] = {0, 0, 90, 0, 0x07, 0, 0, 0};
  int16_t out[2];
  tultest::MessageCapture cap;
  tli_ima_block_expand_i(1, block, out, 2);
  EXPECT_EQ(out[1], 11);
  ASSERT_EQ(cap.count(2, "IMA_ADPCM block ch0 initial-state (90) out of range"), 1u);
  EXPECT_EQ(cap[0].module, "ima_rw");
}

TEST(ImaBlock, RoundTripCarriesStateAndStartsEachChannelWithItsFirstSample) {
  const unsigned channels = 2;
  const size_t n = 505;  // 256 bytes per channel
  const size_t blocks = 6;
  std::vector<int16_t> in = signal16(n * blocks, channels);
  std::vector<unsigned char> block(tli_ima_bytes_per_block(channels, n));
  ASSERT_EQ(block.size(), 512u);
  std::vector<int16_t> out(n * channels);
  int states[2] = {0, 0};
  double worst = 0;
  for (size_t b = 0; b < blocks; b++) {
    const int16_t *ip = in.data() + b * n * channels;
    tli_ima_block_mash_i(channels, ip, n, states, block.data(), 9);
    for (unsigned c = 0; c < channels; c++) {
      EXPECT_EQ((int16_t)(block[4 * c] | block[4 * c + 1] << 8), ip[c]);
      EXPECT_EQ(block[4 * c + 3], 0);
      EXPECT_LE(block[4 * c + 2], 88);
    }
    tli_ima_block_expand_i(channels, block.data(), out.data(), n);
    EXPECT_EQ(out[0], ip[0]);
    EXPECT_EQ(out[1], ip[1]);
    worst = std::max(worst, rms_error(ip, out.data(), n * channels));
  }
  EXPECT_GT(snr_db(20000, worst), 25);
  EXPECT_GT(states[0] + states[1], 0);
}

TEST(ImaBlock, SearchFindsABetterStartThanTheCarriedState) {
  // A loud block coded from index 0 needs many codes to catch up; the search starts higher.
  const size_t n = 505;
  std::vector<int16_t> in = signal16(n, 1, 30000);
  std::vector<unsigned char> block(tli_ima_bytes_per_block(1, n));
  std::vector<int16_t> out(n);
  int plain = 0, searched = 0;
  tli_ima_block_mash_i(1, in.data(), n, &plain, block.data(), 0);
  EXPECT_EQ(block[2], 0);
  tli_ima_block_expand_i(1, block.data(), out.data(), n);
  double e0 = rms_error(in.data(), out.data(), n);
  tli_ima_block_mash_i(1, in.data(), n, &searched, block.data(), 9);
  EXPECT_GT(block[2], 0);
  tli_ima_block_expand_i(1, block.data(), out.data(), n);
  EXPECT_LE(rms_error(in.data(), out.data(), n), e0);
}

TEST(ImaBlock, Geometry) {
  EXPECT_EQ(tli_ima_bytes_per_block(1, 505), 256u);
  EXPECT_EQ(tli_ima_bytes_per_block(2, 505), 512u);
  EXPECT_EQ(tli_ima_bytes_per_block(2, 1017), 1024u);
  EXPECT_EQ(tli_ima_samples_in(256, 1, 256, 0), 505u);
  EXPECT_EQ(tli_ima_samples_in(512, 2, 512, 0), 505u);
  // Three whole blocks and a remainder of 100 bytes: 24 groups of codes past the header.
  EXPECT_EQ(tli_ima_samples_in(3 * 256 + 100, 1, 256, 505), 3 * 505 + 24 * 8 + 1u);
  EXPECT_EQ(tli_ima_samples_in(3 * 256 + 3, 1, 256, 505), 3 * 505u);
  EXPECT_EQ(tli_ima_samples_in(7, 2, 512, 0), 0u);
  EXPECT_EQ(tli_ima_samples_in(1000, 0, 512, 505), 0u);
  EXPECT_EQ(tli_ima_samples_in(1000, 1, 0, 505), 0u);
  // 64-bit sizes do not wrap.
  EXPECT_EQ(tli_ima_samples_in(256ull << 32, 1, 256, 505), 505ull << 32);
}

// ---------------------------------------------------------------------------
// Microsoft blocks

TEST(MsBlock, DecodesHandComputedSteps) {
  // Mono, pair 0 (256, 0), delta 16, sample 1 = 100 (second frame), sample 2 = 50 (first).
  unsigned char block[9] = {0, 16, 0, 100, 0, 50, 0, 0x29, 0x70};
  int16_t out[6];
  EXPECT_EQ(tli_ms_adpcm_block_expand_i(1, 7, tli_ms_adpcm_i_coefs, block, out, 6), nullptr);
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[1], 100);
  EXPECT_EQ(out[2], 100 + 2 * 16);   // code 2; delta 16 * 230 >> 8 = 14, kept at 16
  EXPECT_EQ(out[3], 132 - 7 * 16);   // code 9 = -7; delta 16 * 614 >> 8 = 38
  EXPECT_EQ(out[4], 20 + 7 * 38);    // code 7; delta 38 * 614 >> 8 = 91
  EXPECT_EQ(out[5], 286);            // code 0
}

TEST(MsBlock, PredictorShiftsArithmetically) {
  // Pair 3 (192, 64): sample 1 = -1, sample 2 = 0 predicts (-192) >> 8 = -1 (not 0).
  unsigned char block[8] = {3, 16, 0, 0xff, 0xff, 0, 0, 0x00};
  int16_t out[3];
  tli_ms_adpcm_block_expand_i(1, 7, tli_ms_adpcm_i_coefs, block, out, 3);
  EXPECT_EQ(out[2], -1);
}

TEST(MsBlock, UndeclaredPredictorUsesPairZeroWithAWarning) {
  unsigned char block[8] = {9, 16, 0, 100, 0, 50, 0, 0x10};
  int16_t out[3];
  const char *w = tli_ms_adpcm_block_expand_i(1, 7, tli_ms_adpcm_i_coefs, block, out, 3);
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w, "MSADPCM bpred >= nCoef, arbitrarily using 0");
  EXPECT_EQ(out[2], 100 + 16);
}

TEST(MsBlock, CraftedBlocksStayInRange) {
  // Extreme coefficients and a delta that only grows: the decoder predicts in 64 bits and
  // bounds the delta, so nothing overflows (checked by the sanitizer build) and the output
  // saturates.
  const size_t n = 2000;
  std::vector<unsigned char> block(tli_ms_adpcm_bytes_per_block(1, n), 0x77);
  block[0] = 0;
  block[1] = 0xff, block[2] = 0x7f;  // delta 32767
  block[3] = 0xff, block[4] = 0x7f;
  block[5] = 0x00, block[6] = 0x80;
  int16_t coefs[14] = {32767, 32767, 32767, 32767, 32767, 32767, 32767,
                       32767, 32767, 32767, 32767, 32767, 32767, 32767};
  std::vector<int16_t> out(n);
  tli_ms_adpcm_block_expand_i(1, 7, coefs, block.data(), out.data(), n);
  EXPECT_EQ(out[n - 1], 32767);
  // A negative delta in the header is raised to the minimum.
  block.assign(block.size(), 0x11);
  block[0] = 0, block[1] = 0x00, block[2] = 0x80;
  block[3] = 0, block[4] = 0, block[5] = 0, block[6] = 0;
  tli_ms_adpcm_block_expand_i(1, 7, tli_ms_adpcm_i_coefs, block.data(), out.data(), 4);
  EXPECT_EQ(out[2], 16);
}

TEST(MsBlock, RoundTripWithTheStandardPairs) {
  const unsigned channels = 2;
  const size_t block_align = 2048;  // 44.1 kHz stereo
  const size_t n = tli_ms_adpcm_samples_in(block_align, channels, block_align, 0);
  ASSERT_EQ(n, 2036u);
  ASSERT_EQ(tli_ms_adpcm_bytes_per_block(channels, n), block_align);
  const size_t blocks = 3;
  std::vector<int16_t> in = signal16(n * blocks, channels);
  std::vector<unsigned char> block(block_align);
  std::vector<int16_t> out(n * channels);
  int states[2] = {0, 0};
  for (size_t b = 0; b < blocks; b++) {
    const int16_t *ip = in.data() + b * n * channels;
    tli_ms_adpcm_block_mash_i(channels, ip, n, states, block.data(), block_align);
    for (unsigned c = 0; c < channels; c++) {
      EXPECT_LT(block[c], 7);
      EXPECT_GE((int16_t)(block[2 + 2 * c] | block[3 + 2 * c] << 8), 16);
    }
    EXPECT_EQ(tli_ms_adpcm_block_expand_i(channels, 7, tli_ms_adpcm_i_coefs, block.data(),
                                          out.data(), n),
              nullptr);
    for (unsigned i = 0; i < 2 * channels; i++) EXPECT_EQ(out[i], ip[i]);
    EXPECT_GT(snr_db(20000, rms_error(ip, out.data(), n * channels)), 30);
    EXPECT_GE(states[0], 16);
  }
}

TEST(MsBlock, Geometry) {
  EXPECT_EQ(tli_ms_adpcm_bytes_per_block(1, 2), 7u);
  EXPECT_EQ(tli_ms_adpcm_bytes_per_block(1, 500), 7u + 249);
  EXPECT_EQ(tli_ms_adpcm_bytes_per_block(2, 1012), 14u + 1010);
  EXPECT_EQ(tli_ms_adpcm_samples_in(256, 1, 256, 0), 500u);
  EXPECT_EQ(tli_ms_adpcm_samples_in(2 * 256 + 57, 1, 256, 500), 2 * 500 + 102u);
  EXPECT_EQ(tli_ms_adpcm_samples_in(2 * 256 + 6, 1, 256, 500), 1000u);
  EXPECT_EQ(tli_ms_adpcm_samples_in(100, 0, 256, 500), 0u);
  EXPECT_EQ(tli_ms_adpcm_samples_in(100, 1, 0, 500), 0u);
}

// ---------------------------------------------------------------------------
// Nibble streams

TEST(AdpcmStream, OkiDecodesOnATwelveBitGrid) {
  tli_adpcm_t s;
  tli_adpcm_reset(&s, TUL_ENCODING_OKI_ADPCM);
  // code 7 at index 0: (15 * 256) >> 3 = 480, index 0 -> 8
  EXPECT_EQ(tli_adpcm_decode(7, &s), 480);
  EXPECT_EQ(s.step_index, 8);
  // code 0xB at index 8 (step 544): -((7 * 544) >> 3 & ~15) = -464
  EXPECT_EQ(tli_adpcm_decode(0xB, &s), 16);
  EXPECT_EQ(s.step_index, 7);
  // Runs of large codes of one sign reach both limits. Differences stay on the grid; only
  // the top limit (32767) leaves it.
  uint32_t x = 1;
  int limited = 0, prev = 16;
  for (int i = 0; i < 20000; i++) {
    x = x * 1664525 + 1013904223;
    int magnitude = (i % 3 == 0) ? 7 : (int)(x >> 29);
    int code = magnitude | ((i / 500) % 2 ? 8 : 0);
    int v = tli_adpcm_decode(code, &s);
    if (v == 32767) {
      limited++;
    } else if (v != -32768) {
      ASSERT_EQ((v - prev) % 16, 0) << i;
    }
    prev = v;
  }
  EXPECT_GT(limited, 0);
}

TEST(AdpcmStream, ImaSetupAndStateErrors) {
  tli_adpcm_t s;
  tli_adpcm_reset(&s, TUL_ENCODING_IMA_ADPCM);
  EXPECT_EQ(tli_adpcm_decode(7, &s), (15 * 7) >> 3);
  EXPECT_EQ(s.step_index, 8);
  // Far past the top: counted as a state error; just past it (within the grace): not.
  tli_adpcm_init(&s, &tli_adpcm_ima_setup, 32760);
  s.step_index = 88;
  EXPECT_EQ(tli_adpcm_decode(7, &s), 32767);
  EXPECT_EQ(s.errors, 1u);
  // index 20 (step 50, grace 6): code 0 adds 6 and passes the top by 4, code 1 adds 18.
  tli_adpcm_init(&s, &tli_adpcm_ima_setup, 32765);
  s.step_index = 20;
  EXPECT_EQ(tli_adpcm_decode(0, &s), 32767);
  EXPECT_EQ(s.errors, 0u);
  s.last_output = 32765;
  s.step_index = 20;
  EXPECT_EQ(tli_adpcm_decode(1, &s), 32767);
  EXPECT_EQ(s.errors, 1u);
}

TEST(AdpcmStream, EncoderTracksAFreshDecoder) {
  for (tul_encoding_t e : {TUL_ENCODING_OKI_ADPCM, TUL_ENCODING_IMA_ADPCM}) {
    tli_adpcm_t enc, dec;
    tli_adpcm_reset(&enc, e);
    tli_adpcm_reset(&dec, e);
    std::vector<int16_t> in = signal16(4000, 1, 12000);
    double err = 0;
    for (int16_t v : in) {
      int code = tli_adpcm_encode(v, &enc);
      ASSERT_GE(code, 0);
      ASSERT_LT(code, 16);
      int out = tli_adpcm_decode(code, &dec);
      ASSERT_EQ(out, enc.last_output);
      err += ((double)out - v) * ((double)out - v);
    }
    EXPECT_GT(snr_db(12000, std::sqrt(err / (double)in.size())), 18) << e;
  }
}

// ---------------------------------------------------------------------------
// The headerless handlers

std::vector<tul_sample_t> to32(const std::vector<int16_t> &v) {
  std::vector<tul_sample_t> out(v.size());
  for (size_t i = 0; i < v.size(); i++) out[i] = (tul_sample_t)((uint32_t)(uint16_t)v[i] << 16);
  return out;
}

TEST(NibbleHandlers, VoxAndImaWriteReadAndRefuseToSeek) {
  tultest::TempDir dir;
  for (const char *type : {"vox", "ima"}) {
    std::string path = dir.file(std::string("t.") + type);
    std::vector<int16_t> in = signal16(1001, 1, 10000);  // odd: the last byte is half used
    std::vector<tul_sample_t> in32 = to32(in);
    tul_signalinfo_t sig{8000, 1, 16, 0, nullptr};
    tul_format_t *w = tul_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr) << type;
    EXPECT_EQ(w->signal.channels, 1u);
    EXPECT_EQ(w->encoding.bits_per_sample, 4u);
    EXPECT_EQ(tul_write(w, in32.data(), 500), 500u);
    EXPECT_EQ(tul_write(w, in32.data() + 500, 501), 501u);
    EXPECT_EQ(tul_close(w), TUL_SUCCESS);

    std::string bytes = tultest::read_file(path);
    ASSERT_EQ(bytes.size(), 501u) << type;
    EXPECT_EQ(bytes.back() & 0x0f, 0);

    // The codes decode, high nibble first, to what a fresh decoder gives.
    tli_adpcm_t dec;
    tli_adpcm_reset(&dec, strcmp(type, "vox") == 0 ? TUL_ENCODING_OKI_ADPCM : TUL_ENCODING_IMA_ADPCM);
    std::vector<tul_sample_t> expect;
    for (unsigned char b : bytes) {
      expect.push_back((tul_sample_t)((uint32_t)tli_adpcm_decode(b >> 4, &dec) << 16));
      expect.push_back((tul_sample_t)((uint32_t)tli_adpcm_decode(b & 15, &dec) << 16));
    }

    tultest::MessageCapture cap;
    tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(r, nullptr) << type;
    EXPECT_EQ(cap.count(2, "`" + path + "': sample rate not specified; trying 8kHz"), 1u);
    EXPECT_EQ(r->signal.rate, 8000);
    EXPECT_EQ(r->signal.channels, 1u);
    EXPECT_EQ(r->signal.length, 1002u);
    // Odd request sizes make a low nibble wait for the next call.
    std::vector<tul_sample_t> got(1002);
    size_t n = 0;
    for (size_t step : {1, 3, 7, 100, 2000}) n += tul_read(r, got.data() + n, std::min(step, got.size() - n));
    EXPECT_EQ(n, 1002u);
    EXPECT_EQ(got, expect) << type;
    EXPECT_NE(tul_seek(r, 10, TUL_SEEK_SET), TUL_SUCCESS);
    EXPECT_EQ(tul_close(r), TUL_SUCCESS);

    double err = 0;
    for (size_t i = 0; i < in.size(); i++) {
      double d = (double)(got[i] >> 16) - in[i];
      err += d * d;
    }
    EXPECT_GT(snr_db(10000, std::sqrt(err / (double)in.size())), 18) << type;
  }
}

}  // namespace
