// `8svx`: the Amiga's IFF sound files of signed bytes, each channel a block of its own in the
// BODY chunk. Reading seeks between the channels' blocks, so the input must be a file;
// writing keeps each channel in a temporary file and joins them after the header at close.
#define TUL_MODULE "8svx"
#include "tul_i.h"

#include "chunks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace {

constexpr unsigned kMaxChannels = 4;
// Frames moved per channel in one step of reading or writing.
constexpr size_t kPiece = 4096;
constexpr char kAnnotation[] = "File created by Tul Audio Tool  ";
static_assert(sizeof kAnnotation - 1 == 32);
// FORM size without the sound data: the type, VHDR, ANNO, CHAN and the BODY header.
constexpr uint64_t kFixedForm = 92;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
// The most text shown from an ANNO or NAME chunk.
constexpr uint64_t kMaxText = 1024;

struct priv_t {
  // Reading.
  uint64_t body_start;     // stream position of the BODY data
  uint64_t channel_bytes;  // BODY size / channels: where each channel's block starts
  uint64_t frames;         // frames that can be read
  uint64_t position;       // frames delivered
  // Writing.
  FILE *channel_file[kMaxChannels];
  uint64_t written;  // samples accepted
};
TLI_PLAIN_PRIV(priv_t);

priv_t *priv(tul_format_t *ft) { return tli_priv<priv_t>(ft); }

int fail(tul_format_t *ft, int code, const char *text) {
  tli_fail_errno(ft, code, "%s", text);
  return code;
}

// ---------------------------------------------------------------------------
// Reading

// Shows a text chunk at debug level: up to kMaxText bytes of it.
int show_text(tul_format_t *ft, const tli_chunk_t &c) {
  char text[kMaxText + 1];
  const size_t n = (size_t)std::min(tli_chunk_available(ft, c), kMaxText);
  if (tli_readchars(ft, text, n) != TUL_SUCCESS) return fail(ft, TUL_E_HEADER, "Couldn't read all of header");
  text[n] = '\0';
  tli_debug("%s chunk: \"%s\"", c.id, text);
  return TUL_SUCCESS;
}

int read_vhdr(tul_format_t *ft, const tli_chunk_t &c, unsigned *rate) {
  if (c.size != 20) return fail(ft, TUL_E_HEADER, "VHDR chunk has bad size");
  uint16_t r;
  uint8_t octaves, compression;
  if (tli_skipbytes(ft, 12) || tli_readw(ft, &r) || tli_readb(ft, &octaves) || tli_readb(ft, &compression))
    return fail(ft, TUL_E_HEADER, "Couldn't read all of header");
  if (compression) return fail(ft, TUL_E_FORMAT, "Unsupported data compression");
  *rate = r;
  return TUL_SUCCESS;
}

int read_chan(tul_format_t *ft, const tli_chunk_t &c, unsigned *channels) {
  uint32_t mask;
  if (c.size != 4 || tli_readdw(ft, &mask)) return fail(ft, TUL_E_HEADER, "Couldn't read all of header");
  *channels = (unsigned)std::popcount(mask & 0xFu);
  if (!*channels) {
    tli_fail_errno(ft, TUL_E_HEADER, "8SVX CHAN chunk's mask %#lx names no channel", (unsigned long)mask);
    return TUL_E_HEADER;
  }
  return TUL_SUCCESS;
}

