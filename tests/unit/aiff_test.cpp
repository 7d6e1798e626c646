// The `aiff` and `aifc` handlers through the stream layer: files libsndfile wrote read back
// exactly, files we write read back exactly by libsndfile (loops included), header layouts
// built by hand, 80-bit rates, text chunks, pipes, seeking, and crafted headers.
#define TUL_MODULE "aiff_test"
#include "tul_i.h"

#include "cli.h"
#include "cli_checks.h"
#include "iff.h"
#include "messages.h"
#include "streams.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace tultest;

// Seconds from the start of 1904 to the start of 1970: 66 years with 17 leap days make 24107 days
// of 86400 seconds. Added to a Unix time it gives an AIFF time stamp.
constexpr uint32_t kEpoch1904 = 2082844800u;

// Full-scale values exactly representable in `bits` (floats: 24), both extremes included.
std::vector<tul_sample_t> exact_signal(size_t samples, unsigned bits) {
  std::vector<tul_sample_t> v(samples);
  uint32_t x = 12345;
  for (size_t i = 0; i < v.size(); i++) {
    x = x * 1103515245 + 12345;
    // Indexes 3 and 4 pin the two extremes, so a signal needs at least five samples to hold both.
    // The masking below still applies to them: at 16 bits 0x7fffffff becomes 0x7fff0000.
    uint32_t s = i == 3 ? 0x80000000u : i == 4 ? 0x7fffffffu : x;
    // Shifting down and up again clears the low bits that the target size cannot hold. It works on
    // the unsigned value, and bits must be at least 1, because a shift by 32 is undefined.
    v[i] = (tul_sample_t)(bits >= 32 ? s : (s >> (32 - bits)) << (32 - bits));
  }
  return v;
}

// One file as libsndfile decodes it. The integers and the doubles come from separate passes over
// the same audio, and ok says only that the file opened; how much was decoded shows in the vector
// sizes.
struct SfRead {
  bool ok = false;
  SF_INFO info{};
  std::vector<int32_t> s32;
  std::vector<double> f64;
  bool has_instrument = false;
  SF_INSTRUMENT instrument{};
};

SfRead sf_read(const std::string &path) {
  SfRead r;
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &r.info);
  if (!sf) return r;
  r.ok = true;
  const size_t n = (size_t)r.info.frames * (size_t)r.info.channels;
  r.s32.resize(n);
  // Shrinking to the returned count makes a short read show up as a wrong size instead of as
  // trailing zeros.
  r.s32.resize((size_t)sf_read_int(sf, r.s32.data(), (sf_count_t)n));
  // The integer pass has moved the read position to the end, so without this rewind the second
  // pass would find no samples.
  sf_seek(sf, 0, SEEK_SET);
  r.f64.resize(n);
  r.f64.resize((size_t)sf_read_double(sf, r.f64.data(), (sf_count_t)n));
  r.has_instrument = sf_command(sf, SFC_GET_INSTRUMENT, &r.instrument, sizeof r.instrument) == SF_TRUE;
  sf_close(sf);
  return r;
}

// Full-scale integers, which libsndfile stores exactly in every size that holds them (floats
// as the integers over 2^31).
bool sf_write(const std::string &path, const std::vector<int32_t> &v, int channels, int rate, int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!sf) return false;
  sf_count_t n;
  const int subtype = format & SF_FORMAT_SUBMASK;
  // libsndfile by default stores integers in a float file unscaled, so these subtypes go through
  // doubles in the range -1 to 1 instead. The division by 2^31 is exact in a double: -2147483648
  // becomes -1.0.
  if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
    std::vector<double> d(v.size());
    for (size_t i = 0; i < v.size(); i++) d[i] = v[i] / 2147483648.0;
    n = sf_write_double(sf, d.data(), (sf_count_t)d.size());
  } else {
    n = sf_write_int(sf, v.data(), (sf_count_t)v.size());
  }
  sf_close(sf);
  // A partial write counts as failure, so a fixture that is missing samples does not reach the
  // reader under test.
  return n == (sf_count_t)v.size();
}

// A 16-bit stereo AIFF file of the given chunks around a standard COMM and SSND.
std::string aiff16(const std::vector<int16_t> &v, const std::string &before = {}, const std::string &after = {}) {
  // COMM counts frames, so v must hold an even number of samples: the six of kSix give 3 frames.
  // The chunks in `before` come ahead of COMM, those in `after` follow the audio.
  return form("AIFF", before + iff_chunk("COMM", comm(2, (uint32_t)v.size() / 2, 16, extended(8000))) +
                          iff_chunk("SSND", ssnd(pcm16be(v))) + after);
}

std::vector<tul_sample_t> to32(const std::vector<int16_t> &v) {
  std::vector<tul_sample_t> out(v.size());
  for (size_t i = 0; i < v.size(); i++) out[i] = tli_sample_from_16(v[i]);
  return out;
}

// Three stereo frames, (1, -1), (1000, -1000) and (32767, -32768), so both 16-bit extremes and
// both signs are covered.
const std::vector<int16_t> kSix = {1, -1, 1000, -1000, 32767, -32768};

