// AMR narrow-band (reading and writing) and wide-band (reading) in the RFC 4867 storage
// format, through the opencore-amr libraries: a magic line, then frames of a table-of-contents
// byte and the coded bytes, each 20 ms of single-channel speech.
#define TUL_MODULE "amr"
#include "tul_i.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>

#include <array>
#include <cerrno>
#include <cmath>

namespace {

// Frame bytes, including the table-of-contents byte, by frame type ((toc >> 3) & 15); 0 marks
// a type that cannot occur (reserved types end the stream rather than reach the decoder).
constexpr std::array<uint8_t, 16> kNbFrameBytes = {13, 14, 16, 18, 20, 21, 27, 32,
                                                   6,  0,  0,  0,  0,  0,  0,  1};
constexpr std::array<uint8_t, 16> kWbFrameBytes = {18, 24, 33, 37, 41, 47, 51, 59,
                                                   61, 6,  0,  0,  0,  0,  1,  1};
// The largest entry in either size table is 61, so one buffer of this size holds a frame of either
// variant.
constexpr size_t kMaxFrameBytes = 64;
// A 20 ms frame is 320 samples at 16000 Hz; narrow-band uses only the first 160 places of a buffer
// this long.
constexpr size_t kMaxFrameSamples = 320;
constexpr unsigned kMaxMode = 7;

// What the shared reading code needs to know about one variant. The two constants below are passed
// as template arguments, so each variant gets its own set of plain functions to put in its
// handler.
struct amr_variant {
  const char *magic;
  size_t magic_len;
  unsigned samples_per_frame;
  double rate;
  tul_encoding_t encoding;
  const std::array<uint8_t, 16> *frame_bytes;
  void *(*decoder_init)();
  void (*decode)(void *, const unsigned char *, short *, int);
  void (*decoder_exit)(void *);
};

const amr_variant nb = {"#!AMR\n", 6, 160, 8000, TUL_ENCODING_AMR_NB, &kNbFrameBytes,
                        Decoder_Interface_init, Decoder_Interface_Decode, Decoder_Interface_exit};
const amr_variant wb = {"#!AMR-WB\n", 9, 320, 16000, TUL_ENCODING_AMR_WB, &kWbFrameBytes,
                        D_IF_init, D_IF_decode, D_IF_exit};

struct amr_priv {
  void *state;  // decoder or encoder
  unsigned mode;
  // When reading, the next sample to hand out, with samples_per_frame meaning the buffer is used
  // up. When writing, the number of samples collected so far, with 0 meaning none are waiting.
  size_t pcm_index;
  int16_t pcm[kMaxFrameSamples];
};
TLI_PLAIN_PRIV(amr_priv);

amr_priv *priv_of(tul_format_t *ft) { return tli_priv<amr_priv>(ft); }

// The frame type sits in bits 3 to 6. For example, 0x3C >> 3 is 7, which gives 32 bytes in
// narrow-band and 59 in wide-band.
unsigned frame_bytes(const amr_variant &v, uint8_t toc) { return (*v.frame_bytes)[(toc >> 3) & 15]; }

// ---------------------------------------------------------------------------
// Reading

// Counts the whole frames from the current position to the end of the file, and returns there.
uint64_t count_frames(tul_format_t *ft, const amr_variant &v) {
  // A file size of 0 is taken as unknown, and the check against the end of the file is then
  // skipped.
  const uint64_t start = tli_tell(ft), file_size = tli_filelength(ft);
  uint64_t frames = 0, pos = start;
  uint8_t toc;
  while (tli_read_b_buf(ft, &toc, 1) == 1) {
    const unsigned size = frame_bytes(v, toc);
    // A seek past the end of a file can succeed, so a cut last frame has to be caught by its size.
    // With 13-byte frames from position 6 in a 37-byte file, the frames at 6 and 19 count, but the
    // one at 32 would end at 45 and stops the loop.
    if (size == 0 || (file_size && pos + size > file_size)) break;
    // The table-of-contents byte is already read, hence one byte less; a one-byte frame moves
    // nothing.
    if (tli_seeki(ft, (int64_t)size - 1, SEEK_CUR) != 0) {
      tli_fail("seek");
      break;
    }
    pos += size;
    ++frames;
  }
  tli_debug("frames=%lu", (unsigned long)frames);
  // The loop usually ends by running into the end of the file, so that state is cleared before
  // going back for the real decoding.
  tli_clearerr(ft);
  tli_seeki(ft, (int64_t)start, SEEK_SET);
  return frames;
}

template <const amr_variant &V> int startread(tul_format_t *ft) {
  amr_priv *p = priv_of(ft);
  char magic[16];
  if (tli_readchars(ft, magic, V.magic_len) != TUL_SUCCESS) return TUL_EOF;
  if (memcmp(magic, V.magic, V.magic_len) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "invalid magic number");
    return TUL_EOF;
  }
  // Marks the buffer as used up, so the first read decodes a frame before copying anything.
  p->pcm_index = V.samples_per_frame;
  p->state = V.decoder_init();
  if (!p->state) {
    tli_fail_errno(ft, TUL_E_NOMEM, "AMR decoder failed to initialize.");
    return TUL_EOF;
  }
  ft->signal.rate = V.rate;
  ft->signal.channels = 1;
  ft->encoding.encoding = V.encoding;
  // Counting the frames needs a file; on a pipe the length stays unknown.
  const bool count = ft->seekable && ft->signal.length != TUL_IGNORE_LENGTH;
  // The position is just past the magic here, where counting must begin. Fifty narrow-band frames
  // give 50 * 160 = 8000 samples, one second.
  ft->signal.length = count ? count_frames(ft, V) * V.samples_per_frame : 0;
  return TUL_SUCCESS;
}

