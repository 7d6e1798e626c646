// `wav` (also `wavpcm` and `amb`): RIFF WAVE files and their big-endian (RIFX) and 64-bit
// (RF64) forms, with PCM, IEEE float, G.711, IMA and Microsoft ADPCM and GSM 06.10 data.
// Reading walks the chunks tolerantly; writing puts a header at open and, when the output
// can be rewound, rewrites it at close with the true length.
#define TUL_MODULE "wav"
#include "tul_i.h"

#include "adpcm.h"
#include "block_codec.h"
#include "chunks.h"

#include <algorithm>
#include <cstdio>

namespace {

enum : uint16_t {
  WAVE_FORMAT_UNKNOWN = 0x0000,
  WAVE_FORMAT_PCM = 0x0001,
  WAVE_FORMAT_ADPCM = 0x0002,
  WAVE_FORMAT_IEEE_FLOAT = 0x0003,
  WAVE_FORMAT_ALAW = 0x0006,
  WAVE_FORMAT_MULAW = 0x0007,
  WAVE_FORMAT_OKI_ADPCM = 0x0010,
  WAVE_FORMAT_IMA_ADPCM = 0x0011,
  WAVE_FORMAT_DIGISTD = 0x0015,
  WAVE_FORMAT_DIGIFIX = 0x0016,
  WAVE_FORMAT_DOLBY_AC2 = 0x0030,
  WAVE_FORMAT_GSM610 = 0x0031,
  WAVE_FORMAT_ROCKWELL_ADPCM = 0x003B,
  WAVE_FORMAT_ROCKWELL_DIGITALK = 0x003C,
  WAVE_FORMAT_G721_ADPCM = 0x0040,
  WAVE_FORMAT_G728_CELP = 0x0041,
  WAVE_FORMAT_MPEG = 0x0050,
  WAVE_FORMAT_MPEGLAYER3 = 0x0055,
  WAVE_FORMAT_G726_ADPCM = 0x0064,
  WAVE_FORMAT_G722_ADPCM = 0x0065,
  WAVE_FORMAT_EXTENSIBLE = 0xFFFE,
};

struct format_name_t {
  uint16_t tag;
  const char *name;         // in messages
  const char *unsupported;  // short name for the "not supported" failure, or null
};

constexpr format_name_t format_names[] = {
    {WAVE_FORMAT_UNKNOWN, "Microsoft Official Unknown", nullptr},
    {WAVE_FORMAT_PCM, "Microsoft PCM", nullptr},
    {WAVE_FORMAT_ADPCM, "Microsoft ADPCM", nullptr},
    {WAVE_FORMAT_IEEE_FLOAT, "IEEE Float", nullptr},
    {WAVE_FORMAT_ALAW, "Microsoft A-law", nullptr},
    {WAVE_FORMAT_MULAW, "Microsoft U-law", nullptr},
    {WAVE_FORMAT_OKI_ADPCM, "OKI ADPCM format.", "OKI ADPCM"},
    {WAVE_FORMAT_IMA_ADPCM, "IMA ADPCM", nullptr},
    {WAVE_FORMAT_DIGISTD, "Digistd format.", "Digistd"},
    {WAVE_FORMAT_DIGIFIX, "Digifix format.", "Digifix"},
    {WAVE_FORMAT_DOLBY_AC2, "Dolby AC2", "Dolby AC2"},
    {WAVE_FORMAT_GSM610, "GSM 6.10", nullptr},
    {WAVE_FORMAT_ROCKWELL_ADPCM, "Rockwell ADPCM", "Rockwell ADPCM"},
    {WAVE_FORMAT_ROCKWELL_DIGITALK, "Rockwell DIGITALK", "Rockwell DIGITALK"},
    {WAVE_FORMAT_G721_ADPCM, "G.721 ADPCM", "G.721 ADPCM"},
    {WAVE_FORMAT_G728_CELP, "G.728 CELP", "G.728 CELP"},
    {WAVE_FORMAT_MPEG, "MPEG", "MPEG"},
    {WAVE_FORMAT_MPEGLAYER3, "MPEG Layer 3", "MP3"},
    {WAVE_FORMAT_G726_ADPCM, "G.726 ADPCM", "G.726 ADPCM"},
    {WAVE_FORMAT_G722_ADPCM, "G.722 ADPCM", "G.722 ADPCM"},
};

const format_name_t *find_format_name(uint16_t tag) {
  for (const format_name_t &f : format_names)
    if (f.tag == tag) return &f;
  return nullptr;
}

const char *wav_format_str(uint16_t tag) {
  const format_name_t *f = find_format_name(tag);
  return f ? f->name : "Unknown";
}

// Tails of the extensible header's sub-format identifier (the 14 bytes after the tag).
constexpr unsigned char guid_wav[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr unsigned char guid_amb[14] = {0x00, 0x00, 0x21, 0x07, 0xD3, 0x11, 0x86,
                                        0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00};

// Data length that writers put in a header when the true length is unknown.
constexpr uint32_t placeholder_length = 0x7FFFF000;
// A ds64 chunk's data: RIFF size, data size and frame count (64 bits each), and an empty table
// of other chunks' sizes. While the file is small the same room is a JUNK chunk.
constexpr uint32_t ds64_size = 28;
constexpr uint64_t ds64_room_bytes = 8 + ds64_size;
constexpr size_t gsm_block = 65;  // a WAV49 pair of GSM frames
constexpr size_t gsm_frames = 320;
constexpr unsigned max_adpcm_channels = 16;

struct priv_t {
  uint64_t frame_count;  // reading: frames still expected; writing: frames written
  uint64_t total_frames;  // reading: frames in the data chunk
  uint64_t samples_written;  // writing: samples accepted
  uint64_t data_bytes;   // writing block-coded data: bytes written, padding included
  uint16_t format_tag;
  unsigned samples_per_block;
  unsigned block_align;
  uint64_t data_offset;
  bool ignore_size;
  bool header_fits;  // writing: the last header written carries the true sizes
  bool ds64_room;    // writing: a JUNK chunk after "WAVE" keeps room for the 64-bit sizes
  uint64_t overhead;  // writing: RIFF length less the data, without that room
  tli_block_codec_t codec;  // IMA and Microsoft ADPCM, GSM
  bool is_rf64;
  uint64_t ds64_data_size;
};
TLI_PLAIN_PRIV(priv_t);

priv_t *priv(tul_format_t *ft) { return tli_priv<priv_t>(ft); }

bool is_adpcm(uint16_t tag) { return tag == WAVE_FORMAT_ADPCM || tag == WAVE_FORMAT_IMA_ADPCM; }

uint64_t even(uint64_t n) { return n + (n & 1); }

bool is_block_coded(uint16_t tag) { return is_adpcm(tag) || tag == WAVE_FORMAT_GSM610; }

// ---------------------------------------------------------------------------
// Reading the header

bool id_is(const char *a, const char *b) { return memcmp(a, b, 4) == 0; }

// Finds chunk `id` from the current position; leaves the stream at its data. A failure
// whose chunk is simply absent is marked through *missing.
// `max_chunks`: when not 0, the search gives up (as for a missing chunk) after that many.
int find_chunk(tul_format_t *ft, const char *id, tli_chunk_t *chunk, bool *missing, unsigned max_chunks = 0) {
  priv_t *p = priv(ft);
  if (missing) *missing = false;
  auto absent = [&] {
    tli_fail_errno(ft, TUL_E_HEADER, "WAVE file has missing %s chunk", id);
    if (missing) *missing = true;
    return TUL_E_HEADER;
  };
  tli_debug("Searching for %2x %2x %2x %2x", id[0], id[1], id[2], id[3]);
  for (unsigned seen = 0;; ++seen) {
    if (max_chunks && seen == max_chunks) return absent();
    const tli_chunk_status_t status = tli_chunk_read(ft, tli_iff_chunks, chunk);
    if (status == TLI_CHUNK_END) return absent();
    tli_debug("WAV Chunk %s", chunk->id);
    if (status != TLI_CHUNK_OK) {
      tli_fail_errno(ft, TUL_E_HEADER, "WAVE file %s chunk is too short", chunk->id);
      return TUL_E_HEADER;
    }
    if (chunk->size32 == 0xFFFFFFFFu && p->is_rf64) {
      if (tli_chunk_is(*chunk, "data")) {
        chunk->size = p->ds64_data_size;
      } else {
        tli_fail_errno(ft, TUL_E_HEADER,
                       "Cannot yet read block sizes of arbitary RF64 chunks, cannot find chunk '%s'",
                       id);
        return TUL_E_HEADER;
      }
    }
    // Some writers declare a 28-byte ds64 chunk as 32 bytes: look where fmt should start.
    if (id_is(id, "ds64") && tli_chunk_is(*chunk, "ds64") && chunk->size == 32) {
      const uint64_t here = chunk->data_offset;
      char next[5] = {0};
      if (tli_seeki(ft, 28, SEEK_CUR) != 0 || tli_readchars(ft, next, 4) != TUL_SUCCESS) {
        tli_fail_errno(ft, TUL_E_HEADER, "WAV chunk appears to have invalid size %ld.",
                       (long)chunk->size);
        return TUL_E_HEADER;
      }
      if (tli_seeki(ft, (int64_t)here, SEEK_SET) != 0) {
        tli_fail_errno(ft, TUL_E_HEADER,
                       "Cannot seek backwards to work around possible broken header.");
        return TUL_E_HEADER;
      }
      if (id_is(next, "fmt ")) {
        tli_debug("Attempting work around for bad ds64 length bug");
        tli_debug("File had libsndfile bug, working around tell=%ld", (long)here);
        chunk->size = 28;
      }
    }
    if (tli_chunk_is(*chunk, id)) return TUL_SUCCESS;
    if (tli_chunk_skip(ft, *chunk) != TLI_CHUNK_OK) {
      // In a file, a chunk running past the end leaves no room for the one sought.
      if (ft->seekable && tli_chunk_end(*chunk) <= (uint64_t)INT64_MAX) return absent();
      tli_fail_errno(ft, TUL_E_HEADER, "WAV chunk appears to have invalid size %ld.",
                     (long)chunk->size);
      return TUL_E_HEADER;
    }
  }
}

int fail(tul_format_t *ft, int code, const char *text) {
  tli_fail_errno(ft, code, "%s", text);
  return code;
}

// The chunks looked at after the data for the LIST chunk: writers put a few there, so that
// what goes on past them is not metadata (audio beyond a placeholder length, zeros).
constexpr unsigned max_trailing_chunks = 64;

// Reads the metadata that may follow the data: the LIST chunk's items and a cue point. With a
// placeholder length the audio runs to the end of the file and there is no trailer to find.
void read_trailer(tul_format_t *ft, const tli_chunk_t &data) {
  if (priv(ft)->ignore_size) {
    tli_debug("data length is a placeholder: no chunks after the data are looked for");
    return;
  }
  tli_chunk_t chunk;
  if (tli_chunk_skip(ft, data) != TLI_CHUNK_OK) return;
  if (find_chunk(ft, "LIST", &chunk, nullptr, max_trailing_chunks) != TUL_SUCCESS) return;
  for (;;) {
    tli_chunk_t item;
    const tli_chunk_status_t status = tli_chunk_read(ft, tli_iff_chunks, &item);
    if (status == TLI_CHUNK_END) break;
    // List types are bare identifiers; the items follow them.
    if (tli_chunk_is(item, "INFO") || tli_chunk_is(item, "adtl")) {
      tli_debug(tli_chunk_is(item, "INFO") ? "Type INFO" : "Type adtl");
      if (tli_seeki(ft, (int64_t)(item.offset + 4), SEEK_SET) != 0) break;
      continue;
    }
    if (status != TLI_CHUNK_OK) break;
    const char *id = item.id;
    const uint64_t len = item.size;
    if (tli_chunk_is(item, "ICRD") || tli_chunk_is(item, "ISFT")) {
      tli_debug("Chunk %s", id);
      if (len >= 255) {
        tli_warn("Possible buffer overflow hack attack (%s)!", id);
        break;
      }
      char text[256];
      tli_reads(ft, text, len);  // read for the debug log only; not kept
      tli_debug_more("%s: %s", id, text);
    } else if (tli_chunk_is(item, "cue ")) {
      tli_debug("Chunk cue ");
      uint32_t v;
      if (len >= 4 && tli_seeki(ft, (int64_t)(item.data_offset + len - 4), SEEK_SET) == 0 &&
          tli_readdw(ft, &v) == TUL_SUCCESS)
        ft->oob.loops[0].start = v;
    } else if (tli_chunk_is(item, "ltxt")) {
      tli_debug("Chunk ltxt");
      uint32_t v;
      if (len >= 4 && tli_readdw(ft, &v) == TUL_SUCCESS)
        ft->oob.loops[0].length = v > ft->oob.loops[0].start ? v - ft->oob.loops[0].start : 0;
    } else {
      tli_debug("Attempting to seek beyond unsupported chunk `%c%c%c%c' of length %ld bytes",
                id[0], id[1], id[2], id[3], (long)len);
    }
    // Every item is skipped by its declared (padded) length, whatever was read of it.
    if (tli_chunk_skip(ft, item) != TLI_CHUNK_OK) break;
  }
}

int read_header(tul_format_t *ft) {
  priv_t *p = priv(ft);
  ft->error_code = 0;
  p->ignore_size = ft->signal.length == TUL_IGNORE_LENGTH;

  char magic[5] = {0};
  if (tli_readchars(ft, magic, 4) != TUL_SUCCESS ||
      !(id_is(magic, "RIFF") || id_is(magic, "RIFX") || id_is(magic, "RF64")))
    return fail(ft, TUL_E_HEADER, "WAVE: RIFF header not found");
  bool rifx = id_is(magic, "RIFX");
  if (rifx) tli_debug("Found RIFX header");
  ft->encoding.reverse_bytes = (rifx != tli_host_big_endian) ? TUL_OPTION_YES : TUL_OPTION_NO;
  p->is_rf64 = id_is(magic, "RF64");

  uint32_t riff_length;
  if (tli_readdw(ft, &riff_length) != TUL_SUCCESS || tli_readchars(ft, magic, 4) != TUL_SUCCESS ||
      !id_is(magic, "WAVE"))
    return fail(ft, TUL_E_HEADER, "WAVE header not found");

  tli_chunk_t chunk;
  if (p->is_rf64) {
    uint64_t here = tli_tell(ft);
    if (find_chunk(ft, "ds64", &chunk, nullptr) == TUL_SUCCESS) {
      tli_debug("Found ds64 header");
      uint64_t riff_size = 0;
      int rc = riff_length == 0xFFFFFFFFu ? tli_readqw(ft, &riff_size) : tli_skipbytes(ft, 8);
      if (rc != TUL_SUCCESS || chunk.size < 16 ||
          tli_readqw(ft, &p->ds64_data_size) != TUL_SUCCESS)
        return fail(ft, TUL_E_HEADER, "WAVE file ds64 chunk is too short");
      if (tli_chunk_skip(ft, chunk) != TLI_CHUNK_OK)
        return fail(ft, TUL_E_HEADER, "WAVE file ds64 chunk is too short");
    } else if (tli_seeki(ft, (int64_t)here, SEEK_SET) != 0) {
      return TUL_E_HEADER;  // the failed search left its text
    }
  }

  bool missing;
  if (find_chunk(ft, "fmt ", &chunk, &missing) != TUL_SUCCESS) {
    if (missing) return fail(ft, TUL_E_HEADER, "WAVE chunk fmt not found");
    return TUL_E_HEADER;
  }
  const tli_chunk_t fmt = chunk;
  uint64_t len = fmt.size;  // bytes of the fmt chunk not yet read
  if (len < 16) return fail(ft, TUL_E_HEADER, "WAVE file fmt chunk is too short");
  uint16_t tag, channels, block_align, bits;
  uint32_t rate, bytes_per_second;
  if (tli_readw(ft, &tag) || tli_readw(ft, &channels) || tli_readdw(ft, &rate) ||
      tli_readdw(ft, &bytes_per_second) || tli_readw(ft, &block_align) || tli_readw(ft, &bits))
    return fail(ft, TUL_E_HEADER, "WAVE file fmt chunk is too short");
  len -= 16;

  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    // All 24 bytes of the extension must lie inside the chunk.
    uint16_t ext_size, valid_bits, sub_tag;
    uint32_t mask;
    if (len < 24 || tli_readw(ft, &ext_size) || ext_size < 22)
      return fail(ft, TUL_E_HEADER, "WAVE file fmt chunk is too short");
    if (tli_readw(ft, &valid_bits) || tli_readdw(ft, &mask) || tli_readw(ft, &sub_tag) ||
        tli_skipbytes(ft, 14))
      return fail(ft, TUL_E_HEADER, "WAVE file fmt chunk is too short");
    len -= 24;
    if (valid_bits != bits)
      return fail(ft, TUL_E_HEADER, "WAVE file fmt with padded samples is not supported yet");
    tag = sub_tag;
    tli_report("EXTENSIBLE");
  }

  tul_encoding_t enc = TUL_ENCODING_UNKNOWN;
  switch (tag) {
    case WAVE_FORMAT_PCM: break;  // signed or unsigned by size, below
    case WAVE_FORMAT_ADPCM: enc = TUL_ENCODING_MS_ADPCM; break;
    case WAVE_FORMAT_IEEE_FLOAT: enc = TUL_ENCODING_FLOAT; break;
    case WAVE_FORMAT_ALAW: enc = TUL_ENCODING_ALAW; break;
    case WAVE_FORMAT_MULAW: enc = TUL_ENCODING_ULAW; break;
    case WAVE_FORMAT_IMA_ADPCM: enc = TUL_ENCODING_IMA_ADPCM; break;
    case WAVE_FORMAT_GSM610: enc = TUL_ENCODING_GSM; break;
    default: {
      const format_name_t *f = find_format_name(tag);
      if (f && f->unsupported) {
        tli_fail_errno(ft, TUL_E_HEADER, "WAV file encoding `%s' is not supported", f->unsupported);
        return TUL_E_HEADER;
      }
      tli_fail_errno(ft, TUL_E_HEADER, "WAV file encoding `%s' is not supported",
                     f ? f->name : "Unknown");
      return TUL_E_HEADER;
    }
  }
  p->format_tag = tag;
  bool compressed = is_adpcm(tag) || tag == WAVE_FORMAT_GSM610;
  tul_encoding_t user_enc = ft->encoding.encoding;
  if (tag == WAVE_FORMAT_PCM) {
    if (user_enc != TUL_ENCODING_UNKNOWN && user_enc != TUL_ENCODING_SIGNED &&
        user_enc != TUL_ENCODING_UNSIGNED)
      tli_report("User options overriding encoding read in .wav header");
  } else if (compressed) {
    // The data can only be decoded as what the header says it is.
    if (user_enc != TUL_ENCODING_UNKNOWN && user_enc != enc)
      tli_warn("`%s': the encoding of %s data cannot be overridden", ft->filename,
               wav_format_str(tag));
    ft->encoding.encoding = enc;
  } else if (user_enc == TUL_ENCODING_UNKNOWN || user_enc == enc) {
    ft->encoding.encoding = enc;
  } else {
    tli_report("User options overriding encoding read in .wav header");
  }

  if (ft->signal.channels && ft->signal.channels != channels) {
    // Block layouts are per channel: compressed data keeps the header's count.
    if (compressed) {
      ft->signal.channels = channels;
    } else {
      tli_report("User options overriding channels read in .wav header");
    }
  } else {
    ft->signal.channels = channels;
  }
  if (ft->signal.rate != 0 && ft->signal.rate != (double)rate)
    tli_report("User options overriding rate read in .wav header");
  else
    ft->signal.rate = rate;
  unsigned nch = ft->signal.channels;
  if (nch == 0) return fail(ft, TUL_E_HEADER, "WAVE file fmt chunk gives zero channels");

  uint16_t ext_size = 0;
  if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_ALAW && tag != WAVE_FORMAT_MULAW) {
    if (len >= 2) {
      if (tli_readw(ft, &ext_size)) return fail(ft, TUL_EOF, "WAVE file fmt chunk is too short");
      len -= 2;
    } else {
      tli_warn("wave header missing extended part of fmt chunk");
    }
    if (ext_size > len) return fail(ft, TUL_EOF, "wave header error: wExtSize inconsistent with wFmtLen");
  }

