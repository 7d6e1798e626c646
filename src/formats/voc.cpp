// Creative Labs voice files (`voc`): a 26-byte header, then typed blocks (a type byte and a
// 24-bit little-endian length): sound, continuation, silence, marker, text, repeat, extended
// and new-format sound blocks, ended by a zero type byte. The reader follows the blocks and
// decodes 8-bit, 16-bit, G.711 and Creative ADPCM data; the writer writes one sound block,
// continued in further blocks past what one block's length can count, and patches the lengths.
//
// The blocks are not IFF chunks (one-byte types, 24-bit lengths, an end block without a
// length): they are walked here, with the chunk walker's bounded skip.
#define TUL_MODULE "voc"
#include "tul_i.h"

#include "adpcm.h"
#include "chunks.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr char kSignature[] = "Creative Voice File";  // 19 bytes, then 0x1A
constexpr unsigned kHeaderSize = 26;
constexpr uint32_t kMaxBlockLength = 0xFFFFFF;
// Frames of the longest silence a block can state (its period is 16 bits).
constexpr uint64_t kMaxSilence = 65536;

enum block_type_t : unsigned {
  kEnd = 0,
  kSound = 1,
  kContinuation = 2,
  kSilence = 3,
  kMarker = 4,
  kText = 5,
  kRepeatStart = 6,
  kRepeatEnd = 7,
  kExtended = 8,
  kNewSound = 9,
};

// Sample formats of sound blocks (the pack byte of type 1, the format word of type 9).
enum format_t : unsigned {
  kUnsigned8 = 0,
  kAdpcm4 = 1,
  kAdpcm3 = 2,
  kAdpcm2 = 3,
  kSigned16 = 4,
  kAlaw = 6,
  kUlaw = 7,
  kAdpcm4From16 = 0x200,
};

// Creative ADPCM on the nibble-stream codec: shift 0, results on a grid of 256.
constexpr int kSteps4[] = {256, 512, 1024, 2048};
constexpr int kChanges4[] = {-1, 0, 0, 0, 0, 1, 1, 1};
constexpr int kSteps3[] = {256, 512, 1024, 2048, 2560};
constexpr int kChanges3[] = {-1, 0, 0, 1};
constexpr int kSteps2[] = {256, 512, 1024, 2048, 4096, 8192};
constexpr int kChanges2[] = {-1, 1};
const tli_adpcm_setup_t kSetup4 = {3, 8, 0, kSteps4, kChanges4, ~255};
const tli_adpcm_setup_t kSetup3 = {4, 4, 0, kSteps3, kChanges3, ~255};
const tli_adpcm_setup_t kSetup2 = {5, 2, 0, kSteps2, kChanges2, ~255};

// Bits of an ADPCM code of a format; 0 for the other formats.
unsigned adpcm_bits(unsigned format) {
  switch (format) {
    case kAdpcm4: case kAdpcm4From16: return 4;
    case kAdpcm3: return 3;
    case kAdpcm2: return 2;
    default: return 0;
  }
}

bool known_format(unsigned format) {
  return format == kUnsigned8 || format == kSigned16 || format == kAlaw || format == kUlaw ||
         adpcm_bits(format);
}

