// The `dff' handler through the stream layer: forms built here chunk by chunk (property
// chunks nested and in any order, chunks to skip, odd sizes) read back to the bit, seeks and
// requests of single instants, the byte layout the writer gives tiny files with its idle
// pattern, and headers that are refused or mended.
#define TUL_MODULE "dsdiff_test"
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

std::string put(const TempDir &dir, const std::string &bytes, const char *name = "in.dff") {
  const std::string path = dir.file(name);
  write_file(path, bytes);
  return path;
}

// Gives the status of the close, or TUL_EOF if the file could not be opened, so callers check one
// value for both steps. The calls are sized in whole instants: `frames_per_call` times the
// channels is the number of samples passed at a time.
int write_ours(const std::string &path, const std::vector<int32_t> &samples, unsigned channels,
               size_t frames_per_call = 1000) {
  WriteSpec spec;
  spec.channels = channels;
  spec.rate = 2822400;
  spec.encoding = TUL_ENCODING_DSD;
  spec.bits = 1;
  spec.type = "dff";
  spec.chunk = frames_per_call * channels;
  const Written w = write_all(path, samples, spec);
  EXPECT_EQ(w.accepted, samples.size());
  return w.opened ? w.close_status : TUL_EOF;
}

// The header our writer gives, for `channels` channels and `data` bytes of audio.
std::string written_header(unsigned channels, uint64_t data, uint32_t rate = 2822400) {
  std::string ids;
  for (unsigned c = 0; c < channels; ++c) {
    char id[8];
    snprintf(id, sizeof id, "C%03u", c);
    // Stereo has its own pair of names; other counts are numbered from zero, so three channels
    // give C000, C001 and C002. Each name is four characters, which the size sums below rely on.
    ids += channels == 2 ? (c ? "SRGT" : "SLFT") : id;
  }
  // The compression property adds up to the 20 bytes declared below: 4 for the type, 1 for the
  // count, 14 letters and a closing zero byte.
  const std::string cmpr = std::string("DSD ") + '\x0f' + "not compressed" + '\0';
  // The form size leaves out its own 12-byte chunk header: 4 (form type) + 16 (FVER) + 12 + 66 + 4
  // per channel (PROP) + 12 (sound header) gives 110 + 4 per channel. A pad byte after odd data
  // counts here but not in the size of the sound chunk. PROP's own 66 is 4 + 16 + 14 + 32.
  return "FRM8" + be64(110 + 4 * channels + data + (data & 1)) + "DSD " + "FVER" + be64(4) +
         be32(0x01050000) + "PROP" + be64(66 + 4 * channels) + "SND " + "FS  " + be64(4) + be32(rate) +
         "CHNL" + be64(2 + 4 * channels) + be16(channels) + ids + "CMPR" + be64(20) + cmpr + "DSD " +
         be64(data);
}

// ---------------------------------------------------------------------------

TEST(Dsdiff, TwelveStereoInstantsEndInTheIdlePattern) {
  TempDir dir;
  const Bits bits = {{1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}};
  const std::string path = dir.file("out.dff");
  // Five instants a call never line up with the eight that fill a byte, so bits must be carried
  // over between calls. The first instant lands in the top bit: 1,1,0,0,1,0,1,0 on the left gives
  // 0xCA, and the right channel's byte 0x11 follows it.
  ASSERT_EQ(write_ours(path, dsd_samples(bits), 2, 5), TUL_SUCCESS);
  // Second group: four bits of each channel, then the low four bits of 0x69.
  const std::string audio = {(char)0xCA, (char)0x11, (char)0xF9, (char)0x09};
  EXPECT_EQ(read_file(path), written_header(2, 4) + audio);
  EXPECT_EQ(get_be(read_file(path), 4, 8), 110u + 8 + 4);
  const ReadBack r = read_all(path, 8192, "dff");
  ASSERT_TRUE(r.ok);
  // The header has no count of instants, so the reader takes all 2 bytes per channel: 16 instants,
  // 32 samples, although just 24 were written.
  EXPECT_EQ(r.length, 32u);
  std::vector<int32_t> expected = dsd_samples(bits);
  for (uint8_t b : {1, 0, 0, 1})  // the idle bits of both channels
    expected.insert(expected.end(), 2, b ? 2147483647 : -2147483647);
  EXPECT_EQ(r.samples, expected);
}

