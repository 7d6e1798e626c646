/*
 * Reads and writes audio files through libsndfile, giving tests samples obtained independently of
 * the library's own format code. Two templates hold the shared steps, and callers pick the sample
 * type by passing the matching libsndfile function. Opening for reading and closing stay with the
 * callers, while write_whole does both itself.
 */
#include "sndfile_oracle.h"

#include <sndfile.h>

#include <cstdio>

namespace tultest {

namespace {

// Every frame libsndfile announces, read through `read_fn` into `v`, which is then cut to what
// it delivered.
template <typename T, typename ReadFn>
void read_whole(SNDFILE *sf, const SF_INFO &info, std::vector<T> &v, ReadFn read_fn) {
  // Rewinding lets decode_with_sndfile read one open handle three times, each pass from frame 0.
  sf_seek(sf, 0, SEEK_SET);
  // Sizes count single values, not frames: 100 stereo frames make 200 values, and a read that
  // delivers 150 trims the vector to 150.
  v.assign((size_t)info.frames * (size_t)info.channels, 0);
  v.resize((size_t)read_fn(sf, v.data(), (sf_count_t)v.size()));
}

template <typename T, typename WriteFn>
bool write_whole(const std::string &path, const std::vector<T> &samples, int channels, int rate,
                 int format, WriteFn write_fn) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!sf) return false;
  const sf_count_t n = write_fn(sf, samples.data(), (sf_count_t)samples.size());
  // sf_close stands first in the condition, so the file is closed even when the write came up
  // short.
  return sf_close(sf) == 0 && n == (sf_count_t)samples.size();
}

}  // namespace

bool read_with_sndfile(const std::string &path, Audio &audio) {
  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  if (!sf) return false;
  audio.rate = info.samplerate;
  audio.channels = info.channels;
  audio.format = info.format;
  read_whole(sf, info, audio.samples, sf_read_int);
  sf_close(sf);
  return true;
}

bool write_with_sndfile(const std::string &path, const Audio &audio, int format) {
  return write_whole(path, audio.samples, audio.channels, audio.rate, format, sf_write_int);
}

bool write_with_sndfile(const std::string &path, const std::vector<int16_t> &samples, int channels,
                        int rate, int format) {
  return write_whole(path, samples, channels, rate, format, sf_write_short);
}

// When the file can't be opened, the result goes back as constructed; ok becomes true only after a
// successful open.
SndfileDecode decode_with_sndfile(const std::string &path) {
  SndfileDecode a;
  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  if (!sf) return a;
  a.ok = true;
  a.rate = info.samplerate;
  a.channels = info.channels;
  a.format = info.format;
  read_whole(sf, info, a.s16, sf_read_short);
  read_whole(sf, info, a.s32, sf_read_int);
  read_whole(sf, info, a.f64, sf_read_double);
  sf_close(sf);
  return a;
}

}  // namespace tultest