  const char *name = wav_format_str(tag);
  uint16_t spb = 0;
  auto need_ext = [&](unsigned n) {
    if (ext_size >= n) return true;
    tli_fail_errno(ft, TUL_EOF, "format[%s]: expects wExtSize >= %d", name, (int)n);
    return false;
  };
  auto incompatible = [&]() {
    tli_fail_errno(ft, TUL_EOF, "format[%s]: samplesPerBlock(%d) incompatible with blockAlign(%d)",
                   name, (int)spb, (int)block_align);
    return TUL_EOF;
  };
  p->block_align = block_align;
  p->samples_per_block = 1;
  switch (tag) {
    case WAVE_FORMAT_GSM610:
      if (!need_ext(2)) return TUL_EOF;
      if (tli_readw(ft, &spb)) return fail(ft, TUL_EOF, "WAVE file fmt chunk is too short");
      len -= 2;
      if (block_align != gsm_block) {
        tli_fail_errno(ft, TUL_EOF, "format[%s]: expects blockAlign(%d) = %d", name,
                       (int)block_align, (int)gsm_block);
        return TUL_EOF;
      }
      if (spb != gsm_frames) {
        tli_fail_errno(ft, TUL_EOF, "format[%s]: expects samplesPerBlock(%d) = %d", name, (int)spb,
                       (int)gsm_frames);
        return TUL_EOF;
      }
      // The codec is mono; more channels would be a length without samples behind it.
      if (nch != 1) {
        tli_fail_errno(ft, TUL_EOF, "format[%s]: expects 1 channel, not %u", name, nch);
        return TUL_EOF;
      }
      p->samples_per_block = spb;
      break;
    case WAVE_FORMAT_IMA_ADPCM:
      if (!need_ext(2)) return TUL_EOF;
      if (bits != 4) return fail(ft, TUL_EOF, "Can only handle 4-bit IMA ADPCM in wav files");
      if (tli_readw(ft, &spb)) return fail(ft, TUL_EOF, "WAVE file fmt chunk is too short");
      len -= 2;
      if (spb % 8 != 1 || block_align == 0 || tli_ima_bytes_per_block(nch, spb) > block_align)
        return incompatible();
      p->samples_per_block = spb;
      tli_ima_block_start(ft, &p->codec, TUL_MODULE, nch, block_align, spb);
      break;
    case WAVE_FORMAT_ADPCM: {
      if (!need_ext(4)) return TUL_EOF;
      if (bits != 4) return fail(ft, TUL_EOF, "Can only handle 4-bit MS ADPCM in wav files");
      if (tli_readw(ft, &spb)) return fail(ft, TUL_EOF, "WAVE file fmt chunk is too short");
      len -= 2;
      // A block carries at least its two header frames.
      if (spb < 2 || block_align == 0 || tli_ms_adpcm_bytes_per_block(nch, spb) > block_align)
        return incompatible();
      uint16_t ncoefs;
      if (tli_readw(ft, &ncoefs)) return fail(ft, TUL_EOF, "WAVE file fmt chunk is too short");
      len -= 2;
      if (ncoefs < 7 || ncoefs > 256) {
        tli_fail_errno(ft, TUL_EOF, "ADPCM file nCoefs (%.4hx) makes no sense", ncoefs);
        return TUL_EOF;
      }
      if (ext_size < 4 + 4 * (unsigned)ncoefs) {
        tli_fail_errno(ft, TUL_EOF, "wave header error: wExtSize(%d) too small for nCoefs(%d)",
                       (int)ext_size, (int)ncoefs);
        return TUL_EOF;
      }
      p->samples_per_block = spb;
      tli_ms_adpcm_block_start(ft, &p->codec, TUL_MODULE, nch, block_align, spb, ncoefs);
      int16_t *coefs = p->codec.coefs;
      std::fill(coefs, coefs + 2 * (size_t)ncoefs, (int16_t)0);  // pairs the chunk lacks are 0
      for (unsigned i = 0; i < 2u * ncoefs && len >= 2; i++) {
        uint16_t c;
        if (tli_readw(ft, &c)) return fail(ft, TUL_EOF, "WAVE file fmt chunk is too short");
        len -= 2;
        coefs[i] = (int16_t)c;
      }
      int differ = 0;
      for (unsigned i = 0; i < 14; i++) differ += coefs[i] != tli_ms_adpcm_i_coefs[i];
      if (differ) tli_warn("base tli_ms_adpcm_i_coefs differ in %d/14 positions", differ);
      break;
    }
    default: break;
  }

