// Test helpers: run the built tul executable and read audio back for checking.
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

// Audio read back through libsndfile as an independent oracle.
struct Audio {
  int rate = 0;
  int channels = 0;
  int format = 0;  // libsndfile's format code
  std::vector<int32_t> samples;  // interleaved, full 32-bit scale
};
bool read_with_sndfile(const std::string &path, Audio &audio);
// Writes 16-bit (or `subformat`) WAV with libsndfile, as an independent fixture writer.
bool write_with_sndfile(const std::string &path, const Audio &audio, int format);

}  // namespace tultest
