// MPEG audio: reading layers I-III through libmad (with ID3 tags through libid3tag), writing
// MP3 through LAME.
#define TUL_MODULE "mp3"
#include "tul_i.h"

#include "id3.h"

#include <lame/lame.h>
#include <mad.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The two libraries are reached through tables of functions bound when a stream starts.

#define TLI_MAD_FUNCTIONS(X)                                                                  \
  X(mad_stream_init) X(mad_frame_init) X(mad_synth_init) X(mad_stream_buffer) X(mad_stream_skip) \
  X(mad_frame_decode) X(mad_header_init) X(mad_header_decode) X(mad_synth_frame)             \
  X(mad_stream_errorstr) X(mad_frame_finish) X(mad_stream_finish)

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

struct mad_functions {
  TLI_MAD_FUNCTIONS(TLI_MEMBER_)
};
struct lame_functions {
  TLI_LAME_FUNCTIONS(TLI_MEMBER_)
};

namespace mad_index {
enum { TLI_MAD_FUNCTIONS(TLI_INDEX_) count };
}
namespace lame_index {
enum { TLI_LAME_FUNCTIONS(TLI_INDEX_) count };
}

const tli_dlfunction_info mad_info[] = {TLI_MAD_FUNCTIONS(TLI_INFO_){nullptr, nullptr, nullptr}};
const tli_dlfunction_info lame_info[] = {TLI_LAME_FUNCTIONS(TLI_INFO_){nullptr, nullptr, nullptr}};
const char *const mad_library_names[] = {"libmad", "libmad-0", nullptr};
const char *const lame_library_names[] = {"libmp3lame", "libmp3lame-0", nullptr};

bool bind_mad(mad_functions &t, tli_dlhandle *dl) {
  using namespace mad_index;
  tli_dlptr selected[count];
  if (tli_open_dllibrary(1, "MAD decoder library", mad_library_names, mad_info, selected, dl))
    return false;
  TLI_MAD_FUNCTIONS(TLI_ASSIGN_)
  return true;
}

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
  unsigned char *in_buffer;
  size_t in_buffer_size;
  uint64_t buffer_file_pos;  // file offset of in_buffer[0]
  uint64_t input_pos;        // file offset of the next byte to read
  bool guard_added;          // the zero bytes libmad needs after the last frame were given
  bool streams_ready;
  struct mad_stream stream;
  struct mad_frame frame;
  struct mad_synth synth;
  unsigned long frame_count;
  size_t synth_pos;
  bool first_frame_checked;
  bool synced;         // a frame header was found: the input is MPEG audio
  uint64_t tag_bytes;  // ID3 tags skipped before that; they do not count as junk
  bool gave_up;        // no frame within kFirstFrameSearch bytes
  bool have_info_frame;  // the first frame is an encoder information frame, not audio
  uint64_t info_frame_offset;
  struct mad_header info_header;
  bool length_estimated;
  mad_functions mad;
  tli_dlhandle mad_dl;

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

// ---------------------------------------------------------------------------
// Input buffering and error recovery

unsigned samples_per_frame(const struct mad_header &h) { return 32 * MAD_NSBSAMPLES(&h); }

uint64_t frame_offset(const mp3_priv *p) {
  return p->buffer_file_pos + (uint64_t)(p->stream.this_frame - p->in_buffer);
}

// Keeps the bytes libmad has not consumed, tops the buffer up from the file and hands it to
// the stream again. At the end of the input libmad is given MAD_BUFFER_GUARD zero bytes once,
// without which it cannot decode the last frame. False when nothing more can come.
bool refill(tul_format_t *ft, mp3_priv *p) {
  size_t keep = 0;
  if (p->stream.next_frame) {
    keep = (size_t)(p->stream.bufend - p->stream.next_frame);
    // No frame is anywhere near this large; such bytes are not worth keeping.
    if (keep >= p->in_buffer_size / 2) keep = 0;
    memmove(p->in_buffer, p->stream.bufend - keep, keep);
  }
  size_t got = 0;
  if (!p->guard_added) got = tli_readbuf(ft, p->in_buffer + keep, p->in_buffer_size - MAD_BUFFER_GUARD - keep);
  p->buffer_file_pos = p->input_pos - keep;
  p->input_pos += got;
  bool more = true;
  if (got == 0) {
    if (p->guard_added || tli_error(ft)) {
      more = false;
    } else {
      memset(p->in_buffer + keep, 0, MAD_BUFFER_GUARD);
      got = MAD_BUFFER_GUARD;
      p->guard_added = true;
    }
  }
  p->mad.mad_stream_buffer(&p->stream, p->in_buffer, keep + got);
  return more;
}

