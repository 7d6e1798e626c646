// Byte-level I/O for format handlers, and the raw sample codecs built on it.
//
// Handlers never touch a stream's FILE directly: every byte goes through these routines,
// which apply the stream's byte, bit and nibble order, keep `byte_offset` current, consume
// bytes pushed back in front of the stream (`pushback`) before reading `file`, and record
// failures in the stream (`error_code`, `error_text`) without printing anything.
#pragma once

#include "tul.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Byte and bit order helpers

inline constexpr bool tli_host_big_endian = std::endian::native == std::endian::big;

// Entry i is i with its eight bits reversed.
inline constexpr std::array<uint8_t, 256> tli_cswap = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (i & (1u << b)) r |= 0x80u >> b;
    t[i] = (uint8_t)r;
  }
  return t;
}();

constexpr uint8_t tli_swap_nibbles(uint8_t b) { return (uint8_t)((b << 4) | (b >> 4)); }
constexpr uint16_t tli_swap16(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t tli_swap32(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint64_t tli_swap64(uint64_t v) { return __builtin_bswap64(v); }
// A 2-, 4- or 8-byte item (integer or float) with its bytes reversed.
template <typename T> T tli_swap_item(T v) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 2) return std::bit_cast<T>(tli_swap16(std::bit_cast<uint16_t>(v)));
  else if constexpr (sizeof(T) == 4) return std::bit_cast<T>(tli_swap32(std::bit_cast<uint32_t>(v)));
  else return std::bit_cast<T>(tli_swap64(std::bit_cast<uint64_t>(v)));
}

// True when the stream's multi-byte values are stored big-endian (host order XOR reversal).
inline bool tli_file_big_endian(const tul_format_t *ft) {
  return tli_host_big_endian != (ft->encoding.reverse_bytes == TUL_OPTION_YES);
}

// Fixed-order integers in header bytes held in memory (headers laid out in one order
// whatever the stream's sample order).
constexpr unsigned tli_get_le16(const uint8_t *b) { return b[0] | (unsigned)b[1] << 8; }
constexpr uint32_t tli_get_le32(const uint8_t *b) { return tli_get_le16(b) | (uint32_t)tli_get_le16(b + 2) << 16; }
constexpr unsigned tli_get_be16(const uint8_t *b) { return (unsigned)b[0] << 8 | b[1]; }
constexpr uint32_t tli_get_be32(const uint8_t *b) { return (uint32_t)tli_get_be16(b) << 16 | tli_get_be16(b + 2); }
constexpr void tli_put_le16(uint8_t *b, unsigned v) { b[0] = (uint8_t)v, b[1] = (uint8_t)(v >> 8); }
constexpr void tli_put_le32(uint8_t *b, uint32_t v) { tli_put_le16(b, v & 0xffff), tli_put_le16(b + 2, v >> 16); }
constexpr void tli_put_be16(uint8_t *b, unsigned v) { b[0] = (uint8_t)(v >> 8), b[1] = (uint8_t)v; }
constexpr void tli_put_be32(uint8_t *b, uint32_t v) { tli_put_be16(b, v >> 16), tli_put_be16(b + 2, v & 0xffff); }

// ---------------------------------------------------------------------------
// Buffer transfers: return the number of whole items transferred; never report.
// Writes never modify the caller's buffer (conversion happens in scratch space).

size_t tli_readbuf(tul_format_t *ft, void *buf, size_t len);
size_t tli_writebuf(tul_format_t *ft, const void *buf, size_t len);

// Bytes with bit reversal, then nibble swapping, as the stream asks.
size_t tli_read_b_buf(tul_format_t *ft, uint8_t *buf, size_t n);
size_t tli_write_b_buf(tul_format_t *ft, const uint8_t *buf, size_t n);

// Multi-byte items, byte-swapped when the stream's order is not the host's.
size_t tli_read_w_buf(tul_format_t *ft, uint16_t *buf, size_t n);
size_t tli_write_w_buf(tul_format_t *ft, const uint16_t *buf, size_t n);
// 24-bit values in the low three bytes of each word (read: not sign-extended).
size_t tli_read_3_buf(tul_format_t *ft, uint32_t *buf, size_t n);
size_t tli_write_3_buf(tul_format_t *ft, const uint32_t *buf, size_t n);
size_t tli_read_dw_buf(tul_format_t *ft, uint32_t *buf, size_t n);
size_t tli_write_dw_buf(tul_format_t *ft, const uint32_t *buf, size_t n);
size_t tli_read_qw_buf(tul_format_t *ft, uint64_t *buf, size_t n);
size_t tli_write_qw_buf(tul_format_t *ft, const uint64_t *buf, size_t n);
size_t tli_read_f_buf(tul_format_t *ft, float *buf, size_t n);
size_t tli_write_f_buf(tul_format_t *ft, const float *buf, size_t n);
size_t tli_read_df_buf(tul_format_t *ft, double *buf, size_t n);
size_t tli_write_df_buf(tul_format_t *ft, const double *buf, size_t n);

