// Feeds arbitrary bytes to every readable file type: open the bytes as a file of that type,
// read to the end, seek back to the start and read once more. Nothing may crash, hang or
// allocate without bound, whatever the bytes.
#define TUL_MODULE "fuzz"
#include "tul_i.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Far more than any small input can honestly hold; a reader past it is stuck in a loop.
constexpr uint64_t kMaxSamples = uint64_t(1) << 24;

std::string temp_path() {
  const char *dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/tul_fuzz_XXXXXX";
}

void read_all(tul_format_t *ft) {
  static tul_sample_t buf[4096];
  uint64_t total = 0;
  size_t n;
  while (total < kMaxSamples && (n = tul_read(ft, buf, sizeof buf / sizeof *buf)) > 0) total += n;
  if (total >= kMaxSamples) abort();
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
    tul_format_t *ft = tul_open_read(path.c_str(), nullptr, nullptr, h->names[0]);
    if (!ft) continue;
    read_all(ft);
    if (tul_seek(ft, 0, TUL_SEEK_SET) == TUL_SUCCESS) read_all(ft);
    tul_close(ft);
  }
  unlink(path.c_str());
  return 0;
}
