// Raw sample codecs: G.711 tables, the buffer converters between file encodings and
// tul_sample_t, and the generic reader, writer, start and seek of uncompressed handlers.
#define TUL_MODULE "raw"
#include "tul_i.h"

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
//
// One pass between samples and the file's packed bytes: a chunk of file bytes sits in a stack
// scratch array (converting allocates nothing) and moves with one raw buffer transfer. The
// byte order is a template argument, chosen once per call. Chunks are converted in blocks of
// a fixed length, whose loops the compiler vectorises (at -O2 it only does so for loops of a
// known count), then the shorter rest.

namespace {

constexpr bool is_float(tli_raw_t e) { return e == tli_raw_t::suf || e == tli_raw_t::sudf; }
constexpr bool is_24(tli_raw_t e) { return e == tli_raw_t::s3 || e == tli_raw_t::u3; }
constexpr bool is_g711(tli_raw_t e) { return e == tli_raw_t::ulawb || e == tli_raw_t::alawb; }

template <tli_raw_t E> using file_t = typename tli_raw_codec<E>::file_t;

// Bytes of one value in a file.
template <tli_raw_t E> constexpr size_t item_bytes = is_24(E) ? 3 : sizeof(file_t<E>);

constexpr size_t kScratchBytes = 8192;
constexpr size_t kBlock = 16;

// Values per chunk: whole blocks; the scratch has spare bytes for the wider 24-bit accesses.
template <tli_raw_t E> constexpr size_t kChunk = kScratchBytes / item_bytes<E> / kBlock * kBlock;
template <tli_raw_t E> constexpr size_t kScratchSize = kChunk<E> * item_bytes<E> + 8;

// A value from its bytes in a file of the given byte order, and back. A 24-bit value is
// loaded as a 32-bit word whose fourth byte is dropped.
template <tli_raw_t E, bool Big> file_t<E> load(const uint8_t *p) {
  if constexpr (is_24(E)) {
    uint32_t w;
    memcpy(&w, p, 4);
    if constexpr (Big != tli_host_big_endian) w = tli_swap32(w);
    return Big ? w >> 8 : w & 0xFFFFFF;
  } else {
    file_t<E> v;
    memcpy(&v, p, sizeof v);
    if constexpr (Big != tli_host_big_endian) v = tli_swap_item(v);
    return v;
  }
}

template <tli_raw_t E, bool Big> void store(uint8_t *p, file_t<E> v) {
  if constexpr (Big != tli_host_big_endian) v = tli_swap_item(v);
  memcpy(p, &v, sizeof v);
}

// 24-bit values (top byte clear), two at a time as one 64-bit word holding their six bytes in
// file order; the two bytes past them are overwritten by the next pair (or lie past the bytes
// transferred).
template <bool Big>
void store_24(uint8_t *__restrict out, const uint32_t *__restrict v, size_t n) {
  for (size_t i = 0; i + 2 <= n; i += 2) {
    uint64_t w = Big ? (uint64_t)v[i] << 40 | (uint64_t)v[i + 1] << 16
                     : (uint64_t)v[i] | (uint64_t)v[i + 1] << 24;
    if constexpr (Big != tli_host_big_endian) w = tli_swap64(w);
    memcpy(out + 3 * i, &w, 8);
  }
  if (n % 2) {
    uint32_t w = Big ? v[n - 1] << 8 : v[n - 1];
    if constexpr (Big != tli_host_big_endian) w = tli_swap32(w);
    memcpy(out + 3 * (n - 1), &w, 4);
  }
}

// Signed 24-bit little-endian values, four samples at a time: rounded and clamped as
// tli_round_sample<24> does, then each 64-bit lane joins two values into six bytes and the
// upper lane's six bytes move down beside the lower ones. The 16 bytes stored hold the twelve
// of the four values and four that the next store (or the scratch's spare bytes) overwrites.
// Returns how many samples it converted (a multiple of four; none without SSE2).
[[gnu::always_inline]] inline size_t encode_s3_le(const tul_sample_t *__restrict in,
                                                  uint8_t *__restrict out, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i top = _mm_set1_epi32(TUL_SAMPLE_MAX - 128), half = _mm_set1_epi32(128);
  const __m128i low24 = _mm_set1_epi64x(0xFFFFFF), high24 = _mm_set1_epi64x(0xFFFFFF000000);
  const __m128i lane0 = _mm_set_epi64x(0, -1);
  const __m128i bytes6_11 = _mm_set_epi32(0, -1, (int)0xFFFF0000, 0);
  for (; i + 4 <= n; i += 4) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    const __m128i below = _mm_cmplt_epi32(x, top);
    x = _mm_or_si128(_mm_and_si128(below, x), _mm_andnot_si128(below, top));
    x = _mm_srai_epi32(_mm_add_epi32(x, half), 8);
    const __m128i pairs =
        _mm_or_si128(_mm_and_si128(x, low24), _mm_and_si128(_mm_srli_epi64(x, 8), high24));
    const __m128i packed = _mm_or_si128(_mm_and_si128(pairs, lane0),
                                        _mm_and_si128(_mm_srli_si128(pairs, 2), bytes6_11));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * i), packed);
  }
