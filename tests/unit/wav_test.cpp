// The `wav` handler through the stream layer: every writable encoding read back by
// libsndfile, libsndfile-written files read by us, header layouts built by hand, RIFX, RF64
// and extensible headers, seeking, trailing LIST data, placeholders, truncated and crafted
// files, and the header rewritten at close.
#define TUL_MODULE "wav_test"
#include "tul_i.h"

#include "cli.h"
#include "sndfile_oracle.h"
#include "messages.h"
#include "riff.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tultest::read_file;
using tultest::TempDir;
using tultest::write_file;

// ---------------------------------------------------------------------------
// Byte builders for hand-made files

using tultest::be16;
using tultest::be32;
using tultest::chunk;
using tultest::fmt16;
using tultest::le16;
using tultest::le32;
using tultest::pcm16;
using tultest::riff;

// ---------------------------------------------------------------------------
// Our stream layer

tul_encodinginfo_t encoding(tul_encoding_t e, unsigned bits) {
  // Starts from what tul_init_encodinginfo sets, then fixes the encoding and the bit count.
  // Callers that need another byte order change reverse_bytes in the returned copy.
  tul_encodinginfo_t enc{};
  tul_init_encodinginfo(&enc);
  enc.encoding = e;
  enc.bits_per_sample = bits;
  return enc;
}

// What write_ours learned from one file. When the open fails the defaults stay: no channels and a
// close_status of -99, which then fails a test's comparison with TUL_SUCCESS.
struct Written {
  // The count after the open, which may not be the one asked for: GSM asked in stereo comes back
  // as 1.
  unsigned channels = 0;
  int close_status = -99;
  size_t accepted = 0;
};

// Writes samples with our writer; `length` is the length announced at open.
Written write_ours(const std::string &path, const std::vector<tul_sample_t> &samples,
                   unsigned channels, double rate, tul_encoding_t e, unsigned bits,
                   const char *type = nullptr, uint64_t length = 0, bool big_endian = false,
                   size_t chunk_size = 1000) {
  Written w;
  // The length counts samples of all channels together, not frames, so a stereo test that thinks
  // in frames has to pass twice the number. Zero means that the length is unknown at open.
  tul_signalinfo_t sig{rate, channels, 0, length, nullptr};
  tul_encodinginfo_t enc = encoding(e, bits);
  // reverse_bytes is relative to the host: big-endian data needs a swap on a little-endian host
  // and none on a big-endian one.
  if (big_endian) enc.reverse_bytes = tli_host_big_endian ? TUL_OPTION_NO : TUL_OPTION_YES;
  tul_format_t *ft = tul_open_write(path.c_str(), &sig, &enc, type ? type : "wav", nullptr, nullptr);
  // EXPECT and a plain return, because the fatal ASSERT macros can be used only in functions that
  // return void.
  EXPECT_NE(ft, nullptr) << path;
  if (!ft) return w;
  w.channels = ft->signal.channels;
  // Feeds the samples in pieces of chunk_size, the last one shorter. An odd size such as 333 makes
  // a stereo frame straddle two calls.
  for (size_t i = 0; i < samples.size(); i += chunk_size) {
    size_t n = std::min(chunk_size, samples.size() - i);
    w.accepted += tul_write(ft, samples.data() + i, n);
  }
  // The header gets its true lengths during the close, so this status belongs to the result as
  // much as the writes do.
  w.close_status = tul_close(ft);
  return w;
}

// What read_ours saw. The length is the one claimed at open, in samples of all channels, while the
// vector holds what was really delivered; the two differ for placeholder lengths and truncated
// files, and tests compare them separately.
struct Read {
  bool ok = false;
  double rate = 0;
  unsigned channels = 0;
  uint64_t length = 0;
  tul_encoding_t encoding = TUL_ENCODING_UNKNOWN;
  unsigned bits = 0;
  // Taken from the first loop entry, which the reader fills from a cue point when the file has
  // one.
  uint64_t loop_start = 0, loop_length = 0;
  std::vector<tul_sample_t> samples;
};

// Copies the header fields straight after the open and then reads until tul_read returns 0, so a
// read that stops early shows as fewer samples and not as a failure. Passing sig lets a test
// override what the header says, as with TUL_IGNORE_LENGTH.
Read read_ours(const std::string &path, size_t chunk_size = 777, const tul_signalinfo_t *sig = nullptr) {
  Read r;
  tul_format_t *ft = tul_open_read(path.c_str(), sig, nullptr, nullptr);
  if (!ft) return r;
  r.ok = true;
  r.rate = ft->signal.rate;
  r.channels = ft->signal.channels;
  r.length = ft->signal.length;
  r.encoding = ft->encoding.encoding;
  r.bits = ft->encoding.bits_per_sample;
  r.loop_start = ft->oob.loops[0].start;
  r.loop_length = ft->oob.loops[0].length;
  // chunk_size counts samples, so for files with very many channels it has to be raised to hold a
  // whole frame: the test with 65535 channels passes 2 * 65535.
  std::vector<tul_sample_t> buf(chunk_size);
  for (;;) {
    size_t n = tul_read(ft, buf.data(), buf.size());
    if (n == 0) break;
    r.samples.insert(r.samples.end(), buf.begin(), buf.begin() + (long)n);
  }
  tul_close(ft);
  return r;
}

// The reason quoted by a failed open.
std::string open_failure(const std::string &path) {
  // The capture has to exist before the open, or the message that explains the failure would be
  // missed.
  tultest::MessageCapture cap;
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  if (ft) {
    tul_close(ft);
    // A file that opens against expectation gives this text, which contains none of the expected
    // reasons, so the comparison fails and prints it.
    return "(opened)";
  }
  // The first message of level 1 is taken as the reason; warnings and reports of other levels are
  // passed over.
  for (const tultest::Message &m : cap)
    if (m.level == 1) return m.text;
  return "(no message)";
}

// ---------------------------------------------------------------------------
// Signals

// A sweep at 16 bits with a different phase per channel.
std::vector<int16_t> sweep16(size_t frames, unsigned channels, double rate = 44100,
                             double amplitude = 20000) {
  std::vector<int16_t> v(frames * channels);
  for (size_t i = 0; i < frames; i++)
    for (unsigned c = 0; c < channels; c++) {
      double t = (double)i / rate;
      // In cycles the phase is 200t + 900t², so the frequency is 200 + 1800t Hz: 9000 frames at
      // 8000 Hz end at t = 1.125 s near 2225 Hz, below half the rate. The channel number is added
      // in radians, which keeps the channels different, so swapped channels would show.
      v[i * channels + c] = (int16_t)std::lround(amplitude * std::sin(2 * M_PI * (200 + 900 * t) * t + c));
    }
  return v;
}

// Puts each 16-bit value in the upper half of a 32-bit sample. The casts through unsigned types
// avoid shifting a negative number: -1 becomes 0xFFFF, then 0xFFFF0000, which is -65536.
std::vector<tul_sample_t> to32(const std::vector<int16_t> &v) {
  std::vector<tul_sample_t> out(v.size());
  for (size_t i = 0; i < v.size(); i++) out[i] = (tul_sample_t)((uint32_t)(uint16_t)v[i] << 16);
  return out;
}

// Undoes to32 by dropping the low 16 bits without rounding, so it is exact for samples that came
// from 16 bits and loses detail for wider ones.
std::vector<int16_t> to16(const std::vector<tul_sample_t> &v) {
  std::vector<int16_t> out(v.size());
  for (size_t i = 0; i < v.size(); i++) out[i] = (int16_t)(v[i] >> 16);
  return out;
}

// Full-scale values exactly representable in `bits`, including both extremes.
std::vector<tul_sample_t> exact_signal(size_t frames, unsigned channels, unsigned bits) {
  std::vector<tul_sample_t> v(frames * channels);
  uint32_t x = 12345;
  for (size_t i = 0; i < v.size(); i++) {
    // A linear congruential step that wraps modulo 2^32. The start value is fixed, so each run
    // tests the same samples.
    x = x * 1103515245 + 12345;
    uint32_t s = x;
    // The extremes sit at positions 3 and 4, so a signal needs at least five samples to contain
    // both.
    if (i == 3) s = 0x80000000u;
    if (i == 4) s = 0x7fffffffu;
    // The pair of shifts clears the bits that the format cannot store: at 16 bits 0x7fffffff
    // becomes 0x7fff0000. The separate case for 32 and more keeps the shift count from wrapping
    // below zero.
    v[i] = (tul_sample_t)(bits >= 32 ? s : (s >> (32 - bits)) << (32 - bits));
  }
  return v;
}

// Signal to noise ratio over the length that both vectors share, so padding at the end of a
// decoded file does not count as an error. A result of 20 means that the error has a hundredth of
// the signal's power.
double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got) {
  double sig = 0, err = 0;
  size_t n = std::min(ref.size(), got.size());
  for (size_t i = 0; i < n; i++) {
    sig += (double)ref[i] * ref[i];
    err += ((double)ref[i] - got[i]) * ((double)ref[i] - got[i]);
  }
  // The error is held at 1 or more, so identical signals give a large finite number instead of a
  // division by zero. For 9000 samples of the default sweep that is about 122 dB.
  return 10 * std::log10(sig / std::max(err, 1.0));
}

// ---------------------------------------------------------------------------
// Writing, read back by libsndfile and by us

