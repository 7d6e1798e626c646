// Headerless types and the native `tul` format through the executable: lossless round trips
// in every size, encoding and byte order, the exact byte transformations of -B/-L/-x/-X/-N,
// the warnings and failures for missing parameters, and `tul` files on pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"

#include <sndfile.h>

using namespace tultest;

namespace {

// Repeatable bytes; `mask` keeps them in a range that survives the conversion unchanged.
std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  for (auto &c : s) c = (char)((seed = seed * 1664525u + 1013904223u) >> 24);
  return s;
}

// Floats whose values are exact in the internal 32-bit sample (k / 2^24 and k / 2^31 in [-1, 1)).
std::string exact_floats(size_t n, bool dbl) {
  std::string out;
  uint32_t seed = 7;
  for (size_t i = 0; i < n; ++i) {
    const int32_t k = (int32_t)(seed = seed * 1664525u + 1013904223u);
    if (dbl) {
      double d = k / 2147483648.0;
      out.append((const char *)&d, 8);
    } else {
      float f = (float)((k >> 7) / 16777216.0);
      out.append((const char *)&f, 4);
    }
  }
  return out;
}

// Reverses every group of `size` bytes.
std::string swapped(const std::string &in, size_t size) {
  std::string out = in;
  for (size_t i = 0; i + size <= out.size(); i += size) std::reverse(out.begin() + i, out.begin() + i + size);
  return out;
}

std::string bit_reversed(const std::string &in) {
  std::string out = in;
  for (auto &c : out) {
    unsigned b = (unsigned char)c, r = 0;
    for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
    c = (char)r;
  }
  return out;
}

std::string nibble_swapped(const std::string &in) {
  std::string out = in;
  for (auto &c : out) c = (char)(((unsigned char)c << 4) | ((unsigned char)c >> 4));
  return out;
}

struct RawType {
  const char *type;
  size_t size;  // bytes per sample
  std::string data;
};

std::vector<RawType> raw_types() {
  std::string ulaw = pattern(400, 3);
  for (auto &c : ulaw)
    if ((unsigned char)c == 0x7F) c = (char)0xFF;  // u-law's negative zero reads back as +0
  return {
      {"s1", 1, pattern(400)},   {"s2", 2, pattern(400)},  {"s3", 3, pattern(402)},
      {"s4", 4, pattern(400)},   {"u1", 1, pattern(400)},  {"u2", 2, pattern(400)},
      {"u3", 3, pattern(402)},   {"u4", 4, pattern(400)},  {"ul", 1, ulaw},
      {"lu", 1, bit_reversed(ulaw)}, {"al", 1, pattern(400, 5)}, {"la", 1, pattern(400, 9)},
      {"f4", 4, exact_floats(100, false)}, {"f8", 8, exact_floats(50, true)},
  };
}

class Raw : public ::testing::Test {
 protected:
  TempDir dir;
  std::string in = dir.file("in.raw"), out = dir.file("out.raw");
  RunResult run(std::vector<std::string> args, const std::string &input = {}) {
    RunResult r = run_tul(args, input);
    return r;
  }
};

TEST_F(Raw, SameTypeRoundTripsAreLosslessInEveryByteOrder) {
  for (const RawType &t : raw_types())
    for (const char *order : {"", "-B", "-L", "-x"}) {
      SCOPED_TRACE(std::string(t.type) + " " + order);
      // Floats must be exact in the order they are read, so store them in that order.
      const bool opposite = std::string(order) == "-B" || std::string(order) == "-x";
      const std::string data = opposite ? swapped(t.data, t.size) : t.data;
      write_file(in, data);
      std::vector<std::string> args = {"-r", "8000", "-c", "1", "-t", t.type};
      if (*order) args.push_back(order);
      args.insert(args.end(), {in, "-t", t.type});
      if (*order) args.push_back(order);
      args.push_back(out);
      RunResult r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_file(out) == data);
    }
}

