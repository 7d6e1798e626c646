// Raw sample codecs: G.711 tables, the buffer converters between file encodings and
// tul_sample_t, and the generic reader, writer, start and seek of uncompressed handlers.
#define TUL_MODULE "raw"
#include "tul_i.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// G.711 tables, built at compile time from the standard's coding rules.

namespace {

constexpr std::array<int16_t, 256> make_ulaw_decode() {
  std::array<int16_t, 256> t{};
  for (unsigned code = 0; code < 256; ++code) {
    unsigned u = ~code & 0xFF;
    int exponent = (u >> 4) & 7, mantissa = u & 0xF;
    int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    t[code] = (int16_t)((u & 0x80) ? -magnitude : magnitude);
  }
  return t;
}

constexpr std::array<int16_t, 256> make_alaw_decode() {
  std::array<int16_t, 256> t{};
  for (unsigned code = 0; code < 256; ++code) {
    unsigned a = code ^ 0x55;
    int segment = (a >> 4) & 7;
    int magnitude = (a & 0xF) << 4;
    if (segment == 0) magnitude += 8;
    else magnitude = (magnitude + 0x108) << (segment - 1);
    t[code] = (int16_t)((a & 0x80) ? magnitude : -magnitude);
  }
  return t;
}

// Index of the first end point not below `value`, or `n` when it is beyond them all.
constexpr int find_segment(int value, const int *ends, int n) {
  for (int i = 0; i < n; ++i)
    if (value <= ends[i]) return i;
  return n;
}

constexpr std::array<uint8_t, 16384> make_ulaw_encode() {
  constexpr int ends[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  std::array<uint8_t, 16384> t{};
  for (int i = 0; i < 16384; ++i) {
    int value = i - 8192, mask = 0xFF;
    if (value < 0) value = -value, mask = 0x7F;
    int magnitude = std::min(value, 8159) + 33;
    int segment = find_segment(magnitude, ends, 8);
    // Magnitudes beyond the last end point (full scale) take the extreme code.
    int code = segment >= 8 ? 0x7F : (segment << 4) | ((magnitude >> (segment + 1)) & 0xF);
    t[i] = (uint8_t)(code ^ mask);
  }
  return t;
}

constexpr std::array<uint8_t, 8192> make_alaw_encode() {
  constexpr int ends[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  std::array<uint8_t, 8192> t{};
  for (int i = 0; i < 8192; ++i) {
    int value = i - 4096, mask = 0xD5;
    if (value < 0) value = -value - 1, mask = 0x55;
    int segment = find_segment(value, ends, 8);
    int code;
    if (segment >= 8) code = 0x7F;
    else if (segment < 2) code = (segment << 4) | ((value >> 1) & 0xF);
    else code = (segment << 4) | ((value >> segment) & 0xF);
    t[i] = (uint8_t)(code ^ mask);
  }
  return t;
}

}  // namespace

constinit const std::array<int16_t, 256> tli_ulaw2linear16 = make_ulaw_decode();
constinit const std::array<int16_t, 256> tli_alaw2linear16 = make_alaw_decode();
constinit const std::array<uint8_t, 16384> tli_14linear2ulaw = make_ulaw_encode();
constinit const std::array<uint8_t, 8192> tli_13linear2alaw = make_alaw_encode();

// ---------------------------------------------------------------------------
// Buffer converters

namespace {

// File values go through the stream's buffer routine for their item size, which applies the
// byte, bit and nibble order.
template <tli_raw_t E, typename F> size_t read_values(tul_format_t *ft, F *v, size_t n) {
  if constexpr (std::is_same_v<F, uint8_t>) return tli_read_b_buf(ft, v, n);
  else if constexpr (std::is_same_v<F, uint16_t>) return tli_read_w_buf(ft, v, n);
  else if constexpr (E == tli_raw_t::s3 || E == tli_raw_t::u3) return tli_read_3_buf(ft, v, n);
  else if constexpr (std::is_same_v<F, uint32_t>) return tli_read_dw_buf(ft, v, n);
  else if constexpr (std::is_same_v<F, float>) return tli_read_f_buf(ft, v, n);
  else return tli_read_df_buf(ft, v, n);
}

template <tli_raw_t E, typename F> size_t write_values(tul_format_t *ft, const F *v, size_t n) {
  if constexpr (std::is_same_v<F, uint8_t>) return tli_write_b_buf(ft, v, n);
  else if constexpr (std::is_same_v<F, uint16_t>) return tli_write_w_buf(ft, v, n);
  else if constexpr (E == tli_raw_t::s3 || E == tli_raw_t::u3) return tli_write_3_buf(ft, v, n);
  else if constexpr (std::is_same_v<F, uint32_t>) return tli_write_dw_buf(ft, v, n);
  else if constexpr (std::is_same_v<F, float>) return tli_write_f_buf(ft, v, n);
  else return tli_write_df_buf(ft, v, n);
}

constexpr bool is_float(tli_raw_t e) { return e == tli_raw_t::suf || e == tli_raw_t::sudf; }

// Scratch space per call lives on the stack: converting a buffer allocates nothing.
constexpr size_t kScratchBytes = 8192;

}  // namespace

template <tli_raw_t E> size_t tli_read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  using C = tli_raw_codec<E>;
  using F = typename C::file_t;
  if constexpr (E == tli_raw_t::sdw) {
    // Signed 32-bit file values are the samples themselves.
    return tli_read_dw_buf(ft, reinterpret_cast<uint32_t *>(buf), len);
  } else {
    constexpr size_t chunk = kScratchBytes / sizeof(F);
    F scratch[chunk];
    uint64_t clips = 0;
    size_t done = 0;
    while (done < len) {
      const size_t want = std::min(chunk, len - done);
      const size_t got = read_values<E>(ft, scratch, want);
      tul_sample_t *out = buf + done;
      for (size_t i = 0; i < got; ++i) {
        if constexpr (is_float(E)) out[i] = C::read(scratch[i], clips);
        else out[i] = C::read(scratch[i]);
      }
      done += got;
      if (got < want) break;
    }
    ft->clips += clips;
    return done;
  }
}

template <tli_raw_t E>
size_t tli_write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  using C = tli_raw_codec<E>;
  using F = typename C::file_t;
  constexpr size_t chunk = kScratchBytes / sizeof(F);
  F scratch[chunk];
  uint64_t clips = 0;
  size_t done = 0;
  while (done < len) {
    const size_t want = std::min(chunk, len - done);
    const tul_sample_t *in = buf + done;
    for (size_t i = 0; i < want; ++i) scratch[i] = C::write(in[i], clips);
    const size_t put = write_values<E>(ft, scratch, want);
    done += put;
    if (put < want) break;
  }
  ft->clips += clips;
  return done;
}