TEST(WavWrite, UncompressedEncodingsReadBackByLibsndfile) {
  TempDir dir;
  struct Case {
    tul_encoding_t e;
    unsigned bits;
    int subtype;
  } cases[] = {
      {TUL_ENCODING_UNSIGNED, 8, SF_FORMAT_PCM_U8}, {TUL_ENCODING_SIGNED, 16, SF_FORMAT_PCM_16},
      {TUL_ENCODING_SIGNED, 24, SF_FORMAT_PCM_24},  {TUL_ENCODING_SIGNED, 32, SF_FORMAT_PCM_32},
      {TUL_ENCODING_FLOAT, 32, SF_FORMAT_FLOAT},    {TUL_ENCODING_FLOAT, 64, SF_FORMAT_DOUBLE},
  };
  for (const Case &c : cases) {
    // With 1001 frames, one or three channels of 8 or 24 bits give an odd number of data bytes
    // (1001, 3003 or 9009), so the pad byte after the data is covered too.
    for (unsigned channels : {1u, 2u, 3u}) {
      std::string path = dir.file("out.wav");
      // Floats hold 24 significant bits exactly in single precision.
      std::vector<tul_sample_t> in = exact_signal(1001, channels, c.e == TUL_ENCODING_FLOAT ? 24 : c.bits);
      // 0x7fffff00 fits single precision exactly, while 0x7fffffff would round up to 2^31, which
      // is 1.0, and not come back equal.
      in[4] = c.e == TUL_ENCODING_FLOAT ? 0x7fffff00 : in[4];
      Written w = write_ours(path, in, channels, 44100, c.e, c.bits);
      EXPECT_EQ(w.close_status, TUL_SUCCESS);
      tultest::SndfileDecode sf = tultest::decode_with_sndfile(path);
      ASSERT_TRUE(sf.ok) << c.bits << " " << channels;
      EXPECT_EQ(sf.format & SF_FORMAT_SUBMASK, c.subtype);
      EXPECT_EQ(sf.channels, (int)channels);
      EXPECT_EQ(sf.rate, 44100);
      ASSERT_EQ(sf.f64.size(), in.size()) << c.bits << " " << channels;
      for (size_t i = 0; i < in.size(); i++) {
        // Floats are compared as fractions of full scale, so 0x80000000 must read as -1.0. This
        // keeps the conversion of floats to integers in libsndfile out of the result. Integer
        // formats are compared as 32-bit samples.
        if (c.e == TUL_ENCODING_FLOAT) {
          ASSERT_EQ(sf.f64[i], in[i] / 2147483648.0) << i;
        } else {
          ASSERT_EQ(sf.s32[i], in[i]) << c.bits << " " << i;
        }
      }
      Read r = read_ours(path);
      ASSERT_TRUE(r.ok);
      // The length counts samples: 1001 frames of three channels are 3003.
      EXPECT_EQ(r.length, in.size());
      EXPECT_EQ(r.samples, in) << c.bits << " " << channels;
    }
  }
}

// G.711 loses detail, so two things are checked: both decoders must turn the stored codes into
// identical samples, and those samples must stay close to the input, above 30 dB. The first alone
// would pass for an encoder that wrote the wrong codes.
TEST(WavWrite, G711ReadBackByLibsndfile) {
  TempDir dir;
  for (tul_encoding_t e : {TUL_ENCODING_ULAW, TUL_ENCODING_ALAW}) {
    std::string path = dir.file("g711.wav");
    std::vector<tul_sample_t> in = to32(sweep16(3000, 2, 8000, 30000));
    Written w = write_ours(path, in, 2, 8000, e, 8);
    EXPECT_EQ(w.close_status, TUL_SUCCESS);
    tultest::SndfileDecode sf = tultest::decode_with_sndfile(path);
    ASSERT_TRUE(sf.ok);
    EXPECT_EQ(sf.format & SF_FORMAT_SUBMASK, e == TUL_ENCODING_ULAW ? SF_FORMAT_ULAW : SF_FORMAT_ALAW);
    Read r = read_ours(path);
    ASSERT_EQ(r.samples.size(), in.size());
    EXPECT_EQ(to16(r.samples), sf.s16);
    EXPECT_GT(snr_db(to16(in), sf.s16), 30);
  }
}

// The same file is decoded by both sides, which must agree sample for sample. The ratio to the
// input then checks our encoder, as two decoders can agree on badly encoded data.
TEST(WavWrite, CompressedEncodingsDecodeAlikeInLibsndfileAndUs) {
  TempDir dir;
  struct Case {
    tul_encoding_t e;
    unsigned channels;
    double rate;
    int subtype;
    // The bound is higher at 44100 Hz because the same sweep moves less from sample to sample
    // there, which difference coding follows better. GSM models speech and keeps the waveform only
    // roughly, hence 5.
    double min_snr;
  } cases[] = {
      {TUL_ENCODING_IMA_ADPCM, 1, 8000, SF_FORMAT_IMA_ADPCM, 20},
      {TUL_ENCODING_IMA_ADPCM, 2, 44100, SF_FORMAT_IMA_ADPCM, 25},
      {TUL_ENCODING_MS_ADPCM, 1, 8000, SF_FORMAT_MS_ADPCM, 20},
      {TUL_ENCODING_MS_ADPCM, 2, 44100, SF_FORMAT_MS_ADPCM, 25},
      {TUL_ENCODING_GSM, 1, 8000, SF_FORMAT_GSM610, 5},
  };
  for (const Case &c : cases) {
    std::string path = dir.file("c.wav");
    std::vector<int16_t> in16 = sweep16(9000, c.channels, c.rate);
    // GSM is opened with 0 bits because it has no whole number of them per sample: 65 bytes hold
    // 320 samples, or 1.625 bits each. The ADPCM forms use 4.
    Written w = write_ours(path, to32(in16), c.channels, c.rate, c.e, c.e == TUL_ENCODING_GSM ? 0 : 4);
    EXPECT_EQ(w.close_status, TUL_SUCCESS);
    tultest::SndfileDecode sf = tultest::decode_with_sndfile(path);
    ASSERT_TRUE(sf.ok) << c.e;
    EXPECT_EQ(sf.format & SF_FORMAT_SUBMASK, c.subtype);
    EXPECT_EQ(sf.channels, (int)c.channels);
    Read r = read_ours(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.encoding, c.e);
    std::vector<int16_t> ours = to16(r.samples);
    // Both decoders see whole blocks; the last one is padded with silence.
    ASSERT_GE(ours.size(), in16.size()) << c.e;
    ASSERT_GE(sf.s16.size(), in16.size()) << c.e;
    // The decoders may end with different amounts of padding, so just the part they share is
    // compared. In IMA mono at 8000 Hz, 9000 frames fill 18 blocks of 505, which decode to 9090.
    size_t n = std::min(ours.size(), sf.s16.size());
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + (long)n, sf.s16.begin())) << c.e;
    EXPECT_GT(snr_db(in16, ours), c.min_snr) << c.e;
  }
}

// ---------------------------------------------------------------------------
// Files written by libsndfile, read by us

TEST(WavRead, LibsndfileWrittenFilesDecodeExactlyAsLibsndfile) {
  TempDir dir;
  struct Case {
    int format;
    unsigned channels;
    int rate;
  } cases[] = {
      {SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 8000},
      {SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2, 44100},
      {SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 1, 8000},
      {SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 2, 22050},
      {SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 8000},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 11025},
      {SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, 8000},
      {SF_FORMAT_WAV | SF_FORMAT_ALAW, 1, 8000},
      {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4, 48000},
      {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 2, 48000},
      {SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, 44100},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 2, 44100},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG, 1, 44100},
  };
  for (const Case &c : cases) {
    std::string path = dir.file("sf.wav");
    // 7001 frames are not a multiple of the 505 frames of an IMA block or the 320 of a GSM block,
    // so the last block is a partial one. In 8-bit mono they also make the data length odd.
    std::vector<int16_t> in = sweep16(7001, c.channels, c.rate);
    ASSERT_TRUE(tultest::write_with_sndfile(path, in, (int)c.channels, c.rate, c.format)) << std::hex << c.format;
    tultest::SndfileDecode sf = tultest::decode_with_sndfile(path);
    ASSERT_TRUE(sf.ok);
    tultest::MessageCapture cap;
    Read r = read_ours(path);
    ASSERT_TRUE(r.ok) << std::hex << c.format << "\n" << cap.all();
    EXPECT_EQ(r.rate, c.rate);
    EXPECT_EQ(r.channels, c.channels);
    std::vector<int16_t> ours = to16(r.samples);
    size_t n = std::min(ours.size(), sf.s16.size());
    // Holds only if both decoders returned at least all the frames that were written, which keeps
    // the comparison below from passing on a short result.
    EXPECT_GE(n, in.size()) << std::hex << c.format;
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + (long)n, sf.s16.begin())) << std::hex << c.format;
    // to16 dropped the low byte of each 24-bit sample, so these formats are compared again at full
    // width.
    if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24) {
      ASSERT_EQ(r.samples.size(), sf.s32.size());
      EXPECT_EQ(r.samples, sf.s32);
    }
    // The reader must not take libsndfile's own chunk sizes or padding for a file that ends too
    // soon.
    EXPECT_FALSE(cap.said(2, "Premature EOF")) << std::hex << c.format;
  }
}

// ---------------------------------------------------------------------------
// Header layouts

