// Test helpers for tests that need outside programs (reference encoders and decoders): such a
// test skips, naming what is missing, on a machine without them. The test command installs
// them (scripts/packages.txt), so a skip there points at a missing package line.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tultest {

// The programs of `names` that are not on PATH, joined by ", "; empty when all are there.
std::string missing_programs(std::initializer_list<std::string> names);

}  // namespace tultest

// Skips the current test (call it in a test body or a SetUp) unless every program is on PATH.
#define TUL_SKIP_WITHOUT_PROGRAMS(...)                                                 \
  do {                                                                                 \
    const std::string tul_missing_ = ::tultest::missing_programs({__VA_ARGS__});       \
    if (!tul_missing_.empty()) GTEST_SKIP() << "not installed: " << tul_missing_;      \
  } while (0)

namespace tultest {

// A fixture for tests built on outside programs: every test of it skips while one is missing.
// Derived fixtures name the programs in their constructor, and a SetUp of their own calls this
// one first and returns when IsSkipped().
class ProgramsTest : public ::testing::Test {
 protected:
  explicit ProgramsTest(std::vector<std::string> programs) : programs_(std::move(programs)) {}
  void SetUp() override;

 private:
  std::vector<std::string> programs_;
};

}  // namespace tultest