// Skips an ID3 tag at the current frame position; true when there was one.
bool skip_tag(mp3_priv *p) {
  if (!p->stream.this_frame) return false;
  const size_t n = (size_t)(p->stream.bufend - p->stream.this_frame);
  const size_t size = tli_id3_tag_size(p->stream.this_frame, n);
  if (!size) return false;
  // libmad skips from the frame position and reads on through later buffers as needed.
  p->mad.mad_stream_skip(&p->stream, size);
  if (!p->synced) p->tag_bytes += size;
  return true;
}

enum class next_step { retry, end, fatal };

// Bytes of other data read before the first frame header after which the input is taken to
// be no MPEG audio at all (a large file of something else, a device giving zeros for ever).
constexpr uint64_t kFirstFrameSearch = 1 << 20;

bool search_exhausted(tul_format_t *ft, mp3_priv *p) {
  if (p->synced || p->input_pos <= kFirstFrameSearch + p->tag_bytes) return false;
  tli_fail_errno(ft, TUL_E_FORMAT, "no MP3 frame found in the first %llu bytes",
                 (unsigned long long)kFirstFrameSearch);
  p->gave_up = true;
  return true;
}

// What to do after a decoding error: refill for a short buffer, skip a tag where sync was
// lost, go on after other recoverable errors (libmad resynchronises by itself).
next_step recover(tul_format_t *ft, mp3_priv *p, bool warn) {
  const int error = p->stream.error;
  if (error == MAD_ERROR_BUFLEN) return refill(ft, p) ? next_step::retry : next_step::end;
  if (MAD_RECOVERABLE(error)) {
    if (skip_tag(p)) return next_step::retry;
    if (warn) {
      if (error == MAD_ERROR_LOSTSYNC)
        tli_warn("MAD lost sync");
      else
        tli_warn("recoverable MAD error");
    }
    return next_step::retry;
  }
  if (warn) tli_warn("unrecoverable MAD error");
  return next_step::fatal;
}

// 1: a header was decoded into `h`; 0: end of input; -1: unrecoverable error.
int next_header(tul_format_t *ft, mp3_priv *p, struct mad_header *h) {
  for (;;) {
    if (p->mad.mad_header_decode(h, &p->stream) == 0) {
      p->synced = true;
      return 1;
    }
    if (search_exhausted(ft, p)) return -1;
    switch (recover(ft, p, true)) {
      case next_step::retry: continue;
      case next_step::end: return 0;
      case next_step::fatal: return -1;
    }
  }
}

void init_streams(mp3_priv *p) {
  p->mad.mad_stream_init(&p->stream);
  p->mad.mad_frame_init(&p->frame);
  p->mad.mad_synth_init(&p->synth);
  p->synth.pcm.length = 0;
  p->synth_pos = 0;
  p->streams_ready = true;
}

void finish_streams(mp3_priv *p) {
  if (!p->streams_ready) return;
  p->mad.mad_frame_finish(&p->frame);
  p->mad.mad_stream_finish(&p->stream);
  p->streams_ready = false;
}

// Starts decoding afresh at byte `offset` of a seekable file.
int restart_at(tul_format_t *ft, mp3_priv *p, uint64_t offset) {
  finish_streams(p);
  init_streams(p);
  p->guard_added = false;
  if (seek_to(ft, offset) != TUL_SUCCESS) {
    p->input_pos = p->buffer_file_pos = 0;
    p->guard_added = true;  // nothing can be read from where we are
    p->mad.mad_stream_buffer(&p->stream, p->in_buffer, 0);
    return TUL_EOF;
  }
  p->input_pos = p->buffer_file_pos = offset;
  refill(ft, p);
  return TUL_SUCCESS;
}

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

