// Raw sample codecs against first-principles values (rounding, clipping and clip counts,
// G.711 over every code and every 16-bit value), the generic reader/writer, the headerless
// start routine and the native `tul` format.
#define TUL_MODULE "raw_test"
#include "tul_i.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "messages.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers

class Captured : public ::testing::Test {
 protected:
  // A message of this level with exactly this text.
  bool said(unsigned level, const std::string &text) const {
    // An exact match on level and whole text, so a message with other wording or at another level
    // does not count.
    return messages.count(level, text) != 0;
  }
  // Declared before the capture, so it is constructed first and destroyed last: the globals are
  // still held while the capture is being torn down.
  tultest::SavedGlobals saved;
  tultest::MessageCapture messages;
};

// A format handle over an anonymous temporary file, preloaded with the given bytes and positioned
// at their start. It owns the FILE and closes it in the destructor, so pass it by reference: a
// copy would close the same FILE a second time.
struct Stream {
  tul_format_t ft{};
  // The mode is only recorded in the handle. tmpfile() always opens for both reading and writing,
  // which lets a test write through a 'w' stream, rewind it and read the result back.
  explicit Stream(const std::string &bytes = {}, char mode = 'r') {
    ft.file = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), ft.file);
    rewind(ft.file);
    ft.seekable = true;
    ft.mode = mode;
    // A literal, so the destructor leaves it alone. The start routine puts this name in its
    // messages, and the RawStart tests compare against it.
    ft.filename = (char *)"x.raw";
  }
  ~Stream() {
    fclose(ft.file);
    tli_pushback_free(&ft);
    tul_delete_comments(&ft.oob.comments);
  }
  // Chooses the byte order of the file, not of the host: bytes are reversed only when the two
  // differ. On a little-endian host order(true) sets YES and order(false) sets NO; on a big-endian
  // host it is the other way round.
  void order(bool big) {
    ft.encoding.reverse_bytes = big != tli_host_big_endian ? TUL_OPTION_YES : TUL_OPTION_NO;
  }
  std::string contents() {
    // Without the flush, recent writes could still sit in the stdio buffer, and fstat would report
    // a file that is too short.
    fflush(ft.file);
    struct stat st;
    fstat(fileno(ft.file), &st);
    std::string out((size_t)st.st_size, '\0');
    // pread takes its own offset and leaves the file position where it was, so looking at the
    // contents does not disturb a test that goes on using the stream.
    EXPECT_EQ(pread(fileno(ft.file), out.data(), out.size(), 0), (ssize_t)out.size());
    return out;
  }
};

// Takes ints because values such as 0xFF do not fit a signed char, and a braced list of char would
// refuse them as narrowing.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back((char)b);
  return s;
}

// Repeatable pseudo-random samples.
std::vector<tul_sample_t> random_samples(size_t n) {
  std::vector<tul_sample_t> v(n);
  uint32_t x = 12345;
  // A linear congruential step in unsigned 32-bit arithmetic, where wrapping is well defined. The
  // seed is fixed, so a shorter request is a prefix of a longer one and a failure can be repeated;
  // the first value is 87628868.
  for (auto &s : v) s = (tul_sample_t)(x = x * 1664525u + 1013904223u);
  return v;
}

// An N-bit integer write: round half up of s / 2^(32-N), limited to the top (in 64 bits, so
// nothing can wrap); the most negative sample always fits.
int64_t expect_int(tul_sample_t s, unsigned bits, bool *clipped) {
  const int shift = 32 - (int)bits;
  // The shift rounds towards minus infinity, so adding half a step first gives round half up for
  // negatives too: at 16 bits -0x8000 becomes 0 and -0x8001 becomes -1. At 32 bits the shift is
  // zero and there is no half step to add; the test avoids a shift by -1.
  int64_t q = ((int64_t)s + (shift ? (int64_t)1 << (shift - 1) : 0)) >> shift;
  const int64_t max = ((int64_t)1 << (bits - 1)) - 1;
  *clipped = q > max;
  // Only an upper limit is needed. At 16 bits 0x7FFFFFFF rounds to 32768 and is held at 32767,
  // while the lowest sample gives exactly -32768.
  return std::min(q, max);
}

// G.711 u-law by its decision intervals on 14-bit magnitudes: code (e, m) covers
// [((m + 16) << (e + 1)) - 33, that + 2^(e + 1)); magnitudes above the last interval take the
// extreme code. The sign bit (before inversion) marks negative values.
uint8_t ulaw_oracle(int t14) {
  const bool negative = t14 < 0;
  const int mag = negative ? -t14 : t14;
  // Starts as the extreme code, which stands when no interval matches. The last interval (e = 7, m
  // = 15) ends just below 8159, so magnitudes from 8159 up to 8192 keep this value.
  int code = 0x7F;
  for (int e = 0; e < 8; ++e)
    for (int m = 0; m < 16; ++m) {
      // For e = 0, m = 0 this gives -1 to 1, so of the whole magnitudes only 0 falls in the first
      // interval; the next one starts at 1.
      const int lo = ((m + 16) << (e + 1)) - 33, hi = lo + (1 << (e + 1));
      if (mag >= lo && mag < hi) code = e << 4 | m;
    }
  // All bits are inverted at the end: magnitude 0 has code 0 and comes out as 0xFF, and the
  // largest positive magnitude, 0x7F, comes out as 0x80.
  return (uint8_t)~((negative ? 0x80 : 0) | code);
}

// G.711 A-law by its intervals on 13-bit magnitudes (one's complement for negatives):
// segment 0 covers [0, 32) in steps of 2; segment s >= 1 covers [16 << max(s,1).. ) in steps
// of 2^s; the sign bit marks non-negative values; even bits are inverted.
uint8_t alaw_oracle(int t13) {
  const bool negative = t13 < 0;
  // One's complement folds -1 onto 0 and -4096 onto 4095, so both signs use the same range of 0 to
  // 4095 and there is no separate zero.
  const int mag = negative ? -t13 - 1 : t13;
  int code = -1;
  for (int s = 0; s < 8; ++s)
    for (int m = 0; m < 16; ++m) {
      const int step = s == 0 ? 2 : 1 << s;
      // The segments join without gaps: segment 0 ends at 32, where segment 1 starts (16 << 1),
      // and segment 7 ends at 3968 + 128 = 4096.
      const int lo = s == 0 ? 2 * m : (m + 16) << s;
      if (mag >= lo && mag < lo + step) code = s << 4 | m;
    }
  // Every 13-bit magnitude has an interval, so a code still at -1 means the argument was out of
  // range or the intervals above were altered.
  EXPECT_GE(code, 0) << t13;
  // Value 0 gives 0x80 ^ 0x55 = 0xD5, and the positive extreme gives 0xFF ^ 0x55 = 0xAA.
  return (uint8_t)(((negative ? 0 : 0x80) | code) ^ 0x55);
}

