// `gsm`: headerless GSM 06.10 full-rate speech: blocks of one 33-byte frame of 160 samples per
// channel, channel 0 first; a mono file is a plain GSM frame stream.
#define TUL_MODULE "gsm"
#include "tul_i.h"

#include "block_codec.h"

namespace {

constexpr unsigned kMaxChannels = 16;
constexpr size_t kFrame = 160;

struct priv_t {
  unsigned channels;
  tli_block_codec_t codecs[kMaxChannels];  // one mono frame codec per channel
  tul_sample_t buffer[kMaxChannels * kFrame];  // one block, interleaved
  size_t pos, end;                             // reading: [pos, end) not yet delivered
  bool ended;                                  // reading: the data ended or failed
};
TLI_PLAIN_PRIV(priv_t);

void stop_codecs(priv_t *p) {
  for (tli_block_codec_t &c : p->codecs) tli_block_stop(&c);
}

int start(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  ft->encoding.encoding = TUL_ENCODING_GSM;
  if (!ft->signal.rate) ft->signal.rate = 8000;
  if (!ft->signal.channels) ft->signal.channels = 1;
  if (ft->signal.channels > kMaxChannels) {
    tli_fail_errno(ft, TUL_E_FORMAT, "gsm: channels(%d) must be in 1-16", (int)ft->signal.channels);
    return TUL_EOF;
  }
  p->channels = ft->signal.channels;
  for (unsigned c = 0; c < p->channels; ++c)
    if (tli_gsm_block_start(ft, &p->codecs[c], TUL_MODULE, false) != TUL_SUCCESS) {
      stop_codecs(p);
      return TUL_EOF;
    }
  p->pos = p->end = 0;
  return TUL_SUCCESS;
}

int startread(tul_format_t *ft) {
  if (start(ft) != TUL_SUCCESS) return TUL_EOF;
  ft->data_start = tli_tell(ft);
  return TUL_SUCCESS;
}

// Decodes the next block into the buffer: each channel's frame in turn. False at the end of
// the data or on a frame that cannot be decoded.
bool next_block(tul_format_t *ft, priv_t *p) {
  tul_sample_t one[kFrame];
  if (p->ended) return false;
  p->ended = true;  // until the whole block is decoded
  for (unsigned c = 0; c < p->channels; ++c) {
    tli_block_status_t status;
    const size_t n = tli_block_read(ft, &p->codecs[c], one, kFrame, &status);
    if (status == TLI_BLOCK_FAILED) {
      tli_fail_errno(ft, TUL_E_FORMAT, "error during GSM decode");
      return false;
    }
    if (n < kFrame) return false;  // a short read ends the data
    for (size_t k = 0; k < kFrame; ++k) p->buffer[k * p->channels + c] = one[k];
  }
  p->pos = 0;
  p->end = kFrame * p->channels;
  p->ended = false;
  return true;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  size_t done = 0;
  while (done < len) {
    if (p->pos == p->end && !next_block(ft, p)) break;
    const size_t n = std::min(len - done, p->end - p->pos);
    memcpy(buf + done, p->buffer + p->pos, n * sizeof *buf);
    p->pos += n;
    done += n;
  }
  return done;
}

int stopread(tul_format_t *ft) {
  stop_codecs(tli_priv<priv_t>(ft));
  return TUL_SUCCESS;
}

// Encodes the buffered block, each channel's 160 samples in turn; false on a write error.
bool flush_block(tul_format_t *ft, priv_t *p) {
  tul_sample_t one[kFrame];
  for (unsigned c = 0; c < p->channels; ++c) {
    for (size_t k = 0; k < kFrame; ++k) one[k] = p->buffer[k * p->channels + c];
    if (tli_block_write(ft, &p->codecs[c], one, kFrame) != kFrame) return false;
  }
  p->pos = 0;
  return true;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  const size_t block = kFrame * p->channels;
  size_t done = 0;
  while (done < len) {
    const size_t n = std::min(len - done, block - p->pos);
    memcpy(p->buffer + p->pos, buf + done, n * sizeof *buf);
    p->pos += n;
    if (p->pos == block && !flush_block(ft, p)) return done;  // samples of the failed block not counted
    done += n;
  }
  return done;
}

int stopwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  int result = TUL_SUCCESS;
  if (p->pos) {  // the last block, completed with silence
    std::fill(p->buffer + p->pos, p->buffer + kFrame * p->channels, 0);
    if (!flush_block(ft, p)) result = TUL_EOF;
  }
  stop_codecs(p);
  return result;
}

}  // namespace

const tul_format_handler_t *tli_gsm_format_fn(void) {
  static const char *const names[] = {"gsm", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_GSM, 0, 0};
  static const double write_rates[] = {8000, 0};
  static const tul_format_handler_t handler = {
      .description = "GSM 06.10 (full-rate) lossy speech compression",
      .names = names,
      .startread = startread,
      .read = read_samples,
      .stopread = stopread,
      .startwrite = start,
      .write = write_samples,
      .stopwrite = stopwrite,
      .write_encodings = write_encodings,
      .write_rates = write_rates,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