#endif
  (void)in, (void)out, (void)n;
  return i;
}

// At most kBlock values; inlined with n = kBlock, the loops have a known count. Each value
// goes straight from its bytes to a sample, or back, except where the last step of a write
// cannot be vectorised (packing 24-bit values, G.711 table lookups): there a block of values
// is computed first.
template <tli_raw_t E, bool Big>
inline void decode_run(const uint8_t *__restrict in, tul_sample_t *__restrict out, size_t n,
                       uint32_t &clips) {
  using C = tli_raw_codec<E>;
  for (size_t i = 0; i < n; ++i) {
    if constexpr (is_float(E)) out[i] = C::read(load<E, Big>(in + item_bytes<E> * i), clips);
    else out[i] = C::read(load<E, Big>(in + item_bytes<E> * i));
  }
}

template <tli_raw_t E, bool Big>
inline void encode_run(const tul_sample_t *__restrict in, uint8_t *__restrict out, size_t n,
                       uint32_t &clips) {
  using C = tli_raw_codec<E>;
  if constexpr (is_24(E)) {
    // Little-endian signed values go four at a time where the vector unit can; the rest (and
    // every other 24-bit kind) a value at a time into a block that is then packed.
    const size_t i = E == tli_raw_t::s3 && !Big && !tli_host_big_endian ? encode_s3_le(in, out, n) : 0;
    uint32_t v[kBlock];
    for (size_t k = i; k < n; ++k) v[k - i] = C::write(in[k], clips);
    store_24<Big>(out + 3 * i, v, n - i);
  } else if constexpr (is_g711(E)) {
    int32_t index[kBlock];
    for (size_t i = 0; i < n; ++i) index[i] = C::index(in[i], clips);
    for (size_t i = 0; i < n; ++i) out[i] = C::lookup(index[i]);
  } else {
    for (size_t i = 0; i < n; ++i) store<E, Big>(out + item_bytes<E> * i, C::write(in[i], clips));
  }
}

// Inlined into the chunk loops: the loops vectorise only where the compiler sees the scratch.
template <tli_raw_t E, bool Big>
[[gnu::always_inline]] inline void decode(const uint8_t *__restrict in,
                                          tul_sample_t *__restrict out, size_t n, uint32_t &clips) {
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock)
    decode_run<E, Big>(in + item_bytes<E> * i, out + i, kBlock, clips);
  decode_run<E, Big>(in + item_bytes<E> * i, out + i, n - i, clips);
}

template <tli_raw_t E, bool Big>
[[gnu::always_inline]] inline void encode(const tul_sample_t *__restrict in,
                                          uint8_t *__restrict out, size_t n, uint32_t &clips) {
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock)
    encode_run<E, Big>(in + i, out + item_bytes<E> * i, kBlock, clips);
  encode_run<E, Big>(in + i, out + item_bytes<E> * i, n - i, clips);
}

// The base instruction set has no vector byte swap of 4 or 8 bytes: such items are swapped in
// a pass of their own over the chunk, which leaves the conversion free to vectorise.
template <tli_raw_t E, bool Big>
constexpr bool kSwapApart = Big != tli_host_big_endian && !is_24(E) && sizeof(file_t<E>) >= 4;

template <tli_raw_t E> void swap_in_place(uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    file_t<E> v;
    memcpy(&v, p + sizeof v * i, sizeof v);
    v = tli_swap_item(v);
    memcpy(p + sizeof v * i, &v, sizeof v);
  }
}

