// Test helper: a whole file read back through the library's stream layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// Puts the read end of an empty pipe under a stream's file descriptor, so that every seek
// fails (with ESPIPE, a positive error number) and reads find nothing. restore(), or the
// destructor, puts the file back and clears the stream's end-of-file and error flags.
class EmptyPipeUnder {
 public:
  explicit EmptyPipeUnder(FILE *file);
  ~EmptyPipeUnder() { restore(); }
  EmptyPipeUnder(const EmptyPipeUnder &) = delete;
  EmptyPipeUnder &operator=(const EmptyPipeUnder &) = delete;
  bool ok() const { return saved_ >= 0; }
  void restore();

 private:
  FILE *file_;
  int saved_ = -1;  // the file's own descriptor, while the pipe is under the stream
};

}  // namespace tultest
