// The block-codec layer of block_codec.h: buffers of one block, reading blocks from a stream
// and handing out their samples, collecting samples into blocks and writing them.
#define TUL_MODULE "block_codec"
#include "tul_i.h"

#include "block_codec.h"

#include <algorithm>

void tli_block_init(tli_block_codec_t *c, const tli_block_codec_ops_t *ops, const char *module,
                    unsigned channels, size_t block_bytes, size_t block_frames, bool round_input) {
  // Releases an earlier codec first, so `c` must be zero-filled or previously started; stray
  // pointers would be freed here.
  tli_block_stop(c);
  c->ops = ops;
  c->module = module;
  c->channels = channels;
  c->block_bytes = block_bytes;
  c->block_frames = block_frames;
  c->round_input = round_input;
  c->packet = (unsigned char *)tli_calloc(block_bytes, 1);
  c->samples = (int16_t *)tli_calloc(block_frames * channels, sizeof(int16_t));
}

void tli_block_stop(tli_block_codec_t *c) {
  // The codec's release runs before the struct is cleared because it needs `handle` and
  // `channels`. Clearing `ops` afterwards makes a second stop skip it.
  if (c->ops && c->ops->release) c->ops->release(c);
  tli_free(c->packet);
  tli_free(c->samples);
  tli_free(c->states);
  tli_free(c->coefs);
  *c = tli_block_codec_t{};
}

int tli_block_reset(tul_format_t *ft, tli_block_codec_t *c) {
  c->next = c->end = 0;
  c->short_bytes = 0;
  c->bytes = c->frames = 0;
  return c->ops->reset ? c->ops->reset(ft, c) : TUL_SUCCESS;
}

namespace {

// Makes samples available: when the block is used up, reads and decodes the next one.
tli_block_status_t refill(tul_format_t *ft, tli_block_codec_t *c) {
  // Unread samples must be used up first, since decoding overwrites the same sample buffer.
  if (c->next < c->end) return TLI_BLOCK_OK;
  c->next = c->end = 0;
  const size_t got = tli_readbuf(ft, c->packet, c->block_bytes);
  size_t frames = c->block_frames;
  if (got < c->block_bytes) {
    // A codec without this hook, such as GSM, loses a partial block. Mono G.72x with 3-bit codes
    // gets 80 / 3 = 26 frames from 10 bytes.
    frames = got && c->ops->short_block_frames ? c->ops->short_block_frames(c, got) : 0;
    // A short block cannot hold more than a whole one: its header is damaged.
    if (frames > c->block_frames) frames = 0;
    if (frames == 0) {
      c->short_bytes = got;
      return got ? TLI_BLOCK_SHORT : TLI_BLOCK_END;
    }
  }
  // On failure `next` and `end` are both still 0, so nothing stale is delivered and the totals
  // leave this block out.
  if (c->ops->decode(c, got, frames) != TUL_SUCCESS) return TLI_BLOCK_FAILED;
  c->bytes += got;
  c->frames += frames;
  c->end = frames * c->channels;
  return TLI_BLOCK_OK;
}

}  // namespace

size_t tli_block_read(tul_format_t *ft, tli_block_codec_t *c, tul_sample_t *buf, size_t len,
                      tli_block_status_t *status) {
  *status = TLI_BLOCK_OK;
  size_t done = 0;
  while (done < len) {
    if ((*status = refill(ft, c)) != TLI_BLOCK_OK) break;
    // With 160-sample blocks, a request for 200 takes 160 and then 40; `next` keeps the position
    // for the following call.
    const size_t n = std::min(c->end - c->next, len - done);
    const int16_t *s = c->samples + c->next;
    for (size_t i = 0; i < n; i++) buf[done + i] = tli_sample_from_16(s[i]);
    done += n;
    c->next += n;
  }
  return done;
}

uint64_t tli_block_skip(tul_format_t *ft, tli_block_codec_t *c, uint64_t frames,
                        tli_block_status_t *status) {
  *status = TLI_BLOCK_OK;
  uint64_t done = 0;
  while (done < frames) {
    // Skipped blocks are still decoded, because a codec may carry state from one block to the
    // next.
    if ((*status = refill(ft, c)) != TLI_BLOCK_OK) break;
    const uint64_t n = std::min<uint64_t>((c->end - c->next) / c->channels, frames - done);
    c->next += (size_t)n * c->channels;
    done += n;
  }
  return done;
}

int tli_block_flush(tul_format_t *ft, tli_block_codec_t *c) {
  const size_t filled = c->next;
  c->next = 0;
  if (filled < c->channels) return TUL_SUCCESS;
  // The encoder takes the whole block, so leftovers of the previous one must be zeroed. With 100
  // of 160 mono samples filled, 60 become silence, yet `frames` grows by 100 only.
  std::fill(c->samples + filled, c->samples + c->block_frames * c->channels, (int16_t)0);
  c->ops->encode(c);
  const size_t written = tli_writebuf(ft, c->packet, c->block_bytes);
  c->bytes += written;
  c->frames += filled / c->channels;
  if (written != c->block_bytes) {
    tli_fail_errno(ft, TUL_EOF, "write error");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

size_t tli_block_write(tul_format_t *ft, tli_block_codec_t *c, const tul_sample_t *buf,
                       size_t len) {
  const size_t block = c->block_frames * c->channels;
  for (size_t i = 0; i < len;) {
    // A run up to the end of the block, converted in one loop.
    const size_t n = std::min(block - c->next, len - i);
    int16_t *s = c->samples + c->next;
    if (c->round_input) {
      uint32_t clips = 0;
      for (size_t k = 0; k < n; k++) s[k] = tli_sample_to_16(buf[i + k], clips);
      ft->clips += clips;
    } else {
      for (size_t k = 0; k < n; k++) s[k] = tli_sample_to_16_truncated(buf[i + k]);
    }
    c->next += n;
    i += n;
    // `i` already includes this run, so one is taken off to keep the result below `len` even when
    // the failing block ends the request: 160 samples give 159.
    if (c->next == block && tli_block_flush(ft, c) != TUL_SUCCESS) return i - 1;
  }
  return len;
}
