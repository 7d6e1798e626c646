// Test helpers: what the library prints straight to the standard error stream (the reports of
// the analysis effects), caught at the file descriptor while a capture lives; and an effect
// run through the chain engine with that text caught.
#pragma once

#include <string>
#include <vector>

#include "chain.h"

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

struct PrintedRun {
  ChainResult result;
  std::string text;                // what reached standard error
  std::vector<std::string> lines;  // the text split at its line breaks
};

PrintedRun run_effect_printing(const ChainSetup &setup, const std::string &name,
                               const std::vector<std::string> &args = {});

}  // namespace tultest
