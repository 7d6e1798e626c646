// reverse: keeps the whole input in a temporary file and gives it out backwards, last frame
// first, each frame's channels in place. One instance handles all channels through one file:
// splitting the channels for one instance each would cost more than the file's own I/O.
// Audio of at most 16 significant bits is kept in 16 bits per sample while every sample has
// its low half clear, halving the file; the first sample that needs more widens the file.
#define TUL_MODULE "reverse"
#include "tul_i.h"

#include <algorithm>
#include <cstdio>

#include <sys/types.h>
#include <unistd.h>

namespace {

// Offsets into the file are 64-bit: an input may well be larger than 2 GiB.
static_assert(sizeof(off_t) >= 8, "temporary file offsets need 64 bits");

// The file is written and read in pieces of this many bytes: samples wait in the buffer
// until it is full, and the backwards walk reads it full from the file.
constexpr size_t io_bytes = size_t{1} << 18;
constexpr size_t block = 16;  // samples per pass of the conversion loops

struct priv_t {
  bool draining;         // the file's size has been taken
  uint64_t remaining;    // samples not yet given out
  size_t width;          // bytes per sample in the file: 2 or 4
  unsigned char *io;     // samples waiting to be written, later those last read
  size_t io_size;        // bytes in io: io_bytes, or one frame of 32-bit samples if larger
  size_t pending;        // samples waiting in io
  uint64_t cache_first;  // while draining: the first file sample in io
  size_t cache_count;    // and how many follow it
  FILE *temp_file;
};
TLI_PLAIN_PRIV(priv_t);

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->draining = false;
  p->remaining = 0;
  const unsigned precision = effp->in_signal.precision;
  p->width = precision && precision <= 16 ? 2 : 4;
  p->pending = p->cache_count = 0;
  p->io = nullptr;
  p->temp_file = tli_tmpfile();
  if (!p->temp_file) {
    tli_effect_fail(effp, "can't create temporary file: %s", strerror(errno));
    return TUL_EOF;
  }
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  p->io_size = std::max(io_bytes, ch * sizeof(tul_sample_t));
  p->io = static_cast<unsigned char *>(tli_malloc(p->io_size));
  return TUL_SUCCESS;
}

int write_error(tul_effect_t *effp) {
  tli_effect_fail(effp, "error writing temporary file: %s", strerror(errno));
  return TUL_EOF;
}

int read_error(tul_effect_t *effp) {
  tli_effect_fail(effp, "error reading temporary file: %s", strerror(errno));
  return TUL_EOF;
}

// The conversions between samples and their top halves, in runs of a fixed length where
// possible so that they vectorise.
[[gnu::always_inline]] inline uint32_t pack_run(const tul_sample_t *__restrict in,
                                                int16_t *__restrict out, size_t n) {
  uint32_t low = 0;
  for (size_t i = 0; i < n; ++i) {
    low |= static_cast<uint32_t>(in[i]) & 0xFFFFu;
    out[i] = static_cast<int16_t>(in[i] >> 16);
  }
  return low;
}
// Packs n samples; non-zero when some sample has a low bit set (out is then of no use).
uint32_t pack(const tul_sample_t *in, int16_t *out, size_t n) {
  uint32_t low = 0;
  size_t i = 0;
  for (; i + block <= n; i += block) low |= pack_run(in + i, out + i, block);
  return low | pack_run(in + i, out + i, n - i);
}

[[gnu::always_inline]] inline void unpack_run(const int16_t *__restrict in,
                                              tul_sample_t *__restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<tul_sample_t>(in[i] * 65536);
}
void unpack(const int16_t *in, tul_sample_t *out, size_t n) {
  size_t i = 0;
  for (; i + block <= n; i += block) unpack_run(in + i, out + i, block);
  unpack_run(in + i, out + i, n - i);
}

// Puts `frames` frames of ch channels from the file's pieces (16 or 32 bits per sample) in
// reverse order: frame f goes to last - f * ch, its channels in place.
inline tul_sample_t sample_of(int16_t v) { return static_cast<tul_sample_t>(v * 65536); }
inline tul_sample_t sample_of(int32_t v) { return v; }
template <typename T>
void put_reversed(const T *src, size_t frames, size_t ch, tul_sample_t *last) {
  if (ch == 1) {
    for (size_t f = 0; f < frames; ++f) last[-static_cast<ptrdiff_t>(f)] = sample_of(src[f]);
  } else if (ch == 2) {
    for (size_t f = 0; f < frames; ++f) {
      tul_sample_t *d = last - 2 * static_cast<ptrdiff_t>(f);
      d[0] = sample_of(src[2 * f]);
      d[1] = sample_of(src[2 * f + 1]);
    }
  } else {
    for (size_t f = 0; f < frames; ++f)
      for (size_t c = 0; c < ch; ++c)
        last[static_cast<ptrdiff_t>(c) - static_cast<ptrdiff_t>(f * ch)] =
            sample_of(src[f * ch + c]);
  }
}

int flush_pending(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->pending && fwrite(p->io, p->width, p->pending, p->temp_file) != p->pending)
    return write_error(effp);
  p->pending = 0;
  return TUL_SUCCESS;
}

