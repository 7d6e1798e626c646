// `maud`: the IFF sound files of an Amiga sound card: interleaved 8-bit (unsigned, u-law,
// A-law) or 16-bit signed samples in an MDAT chunk, described by an MHDR chunk. The writer
// puts a header at open and rewrites it at close, so its output must be a file.
#define TUL_MODULE "maud"
#include "tul_i.h"

#include "chunks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Samples announced while the true count is unknown.
constexpr uint32_t kPlaceholderSamples = 0x7F000000u;
// The array is 20 bytes with its terminating zero, while the ANNO size field says 19. Changing the
// text means changing that 19 and kFixedForm, and keeping the padded length even.
constexpr char kAnnotation[] = "file created by Tul";  // 19 characters and a pad byte
// FORM size without the sound data: the type, MHDR, ANNO and the MDAT header.
constexpr uint64_t kFixedForm = 80;
// Largest value a 32-bit size or count field can hold; write_header clamps to it.
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMaxText = 1024;  // the most shown of an ANNO chunk

enum : uint16_t { kNone = 0, kAlaw = 2, kUlaw = 3 };

struct priv_t {
  // Set to UINT64_MAX when the caller asked to ignore the length, so that reading is not bounded
  // by the MDAT size.
  uint64_t remaining;  // reading: samples left in MDAT
};
TLI_PLAIN_PRIV(priv_t);

priv_t *priv(tul_format_t *ft) { return tli_priv<priv_t>(ft); }

int fail(tul_format_t *ft, int code, const char *text) {
  tli_fail_errno(ft, code, "%s", text);
  return code;
}

// ---------------------------------------------------------------------------
// Reading

struct header_t {
  // Set only once a whole MHDR has been accepted, so the fields below can be relied on when it is
  // true.
  bool mhdr = false;
  unsigned channels = 0, bits = 0;
  double rate = 0;
  tul_encoding_t encoding = TUL_ENCODING_UNKNOWN;
};

// Takes the 20 bytes of fields that matter out of the 32; the caller's chunk skip passes over the
// other 12. The caller must already have set big-endian order.
int read_mhdr(tul_format_t *ft, const tli_chunk_t &c, header_t &h) {
  if (c.size != 32) return fail(ft, TUL_E_HEADER, "MAUD: MHDR chunk has bad size");
  uint32_t samples, frequency;
  uint16_t bits, decompressed_bits, divisor, channel_info, channels, compression;
  if (tli_readdw(ft, &samples) || tli_readw(ft, &bits) || tli_readw(ft, &decompressed_bits) ||
      tli_readdw(ft, &frequency) || tli_readw(ft, &divisor) || tli_readw(ft, &channel_info) ||
      tli_readw(ft, &channels) || tli_readw(ft, &compression))
    return fail(ft, TUL_E_HEADER, "MAUD: MHDR chunk is too short");
  if (divisor == 0) return fail(ft, TUL_E_HEADER, "MAUD: frequency denominator == 0, failed");
  // Whole-number division: a frequency below the divisor would give a rate of 0 and is refused
  // here.
  if (frequency / divisor == 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "MAUD: clock frequency %lu divided by %u gives no sample rate",
                   (unsigned long)frequency, divisor);
    return TUL_E_HEADER;
  }
  // The fraction is dropped: 1000000 / 45 gives 22222 Hz.
  h.rate = frequency / divisor;
  // Only the pairs 0 with 1 channel and 1 with 2 channels pass, so channels is never 0 afterwards.
  if (channel_info > 1 || channels != channel_info + 1u)
    return fail(ft, TUL_E_FORMAT, "MAUD: unsupported number of channels in file");
  h.channels = channels;
  if (bits == 8 && compression == kNone) h.encoding = TUL_ENCODING_UNSIGNED;
  else if (bits == 8 && compression == kAlaw) h.encoding = TUL_ENCODING_ALAW;
  else if (bits == 8 && compression == kUlaw) h.encoding = TUL_ENCODING_ULAW;
  else if (bits == 16 && compression == kNone) h.encoding = TUL_ENCODING_SIGNED;
  else return fail(ft, TUL_E_FORMAT, "MAUD: unsupported compression type detected");
  h.bits = bits;
  h.mhdr = true;
  // The sample count from the header is only reported here; startread takes the length from the
  // MDAT chunk.
  tli_debug("MHDR: %lu samples, %u bits (%u decompressed), %lu Hz / %u", (unsigned long)samples, bits,
            decompressed_bits, (unsigned long)frequency, divisor);
  return TUL_SUCCESS;
}