struct priv_t {
  // Reading
  uint64_t left;             // bytes left in the current block; for silence, frames (or,
                             // once counted out, samples) of silence
  bool silent;
  bool silence_in_samples;   // `left` of the silence is in samples
  bool ended;                // no more blocks: end block, end of input or a failure
  long rate_code;            // the time constant or rate that set the rate; -1 until set
  bool extended;             // an extended block gave the rate and channels of the next
  unsigned format;           // the current block's format
  unsigned block_channels;   // channels the blocks declare
  double rate;               // the rate the blocks declare
  bool adpcm_started;        // the file's first ADPCM byte (its reference) is read
  unsigned adpcm_size;       // code bits the ADPCM state was set up for
  tli_adpcm_t adpcm;
  int16_t pending[4];        // decoded ADPCM values not yet delivered
  unsigned pending_next, pending_end;
  // Writing
  bool write_new_format;     // the sound block is a new-format (type 9) block
  unsigned time_constant;    // type 1
  unsigned extended_constant; // type 8, for 8-bit stereo
  uint32_t write_rate;       // type 9
  bool block_open;
  uint64_t length_pos;       // stream position of the current block's length field
  uint64_t block_bytes;      // sample bytes in the current block
  uint64_t block_capacity;   // sample bytes it can hold (whole frames)
  unsigned block_extra;      // bytes of its header that its length counts
};
TLI_PLAIN_PRIV(priv_t);

priv_t *priv(tul_format_t *ft) { return tli_priv<priv_t>(ft); }

// ---------------------------------------------------------------------------
// Reading

enum class next_t { found, none, failed };

next_t fail(tul_format_t *ft, int code, const char *text) {
  tli_fail_errno(ft, code, "%s", text);
  return next_t::failed;
}

next_t short_file() {
  tli_warn("VOC input: short file");
  return next_t::none;
}

// Skips `n` bytes within the input: false when the input ends first.
bool skip(tul_format_t *ft, uint64_t n) {
  tli_chunk_t c{};
  c.offset = c.data_offset = tli_tell(ft);
  c.size = n;
  c.align = 1;
  return tli_chunk_skip(ft, c) == TLI_CHUNK_OK;
}

next_t too_short(tul_format_t *ft, unsigned type, uint32_t length) {
  tli_fail_errno(ft, TUL_E_HEADER, "VOC block of type %u is too short (%u bytes)", type, length);
  return next_t::failed;
}

// A rate code that must agree with the one already set (if any).
next_t check_code(tul_format_t *ft, long code) {
  priv_t *p = priv(ft);
  if (code == 0) return fail(ft, TUL_E_FORMAT, "Sample rate is zero?");
  if (p->rate_code != -1 && p->rate_code != code) {
    tli_fail_errno(ft, TUL_E_FORMAT, "sample rate codes differ: %ld != %ld", p->rate_code, code);
    return next_t::failed;
  }
  p->rate_code = code;
  return next_t::found;
}

