// `smp`: Turtle Beach SampleVision files, 16-bit mono, little-endian:
//   0 "SOUND SAMPLE DATA " (18 bytes)   18 version "2.1 "   22 comment (60 bytes, space-padded)
//   82 sample name (30 bytes, space-padded)   112 number of samples (32 bits)   116 the samples
// then a 215-byte trailer: 2 reserved bytes; eight loops of start and end sample (32 bits
// each), type (byte: 1 forward, 2 forward and back) and repeat count (16 bits; 0 unused);
// eight markers of a 10-byte name and a sample position (32 bits; all ones unused); the MIDI
// note (byte); the sample rate, SMPTE offset and cycle size (32 bits each).
// Loops go to the stream's loop data first; the markers fill the slots left over as
// entries of length zero, as cue points are kept.
#define TUL_MODULE "smp"
#include "tul_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr char kId[] = "SOUND SAMPLE DATA ";
// These offsets count from the start of the trailer and chain together: markers begin at 2 + 8 *
// 11 = 90 and the tail at 90 + 8 * 14 = 202. The tail's 13 bytes bring the total to 215.
constexpr size_t kHeaderSize = 116, kTrailerSize = 215, kLoops = 8, kMarkers = 8;
constexpr size_t kLoopBase = 2, kLoopSize = 11, kMarkerBase = kLoopBase + kLoops * kLoopSize;
constexpr size_t kMarkerSize = 14, kTailBase = kMarkerBase + kMarkers * kMarkerSize;
constexpr uint32_t kUnusedMarker = 0xFFFFFFFF;

struct priv_t {
  // stopwrite compares this with the final count to decide whether the header must be patched.
  uint64_t header_samples;  // writing: the count the header holds
};
TLI_PLAIN_PRIV(priv_t);


// A space-padded text field without its padding.
void keep_text(tul_format_t *ft, const uint8_t *field, size_t len) {
  // The file's fields carry no terminator, so the text is copied here to gain one. The 60- and
  // 30-byte fields both fit whole.
  char text[64];
  size_t n = std::min(len, sizeof text - 1);
  memcpy(text, field, n);
  while (n && (text[n - 1] == ' ' || text[n - 1] == '\0')) n--;
  text[n] = '\0';
  // A blank field adds no comment at all, rather than an empty one.
  if (n) tul_append_comment(&ft->oob.comments, text);
}

// Packs the valid loops into the first slots, so if only loops 1 and 3 are in use they land in
// slots 0 and 1. The loops array must have room for at least kLoops entries.
void read_trailer(tul_format_t *ft, const uint8_t *t, uint64_t samples) {
  unsigned used = 0;
  for (size_t i = 0; i < kLoops; i++) {
    const uint8_t *l = t + kLoopBase + i * kLoopSize;
    const uint32_t start = tli_get_le32(l), end = tli_get_le32(l + 4);
    const unsigned count = tli_get_le16(l + 9);
    if (count == 0) continue;
    if (end <= start || end > samples) {
      tli_warn("`%s': ignoring loop %zu outside the samples", ft->filename, i + 1);
      continue;
    }
    // The file's end is exclusive: start 100 and end 300 give a length of 200, and an end equal to
    // the sample count is valid.
    ft->oob.loops[used++] = tul_loopinfo_t{start, (uint64_t)end - start, count, l[8]};
  }
  // Set before the markers are added, so that num_loops does not count them.
  ft->oob.instr.num_loops = used;
  for (size_t i = 0; i < kMarkers && used < TUL_MAX_NLOOPS; i++) {
    const uint32_t position = tli_get_le32(t + kMarkerBase + i * kMarkerSize + 10);
    if (position != kUnusedMarker && position <= samples)
      ft->oob.loops[used++] = tul_loopinfo_t{position, 0, 0, 0};
  }
  // The mask keeps the note within 0 to 127, so the signed cast cannot make it negative.
  ft->oob.instr.midi_note = (int8_t)(t[kTailBase] & 0x7f);
}

