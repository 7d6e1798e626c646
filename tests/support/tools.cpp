/*
 * Collects the programs not found into one comma-separated string and turns a non-empty string
 * into a skip, so that a single run names everything still to be installed.
 */
#include "tools.h"

#include "cli.h"

namespace tultest {

namespace {

std::string missing_of(const std::vector<std::string> &names) {
  std::string missing;
  for (const std::string &name : names)
    if (!have_program(name)) missing += (missing.empty() ? "" : ", ") + name;
  return missing;
}

}  // namespace

std::string missing_programs(std::initializer_list<std::string> names) {
  return missing_of(std::vector<std::string>(names));
}

void ProgramsTest::SetUp() {
  const std::string missing = missing_of(programs_);
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
}

}  // namespace tultest
