// The `dsf' handler through the stream layer: files built here byte by byte read back to the
// bit in requests of every size, seeks to single instants (across block boundaries too), the
// byte layout the writer gives tiny files, round trips for one to six channels, the ID3 tag,
// and headers that are refused or mended.
#define TUL_MODULE "dsf_test"
#include "tul_i.h"

#include "cli.h"
#include "dsd_bytes.h"
#include "messages.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tultest;

std::string write_dsf(const TempDir &dir, const std::string &bytes, const char *name = "in.dsf") {
  const std::string path = dir.file(name);
  write_file(path, bytes);
  return path;
}

// Gives the close status, or TUL_EOF if opening failed. The number of accepted samples is checked
// here, so a short write shows up even in a test that looks at the status alone.
int write_ours(const std::string &path, const std::vector<int32_t> &samples, unsigned channels,
               double rate = 2822400, size_t frames_per_call = 1000) {
  WriteSpec spec;
  spec.channels = channels;
  spec.rate = rate;
  spec.encoding = TUL_ENCODING_DSD;
  spec.bits = 1;
  spec.type = "dsf";
  spec.chunk = frames_per_call * channels;
  const Written w = write_all(path, samples, spec);
  EXPECT_EQ(w.accepted, samples.size());
  return w.opened ? w.close_status : TUL_EOF;
}

// Reads from instant `from` on (seeking there), `chunk` samples a call.
std::vector<int32_t> read_from(const std::string &path, uint64_t from, size_t chunk,
                               unsigned channels) {
  std::vector<int32_t> out;
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, "dsf");
  EXPECT_NE(ft, nullptr);
  // EXPECT_NE does not end the function, so this return keeps a failed open from being used
  // further down. The caller then compares with an empty result.
  if (!ft) return out;
  // Positions count samples of all channels together, hence the multiplication: instant 10 of
  // three channels is sample 30.
  EXPECT_EQ(tul_seek(ft, from * channels, TUL_SEEK_SET), TUL_SUCCESS);
  std::vector<tul_sample_t> buf(chunk);
  size_t n;
  while ((n = tul_read(ft, buf.data(), buf.size())) > 0) out.insert(out.end(), buf.begin(), buf.begin() + (long)n);
  tul_close(ft);
  return out;
}

// ---------------------------------------------------------------------------

TEST(Dsf, StereoThousandInstantsReadToTheBitInRequestsOfEverySize) {
  TempDir dir;
  const Bits bits = pattern_bits(2, 1000);
  const std::string path = write_dsf(dir, dsf_bytes(bits));
  // Requests of one instant per channel, of a few, of odd counts and of whole buffers.
  for (size_t chunk : {2, 6, 14, 16, 777, 8192}) {
    const ReadBack r = read_all(path, chunk, "dsf");
    ASSERT_TRUE(r.ok) << chunk;
    EXPECT_EQ(r.rate, 2822400);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.precision, 1u);
    // Twice the 1000 instants of the header. The rest of the last block is filling and must not be
    // counted.
    EXPECT_EQ(r.length, 2000u);
    EXPECT_EQ(r.samples, dsd_samples(bits)) << "chunk " << chunk;
  }
}

TEST(Dsf, SeeksLandOnTheInstantAlsoAcrossBlocks) {
  TempDir dir;
  // Blocks of 16 bytes (128 instants): many boundaries, and a last group half full.
  DsfSpec spec;
  spec.block_size = 16;
  const Bits bits = pattern_bits(3, 1000, 7);
  const std::string path = write_dsf(dir, dsf_bytes(bits, spec));
  // The starts lie around byte edges (7, 8, 9) and block edges (127 to 129, 255, 256); 513 is one
  // instant into the fifth block. Each channel has its own block within a group, so crossing an
  // edge means moving on to the next group. From 1000 nothing is left to read, yet the seek
  // succeeds.
  for (uint64_t from : {0, 1, 7, 8, 9, 127, 128, 129, 250, 255, 256, 513, 999, 1000}) {
    for (size_t chunk : {3, 30, 3000}) {
      EXPECT_EQ(read_from(path, from, chunk, 3), dsd_samples(slice_bits(bits, from, 1000)))
          << "from " << from << " chunk " << chunk;
    }
  }
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, "dsf");
  ASSERT_NE(ft, nullptr);
  // One instant beyond the end, 1001, is where the seek starts to fail.
  EXPECT_EQ(tul_seek(ft, 3 * 1001, TUL_SEEK_SET), TUL_EOF);  // past the end
  tul_close(ft);
}

