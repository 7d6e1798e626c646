// MPEG audio: reading layers I-III through libmpg123 (with ID3 tags through libid3tag),
// writing MP3 through LAME.
#define TUL_MODULE "mp3"
#include "tul_i.h"

#include "id3.h"
#include "mpeg_header.h"

#include <lame/lame.h>
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The encoder library is reached through a table of functions bound when a stream starts.

#define TLI_LAME_FUNCTIONS(X)                                                                 \
  X(lame_init) X(lame_set_errorf) X(lame_set_debugf) X(lame_set_msgf) X(lame_set_num_samples)   \
  X(lame_get_num_channels) X(lame_set_num_channels) X(lame_set_in_samplerate)                  \
  X(lame_set_out_samplerate) X(lame_set_bWriteVbrTag) X(lame_set_brate) X(lame_set_quality)    \
  X(lame_get_VBR) X(lame_set_VBR) X(lame_set_VBR_q) X(lame_init_params)                        \
  X(lame_encode_buffer_float) X(lame_encode_flush) X(lame_close) X(lame_get_lametag_frame)     \
  X(id3tag_init) X(id3tag_set_title) X(id3tag_set_artist) X(id3tag_set_album)                  \
  X(id3tag_set_year) X(id3tag_set_comment) X(id3tag_set_track) X(id3tag_set_genre)             \
  X(id3tag_set_pad) X(lame_get_id3v2_tag) X(id3tag_set_fieldvalue) X(id3tag_set_textinfo_utf16)   \
  X(id3tag_set_comment_utf16)

#define TLI_MEMBER_(f) decltype(&::f) f;
#define TLI_INDEX_(f) idx_##f,
#define TLI_INFO_(f) {#f, reinterpret_cast<tli_dlptr>(&::f), nullptr},
#define TLI_ASSIGN_(f) t.f = reinterpret_cast<decltype(t.f)>(selected[idx_##f]);

struct lame_functions {
  TLI_LAME_FUNCTIONS(TLI_MEMBER_)
};

namespace lame_index {
enum { TLI_LAME_FUNCTIONS(TLI_INDEX_) count };
}

const tli_dlfunction_info lame_info[] = {TLI_LAME_FUNCTIONS(TLI_INFO_){nullptr, nullptr, nullptr}};
const char *const lame_library_names[] = {"libmp3lame", "libmp3lame-0", nullptr};

bool bind_lame(lame_functions &t, tli_dlhandle *dl) {
  using namespace lame_index;
  tli_dlptr selected[count];
  if (tli_open_dllibrary(1, "LAME encoder library", lame_library_names, lame_info, selected, dl))
    return false;
  TLI_LAME_FUNCTIONS(TLI_ASSIGN_)
  return true;
}

#undef TLI_MEMBER_
#undef TLI_INDEX_
#undef TLI_INFO_
#undef TLI_ASSIGN_

// ---------------------------------------------------------------------------
// Private state (one record for both directions)

struct mp3_priv {
  // Reading
  unsigned char *in_buffer;  // the duration scan's window on the file
  size_t in_buffer_size;
  mpg123_handle *decoder;
  tul_sample_t *scratch;      // decoded samples passed over while seeking
  uint64_t position;          // wide samples delivered (or passed over) since the start
  uint64_t search_bytes;      // bytes read before the first frame was found
  uint64_t search_limit;
  unsigned char head[10];     // the stream's first bytes, for a tag in front of the audio
  bool synced;                // the first frame was found: the input is MPEG audio
  bool gave_up;               // no frame within kFirstFrameSearch bytes
  bool length_estimated;
  bool length_exact;          // the length came from an information frame's count
  bool ended;

  // Writing
  unsigned char *out_buffer;
  size_t out_buffer_size;
  float *pcm_buffer;
  size_t pcm_buffer_bytes;
  bool mp2;
  lame_global_flags *encoder_handle;
  uint64_t samples_announced;
  int vbr_tag;
  uint64_t bytes_written;
  uint64_t written_tag_size;  // size of the ID3 version 2 tag at the start of what we wrote
  bool written_tag_known;
  lame_functions lame;
  tli_dlhandle lame_dl;
};
TLI_PLAIN_PRIV(mp3_priv);

mp3_priv *priv_of(tul_format_t *ft) { return tli_priv<mp3_priv>(ft); }

// ---------------------------------------------------------------------------
// Positioning shim: tli_seeki answers 0 or an error number; this handler's own operations
// answer TUL_SUCCESS or TUL_EOF.

int seek_to(tul_format_t *ft, uint64_t offset, int whence = SEEK_SET) {
  if (offset > (uint64_t)INT64_MAX) return TUL_EOF;
  return tli_seeki(ft, (int64_t)offset, whence) == 0 ? TUL_SUCCESS : TUL_EOF;
}

// Bytes of other data read before the first frame header after which the input is taken to
// be no MPEG audio at all (a large file of something else, a device giving zeros for ever).
constexpr uint64_t kFirstFrameSearch = 1 << 20;

