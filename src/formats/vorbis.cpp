// Ogg Vorbis reading through libvorbisfile and writing through libvorbis, libvorbisenc and
// libogg, over the stream's byte I/O.
#define TUL_MODULE "vorbis"
#include "tul_i.h"

#include "adapter_io.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <cmath>

namespace {

// One output file's library state. Samples enter dsp, block holds one stretch of them for
// analysis, packet its coded form, stream gathers packets and page refers to finished output
// bytes. The block keeps a pointer to dsp and dsp one to info, so these must stay at fixed
// addresses while encoding runs.
struct encoder_t {
  ogg_stream_state stream;
  ogg_page page;
  ogg_packet packet;
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_info info;
};

// Reading uses decoder and buffer, writing uses encoder. The release functions set these pointers
// back to null.
struct vorbis_priv {
  // Reading
  OggVorbis_File *decoder;
  char *buffer;  // 16-bit little-endian interleaved samples from the decoder
  // A whole number of frames, set once the channel count is known.
  size_t buffer_size;
  // Byte offsets into buffer with read_pos <= fill_end; the bytes between them are decoded but not
  // yet delivered, and equal offsets mean empty.
  size_t read_pos;
  size_t fill_end;
  int section;
  // Stops further decoding, though samples already buffered are still delivered; a successful seek
  // clears it.
  int at_eof;
  // Writing
  encoder_t *encoder;
  int write_failed;  // a page went out short: the file is incomplete
};
TLI_PLAIN_PRIV(vorbis_priv);

vorbis_priv *priv_of(tul_format_t *ft) { return tli_priv<vorbis_priv>(ft); }

// ---------------------------------------------------------------------------
// Decoder callbacks; the stream is the data source.

size_t read_cb(void *ptr, size_t size, size_t count, void *source) {
  // Guards the division below, which turns the bytes read into the count of whole items the
  // library expects.
  if (size == 0) return 0;
  auto *ft = static_cast<tul_format_t *>(source);
  return tli_readbuf(ft, ptr, size * count) / size;
}

// vorbisfile wants 0 or -1, and -1 on a stream that cannot seek so that it streams.
int seek_cb(void *source, ogg_int64_t offset, int whence) {
  return tli_adapter_seek(static_cast<tul_format_t *>(source), offset, whence);
}

int close_cb(void *) { return 0; }  // the format layer closes the file

long tell_cb(void *source) { return (long)tli_tell(static_cast<tul_format_t *>(source)); }

// ---------------------------------------------------------------------------
// Reading

void release_decoder(vorbis_priv *p) {
  if (p->decoder) {
    ov_clear(p->decoder);
    tli_free(p->decoder);
    p->decoder = nullptr;
  }
  tli_free(p->buffer);
  p->buffer = nullptr;
}

int startread(tul_format_t *ft) {
  vorbis_priv *p = priv_of(ft);
  static const ov_callbacks callbacks = {read_cb, seek_cb, close_cb, tell_cb};
  p->decoder = static_cast<OggVorbis_File *>(tli_calloc(1, sizeof(OggVorbis_File)));
  // The stream itself is the callbacks' source argument, so ft must outlive the decoder.
  if (ov_open_callbacks(ft, p->decoder, nullptr, 0, callbacks) < 0) {
    // The library may keep part of what it read on some failures; clearing a cleared
    // record is harmless.
    release_decoder(p);
    tli_fail_errno(ft, TUL_E_HEADER, "Input not an Ogg Vorbis audio stream");
    return TUL_EOF;
  }
  const vorbis_info *vi = ov_info(p->decoder, -1);
  const vorbis_comment *vc = ov_comment(p->decoder, -1);
  if (!vi || vi->channels < 1 || vi->rate < 1) {
    release_decoder(p);
    tli_fail_errno(ft, TUL_E_HEADER, "Input not an Ogg Vorbis audio stream");
    return TUL_EOF;
  }
  ft->signal.rate = (double)vi->rate;
  ft->signal.channels = (unsigned)vi->channels;
  ft->encoding.encoding = TUL_ENCODING_VORBIS;
  // The total is only asked for when the stream can seek. An error comes back negative and leaves
  // the length as it was. The length counts samples over all channels: 1000 stereo frames give
  // 2000.
  if (ft->seekable) {
    const ogg_int64_t frames = ov_pcm_total(p->decoder, -1);
    if (frames > 0) ft->signal.length = (uint64_t)frames * (uint64_t)vi->channels;
  }
  if (vc)
    for (int i = 0; i < vc->comments; ++i)
      if (vc->user_comments[i]) tul_append_comment(&ft->oob.comments, vc->user_comments[i]);

  const size_t frame_bytes = 2 * (size_t)vi->channels;
  // The decoder hands out whole frames only, so the size is rounded down to a multiple of one.
  // Three channels make 6-byte frames: 4096 % 6 is 4, giving 4092 bytes. Otherwise the last few
  // bytes could never be filled and the decoder would be asked for less than a frame.
  p->buffer_size = frame_bytes > 4096 ? frame_bytes : 4096 - 4096 % frame_bytes;
  p->buffer = static_cast<char *>(tli_calloc(p->buffer_size, 1));
  p->read_pos = p->fill_end = 0;
  p->at_eof = 0;
  p->section = -1;
  return TUL_SUCCESS;
}

// Refills the buffer; false when nothing more comes.
bool refill(vorbis_priv *p) {
  p->read_pos = p->fill_end = 0;
  // One ov_read call may return far less than was asked for, so it is repeated until the buffer is
  // full or the input ends.
  while (p->fill_end < p->buffer_size) {
    // The arguments 0, 2, 1 ask for little-endian, 16-bit, signed samples, the layout read_samples
    // takes apart.
    const long got = ov_read(p->decoder, p->buffer + p->fill_end,
                             (int)(p->buffer_size - p->fill_end), 0, 2, 1, &p->section);
    if (got == OV_HOLE) {
      tli_warn("Warning: hole in stream; probably harmless");
      continue;
    }
    // Zero is the end of the stream and other negative codes are errors; both end reading, after
    // what this call has already gathered is delivered.
    if (got <= 0) {
      p->at_eof = 1;
      break;
    }
    p->fill_end += (size_t)got;
  }
  // A frame the decoder cut short is not delivered.
  p->fill_end -= p->fill_end % 2;
  return p->fill_end > 0;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  vorbis_priv *p = priv_of(ft);
  size_t done = 0;
  while (done < len) {
    // Refilling happens only once the buffer is drained, because refill restarts both offsets at
    // zero. A request may end mid-buffer; the rest waits for the next call.
    if (p->read_pos == p->fill_end && (p->at_eof || !refill(p))) break;
    const size_t n = std::min((p->fill_end - p->read_pos) / 2, len - done);
    const auto *b = reinterpret_cast<const uint8_t *>(p->buffer + p->read_pos);
    // Samples are built from bytes, low byte first, so the host's byte order does not matter:
    // 0x00, 0x80 becomes 0x8000, which is -32768.
    for (size_t i = 0; i < n; ++i)
      buf[done + i] = tli_sample_from_16((int16_t)(uint16_t)(b[2 * i] | b[2 * i + 1] << 8));
    p->read_pos += 2 * n;
    done += n;
  }
  return done;
}

int seek(tul_format_t *ft, uint64_t offset) {
  vorbis_priv *p = priv_of(ft);
  if (ft->mode != 'r' || !p->decoder) return TUL_EOF;
  // The offset counts samples over all channels, while the library seeks by frame: 88200 in stereo
  // is frame 44100. On failure the buffered samples and offsets stay untouched.
  if (ov_pcm_seek(p->decoder, (ogg_int64_t)(offset / ft->signal.channels)) != 0) return TUL_EOF;
  // What was buffered belongs to the old position.
  p->read_pos = p->fill_end = 0;
  p->at_eof = 0;
  return TUL_SUCCESS;
}

int stopread(tul_format_t *ft) {
  release_decoder(priv_of(ft));
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Writing

// Writes one page; false unless all of it went out.
bool write_page(tul_format_t *ft, const ogg_page &page) {
  const size_t h = tli_writebuf(ft, page.header, (size_t)page.header_len);
  const size_t b = tli_writebuf(ft, page.body, (size_t)page.body_len);
  return h == (size_t)page.header_len && b == (size_t)page.body_len;
}

// With started false only info has been initialised, as when the encoder setup is refused, so the
// other records must not be cleared. The order runs from dependants to what they point to: block
// before dsp, dsp before info.
void release_encoder(vorbis_priv *p, bool started) {
  encoder_t *e = p->encoder;
  if (!e) return;
  if (started) {
    ogg_stream_clear(&e->stream);
    vorbis_block_clear(&e->block);
    vorbis_dsp_clear(&e->dsp);
  }
  vorbis_info_clear(&e->info);
  tli_free(e);
  p->encoder = nullptr;
}

int startwrite(tul_format_t *ft) {
  vorbis_priv *p = priv_of(ft);
  ft->encoding.encoding = TUL_ENCODING_VORBIS;
  double quality = 3;
  // Positive infinity stands for no quality given and keeps the default of 3.
  if (!(std::isinf(ft->encoding.compression) && ft->encoding.compression > 0)) {
    quality = ft->encoding.compression;
    // Written as a negated range test so that NaN is refused too.
    if (!(quality >= -1 && quality <= 10)) {
      tli_fail_errno(ft, TUL_E_INVAL, "Vorbis compression quality nust be between -1 and 10");
      return TUL_EOF;
    }
  }
  // The identification header holds the rate in 32 bits and the channel count in 8.
  if (tli_check_header_fields(ft, 4294967295.0, 255) != TUL_SUCCESS) return TUL_EOF;
  p->encoder = static_cast<encoder_t *>(tli_calloc(1, sizeof(encoder_t)));
  encoder_t *e = p->encoder;
  vorbis_info_init(&e->info);
  // The library takes quality from -0.1 to 1.0, so 3 becomes 0.3. The rate is rounded to the
  // nearest whole number: 44099.6 becomes 44100.
  if (vorbis_encode_init_vbr(&e->info, (long)ft->signal.channels, (long)(ft->signal.rate + 0.5),
                             (float)(quality / 10)) != 0) {
    release_encoder(p, false);
    tli_fail_errno(ft, TUL_E_FORMAT, "libVorbis cannot encode this sample-rate or # of channels");
    return TUL_EOF;
  }
  vorbis_analysis_init(&e->dsp, &e->info);
  vorbis_block_init(&e->dsp, &e->block);

  // Each file gets the next number of the run's random sequence.
  int32_t &state = tul_get_globals()->random_state;
  // The state is a reference, so the next file continues from here. Unsigned arithmetic lets the
  // product wrap without signed overflow, and the mask below keeps the stream's serial number
  // non-negative.
  state = (int32_t)((uint32_t)state * 1664525u + 1013904223u);
  ogg_stream_init(&e->stream, (int)((uint32_t)state & 0x7FFFFFFF));

  vorbis_comment vc;
  vorbis_comment_init(&vc);
  if (ft->oob.comments)
    for (char **c = ft->oob.comments; *c; ++c) {
      // Text without an equals sign has no field name, so "live take" is stored as "Comment=live
      // take".
      if (strchr(*c, '='))
        vorbis_comment_add(&vc, *c);
      else
        vorbis_comment_add_tag(&vc, "Comment", *c);
    }
  ogg_packet header, header_comments, header_codebooks;
  vorbis_analysis_headerout(&e->dsp, &vc, &header, &header_comments, &header_codebooks);
  ogg_stream_packetin(&e->stream, &header);
  ogg_stream_packetin(&e->stream, &header_comments);
  ogg_stream_packetin(&e->stream, &header_codebooks);
  // Flushing, unlike ogg_stream_pageout, forces out pages that are not full, so the headers are
  // written now and audio starts on a fresh page.
  bool ok = true;
  while (ok && ogg_stream_flush(&e->stream, &e->page)) ok = write_page(ft, e->page);
  vorbis_comment_clear(&vc);
  if (!ok) {
    release_encoder(p, true);
    tli_fail_errno(ft, TUL_E_HEADER, "Error writing header for Ogg Vorbis audio stream");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

// Runs the encoder over what it has been given and writes the pages it completes.
bool encode_pending(tul_format_t *ft, encoder_t *e) {
  bool eos = false;
  // Each block is analysed and passed through the bitrate manager, which yields packets; the
  // stream yields a page once enough packets have gathered. Data short of a block or page stays in
  // the library until a later call.
  while (vorbis_analysis_blockout(&e->dsp, &e->block) == 1) {
    vorbis_analysis(&e->block, nullptr);
    vorbis_bitrate_addblock(&e->block);
    while (vorbis_bitrate_flushpacket(&e->dsp, &e->packet)) {
      ogg_stream_packetin(&e->stream, &e->packet);
      while (!eos && ogg_stream_pageout(&e->stream, &e->page)) {
        if (!write_page(ft, e->page)) return false;
        // After the page marked as the end of the stream, no more pages are requested.
        eos = ogg_page_eos(&e->page) != 0;
      }
    }
  }
  return true;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  vorbis_priv *p = priv_of(ft);
  encoder_t *e = p->encoder;
  const unsigned channels = ft->signal.channels;
  const size_t frames = len / channels;
  if (frames) {
    // The encoder wants one float array per channel, so the interleaved input is split. Dividing
    // by 2^31 maps 1073741824 to 0.5 and the lowest sample to -1.0.
    float **out = vorbis_analysis_buffer(&e->dsp, (int)frames);
    for (unsigned c = 0; c < channels; ++c) {
      float *o = out[c];
      const tul_sample_t *in = buf + c;
      for (size_t i = 0; i < frames; ++i) o[i] = (float)in[i * channels] * (1.0f / 2147483648.0f);
    }
  }
  vorbis_analysis_wrote(&e->dsp, (int)frames);
  if (!encode_pending(ft, e)) {
    // Remembered so that stopwrite reports the failure and writes no further pages after the gap.
    p->write_failed = 1;
    return 0;
  }
  return len;
}

int stopwrite(tul_format_t *ft) {
  vorbis_priv *p = priv_of(ft);
  encoder_t *e = p->encoder;
  // No frames marks the end of the input: the last packets and the end page go out.
  vorbis_analysis_wrote(&e->dsp, 0);
  const bool ok = !p->write_failed && encode_pending(ft, e);
  // Released on success and failure alike, before the result is reported.
  release_encoder(p, true);
  if (!ok) {
    tli_fail_errno(ft, TUL_E_INVAL, "Error writing Ogg Vorbis audio stream");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

const char *const names[] = {"vorbis", "ogg", nullptr};
// The encoding is followed by a zero-ended list of sample sizes, empty here, and a final zero ends
// the table.
const unsigned write_encodings[] = {TUL_ENCODING_VORBIS, 0, 0};

const tul_format_handler_t handler = {
    .description = "Xiph.org's ogg-vorbis lossy compression",
    .names = names,
    .startread = startread,
    .read = read_samples,
    .stopread = stopread,
    .startwrite = startwrite,
    .write = write_samples,
    .stopwrite = stopwrite,
    .seek = seek,
    .write_encodings = write_encodings,
    .priv_size = tli_priv_size<vorbis_priv>(),
};

}  // namespace

const tul_format_handler_t *tli_vorbis_format_fn(void) { return &handler; }
