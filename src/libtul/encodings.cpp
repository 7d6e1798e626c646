// The encodings table, precision of an encoding at a storage size, the initial encoding record,
// and the owned comment list that streams carry.
#define TUL_MODULE "formats"
#include "tul_i.h"

#include <cmath>
#include <cstdio>

// Describes the sample encodings, says how many bits of precision each gives at a storage size,
// and manages the comment lists. The table rows are positional and the array is sized by
// TUL_ENCODINGS, so a row added or moved here shifts those after it. A comment list starts as a
// null pointer, is created by the first append, and may move on later appends, so callers pass the
// address of their pointer. Lookup, joining and counting only read the list.
static const tul_encodings_info_t encodings_info[TUL_ENCODINGS] = {
    {0, "n/a", "Unknown or not applicable"},
    {0, "Signed PCM", "Signed Integer PCM"},
    {0, "Unsigned PCM", "Unsigned Integer PCM"},
    {0, "F.P. PCM", "Floating Point PCM"},
    {0, "F.P. PCM", "Floating Point (text) PCM"},
    {0, "FLAC", "FLAC"},
    {0, "HCOM", "HCOM"},
    {0, "WavPack", "WavPack"},
    {0, "F.P. WavPack", "Floating Point WavPack"},
    {TUL_LOSSY1, "u-law", "u-law"},
    {TUL_LOSSY1, "A-law", "A-law"},
    {TUL_LOSSY1, "G.721 ADPCM", "G.721 ADPCM"},
    {TUL_LOSSY1, "G.723 ADPCM", "G.723 ADPCM"},
    {TUL_LOSSY1, "CL ADPCM (8)", "CL ADPCM (from 8-bit)"},
    {TUL_LOSSY1, "CL ADPCM (16)", "CL ADPCM (from 16-bit)"},
    {TUL_LOSSY1, "MS ADPCM", "MS ADPCM"},
    {TUL_LOSSY1, "IMA ADPCM", "IMA ADPCM"},
    {TUL_LOSSY1, "OKI ADPCM", "OKI ADPCM"},
    {TUL_LOSSY1, "DPCM", "DPCM"},
    {0, "DWVW", "DWVW"},
    {0, "DWVWN", "DWVWN"},
    {TUL_LOSSY2, "GSM", "GSM"},
    {TUL_LOSSY2, "MPEG audio", "MPEG audio (layer I, II or III)"},
    {TUL_LOSSY2, "Vorbis", "Vorbis"},
    {TUL_LOSSY2, "AMR-WB", "AMR-WB"},
    {TUL_LOSSY2, "AMR-NB", "AMR-NB"},
    {TUL_LOSSY2, "CVSD", "CVSD"},
    {TUL_LOSSY2, "LPC10", "LPC10"},
    {TUL_LOSSY2, "Opus", "Opus"},
    {0, "DSD", "Direct Stream Digital"},
};

const tul_encodings_info_t *tul_get_encodings_info(void) { return encodings_info; }

