// The HCOM handler: hand-built MacBinary files with a known dictionary (difference and plain
// coding), round trips at the four rates and several lengths, the Huffman code's size against
// the entropy bound, 44.1 kHz written at 22050 Hz, and bad headers.
#define TUL_MODULE "hcom_test"
#include "tul_i.h"

#include "cli.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The braces make a string of exactly four characters, so zero bytes are kept.
std::string be32(uint32_t v) {
  return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}
std::string be16(uint16_t v) { return {(char)(v >> 8), (char)v}; }

// A left of -1 marks a leaf, whose right is then a sample or difference byte. Otherwise both are
// indexes into the dictionary, followed for a 0 bit and a 1 bit.
struct Node {
  int16_t left, right;
};

// A MacBinary file holding an HCOM data fork with these fields; `codes` follows the first
// sample byte.
std::string hcom_file(uint32_t count, uint32_t checksum, uint32_t type, uint32_t divisor,
                      const std::vector<Node> &dict, const std::string &first_and_codes,
                      const char *mac_type = "FSSD") {
  // The fields before the dictionary take 22 bytes: magic at 0, count at 4, checksum at 8, type at
  // 12, divisor at 16 and dictionary size at 20. The tests below use these offsets. Four bytes per
  // node follow.
  std::string fork = "HCOM" + be32(count) + be32(checksum) + be32(type) + be32(divisor) +
                     be16((uint16_t)dict.size());
  for (const Node &n : dict) fork += be16((uint16_t)n.left) + be16((uint16_t)n.right);
  fork += first_and_codes;
  // The MacBinary header is 128 bytes: name length at 1, name from 2, type and creator at 65, data
  // fork length at 83. The 5 must match the length of "t.hcm".
  std::string mac(128, '\0');
  mac[1] = 5;
  mac.replace(2, 5, "t.hcm");
  mac.replace(65, 8, std::string(mac_type) + "SFX!");
  mac.replace(83, 4, be32((uint32_t)fork.size()));
  return mac + fork;
}

// The 32-bit sample for an unsigned byte: flipping the top bit moves the midpoint to zero, so 0x80
// gives 0 and 0xFF gives 0x7F000000.
tul_sample_t u8(unsigned v) { return (tul_sample_t)((v ^ 0x80u) << 24); }

// Reads with a single call, so at most 65536 samples come back. A caller that passes `out`
// receives the open file and must close it; otherwise it is closed here. If opening fails the
// result is empty and *out is left as it was.
std::vector<tul_sample_t> read_all(const std::string &path, tul_format_t **out = nullptr) {
  tul_format_t *r = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  if (!r) return {};
  std::vector<tul_sample_t> got(1 << 16);
  got.resize(tul_read(r, got.data(), got.size()));
  if (out) *out = r;
  else tul_close(r);
  return got;
}

// Root 0 with leaves +1 (node 1) and -1 (node 2): codes 0 and 1.
const std::vector<Node> kUpDown = {{1, 2}, {-1, 1}, {-1, 0xFF}};

TEST(Hcom, HandBuiltFilesDecode) {
  tultest::TempDir dir;
  const std::string path = dir.file("h.hcom");
  tultest::MessageCapture cap;
  // Differences: first 0x80, then +1 +1 -1 +1 (bits 0010 in the top of one word).
  const uint32_t word = 0x20000000;
  // The stream is a single word, so its checksum is that word. The count of 5 is the first sample
  // plus four codes, and divisor 2 gives 22050 / 2 = 11025 Hz.
  tultest::write_file(path, hcom_file(5, word, 1, 2, kUpDown, std::string("\x80", 1) + be32(word)));
  tul_format_t *r = nullptr;
  std::vector<tul_sample_t> got = read_all(path, &r);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->filetype, "hcom");
  EXPECT_EQ(r->signal.rate, 11025);
  EXPECT_EQ(r->signal.channels, 1u);
  EXPECT_EQ(r->signal.length, 5u);
  EXPECT_EQ(r->encoding.encoding, TUL_ENCODING_HCOM);
  EXPECT_EQ(r->signal.precision, 8u);
  tul_close(r);
  EXPECT_EQ(got, (std::vector<tul_sample_t>{u8(0x80), u8(0x81), u8(0x82), u8(0x81), u8(0x82)}));
  // With a matching checksum and enough codes, no warning may appear.
  EXPECT_EQ(cap.texts(2), std::vector<std::string>{});

  // Plain coding: leaves are the samples themselves (0x00 and 0xFF), rate 22050 / 3.
  const std::vector<Node> plain = {{1, 2}, {-1, 0}, {-1, 0xFF}};
  const uint32_t w2 = 0xA0000000;  // 1 0 1
  // The count of 4 covers the stored first sample 0x10 and three codes; the remaining bits of the
  // word are padding.
  tultest::write_file(path, hcom_file(4, w2, 0, 3, plain, std::string("\x10", 1) + be32(w2)));
  got = read_all(path, &r);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->signal.rate, 7350);
  tul_close(r);
  EXPECT_EQ(got, (std::vector<tul_sample_t>{u8(0x10), u8(0xFF), u8(0x00), u8(0xFF)}));

  // A wrong checksum and a cut-short stream each warn once and keep what was decoded.
  tultest::write_file(path, hcom_file(5, 1234, 1, 1, kUpDown, std::string("\x80", 1) + be32(word)));
  EXPECT_EQ(read_all(path).size(), 5u);
  EXPECT_TRUE(cap.said(2, "HCOM checksum error")) << cap.all();
  // 40 samples are promised, but one word holds only 32 one-bit codes; with the first sample that
  // makes 33.
  tultest::write_file(path, hcom_file(40, 0, 1, 1, kUpDown, std::string("\x80", 1) + be32(0)));
  EXPECT_EQ(read_all(path).size(), 33u);
  EXPECT_TRUE(cap.said(2, "premature end of HCOM data")) << cap.all();
}

