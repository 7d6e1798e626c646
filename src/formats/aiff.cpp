// `aiff` and `aifc`: Audio Interchange File Format and its uncompressed AIFF-C variants
// (big- or little-endian PCM, IEEE floats). One reader walks the FORM chunks for both: COMM
// gives the audio parameters, SSND the samples, MARK and INST the loops, the text chunks the
// comments. The writers put a complete header at open and rewrite it at close.
#define TUL_MODULE "aiff"
#include "tul_i.h"

#include "chunks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Seconds from the start of 1904 (the format's epoch) to the start of 1970.
constexpr uint32_t kEpoch1904 = 2082844800u;
// Frames a header announces while the true count is unknown: 0x7F000000 bytes of audio.
constexpr uint32_t kPlaceholderBytes = 0x7F000000u;
constexpr unsigned kMaxMarkers = 32;
constexpr size_t kMarkerName = 39;
// Text kept from one chunk, and from all the text chunks of a file together; beyond these a
// chunk's text is skipped.
constexpr uint64_t kMaxText = 65535;
constexpr uint64_t kMaxAllText = 1u << 20;
// The FVER chunk's version: AIFF-C of 1990-05-23.
constexpr uint32_t kAifcVersion = 0xA2805140u;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;

struct priv_t {
  // Reading.
  uint64_t total;      // samples in the sound data (UINT64_MAX: read to the end)
  uint64_t remaining;  // samples still to deliver
  tli_chunk_t ssnd;    // on a pipe, for the chunks after the sound data
  // Writing.
  uint64_t announced;      // samples the header on the file announces (the stream counts
                           // those written)
  bool announced_exactly;  // ... and every size in it is the true one
  bool aifc;
  bool sowt;  // AIFF-C with little-endian samples
};
TLI_PLAIN_PRIV(priv_t);

priv_t *priv(tul_format_t *ft) { return tli_priv<priv_t>(ft); }

tul_option_t opposite(tul_option_t o) { return o == TUL_OPTION_YES ? TUL_OPTION_NO : TUL_OPTION_YES; }

// ---------------------------------------------------------------------------
// IEEE 754 80-bit extended numbers: sign bit, 15-bit exponent, 64-bit mantissa with its
// integer bit.

double read_extended(const unsigned char b[10]) {
  const unsigned exponent = (unsigned)(b[0] & 0x7F) << 8 | b[1];
  uint32_t hi = 0, lo = 0;
  for (int i = 0; i < 4; i++) hi = hi << 8 | b[2 + i], lo = lo << 8 | b[6 + i];
  if (exponent == 0 && hi == 0 && lo == 0) return 0;
  if (exponent == 0x7FFF) return HUGE_VAL;
  const double v = std::ldexp((double)hi, (int)exponent - 16414) + std::ldexp((double)lo, (int)exponent - 16446);
  return (b[0] & 0x80) ? -v : v;
}

// `x` is finite and positive (or 0, all zero bytes).
void write_extended(double x, unsigned char b[10]) {
  memset(b, 0, 10);
  if (!(x > 0) || !std::isfinite(x)) return;
  int e;
  const double m = std::frexp(x, &e);                  // x = m * 2^e, 0.5 <= m < 1
  const uint64_t mantissa = (uint64_t)std::ldexp(m, 64);  // exact: m has 53 bits
  const unsigned exponent = (unsigned)(e - 1 + 16383);
  b[0] = (unsigned char)(exponent >> 8);
  b[1] = (unsigned char)exponent;
  for (int i = 0; i < 8; i++) b[2 + i] = (unsigned char)(mantissa >> (56 - 8 * i));
  tli_debug("converted %g to %o %o %o %o %o %o %o %o %o %o", x, b[0], b[1], b[2], b[3], b[4], b[5],
            b[6], b[7], b[8], b[9]);
}

// ---------------------------------------------------------------------------
// Reading the header

struct marker_t {
  uint16_t id;
  uint32_t position;
  char name[kMarkerName + 1];
};

struct header_t {
  bool comm = false;
  unsigned channels = 0, bits = 0;
  uint32_t frames = 0;
  double rate = 0;
  tul_encoding_t encoding = TUL_ENCODING_SIGNED;
  bool sowt = false;
  bool ssnd = false;
  uint64_t data_position = 0;  // first byte of the SSND chunk's data proper
  uint64_t data_length = 0;    // its bytes after the offset and block size fields
  uint64_t data_available = 0;  // of those, what the file holds
  uint32_t offset = 0, block_size = 0;
  unsigned marker_count = 0;
  marker_t markers[kMaxMarkers] = {};
  bool inst = false;
  int8_t base_note = 0, low_note = 0, high_note = 0;
  uint16_t play_mode[2] = {0, 0}, begin[2] = {0, 0}, end[2] = {0, 0};
  uint64_t text_kept = 0;  // bytes of text read so far, over all chunks
};