// Undoes the inversion, takes the middle of the code's interval and multiplies by 4 to go from 14
// to 16 bits. Code 0x00 inverts to 0xFF, so e = 7 and m = 15: (63 << 7) - 33 = 8031, giving
// -32124.
int ulaw_decode_oracle(uint8_t code) {
  const int u = ~code & 0xFF, e = (u >> 4) & 7, m = u & 0xF;
  const int mag14 = ((2 * m + 33) << e) - 33;  // the centre of the code's interval
  return (u & 0x80) ? -4 * mag14 : 4 * mag14;
}

// The centre is on the 13-bit scale, hence the factor 8 to reach 16 bits. Code 0xD5 becomes 0x80:
// segment 0, m = 0, centre 1, value 8. The sign bit means positive here, the reverse of the u-law
// routine.
int alaw_decode_oracle(uint8_t code) {
  const int a = code ^ 0x55, s = (a >> 4) & 7, m = a & 0xF;
  const int mag13 = s == 0 ? 2 * m + 1 : (2 * m + 33) << (s - 1);  // interval centre
  return (a & 0x80) ? 8 * mag13 : -8 * mag13;
}

// ---------------------------------------------------------------------------
// Integer conversions

TEST(IntegerWrite, DesignEdgeCases) {
  uint64_t clips = 0;
  using S16 = tli_raw_codec<tli_raw_t::sw>;
  EXPECT_EQ((int16_t)S16::write(0x7FFFFFFF, clips), 32767);  // rounds to full scale: no clip
  EXPECT_EQ(clips, 0u);
  // The largest sample that rounds to 32767 without being limited: adding 0x8000 gives 0x7FFFFFFF,
  // whose top half is 0x7FFF. One more would round to 32768.
  EXPECT_EQ((int16_t)S16::write(0x7FFF7FFF, clips), 32767);
  EXPECT_EQ((int16_t)S16::write(TUL_SAMPLE_MIN, clips), -32768);
  EXPECT_EQ((int16_t)S16::write(0x00008000, clips), 1);   // tie rounds up
  EXPECT_EQ((int16_t)S16::write(-0x00008000, clips), 0);  // ... also for negatives
  EXPECT_EQ((int16_t)S16::write(-0x00008001, clips), -1);
  EXPECT_EQ(clips, 0u);
  // At 32 bits no bits are dropped, so nothing rounds and the extremes survive; the unsigned form
  // only moves the range so that the lowest sample becomes 0.
  EXPECT_EQ(tli_raw_codec<tli_raw_t::sdw>::write(TUL_SAMPLE_MAX, clips), 0x7FFFFFFFu);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::udw>::write(TUL_SAMPLE_MIN, clips), 0u);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::udw>::write(TUL_SAMPLE_MAX, clips), 0xFFFFFFFFu);
  EXPECT_EQ(clips, 0u);
}

// Compares each integer codec with expect_int over random samples plus values chosen around the
// points where rounding or limiting changes the result.
TEST(IntegerWrite, MatchesRoundHalfUpAndClipsOnlyAtTheTop) {
  std::vector<tul_sample_t> samples = random_samples(20000);
  for (int64_t k = -3; k <= 3; ++k)
    for (int bits : {8, 16, 24}) {
      // Ties, their neighbours and the clip thresholds.
      const int64_t step = (int64_t)1 << (32 - bits);
      // In order: zero, the last sample that does not round past the top, the lowest sample, a
      // positive tie at 5.5 steps and a negative tie at -7.5 steps. The sums are made in 64 bits
      // because some neighbours, such as one below the lowest sample, lie outside the sample range
      // and must be dropped.
      for (int64_t base : {(int64_t)0, (int64_t)TUL_SAMPLE_MAX - step / 2, (int64_t)TUL_SAMPLE_MIN,
                           (int64_t)5 * step + step / 2, (int64_t)-7 * step - step / 2})
        if (base + k >= TUL_SAMPLE_MIN && base + k <= TUL_SAMPLE_MAX)
          samples.push_back((tul_sample_t)(base + k));
    }
  samples.push_back(TUL_SAMPLE_MAX);

  auto check = [&](auto codec, unsigned bits, uint32_t flip, uint32_t mask) {
    using C = decltype(codec);
    uint64_t clips = 0, expected_clips = 0;
    for (tul_sample_t s : samples) {
      bool clipped;
      // The mask removes the sign extension from the expected value, and flip inverts the sign bit
      // for unsigned formats: -1 at 8 bits becomes 0xFF, then 0x7F for the unsigned byte.
      const uint32_t want = ((uint32_t)expect_int(s, bits, &clipped) & mask) ^ flip;
      expected_clips += clipped;
      ASSERT_EQ((uint32_t)C::write(s, clips), want) << bits << " bits, sample " << s;
    }
    // The samples that round past the top are clamped to it; being within full scale they
    // are not counted as clips.
    EXPECT_EQ(clips, 0u) << bits;
    // Guards the test itself: if no sample rounded past the top, the zero clip count above would
    // prove nothing.
    EXPECT_GT(expected_clips, 0u);
  };
  check(tli_raw_codec<tli_raw_t::sb>{}, 8, 0, 0xFF);
  check(tli_raw_codec<tli_raw_t::ub>{}, 8, 0x80, 0xFF);
  check(tli_raw_codec<tli_raw_t::sw>{}, 16, 0, 0xFFFF);
  check(tli_raw_codec<tli_raw_t::uw>{}, 16, 0x8000, 0xFFFF);
  check(tli_raw_codec<tli_raw_t::s3>{}, 24, 0, 0xFFFFFF);
  check(tli_raw_codec<tli_raw_t::u3>{}, 24, 0x800000, 0xFFFFFF);
}

// Reading places the value in the high bits and leaves zeros below, after taking the offset out of
// unsigned formats.
TEST(IntegerRead, ValuesOccupyTheTopBits) {
  EXPECT_EQ(tli_raw_codec<tli_raw_t::sb>::read(0x80), TUL_SAMPLE_MIN);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::sb>::read(0x7F), 0x7F000000);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::ub>::read(0x00), TUL_SAMPLE_MIN);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::ub>::read(0x80), 0);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::sw>::read(0xFFFF), -0x10000);
  // The largest 16-bit value does not become TUL_SAMPLE_MAX, because the low 16 bits are not
  // filled in.
  EXPECT_EQ(tli_raw_codec<tli_raw_t::uw>::read(0xFFFF), 0x7FFF0000);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::s3>::read(0xFFFFFF), -0x100);  // no sign extension needed
  EXPECT_EQ(tli_raw_codec<tli_raw_t::s3>::read(0x800000), TUL_SAMPLE_MIN);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::u3>::read(0x000000), TUL_SAMPLE_MIN);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::udw>::read(0xFFFFFFFF), TUL_SAMPLE_MAX);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::sdw>::read(0x80000000), TUL_SAMPLE_MIN);
}

// ---------------------------------------------------------------------------
// Floats