// ---------------------------------------------------------------------------
// Single values: TUL_SUCCESS or TUL_EOF. A short read records "premature EOF".

int tli_readb(tul_format_t *ft, uint8_t *b);
int tli_readw(tul_format_t *ft, uint16_t *w);
int tli_read3(tul_format_t *ft, uint32_t *u3);
int tli_readdw(tul_format_t *ft, uint32_t *dw);
int tli_readqw(tul_format_t *ft, uint64_t *qw);
int tli_readf(tul_format_t *ft, float *f);
int tli_readdf(tul_format_t *ft, double *d);

int tli_writeb(tul_format_t *ft, unsigned b);
int tli_writesb(tul_format_t *ft, signed sb);
int tli_writew(tul_format_t *ft, unsigned w);
int tli_writesw(tul_format_t *ft, signed sw);
int tli_write3(tul_format_t *ft, unsigned u3);
int tli_writedw(tul_format_t *ft, unsigned dw);
int tli_writeqw(tul_format_t *ft, uint64_t qw);
int tli_writef(tul_format_t *ft, double f);  // stored as single precision
int tli_writedf(tul_format_t *ft, double d);

// ---------------------------------------------------------------------------
// Strings and counts

// Exactly `len` bytes, no terminator added.
int tli_readchars(tul_format_t *ft, char *buf, size_t len);
// A line ended by NUL or line feed (not stored), or `len` characters; `buf` holds len + 1.
int tli_reads(tul_format_t *ft, char *buf, size_t len);
int tli_writes(tul_format_t *ft, const char *text);
int tli_skipbytes(tul_format_t *ft, uint64_t n);
int tli_padbytes(tul_format_t *ft, uint64_t n);

// ---------------------------------------------------------------------------
// Positioning and state

// Standard whence values; 0 on success, else the stream's new error_code. On a pipe only
// forward SEEK_CUR works (by reading).
int tli_seeki(tul_format_t *ft, int64_t offset, int whence);
// Positions at sample `to_sample` (rounded down to a frame) of data beginning at `byte_offset`.
int tli_offset_seek(tul_format_t *ft, uint64_t byte_offset, uint64_t to_sample);
uint64_t tli_tell(tul_format_t *ft);
// Size of the underlying regular file, else 0.
uint64_t tli_filelength(tul_format_t *ft);
void tli_rewind(tul_format_t *ft);
int tli_flush(tul_format_t *ft);
int tli_eof(tul_format_t *ft);
int tli_error(tul_format_t *ft);
void tli_clearerr(tul_format_t *ft);

// Push-back in front of the stream: the next reads return these bytes first. Pushed bytes
// are taken off `byte_offset` again. The buffer belongs to the stream; tli_pushback_free
// releases it (the stream's close calls it). tli_unreadb returns the byte.
int tli_unreadb(tul_format_t *ft, unsigned b);
void tli_unreadbuf(tul_format_t *ft, const void *buf, size_t len);
void tli_pushback_free(tul_format_t *ft);

// ---------------------------------------------------------------------------
// Raw sample codecs: one file value <-> one tul_sample_t, rounding to nearest (ties up) and
// clipping at the top, counting every clipped sample.

// G.711 tables: code -> 16-bit linear, and 14-bit (u-law) / 13-bit (A-law) linear -> code.
extern const std::array<int16_t, 256> tli_ulaw2linear16;
extern const std::array<int16_t, 256> tli_alaw2linear16;
extern const std::array<uint8_t, 16384> tli_14linear2ulaw;  // index: 14-bit value + 8192
extern const std::array<uint8_t, 8192> tli_13linear2alaw;   // index: 13-bit value + 4096

// The file encodings the converters handle, listed once for every declaration made per
// encoding (here and in raw.cpp).
#define TLI_RAW_KINDS(X) \
  X(sb) X(ub) X(ulawb) X(alawb) X(sw) X(uw) X(s3) X(u3) X(sdw) X(udw) X(suf) X(sudf)
#define TLI_RAW_ENUMERATOR_(e) e,
enum class tli_raw_t { TLI_RAW_KINDS(TLI_RAW_ENUMERATOR_) };
#undef TLI_RAW_ENUMERATOR_

// Per-sample conversions. `file_t` is the item type of the matching buffer routine. Clipping
// is a comparison added to the count and a clamp, not a branch, so that the buffer loops
// vectorise; the count may be any integer type (the buffer converters keep 32 bits a chunk).
template <tli_raw_t E> struct tli_raw_codec;