// Reads block headers until one with samples or silence; the stream is left at its data.
next_t next_block(tul_format_t *ft) {
  priv_t *p = priv(ft);
  for (;;) {
    uint8_t type;
    uint32_t length;
    if (tli_readbuf(ft, &type, 1) != 1 || type == kEnd) return next_t::none;
    if (tli_read3(ft, &length) != TUL_SUCCESS) return short_file();
    p->silent = false;
    switch (type) {
      case kSound: {
        uint8_t constant, pack;
        if (length < 2) return too_short(ft, type, length);
        if (tli_readb(ft, &constant) != TUL_SUCCESS) return short_file();
        if (!p->extended) {
          if (check_code(ft, constant) == next_t::failed) return next_t::failed;
          p->rate = 1000000.0 / (256 - constant);
          p->block_channels = 1;
        }
        if (tli_readb(ft, &pack) != TUL_SUCCESS) return short_file();
        p->format = pack;
        if (!known_format(pack)) break;
        p->extended = false;
        p->left = length - 2;
        return next_t::found;
      }
      case kContinuation:
        p->left = length;
        return next_t::found;
      case kSilence: {
        uint16_t period;
        uint8_t constant;
        if (length < 3) return too_short(ft, type, length);
        if (tli_readw(ft, &period) != TUL_SUCCESS || tli_readb(ft, &constant) != TUL_SUCCESS)
          return short_file();
        if (constant == 0) return fail(ft, TUL_E_FORMAT, "Silence sample rate is zero");
        if (p->rate_code == -1 || p->rate_code == constant) {
          p->left = period;
          if (p->rate_code == -1) p->rate = 1000000.0 / (256 - constant);
          p->rate_code = constant;
        } else {
          // The silence's duration at the stream's rate, never more frames than a silence
          // block can count.
          const double frames = std::round(period * p->rate * (256 - constant) / 1e6);
          p->left = frames > 0 ? (uint64_t)std::min(frames, (double)kMaxSilence) : 0;
        }
        if (!skip(ft, length - 3)) return short_file();
        p->silent = true;
        p->silence_in_samples = false;
        return next_t::found;
      }
      case kMarker:
      case kText:
        tli_warn("VOC TEXT");
        if (!skip(ft, length)) return short_file();
        continue;
      case kExtended: {
        uint16_t constant;
        uint8_t pack, mode;
        if (length < 4) return too_short(ft, type, length);
        if (tli_readw(ft, &constant) != TUL_SUCCESS) return short_file();
        if (check_code(ft, constant) == next_t::failed) return next_t::failed;
        if (tli_readb(ft, &pack) != TUL_SUCCESS || tli_readb(ft, &mode) != TUL_SUCCESS)
          return short_file();
        p->extended = true;
        p->block_channels = mode ? 2 : 1;
        p->rate = 256000000.0 / (65536 - constant) / p->block_channels;
        if (!skip(ft, length - 4)) return short_file();
        continue;
      }
      case kNewSound: {
        uint32_t rate;
        uint8_t size, channels;
        uint16_t format;
        if (length < 12) return too_short(ft, type, length);
        if (tli_readdw(ft, &rate) != TUL_SUCCESS) return short_file();
        if (check_code(ft, rate) == next_t::failed) return next_t::failed;
        p->rate = rate;
        if (tli_readb(ft, &size) != TUL_SUCCESS || tli_readb(ft, &channels) != TUL_SUCCESS ||
            tli_readw(ft, &format) != TUL_SUCCESS || !skip(ft, 4))
          return short_file();
        if (channels == 0) return fail(ft, TUL_E_FORMAT, "VOC sound block with no channels");
        p->format = format;
        if (!known_format(format)) break;
        p->block_channels = channels;
        p->left = length - 12;
        return next_t::found;
      }
      case kRepeatStart:
      case kRepeatEnd:
        tli_debug("skipping repeat loop");
        if (!skip(ft, length)) return short_file();
        continue;
      default:
        tli_debug("skipping unknown block code %d", type);
        if (!skip(ft, length)) return short_file();
        continue;
    }
    // A sound block of a format this reader does not know: reading on would decode its bytes
    // with another block's parameters.
    tli_fail_errno(ft, TUL_E_FORMAT, "Unknown VOC format %d", (int)p->format);
    return next_t::failed;
  }
}

int startread(tul_format_t *ft) {
  priv_t *p = priv(ft);
  char signature[20];
  uint16_t header_size;
  if (tli_readbuf(ft, signature, 20) != 20) {
    tli_fail_errno(ft, TUL_E_HEADER, "unexpected EOF in VOC header");
    return TUL_EOF;
  }
  if (memcmp(signature, kSignature, 19) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "VOC file header incorrect");
    return TUL_EOF;
  }
  if (tli_readw(ft, &header_size) != TUL_SUCCESS) return TUL_EOF;
  if (header_size < 22) {
    tli_fail_errno(ft, TUL_E_HEADER, "VOC header size %u is too small", header_size);
    return TUL_EOF;
  }
  if (!skip(ft, header_size - 22u)) {
    tli_fail_errno(ft, TUL_E_HEADER, "unexpected EOF in VOC header");
    return TUL_EOF;
  }

  p->rate_code = -1;
  switch (next_block(ft)) {
    case next_t::found: break;
    case next_t::failed: return TUL_EOF;
    case next_t::none:
      tli_fail_errno(ft, TUL_EOF, "Input .voc file had no sound!");
      return TUL_EOF;
  }

  tul_encoding_t encoding = TUL_ENCODING_UNSIGNED;
  unsigned size = 8;
  switch (p->format) {
    case kUnsigned8: break;
    case kAdpcm4: case kAdpcm3: case kAdpcm2:
      encoding = TUL_ENCODING_CL_ADPCM8;
      size = adpcm_bits(p->format);
      break;
    case kAdpcm4From16: encoding = TUL_ENCODING_CL_ADPCM16, size = 4; break;
    case kSigned16: encoding = TUL_ENCODING_SIGNED, size = 16; break;
    case kAlaw: encoding = TUL_ENCODING_ALAW; break;
    case kUlaw: encoding = TUL_ENCODING_ULAW; break;
  }
  const unsigned channels = p->block_channels ? p->block_channels : 1;
  return tli_check_read_params(ft, channels, p->rate, encoding, size, 0, false);
}

