// Helpers shared by the command-line tests: argument lists, texts in what tul printed, its
// effects chain listing, samples as bytes, and byte comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "sndfile_oracle.h"

namespace tultest {

// `a` followed by `b`.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b);

bool contains(const std::string &text, const std::string &part);

// Whether this build of tul has the effect, or the file type (a format handler's name).
bool have_effect(const std::string &name);
bool have_format(const std::string &name);

// The effect names of the "effects chain:" lines of a -V3 run.
std::vector<std::string> chain_names(const std::string &err);

// A line of the chain listing as tul prints it at -V3.
std::string chain_line(const char *name, double rate, unsigned channels);

// Compares two byte strings; on a difference reports sizes and the first differing byte
// instead of dumping binary data.
::testing::AssertionResult same_bytes(const std::string &a, const std::string &b);

// The file read back through libsndfile (a failure to read it fails the test).
Audio read_audio(const std::string &path);

// Samples as the bytes of headerless host-order audio, and back (a partial last sample is
// dropped).
template <typename T>
std::string to_bytes(const std::vector<T> &v) {
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}
template <typename T>
std::vector<T> from_bytes(const std::string &s) {
  std::vector<T> v(s.size() / sizeof(T));
  if (!v.empty()) memcpy(v.data(), s.data(), v.size() * sizeof(T));
  return v;
}

// Samples written to and read from a headerless file.
template <typename T>
void write_samples(const std::string &path, const std::vector<T> &v) {
  write_file(path, to_bytes(v));
}
template <typename T>
std::vector<T> read_samples(const std::string &path) {
  return from_bytes<T>(read_file(path));
}

}  // namespace tultest
