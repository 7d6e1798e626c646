// `dsf': one-bit DSD audio in the DSF container (little-endian). The audio is stored in
// groups of one block per channel; within a byte the earliest sample is the least
// significant bit. An ID3 tag may follow the audio. Reading and seeking work to the single
// sampling instant; writing puts a header at open and rewrites it at close.
#define TUL_MODULE "dsf"
#include "tul_i.h"

#include "dsd.h"
#if TUL_HAVE_MP3
#include "id3.h"  // built with the mp3 handler, as both need libid3tag
#endif

#include <algorithm>

namespace {

constexpr uint64_t kDsdChunkSize = 28;
constexpr uint64_t kFmtChunkSize = 52;
constexpr uint64_t kDataChunkOffset = 80;  // where the data chunk's header starts
constexpr uint64_t kDataHeaderSize = 12;
constexpr uint32_t kMaxBlockSize = 1u << 20;
constexpr uint32_t kWriteBlockSize = 4096;
constexpr uint32_t kMaxChannels = 6;
constexpr uint64_t kCountNotSet = UINT64_MAX;  // the sample count of a file being written

struct priv_t {
  uint64_t file_size, metadata_offset;
  uint32_t version, format_id, channel_type, channels, frequency, bits;
  uint64_t sample_count;  // sampling instants (samples per channel) of the stream
  uint32_t block_size;    // bytes per channel and block
  uint8_t *block;         // channels x block_size bytes, channel c's block from c x block_size
  uint32_t byte_pos;      // in every channel's block
  uint32_t start_offset;  // byte position to take after the next block load (after a seek)
  unsigned bit_pos;       // in the current byte, 0 .. 7
  uint64_t done;          // instants delivered or written
  uint64_t data_start;
};
TLI_PLAIN_PRIV(priv_t);

int fail(tul_format_t *ft, int code, const char *text) {
  tli_fail_errno(ft, code, "%s", text);
  return TUL_EOF;
}

// A read that came up short has left the byte layer's note; it ends the open as a bad header.
int truncated(tul_format_t *ft) {
  if (!ft->error_text[0]) return fail(ft, TUL_E_HEADER, "DSF header is truncated");
  ft->error_code = TUL_E_HEADER;
  return TUL_EOF;
}

bool read_id(tul_format_t *ft, const char *id) {
  char b[4];
  return tli_readchars(ft, b, 4) == TUL_SUCCESS && memcmp(b, id, 4) == 0;
}

// ---------------------------------------------------------------------------
// Reading

int startread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  uint64_t size, data_size;
  uint32_t reserved;

  if (!read_id(ft, "DSD ")) return fail(ft, TUL_E_HEADER, "DSF signature not found");
  if (tli_readqw(ft, &size) != TUL_SUCCESS || size != kDsdChunkSize)
    return fail(ft, TUL_E_HEADER, "invalid DSD chunk size");
  if (tli_readqw(ft, &p->file_size) || tli_readqw(ft, &p->metadata_offset)) return truncated(ft);

  if (!read_id(ft, "fmt ")) return fail(ft, TUL_E_HEADER, "fmt chunk not found");
  if (tli_readqw(ft, &size) != TUL_SUCCESS || size != kFmtChunkSize)
    return fail(ft, TUL_E_HEADER, "invalid fmt chunk size");
  if (tli_readdw(ft, &p->version) || tli_readdw(ft, &p->format_id) ||
      tli_readdw(ft, &p->channel_type) || tli_readdw(ft, &p->channels) ||
      tli_readdw(ft, &p->frequency) || tli_readdw(ft, &p->bits) ||
      tli_readqw(ft, &p->sample_count) || tli_readdw(ft, &p->block_size) ||
      tli_readdw(ft, &reserved))
    return truncated(ft);
  if (reserved != 0) return fail(ft, TUL_E_HEADER, "reserved fmt field is not zero");

  if (!read_id(ft, "data")) return fail(ft, TUL_E_HEADER, "data chunk not found");
  if (tli_readqw(ft, &data_size)) return truncated(ft);
  // A stream with audio holds at least one block per channel. In 128 bits, so that no field
  // can wrap the comparison.
  const unsigned __int128 group = (unsigned __int128)p->block_size * p->channels;
  if (data_size < kDataHeaderSize ||
      (p->sample_count != 0 && (unsigned __int128)data_size < group + kDataHeaderSize))
    return fail(ft, TUL_E_HEADER, "invalid data chunk size");