// Decodes ADPCM bytes of the current block into up to `len` samples (and a few pending
// values); returns the samples delivered, *bytes_short set when the input ended early.
size_t read_adpcm(tul_format_t *ft, tul_sample_t *buf, size_t len, bool *bytes_short) {
  priv_t *p = priv(ft);
  const unsigned bits = adpcm_bits(p->format);
  const size_t codes_per_byte = bits == 3 ? 3 : 8 / bits;
  uint8_t bytes[1024];
  const size_t want = (size_t)std::min<uint64_t>(
      {p->left, (len + codes_per_byte - 1) / codes_per_byte, sizeof bytes});
  const size_t got = tli_read_b_buf(ft, bytes, want);
  p->left -= got;
  *bytes_short = got < want;
  p->pending_next = p->pending_end = 0;

  size_t done = 0, i = 0;
  auto deliver = [&](int value) {
    if (done < len) buf[done++] = tli_sample_from_16((int16_t)value);
    else p->pending[p->pending_end++] = (int16_t)value;
  };
  if (got && !p->adpcm_started) {
    // The first byte is a reference sample, and the decoder's starting point.
    const int value = ((int)bytes[0] - 128) * 256;
    tli_adpcm_init(&p->adpcm, bits == 4 ? &kSetup4 : bits == 3 ? &kSetup3 : &kSetup2, value);
    p->adpcm_started = true;
    p->adpcm_size = bits;
    deliver(value);
    i = 1;
  }
  if (bits != p->adpcm_size) return done;  // codes of another size than the decoder's
  for (; i < got; i++) {
    const unsigned b = bytes[i];
    switch (bits) {
      case 4:
        deliver(tli_adpcm_decode((int)(b >> 4), &p->adpcm));
        deliver(tli_adpcm_decode((int)(b & 15), &p->adpcm));
        break;
      case 3:
        deliver(tli_adpcm_decode((int)(b >> 5), &p->adpcm));
        deliver(tli_adpcm_decode((int)((b >> 2) & 7), &p->adpcm));
        deliver(tli_adpcm_decode((int)((b & 3) << 1), &p->adpcm));
        break;
      default:
        for (int shift = 6; shift >= 0; shift -= 2)
          deliver(tli_adpcm_decode((int)((b >> shift) & 3), &p->adpcm));
        break;
    }
  }
  return done;
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = priv(ft);
  size_t done = 0;
  while (done < len) {
    if (p->pending_next < p->pending_end) {
      buf[done++] = tli_sample_from_16(p->pending[p->pending_next++]);
      continue;
    }
    if (p->left == 0) {
      if (p->ended) break;
      if (next_block(ft) != next_t::found) {
        p->ended = true;
        break;
      }
      continue;
    }
    const size_t want = len - done;
    size_t n, got;
    bool bytes_short = false;
    if (p->silent) {
      if (!p->silence_in_samples) {
        // In whole frames, and no more samples than a stereo block's longest silence: the
        // output of a few bytes stays bounded whatever the channel count.
        const uint64_t ch = ft->signal.channels ? ft->signal.channels : 1;
        p->left = std::min(p->left * ch, 2 * kMaxSilence / ch * ch);
        p->silence_in_samples = true;
      }
      n = got = (size_t)std::min<uint64_t>(want, p->left);
      std::fill(buf + done, buf + done + n, 0);
      p->left -= n;
    } else if (adpcm_bits(p->format)) {
      got = read_adpcm(ft, buf + done, want, &bytes_short);
      n = got;
    } else if (p->format == kSigned16) {
      if (p->left < 2) {
        // An odd byte at the end of a 16-bit block holds no sample.
        bytes_short = !skip(ft, p->left);
        p->left = 0;
        n = got = 0;
      } else {
        n = (size_t)std::min<uint64_t>(want, p->left / 2);
        got = tul_read_sw_samples(ft, buf + done, n);
        p->left -= 2 * (uint64_t)got;
      }
    } else {
      n = (size_t)std::min<uint64_t>(want, p->left);
      got = p->format == kAlaw   ? tul_read_alawb_samples(ft, buf + done, n)
            : p->format == kUlaw ? tul_read_ulawb_samples(ft, buf + done, n)
                                 : tul_read_ub_samples(ft, buf + done, n);
      p->left -= got;
    }
    done += got;
    if (got < n || bytes_short) {
      short_file();
      p->ended = true;
      p->left = 0;
    }
  }
  return done;
}