TEST(WavHeader, Plain16BitStereoCopyIsByteIdentical) {
  TempDir dir;
  std::vector<int16_t> v = sweep16(1234, 2);
  std::string data = pcm16(v);
  // The smallest layout: 12 bytes of RIFF header, 8 + 16 for the fmt chunk and 8 for the data
  // header make the 44 bytes checked next.
  std::string canonical = riff(chunk("fmt ", fmt16(1, 2, 44100, 4, 16)) + chunk("data", data));
  ASSERT_EQ(canonical.size(), 44 + data.size());
  std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  write_file(in, canonical);

  tul_format_t *r = tul_open_read(in.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->signal.length, v.size());
  // The writer gets the reader's own signal and encoding, so the length is already known at open.
  // The copy has to match in its header fields as well as in its samples.
  tul_format_t *w = tul_open_write(out.c_str(), &r->signal, &r->encoding, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  std::vector<tul_sample_t> buf(500);
  for (size_t n; (n = tul_read(r, buf.data(), buf.size())) > 0;) ASSERT_EQ(tul_write(w, buf.data(), n), n);
  // The output is compared after its close, since the data goes to a temporary name until then.
  EXPECT_EQ(tul_close(w), TUL_SUCCESS);
  tul_close(r);
  EXPECT_EQ(read_file(out), canonical);
}

// Checks which header form goes with which request: 24 bits or six channels give the extensible
// form with a fact chunk, the amb type gives it with its own tail, and wavpcm and 8-bit mono give
// the plain 44-byte form.
TEST(WavHeader, ExtensibleFactAndPlainForms) {
  TempDir dir;
  std::string path = dir.file("x.wav");
  std::vector<tul_sample_t> in = exact_signal(10, 2, 24);
  // Builds the whole expected header from the parameters and compares it byte for byte, then
  // checks that nothing but the samples follows. For stereo at 24 bits the frame is 6 bytes and
  // the byte rate 264600.
  auto expect_ext = [&](const std::string &b, unsigned ch, unsigned bits, uint32_t mask,
                        const std::string &guid_tail, uint32_t frames) {
    unsigned align = ch * bits / 8;
    // An extensible fmt chunk is 40 bytes: the usual 16, the extension size, and an extension of
    // 22 with the valid bits, the channel mask and a 16-byte identifier whose first two bytes are
    // the real format tag, 1 for PCM.
    std::string fmt = le16(0xFFFE) + le16(ch) + le32(44100) + le32(44100 * align) + le16(align) +
                      le16(bits) + le16(22) + le16(bits) + le32(mask) + le16(1) + guid_tail;
    // The RIFF size covers what follows it: 4 for WAVE, 48 for the fmt chunk with its header, 12
    // for fact, 8 for the data header, then the data. Ten stereo frames of 24 bits give 72 + 60 =
    // 132.
    std::string head = "RIFF" + le32((uint32_t)(4 + 48 + 12 + 8 + frames * align)) + "WAVE" +
                       chunk("fmt ", fmt) + chunk("fact", le32(frames)) + "data" + le32(frames * align);
    EXPECT_EQ(b.substr(0, head.size()), head);
    EXPECT_EQ(b.size(), head.size() + frames * align);
  };
  // The explicit length is needed because the bytes contain zeros; a plain literal would end at
  // the first one and give an empty string.
  const std::string wav_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  const std::string amb_tail("\x00\x00\x21\x07\xD3\x11\x86\x44\xC8\xC1\xCA\x00\x00\x00", 14);

  // The expected masks have one bit per channel, 0x3 for two and 0x3F for six, while the amb type
  // leaves the mask at 0 and differs in its tail as well.
  write_ours(path, in, 2, 44100, TUL_ENCODING_SIGNED, 24);
  expect_ext(read_file(path), 2, 24, 0x3, wav_tail, 10);
  write_ours(path, exact_signal(10, 6, 16), 6, 44100, TUL_ENCODING_SIGNED, 16);
  expect_ext(read_file(path), 6, 16, 0x3F, wav_tail, 10);
  write_ours(path, exact_signal(10, 4, 16), 4, 44100, TUL_ENCODING_SIGNED, 16, "amb");
  expect_ext(read_file(path), 4, 16, 0, amb_tail, 10);

  // wavpcm: a 16-byte fmt chunk and no fact chunk, even for 24 bits.
  write_ours(path, in, 2, 44100, TUL_ENCODING_SIGNED, 24, "wavpcm");
  std::string b = read_file(path);
  // Ten frames of 6 bytes are 60 bytes of data, and 36 is the rest of a plain header after its
  // first 8 bytes.
  EXPECT_EQ(b.substr(0, 44), "RIFF" + le32(36 + 60) + "WAVE" + chunk("fmt ", fmt16(1, 2, 44100, 6, 24)) + "data" + le32(60));
  EXPECT_EQ(b.size(), 44u + 60);
  EXPECT_EQ(read_ours(path).samples, in);

  // Mono 8-bit with an odd count gets a pad byte after the data.
  write_ours(path, exact_signal(7, 1, 8), 1, 8000, TUL_ENCODING_UNSIGNED, 8);
  b = read_file(path);
  // The pad byte is counted in the RIFF size, 36 + 8, but not in the data length, which stays 7. A
  // reader that used the padded length would return one sample too many.
  EXPECT_EQ(b.size(), 44u + 8);
  EXPECT_EQ(b.substr(40, 4), le32(7));
  EXPECT_EQ(b.substr(4, 4), le32(36 + 8));
}

TEST(WavHeader, CompressedLayouts) {
  TempDir dir;
  std::string path = dir.file("c.wav");
  // Microsoft ADPCM at 44.1 kHz stereo: 2048-byte blocks of 2036 frames, 32-byte extension.
  write_ours(path, to32(sweep16(5000, 2)), 2, 44100, TUL_ENCODING_MS_ADPCM, 4);
  std::string b = read_file(path);
  // 50 is 16 for the common fields, 2 for the extension size and 32 for the extension: two 16-bit
  // values and seven coefficient pairs of 4 bytes. The next chunk therefore starts at 20 + 50 =
  // 70.
  EXPECT_EQ(b.substr(12, 8), "fmt " + le32(50));
  EXPECT_EQ(b.substr(20, 2), le16(2));
  EXPECT_EQ(b.substr(32, 4), le16(2048) + le16(4));
  // The frames per block follow from the block size: 14 of the 2048 bytes are headers for two
  // channels, the other 2034 hold one frame each, and the headers carry two more, giving 2036.
  EXPECT_EQ(b.substr(36, 8), le16(32) + le16(2036) + le16(7) + le16(256));
  EXPECT_EQ(b.substr(70, 12), "fact" + le32(4) + le32(5000));
  // 5000 frames need three blocks of 2036. The fact chunk holds the true count, while the data
  // length covers whole blocks, padding included.
  EXPECT_EQ(b.substr(82, 8), "data" + le32(3 * 2048));
  EXPECT_EQ(b.size(), 90u + 3 * 2048);

  // IMA ADPCM mono: 256-byte blocks of 505 frames.
  write_ours(path, to32(sweep16(1000, 1, 8000)), 1, 8000, TUL_ENCODING_IMA_ADPCM, 4);
  b = read_file(path);
  EXPECT_EQ(b.substr(12, 8), "fmt " + le32(20));
  EXPECT_EQ(b.substr(20, 2), le16(0x11));
  EXPECT_EQ(b.substr(28, 4), le32(4055));  // 256 * 8000 / 505 + 0.5
  // A mono IMA block spends 4 bytes on its header, which carries one sample, and holds two samples
  // in each other byte: 2 * 252 + 1 = 505. Its extension is 2 bytes, the frames per block.
  EXPECT_EQ(b.substr(32, 8), le16(256) + le16(4) + le16(2) + le16(505));
  EXPECT_EQ(b.substr(40, 20), "fact" + le32(4) + le32(1000) + "data" + le32(512));

  // GSM asked in stereo: the writer makes it mono and halves the announced length.
  tultest::MessageCapture cap;
  std::vector<tul_sample_t> st = to32(sweep16(320, 2, 8000));
  Written w = write_ours(path, st, 2, 8000, TUL_ENCODING_GSM, 0, nullptr, st.size());
  EXPECT_TRUE(cap.said(3, "Overriding GSM audio from 2 channel to 1"));
  EXPECT_EQ(w.channels, 1u);
  b = read_file(path);
  // One channel must also reach the header and not just the handle; otherwise a reader would split
  // the mono blocks between two channels.
  EXPECT_EQ(b.substr(20, 4), le16(0x31) + le16(1));
  EXPECT_EQ(b.substr(32, 8), le16(65) + le16(0) + le16(2) + le16(320));

  // 65 mono blocks: 4225 bytes and a pad byte, counted in the data length.
  std::vector<tul_sample_t> mono = to32(sweep16(65 * 320, 1, 8000));
  w = write_ours(path, mono, 1, 8000, TUL_ENCODING_GSM, 0, nullptr, mono.size());
  EXPECT_EQ(w.close_status, TUL_SUCCESS);
  b = read_file(path);
  EXPECT_EQ(b.substr(40, 20), "fact" + le32(4) + le32(65 * 320) + "data" + le32(4226));
  ASSERT_EQ(b.size(), 60u + 4226);
  EXPECT_EQ(b.back(), 0);
  EXPECT_FALSE(cap.said(2, "internal inconsistency"));
  // The pad byte counted in the length must not become audio: 4226 bytes are 65 blocks of 65 and
  // one byte left over.
  EXPECT_EQ(read_ours(path).samples.size(), mono.size());
}

// Runs the block size of Microsoft ADPCM against the limits of its 16-bit header fields, then
// checks the channel limit of IMA ADPCM, where the open itself has to fail.
TEST(WavHeader, AdpcmBlocksFitTheirHeaderFields) {
  TempDir dir;
  std::string path = dir.file("m.wav");
  // At high rates with many channels the Microsoft block size must neither wrap to 0 nor
  // describe more frames than its 16-bit field holds.
  struct Case {
    double rate;
    unsigned channels;
    // Scaled up from the 1024 bytes of 44100 Hz mono, 16 channels at 176400 Hz would need 1024 * 4
    // * 16 = 65536 bytes, which a 16-bit field stores as 0. The expected 15 * 4096 = 61440 fits.
    // For one channel the frame count is the tighter limit: 32768 bytes already hold 65524 frames.
    unsigned align;
  } cases[] = {{176400, 16, 15 * 4096}, {192000, 16, 15 * 4096}, {2822400, 1, 128 * 256}, {44100, 1, 1024}};
  for (const Case &c : cases) {
    std::vector<tul_sample_t> in = to32(sweep16(3000, c.channels, c.rate));
    Written w = write_ours(path, in, c.channels, c.rate, TUL_ENCODING_MS_ADPCM, 4);
    ASSERT_EQ(w.close_status, TUL_SUCCESS);
    std::string b = read_file(path);
    // The bytes go through unsigned char because a plain char may be signed: 61440 is 0xF000, and
    // its high byte would otherwise turn negative and spoil the sum.
    unsigned align = (unsigned char)b[32] | (unsigned char)b[33] << 8;
    unsigned spb = (unsigned char)b[38] | (unsigned char)b[39] << 8;
    EXPECT_EQ(align, c.align) << c.rate;
    // Each channel has 7 header bytes that carry two samples, and each further byte holds two. For
    // 1024 bytes of mono this gives 2 * 1017 + 2 = 2036.
    EXPECT_EQ(spb, 2 * (align - 7 * c.channels) / c.channels + 2) << c.rate;
    Read r = read_ours(path);
    ASSERT_TRUE(r.ok) << c.rate;
    ASSERT_GE(r.samples.size(), in.size());
    r.samples.resize(in.size());
    EXPECT_GT(snr_db(to16(in), to16(r.samples)), 20) << c.rate;
  }
  tultest::MessageCapture cap;
  // 17 is one more than the 16 channels the message allows.
  tul_signalinfo_t sig{8000, 17, 0, 0, nullptr};
  tul_encodinginfo_t enc = encoding(TUL_ENCODING_IMA_ADPCM, 4);
  EXPECT_EQ(tul_open_write(path.c_str(), &sig, &enc, "wav", nullptr, nullptr), nullptr);
  EXPECT_TRUE(cap.said(1, "Channels(17) must be <= 16")) << cap.all();
}

TEST(WavRead, MsAdpcmCoefficientAndPredictorWarnings) {
  TempDir dir;
  std::string path = dir.file("ms.wav");
  // Seven pairs, two values off the standard ones; two blocks naming predictor 9.
  std::string fmt = fmt16(2, 1, 8000, 16, 4) + le16(32) + le16(20) + le16(7);
  // Compared with the coefficients used in the block-coded RF64 test below, the last value
  // differs, -200 for -232, and this is the one position in 14 that the warning counts.
  const int coefs[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -200};
  for (int c : coefs) fmt += le16((uint16_t)c);
  // One 16-byte block: predictor 9, step 16, the two start samples 100 and 50, and 9 bytes of code
  // 1. The header gives two samples and the codes 18, which makes the 20 per block declared above.
  std::string block = std::string(1, '\x09') + le16(16) + le16(100) + le16(50) + std::string(9, '\x11');
  write_file(path, riff(chunk("fmt ", fmt) + chunk("data", block + block)));
  tultest::MessageCapture cap;
  Read r = read_ours(path);
  ASSERT_TRUE(r.ok) << cap.all();
  EXPECT_TRUE(cap.said(2, "base tli_ms_adpcm_i_coefs differ in 1/14 positions")) << cap.all();
  // Predictor 9 is out of range for seven pairs, and the warning must come once for each of the
  // two blocks.
  int bpred = 0;
  for (const tultest::Message &m : cap) bpred += m.text == "MSADPCM bpred >= nCoef, arbitrarily using 0";
  EXPECT_EQ(bpred, 2);
  ASSERT_EQ(r.samples.size(), 40u);
  // The start samples come out in reverse order of storage, so the first one is 50.
  EXPECT_EQ(r.samples[0], 50 << 16);
  // With pair 0 the prediction is the previous sample, 100 * 256 / 256; code 1 adds one step of
  // 16, giving 116.
  EXPECT_EQ(r.samples[2], (100 + 16) << 16);
}

TEST(WavHeader, RewrittenAtCloseWithTheTrueLength) {
  TempDir dir;
  std::string path = dir.file("r.wav");
  std::vector<tul_sample_t> in = exact_signal(300, 2, 16);
  // Unknown at open, announced wrongly, and right.
  for (uint64_t announced : {0ull, 1000000ull, 600ull}) {
    // The announcement is in samples: 600 is the true count for 300 stereo frames. All three
    // announcements must end in the same header, with 300 * 4 = 1200 bytes of data.
    Written w = write_ours(path, in, 2, 44100, TUL_ENCODING_SIGNED, 16, nullptr, announced);
    EXPECT_EQ(w.close_status, TUL_SUCCESS);
    std::string b = read_file(path);
    EXPECT_EQ(b.substr(4, 4), le32(36 + 1200));
    EXPECT_EQ(b.substr(40, 4), le32(1200));
    EXPECT_EQ(read_ours(path).samples, in);
  }
  // ADPCM: fact gets the frames, data the whole blocks.
  Written w = write_ours(path, to32(sweep16(1000, 1, 8000)), 1, 8000, TUL_ENCODING_IMA_ADPCM, 4, nullptr, 0);
  EXPECT_EQ(w.close_status, TUL_SUCCESS);
  std::string b = read_file(path);
  // The 1000 frames take two blocks of 505, so the data length is 512 while fact keeps the exact
  // count.
  EXPECT_EQ(b.substr(40, 20), "fact" + le32(4) + le32(1000) + "data" + le32(512));
}

TEST(WavHeader, LengthsBeyond32BitsKeepRoomForRf64) {
  TempDir dir;
  std::string path = dir.file("big.wav");
  tultest::MessageCapture cap;
  // The length is in samples of both channels; at 2 bytes each it is more than a 32-bit size field
  // can count.
  tul_signalinfo_t sig{44100, 2, 0, 3ull << 30, nullptr};  // 12 GiB of 16-bit samples
  tul_encodinginfo_t enc = encoding(TUL_ENCODING_SIGNED, 16);
  tul_format_t *ft = tul_open_write(path.c_str(), &sig, &enc, "wav", nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(cap.count_from("wav", 2), 0u) << cap.all();  // nothing is wrong yet
  // The header may still sit in the stdio buffer. Without the flush, reading the file by name
  // while it is open could return nothing.
  fflush(ft->file);
  ASSERT_NE(ft->temp_path, nullptr);  // written beside its name until it is complete
  std::string b = read_file(ft->temp_path);
  // Room for the 64-bit sizes, and the placeholder until the true sizes are known.
  EXPECT_EQ(b.substr(12, 8), "JUNK" + le32(28));
  // The reserved chunk moves everything after the first 12 bytes by 36 (8 of header and 28 of
  // room), so fmt starts at 48 and the data length is at 76.
  EXPECT_EQ(b.substr(48, 4), "fmt ");
  EXPECT_EQ(b.substr(76, 4), le32(0x7FFFF000));
  // Closing early writes the true (small) sizes in a RIFF header that keeps the room.
  std::vector<tul_sample_t> in = exact_signal(100, 2, 16);
  tul_write(ft, in.data(), in.size());
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
  b = read_file(path);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The first 36 is the plain header after its first 8 bytes, the second is the reserved chunk
  // that stays, and 400 is the data: 100 frames of 4 bytes.
  EXPECT_EQ(b.substr(4, 4), le32(36 + 36 + 400));
  EXPECT_EQ(b.substr(72, 8), "data" + le32(400));
  EXPECT_EQ(read_ours(path).samples, in);
  EXPECT_EQ(tultest::decode_with_sndfile(path).s32, in);
}

// Past the limit of the 32-bit sizes (lowered here, so that the files stay small) a file
// that can be rewound becomes RF64: a ds64 chunk first, holding the 64-bit sizes, and -1 in
// the 32-bit fields. libsndfile reads the same samples.
struct SizeLimit {
  explicit SizeLimit(uint64_t limit) { tli_wav_size_limit = limit; }
  // The limit is a global, so it is restored here on each way out of a test, including an early
  // return from a failed ASSERT. Otherwise later tests would run with the lowered value.
  ~SizeLimit() { tli_wav_size_limit = saved; }
  // Default member initialisers run before the constructor's body, so this keeps the old limit
  // although the constructor appears to overwrite it first.
  uint64_t saved = tli_wav_size_limit;
};

// Little-endian: the low half comes first, then the high half.
std::string le64(uint64_t v) { return le32((uint32_t)v) + le32((uint32_t)(v >> 32)); }

// Crosses what was announced with what was written, to cover each moment at which the room for
// ds64 can be made. The header size tells the cases apart, and the samples must survive in all of
// them, including those where the header grows at close.
TEST(WavHeader, PastTheLimitTheFileBecomesRf64) {
  TempDir dir;
  const std::string path = dir.file("rf.wav");
  // At 4 bytes a frame, 700 frames are 2800 bytes and pass the limit, 400 are 1600 and come near
  // it, and 100 are 400.
  SizeLimit limit(2000);
  struct Case {
    uint64_t announced;  // frames; 0 unknown
    size_t frames;       // written
    bool rf64;
    // 80 is the plain 44 plus the 36 bytes of the JUNK or ds64 chunk, which have the same size so
    // that one can replace the other in place.
    uint64_t header;  // bytes before the data
  } cases[] = {
      {0, 100, false, 44},     // unknown and small: the plain header
      {100, 100, false, 44},   // announced well under the limit
      {0, 700, true, 80},      // unknown: the room is made at close
      {400, 700, true, 80},    // announced near the limit: the room was kept at open
      {400, 100, false, 80},   // ... and stays a JUNK chunk in a small file
      {2000, 700, true, 80},   // announced past the limit
      {100, 700, true, 80},    // far more than announced
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.announced << " announced, " << c.frames << " written");
    tultest::MessageCapture cap;
    const std::vector<tul_sample_t> in = exact_signal(c.frames, 2, 16);
    // Frames are doubled because the length counts samples of both channels. Pieces of 333 samples
    // split frames between calls.
    Written w = write_ours(path, in, 2, 8000, TUL_ENCODING_SIGNED, 16, nullptr, c.announced * 2, false, 333);
    EXPECT_EQ(w.close_status, TUL_SUCCESS);
    EXPECT_EQ(cap.count_from("wav", 2), 0u) << cap.all();
    const std::string b = read_file(path);
    const uint64_t data = 4 * c.frames;
    ASSERT_EQ(b.size(), c.header + data);
    if (c.rf64) {
      EXPECT_EQ(b.substr(0, 12), "RF64" + le32(0xFFFFFFFF) + "WAVE");
      // The ds64 chunk holds the RIFF size, the data size and the frame count in 64 bits each,
      // then a table length of 0: 28 bytes in all.
      EXPECT_EQ(b.substr(12, 36), "ds64" + le32(28) + le64(b.size() - 8) + le64(data) + le64(c.frames) + le32(0));
      EXPECT_EQ(b.substr(72, 8), "data" + le32(0xFFFFFFFF));
    } else {
      EXPECT_EQ(b.substr(0, 8), "RIFF" + le32((uint32_t)(b.size() - 8)));
      EXPECT_EQ(b.substr(c.header - 8, 8), "data" + le32((uint32_t)data));
    }
    // The 24 bytes of the fmt chunk and the 8 of the data header end where the samples start, so
    // fmt lies 32 bytes before them: at 12 in the plain header and at 48 when there is room for
    // ds64.
    EXPECT_EQ(b.substr(c.header - 32, 4), "fmt ");
    const Read r = read_ours(path);
    EXPECT_EQ(r.length, in.size());
    EXPECT_EQ(r.samples, in);
    const tultest::SndfileDecode sf = tultest::decode_with_sndfile(path);
    ASSERT_TRUE(sf.ok);
    EXPECT_EQ(sf.format & SF_FORMAT_TYPEMASK, c.rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV);
    EXPECT_EQ(sf.s32, in);
  }

  // The extensible header and its fact chunk, in RF64.
  const std::vector<tul_sample_t> in = exact_signal(500, 2, 24);
  Written w = write_ours(path, in, 2, 8000, TUL_ENCODING_SIGNED, 24, nullptr, 0);
  EXPECT_EQ(w.close_status, TUL_SUCCESS);
  const std::string b = read_file(path);
  EXPECT_EQ(b.substr(0, 4), "RF64");
  // In the extensible form fact follows 12 bytes of file header, 36 of ds64 and 48 of fmt, hence
  // 96.
  EXPECT_EQ(b.substr(96, 12), "fact" + le32(4) + le32(500));
  EXPECT_EQ(tultest::decode_with_sndfile(path).s32, in);
  EXPECT_EQ(read_ours(path).samples, in);
}

// What cannot become RF64 keeps the placeholder, and says so once the audio did not fit:
// an output that cannot be rewound, and a big-endian file (RF64 has no such form). An
// announcement past the limit that the audio did not reach is not a header too small.
TEST(WavHeader, PlaceholdersOnlyWhereRf64CannotBeWritten) {
  TempDir dir;
  SizeLimit limit(2000);
  struct Case {
    const char *path;
    bool big_endian;
    uint64_t announced;  // frames
    size_t frames;
    const char *warning;  // or null
  } cases[] = {
      {"/dev/null", false, 2000, 700, "too much audio for a .wav header; its length fields are placeholders"},
      {"/dev/null", false, 2000, 100, "Length in output .wav header will be wrong since can't seek to fix it"},
      {"/dev/null", false, 100, 100, nullptr},
      {"rifx.wav", true, 0, 700, "too much audio for a .wav header; its length fields are placeholders"},
      {"rifx.wav", true, 2000, 100, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.announced << " " << c.frames);
    // The device path is used as it stands, and plain names go into the temporary directory.
    const std::string path = c.path[0] == '/' ? c.path : dir.file(c.path);
    tultest::MessageCapture cap;
    const std::vector<tul_sample_t> in = exact_signal(c.frames, 2, 16);
    Written w = write_ours(path, in, 2, 8000, TUL_ENCODING_SIGNED, 16, nullptr, c.announced * 2, c.big_endian);
    EXPECT_EQ(w.close_status, TUL_SUCCESS);
    // Exactly one warning or none: a placeholder and a length that cannot be corrected must not
    // both be reported for the same file.
    EXPECT_EQ(cap.count_from("wav", 2), c.warning ? 1u : 0u) << cap.all();
    if (c.warning) {
      EXPECT_TRUE(cap.said(2, c.warning)) << cap.all();
    }
    // Nothing can be read back from /dev/null, so the header checks are for the big-endian file.
    if (!c.big_endian) continue;
    const std::string b = read_file(path);
    EXPECT_EQ(b.substr(0, 4), "RIFX");
    // 700 frames are 2800 bytes and pass the lowered limit, so the placeholder stays; 100 frames
    // get their true 400, although more was announced. The file with the placeholder must still
    // read back in full.
    EXPECT_EQ(b.substr(40, 4), c.frames == 700 ? be32(0x7FFFF000) : be32(400));
    EXPECT_EQ(read_ours(path).samples, in);
  }
}

// An output that cannot be rewound keeps the header written at open: right when it holds
// the placeholder (length unknown, or too long for the header), wrong and reported as such
// when it announced a count that was not written.
TEST(WavHeader, UnseekableOutputsKeepTheirFirstHeader) {
  std::vector<tul_sample_t> in = exact_signal(100, 2, 16);
  struct Case {
    uint64_t announced;
    int status;
  } cases[] = {{0, TUL_SUCCESS}, {3ull << 30, TUL_SUCCESS}, {200, TUL_SUCCESS}, {1000, TUL_EOF}};
  // Announcements are in samples here and the signal has 200, so 200 is right and 1000 is wrong.
  // The wrong one must fail the close, since a header with a false length has already gone out.
  for (const Case &c : cases) {
    tultest::MessageCapture cap;
    Written w = write_ours("/dev/null", in, 2, 44100, TUL_ENCODING_SIGNED, 16, nullptr, c.announced);
    EXPECT_EQ(w.close_status, c.status) << c.announced << cap.all();
    const bool wrong = c.status != TUL_SUCCESS;
    // Compared with a flag, so the message must also be absent when the close succeeds.
    EXPECT_EQ(cap.said(1, "can't finish output file `/dev/null': Length in output .wav header will be wrong "
                          "since can't seek to fix it"),
              wrong)
        << c.announced << cap.all();
  }
}

TEST(WavHeader, BigEndianRequestWritesRifx) {
  TempDir dir;
  std::string path = dir.file("b.wav");
  std::vector<tul_sample_t> in = exact_signal(500, 2, 16);
  tultest::MessageCapture cap;
  Written w = write_ours(path, in, 2, 44100, TUL_ENCODING_SIGNED, 16, nullptr, 0, true);
  EXPECT_EQ(w.close_status, TUL_SUCCESS);
  EXPECT_TRUE(cap.said(3, "Requested to swap bytes so writing RIFX header"));
  std::string b = read_file(path);
  EXPECT_EQ(b.substr(0, 8), "RIFX" + be32(36 + 2000));
  EXPECT_EQ(b.substr(16, 8), be32(16) + be16(1) + be16(2));
  // The data length and the first sample are checked together, so a file with a big-endian header
  // over little-endian samples would fail.
  EXPECT_EQ(b.substr(40, 6), be32(2000) + be16((uint16_t)(in[0] >> 16)));
  tultest::SndfileDecode sf = tultest::decode_with_sndfile(path);
  ASSERT_TRUE(sf.ok);
  EXPECT_EQ(sf.s32, in);
  // Read back equal even when little-endian is asked for.
  tul_encodinginfo_t le = encoding(TUL_ENCODING_UNKNOWN, 0);
  // The byte order named by the file's own header must win over the request; otherwise each sample
  // would come back with its bytes swapped.
  le.reverse_bytes = TUL_OPTION_NO;
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, &le, nullptr);
  ASSERT_NE(ft, nullptr);
  // The buffer has room for 10 more samples than were written, so a reader that ran past the data
  // would return too large a count.
  std::vector<tul_sample_t> got(in.size() + 10);
  EXPECT_EQ(tul_read(ft, got.data(), got.size()), in.size());
  got.resize(in.size());
  EXPECT_EQ(got, in);
  tul_close(ft);
}

