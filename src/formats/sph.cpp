// `sph`/`nist`: NIST SPHERE files: a text header (normally 1024 bytes) of "name -type value"
// lines ended by "end_head", then PCM or mu-law samples.
#define TUL_MODULE "sph"
#include "tul_i.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// Line buffers are declared one byte larger than this, for the terminator.
constexpr size_t kLineMax = 255;

int header_error(tul_format_t *ft) {
  tli_fail_errno(ft, TUL_E_HEADER, "Error reading Sphere header");
  return TUL_EOF;
}

// The third blank-separated word of a header line, or "" when there is none.
void third_word(const char *line, char *word, size_t size) {
  // The width is built from the buffer size: 256 gives "%*s %*s %255s", leaving room for the
  // terminator. The starred words are skipped and not counted, so a result of 1 means that the
  // third word was found.
  char fmt[32];
  snprintf(fmt, sizeof fmt, "%%*s %%*s %%%zus", size - 1);
  if (sscanf(line, fmt, word) != 1) *word = '\0';
}

bool starts_with(const char *line, const char *prefix) {
  return strncmp(line, prefix, strlen(prefix)) == 0;
}

int startread(tul_format_t *ft) {
  char line[kLineMax + 1], word[kLineMax + 1];
  // The header size counts from the magic word, so later offsets are taken relative to this
  // position.
  const uint64_t header_start = tli_tell(ft);
  if (tli_reads(ft, line, 8) != TUL_SUCCESS) return header_error(ft);
  if (!starts_with(line, "NIST_1A")) {
    tli_fail_errno(ft, TUL_E_HEADER, "Sphere header does not begin with magic word `NIST_1A'");
    return TUL_EOF;
  }
  if (tli_reads(ft, line, 8) != TUL_SUCCESS) return header_error(ft);
  char *end;
  // The size line is padded with leading blanks, which strtoull skips; end == line means that it
  // held no number. The two 8-byte lines already read take 16 bytes, so a size of 15 or less
  // cannot be true. A file length of 0 leaves the upper bound unchecked.
  const unsigned long long header_size = strtoull(line, &end, 10);
  const uint64_t file_size = tli_filelength(ft);
  if (end == line || header_size <= 15 || (file_size && header_size > file_size))
    return header_error(ft);

  // These values stand when the header leaves a field out. A byte count of 0 means not given and
  // is settled after the loop, once the coding is known.
  unsigned bytes = 0, channels = 1;
  unsigned long long per_channel = 0;
  double rate = 16000;
  tul_encoding_t encoding = TUL_ENCODING_SIGNED;
  for (;;) {
    // Bounding each read by what is left of the declared size keeps a header without "end_head"
    // from running on into the samples.
    const uint64_t used = tli_tell(ft) - header_start;
    if (used >= header_size) return header_error(ft);
    const size_t room = (size_t)std::min<uint64_t>(kLineMax, header_size - used);
    if (tli_reads(ft, line, room) != TUL_SUCCESS) return header_error(ft);
    if (starts_with(line, "end_head")) break;
    third_word(line, word, sizeof word);
    if (starts_with(line, "sample_n_bytes"))
      bytes = (unsigned)strtoul(word, nullptr, 10);
    else if (starts_with(line, "channel_count"))
      channels = (unsigned)strtoul(word, nullptr, 10);
    else if (starts_with(line, "sample_count "))
      per_channel = strtoull(word, nullptr, 10);
    else if (starts_with(line, "sample_rate "))
      rate = strtod(word, nullptr);
    else if (starts_with(line, "sample_coding")) {
      // The whole word is compared, so a coding with anything appended to "pcm" is refused instead
      // of being read as plain samples.
      if (!tli_strcasecmp(word, "ulaw") || !tli_strcasecmp(word, "mu-law"))
        encoding = TUL_ENCODING_ULAW;
      else if (!tli_strcasecmp(word, "pcm"))
        encoding = TUL_ENCODING_SIGNED;
      else {
        tli_fail_errno(ft, TUL_E_FORMAT, "sph: unsupported coding `%s'", word);
        return TUL_EOF;
      }
    } else if (starts_with(line, "sample_byte_format")) {
      const bool little = !strcmp(word, "01"), big = !strcmp(word, "10");
      if (!little && !big && strcmp(word, "1") != 0) {
        tli_fail_errno(ft, TUL_E_FORMAT, "sph: unsupported coding `%s'", word);
        return TUL_EOF;
      }
      // Bytes are swapped when the file and host orders differ: on a little-endian host "10" gives
      // yes and "01" gives no. A value of "1" leaves the option as it was.
      if (little || big)
        ft->encoding.reverse_bytes = big != tli_host_big_endian ? TUL_OPTION_YES : TUL_OPTION_NO;
    }
  }
  if (!bytes) bytes = encoding == TUL_ENCODING_ULAW ? 1 : 2;
  // At most 4 bytes keeps the width passed on below within 32 bits, and a nonzero channel count is
  // needed for the division in the overflow test.
  if (bytes > 4 || !channels || channels > TLI_MAX_CHANNELS) {
    tli_fail_errno(ft, TUL_E_HEADER, "Sphere header gives %u channels of %u-byte samples",
                   channels, bytes);
    return TUL_EOF;
  }
  // Samples start at the declared header size, not right after "end_head", so the padding has to
  // be consumed.
  const uint64_t used = tli_tell(ft) - header_start;
  if (used < header_size && tli_skipbytes(ft, header_size - used) != TUL_SUCCESS)
    return header_error(ft);

  // Looks at the first data bytes for the mark of compressed audio. Whatever was read is put back,
  // even when fewer than four bytes came, so that reading still starts at the first sample.
  if (ft->seekable) {
    char shorten[4];
    const size_t got = tli_readbuf(ft, shorten, sizeof shorten);
    if (got) tli_unreadbuf(ft, shorten, got);
    if (got == 4 && !memcmp(shorten, "ajkg", 4)) {
      tli_fail_errno(ft, TUL_E_FORMAT, "File uses shorten compression, cannot handle this.");
      return TUL_EOF;
    }
  }
  // The header counts samples per channel, while the library's length covers all channels: 16000
  // in 2 channels gives 32000. A product that would overflow becomes 0, the same value as a
  // missing count.
  const uint64_t samples = per_channel > UINT64_MAX / channels ? 0 : per_channel * channels;
  return tli_check_read_params(ft, channels, rate, encoding, bytes * 8, samples, true);
}