  // Sample size. Compressed data decodes to 16 bits whatever the user says; PCM sizes that
  // are not whole bytes are read in their byte containers.
  unsigned bytes_per_sample = compressed ? 2 : (bits + 7u) / 8u;
  if (compressed) {
    ft->encoding.bits_per_sample = tag == WAVE_FORMAT_GSM610 ? 0 : bits;
  } else {
    if (bits == 0) return fail(ft, TUL_E_FORMAT, "WAVE file fmt chunk gives zero bits per sample");
    unsigned container = bytes_per_sample * 8;
    if (ft->encoding.bits_per_sample && ft->encoding.bits_per_sample != bits &&
        ft->encoding.bits_per_sample != container)
      tli_warn("User options overriding size read in .wav header");
    else
      ft->encoding.bits_per_sample = container;
    if (ft->encoding.encoding == TUL_ENCODING_UNKNOWN) {
      if (bytes_per_sample >= 2 && bytes_per_sample <= 4)
        ft->encoding.encoding = TUL_ENCODING_SIGNED;
      else if (bytes_per_sample == 8)
        ft->encoding.encoding = TUL_ENCODING_FLOAT;
      else if (bytes_per_sample == 1)
        ft->encoding.encoding = TUL_ENCODING_UNSIGNED;
      else
        return fail(ft, TUL_E_FORMAT, "Sorry, don't understand .wav size");
    }
    if (tul_precision(ft->encoding.encoding, ft->encoding.bits_per_sample) == 0)
      return fail(ft, TUL_E_FORMAT, "Sorry, don't understand .wav size");
  }