// ---------------------------------------------------------------------------
// Reading details

TEST(WavRead, ExtensibleFloatWarnsAboutTheMissingExtensionAndReads) {
  TempDir dir;
  std::string path = dir.file("f.wav");
  // An extensible header whose inner tag is 3, for floats. The embedded format has no extension
  // size of its own, which is what the warning is about; the samples must still decode.
  std::string fmt = le16(0xFFFE) + le16(1) + le32(8000) + le32(32000) + le16(4) + le16(32) + le16(22) +
                    le16(32) + le32(4) + le16(3) +
                    std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  float vals[3] = {0.5f, -0.25f, 1.0f};
  std::string data((const char *)vals, sizeof vals);
  write_file(path, riff(chunk("fmt ", fmt) + chunk("fact", le32(3)) + chunk("data", data)));
  tultest::MessageCapture cap;
  Read r = read_ours(path);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(cap.said(2, "wave header missing extended part of fmt chunk"));
  EXPECT_EQ(r.encoding, TUL_ENCODING_FLOAT);
  // 0.5 and -0.25 are exact, but 1.0 would be 2^31, one more than a sample can hold, so it ends at
  // the maximum.
  EXPECT_EQ(r.samples, (std::vector<tul_sample_t>{0x40000000, -0x20000000, 0x7fffffff}));
}