// A result of 0 means that the encoding does not come in that storage size, or that its precision
// is not known here.
unsigned tul_precision(tul_encoding_t encoding, unsigned bits) {
  switch (encoding) {
    case TUL_ENCODING_SIGNED:
      // Any width in the range passes, so 12 gives 12 here but 0 for the encodings below, which
      // take whole bytes only.
      return bits >= 1 && bits <= 32 ? bits : 0;
    case TUL_ENCODING_UNSIGNED:
    case TUL_ENCODING_FLAC:
    case TUL_ENCODING_WAVPACK:
      return bits == 8 || bits == 16 || bits == 24 || bits == 32 ? bits : 0;
    case TUL_ENCODING_FLOAT:
    case TUL_ENCODING_WAVPACK_FLOAT:
      return bits == 32 ? 25 : bits == 64 ? 54 : 0;
    case TUL_ENCODING_FLOAT_TEXT:
      // For text, 0 is the one accepted size, so here a zero argument gives a nonzero precision.
      return bits == 0 ? 54 : 0;
    case TUL_ENCODING_HCOM:
      return bits == 8 ? 8 : 0;
    case TUL_ENCODING_ULAW:
      return bits == 8 ? 14 : 0;
    case TUL_ENCODING_ALAW:
      return bits == 8 ? 13 : 0;
    case TUL_ENCODING_G721:
    case TUL_ENCODING_OKI_ADPCM:
      return bits == 4 ? 12 : 0;
    case TUL_ENCODING_G723:
      return bits == 3 ? 8 : bits == 5 ? 14 : 0;
    case TUL_ENCODING_CL_ADPCM8:
      return bits ? 8 : 0;
    case TUL_ENCODING_CL_ADPCM16:
    case TUL_ENCODING_IMA_ADPCM:
      return bits == 4 ? 13 : 0;
    case TUL_ENCODING_MS_ADPCM:
      return bits == 4 ? 14 : 0;
    case TUL_ENCODING_DPCM:
    case TUL_ENCODING_DWVW:
    case TUL_ENCODING_DSD:
      // Passed through unchecked: 0 gives 0 and there is no upper limit.
      return bits;
    case TUL_ENCODING_DWVWN:
    case TUL_ENCODING_GSM:
    case TUL_ENCODING_VORBIS:
    case TUL_ENCODING_AMR_WB:
    case TUL_ENCODING_AMR_NB:
    case TUL_ENCODING_LPC10:
    case TUL_ENCODING_OPUS:
      return bits == 0 ? 16 : 0;
    case TUL_ENCODING_CVSD:
      return bits == 1 ? 16 : 0;
    case TUL_ENCODING_MPEG:  // the reader supplies its own precision
    case TUL_ENCODING_UNKNOWN:
    case TUL_ENCODINGS:
      break;
  }
  return 0;
}

void tul_init_encodinginfo(tul_encodinginfo_t *e) {
  e->reverse_bytes = TUL_OPTION_DEFAULT;
  e->reverse_nibbles = TUL_OPTION_DEFAULT;
  e->reverse_bits = TUL_OPTION_DEFAULT;
  // HUGE_VAL is infinity on IEEE platforms, so no finite compression setting equals it.
  e->compression = HUGE_VAL;
}

// ---------------------------------------------------------------------------
// Comments
//
// A list is a null-terminated array of owned texts. Its count and capacity are kept in a small
// header just before the array, so appending is constant time on average (the array doubles
// when full) even for files with very many tags. Lists are therefore made only by
// tul_append_comment(s) and tul_copy_comments, and released only by tul_delete_comments.

namespace {
// Between calls count + 1 <= capacity holds, which leaves room for the terminating null.
struct comments_header {
  size_t count;     // texts, not counting the terminating null
  size_t capacity;  // entries allocated, the terminating null included
};
// The array begins right after the header, so the header size must keep it aligned for pointers.
static_assert(sizeof(comments_header) % alignof(char *) == 0);
}  // namespace

// Needs a non-null list made by allocate_comments; for any other array it would point at unrelated
// memory.
static comments_header *header_of(tul_comments_t c) {
  return reinterpret_cast<comments_header *>(reinterpret_cast<char *>(c) -
                                             sizeof(comments_header));
}

// The capacity must be at least 1, because the terminating null is written at once.
static tul_comments_t allocate_comments(size_t capacity) {
  // Dividing the limit avoids a product that could wrap and yield too small a block.
  if (capacity > (SIZE_MAX - sizeof(comments_header)) / sizeof(char *)) {
    tul_get_globals()->subsystem = "xmalloc";
    tli_fail_impl("out of memory");
    exit(2);
  }
  auto *h = static_cast<comments_header *>(
      tli_malloc(sizeof(comments_header) + capacity * sizeof(char *)));
  h->count = 0;
  h->capacity = capacity;
  auto c = reinterpret_cast<tul_comments_t>(h + 1);
  c[0] = nullptr;
  return c;
}

size_t tul_num_comments(tul_comments_t comments) {
  return comments ? header_of(comments)->count : 0;
}