  if (p->version != 1) {
    tli_fail_errno(ft, TUL_E_HEADER, "unknown format version %u", p->version);
    return TUL_EOF;
  }
  if (p->format_id != 0) {
    tli_fail_errno(ft, TUL_E_FORMAT, "unknown format ID %u", p->format_id);
    return TUL_EOF;
  }
  if (p->channels < 1 || p->channels > kMaxChannels) {
    tli_fail_errno(ft, TUL_E_HEADER, "invalid channel count %u", p->channels);
    return TUL_EOF;
  }
  if (p->bits != 1) {
    tli_fail_errno(ft, TUL_E_FORMAT, "unsupported bit depth %u", p->bits);
    return TUL_EOF;
  }
  if (p->block_size == 0 || p->block_size > kMaxBlockSize) {
    tli_fail_errno(ft, TUL_E_HEADER, "invalid block size %u", p->block_size);
    return TUL_EOF;
  }
  if (p->frequency == 0) return fail(ft, TUL_E_HEADER, "invalid sampling frequency 0");

  // The instants the data can hold: whole block groups of what the chunk declares and, in a
  // regular file, of what the file really holds after the header.
  p->data_start = tli_tell(ft);
  const uint64_t file_length = tli_filelength(ft);
  uint64_t audio_bytes = data_size - kDataHeaderSize;
  if (file_length)
    audio_bytes = std::min(audio_bytes, file_length > p->data_start ? file_length - p->data_start : 0);
  const uint64_t group_bytes = (uint64_t)group;  // at most 6 MiB
  const unsigned __int128 capacity =
      (unsigned __int128)(audio_bytes / group_bytes) * p->block_size * 8;
  if ((unsigned __int128)p->sample_count > capacity) {
    const uint64_t held = (uint64_t)std::min<unsigned __int128>(capacity, UINT64_MAX);
    if (p->sample_count == kCountNotSet)
      tli_warn("`%s': the sample count was never set; reading the %llu samples per channel the "
               "data holds",
               ft->filename, (unsigned long long)held);
    else
      tli_warn("`%s': the header gives %llu samples per channel but the data holds %llu",
               ft->filename, (unsigned long long)p->sample_count, (unsigned long long)held);
    p->sample_count = held;
  }
  // The length over all channels stays below the values that mean "unknown".
  p->sample_count = std::min<uint64_t>(p->sample_count, (TUL_IGNORE_LENGTH - 1) / p->channels);

  // The block buffer only for audio that is there: a regular file then holds a whole group.
  if (p->sample_count) p->block = (uint8_t *)tli_malloc((size_t)group_bytes);

#if TUL_HAVE_MP3
  if (p->metadata_offset && ft->seekable && p->metadata_offset < file_length) {
    if (tli_seeki(ft, (int64_t)p->metadata_offset, SEEK_SET) == 0) tli_id3_read_tag(ft, false);
    if (tli_seeki(ft, (int64_t)p->data_start, SEEK_SET) != 0) {
      tli_free(p->block);
      p->block = nullptr;
      return fail(ft, TUL_E_HEADER, "can't seek back to the audio data after the ID3 tag");
    }
    tli_clearerr(ft);  // a damaged tag is no reason to fail the audio
    ft->error_text[0] = '\0';
  }
#endif

  p->byte_pos = p->block_size;  // the first read loads a block
  p->start_offset = 0;
  p->bit_pos = 0;
  p->done = 0;
  const int r = tli_check_read_params(ft, p->channels, p->frequency, TUL_ENCODING_DSD, 1,
                                      p->sample_count * p->channels, false);
  if (r != TUL_SUCCESS) {
    tli_free(p->block);
    p->block = nullptr;
  }
  return r;
}

bool load_block(tul_format_t *ft, priv_t *p) {
  const size_t n = (size_t)p->block_size * p->channels;
  if (tli_readbuf(ft, p->block, n) != n) return false;
  p->byte_pos = p->start_offset;
  p->start_offset = 0;
  return true;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned ch = p->channels;
  const uint64_t wanted = std::min<uint64_t>(len / ch, p->sample_count - p->done);
  const size_t bs = p->block_size;
  uint64_t got = 0;
  while (got < wanted) {
    if (p->byte_pos >= bs && !load_block(ft, p)) break;
    size_t used;
    got += tli_dsd_unpack_run<false>(p->block + p->byte_pos, bs - p->byte_pos, 1, bs, ch, &p->bit_pos,
                                     wanted - got, buf + got * ch, &used);
    p->byte_pos += (uint32_t)used;
  }
  p->done += got;
  return (size_t)got * ch;
}

int seek(tul_format_t *ft, uint64_t offset) {
  priv_t *p = tli_priv<priv_t>(ft);
  const uint64_t t = offset / p->channels;
  if (t > p->sample_count) return TUL_EOF;
  const uint64_t byte = t / 8, group_bytes = (uint64_t)p->block_size * p->channels;
  const uint64_t pos = p->data_start + byte / p->block_size * group_bytes;
  if (pos > (uint64_t)INT64_MAX || tli_seeki(ft, (int64_t)pos, SEEK_SET) != 0) return TUL_EOF;
  p->byte_pos = p->block_size;
  p->start_offset = (uint32_t)(byte % p->block_size);
  p->bit_pos = (unsigned)(t % 8);
  p->done = t;
  return TUL_SUCCESS;
}

int stopread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  tli_free(p->block);
  p->block = nullptr;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Writing