TEST(Dsdiff, OddMonoDataIsPaddedAndNamesItsChannels) {
  TempDir dir;
  // 24 instants are 3 bytes, an odd size. The file ends in a zero byte that the sound chunk does
  // not count, and the reader must not turn it into samples.
  const Bits bits = pattern_bits(1, 24);
  const std::string path = dir.file("mono.dff");
  ASSERT_EQ(write_ours(path, dsd_samples(bits), 1), TUL_SUCCESS);
  EXPECT_EQ(read_file(path), written_header(1, 3) + dff_audio(bits) + '\0');
  EXPECT_EQ(read_all(path, 8192, "dff").samples, dsd_samples(bits));

  const std::string three = dir.file("three.dff");
  ASSERT_EQ(write_ours(three, {}, 3), TUL_SUCCESS);  // empty: the real sizes, no placeholders
  EXPECT_EQ(read_file(three), written_header(3, 0));
  const ReadBack r = read_all(three, 8192, "dff");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.samples.empty());
}

TEST(Dsdiff, RoundTripsInOddCalls) {
  TempDir dir;
  for (unsigned ch : {1u, 2u, 5u}) {
    // 80000 instants are 10000 full bytes per channel, so no idle bits are added and the samples
    // can be compared without trimming. Channel counts of 1, 2 and 5 are written 7 instants a call
    // and read back 3 and 10001 instants a call.
    const Bits bits = pattern_bits(ch, 80000, ch);
    const std::string path = dir.file("rt.dff");
    ASSERT_EQ(write_ours(path, dsd_samples(bits), ch, 7), TUL_SUCCESS);
    EXPECT_EQ(dff_bits(read_file(path), ch), bits);
    EXPECT_EQ(read_all(path, 3 * ch, "dff").samples, dsd_samples(bits)) << ch;
    EXPECT_EQ(read_all(path, 10000 * ch + ch, "dff").samples, dsd_samples(bits)) << ch;
  }
  MessageCapture cap;
  tul_signalinfo_t sig{2822400, 1001, 1, 0, nullptr};
  EXPECT_EQ(tul_open_write(dir.file("many.dff").c_str(), &sig, nullptr, "dff", nullptr, nullptr), nullptr);
  EXPECT_TRUE(cap.said("a .dff header cannot hold 1001 channels (1 to 1000)")) << cap.all();
}

TEST(Dsdiff, ReadsPropertiesInAnyOrderAndSkipsOtherChunks) {
  TempDir dir;
  const Bits bits = pattern_bits(2, 400);
  // Sub-chunks after the sound properties, an odd-sized comment, a chunk after the audio.
  const std::string prop = dff_chunk(
      "PROP", "SND " + dff_chunk("CHNL", be16(2) + "SLFTSRGT") + dff_chunk("ABSS", std::string(8, '\0')) +
                  dff_chunk("FS  ", be32(5644800)) + dff_chunk("LSCO", be16(0)));
  // The first PROP is of type "XYZ " and holds a rate of 1. If the reader took it for the sound
  // properties, the rate below would not be 5644800. The comment of three bytes checks that the
  // reader steps over a pad byte to find the next chunk.
  const std::string f = dff_form(dff_chunk("FVER", be32(0x01040000)) + dff_chunk("COMT", "odd") +
                                 dff_chunk("PROP", "XYZ " + dff_chunk("FS  ", be32(1))) + prop +
                                 dff_chunk("DIIN", dff_chunk("DIAR", be32(3) + "abc")) +
                                 dff_chunk("DSD ", dff_audio(bits)) + dff_chunk("ID3 ", "tag!"));
  const ReadBack r = read_all(put(dir, f), 8192, "dff");
  ASSERT_TRUE(r.ok);
  // The channels precede the rate inside the property chunk, so both values are right only if the
  // order does not matter.
  EXPECT_EQ(r.rate, 5644800);
  EXPECT_EQ(r.channels, 2u);
  EXPECT_EQ(r.precision, 1u);
  EXPECT_EQ(r.samples, dsd_samples(bits));
}

TEST(Dsdiff, SeeksAndSmallRequestsLandOnTheInstant) {
  TempDir dir;
  const Bits bits = pattern_bits(2, 4000, 5);
  // 4000 instants on two channels take 1000 bytes, which is where the start of the audio computed
  // below comes from. Starting at 3999 leaves one instant, and starting at 4000 is a valid seek
  // that reads nothing.
  const std::string path = put(dir, dff_bytes(bits));
  // Sample 20 is instant 10: data byte 2, two bits into the group.
  for (uint64_t from : {0, 1, 7, 8, 10, 15, 16, 17, 3999, 4000}) {
    for (size_t chunk : {2, 6, 18, 8192}) {
      tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, "dff");
      ASSERT_NE(ft, nullptr);
      ASSERT_EQ(tul_seek(ft, 2 * from, TUL_SEEK_SET), TUL_SUCCESS);
      const off_t audio = (off_t)read_file(path).size() - 1000;  // the sound chunk comes last
      // Checked before the first read: instant 10 lies in group 10 / 8 = 1, which starts at byte 2
      // for two channels. The file stands at the start of that group, and its first two instants
      // have to be dropped when reading.
      if (from == 10) {
        EXPECT_EQ(ftello(ft->file), audio + 2);
      }
      std::vector<int32_t> got, buf(chunk);
      size_t n;
      while ((n = tul_read(ft, buf.data(), buf.size())) > 0) got.insert(got.end(), buf.begin(), buf.begin() + (long)n);
      tul_close(ft);
      EXPECT_EQ(got, dsd_samples(slice_bits(bits, from, 4000))) << from << " " << chunk;
    }
  }
}

