// Test helpers: run the built tul executable or another program, and temporary files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tultest {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the tul executable (or one of its links: "play", "rec", "tuli") with the given
// arguments, no shell involved. `input` is fed to its standard input.
RunResult run_tul(const std::vector<std::string> &args, const std::string &input = {},
                  const std::string &argv0 = "tul", const std::vector<std::string> &env = {});

// Runs any program found on PATH with the given arguments.
RunResult run_program(const std::vector<std::string> &argv, const std::string &input = {});

// A fresh empty directory for one test; removed by the destructor.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);
bool have_program(const std::string &name);

}  // namespace tultest
