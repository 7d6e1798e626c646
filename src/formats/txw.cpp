// `txw`: Yamaha TX-16W sampler waves. A 32-byte header, then 12-bit samples packed two in
// three bytes (the first sample's top eight bits, the two low nibbles, first sample's high,
// then the second sample's top eight bits):
//   0 "LM8953"   6 ten zero bytes   16 six envelope bytes   22 looped 0x49, one-shot 0xC9
//   23 rate: 1 = 33333 Hz, 2 = 50000 Hz, 3 = 16667 Hz
//   24 attack length, 27 loop length: 17-bit little-endian counts of samples in three bytes,
//      the top bits of the attack length's third byte repeating the rate (0x06 33 kHz,
//      0x10 50 kHz, 0xF6 16 kHz)   30 two unused bytes.
#define TUL_MODULE "txw"
#include "tul_i.h"

#include <algorithm>

namespace {

constexpr size_t kHeaderSize = 32;
// Indexed by rate code minus one, in the same order as kRateMarks.
constexpr double kRates[3] = {100000.0 / 3, 50000, 50000.0 / 3};
// Bit 0 is clear in each mark, because that bit of the shared byte carries the top bit of the
// 17-bit count.
constexpr uint8_t kRateMarks[3] = {0x06, 0x10, 0xF6};
constexpr uint32_t kMaxCount = 0x1FFFF;

// State kept between calls. The buffer size is a multiple of three: 3072 bytes hold 1024 groups,
// or 2048 samples. While reading, pending is a decoded full-scale sample; while writing, it is a
// raw 12-bit value waiting for its partner.
struct priv_t {
  uint8_t buf[3072];
  tul_sample_t pending;
  bool has_pending;
  uint64_t written;
};
TLI_PLAIN_PRIV(priv_t);

int startread(tul_format_t *ft) {
  *tli_priv<priv_t>(ft) = priv_t{};
  uint8_t h[kHeaderSize];
  if (tli_readbuf(ft, h, sizeof h) != sizeof h || memcmp(h, "LM8953", 6) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "TX-16W header not found");
    return TUL_EOF;
  }
  double rate = 0;
  if (h[23] >= 1 && h[23] <= 3) {
    rate = kRates[h[23] - 1];
  } else {
    // Without a valid code, the rate is taken from the mark in the attack length's third byte. The
    // mask drops the count bit, so 0x11 still matches 0x10 and gives 50000 Hz.
    for (int i = 0; i < 3; i++)
      if ((h[26] & 0xFE) == kRateMarks[i]) rate = kRates[i];
    if (rate == 0) {
      tli_warn("`%s': TX-16W rate code %u unknown; trying 33 kHz", ft->filename, h[23]);
      rate = kRates[0];
    }
  }
  const uint64_t file_size = tli_filelength(ft);
  // Dividing first drops an incomplete last group: a 100-byte file has 68 data bytes, so 22 groups
  // and 44 samples.
  const uint64_t samples = file_size > kHeaderSize ? (file_size - kHeaderSize) / 3 * 2 : 0;
  return tli_check_read_params(ft, 1, rate, TUL_ENCODING_SIGNED, 12, samples, false);
}

// Moves the 12 bits to the top of the sample, so that bit 11 becomes the sign: 0x800 turns into
// the most negative value.
tul_sample_t from12(unsigned v) { return (tul_sample_t)((uint32_t)v << 20); }

size_t txw_read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  size_t done = 0;
  // Delivers the second half of a group that the previous call had to split.
  if (len && p->has_pending) buf[done++] = p->pending, p->has_pending = false;
  while (done < len) {
    // Rounds up to whole groups: 5 samples wanted means 3 groups, or 9 bytes, and the sixth sample
    // goes to pending. Only the last group can have such a leftover, so one slot is enough.
    const size_t want = std::min(sizeof p->buf / 3, (len - done + 1) / 2) * 3;
    const size_t got = tli_read_b_buf(ft, p->buf, want) / 3 * 3;
    for (size_t i = 0; i < got; i += 3) {
      const uint8_t *b = p->buf + i;
      // The bytes 0x12 0x34 0x56 unpack to 0x123 and 0x564.
      buf[done++] = from12((unsigned)b[0] << 4 | b[1] >> 4);
      const tul_sample_t second = from12((unsigned)b[2] << 4 | (b[1] & 15));
      if (done < len) buf[done++] = second;
      else p->pending = second, p->has_pending = true;
    }
    // A short read ends the loop with what was decoded so far.
    if (got < want) break;
  }
  return done;
}