int fail(tul_format_t *ft, int code, const char *text) {
  tli_fail_errno(ft, code, "%s", text);
  return code;
}

// Bytes of the chunk's data not yet read, counting from `read` bytes in, that the input holds.
uint64_t left_in(tul_format_t *ft, const tli_chunk_t &c, uint64_t read) {
  const uint64_t available = tli_chunk_available(ft, c);
  return available > read ? available - read : 0;
}

// Reads up to the text cap of a text chunk into `text` (a new zero-terminated copy, or null
// when nothing was kept). The rest of the chunk is left for the skip that follows.
int read_text(tul_format_t *ft, const tli_chunk_t &c, const char *label, header_t &h, char **text) {
  *text = nullptr;
  uint64_t n = std::min(left_in(ft, c, 0), kMaxText);
  if (h.text_kept + n > kMaxAllText) n = kMaxAllText - std::min(h.text_kept, kMaxAllText);
  if (n < c.size)
    tli_warn("`%s': only the first %llu bytes of the %llu-byte AIFF `%s' chunk are read", ft->filename,
             (unsigned long long)n, (unsigned long long)c.size, c.id);
  char *t = (char *)tli_malloc((size_t)n + 1);
  if (tli_readchars(ft, t, (size_t)n) != TUL_SUCCESS) {
    tli_free(t);
    tli_fail_errno(ft, TUL_EOF, "AIFF: Unexpected EOF in %s header", label);
    return TUL_EOF;
  }
  t[n] = '\0';
  h.text_kept += n;
  tli_debug("%-10s   \"%s\"", label, t);
  *text = t;
  return TUL_SUCCESS;
}

int read_comm(tul_format_t *ft, const tli_chunk_t &c, header_t &h) {
  uint16_t channels, bits;
  uint32_t frames;
  unsigned char rate[10];
  if (c.size < 18 || left_in(ft, c, 0) < 18) return fail(ft, TUL_E_HEADER, "AIFF COMM chunk is too short");
  if (tli_readw(ft, &channels) || tli_readdw(ft, &frames) || tli_readw(ft, &bits))
    return fail(ft, TUL_E_HEADER, "AIFF COMM chunk is too short");
  if (tli_readbuf(ft, rate, 10) != 10) return fail(ft, TUL_EOF, "EOF while reading IEEE extended number");
  h.comm = true;
  h.channels = channels;
  h.frames = frames;
  h.bits = bits;
  h.rate = read_extended(rate);
  h.encoding = TUL_ENCODING_SIGNED;
  h.sowt = false;
  if (c.size >= 22) {
    char type[5] = {0};
    if (tli_readchars(ft, type, 4) != TUL_SUCCESS) return fail(ft, TUL_E_HEADER, "AIFF COMM chunk is too short");
    if (!strcmp(type, "sowt")) {
      h.sowt = true;
    } else if (!strcmp(type, "fl32") || !strcmp(type, "FL32")) {
      h.encoding = TUL_ENCODING_FLOAT;
      if (bits != 32) {
        tli_fail_errno(ft, TUL_E_HEADER, "Sample size of %u is not consistent with `fl32' compression type", bits);
        return TUL_E_HEADER;
      }
    } else if (!strcmp(type, "fl64") || !strcmp(type, "FL64")) {
      h.encoding = TUL_ENCODING_FLOAT;
      if (bits != 64) {
        tli_fail_errno(ft, TUL_E_HEADER, "Sample size of %u is not consistent with `fl64' compression type", bits);
        return TUL_E_HEADER;
      }
    } else if (strcmp(type, "NONE") && strcmp(type, "twos")) {
      tli_fail_errno(ft, TUL_E_HEADER, "Unsupported AIFC compression type `%s'", type);
      return TUL_E_HEADER;
    }
  }
  if (!(h.rate > 0) || !std::isfinite(h.rate)) {
    tli_fail_errno(ft, TUL_E_HEADER, "AIFF COMM chunk gives the sample rate %g, which is not a positive finite number",
                   h.rate);
    return TUL_E_HEADER;
  }
  if (channels == 0) return fail(ft, TUL_E_HEADER, "AIFF COMM chunk gives no channels");
  return TUL_SUCCESS;
}

