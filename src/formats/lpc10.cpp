// `lpc10`/`lpc`: headerless LPC-10 speech: 7-byte frames holding the 54 bits of 180 samples
// at 8000 Hz, most significant bit first (the last byte's two low bits are zero).
#define TUL_MODULE "lpc10"
#include "tul_i.h"

#include "lpc10.h"

#include <cstdio>

namespace {

// Converts between packed 7-byte frames and samples through a one-frame float buffer, which the
// decoder fills and the encoder drains. An index into that buffer carries a partly used frame from
// one read or write call to the next, so callers may pass any length. Stopping a write flushes the
// unfinished frame before the encoder is freed.
constexpr size_t kFrameBytes = 7;

struct priv_t {
  tli_lpc10_encoder *encoder;
  tli_lpc10_decoder *decoder;
  float samples[TLI_LPC10_FRAME];
  // When writing, this is instead the number of samples gathered for the next frame.
  unsigned index;  // next sample of `samples`
};
TLI_PLAIN_PRIV(priv_t);

int startread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  p->decoder = tli_lpc10_create_decoder();
  if (!p->decoder) {
    fputs("lpc10 could not allocate decoder state", stderr);
    return TUL_EOF;
  }
  // Marks the buffer as used up, so the first read decodes a frame.
  p->index = TLI_LPC10_FRAME;
  if (tli_check_read_params(ft, 1, 8000, TUL_ENCODING_LPC10, 0, 0, false) != TUL_SUCCESS) {
    tli_lpc10_free_decoder(p->decoder);
    p->decoder = nullptr;
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  size_t done = 0;
  while (done < len) {
    if (p->index == TLI_LPC10_FRAME) {
      uint8_t code[kFrameBytes], bits[TLI_LPC10_BITS];
      // A truncated last frame ends the stream and yields no samples.
      if (tli_readbuf(ft, code, kFrameBytes) != kFrameBytes) break;
      // Bit 0 is the top bit of byte 0; bit 53 is in byte 6, shifted down by 2.
      for (int i = 0; i < TLI_LPC10_BITS; ++i) bits[i] = (code[i / 8] >> (7 - i % 8)) & 1;
      tli_lpc10_decode(p->decoder, bits, p->samples);
      p->index = 0;
    }
    const double x = p->samples[p->index++];
    if (x < -1 || x > 1) ++ft->clips;
    const double y = x * 2147483648.0;
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined.
    buf[done++] = y >= 2147483647.0 ? TUL_SAMPLE_MAX : y <= -2147483648.0 ? TUL_SAMPLE_MIN : (tul_sample_t)y;
  }
  return done;
}

int stopread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  tli_lpc10_free_decoder(p->decoder);
  p->decoder = nullptr;
  return TUL_SUCCESS;
}

int startwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  p->encoder = tli_lpc10_create_encoder();
  if (!p->encoder) {
    fputs("lpc10 could not allocate encoder state", stderr);
    return TUL_EOF;
  }
  p->index = 0;
  return TUL_SUCCESS;
}

bool write_frame(tul_format_t *ft, priv_t *p) {
  // The bytes must start at zero, since the loop below only sets bits.
  uint8_t bits[TLI_LPC10_BITS], code[kFrameBytes] = {0};
  tli_lpc10_encode(p->encoder, p->samples, bits);
  for (int i = 0; i < TLI_LPC10_BITS; ++i)
    if (bits[i]) code[i / 8] |= (uint8_t)(0x80 >> (i % 8));
  // Reset before the write, so a frame that fails to be written is not encoded again by stopwrite.
  p->index = 0;
  if (tli_writebuf(ft, code, kFrameBytes) != kFrameBytes) {
    tli_fail_errno(ft, TUL_E_FORMAT, "write error");
    return false;
  }
  return true;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  for (size_t i = 0; i < len; ++i) {
    const tul_sample_t s = buf[i];
    float x;
    // From this value on, adding 64 below would reach 0x80000000 and turn a positive peak into -1.
    if (s >= 0x7FFFFFC0) {
      x = 1.0f;
      ++ft->clips;
    } else {
      // Rounds to a multiple of 128, which leaves at most 24 significant bits, so the float holds
      // it exactly: 100 becomes 164 and then 128. The sum is unsigned to avoid signed overflow.
      x = (float)(int32_t)(((uint32_t)s + 64u) & ~127u) * (1.0f / 2147483648.0f);
    }
    p->samples[p->index++] = x;
    // The count returned on failure leaves out the sample that completed the frame.
    if (p->index == TLI_LPC10_FRAME && !write_frame(ft, p)) return i;
  }
  return len;
}

// The last, incomplete frame is completed with silence, so no samples are lost.
int stopwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  int result = TUL_SUCCESS;
  // After 1000 samples, 100 remain and 80 zeros are added; an exact multiple of 180 adds no frame.
  if (p->index) {
    std::fill(p->samples + p->index, p->samples + TLI_LPC10_FRAME, 0.0f);
    if (!write_frame(ft, p)) result = TUL_EOF;
  }
  tli_lpc10_free_encoder(p->encoder);
  p->encoder = nullptr;
  return result;
}

}  // namespace

const tul_format_handler_t *tli_lpc10_format_fn(void) {
  static const char *const names[] = {"lpc10", "lpc", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_LPC10, 0, 0};
  static const double write_rates[] = {8000, 0};
  static const tul_format_handler_t handler = {
      .description = "Low bandwidth, robotic sounding speech compression",
      .names = names,
      .flags = TUL_FILE_MONO,
      .startread = startread,
      .read = read_samples,
      .stopread = stopread,
      .startwrite = startwrite,
      .write = write_samples,
      .stopwrite = stopwrite,
      .write_encodings = write_encodings,
      .write_rates = write_rates,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