// ---------------------------------------------------------------------------
// Duration scan: frame headers walked from the start of a seekable file, independently of
// the decoder.

// Frame count of an encoder information frame ("Xing" for VBR, "Info" for CBR) if `frame`
// (`size` bytes, a layer III frame) is one: 1 + count, or 1 when it holds no count; else 0.
uint64_t info_frame(const unsigned char *frame, size_t size) {
  if (size < 4 || (frame[1] & 0x06) != 0x02) return 0;  // layer III only
  const bool mpeg1 = (frame[1] & 0x18) == 0x18;
  const bool mono = (frame[3] >> 6) == 3;
  const size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const bool crc = !(frame[1] & 0x01);
  for (size_t at : {4 + side, 4 + side + (crc ? 2 : 0)}) {
    if (at + 12 > size) continue;
    const unsigned char *x = frame + at;
    if (memcmp(x, "Xing", 4) != 0 && memcmp(x, "Info", 4) != 0) continue;
    const uint32_t flags = (uint32_t)x[4] << 24 | (uint32_t)x[5] << 16 | (uint32_t)x[6] << 8 | x[7];
    if (!(flags & 1)) return 1;
    return 1 + ((uint32_t)x[8] << 24 | (uint32_t)x[9] << 16 | (uint32_t)x[10] << 8 | x[11]);
  }
  return 0;
}

// A window of the file for the scan: `fill` bytes of in_buffer hold the file from `start`.
struct scan_window {
  tul_format_t *ft;
  mp3_priv *p;
  uint64_t start = 0, fill = 0, file_pos = 0;
  bool eof = false, positioned = false;

  // Makes the bytes [pos, pos + n) available where the file has them; the count available.
  size_t at(uint64_t pos, size_t n) {
    if (!positioned || pos < start || pos > start + fill) {
      positioned = true;
      if (seek_to(ft, pos) != TUL_SUCCESS) return 0;
      start = file_pos = pos;
      fill = 0;
      eof = false;
    }
    if (pos + n > start + fill && !eof) {
      const size_t keep = (size_t)(start + fill - pos);
      memmove(p->in_buffer, p->in_buffer + (pos - start), keep);
      start = pos;
      fill = keep;
      const size_t got = tli_readbuf(ft, p->in_buffer + keep, p->in_buffer_size - keep);
      file_pos += got;
      fill += got;
      if (got < p->in_buffer_size - keep) eof = true;
    }
    return (size_t)std::min<uint64_t>(n, start + fill - pos);
  }
  const unsigned char *data(uint64_t pos) const { return p->in_buffer + (pos - start); }
};

// Length from the headers, in samples per channel: the frame count of an information frame,
// else (unless `info_only`) an extrapolation after 25 frames of one bitrate, else the count
// of all frames. False when nothing could be found.
bool duration_scan(tul_format_t *ft, mp3_priv *p, bool info_only, uint64_t *frames_out,
                   bool *exact, bool *from_info) {
  scan_window w{ft, p};
  uint64_t pos = 0, samples = 0, bytes = 0, first_counted = 0, tag_bytes = 0;
  unsigned long frames = 0, first_bitrate = 0, lost = 0;
  bool first = true, variable = false, synced = false;
  tli_mpeg_header h{}, next{}, stream{};
  for (;;) {
    const size_t n = w.at(pos, 4);
    if (n < 4) break;
    const unsigned char *b = w.data(pos);
    if (!tli_mpeg_parse_header(b, &h) || (synced && !tli_mpeg_same_stream(h, stream))) {
      // A tag, zero bytes, or something that is no frame: step over it. (Only a tag's header
      // is looked at, so that stepping over other data byte by byte moves little memory.)
      const size_t avail = w.at(pos, 10);
      const size_t tag = tli_id3_tag_size(w.data(pos), avail);
      if (tag) {
        pos += tag;
        if (!synced) tag_bytes += tag;
        continue;
      }
      if (synced) {
        if (lost++ == 0) tli_warn("lost sync");
        synced = false;
      }
      ++pos;
      if (!frames && first && pos > kFirstFrameSearch + tag_bytes) break;
      continue;
    }
    if (!synced) {
      // Sync is taken only where the next frame's header follows this one (or the file ends).
      const size_t have = w.at(pos, h.size + 4);
      if (have >= h.size + 4) {
        if (!tli_mpeg_parse_header(w.data(pos) + h.size, &next) || !tli_mpeg_same_stream(h, next)) {
          ++pos;
          continue;
        }
      } else if (have < h.size && !(have == w.at(pos, h.size) && w.eof)) {
        ++pos;
        continue;
      }
      synced = true;
      stream = h;
    }
    const size_t size = w.at(pos, h.size);
    tli_debug_more("bitrate=%lu", (unsigned long)h.bitrate);
    if (first) {
      first = false;
      if (const uint64_t info = info_frame(w.data(pos), size)) {
        if (info > 1) {
          *frames_out = (info - 1) * h.samples;
          *exact = *from_info = true;
          tli_debug("got exact duration from XING frame count (%lu)", (unsigned long)(info - 1));
          return true;
        }
        if (info_only) return false;
        first = true;  // the next frame is the first audio frame
        pos += h.size;
        continue;
      }
      if (info_only) return false;
      first_bitrate = h.bitrate;
      first_counted = pos;
    } else if (h.bitrate != first_bitrate) {
      variable = true;
    }
    ++frames;
    samples += h.samples;
    bytes += h.size;
    pos += h.size;
    if (frames == 25 && !variable) {
      const uint64_t length = tli_filelength(ft);
      const uint64_t data = length > first_counted ? length - first_counted : bytes;
      *frames_out = (uint64_t)((double)samples * (double)data / (double)bytes + 0.5);
      *exact = false;
      tli_debug("got approx. duration by CBR extrapolation");
      return true;
    }
  }
  if (lost > 1) tli_debug("lost sync %lu times", lost);
  if (!frames) return false;
  *frames_out = samples;
  *exact = true;
  tli_debug("got exact duration by scan to EOF (frames=%lu leftover=%lu)", frames,
            (unsigned long)(pos > w.start + w.fill ? 0 : w.start + w.fill - pos));
  return true;
}