TEST(Float, ReadEdgeCases) {
  using F32 = tli_raw_codec<tli_raw_t::suf>;
  using F64 = tli_raw_codec<tli_raw_t::sudf>;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // Given to the double codec as it is and narrowed to float for the other, so one row can
    // expect different samples and clip counts from the two.
    double v;
    tul_sample_t f32, f64;
    // Exactly 1.0 lies one step above the largest sample, yet counts as full scale and not as a
    // clip; NaN reads as 0 and does count.
    int clip32, clip64;
  } cases[] = {
      {1.0, TUL_SAMPLE_MAX, TUL_SAMPLE_MAX, 0, 0},
      {1.5, TUL_SAMPLE_MAX, TUL_SAMPLE_MAX, 1, 1},
      {-1.0, TUL_SAMPLE_MIN, TUL_SAMPLE_MIN, 0, 0},
      {-1.5, TUL_SAMPLE_MIN, TUL_SAMPLE_MIN, 1, 1},
      {-1.0000000004, TUL_SAMPLE_MIN, TUL_SAMPLE_MIN, 0, 1},  // as a float this is -1.0
      {0.5, 0x40000000, 0x40000000, 0, 0},
      {0.0, 0, 0, 0, 0},
      // 1.5 steps: single floats truncate, doubles round half away from zero.
      {1.5 / 2147483648.0, 1, 2, 0, 0},
      {-1.5 / 2147483648.0, -1, -2, 0, 0},
      {inf, TUL_SAMPLE_MAX, TUL_SAMPLE_MAX, 1, 1},
      {-inf, TUL_SAMPLE_MIN, TUL_SAMPLE_MIN, 1, 1},
      {nan, 0, 0, 1, 1},
  };
  for (const Case &c : cases) {
    uint64_t clips32 = 0, clips64 = 0;
    EXPECT_EQ(F32::read((float)c.v, clips32), c.f32) << c.v;
    EXPECT_EQ(F64::read(c.v, clips64), c.f64) << c.v;
    EXPECT_EQ(clips32, (uint64_t)c.clip32) << c.v;
    EXPECT_EQ(clips64, (uint64_t)c.clip64) << c.v;
  }
  // Just below full scale a double still rounds to the top without a clip.
  uint64_t clips = 0;
  // The range test applies to the rounded value: 2147483647.75 rounds to 2147483648, which is
  // still full scale.
  EXPECT_EQ(F64::read((2147483648.0 - 0.25) / 2147483648.0, clips), TUL_SAMPLE_MAX);
  // -2147483648.25 rounds back to the lowest sample and is no clip, whereas -1.0000000004 in the
  // table above is about -2147483648.86 steps, rounds to one beyond it and is counted.
  EXPECT_EQ(F64::read((-2147483648.0 - 0.25) / 2147483648.0, clips), TUL_SAMPLE_MIN);
  EXPECT_EQ(clips, 0u);
}

// A single float has 24 significant bits, so just below full scale its neighbours are 128 sample
// steps apart. The double has room for all 32 bits and needs no rounding.
TEST(Float, WriteEdgeCases) {
  using F32 = tli_raw_codec<tli_raw_t::suf>;
  using F64 = tli_raw_codec<tli_raw_t::sudf>;
  uint64_t clips = 0;
  // 0x7FFFFFBF is 63 above the multiple 0x7FFFFF80 and goes down to it; the next sample is a tie
  // and goes up to 1.0.
  EXPECT_EQ(F32::write(0x7FFFFFBF, clips), (float)(0x7FFFFF80 / 2147483648.0));
  EXPECT_EQ(clips, 0u);
  EXPECT_EQ(F32::write(0x7FFFFFC0, clips), 1.0f);
  EXPECT_EQ(clips, 0u);  // rounds to full scale: no clip
  EXPECT_EQ(F32::write(TUL_SAMPLE_MIN, clips), -1.0f);
  // The step of 128 holds for small samples too, although a float could represent 64 / 2^31
  // exactly: the writer rounds to 24 bits before it scales.
  EXPECT_EQ(F32::write(64, clips), 128 / 2147483648.0f);  // tie rounds up to the next 128
  EXPECT_EQ(F32::write(63, clips), 0.0f);
  EXPECT_EQ(F64::write(TUL_SAMPLE_MAX, clips), 2147483647.0 / 2147483648.0);
  EXPECT_EQ(F64::write(-3, clips), -3.0 / 2147483648.0);
  EXPECT_EQ(clips, 0u);
  // Doubles are exact: every sample survives a round trip.
  for (tul_sample_t s : random_samples(1000)) ASSERT_EQ(F64::read(F64::write(s, clips), clips), s);
  EXPECT_EQ(clips, 0u);
}

// ---------------------------------------------------------------------------
// G.711

TEST(G711, EveryCodeDecodes) {
  for (int code = 0; code < 256; ++code) {
    ASSERT_EQ(tli_ulaw2linear16[code], ulaw_decode_oracle((uint8_t)code)) << code;
    ASSERT_EQ(tli_alaw2linear16[code], alaw_decode_oracle((uint8_t)code)) << code;
    // The tables hold 16-bit values; the sample codec returns them in the upper half, hence the
    // factor 65536.
    ASSERT_EQ(tli_raw_codec<tli_raw_t::ulawb>::read((uint8_t)code), ulaw_decode_oracle((uint8_t)code) * 65536);
    ASSERT_EQ(tli_raw_codec<tli_raw_t::alawb>::read((uint8_t)code), alaw_decode_oracle((uint8_t)code) * 65536);
  }
  EXPECT_EQ(tli_ulaw2linear16[0x00], -32124);
  EXPECT_EQ(tli_ulaw2linear16[0x80], 32124);
  EXPECT_EQ(tli_raw_codec<tli_raw_t::ulawb>::read(0xFF), 0);
  // A-law has no code for zero; its smallest positive value is 8 on the 16-bit scale.
  EXPECT_EQ(tli_raw_codec<tli_raw_t::alawb>::read(0xD5), 8 << 16);
}

TEST(G711, EveryCodeSurvivesDecodeThenEncode) {
  uint64_t clips = 0;
  for (int code = 0; code < 256; ++code) {
    const tul_sample_t u = tli_raw_codec<tli_raw_t::ulawb>::read((uint8_t)code);
    // Code 0x7F inverts to 0x80: sign set, magnitude 33 - 33 = 0. It therefore decodes to the same
    // sample as 0xFF, and the encoder can return only one of them. A-law's smallest values are 8
    // and -8, so all its codes come back unchanged.
    const int want = code == 0x7F ? 0xFF : code;  // the two zeros of u-law encode as +0
    EXPECT_EQ(tli_raw_codec<tli_raw_t::ulawb>::write(u, clips), want) << code;
    const tul_sample_t a = tli_raw_codec<tli_raw_t::alawb>::read((uint8_t)code);
    EXPECT_EQ(tli_raw_codec<tli_raw_t::alawb>::write(a, clips), code) << code;
  }
  EXPECT_EQ(clips, 0u);
}