TEST(Hcom, RoundTripsAtEachRate) {
  tultest::TempDir dir;
  const std::string path = dir.file("t.hcom");
  // These are 22050 divided by 1 to 4, so the divisor expected in the file is k + 1.
  const double rates[] = {22050, 11025, 7350, 5512.5};
  for (int k = 0; k < 4; k++) {
    for (size_t n : {0, 1, 2, 5000}) {
      // A slow sine with a little noise: a skewed set of differences, and each of the 256
      // values appears in the longest case.
      std::vector<tul_sample_t> in(n);
      // A fixed seed makes every run encode the same data.
      uint32_t rng = 1;
      for (size_t i = 0; i < n; i++) {
        rng = rng * 1664525u + 1013904223u;
        // The top two bits of rng add -2 to 1, and every 997th sample jumps by 120. Sums outside
        // -128 to 127 are clamped, as at 100 + 120.
        const int v = (int)lround(100 * sin(i * 0.01)) + (int)(rng >> 30) - 2 + (i % 997 == 0 ? 120 : 0);
        // Masking to a byte before the unsigned shift avoids shifting a negative number. The low
        // 24 bits stay zero, so an 8-bit file can return the input exactly.
        in[i] = (tul_sample_t)((uint32_t)(std::max(-128, std::min(127, v)) & 0xFF) << 24);
      }
      tul_signalinfo_t sig{rates[k], 1, 8, 0, nullptr};
      tul_format_t *w = tul_open_write(path.c_str(), &sig, nullptr, "hcom", nullptr, nullptr);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(tul_write(w, in.data(), n), n);
      EXPECT_EQ(tul_close(w), TUL_SUCCESS);

      const std::string bytes = tultest::read_file(path);
      ASSERT_GE(bytes.size(), 128u + 22);
      // The file is padded to whole 128-byte blocks.
      EXPECT_EQ(bytes.size() % 128, 0u);
      EXPECT_EQ(bytes.substr(65, 8), "FSSDSFX!");
      EXPECT_EQ(bytes.substr(128, 4), "HCOM");
      const auto at32 = [&](size_t o) {
        return (uint32_t)(uint8_t)bytes[o] << 24 | (uint8_t)bytes[o + 1] << 16 | (uint8_t)bytes[o + 2] << 8 |
               (uint8_t)bytes[o + 3];
      };
      EXPECT_EQ(at32(128 + 4), n);
      EXPECT_EQ(at32(128 + 16), (uint32_t)(k + 1));
      const uint32_t fork = at32(83);
      // Together these two checks allow less than one block of padding: a fork of 130 bytes ends
      // at 258, so the file must be 384 bytes long.
      EXPECT_LE(128 + fork, bytes.size());
      EXPECT_GT(128 + fork + 128, bytes.size());

      tul_format_t *r = nullptr;
      const std::vector<tul_sample_t> got = read_all(path, &r);
      ASSERT_NE(r, nullptr) << n;
      EXPECT_DOUBLE_EQ(r->signal.rate, rates[k]);
      EXPECT_EQ(r->signal.length, n);
      tul_close(r);
      EXPECT_EQ(got, in);

      if (n == 5000) {
        // A Huffman code is within one bit per sample of the differences' entropy.
        std::vector<double> freq(256);
        // Differences wrap modulo 256, as a byte does. Counting starts at 1 because the first
        // sample is stored as it is, leaving n - 1 codes.
        for (size_t i = 1; i < n; i++) freq[(uint8_t)(((uint32_t)in[i] >> 24) - ((uint32_t)in[i - 1] >> 24))]++;
        double entropy_bits = 0;
        for (double f : freq)
          if (f) entropy_bits -= f * log2(f / (n - 1));
        const uint32_t nodes = (uint8_t)bytes[128 + 20] << 8 | (uint8_t)bytes[128 + 21];
        // Taking away the 22 bytes of fields, four per node and the first sample byte leaves only
        // the codes.
        const double code_bytes = fork - 22.0 - 4 * nodes - 1;
        // The 32 bits in both bounds allow for the codes being stored in whole words.
        EXPECT_LE(code_bytes * 8, entropy_bits + (n - 1) + 32);
        EXPECT_GE(code_bytes * 8 + 32, entropy_bits);
      }
    }
  }
}

