// Test helper: what the library prints straight to the standard error stream (reports of the
// analysis effects), caught at the file descriptor while a capture lives.
#pragma once

#include <string>

namespace tultest {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;
  // Everything written to standard error since the capture began.
  std::string text();

 private:
  int saved_ = -1;  // the real standard error
  int file_ = -1;   // where it goes meanwhile
};

}  // namespace tultest
