// `prc`: Psion Record sound files (EPOC), mono at 8000 Hz, little-endian:
//   0 the three EPOC UIDs 0x10000037, 0x1000006D, 0x1000007E, then their check word (the
//     CCITT CRC of the UIDs' even bytes in the low half, of their odd bytes in the high half)
//   16 the application name as a short string: a byte of (length << 2 | 2), then "Record.app"
//   27 number of samples (32 bits)   31 coding: 0x0100 A-law, 0x0F00 IMA ADPCM (16 bits)
//   33 repeats (16 bits)   35 volume (byte)   36 reserved (byte)
//   37 trailing silence in microseconds (32 bits)   41 data bytes (32 bits)   45 the data
// IMA ADPCM codes two samples a byte, the first in the high nibble, one state throughout.
#define TUL_MODULE "prc"
#include "tul_i.h"

#include "adpcm.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kUids[3] = {0x10000037, 0x1000006D, 0x1000007E};
constexpr char kApp[] = "Record.app";
constexpr size_t kAppLen = sizeof kApp - 1;
constexpr size_t kHeaderSize = 45;
constexpr unsigned kAlaw = 0x0100, kAdpcm = 0x0F00;

struct priv_t {
  tli_adpcm_io_t adpcm;
  bool is_adpcm;
};
TLI_PLAIN_PRIV(priv_t);


unsigned crc_ccitt(const uint8_t *b, size_t n, size_t step) {
  unsigned crc = 0;
  for (size_t i = 0; i < n; i += step) {
    crc ^= (unsigned)b[i] << 8;
    for (int k = 0; k < 8; k++) crc = (crc & 0x8000) ? (crc << 1 ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

uint32_t uid_check(const uint8_t *uids) {
  return crc_ccitt(uids, 12, 2) | (uint32_t)crc_ccitt(uids + 1, 11, 2) << 16;
}

int bad(tul_format_t *ft, const char *why) {
  tli_fail_errno(ft, TUL_E_HEADER, "not a Psion Record file: %s", why);
  return TUL_EOF;
}

int startread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  *p = priv_t{};
  uint8_t h[kHeaderSize];
  if (tli_readbuf(ft, h, sizeof h) != sizeof h) return bad(ft, "header too short");
  if (tli_get_le32(h) != kUids[0] || tli_get_le32(h + 4) != kUids[1]) return bad(ft, "wrong EPOC UIDs");
  if (tli_get_le32(h + 8) != kUids[2]) tli_warn("`%s': not made by the Record application", ft->filename);
  if (tli_get_le32(h + 12) != uid_check(h)) tli_warn("`%s': EPOC UID check word is wrong", ft->filename);
  if (h[16] != (kAppLen << 2 | 2) || memcmp(h + 17, kApp, kAppLen) != 0)
    return bad(ft, "no Record.app name");
  const unsigned coding = tli_get_le16(h + 31);
  if (coding != kAlaw && coding != kAdpcm) {
    tli_fail_errno(ft, TUL_E_FORMAT, "Psion Record coding 0x%04x is not supported", coding);
    return TUL_EOF;
  }
  p->is_adpcm = coding == kAdpcm;
  // The data can't be longer than the file, nor the samples more than it codes.
  uint64_t bytes = tli_get_le32(h + 41);
  const uint64_t file_size = tli_filelength(ft);
  if (file_size) bytes = std::min(bytes, file_size > kHeaderSize ? file_size - kHeaderSize : 0);
  const uint64_t samples = std::min<uint64_t>(tli_get_le32(h + 27), p->is_adpcm ? bytes * 2 : bytes);
  if (tli_check_read_params(ft, 1, 8000, p->is_adpcm ? TUL_ENCODING_IMA_ADPCM : TUL_ENCODING_ALAW,
                            p->is_adpcm ? 4 : 8, samples, false) != TUL_SUCCESS)
    return TUL_EOF;
  if (p->is_adpcm) {
    const uint64_t length = ft->signal.length;
    if (tli_adpcm_ima_start(ft, &p->adpcm) != TUL_SUCCESS) return TUL_EOF;
    ft->signal.length = length;
  }
  return TUL_SUCCESS;
}

int write_header(tul_format_t *ft, uint64_t samples, uint64_t bytes) {
  uint8_t h[kHeaderSize] = {};
  for (int i = 0; i < 3; i++) tli_put_le32(h + 4 * i, kUids[i]);
  tli_put_le32(h + 12, uid_check(h));
  h[16] = (uint8_t)(kAppLen << 2 | 2);
  memcpy(h + 17, kApp, kAppLen);
  tli_put_le32(h + 27, (uint32_t)samples);
  tli_put_le16(h + 31, ft->encoding.encoding == TUL_ENCODING_IMA_ADPCM ? kAdpcm : kAlaw);
  h[35] = 3;  // a middle volume of the five steps the application offers
  tli_put_le32(h + 41, (uint32_t)bytes);
  if (tli_writebuf(ft, h, sizeof h) == sizeof h) return TUL_SUCCESS;
  tli_fail_errno(ft, TUL_EOF, "can't write Psion Record header");
  return TUL_EOF;
}

int startwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  *p = priv_t{};
  p->is_adpcm = ft->encoding.encoding == TUL_ENCODING_IMA_ADPCM;
  if (!ft->seekable) {
    tli_fail_errno(ft, TUL_E_INVAL, "a Psion Record file needs a seekable output for its header");
    return TUL_EOF;
  }
  if (write_header(ft, 0, 0) != TUL_SUCCESS) return TUL_EOF;
  return p->is_adpcm ? tli_adpcm_ima_start(ft, &p->adpcm) : TUL_SUCCESS;
}

size_t prc_read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  return p->is_adpcm ? tli_adpcm_read(ft, &p->adpcm, buf, len) : tli_rawread(ft, buf, len);
}