  if (tli_chunk_skip(ft, fmt) != TLI_CHUNK_OK)
    return fail(ft, TUL_E_HEADER, "WAVE file fmt chunk is too short");
  if (find_chunk(ft, "data", &chunk, &missing) != TUL_SUCCESS) {
    if (missing) return fail(ft, TUL_EOF, "Could not find data chunk.");
    return ft->error_code;
  }
  len = chunk.size;

  // Pipe writers put 0x7FFFF000, rounded down to whole blocks, where the length would be.
  uint64_t unit = compressed ? block_align : (uint64_t)nch * bytes_per_sample;
  uint64_t placeholder = unit ? placeholder_length / unit * unit : placeholder_length;
  if (tag == WAVE_FORMAT_GSM610) placeholder = even(placeholder);
  if (!p->is_rf64 && (len == placeholder_length || len == placeholder)) {
    p->ignore_size = true;
    tli_debug("WAV Chunk data's length is value often used in pipes or 4G files.  Ignoring length.");
  }
  p->data_offset = chunk.data_offset;

  // A 64-bit size (RF64) can announce more samples than a count holds, and the block
  // arithmetic would wrap: such a length is unknown, and the data is read to its end.
  const uint64_t max_frames = (TUL_IGNORE_LENGTH - 1) / nch;
  const unsigned __int128 announced =
      compressed ? ((unsigned __int128)(len / block_align) + 1) * spb
                 : (unsigned __int128)len * 8 / ft->encoding.bits_per_sample / nch;
  if (announced > max_frames) {
    tli_debug("data length %llu holds more samples than a count can; ignoring it",
              (unsigned long long)len);
    p->ignore_size = true;
    len = 0;
  }