int startread(tul_format_t *ft) {
  priv_t *p = priv(ft);
  ft->error_code = 0;
  if (!ft->seekable) return fail(ft, TUL_E_INVAL, "8svx input file must be a file, not a pipe");
  tli_big_endian_scope order(ft);
  char magic[5] = {0};
  uint32_t form_size;
  if (tli_readchars(ft, magic, 4) != TUL_SUCCESS || strcmp(magic, "FORM"))
    return fail(ft, TUL_E_HEADER, "Header did not begin with magic word `FORM'");
  if (tli_readdw(ft, &form_size) || tli_readchars(ft, magic, 4) != TUL_SUCCESS || strcmp(magic, "8SVX"))
    return fail(ft, TUL_E_HEADER, "'FORM' chunk does not specify `8SVX' as type");

  unsigned rate = 0, channels = 1;
  tli_chunk_t c;
  bool body = false;
  while (tli_chunk_read(ft, tli_iff_chunks, &c) == TLI_CHUNK_OK) {
    if ((body = tli_chunk_is(c, "BODY"))) break;
    int rc = TUL_SUCCESS;
    if (tli_chunk_is(c, "VHDR"))
      rc = read_vhdr(ft, c, &rate);
    else if (tli_chunk_is(c, "ANNO") || tli_chunk_is(c, "NAME"))
      rc = show_text(ft, c);
    else if (tli_chunk_is(c, "CHAN"))
      rc = read_chan(ft, c, &channels);
    if (rc != TUL_SUCCESS) return rc;
    if (tli_chunk_skip(ft, c) != TLI_CHUNK_OK) break;  // runs past the end: no BODY follows
  }
  if (rate == 0) return fail(ft, TUL_E_HEADER, "Invalid sample rate");
  if (!body) return fail(ft, TUL_E_HEADER, "BODY chunk not found");

  // Each channel's block starts at a multiple of BODY size / channels; in a file cut short,
  // the frames whose last channel is there can be read.
  p->body_start = c.data_offset;
  p->channel_bytes = c.size / channels;
  p->frames = p->channel_bytes;
  const uint64_t available = tli_chunk_available(ft, c), last = (channels - 1) * p->channel_bytes;
  if (available < c.size) {
    const uint64_t held = available > last ? std::min(p->channel_bytes, available - last) : 0;
    if (held < p->frames) {
      tli_warn("`%s': 8SVX BODY chunk is cut short: it holds %llu of its %llu frames", ft->filename,
               (unsigned long long)held, (unsigned long long)p->frames);
      p->frames = held;
    }
  }
  p->position = 0;
  return tli_check_read_params(ft, channels, rate, TUL_ENCODING_SIGNED, 8, p->frames * channels, false);
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = priv(ft);
  const unsigned nch = ft->signal.channels;
  const uint64_t frames = std::min<uint64_t>(len / nch, p->frames - p->position);
  uint8_t piece[kMaxChannels][kPiece];
  uint64_t done = 0;
  while (done < frames) {
    size_t n = (size_t)std::min<uint64_t>(kPiece, frames - done);
    for (unsigned c = 0; c < nch; c++) {
      const uint64_t at = p->body_start + c * p->channel_bytes + p->position;
      if (at > (uint64_t)INT64_MAX || tli_seeki(ft, (int64_t)at, SEEK_SET) != 0) n = 0;
      n = tli_readbuf(ft, piece[c], n);
    }
    for (size_t i = 0; i < n; i++)
      for (unsigned c = 0; c < nch; c++) buf[(done + i) * nch + c] = tli_raw_codec<tli_raw_t::sb>::read(piece[c][i]);
    p->position += n;
    done += n;
    if (n == 0) {
      p->frames = p->position;  // the data ends here
      break;
    }
  }
  return (size_t)(done * nch);
}

// ---------------------------------------------------------------------------
// Writing

void close_channel_files(priv_t *p) {
  for (FILE *&f : p->channel_file) {
    if (f) fclose(f);
    f = nullptr;
  }
}

int startwrite(tul_format_t *ft) {
  priv_t *p = priv(ft);
  ft->error_code = 0;
  // The header holds the rate in 16 bits.
  if (tli_check_header_fields(ft, 65535, 0) != TUL_SUCCESS) return TUL_E_FORMAT;
  if (ft->signal.channels > kMaxChannels) return fail(ft, TUL_E_FORMAT, "8SVX files hold 1, 2 or 4 channels");
  for (unsigned c = 0; c < ft->signal.channels; c++) {
    if (!(p->channel_file[c] = tli_tmpfile())) {
      tli_fail_errno(ft, errno, "Can't open channel output file: %s", strerror(errno));
      close_channel_files(p);
      return TUL_EOF;
    }
  }
  p->written = 0;
  return TUL_SUCCESS;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = priv(ft);
  const unsigned nch = ft->signal.channels;
  uint8_t piece[kMaxChannels][kPiece];
  unsigned channel = (unsigned)(p->written % nch);
  size_t done = 0;
  while (done < len) {
    const size_t n = std::min(len - done, kPiece * nch);
    size_t fill[kMaxChannels] = {};
    for (size_t i = 0; i < n; i++) {
      piece[channel][fill[channel]++] = tli_raw_codec<tli_raw_t::sb>::write(buf[done + i], ft->clips);
      channel = channel + 1 == nch ? 0 : channel + 1;
    }
    for (unsigned c = 0; c < nch; c++) {
      if (fwrite(piece[c], 1, fill[c], p->channel_file[c]) != fill[c]) {
        tli_fail_errno(ft, errno, "Can't write channel output file %u: %s", c, strerror(errno));
        return done;
      }
    }
    done += n;
    p->written += n;
  }
  return done;
}

