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
  tul_encoding_t encoding = TUL_ENCODING_UNKNOWN;
  unsigned bits_per_sample = 0;
  tul_instrinfo_t instr{};
  tul_loopinfo_t loops[TUL_MAX_NLOOPS]{};
  std::vector<tul_sample_t> samples;
  std::vector<std::string> comments;
};

// Opens `path` (of `type`, or detected) and reads it to the end `chunk` samples at a time.
ReadBack read_all(const std::string &path, size_t chunk = 8192, const char *type = nullptr);

// The text of the failure with which opening `path` for reading fails; "(opened)" when it
// opens.
std::string open_failure(const std::string &path, const char *type = nullptr);

struct Written {
  bool opened = false;
  unsigned channels = 0;  // as negotiated
  tul_encoding_t encoding = TUL_ENCODING_UNKNOWN;
  unsigned bits_per_sample = 0;
  size_t accepted = 0;
  uint64_t clips = 0;
  int close_status = -99;
};

// What to write, and how: the samples go `chunk` at a time to a stream opened with the rest.
struct WriteSpec {
  unsigned channels = 1;
  double rate = 8000;
  tul_encoding_t encoding = TUL_ENCODING_SIGNED;
  unsigned bits = 16;
  const char *type = nullptr;
  uint64_t length = 0;  // announced at open
  tul_option_t reverse_bytes = TUL_OPTION_DEFAULT;
  const tul_oob_t *oob = nullptr;
  size_t chunk = 1000;
};
Written write_all(const std::string &path, const std::vector<tul_sample_t> &samples, const WriteSpec &spec);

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