// Builds the expected bytes for both laws from the interval oracles, then runs the same samples
// through the buffer converters. Index i in the arrays stands for the value i - 32768.
TEST(G711, EverySixteenBitValueEncodesAsTheStandardSays) {
  std::vector<tul_sample_t> samples;
  std::string want_u, want_a;
  uint64_t want_uclips = 0, want_aclips = 0;
  for (int v = -32768; v <= 32767; ++v) {
    samples.push_back((tul_sample_t)((uint32_t)v << 16));
    // To 14 and 13 bits rounding half up; the top values that would overflow are clamped (no
    // clip: they are within full scale).
    const bool uclip = v >= 32766, aclip = v >= 32764;
    // The limits are where rounding leaves the range: (32766 + 2) / 4 = 8192 exceeds 8191, and
    // (32764 + 4) / 8 = 4096 exceeds 4095. So two values are held at the top for u-law and four
    // for A-law.
    want_uclips += uclip, want_aclips += aclip;
    // Floor is needed because integer division truncates towards zero: for v = -3, (-3 + 2) / 4
    // would give 0 instead of -1.
    want_u.push_back((char)ulaw_oracle(uclip ? 8191 : (int)std::floor((v + 2) / 4.0)));
    want_a.push_back((char)alaw_oracle(aclip ? 4095 : (int)std::floor((v + 4) / 8.0)));
  }
  // Fixed values that check the oracles themselves before they are used to judge the converters.
  EXPECT_EQ((uint8_t)want_u[65535], 0x80);  // full scale positive is the extreme code
  EXPECT_EQ((uint8_t)want_u[0], 0x00);
  EXPECT_EQ((uint8_t)want_a[65535], 0xAA);

  // Through the buffer converters, so the clip counts land in the stream.
  for (bool ulaw : {true, false}) {
    Stream s({}, 'w');
    size_t n = ulaw ? tul_write_ulawb_samples(&s.ft, samples.data(), samples.size())
                    : tul_write_alawb_samples(&s.ft, samples.data(), samples.size());
    ASSERT_EQ(n, samples.size());
    const std::string got = s.contents(), &want = ulaw ? want_u : want_a;
    // The sizes must agree before the loop, which indexes both strings by the length of one.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ((uint8_t)got[i], (uint8_t)want[i]) << (ulaw ? "u-law " : "A-law ") << (int)i - 32768;
    EXPECT_GT(ulaw ? want_uclips : want_aclips, 0u);
    EXPECT_EQ(s.ft.clips, 0u);
  }
}

// ---------------------------------------------------------------------------
// Buffer converters and the generic reader/writer

struct Layout {
  tul_encoding_t encoding;
  unsigned bits;
  tul_sample_t sample;  // written and read back
  std::string little;   // its bytes in a little-endian file
  // Differs from the sample where the format drops low bits, and for A-law, where silence reads
  // back as 8 << 16.
  tul_sample_t back;    // what reading those bytes gives
};

// Unsigned rows are the signed bytes with the top bit of the last byte inverted (0x12 becomes
// 0x92). 0x40000000 is 0.5, that is 0x3F000000 as a float and 0x3FE0000000000000 as a double. The
// long round trip below uses only the encoding and size of each row.
const Layout layouts[] = {
    {TUL_ENCODING_SIGNED, 8, 0x12345678, bytes({0x12}), 0x12000000},
    {TUL_ENCODING_UNSIGNED, 8, 0x12345678, bytes({0x92}), 0x12000000},
    {TUL_ENCODING_ULAW, 8, 0, bytes({0xFF}), 0},
    {TUL_ENCODING_ALAW, 8, 0, bytes({0xD5}), 8 << 16},
    {TUL_ENCODING_SIGNED, 16, 0x12345678, bytes({0x34, 0x12}), 0x12340000},
    {TUL_ENCODING_UNSIGNED, 16, 0x12345678, bytes({0x34, 0x92}), 0x12340000},
    {TUL_ENCODING_SIGNED, 24, 0x123456F0, bytes({0x57, 0x34, 0x12}), 0x12345700},  // rounds up
    {TUL_ENCODING_UNSIGNED, 24, 0x12345678, bytes({0x56, 0x34, 0x92}), 0x12345600},
    {TUL_ENCODING_SIGNED, 32, 0x12345678, bytes({0x78, 0x56, 0x34, 0x12}), 0x12345678},
    {TUL_ENCODING_UNSIGNED, 32, 0x12345678, bytes({0x78, 0x56, 0x34, 0x92}), 0x12345678},
    {TUL_ENCODING_FLOAT, 32, 0x40000000, bytes({0, 0, 0, 0x3F}), 0x40000000},
    {TUL_ENCODING_FLOAT, 64, 0x40000000, bytes({0, 0, 0, 0, 0, 0, 0xE0, 0x3F}), 0x40000000},
};

TEST(RawReadWrite, BytesInBothOrdersAndBack) {
  for (const Layout &l : layouts)
    for (bool big : {false, true}) {
      SCOPED_TRACE(testing::Message() << l.bits << "-bit encoding " << l.encoding << (big ? " BE" : " LE"));
      std::string file = l.little;
      // The string holds a single item, so reversing all of it gives the big-endian form; one-byte
      // rows stay the same.
      if (big) file.assign(l.little.rbegin(), l.little.rend());
      Stream w({}, 'w');
      w.order(big);
      w.ft.encoding.encoding = l.encoding;
      w.ft.encoding.bits_per_sample = l.bits;
      const tul_sample_t in[2] = {l.sample, l.sample};
      ASSERT_EQ(tli_rawwrite(&w.ft, in, 2), 2u);
      EXPECT_EQ(w.contents(), file + file);
      EXPECT_EQ(in[0], l.sample);  // the caller's buffer is untouched

      // The tail is one byte short of an item, and empty for 8-bit formats. Four samples are
      // requested and only the two whole items may be counted.
      Stream r(file + file + file.substr(1));  // and a partial item at the end
      r.ft.encoding = w.ft.encoding;
      tul_sample_t out[4] = {};
      EXPECT_EQ(tli_rawread(&r.ft, out, 4), 2u);
      EXPECT_EQ(out[0], l.back);
      EXPECT_EQ(out[1], l.back);
    }
}

