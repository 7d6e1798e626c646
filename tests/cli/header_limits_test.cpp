// Writers refuse a sample rate or channel count their headers cannot hold: the run fails,
// names the file and the value, and leaves no output behind. Writers whose type allows only
// some rates or channel counts are given one of those by the format layer instead.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_checks.h"
#include "riff.h"

using namespace tultest;

namespace {

TEST(HeaderLimits, WritersRefuseWhatTheirHeadersCannotHold) {
  struct Case {
    const char *name, *rate, *channels, *value;
  };
  const Case cases[] = {
      {"out.wav", "0.3", "1", "a sample rate of 0.3 Hz"},  // would be stored as rate 0
      {"out.wav", "5e9", "1", "a sample rate of 5000000000 Hz"},  // beyond the 32-bit field
      {"out.wav", "4294967295", "1", "a byte rate of 17179869180"},  // 4-byte samples
      {"out.flac", "2e6", "1", "a sample rate of 2000000 Hz"},  // beyond FLAC's 20-bit field
      {"out.flac", "5e9", "1", "a sample rate of 5000000000 Hz"},  // would wrap
      {"out.flac", "8000", "9", "9 channels"},  // FLAC holds at most eight
      // 16-bit rate fields, which once were clamped (or rounded to rate 0)
      {"out.sndt", "70000", "1", "a sample rate of 70000 Hz (1 to 65535 Hz)"},
      {"out.sndr", "0.3", "1", "a sample rate of 0.3 Hz (1 to 65535 Hz)"},
      {"out.8svx", "0.3", "1", "a sample rate of 0.3 Hz (1 to 65535 Hz)"},
      {"out.8svx", "96000", "1", "a sample rate of 96000 Hz (1 to 65535 Hz)"},
      // the 24-bit rate of an AVR header
      {"out.avr", "16777216", "1", "a sample rate of 16777216 Hz (1 to 16777215 Hz)"},
      // 32-bit fields: rate 0, or a wrapped rate
      {"out.maud", "0.3", "1", "a sample rate of 0.3 Hz (1 to 4294967295 Hz)"},
      {"out.sph", "0.3", "1", "a sample rate of 0.3 Hz"},
      {"out.sph", "5e9", "1", "a sample rate of 5000000000 Hz (1 to 4294967295 Hz)"},
      {"out.au", "0.3", "1", "a sample rate of 0.3 Hz (1 to 4294967295 Hz)"},
      {"out.voc", "5e9", "1", "a sample rate of 5000000000 Hz (1 to 4294967295 Hz)"},
      {"out.dat", "0.3", "1", "a sample rate of 0.3 Hz (1 Hz or more)"},  // truncated to 0
      // whole rates only, or a rate kept as a period
      {"out.smp", "44100.5", "1", "a sample rate of 44100.5 Hz (whole rates of 1 to 4294967295 Hz)"},
      {"out.dvms", "70000", "1", "a bit rate of 70000 Hz (whole rates of 1 to 65535 Hz)"},
      {"out.htk", "5e9", "1", "a sample rate of 5000000000 Hz (sample periods of 1 to 4294967295 x 100 ns)"},
      // library adapters, refused before the library gives a misleading reason
      {"out.wv", "0.3", "1", "a sample rate of 0.3 Hz (1 to 2147483647 Hz)"},
      {"out.wv", "5e9", "1", "a sample rate of 5000000000 Hz (1 to 2147483647 Hz)"},
      {"out.wv", "8000", "5000", "5000 channels (1 to 4096)"},
      {"out.ogg", "0.3", "1", "a sample rate of 0.3 Hz"},
      {"out.ogg", "8000", "256", "256 channels (1 to 255)"},
      {"out.caf", "0.3", "1", "a sample rate of 0.3 Hz (1 to 2147483647 Hz)"},
      {"out.w64", "5e9", "1", "a sample rate of 5000000000 Hz (1 to 2147483647 Hz)"},
      {"out.caf", "8000", "1025", "1025 channels (1 to 1024)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -r " + c.rate + " -c " + c.channels);
    TempDir t;
    const std::string out = t.file(c.name);
    // The input at the output's rate and channels, so that no effect stands in between.
    RunResult r = run_tul({"-r", c.rate, "-c", c.channels, "-n", "-r", c.rate, "-c", c.channels, out,
                           "trim", "0", "10s"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, out)) << r.err;
    EXPECT_TRUE(contains(r.err, std::string("header cannot hold ") + c.value)) << r.err;
    EXPECT_FALSE(file_exists(out));
  }
}

// The largest rate each narrow field holds is written as it is.
TEST(HeaderLimits, TheLargestRatesOfNarrowFieldsAreKept) {
  struct Case {
    const char *name, *rate;
    size_t offset;
    std::string bytes;
  };
  const Case cases[] = {
      {"out.sndr", "65535", 2, le16(65535)},
      {"out.sndt", "65535", 20, le16(65535)},
      {"out.avr", "16777215", 22, be32(16777215)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string out = t.file(c.name);
    RunResult r = run_tul({"-r", c.rate, "-n", "-r", c.rate, "-c", "1", "-b", "8", out, "trim", "0", "4s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out).substr(c.offset, c.bytes.size()), c.bytes);
  }
}

TEST(HeaderLimits, TheLargestRatesAreKept) {
  TempDir t;
  const std::string out = t.file("out.wav");
  RunResult r = run_tul({"-r", "4294967295", "-n", "-r", "4294967295", "-e", "unsigned", "-b", "8", out, "trim", "0", "1s"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = read_file(out);
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(24, 4), le32(4294967295u));  // the sample rate
  EXPECT_EQ(bytes.substr(28, 4), le32(4294967295u));  // the byte rate
}

}  // namespace