  uint64_t frames;
  switch (tag) {
    case WAVE_FORMAT_GSM610:
      frames = (len / block_align) * spb;
      if (tli_gsm_block_start(ft, &p->codec, TUL_MODULE, true) != TUL_SUCCESS) return TUL_EOF;
      break;
    case WAVE_FORMAT_IMA_ADPCM:
      frames = tli_ima_samples_in(len, nch, block_align, spb);
      tli_debug_more("datalen %ld, numSamples %lu", (long)len, (unsigned long)frames);
      break;
    case WAVE_FORMAT_ADPCM:
      frames = tli_ms_adpcm_samples_in(len, nch, block_align, spb);
      tli_debug_more("datalen %ld, numSamples %lu", (long)len, (unsigned long)frames);
      break;
    default:
      frames = (uint64_t)(((unsigned __int128)len * 8 / ft->encoding.bits_per_sample) / nch);
      break;
  }
  p->frame_count = p->total_frames = frames;
  ft->signal.length = p->ignore_size ? 0 : frames * nch;

  tli_debug("Reading Wave file: %s format, %d channel%s, %d samp/sec", name, (int)nch,
            nch == 1 ? "" : "s", (int)rate);
  tli_debug("        %d byte/sec, %d block align, %d bits/samp, %lu data bytes",
            (int)bytes_per_second, (int)block_align, (int)bits, (unsigned long)len);
  switch (tag) {
    case WAVE_FORMAT_ADPCM:
      tli_debug("        %d Extsize, %d Samps/block, %lu bytes/block %d Num Coefs, %lu Samps/chan",
                (int)ext_size, (int)spb, (unsigned long)block_align, (int)p->codec.coef_count,
                (unsigned long)frames);
      break;
    case WAVE_FORMAT_GSM610:
      tli_debug("GSM .wav: %d Extsize, %d Samps/block, %lu Samples/chan", (int)ext_size, (int)spb,
                (unsigned long)frames);
      break;
    case WAVE_FORMAT_IMA_ADPCM:
      tli_debug("        %d Extsize, %d Samps/block, %lu bytes/block %lu Samps/chan", (int)ext_size,
                (int)spb, (unsigned long)block_align, (unsigned long)frames);
      break;
    default: tli_debug("        %lu Samps/chans", (unsigned long)frames); break;
  }

  ft->oob.loops[0].start = (uint64_t)-2;  // no cue point
  if (ft->seekable) {
    read_trailer(ft, chunk);
    tli_clearerr(ft);
    if (tli_seeki(ft, (int64_t)p->data_offset, SEEK_SET) != 0) return ft->error_code;
  }
  return tli_rawstart(ft, false, false, false, TUL_ENCODING_UNKNOWN, 0);
}

// A stream whose start fails is never stopped: what the header had allocated goes here.
int startread(tul_format_t *ft) {
  const int rc = read_header(ft);
  if (rc != TUL_SUCCESS) tli_block_stop(&priv(ft)->codec);
  return rc;
}

// ---------------------------------------------------------------------------
// Reading samples

size_t read_adpcm(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = priv(ft);
  tli_block_status_t status;
  const size_t done = tli_block_read(ft, &p->codec, buf, len, &status);
  if (status != TLI_BLOCK_OK) {
    // A clean end of a stream of unknown length is not premature.
    if (!(p->ignore_size && status == TLI_BLOCK_END)) tli_warn("Premature EOF on .wav input file");
    p->frame_count = 0;
  }
  const uint64_t frames = done / ft->signal.channels;
  p->frame_count = p->frame_count > frames ? p->frame_count - frames : 0;
  return done;
}

size_t read_gsm(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = priv(ft);
  tli_block_status_t status;
  const size_t done = tli_block_read(ft, &p->codec, buf, len, &status);
  if (status == TLI_BLOCK_SHORT) {
    tli_warn("invalid wav gsm frame size: %d bytes", (int)p->codec.short_bytes);
    p->frame_count = 0;  // the data ends here, and that warning says so: no second one
  } else if (status == TLI_BLOCK_FAILED) {
    tli_fail_errno(ft, TUL_EOF, "error during gsm decode");
    return 0;
  }
  return done;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = priv(ft);
  unsigned nch = ft->signal.channels;
  ft->error_code = 0;
  if (!p->ignore_size && (uint64_t)len > p->frame_count * nch) len = (size_t)(p->frame_count * nch);
  if (is_adpcm(p->format_tag)) return read_adpcm(ft, buf, len);
  // Whole frames only, so that no part of a frame is consumed and then dropped.
  len -= len % nch;
  size_t done = p->format_tag == WAVE_FORMAT_GSM610 ? read_gsm(ft, buf, len) : tli_rawread(ft, buf, len);
  done -= done % nch;
  if (done == 0 && p->frame_count && !p->ignore_size && len) tli_warn("Premature EOF on .wav input file");
  uint64_t frames = done / nch;
  p->frame_count = p->frame_count > frames ? p->frame_count - frames : 0;
  return done;
}