bool write_header(tul_format_t *ft, const priv_t *p, uint64_t file_size, uint64_t sample_count,
                  uint64_t data_size) {
  return tli_writes(ft, "DSD ") == TUL_SUCCESS && tli_writeqw(ft, kDsdChunkSize) == TUL_SUCCESS &&
         tli_writeqw(ft, file_size) == TUL_SUCCESS && tli_writeqw(ft, 0) == TUL_SUCCESS &&
         tli_writes(ft, "fmt ") == TUL_SUCCESS && tli_writeqw(ft, kFmtChunkSize) == TUL_SUCCESS &&
         tli_writedw(ft, p->version) == TUL_SUCCESS && tli_writedw(ft, p->format_id) == TUL_SUCCESS &&
         tli_writedw(ft, p->channel_type) == TUL_SUCCESS &&
         tli_writedw(ft, p->channels) == TUL_SUCCESS && tli_writedw(ft, p->frequency) == TUL_SUCCESS &&
         tli_writedw(ft, p->bits) == TUL_SUCCESS && tli_writeqw(ft, sample_count) == TUL_SUCCESS &&
         tli_writedw(ft, p->block_size) == TUL_SUCCESS && tli_writedw(ft, 0) == TUL_SUCCESS &&
         tli_writes(ft, "data") == TUL_SUCCESS && tli_writeqw(ft, data_size) == TUL_SUCCESS;
}

int startwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned ch = ft->signal.channels;
  // What the reader accepts.
  if (ch < 1 || ch > kMaxChannels) {
    tli_fail_errno(ft, TUL_E_FORMAT, "a .dsf header cannot hold %u channels (1 to %u)", ch, kMaxChannels);
    return TUL_EOF;
  }
  p->frequency = tli_dsd_rate_field(ft->signal.rate);
  if (!p->frequency) {
    tli_fail_errno(ft, TUL_E_FORMAT,
                   "a .dsf header cannot hold a sample rate of %.15g Hz (whole rates of 1 to 4294967295 Hz)",
                   ft->signal.rate);
    return TUL_EOF;
  }
  p->version = 1;
  p->format_id = 0;
  p->channels = ch;
  p->channel_type = ch > 4 ? ch + 1 : ch;
  p->bits = 1;
  p->block_size = kWriteBlockSize;
  if (!write_header(ft, p, 0, kCountNotSet, kDataHeaderSize))
    return fail(ft, TUL_EOF, "can't write the DSF header");
  p->block = (uint8_t *)tli_calloc((size_t)kWriteBlockSize * ch, 1);
  return TUL_SUCCESS;
}

bool flush_block(tul_format_t *ft, priv_t *p) {
  const size_t n = (size_t)p->block_size * p->channels;
  if (tli_writebuf(ft, p->block, n) != n) return false;
  memset(p->block, 0, n);
  p->byte_pos = 0;
  return true;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned ch = p->channels;
  const size_t bs = p->block_size, n = len / ch;
  size_t i = 0, block_first = 0;  // block_first: the first instant of this call in the block
  if (p->byte_pos == bs && !flush_block(ft, p)) return 0;  // still failing since the last call
  while (i < n) {
    size_t used;
    i += tli_dsd_pack_run<false>(buf + i * ch, n - i, ch, &p->bit_pos, p->block + p->byte_pos,
                                 bs - p->byte_pos, 1, bs, &used);
    p->byte_pos += (uint32_t)used;
    if (p->byte_pos == bs) {
      // The instants of the block that could not be written are not counted.
      if (!flush_block(ft, p)) {
        p->done += block_first;
        return block_first * ch;
      }
      block_first = i;
    }
  }
  p->done += n;
  return n * ch;
}

int stopwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  int result = TUL_SUCCESS;
  // A partly filled byte counts; the rest of every block stays zero.
  if (p->block && (p->byte_pos > 0 || p->bit_pos > 0) && !flush_block(ft, p)) result = TUL_EOF;
  tli_free(p->block);
  p->block = nullptr;
  if (result != TUL_SUCCESS) return fail(ft, TUL_EOF, "can't write the last DSF block");

  const uint64_t file_size = tli_tell(ft);
  if (tli_seeki(ft, 0, SEEK_SET) != 0)
    return fail(ft, TUL_EOF, "error rewinding output to update header");
  if (!write_header(ft, p, file_size, p->done, file_size - kDataChunkOffset))
    return fail(ft, TUL_EOF, "can't update the DSF header");
  return TUL_SUCCESS;
}

}  // namespace

const tul_format_handler_t *tli_dsf_format_fn(void) {
  static const char *const names[] = {"dsf", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_DSD, 1, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Container for DSD data",
      .names = names,
      .flags = TUL_FILE_ENDIAN,
      .startread = startread,
      .read = read_samples,
      .stopread = stopread,
      .startwrite = startwrite,
      .write = write_samples,
      .stopwrite = stopwrite,
      .seek = seek,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