// The top `Bits` bits of a sample as a signed integer, rounded to nearest, ties up; the samples
// whose rounding would overflow clamp to the largest value. They lie within full scale and
// only round to it, so they are not clips: `clips` is left as it is (the converters share the
// form of those that do count). The clamp comes first, so the addition cannot overflow.
template <unsigned Bits, typename N> constexpr int32_t tli_round_sample(tul_sample_t s, N &clips) {
  constexpr unsigned shift = 32 - Bits;
  constexpr tul_sample_t half = (tul_sample_t)1 << (shift - 1);
  constexpr tul_sample_t top = TUL_SAMPLE_MAX - half;  // the largest sample that rounds in range
  (void)clips;
  return ((s < top ? s : top) + half) >> shift;
}

// 16-bit values, as the codecs of 16-bit audio exchange them, and samples: a value is the
// top 16 bits of a sample; to 16 bits either rounds (to nearest, ties up, the top clipping
// and counted) or, where a coding asks for it, drops the low bits (never clips).
constexpr tul_sample_t tli_sample_from_16(int16_t v) {
  return (tul_sample_t)((uint32_t)(uint16_t)v << 16);
}
template <typename N> constexpr int16_t tli_sample_to_16(tul_sample_t s, N &clips) {
  return (int16_t)tli_round_sample<16>(s, clips);
}
constexpr int16_t tli_sample_to_16_truncated(tul_sample_t s) { return (int16_t)(s >> 16); }

// Signed integers of `Bits` (8, 16 or 24) bits in the low bits of F: the top bits of a
// sample.
template <typename F, unsigned Bits> struct tli_int_codec {
  using file_t = F;
  static constexpr unsigned shift = 32 - Bits;
  static constexpr tul_sample_t read(file_t v) { return (tul_sample_t)((uint32_t)v << shift); }
  template <typename N> static constexpr file_t write(tul_sample_t s, N &clips) {
    return (file_t)(tli_round_sample<Bits>(s, clips) & ((1u << Bits) - 1));
  }
};
// Unsigned integers of `Bits` bits: the signed codec's values with the sign bit flipped.
template <typename Signed, unsigned Bits> struct tli_offset_codec {
  using file_t = typename Signed::file_t;
  static constexpr file_t flip = (file_t)(1u << (Bits - 1));
  static constexpr tul_sample_t read(file_t v) { return Signed::read(v ^ flip); }
  template <typename N> static constexpr file_t write(tul_sample_t s, N &clips) {
    return Signed::write(s, clips) ^ flip;
  }
};

template <> struct tli_raw_codec<tli_raw_t::sb> : tli_int_codec<uint8_t, 8> {};
template <> struct tli_raw_codec<tli_raw_t::ub>
    : tli_offset_codec<tli_raw_codec<tli_raw_t::sb>, 8> {};
// G.711 writes look their code up at an index, the sample rounded to 14 (u-law) or 13 (A-law)
// bits and made non-negative; the index is apart so that buffers can compute it in vectors.
template <> struct tli_raw_codec<tli_raw_t::ulawb> {
  using file_t = uint8_t;
  static tul_sample_t read(file_t v) { return tli_sample_from_16(tli_ulaw2linear16[v]); }
  template <typename N> static constexpr int32_t index(tul_sample_t s, N &clips) {
    return tli_round_sample<14>(s, clips) + 8192;
  }
  static file_t lookup(int32_t index) { return tli_14linear2ulaw[(size_t)index]; }
  template <typename N> static file_t write(tul_sample_t s, N &clips) {
    return lookup(index(s, clips));
  }
};
template <> struct tli_raw_codec<tli_raw_t::alawb> {
  using file_t = uint8_t;
  static tul_sample_t read(file_t v) { return tli_sample_from_16(tli_alaw2linear16[v]); }
  template <typename N> static constexpr int32_t index(tul_sample_t s, N &clips) {
    return tli_round_sample<13>(s, clips) + 4096;
  }
  static file_t lookup(int32_t index) { return tli_13linear2alaw[(size_t)index]; }
  template <typename N> static file_t write(tul_sample_t s, N &clips) {
    return lookup(index(s, clips));
  }
};
template <> struct tli_raw_codec<tli_raw_t::sw> : tli_int_codec<uint16_t, 16> {};
template <> struct tli_raw_codec<tli_raw_t::uw>
    : tli_offset_codec<tli_raw_codec<tli_raw_t::sw>, 16> {};
template <> struct tli_raw_codec<tli_raw_t::s3> : tli_int_codec<uint32_t, 24> {};
template <> struct tli_raw_codec<tli_raw_t::u3>
    : tli_offset_codec<tli_raw_codec<tli_raw_t::s3>, 24> {};
