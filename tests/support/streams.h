// Test helper: a whole file read back through the library's stream layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tul.h"

namespace tultest {

struct ReadBack {
  bool ok = false;  // opened, and closed without an error
  double rate = 0;
  unsigned channels = 0, precision = 0;
  uint64_t length = 0;
  std::vector<tul_sample_t> samples;
  std::vector<std::string> comments;
};

// Opens `path` (of `type`, or detected) and reads it to the end `chunk` samples at a time.
ReadBack read_all(const std::string &path, size_t chunk = 8192, const char *type = nullptr);

}  // namespace tultest