// Decodes the next frame into the PCM buffer; false at the end or on a short frame.
template <const amr_variant &V> bool decode_frame(tul_format_t *ft, amr_priv *p) {
  uint8_t frame[kMaxFrameBytes];
  if (tli_read_b_buf(ft, frame, 1) != 1) return false;
  const unsigned size = frame_bytes(V, frame[0]);
  // Size 0 must be ruled out first, because size - 1 is unsigned and would wrap to a huge length.
  if (size == 0 || tli_read_b_buf(ft, frame + 1, size - 1) != size - 1) return false;
  V.decode(p->state, frame, p->pcm, 0);
  p->pcm_index = 0;
  return true;
}

// Frames and requests need not line up. Asked for 200 narrow-band samples, it copies 160 from one
// frame and 40 from the next, and leaves pcm_index at 40 for the following call. A short count is
// the only sign that the frames have ended.
template <const amr_variant &V> size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  amr_priv *p = priv_of(ft);
  size_t done = 0;
  while (done < len) {
    if (p->pcm_index >= V.samples_per_frame && !decode_frame<V>(ft, p)) {
      p->pcm_index = V.samples_per_frame;
      break;
    }
    const size_t n = std::min<size_t>(V.samples_per_frame - p->pcm_index, len - done);
    for (size_t i = 0; i < n; ++i) buf[done + i] = tli_sample_from_16(p->pcm[p->pcm_index + i]);
    p->pcm_index += n;
    done += n;
  }
  return done;
}