// Decodes the next audio frame into p->frame (an information frame at the start is passed
// over: it carries no audio). 1: decoded; 0: end of input; -1: unrecoverable error.
int decode_frame(tul_format_t *ft, mp3_priv *p) {
  for (;;) {
    if (p->mad.mad_frame_decode(&p->frame, &p->stream) == 0) {
      p->synced = true;
      if (!p->first_frame_checked) {
        p->first_frame_checked = true;
        const size_t size = (size_t)(p->stream.next_frame - p->stream.this_frame);
        if (info_frame(p->stream.this_frame, size)) {
          p->have_info_frame = true;
          p->info_frame_offset = frame_offset(p);
          p->info_header = p->frame.header;
          continue;
        }
      }
      return 1;
    }
    if (search_exhausted(ft, p)) return -1;
    switch (recover(ft, p, false)) {
      case next_step::retry: continue;
      case next_step::end: return 0;
      case next_step::fatal: return -1;
    }
  }
}

// Length from the headers, in samples per channel: the frame count of an information frame,
// else (unless `info_only`) an extrapolation after 25 frames of one bitrate, else the count
// of all frames. False when nothing could be found.
bool duration_scan(tul_format_t *ft, mp3_priv *p, bool info_only, uint64_t *frames_out,
                   bool *exact) {
  if (restart_at(ft, p, 0) != TUL_SUCCESS) return false;
  struct mad_header h;
  p->mad.mad_header_init(&h);
  uint64_t samples = 0, bytes = 0, first_counted = 0;
  unsigned long frames = 0, first_bitrate = 0;
  bool first = true, variable = false, found = false;
  int r;
  while ((r = next_header(ft, p, &h)) == 1) {
    const size_t size = (size_t)(p->stream.next_frame - p->stream.this_frame);
    const unsigned spf = samples_per_frame(h);
    tli_debug_more("bitrate=%lu", h.bitrate);
    if (first) {
      first = false;
      if (const uint64_t info = info_frame(p->stream.this_frame, size)) {
        if (info > 1) {
          *frames_out = (info - 1) * spf;
          *exact = true;
          tli_debug("got exact duration from XING frame count (%lu)", (unsigned long)(info - 1));
          return true;
        }
        if (info_only) return false;
        first = true;  // the next frame is the first audio frame
        continue;
      }
      if (info_only) return false;
      first_bitrate = h.bitrate;
      first_counted = frame_offset(p);
    } else if (h.bitrate != first_bitrate) {
      variable = true;
    }
    ++frames;
    samples += spf;
    bytes += size;
    found = true;
    if (frames == 25 && !variable) {
      const uint64_t length = tli_filelength(ft);
      const uint64_t data = length > first_counted ? length - first_counted : bytes;
      *frames_out = (uint64_t)((double)samples * (double)data / (double)bytes + 0.5);
      *exact = false;
      tli_debug("got approx. duration by CBR extrapolation");
      return true;
    }
  }
  if (r < 0 || !found) return false;
  *frames_out = samples;
  *exact = true;
  tli_debug("got exact duration by scan to EOF (frames=%lu leftover=%lu)", frames,
            (unsigned long)(p->stream.bufend - p->stream.next_frame));
  return true;
}

// ---------------------------------------------------------------------------
// Reading

void release_reader(mp3_priv *p) {
  finish_streams(p);
  tli_free(p->in_buffer);
  p->in_buffer = nullptr;
  tli_close_dllibrary(p->mad_dl);
}

int startread_fail(tul_format_t *ft, mp3_priv *p, int code, const char *text) {
  if (text) tli_fail_errno(ft, code, "%s", text);
  release_reader(p);
  return TUL_EOF;
}

