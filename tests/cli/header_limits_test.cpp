// Writers refuse a sample rate or channel count their headers cannot hold: the run fails,
// names the file and the value, and leaves no output behind.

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
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -r " + c.rate + " -c " + c.channels);
    TempDir t;
    const std::string out = t.file(c.name);
    RunResult r = run_tul({"-n", "-r", c.rate, "-c", c.channels, out, "trim", "0", "10s"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, out)) << r.err;
    EXPECT_TRUE(contains(r.err, std::string("header cannot hold ") + c.value)) << r.err;
    EXPECT_FALSE(file_exists(out));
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
