// The `8svx` handler: the written layout byte for byte (each channel a block of its own),
// planar reading of 1, 2 and 4 channels, libsndfile reading our mono files and we reading its,
// the byte conversion and its clipping, channel negotiation, and crafted headers.
#define TUL_MODULE "svx_test"
#include "tul_i.h"

#include "cli.h"
#include "sndfile_oracle.h"
#include "cli_checks.h"
#include "iff.h"
#include "messages.h"
#include "streams.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

namespace {

using namespace tultest;

std::vector<tul_sample_t> bytes_signal(size_t n) {
  std::vector<tul_sample_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (tul_sample_t)((uint32_t)(i * 37 + 11) << 24);
  return v;
}

std::string vhdr(uint32_t frames, unsigned rate, unsigned compression = 0) {
  return be32(frames) + be32(0) + be32(0) + be16(rate) + '\x01' + (char)compression + be32(0x10000);
}

TEST(SvxWrite, StereoLayoutByteForByte) {
  TempDir dir;
  const std::string path = dir.file("s.8svx");
  // Three frames: L R L R L R, in calls that end inside a frame.
  const std::vector<tul_sample_t> in = {1 << 24, -(1 << 24), 2 << 24, -(2 << 24), 3 << 24, -(3 << 24)};
  Written w = write_all(path, in, {.channels = 2, .rate = 22050.4, .bits = 8, .type = "8svx", .chunk = 3});
  ASSERT_EQ(w.close_status, TUL_SUCCESS);
  const std::string expected = "FORM" + be32(98) + "8SVX" + "VHDR" + be32(20) + vhdr(3, 22050) + "ANNO" + be32(32) +
                               "File created by Tul Audio Tool  " + "CHAN" + be32(4) + be32(6) + "BODY" + be32(6) +
                               "\x01\x02\x03\xFF\xFE\xFD";
  EXPECT_TRUE(same_bytes(read_file(path), expected));
  EXPECT_EQ(read_all(path).samples, in);
}

TEST(SvxWrite, OneTwoAndFourChannelsReadBackAndMonoIsReadByLibsndfile) {
  TempDir dir;
  const std::string path = dir.file("m.8svx");
  for (unsigned channels : {1u, 2u, 4u}) {
    SCOPED_TRACE(channels);
    // Longer than one piece of the reader and writer, and odd: a pad byte for mono.
    const std::vector<tul_sample_t> in = bytes_signal(9001 * channels);
    ASSERT_EQ(write_all(path, in, {.channels = channels, .rate = 8000, .bits = 8, .type = "8svx", .chunk = 1001})
                  .close_status,
              TUL_SUCCESS);
    const std::string b = read_file(path);
    EXPECT_EQ(b.size(), 100 + in.size() + (in.size() & 1));
    // Channel c's block holds its samples in order.
    for (unsigned c = 0; c < channels; c++) EXPECT_EQ((uint8_t)b[100 + c * 9001 + 5], (uint8_t)(in[5 * channels + c] >> 24));
    ReadBack r = read_all(path, 777);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.channels, channels);
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.samples, in);
    if (channels == 1) {
      // libsndfile takes the pad byte after an odd BODY for one more sample.
      Audio sf;
      ASSERT_TRUE(read_with_sndfile(path, sf));
      std::vector<tul_sample_t> padded = in;
      padded.push_back(0);
      EXPECT_EQ(sf.samples, padded);
    }
  }
}

TEST(SvxRead, LibsndfileWrittenMonoReadsBackExactly) {
  TempDir dir;
  const std::string path = dir.file("sf.svx");
  Audio a;
  a.rate = 11025;
  a.channels = 1;
  a.samples = bytes_signal(3001);
  ASSERT_TRUE(write_with_sndfile(path, a, SF_FORMAT_SVX | SF_FORMAT_PCM_S8));
  Audio sf;
  ASSERT_TRUE(read_with_sndfile(path, sf));
  ReadBack r = read_all(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.rate, 11025);
  EXPECT_EQ(r.samples, sf.samples);
  EXPECT_EQ(r.samples, a.samples);
}

TEST(SvxWrite, BytesRoundToNearestAndTheTopClips) {
  TempDir dir;
  const std::string path = dir.file("c.8svx");
  const std::vector<tul_sample_t> in = {0x7F900000, 0x7F7FFFFF, TUL_SAMPLE_MIN, 0x00800000, 0x007FFFFF, -0x00800001};
  Written w = write_all(path, in, {.bits = 8, .type = "8svx"});
  ASSERT_EQ(w.close_status, TUL_SUCCESS);
  EXPECT_EQ(w.clips, 0u);  // 0x7F900000 only rounds to the top value: not counted as a clip
  EXPECT_EQ(read_file(path).substr(100, 6), std::string("\x7F\x7F\x80\x01\x00\xFF", 6));
}