// Writes a long random buffer, reads it back, compares some samples with one-at-a-time conversion
// and then bounds the error of the linear formats.
TEST(RawReadWrite, LongBuffersRoundTripInEveryEncoding) {
  const std::vector<tul_sample_t> in = random_samples(30000);
  for (const Layout &l : layouts)
    for (bool big : {false, true}) {
      SCOPED_TRACE(testing::Message() << l.bits << "-bit encoding " << l.encoding << (big ? " BE" : " LE"));
      Stream s({}, 'w');
      s.order(big);
      s.ft.encoding.encoding = l.encoding;
      s.ft.encoding.bits_per_sample = l.bits;
      ASSERT_EQ(tli_rawwrite(&s.ft, in.data(), in.size()), in.size());
      // Taken before reading, because the float readers add their own clips to the same counter.
      const uint64_t clips = s.ft.clips;
      // Also required by C between writing and reading on one stream: it flushes the output and
      // repositions.
      rewind(s.ft.file);
      std::vector<tul_sample_t> out(in.size());
      ASSERT_EQ(tli_rawread(&s.ft, out.data(), out.size()), out.size());
      // Decoding what was encoded equals converting each sample on its own.
      Stream one({}, 'w');
      one.ft.encoding = s.ft.encoding;
      for (size_t i = 0; i < in.size(); i += 997) {
        // Each single item overwrites the previous one at the start of the file. The stride of 997
        // keeps this slow path to 31 samples per layout and order.
        rewind(one.ft.file);
        ASSERT_EQ(tli_rawwrite(&one.ft, &in[i], 1), 1u);
        rewind(one.ft.file);
        tul_sample_t v;
        ASSERT_EQ(tli_rawread(&one.ft, &v, 1), 1u);
        ASSERT_EQ(out[i], v) << i;
      }
      // The G.711 step grows with the magnitude, so no single error bound fits them.
      if (l.encoding != TUL_ENCODING_ULAW && l.encoding != TUL_ENCODING_ALAW) {
        // Within half a step of the original, or a whole step at the top, which is clamped
        // there: a sample within full scale that rounds to it is no clip.
        const int shift = l.encoding == TUL_ENCODING_FLOAT ? (l.bits == 32 ? 7 : 0) : 32 - (int)l.bits;
        // For 16 bits the step is 65536 and for single floats 128. With a shift of 0 it is 1, so
        // half a step is 0 and the 32-bit and double formats must return each sample exactly.
        const int64_t step = (int64_t)1 << shift;
        uint64_t top = 0;
        for (size_t i = 0; i < in.size(); ++i) {
          // Widened first, since the difference of two 32-bit samples can overflow 32 bits.
          const int64_t diff = std::llabs((int64_t)out[i] - in[i]);
          // Samples above this point would round past the top and are held there, so they may be
          // off by almost a full step.
          const bool near_top = in[i] > TUL_SAMPLE_MAX - step / 2;
          top += near_top && shift;
          ASSERT_LE(diff, near_top ? step : step / 2) << i;
        }
        EXPECT_EQ(clips, 0u) << top << " near the top";
      }
    }
}

// The buffer converters work in vector blocks, chunks and tails, and move 24-bit values
// in pairs: at every length each value must come out as the per-sample codec gives it, its
// bytes in the file's order, with the same clip count; and so must reading arbitrary bytes.
template <tli_raw_t E> void check_buffers_match_codec(tul_encoding_t encoding, unsigned bits) {
  using C = tli_raw_codec<E>;
  using F = typename C::file_t;
  // Taken from the bit count and not from sizeof(F), because a 24-bit item occupies three bytes in
  // the file. The caller must pass the encoding and bit count that belong to codec E.
  const size_t size = bits / 8;
  // Ties, clip thresholds and their neighbours for every data size, then random samples.
  std::vector<tul_sample_t> samples;
  // Shifts 24, 16 and 8 are the bits dropped for 8, 16 and 24-bit output, 18 and 19 those for the
  // 14-bit and 13-bit G.711 inputs, and 7 the step of single floats. Each base is a rounding
  // point, and none is close enough to the limits for k to overflow a sample.
  for (int shift : {7, 8, 16, 18, 19, 24})
    for (int64_t base : {(int64_t)TUL_SAMPLE_MAX - (1 << (shift - 1)),
                         (int64_t)5 << shift | 1 << (shift - 1), -((int64_t)7 << shift) - (1 << (shift - 1))})
      for (int k = -1; k <= 1; ++k) samples.push_back((tul_sample_t)(base + k));
  for (tul_sample_t s : {TUL_SAMPLE_MAX, TUL_SAMPLE_MIN, TUL_SAMPLE_MIN + 1, 0, -1})
    samples.push_back(s);
  for (tul_sample_t s : random_samples(9000)) samples.push_back(s);

  // Bytes that decode to every case of the float readers, then random bytes.
  std::string file;
  auto put = [&](auto v) {
    static_assert(sizeof v == sizeof(F));
    // Copied as it lies in memory; the loop further down rewrites every item in both file orders.
    file.append(reinterpret_cast<const char *>(&v), sizeof v);  // host order for now
  };
  if constexpr (std::is_floating_point_v<F>)
    for (double v : {1.0, -1.0, 1.5, -1.5, 0.5, 0.0, -0.0, 1e-40, -1e-300, 1e300, HUGE_VAL,
                      -HUGE_VAL, std::nan(""), 2147483647.75 / 2147483648.0,
                      -2147483648.25 / 2147483648.0, 2.5 / 2147483648.0, -2.5 / 2147483648.0})
      put((F)v);
  // Each byte comes from the top of the generator's state, as the low bits of such a generator
  // repeat after short periods.
  uint32_t x = 777;
  while (file.size() < samples.size() * size)
    file.push_back((char)((x = x * 1664525u + 1013904223u) >> 24));
  file.resize(samples.size() * size);

  // The value of `size` bytes, most significant first when big.
  auto value_at = [&](const std::string &f, size_t i, bool big) {
    // Built with shifts, so the result does not depend on the host: bytes 12 34 hex give 0x1234
    // when big and 0x3412 when not. The cast to uint8_t stops a negative char from setting the
    // higher bits.
    uint64_t v = 0;
    for (size_t b = 0; b < size; ++b)
      v |= (uint64_t)(uint8_t)f[i * size + b] << 8 * (big ? size - 1 - b : b);
    return v;
  };
  // Turns an item's bits into what the codec takes. Wide types are copied bit for bit so that
  // floats keep their pattern; the 4-byte case goes through a uint32_t so the right half of v is
  // used on either host.
  auto as_file_t = [](uint64_t v) {
    F f;
    if constexpr (sizeof(F) == 8) memcpy(&f, &v, 8);
    else if constexpr (sizeof(F) == 4) {
      const uint32_t w = (uint32_t)v;
      memcpy(&f, &w, 4);
    } else f = (F)v;
    return f;
  };
  // The inverse of as_file_t, used to break a codec result into file bytes.
  auto bits_of = [](F f) -> uint64_t {
    if constexpr (sizeof(F) == 8) return std::bit_cast<uint64_t>(f);
    else if constexpr (std::is_same_v<F, float>) return std::bit_cast<uint32_t>(f);
    else return (uint64_t)f;
  };
  // In host order above; in each file order from here on.
  std::string little = file, bigfile = file;
  for (size_t i = 0; i < samples.size(); ++i)
    for (size_t b = 0; b < size; ++b) {
      // Both files carry the same values, so the two byte orders must decode to identical samples.
      const uint64_t v = value_at(file, i, tli_host_big_endian);
      little[i * size + b] = (char)(v >> 8 * b);
      bigfile[i * size + b] = (char)(v >> 8 * (size - 1 - b));
    }

  // Each length starts again at the first sample, so the chosen edge values come first. Lengths
  // such as 17, 4097 and 8193 are one over a power of two and leave a remainder after full blocks.
  for (bool big : {false, true})
    for (size_t len : {size_t{1}, size_t{2}, size_t{3}, size_t{15}, size_t{16}, size_t{17},
                       size_t{33}, size_t{1024}, size_t{2719}, size_t{2721}, size_t{4097},
                       size_t{8193}, samples.size()}) {
      SCOPED_TRACE(testing::Message() << bits << "-bit encoding " << encoding
                                      << (big ? " BE" : " LE") << ", " << len << " samples");
      Stream w({}, 'w');
      w.order(big);
      w.ft.encoding.encoding = encoding;
      w.ft.encoding.bits_per_sample = bits;
      ASSERT_EQ(tli_rawwrite(&w.ft, samples.data(), len), len);
      std::string want;
      uint64_t want_clips = 0;
      for (size_t i = 0; i < len; ++i) {
        // The per-sample codec is the reference for both the bytes and the clip count, over
        // exactly the samples that were written.
        const uint64_t v = bits_of(C::write(samples[i], want_clips));
        for (size_t b = 0; b < size; ++b) want.push_back((char)(v >> 8 * (big ? size - 1 - b : b)));
      }
      const std::string got = w.contents();
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ((uint8_t)got[i], (uint8_t)want[i]) << "byte " << i << ", sample "
                                                      << samples[i / size];
      EXPECT_EQ(w.ft.clips, want_clips);

      const std::string &bytes_in = big ? bigfile : little;
      Stream r(bytes_in.substr(0, len * size));
      r.ft.encoding = w.ft.encoding;
      std::vector<tul_sample_t> out(len + 1);
      // Asks for one more than the file holds, so the count also shows that reading stops at the
      // end of the data.
      ASSERT_EQ(tli_rawread(&r.ft, out.data(), len + 1), len);
      uint64_t read_clips = 0;
      for (size_t i = 0; i < len; ++i) {
        const F v = as_file_t(value_at(bytes_in, i, big));
        tul_sample_t s;
        // Only the float readers take a clip counter. For the other formats read_clips stays 0,
        // which the stream's counter must match.
        if constexpr (std::is_floating_point_v<F>) s = C::read(v, read_clips);
        else s = C::read(v);
        ASSERT_EQ(out[i], s) << "sample " << i;
      }
      EXPECT_EQ(r.ft.clips, read_clips);
    }
}

