// Walking the chunks of IFF-style containers: RIFF and RIFX (WAV), RF64, FORM (AIFF, AIFF-C,
// 8SVX, MAUD), FRM8 (DSDIFF, 64-bit sizes) and layouts with 16-byte identifiers and sizes that
// count their own header (W64).
//
// A chunk is an identifier, a size in the stream's byte order (set ft->encoding.reverse_bytes
// first: little-endian for RIFF, big-endian for RIFX, FORM and FRM8) and its data, padded to
// the layout's alignment. The walker reads headers and skips chunks; it never prints, and
// records no failure text of its own (only the byte layer's note of a read error or of a short
// skip on a pipe), so each format words its own messages. Sizes are 64-bit
// throughout; where the input is a regular file its length bounds every skip, so a crafted
// size can neither seek past the end nor make a caller read or allocate more than the file
// holds (tli_chunk_available). On a pipe a skip reads forward.
//
// Typical use, finding "data" after "fmt ":
//   tli_chunk_t c;
//   while (tli_chunk_read(ft, tli_iff_chunks, &c) == TLI_CHUNK_OK && !tli_chunk_is(c, "data"))
//     if (tli_chunk_skip(ft, c) != TLI_CHUNK_OK) ...;
// or tli_chunk_find(ft, tli_iff_chunks, "data", &c).
#pragma once

#include "formats_i.h"
#include "tul.h"

#include <cstdint>

// The shape of a container's chunk headers.
typedef struct tli_chunk_layout_t {
  unsigned id_bytes = 4;     // 4, or 16 for identifiers that are GUIDs
  unsigned size_bytes = 4;   // 4, or 8
  unsigned align = 2;        // data padded to a multiple of this: 1, 2, 4 or 8
  bool size_counts_header = false;  // the size field counts the identifier and itself too
} tli_chunk_layout_t;

// RIFF, RIFX, RF64, FORM and LIST: 4-character identifier, 32-bit size, even padding.
inline constexpr tli_chunk_layout_t tli_iff_chunks = {};
// FRM8 (DSDIFF): 4-character identifier, 64-bit size, even padding.
inline constexpr tli_chunk_layout_t tli_frm8_chunks = {.size_bytes = 8};
// W64: 16-byte identifier, 64-bit size counting the 24 header bytes, 8-byte alignment.
inline constexpr tli_chunk_layout_t tli_w64_chunks = {
    .id_bytes = 16, .size_bytes = 8, .align = 8, .size_counts_header = true};

typedef struct tli_chunk_t {
  char id[17];           // the identifier's bytes, NUL-terminated (printable for 4-character ids)
  unsigned id_bytes;
  unsigned align;
  uint32_t size32;       // a 32-bit size field as stored (RF64 marks sizes kept elsewhere)
  uint64_t size;         // data bytes (header excluded); a caller may replace it, e.g. from
                         // an RF64 ds64 chunk, before skipping
  uint64_t offset;       // stream position of the chunk's header
  uint64_t data_offset;  // stream position of its first data byte
} tli_chunk_t;

typedef enum tli_chunk_status_t {
  TLI_CHUNK_OK = 0,
  TLI_CHUNK_END,        // no identifier: end of input, or the container's limit reached
  TLI_CHUNK_TRUNCATED,  // an identifier (kept in the chunk) without a whole size field
  TLI_CHUNK_BAD_SIZE,   // a size that cannot be: smaller than its own header, past the file's
                        // end, beyond 64-bit positions, or a skip that failed
} tli_chunk_status_t;

// Reads the chunk header at the current position; the stream is left at the chunk's data.
// `limit` is the stream position where the enclosing container ends (a header that would
// cross it is TLI_CHUNK_END); UINT64_MAX for none. A size past the end of the file is not an
// error here (a data chunk cut short still holds its first bytes): see tli_chunk_available.
tli_chunk_status_t tli_chunk_read(tul_format_t *ft, const tli_chunk_layout_t &layout,
                                  tli_chunk_t *chunk, uint64_t limit = UINT64_MAX);

// Positions the stream at the header after `chunk` (its data and padding skipped), from
// anywhere before that point. TLI_CHUNK_BAD_SIZE when the chunk's data goes past the end of a
// regular file (a missing final pad byte is tolerated) or the skip fails on a pipe.
tli_chunk_status_t tli_chunk_skip(tul_format_t *ft, const tli_chunk_t &chunk);

// Reads and skips chunks from the current position until one with identifier `id` (id_bytes
// bytes) is found; the stream is left at its data. Returns the status of the header or skip
// that ended the search: TLI_CHUNK_END when there is no such chunk.
tli_chunk_status_t tli_chunk_find(tul_format_t *ft, const tli_chunk_layout_t &layout,
                                  const char *id, tli_chunk_t *chunk,
                                  uint64_t limit = UINT64_MAX);

// True when the chunk's identifier is `id` (its first id_bytes bytes).
bool tli_chunk_is(const tli_chunk_t &chunk, const char *id);

// The chunk's size rounded up to its alignment, and the position just after the padded
// data; both saturate at UINT64_MAX rather than wrap.
uint64_t tli_chunk_padded_size(const tli_chunk_t &chunk);
uint64_t tli_chunk_end(const tli_chunk_t &chunk);

// Data bytes of the chunk that the input actually holds: its size, capped by the rest of a
// regular file (on a pipe, the size as declared). Use it to bound allocations and counts.
uint64_t tli_chunk_available(tul_format_t *ft, const tli_chunk_t &chunk);

// FORM and FRM8 headers are big-endian whatever order a stream's samples are kept in (the
// user's choice, or a little-endian variant): this makes the stream big-endian for as long as
// it lives, then puts the samples' order back.
class tli_big_endian_scope {
 public:
  explicit tli_big_endian_scope(tul_format_t *ft) : ft_(ft), saved_(ft->encoding.reverse_bytes) {
    ft->encoding.reverse_bytes = tli_host_big_endian ? TUL_OPTION_NO : TUL_OPTION_YES;
  }
  ~tli_big_endian_scope() { ft_->encoding.reverse_bytes = saved_; }
  tli_big_endian_scope(const tli_big_endian_scope &) = delete;
  tli_big_endian_scope &operator=(const tli_big_endian_scope &) = delete;

 private:
  tul_format_t *ft_;
  tul_option_t saved_;
};
