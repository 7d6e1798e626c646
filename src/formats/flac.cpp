// FLAC reading and writing through libFLAC's stream decoder and encoder, over the stream's
// byte I/O.
#define TUL_MODULE "flac"
#include "tul_i.h"

#include "adapter_io.h"

#include <FLAC/export.h>
#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cmath>

namespace {

struct flac_priv {
  // Stream parameters: from the stream information block when reading, as chosen when writing.
  unsigned bits;
  unsigned channel_count;
  unsigned rate;
  uint64_t frames_total;  // samples per channel, 0 = unknown

  // Reading. `dest` is non-null only while a read (or the seek it carries out) runs, which is
  // how the write callback tells a legitimate frame from a stray one.
  tul_sample_t *dest;
  size_t wanted;
  tul_sample_t *leftover;  // decoded samples the previous read had no room for
  size_t leftover_pos;
  size_t leftover_count;
  size_t leftover_capacity;
  FLAC__StreamDecoder *decoder;
  uint64_t next_frame_sample;  // per-channel position just past the last frame decoded
  int at_end;
  int damaged;  // the decoder met damaged or missing data: the stream ends there
  int seek_pending;
  uint64_t seek_target;  // samples over all channels
  bool searching;         // no stream information block yet
  uint64_t searched;      // bytes read while searching
  bool gave_up;           // kStreamSearch bytes went by without one

  // Writing.
  FLAC__int32 *encode_buffer;
  size_t encode_capacity;
  FLAC__StreamEncoder *encoder;
  FLAC__StreamMetadata *metadata[2];
  unsigned metadata_count;
};
TLI_PLAIN_PRIV(flac_priv);

flac_priv *priv_of(tul_format_t *ft) { return tli_priv<flac_priv>(ft); }

// ---------------------------------------------------------------------------
// Positioning shims. tli_seeki answers 0 for success and an error number (positive, or one
// of the library's codes) otherwise; libFLAC's decoder and encoder each have their own status
// enumerations. tli_tell cannot fail: on a stream without a file position it answers the
// bytes passed so far.

FLAC__StreamDecoderSeekStatus decoder_seek_status(int seeki_result) {
  return seeki_result == 0 ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                           : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamEncoderSeekStatus encoder_seek_status(int seeki_result) {
  return seeki_result == 0 ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                           : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}

// ---------------------------------------------------------------------------
// Decoder callbacks

// Bytes read before the stream information block after which the input is taken to be no
// FLAC at all (a large file of something else, a device giving zeros for ever). Generous, for
// the tags other programs put first.
constexpr uint64_t kStreamSearch = 16 << 20;

FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                      size_t *bytes, void *client) {
  auto *ft = static_cast<tul_format_t *>(client);
  if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  flac_priv *p = priv_of(ft);
  if (p->searching && p->searched > kStreamSearch) {
    p->gave_up = true;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  *bytes = tli_readbuf(ft, buffer, *bytes);
  if (p->searching) p->searched += *bytes;
  if (tli_error(ft)) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                     : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus seek_cb(const FLAC__StreamDecoder *, FLAC__uint64 offset,
                                      void *client) {
  auto *ft = static_cast<tul_format_t *>(client);
  if (offset > (FLAC__uint64)INT64_MAX) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  return decoder_seek_status(tli_seeki(ft, (int64_t)offset, SEEK_SET));
}

FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder *, FLAC__uint64 *offset,
                                      void *client) {
  *offset = tli_tell(static_cast<tul_format_t *>(client));
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus length_cb(const FLAC__StreamDecoder *, FLAC__uint64 *length,
                                          void *client) {
  *length = tli_filelength(static_cast<tul_format_t *>(client));
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool eof_cb(const FLAC__StreamDecoder *, void *client) {
  return tli_eof(static_cast<tul_format_t *>(client)) != 0;
}

void metadata_cb(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *m, void *client) {
  auto *ft = static_cast<tul_format_t *>(client);
  flac_priv *p = priv_of(ft);
  if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
    p->searching = false;
    p->bits = m->data.stream_info.bits_per_sample;
    p->channel_count = m->data.stream_info.channels;
    p->rate = m->data.stream_info.sample_rate;
    p->frames_total = m->data.stream_info.total_samples;
  } else if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT &&
             m->data.vorbis_comment.num_comments > 0) {
    if (ft->oob.comments) {
      tli_warn("multiple Vorbis comment block ignored");
      return;
    }
    const auto &vc = m->data.vorbis_comment;
    for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) {
      const auto &e = vc.comments[i];
      char *text = static_cast<char *>(tli_malloc((size_t)e.length + 1));
      if (e.length) memcpy(text, e.entry, e.length);
      text[e.length] = '\0';
      tul_append_comment(&ft->oob.comments, text);
      tli_free(text);
    }
  }
}

// libFLAC's own account of each decoder error.
const char *decoder_error_reason(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "an error in the stream caused the decoder to lose synchronization";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "the decoder encountered a corrupted frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "the frame's data did not match the CRC in the footer";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "the decoder encountered reserved fields in use in the stream";
    default:
      return "the decoder encountered damaged data";
  }
}