size_t prc_write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  return p->is_adpcm ? tli_adpcm_write(ft, &p->adpcm, buf, len) : tli_rawwrite(ft, buf, len);
}

int stopread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  return p->is_adpcm ? tli_adpcm_stopread(ft, &p->adpcm) : TUL_SUCCESS;
}

int stopwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (p->is_adpcm && tli_adpcm_stopwrite(ft, &p->adpcm) != TUL_SUCCESS) {
    tli_fail_errno(ft, TUL_EOF, "can't write Psion Record data");
    return TUL_EOF;
  }
  const uint64_t end = tli_tell(ft), bytes = end > kHeaderSize ? end - kHeaderSize : 0;
  if (ft->transferred > UINT32_MAX || bytes > UINT32_MAX) {
    tli_fail_errno(ft, TUL_E_INVAL, "too long for a Psion Record file");
    return TUL_EOF;
  }
  if (tli_seeki(ft, 0, SEEK_SET) != 0) {
    tli_fail_errno(ft, TUL_EOF, "can't rewind output file to rewrite Psion Record header");
    return TUL_EOF;
  }
  return write_header(ft, ft->transferred, bytes);
}

int prc_seek(tul_format_t *ft, uint64_t offset) {
  if (tli_priv<priv_t>(ft)->is_adpcm) {
    tli_fail_errno(ft, TUL_E_NOTSUP, "can't seek in ADPCM Psion Record files");
    return TUL_EOF;
  }
  return tli_rawseek(ft, offset);
}

}  // namespace

const tul_format_handler_t *tli_prc_format_fn(void) {
  static const char *const names[] = {"prc", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_ALAW, 8, 0, TUL_ENCODING_IMA_ADPCM, 4, 0, 0};
  static const double rates[] = {8000, 0};
  static const tul_format_handler_t handler = {
      .description = "Psion Record sound",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_MONO,
      .startread = startread,
      .read = prc_read,
      .stopread = stopread,
      .startwrite = startwrite,
      .write = prc_write,
      .stopwrite = stopwrite,
      .seek = prc_seek,
      .write_encodings = encodings,
      .write_rates = rates,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
