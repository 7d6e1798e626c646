// `xa`: Maxis XA audio (read only). A 24-byte little-endian header:
//   0 "XA" 0 0, "XAI" 0 or "XAJ" 0   4 decoded size in bytes (32 bits)
//   8 format tag (16 bits)   10 channels (16)   12 sample rate (32)   16 bytes a second (32)
//   20 block align (16)   22 bits per decoded sample (16, always 16)
// then XA ADPCM blocks, one 15-byte block per channel in turn, 28 samples each.
#define TUL_MODULE "xa"
#include "tul_i.h"

#include "xa_adpcm.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kHeaderSize = 24;
constexpr unsigned kMaxChannels = 64;

struct priv_t {
  tli_xa_state_t *state;  // per channel
  uint8_t *block;         // a block for every channel
  int16_t *decoded;       // 28 frames, interleaved
  unsigned pos, have;     // samples of `decoded` given out, and held
  uint64_t left;          // samples still to give, all channels
};
TLI_PLAIN_PRIV(priv_t);


int bad(tul_format_t *ft, const char *why) {
  tli_fail_errno(ft, TUL_E_HEADER, "invalid XA header: %s", why);
  return TUL_EOF;
}

int startread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  *p = priv_t{};
  uint8_t h[kHeaderSize];
  if (tli_readbuf(ft, h, sizeof h) != sizeof h) return bad(ft, "too short");
  if (!(memcmp(h, "XA\0\0", 4) == 0 || memcmp(h, "XAI\0", 4) == 0 || memcmp(h, "XAJ\0", 4) == 0))
    return bad(ft, "no XA identifier");
  const uint32_t out_size = tli_get_le32(h + 4), rate = tli_get_le32(h + 12);
  const unsigned channels = tli_get_le16(h + 10), bits = tli_get_le16(h + 22);
  if (channels == 0 || channels > kMaxChannels) return bad(ft, "channel count out of range");
  if (rate == 0) return bad(ft, "sample rate of 0");
  if (bits != 16) tli_warn("`%s': XA header gives %u bits a sample; decoding 16", ft->filename, bits);
  // Samples: what the header announces, no more than the blocks in the file hold.
  uint64_t samples = out_size / 2 / channels * channels;
  const uint64_t file_size = tli_filelength(ft);
  if (file_size) {
    const uint64_t groups = (file_size > kHeaderSize ? file_size - kHeaderSize : 0) /
                            (tli_xa_block_bytes * channels);
    samples = std::min<uint64_t>(samples, groups * tli_xa_block_samples * channels);
  }
  // The encoding list has no XA entry: it is reported as the nearest 4-bit ADPCM.
  if (tli_check_read_params(ft, channels, rate, TUL_ENCODING_IMA_ADPCM, 4, samples, false) != TUL_SUCCESS)
    return TUL_EOF;
  p->left = ft->signal.length ? ft->signal.length : samples;
  p->state = (tli_xa_state_t *)tli_calloc(channels, sizeof *p->state);
  p->block = (uint8_t *)tli_malloc((size_t)tli_xa_block_bytes * channels);
  p->decoded = (int16_t *)tli_malloc(sizeof(int16_t) * tli_xa_block_samples * channels);
  return TUL_SUCCESS;
}

size_t xa_read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned channels = ft->signal.channels;
  size_t done = 0;
  while (done < len && p->left) {
    if (p->pos == p->have) {
      const size_t want = (size_t)tli_xa_block_bytes * channels;
      if (tli_readbuf(ft, p->block, want) != want) break;
      int16_t one[tli_xa_block_samples];
      for (unsigned c = 0; c < channels; c++) {
        tli_xa_decode_block(p->block + c * tli_xa_block_bytes, &p->state[c], one);
        for (unsigned i = 0; i < tli_xa_block_samples; i++) p->decoded[i * channels + c] = one[i];
      }
      p->pos = 0;
      p->have = tli_xa_block_samples * channels;
    }
    const size_t n = std::min<uint64_t>({len - done, p->have - p->pos, p->left});
    for (size_t i = 0; i < n; i++) buf[done + i] = tli_sample_from_16(p->decoded[p->pos + i]);
    done += n, p->pos += (unsigned)n, p->left -= n;
  }
  return done;
}

int stopread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  tli_free(p->state);
  tli_free(p->block);
  tli_free(p->decoded);
  *p = priv_t{};
  return TUL_SUCCESS;
}

}  // namespace

const tul_format_handler_t *tli_xa_format_fn(void) {
  static const char *const names[] = {"xa", nullptr};
  static const tul_format_handler_t handler = {
      .description = "Maxis XA Audio File",
      .names = names,
      .flags = TUL_FILE_ENDIAN,
      .startread = startread,
      .read = xa_read,
      .stopread = stopread,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