int read_ssnd(tul_format_t *ft, const tli_chunk_t &c, header_t &h) {
  if (c.size < 8 || tli_readdw(ft, &h.offset) || tli_readdw(ft, &h.block_size))
    return fail(ft, TUL_E_HEADER, "AIFF SSND chunk is too short");
  h.ssnd = true;
  h.data_position = c.data_offset + 8;
  h.data_length = c.size - 8;
  h.data_available = ft->seekable ? left_in(ft, c, 8) : h.data_length;
  if (h.offset > h.data_length) {
    tli_fail_errno(ft, TUL_E_HEADER, "AIFF SSND offset %lu lies beyond the chunk's %llu bytes of data",
                   (unsigned long)h.offset, (unsigned long long)h.data_length);
    return TUL_E_HEADER;
  }
  return TUL_SUCCESS;
}

// Up to kMaxMarkers markers, every read bounded by what the chunk holds.
int read_mark(tul_format_t *ft, const tli_chunk_t &c, header_t &h) {
  uint64_t left = left_in(ft, c, 0);
  uint16_t count;
  if (left < 2 || tli_readw(ft, &count)) return TUL_SUCCESS;
  left -= 2;
  h.marker_count = 0;
  for (unsigned i = 0; i < count && h.marker_count < kMaxMarkers && left >= 7; i++) {
    marker_t &m = h.markers[h.marker_count];
    uint8_t length;
    if (tli_readw(ft, &m.id) || tli_readdw(ft, &m.position) || tli_readb(ft, &length)) break;
    left -= 7;
    char name[256];
    const size_t n = (size_t)std::min<uint64_t>(length, left);
    if (tli_readchars(ft, name, n) != TUL_SUCCESS) break;
    left -= n;
    const size_t kept = std::min(n, kMarkerName);
    memcpy(m.name, name, kept);
    m.name[kept] = '\0';
    h.marker_count++;
    // The count byte and the name together take an even number of bytes.
    if (!(length & 1) && left) {
      uint8_t pad;
      if (tli_readb(ft, &pad)) break;
      left--;
    }
    tli_debug("Marker %u: id %u, position %lu, name \"%s\"", i, m.id, (unsigned long)m.position, m.name);
  }
  return TUL_SUCCESS;
}

int read_inst(tul_format_t *ft, const tli_chunk_t &c, header_t &h) {
  if (left_in(ft, c, 0) < 20) {
    tli_debug("Ignoring INST chunk of %llu bytes: too short", (unsigned long long)c.size);
    return TUL_SUCCESS;
  }
  uint8_t bytes[6];
  uint16_t gain;
  if (tli_readbuf(ft, bytes, 6) != 6 || tli_readw(ft, &gain)) return TUL_SUCCESS;
  for (int i = 0; i < 2; i++)
    if (tli_readw(ft, &h.play_mode[i]) || tli_readw(ft, &h.begin[i]) || tli_readw(ft, &h.end[i]))
      return TUL_SUCCESS;
  h.inst = true;
  h.base_note = (int8_t)bytes[0];
  h.low_note = (int8_t)bytes[2];
  h.high_note = (int8_t)bytes[3];
  return TUL_SUCCESS;
}

// Comments: their texts joined, capped at kMaxText characters.
int read_comt(tul_format_t *ft, const tli_chunk_t &c, header_t &h) {
  const char *label = "Comment:";
  uint64_t left = left_in(ft, c, 0);
  uint16_t count;
  if (left < 2 || tli_readw(ft, &count)) return TUL_SUCCESS;
  left -= 2;
  std::string text;
  bool capped = false;
  for (unsigned i = 0; i < count && left >= 8 && !capped; i++) {
    uint32_t stamp;
    uint16_t marker, length;
    if (tli_readdw(ft, &stamp) || tli_readw(ft, &marker) || tli_readw(ft, &length))
      return fail(ft, TUL_EOF, "AIFF: Unexpected EOF in Comment: header");
    left -= 8;
    uint64_t n = std::min<uint64_t>(length, left);
    const uint64_t room = std::min(kMaxText - text.size(), kMaxAllText - std::min(h.text_kept, kMaxAllText));
    if (n > room) {
      tli_warn("AIFF: Comment too long in %s header", label);
      n = room;
      capped = true;
    }
    const size_t at = text.size();
    text.resize(at + (size_t)n);
    if (tli_readchars(ft, text.data() + at, (size_t)n) != TUL_SUCCESS)
      return fail(ft, TUL_EOF, "AIFF: Unexpected EOF in Comment: header");
    h.text_kept += n;
    left -= n;
    if ((length & 1) && left && !capped) {
      uint8_t pad;
      if (tli_readb(ft, &pad)) break;
      left--;
    }
  }
  // Up to the first zero byte, like any text.
  text.resize(strlen(text.c_str()));
  tli_debug("%-10s   \"%s\"", label, text.c_str());
  tul_append_comments(&ft->oob.comments, text.c_str());
  return TUL_SUCCESS;
}