// ---------------------------------------------------------------------------
// Files libsndfile wrote

TEST(AiffRead, LibsndfileWrittenFilesReadBackExactly) {
  TempDir dir;
  struct Case {
    int format;
    unsigned bits;  // exact in this many bits
    const char *type;
  } cases[] = {
      {SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8, "aiff"},   {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16, "aiff"},
      {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24, "aiff"},  {SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 32, "aiff"},
      {SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 24, "aifc"},   {SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, 32, "aifc"},
      {SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 16, "aifc"},
  };
  for (const Case &c : cases) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.format << std::dec << " " << channels);
      const std::string path = dir.file("sf.aiff");
      // 2002 samples divide evenly for both channel counts, as 2002 mono or 1001 stereo frames.
      // The read size of 777 below is odd, so requests do not line up with stereo frames.
      std::vector<tul_sample_t> in = exact_signal(2 * 1001, c.bits);
      if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) in[4] = 0x7fffff00;
      ASSERT_TRUE(sf_write(path, in, channels, 44100, c.format));
      SfRead sf = sf_read(path);
      ASSERT_TRUE(sf.ok);
      MessageCapture cap;
      ReadBack ours = read_all(path, 777);
      ASSERT_TRUE(ours.ok) << cap.all();
      EXPECT_EQ(ours.rate, 44100);
      EXPECT_EQ(ours.channels, (unsigned)channels);
      EXPECT_EQ(ours.length, in.size());
      EXPECT_EQ(ours.samples, in);
      ASSERT_EQ(ours.samples.size(), sf.f64.size());
      // Every 32-bit integer is exact in a double, and so is its quotient by 2^31, so plain
      // equality is the right comparison and no tolerance is needed.
      for (size_t i = 0; i < sf.f64.size(); i++) ASSERT_EQ(ours.samples[i] / 2147483648.0, sf.f64[i]) << i;
      EXPECT_EQ(cap.count_from("aiff", 2), 0u) << cap.all();
      // The first read detected the type from the file; naming it must lead to the same samples.
      EXPECT_EQ(read_all(path, 777, c.type).samples, in);
    }
  }
}

// ---------------------------------------------------------------------------
// Files we write

TEST(AiffWrite, LibsndfileReadsBackEveryEncodingWeWrite) {
  TempDir dir;
  struct Case {
    const char *type;
    tul_encoding_t e;
    unsigned bits;
    bool little;
    int subtype;
    const char *compression;  // AIFF-C's, at byte 54 of the file
  } cases[] = {
      {"aiff", TUL_ENCODING_SIGNED, 8, false, SF_FORMAT_PCM_S8, nullptr},
      {"aiff", TUL_ENCODING_SIGNED, 16, false, SF_FORMAT_PCM_16, nullptr},
      {"aiff", TUL_ENCODING_SIGNED, 24, false, SF_FORMAT_PCM_24, nullptr},
      {"aiff", TUL_ENCODING_SIGNED, 32, false, SF_FORMAT_PCM_32, nullptr},
      {"aifc", TUL_ENCODING_SIGNED, 8, false, SF_FORMAT_PCM_S8, "NONE"},
      {"aifc", TUL_ENCODING_SIGNED, 16, false, SF_FORMAT_PCM_16, "NONE"},
      {"aifc", TUL_ENCODING_SIGNED, 24, true, SF_FORMAT_PCM_24, "sowt"},
      {"aifc", TUL_ENCODING_SIGNED, 32, false, SF_FORMAT_PCM_32, "NONE"},
      {"aifc", TUL_ENCODING_SIGNED, 16, true, SF_FORMAT_PCM_16, "sowt"},
      {"aifc", TUL_ENCODING_FLOAT, 32, false, SF_FORMAT_FLOAT, "fl32"},
      {"aifc", TUL_ENCODING_FLOAT, 64, false, SF_FORMAT_DOUBLE, "fl64"},
  };
  for (const Case &c : cases) {
    // Odd frame counts with 8-bit mono and three channels need the SSND pad byte.
    for (unsigned channels : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << c.type << " " << c.bits << (c.little ? " little " : " ") << channels);
      const std::string path = dir.file(std::string("out.") + c.type);
      // Both float sizes get 24-bit values, because a 32-bit float holds these exactly and the
      // equality checks below allow no rounding.
      const std::vector<tul_sample_t> in =
          exact_signal(1001 * channels, c.e == TUL_ENCODING_FLOAT ? 24 : c.bits);
      WriteSpec spec{.channels = channels, .rate = 44100, .encoding = c.e, .bits = c.bits, .type = c.type};
      // The option is relative to the host: little-endian data needs reversal on a big-endian host
      // and none on a little-endian one. Setting it outright forces the byte order in either case.
      if (c.little) spec.reverse_bytes = tli_host_big_endian ? TUL_OPTION_YES : TUL_OPTION_NO;
      Written w = write_all(path, in, spec);
      ASSERT_EQ(w.close_status, TUL_SUCCESS);
      const std::string bytes = read_file(path);
      const uint64_t data = in.size() * (c.bits / 8);
      EXPECT_EQ(bytes.size() % 2, 0u);
      EXPECT_EQ(bytes.substr(4, 4), be32((uint32_t)bytes.size() - 8));
      // SSND must be the last chunk, its 16 bytes of header and fields directly before the data.
      // For 8-bit mono there are 1001 data bytes and one pad byte, so the chunk starts 1018 bytes
      // from the end and gives its size as 1009: the 8 bytes of offset and block size count, the
      // pad byte does not.
      EXPECT_EQ(bytes.substr(bytes.size() - data - (data & 1) - 16, 8), "SSND" + be32((uint32_t)data + 8));
      if (c.compression) {
        // The compression type follows 12 bytes of FORM header, 12 of FVER, 8 of COMM chunk header
        // and 18 of COMM's fixed fields, which puts it at offset 50.
        EXPECT_EQ(bytes.substr(50, 4), c.compression);
      }
      SfRead sf = sf_read(path);
      ASSERT_TRUE(sf.ok);
      EXPECT_EQ(sf.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_AIFF);
      EXPECT_EQ(sf.info.format & SF_FORMAT_SUBMASK, c.subtype);
      EXPECT_EQ(sf.info.channels, (int)channels);
      EXPECT_EQ(sf.info.samplerate, 44100);
      ASSERT_EQ(sf.f64.size(), in.size());
      for (size_t i = 0; i < in.size(); i++) ASSERT_EQ(sf.f64[i], in[i] / 2147483648.0) << i;
      ReadBack ours = read_all(path, 500);
      ASSERT_TRUE(ours.ok);
      EXPECT_EQ(ours.samples, in);
    }
  }
}