// Runs at open with the expected length and at close with the count transferred. The block is 1024
// bytes both times, so the second header covers exactly the first and leaves the samples in place.
int write_header(tul_format_t *ft, bool at_close) {
  const uint64_t samples = at_close || ft->transferred ? ft->transferred : ft->signal.length;
  const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
  // An unknown length becomes 0, and the sample_count line is then left out.
  const uint64_t per_channel = samples >= TUL_IGNORE_LENGTH ? 0 : samples / channels;
  const unsigned bytes = ft->encoding.bits_per_sample / 8;
  char header[1024];
  size_t n = 0;
  // Appends formatted text at n. snprintf returns the length the full text would need, so n is
  // clamped to the buffer size; otherwise the remaining size would wrap around on the next call.
  auto add = [&](const char *fmt, auto... args) {
    const int len = snprintf(header + n, sizeof header - n, fmt, args...);
    if (len > 0) n = std::min(sizeof header, n + (size_t)len);
  };
  add("NIST_1A\n   1024\n");
  if (per_channel) add("sample_count -i %" PRIu64 "\n", per_channel);
  add("sample_n_bytes -i %u\n", bytes);
  add("channel_count -i %u\n", channels);
  if (bytes == 1)
    add("sample_byte_format -s1 1\n");
  else
    add("sample_byte_format -s2 %s\n", tli_file_big_endian(ft) ? "10" : "01");
  add("sample_rate -i %u\n", (unsigned)std::floor(ft->signal.rate + 0.5));
  if (ft->encoding.encoding == TUL_ENCODING_ULAW)
    add("sample_coding -s4 ulaw\n");
  else
    add("sample_coding -s3 pcm\n");
  add("end_head\n");
  // Fills up to the 1024 bytes that the second line declares, which also clears the uninitialised
  // rest of the buffer.
  memset(header + n, 0, sizeof header - n);
  return tli_writebuf(ft, header, sizeof header) == sizeof header ? TUL_SUCCESS : TUL_EOF;
}

int startwrite(tul_format_t *ft) {
  // The limit is the largest 32-bit value, since the rate is converted to unsigned for printing.
  if (tli_check_header_fields(ft, 4294967295.0, 0) != TUL_SUCCESS) return TUL_EOF;
  return write_header(ft, false);
}
int stopwrite(tul_format_t *ft) { return write_header(ft, true); }

}  // namespace

const tul_format_handler_t *tli_sph_format_fn(void) {
  static const char *const names[] = {"sph", "nist", nullptr};
  // Each encoding is followed by its sample widths and a 0; a further 0 ends the list.
  static const unsigned write_encodings[] = {
      TUL_ENCODING_SIGNED, 8, 16, 24, 32, 0, TUL_ENCODING_ULAW, 8, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "SPeech HEader Resources; defined by NIST",
      .names = names,
      .flags = TUL_FILE_REWIND,
      .startread = startread,
      .read = tli_rawread,
      .startwrite = startwrite,
      .write = tli_rawwrite,
      .stopwrite = stopwrite,
      .seek = tli_rawseek,
      .write_encodings = write_encodings,
  };
  return &handler;
}