template <const amr_variant &V> int stopread(tul_format_t *ft) {
  amr_priv *p = priv_of(ft);
  if (p->state) V.decoder_exit(p->state);
  p->state = nullptr;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Writing (narrow-band)

int nb_startwrite(tul_format_t *ft) {
  amr_priv *p = priv_of(ft);
  p->mode = 0;
  const double c = ft->encoding.compression;
  // Positive infinity selects mode 0. Anything else must be a whole number in range: 7 passes,
  // while 7.5, -1 and NaN fail. This runs before the encoder exists, so a refusal has nothing to
  // release.
  if (!(std::isinf(c) && c > 0)) {
    if (!(c >= 0 && c <= kMaxMode && c == std::floor(c))) {
      tli_fail_errno(ft, TUL_E_INVAL, "compression level must be a whole number from 0 to %i",
                     (int)kMaxMode);
      return TUL_EOF;
    }
    p->mode = (unsigned)c;
  }
  // The 1 turns on discontinuous transmission, so frame sizes can vary and encode_frame relies on
  // the returned byte count.
  p->state = Encoder_Interface_init(1);
  if (!p->state) {
    tli_fail_errno(ft, TUL_E_NOMEM, "AMR encoder failed to initialize.");
    return TUL_EOF;
  }
  if (tli_writes(ft, nb.magic) != TUL_SUCCESS) {
    Encoder_Interface_exit(p->state);
    p->state = nullptr;
    tli_fail_errno(ft, errno ? errno : TUL_E_INVAL, "write error");
    return TUL_EOF;
  }
  p->pcm_index = 0;
  return TUL_SUCCESS;
}

// Encodes the full PCM frame and writes it.
bool encode_frame(tul_format_t *ft, amr_priv *p) {
  unsigned char out[kMaxFrameBytes];
  // Reset before encoding, so that after a failure nb_stopwrite does not pad and encode the same
  // frame again.
  p->pcm_index = 0;
  const int bytes = Encoder_Interface_Encode(p->state, (Mode)p->mode, p->pcm, out, 1);
  if (bytes <= 0 || (size_t)bytes > sizeof out) {
    tli_fail_errno(ft, TUL_E_INVAL, "AMR encoder failed");
    return false;
  }
  if (tli_writebuf(ft, out, (size_t)bytes) != (size_t)bytes) {
    tli_fail_errno(ft, errno ? errno : TUL_E_INVAL, "write error");
    return false;
  }
  return true;
}

// Only full frames are encoded; the rest waits in pcm. From an empty buffer, 400 samples write two
// frames and keep 80. A failure returns 0, even if earlier frames of this call were written.
size_t nb_write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  amr_priv *p = priv_of(ft);
  for (size_t done = 0; done < len;) {
    const size_t n = std::min<size_t>(nb.samples_per_frame - p->pcm_index, len - done);
    for (size_t i = 0; i < n; ++i) p->pcm[p->pcm_index + i] = tli_sample_to_16(buf[done + i], ft->clips);
    p->pcm_index += n;
    done += n;
    if (p->pcm_index == nb.samples_per_frame && !encode_frame(ft, p)) return 0;
  }
  return len;
}

// Pads a partial frame with silence, so the coded length rounds up to a multiple of 160 samples.
// With nothing waiting, no frame is added. The encoder must be released only after this last
// frame.
int nb_stopwrite(tul_format_t *ft) {
  amr_priv *p = priv_of(ft);
  bool ok = true;
  if (p->pcm_index) {
    std::fill(p->pcm + p->pcm_index, p->pcm + nb.samples_per_frame, (int16_t)0);
    ok = encode_frame(ft, p);
  }
  Encoder_Interface_exit(p->state);
  p->state = nullptr;
  return ok ? TUL_SUCCESS : TUL_EOF;
}

int wb_startwrite(tul_format_t *ft) {
  tli_fail_errno(ft, TUL_E_FORMAT, "Tul was compiled without AMR-WB encoding support.");
  return TUL_EOF;
}

const char *const nb_names[] = {"amr-nb", "anb", nullptr};
const char *const wb_names[] = {"amr-wb", "awb", nullptr};
// An encoding is followed by its bit sizes up to a 0, and another 0 ends the list; AMR has no
// fixed bit size to give.
const unsigned nb_encodings[] = {TUL_ENCODING_AMR_NB, 0, 0};
const unsigned wb_encodings[] = {TUL_ENCODING_AMR_WB, 0, 0};
const double nb_rates[] = {8000, 0};
const double wb_rates[] = {16000, 0};

const tul_format_handler_t nb_handler = {
    .description = "3GPP Adaptive Multi Rate Narrow-Band (AMR-NB) lossy speech compressor",
    .names = nb_names,
    .flags = TUL_FILE_MONO,
    .startread = startread<nb>,
    .read = read_samples<nb>,
    .stopread = stopread<nb>,
    .startwrite = nb_startwrite,
    .write = nb_write,
    .stopwrite = nb_stopwrite,
    .write_encodings = nb_encodings,
    .write_rates = nb_rates,
    .priv_size = tli_priv_size<amr_priv>(),
};

// No write or stopwrite is set, as wb_startwrite always fails.
const tul_format_handler_t wb_handler = {
    .description = "3GPP Adaptive Multi Rate Wide-Band (AMR-WB) lossy speech compressor",
    .names = wb_names,
    .flags = TUL_FILE_MONO,
    .startread = startread<wb>,
    .read = read_samples<wb>,
    .stopread = stopread<wb>,
    .startwrite = wb_startwrite,
    .write_encodings = wb_encodings,
    .write_rates = wb_rates,
    .priv_size = tli_priv_size<amr_priv>(),
};

}  // namespace

const tul_format_handler_t *tli_amr_nb_format_fn(void) { return &nb_handler; }
const tul_format_handler_t *tli_amr_wb_format_fn(void) { return &wb_handler; }
