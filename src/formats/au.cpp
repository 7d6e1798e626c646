// Sun/NeXT/DEC audio (`au`, `snd`): a header of six 32-bit fields (magic, header size, data
// size, encoding, rate, channels) in the file's byte order, a free text up to the header size,
// then the samples: G.711, linear PCM, floats, and for reading G.721 and G.723 ADPCM.
#define TUL_MODULE "au"
#include "tul_i.h"

#include "block_codec.h"
#include "g72x.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kFixedHeader = 24;
// Header text beyond this is skipped, not kept: a header size of gigabytes sizes nothing.
constexpr uint64_t kMaxText = 1u << 20;
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

// The magics as the four bytes read, with the byte order they imply.
struct magic_t {
  char bytes[4];
  bool big_endian;
  const char *name;
};
constexpr magic_t kMagics[] = {
    {{'.', 's', 'n', 'd'}, true, "big-endian `.snd'"},
    {{'d', 'n', 's', '.'}, false, "little-endian `.snd'"},
    {{'\0', 'd', 's', '.'}, false, "little-endian `\\0ds.' (for DEC)"},
    {{'.', 's', 'd', '\0'}, true, "big-endian `\\0ds.'"},
};

// Encoding codes 0..27; any higher code is "Unknown" (the last entry).
constexpr const char *kEncodingNames[] = {
    "Unspecified", "8-bit mu-law", "8-bit signed linear", "16-bit signed linear",
    "24-bit signed linear", "32-bit signed linear", "Floating-point", "Double precision float",
    "Fragmented sampled data", "Unknown", "DSP program", "8-bit fixed-point",
    "16-bit fixed-point", "24-bit fixed-point", "32-bit fixed-point", "Unknown",
    "Non-audio data", "Mu-law squelch", "16-bit linear with emphasis",
    "16-bit linear with compression", "16-bit linear with emphasis and compression",
    "Music Kit DSP commands", "Music Kit DSP samples", "4-bit G.721 ADPCM", "G.722 ADPCM",
    "3-bit G.723 ADPCM", "5-bit G.723 ADPCM", "8-bit a-law", "Unknown"};
constexpr uint32_t kLastCode = 27;

constexpr uint32_t kG721 = 23, kG723_24 = 25, kG723_40 = 26;

struct code_t {
  uint32_t code;
  tul_encoding_t encoding;
  unsigned bits;
};
// What each readable code is; writing maps back through the same table.
constexpr code_t kCodes[] = {
    {1, TUL_ENCODING_ULAW, 8},     {2, TUL_ENCODING_SIGNED, 8},  {3, TUL_ENCODING_SIGNED, 16},
    {4, TUL_ENCODING_SIGNED, 24},  {5, TUL_ENCODING_SIGNED, 32}, {6, TUL_ENCODING_FLOAT, 32},
    {7, TUL_ENCODING_FLOAT, 64},   {kG721, TUL_ENCODING_G721, 4}, {kG723_24, TUL_ENCODING_G723, 3},
    {kG723_40, TUL_ENCODING_G723, 5}, {27, TUL_ENCODING_ALAW, 8},
};

struct priv_t {
  tli_block_codec_t g72x;  // started for the G.72x codes only
  bool header_written;     // writing: the header at open is written; later ones are final
};
TLI_PLAIN_PRIV(priv_t);

priv_t *priv(tul_format_t *ft) { return tli_priv<priv_t>(ft); }

const code_t *find_code(uint32_t code) {
  for (const code_t &c : kCodes)
    if (c.code == code) return &c;
  return nullptr;
}

// Reads the header text (`len` bytes) into the comments: the text ends at its first NUL;
// beyond kMaxText it is skipped.
int read_text(tul_format_t *ft, uint64_t len) {
  const size_t keep = (size_t)std::min(len, kMaxText);
  char *text = (char *)tli_malloc(keep + 1);
  int rc = tli_readchars(ft, text, keep);
  if (rc == TUL_SUCCESS) {
    text[keep] = '\0';
    tul_append_comments(&ft->oob.comments, text);
    if (len > keep) {
      tli_warn("`%s': header text of %llu bytes; only the first %zu are kept", ft->filename,
               (unsigned long long)len, keep);
      rc = tli_seeki(ft, (int64_t)(len - keep), SEEK_CUR) == 0 ? TUL_SUCCESS : TUL_EOF;
    }
  }
  tli_free(text);
  return rc;
}

