// The `maud` handler: the written header byte for byte, every encoding read back, clock
// frequencies and divisors, the MDAT size honoured, and crafted headers.
#define TUL_MODULE "maud_test"
#include "tul_i.h"

#include "cli.h"
#include "cli_checks.h"
#include "iff.h"
#include "messages.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tultest;

// Builds the body of an MHDR chunk, big-endian. `samples` counts every channel, so three stereo
// frames give 6. The sample rate is `clock` / `divisor`. `channel_info` goes with `channels`: 0
// with 1, 1 with 2. The fields take 20 bytes and the zeros 12, which makes the 32 bytes a valid
// header has.
std::string mhdr(uint32_t samples, unsigned bits, unsigned decompressed, uint32_t clock, unsigned divisor,
                 unsigned channel_info, unsigned channels, unsigned compression) {
  return be32(samples) + be16(bits) + be16(decompressed) + be32(clock) + be16(divisor) + be16(channel_info) +
         be16(channels) + be16(compression) + std::string(12, '\0');
}

// Puts a text chunk of odd length between MHDR and MDAT, so a reader has to step over it and its
// pad byte to reach the audio. With a 32-byte header the audio starts at byte 74: 12 for FORM, 40
// for MHDR, 14 for ANNO, 8 for the MDAT header. `after` lands behind the audio, still inside the
// FORM.
std::string maud(const std::string &header, const std::string &data, const std::string &after = {}) {
  return form("MAUD", iff_chunk("MHDR", header) + iff_chunk("ANNO", "hello") + iff_chunk("MDAT", data) + after);
}

TEST(MaudWrite, StereoUlawHeaderByteForByte) {
  TempDir dir;
  const std::string path = dir.file("u.maud");
  // Three frames of u-law codes 0xFF (zero) and 0x80 (the largest positive value).
  const tul_sample_t top = tli_sample_from_16(tli_ulaw2linear16[0x80]);
  const std::vector<tul_sample_t> in = {0, top, 0, top, 0, top};
  Written w = write_all(path, in, {.channels = 2, .rate = 44100, .encoding = TUL_ENCODING_ULAW, .bits = 8, .type = "maud"});
  ASSERT_EQ(w.close_status, TUL_SUCCESS);
  // The FORM size leaves out its own 8 bytes: 88 bytes before the audio + 6 of audio - 8 = 86.
  // ANNO declares 19 bytes but takes 20, because the pad byte of an odd chunk is not counted.
  const std::string expected = "FORM" + be32(86) + "MAUD" + "MHDR" + be32(32) + mhdr(6, 8, 16, 44100, 1, 1, 2, 3) +
                               "ANNO" + be32(19) + std::string("file created by Tul\0", 20) + "MDAT" + be32(6) +
                               "\xFF\x80\xFF\x80\xFF\x80";
  EXPECT_TRUE(same_bytes(read_file(path), expected));
}

TEST(MaudWrite, EveryEncodingReadsBack) {
  TempDir dir;
  const std::string path = dir.file("e.maud");
  struct Case {
    tul_encoding_t e;
    // Signed 16-bit and unsigned 8-bit share compression 0, so only the bit depth tells them apart
    // on reading.
    unsigned bits, compression;
  } cases[] = {{TUL_ENCODING_SIGNED, 16, 0}, {TUL_ENCODING_UNSIGNED, 8, 0}, {TUL_ENCODING_ULAW, 8, 3}, {TUL_ENCODING_ALAW, 8, 2}};
  for (const Case &c : cases) {
    for (unsigned channels : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << c.e << " " << channels);
      // Values each encoding holds exactly: its own codes decoded.
      std::vector<tul_sample_t> in(2 * 255 + 1);
      // 7 has no factor in common with 256, so 511 steps pass through every 8-bit code.
      for (size_t i = 0; i < in.size(); i++) {
        const unsigned code = (unsigned)(i * 7) & 0xFF;
        in[i] = c.e == TUL_ENCODING_ULAW   ? tli_sample_from_16(tli_ulaw2linear16[code])
                : c.e == TUL_ENCODING_ALAW ? tli_sample_from_16(tli_alaw2linear16[code])
                : c.bits == 8              ? (tul_sample_t)((code ^ 0x80u) << 24)
                                           : (tul_sample_t)((uint32_t)(i * 40503u) << 16);
      }
      // Keeps whole frames only: 511 samples stay for mono, 510 for stereo.
      in.resize(in.size() - in.size() % channels);
      ASSERT_EQ(write_all(path, in, {.channels = channels, .rate = 8000, .encoding = c.e, .bits = c.bits, .type = "maud"})
                    .close_status,
                TUL_SUCCESS);
      const std::string b = read_file(path);
      const size_t data = in.size() * (c.bits / 8);
      // Mono 8-bit audio is 511 bytes long and needs a pad byte, so that file has 88 + 511 + 1 =
      // 600 bytes.
      EXPECT_EQ(b.size(), 88 + data + (data & 1));
      EXPECT_EQ(b.substr(20, 4), be32((uint32_t)in.size()));
      EXPECT_EQ(b.substr(38, 2), be16(c.compression));
      ReadBack r = read_all(path, 100);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.channels, channels);
      EXPECT_EQ(r.encoding, c.e);
      EXPECT_EQ(r.samples, in);
    }
  }
}

