
/*
 * Points descriptor 2 at a temporary file from construction to destruction, flushing stdio on both
 * sides so that buffered text lands where it belongs; the effect runner takes the text while its
 * capture still lives.
 */
#include "stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tultest {

StderrCapture::StderrCapture() {
  fflush(stderr);
  FILE *f = tmpfile();
  if (!f) return;
  file_ = dup(fileno(f));
  fclose(f);
  saved_ = dup(STDERR_FILENO);
  if (file_ < 0 || saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) {
    if (saved_ >= 0) close(saved_);
    saved_ = -1;
  }
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  if (file_ >= 0) close(file_);
}

std::string StderrCapture::text() {
  fflush(stderr);
  std::string out;
  if (file_ < 0) return out;
  // The duplicated descriptor shares its offset with descriptor 2, so the current offset is the
  // number of bytes written. pread leaves that offset alone, and later output still appends.
  const off_t end = lseek(file_, 0, SEEK_CUR);
  char buf[65536];
  for (off_t pos = 0; pos < end;) {
    const ssize_t n = pread(file_, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
    pos += n;
  }
  return out;
}

PrintedRun run_effect_printing(const ChainSetup &setup, const std::string &name,
                               const std::vector<std::string> &args) {
  PrintedRun r;
  {
    StderrCapture err;
    r.result = run_effect(setup, name, args);
    r.text = err.text();
  }
  std::istringstream in(r.text);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

}  // namespace tultest