// ---------------------------------------------------------------------------
// The decoder reads the stream through these, so that pipes, pushed-back bytes and the
// bounded search for the first frame work as for every other handler.

ssize_t decoder_read(void *handle, void *buf, size_t n) {
  auto *ft = static_cast<tul_format_t *>(handle);
  mp3_priv *p = priv_of(ft);
  const size_t got = tli_readbuf(ft, buf, n);
  if (got < n && tli_error(ft)) return -1;
  if (!p->synced) {
    // An ID3 version 2 tag at the very start does not count as other data; the decoder may
    // read its first bytes in small pieces.
    if (p->search_bytes < sizeof p->head) {
      const size_t k = std::min(got, sizeof p->head - (size_t)p->search_bytes);
      memcpy(p->head + p->search_bytes, buf, k);
      if (p->search_bytes + k == sizeof p->head) p->search_limit += tli_id3_tag_size(p->head, sizeof p->head);
    }
    p->search_bytes += got;
    if (p->search_bytes > p->search_limit) {
      p->gave_up = true;
      return -1;
    }
  }
  return (ssize_t)got;
}

off_t decoder_seek(void *handle, off_t offset, int whence) {
  auto *ft = static_cast<tul_format_t *>(handle);
  if (!ft->seekable || tli_seeki(ft, offset, whence) != 0) {
    if (ft->seekable) tli_clearerr(ft);
    ft->error_code = 0;
    return -1;
  }
  return (off_t)tli_tell(ft);
}

void close_decoder(mp3_priv *p) {
  if (!p->decoder) return;
  mpg123_close(p->decoder);
  mpg123_delete(p->decoder);
  p->decoder = nullptr;
}

// Opens a decoder on the stream from its current position (the start): 32-bit output of the
// stream's own rate and channels, the encoder's delay and padding removed, the decoder's own
// printing off and its ID3 parsing left to libid3tag. Channels and rate are those of the first
// frame; later frames are delivered in them. TUL_SUCCESS or TUL_EOF with the reason recorded.
int open_decoder(tul_format_t *ft, mp3_priv *p, long *rate, int *channels) {
  static const bool initialised = (mpg123_init(), true);
  (void)initialised;
  int error = MPG123_OK;
  p->decoder = mpg123_new(nullptr, &error);
  if (!p->decoder) {
    tli_fail_errno(ft, TUL_E_NOMEM, "cannot start the MP3 decoder: %s", mpg123_plain_strerror(error));
    return TUL_EOF;
  }
  mpg123_handle *mh = p->decoder;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_SKIP_ID3V2, 0);
  mpg123_param(mh, MPG123_RESYNC_LIMIT, (long)kFirstFrameSearch, 0);
  mpg123_format_none(mh);
  const long *rates = nullptr;
  size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (size_t i = 0; i < rate_count; ++i)
    mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_32);
  p->synced = false;
  p->search_bytes = 0;
  p->search_limit = kFirstFrameSearch;
  p->position = 0;
  p->ended = false;
  int encoding = 0;
  if (mpg123_replace_reader_handle(mh, decoder_read, decoder_seek, nullptr) != MPG123_OK ||
      mpg123_open_handle(mh, ft) != MPG123_OK ||
      mpg123_getformat(mh, rate, channels, &encoding) != MPG123_OK) {
    if (p->gave_up)
      tli_fail_errno(ft, TUL_E_FORMAT, "no MP3 frame found in the first %llu bytes",
                     (unsigned long long)kFirstFrameSearch);
    else if (!tli_error(ft) || !ft->error_code)
      tli_fail_errno(ft, TUL_EOF, "No valid MP3 frame found");
    close_decoder(p);
    return TUL_EOF;
  }
  p->synced = true;
  // From here on the format stays as it is.
  mpg123_format_none(mh);
  mpg123_format(mh, *rate, *channels, MPG123_ENC_SIGNED_32);
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Reading

