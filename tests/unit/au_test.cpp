// The `au` handler through the stream layer: every writable encoding read back by libsndfile
// and by us, header layouts built by hand (magics, comment areas, the count rewritten at
// close), libsndfile's files in both byte orders, crafted headers, and G.721/G.723 files made
// by libsndfile and by the standard coder.
#include <cmath>

#define TUL_MODULE "au_test"
#include "tul_i.h"

#include "cli.h"
#include "sndfile_oracle.h"
#include "messages.h"
#include "riff.h"
#include "streams.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <spandsp/telephony.h>
#include <spandsp/g726.h>

#include <string>
#include <vector>

namespace {

using tultest::be32;
using tultest::le32;
using tultest::read_file;
using tultest::TempDir;
using tultest::write_file;

// Header fields in the given byte order, after a magic.
std::string au_header(const std::string &magic, bool big, uint32_t header_size, uint32_t data_size,
                      uint32_t code, uint32_t rate, uint32_t channels, const std::string &text = "") {
  // The magic is not passed through `w`, so a test can pair any magic with either order. Magic and
  // five fields take 24 bytes, which is where `text` starts. `header_size` goes in as given, never
  // derived from `text`, so crafted headers can contradict their contents.
  auto w = [big](uint32_t v) { return big ? be32(v) : le32(v); };
  return magic + w(header_size) + w(data_size) + w(code) + w(rate) + w(channels) + text;
}
// The other two magics contain a NUL, so the tests build them with an explicit length of 4;
// construction from a plain literal would stop at that byte.
const std::string kBig(".snd"), kLittle("dns.");

// Pseudo-random full-scale samples, both extremes included.
std::vector<tul_sample_t> noise(size_t n) {
  std::vector<tul_sample_t> v(n);
  uint32_t x = 777;
  // The fixed seed makes every run see the same samples. The unsigned product wraps modulo 2^32,
  // and the cast reinterprets the full 32 bits as a signed sample.
  for (size_t i = 0; i < n; i++) v[i] = (tul_sample_t)(x = x * 1664525u + 1013904223u);
  // Lengths of 0 to 2 go without the extremes, so `noise(0)` stays a valid empty vector for the
  // test that writes nothing.
  if (n > 2) v[0] = TUL_SAMPLE_MIN, v[1] = TUL_SAMPLE_MAX;
  return v;
}

// `reverse_bytes` is relative to the host: little-endian output needs a swap on a big-endian host
// and none on a little-endian one. With `little` false the field keeps its initial value, which
// the tests expect to give a big-endian file.
tul_encodinginfo_t encoding(tul_encoding_t e, unsigned bits, bool little = false) {
  tul_encodinginfo_t enc{};
  tul_init_encodinginfo(&enc);
  enc.encoding = e;
  enc.bits_per_sample = bits;
  if (little) enc.reverse_bytes = tli_host_big_endian ? TUL_OPTION_YES : TUL_OPTION_NO;
  return enc;
}

// Writes with our writer; `length` is announced at open, `comments` joined by line feeds.
int write_ours(const std::string &path, const std::vector<tul_sample_t> &v, unsigned channels,
               double rate, const tul_encodinginfo_t &enc, uint64_t length = 0,
               const char *comments = nullptr) {
  tul_signalinfo_t sig{rate, channels, 0, length, nullptr};
  tul_oob_t oob{};
  tul_append_comments(&oob.comments, comments);
  tul_format_t *ft = tul_open_write(path.c_str(), &sig, &enc, "au", &oob, nullptr);
  // The list is freed before the handle is checked, so a failed open does not leak it.
  tul_delete_comments(&oob.comments);
  // A value distinct from `TUL_SUCCESS`, so callers that compare the result see a failed open as
  // well as a failed close.
  if (!ft) return -99;
  // An empty vector goes straight from open to close, which is how the zero-sample header is
  // produced. The check inside is an EXPECT, so the file is still closed after a short write.
  if (!v.empty()) {
    EXPECT_EQ(tul_write(ft, v.data(), v.size()), v.size());
  }
  return tul_close(ft);
}

// The first failure an open of `path` reports, with the warnings before it.
std::string open_messages(const std::string &path) {
  // The capture has to exist before the open to collect its messages. Levels 1 and 2, the failures
  // and warnings, are kept with a line feed after each, so a file that opens with one warning
  // yields exactly that line.
  tultest::MessageCapture cap;
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  if (ft) tul_close(ft);
  std::string all;
  for (const tultest::Message &m : cap)
    if (m.level <= 2) all += m.text + "\n";
  return all;
}

// ---------------------------------------------------------------------------

TEST(AuWrite, LibsndfileReadsEveryEncodingWeWriteAsWeDo) {
  TempDir dir;
  struct {
    tul_encoding_t e;
    unsigned bits;
    uint32_t code;
  } cases[] = {
      {TUL_ENCODING_ULAW, 8, 1},   {TUL_ENCODING_ALAW, 8, 27},  {TUL_ENCODING_SIGNED, 8, 2},
      {TUL_ENCODING_SIGNED, 16, 3}, {TUL_ENCODING_SIGNED, 24, 4}, {TUL_ENCODING_SIGNED, 32, 5},
      {TUL_ENCODING_FLOAT, 32, 6},  {TUL_ENCODING_FLOAT, 64, 7},
  };
  // 3000 samples over two channels are 1500 frames; the data size counts bytes of both channels,
  // so 24-bit gives 3000 * 24 / 8 = 9000.
  const std::vector<tul_sample_t> v = noise(3000);
  for (const auto &k : cases) {
    const std::string f = dir.file("out.au");
    ASSERT_EQ(write_ours(f, v, 2, 8000, encoding(k.e, k.bits)), TUL_SUCCESS);
    const std::string b = read_file(f);
    ASSERT_GE(b.size(), 28u);
    EXPECT_EQ(b.substr(0, 24), au_header(kBig, true, 28, 3000 * k.bits / 8, k.code, 8000, 2));
    tultest::ReadBack ours = tultest::read_all(f);
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(ours.samples.size(), v.size());
    SF_INFO info{};
    SNDFILE *sf = sf_open(f.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << k.code;
    EXPECT_EQ(info.samplerate, 8000);
    EXPECT_EQ(info.channels, 2);
    // Floats are compared on the 32-bit scale with a tolerance of 1, because full scale does not
    // fit exactly: 2147483647 stored as a 32-bit float rounds to 1.0, which scales back to
    // 2147483648, while an integer sample stops one lower.
    if (k.e == TUL_ENCODING_FLOAT) {
      std::vector<double> d(v.size());
      ASSERT_EQ(sf_read_double(sf, d.data(), (sf_count_t)d.size()), (sf_count_t)d.size());
      for (size_t i = 0; i < d.size(); i++)
        ASSERT_NEAR(d[i] * 2147483648.0, (double)ours.samples[i], 1.0) << k.bits << " " << i;
    } else {
      // `sf_read_int` scales narrower samples up to 32 bits, so the values can be compared
      // directly. The reference is our own read-back rather than `v`, since the narrower encodings
      // have already lost low bits.
      std::vector<int> s(v.size());
      ASSERT_EQ(sf_read_int(sf, s.data(), (sf_count_t)s.size()), (sf_count_t)s.size());
      EXPECT_EQ(std::vector<tul_sample_t>(s.begin(), s.end()), ours.samples) << k.code;
    }
    sf_close(sf);
  }
}

TEST(AuWrite, LittleEndianUsesTheDecMagicAndReadsBack) {
  TempDir dir;
  const std::string f = dir.file("le.au");
  const std::vector<tul_sample_t> v = noise(100);
  ASSERT_EQ(write_ours(f, v, 1, 44100, encoding(TUL_ENCODING_SIGNED, 16, true)), TUL_SUCCESS);
  const std::string b = read_file(f);
  EXPECT_EQ(b.substr(0, 24), au_header(std::string("\0ds.", 4), false, 28, 200, 3, 44100, 1));
  EXPECT_EQ(b.substr(24, 4), std::string(4, '\0'));
  tultest::ReadBack back = tultest::read_all(f);
  ASSERT_TRUE(back.ok);
  ASSERT_EQ(back.samples.size(), v.size());
  // Sixteen bits cannot hold the original samples, so the expected value is each one taken down to
  // 16 bits and back. `clips` is there because the conversion needs a counter; its value is not
  // checked.
  for (size_t i = 0; i < v.size(); i++) {
    uint32_t clips = 0;
    ASSERT_EQ(back.samples[i], tli_sample_from_16(tli_sample_to_16(v[i], clips)));
  }
}

TEST(AuHeader, CommentAreasAndCountsRewrittenAtClose) {
  TempDir dir;
  // The text takes at least one NUL and is padded to a multiple of 4. "abc" needs 3 + 1 = 4 bytes,
  // giving 24 + 4 = 28; "abcd" needs 5, padded to 8, giving 32; no comment still takes 4.
  struct {
    const char *comment;
    uint32_t header_size;
  } comments[] = {{nullptr, 28}, {"abc", 28}, {"abcd", 32}, {"a=1\nb=2", 32}};
  for (const auto &k : comments) {
    const std::string f = dir.file("c.au");
    ASSERT_EQ(write_ours(f, noise(10), 1, 8000, encoding(TUL_ENCODING_SIGNED, 16), 0, k.comment), 0);
    const std::string b = read_file(f);
    const std::string text = k.comment ? k.comment : "";
    EXPECT_EQ(b.substr(0, 24), au_header(kBig, true, k.header_size, 20, 3, 8000, 1));
    EXPECT_EQ(b.substr(24, k.header_size - 24), text + std::string(k.header_size - 24 - text.size(), '\0'));
    tultest::ReadBack back = tultest::read_all(f);
    std::vector<std::string> expected;
    if (k.comment) expected = text.find('\n') != std::string::npos
                                  ? std::vector<std::string>{"a=1", "b=2"}
                                  : std::vector<std::string>{text};
    EXPECT_EQ(back.comments, expected);
    EXPECT_EQ(back.samples.size(), 10u);
  }

  // The count announced at open is replaced by what was written, even when that is nothing.
  struct {
    // `announced` and `written` are samples, `data_size` is bytes: 600 samples of 16 bits make
    // 1200. An announced 0 covers a length not known at open.
    uint64_t announced;
    size_t written;
    uint32_t data_size;
  } counts[] = {{1000, 600, 1200}, {1000, 0, 0}, {600, 600, 1200}, {0, 600, 1200}};
  for (const auto &k : counts) {
    const std::string f = dir.file("n.au");
    ASSERT_EQ(write_ours(f, noise(k.written), 1, 8000, encoding(TUL_ENCODING_SIGNED, 16), k.announced), 0);
    // Bytes 8 to 11 are the data size, after the magic and the header size.
    EXPECT_EQ(read_file(f).substr(8, 4), be32(k.data_size)) << k.announced << " " << k.written;
  }
}

TEST(AuRead, LibsndfileFilesInBothByteOrdersReadExactly) {
  TempDir dir;
  tultest::Audio a;
  a.rate = 22050;
  a.channels = 2;
  a.samples = noise(2000);
  const int subtypes[] = {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32,
                          SF_FORMAT_ULAW,   SF_FORMAT_ALAW};
  for (int endian : {SF_ENDIAN_BIG, SF_ENDIAN_LITTLE})
    for (int subtype : subtypes) {
      const std::string f = dir.file("sf.au");
      ASSERT_TRUE(tultest::write_with_sndfile(f, a, SF_FORMAT_AU | subtype | endian));
      EXPECT_EQ(read_file(f).substr(0, 4), endian == SF_ENDIAN_BIG ? kBig : kLittle);
      tultest::Audio ref;
      ASSERT_TRUE(tultest::read_with_sndfile(f, ref));
      tultest::ReadBack ours = tultest::read_all(f);
      ASSERT_TRUE(ours.ok);
      EXPECT_EQ(ours.rate, 22050);
      EXPECT_EQ(ours.channels, 2u);
      // The length counts samples over both channels, not frames.
      EXPECT_EQ(ours.length, ref.samples.size());
      EXPECT_EQ(std::vector<int32_t>(ours.samples.begin(), ours.samples.end()), ref.samples)
          << std::hex << subtype << " " << endian;
    }
}

TEST(AuRead, HeaderFieldsAndText) {
  TempDir dir;
  const std::string f = dir.file("h.au");
  // Read as little-endian, the first pair 01 02 is 0x0201 and lands in the top half of the sample,
  // giving 0x02010000.
  const std::string pcm = "\x01\x02\x03\x04\x05\x06";
  // Little-endian samples; the text ends at its NUL and splits at line feeds.
  write_file(f, au_header(kLittle, false, 36, 6, 3, 8000, 1, std::string("a=1\nb\0zzzzzz", 12)) + pcm);
  tultest::ReadBack r = tultest::read_all(f);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.comments, (std::vector<std::string>{"a=1", "b"}));
  EXPECT_EQ(r.samples, (std::vector<tul_sample_t>{0x02010000, 0x04030000, 0x06050000}));

  // The DEC magics, with their orders; an unknown size leaves the length to the file.
  write_file(f, au_header(std::string("\0ds.", 4), false, 24, 0xFFFFFFFF, 2, 8000, 1) + pcm);
  r = tultest::read_all(f);
  EXPECT_EQ(r.length, 6u);
  EXPECT_TRUE(r.comments.empty());
  write_file(f, au_header(std::string(".sd\0", 4), true, 24, 4, 3, 8000, 2) + pcm);
  r = tultest::read_all(f);
  // The declared size of 4 bytes ends the audio after two samples, although six bytes follow the
  // header.
  EXPECT_EQ(r.samples, (std::vector<tul_sample_t>{0x01020000, 0x03040000}));
  EXPECT_EQ(r.channels, 2u);

  // A header of 24 to 27 bytes only warns.
  write_file(f, au_header(kBig, true, 25, 6, 3, 8000, 1, "x") + pcm);
  EXPECT_EQ(open_messages(f), "header size 25 is too small\n");
  r = tultest::read_all(f);
  EXPECT_EQ(r.comments, (std::vector<std::string>{"x"}));
  // Three whole samples show that the audio starts at byte 25, straight after the one byte of
  // text.
  EXPECT_EQ(r.samples.size(), 3u);
}

TEST(AuRead, LongHeaderTextIsCutAtOneMebibyte) {
  TempDir dir;
  const std::string f = dir.file("long.au");
  // 1048576 + 5000 = 1053576, the size named in the warning.
  const size_t text = (1u << 20) + 5000;
  write_file(f, au_header(kBig, true, 24 + (uint32_t)text, 2, 3, 8000, 1, std::string(text, 'x')) + "\x12\x34");
  tultest::MessageCapture cap;
  tultest::ReadBack r = tultest::read_all(f);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.comments.size(), 1u);
  EXPECT_EQ(r.comments[0].size(), 1u << 20);
  // The header is followed by one sample. Reading it correctly proves that the 5000 bytes of text
  // that were cut are still skipped and not taken for audio.
  EXPECT_EQ(r.samples, (std::vector<tul_sample_t>{0x12340000}));
  EXPECT_TRUE(cap.said(2, "header text of 1053576 bytes; only the first 1048576 are kept")) << cap.all();
}

