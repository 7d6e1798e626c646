// `dvms`: CVSD voice messages with a 120-byte little-endian header:
//   0 file name (14 bytes, zero-padded)   14 id        16 state     18 Unix time (32 bits)
//   22 sender   24 receiver   26 data length in bytes (32 bits)   30 bit rate in Hz
//   32 days     34, 36 two custom words    38 information (16 bytes)  54 extension (64 bytes)
//   118 check word: the sum of the 118 bytes before it, modulo 65536.
// The data is the CVSD bit stream of `cvsd`, decoded through its low-pass.
#define TUL_MODULE "dvms"
#include "tul_i.h"

#include "cvsd_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kHeaderSize = 120;
constexpr size_t kCheckOffset = 118;

struct priv_t {
  // Coder state shared by both directions. When writing, its bytes count becomes the data length
  // in the final header.
  tli_cvsd_stream_t stream;
};
TLI_PLAIN_PRIV(priv_t);


// Stops short of the check word itself, so the result is the same before and after that field is
// filled in. The largest sum, 118 x 255 = 30090, fits its 16 bits.
unsigned check_word(const uint8_t *h) {
  unsigned sum = 0;
  for (size_t i = 0; i < kCheckOffset; i++) sum += h[i];
  return sum & 0xffff;
}

int startread(tul_format_t *ft) {
  uint8_t h[kHeaderSize];
  if (tli_readbuf(ft, h, sizeof h) != sizeof h) {
    tli_fail_errno(ft, TUL_E_HEADER, "unable to read DVMS header");
    return TUL_EOF;
  }
  if (check_word(h) != tli_get_le16(h + kCheckOffset)) {
    tli_fail_errno(ft, TUL_E_HEADER, "DVMS header check word doesn't match: not a DVMS file");
    return TUL_EOF;
  }
  const unsigned rate = tli_get_le16(h + 30);
  // A block of 120 zero bytes passes the check word, since its sum is 0, and is turned away here.
  if (rate == 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "DVMS header gives a bit rate of 0");
    return TUL_EOF;
  }
  // One bit is one sample, so 1000 data bytes give 8000 samples. Widened first because a 32-bit
  // length times 8 can exceed 32 bits.
  const uint64_t samples = (uint64_t)tli_get_le32(h + 26) * 8;
  if (tli_check_read_params(ft, 1, rate, TUL_ENCODING_CVSD, 1, samples, true) != TUL_SUCCESS)
    return TUL_EOF;
  tli_cvsd_stream_start(ft, &tli_priv<priv_t>(ft)->stream, true);
  return TUL_SUCCESS;
}

// Called at open with length 0 and again at close with the real one. Fields not set below stay
// zero, and the time stored last is that of closing.
int write_header(tul_format_t *ft, uint64_t data_bytes) {
  uint8_t h[kHeaderSize] = {};
  // The name without its directory, as far as it fits with a terminator.
  const char *name = ft->filename ? ft->filename : "";
  if (const char *slash = strrchr(name, '/')) name = slash + 1;
  // At most 13 of the 14 bytes are used, so a zero always follows: /tmp/long_message_name.dvms is
  // stored as long_message_.
  memcpy(h, name, std::min<size_t>(strlen(name), 13));
  tli_put_le32(h + 18, (uint32_t)time(nullptr));
  tli_put_le32(h + 26, (uint32_t)std::min<uint64_t>(data_bytes, UINT32_MAX));
  tli_put_le16(h + 30, (unsigned)ft->signal.rate);
  // Must come last, as it sums every field set above.
  tli_put_le16(h + kCheckOffset, check_word(h));
  if (tli_writebuf(ft, h, sizeof h) == sizeof h) return TUL_SUCCESS;
  tli_fail_errno(ft, TUL_EOF, "can't write DVMS header");
  return TUL_EOF;
}

int startwrite(tul_format_t *ft) {
  const double rate = ft->signal.rate;
  // Written as a negated range so that NaN, which fails every comparison, is refused too. A rate
  // such as 8000.5 fails the floor test.
  if (!(rate >= 1 && rate <= 65535) || rate != std::floor(rate)) {
    tli_fail_errno(ft, TUL_E_INVAL,
                   "a .dvms header cannot hold a bit rate of %.15g Hz (whole rates of 1 to 65535 Hz)", rate);
    return TUL_EOF;
  }
  ft->signal.channels = 1;
  ft->encoding.encoding = TUL_ENCODING_CVSD;
  ft->encoding.bits_per_sample = 1;
  tli_cvsd_stream_start(ft, &tli_priv<priv_t>(ft)->stream, true);
  // Reserves the first 120 bytes, so the audio starts behind them.
  return write_header(ft, 0);
}

size_t dvms_read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  return tli_cvsd_stream_read(ft, &tli_priv<priv_t>(ft)->stream, buf, len);
}

size_t dvms_write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  return tli_cvsd_stream_write(ft, &tli_priv<priv_t>(ft)->stream, buf, len);
}

int stopwrite(tul_format_t *ft) {
  tli_cvsd_stream_t *s = &tli_priv<priv_t>(ft)->stream;
  // Flushed before the count is read, so that the length covers the last bytes.
  if (tli_cvsd_stream_flush(ft, s) != TUL_SUCCESS) {
    tli_fail_errno(ft, TUL_EOF, "can't write the last CVSD bytes");
    return TUL_EOF;
  }
  if (s->bytes > UINT32_MAX) {
    tli_fail_errno(ft, TUL_E_INVAL, "DVMS data longer than its header can describe");
    return TUL_EOF;
  }
  if (!ft->seekable) {
    // The header from open already says 0 bytes, which is right when nothing was written.
    if (s->bytes == 0) return TUL_SUCCESS;
    tli_fail_errno(ft, TUL_EOF, "Length in output DVMS header will be wrong since can't seek to fix it");
    return TUL_EOF;
  }
  if (tli_seeki(ft, 0, SEEK_SET) != 0) {
    tli_fail_errno(ft, TUL_EOF, "can't rewind output file to rewrite DVMS header");
    return TUL_EOF;
  }
  // Same size as the first header, so the audio after it is untouched.
  return write_header(ft, s->bytes);
}

}  // namespace

const tul_format_handler_t *tli_dvms_format_fn(void) {
  static const char *const names[] = {"dvms", "vms", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_CVSD, 1, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "CVSD voice message with DVMS header",
      .names = names,
      .flags = TUL_FILE_MONO,
      .startread = startread,
      .read = dvms_read,
      .startwrite = startwrite,
      .write = dvms_write,
      .stopwrite = stopwrite,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