void release_reader(mp3_priv *p) {
  close_decoder(p);
  tli_free(p->in_buffer);
  p->in_buffer = nullptr;
  tli_free(p->scratch);
  p->scratch = nullptr;
}

int startread_fail(tul_format_t *ft, mp3_priv *p, int code, const char *text) {
  if (text) tli_fail_errno(ft, code, "%s", text);
  release_reader(p);
  return TUL_EOF;
}

int startread(tul_format_t *ft) {
  mp3_priv *p = priv_of(ft);
  p->in_buffer_size = 64 * 1024;
  p->in_buffer = static_cast<unsigned char *>(tli_malloc(p->in_buffer_size));
  const bool ignore_length = ft->signal.length == TUL_IGNORE_LENGTH;
  ft->signal.length = 0;

  uint64_t tlen_ms = 0, frames_length = 0;
  bool have_length = false, exact = false, from_info = false;
  if (ft->seekable) {
    tli_id3_read_tag(ft, true, &tlen_ms);
    if (!ignore_length)
      have_length = duration_scan(ft, p, tlen_ms != 0, &frames_length, &exact, &from_info);
    if (seek_to(ft, 0) != TUL_SUCCESS) return startread_fail(ft, p, ft->error_code, nullptr);
    tli_rewind(ft);
  }

  ft->encoding.encoding = TUL_ENCODING_MPEG;
  long rate = 0;
  int channels = 0;
  if (open_decoder(ft, p, &rate, &channels) != TUL_SUCCESS) return startread_fail(ft, p, 0, nullptr);
  if (channels < 1 || channels > 2)
    return startread_fail(ft, p, TUL_E_FORMAT, "Cannot determine number of channels");
  ft->signal.channels = (unsigned)channels;
  ft->signal.precision = 16;
  ft->signal.rate = (double)rate;

  if (!ignore_length) {
    if (have_length && from_info) {
      // With an information frame the decoder knows the count less the encoder's delay and
      // padding, which is what it delivers.
      const off_t decoded = mpg123_length(p->decoder);
      if (decoded >= 0 && decoded <= (off_t)frames_length) frames_length = (uint64_t)decoded;
    }
    if (!have_length && tlen_ms) {
      frames_length = (uint64_t)std::min(ft->signal.rate * ((double)tlen_ms * 0.001) + 0.5, 1e18);
      have_length = true;
      exact = false;
    }
    if (have_length) {
      ft->signal.length = frames_length * ft->signal.channels;
      p->length_estimated = !exact;
      p->length_exact = exact;
    }
  }
  return TUL_SUCCESS;
}

// An estimated length (from TLEN or a CBR extrapolation) is shown to the user but must not cut
// the audio short, and tul_read stops at the stream's length. So while the decoder has more,
// the length is kept ahead of what has been delivered; at the real end it becomes exact.
void keep_estimate_ahead(tul_format_t *ft, mp3_priv *p, size_t delivered, size_t asked, bool ended) {
  if (!p->length_estimated) return;
  const uint64_t after = ft->transferred + delivered;
  if (ended) {
    ft->signal.length = after;
    p->length_estimated = false;
    return;
  }
  const uint64_t margin = 2 * (uint64_t)std::max(asked, tul_get_globals()->bufsiz);
  if (ft->signal.length < after + margin) ft->signal.length = after + margin;
}

// Decodes up to `len` samples (whole wide samples) into `buf`; the count, short at the end of
// the stream or after an unrecoverable error.
size_t decode(tul_format_t *ft, mp3_priv *p, tul_sample_t *buf, size_t len) {
  const unsigned channels = ft->signal.channels;
  len -= len % channels;
  size_t done = 0;
  while (done < len && !p->ended && p->decoder) {
    size_t bytes = 0;
    const int r = mpg123_read(p->decoder, buf + done, (len - done) * sizeof(tul_sample_t), &bytes);
    done += bytes / sizeof(tul_sample_t);
    if (r == MPG123_OK || r == MPG123_NEW_FORMAT) continue;
    p->ended = true;
    if (r == MPG123_DONE) {
      tli_debug("tul_mp3_input EOF");
    } else {
      tli_report("unrecoverable frame level error (%s).", mpg123_strerror(p->decoder));
    }
  }
  p->position += done / channels;
  return done;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  mp3_priv *p = priv_of(ft);
  const size_t done = decode(ft, p, buf, len);
  if (p->ended && p->length_exact && p->position * ft->signal.channels < ft->signal.length) {
    tli_warn("Premature EOF on .mp3 input file `%s': %llu of %llu samples", ft->filename,
             (unsigned long long)(p->position * ft->signal.channels),
             (unsigned long long)ft->signal.length);
    p->length_exact = false;
  }
  keep_estimate_ahead(ft, p, done, len, p->ended);
  return done;
}

int seek_fail(tul_format_t *ft, const char *why) {
  tli_fail_errno(ft, TUL_EOF, "%s", why);
  return TUL_EOF;
}