TEST(Hcom, CommandLineWritesItsOwnRatesInMono) {
  tultest::TempDir dir;
  const std::string out = dir.file("o.hcom");
  // Neither 44100 Hz nor two channels can be stored, so the output must come down to 22050 Hz
  // mono; half a second is then 11025 samples.
  tultest::RunResult r = tultest::run_tul({"-n", "-r", "44100", "-c", "2", out, "synth", "0.5", "sine", "440"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("can't encode at 44100Hz; using 22050Hz"), std::string::npos) << r.err;
  tul_format_t *f = nullptr;
  const std::vector<tul_sample_t> got = read_all(out, &f);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->signal.rate, 22050);
  EXPECT_EQ(f->signal.channels, 1u);
  EXPECT_EQ(f->signal.length, 11025u);
  tul_close(f);
  // Piped output works too: the file is written at close without seeking.
  r = tultest::run_tul({"-n", "-r", "11025", "-t", "hcom", "-", "synth", "0.1", "sine", "300"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The data fork begins after the 128-byte MacBinary header.
  EXPECT_EQ(r.out.substr(128, 4), "HCOM");
}

TEST(Hcom, BadHeadersFailClearly) {
  tultest::TempDir dir;
  const std::string path = dir.file("b.hcom");
  // A valid first sample and one code word whose checksum is 0, so that a row is refused for the
  // field it alters. The last row keeps only 6 of the 12 dictionary bytes, which is one and a half
  // nodes.
  const std::string one = std::string("\x80", 1) + be32(0);
  struct Case {
    std::string bytes;
    const char *message;
  } cases[] = {
      {hcom_file(2, 0, 1, 1, kUpDown, one, "TEXT"), "Mac header type is not FSSD"},
      {hcom_file(2, 0, 2, 1, kUpDown, one), "HCOM compression type 2 is not supported"},
      {hcom_file(2, 0, 1, 0, kUpDown, one), "HCOM rate divisor 0 is not 1, 2, 3 or 4"},
      {hcom_file(2, 0, 1, 5, kUpDown, one), "HCOM rate divisor 5 is not 1, 2, 3 or 4"},
      {hcom_file(2, 0, 1, 1, {}, one), "HCOM dictionary size 0 is not 1 ... 511"},
      {hcom_file(2, 0, 1, 1, std::vector<Node>(512, Node{-1, 0}), one), "HCOM dictionary size 512 is not 1 ... 511"},
      {hcom_file(2, 0, 1, 1, {{1, 3}, {-1, 1}, {-1, 2}}, one), "HCOM dictionary node 0 points outside the dictionary"},
      {hcom_file(2, 0, 1, 1, {{1, -4}, {-1, 1}}, one), "HCOM dictionary node 0 points outside the dictionary"},
      {hcom_file(100000, 0, 1, 1, {{-1, 1}}, one), "HCOM dictionary has no codes"},
      {hcom_file(2, 0, 1, 1, kUpDown, "").substr(0, 128 + 22 + 6), "HCOM dictionary is cut short"},
  };
  for (const Case &c : cases) {
    // A new capture for each row, so a message from an earlier row can't satisfy this one.
    tultest::MessageCapture cap;
    tultest::write_file(path, c.bytes);
    EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "hcom"), nullptr) << c.message;
    EXPECT_TRUE(cap.said(1, c.message)) << c.message << "\n" << cap.all();
  }
  // Without the type check the data fork's magic still counts.
  tultest::MessageCapture cap;
  std::string bad = hcom_file(2, 0, 1, 1, kUpDown, one);
  // Offset 128 is the start of the data fork; the Mac type before it stays FSSD.
  bad.replace(128, 4, "HCOX");
  tultest::write_file(path, bad);
  EXPECT_EQ(tul_open_read(path.c_str(), nullptr, nullptr, "hcom"), nullptr);
  EXPECT_TRUE(cap.said(1, "Mac data fork is not HCOM")) << cap.all();
}

}  // namespace
