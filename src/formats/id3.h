// Reading ID3 tags (version 1 and 2) into a stream's comments; shared by the MP3 and DSF
// readers.
#pragma once

#include "tul.h"

#include <cstddef>
#include <cstdint>

// Reads the ID3 tags of `ft` into its comments: with `search_whole_file`, the version 1 tag at
// the end, the version 2 tag at the start and an appended version 2 tag found by its footer;
// otherwise only a tag at the current position. When `tlen_ms` is given it receives the track
// length in milliseconds from a "TLEN" frame (0 when there is none). The file position is left
// anywhere: callers reposition afterwards.
void tli_id3_read_tag(tul_format_t *ft, bool search_whole_file, uint64_t *tlen_ms = nullptr);

// The number of bytes that a tag (ID3 version 1 or 2, with any zero padding after it) starting
// at `p` occupies, looking at no more than `n` bytes; 0 when no tag starts there.
size_t tli_id3_tag_size(const unsigned char *p, size_t n);

// Tags larger than this are not read (their frames are skipped, not allocated).
inline constexpr uint64_t tli_id3_max_tag_size = 16u << 20;
