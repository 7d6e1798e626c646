// The `voc` handler through the stream layer: hand-made files with every block type (sound,
// continuation, silence, marker, text, repeat, extended, new-format, unknown), Creative ADPCM
// worked out by hand, crafted and short files; what we write, byte for byte and read back by
// libsndfile; and data past one block's 24-bit length split into continuation blocks.
#include <cmath>

#define TUL_MODULE "voc_test"
#include "tul_i.h"

#include "cli_checks.h"
#include "messages.h"
#include "riff.h"
#include "streams.h"

#include <gtest/gtest.h>

#include "sndfile_oracle.h"
#include <sndfile.h>

#include <string>
#include <vector>

namespace {

using tultest::le16;
using tultest::le32;
using tultest::read_file;
using tultest::TempDir;
using tultest::write_file;

std::string le24(uint32_t v) { return le32(v).substr(0, 3); }
std::string voc(const std::string &blocks) {
  return std::string("Creative Voice File\x1A", 20) + le16(26) + le16(0x010A) + le16(0x1129) + blocks;
}
std::string block(unsigned type, const std::string &data) { return (char)type + le24((uint32_t)data.size()) + data; }
std::string sound(unsigned constant, unsigned pack, const std::string &data) {
  return block(1, std::string{(char)constant, (char)pack} + data);
}
std::string new_sound(uint32_t rate, unsigned bits, unsigned channels, unsigned format, const std::string &data) {
  return block(9, le32(rate) + (char)bits + (char)channels + le16(format) + le32(0) + data);
}
std::string silence(unsigned period, unsigned constant) {
  return block(3, le16(period) + (char)constant);
}
const std::string kEnd(1, '\0');

tul_sample_t u8(unsigned char v) { return (tul_sample_t)((uint32_t)(v ^ 0x80) << 24); }
tul_sample_t s16(int v) { return tli_sample_from_16((int16_t)v); }

struct Opened {
  tultest::ReadBack r;
  tul_encoding_t encoding = TUL_ENCODING_UNKNOWN;
  unsigned bits = 0;
  tultest::Messages messages;
};

Opened open_voc(const std::string &path) {
  Opened o;
  tultest::MessageCapture cap;
  if (tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr)) {
    o.encoding = ft->encoding.encoding;
    o.bits = ft->encoding.bits_per_sample;
    tul_close(ft);
    o.r = tultest::read_all(path, 5);
  }
  o.messages = cap;
  return o;
}

// ---------------------------------------------------------------------------
// Reading

TEST(VocRead, SoundBlocksOfEachFormat) {
  TempDir dir;
  const std::string f = dir.file("a.voc");
  struct {
    std::string file;
    double rate;
    unsigned channels;
    tul_encoding_t encoding;
    unsigned bits, precision;
    std::vector<tul_sample_t> samples;
  } cases[] = {
      // Time constant 156: 1000000 / 100 Hz.
      {voc(sound(156, 0, std::string("\x80\xff\x00", 3)) + kEnd), 10000, 1, TUL_ENCODING_UNSIGNED, 8, 8,
       {u8(0x80), u8(0xff), u8(0x00)}},
      // An extended block gives the rate and channels of the sound block after it.
      {voc(block(8, le16(65536 - 12800) + '\0' + '\1') + sound(0, 0, "\x10\x20\x30\x40")), 10000,
       2, TUL_ENCODING_UNSIGNED, 8, 8, {u8(0x10), u8(0x20), u8(0x30), u8(0x40)}},
      {voc(new_sound(44100, 16, 2, 4, le16(1) + le16(0x8000) + le16(0x7fff) + le16(2)) + kEnd),
       44100, 2, TUL_ENCODING_SIGNED, 16, 16, {s16(1), s16(-32768), s16(32767), s16(2)}},
      {voc(new_sound(8000, 8, 1, 6, "\xd5\x2a")), 8000, 1, TUL_ENCODING_ALAW, 8, 13,
       {s16(tli_alaw2linear16[0xd5]), s16(tli_alaw2linear16[0x2a])}},
      {voc(new_sound(8000, 8, 1, 7, std::string("\xff\x00", 2))), 8000, 1, TUL_ENCODING_ULAW, 8, 14,
       {s16(tli_ulaw2linear16[0xff]), s16(tli_ulaw2linear16[0x00])}},
      // 8-bit data in a new-format block; a continuation block in the same format.
      {voc(new_sound(3000, 8, 1, 0, "\x81") + block(2, "\x7f")), 3000, 1, TUL_ENCODING_UNSIGNED, 8,
       8, {u8(0x81), u8(0x7f)}},
  };
  for (const auto &k : cases) {
    write_file(f, k.file);
    Opened o = open_voc(f);
    ASSERT_TRUE(o.r.ok) << o.messages.all();
    EXPECT_EQ(o.r.rate, k.rate);
    EXPECT_EQ(o.r.channels, k.channels);
    EXPECT_EQ(o.encoding, k.encoding);
    EXPECT_EQ(o.bits, k.bits);
    EXPECT_EQ(o.r.precision, k.precision);
    EXPECT_EQ(o.r.length, 0u);  // unknown: the blocks are not counted ahead
    EXPECT_EQ(o.r.samples, k.samples);
  }
}