#define TLI_RAW_INSTANTIATE_(e)                                                         \
  template size_t tli_read_samples<tli_raw_t::e>(tul_format_t *, tul_sample_t *, size_t); \
  template size_t tli_write_samples<tli_raw_t::e>(tul_format_t *, const tul_sample_t *, size_t);
TLI_RAW_KINDS(TLI_RAW_INSTANTIATE_)
#undef TLI_RAW_INSTANTIATE_

// ---------------------------------------------------------------------------
// Generic reader and writer

namespace {

// The converter of each data size and encoding.
constexpr struct {
  unsigned bits;
  tul_encoding_t encoding;
  tli_raw_t kind;
} converters[] = {
    {8, TUL_ENCODING_SIGNED, tli_raw_t::sb},   {8, TUL_ENCODING_UNSIGNED, tli_raw_t::ub},
    {8, TUL_ENCODING_ULAW, tli_raw_t::ulawb},  {8, TUL_ENCODING_ALAW, tli_raw_t::alawb},
    {16, TUL_ENCODING_SIGNED, tli_raw_t::sw},  {16, TUL_ENCODING_UNSIGNED, tli_raw_t::uw},
    {24, TUL_ENCODING_SIGNED, tli_raw_t::s3},  {24, TUL_ENCODING_UNSIGNED, tli_raw_t::u3},
    {32, TUL_ENCODING_SIGNED, tli_raw_t::sdw}, {32, TUL_ENCODING_UNSIGNED, tli_raw_t::udw},
    {32, TUL_ENCODING_FLOAT, tli_raw_t::suf},  {64, TUL_ENCODING_FLOAT, tli_raw_t::sudf},
};

// The converter for the stream's size and encoding; false (recorded in the stream) if none.
bool pick_converter(tul_format_t *ft, tli_raw_t *kind) {
  bool size_ok = false;
  for (const auto &c : converters) {
    if (c.bits != ft->encoding.bits_per_sample) continue;
    size_ok = true;
    if (c.encoding == ft->encoding.encoding) {
      *kind = c.kind;
      return true;
    }
  }
  if (!size_ok) tli_fail_errno(ft, TUL_E_FORMAT, "this handler does not support this data size");
  else tli_fail_errno(ft, TUL_E_FORMAT, "this encoding is not supported for this data size");
  return false;
}

}  // namespace