// Damaged or missing data ends the stream: what was decoded before it stands, and nothing
// after it is delivered (libFLAC would go on with frames of silence or after a gap).
void error_cb(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status, void *client) {
  auto *ft = static_cast<tul_format_t *>(client);
  priv_of(ft)->damaged = 1;
  tli_fail_errno(ft, TUL_E_FORMAT, "FLAC ERROR: %s (%s)", decoder_error_reason(status),
                 FLAC__StreamDecoderErrorStatusString[status]);
}

// Interleaves frames [from, to) of a decoded block into `out`, moving each value to the top
// of the 32-bit sample.
void interleave(tul_sample_t *out, const FLAC__int32 *const in[], unsigned channels,
                unsigned from, unsigned to, unsigned shift) {
  if (channels == 2) {
    const FLAC__int32 *l = in[0], *r = in[1];
    for (unsigned i = from; i < to; ++i) {
      *out++ = (tul_sample_t)((uint32_t)l[i] << shift);
      *out++ = (tul_sample_t)((uint32_t)r[i] << shift);
    }
    return;
  }
  for (unsigned c = 0; c < channels; ++c) {
    const FLAC__int32 *src = in[c];
    tul_sample_t *o = out + c;
    for (unsigned i = from; i < to; ++i, o += channels) *o = (tul_sample_t)((uint32_t)src[i] << shift);
  }
}

FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                        const FLAC__int32 *const buffer[], void *client) {
  auto *ft = static_cast<tul_format_t *>(client);
  flac_priv *p = priv_of(ft);
  const FLAC__FrameHeader &h = frame->header;
  if (h.bits_per_sample != p->bits || h.channels != p->channel_count || h.sample_rate != p->rate) {
    tli_fail_errno(ft, TUL_E_INVAL, "FLAC ERROR: parameters differ between frame and header");
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (!p->dest) {
    tli_warn("FLAC ERROR: entered write callback without a buffer (Tul bug)");
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (p->damaged) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const unsigned channels = h.channels, blocksize = h.blocksize;
  // Any size from 4 to 32 bits ends up at the top of the sample.
  const unsigned shift = 32 - p->bits;
  p->next_frame_sample += blocksize;

  const unsigned direct = (unsigned)std::min<size_t>(p->wanted / channels, blocksize);
  interleave(p->dest, buffer, channels, 0, direct, shift);
  size_t stored = (size_t)direct * channels;
  if (direct < blocksize) {
    // The rest of the frame waits for the next reads (the leftover is empty whenever the
    // decoder runs: reads consume it before decoding).
    const size_t rest = (size_t)(blocksize - direct) * channels;
    if (rest > p->leftover_capacity) {
      tli_free(p->leftover);
      p->leftover = static_cast<tul_sample_t *>(tli_malloc(rest * sizeof(tul_sample_t)));
      p->leftover_capacity = rest;
    }
    interleave(p->leftover, buffer, channels, direct, blocksize, shift);
    p->leftover_pos = 0;
    p->leftover_count = rest;
    // A request that ends inside a wide sample takes the first part of it.
    const size_t part = std::min(p->wanted - stored, rest);
    if (part) {
      memcpy(p->dest + stored, p->leftover, part * sizeof(tul_sample_t));
      p->leftover_pos = part;
      p->leftover_count -= part;
      stored += part;
    }
  }
  p->dest += stored;
  p->wanted -= stored;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// ---------------------------------------------------------------------------
// Reading

void release_decoder(flac_priv *p) {
  if (p->decoder) {
    FLAC__stream_decoder_finish(p->decoder);
    FLAC__stream_decoder_delete(p->decoder);
    p->decoder = nullptr;
  }
  tli_free(p->leftover);
  p->leftover = nullptr;
  p->leftover_count = p->leftover_capacity = 0;
}

int startread(tul_format_t *ft) {
  flac_priv *p = priv_of(ft);
  tli_debug("API version %u", (unsigned)FLAC_API_VERSION_CURRENT);
  p->decoder = FLAC__stream_decoder_new();
  if (!p->decoder) {
    tli_fail_errno(ft, TUL_E_NOMEM, "FLAC ERROR creating the decoder instance");
    return TUL_EOF;
  }
  FLAC__stream_decoder_set_md5_checking(p->decoder, true);
  FLAC__stream_decoder_set_metadata_respond_all(p->decoder);
  const bool pos = ft->seekable;
  if (FLAC__stream_decoder_init_stream(p->decoder, read_cb, pos ? seek_cb : nullptr,
                                       pos ? tell_cb : nullptr, pos ? length_cb : nullptr,
                                       pos ? eof_cb : nullptr, write_cb, metadata_cb, error_cb,
                                       ft) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    tli_fail_errno(ft, TUL_E_HEADER, "FLAC ERROR initialising decoder");
    release_decoder(p);
    return TUL_EOF;
  }
  p->searching = true;
  p->searched = 0;
  p->gave_up = false;
  const bool metadata_read = FLAC__stream_decoder_process_until_end_of_metadata(p->decoder);
  p->searching = false;
  if (p->gave_up) {
    tli_fail_errno(ft, TUL_E_HEADER, "no FLAC stream found in the first %llu bytes",
                   (unsigned long long)kStreamSearch);
    release_decoder(p);
    return TUL_EOF;
  }
  if (!metadata_read) {
    tli_fail_errno(ft, TUL_E_HEADER, "FLAC ERROR whilst decoding metadata");
    release_decoder(p);
    return TUL_EOF;
  }
  const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(p->decoder);
  // End of stream right after the metadata is a file without audio, which is fine.
  if (state > FLAC__STREAM_DECODER_END_OF_STREAM) {
    tli_fail_errno(ft, TUL_E_HEADER, "FLAC ERROR during metadata decoding");
    release_decoder(p);
    return TUL_EOF;
  }
  if (p->bits == 0 || p->channel_count == 0 || p->rate == 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "FLAC ERROR: no stream information block");
    release_decoder(p);
    return TUL_EOF;
  }
  p->at_end = state == FLAC__STREAM_DECODER_END_OF_STREAM;
  ft->encoding.encoding = TUL_ENCODING_FLAC;
  ft->encoding.bits_per_sample = p->bits;
  ft->signal.rate = p->rate;
  ft->signal.channels = p->channel_count;
  ft->signal.precision = p->bits;
  ft->signal.length = p->frames_total * p->channel_count;
  return TUL_SUCCESS;
}

// Decodes one more step when the decoder has delivered every sample the stream information
// announced, so that it meets the end of the stream (and checks the MD5 signature) even though
// the reader never asks for more.
void probe_end(flac_priv *p) {
  if (p->at_end || p->damaged || !p->frames_total || p->next_frame_sample < p->frames_total) return;
  // A frame beyond the announced length (a malformed file) would go to the leftover.
  tul_sample_t unused;
  p->dest = &unused;
  p->wanted = 0;
  FLAC__stream_decoder_process_single(p->decoder);
  p->dest = nullptr;
  if (FLAC__stream_decoder_get_state(p->decoder) >= FLAC__STREAM_DECODER_END_OF_STREAM)
    p->at_end = 1;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  flac_priv *p = priv_of(ft);
  if (p->seek_pending) {
    p->seek_pending = 0;
    p->leftover_count = 0;
    p->at_end = 0;
    p->damaged = 0;
    p->dest = buf;
    p->wanted = len;
    const uint64_t target = p->seek_target / p->channel_count;
    p->next_frame_sample = target;  // the seek delivers the frame from the target on
    if (p->frames_total && target == p->frames_total) {
      // At the very end: nothing to decode, and nothing wrong.
      p->dest = nullptr;
      p->at_end = 1;
      return 0;
    }
    if (!FLAC__stream_decoder_seek_absolute(p->decoder, target)) {
      p->dest = nullptr;
      // A failed seek leaves libFLAC in its seek-error state; flushing makes it usable again
      // (the next seek or read starts afresh).
      if (FLAC__stream_decoder_get_state(p->decoder) == FLAC__STREAM_DECODER_SEEK_ERROR)
        FLAC__stream_decoder_flush(p->decoder);
      if (ft->error_code == 0)
        tli_fail_errno(ft, TUL_EOF, "FLAC ERROR: cannot seek to sample %llu",
                       (unsigned long long)target);
      return 0;
    }
  } else if (p->leftover_count) {
    const tul_sample_t *from = p->leftover + p->leftover_pos;
    if (p->leftover_count >= len) {
      memcpy(buf, from, len * sizeof(tul_sample_t));
      p->leftover_pos += len;
      p->leftover_count -= len;
      if (p->leftover_count == 0) probe_end(p);
      return len;
    }
    memcpy(buf, from, p->leftover_count * sizeof(tul_sample_t));
    p->dest = buf + p->leftover_count;
    p->wanted = len - p->leftover_count;
    p->leftover_count = 0;
  } else {
    p->dest = buf;
    p->wanted = len;
  }

  // libFLAC always consumes input or reaches a final state; the guard only bounds a run of
  // steps that deliver nothing.
  unsigned idle_steps = 0;
  while (p->wanted > 0 && !p->at_end && !p->damaged) {
    const size_t before = p->wanted;
    const FLAC__bool ok = FLAC__stream_decoder_process_single(p->decoder);
    if (FLAC__stream_decoder_get_state(p->decoder) >= FLAC__STREAM_DECODER_END_OF_STREAM)
      p->at_end = 1;
    if (!ok) break;
    idle_steps = p->wanted == before ? idle_steps + 1 : 0;
    if (idle_steps >= 64) p->at_end = 1;
  }
  const size_t got = len - p->wanted;
  p->dest = nullptr;
  if (p->leftover_count == 0) probe_end(p);
  return got;
}

int seek(tul_format_t *ft, uint64_t offset) {
  flac_priv *p = priv_of(ft);
  if (ft->mode != 'r') return TUL_EOF;
  p->seek_target = offset;
  p->seek_pending = 1;
  return TUL_SUCCESS;
}

int stopread(tul_format_t *ft) {
  flac_priv *p = priv_of(ft);
  // The signature is checked only when the whole stream was decoded.
  const bool whole = p->at_end && !p->damaged &&
                     FLAC__stream_decoder_get_state(p->decoder) == FLAC__STREAM_DECODER_END_OF_STREAM;
  if (!FLAC__stream_decoder_finish(p->decoder) && whole) tli_warn("decoder MD5 checksum mismatch.");
  FLAC__stream_decoder_delete(p->decoder);
  p->decoder = nullptr;
  release_decoder(p);
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Encoder callbacks

FLAC__StreamEncoderWriteStatus enc_write_cb(const FLAC__StreamEncoder *, const FLAC__byte buffer[],
                                            size_t bytes, uint32_t, uint32_t, void *client) {
  auto *ft = static_cast<tul_format_t *>(client);
  return tli_writebuf(ft, buffer, bytes) == bytes ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                  : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

FLAC__StreamEncoderSeekStatus enc_seek_cb(const FLAC__StreamEncoder *, FLAC__uint64 offset,
                                          void *client) {
  auto *ft = static_cast<tul_format_t *>(client);
  if (!ft->seekable) return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
  if (offset > (FLAC__uint64)INT64_MAX) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  return encoder_seek_status(tli_seeki(ft, (int64_t)offset, SEEK_SET));
}

FLAC__StreamEncoderTellStatus enc_tell_cb(const FLAC__StreamEncoder *, FLAC__uint64 *offset,
                                          void *client) {
  auto *ft = static_cast<tul_format_t *>(client);
  if (!ft->seekable) return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
  *offset = tli_tell(ft);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

void enc_metadata_cb(const FLAC__StreamEncoder *, const FLAC__StreamMetadata *, void *) {}

// ---------------------------------------------------------------------------
// Writing

constexpr unsigned kMaxLevel = 8;

void release_encoder(flac_priv *p) {
  if (p->encoder) {
    FLAC__stream_encoder_delete(p->encoder);
    p->encoder = nullptr;
  }
  for (unsigned i = 0; i < p->metadata_count; ++i) FLAC__metadata_object_delete(p->metadata[i]);
  p->metadata_count = 0;
  tli_free(p->encode_buffer);
  p->encode_buffer = nullptr;
  p->encode_capacity = 0;
}

bool standard_rate(unsigned rate) {
  static constexpr unsigned rates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
  return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

int startwrite_fail(tul_format_t *ft, int code, const char *text) {
  tli_fail_errno(ft, code, "%s", text);
  release_encoder(priv_of(ft));
  return TUL_EOF;
}

int startwrite(tul_format_t *ft) {
  flac_priv *p = priv_of(ft);
  double level = 8;
  if (std::isfinite(ft->encoding.compression)) {
    level = ft->encoding.compression;
    if (!(level >= 0 && level <= kMaxLevel && level == std::floor(level))) {
      tli_fail_errno(ft, TUL_E_INVAL, "FLAC compression level must be a whole number from 0 to %i",
                     (int)kMaxLevel);
      return TUL_EOF;
    }
  }
  if (tli_check_header_fields(ft, FLAC__MAX_SAMPLE_RATE, FLAC__MAX_CHANNELS) != TUL_SUCCESS)
    return TUL_EOF;
  p->bits = ft->encoding.bits_per_sample;
  if (p->bits != 8 && p->bits != 16 && p->bits != 24 && p->bits != 32) {
    tli_fail_errno(ft, TUL_E_FORMAT, "FLAC can't encode %u-bit samples", p->bits);
    return TUL_EOF;
  }
  p->encoder = FLAC__stream_encoder_new();
  if (!p->encoder) {
    tli_fail_errno(ft, TUL_E_NOMEM, "FLAC ERROR creating the encoder instance");
    return TUL_EOF;
  }
  ft->signal.precision = p->bits;
  tli_report("encoding at %i bits per sample", (int)p->bits);

  p->channel_count = ft->signal.channels;
  p->rate = (unsigned)(ft->signal.rate + 0.5);
  FLAC__stream_encoder_set_channels(p->encoder, p->channel_count);
  FLAC__stream_encoder_set_bits_per_sample(p->encoder, p->bits);
  FLAC__stream_encoder_set_sample_rate(p->encoder, p->rate);
  if (!standard_rate(p->rate)) {
    tli_report("non-standard rate; output may not be streamable");
    FLAC__stream_encoder_set_streamable_subset(p->encoder, false);
  }
  FLAC__stream_encoder_set_compression_level(p->encoder, (uint32_t)level);

  // The length and the seek table are announced only on a seekable output: there libFLAC
  // corrects both at the end, while on a pipe a wrong estimate would stay in the file.
  const uint64_t length = ft->signal.length;
  if (length && length < TUL_IGNORE_LENGTH && ft->seekable && p->channel_count) {
    const uint64_t frames = length / p->channel_count;
    FLAC__stream_encoder_set_total_samples_estimate(p->encoder, frames);
    FLAC__StreamMetadata *table = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    if (!table)
      return startwrite_fail(ft, TUL_E_NOMEM, "FLAC ERROR creating the encoder seek table template");
    p->metadata[p->metadata_count++] = table;
    // Kept within 32 bits even for rates libFLAC will refuse a moment later.
    const uint32_t spacing = (uint32_t)std::clamp(ft->signal.rate * 10 + 0.5, 1.0, 4294967295.0);
    if (frames &&
        !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(table, spacing,
                                                                                 frames))
      return startwrite_fail(ft, TUL_E_NOMEM, "FLAC ERROR creating the encoder seek table points");
    table->is_last = false;
  }

  if (ft->oob.comments && *ft->oob.comments) {
    FLAC__StreamMetadata *vc = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (!vc) return startwrite_fail(ft, TUL_E_NOMEM, "FLAC ERROR creating the encoder comments");
    p->metadata[p->metadata_count++] = vc;
    for (char **c = ft->oob.comments; *c; ++c) {
      const bool has_key = strchr(*c, '=') != nullptr;
      const size_t n = strlen(*c) + (has_key ? 0 : 8);
      char *text = static_cast<char *>(tli_malloc(n + 1));
      snprintf(text, n + 1, "%s%s", has_key ? "" : "Comment=", *c);
      FLAC__StreamMetadata_VorbisComment_Entry entry;
      entry.length = (FLAC__uint32)n;
      entry.entry = reinterpret_cast<FLAC__byte *>(text);
      const bool ok = FLAC__metadata_object_vorbiscomment_append_comment(vc, entry, true);
      tli_free(text);
      if (!ok) return startwrite_fail(ft, TUL_E_NOMEM, "FLAC ERROR adding a comment");
    }
  }
  if (p->metadata_count)
    FLAC__stream_encoder_set_metadata(p->encoder, p->metadata, p->metadata_count);

  const FLAC__StreamEncoderInitStatus status = FLAC__stream_encoder_init_stream(
      p->encoder, enc_write_cb, enc_seek_cb, enc_tell_cb, enc_metadata_cb, ft);
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    return startwrite_fail(ft, TUL_E_INVAL, FLAC__StreamEncoderInitStatusString[status]);
  return TUL_SUCCESS;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  flac_priv *p = priv_of(ft);
  if (len > p->encode_capacity) {
    tli_free(p->encode_buffer);
    p->encode_buffer = static_cast<FLAC__int32 *>(tli_malloc(len * sizeof(FLAC__int32)));
    p->encode_capacity = len;
  }
  switch (p->bits) {
    case 8: tli_to_right_aligned<8>(buf, p->encode_buffer, len, ft->clips); break;
    case 16: tli_to_right_aligned<16>(buf, p->encode_buffer, len, ft->clips); break;
    case 24: tli_to_right_aligned<24>(buf, p->encode_buffer, len, ft->clips); break;
    default: tli_to_right_aligned<32>(buf, p->encode_buffer, len, ft->clips); break;
  }
  // Whole wide samples only: a trailing part of one is not consumed.
  const uint32_t frames = (uint32_t)(len / p->channel_count);
  FLAC__stream_encoder_process_interleaved(p->encoder, p->encode_buffer, frames);
  return FLAC__stream_encoder_get_state(p->encoder) == FLAC__STREAM_ENCODER_OK
             ? (size_t)frames * p->channel_count
             : 0;
}

int stopwrite(tul_format_t *ft) {
  flac_priv *p = priv_of(ft);
  const bool ok_before = FLAC__stream_encoder_get_state(p->encoder) == FLAC__STREAM_ENCODER_OK;
  // Finishing writes the last frame and rewrites the stream information and seek table, any
  // of which can fail too.
  const bool finished = FLAC__stream_encoder_finish(p->encoder);
  release_encoder(p);
  if (!ok_before || !finished) {
    tli_fail_errno(ft, TUL_E_INVAL, "FLAC ERROR: failed to encode to end of stream");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

const char *const names[] = {"flac", nullptr};
const unsigned write_encodings[] = {TUL_ENCODING_FLAC, 8, 16, 24, 0, 0};

const tul_format_handler_t handler = {
    .description = "Free Lossless Audio CODEC compressed audio",
    .names = names,
    .startread = startread,
    .read = read_samples,
    .stopread = stopread,
    .startwrite = startwrite,
    .write = write_samples,
    .stopwrite = stopwrite,
    .seek = seek,
    .write_encodings = write_encodings,
    .priv_size = tli_priv_size<flac_priv>(),
};

}  // namespace

const tul_format_handler_t *tli_flac_format_fn(void) { return &handler; }