int startread(tul_format_t *ft) {
  uint8_t h[kHeaderSize];
  if (tli_readbuf(ft, h, sizeof h) != sizeof h || memcmp(h, kId, sizeof kId - 1) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "SampleVision header not found");
    return TUL_EOF;
  }
  // Held in 64 bits so that doubling a large 32-bit count below cannot overflow.
  uint64_t samples = tli_get_le32(h + 112);
  const uint64_t file_size = tli_filelength(ft);
  if (!ft->seekable || !file_size) {
    tli_fail_errno(ft, TUL_E_NOTSUP, "a SampleVision file keeps its sample rate after the samples: "
                   "it must be read from a seekable file");
    return TUL_EOF;
  }
  // Only a file that is too short is refused; extra bytes at the end are accepted. A count of 1000
  // needs 116 + 2000 + 215 = 2331 bytes.
  if (kHeaderSize + samples * 2 + kTrailerSize > file_size) {
    tli_fail_errno(ft, TUL_E_HEADER, "SampleVision header gives %llu samples, more than the file holds",
                   (unsigned long long)samples);
    return TUL_EOF;
  }
  uint8_t t[kTrailerSize];
  if (tli_seeki(ft, (int64_t)(kHeaderSize + samples * 2), SEEK_SET) != 0 ||
      tli_readbuf(ft, t, sizeof t) != sizeof t) {
    tli_fail_errno(ft, TUL_E_HEADER, "unable to read SampleVision trailer");
    return TUL_EOF;
  }
  const uint32_t rate = tli_get_le32(t + kTailBase + 1);
  if (rate == 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "SampleVision trailer gives a sample rate of 0");
    return TUL_EOF;
  }
  // The stream's loops and comments are filled only after the rate has passed its check.
  read_trailer(ft, t, samples);
  // The comment field goes first because write_header stores only the first comment in the list.
  keep_text(ft, h + 22, 60);
  keep_text(ft, h + 82, 30);
  // Reading the trailer moved the file position, so it must return to the first sample before
  // smp_read runs.
  if (tli_seeki(ft, (int64_t)kHeaderSize, SEEK_SET) != 0) return TUL_EOF;
  return tli_check_read_params(ft, 1, rate, TUL_ENCODING_SIGNED, 16, samples, false);
}

size_t smp_read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  // The trailer follows the samples: stop at the count.
  const uint64_t done = (tli_tell(ft) - ft->data_start) / 2;
  // Progress comes from the file position, so it stays right after a seek. With 1000 samples and
  // 900 behind the position, a request for 256 is cut to 100.
  const uint64_t left = ft->signal.length > done ? ft->signal.length - done : 0;
  return tli_rawread(ft, buf, (size_t)std::min<uint64_t>(len, left));
}

// Longer text is cut to the field and no terminator is written; null text leaves the field all
// spaces.
void put_text(uint8_t *field, size_t len, const char *text) {
  memset(field, ' ', len);
  if (text) memcpy(field, text, std::min(len, strlen(text)));
}

int write_header(tul_format_t *ft, uint64_t samples) {
  uint8_t h[kHeaderSize];
  memcpy(h, kId, 18);
  memcpy(h + 18, "2.1 ", 4);
  put_text(h + 22, 60, ft->oob.comments && ft->oob.comments[0] ? ft->oob.comments[0] : "");
  put_text(h + 82, 30, "Unnamed");
  tli_put_le32(h + 112, (uint32_t)samples);
  // Kept at full width for the comparison in stopwrite.
  tli_priv<priv_t>(ft)->header_samples = samples;
  if (tli_writebuf(ft, h, sizeof h) == sizeof h) return TUL_SUCCESS;
  tli_fail_errno(ft, TUL_EOF, "can't write SampleVision header");
  return TUL_EOF;
}

int startwrite(tul_format_t *ft) {
  const double rate = ft->signal.rate;
  // The negated range test also refuses NaN, and the floor test refuses fractions such as 44100.5.
  if (!(rate >= 1 && rate <= UINT32_MAX) || rate != std::floor(rate)) {
    tli_fail_errno(ft, TUL_E_INVAL,
                   "a .smp header cannot hold a sample rate of %.15g Hz (whole rates of 1 to 4294967295 Hz)", rate);
    return TUL_EOF;
  }
  uint64_t samples = ft->signal.length;
  // Zero is a placeholder for a length that is unknown or too large for the header; stopwrite puts
  // in the real count.
  if (samples == TUL_UNKNOWN_LEN || samples == TUL_IGNORE_LENGTH || samples > UINT32_MAX) samples = 0;
  return write_header(ft, samples);
}

