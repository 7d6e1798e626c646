// Headerless CVSD: `cvsd` decodes through the codec's output low-pass, `cvu` gives the
// integrator's estimate unfiltered; both write the same bits. The bit stream they share with
// `dvms` is here too.
#define TUL_MODULE "cvsd"
#include "tul_i.h"

#include "cvsd_stream.h"

#include <algorithm>

// Turns samples into CVSD bits, one per sample, and back, and wraps that stream in two format
// handlers that differ only in the filter flag given to the codec. Writing passes each sample
// through the encoder into a byte, then a 1024-byte block, then the file; reading runs the same
// path backwards. Position and codec state live in the stream struct, so a call may end in
// mid-byte. Both directions share its fields, so a stream must be started before use and flushed
// after the last write.
TLI_PLAIN_PRIV(tli_cvsd_stream_t);

void tli_cvsd_stream_start(tul_format_t *ft, tli_cvsd_stream_t *s, bool filter) {
  *s = tli_cvsd_stream_t{};
  tli_cvsd_init(&s->codec, ft->signal.rate, filter);
}

size_t tli_cvsd_stream_read(tul_format_t *ft, tli_cvsd_stream_t *s, tul_sample_t *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    // Zeroed state meets this condition, so the first call fetches a block. A call that ended in
    // mid-byte leaves `bit` at 1 to 7 and resumes with the byte still at `pos`.
    if (s->bit == 0 && s->pos == s->have) {
      s->pos = 0;
      s->have = tli_read_b_buf(ft, s->buf, sizeof s->buf);
      if (s->have == 0) break;
    }
    const unsigned byte = s->buf[s->pos];
    while (s->bit < 8 && done < len) {
      const double y = tli_cvsd_decode(&s->codec, (byte >> s->bit++) & 1);
      // Full scale is clipped before the cast because 1.0 would scale to 2147483648, one more than
      // a 32-bit sample holds; 0.5 gives 1073741824.
      buf[done++] = y >= 1 ? TUL_SAMPLE_MAX : y <= -1 ? TUL_SAMPLE_MIN : (tul_sample_t)(y * 2147483648.0);
    }
    if (s->bit == 8) s->bit = 0, s->pos++;
  }
  return done;
}

namespace {

// Bits fill from the least significant end: 1, 0, 1 and five zeros make 5. The file is touched
// once per 8192 samples, when the block is full.
int put_bit(tul_format_t *ft, tli_cvsd_stream_t *s, unsigned bit) {
  s->byte = (uint8_t)(s->byte | bit << s->bit);
  if (++s->bit < 8) return TUL_SUCCESS;
  s->buf[s->have++] = s->byte;
  s->byte = 0;
  s->bit = 0;
  if (s->have < sizeof s->buf) return TUL_SUCCESS;
  const size_t n = tli_write_b_buf(ft, s->buf, s->have);
  s->bytes += n;
  const bool ok = n == s->have;
  // Cleared even after a short write, so the next byte stored stays inside `buf`.
  s->have = 0;
  return ok ? TUL_SUCCESS : TUL_EOF;
}

}  // namespace

size_t tli_cvsd_stream_write(tul_format_t *ft, tli_cvsd_stream_t *s, const tul_sample_t *buf,
                             size_t len) {
  for (size_t i = 0; i < len; i++)
    if (put_bit(ft, s, tli_cvsd_encode(&s->codec, buf[i] * (1.0 / 2147483648.0))) != TUL_SUCCESS)
      return i;
  return len;
}

int tli_cvsd_stream_flush(tul_format_t *ft, tli_cvsd_stream_t *s) {
  // Thirteen samples leave `bit` at 5, so three zero samples are encoded and the stream ends at
  // two bytes. If this padding fills the block, `put_bit` writes it and nothing is left below.
  while (s->bit != 0)
    if (put_bit(ft, s, tli_cvsd_encode(&s->codec, 0)) != TUL_SUCCESS) return TUL_EOF;
  if (s->have) {
    const size_t n = tli_write_b_buf(ft, s->buf, s->have);
    s->bytes += n;
    if (n != s->have) return TUL_EOF;
    s->have = 0;
  }
  return TUL_SUCCESS;
}

namespace {

template <bool Filter> int start(tul_format_t *ft) {
  if (ft->signal.channels == 0) ft->signal.channels = 1;
  if (tli_rawstart(ft, true, false, true, TUL_ENCODING_CVSD, 1) != TUL_SUCCESS) return TUL_EOF;
  tli_cvsd_stream_start(ft, tli_priv<tli_cvsd_stream_t>(ft), Filter);
  return TUL_SUCCESS;
}

size_t cvsd_read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  return tli_cvsd_stream_read(ft, tli_priv<tli_cvsd_stream_t>(ft), buf, len);
}

size_t cvsd_write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  return tli_cvsd_stream_write(ft, tli_priv<tli_cvsd_stream_t>(ft), buf, len);
}

int stopwrite(tul_format_t *ft) {
  if (tli_cvsd_stream_flush(ft, tli_priv<tli_cvsd_stream_t>(ft)) == TUL_SUCCESS) return TUL_SUCCESS;
  tli_fail_errno(ft, TUL_EOF, "can't write the last CVSD bytes");
  return TUL_EOF;
}

// Each `Filter` value has its own static handler, filled from the arguments of the first call
// only, so one instantiation can serve just one format.
template <bool Filter> const tul_format_handler_t *cvsd_handler(const char *description,
                                                                const char *const *names) {
  static const unsigned encodings[] = {TUL_ENCODING_CVSD, 1, 0, 0};
  static const tul_format_handler_t handler = {
      .description = description,
      .names = names,
      .flags = TUL_FILE_MONO,
      .startread = start<Filter>,
      .read = cvsd_read,
      .startwrite = start<Filter>,
      .write = cvsd_write,
      .stopwrite = stopwrite,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<tli_cvsd_stream_t>(),
  };
  return &handler;
}

constexpr const char *cvsd_names[] = {"cvsd", "cvs", nullptr};
constexpr const char *cvu_names[] = {"cvu", nullptr};

}  // namespace

const tul_format_handler_t *tli_cvsd_format_fn(void) {
  return cvsd_handler<true>("Headerless CVSD (decoded through a low-pass)", cvsd_names);
}

const tul_format_handler_t *tli_cvu_format_fn(void) {
  return cvsd_handler<false>("Headerless CVSD (decoded unfiltered)", cvu_names);
}
