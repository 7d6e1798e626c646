#include "streams.h"

#include <unistd.h>

namespace tultest {

ReadBack read_all(const std::string &path, size_t chunk, const char *type) {
  ReadBack r;
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, type);
  if (!ft) return r;
  r.rate = ft->signal.rate;
  r.channels = ft->signal.channels;
  r.precision = ft->signal.precision;
  r.length = ft->signal.length;
  for (char **c = ft->oob.comments; c && *c; ++c) r.comments.push_back(*c);
  std::vector<tul_sample_t> buf(chunk);
  size_t n;
  while ((n = tul_read(ft, buf.data(), buf.size())) > 0)
    r.samples.insert(r.samples.end(), buf.begin(), buf.begin() + (long)n);
  r.ok = tul_close(ft) == TUL_SUCCESS;
  return r;
}

EmptyPipeUnder::EmptyPipeUnder(FILE *file) : file_(file) {
  const int fd = fileno(file);
  int fds[2];
  if (pipe(fds) != 0) return;
  saved_ = dup(fd);
  close(fds[1]);
  if (saved_ >= 0) dup2(fds[0], fd);
  close(fds[0]);
}

void EmptyPipeUnder::restore() {
  if (saved_ < 0) return;
  dup2(saved_, fileno(file_));
  close(saved_);
  saved_ = -1;
  clearerr(file_);
}

}  // namespace tultest