TEST(Dsdiff, DataSizesBeyondTheFileAreCapped) {
  TempDir dir;
  const Bits bits = pattern_bits(2, 800);
  std::string f = dff_bytes(bits);
  // 800 instants on two channels are 200 bytes at the very end, and the 8-byte size stands right
  // before them. The assertion on the tag guards this arithmetic against a change in the form
  // built by the helper.
  const size_t at = f.size() - 200 - 8;  // the size field of the "DSD " chunk
  ASSERT_EQ(f.compare(at - 4, 4, "DSD "), 0);
  struct Case {
    uint64_t size;
    const char *warning;
  };
  for (const Case &c : {Case{UINT64_MAX, "the sound data size was never set; reading the 199 bytes"},
                        Case{1000, "the sound data chunk declares 1000 bytes but the file holds 199"}}) {
    std::string g = f;
    g.replace(at, 8, be64(c.size));
    // 199 bytes remain, so the last group has a byte for one channel but not for the other. The
    // reader has to stop after 99 whole groups, 99 * 8 = 792 instants.
    g.pop_back();  // the last group cut short
    MessageCapture cap;
    const ReadBack r = read_all(put(dir, g), 8192, "dff");
    EXPECT_TRUE(cap.said(2, c.warning)) << cap.all();
    EXPECT_EQ(r.samples, dsd_samples(slice_bits(bits, 0, 792)));
  }
}

TEST(Dsdiff, RefusedHeaders) {
  TempDir dir;
  const Bits bits = pattern_bits(2, 64);
  const std::string fver = dff_chunk("FVER", be32(0x01050000));
  const std::string sound = dff_chunk("DSD ", dff_audio(bits));
  struct Case {
    std::string bytes, failure;
  };
  // The explicit lengths keep the zero bytes inside the literals. "\x03" stands apart from "DST"
  // because D is a hexadecimal digit and would be read as part of the escape. The cut at 54 is 16
  // bytes of form header, 16 of FVER, 12 of PROP header, 4 of "SND ", 4 of the property's name and
  // 2 of its size.
  const Case cases[] = {
      {"FORM" + dff_bytes(bits).substr(4), "FRM8 tag not found"},
      {std::string("FRM8\0\0", 6), "error reading chunk size"},
      {"FRM8" + be64(100) + "AIFF", "DSD tag not found"},
      {dff_form(dff_chunk("FVER", be32(0x02000000)) + dff_prop(2822400, 2) + sound), "unknown version"},
      {dff_form(dff_chunk("FVER", be16(1)) + dff_prop(2822400, 2) + sound), "invalid FVER chunk size 2"},
      {dff_form(fver + dff_chunk("PROP", "SND " + dff_chunk("FS  ", be16(1))) + sound), "invalid FS   chunk size 2"},
      {dff_form(fver + dff_chunk("PROP", "SND " + dff_chunk("FS  ", be32(2822400)) +
                                             dff_chunk("CHNL", be16(2) + "SLFTSRGT") +
                                             dff_chunk("CMPR", "DST " + std::string("\x03" "DST", 4))) +
                sound),
       "unsupported compression"},
      // Compressed sound comes in a chunk of its own, never "DSD ".
      {dff_form(fver + dff_prop(2822400, 2) + dff_chunk("DST ", std::string(40, '\0'))), "unsupported data type"},
      {dff_form(fver + dff_chunk("PROP", "SND " + dff_chunk("CHNL", be16(2) + "SLFTSRGT")) + sound), "invalid file header"},
      {dff_form(fver + dff_chunk("PROP", "SND " + dff_chunk("FS  ", be32(2822400)) +
                                             dff_chunk("CHNL", be16(0) + "SLFT")) +
                sound),
       "invalid file header"},
      {dff_form(fver + dff_chunk("PROP", "SND " + dff_chunk("CHNL", be16(0)))), "invalid CHNL chunk size 2"},
      // Cut inside the size of the first property.
      {dff_form(fver + dff_prop(2822400, 2)).substr(0, 54), "read error"},
  };
  for (const Case &c : cases) {
    const std::string failure = open_failure(put(dir, c.bytes), "dff");
    // A substring is enough, since the reported text may hold more than the reason.
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure << " / " << c.failure;
  }
}

}  // namespace