int startread(tul_format_t *ft) {
  priv_t *p = priv(ft);
  char bytes[4];
  if (tli_readchars(ft, bytes, 4) != TUL_SUCCESS) {
    tli_fail_errno(ft, TUL_E_HEADER, "au: can't find Sun/NeXT/DEC identifier");
    return TUL_EOF;
  }
  const magic_t *magic = nullptr;
  for (const magic_t &m : kMagics)
    if (memcmp(m.bytes, bytes, 4) == 0) magic = &m;
  if (!magic) {
    tli_fail_errno(ft, TUL_E_HEADER, "au: can't find Sun/NeXT/DEC identifier");
    return TUL_EOF;
  }
  tli_report("found %s identifier", magic->name);
  ft->encoding.reverse_bytes = magic->big_endian != tli_host_big_endian ? TUL_OPTION_YES : TUL_OPTION_NO;

  uint32_t header_size, data_size, code, rate, channels;
  if (tli_readdw(ft, &header_size) || tli_readdw(ft, &data_size) || tli_readdw(ft, &code) ||
      tli_readdw(ft, &rate) || tli_readdw(ft, &channels))
    return TUL_EOF;

  if (header_size < kFixedHeader) {
    tli_fail_errno(ft, TUL_E_HEADER, "header size %u is too small", header_size);
    return TUL_EOF;
  }
  if (header_size < 28) tli_warn("header size %u is too small", header_size);
  const uint64_t file_size = tli_filelength(ft);
  if (file_size && header_size > file_size) {
    tli_fail_errno(ft, TUL_E_HEADER, "header size %u is past the end of the file", header_size);
    return TUL_EOF;
  }

  const code_t *known = find_code(code);
  if (!known) {
    tli_fail_errno(ft, TUL_E_FORMAT, "unsupported encoding `%s' (%#x)",
                   kEncodingNames[std::min(code, kLastCode + 1)], code);
    return TUL_EOF;
  }
  if (header_size > kFixedHeader && read_text(ft, header_size - kFixedHeader) != TUL_SUCCESS)
    return TUL_EOF;

  // Whole frames of the declared data; all ones means unknown (the file size tells).
  uint64_t samples = 0;
  if (data_size != kUnknownSize) {
    samples = (uint64_t)data_size * 8 / known->bits;
    if (channels) samples -= samples % channels;
  }
  if (tli_check_read_params(ft, channels, rate, known->encoding, known->bits, samples, true) !=
      TUL_SUCCESS)
    return TUL_EOF;

  if (known->encoding == TUL_ENCODING_G721 || known->encoding == TUL_ENCODING_G723) {
    const unsigned nch = ft->signal.channels ? ft->signal.channels : 1;
    if (nch > TLI_MAX_CHANNELS) {
      tli_fail_errno(ft, TUL_E_FORMAT, "%u channels is more than the %u allowed", nch,
                     TLI_MAX_CHANNELS);
      return TUL_EOF;
    }
    return tli_g72x_block_start(ft, &p->g72x, TUL_MODULE, nch, known->bits);
  }
  return TUL_SUCCESS;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = priv(ft);
  if (!p->g72x.ops) return tli_rawread(ft, buf, len);
  // The end of the file ends the codes; a few bytes short of a frame hold nothing.
  tli_block_status_t status;
  return tli_block_read(ft, &p->g72x, buf, len, &status);
}

int stopread(tul_format_t *ft) {
  tli_block_stop(&priv(ft)->g72x);
  return TUL_SUCCESS;
}

int seek(tul_format_t *ft, uint64_t offset) {
  // An ADPCM decoder's state depends on every earlier code: only a read from the start
  // reaches a position, and callers do that themselves (by reading and discarding). The
  // refusal leaves the stream as it was, with no failure recorded, so reading goes on.
  if (priv(ft)->g72x.ops) return TUL_E_NOTSUP;
  return tli_rawseek(ft, offset);
}

// Written at open and again at close (by seeking to byte 0) when the count has changed.
int write_header(tul_format_t *ft) {
  priv_t *p = priv(ft);
  if (!p->header_written && tli_check_header_fields(ft, 4294967295.0, 0) != TUL_SUCCESS) return TUL_EOF;
  char *text = tli_cat_comments(ft->oob.comments);
  const uint64_t text_len = strlen(text);
  // Room for the text and its terminator, in whole words; at least one word.
  const uint64_t area = (text_len + 4) & ~(uint64_t)3;
  const uint64_t bytes_per_sample = ft->encoding.bits_per_sample / 8;
  // At close the count is what was written, even none; at open the announced length.
  uint64_t samples = p->header_written ? ft->transferred : ft->signal.length;
  const bool unknown = !p->header_written && (samples == 0 || samples >= TUL_IGNORE_LENGTH);
  const unsigned __int128 data_bytes = (unsigned __int128)samples * bytes_per_sample;
  const uint32_t data_size = unknown || data_bytes >= kUnknownSize ? kUnknownSize : (uint32_t)data_bytes;
  const double rate = std::round(ft->signal.rate);

  uint32_t code = 0;
  for (const code_t &c : kCodes)
    if (c.encoding == ft->encoding.encoding && c.bits == ft->encoding.bits_per_sample) code = c.code;

  int result = TUL_EOF;
  if (kFixedHeader + area > UINT32_MAX) {
    tli_fail_errno(ft, TUL_E_INVAL, "comment too long for an AU header");
  } else {
    static const char big[4] = {'.', 's', 'n', 'd'}, little[4] = {'\0', 'd', 's', '.'};
    if (tli_writebuf(ft, tli_file_big_endian(ft) ? big : little, 4) == 4 &&
        tli_writedw(ft, (unsigned)(kFixedHeader + area)) == TUL_SUCCESS &&
        tli_writedw(ft, data_size) == TUL_SUCCESS && tli_writedw(ft, code) == TUL_SUCCESS &&
        tli_writedw(ft, (unsigned)rate) == TUL_SUCCESS &&
        tli_writedw(ft, ft->signal.channels) == TUL_SUCCESS &&
        tli_writebuf(ft, text, text_len) == text_len && tli_padbytes(ft, area - text_len) == TUL_SUCCESS)
      result = TUL_SUCCESS;
  }
  tli_free(text);
  p->header_written = true;
  return result;
}

}  // namespace

const tul_format_handler_t *tli_au_format_fn(void) {
  static const char *const names[] = {"au", "snd", nullptr};
  static const unsigned encodings[] = {
      TUL_ENCODING_ULAW,  8, 0, TUL_ENCODING_ALAW,  8,  0,  TUL_ENCODING_SIGNED, 8, 16, 24, 32,
      0,                  TUL_ENCODING_FLOAT,       32, 64, 0,                   0};
  static const tul_format_handler_t handler = {
      .description = "PCM file format used widely on Sun systems",
      .names = names,
      .flags = TUL_FILE_REWIND | TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN,
      .startread = startread,
      .read = read_samples,
      .stopread = stopread,
      .startwrite = write_header,
      .write = tli_rawwrite,
      .seek = seek,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