// The marker with this id; the first marker when there is none.
const marker_t &find_marker(const header_t &h, uint16_t id) {
  for (unsigned i = 0; i < h.marker_count; i++)
    if (h.markers[i].id == id) return h.markers[i];
  return h.markers[0];
}

void set_loops(tul_format_t *ft, const header_t &h) {
  tul_instrinfo_t &instr = ft->oob.instr;
  if (h.marker_count && !h.inst) tli_debug("Ignoring MARK chunk since no INSTR found.");
  if (!h.marker_count && h.inst) tli_debug("Ignoring INSTR chunk since no MARK found.");
  if (h.marker_count && h.inst) {
    instr.midi_note = h.base_note;
    instr.midi_low = h.low_note;
    instr.midi_high = h.high_note;
    unsigned loops = 0;
    for (int i = 0; i < 2; i++) {
      if (h.play_mode[i] == 0) continue;
      tul_loopinfo_t &loop = ft->oob.loops[i];
      const uint32_t start = find_marker(h, h.begin[i]).position, end = find_marker(h, h.end[i]).position;
      loop.start = start;
      loop.length = end > start ? end - start : 0;
      loop.count = 1;
      loop.type = (uint8_t)h.play_mode[i];
      instr.loop_mode = (uint8_t)(h.play_mode[i] + 64);
      loops++;
    }
    instr.num_loops = loops;
    if (loops) {
      tli_report("AIFF Loop markers:");
      for (int i = 0; i < 2; i++) {
        const tul_loopinfo_t &loop = ft->oob.loops[i];
        if (!loop.count) continue;
        tli_report("Loop %d: start: %6lu end:   %6lu count: %6d type:  %s", i, (unsigned long)loop.start,
                   (unsigned long)(loop.start + loop.length), (int)loop.count,
                   loop.type == 0 ? "off" : loop.type == 1 ? "forward" : "forward/backward");
      }
    }
  }
  tli_report("Unity MIDI Note: %d", instr.midi_note);
  tli_report("Low   MIDI Note: %d", instr.midi_low);
  tli_report("High  MIDI Note: %d", instr.midi_high);
}

// Walks the chunks up to the sound data (on a pipe) or to the end (in a file).
int walk_chunks(tul_format_t *ft, header_t &h, priv_t *p) {
  for (;;) {
    tli_chunk_t c;
    const tli_chunk_status_t status = tli_chunk_read(ft, tli_iff_chunks, &c);
    if (status == TLI_CHUNK_END || status == TLI_CHUNK_TRUNCATED) {
      if (h.ssnd) return TUL_SUCCESS;
      if (status == TLI_CHUNK_TRUNCATED) {
        tli_fail_errno(ft, TUL_E_HEADER, "AIFF file ends inside the header of its `%s' chunk", c.id);
        return TUL_E_HEADER;
      }
      return fail(ft, TUL_E_HEADER, "Missing SSND chunk in AIFF file");
    }
    if (status != TLI_CHUNK_OK) return fail(ft, TUL_E_HEADER, "Missing SSND chunk in AIFF file");
    int rc = TUL_SUCCESS;
    char *text = nullptr;
    if (tli_chunk_is(c, "COMM")) {
      rc = read_comm(ft, c, h);
    } else if (tli_chunk_is(c, "SSND")) {
      rc = read_ssnd(ft, c, h);
      p->ssnd = c;
      // On a pipe the samples follow; the chunks after them are read at the end.
      if (rc == TUL_SUCCESS && !ft->seekable) return TUL_SUCCESS;
    } else if (tli_chunk_is(c, "MARK")) {
      rc = read_mark(ft, c, h);
    } else if (tli_chunk_is(c, "INST")) {
      rc = read_inst(ft, c, h);
    } else if (tli_chunk_is(c, "ANNO")) {
      rc = read_text(ft, c, "Annotation:", h, &text);
      if (text) tul_append_comments(&ft->oob.comments, text);
    } else if (tli_chunk_is(c, "COMT")) {
      rc = read_comt(ft, c, h);
    } else if (tli_chunk_is(c, "AUTH")) {
      rc = read_text(ft, c, "Author:", h, &text);
    } else if (tli_chunk_is(c, "NAME")) {
      rc = read_text(ft, c, "Name:", h, &text);
    } else if (tli_chunk_is(c, "(c) ")) {
      rc = read_text(ft, c, "Copyright:", h, &text);
    } else if (!tli_chunk_is(c, "APPL") && !tli_chunk_is(c, "ALCH")) {
      tli_debug("AIFFstartread: ignoring `%s' chunk", c.id);
    }
    tli_free(text);
    if (rc != TUL_SUCCESS) return rc;
    if (tli_chunk_skip(ft, c) != TLI_CHUNK_OK) {
      // A chunk running past the end of the file: the last one, cut short.
      if (h.ssnd) {
        if (!tli_chunk_is(c, "SSND"))
          tli_warn("`%s': AIFF `%s' chunk runs past the end of the file", ft->filename, c.id);
        return TUL_SUCCESS;
      }
      tli_fail_errno(ft, TUL_E_HEADER, "AIFF `%s' chunk of %llu bytes runs past the end of the file; no SSND chunk",
                     c.id, (unsigned long long)c.size);
      return TUL_E_HEADER;
    }
  }
}