// Rewrites the 16-bit file in 32 bits, for input whose low bits turn out to be in use.
int widen(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (flush_pending(effp) != TUL_SUCCESS) return TUL_EOF;
  FILE *wide = tli_tmpfile();
  if (!wide) {
    tli_effect_fail(effp, "can't create temporary file: %s", strerror(errno));
    return TUL_EOF;
  }
  tli_effect_debug(effp, "low bits in use: keeping 32 bits per sample");
  // The buffer holds a piece of the narrow file and the same piece widened.
  constexpr size_t piece = io_bytes / 8;
  int16_t *narrow = reinterpret_cast<int16_t *>(p->io);
  tul_sample_t *samples = reinterpret_cast<tul_sample_t *>(p->io + piece * sizeof *narrow);
  rewind(p->temp_file);
  size_t n;
  while ((n = fread(narrow, sizeof *narrow, piece, p->temp_file)) > 0) {
    unpack(narrow, samples, n);
    if (fwrite(samples, sizeof *samples, n, wide) != n) {
      fclose(wide);
      return write_error(effp);
    }
  }
  if (ferror(p->temp_file)) {
    fclose(wide);
    return read_error(effp);
  }
  fclose(p->temp_file);
  p->temp_file = wide;
  p->width = 4;
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  (void)obuf;
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = *isamp;
  *osamp = 0;
  for (size_t done = 0; done < n;) {
    const size_t m = std::min(n - done, p->io_size / p->width - p->pending);
    if (p->width == 4) {
      memcpy(p->io + p->pending * 4, ibuf + done, m * 4);
    } else if (pack(ibuf + done, reinterpret_cast<int16_t *>(p->io) + p->pending, m)) {
      if (widen(effp) != TUL_SUCCESS) break;
      continue;  // again, in 32 bits
    }
    p->pending += m;
    done += m;
    if (p->pending == p->io_size / p->width && flush_pending(effp) != TUL_SUCCESS) break;
    if (done == n) return TUL_SUCCESS;
  }
  if (n == 0) return TUL_SUCCESS;
  *isamp = 0;
  return TUL_EOF;
}

// Reads `bytes` bytes at `offset` of the file, past the stream (flushed before the first
// read): walking backwards through a stream would read every block more than once.
bool read_at(FILE *f, void *buf, size_t bytes, uint64_t offset) {
  char *to = static_cast<char *>(buf);
  while (bytes) {
    const ssize_t got = pread(fileno(f), to, bytes, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the file is shorter than what was written to it
      return false;
    }
    to += got;
    bytes -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Puts the n samples (whole frames) that begin `remaining` samples into the file into obuf,
// last frame first. The buffer holds the piece of the file, in whole frames, that ends where
// the last read began, so that the walk reads each piece once.
int read_backwards(tul_effect_t *effp, tul_sample_t *obuf, size_t n) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const uint64_t first = p->remaining;
  for (uint64_t end = first + n; end > first;) {
    if (!(p->cache_count && end > p->cache_first && end <= p->cache_first + p->cache_count)) {
      const uint64_t capacity = p->io_size / p->width / ch * ch;
      const uint64_t from = end > capacity ? end - capacity : 0;
      if (!read_at(p->temp_file, p->io, (end - from) * p->width, from * p->width))
        return read_error(effp);
      p->cache_first = from;
      p->cache_count = static_cast<size_t>(end - from);
    }
    const size_t take = static_cast<size_t>(std::min(end - first, end - p->cache_first));
    const size_t at = static_cast<size_t>(end - take - p->cache_first);
    // The piece's first frame is the request's frame number (end - take - first) / ch.
    tul_sample_t *last = obuf + (n - ch - static_cast<size_t>(end - take - first));
    if (p->width == 4)
      put_reversed(reinterpret_cast<const int32_t *>(p->io) + at, take / ch, ch, last);
    else
      put_reversed(reinterpret_cast<const int16_t *>(p->io) + at, take / ch, ch, last);
    end -= take;
  }
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const size_t room = *osamp - *osamp % ch;
  *osamp = 0;
  if (!p->draining) {
    p->draining = true;
    if (flush_pending(effp) != TUL_SUCCESS) return TUL_EOF;
    const off_t size = fflush(p->temp_file) == 0 && fseeko(p->temp_file, 0, SEEK_END) == 0
                           ? ftello(p->temp_file)
                           : -1;
    if (size < 0) return read_error(effp);
    if (static_cast<uint64_t>(size) % (p->width * ch)) {
      tli_effect_fail(effp, "temporary file has incorrect size");
      return TUL_EOF;
    }
    p->remaining = static_cast<uint64_t>(size) / p->width;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(room, p->remaining));
  if (n == 0) return p->remaining ? TUL_SUCCESS : TUL_EOF;
  p->remaining -= n;
  if (read_backwards(effp, obuf, n) != TUL_SUCCESS) return TUL_EOF;
  *osamp = n;
  return p->remaining ? TUL_SUCCESS : TUL_EOF;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->temp_file) fclose(p->temp_file);
  p->temp_file = nullptr;
  tli_free(p->io);
  p->io = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_reverse_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "reverse",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