TEST(Dsf, TwelveMonoInstantsFillOneBlock) {
  TempDir dir;
  const Bits bits = {{1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 1}};
  const std::string path = dir.file("out.dsf");
  ASSERT_EQ(write_ours(path, dsd_samples(bits), 1, 2822400, 5), TUL_SUCCESS);
  const std::string f = read_file(path);
  // The headers take 28 + 52 + 12 = 92 bytes. Two bytes of audio still occupy a full block of
  // 4096, filled up with zeros.
  ASSERT_EQ(f.size(), 92u + 4096);
  std::string audio(4096, '\0');
  // The earliest instant is the lowest bit, the reverse of the `dff' layout: bits 0, 2, 3 and 7
  // are set, 1 + 4 + 8 + 128 = 141 = 0x8D. The second byte is 1 + 2 + 8 = 0x0B, its four unused
  // upper bits left zero.
  audio[0] = (char)0x8D;  // 1,0,1,1,0,0,0,1 from the least significant bit up
  audio[1] = (char)0x0B;  // 1,1,0,1
  // The count of 12 instants is what lets the reader ignore the filling. The data chunk's 4108
  // includes its own 12-byte header.
  const std::string expected = "DSD " + le64(28) + le64(92 + 4096) + le64(0) + "fmt " + le64(52) +
                               le32(1) + le32(0) + le32(1) + le32(1) + le32(2822400) + le32(1) +
                               le64(12) + le32(4096) + le32(0) + "data" + le64(4108) + audio;
  EXPECT_EQ(f, expected);
  const ReadBack r = read_all(path, 8192, "dsf");
  EXPECT_EQ(r.samples, dsd_samples(bits));
}

TEST(Dsf, ChannelTypesAndBlockGroupsAsWritten) {
  TempDir dir;
  for (unsigned ch = 1; ch <= 6; ++ch) {
    // A block holds 4096 * 8 = 32768 instants, so 40000 need a second one for each channel, which
    // makes the audio 2 * 4096 bytes per channel.
    const Bits bits = pattern_bits(ch, 40000, ch);  // two block groups, the second partly used
    const std::string path = dir.file("out" + std::to_string(ch) + ".dsf");
    ASSERT_EQ(write_ours(path, dsd_samples(bits), ch, 5644800, 333), TUL_SUCCESS);
    const std::string f = read_file(path);
    ASSERT_EQ(f.size(), 92u + 2 * 4096 * ch);
    // The channel type equals the channel count up to four, while five and six channels are
    // written as types 6 and 7.
    EXPECT_EQ(get_le(f, 48, 4), ch > 4 ? ch + 1 : ch);
    EXPECT_EQ(get_le(f, 56, 4), 5644800u);
    EXPECT_EQ(get_le(f, 84, 8), 12u + 2 * 4096 * ch);
    EXPECT_EQ(get_le(f, 12, 8), f.size());
    EXPECT_EQ(dsf_bits(f), bits) << ch << " channels";
    // For two to six channels 1001 samples are not a whole number of instants, so calls end in the
    // middle of one.
    EXPECT_EQ(read_all(path, 1001, "dsf").samples, dsd_samples(bits));
  }
}

TEST(Dsf, WriterRefusesWhatTheReaderRefuses) {
  TempDir dir;
  MessageCapture cap;
  tul_signalinfo_t sig{2822400, 7, 1, 0, nullptr};
  EXPECT_EQ(tul_open_write(dir.file("7.dsf").c_str(), &sig, nullptr, "dsf", nullptr, nullptr), nullptr);
  EXPECT_TRUE(cap.said("a .dsf header cannot hold 7 channels (1 to 6)")) << cap.all();
  // The header stores the rate as a 32-bit integer, so half a hertz would be lost. The writer has
  // to refuse the file instead of rounding.
  sig = {2822400.5, 2, 1, 0, nullptr};
  EXPECT_EQ(tul_open_write(dir.file("r.dsf").c_str(), &sig, nullptr, "dsf", nullptr, nullptr), nullptr);
  EXPECT_TRUE(cap.said("a .dsf header cannot hold a sample rate of 2822400.5 Hz")) << cap.all();
}