// The header, then each channel's block (whole frames only), then the pad byte.
int write_file(tul_format_t *ft) {
  priv_t *p = priv(ft);
  const unsigned nch = ft->signal.channels;
  const uint64_t frames = p->written / nch, n = frames * nch;
  if (kFixedForm + n + (n & 1) > kMax32) {
    tli_fail_errno(ft, TUL_E_FORMAT, "8SVX files hold up to %llu bytes of audio, not %llu",
                   (unsigned long long)(kMax32 - kFixedForm - 1), (unsigned long long)n);
    return TUL_E_FORMAT;
  }
  static const unsigned masks[] = {0, 2, 6, 0, 15};
  {
    tli_big_endian_scope order(ft);
    bool ok = true;
    auto w8 = [&](unsigned v) { ok = ok && tli_writeb(ft, v) == TUL_SUCCESS; };
    auto w16 = [&](unsigned v) { ok = ok && tli_writew(ft, v) == TUL_SUCCESS; };
    auto w32 = [&](uint64_t v) { ok = ok && tli_writedw(ft, (unsigned)v) == TUL_SUCCESS; };
    auto text = [&](const char *t) { ok = ok && tli_writes(ft, t) == TUL_SUCCESS; };
    text("FORM");
    w32(kFixedForm + n + (n & 1));
    text("8SVX");
    text("VHDR");
    w32(20);
    w32(frames);  // one-shot part: all of it
    w32(0);
    w32(0);
    w16((unsigned)std::lround(ft->signal.rate));
    w8(1);  // octaves
    w8(0);  // no compression
    w32(0x10000);  // volume 1.0
    text("ANNO");
    w32(32);
    text(kAnnotation);
    text("CHAN");
    w32(4);
    w32(masks[nch]);
    text("BODY");
    w32(n);
    if (!ok) return fail(ft, TUL_EOF, "write error");
  }
  for (unsigned c = 0; c < nch; c++) {
    FILE *f = p->channel_file[c];
    if (fflush(f) != 0 || fseeko(f, 0, SEEK_SET) != 0) {
      tli_fail_errno(ft, errno, "Can't rewind channel output file %u: %s", c, strerror(errno));
      return TUL_EOF;
    }
    uint8_t piece[kPiece];
    for (uint64_t left = frames; left;) {
      const size_t k = (size_t)std::min<uint64_t>(kPiece, left);
      if (fread(piece, 1, k, f) != k) {
        tli_fail_errno(ft, errno ? errno : TUL_EOF, "Can't read channel output file %u", c);
        return TUL_EOF;
      }
      if (tli_writebuf(ft, piece, k) != k) {
        tli_fail_errno(ft, TUL_EOF, "Can't write channel output file %u", c);
        return TUL_EOF;
      }
      left -= k;
    }
  }
  if ((n & 1) && tli_writeb(ft, 0) != TUL_SUCCESS) return fail(ft, TUL_EOF, "write error");
  return TUL_SUCCESS;
}

int stopwrite(tul_format_t *ft) {
  ft->error_code = 0;
  const int rc = write_file(ft);
  close_channel_files(priv(ft));
  return rc;
}

}  // namespace

const tul_format_handler_t *tli_svx_format_fn(void) {
  static const char *const names[] = {"8svx", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_SIGNED, 8, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Amiga audio format (a subformat of the Interchange File Format)",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN | TUL_FILE_MONO | TUL_FILE_STEREO | TUL_FILE_QUAD,
      .startread = startread,
      .read = read_samples,
      .startwrite = startwrite,
      .write = write_samples,
      .stopwrite = stopwrite,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
