// Feeds arbitrary bytes to every readable file type: open the bytes as a file of that type,
// read to the end, seek back to the start and read once more; where the type can seek, open
// it again, seek to a position taken from the bytes (inside or past the audio) and read from
// there, then seek far past any end. Nothing may crash, hang or allocate without bound,
// whatever the bytes. TUL_FUZZ_TYPES (names separated by commas, e.g. "dsf,dff") keeps a run
// to those file types.
#define TUL_MODULE "fuzz"
#include "tul_i.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Far more than a small input can honestly hold (a FLAC frame of a constant value codes over
// half a million samples in some thirty bytes); a reader past it is stuck in a loop.
uint64_t max_samples(size_t size) { return std::max<uint64_t>(uint64_t(1) << 24, (uint64_t)size << 16); }

// A position from the bytes themselves, so that each input seeks somewhere of its own.
uint64_t seek_target(const uint8_t *data, size_t size, uint64_t length) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  // Half the inputs aim at the announced audio (a little beyond its end included), half at
  // what the bytes could hold, which a damaged header may announce far beyond.
  const uint64_t range = (h >> 63) && length ? length + length / 4 + 2 : (uint64_t)size * 2 + 2;
  return h % range;
}

std::string temp_path() {
  const char *dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/tul_fuzz_XXXXXX";
}

// The file types a run is kept to (none: every type).
bool wanted_type(const char *name) {
  static const std::string types = [] {
    const char *v = getenv("TUL_FUZZ_TYPES");
    return v && *v ? "," + std::string(v) + "," : std::string();
  }();
  return types.empty() || types.find("," + std::string(name) + ",") != std::string::npos;
}

void read_all(tul_format_t *ft, uint64_t limit) {
  static tul_sample_t buf[4096];
  uint64_t total = 0;
  size_t n;
  while (total < limit && (n = tul_read(ft, buf, sizeof buf / sizeof *buf)) > 0) total += n;
  if (total >= limit) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool initialised = [] {
    tul_get_globals()->verbosity = 0;
    tul_format_init();
    return true;
  }();
  (void)initialised;

  std::string path = temp_path();
  const int fd = mkstemp(path.data());
  if (fd < 0) return 0;
  const bool written = write(fd, data, size) == (ssize_t)size;
  close(fd);

  for (const tul_format_tab_t *entry = tul_get_format_fns(); written && entry->fn; ++entry) {
    const tul_format_handler_t *h = entry->fn();
    // Devices and the endless null file are not files.
    if (!(h->startread || h->read) || (h->flags & (TUL_FILE_DEVICE | TUL_FILE_NO_STDIO))) continue;
    if (!wanted_type(h->names[0])) continue;
    tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, h->names[0]);
    if (!ft) continue;
    const uint64_t limit = max_samples(size);
    read_all(ft, limit);
    if (tul_seek(ft, 0, TUL_SEEK_SET) == TUL_SUCCESS) read_all(ft, limit);
    const uint64_t length = ft->signal.length;
    tul_close(ft);
    // Reads stop at the stream's length, which the first stream has reached: seeking within
    // it needs a fresh stream.
    if (!h->seek || !(ft = tul_open_read(path.c_str(), nullptr, nullptr, h->names[0]))) continue;
    if (tul_seek(ft, seek_target(data, size, length), TUL_SEEK_SET) == TUL_SUCCESS) read_all(ft, limit);
    if (tul_seek(ft, UINT64_MAX - 1000, TUL_SEEK_SET) == TUL_SUCCESS) read_all(ft, limit);
    tul_close(ft);
  }
  unlink(path.c_str());
  return 0;
}
