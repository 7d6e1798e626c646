// `gsrt`: Grandstream ring tones. A 512-byte big-endian header, then G.711 data:
//   0 length of the whole file in 16-bit words (32 bits)
//   4 check value (32 bits): makes the 16-bit big-endian words of the whole file sum to 0
//   8 year (16 bits), month, day, hour, minute (a byte each): when the file was made
//   16 "ring.bin" and a zero byte
//   34 coding: an RTP payload type (0 u-law, 8 A-law; others name codecs not read here)
// The file is padded to an even length with a silent byte.
#define TUL_MODULE "gsrt"
#include "tul_i.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kHeaderSize = 512;
constexpr size_t kCodingOffset = 34;

struct priv_t {
  uint32_t sum;      // writing: the 16-bit word sum of the data so far
  uint64_t written;  // writing: data bytes
};
TLI_PLAIN_PRIV(priv_t);

struct coding_t {
  unsigned code;
  const char *name;
  tul_encoding_t encoding;
};
constexpr coding_t kCodings[] = {
    {0, "G.711 mu-law", TUL_ENCODING_ULAW},   {8, "G.711 A-law", TUL_ENCODING_ALAW},
    {2, "G.726", TUL_ENCODING_UNKNOWN},       {3, "GSM", TUL_ENCODING_UNKNOWN},
    {4, "G.723", TUL_ENCODING_UNKNOWN},       {15, "G.728", TUL_ENCODING_UNKNOWN},
    {18, "G.729", TUL_ENCODING_UNKNOWN},
};


// Adds bytes at an even or odd file offset to a 16-bit big-endian word sum.
uint32_t add_words(uint32_t sum, const uint8_t *b, size_t n, uint64_t offset) {
  for (size_t i = 0; i < n; i++) sum += ((offset + i) & 1) ? b[i] : (uint32_t)b[i] << 8;
  return sum;
}

int startread(tul_format_t *ft) {
  uint8_t h[kHeaderSize];
  if (tli_readbuf(ft, h, sizeof h) != sizeof h) {
    tli_fail_errno(ft, TUL_E_HEADER, "unable to read Grandstream ring tone header");
    return TUL_EOF;
  }
  if (memcmp(h + 16, "ring.bin", 9) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "Grandstream ring tone header lacks its \"ring.bin\" mark");
    return TUL_EOF;
  }
  const unsigned code = tli_get_be16(h + kCodingOffset);
  const coding_t *coding = nullptr;
  for (const coding_t &c : kCodings)
    if (c.code == code) coding = &c;
  if (!coding) {
    tli_fail_errno(ft, TUL_E_HEADER, "Grandstream ring tone of unknown coding %u", code);
    return TUL_EOF;
  }
  if (coding->encoding == TUL_ENCODING_UNKNOWN) {
    tli_fail_errno(ft, TUL_E_FORMAT, "Grandstream ring tone in %s, which this type can't read",
                   coding->name);
    return TUL_EOF;
  }
  // The length counts words of the whole file: at most what the file holds is data.
  const uint64_t words = tli_get_be32(h);
  uint64_t samples = words * 2 > kHeaderSize ? words * 2 - kHeaderSize : 0;
  const uint64_t file_size = tli_filelength(ft);
  if (file_size && file_size != words * 2)
    tli_warn("`%s': header gives %llu bytes but the file has %llu", ft->filename,
             (unsigned long long)(words * 2), (unsigned long long)file_size);
  if (file_size) samples = std::min(samples, file_size - kHeaderSize);
  return tli_check_read_params(ft, 1, 8000, coding->encoding, 8, samples, false);
}

int write_header(tul_format_t *ft, uint64_t data_bytes, uint32_t data_sum) {
  uint8_t h[kHeaderSize] = {};
  const uint64_t words = (kHeaderSize + data_bytes) / 2;
  tli_put_be32(h, (uint32_t)std::min<uint64_t>(words, UINT32_MAX));
  const time_t now = time(nullptr);
  struct tm tm {};
  if (gmtime_r(&now, &tm)) {
    tli_put_be16(h + 8, (unsigned)(tm.tm_year + 1900));
    h[10] = (uint8_t)(tm.tm_mon + 1), h[11] = (uint8_t)tm.tm_mday;
    h[12] = (uint8_t)tm.tm_hour, h[13] = (uint8_t)tm.tm_min;
  }
  memcpy(h + 16, "ring.bin", 9);
  tli_put_be16(h + kCodingOffset, ft->encoding.encoding == TUL_ENCODING_ALAW ? 8 : 0);
  const uint32_t sum = add_words(data_sum, h, sizeof h, 0);
  tli_put_be32(h + 4, (0x10000 - (sum & 0xffff)) & 0xffff);
  if (tli_writebuf(ft, h, sizeof h) == sizeof h) return TUL_SUCCESS;
  tli_fail_errno(ft, TUL_EOF, "can't write Grandstream ring tone header");
  return TUL_EOF;
}

int startwrite(tul_format_t *ft) {
  *tli_priv<priv_t>(ft) = priv_t{};
  if (!ft->seekable) {
    tli_fail_errno(ft, TUL_E_INVAL, "a Grandstream ring tone needs a seekable output for its header");
    return TUL_EOF;
  }
  return write_header(ft, 0, 0);
}

size_t gsrt_write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  const bool alaw = ft->encoding.encoding == TUL_ENCODING_ALAW;
  uint8_t bytes[2048];
  size_t done = 0;
  while (done < len) {
    const size_t n = std::min(len - done, sizeof bytes);
    for (size_t i = 0; i < n; i++)
      bytes[i] = alaw ? tli_raw_codec<tli_raw_t::alawb>::write(buf[done + i], ft->clips)
                      : tli_raw_codec<tli_raw_t::ulawb>::write(buf[done + i], ft->clips);
    const size_t w = tli_write_b_buf(ft, bytes, n);
    p->sum = add_words(p->sum, bytes, w, p->written);
    p->written += w;
    done += w;
    if (w != n) break;
  }
  return done;
}

int stopwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (p->written & 1) {
    const uint8_t silence = ft->encoding.encoding == TUL_ENCODING_ALAW ? 0xD5 : 0xFF;
    if (tli_write_b_buf(ft, &silence, 1) != 1) {
      tli_fail_errno(ft, TUL_EOF, "can't write Grandstream ring tone data");
      return TUL_EOF;
    }
    p->sum = add_words(p->sum, &silence, 1, p->written++);
  }
  if ((kHeaderSize + p->written) / 2 > UINT32_MAX) {
    tli_fail_errno(ft, TUL_E_INVAL, "ring tone too long for its header");
    return TUL_EOF;
  }
  if (tli_seeki(ft, 0, SEEK_SET) != 0) {
    tli_fail_errno(ft, TUL_EOF, "can't rewind output file to rewrite Grandstream ring tone header");
    return TUL_EOF;
  }
  return write_header(ft, p->written, p->sum);
}

}  // namespace

const tul_format_handler_t *tli_gsrt_format_fn(void) {
  static const char *const names[] = {"gsrt", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_ALAW, 8, 0, TUL_ENCODING_ULAW, 8, 0, 0};
  static const double rates[] = {8000, 0};
  static const tul_format_handler_t handler = {
      .description = "Grandstream ring tone",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN | TUL_FILE_MONO,
      .startread = startread,
      .read = tli_rawread,
      .startwrite = startwrite,
      .write = gsrt_write,
      .stopwrite = stopwrite,
      .seek = tli_rawseek,
      .write_encodings = encodings,
      .write_rates = rates,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
