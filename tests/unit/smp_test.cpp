// The SampleVision handler: a hand-built file with loops and markers, a round trip keeping
// them, an empty output, and bad headers.
#define TUL_MODULE "smp_test"
#include "tul_i.h"

#include "cli.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes low byte first into bytes that must already exist: the string is indexed, not grown, so
// callers size it beforehand.
void le16(std::string &s, size_t at, unsigned v) { s[at] = (char)v, s[at + 1] = (char)(v >> 8); }
void le32(std::string &s, size_t at, uint32_t v) { le16(s, at, v & 0xffff), le16(s, at + 2, v >> 16); }

// Header, samples and trailer as the format lays them out.
std::string smp_file(const std::vector<int16_t> &samples, uint32_t count, uint32_t rate) {
  // The id takes 22 bytes, then come 60 and 30 bytes of space-padded text, so the count lands at
  // 112 and the samples at 116. Each replacement swaps equal lengths, which keeps these offsets.
  std::string f = "SOUND SAMPLE DATA 2.1 " + std::string(60, ' ') + std::string(30, ' ');
  f.replace(22, 8, "a sample");
  f.replace(82, 4, "Bell");
  f += std::string(4, '\0');
  le32(f, 112, count);
  // Going through uint16_t keeps the sign out of the shift: -1000 is 0xFC18 and is stored as 18
  // FC.
  for (int16_t v : samples) f.push_back((char)(v & 0xff)), f.push_back((char)((uint16_t)v >> 8));
  // Loop slots of 11 bytes (start, end, type, count) begin at 2, marker slots of 14 (name 10,
  // position 4) at 90; eight of each lead up to the note at 202.
  std::string t(215, '\0');
  // Loop 1: 2..6 forward, 3 times; loop 3: 1..4 forward and back, 1 time; loop 2 unused.
  le32(t, 2, 2), le32(t, 6, 6), t[10] = 1, le16(t, 11, 3);
  le32(t, 2 + 22, 1), le32(t, 2 + 22 + 4, 4), t[2 + 22 + 8] = 2, le16(t, 2 + 22 + 9, 1);
  // Must run before the next line, which overwrites slot 0's position with 5; the other seven keep
  // all ones.
  for (size_t i = 0; i < 8; i++) le32(t, 90 + i * 14 + 10, 0xFFFFFFFF);
  t.replace(90, 5, "intro"), le32(t, 90 + 10, 5);
  t[202] = 69;
  le32(t, 203, rate);
  return f + t;
}

TEST(Smp, HandBuiltFileGivesSamplesRateLoopsAndMarkers) {
  tultest::TempDir dir;
  const std::string path = dir.file("r.smp");
  const std::vector<int16_t> v = {0, 1000, -1000, 32767, -32768, 5, 6, 7};
  tultest::write_file(path, smp_file(v, 8, 22050));
  tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->filetype, "smp");
  EXPECT_EQ(r->signal.rate, 22050);
  EXPECT_EQ(r->signal.length, 8u);
  EXPECT_EQ(r->oob.instr.num_loops, 2u);
  EXPECT_EQ(r->oob.instr.midi_note, 69);
  EXPECT_EQ(r->oob.loops[0].start, 2u);
  EXPECT_EQ(r->oob.loops[0].length, 4u);
  EXPECT_EQ(r->oob.loops[0].count, 3u);
  EXPECT_EQ(r->oob.loops[0].type, 1u);
  // The file's third slot: the unused second one is skipped, so loops close up and the marker
  // follows them.
  EXPECT_EQ(r->oob.loops[1].start, 1u);
  EXPECT_EQ(r->oob.loops[1].type, 2u);
  EXPECT_EQ(r->oob.loops[2].start, 5u);  // the marker
  EXPECT_EQ(r->oob.loops[2].length, 0u);
  ASSERT_EQ(tul_num_comments(r->oob.comments), 2u);
  EXPECT_STREQ(r->oob.comments[0], "a sample");
  EXPECT_STREQ(r->oob.comments[1], "Bell");
  // Room for twice the eight samples, so trailer bytes read as audio would raise the count.
  tul_sample_t got[16];
  ASSERT_EQ(tul_read(r, got, 16), 8u) << "the trailer is not audio";
  for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(got[i], tli_sample_from_16(v[i]));
  EXPECT_EQ(tul_close(r), TUL_SUCCESS);
}

TEST(Smp, RoundTripKeepsLoopsAndCountsAlsoWhenEmpty) {
  tultest::TempDir dir;
  const std::string path = dir.file("t.smp");
  for (size_t n : {0, 500}) {
    std::vector<tul_sample_t> in(n);
    // The product passes 32767 from i = 251 (32881 becomes -32655), so both signs are covered.
    for (size_t i = 0; i < n; i++) in[i] = tli_sample_from_16((int16_t)(i * 131));
    tul_signalinfo_t sig{44100, 1, 16, 0, nullptr};
    tul_oob_t oob{};
    if (n) {
      oob.loops[0] = tul_loopinfo_t{10, 100, 2, 1};
      // Zero length and lying past num_loops make this a marker rather than a loop.
      oob.loops[1] = tul_loopinfo_t{300, 0, 0, 0};
      oob.instr.num_loops = 1;
    }
    tul_format_t *w = tul_open_write(path.c_str(), &sig, nullptr, nullptr, &oob, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(tul_write(w, in.data(), n), n);
    EXPECT_EQ(tul_close(w), TUL_SUCCESS);
    // Header, two bytes a sample and trailer: 331 bytes when empty, 1331 for 500 samples.
    EXPECT_EQ(tultest::read_file(path).size(), 116 + 2 * n + 215);

    tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->signal.rate, 44100);
    EXPECT_EQ(r->signal.length, n);
    // Ten spare places let surplus samples show up in the comparison.
    std::vector<tul_sample_t> got(n + 10);
    got.resize(tul_read(r, got.data(), got.size()));
    EXPECT_EQ(got, in);
    if (n) {
      EXPECT_EQ(r->oob.instr.num_loops, 1u);
      EXPECT_EQ(r->oob.loops[0].start, 10u);
      EXPECT_EQ(r->oob.loops[0].length, 100u);
      EXPECT_EQ(r->oob.loops[0].count, 2u);
      EXPECT_EQ(r->oob.loops[1].start, 300u);
    }
    EXPECT_EQ(tul_close(r), TUL_SUCCESS);
  }
}

TEST(Smp, BadHeadersFailClearly) {
  tultest::TempDir dir;
  const std::string path = dir.file("b.smp");
  tultest::MessageCapture cap;
  std::string bad_id = smp_file({1, 2}, 2, 8000);
  bad_id[0] = 'X';
  // In turn: a damaged id, a count far beyond the data, a zero rate, and a 335-byte file cut after
  // 80 of its 215 trailer bytes.
  const std::string cases[] = {bad_id, smp_file({1, 2}, 0xFFFFFFFF, 8000), smp_file({1, 2}, 2, 0),
                               smp_file({1, 2}, 2, 8000).substr(0, 200)};
  for (const std::string &c : cases) {
    tultest::write_file(path, c);
    EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "smp"), nullptr);
  }
}

}  // namespace
