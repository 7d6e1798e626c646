// Byte-level I/O on a stream: buffers, integers and floats in the stream's byte order, bit
// and nibble reversal, text, skipping, padding, seeking and push-back.
#define TUL_MODULE "formats_i"
#include "tul_i.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>

namespace {

// Scratch space for conversions that must not touch the caller's buffer.
constexpr size_t kScratchBytes = 4096;

// Unread pushed-back bytes are those from pos up to size. A pos beyond size counts as none instead
// of wrapping to a huge number.
size_t pushback_left(const tul_format_t *ft) {
  return ft->pushback.pos < ft->pushback.size ? ft->pushback.size - ft->pushback.pos : 0;
}

// Only marks the bytes as consumed; the buffer stays allocated, and tli_unreadbuf can reuse the
// room before pos.
void drop_pushback(tul_format_t *ft) { ft->pushback.pos = ft->pushback.size; }

bool stream_error(const tul_format_t *ft) { return ft->file && ferror(ft->file); }

// Pushed-back bytes first, then the file.
size_t read_bytes(tul_format_t *ft, void *buf, size_t len) {
  auto *out = static_cast<unsigned char *>(buf);
  size_t got = 0;
  if (size_t left = pushback_left(ft)) {
    got = std::min(left, len);
    memcpy(out, ft->pushback.data + ft->pushback.pos, got);
    ft->pushback.pos += got;
  }
  // Makes up the rest of the request: with 3 bytes pushed back and 10 wanted, 7 come from the
  // file. Neither byte_offset nor the error code is touched here, so that is left to the callers.
  if (got < len && ft->file) got += fread(out + got, 1, len - got, ft->file);
  return got;
}

int premature_eof(tul_format_t *ft) {
  // A read error was already recorded by tli_readbuf; plain end of file is recorded here.
  // errno may be 0 at end of file: keep a non-zero code so the failure stays visible.
  if (!stream_error(ft)) tli_fail_errno(ft, errno ? errno : TUL_EOF, "premature EOF");
  return TUL_EOF;
}

// A value still at DEFAULT counts as "no swap", so tli_set_endiannesses has to run before
// multi-byte items are read or written.
bool swapping(const tul_format_t *ft) { return ft->encoding.reverse_bytes == TUL_OPTION_YES; }

template <typename T> size_t read_items(tul_format_t *ft, T *buf, size_t n) {
  // The division drops a partial item at the end: 7 bytes read as 16-bit items count as 3. The odd
  // byte has still been consumed from the stream.
  size_t got = tli_readbuf(ft, buf, n * sizeof(T)) / sizeof(T);
  if (swapping(ft))
    for (size_t i = 0; i < got; ++i) buf[i] = tli_swap_item(buf[i]);
  return got;
}

template <typename T> size_t write_items(tul_format_t *ft, const T *buf, size_t n) {
  // Without swapping the caller's buffer is written directly. Otherwise items are swapped in
  // scratch, because the caller's data is const.
  if (!swapping(ft)) return tli_writebuf(ft, buf, n * sizeof(T)) / sizeof(T);
  constexpr size_t chunk = kScratchBytes / sizeof(T);
  T scratch[chunk];
  size_t done = 0;
  while (done < n) {
    size_t k = std::min(chunk, n - done);
    for (size_t i = 0; i < k; ++i) scratch[i] = tli_swap_item(buf[done + i]);
    size_t w = tli_writebuf(ft, scratch, k * sizeof(T));
    // Only whole items count as written, even if part of another one reached the file.
    done += w / sizeof(T);
    if (w < k * sizeof(T)) break;
  }
  return done;
}

// Reversing the bits of 0x12 gives 0x48, and swapping its nibbles then gives 0x84; the other order
// goes through 0x21 to the same 0x84. That is why reading can use this function too.
uint8_t byte_to_file(const tul_format_t *ft, uint8_t b) {
  if (ft->encoding.reverse_bits == TUL_OPTION_YES) b = tli_cswap[b];
  if (ft->encoding.reverse_nibbles == TUL_OPTION_YES) b = tli_swap_nibbles(b);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers

size_t tli_readbuf(tul_format_t *ft, void *buf, size_t len) {
  // All the typed readers end up here, so byte_offset and read errors are handled in one place. A
  // short count without a stream error is end of file and is not recorded: whether that is a
  // failure is up to the caller.
  size_t got = read_bytes(ft, buf, len);
  if (got < len && stream_error(ft)) tli_fail_errno(ft, errno, "tli_readbuf");
  ft->byte_offset += got;
  return got;
}

size_t tli_writebuf(tul_format_t *ft, const void *buf, size_t len) {
  // Leaves early so that an empty write on a stream without a file is not reported as an error.
  if (len == 0) return 0;
  size_t w = ft->file ? fwrite(buf, 1, len, ft->file) : 0;
  if (w < len) {
    // errno can be 0 after a short write, and the fallback keeps the recorded code non-zero.
    tli_fail_errno(ft, errno ? errno : TUL_EOF, "error writing output file");
    // Clears the stdio flag, so after a failed write the evidence is in the error code and no
    // longer in tli_error.
    if (ft->file) clearerr(ft->file);
  }
  ft->byte_offset += w;
  return w;
}

// Bit and nibble reversal apply to byte buffers only; the 16-bit and wider readers go straight to
// tli_readbuf and skip it.
size_t tli_read_b_buf(tul_format_t *ft, uint8_t *buf, size_t n) {
  size_t got = tli_readbuf(ft, buf, n);
  // The same two steps as writing (they commute and each undoes itself).
  if (ft->encoding.reverse_bits == TUL_OPTION_YES || ft->encoding.reverse_nibbles == TUL_OPTION_YES)
    for (size_t i = 0; i < got; ++i) buf[i] = byte_to_file(ft, buf[i]);
  return got;
}

size_t tli_write_b_buf(tul_format_t *ft, const uint8_t *buf, size_t n) {
  if (ft->encoding.reverse_bits != TUL_OPTION_YES && ft->encoding.reverse_nibbles != TUL_OPTION_YES)
    return tli_writebuf(ft, buf, n);
  // Reversed bytes are built here, in pieces of up to 4096, so the caller's const buffer stays as
  // it was.
  uint8_t scratch[kScratchBytes];
  size_t done = 0;
  while (done < n) {
    size_t k = std::min(sizeof scratch, n - done);
    for (size_t i = 0; i < k; ++i) scratch[i] = byte_to_file(ft, buf[done + i]);
    size_t w = tli_writebuf(ft, scratch, k);
    done += w;
    if (w < k) break;
  }
  return done;
}

// These wrappers only fix the item type; the size and the swapping follow from it. Floats are
// swapped as whole items just like integers.
size_t tli_read_w_buf(tul_format_t *ft, uint16_t *buf, size_t n) { return read_items(ft, buf, n); }
size_t tli_write_w_buf(tul_format_t *ft, const uint16_t *buf, size_t n) { return write_items(ft, buf, n); }
size_t tli_read_dw_buf(tul_format_t *ft, uint32_t *buf, size_t n) { return read_items(ft, buf, n); }
size_t tli_write_dw_buf(tul_format_t *ft, const uint32_t *buf, size_t n) { return write_items(ft, buf, n); }
size_t tli_read_qw_buf(tul_format_t *ft, uint64_t *buf, size_t n) { return read_items(ft, buf, n); }
size_t tli_write_qw_buf(tul_format_t *ft, const uint64_t *buf, size_t n) { return write_items(ft, buf, n); }
size_t tli_read_f_buf(tul_format_t *ft, float *buf, size_t n) { return read_items(ft, buf, n); }
size_t tli_write_f_buf(tul_format_t *ft, const float *buf, size_t n) { return write_items(ft, buf, n); }
size_t tli_read_df_buf(tul_format_t *ft, double *buf, size_t n) { return read_items(ft, buf, n); }
size_t tli_write_df_buf(tul_format_t *ft, const double *buf, size_t n) { return write_items(ft, buf, n); }

// 24-bit items: the byte order is the file's actual order (host order unless reversed).
size_t tli_read_3_buf(tul_format_t *ft, uint32_t *buf, size_t n) {
  const bool big = tli_file_big_endian(ft);
  // Rounded down to a multiple of 3, 4095 bytes or 1365 items, so no item is split between two
  // rounds.
  uint8_t scratch[kScratchBytes / 3 * 3];
  size_t done = 0;
  while (done < n) {
    size_t k = std::min(sizeof scratch / 3, n - done);
    size_t got = tli_readbuf(ft, scratch, 3 * k) / 3;
    for (size_t i = 0; i < got; ++i) {
      const uint8_t *b = scratch + 3 * i;
      // The value fills the low 24 bits and the top byte is 0; no sign is extended, so signed
      // samples need that done by the caller.
      buf[done + i] = big ? (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8 | b[2]
                          : (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
    }
    done += got;
    if (got < k) break;
  }
  return done;
}

size_t tli_write_3_buf(tul_format_t *ft, const uint32_t *buf, size_t n) {
  const bool big = tli_file_big_endian(ft);
  uint8_t scratch[kScratchBytes / 3 * 3];
  size_t done = 0;
  while (done < n) {
    size_t k = std::min(sizeof scratch / 3, n - done);
    for (size_t i = 0; i < k; ++i) {
      uint32_t v = buf[done + i];
      uint8_t *b = scratch + 3 * i;
      // The middle byte never moves; only the outer two trade places. 0x123456 is written as 12 34
      // 56 in a big-endian file and as 56 34 12 otherwise. Bits above the low 24 are dropped.
      b[big ? 0 : 2] = (uint8_t)(v >> 16);
      b[1] = (uint8_t)(v >> 8);
      b[big ? 2 : 0] = (uint8_t)v;
    }
    size_t w = tli_writebuf(ft, scratch, 3 * k);
    done += w / 3;
    if (w < 3 * k) break;
  }
  return done;
}

// ---------------------------------------------------------------------------
// Single values

int tli_readb(tul_format_t *ft, uint8_t *b) { return tli_read_b_buf(ft, b, 1) == 1 ? TUL_SUCCESS : premature_eof(ft); }
// For a single value any shortfall is a failure, so these readers turn it into a recorded error,
// unlike the buffer readers, which just return a smaller count.
int tli_readw(tul_format_t *ft, uint16_t *w) { return tli_read_w_buf(ft, w, 1) == 1 ? TUL_SUCCESS : premature_eof(ft); }
int tli_read3(tul_format_t *ft, uint32_t *u3) { return tli_read_3_buf(ft, u3, 1) == 1 ? TUL_SUCCESS : premature_eof(ft); }
int tli_readdw(tul_format_t *ft, uint32_t *dw) { return tli_read_dw_buf(ft, dw, 1) == 1 ? TUL_SUCCESS : premature_eof(ft); }
int tli_readqw(tul_format_t *ft, uint64_t *qw) { return tli_read_qw_buf(ft, qw, 1) == 1 ? TUL_SUCCESS : premature_eof(ft); }
int tli_readf(tul_format_t *ft, float *f) { return tli_read_f_buf(ft, f, 1) == 1 ? TUL_SUCCESS : premature_eof(ft); }
int tli_readdf(tul_format_t *ft, double *d) { return tli_read_df_buf(ft, d, 1) == 1 ? TUL_SUCCESS : premature_eof(ft); }

namespace {
// The writer is a template argument, so each wrapper below names its item type and its buffer
// function together. tli_writebuf has already recorded any error, so only the result is translated
// here.
template <typename T, size_t (*W)(tul_format_t *, const T *, size_t)>
int write_one(tul_format_t *ft, T v) {
  return W(ft, &v, 1) == 1 ? TUL_SUCCESS : TUL_EOF;
}
}  // namespace

int tli_writeb(tul_format_t *ft, unsigned b) { return write_one<uint8_t, tli_write_b_buf>(ft, (uint8_t)b); }
// The cast keeps the two's complement bit pattern: -1 is written as 0xFF.
int tli_writesb(tul_format_t *ft, signed sb) { return write_one<uint8_t, tli_write_b_buf>(ft, (uint8_t)sb); }
int tli_writew(tul_format_t *ft, unsigned w) { return write_one<uint16_t, tli_write_w_buf>(ft, (uint16_t)w); }
int tli_writesw(tul_format_t *ft, signed sw) { return write_one<uint16_t, tli_write_w_buf>(ft, (uint16_t)sw); }
int tli_write3(tul_format_t *ft, unsigned u3) { return write_one<uint32_t, tli_write_3_buf>(ft, u3 & 0xFFFFFFu); }
int tli_writedw(tul_format_t *ft, unsigned dw) { return write_one<uint32_t, tli_write_dw_buf>(ft, dw); }
int tli_writeqw(tul_format_t *ft, uint64_t qw) { return write_one<uint64_t, tli_write_qw_buf>(ft, qw); }
int tli_writef(tul_format_t *ft, double f) { return write_one<float, tli_write_f_buf>(ft, (float)f); }
int tli_writedf(tul_format_t *ft, double d) { return write_one<double, tli_write_df_buf>(ft, d); }

// ---------------------------------------------------------------------------
// Strings and counts

int tli_readchars(tul_format_t *ft, char *buf, size_t len) {
  // Needs exactly len bytes and adds no terminator.
  if (tli_readbuf(ft, buf, len) == len) return TUL_SUCCESS;
  return premature_eof(ft);
}

// buf must have room for len + 1 bytes, since the terminator comes after up to len characters. A
// NUL or newline ends the text and is consumed but not stored: "ab\ncd" with len 5 gives "ab" and
// the next read starts at 'c'. At end of file the part read so far is still terminated, but the
// result is TUL_EOF.
int tli_reads(tul_format_t *ft, char *buf, size_t len) {
  size_t stored = 0;
  int result = TUL_SUCCESS;
  while (stored < len) {
    char c;
    if (tli_readbuf(ft, &c, 1) != 1) {  // a read error is recorded by tli_readbuf
      result = TUL_EOF;
      break;
    }
    if (c == '\0' || c == '\n') break;
    buf[stored++] = c;
  }
  buf[stored] = '\0';
  return result;
}

// The terminating NUL is not written.
int tli_writes(tul_format_t *ft, const char *text) {
  size_t len = strlen(text);
  return tli_writebuf(ft, text, len) == len ? TUL_SUCCESS : TUL_EOF;
}

// Skips by reading, so it also works on pipes: 10000 bytes take rounds of 4096, 4096 and 1808.
int tli_skipbytes(tul_format_t *ft, uint64_t n) {
  uint8_t scratch[kScratchBytes];
  while (n) {
    // The minimum is taken in 64 bits before the cast, so a large n is not truncated where size_t
    // is narrower.
    size_t k = (size_t)std::min<uint64_t>(sizeof scratch, n);
    if (tli_read_b_buf(ft, scratch, k) != k) return premature_eof(ft);
    n -= k;
  }
  return TUL_SUCCESS;
}

int tli_padbytes(tul_format_t *ft, uint64_t n) {
  static const uint8_t zeros[kScratchBytes] = {};
  while (n) {
    size_t k = (size_t)std::min<uint64_t>(sizeof zeros, n);
    // Zero bytes look the same after bit or nibble reversal, so padding does not depend on those
    // options.
    if (tli_write_b_buf(ft, zeros, k) != k) return TUL_EOF;
    n -= k;
  }
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Positioning and state

int tli_seeki(tul_format_t *ft, int64_t offset, int whence) {
  if (ft->seekable && ft->file) {
    // The file position is ahead of the reader by the bytes still pushed back.
    if (whence == SEEK_CUR) offset -= (int64_t)pushback_left(ft);
    // Must follow the correction above, which needs the number of bytes still pushed back. Keeping
    // them would make the next read return data from the old position.
    drop_pushback(ft);
    if (fseeko(ft->file, (off_t)offset, whence) != 0) {
      // Saved at once, because the calls that follow may change errno.
      int e = errno;
      tli_fail_errno(ft, e, "%s", strerror(e));
      return e;
    }
    ft->error_code = 0;
    return 0;
  }
  // Without seeking, the stream can only move forward from where it is, by reading and discarding.
  if (whence != SEEK_CUR) {
    tli_fail_errno(ft, TUL_E_PERM, "file not seekable");
    return TUL_E_PERM;
  }
  if (offset >= 0) {
    uint8_t scratch[kScratchBytes];
    uint64_t left = (uint64_t)offset;
    while (left) {
      size_t k = (size_t)std::min<uint64_t>(sizeof scratch, left);
      // Calls read_bytes directly, so a failed skip is reported once, as an offset past the end,
      // rather than also as a read error.
      size_t got = read_bytes(ft, scratch, k);
      ft->byte_offset += got;
      left -= got;
      if (got < k) break;
    }
    if (left == 0) {
      ft->error_code = 0;
      return 0;
    }
  }
  // Reached both by a negative offset and by data that ended before the target; the bytes skipped
  // until then stay consumed.
  tli_fail_errno(ft, TUL_EOF, "offset past EOF");
  return TUL_EOF;
}

int tli_offset_seek(tul_format_t *ft, uint64_t byte_offset, uint64_t to_sample) {
  // A stream without a channel count yet is taken as mono rather than dividing by 0.
  uint64_t channels = ft->signal.channels ? ft->signal.channels : 1;
  // Rounds down to the start of a frame, so that playback does not begin on the wrong channel:
  // sample 7 of a stereo stream becomes 6. With 16-bit samples and data at byte 44, that is 96
  // bits or 12 bytes, and the target is 56.
  to_sample -= to_sample % channels;
  // Whole integers: near 2^63 a double cannot tell a file offset from one past every file.
  const unsigned __int128 bits = (unsigned __int128)to_sample * ft->encoding.bits_per_sample;
  // A sample that starts inside a byte cannot be a seek target: at 4 bits, mono sample 3 starts at
  // bit 12.
  if (bits % 8) return TUL_EOF;
  const unsigned __int128 target = (unsigned __int128)byte_offset + bits / 8;
  // tli_seeki takes a signed 64-bit offset, and a larger target would turn negative in the cast.
  if (target > (unsigned __int128)INT64_MAX) {
    tli_fail_errno(ft, TUL_EOF, "offset past EOF");
    return TUL_EOF;
  }
  return tli_seeki(ft, (int64_t)target, SEEK_SET);
}

uint64_t tli_tell(tul_format_t *ft) {
  if (ft->seekable && ft->file) {
    off_t pos = ftello(ft->file);
    if (pos >= 0) {
      // Pushed-back bytes have left the file but not yet reached the reader: file position 100
      // with 4 of them left means 96. The clamp to 0 covers a push-back longer than what was read.
      uint64_t p = (uint64_t)pos, left = pushback_left(ft);
      return p >= left ? p - left : 0;
    }
  }
  return ft->byte_offset;
}

uint64_t tli_filelength(tul_format_t *ft) {
  struct stat st;
  // A result of 0 stands for "unknown" as well as for an empty file; pipes and devices have no
  // usable size.
  if (!ft->file || fstat(fileno(ft->file), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size > 0 ? (uint64_t)st.st_size : 0;
}

void tli_rewind(tul_format_t *ft) {
  // Pushed-back bytes of a pipe are the only copy of them; keep those.
  if (ft->seekable || !ft->file) drop_pushback(ft);
  // Besides moving to the start, rewind clears the stdio end-of-file and error flags.
  if (ft->file) rewind(ft->file);
  ft->byte_offset = 0;
}

int tli_flush(tul_format_t *ft) { return ft->file ? fflush(ft->file) : 0; }

int tli_eof(tul_format_t *ft) {
  // Pushed-back bytes still count as data, even if the file itself has reached its end. feof
  // becomes true only after a read has hit the end, not when the last byte has just been read.
  if (pushback_left(ft)) return 0;
  return ft->file ? feof(ft->file) : 1;
}

int tli_error(tul_format_t *ft) { return stream_error(ft) ? 1 : 0; }

void tli_clearerr(tul_format_t *ft) {
  if (ft->file) clearerr(ft->file);
  // Both records of a failure are cleared together: the stdio flag that tli_error reports and the
  // stream's own code.
  ft->error_code = 0;
}

void tli_unreadbuf(tul_format_t *ft, const void *buf, size_t len) {
  if (len == 0) return;
  tul_pushback_t &pb = ft->pushback;
  // Restores pos <= size, without which the subtraction for left below would wrap.
  if (pb.pos > pb.size) pb.pos = pb.size;
  // Consumed bytes at the front leave room for the new ones, so the usual pattern of reading a
  // little and putting it back needs no allocation.
  if (pb.pos >= len) {
    pb.pos -= len;
    memcpy(pb.data + pb.pos, buf, len);
  } else {
    size_t left = pb.size - pb.pos;
    // The new bytes go in front of those still unread, so the latest push-back is read first: 3
    // bytes added to 2 unread ones give size 5 with pos 0. The old buffer is freed only after its
    // remainder has been copied.
    auto *data = static_cast<unsigned char *>(tli_malloc(len + left));
    memcpy(data, buf, len);
    if (left) memcpy(data + len, pb.data + pb.pos, left);
    tli_free(pb.data);
    pb.data = data;
    pb.size = len + left;
    pb.pos = 0;
  }
  // Moves the reader's position back, but not below 0 when more is pushed back than was read.
  ft->byte_offset -= std::min<uint64_t>(ft->byte_offset, len);
}

// Only the low 8 bits of b are pushed back, and that byte is returned.
int tli_unreadb(tul_format_t *ft, unsigned b) {
  uint8_t byte = (uint8_t)b;
  tli_unreadbuf(ft, &byte, 1);
  return byte;
}

void tli_pushback_free(tul_format_t *ft) {
  tli_free(ft->pushback.data);
  // Resetting the whole record leaves no pointer to freed memory, and the stream then counts as
  // having nothing pushed back.
  ft->pushback = tul_pushback_t{};
}