int stopread(tul_format_t *ft) {
  tli_block_stop(&priv(ft)->codec);
  return TUL_SUCCESS;
}

int seek(tul_format_t *ft, uint64_t offset) {
  priv_t *p = priv(ft);
  unsigned nch = ft->signal.channels;
  uint64_t frame = offset / nch;
  if (is_adpcm(p->format_tag)) {
    tli_fail_errno(ft, TUL_E_NOTSUP, "seeking not supported with this encoding");
    return ft->error_code;
  }
  if (p->format_tag == WAVE_FORMAT_GSM610) {
    // The decoder's state depends on every earlier frame (a fresh decoder at the target block
    // is off by up to full scale for many frames), so decode from the first block with a
    // fresh decoder, dropping everything before the target: the samples equal a full decode.
    int rc = tli_seeki(ft, (int64_t)p->data_offset, SEEK_SET);
    if (rc != 0) return ft->error_code = rc;
    if (tli_block_reset(ft, &p->codec) != TUL_SUCCESS) return ft->error_code;
    p->frame_count = p->total_frames > frame ? p->total_frames - frame : 0;
    tli_block_status_t status;
    tli_block_skip(ft, &p->codec, frame, &status);
    if (status != TLI_BLOCK_OK) {
      p->frame_count = 0;  // the target lies past the decodable data
      p->codec.next = p->codec.end = 0;
    }
    tli_clearerr(ft);
    return ft->error_code = TUL_SUCCESS;
  }
  // In whole integers: any offset a caller passes must give an exact answer or a refusal.
  const unsigned __int128 bits = (unsigned __int128)frame * nch * ft->encoding.bits_per_sample;
  if (bits % 8) return ft->error_code = TUL_EOF;
  const unsigned __int128 target = bits / 8 + p->data_offset;
  if (target > (unsigned __int128)INT64_MAX) {
    tli_fail_errno(ft, TUL_EOF, "offset past EOF");
    return ft->error_code;
  }
  int rc = tli_seeki(ft, (int64_t)target, SEEK_SET);
  if (rc == 0) p->frame_count = p->total_frames > frame ? p->total_frames - frame : 0;
  return ft->error_code = rc;
}

// ---------------------------------------------------------------------------
// Writing