TEST_F(Raw, GenericRawTypeTakesEncodingFromOptions) {
  struct Case {
    const char *encoding, *bits;
    std::string data;
  } cases[] = {
      {"signed-integer", "8", pattern(64)},      {"signed-integer", "16", pattern(64)},
      {"signed-integer", "24", pattern(63)},     {"signed-integer", "32", pattern(64)},
      {"unsigned-integer", "8", pattern(64)},    {"unsigned-integer", "16", pattern(64)},
      {"unsigned-integer", "24", pattern(63)},   {"unsigned-integer", "32", pattern(64)},
      {"a-law", "8", pattern(64)},               {"floating-point", "32", exact_floats(16, false)},
      {"floating-point", "64", exact_floats(8, true)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.bits);
    write_file(in, c.data);
    RunResult r = run({"-t", "raw", "-r", "8k", "-c", "1", "-e", c.encoding, "-b", c.bits, in, "-t",
                       "raw", "-e", c.encoding, "-b", c.bits, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == c.data);
  }
}

TEST_F(Raw, ByteOrderOptionsGiveExactTransformations) {
  for (const RawType &t : raw_types()) {
    if (t.size == 1) continue;
    SCOPED_TRACE(t.type);
    write_file(in, t.data);
    // Big-endian output from host-order input; and big-endian input to host-order output.
    RunResult r = run({"-r", "8000", "-c", "1", "-t", t.type, in, "-t", t.type, "-B", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == swapped(t.data, t.size));
    write_file(dir.file("be.raw"), swapped(t.data, t.size));
    r = run({"-r", "8000", "-c", "1", "-t", t.type, "-B", dir.file("be.raw"), "-t", t.type, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == t.data);
    // Opposite of the default order, which for headerless files is the host's.
    r = run({"-r", "8000", "-c", "1", "-t", t.type, in, "-t", t.type, "-x", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == swapped(t.data, t.size));
    r = run({"-r", "8000", "-c", "1", "-t", t.type, in, "-t", t.type, "-L", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == t.data);
  }
}

TEST_F(Raw, BitAndNibbleOptionsGiveExactTransformations) {
  const std::string data = pattern(256);
  write_file(in, data);
  struct Case {
    std::vector<std::string> options;
    std::string expected;
  } cases[] = {
      {{"-X"}, bit_reversed(data)},
      {{"-N"}, nibble_swapped(data)},
      {{"-X", "-N"}, nibble_swapped(bit_reversed(data))},
      {{"-B"}, data},  // byte order never touches single bytes
  };
  for (const char *type : {"s1", "u1"})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(type) + " " + c.options[0]);
      std::vector<std::string> args = {"-r", "8000", "-c", "1", "-t", type, in, "-t", type};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(out);
      RunResult r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_file(out) == c.expected);
      // The same options on the input undo it.
      write_file(dir.file("t.raw"), c.expected);
      args = {"-r", "8000", "-c", "1", "-t", type};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {dir.file("t.raw"), "-t", type, out});
      r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_file(out) == data);
    }
  // -X on a u-law file turns it into the bit-reversed type.
  write_file(in, data);
  RunResult r = run({"-r", "8000", "-c", "1", "-t", "ul", in, "-t", "lu", out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ul_as_lu = read_file(out);
  r = run({"-r", "8000", "-c", "1", "-t", "ul", in, "-t", "ul", "-X", dir.file("x.ul")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.file("x.ul")) == ul_as_lu);
}

TEST_F(Raw, CrossTypeConversionsFollowTheSampleScale) {
  // 16-bit 0x1234 as 8-bit is 0x12; as 24-bit 0x123400; unsigned 16-bit flips the top bit.
  write_file(in, std::string("\x34\x12\x00\x80", 4));
  struct Case {
    const char *type;
    std::string bytes;
  } cases[] = {
      {"s1", std::string("\x12\x80", 2)},
      {"u1", std::string("\x92\x00", 2)},
      {"s3", std::string("\x00\x34\x12\x00\x00\x80", 6)},
      {"u2", std::string("\x34\x92\x00\x00", 4)},
      {"s4", std::string("\x00\x00\x34\x12\x00\x00\x00\x80", 8)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    RunResult r = run({"-D", "-r", "8000", "-c", "1", "-t", "s2", in, "-t", c.type, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == c.bytes);
  }
}

TEST_F(Raw, MissingRateAndChannelsAreDefaultedWithWarnings) {
  const std::string s2 = dir.file("x.s2");
  write_file(s2, pattern(32));
  RunResult r = run({s2, "-t", "s2", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("`" + s2 + "': sample rate not specified; trying 8kHz"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("`" + s2 + "': # channels not specified; trying mono"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(out) == pattern(32));
}

TEST_F(Raw, RawInputWithoutRateFails) {
  const std::string x = dir.file("x.raw");
  write_file(x, pattern(32));
  RunResult r = run({x, dir.file("o.wav")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bad input format for file `" + x + "': sampling rate was not specified"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(file_exists(dir.file("o.wav")));
}

// A sample size that no encoding (or not the one given) has is named as such, not as a
// missing encoding.
TEST_F(Raw, AnInvalidSampleSizeIsNamed) {
  const std::string x = dir.file("x.raw");
  write_file(x, pattern(32));
  struct Case {
    std::vector<std::string> options;
    const char *reason;
  } cases[] = {
      {{"-b", "1000"}, "a sample size of 1000 bits is not valid"},
      {{"-e", "signed", "-b", "1000"}, "a sample size of 1000 bits is not valid for Signed Integer PCM data"},
      {{"-e", "float", "-b", "16"}, "a sample size of 16 bits is not valid for Floating Point PCM data"},
      {{}, "data encoding or sample size was not specified"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-t", "raw", "-r", "8000", "-c", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {x, dir.file("o.wav")});
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("bad input format for file `" + x + "': " + c.reason + "\n"), std::string::npos)
        << r.err;
    if (!c.options.empty()) {
      EXPECT_EQ(r.err.find("was not specified"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Raw, SlnIsLittleEndianSixteenBitMono) {
  write_file(in, pattern(64));
  RunResult r = run({"-r", "8000", "-c", "1", "-t", "s2", "-L", in, dir.file("x.sln")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.file("x.sln")) == pattern(64));
  r = run({dir.file("x.sln"), "-t", "s2", "-B", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(out) == swapped(pattern(64), 2));
}

// ---------------------------------------------------------------------------
// The native format

class Native : public Raw {};

TEST_F(Native, HeaderAndRoundTrip) {
  write_file(in, pattern(400));  // 200 16-bit samples, 100 stereo frames
  const std::string t = dir.file("x.tul");
  RunResult r = run({"-r", "16000", "-c", "2", "-t", "s2", in, "--comment", "Title=abc", t});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = read_file(t);
  // Little-endian host: magic, header size 28 + 16, 200 samples, rate, 2 channels, comment.
  ASSERT_EQ(file.size(), 48u + 800u);
  EXPECT_EQ(file.substr(0, 4), "luT.");
  EXPECT_EQ(file.substr(4, 4), std::string("\x2C\0\0\0", 4));
  EXPECT_EQ(file.substr(8, 8), std::string("\xC8\0\0\0\0\0\0\0", 8));
  double rate;
  memcpy(&rate, file.data() + 16, 8);
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(file.substr(24, 8), std::string("\2\0\0\0\x09\0\0\0", 8));
  EXPECT_EQ(file.substr(32, 16), std::string("Title=abc\0\0\0\0\0\0\0", 16));

  r = run({"-D", t, "-t", "s2", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(out) == pattern(400));
}

TEST_F(Native, OppositeOrderFileReadsBack) {
  write_file(in, pattern(40));
  const std::string t = dir.file("x.tul");
  RunResult r = run({"-r", "8000", "-c", "1", "-t", "s2", in, "-x", t});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(t).substr(0, 4), ".Tul");
  // Read as is, and with the opposite order asked for: the magic decides either way.
  for (const char *order : {"", "-x"}) {
    std::vector<std::string> args{"-D"};  // the tul file holds 32 bits: no dither back to 16
    if (*order) args.push_back(order);
    args.insert(args.end(), {t, "-t", "s2", out});
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == pattern(40)) << order;
  }
}

TEST_F(Native, DetectedOnAPipeWithNothingLost) {
  write_file(in, pattern(600));
  RunResult r = run({"-r", "8000", "-c", "2", "-t", "s2", in, "-t", "tul", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stream = r.out;
  ASSERT_GE(stream.size(), 8u);
  uint32_t header_size;
  memcpy(&header_size, stream.data() + 4, 4);
  ASSERT_EQ(stream.size(), 4u + header_size + 300u * 4);
  // Written to a pipe, the header keeps the length announced at open: the input's 300.
  EXPECT_EQ(stream.substr(8, 8), std::string("\x2C\x01\0\0\0\0\0\0", 8));

  r = run({"-D", "-", "-t", "s2", out}, stream);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(out) == pattern(600));

  // Detected from the content of a file without a telling name, too.
  write_file(dir.file("noext"), stream);
  r = run({"-D", dir.file("noext"), "-t", "s2", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(out) == pattern(600));
}

TEST_F(Native, HeaderedInputOnAPipeIsDetectedWithoutLosingBytes) {
  // The bytes detection read from the pipe are pushed back for the handler to read again.
  Audio audio;
  audio.rate = 8000;
  audio.channels = 1;
  for (int i = 0; i < 500; ++i) audio.samples.push_back((int32_t)((uint32_t)(i * 131 - 30000) << 16));
  const std::string wav = dir.file("x.wav");
  ASSERT_TRUE(write_with_sndfile(wav, audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  RunResult r = run({"-", "-t", "s2", out}, read_file(wav));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (int32_t v : audio.samples) {
    const int16_t w = (int16_t)(v >> 16);
    expected.append((const char *)&w, 2);
  }
  EXPECT_TRUE(read_file(out) == expected);
}

TEST_F(Native, DamagedHeaderIsReported) {
  std::string bad = "luT." + std::string(28, '\0');  // header size 0: invalid
  const std::string t = dir.file("bad.tul");
  write_file(t, bad);
  RunResult r = run({t, "-t", "s2", out});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid tul file format header"), std::string::npos) << r.err;
}

}  // namespace