// The header layouts, byte for byte: COMT (time stamp fixed by `repeatable`), COMM with its
// 80-bit rate, SSND; and for AIFF-C, FVER and the counted compression name.
TEST(AiffHeader, LayoutsMatchByteForByte) {
  TempDir dir;
  SavedGlobals saved;
  // With this set the time stamp stands for Unix time 0, which the file holds as kEpoch1904, so
  // the whole file can be compared with a constant.
  tul_get_globals()->repeatable = true;
  // At 8 bits one step is 256 of these 16-bit units, so 1, -2 and 3 all round to 0 and the AIFF
  // data is three zero bytes. The 16-bit AIFF-C file further down keeps the values as they are.
  const std::vector<tul_sample_t> in = to32({1, -2, 3});  // 3 frames of 8-bit mono: odd data
  tul_oob_t oob{};
  tul_append_comment(&oob.comments, "Hi");
  tul_append_comment(&oob.comments, "abc");  // joined: "Hi\nabc", 6 characters
  const std::string aiff = dir.file("a.aiff"), aifc = dir.file("a.aifc");
  WriteSpec spec{.rate = 44100, .bits = 8, .type = "aiff", .oob = &oob};
  ASSERT_EQ(write_all(aiff, in, spec).close_status, TUL_SUCCESS);
  // 44100 is 0xAC44 and lies between 2^15 and 2^16, so the exponent field is 16383 + 15 = 0x400E
  // and the mantissa begins with 0xAC44. Spelling the bytes out also checks the `extended` helper,
  // on which other tests rely.
  const std::string rate = "\x40\x0E\xAC\x44" + std::string(6, '\0');
  EXPECT_EQ(rate, extended(44100));
  const std::string comt = "COMT" + be32(16) + be16(1) + be32(kEpoch1904) + be16(0) + be16(6) + "Hi\nabc";
  // The FORM size adds up the type (4), COMT (8 + 16), COMM (8 + 18), the SSND header and fields
  // (16), three samples and the pad byte: 74 in all. The pad counts here, though not in SSND's own
  // size of 11.
  const std::string expected = "FORM" + be32(4 + 24 + 26 + 16 + 3 + 1) + "AIFF" + comt + "COMM" + be32(18) +
                               be16(1) + be32(3) + be16(8) + rate + "SSND" + be32(11) + be32(0) + be32(0) +
                               std::string("\x00\x00\x00", 3) + '\0';
  EXPECT_TRUE(same_bytes(read_file(aiff), expected));

  // An odd comment is followed by a pad byte that its count leaves out, so it reads back as
  // it was.
  tul_delete_comments(&oob.comments);
  tul_append_comment(&oob.comments, "odd");
  ASSERT_EQ(write_all(aiff, in, spec).close_status, TUL_SUCCESS);
  // The chunk size of 14 does include the pad byte: 10 bytes of fields, 3 of text and 1 of
  // padding. With the 8-byte chunk header that makes the 22 bytes compared, which start right
  // after the FORM header.
  EXPECT_EQ(read_file(aiff).substr(12, 22), "COMT" + be32(14) + be16(1) + be32(kEpoch1904) + be16(0) + be16(3) + "odd" + '\0');
  EXPECT_EQ(read_all(aiff).comments, std::vector<std::string>{"odd"});

  spec.type = "aifc";
  spec.bits = 16;
  ASSERT_EQ(write_all(aifc, in, spec).close_status, TUL_SUCCESS);
  const std::string name = "not compressed";
  // The FORM size is 84: type 4, FVER 12, COMM 8 + 38 and SSND 8 + 14. COMM's 38 are the 18 fixed
  // bytes, 4 for the compression type, the length byte, 14 characters and a pad byte. The comment
  // still held in `oob` must not appear, since no COMT chunk is expected in AIFF-C.
  const std::string expected_c = "FORM" + be32(6 + 63 + (uint32_t)name.size() + 1) + "AIFC" + "FVER" + be32(4) +
                                 be32(0xA2805140) + "COMM" + be32(38) + be16(1) + be32(3) + be16(16) + rate +
                                 "NONE" + (char)name.size() + name + '\0' + "SSND" + be32(14) + be32(0) + be32(0) +
                                 be16(1) + be16(0xFFFE) + be16(3);
  EXPECT_TRUE(same_bytes(read_file(aifc), expected_c));
  tul_delete_comments(&oob.comments);
}

