/*
 * Puts a generated shell script named wget first on PATH, so a lookup of that name finds the
 * script until the destructor restores PATH.
 */
#include "fake_wget.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tultest {

FakeWget::FakeWget(const TempDir &dir, const std::string &data, int status) {
  bindir = dir.file("bin");
  mkdir(bindir.c_str(), 0755);
  args = dir.file("wget-args");
  const std::string datafile = dir.file("wget-data");
  write_file(datafile, data);
  // printf reuses its format for each argument, which gives one line apiece.
  write_file(bindir + "/wget", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args + "'\ncat '" +
                                   datafile + "'\nexit " + std::to_string(status) + "\n");
  chmod((bindir + "/wget").c_str(), 0755);
  const char *p = getenv("PATH");
  old_path = p ? p : "";
  setenv("PATH", (bindir + ":" + old_path).c_str(), 1);
}

FakeWget::~FakeWget() { setenv("PATH", old_path.c_str(), 1); }

}  // namespace tultest