// Positions at sample `offset` exactly. The decoder's synthesis state depends on every frame
// decoded since it started, so only a continuous decode from the start gives the very samples
// of a full read: backwards the decoder starts afresh, and in both directions the samples up
// to the target are decoded and passed over.
int seek(tul_format_t *ft, uint64_t offset) {
  mp3_priv *p = priv_of(ft);
  if (ft->mode != 'r' || !ft->signal.channels) return TUL_EOF;
  const unsigned channels = ft->signal.channels;
  const uint64_t target = offset / channels;
  if (target < p->position || !p->decoder) {
    close_decoder(p);
    if (seek_to(ft, 0) != TUL_SUCCESS) return TUL_EOF;
    tli_rewind(ft);
    long rate = 0;
    int now_channels = 0;
    if (open_decoder(ft, p, &rate, &now_channels) != TUL_SUCCESS) return TUL_EOF;
    if ((unsigned)now_channels != channels) {
      close_decoder(p);
      return seek_fail(ft, "the stream changed while seeking");
    }
  }
  constexpr size_t kScratch = 16384;
  if (!p->scratch) p->scratch = static_cast<tul_sample_t *>(tli_malloc(kScratch * sizeof(tul_sample_t)));
  while (p->position < target) {
    const uint64_t want = std::min<uint64_t>(target - p->position, kScratch / channels) * channels;
    if (decode(ft, p, p->scratch, (size_t)want) < want) {
      tli_debug("seek failure. unexpected EOF (frames=%lu leftover=%lu)", (unsigned long)p->position,
                (unsigned long)(target - p->position));
      return seek_fail(ft, "seek position past the end of the audio");
    }
  }
  ft->error_code = 0;
  return TUL_SUCCESS;
}