TEST(Dsf, EmptyFileAnnouncesNoSamplesAndReadsEmpty) {
  TempDir dir;
  const std::string path = dir.file("empty.dsf");
  ASSERT_EQ(write_ours(path, {}, 2), TUL_SUCCESS);
  const std::string f = read_file(path);
  // Without samples no block is written: the file is the 92 header bytes and the data chunk is
  // just its own header of 12.
  ASSERT_EQ(f.size(), 92u);
  EXPECT_EQ(get_le(f, 64, 8), 0u);   // sample count
  EXPECT_EQ(get_le(f, 84, 8), 12u);  // data chunk size
  const ReadBack r = read_all(path, 100, "dsf");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.samples.empty());
}

TEST(Dsf, OddWriteCallsAndReadCallsKeepEveryBit) {
  TempDir dir;
  // 70001 is one more than 8750 * 8, so the last byte of each channel carries a single instant,
  // and that byte lies in the third block. The exact count must still come back.
  const Bits bits = pattern_bits(2, 70001, 3);
  const std::string path = dir.file("odd.dsf");
  ASSERT_EQ(write_ours(path, dsd_samples(bits), 2, 2822400, 3), TUL_SUCCESS);
  EXPECT_EQ(get_le(read_file(path), 64, 8), 70001u);
  EXPECT_EQ(read_all(path, 10, "dsf").samples, dsd_samples(bits));
}

TEST(Dsf, Id3TagAfterTheAudioBecomesComments) {
#if !TUL_HAVE_MP3
  GTEST_SKIP() << "the ID3 reader is built with the mp3 handler, left out of this build (libid3tag)";
#endif
  TempDir dir;
  // The leading zero byte names the text encoding and counts in the frame size, which makes it 5
  // for "Bits".
  const std::string text = std::string(1, '\0') + "Bits";
  const std::string frame = "TIT2" + be32((uint32_t)text.size()) + std::string(2, '\0') + text;
  DsfSpec spec;
  // ID3 stores the tag size with seven bits to a byte. A plain big-endian number agrees with that
  // below 128, and the one frame here is 10 + 5 = 15 bytes; a longer text would need the real
  // encoding.
  spec.metadata = std::string("ID3\x03\x00\x00", 6) + be32((uint32_t)frame.size()) + frame;
  const Bits bits = pattern_bits(1, 100);
  const ReadBack r = read_all(write_dsf(dir, dsf_bytes(bits, spec)), 8192, "dsf");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.comments, std::vector<std::string>{"Title=Bits"});
  EXPECT_EQ(r.samples, dsd_samples(bits));

  // An offset past the end of the file, or a tag cut short, is no reason to refuse the audio.
  spec.metadata_offset_given = true;
  spec.metadata_offset = 1u << 30;
  EXPECT_EQ(read_all(write_dsf(dir, dsf_bytes(bits, spec), "far.dsf"), 8192, "dsf").samples,
            dsd_samples(bits));
  spec.metadata_offset_given = false;
  // Three letters of the title are gone while the sizes still promise them. What becomes of the
  // comment is left open; the audio must come through whole.
  spec.metadata.resize(spec.metadata.size() - 3);
  const ReadBack cut = read_all(write_dsf(dir, dsf_bytes(bits, spec), "cut.dsf"), 8192, "dsf");
  EXPECT_TRUE(cut.ok);
  EXPECT_EQ(cut.samples, dsd_samples(bits));
}

