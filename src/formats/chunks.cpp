// The chunk walker of chunks.h: headers of IFF-style containers read in the stream's byte
// order, and skips bounded by the file.
#define TUL_MODULE "chunks"
#include "tul_i.h"

#include "chunks.h"

#include <algorithm>
#include <cstdio>

namespace {

// Parses chunk headers into a descriptor holding size and stream positions, and moves from one
// chunk to the next using that descriptor alone. Searching alternates reading and skipping until
// an identifier matches or either step fails. Sizes come from the input, so position sums go
// through this helper, which sticks at the maximum where plain addition would wrap to a small,
// plausible position.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The length of a regular file behind the stream; 0 when it is unknown (a pipe).
uint64_t file_bound(tul_format_t *ft) { return ft->seekable ? tli_filelength(ft) : 0; }

}  // namespace

tli_chunk_status_t tli_chunk_read(tul_format_t *ft, const tli_chunk_layout_t &layout,
                                  tli_chunk_t *chunk, uint64_t limit) {
  *chunk = {};
  const unsigned id_bytes = layout.id_bytes == 16 ? 16 : 4;
  const unsigned size_bytes = layout.size_bytes == 8 ? 8 : 4;
  chunk->id_bytes = id_bytes;
  chunk->align = layout.align ? layout.align : 1;
  chunk->offset = tli_tell(ft);
  const uint64_t header = (uint64_t)id_bytes + size_bytes;
  // The first test keeps the subtraction from wrapping. With a limit of 100 and a header at 94, 6
  // bytes remain, too few for an 8-byte header.
  if (limit != UINT64_MAX && (chunk->offset > limit || limit - chunk->offset < header))
    return TLI_CHUNK_END;
  if (tli_readbuf(ft, chunk->id, id_bytes) != id_bytes) {
    chunk->id[0] = '\0';
    return TLI_CHUNK_END;
  }
  unsigned char raw[8];
  if (tli_readbuf(ft, raw, size_bytes) != size_bytes) return TLI_CHUNK_TRUNCATED;
  const bool big = tli_file_big_endian(ft);
  uint64_t size = 0;
  // Takes the most significant byte first: little-endian bytes 24 08 00 00 (hex) are read from the
  // last back, giving 0x824.
  for (unsigned i = 0; i < size_bytes; i++)
    size = size << 8 | raw[big ? i : size_bytes - 1 - i];
  if (size_bytes == 4) chunk->size32 = (uint32_t)size;
  chunk->data_offset = chunk->offset + header;
  if (layout.size_counts_header) {
    // A smaller size would wrap in the subtraction below; a stored 40 with a 24-byte header leaves
    // 16 data bytes.
    if (size < header) return TLI_CHUNK_BAD_SIZE;
    size -= header;
  }
  chunk->size = size;
  return TLI_CHUNK_OK;
}

uint64_t tli_chunk_padded_size(const tli_chunk_t &chunk) {
  const uint64_t a = chunk.align ? chunk.align : 1;
  // The outer remainder turns a full unit of padding into none: at alignment 2, size 5 gains 1 and
  // size 4 gains 0.
  return add_saturating(chunk.size, (a - chunk.size % a) % a);
}

uint64_t tli_chunk_end(const tli_chunk_t &chunk) {
  return add_saturating(chunk.data_offset, tli_chunk_padded_size(chunk));
}

uint64_t tli_chunk_available(tul_format_t *ft, const tli_chunk_t &chunk) {
  const uint64_t length = file_bound(ft);
  if (!ft->seekable) return chunk.size;
  if (chunk.data_offset >= length) return 0;
  return std::min(chunk.size, length - chunk.data_offset);
}

tli_chunk_status_t tli_chunk_skip(tul_format_t *ft, const tli_chunk_t &chunk) {
  const uint64_t data_end = add_saturating(chunk.data_offset, chunk.size);
  uint64_t next = tli_chunk_end(chunk);
  // Seek offsets are signed; this also catches sums that saturated.
  if (next > (uint64_t)INT64_MAX) return TLI_CHUNK_BAD_SIZE;
  if (ft->seekable) {
    // Within the file: a last chunk may lack its pad byte.
    const uint64_t length = file_bound(ft);
    if (data_end > length) return TLI_CHUNK_BAD_SIZE;
    if (next > length) next = length;
    return tli_seeki(ft, (int64_t)next, SEEK_SET) == 0 ? TLI_CHUNK_OK : TLI_CHUNK_BAD_SIZE;
  }
  // The caller may have read part of the data, so only the remainder is skipped; a pipe cannot go
  // back.
  const uint64_t here = tli_tell(ft);
  if (here > data_end) return TLI_CHUNK_BAD_SIZE;
  if (here < data_end && tli_seeki(ft, (int64_t)(data_end - here), SEEK_CUR) != 0)
    return TLI_CHUNK_BAD_SIZE;
  // The padding, read silently: its absence at the end of the input is the end of the chunks.
  unsigned char pad[8];
  // Padding is less than the alignment, at most 7 bytes for the layouts' maximum of 8, so it fits
  // the buffer.
  tli_readbuf(ft, pad, (size_t)(next - data_end));
  return TLI_CHUNK_OK;
}

tli_chunk_status_t tli_chunk_find(tul_format_t *ft, const tli_chunk_layout_t &layout,
                                  const char *id, tli_chunk_t *chunk, uint64_t limit) {
  for (;;) {
    tli_chunk_status_t status = tli_chunk_read(ft, layout, chunk, limit);
    if (status != TLI_CHUNK_OK) return status;
    if (tli_chunk_is(*chunk, id)) return TLI_CHUNK_OK;
    status = tli_chunk_skip(ft, *chunk);
    if (status != TLI_CHUNK_OK) return status;
  }
}

bool tli_chunk_is(const tli_chunk_t &chunk, const char *id) {
  // Compares bytes, not strings, as a 16-byte identifier may contain zeros; `id` must supply that
  // many bytes.
  return memcmp(chunk.id, id, chunk.id_bytes ? chunk.id_bytes : 4) == 0;
}