// ---------------------------------------------------------------------------
// Writing

int startwrite(tul_format_t *ft) {
  priv_t *p = priv(ft);
  if (!ft->seekable) {
    tli_fail_errno(ft, TUL_EOF, "Output .voc file must be a file, not a pipe");
    return TUL_EOF;
  }
  // Every rate a block can keep (as a time constant or as itself) is in this range.
  if (tli_check_header_fields(ft, 4294967295.0, 0) != TUL_SUCCESS) return TUL_EOF;
  const double rate = ft->signal.rate;
  // 8-bit blocks keep the rate as a time constant; where it would not fit its field, the
  // new-format block keeps the rate itself.
  const double constant = std::round(256 - 1000000.0 / rate);
  const double extended = std::round(65536 - 256000000.0 / (2 * rate));
  const bool stereo = ft->signal.channels == 2;
  p->write_new_format = ft->encoding.bits_per_sample != 8 || !(constant >= 1 && constant <= 255) ||
                        (stereo && !(extended >= 1 && extended <= 65535));
  if (!p->write_new_format) {
    p->time_constant = (unsigned)constant;
    p->extended_constant = stereo ? (unsigned)extended : 0;
  } else {
    p->write_rate = (uint32_t)std::round(rate);
  }
  if (tli_writebuf(ft, kSignature, 19) != 19 || tli_writeb(ft, 0x1A) != TUL_SUCCESS ||
      tli_writew(ft, kHeaderSize) != TUL_SUCCESS || tli_writew(ft, 0x010A) != TUL_SUCCESS ||
      tli_writew(ft, 0x1129) != TUL_SUCCESS) {
    tli_fail_errno(ft, TUL_EOF, "write error");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

int write_error(tul_format_t *ft) {
  tli_fail_errno(ft, TUL_EOF, "write error");
  return TUL_EOF;
}

// Writes the current block's length into its header.
int patch_length(tul_format_t *ft) {
  priv_t *p = priv(ft);
  if (tli_seeki(ft, (int64_t)p->length_pos, SEEK_SET) != 0 ||
      tli_write3(ft, (unsigned)(p->block_bytes + p->block_extra)) != TUL_SUCCESS)
    return write_error(ft);
  return TUL_SUCCESS;
}

// Starts the first sound block, or (when the current one is full) completes it and starts a
// continuation block.
int open_block(tul_format_t *ft) {
  priv_t *p = priv(ft);
  const uint64_t frame_bytes = (uint64_t)ft->signal.channels * (ft->encoding.bits_per_sample / 8);
  unsigned header_bytes;
  if (p->block_open) {
    const uint64_t end = tli_tell(ft);
    if (patch_length(ft) != TUL_SUCCESS) return TUL_EOF;
    if (tli_seeki(ft, (int64_t)end, SEEK_SET) != 0) return write_error(ft);
    if (tli_writeb(ft, kContinuation) != TUL_SUCCESS) return write_error(ft);
    header_bytes = 0;
  } else if (p->write_new_format) {
    if (tli_writeb(ft, kNewSound) != TUL_SUCCESS) return write_error(ft);
    header_bytes = 12;
  } else {
    if (p->extended_constant &&
        (tli_writeb(ft, kExtended) != TUL_SUCCESS || tli_write3(ft, 4) != TUL_SUCCESS ||
         tli_writew(ft, p->extended_constant) != TUL_SUCCESS || tli_writeb(ft, 0) != TUL_SUCCESS ||
         tli_writeb(ft, 1) != TUL_SUCCESS))
      return write_error(ft);
    if (tli_writeb(ft, kSound) != TUL_SUCCESS) return write_error(ft);
    header_bytes = 2;
  }
  p->length_pos = tli_tell(ft);
  p->block_open = true;
  p->block_bytes = 0;
  p->block_extra = header_bytes;
  p->block_capacity = (kMaxBlockLength - header_bytes) / frame_bytes * frame_bytes;
  if (tli_write3(ft, 0) != TUL_SUCCESS) return write_error(ft);
  bool ok = true;
  if (header_bytes == 12) {
    ok = tli_writedw(ft, p->write_rate) == TUL_SUCCESS &&
         tli_writeb(ft, ft->encoding.bits_per_sample) == TUL_SUCCESS &&
         tli_writeb(ft, ft->signal.channels) == TUL_SUCCESS &&
         tli_writew(ft, ft->encoding.bits_per_sample == 8 ? kUnsigned8 : kSigned16) == TUL_SUCCESS &&
         tli_writedw(ft, 0) == TUL_SUCCESS;
  } else if (header_bytes == 2) {
    ok = tli_writeb(ft, p->time_constant) == TUL_SUCCESS && tli_writeb(ft, kUnsigned8) == TUL_SUCCESS;
  }
  return ok ? TUL_SUCCESS : write_error(ft);
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = priv(ft);
  const unsigned bytes = ft->encoding.bits_per_sample / 8;
  size_t done = 0;
  while (done < len) {
    if ((!p->block_open || p->block_bytes == p->block_capacity) && open_block(ft) != TUL_SUCCESS)
      break;
    const size_t n = (size_t)std::min<uint64_t>(len - done, (p->block_capacity - p->block_bytes) / bytes);
    const size_t got = bytes == 1 ? tul_write_ub_samples(ft, buf + done, n)
                                  : tul_write_sw_samples(ft, buf + done, n);
    p->block_bytes += (uint64_t)got * bytes;
    done += got;
    if (got < n) {
      write_error(ft);
      break;
    }
  }
  return done;
}

int stopwrite(tul_format_t *ft) {
  priv_t *p = priv(ft);
  if (tli_writeb(ft, kEnd) != TUL_SUCCESS) return write_error(ft);
  return p->block_open ? patch_length(ft) : TUL_SUCCESS;
}

}  // namespace

const tul_format_handler_t *tli_voc_format_fn(void) {
  static const char *const names[] = {"voc", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_SIGNED, 16, 0, TUL_ENCODING_UNSIGNED, 8, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Creative Technology Sound Blaster format",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_MONO | TUL_FILE_STEREO,
      .startread = startread,
      .read = read_samples,
      .startwrite = startwrite,
      .write = write_samples,
      .stopwrite = stopwrite,
      .write_encodings = encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