TEST(WavRead, TrailingListAndCueData) {
  TempDir dir;
  std::string path = dir.file("l.wav");
  std::vector<int16_t> v = {1, 2, 3};  // odd length: the data chunk is padded
  std::string mono8 = "\x81\x82\x83";
  std::string list = "INFO" + chunk("ICRD", "2024") + chunk("ISFT", "odd") + chunk("IXYZ", "12345");
  // One cue point: the count, then its number, position, chunk name, chunk start, block start and
  // sample offset. The last field, 2, is the value expected as the loop start.
  std::string cue = le32(1) + le32(1) + le32(0) + "data" + le32(0) + le32(0) + le32(2);
  std::string adtl = "adtl" + chunk("ltxt", le32(3) + le32(0) + "rgn " + le32(0) + le32(0));
  write_file(path, riff(chunk("fmt ", fmt16(1, 1, 8000, 1, 8)) + chunk("data", mono8) +
                        chunk("LIST", list) + chunk("cue ", cue) + chunk("LIST", adtl)));
  tultest::MessageCapture cap;
  Read r = read_ours(path);
  ASSERT_TRUE(r.ok);
  // Unsigned 8-bit data is centred on 0x80, so 0x81 is one step above zero, or 1 << 24.
  EXPECT_EQ(r.samples, (std::vector<tul_sample_t>{1 << 24, 2 << 24, 3 << 24}));
  EXPECT_EQ(r.loop_start, 2u);
  EXPECT_FALSE(cap.said(2, "hack")) << cap.all();

  // Without a cue point the first loop starts at the "none" value.
  write_file(path, riff(chunk("fmt ", fmt16(1, 1, 8000, 1, 8)) + chunk("data", mono8)));
  EXPECT_EQ(read_ours(path).loop_start, (uint64_t)-2);
}