int startread(tul_format_t *ft) {
  mp3_priv *p = priv_of(ft);
  if (!bind_mad(p->mad, &p->mad_dl)) return TUL_EOF;
  // Big enough for any frame whatever the user's buffer size.
  p->in_buffer_size = std::max<size_t>(tul_get_globals()->bufsiz, 16384) + MAD_BUFFER_GUARD;
  p->in_buffer = static_cast<unsigned char *>(tli_malloc(p->in_buffer_size));
  const bool ignore_length = ft->signal.length == TUL_IGNORE_LENGTH;
  ft->signal.length = 0;

  uint64_t tlen_ms = 0, frames_length = 0;
  bool have_length = false, exact = false;
  if (ft->seekable) {
    tli_id3_read_tag(ft, true, &tlen_ms);
    if (!ignore_length) have_length = duration_scan(ft, p, tlen_ms != 0, &frames_length, &exact);
    if (p->gave_up) return startread_fail(ft, p, TUL_E_FORMAT, nullptr);
    finish_streams(p);
    if (seek_to(ft, 0) != TUL_SUCCESS) return startread_fail(ft, p, ft->error_code, nullptr);
    tli_rewind(ft);
  }

  init_streams(p);
  ft->encoding.encoding = TUL_ENCODING_MPEG;
  p->input_pos = 0;
  p->guard_added = false;
  refill(ft, p);
  if (tli_error(ft)) return startread_fail(ft, p, ft->error_code, nullptr);

  if (decode_frame(ft, p) != 1) {
    if (p->gave_up) return startread_fail(ft, p, TUL_E_FORMAT, nullptr);
    if (!p->have_info_frame)
      return startread_fail(ft, p, TUL_EOF, "No valid MP3 frame found");
    // Only an information frame: a stream without audio; its header still tells the format.
    p->frame.header = p->info_header;
    p->synth.pcm.samplerate = p->info_header.samplerate;
    p->synth.pcm.length = 0;
  } else {
    p->frame_count = 1;
    p->mad.mad_synth_frame(&p->synth, &p->frame);
  }
  const int mode = p->frame.header.mode;
  if (mode > 3) return startread_fail(ft, p, TUL_E_FORMAT, "Cannot determine number of channels");
  ft->signal.channels = mode == MAD_MODE_SINGLE_CHANNEL ? 1 : 2;
  ft->signal.precision = 16;
  ft->signal.rate = p->synth.pcm.samplerate;
  p->synth_pos = 0;

  if (!ignore_length) {
    if (!have_length && tlen_ms) {
      frames_length = (uint64_t)std::min(ft->signal.rate * ((double)tlen_ms * 0.001) + 0.5, 1e18);
      have_length = true;
      exact = false;
    }
    if (have_length) {
      ft->signal.length = frames_length * ft->signal.channels;
      p->length_estimated = !exact;
    }
  }
  return TUL_SUCCESS;
}

inline tul_sample_t from_fixed(mad_fixed_t v) {
  v = std::clamp<mad_fixed_t>(v, -MAD_F_ONE, MAD_F_ONE - 1);
  return (tul_sample_t)((uint32_t)v << 3);
}

// Interleaves frames [from, from + n) of the synthesised frame into `out` as `channels`
// channels (a frame with another channel count than the stream's is mapped onto it).
void deliver(tul_sample_t *out, const struct mad_pcm &pcm, size_t from, size_t n, unsigned channels) {
  const mad_fixed_t *l = pcm.samples[0] + from;
  const mad_fixed_t *r = pcm.samples[pcm.channels > 1 ? 1 : 0] + from;
  if (channels == 1) {
    for (size_t i = 0; i < n; ++i) out[i] = from_fixed(l[i]);
  } else {
    for (size_t i = 0; i < n; ++i) {
      out[2 * i] = from_fixed(l[i]);
      out[2 * i + 1] = from_fixed(r[i]);
    }
  }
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

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  mp3_priv *p = priv_of(ft);
  const unsigned channels = ft->signal.channels;
  size_t done = 0;
  bool ended = false;
  for (;;) {
    const size_t avail = p->synth.pcm.length > p->synth_pos ? p->synth.pcm.length - p->synth_pos : 0;
    const size_t n = std::min(avail, (len - done) / channels);
    if (n) {
      deliver(buf + done, p->synth.pcm, p->synth_pos, n, channels);
      done += n * channels;
      p->synth_pos += n;
    }
    if (len - done < channels) break;
    const int r = decode_frame(ft, p);
    if (r == 0) {
      tli_debug("tul_mp3_input EOF");
      ended = true;
      break;
    }
    if (r < 0) {
      tli_report("unrecoverable frame level error (%s).", p->mad.mad_stream_errorstr(&p->stream));
      ended = true;
      break;
    }
    ++p->frame_count;
    p->mad.mad_synth_frame(&p->synth, &p->frame);
    p->synth_pos = 0;
  }
  keep_estimate_ahead(ft, p, done, len, ended);
  return done;
}

int seek_fail(tul_format_t *ft, const char *why) {
  tli_fail_errno(ft, TUL_EOF, "%s", why);
  return TUL_EOF;
}