TEST(VocRead, SilenceMarkersTextRepeatsAndUnknownBlocks) {
  TempDir dir;
  const std::string f = dir.file("s.voc");
  // Silence at the sound's rate lasts its period; at another rate, as long in time.
  write_file(f, voc(sound(156, 0, "\x90") + silence(3, 156) + block(5, "hello") + block(4, le16(7)) +
                    block(6, le16(2)) + block(7, "") + block(42, "junk") + silence(4, 206) +
                    sound(156, 0, "\x70") + kEnd + "trailing"));
  Opened o = open_voc(f);
  ASSERT_TRUE(o.r.ok) << o.messages.all();
  // 4 periods at 20 kHz are 2 samples at 10 kHz.
  EXPECT_EQ(o.r.samples, (std::vector<tul_sample_t>{u8(0x90), 0, 0, 0, 0, 0, u8(0x70)}));
  EXPECT_EQ(o.messages.count(2, "VOC TEXT"), 2u);

  // A stereo file's silence is in frames.
  write_file(f, voc(new_sound(8000, 16, 2, 4, le16(5) + le16(6)) + silence(2, 131)));
  o = open_voc(f);
  EXPECT_EQ(o.r.samples, (std::vector<tul_sample_t>{s16(5), s16(6), 0, 0, 0, 0}));

  // Silence stretched to a far higher rate stops at what a block can count, in samples as
  // for a stereo stream: a few bytes never make an endless output.
  write_file(f, voc(new_sound(1000000, 16, 4, 4, std::string(8, '\0')) + silence(65535, 1) + kEnd));
  o = open_voc(f);
  EXPECT_EQ(o.r.samples.size(), 4u + 2 * 65536);
}