TEST(WavRead, PlaceholderLengthsReadToTheEnd) {
  TempDir dir;
  std::string path = dir.file("p.wav");
  std::vector<int16_t> v = sweep16(100, 2);
  std::string data = pcm16(v);
  // The data chunk is joined on outside riff(), so the declared length can differ from the bytes
  // that really follow.
  write_file(path, riff(chunk("fmt ", fmt16(1, 2, 44100, 4, 16))) + "data" + le32(0x7FFFF000) + data);
  tultest::MessageCapture cap;
  Read r = read_ours(path);
  ASSERT_TRUE(r.ok);
  // Zero stands for an unknown length, so the reader goes on to the end of the file. That is also
  // why the early end must not be reported.
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(to16(r.samples), v);
  EXPECT_FALSE(cap.said(2, "Premature EOF"));

  // 24-bit stereo: the placeholder rounded down to whole frames is recognised too.
  std::string d24(600, '\x01');
  write_file(path, riff(chunk("fmt ", fmt16(1, 2, 44100, 6, 24))) + "data" +
                       le32(0x7FFFF000 / 6 * 6) + d24);
  // 0x7FFFF000 is 2147479552, which is not a multiple of the 6-byte frame; rounded down it is
  // 2147479548, 4 less. Comparing with the exact placeholder alone would miss it.
  r = read_ours(path);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.samples.size(), 200u);
  EXPECT_FALSE(cap.said(2, "Premature EOF"));

  // The user can ask for the length to be ignored.
  write_file(path, riff(chunk("fmt ", fmt16(1, 2, 44100, 4, 16)) + chunk("data", data)));
  // Zeros leave the rate, channels and precision to the file; just the length is overridden,
  // although this header is correct.
  tul_signalinfo_t ignore{0, 0, 0, TUL_IGNORE_LENGTH, nullptr};
  r = read_ours(path, 100, &ignore);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(to16(r.samples), v);
}

// With a placeholder length the audio runs to the end: nothing after the declared length is
// walked as chunks (a large file would be read 8 bytes at a time). The file here is sparse:
// a gigabyte of zeros past the placeholder, which as chunks are empty 8-byte ones.
TEST(WavRead, PlaceholderLengthIsNotScannedPast) {
  TempDir dir;
  std::string path = dir.file("big.wav");
  std::vector<int16_t> v = sweep16(100, 2);
  write_file(path, riff(chunk("fmt ", fmt16(1, 2, 44100, 4, 16))) + "data" + le32(0x7FFFF000) + pcm16(v));
  // The header, the declared placeholder length and 2^30 bytes of zeros after it. Walked as empty
  // 8-byte chunks, the tail would take 2^27 steps.
  const uint64_t size = 44 + 0x7FFFF000ull + (1ull << 30);
  // truncate extends the file without writing the zeros. A file system that refuses the size skips
  // the test instead of failing it.
  if (truncate(path.c_str(), (off_t)size) != 0) GTEST_SKIP() << "no room for a sparse file";
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.length, 0u);
  std::vector<tul_sample_t> buf(200);
  // The 200 real samples are enough; reading on would go through more than 2 GB of zeros.
  ASSERT_EQ(tul_read(ft, buf.data(), buf.size()), buf.size());
  EXPECT_EQ(to16(buf), v);
  tul_close(ft);
}

// After a true data length only a few chunks are looked at for the metadata: a LIST chunk
// behind many others is not reached.
TEST(WavRead, TrailingChunkSearchIsBounded) {
  TempDir dir;
  std::string path = dir.file("t.wav");
  std::string cue = le32(1) + le32(1) + le32(0) + "data" + le32(0) + le32(0) + le32(2);
  std::string mono8 = std::string("\x81\x82\x83", 3);
  // Four empty chunks must be passed to reach the metadata, while 4096 must stop the search. The
  // loop start then stays at the value for no cue point, and the audio is the same in both cases.
  for (size_t empty : {4u, 4096u}) {
    std::string padding;
    for (size_t k = 0; k < empty; ++k) padding += chunk("junk", "");
    write_file(path, riff(chunk("fmt ", fmt16(1, 1, 8000, 1, 8)) + chunk("data", mono8) + padding +
                          chunk("LIST", chunk("cue ", cue))));
    Read r = read_ours(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.samples.size(), 3u);
    EXPECT_EQ(r.loop_start, empty == 4 ? 2u : (uint64_t)-2) << empty;
  }
}

TEST(WavRead, TruncatedAdpcmKeepsWhatDecodes) {
  TempDir dir;
  std::string full = dir.file("full.wav"), cut = dir.file("cut.wav");
  for (tul_encoding_t e : {TUL_ENCODING_IMA_ADPCM, TUL_ENCODING_MS_ADPCM}) {
    size_t spb = e == TUL_ENCODING_IMA_ADPCM ? 505 : 500;  // mono, 256-byte blocks
    write_ours(full, to32(sweep16(2 * spb, 1, 8000)), 1, 8000, e, 4);
    Read whole = read_ours(full);
    // The input fills two blocks exactly, so there is no padding and the cut files can be compared
    // with this decode directly.
    ASSERT_EQ(whole.samples.size(), 2 * spb);
    std::string b = read_file(full);
    size_t header = b.size() - 2 * 256;
    ASSERT_EQ(b.substr(header - 4, 4), le32(512));
    // Frames in the first 100 bytes of a block. IMA: 4 header bytes with one sample, then 96 bytes
    // in 24 groups of 4, each giving 8 samples, for 193. Microsoft: 7 header bytes with two
    // samples, then 93 bytes of two, for 188.
    size_t partial = e == TUL_ENCODING_IMA_ADPCM ? 24 * 8 + 1 : 2 * 93 + 2;

    // A short last block that the header declares: its frames decode, nothing is missing.
    std::string honest = b.substr(0, header + 256 + 100);
    // The data length is the last field before the samples; 356 is one whole block and 100 bytes.
    honest.replace(header - 4, 4, le32(356));
    write_file(cut, honest);
    tultest::MessageCapture cap;
    Read r = read_ours(cut);
    ASSERT_TRUE(r.ok);
    // The length reported at open must already count the frames of the short block, not just whole
    // blocks.
    EXPECT_EQ(r.length, spb + partial);
    ASSERT_EQ(r.samples.size(), spb + partial) << e;
    EXPECT_TRUE(std::equal(r.samples.begin(), r.samples.end(), whole.samples.begin()));
    EXPECT_FALSE(cap.said(2, "Premature EOF on .wav input file")) << e;

    // Cut where the header promises more: the partial block still decodes, then the warning.
    write_file(cut, b.substr(0, header + 256 + 100));
    r = read_ours(cut);
    ASSERT_EQ(r.samples.size(), spb + partial) << e;
    EXPECT_TRUE(cap.said(2, "Premature EOF on .wav input file")) << e;

    // Cut to 3 bytes of the last block: nothing of it decodes.
    cap.clear();
    write_file(cut, b.substr(0, header + 256 + 3));
    r = read_ours(cut);
    EXPECT_TRUE(cap.said(2, "Premature EOF on .wav input file")) << e;
    EXPECT_EQ(r.samples.size(), spb) << e;
  }
}