// The clock is read before and after the write and the stamp must lie between the two, so a second
// that ticks over during the write does not fail the test.
TEST(AiffHeader, CommentsRoundTripAndTheTimeStampIsTheClocksWithoutRepeatable) {
  TempDir dir;
  SavedGlobals saved;
  tul_get_globals()->repeatable = false;
  tul_oob_t oob{};
  tul_append_comment(&oob.comments, "Title=x");
  tul_append_comment(&oob.comments, "Artist=yz");
  const std::string path = dir.file("c.aiff");
  const uint32_t before = (uint32_t)(time(nullptr) + kEpoch1904);
  ASSERT_EQ(write_all(path, to32(kSix), {.channels = 2, .type = "aiff", .oob = &oob}).close_status, TUL_SUCCESS);
  const uint32_t after = (uint32_t)(time(nullptr) + kEpoch1904);
  const std::string b = read_file(path);
  // The stamp starts at byte 22, after the FORM header (12), the COMT chunk header (8) and the
  // comment count (2). Each byte goes through uint8_t first, because a negative char would
  // otherwise spread its sign over the higher bytes.
  const uint32_t stamp = (uint32_t)(uint8_t)b[22] << 24 | (uint32_t)(uint8_t)b[23] << 16 |
                         (uint32_t)(uint8_t)b[24] << 8 | (uint8_t)b[25];
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  ReadBack r = read_all(path);
  // The two comments share one COMT text, separated by a line break, and the reader has to split
  // them again in the same order.
  EXPECT_EQ(r.comments, (std::vector<std::string>{"Title=x", "Artist=yz"}));
  tul_delete_comments(&oob.comments);
}

TEST(AiffHeader, RatesRoundTripThroughEightyBits) {
  TempDir dir;
  const std::string path = dir.file("r.aiff");
  for (double rate : {8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 1.0, 7.0, 44100.5, 0.25}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(write_all(path, to32(kSix), {.channels = 2, .rate = rate, .type = "aiff"}).close_status, TUL_SUCCESS);
    // `extended` is given an integer, so 44100.5 and 0.25 are checked only by reading them back.
    // Without comments there is no COMT chunk, and the rate lies at byte 28: 12 of FORM header, 8
    // of COMM header, then channels, frame count and sample size in 8 more.
    if (rate == std::floor(rate)) {
      EXPECT_EQ(read_file(path).substr(28, 10), extended((uint64_t)rate));
    }
    ReadBack r = read_all(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rate, rate);
    // libsndfile reports the rate as an int: 44100.5 is expected as 44100, while 0.25 would be cut
    // to 0 and is left out.
    if (rate >= 1) {
      EXPECT_EQ(sf_read(path).info.samplerate, (int)rate);
    }
  }
}

TEST(AiffHeader, RewrittenAtCloseWithTheTrueCountAndSizesNeverWrap) {
  TempDir dir;
  const std::string path = dir.file("n.aiff");
  // Announced 1000 frames, given 3.
  Written w = write_all(path, to32(kSix), {.channels = 2, .type = "aiff", .length = 2000});
  ASSERT_EQ(w.close_status, TUL_SUCCESS);
  // The announced length counts samples over both channels, so 2000 stood for 1000 frames. The
  // frame count sits at byte 22, after the FORM header, the COMM chunk header and the channel
  // count.
  EXPECT_EQ(read_file(path).substr(22, 4), be32(3));
  EXPECT_EQ(sf_read(path).info.frames, 3);

  // An announced length beyond 32-bit sizes: saturated fields and a warning, then the truth.
  MessageCapture cap;
  // Three thousand million 16-bit samples need 6000000000 bytes, more than a 32-bit size field can
  // hold. Only six samples are really written, so the sizes fit again when the header is rewritten
  // at close.
  w = write_all(path, to32(kSix), {.channels = 2, .type = "aiff", .length = 3000000000ull});
  ASSERT_EQ(w.close_status, TUL_SUCCESS);
  EXPECT_TRUE(cap.has(2, "aiff", "file size too big for accurate AIFF header")) << cap.all();
  EXPECT_EQ(read_all(path).samples, to32(kSix));
}