// The container size of a COMM sample size; 0 when there is none.
unsigned container_bits(unsigned bits, tul_encoding_t encoding) {
  if (bits == 0) return 0;
  if (bits <= 32) return (bits + 7) / 8 * 8;
  return bits == 64 && encoding == TUL_ENCODING_FLOAT ? 64 : 0;
}

int read_header(tul_format_t *ft) {
  priv_t *p = priv(ft);
  const tul_option_t sample_order = ft->encoding.reverse_bytes;
  const bool ignore_length = ft->signal.length == TUL_IGNORE_LENGTH;
  header_t h;
  {
    tli_big_endian_scope order(ft);
    char magic[5] = {0};
    uint32_t form_size;
    if (tli_readchars(ft, magic, 4) != TUL_SUCCESS || strcmp(magic, "FORM"))
      return fail(ft, TUL_E_HEADER, "AIFF header does not begin with magic word `FORM'");
    if (tli_readdw(ft, &form_size) || tli_readchars(ft, magic, 4) != TUL_SUCCESS ||
        (strcmp(magic, "AIFF") && strcmp(magic, "AIFC")))
      return fail(ft, TUL_E_HEADER, "AIFF `FORM' chunk does not specify `AIFF' or `AIFC' as type");
    const int rc = walk_chunks(ft, h, p);
    if (rc != TUL_SUCCESS) return rc;
  }

  if (ft->seekable) {
    if (!h.ssnd) return fail(ft, TUL_EOF, "AIFF: no sound data on input file");
    if (tli_seeki(ft, (int64_t)h.data_position, SEEK_SET) != 0) return TUL_EOF;
  }
  if (h.block_size) tli_warn("AIFF header has invalid blocksize.  Ignoring but expect a premature EOF");
  if (tli_skipbytes(ft, h.offset) != TUL_SUCCESS) return fail(ft, TUL_EOF, "unexpected EOF while skipping AIFF offset");

  // Without COMM the user's values stand (they are passed on as the header's).
  unsigned channels = ft->signal.channels, bits = ft->encoding.bits_per_sample;
  double rate = ft->signal.rate;
  tul_encoding_t encoding = ft->encoding.encoding;
  if (h.comm) {
    bits = container_bits(h.bits, h.encoding);
    if (!bits) {
      tli_fail_errno(ft, TUL_E_FORMAT, "unsupported sample size in AIFF header: %d", (int)h.bits);
      return TUL_E_FORMAT;
    }
    channels = h.channels;
    rate = h.rate;
    encoding = h.encoding;
  } else {
    if (!channels || rate == 0 || !encoding || !bits) {
      tli_report("You must specify # channels, sample rate, signed/unsigned,");
      tli_report("and 8/16 on the command line.");
      return fail(ft, TUL_E_FORMAT, "Bogus AIFF file: no COMM section.");
    }
  }
  const unsigned nch = channels;
  const uint64_t bytes = (bits + 7) / 8;

  // Samples: what the sound data holds, in whole frames. The COMM chunk's count wins where it
  // is smaller (the rest is not audio); an SSND size at the 32-bit limit stands for audio
  // beyond it, whose count COMM gives.
  const uint64_t data = h.data_length - h.offset;
  uint64_t samples = data / bytes;
  const uint64_t comm_samples = (uint64_t)h.frames * nch;
  if (h.comm && ft->seekable && p->ssnd.size32 == kMax32) {
    samples = comm_samples;
  } else if (h.comm && comm_samples != samples - samples % nch) {
    tli_warn("`%s': AIFF COMM chunk gives %lu frames, SSND chunk holds %llu; reading %llu", ft->filename,
             (unsigned long)h.frames, (unsigned long long)(samples / nch),
             (unsigned long long)(std::min(comm_samples, samples) / nch));
    samples = std::min(comm_samples, samples);
  }
  if (ft->seekable) {
    const uint64_t held = (h.data_available > h.offset ? h.data_available - h.offset : 0) / bytes;
    if (held < samples - samples % nch) {
      tli_warn("`%s': AIFF file is cut short: it holds %llu of its %llu frames", ft->filename,
               (unsigned long long)(held / nch), (unsigned long long)(samples / nch));
      samples = held;
    }
  }
  samples -= samples % nch;
  p->total = p->remaining = ignore_length ? UINT64_MAX : samples;

  set_loops(ft, h);
  ft->encoding.reverse_bytes = h.sowt ? opposite(sample_order) : sample_order;
  return tli_check_read_params(ft, channels, rate, encoding, bits, samples, false);
}