// The type, encoding and size in each call must describe the same format. These are the twelve
// combinations listed in layouts, so a new format belongs in both places.
TEST(RawReadWrite, BuffersMatchTheCodecAtEveryLengthAndOrder) {
  check_buffers_match_codec<tli_raw_t::sb>(TUL_ENCODING_SIGNED, 8);
  check_buffers_match_codec<tli_raw_t::ub>(TUL_ENCODING_UNSIGNED, 8);
  check_buffers_match_codec<tli_raw_t::ulawb>(TUL_ENCODING_ULAW, 8);
  check_buffers_match_codec<tli_raw_t::alawb>(TUL_ENCODING_ALAW, 8);
  check_buffers_match_codec<tli_raw_t::sw>(TUL_ENCODING_SIGNED, 16);
  check_buffers_match_codec<tli_raw_t::uw>(TUL_ENCODING_UNSIGNED, 16);
  check_buffers_match_codec<tli_raw_t::s3>(TUL_ENCODING_SIGNED, 24);
  check_buffers_match_codec<tli_raw_t::u3>(TUL_ENCODING_UNSIGNED, 24);
  check_buffers_match_codec<tli_raw_t::sdw>(TUL_ENCODING_SIGNED, 32);
  check_buffers_match_codec<tli_raw_t::udw>(TUL_ENCODING_UNSIGNED, 32);
  check_buffers_match_codec<tli_raw_t::suf>(TUL_ENCODING_FLOAT, 32);
  check_buffers_match_codec<tli_raw_t::sudf>(TUL_ENCODING_FLOAT, 64);
}

// Failures return 0 and leave the reason in the handle. Two cases are told apart: a size that is
// not handled at all (12 bits), and a known size that the encoding does not allow, such as a
// 16-bit float or a 64-bit integer.
TEST(RawReadWrite, UnsupportedSizeOrEncodingIsRecorded) {
  Stream s(bytes({1, 2, 3, 4}));
  tul_sample_t buf[2];
  s.ft.encoding.encoding = TUL_ENCODING_SIGNED;
  s.ft.encoding.bits_per_sample = 12;
  EXPECT_EQ(tli_rawread(&s.ft, buf, 2), 0u);
  EXPECT_EQ(s.ft.error_code, TUL_E_FORMAT);
  EXPECT_STREQ(s.ft.error_text, "this handler does not support this data size");
  s.ft.encoding.encoding = TUL_ENCODING_FLOAT;
  s.ft.encoding.bits_per_sample = 16;
  EXPECT_EQ(tli_rawwrite(&s.ft, buf, 2), 0u);
  EXPECT_STREQ(s.ft.error_text, "this encoding is not supported for this data size");
  s.ft.encoding.encoding = TUL_ENCODING_SIGNED;
  s.ft.encoding.bits_per_sample = 64;
  EXPECT_EQ(tli_rawread(&s.ft, buf, 2), 0u);
  EXPECT_STREQ(s.ft.error_text, "this encoding is not supported for this data size");
  // Cleared so that the last check can tell no error from one left by the earlier calls. Seven
  // bits would be refused if the request were not empty.
  s.ft.error_code = 0;
  s.ft.encoding.bits_per_sample = 7;
  EXPECT_EQ(tli_rawread(&s.ft, buf, 0), 0u);  // nothing asked: nothing checked
  EXPECT_EQ(s.ft.error_code, 0);
}

TEST(RawReadWrite, BitReversedBytesForLaAndLu) {
  Stream s({}, 'w');
  s.ft.encoding.encoding = TUL_ENCODING_ULAW;
  s.ft.encoding.bits_per_sample = 8;
  s.ft.encoding.reverse_bits = TUL_OPTION_YES;
  const tul_sample_t in[1] = {TUL_SAMPLE_MAX};
  ASSERT_EQ(tli_rawwrite(&s.ft, in, 1), 1u);
  EXPECT_EQ(s.contents(), bytes({0x01}));  // code 0x80, bit-reversed
}

// ---------------------------------------------------------------------------
// Headerless start

using RawStart = Captured;