TEST(VocRead, CreativeAdpcmWorkedOutByHand) {
  TempDir dir;
  const std::string f = dir.file("adpcm.voc");
  // Each file's first ADPCM byte is a reference: (v - 128) x 256, the decoder's start. Then
  // codes, high bits first, with steps doubling from 256 and results on a grid of 256.
  struct {
    unsigned pack;
    std::string data;
    unsigned bits;
    std::vector<int> values;
  } cases[] = {
      // 4-bit: 7 adds 15 x 256 / 2 floored to 1792 and moves to step 512; 3 adds 7 x 512 / 2
      // = 1792; B (negative 3) takes it off again; 0 adds 256 and moves back to step 256.
      {1, "\x81\x73\xb0", 4, {256, 2048, 3840, 2048, 2304}},
      // 3-code: 3, 3 and (the last two bits shifted up) 4, a negative zero.
      {2, "\x80\x6e", 3, {0, 768, 2560, 2048}},
      // 2-bit: 1, 1, 1 and 3 (negative 1).
      {3, "\x80\x57", 2, {0, 256, 1024, 2560, -512}},
  };
  for (const auto &k : cases) {
    write_file(f, voc(sound(131, k.pack, k.data) + kEnd));
    Opened o = open_voc(f);
    ASSERT_TRUE(o.r.ok) << o.messages.all();
    EXPECT_EQ(o.encoding, TUL_ENCODING_CL_ADPCM8);
    EXPECT_EQ(o.bits, k.bits);
    EXPECT_EQ(o.r.precision, 8u);
    std::vector<tul_sample_t> expected;
    for (int v : k.values) expected.push_back(s16(v));
    EXPECT_EQ(o.r.samples, expected) << k.pack;
  }
  // The reference is taken once per file: a second block continues the same decoder; a
  // block of codes of another size yields nothing.
  write_file(f, voc(sound(131, 1, "\x81\x73") + sound(131, 1, "\xb0") + sound(131, 3, "\x55") + kEnd));
  EXPECT_EQ(open_voc(f).r.samples,
            (std::vector<tul_sample_t>{s16(256), s16(2048), s16(3840), s16(2048), s16(2304)}));
  // The 4-bit codes of 16-bit origin decode alike.
  write_file(f, voc(new_sound(8000, 4, 1, 0x200, "\x81\x73\xb0") + kEnd));
  Opened o = open_voc(f);
  EXPECT_EQ(o.encoding, TUL_ENCODING_CL_ADPCM16);
  EXPECT_EQ(o.r.precision, 13u);
  EXPECT_EQ(o.r.samples.size(), 5u);
}