TEST(MaudRead, ClockDivisorsAndTheMdatSize) {
  TempDir dir;
  const std::string path = dir.file("r.maud");
  const std::string data = be16(1) + be16(2) + be16(3) + be16(4);
  for (unsigned divisor : {1u, 2u, 3u}) {
    write_file(path, maud(mhdr(4, 16, 16, 44100, divisor, 0, 1, 0), data, iff_chunk("ANNO", "not audio")));
    ReadBack r = read_all(path);
    ASSERT_TRUE(r.ok);
    // 44100 divides evenly by 1, 2 and 3 (44100, 22050, 14700), so integer division is exact here.
    EXPECT_EQ(r.rate, 44100 / divisor);
    EXPECT_EQ(r.length, 4u);
    // What follows MDAT is not audio.
    EXPECT_EQ(r.samples, (std::vector<tul_sample_t>{1 << 16, 2 << 16, 3 << 16, 4 << 16}));
  }
  // An empty MDAT chunk: nothing after it is audio either.
  write_file(path, maud(mhdr(0, 16, 16, 8000, 1, 0, 1, 0), "", iff_chunk("ANNO", "not audio")));
  ReadBack empty = read_all(path);
  ASSERT_TRUE(empty.ok);
  EXPECT_TRUE(empty.samples.empty());
  // An MDAT chunk cut short.
  write_file(path, maud(mhdr(4, 16, 16, 8000, 1, 1, 2, 0), data).substr(0, 74 + 6));
  // Has to exist before the file is read, or the warning would be missed.
  MessageCapture cap;
  ReadBack r = read_all(path);
  // Six of the eight audio bytes are left, one and a half stereo frames. The third sample is there
  // in full but has no partner, so it is not delivered.
  EXPECT_EQ(r.samples, (std::vector<tul_sample_t>{1 << 16, 2 << 16}));
  EXPECT_TRUE(cap.said(2, "MAUD MDAT chunk is cut short: it holds 1 of its 2 frames")) << cap.all();
}

TEST(MaudRead, CraftedHeadersAreRefusedClearly) {
  TempDir dir;
  const std::string path = dir.file("bad.maud");
  const std::string good = mhdr(2, 16, 16, 8000, 1, 0, 1, 0), data = be16(1) + be16(2);
  // `reason` need only occur somewhere in the failure text. Most cases spoil one thing in a good
  // file; a clock of 3 divided by 4, for example, leaves a rate below 1 Hz.
  struct Case {
    std::string file, reason;
  } cases[] = {
      {"RIFF" + be32(4) + "MAUD", "MAUD: header does not begin with magic word `FORM'"},
      {form("8SVX", ""), "MAUD: `FORM' chunk does not specify `MAUD' as type"},
      {maud(good + "xx", data), "MAUD: MHDR chunk has bad size"},
      {maud(mhdr(2, 16, 16, 8000, 0, 0, 1, 0), data), "MAUD: frequency denominator == 0, failed"},
      {maud(mhdr(2, 16, 16, 3, 4, 0, 1, 0), data), "MAUD: clock frequency 3 divided by 4 gives no sample rate"},
      {maud(mhdr(2, 16, 16, 8000, 1, 2, 3, 0), data), "MAUD: unsupported number of channels in file"},
      {maud(mhdr(2, 16, 16, 8000, 1, 1, 1, 0), data), "MAUD: unsupported number of channels in file"},
      {maud(mhdr(2, 16, 16, 8000, 1, 0, 1, 3), data), "MAUD: unsupported compression type detected"},
      {maud(mhdr(2, 12, 16, 8000, 1, 0, 1, 0), data), "MAUD: unsupported compression type detected"},
      {form("MAUD", iff_chunk("MHDR", good)), "MAUD: MDAT chunk not found"},
      {form("MAUD", iff_chunk("MHDR", good) + iff_chunk("ANNO", std::string(30, 'a')).substr(0, 20)),
       "MAUD: MDAT chunk not found"},
      {form("MAUD", iff_chunk("MDAT", data)), "MAUD: no MHDR chunk before the MDAT chunk"},
  };
  for (const Case &c : cases) {
    write_file(path, c.file);
    const std::string why = open_failure(path, "maud");
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.reason << "\ngot: " << why;
  }
}

}  // namespace
