/*
 * Points descriptor 1 at a temporary file while fn runs; flushing stdout before each switch keeps
 * earlier text out and fn's buffered text in.
 */
#include "capture.h"

#include <unistd.h>

#include <cstdio>

namespace tultest {

std::string capture_stdout(const std::function<void()> &fn) {
  fflush(stdout);
  FILE *tmp = tmpfile();
  if (!tmp) return {};
  const int saved = dup(1);
  dup2(fileno(tmp), 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
  fclose(tmp);
  return text;
}

}  // namespace tultest