TEST(AuRead, CraftedHeadersFailWithTheirReason) {
  TempDir dir;
  // Each entry breaks one rule, except that 70000 channels is tried with both PCM and G.721 codes.
  // The last is cut to 18 bytes, which ends inside the rate field at bytes 16 to 19.
  struct {
    std::string bytes, reason;
  } cases[] = {
      {"RIFF" + std::string(30, '\0'), "au: can't find Sun/NeXT/DEC identifier"},
      {".sn", "au: can't find Sun/NeXT/DEC identifier"},
      {au_header(kBig, true, 23, 0, 3, 8000, 1), "header size 23 is too small"},
      {au_header(kBig, true, 0x40000000, 0, 3, 8000, 1), "header size 1073741824 is past the end of the file"},
      {au_header(kBig, true, 24, 0, 24, 8000, 1), "unsupported encoding `G.722 ADPCM' (0x18)"},
      {au_header(kBig, true, 24, 0, 0, 8000, 1), "unsupported encoding `Unspecified' (0)"},
      {au_header(kBig, true, 24, 0, 99, 8000, 1), "unsupported encoding `Unknown' (0x63)"},
      {au_header(kBig, true, 24, 0, 3, 8000, 70000), "70000 channels is more than the 65535 allowed"},
      {au_header(kBig, true, 24, 0, 23, 8000, 70000), "70000 channels is more than the 65535 allowed"},
      {au_header(kBig, true, 24, 0, 3, 0, 1), "sampling rate was not specified"},
      {au_header(kBig, true, 24, 0, 3, 8000, 1).substr(0, 18), "premature EOF"},
  };
  for (const auto &k : cases) {
    const std::string f = dir.file("bad.au");
    write_file(f, k.bytes);
    tultest::MessageCapture cap;
    // The type is named explicitly so that the `au` handler itself must reject a foreign magic,
    // without depending on type detection.
    EXPECT_EQ(tul_open_read(f.c_str(), nullptr, nullptr, "au"), nullptr) << k.reason;
    EXPECT_TRUE(cap.said(1, k.reason)) << cap.all();
  }
}