int show_anno(tul_format_t *ft, const tli_chunk_t &c) {
  char text[kMaxText + 1];
  // One byte of the buffer is kept for the terminator; the rest of a longer annotation is left to
  // the caller's skip.
  const size_t n = (size_t)std::min(tli_chunk_available(ft, c), kMaxText);
  if (tli_readchars(ft, text, n) != TUL_SUCCESS) return fail(ft, TUL_E_HEADER, "MAUD: Unexpected EOF in ANNO header");
  text[n] = '\0';
  tli_debug("%s", text);
  return TUL_SUCCESS;
}

int startread(tul_format_t *ft) {
  priv_t *p = priv(ft);
  ft->error_code = 0;
  int rc = tli_rawstart(ft, false, false, false, TUL_ENCODING_UNKNOWN, 0);
  if (rc != TUL_SUCCESS) return rc;
  tli_chunk_t c;
  header_t h;
  {
    tli_big_endian_scope order(ft);
    // Only four bytes are ever read into this, so the fifth stays zero and strcmp sees a
    // terminated string.
    char magic[5] = {0};
    uint32_t form_size;
    if (tli_readchars(ft, magic, 4) != TUL_SUCCESS || strcmp(magic, "FORM"))
      return fail(ft, TUL_E_HEADER, "MAUD: header does not begin with magic word `FORM'");
    if (tli_readdw(ft, &form_size) || tli_readchars(ft, magic, 4) != TUL_SUCCESS || strcmp(magic, "MAUD"))
      return fail(ft, TUL_E_HEADER, "MAUD: `FORM' chunk does not specify `MAUD' as type");
    for (;;) {
      if (tli_chunk_read(ft, tli_iff_chunks, &c) != TLI_CHUNK_OK)
        return fail(ft, TUL_E_FORMAT, "MAUD: MDAT chunk not found");
      // Leaves the stream at the first byte of sound data. Chunks after MDAT are therefore not
      // looked at, and MHDR has to come before it.
      if (tli_chunk_is(c, "MDAT")) break;
      // Chunks of other types count as success and are stepped over below.
      rc = tli_chunk_is(c, "MHDR") ? read_mhdr(ft, c, h) : tli_chunk_is(c, "ANNO") ? show_anno(ft, c) : TUL_SUCCESS;
      if (rc != TUL_SUCCESS) return rc;
      if (tli_chunk_skip(ft, c) != TLI_CHUNK_OK) return fail(ft, TUL_E_FORMAT, "MAUD: MDAT chunk not found");
    }
  }
  // Without an MHDR, channels and bits would still be 0 and the divisions by the frame size below
  // would divide by zero.
  if (!h.mhdr) return fail(ft, TUL_E_HEADER, "MAUD: no MHDR chunk before the MDAT chunk");
  // The sound data is the MDAT chunk's, in whole frames, as far as the file holds it.
  const uint64_t frame = (uint64_t)h.channels * (h.bits / 8);
  // Rounds down to whole frames, then counts samples over all channels: 1003 bytes of 16-bit
  // stereo make 250 frames, or 500 samples, and the last 3 bytes are ignored.
  const uint64_t samples = tli_chunk_available(ft, c) / frame * h.channels;
  if (ft->seekable && samples < c.size / frame * h.channels)
    tli_warn("`%s': MAUD MDAT chunk is cut short: it holds %llu of its %llu frames", ft->filename,
             (unsigned long long)(samples / h.channels), (unsigned long long)(c.size / frame));
  p->remaining = ft->signal.length == TUL_IGNORE_LENGTH ? UINT64_MAX : samples;
  return tli_check_read_params(ft, h.channels, h.rate, h.encoding, h.bits, samples, false);
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  return tli_rawread_within(ft, buf, len, &priv(ft)->remaining);
}

// ---------------------------------------------------------------------------
// Writing