int stopread(tul_format_t *ft) {
  release_reader(priv_of(ft));
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Writing

// LAME's messages go to the system's message output, their text as an argument.
void lame_message(unsigned level, const char *fmt, va_list ap) {
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  size_t n = strlen(text);
  while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  if (!n) return;
  switch (level) {
    case 1: tli_fail("%s", text); break;
    case 3: tli_report("%s", text); break;
    default: tli_debug("%s", text); break;
  }
}
void lame_errorf(const char *fmt, va_list ap) { lame_message(1, fmt, ap); }
void lame_debugf(const char *fmt, va_list ap) { lame_message(4, fmt, ap); }
void lame_msgf(const char *fmt, va_list ap) { lame_message(3, fmt, ap); }

void release_writer(mp3_priv *p) {
  if (p->encoder_handle) {
    p->lame.lame_close(p->encoder_handle);
    p->encoder_handle = nullptr;
  }
  tli_free(p->out_buffer);
  p->out_buffer = nullptr;
  tli_free(p->pcm_buffer);
  p->pcm_buffer = nullptr;
  tli_close_dllibrary(p->lame_dl);
}

// Start failures: the text (formatted here, with checking) is kept in the stream.
int startwrite_fail(tul_format_t *ft, mp3_priv *p, const char *fmt, ...) TUL_PRINTF(3, 4);
int startwrite_fail(tul_format_t *ft, mp3_priv *p, const char *fmt, ...) {
  char message[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  tli_fail_errno(ft, TUL_EOF, "%s", message);
  release_writer(p);
  return TUL_EOF;
}

// The code points of UTF-8 text; false when it is not valid UTF-8.
bool decode_utf8(const char *text, std::vector<uint32_t> &out) {
  const auto *s = (const unsigned char *)text;
  for (size_t i = 0; s[i];) {
    const unsigned b = s[i];
    size_t len = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    if (!len) return false;
    uint32_t cp = len == 1 ? b : b & (0x7fu >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

// Puts text (UTF-8, as comments hold it) into the tag in an encoding its frame declares: as
// Latin-1 when every character fits (plain ASCII stays as it is), otherwise as UTF-16 with a
// byte-order mark. Text that is not UTF-8 goes as it is.
void set_tag_text(const lame_functions &L, lame_global_flags *gfp, const char *frame, const char *text,
                  void (*latin1_setter)(lame_global_flags *, const char *)) {
  if (!text) return;
  std::vector<uint32_t> cps;
  if (!decode_utf8(text, cps)) {
    latin1_setter(gfp, text);
    return;
  }
  if (std::all_of(cps.begin(), cps.end(), [](uint32_t c) { return c <= 0xff; })) {
    std::string latin1;
    for (uint32_t c : cps) latin1 += (char)c;
    latin1_setter(gfp, latin1.c_str());
    return;
  }
  std::vector<unsigned short> wide = {0xfeff};
  for (uint32_t c : cps) {
    if (c >= 0x10000) {
      wide.push_back((unsigned short)(0xd800 + ((c - 0x10000) >> 10)));
      wide.push_back((unsigned short)(0xdc00 + ((c - 0x10000) & 0x3ff)));
    } else {
      wide.push_back((unsigned short)c);
    }
  }
  wide.push_back(0);
  const unsigned short no_description[] = {0xfeff, 0};
  const int rc = strcmp(frame, "COMM") == 0 ? L.id3tag_set_comment_utf16(gfp, "eng", no_description, wide.data())
                                             : L.id3tag_set_textinfo_utf16(gfp, frame, wide.data());
  if (rc != 0) tli_warn("could not put %s text into the ID3 tag", frame);
}

int startwrite(tul_format_t *ft) {
  mp3_priv *p = priv_of(ft);
  if (ft->encoding.encoding == TUL_ENCODING_UNKNOWN) {
    ft->encoding.encoding = TUL_ENCODING_MPEG;
  } else if (ft->encoding.encoding != TUL_ENCODING_MPEG) {
    tli_report("Encoding forced to MP2/MP3");
    ft->encoding.encoding = TUL_ENCODING_MPEG;
  }
  // MPEG audio stops at 48 kHz (the encoder refuses the rates between; it checks the channels).
  if (tli_check_header_fields(ft, 48000, 0) != TUL_SUCCESS) return TUL_EOF;
  p->mp2 = ft->filetype && strchr(ft->filetype, '2');
  if (p->mp2) {
    tli_fail_errno(ft, TUL_EOF, "Tul was compiled without MP2 encoding support");
    return TUL_EOF;
  }
  if (!bind_lame(p->lame, &p->lame_dl)) return TUL_EOF;
  const lame_functions &L = p->lame;

  const size_t bufsiz = tul_get_globals()->bufsiz;
  const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
  p->out_buffer_size = ((bufsiz / channels + 3) / 4) * 5 + 7200;
  p->out_buffer = static_cast<unsigned char *>(tli_malloc(p->out_buffer_size));
  p->pcm_buffer_bytes = 4 * bufsiz;
  p->pcm_buffer = static_cast<float *>(tli_malloc(p->pcm_buffer_bytes));

  p->encoder_handle = L.lame_init();
  if (!p->encoder_handle)
    return startwrite_fail(ft, p, "Initialization of LAME library failed");
  lame_global_flags *gfp = p->encoder_handle;
  L.lame_set_errorf(gfp, lame_errorf);
  L.lame_set_debugf(gfp, lame_debugf);
  L.lame_set_msgf(gfp, lame_msgf);

  const uint64_t length = ft->signal.length;
  p->samples_announced =
      length && length < TUL_IGNORE_LENGTH && ft->signal.channels ? length / ft->signal.channels : 0;
  L.lame_set_num_samples(gfp, (unsigned long)p->samples_announced);

  ft->signal.precision = 24;
  if (ft->signal.channels) {
    if (L.lame_set_num_channels(gfp, (int)ft->signal.channels) < 0)
      return startwrite_fail(ft, p, "Unsupported number of channels");
  } else {
    ft->signal.channels = (unsigned)L.lame_get_num_channels(gfp);
  }
  L.lame_set_in_samplerate(gfp, (int)ft->signal.rate);
  L.lame_set_out_samplerate(gfp, (int)ft->signal.rate);

  L.id3tag_init(gfp);
  L.id3tag_set_pad(gfp, 128);
  const tul_comments_t comments = ft->oob.comments;
  set_tag_text(L, gfp, "TIT2", tul_find_comment(comments, "Title"), L.id3tag_set_title);
  set_tag_text(L, gfp, "TPE1", tul_find_comment(comments, "Artist"), L.id3tag_set_artist);
  set_tag_text(L, gfp, "TALB", tul_find_comment(comments, "Album"), L.id3tag_set_album);
  if (const char *v = tul_find_comment(comments, "Tracknumber")) L.id3tag_set_track(gfp, v);
  if (const char *v = tul_find_comment(comments, "Year")) L.id3tag_set_year(gfp, v);
  set_tag_text(L, gfp, "COMM", tul_find_comment(comments, "Comment"), L.id3tag_set_comment);
  if (const char *v = tul_find_comment(comments, "Genre")) {
    if (L.id3tag_set_genre(gfp, v)) tli_warn("\"%s\" is not a recognized ID3v1 genre.", v);
  }
  if (const char *v = tul_find_comment(comments, "Discnumber")) {
    const size_t n = strlen(v) + 6;
    char *field = static_cast<char *>(tli_malloc(n));
    snprintf(field, n, "TPOS=%s", v);
    L.id3tag_set_fieldvalue(gfp, field);
    tli_free(field);
  }

  const double c = ft->encoding.compression;
  tli_debug("-C option is %f", c);
  // The information frame (encoder delay, padding and frame count) lets decoders give back
  // exactly the samples written; its placeholder can only be filled in where the output can
  // be rewritten.
  p->vbr_tag = ft->seekable;
  if (!std::isfinite(c)) {
    tli_report("using %s encoding defaults", "MP3");
  } else {
    const double a = std::fabs(c);
    const int bitrate = (int)std::floor(a);
    const double fraction = a - std::floor(a);
    const int quality = fraction == 0 ? -1 : (int)(fraction * 10 + 0.5);
    if (c < 0.5) {
      if (L.lame_get_VBR(gfp) == vbr_off) L.lame_set_VBR(gfp, vbr_default);
      if (!ft->seekable) tli_warn("unable to write VBR tag because we can't seek");
      if (L.lame_set_VBR_q(gfp, bitrate) < 0)
        return startwrite_fail(ft, p, "lame_set_VBR_q(%d) failed (should be between 0 and 9)",
                               bitrate);
      tli_report("lame_set_VBR_q(%d)", bitrate);
    } else {
      if (L.lame_set_brate(gfp, bitrate) < 0)
        return startwrite_fail(ft, p, "%slame_set_brate(%d) failed", "", bitrate);
      tli_report("(two)lame_set_brate(%d)", bitrate);
    }
    if (quality < 0) {
      tli_report("using %s default quality", "MP3");
    } else {
      if (L.lame_set_quality(gfp, quality) < 0)
        return startwrite_fail(ft, p, "lame_set_quality(%d) failed", quality);
      tli_report("lame_set_quality(%d)", quality);
    }
  }

  L.lame_set_bWriteVbrTag(gfp, p->vbr_tag);
  if (L.lame_init_params(gfp) < 0)
    return startwrite_fail(ft, p, "%s initialization failed", "LAME");
  return TUL_SUCCESS;
}

// The size of the ID3 version 2 tag whose 10-byte header is `h`, or 0 when `h` is no such
// header.
uint64_t id3v2_size(const unsigned char *h) {
  if (memcmp(h, "ID3", 3) != 0) return 0;
  return (((uint64_t)(h[6] & 0x7F) << 21) | ((uint64_t)(h[7] & 0x7F) << 14) |
          ((uint64_t)(h[8] & 0x7F) << 7) | (h[9] & 0x7F)) + 10;
}

// A failed write of encoded bytes, with the system's reason (`code`, or the one the byte
// layer recorded). A failure while closing is shown by its text alone, so the reason goes
// into the text there.
void write_failed(tul_format_t *ft, bool closing, int code = 0) {
  if (!code) code = ft->error_code > 0 && ft->error_code < TUL_E_HEADER ? ft->error_code : EIO;
  if (closing)
    tli_fail_errno(ft, code, "File write failed: %s", strerror(code));
  else
    tli_fail_errno(ft, code, "File write failed");
}

// Writes encoded bytes, noting the size of the tag LAME puts before the first frame (so that
// the tags can be updated at close even where the output cannot be read back).
bool write_out(tul_format_t *ft, mp3_priv *p, size_t n) {
  const unsigned char *b = p->out_buffer;
  if (p->bytes_written == 0 && n >= 10) {
    p->written_tag_known = true;
    p->written_tag_size = id3v2_size(b);
  }
  const size_t done = tli_writebuf(ft, b, n);
  p->bytes_written += done;
  return done == n;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  mp3_priv *p = priv_of(ft);
  const unsigned channels = ft->signal.channels;
  const size_t n = len / channels;
  if (n > (size_t)INT_MAX) {
    tli_fail_errno(ft, TUL_E_INVAL, "Encoding failed");
    return 0;
  }
  if (len * sizeof(float) > p->pcm_buffer_bytes) {
    tli_free(p->pcm_buffer);
    p->pcm_buffer_bytes = len * sizeof(float);
    p->pcm_buffer = static_cast<float *>(tli_malloc(p->pcm_buffer_bytes));
  }
  float *left = p->pcm_buffer, *right = nullptr;
  constexpr float scale = 32768.0f / 2147483648.0f;
  auto to_float = [](tul_sample_t s) {
    return s >= 0x7FFFFFC0 ? 32768.0f : (float)((s + 64) & ~127) * scale;
  };
  if (channels == 2) {
    right = left + n;
    for (size_t i = 0; i < n; ++i) {
      left[i] = to_float(buf[2 * i]);
      right[i] = to_float(buf[2 * i + 1]);
    }
  } else {
    for (size_t i = 0; i < n; ++i) left[i] = to_float(buf[i]);
  }
  const size_t need = (n + 3) / 4 * 5 + 7200;
  if (need > p->out_buffer_size) {
    tli_free(p->out_buffer);
    p->out_buffer_size = need;
    p->out_buffer = static_cast<unsigned char *>(tli_malloc(need));
  }
  const int coded = p->lame.lame_encode_buffer_float(p->encoder_handle, left, right, (int)n,
                                                     p->out_buffer, (int)p->out_buffer_size);
  if (coded < 0) {
    tli_fail_errno(ft, TUL_EOF, "Encoding failed");
    return 0;
  }
  if (!write_out(ft, p, (size_t)coded)) {
    write_failed(ft, false);
    return 0;
  }
  return len;
}

// Corrects the ID3 version 2 track length and writes the VBR information frame over its
// placeholder. Only warns: the audio is complete whatever happens here.
void update_tags(tul_format_t *ft, mp3_priv *p, uint64_t samples) {
  const lame_functions &L = p->lame;
  lame_global_flags *gfp = p->encoder_handle;
  if (seek_to(ft, 0, SEEK_END) != TUL_SUCCESS) {
    tli_warn("cannot update tags - seek to end failed");
    return;
  }
  const uint64_t file_size = tli_tell(ft);
  if (file_size == 0) {
    tli_warn("cannot update tags - file size is 0");
    return;
  }
  if (seek_to(ft, 0) != TUL_SUCCESS) {
    tli_warn("cannot update id3 tag - failed to seek to beginning");
    return;
  }
  // The tag size says where the first frame is. When the header cannot be read back (an
  // output opened for writing only), the size noted while writing serves; without either,
  // nothing is rewritten rather than guessing over the start of the file.
  unsigned char head[10];
  uint64_t tag_size = 0;
  if (tli_readbuf(ft, head, sizeof head) == sizeof head) {
    tag_size = id3v2_size(head);
  } else if (p->written_tag_known) {
    tli_clearerr(ft);
    tli_debug("cannot read back the id3 header; using the size written");
    tag_size = p->written_tag_size;
  } else {
    tli_warn("cannot update id3 tag - failed to read id3 header");
    return;
  }
  if (tag_size > file_size) {
    tli_warn("cannot update id3 tag - failed to read id3 header");
    return;
  }

  // Without a version 2 tag (LAME writes one only for tags given) there is no length to fix.
  if (samples != p->samples_announced && tag_size > 0) {
    unsigned char *tag = static_cast<unsigned char *>(tli_malloc(std::max<uint64_t>(tag_size, 1)));
    L.lame_set_num_samples(gfp, (unsigned long)samples);
    tli_debug("updated MP3 TLEN to %lu samples", (unsigned long)samples);
    size_t size = L.lame_get_id3v2_tag(gfp, tag, (size_t)tag_size);
    if (size != tag_size && size <= tag_size + 128) {
      L.id3tag_set_pad(gfp, (size_t)(tag_size + 128 - size));
      size = L.lame_get_id3v2_tag(gfp, tag, (size_t)tag_size);
    }
    if (size == tag_size) {
      if (seek_to(ft, 0) == TUL_SUCCESS && tli_writebuf(ft, tag, size) == size)
        tli_debug("Rewrote Id3v2 tag (%lu bytes)", (unsigned long)size);
      else
        tli_warn("cannot update track length info - failed to write tag");
    } else {
      tli_warn("cannot update track length info - failed to adjust tag size");
    }
    tli_free(tag);
  }

  if (p->vbr_tag) {
    if (seek_to(ft, tag_size) != TUL_SUCCESS) {
      tli_warn("cannot write VBR tag - seek to tag block failed");
      return;
    }
    unsigned char frame[2880];
    const size_t size = L.lame_get_lametag_frame(gfp, frame, sizeof frame);
    if (size > sizeof frame) {
      tli_warn("cannot write VBR tag - VBR tag too large for buffer");
    } else if (size) {
      if (tli_writebuf(ft, frame, size) == size)
        tli_debug("rewrote VBR tag (%lu bytes)", (unsigned long)size);
      else
        tli_warn("cannot write VBR tag - VBR tag write failed");
    }
  }
}

int stopwrite(tul_format_t *ft) {
  mp3_priv *p = priv_of(ft);
  const uint64_t samples = ft->signal.channels ? ft->transferred / ft->signal.channels : 0;
  bool ok = true;
  const int coded =
      p->lame.lame_encode_flush(p->encoder_handle, p->out_buffer, (int)p->out_buffer_size);
  if (coded < 0) {
    tli_fail_errno(ft, TUL_EOF, "Encoding failed");
    ok = false;
  } else if (!write_out(ft, p, (size_t)coded)) {
    write_failed(ft, true);
    ok = false;
  } else if (ft->seekable && tli_flush(ft) != 0) {
    // What is still buffered must reach the file before the tags are rewritten in it; a
    // full disk shows here rather than as a failed seek.
    write_failed(ft, true, errno ? errno : EIO);
    tli_clearerr(ft);
    ok = false;
  }
  if (ok && ft->seekable && (samples != p->samples_announced || p->vbr_tag))
    update_tags(ft, p, samples);
  release_writer(p);
  return ok ? TUL_SUCCESS : TUL_EOF;
}

const char *const names[] = {"mp3", "mp2", "audio/mpeg", nullptr};
const unsigned write_encodings[] = {TUL_ENCODING_MPEG, 0, 0};
const double write_rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 0};

const tul_format_handler_t handler = {
    .description = "MPEG Layer 2/3 lossy audio compression",
    .names = names,
    .startread = startread,
    .read = read_samples,
    .stopread = stopread,
    .startwrite = startwrite,
    .write = write_samples,
    .stopwrite = stopwrite,
    .seek = seek,
    .write_encodings = write_encodings,
    .write_rates = write_rates,
    .priv_size = tli_priv_size<mp3_priv>(),
};

}  // namespace

const tul_format_handler_t *tli_mp3_format_fn(void) { return &handler; }