// The length counts samples over all channels and is cut to whole frames. The first stream holds
// 10 / 2 = 5 mono samples and keeps all of them.
TEST_F(RawStart, DefaultsWarnAndLengthIsWholeFrames) {
  Stream s(std::string(10, '\0'));
  ASSERT_EQ(tli_rawstart(&s.ft, true, true, true, TUL_ENCODING_SIGNED, 16), TUL_SUCCESS);
  EXPECT_TRUE(said(2, "`x.raw': sample rate not specified; trying 8kHz"));
  EXPECT_TRUE(said(2, "`x.raw': # channels not specified; trying mono"));
  EXPECT_EQ(messages[0].module, "raw");
  EXPECT_EQ(s.ft.signal.rate, 8000);
  EXPECT_EQ(s.ft.signal.channels, 1u);
  EXPECT_EQ(s.ft.signal.length, 5u);

  Stream t(std::string(10, '\0'));
  t.ft.signal.channels = 2;
  t.ft.signal.rate = 44100;
  messages.clear();
  ASSERT_EQ(tli_rawstart(&t.ft, true, true, true, TUL_ENCODING_SIGNED, 16), TUL_SUCCESS);
  // With rate and channels already set, nothing is assumed and so nothing is reported.
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(t.ft.signal.length, 4u);  // 5 samples are 2.5 frames

  Stream u(std::string(10, '\0'));
  u.ft.signal.channels = 3;
  ASSERT_EQ(tli_rawstart(&u.ft, false, false, true, TUL_ENCODING_FLOAT, 32), TUL_SUCCESS);
  EXPECT_EQ(u.ft.signal.length, 0u);  // 2 samples: no whole frame
  // The first flag is false here, so the missing rate is neither filled in nor warned about.
  EXPECT_EQ(u.ft.signal.rate, 0);
}

// When reading, an encoding already set in the handle stays and the override is reported; when
// writing, the values passed to the routine replace it silently.
TEST_F(RawStart, UserEncodingWinsOnReadingOnly) {
  Stream s(std::string(8, '\0'));
  s.ft.signal.rate = 8000;
  s.ft.encoding.encoding = TUL_ENCODING_UNSIGNED;
  s.ft.encoding.bits_per_sample = 8;
  ASSERT_EQ(tli_rawstart(&s.ft, true, true, true, TUL_ENCODING_SIGNED, 16), TUL_SUCCESS);
  EXPECT_TRUE(said(3, "`x.raw': Format options overriding file-type encoding"));
  EXPECT_TRUE(said(3, "`x.raw': Format options overriding file-type sample-size"));
  EXPECT_EQ(s.ft.encoding.encoding, TUL_ENCODING_UNSIGNED);
  EXPECT_EQ(s.ft.encoding.bits_per_sample, 8u);
  // Computed from the encoding in effect: 8 bytes are 8 samples at 8 bits, where the 16-bit
  // default would give 4.
  EXPECT_EQ(s.ft.signal.length, 8u);

  Stream w({}, 'w');
  w.ft.signal.rate = 8000;
  w.ft.signal.channels = 1;
  w.ft.encoding.encoding = TUL_ENCODING_UNSIGNED;
  w.ft.encoding.bits_per_sample = 8;
  messages.clear();
  ASSERT_EQ(tli_rawstart(&w.ft, true, true, true, TUL_ENCODING_SIGNED, 16), TUL_SUCCESS);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(w.ft.encoding.encoding, TUL_ENCODING_SIGNED);
  EXPECT_EQ(w.ft.encoding.bits_per_sample, 16u);
  EXPECT_EQ(w.ft.signal.length, 0u);
}

TEST_F(RawStart, IgnoredLengthMeansUnknown) {
  Stream s(std::string(8, '\0'));
  s.ft.signal.length = TUL_IGNORE_LENGTH;
  ASSERT_EQ(tli_rawstart(&s.ft, true, true, true, TUL_ENCODING_SIGNED, 16), TUL_SUCCESS);
  // Eight bytes at 16 bits would be 4 samples, but the marker suppresses the calculation and is
  // itself replaced by 0.
  EXPECT_EQ(s.ft.signal.length, 0u);
}

// ---------------------------------------------------------------------------
// The native `tul` format

const tul_format_handler_t *tul_handler() {
  const tul_format_handler_t *h = tli_tul_format_fn();
  return h;
}

using TulFormat = Captured;