// Two loops give markers 1 and 3 (loop 0) and 2 and 4 (loop 1), as the INST chunk refers to
// them; libsndfile and our reader find the loops again.
TEST(AiffLoops, WrittenAsMarkersAndInstrumentAndReadBack) {
  TempDir dir;
  const std::string path = dir.file("l.aiff");
  tul_oob_t oob{};
  oob.instr = {.midi_note = 60, .midi_low = 10, .midi_high = 100, .loop_mode = 65, .num_loops = 2};
  oob.loops[0] = {.start = 100, .length = 400, .count = 1, .type = 1};
  oob.loops[1] = {.start = 600, .length = 300, .count = 1, .type = 2};
  const std::vector<tul_sample_t> in = exact_signal(1000, 16);
  SavedGlobals saved;
  tul_get_globals()->repeatable = true;
  ASSERT_EQ(write_all(path, in, {.type = "aiff", .oob = &oob}).close_status, TUL_SUCCESS);
  const std::string b = read_file(path);
  const size_t mark = b.find("MARK");
  ASSERT_NE(mark, std::string::npos);
  // Each loop becomes a start and an end marker, the end being start plus length: 100 and 500,
  // then 600 and 900. A marker takes 8 bytes, its empty name being a zero length byte and a pad
  // byte, so the chunk holds 2 + 4 * 8 = 34.
  const std::string markers = be16(4) + be16(1) + be32(100) + be16(0) + be16(3) + be32(500) + be16(0) + be16(2) +
                              be32(600) + be16(0) + be16(4) + be32(900) + be16(0);
  EXPECT_EQ(b.substr(mark, 8 + 34), "MARK" + be32(34) + markers);
  // INST follows MARK directly, 42 bytes after its start. The first six bytes carry the base note
  // 60 and the key range 10 to 100 among others; after the gain come two triples of mode, start
  // marker and end marker: 1, 1, 3 for loop 0 and 2, 2, 4 for loop 1.
  EXPECT_EQ(b.substr(mark + 42, 28), "INST" + be32(20) + std::string("\x3C\x00\x0A\x64\x01\x7F", 6) + be16(0) + be16(1) + be16(1) +
                                         be16(3) + be16(2) + be16(2) + be16(4));
  SfRead sf = sf_read(path);
  ASSERT_TRUE(sf.has_instrument);
  EXPECT_EQ(sf.instrument.basenote, 60);
  EXPECT_EQ(sf.instrument.key_lo, 10);
  EXPECT_EQ(sf.instrument.key_hi, 100);
  ASSERT_EQ(sf.instrument.loop_count, 2);
  EXPECT_EQ(sf.instrument.loops[0].mode, SF_LOOP_FORWARD);
  EXPECT_EQ(sf.instrument.loops[0].start, 100u);
  // libsndfile gives the end position where our structures hold a length, so 500 here matches the
  // length of 400 checked below.
  EXPECT_EQ(sf.instrument.loops[0].end, 500u);
  EXPECT_EQ(sf.instrument.loops[1].start, 600u);
  EXPECT_EQ(sf.instrument.loops[1].end, 900u);

  MessageCapture cap;
  ReadBack r = read_all(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.samples, in);
  EXPECT_EQ(r.instr.num_loops, 2u);
  EXPECT_EQ(r.instr.midi_note, 60);
  EXPECT_EQ(r.instr.midi_low, 10);
  EXPECT_EQ(r.instr.midi_high, 100);
  EXPECT_EQ(r.loops[0].start, 100u);
  EXPECT_EQ(r.loops[0].length, 400u);
  EXPECT_EQ(r.loops[0].type, 1);
  EXPECT_EQ(r.loops[1].start, 600u);
  EXPECT_EQ(r.loops[1].length, 300u);
  EXPECT_EQ(r.loops[1].type, 2);
  EXPECT_TRUE(cap.has(3, "aiff", "AIFF Loop markers:"));
  EXPECT_TRUE(cap.has(3, "aiff", "Loop 1: start:    600 end:      900 count:      1 type:  forward/backward"));
  EXPECT_TRUE(cap.has(3, "aiff", "Unity MIDI Note: 60"));

  // Loops are kept only by plain AIFF.
  ASSERT_EQ(write_all(dir.file("l.aifc"), in, {.type = "aifc", .oob = &oob}).close_status, TUL_SUCCESS);
  EXPECT_EQ(read_file(dir.file("l.aifc")).find("MARK"), std::string::npos);
  tul_delete_comments(&oob.comments);
}

// ---------------------------------------------------------------------------
// Reading details

