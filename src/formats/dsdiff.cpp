// `dff': one-bit DSD audio in the DSDIFF container (big-endian IFF chunks with 64-bit sizes).
// The sound properties are sub-chunks of the "PROP" chunk; the audio is the "DSD " chunk,
// one byte per channel for every eight sampling instants, channel bytes interleaved, the
// earliest sample in the most significant bit. Reading and seeking work to the single
// sampling instant; writing puts a header at open and rewrites it at close.
#define TUL_MODULE "dff"
#include "tul_i.h"

#include "chunks.h"
#include "dsd.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr unsigned kMaxWriteChannels = 1000;
constexpr uint32_t kVersion = 0x01050000;
constexpr uint64_t kUnsetSize = UINT64_MAX;  // chunk sizes while a file is being written
constexpr size_t kBufferBytes = 8192;        // groups are read and written this many bytes at a time
constexpr uint8_t kIdlePattern = 0x69;

struct priv_t {
  uint32_t frequency;
  uint16_t channels;
  uint64_t data_size;   // bytes of audio: whole groups when reading
  uint64_t data_start;
  uint64_t total;       // sampling instants in the file (reading)
  uint64_t done;        // instants delivered (reading)
  uint8_t *groups;      // a run of groups, one byte per channel each
  size_t capacity;      // groups the buffer holds
  size_t have;          // groups in the buffer: loaded (reading) or complete (writing)
  size_t index;         // the current group (reading)
  unsigned bit_pos;     // instants taken from (reading) or put into (writing) the current group
};
TLI_PLAIN_PRIV(priv_t);

int fail(tul_format_t *ft, int code, const char *text) {
  tli_fail_errno(ft, code, "%s", text);
  return TUL_EOF;
}

bool read_id(tul_format_t *ft, const char *id) {
  char b[4];
  return tli_readchars(ft, b, 4) == TUL_SUCCESS && memcmp(b, id, 4) == 0;
}

void allocate_groups(priv_t *p) {
  p->capacity = std::max<size_t>(1, kBufferBytes / p->channels);
  p->groups = (uint8_t *)tli_calloc(p->capacity, p->channels);
  p->have = p->index = 0;
  p->bit_pos = 0;
}

// ---------------------------------------------------------------------------
// Reading

int size_too_small(tul_format_t *ft, const tli_chunk_t &c) {
  tli_fail_errno(ft, TUL_E_HEADER, "invalid %s chunk size %llu", c.id, (unsigned long long)c.size);
  return TUL_EOF;
}

// Reads the chunks from the stream's position up to `limit`: the form's chunks, or (with
// `in_prop`) the sound properties inside "PROP". Stops at the "DSD " chunk, leaving the
// stream at its first byte and the chunk in *sound. Returns TUL_SUCCESS unless the header is
// broken; a walk that ends without the chunk is judged by the caller.
int walk(tul_format_t *ft, priv_t *p, uint64_t limit, bool in_prop, tli_chunk_t *sound, bool *found) {
  for (;;) {
    tli_chunk_t c;
    const tli_chunk_status_t st = tli_chunk_read(ft, tli_frm8_chunks, &c, limit);
    if (st == TLI_CHUNK_END) return TUL_SUCCESS;
    if (st != TLI_CHUNK_OK) return fail(ft, TUL_E_HEADER, "read error");
    char type[4];
    if (!in_prop && tli_chunk_is(c, "FVER")) {
      uint32_t version;
      if (c.size != 4) return size_too_small(ft, c);
      if (tli_readdw(ft, &version)) return fail(ft, TUL_E_HEADER, "read error");
      if (version >> 24 != 1) return fail(ft, TUL_E_HEADER, "unknown version");
    } else if (!in_prop && tli_chunk_is(c, "PROP")) {
      if (c.size < 4) return size_too_small(ft, c);
      if (tli_readchars(ft, type, 4)) return fail(ft, TUL_E_HEADER, "read error");
      if (memcmp(type, "SND ", 4) == 0) {
        const int r = walk(ft, p, std::min(limit, tli_chunk_end(c)), true, sound, found);
        if (r != TUL_SUCCESS) return r;
      }
    } else if (!in_prop && tli_chunk_is(c, "DSD ")) {
      *sound = c;
      *found = true;
      return TUL_SUCCESS;
    } else if (in_prop && tli_chunk_is(c, "FS  ")) {
      if (c.size < 4) return size_too_small(ft, c);
      if (tli_readdw(ft, &p->frequency)) return fail(ft, TUL_E_HEADER, "read error");
    } else if (in_prop && tli_chunk_is(c, "CHNL")) {
      if (c.size < 4) return size_too_small(ft, c);
      if (tli_readw(ft, &p->channels)) return fail(ft, TUL_E_HEADER, "read error");
    } else if (in_prop && tli_chunk_is(c, "CMPR")) {
      if (c.size < 4) return size_too_small(ft, c);
      if (tli_readchars(ft, type, 4)) return fail(ft, TUL_E_HEADER, "read error");
      if (memcmp(type, "DSD ", 4) != 0) return fail(ft, TUL_E_FORMAT, "unsupported compression");
    }
    // On to the next chunk; one that cannot be passed ends the walk.
    if (tli_chunk_skip(ft, c) != TLI_CHUNK_OK) return TUL_SUCCESS;
  }
}