// A GSM file cut inside a block: the whole blocks before the cut decode, and the cut block
// gives its one warning (no second one about the end).
TEST(WavRead, TruncatedGsmKeepsTheWholeBlocksWithOneWarning) {
  TempDir dir;
  const std::string full = dir.file("full.wav"), cut = dir.file("cut.wav");
  write_ours(full, to32(sweep16(3 * 320, 1, 8000)), 1, 8000, TUL_ENCODING_GSM, 0);
  const Read whole = read_ours(full);
  ASSERT_EQ(whole.samples.size(), 3u * 320);
  const std::string b = read_file(full);
  // The samples begin after the 4-byte name and the 4-byte length of the data chunk.
  const size_t data = b.find("data") + 8;
  // Keeps two whole blocks of 65 bytes and 6 bytes of the third, so 2 * 320 = 640 samples are
  // expected.
  write_file(cut, b.substr(0, data + 2 * 65 + 6));
  tultest::MessageCapture cap;
  const Read r = read_ours(cut);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.samples, std::vector<tul_sample_t>(whole.samples.begin(), whole.samples.begin() + 640));
  // Compares the whole list of warnings, so a second one about the end of the file would fail
  // here.
  EXPECT_EQ(cap.texts(2), std::vector<std::string>{"invalid wav gsm frame size: 6 bytes"}) << cap.all();
}

// ---------------------------------------------------------------------------
// Seeking

TEST(WavSeek, SeekThenReadEqualsFullDecode) {
  TempDir dir;
  std::string path = dir.file("s.wav");
  struct Case {
    tul_encoding_t e;
    unsigned bits, channels;
  } cases[] = {{TUL_ENCODING_SIGNED, 16, 2}, {TUL_ENCODING_SIGNED, 24, 3}, {TUL_ENCODING_FLOAT, 32, 1},
               {TUL_ENCODING_GSM, 0, 1}};
  for (const Case &c : cases) {
    write_ours(path, to32(sweep16(8000, c.channels, 8000)), c.channels, 8000, c.e, c.bits);
    Read whole = read_ours(path);
    // Frames 319 and 320 lie on the two sides of a GSM block boundary, and 7999 is the last frame.
    // Positions inside a block need it decoded and its first frames dropped.
    for (uint64_t frame : {0ull, 1ull, 319ull, 320ull, 5000ull, 7999ull}) {
      tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
      ASSERT_NE(ft, nullptr);
      // Read a little first: the handler's remaining count must follow the seek, not the
      // reads. (Its own read is called: the stream layer's limit counts samples read.)
      std::vector<tul_sample_t> buf(whole.samples.size());
      tul_read(ft, buf.data(), 10 * c.channels);
      // The offset is in samples of all channels, so the frame is multiplied by the channel count.
      ASSERT_EQ(tul_seek(ft, frame * c.channels, TUL_SEEK_SET), TUL_SUCCESS);
      size_t n = 0;
      for (size_t k; (k = ft->handler.read(ft, buf.data() + n, std::min<size_t>(333, buf.size() - n))) > 0;)
        n += k;
      tul_close(ft);
      // Counting what is left checks the handler's own end: too few or too many samples would mean
      // that its remaining count did not follow the seek.
      size_t expect = whole.samples.size() - frame * c.channels;
      ASSERT_EQ(n, expect) << c.e << " " << frame;
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (long)n,
                             whole.samples.begin() + (long)(frame * c.channels)))
          << c.e << " " << frame;
    }
  }
}

TEST(WavSeek, OffsetsBeyondAnyFileAreRefusedOrReadNothing) {
  TempDir dir;
  std::string path = dir.file("far.wav");
  write_ours(path, to32(sweep16(100, 2, 8000)), 2, 8000, TUL_ENCODING_SIGNED, 24);
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // 2^64 - 2 samples of 3 bytes lie past any byte offset a file can have.
  EXPECT_EQ(tul_seek(ft, UINT64_MAX - 1, TUL_SEEK_SET), TUL_EOF);
  EXPECT_STREQ(ft->error_text, "offset past EOF");
  // Past the data but within reach of a file offset: the seek works and nothing is left.
  ASSERT_EQ(tul_seek(ft, 1000000, TUL_SEEK_SET), TUL_SUCCESS);
  tul_sample_t buf[16];
  // The position is past the last sample, so the remaining count has to come out as zero and not
  // wrap to a huge number.
  EXPECT_EQ(ft->handler.read(ft, buf, 16), 0u);
  tul_close(ft);
}

// A refused seek must leave a code and a text in the handle, so that a caller can tell an
// unsupported encoding from a bad offset.
TEST(WavSeek, AdpcmRefusesToSeek) {
  TempDir dir;
  std::string path = dir.file("a.wav");
  for (tul_encoding_t e : {TUL_ENCODING_IMA_ADPCM, TUL_ENCODING_MS_ADPCM}) {
    write_ours(path, to32(sweep16(2000, 1, 8000)), 1, 8000, e, 4);
    tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_NE(tul_seek(ft, 100, TUL_SEEK_SET), TUL_SUCCESS);
    EXPECT_EQ(ft->error_code, TUL_E_NOTSUP);
    EXPECT_STREQ(ft->error_text, "seeking not supported with this encoding");
    tul_close(ft);
  }
}

// ---------------------------------------------------------------------------
// Malformed and crafted headers

std::string ima_fmt(unsigned ch, unsigned align, unsigned spb) {
  // The 2-byte extension holds the frames per block. The arguments are not checked against each
  // other, so a test can describe a block that cannot exist.
  return fmt16(0x11, ch, 8000, align, 4) + le16(2) + le16(spb);
}
std::string ms_fmt(unsigned ch, unsigned align, unsigned spb, unsigned ncoefs, unsigned ext = 0) {
  // With ext at 0 the extension size is the right one, 4 + 4 * ncoefs, or 32 for seven pairs.
  // Another value is written as given while the contents stay the same, which makes a header that
  // contradicts itself.
  std::string s = fmt16(2, ch, 8000, align, 4) + le16(ext ? ext : 4 + 4 * ncoefs) + le16(spb) + le16(ncoefs);
  for (unsigned i = 0; i < 2 * ncoefs; i++) s += le16(0);
  return s;
}