TEST(VocRead, CraftedAndShortFiles) {
  TempDir dir;
  const std::string f = dir.file("bad.voc");
  struct {
    std::string file, reason;
  } failures[] = {
      {"Creative Voice", "unexpected EOF in VOC header"},
      {std::string("Creative Voice Fil3\x1A", 20) + le16(26) + le16(0) + le16(0), "VOC file header incorrect"},
      {voc(kEnd), "Input .voc file had no sound!"},
      {voc(""), "Input .voc file had no sound!"},
      {voc(sound(0, 0, "x")), "Sample rate is zero?"},
      {voc(silence(10, 0)), "Silence sample rate is zero"},
      {voc(block(8, le16(0) + '\0' + '\0')), "Sample rate is zero?"},
      {voc(new_sound(0, 16, 1, 4, "xx")), "Sample rate is zero?"},
      {voc(new_sound(8000, 16, 0, 4, "xx")), "VOC sound block with no channels"},
      // Formats nobody defined: reading on would use another block's parameters.
      {voc(sound(156, 5, "x")), "Unknown VOC format 5"},
      {voc(new_sound(8000, 16, 1, 0x1234, "xx")), "Unknown VOC format 4660"},
      // Blocks too short for their own fields.
      {voc(block(1, "\x9c")), "VOC block of type 1 is too short (1 bytes)"},
      {voc(block(3, "ab")), "VOC block of type 3 is too short (2 bytes)"},
      {voc(block(8, "abc")), "VOC block of type 8 is too short (3 bytes)"},
      {voc(block(9, std::string(11, '\1'))), "VOC block of type 9 is too short (11 bytes)"},
  };
  for (const auto &k : failures) {
    write_file(f, k.file);
    Opened o = open_voc(f);
    EXPECT_FALSE(o.r.ok) << k.reason;
    EXPECT_TRUE(o.messages.said(1, k.reason)) << k.reason << "\n" << o.messages.all();
  }

  // A later block that cannot be read ends the read with its reason, after what came before.
  struct {
    std::string blocks, reason;
  } later[] = {
      {sound(100, 0, "\x10"), "sample rate codes differ: 156 != 100"},
      {sound(156, 5, "xx"), "Unknown VOC format 5"},
      {block(3, "ab"), "VOC block of type 3 is too short (2 bytes)"},
  };
  for (const auto &k : later) {
    write_file(f, voc(sound(156, 0, "\x90\x91") + k.blocks + kEnd));
    tul_format_t *ft = tul_open_read(f.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    tul_sample_t buf[10];
    EXPECT_EQ(tul_read(ft, buf, 10), 2u);
    EXPECT_EQ(tul_read(ft, buf, 10), 0u);
    EXPECT_NE(ft->error_code, 0);
    EXPECT_STREQ(ft->error_text, k.reason.c_str());
    tul_close(ft);
  }

  // A block longer than the file: what is there, and a warning.
  write_file(f, voc(std::string("\x01") + le24(100) + std::string("\x9c\x00\x81\x82", 4)));
  Opened o = open_voc(f);
  EXPECT_TRUE(o.r.ok);
  EXPECT_EQ(o.r.samples, (std::vector<tul_sample_t>{u8(0x81), u8(0x82)}));
  EXPECT_EQ(o.messages.count(2, "VOC input: short file"), 1u);
}

// ---------------------------------------------------------------------------
// Writing

std::vector<tul_sample_t> ramp(size_t n) {
  std::vector<tul_sample_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (tul_sample_t)((uint32_t)(i * 2654435761u) & 0xFFFF0000u);
  return v;
}

int write_voc(const std::string &path, const std::vector<tul_sample_t> &v, unsigned channels,
              double rate, unsigned bits) {
  tul_signalinfo_t sig{rate, channels, 0, 0, nullptr};
  tul_encodinginfo_t enc{};
  tul_init_encodinginfo(&enc);
  enc.encoding = bits == 8 ? TUL_ENCODING_UNSIGNED : TUL_ENCODING_SIGNED;
  enc.bits_per_sample = bits;
  tul_format_t *ft = tul_open_write(path.c_str(), &sig, &enc, "voc", nullptr, nullptr);
  if (!ft) return -99;
  for (size_t i = 0; i < v.size(); i += 4097) {
    const size_t n = std::min<size_t>(4097, v.size() - i);
    EXPECT_EQ(tul_write(ft, v.data() + i, n), n);
  }
  return tul_close(ft);
}

std::vector<tul_sample_t> quantised(const std::vector<tul_sample_t> &v, unsigned bits) {
  std::vector<tul_sample_t> q(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    uint32_t clips = 0;
    q[i] = bits == 8 ? (tul_sample_t)((uint32_t)tli_round_sample<8>(v[i], clips) << 24)
                     : tli_sample_from_16(tli_sample_to_16(v[i], clips));
  }
  return q;
}

TEST(VocWrite, HeaderAndBlockLayoutsReadBackByUsAndLibsndfile) {
  TempDir dir;
  const std::string header = std::string("Creative Voice File\x1A", 20) + std::string("\x1a\x00\x0a\x01\x29\x11", 6);
  struct {
    unsigned channels, bits;
    double rate;
    std::string block_header;  // up to the samples
    double read_rate;
  } cases[] = {
      // 16 bits: a new-format block, length 2 x samples + 12.
      {2, 16, 44100, "\x09" + le24(2012) + le32(44100) + '\x10' + '\x02' + le16(4) + le32(0), 44100},
      // 8-bit mono: a sound block with time constant 256 - 125.
      {1, 8, 8000, "\x01" + le24(1002) + '\x83' + '\x00', 8000},
      // 8-bit stereo: an extended block with 65536 - 256000000 / 22050 rounded, then the sound.
      {2, 8, 11025, "\x08" + le24(4) + le16(65536 - 11610) + '\x00' + '\x01' + "\x01" + le24(1002) +
                        (char)(256 - 91) + '\x00', 256000000.0 / 11610 / 2},
      // 8 bits at a rate whose time constant would not fit its byte: a new-format block.
      {1, 8, 2000, "\x09" + le24(1012) + le32(2000) + '\x08' + '\x01' + le16(0) + le32(0), 2000},
      {2, 8, 1000, "\x09" + le24(1012) + le32(1000) + '\x08' + '\x02' + le16(0) + le32(0), 1000},
  };
  const std::vector<tul_sample_t> v = ramp(1000);
  for (const auto &k : cases) {
    const std::string f = dir.file("w.voc");
    ASSERT_EQ(write_voc(f, v, k.channels, k.rate, k.bits), TUL_SUCCESS);
    const std::string b = read_file(f);
    const size_t data = header.size() + k.block_header.size();
    ASSERT_EQ(b.size(), data + 1000 * k.bits / 8 + 1) << k.rate;
    EXPECT_TRUE(tultest::same_bytes(b.substr(0, data), header + k.block_header)) << k.rate;
    EXPECT_EQ(b.back(), '\0');

    tultest::ReadBack ours = tultest::read_all(f);
    ASSERT_TRUE(ours.ok);
    EXPECT_EQ(ours.rate, k.read_rate);
    EXPECT_EQ(ours.channels, k.channels);
    EXPECT_EQ(ours.samples, quantised(v, k.bits)) << k.rate;
    tultest::Audio sf;
    ASSERT_TRUE(tultest::read_with_sndfile(f, sf)) << k.rate;
    EXPECT_EQ(sf.channels, (int)k.channels);
    EXPECT_EQ(std::vector<tul_sample_t>(sf.samples.begin(), sf.samples.end()), ours.samples) << k.rate;
  }
}

TEST(VocWrite, PastOneBlocksLengthTheDataContinuesInFurtherBlocks) {
  TempDir dir;
  const std::string f = dir.file("long.voc");
  // 100 s of 16-bit stereo at 44.1 kHz: 17640000 bytes, more than a 24-bit length counts.
  const size_t frames = 4410000;
  std::vector<tul_sample_t> v(2 * frames);
  for (size_t i = 0; i < v.size(); i++) v[i] = (tul_sample_t)((uint32_t)(i * 40503u) << 16);
  ASSERT_EQ(write_voc(f, v, 2, 44100, 16), TUL_SUCCESS);

  const std::string b = read_file(f);
  // The first block holds as many whole frames as its length can count.
  const uint32_t first = (0xFFFFFF - 12) / 4 * 4;
  ASSERT_EQ(b.size(), 26 + 16 + first + 4 + (17640000 - first) + 1);
  EXPECT_EQ(b.substr(26, 4), "\x09" + le24(first + 12));
  EXPECT_EQ(b.substr(26 + 16 + first, 4), "\x02" + le24(17640000 - first));
  tultest::ReadBack back = tultest::read_all(f, 100000);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.rate, 44100);
  EXPECT_EQ(back.channels, 2u);
  ASSERT_EQ(back.samples.size(), v.size());
  EXPECT_TRUE(back.samples == v);
}

TEST(VocWrite, RatesNoBlockCanHoldAreRefusedAndNothingWrittenEndsTheFile) {
  TempDir dir;
  const std::string f = dir.file("r.voc");
  tultest::MessageCapture cap;
  EXPECT_EQ(write_voc(f, ramp(10), 1, 0.3, 16), -99);
  EXPECT_TRUE(cap.said(1, "a .voc header cannot hold a sample rate of 0.3 Hz (1 to 4294967295 Hz)")) << cap.all();
  EXPECT_FALSE(tultest::file_exists(f));

  // No samples: the header and the end block.
  ASSERT_EQ(write_voc(f, {}, 1, 8000, 16), TUL_SUCCESS);
  EXPECT_EQ(read_file(f).size(), 27u);
}

}  // namespace
