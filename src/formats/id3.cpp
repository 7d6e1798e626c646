// ID3 tags into comments, through libid3tag; used by the MP3 and DSF readers.
#define TUL_MODULE "id3"
#include "tul_i.h"

#include "id3.h"
#include "library_loader.h"

#include <id3tag.h>

#include <cstdlib>
#include <string>

// The library is loaded when a file first shows a tag.
#define TLI_ID3TAG_FUNCTIONS(X)                                                            \
  X(id3_tag_query) X(id3_tag_parse) X(id3_tag_delete) X(id3_tag_findframe)                 \
  X(id3_tag_attachframe) X(id3_tag_detachframe) X(id3_frame_delete) X(id3_frame_field)    \
  X(id3_field_getfullstring) X(id3_field_getnstrings) X(id3_field_getstrings)              \
  X(id3_genre_name) X(id3_ucs4_utf8duplicate)

TLI_LIBRARY_DEFINE(tli_id3tag_library, "ID3 tag", TUL_ID3TAG_LIBRARY, TLI_ID3TAG_FUNCTIONS, id3);

size_t tli_id3_tag_size(const unsigned char *p, size_t n) {
  if (n <= 2) return 0;
  if (p[0] == 'T' && p[1] == 'A' && p[2] == 'G') return 128;
  if (n <= 9 || p[0] != 'I' || p[1] != 'D' || p[2] != '3' || p[3] == 0xFF || p[4] == 0xFF ||
      ((p[6] | p[7] | p[8] | p[9]) & 0x80))
    return 0;
  size_t size = ((size_t)p[6] << 21) + ((size_t)p[7] << 14) + ((size_t)p[8] << 7) + p[9] + 10;
  if (p[5] & 0x10) size += 10;  // footer present
  while (size < n && p[size] == 0) ++size;
  return size;
}