TEST(AiffRead, PadBytesCommentsAndTextChunks) {
  TempDir dir;
  const std::string path = dir.file("d.aiff");
  // Odd-sized chunks before and after the audio are followed by their pad bytes; the COMT
  // chunk's two comments join into one; ANNO and the rest are text.
  const std::string comt = be16(2) + be32(0) + be16(0) + be16(2) + "ab" + be32(0) + be16(0) + be16(3) + "cde" + '\0';
  write_file(path, aiff16(kSix,
                          iff_chunk("ANNO", "odd") + iff_chunk("APPL", "12345") + iff_chunk("COMT", comt) +
                              iff_chunk("NAME", "n") + iff_chunk("zzzz", "q"),
                          iff_chunk("AUTH", "xyz") + iff_chunk("(c) ", "me")));
  MessageCapture cap;
  ReadBack r = read_all(path);
  ASSERT_TRUE(r.ok) << cap.all();
  EXPECT_EQ(r.samples, to32(kSix));
  EXPECT_EQ(r.comments, (std::vector<std::string>{"odd", "abcde"}));
  // AUTH stands behind SSND, so this message also shows that chunks after the audio are parsed.
  EXPECT_TRUE(cap.has(4, "aiff", "Author:      \"xyz\""));
  EXPECT_TRUE(cap.has(4, "aiff", "AIFFstartread: ignoring `zzzz' chunk"));

  // 12-bit samples are read in their 16-bit containers; an offset skips filler bytes.
  write_file(path, form("AIFF", iff_chunk("COMM", comm(2, 3, 12, extended(8000))) +
                                    iff_chunk("SSND", ssnd(pcm16be(kSix), 5))));
  r = read_all(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bits_per_sample, 16u);
  EXPECT_EQ(r.samples, to32(kSix));

  // sowt: little-endian 16-bit samples.
  std::string le;
  for (int16_t s : kSix) le += le16((uint16_t)s);
  write_file(path, form("AIFC", iff_chunk("COMM", comm(2, 3, 16, extended(8000), "sowt", "")) +
                                    iff_chunk("SSND", ssnd(le))));
  EXPECT_EQ(read_all(path).samples, to32(kSix));
}

// Marker names are kept up to 39 characters and read no further than their chunk; markers
// past the 32nd are ignored, and an instrument referring to one uses the first.
TEST(AiffRead, MarkersAreReadWithinTheirChunk) {
  TempDir dir;
  const std::string path = dir.file("m.aiff");
  // A marker's length byte and name together must fill an even number of bytes, so the pad is
  // needed when the name's own length is even: "m" takes 2 bytes and no pad.
  auto marker = [](unsigned id, uint32_t position, const std::string &name) {
    return be16(id) + be32(position) + (char)name.size() + name + (name.size() % 2 ? "" : std::string(1, '\0'));
  };
  // Only the first loop has a mode and markers. The second triple is all zero, which is why one
  // loop is expected below.
  auto inst = [](unsigned begin, unsigned end) {
    return std::string("\x3C\x00\x00\x7F\x01\x7F", 6) + be16(0) + be16(1) + be16(begin) + be16(end) + be16(0) +
           be16(0) + be16(0);
  };
  // Marker i stands at position 10 * i. The instrument asks for 1 and 40; 40 lies past the 32 that
  // are kept, so the end falls back to marker 1 at position 10 and the loop's length comes out as
  // 0.
  std::string forty = be16(40);
  for (unsigned i = 1; i <= 40; i++) forty += marker(i, i * 10, "m");
  struct Case {
    std::string mark, inst;
    uint64_t start, length;
  } cases[] = {
      {be16(2) + marker(1, 10, std::string(45, 'a')) + marker(2, 50, "b"), inst(1, 2), 10, 40},
      {be16(3) + marker(1, 10, "x") + be16(2) + be32(50) + '\xFF' + "yy", inst(1, 2), 10, 40},
      {forty, inst(1, 40), 10, 0},
  };
  // The first case has a name longer than is kept, yet marker 2 behind it must still be found,
  // giving 50 - 10 = 40. In the second the count promises three markers and the last name claims
  // 255 bytes with only two left in the chunk; reading stops there and both markers stay usable.
  for (const Case &c : cases) {
    // The nonzero SSND block size of 16 draws the warning checked below but must not change the
    // samples.
    write_file(path, form("AIFF", iff_chunk("COMM", comm(2, 3, 16, extended(8000))) + iff_chunk("MARK", c.mark) +
                                      iff_chunk("INST", c.inst) + iff_chunk("SSND", ssnd(pcm16be(kSix), 0, 16))));
    MessageCapture cap;
    ReadBack r = read_all(path);
    ASSERT_TRUE(r.ok) << cap.all();
    EXPECT_EQ(r.samples, to32(kSix));
    EXPECT_EQ(r.instr.num_loops, 1u);
    EXPECT_EQ(r.loops[0].start, c.start);
    EXPECT_EQ(r.loops[0].length, c.length);
    EXPECT_TRUE(cap.has(2, "aiff", "AIFF header has invalid blocksize.  Ignoring but expect a premature EOF"));
  }
  MessageCapture cap;
  // The same markers without an INST chunk are logged one by one, the 45-character name cut to 39,
  // and then dropped.
  write_file(path, form("AIFF", iff_chunk("COMM", comm(2, 3, 16, extended(8000))) + iff_chunk("MARK", cases[0].mark) +
                                    iff_chunk("SSND", ssnd(pcm16be(kSix)))));
  ASSERT_TRUE(read_all(path).ok);
  EXPECT_TRUE(cap.has(4, "aiff", "Marker 0: id 1, position 10, name \"" + std::string(39, 'a') + "\""));
  EXPECT_TRUE(cap.has(4, "aiff", "Ignoring MARK chunk since no INSTR found."));
}