// Growth may move the array, so other copies of the list pointer become stale after this call. A
// null address or text aborts the program.
void tul_append_comment(tul_comments_t *comments, const char *comment) {
  if (!comments || !comment) {
    fprintf(stderr, "formats: programming error: null comment list or text\n");
    abort();
  }
  if (!*comments) *comments = allocate_comments(4);
  comments_header *h = header_of(*comments);
  // Two entries are needed, the new text and the null. With capacity 4, the fourth append has 3 +
  // 2 > 4 and grows the list to 8.
  if (h->count + 2 > h->capacity) {
    // Doubling cannot wrap, since the old capacity already passed the same size limit.
    const size_t capacity = h->capacity * 2;
    if (capacity > (SIZE_MAX - sizeof(comments_header)) / sizeof(char *)) {
      tul_get_globals()->subsystem = "xmalloc";
      tli_fail_impl("out of memory");
      exit(2);
    }
    h = static_cast<comments_header *>(
        tli_realloc(h, sizeof(comments_header) + capacity * sizeof(char *)));
    h->capacity = capacity;
    *comments = reinterpret_cast<tul_comments_t>(h + 1);
  }
  (*comments)[h->count++] = tli_strdup(comment);
  (*comments)[h->count] = nullptr;
}

// Stores one text per line: "a\n\nb\n" adds "a", "" and "b". A final newline adds nothing, and an
// empty string leaves a null list null.
void tul_append_comments(tul_comments_t *comments, const char *comment) {
  if (!comment) return;
  const char *end;
  while ((end = strchr(comment, '\n'))) {
    const size_t len = (size_t)(end - comment);
    char *line = (char *)tli_malloc(len + 1);
    memcpy(line, comment, len);
    line[len] = '\0';
    tul_append_comment(comments, line);
    // The list holds its own duplicate, so this temporary line can go.
    tli_free(line);
    comment = end + 1;
  }
  if (*comment) tul_append_comment(comments, comment);
}

tul_comments_t tul_copy_comments(tul_comments_t comments) {
  if (!comments) return nullptr;
  const size_t n = tul_num_comments(comments);
  // There is no spare room, so the first append to the copy reallocates it.
  tul_comments_t copy = allocate_comments(n + 1);
  for (size_t i = 0; i < n; ++i) copy[i] = tli_strdup(comments[i]);
  copy[n] = nullptr;
  // Without this the count would stay 0 and the next append would overwrite the first text.
  header_of(copy)->count = n;
  return copy;
}

void tul_delete_comments(tul_comments_t *comments) {
  if (!comments || !*comments) return;
  for (char **p = *comments; *p; ++p) tli_free(*p);
  // The allocation starts at the header, so that address is freed, not the array's.
  tli_free(header_of(*comments));
  *comments = nullptr;
}

// The caller owns the result, which is an empty string for a null or empty list.
char *tli_cat_comments(tul_comments_t comments) {
  // One byte for the terminator, then one per text for a newline. "ab" and "c" reserve 6 bytes and
  // use 5, as no newline follows the last text.
  size_t len = 1;
  const size_t n = tul_num_comments(comments);
  for (size_t i = 0; i < n; ++i) len += strlen(comments[i]) + 1;
  char *result = (char *)tli_malloc(len);
  char *end = result;
  *end = '\0';
  for (size_t i = 0; i < n; ++i) {
    if (i) *end++ = '\n';
    // stpcpy returns the address of the terminator it wrote, so the next text continues there
    // without a rescan.
    end = stpcpy(end, comments[i]);
  }
  return result;
}

// Returns the value of the first match, ignoring case: "title" finds "x" in "TITLE=x" but skips
// "titles=x". The pointer leads into the list's own text, so it must not be freed or used after
// the list is deleted.
const char *tul_find_comment(tul_comments_t comments, const char *id) {
  if (!comments) return nullptr;
  const size_t len = strlen(id);
  for (char **p = comments; *p; ++p)
    if (tli_strncasecmp(*p, id, len) == 0 && (*p)[len] == '=') return *p + len + 1;
  return nullptr;
}