// Checks the header byte by byte: magic at 0, header size at 4, sample count at 8, rate at 16,
// channels at 24, comment length at 28 and comment text at 32.
TEST_F(TulFormat, HeaderLayoutWithPaddedComment) {
  Stream s({}, 'w');
  s.order(false);
  s.ft.signal.rate = 8000;
  s.ft.signal.channels = 2;
  s.ft.signal.length = 6;
  s.ft.encoding.encoding = TUL_ENCODING_SIGNED;
  s.ft.encoding.bits_per_sample = 32;
  tul_append_comment(&s.ft.oob.comments, "a=b");
  ASSERT_EQ(tul_handler()->startwrite(&s.ft), TUL_SUCCESS);
  const tul_sample_t samples[2] = {1, -1};
  ASSERT_EQ(tli_rawwrite(&s.ft, samples, 2), 2u);
  const std::string c = s.contents();
  // 32 fixed bytes, the comment padded from 3 to 8, then two 4-byte samples.
  ASSERT_EQ(c.size(), 48u);  // samples start at 40
  EXPECT_EQ(c.substr(0, 4), "luT.");  // 0x2E54756C little-endian
  // The size leaves out the magic: 40 - 4 = 36. Without a comment, as in the second stream, it is
  // 32 - 4 = 28.
  EXPECT_EQ(c.substr(4, 4), bytes({36, 0, 0, 0}));
  // Comes from signal.length when writing starts, not from the two samples written afterwards.
  EXPECT_EQ(c.substr(8, 8), bytes({6, 0, 0, 0, 0, 0, 0, 0}));
  double rate;
  memcpy(&rate, c.data() + 16, 8);
  EXPECT_EQ(rate, 8000);
  EXPECT_EQ(c.substr(24, 4), bytes({2, 0, 0, 0}));
  // The length before padding, so a reader can tell the text from the zeros that follow it.
  EXPECT_EQ(c.substr(28, 4), bytes({3, 0, 0, 0}));
  EXPECT_EQ(c.substr(32, 8), std::string("a=b\0\0\0\0\0", 8));
  EXPECT_EQ(c.substr(40), bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

  Stream big({}, 'w');
  big.order(true);
  big.ft.signal.rate = 8000;
  big.ft.signal.channels = 1;
  big.ft.signal.length = TUL_UNKNOWN_LEN;
  ASSERT_EQ(tul_handler()->startwrite(&big.ft), TUL_SUCCESS);
  const std::string b = big.contents();
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(b.substr(0, 4), ".Tul");
  EXPECT_EQ(b.substr(4, 4), bytes({0, 0, 0, 28}));
  EXPECT_EQ(b.substr(8, 8), std::string(8, '\0'));  // unknown length is written as 0
}

// A header as a writer on this host would make it, with fields to damage.
struct TulHeader {
  // The size must fit the other members: 28 bytes for the fields from header_size to comment, plus
  // 8 of text. A test that changes one without the other produces a damaged header.
  uint32_t magic = 0x2E54756C, header_size = 36;
  uint64_t samples = 2;
  double rate = 8000;
  uint32_t channels = 1, comment = 3;
  // The explicit length keeps the zeros, which a plain literal would lose at the first one.
  std::string text = std::string("a=b\0\0\0\0\0", 8);
  std::string data = bytes({1, 0, 0, 0, 2, 0, 0, 0});
  std::string build(bool swap = false) const {
    std::string out;
    // Fields are added one at a time, since copying the struct would include its padding and
    // string objects. For a swapped header each field is reversed on its own, so their order stays
    // the same.
    auto put = [&](const void *p, size_t n) {
      std::string f((const char *)p, n);
      if (swap) f.assign(f.rbegin(), f.rend());
      out += f;
    };
    put(&magic, 4), put(&header_size, 4), put(&samples, 8), put(&rate, 8), put(&channels, 4),
        put(&comment, 4);
    std::string d = data;
    // Samples are reversed four bytes at a time. The comment text is a byte sequence and is the
    // same in either order.
    if (swap)
      for (size_t i = 0; i + 4 <= d.size(); i += 4) std::swap(d[i], d[i + 3]), std::swap(d[i + 1], d[i + 2]);
    return out + text + d;
  }
};

// Leaves the stream at the first sample when it succeeds, so callers can go straight on to
// tli_rawread.
int open_tul(Stream &s) {
  s.ft.mode = 'r';
  s.ft.filename = (char *)"x.tul";
  return tul_handler()->startread(&s.ft);
}

TEST_F(TulFormat, ReadsBothByteOrders) {
  for (bool swap : {false, true}) {
    Stream s(TulHeader().build(swap));
    ASSERT_EQ(open_tul(s), TUL_SUCCESS) << s.ft.error_text;
    // The message must appear for the swapped file and must be absent for the other one.
    EXPECT_EQ(said(3, "file is opposite endian"), swap);
    EXPECT_EQ(s.ft.encoding.reverse_bytes == TUL_OPTION_YES, swap);
    EXPECT_EQ(s.ft.signal.rate, 8000);
    EXPECT_EQ(s.ft.signal.channels, 1u);
    EXPECT_EQ(s.ft.signal.length, 2u);
    EXPECT_EQ(s.ft.data_start, 40u);
    // Fatal on failure, because the next line dereferences the list.
    ASSERT_NE(s.ft.oob.comments, nullptr);
    EXPECT_STREQ(s.ft.oob.comments[0], "a=b");
    tul_sample_t out[3];
    ASSERT_EQ(tli_rawread(&s.ft, out, 3), 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    // Keeps one pass's messages from satisfying the check in the next.
    messages.clear();
  }
  // The user asked for the opposite order of a file that is in host order: toggled back.
  Stream s(TulHeader().build());
  s.ft.encoding.reverse_bytes = TUL_OPTION_YES;
  ASSERT_EQ(open_tul(s), TUL_SUCCESS);
  EXPECT_EQ(s.ft.encoding.reverse_bytes, TUL_OPTION_NO);
}

// Starts from a valid header each time and breaks one rule. Size 38 plus the magic is not a
// multiple of 8; a comment of 9 exceeds the 36 - 28 = 8 bytes available; 900 fits a header of 1020
// but not the 48-byte file. In the wrapping case, 0xFFFFFFF0 + 28 is only 12 in 32 bits and would
// look small enough.
TEST_F(TulFormat, DamagedHeadersAreRejected) {
  struct Case {
    const char *what;
    // The lambdas in the table capture nothing, so they convert to plain function pointers.
    void (*damage)(TulHeader &);
    const char *text;
  } cases[] = {
      {"magic", [](TulHeader &h) { h.magic = 0x12345678; }, "can't find tul file format identifier"},
      {"odd size", [](TulHeader &h) { h.header_size = 38; }, "invalid tul file format header"},
      {"comment beyond header", [](TulHeader &h) { h.comment = 9; }, "invalid tul file format header"},
      {"size wraps", [](TulHeader &h) { h.header_size = 0xFFFFFFFC, h.comment = 0xFFFFFFF0; },
       "invalid tul file format header"},
      {"comment beyond file", [](TulHeader &h) { h.header_size = 1020, h.comment = 900; },
       "invalid tul file format header"},
      {"channels", [](TulHeader &h) { h.channels = 65536; }, "invalid tul file format header"},
      {"zero rate", [](TulHeader &h) { h.rate = 0; }, "invalid tul file format header"},
      {"negative rate", [](TulHeader &h) { h.rate = -8000; }, "invalid tul file format header"},
      {"NaN rate", [](TulHeader &h) { h.rate = std::nan(""); }, "invalid tul file format header"},
      {"infinite rate", [](TulHeader &h) { h.rate = HUGE_VAL; }, "invalid tul file format header"},
  };
  for (const Case &c : cases) {
    TulHeader h;
    c.damage(h);
    Stream s(h.build());
    EXPECT_EQ(open_tul(s), TUL_EOF) << c.what;
    EXPECT_STREQ(s.ft.error_text, c.text) << c.what;
    EXPECT_EQ(s.ft.error_code, TUL_E_HEADER) << c.what;
  }
  // Twenty bytes end in the middle of the rate field, so this is reported as missing data and not
  // as an invalid header.
  Stream truncated(TulHeader().build().substr(0, 20));
  EXPECT_EQ(open_tul(truncated), TUL_EOF);
  EXPECT_STREQ(truncated.ft.error_text, "premature EOF");
}

TEST_F(TulFormat, LongCommentFromAPipeIsReadAsItArrives) {
  // No file size to check against on a pipe: a huge claimed comment ends at end of data.
  TulHeader h;
  h.header_size = 0xFFFFFFFC;
  // The room for text is 0xFFFFFFFC - 28 = 0xFFFFFFE0, and this is just below it, so the header
  // agrees with itself and only the end of the data can stop the read.
  h.comment = 0xFFFFFFF0 - 28;
  h.text = "short";
  h.data.clear();
  const std::string data = h.build();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Written before anyone reads, which works because these few bytes fit in the pipe's buffer; a
  // larger amount would block here.
  ASSERT_EQ(write(fds[1], data.data(), data.size()), (ssize_t)data.size());
  // The reader sees end of data only once the write end is closed; left open, the read would wait
  // for ever.
  close(fds[1]);
  // Built by hand because Stream always uses a temporary file and marks it seekable. Here seekable
  // stays false from the zero initialisation.
  tul_format_t ft{};
  ft.file = fdopen(fds[0], "rb");
  ft.mode = 'r';
  ft.filename = (char *)"-";
  EXPECT_EQ(tul_handler()->startread(&ft), TUL_EOF);
  EXPECT_STREQ(ft.error_text, "premature EOF");
  // Closes the read end as well, since fdopen handed that descriptor to the FILE.
  fclose(ft.file);
}

}  // namespace