TEST(AiffRead, LongTextChunksAreCappedAndSkipped) {
  TempDir dir;
  const std::string path = dir.file("t.aiff");
  const std::string big(100000, 'x');
  // Each entry's text is exactly as long as the cap. The first fits alone; the second would take
  // the joined text past the cap, so it is dropped with a warning and one comment of 65535
  // characters remains.
  const std::string entry = be32(0) + be16(0) + be16(65535) + std::string(65535, 'y') + '\0';
  write_file(path, aiff16(kSix, iff_chunk("ANNO", big) + iff_chunk("COMT", be16(2) + entry + entry)));
  MessageCapture cap;
  ReadBack r = read_all(path);
  ASSERT_TRUE(r.ok) << cap.all();
  // Both long chunks stand ahead of COMM, so correct samples show that the reader skipped the
  // unread remainder of each and landed on the next chunk header.
  EXPECT_EQ(r.samples, to32(kSix));
  ASSERT_EQ(r.comments.size(), 2u);
  EXPECT_EQ(r.comments[0], std::string(65535, 'x'));
  EXPECT_EQ(r.comments[1], std::string(65535, 'y'));
  EXPECT_TRUE(cap.said(2, "only the first 65535 bytes of the 100000-byte AIFF `ANNO' chunk are read")) << cap.all();
  EXPECT_TRUE(cap.has(2, "aiff", "AIFF: Comment too long in Comment: header"));
}

TEST(AiffRead, CommAndSsndDisagreementsAndCutFiles) {
  TempDir dir;
  const std::string path = dir.file("x.aiff");
  struct Case {
    std::string file;
    size_t frames;
    std::string warning;
  } cases[] = {
      // COMM gives fewer frames than SSND holds: the rest is not audio.
      {form("AIFF", iff_chunk("COMM", comm(2, 2, 16, extended(8000))) + iff_chunk("SSND", ssnd(pcm16be(kSix)))), 2,
       "AIFF COMM chunk gives 2 frames, SSND chunk holds 3; reading 2"},
      // COMM gives more: SSND is all there is, and what follows it is no audio.
      {form("AIFF", iff_chunk("COMM", comm(2, 9, 16, extended(8000))) + iff_chunk("SSND", ssnd(pcm16be(kSix))) +
                        iff_chunk("ANNO", "after")),
       3, "AIFF COMM chunk gives 9 frames, SSND chunk holds 3; reading 3"},
      // The file ends inside SSND.
      {aiff16(kSix).substr(0, aiff16(kSix).size() - 5), 1, "AIFF file is cut short: it holds 1 of its 3 frames"},
  };
  // `frames` counts whole stereo frames, so 2 * frames samples are expected from the front of
  // these six. In the cut file 7 of the 12 data bytes are left: one frame of 4 bytes, with the 3
  // odd bytes dropped.
  const std::vector<tul_sample_t> six = to32(kSix);
  for (const Case &c : cases) {
    write_file(path, c.file);
    MessageCapture cap;
    ReadBack r = read_all(path);
    ASSERT_TRUE(r.ok) << cap.all();
    EXPECT_EQ(r.samples, std::vector<tul_sample_t>(six.begin(), six.begin() + 2 * (long)c.frames));
    EXPECT_EQ(r.length, 2 * c.frames);
    EXPECT_TRUE(cap.said(2, c.warning)) << cap.all();
  }
}