// ---------------------------------------------------------------------------
// G.721 and G.723

std::vector<int16_t> speechlike(size_t n, double amplitude) {
  // The two weights add up to 1, so no value exceeds `amplitude`, and the amplitudes used here fit
  // in 16 bits.
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = (int16_t)std::lround(amplitude * (0.8 * std::sin(0.05 * (double)i) + 0.2 * std::sin(0.3 * (double)i)));
  return v;
}

// `bits` is the size of one code and `precision` is what the reader reports for the decoded
// signal. At 8000 samples a second, 4-bit codes make the 32 kbit/s of the first subtype.
struct G72xCase {
  int subtype;
  uint32_t code;
  tul_encoding_t encoding;
  unsigned bits, precision;
};
const G72xCase kG72x[] = {
    {SF_FORMAT_G721_32, 23, TUL_ENCODING_G721, 4, 12},
    {SF_FORMAT_G723_24, 25, TUL_ENCODING_G723, 3, 8},
    {SF_FORMAT_G723_40, 26, TUL_ENCODING_G723, 5, 14},
};

TEST(AuG72x, LibsndfileFilesOpenAsTheirEncodingAndFollowItsDecode) {
  TempDir dir;
  const std::vector<int16_t> pcm = speechlike(8000, 6000);
  for (const G72xCase &k : kG72x) {
    const std::string f = dir.file("g72x.au");
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_AU | k.subtype;
    SNDFILE *sf = sf_open(f.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr);
    sf_write_short(sf, pcm.data(), (sf_count_t)pcm.size());
    sf_close(sf);
    ASSERT_EQ(read_file(f).substr(12, 4), be32(k.code));

    sf = sf_open(f.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    // Sized from the frame count libsndfile reports on reading, so the test does not assume that
    // it equals the number of samples written.
    std::vector<short> ref((size_t)info.frames);
    ASSERT_EQ(sf_read_short(sf, ref.data(), info.frames), info.frames);
    sf_close(sf);

    tul_format_t *ft = tul_open_read(f.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.encoding, k.encoding);
    EXPECT_EQ(ft->encoding.bits_per_sample, k.bits);
    EXPECT_EQ(ft->signal.precision, k.precision);
    EXPECT_EQ(ft->signal.length, (uint64_t)info.frames);
    // No seek: a decoder's state cannot be rebuilt in the middle.
    EXPECT_EQ(tul_seek(ft, 100, TUL_SEEK_SET), TUL_E_NOTSUP);
    EXPECT_EQ(ft->error_code, 0);
    // Ten spare samples let a read past the end show up as a wrong count. The count also shows
    // that the refused seek left the position at the start.
    std::vector<tul_sample_t> ours(ref.size() + 10);
    ASSERT_EQ(tul_read(ft, ours.data(), ours.size()), ref.size());
    tul_close(ft);

    // libsndfile's coder leaves out the rounding term of the standard's predictor products,
    // which the standard decoder keeps: the two decodes follow the same waveform, with a gain
    // difference of a few decibels, not sample for sample.
    double dot = 0, oo = 0, rr = 0;
    // Dividing by 65536 brings our samples to the 16-bit scale of `ref`. The correlation ignores
    // gain, so the energy ratio is checked separately; 3 dB is about a factor of two in energy.
    for (size_t i = 0; i < ref.size(); i++) {
      const double o = ours[i] / 65536.0, r = ref[i];
      dot += o * r, oo += o * o, rr += r * r;
    }
    EXPECT_GT(dot / std::sqrt(oo * rr), 0.99) << k.code;
    EXPECT_NEAR(10 * std::log10(oo / rr), 0, 3) << k.code;
  }
}

TEST(AuG72x, StandardCodesDecodeExactlyWithTheLengthFromTheHeader) {
  TempDir dir;
  // An odd count leaves padding to test: 1001 codes of 4 bits are 4004 bits, stored in 501 bytes,
  // which hold 1002 whole codes. With 5 bits, 626 bytes hold just 1001.
  const std::vector<int16_t> pcm = speechlike(1001, 9000);
  for (const G72xCase &k : kG72x) {
    std::vector<uint8_t> codes(pcm.size());
    std::vector<int16_t> expected(pcm.size());
    // Unpacked mode puts one code in each byte, leaving the packing to the loop below. Coder and
    // decoder get separate states because both adapt as they run.
    g726_state_t *enc = g726_init(nullptr, (int)k.bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
    g726_state_t *dec = g726_init(nullptr, (int)k.bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
    g726_encode(enc, codes.data(), pcm.data(), (int)pcm.size());
    g726_decode(dec, expected.data(), codes.data(), (int)codes.size());
    g726_free(enc);
    g726_free(dec);
    std::string data;
    uint32_t held = 0;
    unsigned n = 0;
    // Codes are packed from the low bits up. With 3-bit codes, the third brings `held` to 9 bits:
    // the low 8 go out as a byte and the remaining bit becomes the lowest of the next.
    for (uint8_t c : codes) {
      held |= (uint32_t)c << n;
      for (n += k.bits; n >= 8; n -= 8, held >>= 8) data += (char)(held & 0xFF);
    }
    // The last partial byte is written with zeros in its unused high bits.
    if (n) data += (char)held;
    const std::string f = dir.file("std.au");
    write_file(f, au_header(kBig, true, 32, (uint32_t)data.size(), k.code, 8000, 1, "std") + std::string(5, '\0') + data);
    tultest::ReadBack r = tultest::read_all(f, 333);
    ASSERT_TRUE(r.ok);
    // Whole codes of the data size: the padding bits of the last byte may hold one more.
    EXPECT_EQ(r.length, data.size() * 8 / k.bits);
    // At least, not exactly: a padding code decodes to one extra sample, which has no reference
    // and is left out of the comparison.
    ASSERT_GE(r.samples.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
      ASSERT_EQ(r.samples[i], tli_sample_from_16(expected[i])) << k.code << " " << i;
  }
}

}  // namespace
