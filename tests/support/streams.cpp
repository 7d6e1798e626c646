/*
 * Runs whole files through the library's stream layer and hands back plain structs, so that a test
 * can compare results after the stream is closed. Reading copies the header fields and comments
 * first, then the samples, and takes ok from the close. Writing records what was negotiated at
 * open, then the accepted count, the clips and the close status. The pipe helper swaps the
 * descriptor under an open FILE and keeps a duplicate of the old one to put back.
 */
#include "streams.h"

#include <unistd.h>

#include <algorithm>

#include "messages.h"

namespace tultest {

ReadBack read_all(const std::string &path, size_t chunk, const char *type) {
  ReadBack r;
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, type);
  if (!ft) return r;
  r.rate = ft->signal.rate;
  r.channels = ft->signal.channels;
  r.precision = ft->signal.precision;
  r.length = ft->signal.length;
  r.encoding = ft->encoding.encoding;
  r.bits_per_sample = ft->encoding.bits_per_sample;
  r.instr = ft->oob.instr;
  std::copy(std::begin(ft->oob.loops), std::end(ft->oob.loops), r.loops);
  for (char **c = ft->oob.comments; c && *c; ++c) r.comments.push_back(*c);
  std::vector<tul_sample_t> buf(chunk);
  size_t n;
  while ((n = tul_read(ft, buf.data(), buf.size())) > 0)
    r.samples.insert(r.samples.end(), buf.begin(), buf.begin() + (long)n);
  r.ok = tul_close(ft) == TUL_SUCCESS;
  return r;
}

std::string open_failure(const std::string &path, const char *type) {
  MessageCapture cap;
  tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, type);
  if (ft) {
    tul_close(ft);
    return "(opened)";
  }
  for (const Message &m : cap)
    if (m.level == 1) return m.text;
  return "(no message)";
}

Written write_all(const std::string &path, const std::vector<tul_sample_t> &samples, const WriteSpec &spec) {
  Written w;
  tul_signalinfo_t signal{spec.rate, spec.channels, 0, spec.length, nullptr};
  tul_encodinginfo_t encoding{};
  tul_init_encodinginfo(&encoding);
  encoding.encoding = spec.encoding;
  encoding.bits_per_sample = spec.bits;
  encoding.reverse_bytes = spec.reverse_bytes;
  tul_format_t *ft = tul_open_write(path.c_str(), &signal, &encoding, spec.type, spec.oob, nullptr);
  if (!ft) return w;
  w.opened = true;
  w.channels = ft->signal.channels;
  w.encoding = ft->encoding.encoding;
  w.bits_per_sample = ft->encoding.bits_per_sample;
  // The last piece may be short: 2500 samples at a chunk of 1000 go as 1000, 1000 and 500. The
  // chunk must not be 0, or i would not advance.
  for (size_t i = 0; i < samples.size(); i += spec.chunk)
    w.accepted += tul_write(ft, samples.data() + i, std::min(spec.chunk, samples.size() - i));
  w.clips = ft->clips;
  w.close_status = tul_close(ft);
  return w;
}

EmptyPipeUnder::EmptyPipeUnder(FILE *file) : file_(file) {
  const int fd = fileno(file);
  int fds[2];
  if (pipe(fds) != 0) return;
  saved_ = dup(fd);
  // With the write end closed, a read sees end of file at once instead of blocking.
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