size_t tli_rawread(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  tli_raw_t kind;
  if (len == 0 || !pick_converter(ft, &kind)) return 0;
  switch (kind) {
#define TLI_RAW_READ_(e) \
  case tli_raw_t::e: return tli_read_samples<tli_raw_t::e>(ft, buf, len);
    TLI_RAW_KINDS(TLI_RAW_READ_)
#undef TLI_RAW_READ_
  }
  return 0;
}

size_t tli_rawwrite(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  tli_raw_t kind;
  if (len == 0 || !pick_converter(ft, &kind)) return 0;
  switch (kind) {
#define TLI_RAW_WRITE_(e) \
  case tli_raw_t::e: return tli_write_samples<tli_raw_t::e>(ft, buf, len);
    TLI_RAW_KINDS(TLI_RAW_WRITE_)
#undef TLI_RAW_WRITE_
  }
  return 0;
}

int tli_rawseek(tul_format_t *ft, uint64_t offset) {
  return tli_offset_seek(ft, ft->data_start, offset);
}

// ---------------------------------------------------------------------------
// Start of headerless files

int tli_rawstart(tul_format_t *ft, bool default_rate, bool default_channels, bool default_length,
                 tul_encoding_t encoding, unsigned size) {
  const char *name = ft->filename ? ft->filename : "";
  if (default_rate && ft->signal.rate == 0) {
    tli_warn("`%s': sample rate not specified; trying 8kHz", name);
    ft->signal.rate = 8000;
  }
  if (default_channels && ft->signal.channels == 0) {
    tli_warn("`%s': # channels not specified; trying mono", name);
    ft->signal.channels = 1;
  }
  if (encoding != TUL_ENCODING_UNKNOWN) {
    if (ft->mode == 'r' && ft->encoding.encoding != TUL_ENCODING_UNKNOWN &&
        ft->encoding.encoding != encoding)
      tli_report("`%s': Format options overriding file-type encoding", name);
    else
      ft->encoding.encoding = encoding;
  }
  if (size != 0) {
    if (ft->mode == 'r' && ft->encoding.bits_per_sample != 0 && ft->encoding.bits_per_sample != size)
      tli_report("`%s': Format options overriding file-type sample-size", name);
    else
      ft->encoding.bits_per_sample = size;
  }
  if (ft->mode == 'r') {
    // A headerless file has no length to ignore: ignoring it means "read to the end".
    if (ft->signal.length == TUL_IGNORE_LENGTH) ft->signal.length = 0;
    else if (ft->signal.length == 0 && default_length && ft->encoding.bits_per_sample) {
      const uint64_t bytes = tli_filelength(ft), bits = ft->encoding.bits_per_sample;
      uint64_t samples = bytes / bits * 8 + bytes % bits * 8 / bits;
      if (ft->signal.channels > 1) samples -= samples % ft->signal.channels;  // whole frames
      ft->signal.length = samples;
    }
  }
  return TUL_SUCCESS;
}