template <tli_raw_t E, bool Big>
size_t read_chunks(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  constexpr size_t bytes = item_bytes<E>;
  alignas(16) uint8_t scratch[kScratchSize<E>];
  uint64_t clips = 0;
  size_t done = 0;
  while (done < len) {
    const size_t want = std::min(kChunk<E>, len - done);
    // Single bytes take the stream's bit and nibble order too; a partial last item is dropped.
    const size_t got = bytes == 1 ? tli_read_b_buf(ft, scratch, want)
                                  : tli_readbuf(ft, scratch, want * bytes) / bytes;
    if constexpr (is_24(E)) scratch[3 * got] = 0;  // the last load's fourth byte
    uint32_t chunk_clips = 0;
    if constexpr (kSwapApart<E, Big>) {
      swap_in_place<E>(scratch, got);
      decode<E, tli_host_big_endian>(scratch, buf + done, got, chunk_clips);
    } else {
      decode<E, Big>(scratch, buf + done, got, chunk_clips);
    }
    clips += chunk_clips;
    done += got;
    if (got < want) break;
  }
  ft->clips += clips;
  return done;
}

template <tli_raw_t E, bool Big>
size_t write_chunks(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  constexpr size_t bytes = item_bytes<E>;
  alignas(16) uint8_t scratch[kScratchSize<E>];
  uint64_t clips = 0;
  size_t done = 0;
  while (done < len) {
    const size_t want = std::min(kChunk<E>, len - done);
    uint32_t chunk_clips = 0;
    if constexpr (kSwapApart<E, Big>) {
      encode<E, tli_host_big_endian>(buf + done, scratch, want, chunk_clips);
      swap_in_place<E>(scratch, want);
    } else {
      encode<E, Big>(buf + done, scratch, want, chunk_clips);
    }
    clips += chunk_clips;
    const size_t put = bytes == 1 ? tli_write_b_buf(ft, scratch, want)
                                  : tli_writebuf(ft, scratch, want * bytes) / bytes;
    done += put;
    if (put < want) break;
  }
  ft->clips += clips;
  return done;
}

}  // namespace

template <tli_raw_t E> size_t tli_read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  if constexpr (E == tli_raw_t::sdw) {
    // Signed 32-bit file values are the samples themselves: read in place.
    return tli_read_dw_buf(ft, reinterpret_cast<uint32_t *>(buf), len);
  } else if constexpr (item_bytes<E> == 1) {
    return read_chunks<E, tli_host_big_endian>(ft, buf, len);  // no byte order
  } else {
    return tli_file_big_endian(ft) ? read_chunks<E, true>(ft, buf, len)
                                   : read_chunks<E, false>(ft, buf, len);
  }
}

template <tli_raw_t E>
size_t tli_write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  if constexpr (E == tli_raw_t::sdw) {
    // Written straight from the caller's buffer unless the bytes must be swapped.
    return tli_write_dw_buf(ft, reinterpret_cast<const uint32_t *>(buf), len);
  } else if constexpr (item_bytes<E> == 1) {
    return write_chunks<E, tli_host_big_endian>(ft, buf, len);  // no byte order
  } else {
    return tli_file_big_endian(ft) ? write_chunks<E, true>(ft, buf, len)
                                   : write_chunks<E, false>(ft, buf, len);
  }
}

#define TLI_RAW_INSTANTIATE_(e)                                                         \
  template size_t tli_read_samples<tli_raw_t::e>(tul_format_t *, tul_sample_t *, size_t); \
  template size_t tli_write_samples<tli_raw_t::e>(tul_format_t *, const tul_sample_t *, size_t);
TLI_RAW_KINDS(TLI_RAW_INSTANTIATE_)
#undef TLI_RAW_INSTANTIATE_

// The converters under their public names (declared one by one in tul.h).
#define TLI_RAW_NAMED_(e)                                                                 \
  size_t tul_read_##e##_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {        \
    return tli_read_samples<tli_raw_t::e>(ft, buf, len);                                  \
  }                                                                                       \
  size_t tul_write_##e##_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) { \
    return tli_write_samples<tli_raw_t::e>(ft, buf, len);                                 \
  }
TLI_RAW_KINDS(TLI_RAW_NAMED_)
#undef TLI_RAW_NAMED_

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

size_t tli_rawread_within(tul_format_t *ft, tul_sample_t *buf, size_t len, uint64_t *remaining) {
  if ((uint64_t)len > *remaining) len = (size_t)*remaining;
  const size_t done = tli_rawread(ft, buf, len);
  if (*remaining != UINT64_MAX) *remaining -= done;
  return done;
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
