// Test helper: a bare stream over a temporary file or a pipe, for tests of the byte layer
// and of the readers built directly on it.
#pragma once

#include "tul_i.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tultest {

// A hand-made stream over a temporary file or a pipe holding `bytes`.
struct Stream {
  tul_format_t ft{};

  static Stream file(const std::string &bytes = {}) {
    Stream s;
    s.ft.file = tmpfile();
    EXPECT_NE(s.ft.file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), s.ft.file);
    rewind(s.ft.file);
    s.ft.seekable = true;
    return s;
  }
  // The bytes must fit in the pipe's buffer (they are written before reading starts).
  static Stream pipe(const std::string &bytes) {
    Stream s;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fds[1]);
    s.ft.file = fdopen(fds[0], "rb");
    s.ft.seekable = false;
    return s;
  }
  Stream() = default;
  Stream(Stream &&o) noexcept : ft(o.ft) { o.ft.file = nullptr, o.ft.pushback = {}; }
  ~Stream() {
    if (ft.file) fclose(ft.file);
    tli_pushback_free(&ft);
  }
  void big_endian() { ft.encoding.reverse_bytes = tli_host_big_endian ? TUL_OPTION_NO : TUL_OPTION_YES; }
  void little_endian() { ft.encoding.reverse_bytes = tli_host_big_endian ? TUL_OPTION_YES : TUL_OPTION_NO; }
  // Everything written so far.
  std::string contents() {
    fflush(ft.file);
    struct stat st;
    fstat(fileno(ft.file), &st);
    std::string out((size_t)st.st_size, '\0');
    ssize_t n = pread(fileno(ft.file), out.data(), out.size(), 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
  }
};

}  // namespace tultest