namespace {

struct id3_key {
  const char *frame;
  const char *key;
};

constexpr id3_key id3tagmap[] = {
    {"TIT2", "Title"},  {"TPE1", "Artist"}, {"TALB", "Album"},   {"TRCK", "Tracknumber"},
    {"TDRC", "Year"},   {"TCON", "Genre"},  {"COMM", "Comment"}, {"TPOS", "Discnumber"},
};

struct byte_range {
  uint64_t start, end;
};

// The text of a frame: the last string of a text frame's list, or a comment's full text.
const id3_ucs4_t *frame_text(const struct id3_frame *frame) {
  if (strcmp(frame->id, "COMM") == 0) {
    const union id3_field *f = id3.id3_frame_field(frame, 3);
    return f ? id3.id3_field_getfullstring(f) : nullptr;
  }
  const union id3_field *f = id3.id3_frame_field(frame, 1);
  if (!f) return nullptr;
  for (unsigned i = id3.id3_field_getnstrings(f); i-- > 0;)
    if (const id3_ucs4_t *s = id3.id3_field_getstrings(f, i)) return s;
  return nullptr;
}

uint32_t be32(const unsigned char *b) {
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
uint32_t syncsafe32(const unsigned char *b) {
  return (uint32_t)(b[0] & 0x7F) << 21 | (uint32_t)(b[1] & 0x7F) << 14 | (uint32_t)(b[2] & 0x7F) << 7 |
         (b[3] & 0x7F);
}

// The library allocates the uncompressed size that a compressed frame declares before it
// inflates anything, so a few bytes can ask for gigabytes. Walks the frames of the tag body
// `b` (`n` bytes after the 10-byte header) as the library does and answers the first frame
// whose declared size cannot be honest: beyond the tag limit, or beyond what zlib can
// inflate from the frame's bytes (at most 1032 to 1).
const unsigned char *implausible_frame(const unsigned char *b, size_t n, unsigned major,
                                       unsigned tag_flags, uint64_t *declared) {
  size_t at = 0;
  if (tag_flags & 0x40) {  // extended header
    if (n < 4) return nullptr;
    const uint64_t ext = major == 3 ? 4 + (uint64_t)be32(b) : syncsafe32(b);
    if (ext > n) return nullptr;
    at = (size_t)ext;
  }
  while (at + 10 <= n && b[at] != 0) {
    const unsigned char *h = b + at;
    const uint64_t size = major == 3 ? be32(h + 4) : syncsafe32(h + 4);
    const unsigned format = h[9];
    if (size > n - at - 10) return nullptr;  // the library gives up on the tag here
    uint64_t decoded = 0;
    bool compressed = false;
    if (major == 3 && (format & 0x80) && size >= 4) {
      compressed = true;
      decoded = be32(h + 10);
    } else if (major == 4 && (format & 0x08) && (format & 0x01)) {
      // The length indicator follows the optional group and encryption bytes.
      const size_t skip = ((format & 0x40) ? 1 : 0) + ((format & 0x04) ? 1 : 0);
      if (size >= skip + 4) {
        compressed = true;
        decoded = syncsafe32(h + 10 + skip);
      }
    }
    if (compressed && (decoded > tli_id3_max_tag_size || decoded > size * 1032 + 1024)) {
      *declared = decoded;
      return h;
    }
    at += 10 + (size_t)size;
  }
  return nullptr;
}

// Copies the tag body without the zero bytes that unsynchronisation puts after each 0xFF.
std::string resynchronised(const unsigned char *b, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back((char)b[i]);
    if (b[i] == 0xFF && i + 1 < n && b[i + 1] == 0) ++i;
  }
  return out;
}

// True when no frame of the tag `data` (`size` bytes, header included) declares an
// implausible uncompressed size. An unsynchronised tag is walked both as stored and undone,
// whichever of the two the library takes for its version.
bool frames_plausible(const id3_byte_t *data, uint64_t size) {
  const unsigned major = data[3], flags = data[5];
  if (major != 3 && major != 4) return true;  // version 2.2 frames have no compression
  const unsigned char *body = data + 10;
  const size_t n = (size_t)size - 10;
  uint64_t declared = 0;
  const unsigned char *bad = implausible_frame(body, n, major, flags, &declared);
  std::string undone;
  if (!bad && (flags & 0x80)) {
    undone = resynchronised(body, n);
    bad = implausible_frame((const unsigned char *)undone.data(), undone.size(), major, flags, &declared);
  }
  if (!bad) return true;
  tli_warn("ID3 frame `%.4s' declares %llu bytes uncompressed, more than it can hold; the tag's "
           "frames are not read",
           (const char *)bad, (unsigned long long)declared);
  return false;
}

// Reads and parses the tag whose first bytes are at `pos` (as told by `head`, its first 10
// bytes, already read). Returns null for anything that is no readable tag.
struct id3_tag *read_tag_at(tul_format_t *ft, uint64_t pos, const unsigned char head[10],
                            uint64_t size, uint64_t file_length) {
  if (size < 10 || (file_length && (pos > file_length || size > file_length - pos))) {
    tli_debug("ignoring ID3 tag at %llu: its %llu bytes extend past the end of the file",
              (unsigned long long)pos, (unsigned long long)size);
    return nullptr;
  }
  if (size > tli_id3_max_tag_size) {
    tli_warn("ID3 tag of %llu bytes is too large; its frames are not read",
             (unsigned long long)size);
    return nullptr;
  }
  auto *data = static_cast<id3_byte_t *>(tli_malloc((size_t)size));
  memcpy(data, head, 10);
  struct id3_tag *tag = nullptr;
  if (tli_readbuf(ft, data + 10, (size_t)size - 10) == size - 10 && frames_plausible(data, size))
    tag = id3.id3_tag_parse(data, (id3_length_t)size);
  tli_free(data);
  return tag;
}

// Adds the frames of `update` to `result`, replacing frames of the same kind.
void merge_tag(struct id3_tag *result, struct id3_tag *update) {
  for (unsigned i = 0; i < update->nframes; ++i) {
    struct id3_frame *frame = update->frames[i];
    while (struct id3_frame *old = id3.id3_tag_findframe(result, frame->id, 0)) {
      id3.id3_tag_detachframe(result, old);
      id3.id3_frame_delete(old);
    }
    id3.id3_tag_attachframe(result, frame);
  }
}

}  // namespace