int startread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  uint64_t form_size;
  if (!read_id(ft, "FRM8")) return fail(ft, TUL_E_HEADER, "FRM8 tag not found");
  if (tli_readqw(ft, &form_size)) return fail(ft, TUL_E_HEADER, "error reading chunk size");
  if (!read_id(ft, "DSD ")) return fail(ft, TUL_E_HEADER, "DSD tag not found");
  const uint64_t form_end = form_size > UINT64_MAX - 12 ? UINT64_MAX : form_size + 12;

  tli_chunk_t sound{};
  bool found = false;
  if (walk(ft, p, form_end, false, &sound, &found) != TUL_SUCCESS) return TUL_EOF;
  if (!p->frequency || !p->channels) return fail(ft, TUL_E_HEADER, "invalid file header");
  if (!found) return fail(ft, TUL_E_FORMAT, "unsupported data type");

  // Whole groups of what the file holds.
  const uint64_t held = tli_chunk_available(ft, sound);
  if (held < sound.size) {
    if (sound.size == kUnsetSize)
      tli_warn("`%s': the sound data size was never set; reading the %llu bytes the file holds",
               ft->filename, (unsigned long long)held);
    else
      tli_warn("`%s': the sound data chunk declares %llu bytes but the file holds %llu",
               ft->filename, (unsigned long long)sound.size, (unsigned long long)held);
  }
  p->data_size = held - held % p->channels;
  // The length over all channels (eight per byte) stays below the values meaning "unknown".
  p->data_size = std::min<uint64_t>(p->data_size, (TUL_IGNORE_LENGTH - 1) / 8 / p->channels * p->channels);
  p->total = p->data_size / p->channels * 8;
  p->done = 0;
  p->data_start = tli_tell(ft);
  allocate_groups(p);
  return tli_check_read_params(ft, p->channels, p->frequency, TUL_ENCODING_DSD, 1, p->data_size * 8,
                               false);
}

// Loads, from the stream's position on, the groups that the `instants` from instant `at` on
// need, as many as the buffer holds.
bool load_groups(tul_format_t *ft, priv_t *p, uint64_t at, uint64_t instants) {
  const uint64_t left = p->total / 8 - at / 8;  // from the group holding instant `at'
  const uint64_t needed = (p->bit_pos + instants + 7) / 8;
  const size_t n = (size_t)std::min<uint64_t>({p->capacity, left, needed});
  const size_t bytes = tli_readbuf(ft, p->groups, n * p->channels);
  p->have = bytes / p->channels;
  p->index = 0;
  return p->have > 0;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned ch = p->channels;
  const uint64_t wanted = std::min<uint64_t>(len / ch, p->total - p->done);
  uint64_t got = 0;
  while (got < wanted) {
    if (p->index == p->have && !load_groups(ft, p, p->done + got, wanted - got)) break;
    size_t used;
    got += tli_dsd_unpack_run<true>(p->groups + p->index * ch, p->have - p->index, ch, 1, ch,
                                    &p->bit_pos, wanted - got, buf + got * ch, &used);
    p->index += used;
  }
  p->done += got;
  return (size_t)got * ch;
}

int seek(tul_format_t *ft, uint64_t offset) {
  priv_t *p = tli_priv<priv_t>(ft);
  const uint64_t t = offset / p->channels;
  if (t > p->total) return TUL_EOF;
  const uint64_t pos = p->data_start + t / 8 * p->channels;
  if (pos > (uint64_t)INT64_MAX || tli_seeki(ft, (int64_t)pos, SEEK_SET) != 0) return TUL_EOF;
  p->have = p->index = 0;
  p->bit_pos = (unsigned)(t % 8);
  p->done = t;
  return TUL_SUCCESS;
}

