// The raw sample converters (tli_rawread / tli_rawwrite) on one buffer of the default size,
// for every encoding they handle, in both byte orders, through a stream on memory, so that the
// conversion is timed rather than the disk. Items are samples.
#define TUL_MODULE "convert_bench"
#include "tul_i.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr size_t kLen = 8192;  // the default buffer size

struct Case {
  const char *name;
  tul_encoding_t encoding;
  unsigned bits;
};

const Case cases[] = {
    {"s8", TUL_ENCODING_SIGNED, 8},    {"u8", TUL_ENCODING_UNSIGNED, 8},
    {"ulaw", TUL_ENCODING_ULAW, 8},    {"alaw", TUL_ENCODING_ALAW, 8},
    {"s16", TUL_ENCODING_SIGNED, 16},  {"u16", TUL_ENCODING_UNSIGNED, 16},
    {"s24", TUL_ENCODING_SIGNED, 24},  {"u24", TUL_ENCODING_UNSIGNED, 24},
    {"s32", TUL_ENCODING_SIGNED, 32},  {"u32", TUL_ENCODING_UNSIGNED, 32},
    {"f32", TUL_ENCODING_FLOAT, 32},   {"f64", TUL_ENCODING_FLOAT, 64},
};

// Audio-like samples: mostly within half of full scale, with a few at the very top to clip.
std::vector<tul_sample_t> test_samples() {
  std::vector<tul_sample_t> v(kLen);
  uint32_t x = 12345;
  for (size_t i = 0; i < kLen; ++i) {
    x = x * 1664525u + 1013904223u;
    v[i] = i % 1000 == 999 ? TUL_SAMPLE_MAX : (tul_sample_t)x / 2;
  }
  return v;
}

// A stream on memory: reads copy from `data` (in turn), writes append to `data` while `keep`
// is set and are otherwise dropped. Standard I/O hands transfers of a buffer or more straight
// to these, as it does to a file's reads and writes, so a read costs what reading a cached file
// costs (one copy) and a write nothing beyond the conversion.
struct MemoryStream {
  std::vector<char> data;
  size_t pos = 0;
  bool keep = true;
  tul_format_t ft{};

  static ssize_t read_fn(void *cookie, char *buf, size_t size) {
    auto *m = static_cast<MemoryStream *>(cookie);
    size_t done = 0;
    while (done < size && !m->data.empty()) {
      if (m->pos == m->data.size()) m->pos = 0;
      const size_t n = std::min(size - done, m->data.size() - m->pos);
      memcpy(buf + done, m->data.data() + m->pos, n);
      m->pos += n, done += n;
    }
    return (ssize_t)done;
  }
  static ssize_t write_fn(void *cookie, const char *buf, size_t size) {
    auto *m = static_cast<MemoryStream *>(cookie);
    if (m->keep) m->data.insert(m->data.end(), buf, buf + size);
    return (ssize_t)size;
  }

  MemoryStream(const Case &c, bool big) {
    ft.file = fopencookie(this, "r+", cookie_io_functions_t{read_fn, write_fn, nullptr, nullptr});
    ft.filename = (char *)"memory";
    ft.encoding.encoding = c.encoding;
    ft.encoding.bits_per_sample = c.bits;
    ft.encoding.reverse_bytes = big != tli_host_big_endian ? TUL_OPTION_YES : TUL_OPTION_NO;
  }
  ~MemoryStream() {
    if (ft.file) fclose(ft.file);
  }
};

void BM_write(benchmark::State &state, Case c, bool big) {
  const std::vector<tul_sample_t> in = test_samples();
  MemoryStream s(c, big);
  if (!s.ft.file) return state.SkipWithError("fopencookie failed");
  s.ft.mode = 'w';
  s.keep = false;
  for (auto _ : state) {
    if (tli_rawwrite(&s.ft, in.data(), kLen) != kLen) return state.SkipWithError("short write");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)kLen);
}

void BM_read(benchmark::State &state, Case c, bool big) {
  const std::vector<tul_sample_t> in = test_samples();
  MemoryStream s(c, big);
  if (!s.ft.file) return state.SkipWithError("fopencookie failed");
  if (tli_rawwrite(&s.ft, in.data(), kLen) != kLen)
    return state.SkipWithError("could not make the input");
  s.ft.mode = 'r';
  std::vector<tul_sample_t> out(kLen);
  for (auto _ : state) {
    if (tli_rawread(&s.ft, out.data(), kLen) != kLen) return state.SkipWithError("short read");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)kLen);
}

const bool registered = [] {
  for (const Case &c : cases)
    for (bool big : {false, true}) {
      if (c.bits == 8 && big) continue;  // single bytes have no byte order
      const std::string suffix = std::string(c.name) + (c.bits == 8 ? "" : big ? "/be" : "/le");
      benchmark::RegisterBenchmark(("read/" + suffix).c_str(), BM_read, c, big);
      benchmark::RegisterBenchmark(("write/" + suffix).c_str(), BM_write, c, big);
    }
  return true;
}();

}  // namespace