// 32-bit values are the samples themselves.
template <> struct tli_raw_codec<tli_raw_t::sdw> {
  using file_t = uint32_t;
  static constexpr tul_sample_t read(file_t v) { return (tul_sample_t)v; }
  template <typename N> static constexpr file_t write(tul_sample_t s, N &) { return (file_t)s; }
};
template <> struct tli_raw_codec<tli_raw_t::udw>
    : tli_offset_codec<tli_raw_codec<tli_raw_t::sdw>, 32> {};
// Floats map +-1.0 to full scale. Single floats truncate toward zero, doubles round half away
// from zero; NaN becomes 0 and counts as a clip. Values out of range are replaced before the
// conversion to an integer (undefined for them).
template <> struct tli_raw_codec<tli_raw_t::suf> {
  using file_t = float;
  template <typename N> static tul_sample_t read(file_t v, N &clips) {
    // Scaling by a power of two is exact in single precision (or overflows to infinity).
    const float x = v * 2147483648.0f;
    clips += !((x >= -2147483648.0f) & (x <= 2147483648.0f));  // NaN too
    const bool inside = (x >= -2147483648.0f) & (x < 2147483648.0f);
    tul_sample_t r = (tul_sample_t)(inside ? x : 0.0f);
    r = x < -2147483648.0f ? TUL_SAMPLE_MIN : r;
    return x >= 2147483648.0f ? TUL_SAMPLE_MAX : r;
  }
  template <typename N> static file_t write(tul_sample_t s, N &clips) {
    constexpr tul_sample_t top = 0x7FFFFFBF;  // the largest sample that rounds below full scale
    (void)clips;  // the samples above it only round to full scale: not clips
    // To a multiple of 128 (at most 24 significant bits: exact as a float). The samples above
    // the top wrap round to -2^31, so a change of sign makes them full scale.
    const tul_sample_t r = (tul_sample_t)(((uint32_t)s + 64) & ~127u);
    const float f = (float)r * (1.0f / 2147483648.0f);
    return s > top ? -f : f;
  }
};
template <> struct tli_raw_codec<tli_raw_t::sudf> {
  using file_t = double;
  // Branches here: no vector form counts clips of doubles, and predicted branches beat the
  // scalar selects.
  template <typename N> static tul_sample_t read(file_t v, N &clips) {
    double x = v * 2147483648.0;
    if (std::isnan(x)) return ++clips, 0;
    if (x < 0) {
      if (x <= -2147483648.5) return ++clips, TUL_SAMPLE_MIN;
      return (tul_sample_t)(x - 0.5);
    }
    if (x >= 2147483647.5) return (x > 2147483648.0 ? ++clips : 0), TUL_SAMPLE_MAX;
    return (tul_sample_t)(x + 0.5);
  }
  template <typename N> static file_t write(tul_sample_t s, N &) {
    return s * (1.0 / 2147483648.0);
  }
};

// Buffer converters: read up to `len` file values in the stream's byte order (bytes also in
// its bit and nibble order) and convert them into `buf`; or convert `len` samples (counting
// clips in ft->clips) and write them. Return the number of samples transferred. The caller's
// buffer is never modified on write. One template instantiated for each encoding in raw.cpp.
template <tli_raw_t E> size_t tli_read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
template <tli_raw_t E> size_t tli_write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);

#define TLI_RAW_EXTERN_(e)                                                                      \
  extern template size_t tli_read_samples<tli_raw_t::e>(tul_format_t *, tul_sample_t *, size_t); \
  extern template size_t tli_write_samples<tli_raw_t::e>(tul_format_t *, const tul_sample_t *, size_t);
TLI_RAW_KINDS(TLI_RAW_EXTERN_)
#undef TLI_RAW_EXTERN_

// The same converters under their public names are declared in tul.h (tul_read_sw_samples and
// so on), one pair for each kind above.

// ---------------------------------------------------------------------------
// Generic reader/writer of uncompressed handlers: dispatch on encoding and bits_per_sample.
// An unsupported size or encoding records TUL_E_FORMAT in the stream and returns 0.

size_t tli_rawread(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tli_rawwrite(tul_format_t *ft, const tul_sample_t *buf, size_t len);
// Seek of uncompressed handlers: tli_offset_seek(ft, data_start, offset).
int tli_rawseek(tul_format_t *ft, uint64_t offset);
// tli_rawread of at most *remaining samples (the rest of a data chunk), counted off as they
// are read; UINT64_MAX for no bound.
size_t tli_rawread_within(tul_format_t *ft, tul_sample_t *buf, size_t len, uint64_t *remaining);

// Start of headerless files: defaults for missing rate/channels (with a warning), the
// handler's encoding and size unless the user gave others, and (when asked) the length
// from the file size, in whole frames.
int tli_rawstart(tul_format_t *ft, bool default_rate, bool default_channels, bool default_length,
                 tul_encoding_t encoding, unsigned size);