TEST(SvxWrite, ChannelCountsAndRatesTheHeaderCannotHold) {
  TempDir dir;
  const std::string path = dir.file("n.8svx");
  for (unsigned asked : {3u, 5u, 8u}) {
    MessageCapture cap;
    Written w = write_all(path, bytes_signal(asked * 10), {.channels = asked, .bits = 8, .type = "8svx"});
    EXPECT_EQ(w.channels, 4u) << asked;
    EXPECT_TRUE(cap.has(2, "formats", "8svx can't encode " + std::to_string(asked) + " channels; setting channels to 4"))
        << cap.all();
  }
  MessageCapture cap;
  const std::string refused = dir.file("r.8svx");
  EXPECT_FALSE(write_all(refused, bytes_signal(10), {.rate = 96000, .bits = 8, .type = "8svx"}).opened);
  EXPECT_TRUE(cap.said(1, "a .8svx header cannot hold a sample rate of 96000 Hz (1 to 65535 Hz)")) << cap.all();
  EXPECT_FALSE(file_exists(refused));
}

TEST(SvxRead, ChannelMasksAndCutBodies) {
  TempDir dir;
  const std::string path = dir.file("r.8svx");
  const std::string body = "\x01\x02\x03\x04\x05\x06\x07\x08";
  struct Case {
    std::string chan;  // the CHAN chunk, or none
    unsigned channels;
    std::vector<int> samples;  // in 2^24 steps
  } cases[] = {
      {"", 1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {iff_chunk("CHAN", be32(2)), 1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {iff_chunk("CHAN", be32(6)), 2, {1, 5, 2, 6, 3, 7, 4, 8}},
      {iff_chunk("CHAN", be32(15)), 4, {1, 3, 5, 7, 2, 4, 6, 8}},
  };
  for (const Case &c : cases) {
    // An odd ANNO before: its pad byte is skipped.
    write_file(path, form("8SVX", iff_chunk("VHDR", vhdr(8, 8000)) + iff_chunk("ANNO", "odd") + c.chan +
                                      iff_chunk("BODY", body)));
    ReadBack r = read_all(path, 4);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.channels, c.channels);
    std::vector<tul_sample_t> expected;
    for (int s : c.samples) expected.push_back(s << 24);
    EXPECT_EQ(r.samples, expected) << c.channels;
  }
  // A stereo BODY cut short: the frames whose right channel is there.
  write_file(path, form("8SVX", iff_chunk("VHDR", vhdr(4, 8000)) + iff_chunk("CHAN", be32(6)) +
                                    "BODY" + be32(8) + body.substr(0, 6)));
  MessageCapture cap;
  ReadBack r = read_all(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.samples, (std::vector<tul_sample_t>{1 << 24, 5 << 24, 2 << 24, 6 << 24}));
  EXPECT_TRUE(cap.said(2, "8SVX BODY chunk is cut short: it holds 2 of its 4 frames")) << cap.all();
}

TEST(SvxRead, CraftedHeadersAreRefusedClearly) {
  TempDir dir;
  const std::string path = dir.file("bad.8svx");
  const std::string good_vhdr = iff_chunk("VHDR", vhdr(2, 8000)), good_body = iff_chunk("BODY", "ab");
  struct Case {
    std::string file, reason;
  } cases[] = {
      {"RIFF" + be32(4) + "8SVX", "Header did not begin with magic word `FORM'"},
      {form("16SV", good_vhdr + good_body), "'FORM' chunk does not specify `8SVX' as type"},
      {form("8SVX", iff_chunk("VHDR", vhdr(2, 8000) + "x") + good_body), "VHDR chunk has bad size"},
      {form("8SVX", iff_chunk("VHDR", vhdr(2, 8000, 1)) + good_body), "Unsupported data compression"},
      {form("8SVX", good_vhdr + iff_chunk("CHAN", be32(0xF0)) + good_body), "8SVX CHAN chunk's mask 0xf0 names no channel"},
      {form("8SVX", good_vhdr + iff_chunk("CHAN", be16(6)) + good_body), "Couldn't read all of header"},
      {form("8SVX", good_vhdr), "BODY chunk not found"},
      {form("8SVX", good_vhdr + iff_chunk("NAME", std::string(50, 'n')).substr(0, 20)), "BODY chunk not found"},
      {form("8SVX", iff_chunk("VHDR", vhdr(2, 0)) + good_body), "Invalid sample rate"},
      {form("8SVX", good_body), "Invalid sample rate"},
  };
  for (const Case &c : cases) {
    write_file(path, c.file);
    const std::string why = open_failure(path, "8svx");
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.reason << "\ngot: " << why;
  }
  // Planar data cannot be read from a pipe.
  write_file(path, form("8SVX", good_vhdr + good_body));
  EXPECT_NE(open_failure("|cat " + path, "8svx").find("8svx input file must be a file, not a pipe"), std::string::npos);
}

}  // namespace