TEST(AiffRead, CraftedHeadersAreRefusedClearly) {
  TempDir dir;
  const std::string path = dir.file("bad.aiff");
  const std::string good_comm = iff_chunk("COMM", comm(2, 3, 16, extended(8000)));
  const std::string good_ssnd = iff_chunk("SSND", ssnd(pcm16be(kSix)));
  // The frame count stays at 3 and the audio stays valid, so a refusal can only come from the
  // rate, the sample size or the channel count passed in.
  auto comm_with = [&](const std::string &rate, unsigned bits = 16, unsigned channels = 2) {
    return form("AIFF", iff_chunk("COMM", comm(channels, 3, bits, rate)) + good_ssnd);
  };
  // Each reason is a fragment searched for in the first failure message. In the rate cases, an
  // exponent field of all ones with a zero mantissa reads as infinity, and 0xC00E is the 0x400E of
  // 44100 with the sign bit set. The last case skips 13 bytes where only 12 follow.
  struct Case {
    std::string file, reason;
  } cases[] = {
      {"RIFF" + be32(4) + "AIFF", "AIFF header does not begin with magic word `FORM'"},
      {form("WAVE", good_comm + good_ssnd), "AIFF `FORM' chunk does not specify `AIFF' or `AIFC' as type"},
      {form("AIFF", good_comm), "Missing SSND chunk in AIFF file"},
      {form("AIFF", good_comm) + "SSN", "Missing SSND chunk in AIFF file"},
      {form("AIFF", good_comm) + "SSND" + be16(1), "AIFF file ends inside the header of its `SSND' chunk"},
      {form("AIFF", good_comm + iff_chunk("ANNO", std::string(40, 'a')).substr(0, 20)),
       "AIFF `ANNO' chunk of 40 bytes runs past the end of the file; no SSND chunk"},
      {form("AIFC", iff_chunk("COMM", comm(2, 3, 16, extended(8000), "fl32", "")) + good_ssnd),
       "Sample size of 16 is not consistent with `fl32' compression type"},
      {form("AIFC", iff_chunk("COMM", comm(2, 3, 32, extended(8000), "fl64", "")) + good_ssnd),
       "Sample size of 32 is not consistent with `fl64' compression type"},
      {form("AIFC", iff_chunk("COMM", comm(2, 3, 16, extended(8000), "ima4", "")) + good_ssnd),
       "Unsupported AIFC compression type `ima4'"},
      {comm_with(extended(8000), 40), "unsupported sample size in AIFF header: 40"},
      {comm_with(extended(8000), 64), "unsupported sample size in AIFF header: 64"},
      {comm_with(extended(8000), 0), "unsupported sample size in AIFF header: 0"},
      {comm_with(extended(8000), 16, 0), "AIFF COMM chunk gives no channels"},
      {comm_with(std::string(10, '\0')), "AIFF COMM chunk gives the sample rate 0, which is not a positive finite number"},
      {comm_with("\x7F\xFF" + std::string(8, '\0')), "AIFF COMM chunk gives the sample rate inf"},
      {comm_with("\xC0\x0E\xAC\x44" + std::string(6, '\0')), "AIFF COMM chunk gives the sample rate -44100"},
      {form("AIFF", iff_chunk("COMM", be16(2) + be32(3)) + good_ssnd), "AIFF COMM chunk is too short"},
      {form("AIFF", good_ssnd), "Bogus AIFF file: no COMM section."},
      {form("AIFF", good_comm + iff_chunk("SSND", be32(0))), "AIFF SSND chunk is too short"},
      {form("AIFF", good_comm + iff_chunk("SSND", be32(13) + be32(0) + pcm16be(kSix))),
       "AIFF SSND offset 13 lies beyond the chunk's 12 bytes of data"},
  };
  for (const Case &c : cases) {
    write_file(path, c.file);
    const std::string why = open_failure(path);
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.reason << "\ngot: " << why;
    // The message must also name the file. If the open succeeded, `why` would be "(opened)" and
    // both searches would fail.
    EXPECT_NE(why.find(path), std::string::npos) << why;
  }
}

// Without COMM, the user's four values describe the samples.
TEST(AiffRead, UsersValuesStandInForAMissingComm) {
  TempDir dir;
  const std::string path = dir.file("u.aiff");
  write_file(path, form("AIFF", iff_chunk("SSND", ssnd(pcm16be(kSix)))));
  // The same layout without these values is refused for having no COMM section. Rate, channels,
  // encoding and sample size are all given here, while precision and length stay 0 for the library
  // to settle.
  tul_signalinfo_t signal{8000, 2, 0, 0, nullptr};
  tul_encodinginfo_t encoding{};
  tul_init_encodinginfo(&encoding);
  encoding.encoding = TUL_ENCODING_SIGNED;
  encoding.bits_per_sample = 16;
  tul_format_t *ft = tul_open_read(path.c_str(), &signal, &encoding, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.rate, 8000);
  EXPECT_EQ(ft->signal.channels, 2u);
  std::vector<tul_sample_t> buf(16);
  // The request for 16 is larger than the audio, so getting 6 also shows that reading stops at the
  // end of SSND.
  EXPECT_EQ(tul_read(ft, buf.data(), buf.size()), 6u);
  buf.resize(6);
  EXPECT_EQ(buf, to32(kSix));
  tul_close(ft);
}

TEST(AiffSeek, SeekThenReadEqualsTheTail) {
  TempDir dir;
  const std::string path = dir.file("s.aiff");
  const std::vector<tul_sample_t> in = exact_signal(2 * 5000, 24);
  ASSERT_EQ(write_all(path, in, {.channels = 2, .bits = 24, .type = "aiff"}).close_status, TUL_SUCCESS);
  // Offsets are in samples. The list covers the start, odd positions inside a frame, the last
  // frame, the exact end at 10000 and a point beyond it. Each one gets a newly opened stream, so
  // no seek depends on the one before.
  for (uint64_t to : {0ull, 1ull, 2ull, 4001ull, 9998ull, 10000ull, 20000ull}) {
    tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    ASSERT_EQ(tul_seek(ft, to, TUL_SEEK_SET), TUL_SUCCESS) << to;
    // The ten spare places would expose samples delivered past the end of the audio.
    std::vector<tul_sample_t> got(in.size() + 10);
    size_t n = 0, k;
    while ((k = ft->handler.read(ft, got.data() + n, got.size() - n)) > 0) n += k;
    got.resize(n);
    // A seek lands on the start of the frame, so 4001 continues from 4000 and 1 from 0. Beyond the
    // end it still succeeds, but the tail is empty: 20000 is clamped to 10000.
    const size_t from = std::min<size_t>(in.size(), (size_t)(to - to % 2));
    EXPECT_EQ(got, std::vector<tul_sample_t>(in.begin() + (long)from, in.end())) << to;
    tul_close(ft);
  }
}

}  // namespace