int write_header(tul_format_t *ft, uint64_t samples) {
  uint8_t h[kHeaderSize] = {'L', 'M', '8', '9', '5', '3'};
  int code = 0;
  // An exact comparison works because the handler's rate list is built from the same expressions
  // as kRates. With no match the code stays at 33 kHz.
  for (int i = 0; i < 3; i++)
    if (ft->signal.rate == kRates[i]) code = i;
  h[22] = 0xC9;  // one-shot: the whole wave is the attack
  h[23] = (uint8_t)(code + 1);
  // Longer waves are stored with the largest count. For example, 70000 is 0x11170, stored as 0x70,
  // 0x11 and, at 33 kHz, 0x06 | 1 = 0x07.
  const uint32_t count = (uint32_t)std::min<uint64_t>(samples, kMaxCount);
  h[24] = (uint8_t)count, h[25] = (uint8_t)(count >> 8);
  h[26] = (uint8_t)(kRateMarks[code] | (count >> 16));
  if (tli_writebuf(ft, h, sizeof h) == sizeof h) return TUL_SUCCESS;
  tli_fail_errno(ft, TUL_EOF, "can't write TX-16W header");
  return TUL_EOF;
}

int startwrite(tul_format_t *ft) {
  *tli_priv<priv_t>(ft) = priv_t{};
  // The count is not known yet, so this header says 0 and stopwrite replaces it.
  return write_header(ft, 0);
}

size_t txw_write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  size_t done = 0, n = 0;
  while (done < len) {
    // The mask keeps the low 12 bits of the two's complement value, so -1 becomes 0xFFF.
    const int32_t v = tli_round_sample<12>(buf[done++], ft->clips) & 0xFFF;
    // The first sample of a pair only waits here, possibly until the next call, or until stopwrite
    // if no partner comes.
    if (!p->has_pending) {
      p->pending = v, p->has_pending = true;
      continue;
    }
    const unsigned a = (unsigned)p->pending, b = (unsigned)v;
    p->buf[n++] = (uint8_t)(a >> 4);
    p->buf[n++] = (uint8_t)((a & 15) << 4 | (b & 15));
    p->buf[n++] = (uint8_t)(b >> 4);
    p->has_pending = false;
    // Bytes are added in threes, so n meets the buffer size exactly at the end of a group.
    if (n == sizeof p->buf) {
      if (tli_write_b_buf(ft, p->buf, n) != n) return done - n / 3 * 2;
      p->written += n / 3 * 2;
      n = 0;
    }
  }
  if (n && tli_write_b_buf(ft, p->buf, n) != n) return done - n / 3 * 2;
  p->written += n / 3 * 2;
  return done;
}

int stopwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (p->has_pending) {
    // The odd last sample is paired with silence.
    const unsigned a = (unsigned)p->pending;
    const uint8_t last[3] = {(uint8_t)(a >> 4), (uint8_t)((a & 15) << 4), 0};
    if (tli_write_b_buf(ft, last, 3) != 3) {
      tli_fail_errno(ft, TUL_EOF, "can't write TX-16W data");
      return TUL_EOF;
    }
    p->written += 2;
  }
  // The samples are all in the file by now; only the count in the header is limited.
  if (p->written > kMaxCount)
    tli_warn("TX-16W header can count only %u samples; the wave has %llu", kMaxCount,
             (unsigned long long)p->written);
  if (!ft->seekable || tli_seeki(ft, 0, SEEK_SET) != 0) {
    // With nothing written, the header from startwrite already has the right count of 0, so an
    // output that cannot seek is no error.
    if (p->written == 0) return TUL_SUCCESS;
    tli_fail_errno(ft, TUL_EOF, "can't rewind output file to rewrite TX-16W header");
    return TUL_EOF;
  }
  return write_header(ft, p->written);
}

}  // namespace

const tul_format_handler_t *tli_txw_format_fn(void) {
  static const char *const names[] = {"txw", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_SIGNED, 12, 0, 0};
  // The trailing 0 ends the list.
  static const double rates[] = {100000.0 / 3, 50000, 50000.0 / 3, 0};
  static const tul_format_handler_t handler = {
      .description = "Yamaha TX-16W sampler wave",
      .names = names,
      .flags = TUL_FILE_MONO,
      .startread = startread,
      .read = txw_read,
      .startwrite = startwrite,
      .write = txw_write,
      .stopwrite = stopwrite,
      .write_encodings = encodings,
      .write_rates = rates,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