int startread(tul_format_t *ft) {
  ft->error_code = 0;
  return read_header(ft);
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  return tli_rawread_within(ft, buf, len, &priv(ft)->remaining);
}

int seek(tul_format_t *ft, uint64_t offset) {
  priv_t *p = priv(ft);
  const unsigned nch = ft->signal.channels;
  offset -= offset % nch;
  if (p->total != UINT64_MAX && offset > p->total) offset = p->total;
  const int rc = tli_rawseek(ft, offset);
  if (rc != TUL_SUCCESS) return ft->error_code = rc;
  if (p->total != UINT64_MAX) p->remaining = p->total - offset;
  return TUL_SUCCESS;
}

// On a pipe the chunks after the sound data are read once all of it was: what they would have
// given is lost, and said so.
int stopread(tul_format_t *ft) {
  priv_t *p = priv(ft);
  if (ft->seekable || p->remaining) return TUL_SUCCESS;
  tli_big_endian_scope order(ft);
  if (tli_chunk_skip(ft, p->ssnd) != TLI_CHUNK_OK) return TUL_SUCCESS;
  for (;;) {
    tli_chunk_t c;
    if (tli_chunk_read(ft, tli_iff_chunks, &c) != TLI_CHUNK_OK) break;
    tli_warn("Ignoring AIFF tail chunk: `%s', %u bytes long", c.id, (unsigned)c.size32);
    if (tli_chunk_is(c, "MARK") || tli_chunk_is(c, "INST")) tli_warn("       You're stripping MIDI/loop info!");
    if (tli_chunk_skip(ft, c) != TLI_CHUNK_OK) break;
  }
  tli_clearerr(ft);
  ft->error_code = 0;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Writing

const char *kind(const priv_t *p) { return p->aifc ? "AIFC" : "AIFF"; }

bool is_pcm(const tul_format_t *ft) {
  const unsigned bits = ft->encoding.bits_per_sample;
  return ft->encoding.encoding == TUL_ENCODING_SIGNED && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

// The AIFF-C compression type and its name for the stream's encoding; null when it has none.
const char *compression(const tul_format_t *ft, bool sowt, const char **name) {
  const unsigned bits = ft->encoding.bits_per_sample;
  if (is_pcm(ft)) return sowt ? (*name = "little-endian", "sowt") : (*name = "not compressed", "NONE");
  if (ft->encoding.encoding == TUL_ENCODING_FLOAT && bits == 32) return *name = "32-bit floating point", "fl32";
  if (ft->encoding.encoding == TUL_ENCODING_FLOAT && bits == 64) return *name = "64-bit floating point", "fl64";
  return nullptr;
}

// The comment text, cut to what the COMT chunk's 16-bit count can hold.
std::string comment_text(tul_format_t *ft) {
  if (!tul_num_comments(ft->oob.comments)) return {};
  char *joined = tli_cat_comments(ft->oob.comments);
  std::string text = joined;
  tli_free(joined);
  constexpr size_t kMax = 65534;  // even, so that the padded length fits
  if (text.size() > kMax) {
    tli_warn("`%s': comments too long for an AIFF header; only their first %zu characters are kept", ft->filename,
             kMax);
    text.resize(kMax);
  }
  return text;
}

// Writes the header for `samples` samples over all channels.
int write_header(tul_format_t *ft, uint64_t samples) {
  priv_t *p = priv(ft);
  const unsigned nch = ft->signal.channels, bits = ft->encoding.bits_per_sample;
  const unsigned bytes = bits / 8;
  const char *name = "", *type = p->aifc ? compression(ft, p->sowt, &name) : nullptr;
  const std::string comment = p->aifc ? std::string() : comment_text(ft);
  const bool comments = !p->aifc && tul_num_comments(ft->oob.comments);
  const uint64_t padded = comment.size() + (comment.size() & 1);
  unsigned loops = p->aifc ? 0 : std::min(ft->oob.instr.num_loops, 2u);

  // Every size in 128 bits, so that a huge announced length cannot wrap.
  using u128 = unsigned __int128;
  const u128 data = (u128)samples * bytes, frames = samples / nch;
  const size_t name_len = strlen(name);
  const u128 comm_size = p->aifc ? 23 + name_len + ((23 + name_len) & 1) : 18;
  u128 form = 4 + (8 + comm_size) + 16 + data + (data & 1);
  if (p->aifc) form += 12;
  if (comments) form += 18 + padded;
  if (loops) form += (8 + 2 + 16 * loops) + (8 + 20);
  const bool fits = form <= kMax32 && frames <= kMax32;
  if (!fits) tli_warn("file size too big for accurate %s header", kind(p));
  p->announced = samples;
  p->announced_exactly = fits;

  tli_big_endian_scope order(ft);
  bool ok = true;
  auto w8 = [&](unsigned v) { ok = ok && tli_writeb(ft, v) == TUL_SUCCESS; };
  auto w16 = [&](unsigned v) { ok = ok && tli_writew(ft, v) == TUL_SUCCESS; };
  auto w32 = [&](u128 v) { ok = ok && tli_writedw(ft, v > kMax32 ? (unsigned)kMax32 : (unsigned)v) == TUL_SUCCESS; };
  auto text = [&](const char *t, size_t n) { ok = ok && tli_writebuf(ft, t, n) == n; };
  text("FORM", 4);
  w32(form);
  text(p->aifc ? "AIFC" : "AIFF", 4);
  if (p->aifc) {
    text("FVER", 4);
    w32(4);
    w32(kAifcVersion);
  }
  if (comments) {
    text("COMT", 4);
    w32(padded + 10);
    w16(1);
    w32(tul_get_globals()->repeatable ? kEpoch1904 : (uint32_t)((uint64_t)time(nullptr) + kEpoch1904));
    w16(0);
    w16((unsigned)comment.size());
    text(comment.data(), comment.size());
    if (comment.size() & 1) w8(0);  // the pad byte, which the count leaves out
  }
  text("COMM", 4);
  w32(comm_size);
  w16(nch);
  w32(frames);
  w16(bits);
  unsigned char rate[10];
  write_extended(ft->signal.rate, rate);
  text((const char *)rate, 10);
  if (p->aifc) {
    text(type, 4);
    w8((unsigned)name_len);
    text(name, name_len);
    if (!(name_len & 1)) w8(0);
  }
  if (loops) {
    text("MARK", 4);
    w32(2 + 16 * loops);
    w16(2 * loops);  // two markers a loop
    for (unsigned i = 0; i < loops; i++) {
      const tul_loopinfo_t &loop = ft->oob.loops[i];
      const uint64_t end = loop.start + loop.length < loop.start ? UINT64_MAX : loop.start + loop.length;
      w16(i + 1);
      w32(loop.start);
      w16(0);  // an empty name and its pad byte
      w16(i + 3);
      w32(end);
      w16(0);
    }
    const tul_instrinfo_t &instr = ft->oob.instr;
    text("INST", 4);
    w32(20);
    w8((uint8_t)instr.midi_note);
    w8(0);  // detune
    w8((uint8_t)instr.midi_low);
    w8((uint8_t)instr.midi_high);
    w8(1);    // low velocity
    w8(127);  // high velocity
    w16(0);   // gain
    w16(ft->oob.loops[0].type);
    w16(1);
    w16(3);
    if (loops == 2) {
      w16(ft->oob.loops[1].type);
      w16(2);
      w16(4);
    } else {
      w16(0);
      w16(0);
      w16(0);
    }
  }
  text("SSND", 4);
  w32(data + 8);
  w32(0);  // offset
  w32(0);  // block size
  if (!ok) {
    if (!ft->error_code) tli_fail_errno(ft, TUL_EOF, "write error");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

int startwrite(tul_format_t *ft, bool aifc) {
  priv_t *p = priv(ft);
  ft->error_code = 0;
  p->aifc = aifc;
  int rc = tli_rawstart(ft, false, false, false, TUL_ENCODING_UNKNOWN, 0);
  if (rc != TUL_SUCCESS) return rc;
  const unsigned bits = ft->encoding.bits_per_sample;
  const bool pcm = is_pcm(ft);
  const char *name;
  if (aifc ? !compression(ft, false, &name) : !pcm) {
    tli_fail_errno(ft, TUL_E_FORMAT, "unsupported output encoding/size for %s header", kind(p));
    return TUL_E_FORMAT;
  }
  // Little-endian samples: AIFF-C names them; AIFF has none, nor AIFF-C for floats.
  if (!tli_file_big_endian(ft) && bits > 8) {
    if (aifc && pcm) {
      p->sowt = true;
    } else {
      tli_warn("`%s': %s holds %s samples big-endian only; writing them big-endian", ft->filename, kind(p),
               pcm ? "integer" : "floating-point");
      ft->encoding.reverse_bytes = tli_host_big_endian ? TUL_OPTION_NO : TUL_OPTION_YES;
    }
  }
  const unsigned frame = bits / 8 * ft->signal.channels;
  uint64_t samples = ft->signal.length;
  if (samples == 0) {
    samples = (uint64_t)(kPlaceholderBytes / frame) * ft->signal.channels;
    if (!ft->seekable) tli_warn("Length in output %s header will be wrong since can't seek to fix it", kind(p));
  }
  return write_header(ft, samples);
}

int startwrite_aiff(tul_format_t *ft) { return startwrite(ft, false); }
int startwrite_aifc(tul_format_t *ft) { return startwrite(ft, true); }

int stopwrite(tul_format_t *ft) {
  priv_t *p = priv(ft);
  ft->error_code = 0;
  // A pad byte after odd-sized sound data; the chunk's size does not count it.
  if ((ft->transferred * (ft->encoding.bits_per_sample / 8)) & 1) {
    const unsigned char zero = 0;
    if (tli_writebuf(ft, &zero, 1) != 1) return TUL_EOF;
  }
  if (p->announced == ft->transferred && p->announced_exactly) return TUL_SUCCESS;
  if (!ft->seekable) return fail(ft, TUL_EOF, "Non-seekable file.");
  if (tli_seeki(ft, 0, SEEK_SET) != 0) {
    tli_fail_errno(ft, TUL_EOF, "can't rewind output file to rewrite %s header: %s", kind(p), strerror(errno));
    return TUL_EOF;
  }
  return write_header(ft, ft->transferred);
}

tul_format_handler_t make_handler(const char *description, const char *const *names,
                                        int (*start)(tul_format_t *), const unsigned *encodings) {
  return {
      .description = description,
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN,
      .startread = startread,
      .read = read_samples,
      .stopread = stopread,
      .startwrite = start,
      .write = tli_rawwrite,
      .stopwrite = stopwrite,
      .seek = seek,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
}

}  // namespace

const tul_format_handler_t *tli_aiff_format_fn(void) {
  static const char *const names[] = {"aiff", "aif", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_SIGNED, 32, 24, 16, 8, 0, 0};
  static const tul_format_handler_t handler =
      make_handler("AIFF files used on Apple IIc/IIgs and SGI", names, startwrite_aiff, encodings);
  return &handler;
}

const tul_format_handler_t *tli_aifc_format_fn(void) {
  static const char *const names[] = {"aifc", "aiffc", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_SIGNED, 32, 24, 16, 8, 0, TUL_ENCODING_FLOAT, 32, 64, 0, 0};
  static const tul_format_handler_t handler =
      make_handler("AIFF-C (not compressed), defined in DAVIC 1.4 Part 9 Annex B", names, startwrite_aifc, encodings);
  return &handler;
}
