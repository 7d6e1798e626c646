/*
 * Builds on the executable runner to answer common questions in tests: whether an effect or format
 * exists, which effects a run reported, where two byte strings part and what a sound file holds.
 * Existence is judged by the text of the help output, not by exit status.
 */
#include "cli_checks.h"

#include <cstdio>

namespace tultest {

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

bool have_effect(const std::string &name) {
  RunResult r = run_tul({"--help-effect", name});
  return !contains(r.out, "Cannot find an effect");
}

bool have_format(const std::string &name) {
  RunResult r = run_tul({"--help-format", name});
  return !contains(r.out, "Cannot find a format called");
}

std::vector<std::string> chain_names(const std::string &err) {
  std::vector<std::string> names;
  const std::string key = "effects chain: ";
  for (size_t p = err.find(key); p != std::string::npos; p = err.find(key, p + 1)) {
    // Each name ends at the first space; without one, the rest of the text is taken.
    size_t s = p + key.size(), e = err.find(' ', s);
    names.push_back(err.substr(s, e - s));
  }
  return names;
}

std::string chain_line(const char *name, double rate, unsigned channels) {
  char buf[128];
  snprintf(buf, sizeof buf, "effects chain: %-10s %7gHz %2u channels", name, rate, channels);
  return buf;
}

::testing::AssertionResult same_bytes(const std::string &a, const std::string &b) {
  if (a == b) return ::testing::AssertionSuccess();
  // If one string is a prefix of the other, i stops at the shorter length: "ab" and "abc" differ
  // at byte 2.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size()
                                       << ", first difference at byte " << i;
}

Audio read_audio(const std::string &path) {
  Audio a;
  EXPECT_TRUE(read_with_sndfile(path, a)) << path;
  return a;
}

}  // namespace tultest
