// Test helper: a stand-in for the downloader tul runs for URL inputs.
#pragma once

#include <string>

#include "cli.h"

namespace tultest {

// Puts a stand-in `wget` first on PATH for the lifetime of the object. It records its
// arguments one per line in the file `args`, prints `data` and exits with `status`.
struct FakeWget {
  FakeWget(const TempDir &dir, const std::string &data, int status);
  ~FakeWget();
  FakeWget(const FakeWget &) = delete;
  FakeWget &operator=(const FakeWget &) = delete;
  std::string bindir, args, old_path;
};

}  // namespace tultest