TEST(Dsf, CountsBeyondTheDataAreCappedByIt) {
  TempDir dir;
  // 5000 instants fill 625 bytes of a 4096-byte block. A reader without a usable count can go by
  // the blocks alone, hence the 32768 instants in both warnings.
  const Bits bits = pattern_bits(2, 5000);
  struct Case {
    uint64_t count;
    const char *warning;
  };
  for (const Case &c : {Case{1u << 20, "the header gives 1048576 samples per channel but the data holds 32768"},
                        Case{UINT64_MAX, "the sample count was never set; reading the 32768"}}) {
    DsfSpec spec;
    spec.count_given = true;
    spec.sample_count = c.count;
    const std::string path = write_dsf(dir, dsf_bytes(bits, spec));
    MessageCapture cap;
    const ReadBack r = read_all(path, 8192, "dsf");
    EXPECT_TRUE(cap.said(2, c.warning)) << cap.all();
    EXPECT_EQ(r.length, 2u * 32768);  // one whole block group
    ASSERT_EQ(r.samples.size(), 2u * 32768);
    // The first 10000 samples are the 5000 real instants on two channels. What follows is filling,
    // checked for its amount but not for its value.
    EXPECT_EQ(std::vector<int32_t>(r.samples.begin(), r.samples.begin() + 10000), dsd_samples(bits));
  }
  // A data chunk that claims more than the file holds: only whole groups that are there.
  DsfSpec spec;
  spec.data_size_given = true;
  spec.data_size = 1ull << 40;
  std::string f = dsf_bytes(pattern_bits(1, 3 * 32768), spec);
  // Three mono blocks of 32768 instants were declared. The third now lacks 100 bytes and is
  // dropped entirely, so the length is two blocks.
  f.resize(f.size() - 100);  // the third block cut short
  spec.count_given = false;
  const ReadBack r = read_all(write_dsf(dir, f, "cut.dsf"), 8192, "dsf");
  EXPECT_EQ(r.length, 2u * 32768);

  // The largest block group (six channels of 1 MiB) in a file of a few hundred bytes: nothing
  // is there to read, and nothing is set aside for it.
  DsfSpec big;
  big.block_size = 16;
  // Built with 16-byte blocks, the audio is 6 * 16 = 96 bytes. The block size at offset 72 and the
  // data size at 84 are then overwritten, so that a single group would need 6 MiB and the file
  // holds none.
  std::string tiny = dsf_bytes(pattern_bits(6, 128), big);
  tiny.replace(72, 4, le32(1u << 20));
  tiny.replace(84, 8, le64(1ull << 40));
  MessageCapture cap;
  const ReadBack none = read_all(write_dsf(dir, tiny, "tiny.dsf"), 8192, "dsf");
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(cap.said(2, "the header gives 128 samples per channel but the data holds 0")) << cap.all();
  EXPECT_TRUE(none.samples.empty());
}

TEST(Dsf, RefusedHeaders) {
  TempDir dir;
  const Bits bits = pattern_bits(1, 64);
  const std::string good = dsf_bytes(bits);
  // Overwrites as many bytes as it is given, so the length and the other fields stay as they were
  // and the case fails for that one field. Offsets 0, 28 and 80 are the chunk names; their sizes
  // follow 4 bytes later.
  auto with = [&](size_t at, const std::string &bytes) {
    std::string f = good;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  DsfSpec seven, eight, zero_block, huge_block, v2, id1, reserved, no_rate;
  seven.channels = 7;
  eight.bits = 8;
  zero_block.block_size = 0;
  // One byte above 1 MiB, the block size that the capped-count test shows being accepted.
  huge_block.block_size = (1u << 20) + 1;
  v2.version = 2;
  id1.format_id = 1;
  reserved.reserved = 5;
  no_rate.frequency = 0;
  DsfSpec small_data;
  small_data.data_size_given = true;
  // One mono block with its 12-byte chunk header needs 4096 + 12, so this declares one byte too
  // few.
  small_data.data_size = 4096 + 11;
  struct Case {
    std::string bytes, failure;
  };
  const Case cases[] = {
      {with(0, "DSF!"), "DSF signature not found"},
      {with(4, le64(29)), "invalid DSD chunk size"},
      {with(28, "fmt!"), "fmt chunk not found"},
      {with(32, le64(48)), "invalid fmt chunk size"},
      {with(80, "date"), "data chunk not found"},
      {dsf_bytes(bits, small_data), "invalid data chunk size"},
      {dsf_bytes(pattern_bits(7, 64), seven), "invalid channel count 7"},
      {dsf_bytes(bits, eight), "unsupported bit depth 8"},
      {dsf_bytes(bits, zero_block), "invalid block size 0"},
      {dsf_bytes(bits, huge_block), "invalid block size 1048577"},
      {dsf_bytes(bits, v2), "unknown format version 2"},
      {dsf_bytes(bits, id1), "unknown format ID 1"},
      {dsf_bytes(bits, reserved), "reserved fmt field is not zero"},
      {dsf_bytes(bits, no_rate), "invalid sampling frequency 0"},
      {good.substr(0, 50), "premature EOF"},
  };
  for (const Case &c : cases) {
    const std::string failure = open_failure(write_dsf(dir, c.bytes), "dsf");
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure << " / " << c.failure;
  }
}

}  // namespace
