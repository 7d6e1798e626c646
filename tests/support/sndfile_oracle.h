// Test helpers: libsndfile as the independent oracle. It reads back what our writers wrote and
// writes the fixtures our readers are checked against, so that no test trusts our own code to
// judge itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tultest {

// Audio as libsndfile gives it: samples interleaved at full 32-bit scale.
struct Audio {
  int rate = 0;
  int channels = 0;
  int format = 0;  // libsndfile's format code
  std::vector<int32_t> samples;
};
bool read_with_sndfile(const std::string &path, Audio &audio);
// Writes `audio` in libsndfile's `format` (container | subformat).
bool write_with_sndfile(const std::string &path, const Audio &audio, int format);
// 16-bit samples, for fixtures made at that size.
bool write_with_sndfile(const std::string &path, const std::vector<int16_t> &samples, int channels,
                        int rate, int format);

// A file decoded by libsndfile to each of the sample types it converts to, from the start
// each time, so that a test can compare with whichever scale it wants.
struct SndfileDecode {
  bool ok = false;  // libsndfile opened the file
  int rate = 0, channels = 0, format = 0;
  std::vector<int16_t> s16;
  std::vector<int32_t> s32;
  std::vector<double> f64;
};
SndfileDecode decode_with_sndfile(const std::string &path);

}  // namespace tultest