void tli_id3_read_tag(tul_format_t *ft, bool search_whole_file, uint64_t *tlen_ms) {
  if (tlen_ms) *tlen_ms = 0;
  const uint64_t file_length = tli_filelength(ft);
  uint64_t places[3];
  unsigned nplaces = 0;
  bool have_v1 = false;
  if (search_whole_file) {
    if (file_length < 10) return;
    if (file_length >= 128) {
      unsigned char b[3];
      if (tli_seeki(ft, (int64_t)file_length - 128, SEEK_SET) == 0 && tli_readbuf(ft, b, 3) == 3 &&
          memcmp(b, "TAG", 3) == 0)
        have_v1 = true;
    }
    if (have_v1) places[nplaces++] = file_length - 128;
    places[nplaces++] = 0;
    if (file_length >= (have_v1 ? 138u : 10u)) places[nplaces++] = file_length - (have_v1 ? 138 : 10);
  } else {
    places[nplaces++] = tli_tell(ft);
  }

  byte_range seen[3];
  unsigned nseen = 0;
  struct id3_tag *result = nullptr;
  for (unsigned i = 0; i < nplaces; ++i) {
    uint64_t pos = places[i];
    unsigned char head[10];
    if (search_whole_file && tli_seeki(ft, (int64_t)pos, SEEK_SET) != 0) continue;
    if (tli_readbuf(ft, head, 10) != 10) continue;
    // A tag starts with its header ("ID3"), a version 1 tag ("TAG") or its footer ("3DI");
    // anywhere else the library would find none.
    if (memcmp(head, "ID3", 3) != 0 && memcmp(head, "TAG", 3) != 0 && memcmp(head, "3DI", 3) != 0)
      continue;
    if (!tli_library_load(&tli_id3tag_library)) {
      tli_warn("`%s': %s; its tags are not read", ft->filename, tli_library_error());
      return;
    }
    signed long size = id3.id3_tag_query(head, 10);
    if (size < 0) {
      // A footer: the tag ends with these 10 bytes.
      const uint64_t whole = (uint64_t)-(int64_t)size;
      if (!search_whole_file || whole > pos + 10) continue;
      pos = pos + 10 - whole;
      if (tli_seeki(ft, (int64_t)pos, SEEK_SET) != 0 || tli_readbuf(ft, head, 10) != 10) continue;
      size = id3.id3_tag_query(head, 10);
      if (size <= 0 || (uint64_t)size != whole) continue;
    }
    if (size <= 0) continue;
    const byte_range r{pos, pos + (uint64_t)size};
    bool overlaps = false;
    for (unsigned k = 0; k < nseen; ++k)
      if (r.start < seen[k].end && seen[k].start < r.end) overlaps = true;
    if (overlaps) continue;
    seen[nseen++] = r;
    struct id3_tag *tag = read_tag_at(ft, pos, head, (uint64_t)size, file_length);
    if (!tag) continue;
    if (!result) {
      result = tag;
    } else if (tag->extendedflags & ID3_TAG_EXTENDEDFLAG_TAGISANUPDATE) {
      merge_tag(result, tag);
      id3.id3_tag_delete(tag);
    } else {
      id3.id3_tag_delete(result);
      result = tag;
    }
  }
  if (!result) return;

  for (const id3_key &m : id3tagmap) {
    const struct id3_frame *frame = id3.id3_tag_findframe(result, m.frame, 0);
    if (!frame) continue;
    const id3_ucs4_t *text = frame_text(frame);
    if (!text) continue;
    if (strcmp(m.frame, "TCON") == 0) text = id3.id3_genre_name(text);  // "17" means "Rock"
    id3_utf8_t *utf8 = id3.id3_ucs4_utf8duplicate(text);
    if (!utf8) continue;
    const char *value = reinterpret_cast<const char *>(utf8);
    if (*value) {
      const size_t n = strlen(m.key) + 1 + strlen(value) + 1;
      char *comment = static_cast<char *>(tli_malloc(n));
      snprintf(comment, n, "%s=%s", m.key, value);
      tul_append_comment(&ft->oob.comments, comment);
      tli_free(comment);
    }
    free(utf8);
  }

  if (tlen_ms) {
    if (const struct id3_frame *frame = id3.id3_tag_findframe(result, "TLEN", 0)) {
      if (const id3_ucs4_t *text = frame_text(frame)) {
        if (id3_utf8_t *utf8 = id3.id3_ucs4_utf8duplicate(text)) {
          char *end = nullptr;
          const unsigned long long ms = strtoull(reinterpret_cast<const char *>(utf8), &end, 10);
          if (end != reinterpret_cast<const char *>(utf8) && ms != 0 && ms != ~0ull) {
            *tlen_ms = ms;
            tli_debug("got exact duration from ID3 TLEN");
          }
          free(utf8);
        }
      }
    }
  }
  id3.id3_tag_delete(result);
}