unsigned channel_mask(unsigned channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

// Microsoft ADPCM block size: about 256 bytes per channel per 11 kHz, but never more than
// the 16-bit header fields (block align and frames per block) can describe.
unsigned ms_block_align(double rate, unsigned channels) {
  uint64_t unit = 256ull * channels;
  uint64_t mult = rate / 11008 >= 1 ? (uint64_t)(rate / 11008) : 1;
  while (mult > 1 && (mult * unit > 65535 || tli_ms_adpcm_samples_in(mult * unit, channels,
                                                                      mult * unit, 0) > 65535))
    mult--;
  return (unsigned)(mult * unit);
}

int write_header(tul_format_t *ft, bool second) {
  priv_t *p = priv(ft);
  double rate = ft->signal.rate;
  unsigned channels = ft->signal.channels;
  unsigned bits = ft->encoding.bits_per_sample;
  uint64_t spb = 1;
  unsigned ext_size = 0;
  uint16_t tag;
  uint64_t block_align;

  switch (ft->encoding.encoding) {
    case TUL_ENCODING_SIGNED:
    case TUL_ENCODING_UNSIGNED:
      tag = WAVE_FORMAT_PCM;
      block_align = (uint64_t)channels * ((bits + 7) / 8);
      break;
    case TUL_ENCODING_FLOAT:
      tag = WAVE_FORMAT_IEEE_FLOAT;
      block_align = (uint64_t)channels * ((bits + 7) / 8);
      break;
    case TUL_ENCODING_ALAW:
      tag = WAVE_FORMAT_ALAW;
      block_align = channels;
      break;
    case TUL_ENCODING_ULAW:
      tag = WAVE_FORMAT_MULAW;
      block_align = channels;
      break;
    case TUL_ENCODING_MS_ADPCM:
    case TUL_ENCODING_IMA_ADPCM:
      if (channels > max_adpcm_channels) {
        tli_fail_errno(ft, TUL_EOF, "Channels(%d) must be <= %u", (int)channels, max_adpcm_channels);
        return TUL_EOF;
      }
      bits = 4;
      if (ft->encoding.encoding == TUL_ENCODING_MS_ADPCM) {
        tag = WAVE_FORMAT_ADPCM;
        block_align = ms_block_align(rate, channels);
        ext_size = 32;
        spb = tli_ms_adpcm_samples_in(block_align, channels, block_align, 0);
      } else {
        tag = WAVE_FORMAT_IMA_ADPCM;
        block_align = 256ull * channels;
        ext_size = 2;
        spb = tli_ima_samples_in(block_align, channels, block_align, 0);
      }
      break;
    case TUL_ENCODING_GSM:
      tag = WAVE_FORMAT_GSM610;
      block_align = gsm_block;
      bits = 0;
      ext_size = 2;
      spb = gsm_frames;
      if (channels > 1) {
        tli_report("Overriding GSM audio from %d channel to 1", (int)channels);
        if (!second) ft->signal.length /= channels;
        ft->signal.channels = channels = 1;
      }
      break;
    default:
      tli_fail_errno(ft, TUL_E_FORMAT, "this encoding is not supported by .wav files");
      return TUL_E_FORMAT;
  }
  if (channels == 0 || channels > 65535 || block_align == 0 || block_align > 65535) {
    tli_fail_errno(ft, TUL_E_FORMAT, "%u channels do not fit a .wav header", channels);
    return TUL_E_FORMAT;
  }
  p->format_tag = tag;
  p->block_align = (unsigned)block_align;
  p->samples_per_block = (unsigned)spb;

  bool extensible = tag == WAVE_FORMAT_PCM && (channels > 2 || bits > 16) &&
                    tli_strcasecmp(ft->filetype ? ft->filetype : "", "wavpcm") != 0;
  bool amb = tli_strcasecmp(ft->filetype ? ft->filetype : "", "amb") == 0;
  uint32_t fmt_len = extensible ? 40 : tag == WAVE_FORMAT_PCM ? 16 : 18 + ext_size;
  bool fact = !(tag == WAVE_FORMAT_PCM && !extensible);
  const bool rifx = (ft->encoding.reverse_bytes == TUL_OPTION_YES) != tli_host_big_endian;
  uint64_t overhead = 4 + (8 + fmt_len) + 8 + (fact ? 12 : 0);

  uint64_t frames = 0, blocks = 0, data_bytes = 0;
  bool known = second || ft->signal.length != 0;
  if (known) {
    frames = second ? p->frame_count : ft->signal.length / channels;
    blocks = (frames + spb - 1) / spb;
    data_bytes = blocks * block_align;
    if (tag == WAVE_FORMAT_GSM610) data_bytes = even(data_bytes);
  }
  const uint64_t limit = tli_wav_size_limit;
  // A file announced beyond half of what 32-bit sizes hold keeps room for 64-bit ones after
  // "WAVE", so that it can become RF64 at close. Only a file that can be rewound gets there,
  // and RF64 has no big-endian form. A file of unknown length keeps the plain header: should
  // it grow past the limit, the room is made at close (make_ds64_room).
  if (!second)
    p->ds64_room = ft->seekable && !rifx && known &&
                   !(frames <= limit / 2 && data_bytes + overhead <= limit / 2);
  p->overhead = overhead;
  if (p->ds64_room) overhead += ds64_room_bytes;
  // Every size in the header must fit its 32-bit field, the RIFF length included.
  const uint64_t padded = data_bytes + (data_bytes & 1);
  const bool fits = known && frames <= limit && padded + overhead <= limit;
  // At close, a file past the limit with room for them gets the 64-bit sizes.
  const bool rf64 = second && !fits && p->ds64_room;
  const uint64_t true_data_bytes = data_bytes, true_frames = frames;
  if (!fits && !rf64) {
    blocks = placeholder_length / block_align;
    data_bytes = blocks * block_align;
    frames = blocks * spb;
    if (tag == WAVE_FORMAT_GSM610) data_bytes = even(data_bytes);
  }
  p->header_fits = fits || rf64;
  uint32_t riff_length = rf64 ? 0xFFFFFFFFu : (uint32_t)(overhead + data_bytes + (data_bytes & 1));
  double avg = (double)block_align * rate / (double)spb + 0.5;
  if (!(avg < 4294967296.0)) {  // the rate itself was checked at the start
    tli_fail_errno(ft, TUL_E_FORMAT, "a .wav header cannot hold a byte rate of %.0f",
                   std::floor(avg));
    return TUL_EOF;
  }
  uint32_t bytes_per_second = (uint32_t)avg;
  uint32_t samples_per_second = (uint32_t)std::floor(rate + 0.5);

  if (rifx && !second) tli_report("Requested to swap bytes so writing RIFX header");

  bool ok = true;
  auto w16 = [&](unsigned v) { ok = ok && tli_writew(ft, v) == TUL_SUCCESS; };
  auto w32 = [&](uint32_t v) { ok = ok && tli_writedw(ft, v) == TUL_SUCCESS; };
  auto w64 = [&](uint64_t v) { ok = ok && tli_writeqw(ft, v) == TUL_SUCCESS; };
  auto wid = [&](const char *id) { ok = ok && tli_writes(ft, id) == TUL_SUCCESS; };
  wid(rf64 ? "RF64" : rifx ? "RIFX" : "RIFF");
  w32(riff_length);
  wid("WAVE");
  if (rf64) {
    wid("ds64");
    w32(ds64_size);
    w64(overhead + padded);
    w64(true_data_bytes);
    w64(true_frames);
    w32(0);
  } else if (p->ds64_room) {
    wid("JUNK");
    w32(ds64_size);
    for (unsigned i = 0; i < ds64_size / 4; ++i) w32(0);
  }
  wid("fmt ");
  w32(fmt_len);
  w16(extensible ? (unsigned)WAVE_FORMAT_EXTENSIBLE : tag);
  w16(channels);
  w32(samples_per_second);
  w32(bytes_per_second);
  w16((unsigned)block_align);
  w16(bits);
  if (extensible) {
    w16(22);
    w16(bits);
    w32(amb ? 0 : channel_mask(channels));
    w16(tag);
    ok = ok && tli_writebuf(ft, amb ? guid_amb : guid_wav, 14) == 14;
  } else if (tag != WAVE_FORMAT_PCM) {
    w16(ext_size);
    if (tag == WAVE_FORMAT_ADPCM) {
      w16((unsigned)spb);
      w16(7);
      for (int16_t c : tli_ms_adpcm_i_coefs) w16((uint16_t)c);
    } else if (tag == WAVE_FORMAT_IMA_ADPCM || tag == WAVE_FORMAT_GSM610) {
      w16((unsigned)spb);
    }
  }
  if (fact) {
    wid("fact");
    w32(4);
    w32(rf64 && frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)frames);
  }
  wid("data");
  w32(rf64 ? 0xFFFFFFFFu : (uint32_t)data_bytes);

  if (!second) {
    tli_debug("Writing Wave file: %s format, %d channel%s, %d samp/sec",
              tag <= WAVE_FORMAT_GSM610 ? wav_format_str(tag) : "Unknown", (int)channels,
              channels == 1 ? "" : "s", (int)samples_per_second);
    tli_debug("        %d byte/sec, %d block align, %d bits/samp", (int)bytes_per_second,
              (int)block_align, (int)bits);
  } else {
    tli_debug("Finished writing Wave file, %llu data bytes %lu samples%s",
              (unsigned long long)true_data_bytes, (unsigned long)p->frame_count,
              rf64 ? " (RF64)" : "");
    if (tag == WAVE_FORMAT_GSM610) {
      tli_debug("GSM6.10 format: %li blocks %u padded samples %u padded data bytes", (long)blocks,
                (unsigned)frames, (unsigned)data_bytes);
      if (fits && data_bytes != p->data_bytes)
        tli_warn("help ! internal inconsistency - data_written %u gsmbytecount %lu",
                 (unsigned)data_bytes, (unsigned long)p->data_bytes);
    }
  }
  if (!ok) {
    if (!ft->error_code) tli_fail_errno(ft, TUL_EOF, "write error");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

int startwrite(tul_format_t *ft) {
  priv_t *p = priv(ft);
  ft->error_code = 0;
  tul_encoding_t enc = ft->encoding.encoding;
  bool adpcm = enc == TUL_ENCODING_MS_ADPCM || enc == TUL_ENCODING_IMA_ADPCM;
  if (!adpcm && enc != TUL_ENCODING_GSM) {
    int rc = tli_rawstart(ft, false, false, false, TUL_ENCODING_UNKNOWN, 0);
    if (rc != TUL_SUCCESS) return rc;
  }
  if (tli_check_header_fields(ft, 4294967295.0, 65535) != TUL_SUCCESS) return TUL_EOF;
  p->frame_count = 0;
  p->data_bytes = 0;
  if (ft->signal.length == 0 && !ft->seekable)
    tli_warn("Length in output .wav header will be wrong since can't seek to fix it");
  int rc = write_header(ft, false);
  if (rc != TUL_SUCCESS) return rc;
  const unsigned nch = ft->signal.channels;
  if (enc == TUL_ENCODING_IMA_ADPCM)
    return tli_ima_block_start(ft, &p->codec, TUL_MODULE, nch, p->block_align, p->samples_per_block);
  if (enc == TUL_ENCODING_MS_ADPCM)
    return tli_ms_adpcm_block_start(ft, &p->codec, TUL_MODULE, nch, p->block_align,
                                    p->samples_per_block, 7);
  if (enc == TUL_ENCODING_GSM) return tli_gsm_block_start(ft, &p->codec, TUL_MODULE, true);
  return TUL_SUCCESS;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = priv(ft);
  unsigned nch = ft->signal.channels;
  ft->error_code = 0;
  const size_t done = is_block_coded(p->format_tag) ? tli_block_write(ft, &p->codec, buf, len)
                                                    : tli_rawwrite(ft, buf, len);
  // Counted in samples so that calls ending inside a frame lose nothing.
  p->samples_written += done;
  p->frame_count = p->samples_written / nch;
  return done;
}

void warn_placeholders(tul_format_t *ft) {
  tli_warn("`%s': too much audio for a .wav header; its length fields are placeholders",
           ft->filename);
}

// Whether the frames written and `bytes` of data (padding included) fit the 32-bit fields of a
// header without room for 64-bit sizes.
bool data_fits(tul_format_t *ft, uint64_t bytes) {
  const priv_t *p = priv(ft);
  const uint64_t limit = tli_wav_size_limit;
  return p->frame_count <= limit && bytes <= limit && bytes + p->overhead <= limit;
}

// Moves everything after the RIFF header on by the room the 64-bit sizes take, from the end
// backwards, and keeps that room in the header.
int make_ds64_room(tul_format_t *ft) {
  priv_t *p = priv(ft);
  const uint64_t end = tli_tell(ft);
  constexpr uint64_t start = 12;  // after "RIFF", its length and "WAVE"
  constexpr size_t block = 1 << 20;
  char *buf = static_cast<char *>(tli_malloc(block));
  tli_debug("moving the data on by %llu bytes for the RF64 sizes", (unsigned long long)ds64_room_bytes);
  int rc = TUL_SUCCESS;
  for (uint64_t pos = end; pos > start && rc == TUL_SUCCESS;) {
    const size_t n = (size_t)std::min<uint64_t>(block, pos - start);
    pos -= n;
    if (tli_seeki(ft, (int64_t)pos, SEEK_SET) != 0 || tli_readbuf(ft, buf, n) != n ||
        tli_seeki(ft, (int64_t)(pos + ds64_room_bytes), SEEK_SET) != 0 || tli_writebuf(ft, buf, n) != n)
      rc = TUL_EOF;
  }
  free(buf);
  if (rc != TUL_SUCCESS) {
    tli_fail_errno(ft, TUL_EOF, "can't make room for the RF64 sizes in the .wav header");
    return TUL_EOF;
  }
  p->ds64_room = true;
  return TUL_SUCCESS;
}

int stopwrite(tul_format_t *ft) {
  priv_t *p = priv(ft);
  ft->error_code = 0;
  int rc = TUL_SUCCESS;
  uint64_t bytes;  // data bytes written
  if (is_block_coded(p->format_tag)) {
    rc = tli_block_flush(ft, &p->codec);
    bytes = p->codec.bytes;
    tli_block_stop(&p->codec);
  } else {
    bytes = p->block_align * p->frame_count;
  }
  if (rc == TUL_SUCCESS && (bytes & 1)) {
    if (tli_writeb(ft, 0) != TUL_SUCCESS) {
      tli_fail_errno(ft, TUL_EOF, "write error");
      rc = TUL_EOF;
    } else {
      bytes++;
    }
  }
  p->data_bytes = bytes;
  if (rc != TUL_SUCCESS) return rc;

  unsigned nch = ft->signal.channels;
  if (ft->signal.length != 0 && p->header_fits && p->frame_count * nch == ft->signal.length)
    return TUL_SUCCESS;
  if (!ft->seekable) {
    // A header holding the placeholder stays; the length unknown at open was warned about
    // then. A wrong count that was announced cannot be mended here.
    if (ft->signal.length == 0) return TUL_SUCCESS;
    if (!p->header_fits) {  // announced too long for the header
      if (!data_fits(ft, bytes))
        warn_placeholders(ft);
      else
        tli_warn("Length in output .wav header will be wrong since can't seek to fix it");
      return TUL_SUCCESS;
    }
    tli_fail_errno(ft, TUL_EOF, "Length in output .wav header will be wrong since can't seek to fix it");
    return TUL_EOF;
  }
  if (!data_fits(ft, bytes) && !p->ds64_room) {
    // Grown past the limit with no room kept for the 64-bit sizes (length unknown at open, or
    // far beyond what was announced): the room is made now, unless the file is big-endian,
    // which has no 64-bit form.
    if ((ft->encoding.reverse_bytes == TUL_OPTION_YES) != tli_host_big_endian)
      warn_placeholders(ft);
    else if (make_ds64_room(ft) != TUL_SUCCESS)
      return TUL_EOF;
  }
  if (tli_seeki(ft, 0, SEEK_SET) != 0) {
    tli_fail_errno(ft, TUL_EOF, "Can't rewind output file to rewrite .wav header.");
    return TUL_EOF;
  }
  return write_header(ft, true);
}

}  // namespace

uint64_t tli_wav_size_limit = 0xFFFFFFFFu;

const tul_format_handler_t *tli_wav_format_fn(void) {
  static const char *const names[] = {"wav", "wavpcm", "amb", nullptr};
  static const unsigned write_encodings[] = {
      TUL_ENCODING_SIGNED, 16, 24, 32, 0,
      TUL_ENCODING_UNSIGNED, 8, 0,
      TUL_ENCODING_ULAW, 8, 0,
      TUL_ENCODING_ALAW, 8, 0,
      TUL_ENCODING_GSM, 0,
      TUL_ENCODING_MS_ADPCM, 4, 0,
      TUL_ENCODING_IMA_ADPCM, 4, 0,
      TUL_ENCODING_FLOAT, 32, 64, 0,
      0};
  static const tul_format_handler_t handler = {
      .description = "Microsoft audio format",
      .names = names,
      .flags = TUL_FILE_ENDIAN,
      .startread = startread,
      .read = read_samples,
      .stopread = stopread,
      .startwrite = startwrite,
      .write = write_samples,
      .stopwrite = stopwrite,
      .seek = seek,
      .write_encodings = write_encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