// Each case is refused at open with its own reason. For the block geometry, a mono IMA block of
// 256 bytes holds 2 * 252 + 1 = 505 frames, so 506 is one too many, while the 505 used further
// down is valid and fails later for want of data.
TEST(WavRead, MalformedHeadersAreRefusedClearly) {
  TempDir dir;
  std::string path = dir.file("bad.wav");
  std::string data = chunk("data", std::string(4096, '\x11'));
  struct Case {
    std::string file;
    std::string reason;
  } cases[] = {
      {"RIFX" + le32(4) + "AIFF", "WAVE header not found"},
      {"JUNK" + le32(4) + "WAVE", "WAVE: RIFF header not found"},
      {riff(data), "WAVE chunk fmt not found"},
      {riff(chunk("fmt ", fmt16(1, 2, 8000, 4, 16).substr(0, 14)) + data), "WAVE file fmt chunk is too short"},
      {riff(chunk("fmt ", fmt16(1, 2, 8000, 4, 16))), "Could not find data chunk."},
      {riff(chunk("fmt ", fmt16(1, 0, 8000, 4, 16)) + data), "zero channels"},
      {riff(chunk("fmt ", fmt16(1, 1, 8000, 1, 0)) + data), "zero bits"},
      {riff(chunk("fmt ", fmt16(1, 1, 8000, 5, 40)) + data), "Sorry, don't understand .wav size"},
      {riff(chunk("fmt ", fmt16(0x55, 1, 8000, 1, 0) + le16(0)) + data), "WAV file encoding `MP3' is not supported"},
      {riff(chunk("fmt ", fmt16(0, 1, 8000, 1, 0)) + data),
       "WAV file encoding `Microsoft Official Unknown' is not supported"},
      {riff(chunk("fmt ", fmt16(0x1234, 1, 8000, 1, 0)) + data), "WAV file encoding `Unknown' is not supported"},
      {riff(chunk("fmt ", fmt16(0xFFFE, 2, 8000, 4, 16) + le16(22) + le16(16)) + data),
       "WAVE file fmt chunk is too short"},
      {riff(chunk("fmt ", fmt16(3, 1, 8000, 4, 32) + le16(40)) + data),
       "wave header error: wExtSize inconsistent with wFmtLen"},
      // Block geometry that cannot hold its frames, or would size huge buffers.
      {riff(chunk("fmt ", ima_fmt(1, 256, 506)) + data),
       "format[IMA ADPCM]: samplesPerBlock(506) incompatible with blockAlign(256)"},
      {riff(chunk("fmt ", ima_fmt(1, 256, 1017)) + data), "incompatible with blockAlign(256)"},
      {riff(chunk("fmt ", ima_fmt(65535, 65535, 65529)) + data), "incompatible with blockAlign(65535)"},
      {riff(chunk("fmt ", ima_fmt(1, 0, 1)) + data), "incompatible with blockAlign(0)"},
      {riff(chunk("fmt ", fmt16(0x11, 1, 8000, 256, 3) + le16(2) + le16(505)) + data),
       "Can only handle 4-bit IMA ADPCM in wav files"},
      {riff(chunk("fmt ", ms_fmt(1, 256, 0, 7)) + data), "incompatible with blockAlign(256)"},
      {riff(chunk("fmt ", ms_fmt(1, 256, 1, 7)) + data), "incompatible with blockAlign(256)"},
      {riff(chunk("fmt ", ms_fmt(65535, 65535, 65535, 7)) + data), "incompatible with blockAlign(65535)"},
      {riff(chunk("fmt ", ms_fmt(1, 256, 500, 3)) + data), "ADPCM file nCoefs (0003) makes no sense"},
      {riff(chunk("fmt ", ms_fmt(1, 256, 500, 7, 20)) + data),
       "wave header error: wExtSize(20) too small for nCoefs(7)"},
      {riff(chunk("fmt ", fmt16(0x31, 1, 8000, 64, 0) + le16(2) + le16(320)) + data),
       "format[GSM 6.10]: expects blockAlign(64) = 65"},
      {riff(chunk("fmt ", fmt16(0x31, 1, 8000, 65, 0) + le16(2) + le16(160)) + data),
       "format[GSM 6.10]: expects samplesPerBlock(160) = 320"},
      {riff(chunk("fmt ", fmt16(0x31, 2, 8000, 65, 0) + le16(2) + le16(320)) + data), "expects 1 channel"},
      {riff(chunk("fmt ", fmt16(0x31, 1, 8000, 65, 0) + le16(0)) + data), "format[GSM 6.10]: expects wExtSize >= 2"},
      // Failures after the block buffers were allocated (the sanitizer build sees a leak).
      {riff(chunk("fmt ", ima_fmt(1, 256, 505))), "Could not find data chunk."},
      {riff(chunk("fmt ", ms_fmt(1, 256, 500, 7))), "Could not find data chunk."},
      {riff(chunk("fmt ", fmt16(0x31, 1, 8000, 65, 0) + le16(2) + le16(320))), "Could not find data chunk."},
      // A chunk length that runs past the end of the file.
      {riff(chunk("LIST", "") .substr(0, 4) + le32(0x7ffffff0) + "xx"), "WAVE chunk fmt not found"},
  };
  for (const Case &c : cases) {
    write_file(path, c.file);
    std::string why = open_failure(path);
    // The reason needs to be just a part of the message, which also names the file; that is
    // checked next.
    EXPECT_NE(why.find(c.reason), std::string::npos) << "expected: " << c.reason << "\n got: " << why;
    EXPECT_NE(why.find(path), std::string::npos) << why;
  }
}

TEST(WavRead, CraftedLengthsDoNotSizeAnything) {
  TempDir dir;
  std::string path = dir.file("huge.wav");
  // 65535 channels of 32-bit samples and a 4 GiB data length over a few bytes of data.
  write_file(path, riff(chunk("fmt ", fmt16(1, 65535, 8000, 0, 32))) + "data" + le32(0xFFFFFFF0u) +
                       std::string(1000, '\0'));
  tultest::MessageCapture cap;
  // The buffer holds two frames, since the default is smaller than a single frame of 65535
  // samples.
  Read r = read_ours(path, 2 * 65535);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.channels, 65535u);
  // The declared bytes are cut down to whole frames: 0xFFFFFFF0 / 4 / 65535 is 16384 frames, or
  // 1073725440 samples. The length is reported as declared, but the reader has to work from what
  // it can read: a frame is 262140 bytes and the file has 1000.
  EXPECT_EQ(r.length, (uint64_t)(0xFFFFFFF0u / 4 / 65535) * 65535);
  EXPECT_TRUE(r.samples.empty());  // not even one whole frame
  EXPECT_TRUE(cap.said(2, "Premature EOF on .wav input file"));

  // RF64 with a 64-bit data size far beyond the file.
  std::string ds64 = le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu) + le32(0xFFFFFFF0u) + le32(0x7FFFFFFF) + le32(0);
  write_file(path, "RF64" + le32(0xFFFFFFFFu) + "WAVE" + chunk("ds64", ds64) +
                       chunk("fmt ", fmt16(1, 2, 44100, 4, 16)) + "data" + le32(0xFFFFFFFFu) +
                       pcm16(sweep16(50, 2)));
  r = read_ours(path);
  ASSERT_TRUE(r.ok);
  // Both halves of the 64-bit size must be used, at 2 bytes a sample. The 50 frames that exist are
  // still delivered.
  EXPECT_EQ(r.length, ((0x7FFFFFFFull << 32) | 0xFFFFFFF0u) / 2);
  EXPECT_EQ(to16(r.samples), sweep16(50, 2));
}

// A ds64 data size of 2^64 - 1 over four blocks: the block arithmetic would wrap to a length
// of some 10^19 samples. The length is unknown instead, and the four blocks decode.
TEST(WavRead, Rf64BlockCodedDataSizeBeyondAnyCountIsAnUnknownLength) {
  TempDir dir;
  const std::string path = dir.file("rf.wav");
  struct Case {
    const char *name;
    std::string fmt;
    unsigned block_align, frames_per_block;
  };
  std::string ms_coefs;
  // Seven coefficient pairs, stored as 16-bit values; the cast keeps the bit pattern of the
  // negative ones.
  for (int c : {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232}) ms_coefs += le16((uint16_t)c);
  const Case cases[] = {
      {"ima", le16(0x11) + le16(1) + le32(8000) + le32(4055) + le16(256) + le16(4) + le16(2) + le16(505), 256, 505},
      {"ms", le16(2) + le16(2) + le32(8000) + le32(8110) + le16(512) + le16(4) + le16(32) + le16(500) + le16(7) + ms_coefs, 512, 500},
      {"gsm", le16(0x31) + le16(1) + le32(8000) + le32(1625) + le16(65) + le16(0) + le16(2) + le16(320), 65, 320},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The RIFF size and then the data size, both with all bits set, followed by an empty table
    // length.
    const std::string ds64 = le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu) + le32(0);
    write_file(path, "RF64" + le32(0xFFFFFFFFu) + "WAVE" + chunk("ds64", ds64) + chunk("fmt ", c.fmt) +
                         "data" + le32(0xFFFFFFFFu) + std::string(4 * c.block_align, '\0'));
    tultest::MessageCapture cap;
    Read r = read_ours(path);
    ASSERT_TRUE(r.ok) << cap.all();
    EXPECT_EQ(r.length, 0u);
    // Byte 2 of the fmt contents is the low byte of the channel count, which is enough for 1 and
    // 2.
    const unsigned channels = c.fmt[2];
    // The four blocks count per channel: the stereo case gives 4 * 500 * 2 = 4000 samples.
    EXPECT_EQ(r.samples.size(), 4u * c.frames_per_block * channels);
    EXPECT_FALSE(cap.said(1, "")) << cap.all();
  }
}

TEST(WavRead, Rf64WithALibsndfileStyleDs64Length) {
  TempDir dir;
  std::string path = dir.file("rf.wav");
  std::vector<int16_t> v = sweep16(20, 1);
  std::string data = pcm16(v);
  // ds64 declared as 32 bytes while holding 28.
  std::string ds64 = le32(0) + le32(0) + le32((uint32_t)data.size()) + le32(0) + le32(0) + le32(0) + le32(0);
  // The chunk is put together by hand because chunk() would write the true length. A reader that
  // moved on by the declared 32 bytes would land 4 bytes inside the fmt chunk and miss its name.
  std::string body = "ds64" + le32(32) + ds64 + chunk("fmt ", fmt16(1, 1, 8000, 2, 16)) + "data" +
                     le32(0xFFFFFFFFu) + data;
  write_file(path, "RF64" + le32(0xFFFFFFFFu) + "WAVE" + body);
  Read r = read_ours(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(to16(r.samples), v);
}

// ---------------------------------------------------------------------------
// Write failures

TEST(WavWrite, FailedWritesAreReported) {
  // /dev/full refuses data with a disk-full error. The open can still succeed because the small
  // header waits in the stdio buffer, so the error surfaces once the buffer has to be written out.
  for (tul_encoding_t e : {TUL_ENCODING_IMA_ADPCM, TUL_ENCODING_SIGNED, TUL_ENCODING_GSM}) {
    tul_signalinfo_t sig{8000, 1, 0, 0, nullptr};
    tul_encodinginfo_t enc = encoding(e, e == TUL_ENCODING_SIGNED ? 16 : e == TUL_ENCODING_GSM ? 0 : 4);
    tultest::MessageCapture cap;
    tul_format_t *ft = tul_open_write("/dev/full", &sig, &enc, "wav", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The signal must be long enough to overflow the buffer in each encoding. GSM is the tightest:
    // 100000 samples are 313 blocks, about 20 kB.
    std::vector<tul_sample_t> in = to32(sweep16(100000, 1, 8000));
    size_t accepted = 0;
    for (size_t i = 0; i < in.size(); i += 1000) accepted += tul_write(ft, in.data() + i, 1000);
    // The sum has to fall short, which shows that the failure reached the caller through the
    // return value of tul_write.
    EXPECT_LT(accepted, in.size()) << e;
    tul_close(ft);
  }
}

}  // namespace
