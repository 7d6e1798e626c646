// The native intermediate format `tul`: a small header (magic, header size, sample count,
// rate, channels, comments) followed by signed 32-bit samples, all in the file's byte order
// (the host's unless the user asks otherwise; the reader accepts both orders).
#define TUL_MODULE "tul"
#include "tul_i.h"

#include <algorithm>
#include <cmath>

namespace {

// ".Tul" when stored big-endian.
constexpr uint32_t kMagic = 0x2E54756Cu;
// Header bytes after the magic, before the comment text.
constexpr uint64_t kFixedHeader = 28;

int bad_header(tul_format_t *ft) {
  tli_fail_errno(ft, TUL_E_HEADER, "invalid tul file format header");
  return TUL_EOF;
}

// Reads `len` comment bytes into a zero-terminated text. The buffer grows only as bytes
// arrive, so a length from a damaged header never sizes a large allocation by itself.
char *read_comment(tul_format_t *ft, uint32_t len) {
  size_t capacity = std::min<size_t>(len, 4096), have = 0;
  char *text = (char *)tli_malloc(capacity + 1);
  while (have < len) {
    if (have == capacity) {
      capacity = std::min<size_t>((size_t)len, capacity * 2);
      text = (char *)tli_realloc(text, capacity + 1);
    }
    if (tli_readchars(ft, text + have, capacity - have) != TUL_SUCCESS) {
      tli_free(text);
      return nullptr;
    }
    have = capacity;
  }
  text[have] = '\0';
  return text;
}

int startread(tul_format_t *ft) {
  uint32_t magic, header_size, channels, comment_size;
  uint64_t samples;
  double rate;

  if (tli_readdw(ft, &magic) != TUL_SUCCESS) return TUL_EOF;
  if (magic == tli_swap32(kMagic)) {
    ft->encoding.reverse_bytes =
        ft->encoding.reverse_bytes == TUL_OPTION_YES ? TUL_OPTION_NO : TUL_OPTION_YES;
    tli_report("file is opposite endian");
  } else if (magic != kMagic) {
    tli_fail_errno(ft, TUL_E_HEADER, "can't find tul file format identifier");
    return TUL_EOF;
  }
  if (tli_readdw(ft, &header_size) || tli_readqw(ft, &samples) || tli_readdf(ft, &rate) ||
      tli_readdw(ft, &channels) || tli_readdw(ft, &comment_size))
    return TUL_EOF;

  // Sizes in 64 bits so that no field can wrap the checks.
  if (((uint64_t)header_size + 4) % 8 != 0 || header_size < (uint64_t)comment_size + kFixedHeader ||
      channels >= 65536 || !std::isfinite(rate) || !(rate > 0))
    return bad_header(ft);
  // The comment must fit in what the file holds.
  const uint64_t file_size = tli_filelength(ft);
  if (file_size && (uint64_t)comment_size > file_size - std::min(file_size, tli_tell(ft)))
    return bad_header(ft);

  if (comment_size) {
    char *text = read_comment(ft, comment_size);
    if (!text) return TUL_EOF;
    tul_append_comments(&ft->oob.comments, text);
    tli_free(text);
  }
  if (tli_seeki(ft, (int64_t)(header_size - kFixedHeader - comment_size), SEEK_CUR) != 0)
    return TUL_EOF;
  return tli_check_read_params(ft, channels, rate, TUL_ENCODING_SIGNED, 32, samples, true);
}

// Written at open, and again at close (by seeking to byte 0) when the count has changed.
int write_header(tul_format_t *ft) {
  char *comment = tli_cat_comments(ft->oob.comments);
  const size_t len = strlen(comment);
  const uint64_t padded = ((uint64_t)len + 7) & ~(uint64_t)7;
  // An unknown length along a chain is written as 0 (unknown), not as all-ones.
  uint64_t samples = ft->transferred ? ft->transferred : ft->signal.length;
  if (samples == TUL_UNKNOWN_LEN || samples == TUL_IGNORE_LENGTH) samples = 0;

  int result = TUL_EOF;
  if (kFixedHeader + padded > UINT32_MAX) {
    tli_fail_errno(ft, TUL_E_INVAL, "comment too long for a tul file");
  } else if (tli_writedw(ft, kMagic) == TUL_SUCCESS &&
             tli_writedw(ft, (unsigned)(kFixedHeader + padded)) == TUL_SUCCESS &&
             tli_writeqw(ft, samples) == TUL_SUCCESS && tli_writedf(ft, ft->signal.rate) == TUL_SUCCESS &&
             tli_writedw(ft, ft->signal.channels) == TUL_SUCCESS &&
             tli_writedw(ft, (unsigned)len) == TUL_SUCCESS && tli_writebuf(ft, comment, len) == len &&
             tli_padbytes(ft, padded - len) == TUL_SUCCESS) {
    result = TUL_SUCCESS;
  }
  tli_free(comment);
  return result;
}

}  // namespace

const tul_format_handler_t *tli_tul_format_fn(void) {
  static const char *const names[] = {"tul", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_SIGNED, 32, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Tul native intermediate format",
      .names = names,
      .flags = TUL_FILE_REWIND,
      .startread = startread,
      .read = tli_rawread,
      .startwrite = write_header,
      .write = tli_rawwrite,
      .seek = tli_rawseek,
      .write_encodings = encodings,
  };
  return &handler;
}