// Appends the trailer directly behind the samples, so this must happen before any seek back to the
// header.
int stopwrite(tul_format_t *ft) {
  const uint64_t samples = ft->transferred;
  if (samples > UINT32_MAX) {
    tli_fail_errno(ft, TUL_E_INVAL, "too many samples for a SampleVision file");
    return TUL_EOF;
  }
  // Zeroed loop entries have a repeat count of 0 and so read as unused. Markers need the explicit
  // fill below, since position 0 would count as a real one.
  uint8_t t[kTrailerSize] = {};
  unsigned loops = 0, markers = 0;
  for (size_t i = 0; i < kMarkers; i++) tli_put_le32(t + kMarkerBase + i * kMarkerSize + 10, kUnusedMarker);
  for (size_t i = 0; i < kMarkers; i++) memset(t + kMarkerBase + i * kMarkerSize, ' ', 10);
  for (const tul_loopinfo_t &l : ft->oob.loops) {
    // Entries with a length become loops. Those without length or count become markers, but only
    // with a nonzero start, because an empty slot is all zeros.
    if (l.length && l.start + l.length <= samples && loops < kLoops) {
      uint8_t *e = t + kLoopBase + loops++ * kLoopSize;
      tli_put_le32(e, (uint32_t)l.start);
      tli_put_le32(e + 4, (uint32_t)(l.start + l.length));
      e[8] = l.type == 2 ? 2 : 1;
      // A count of 0 would mark the loop unused, so it is raised to 1; counts above 65535 are
      // capped.
      tli_put_le16(e + 9, std::clamp(l.count, 1u, 65535u));
    } else if (!l.length && l.count == 0 && l.start && l.start <= samples && markers < kMarkers) {
      uint8_t *m = t + kMarkerBase + markers * kMarkerSize;
      char name[11];
      // The slot address is taken before the increment, so slot 0 receives "Marker 1".
      snprintf(name, sizeof name, "Marker %u", ++markers);
      // Copies without the terminator, leaving the rest of the field as spaces.
      memcpy(m, name, strlen(name));
      tli_put_le32(m + 10, (uint32_t)l.start);
    }
  }
  // A note of zero or below is replaced by 60.
  t[kTailBase] = ft->oob.instr.midi_note > 0 ? (uint8_t)ft->oob.instr.midi_note : 60;
  tli_put_le32(t + kTailBase + 1, (uint32_t)ft->signal.rate);
  if (tli_writebuf(ft, t, sizeof t) != sizeof t) {
    tli_fail_errno(ft, TUL_EOF, "can't write SampleVision trailer");
    return TUL_EOF;
  }
  // When the length was known from the start and proved right, no seek is needed, so output to a
  // pipe can succeed.
  if (tli_priv<priv_t>(ft)->header_samples == samples) return TUL_SUCCESS;
  if (!ft->seekable || tli_seeki(ft, 112, SEEK_SET) != 0) {
    tli_fail_errno(ft, TUL_EOF, "can't rewind output file to rewrite SampleVision header");
    return TUL_EOF;
  }
  uint8_t count[4];
  // Only the four count bytes at offset 112 are rewritten; the rest of the header stands.
  tli_put_le32(count, (uint32_t)samples);
  if (tli_writebuf(ft, count, 4) == 4) return TUL_SUCCESS;
  tli_fail_errno(ft, TUL_EOF, "can't rewrite SampleVision header");
  return TUL_EOF;
}

}  // namespace

const tul_format_handler_t *tli_smp_format_fn(void) {
  static const char *const names[] = {"smp", nullptr};
  // The first zero ends the sizes for signed data and the second ends the list.
  static const unsigned encodings[] = {TUL_ENCODING_SIGNED, 16, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Turtle Beach SampleVision",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_MONO,
      .startread = startread,
      .read = smp_read,
      .startwrite = startwrite,
      .write = tli_rawwrite,
      .stopwrite = stopwrite,
      .seek = tli_rawseek,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