int write_header(tul_format_t *ft, uint64_t samples) {
  // Runs at open with the placeholder and at close with the true count. Both calls must write the
  // same 88 bytes (8 for the FORM header plus kFixedForm), or the second would overwrite sound
  // data or leave a gap before it.
  const tul_encoding_t e = ft->encoding.encoding;
  const unsigned bytes = ft->encoding.bits_per_sample / 8;
  const uint64_t data = samples * bytes;
  // The pad byte counts in the FORM size but not in the MDAT size: 5 samples of 8 bits give an
  // MDAT size of 5 and a FORM size of 86.
  const uint64_t form = kFixedForm + data + (data & 1);
  // The placeholder stays under this limit even at 16 bits (0xFE000000 + 80), so the warning does
  // not appear at open.
  if (form > kMax32) tli_warn("file size too big for accurate MAUD header");
  // Sizes too large for the field become 0xFFFFFFFF instead of wrapping round to a small number.
  auto fit = [](uint64_t v) { return (unsigned)std::min(v, kMax32); };
  tli_big_endian_scope order(ft);
  // Once a write fails, the helpers below write nothing more, so a single test at the end covers
  // them all.
  bool ok = true;
  auto w16 = [&](unsigned v) { ok = ok && tli_writew(ft, v) == TUL_SUCCESS; };
  auto w32 = [&](uint64_t v) { ok = ok && tli_writedw(ft, fit(v)) == TUL_SUCCESS; };
  auto text = [&](const char *t, size_t n) { ok = ok && tli_writebuf(ft, t, n) == n; };
  text("FORM", 4);
  w32(form);
  text("MAUD", 4);
  text("MHDR", 4);
  w32(32);
  w32(samples);
  w16(e == TUL_ENCODING_SIGNED ? 16 : 8);
  // The decompressed width: u-law and A-law samples take 8 bits in the file but are declared as 16
  // when expanded.
  w16(e == TUL_ENCODING_UNSIGNED ? 8 : 16);
  // With a divisor of 1 the rate is stored as a whole number, so a fractional rate is rounded to
  // the nearest.
  w32((uint64_t)std::llround(ft->signal.rate));
  w16(1);  // clock divisor
  w16(ft->signal.channels == 2 ? 1 : 0);
  w16(ft->signal.channels);
  w16(e == TUL_ENCODING_ALAW ? kAlaw : e == TUL_ENCODING_ULAW ? kUlaw : kNone);
  // These three zero fields bring the MHDR data from 20 bytes up to the 32 announced.
  w32(0);
  w32(0);
  w32(0);
  text("ANNO", 4);
  w32(19);
  text(kAnnotation, sizeof kAnnotation);  // with its zero byte as the pad
  text("MDAT", 4);
  w32(data);
  if (!ok) return fail(ft, TUL_EOF, "write error");
  return TUL_SUCCESS;
}

int startwrite(tul_format_t *ft) {
  ft->error_code = 0;
  int rc = tli_rawstart(ft, false, false, false, TUL_ENCODING_UNKNOWN, 0);
  if (rc != TUL_SUCCESS) return rc;
  // stopwrite has to go back to the start, so an output that cannot seek is refused before
  // anything is written.
  if (!ft->seekable) return fail(ft, TUL_E_INVAL, "Output .maud file must be a file, not a pipe");
  // The limit is the largest rate that the 32-bit frequency field can hold.
  if (tli_check_header_fields(ft, 4294967295.0, 0) != TUL_SUCCESS) return TUL_E_FORMAT;
  return write_header(ft, kPlaceholderSamples);
}

// The count written is the stream's.
int stopwrite(tul_format_t *ft) {
  ft->error_code = 0;
  // Must come before the rewind, while the position is still at the end of the sound data. An odd
  // number of 16-bit samples needs no pad, since its byte count is even.
  if (ft->encoding.bits_per_sample == 8 && (ft->transferred & 1) && tli_writeb(ft, 0) != TUL_SUCCESS)
    return fail(ft, TUL_EOF, "write error");
  if (tli_seeki(ft, 0, SEEK_SET) != 0) {
    tli_fail_errno(ft, TUL_EOF, "can't rewind output file to rewrite MAUD header: %s", strerror(errno));
    return TUL_EOF;
  }
  // The count covers all channels, as write_header expects: 100 stereo frames are 200 samples.
  return write_header(ft, ft->transferred);
}

}  // namespace

const tul_format_handler_t *tli_maud_format_fn(void) {
  static const char *const names[] = {"maud", nullptr};
  // Each encoding is followed by its sample sizes and a 0; one more 0 ends the table.
  static const unsigned encodings[] = {TUL_ENCODING_SIGNED,   16, 0, TUL_ENCODING_UNSIGNED, 8, 0,
                                       TUL_ENCODING_ULAW,     8,  0, TUL_ENCODING_ALAW,     8, 0, 0};
  // There is no stopread because reading holds nothing that needs releasing. Sound data goes
  // straight to tli_rawwrite, so the final count comes from the stream and not from priv_t.
  static const tul_format_handler_t handler = {
      .description = "Amiga sound-card audio format (a 16-bit capable subformat of the Interchange File Format)",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN | TUL_FILE_MONO | TUL_FILE_STEREO,
      .startread = startread,
      .read = read_samples,
      .startwrite = startwrite,
      .write = tli_rawwrite,
      .stopwrite = stopwrite,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
