// `avr`: Audio Visual Research files (Macintosh and Atari): a 128-byte big-endian header, then
// 8- or 16-bit samples, mono or stereo.
#define TUL_MODULE "avr"
#include "tul_i.h"

#include <cmath>

namespace {

// Reads and writes a fixed 128-byte header and leaves the samples to the library's raw read, write
// and seek routines. The reader takes channel count, sample size, signedness and rate from the
// header. The writer checks the stream first, then puts out a header with zero frame counts; after
// the last sample the closing step seeks back to these two byte offsets and fills them in, which
// is why a writable stream must be seekable.
constexpr uint64_t kLengthOffset = 26, kLoopEndOffset = 34;

int startread(tul_format_t *ft) {
  char id[4];
  uint16_t stereo, resolution, is_signed;
  uint32_t rate;
  if (tli_readchars(ft, id, 4) != TUL_SUCCESS) return TUL_EOF;
  if (memcmp(id, "2BIT", 4) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "AVR: unknown header");
    return TUL_EOF;
  }
  // The 4 identifier bytes and 8 skipped ones lead to the channel word at 12, with the sample size
  // at 14 and signedness at 16; 4 more skipped bytes lead to the rate at 22. That ends at 26, so
  // skipping 128 - 26 leaves the stream on the first sample.
  if (tli_skipbytes(ft, 8) || tli_readw(ft, &stereo) || tli_readw(ft, &resolution) ||
      tli_readw(ft, &is_signed) || tli_skipbytes(ft, 4) || tli_readdw(ft, &rate) ||
      tli_skipbytes(ft, 128 - 26))
    return TUL_EOF;
  if (resolution != 8 && resolution != 16) {
    tli_fail_errno(ft, TUL_E_FORMAT, "AVR: unsupported sample resolution");
    return TUL_EOF;
  }
  // The header's own length is not trusted: the audio runs to the end of the file.
  return tli_check_read_params(ft, stereo ? 2 : 1, rate & 0xFFFFFF,
                               is_signed ? TUL_ENCODING_SIGNED : TUL_ENCODING_UNSIGNED,
                               resolution, 0, true);
}

int startwrite(tul_format_t *ft) {
  const unsigned channels = ft->signal.channels, bits = ft->encoding.bits_per_sample;
  const tul_encoding_t enc = ft->encoding.encoding;
  if (!ft->seekable) {
    tli_fail_errno(ft, TUL_E_FORMAT, "AVR: file is not seekable");
    return TUL_EOF;
  }
  if (channels != 1 && channels != 2) {
    tli_fail_errno(ft, TUL_E_FORMAT, "AVR: number of channels not supported");
    return TUL_EOF;
  }
  if (enc != TUL_ENCODING_SIGNED && enc != TUL_ENCODING_UNSIGNED) {
    tli_fail_errno(ft, TUL_E_FORMAT, "AVR: unsupported encoding");
    return TUL_EOF;
  }
  if (bits != 8 && bits != 16) {
    tli_fail_errno(ft, TUL_E_FORMAT, "AVR: unsupported sample resolution");
    return TUL_EOF;
  }
  // The rate's field is the low 24 bits of a 32-bit word.
  if (tli_check_header_fields(ft, 0xFFFFFF, 0) != TUL_SUCCESS) return TUL_EOF;
  // The field holds a whole number, so the rate is rounded to the nearest: 11127.5 becomes 11128.
  const unsigned rate = (unsigned)std::floor(ft->signal.rate + 0.5);
  static const uint8_t zeros[64] = {0};
  // The pieces must add up to 128 bytes and match the reader's offsets: 4 + 8 bytes and five words
  // put the rate at 22, and the three 32-bit zeros land at 26, 30 and 34. The first and third are
  // placeholders for the frame count.
  if (tli_writebuf(ft, "2BIT", 4) != 4 || tli_writebuf(ft, zeros, 8) != 8 ||
      tli_writew(ft, channels == 2 ? 0xFFFF : 0) || tli_writew(ft, bits) ||
      tli_writew(ft, enc == TUL_ENCODING_SIGNED ? 0xFFFF : 0) || tli_writew(ft, 0xFFFF) ||
      tli_writew(ft, 0xFFFF) || tli_writedw(ft, rate) || tli_writedw(ft, 0) ||
      tli_writedw(ft, 0) || tli_writedw(ft, 0) || tli_writew(ft, 0) || tli_writew(ft, 0) ||
      tli_writew(ft, 0) || tli_writebuf(ft, zeros, 20) != 20 || tli_writebuf(ft, zeros, 64) != 64)
    return TUL_EOF;
  return TUL_SUCCESS;
}

// The frame count goes into the length and loop-end fields once it is known.
int stopwrite(tul_format_t *ft) {
  // Samples are counted over both channels, so 88200 stereo samples make 44100 frames.
  uint64_t frames = ft->transferred / (ft->signal.channels ? ft->signal.channels : 1);
  if (frames > UINT32_MAX) {
    tli_warn("`%s': %llu frames do not fit the header's 32-bit length", ft->filename,
             (unsigned long long)frames);
    // A bare cast would keep just the low 32 bits, turning 4294967301 frames into 5.
    frames = UINT32_MAX;
  }
  if (tli_seeki(ft, (int64_t)kLengthOffset, SEEK_SET) || tli_writedw(ft, (unsigned)frames) ||
      tli_seeki(ft, (int64_t)kLoopEndOffset, SEEK_SET) || tli_writedw(ft, (unsigned)frames))
    return TUL_EOF;
  return TUL_SUCCESS;
}

}  // namespace

const tul_format_handler_t *tli_avr_format_fn(void) {
  static const char *const names[] = {"avr", nullptr};
  static const unsigned write_encodings[] = {
      TUL_ENCODING_SIGNED, 16, 8, 0, TUL_ENCODING_UNSIGNED, 16, 8, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Audio Visual Research format; used on the Mac",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN | TUL_FILE_MONO | TUL_FILE_STEREO,
      .startread = startread,
      .read = tli_rawread,
      .startwrite = startwrite,
      .write = tli_rawwrite,
      .stopwrite = stopwrite,
      .seek = tli_rawseek,
      .write_encodings = write_encodings,
  };
  return &handler;
}