// Positions at sample `offset` exactly: the frame holding it is found by counting frame
// headers from the start; decoding starts some frames earlier so that layer III's bit
// reservoir, the overlap of its transform and the synthesis filter are as they would be in a
// continuous decode.
int seek(tul_format_t *ft, uint64_t offset) {
  mp3_priv *p = priv_of(ft);
  if (ft->mode != 'r' || !ft->signal.channels) return TUL_EOF;
  const uint64_t target = offset / ft->signal.channels;
  if (restart_at(ft, p, 0) != TUL_SUCCESS) return TUL_EOF;

  // The most recent frames before the target: enough to cover layer III's reservoir (up to
  // 511 bytes before a frame) plus the frame before the target.
  constexpr unsigned kHistory = 32;
  constexpr uint64_t kPrerollBytes = 1024;
  struct frame_pos {
    uint64_t offset, size;
  } history[kHistory];
  unsigned long frames = 0;
  uint64_t remaining = target;
  struct mad_header h;
  p->mad.mad_header_init(&h);
  for (;;) {
    const int r = next_header(ft, p, &h);
    if (r == 0 && remaining == 0) {
      // Exactly at the end: nothing left to read.
      p->synth.pcm.length = 0;
      p->synth_pos = 0;
      p->frame_count = frames;
      ft->error_code = 0;
      return TUL_SUCCESS;
    }
    if (r != 1) {
      tli_debug("seek failure. unexpected EOF (frames=%lu leftover=%lu)", frames,
                (unsigned long)remaining);
      return seek_fail(ft, r < 0 ? "unrecoverable MAD error while seeking"
                                 : "seek position past the end of the audio");
    }
    const uint64_t at = frame_offset(p);
    if (p->have_info_frame && at == p->info_frame_offset) continue;
    history[frames % kHistory] = {at, (uint64_t)(p->stream.next_frame - p->stream.this_frame)};
    const unsigned spf = samples_per_frame(h);
    if (remaining < spf) break;
    remaining -= spf;
    ++frames;
  }

  // Frame `frames` holds the target; start `preroll` frames before it.
  unsigned preroll = 0;
  uint64_t covered = 0;
  if (frames > 0) {
    preroll = 1;
    // covered: the bytes of frames [target - preroll, target - 2], the reservoir of the
    // frame before the target.
    while (preroll < frames && preroll + 1 < kHistory && covered < kPrerollBytes) {
      ++preroll;
      covered += history[(frames - preroll) % kHistory].size;
    }
  }
  const uint64_t start = history[(frames - preroll) % kHistory].offset;
  if (restart_at(ft, p, start) != TUL_SUCCESS) return TUL_EOF;
  for (unsigned i = 0; i <= preroll; ++i) {
    int r;
    for (;;) {
      r = p->mad.mad_frame_decode(&p->frame, &p->stream);
      if (r == 0) break;
      const int error = p->stream.error;
      // A frame whose data could not be decoded (at first its reservoir is missing) still
      // counts: it was consumed.
      if ((error & 0xff00) == 0x0200) break;
      const next_step s = recover(ft, p, false);
      if (s != next_step::retry) {
        tli_debug("seek failure. unexpected EOF (frames=%lu leftover=%lu)", frames,
                  (unsigned long)remaining);
        return seek_fail(ft, "seek position past the end of the audio");
      }
    }
    if (r == 0) {
      p->mad.mad_synth_frame(&p->synth, &p->frame);
    } else if (i == preroll) {
      // The target frame itself is damaged: it reads as silence of its length.
      p->synth.pcm.length = (unsigned short)samples_per_frame(p->frame.header);
      p->synth.pcm.channels = ft->signal.channels;
      memset(p->synth.pcm.samples, 0, sizeof p->synth.pcm.samples);
    }
  }
  p->frame_count = frames + 1;
  p->synth_pos = (size_t)remaining;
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
  if (!std::isfinite(c)) {
    tli_report("using %s encoding defaults", "MP3");
  } else {
    const double a = std::fabs(c);
    const int bitrate = (int)std::floor(a);
    const double fraction = a - std::floor(a);
    const int quality = fraction == 0 ? -1 : (int)(fraction * 10 + 0.5);
    if (c < 0.5) {
      if (L.lame_get_VBR(gfp) == vbr_off) L.lame_set_VBR(gfp, vbr_default);
      if (ft->seekable)
        p->vbr_tag = 1;
      else
        tli_warn("unable to write VBR tag because we can't seek");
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
    tli_fail_errno(ft, TUL_EOF, "File write failed");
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
    tli_fail_errno(ft, TUL_EOF, "File write failed");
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