int stop(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  tli_free(p->groups);
  p->groups = nullptr;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Writing

bool write_chunk_header(tul_format_t *ft, const char *id, uint64_t size) {
  return tli_writes(ft, id) == TUL_SUCCESS && tli_writeqw(ft, size) == TUL_SUCCESS;
}

// The header before the audio; `final` once the data size is known.
bool write_header(tul_format_t *ft, const priv_t *p, bool final) {
  const uint64_t ch = p->channels, data = p->data_size;
  const uint64_t form_size = final ? 110 + 4 * ch + data + (data & 1) : kUnsetSize;
  bool ok = write_chunk_header(ft, "FRM8", form_size) && tli_writes(ft, "DSD ") == TUL_SUCCESS &&
            write_chunk_header(ft, "FVER", 4) && tli_writedw(ft, kVersion) == TUL_SUCCESS &&
            write_chunk_header(ft, "PROP", 66 + 4 * ch) && tli_writes(ft, "SND ") == TUL_SUCCESS &&
            write_chunk_header(ft, "FS  ", 4) && tli_writedw(ft, p->frequency) == TUL_SUCCESS &&
            write_chunk_header(ft, "CHNL", 2 + 4 * ch) && tli_writew(ft, p->channels) == TUL_SUCCESS;
  for (unsigned c = 0; ok && c < ch; ++c) {
    char name[8];
    if (ch == 2) snprintf(name, sizeof name, "%s", c == 0 ? "SLFT" : "SRGT");
    else snprintf(name, sizeof name, "C%03u", c);
    ok = tli_writes(ft, name) == TUL_SUCCESS;
  }
  static const char kNotCompressed[] = "not compressed";
  return ok && write_chunk_header(ft, "CMPR", 20) && tli_writes(ft, "DSD ") == TUL_SUCCESS &&
         tli_writeb(ft, 15) == TUL_SUCCESS && tli_writes(ft, kNotCompressed) == TUL_SUCCESS &&
         tli_writeb(ft, 0) == TUL_SUCCESS && write_chunk_header(ft, "DSD ", final ? data : kUnsetSize);
}

int startwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned ch = ft->signal.channels;
  if (ch > kMaxWriteChannels) {
    tli_fail_errno(ft, TUL_E_FORMAT, "a .dff header cannot hold %u channels (1 to %u)", ch, kMaxWriteChannels);
    return TUL_EOF;
  }
  if (ch == 0) return fail(ft, TUL_E_FORMAT, "no channels to write");
  p->frequency = tli_dsd_rate_field(ft->signal.rate);
  if (!p->frequency) {
    tli_fail_errno(ft, TUL_E_FORMAT,
                   "a .dff header cannot hold a sample rate of %.15g Hz (whole rates of 1 to 4294967295 Hz)",
                   ft->signal.rate);
    return TUL_EOF;
  }
  p->channels = (uint16_t)ch;
  p->data_size = 0;
  if (!write_header(ft, p, false)) return fail(ft, TUL_EOF, "can't write the DSDIFF header");
  allocate_groups(p);
  return TUL_SUCCESS;
}

bool flush_groups(tul_format_t *ft, priv_t *p) {
  const size_t bytes = p->have * p->channels;
  if (tli_writebuf(ft, p->groups, bytes) != bytes) return false;
  p->data_size += bytes;
  memset(p->groups, 0, bytes);
  p->have = 0;
  return true;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned ch = p->channels;
  const size_t n = len / ch;
  size_t i = 0, buffer_first = 0;  // buffer_first: the first instant of this call in the buffer
  if (p->have == p->capacity && !flush_groups(ft, p)) return 0;  // still failing
  while (i < n) {
    size_t used;
    i += tli_dsd_pack_run<true>(buf + i * ch, n - i, ch, &p->bit_pos, p->groups + p->have * ch,
                                p->capacity - p->have, ch, 1, &used);
    p->have += used;
    if (p->have == p->capacity) {
      // The instants of a buffer that could not be written are not counted.
      if (!flush_groups(ft, p)) return buffer_first * ch;
      buffer_first = i;
    }
  }
  return n * ch;
}

int stopwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  int result = TUL_SUCCESS;
  if (p->groups) {
    // A partly filled group ends in the idle pattern.
    if (p->bit_pos > 0) {
      uint8_t *g = p->groups + p->have * p->channels;
      for (unsigned c = 0; c < p->channels; ++c) g[c] |= kIdlePattern & (0xFFu >> p->bit_pos);
      p->bit_pos = 0;
      ++p->have;
    }
    if (p->have > 0 && !flush_groups(ft, p)) result = TUL_EOF;
    // Chunks are padded to an even length.
    if (result == TUL_SUCCESS && (p->data_size & 1) && tli_writeb(ft, 0) != TUL_SUCCESS) result = TUL_EOF;
  }
  tli_free(p->groups);
  p->groups = nullptr;
  if (result != TUL_SUCCESS) return fail(ft, TUL_EOF, "can't write the last DSDIFF data");
  if (tli_seeki(ft, 0, SEEK_SET) != 0)
    return fail(ft, TUL_EOF, "error rewinding output to update header");
  if (!write_header(ft, p, true)) return fail(ft, TUL_EOF, "can't update the DSDIFF header");
  return TUL_SUCCESS;
}

}  // namespace

const tul_format_handler_t *tli_dff_format_fn(void) {
  static const char *const names[] = {"dff", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_DSD, 1, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Direct Stream Digital Interchange File Format (DSDIFF)",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN,
      .startread = startread,
      .read = read_samples,
      .stopread = stop,
      .startwrite = startwrite,
      .write = write_samples,
      .stopwrite = stopwrite,
      .seek = seek,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
