// WavPack reading and writing through libwavpack, over the stream's byte I/O.
#define TUL_MODULE "wv"
#include "tul_i.h"

#include "adapter_io.h"
#include "library_loader.h"

#include <wavpack/wavpack.h>

#include <algorithm>

// The library is loaded when a WavPack file is first read or written.
#define TLI_WAVPACK_FUNCTIONS(X)                                                          \
  X(WavpackOpenFileInputEx64) X(WavpackGetBytesPerSample) X(WavpackGetNumChannels)        \
  X(WavpackGetSampleRate) X(WavpackGetMode) X(WavpackGetNumSamples64)                     \
  X(WavpackUnpackSamples) X(WavpackSeekSample64) X(WavpackCloseFile)                      \
  X(WavpackOpenFileOutput) X(WavpackSetConfiguration64) X(WavpackPackInit)                \
  X(WavpackGetErrorMessage) X(WavpackPackSamples) X(WavpackGetSampleIndex64)              \
  X(WavpackUpdateNumSamples) X(WavpackFlushSamples)

// Reads and writes WavPack by handing the library callbacks that run over the format layer's
// stream, with the stream pointer as their id. The private area carries the library context from
// start to stop; while reading, a null context marks an empty file, which yields no samples and
// seeks only to 0. Reading unpacks whole frames into the caller's buffer and widens them there to
// full-scale 32-bit samples. Writing converts into a separate buffer, packs it, and at stop
// flushes, repairs the length in the first block if needed, then closes. Calls through wv need
// load_library to have succeeded first.
TLI_LIBRARY_DEFINE(tli_wavpack_library, "WavPack", TUL_WAVPACK_LIBRARY, TLI_WAVPACK_FUNCTIONS, wv);

namespace {

// Used by both directions, though the encode buffer and first block size matter only when writing.
// The context belongs to this struct and is closed by stopread or release_writer.
struct wv_priv {
  WavpackContext *context;
  uint64_t first_block_size;  // bytes of the first block written; 0 until then
  int32_t *encode_buffer;
  // Counted in samples, not bytes.
  size_t encode_capacity;
  unsigned bytes_per_sample;
  int is_float;
};
TLI_PLAIN_PRIV(wv_priv);

wv_priv *priv_of(tul_format_t *ft) { return tli_priv<wv_priv>(ft); }
tul_format_t *stream_of(void *id) { return static_cast<tul_format_t *>(id); }

// ---------------------------------------------------------------------------
// The stream reader given to the library; the stream is its identity.

int32_t read_bytes(void *id, void *data, int32_t count) {
  // A negative count would turn into a huge size_t in the cast below, so it is answered with 0
  // bytes.
  if (count <= 0) return 0;
  return (int32_t)tli_read_b_buf(stream_of(id), static_cast<uint8_t *>(data), (size_t)count);
}

int32_t write_bytes(void *id, void *data, int32_t count) {
  tul_format_t *ft = stream_of(id);
  if (count <= 0) return 0;
  wv_priv *p = priv_of(ft);
  // Only the first call sets this, so later blocks leave it alone. correct_first_block needs it to
  // know how much to read back from the start of the file.
  if (p->first_block_size == 0) p->first_block_size = (uint64_t)count;
  return (int32_t)tli_write_b_buf(ft, static_cast<const uint8_t *>(data), (size_t)count);
}

int64_t get_pos(void *id) { return (int64_t)tli_tell(stream_of(id)); }
int set_pos_abs(void *id, int64_t pos) { return tli_adapter_seek(stream_of(id), pos, SEEK_SET); }
int set_pos_rel(void *id, int64_t delta, int whence) {
  return tli_adapter_seek(stream_of(id), delta, whence);
}
int push_back_byte(void *id, int c) { return tli_unreadb(stream_of(id), (unsigned)c); }
int64_t get_length(void *id) { return (int64_t)tli_filelength(stream_of(id)); }
int can_seek(void *id) { return stream_of(id)->seekable ? 1 : 0; }
// Always reports failure, so the library cannot shorten the stream.
int truncate_here(void *) { return -1; }
int close_stream(void *) { return 0; }  // the format layer closes the file

WavpackStreamReader64 reader = {read_bytes, write_bytes, get_pos,  set_pos_abs, set_pos_rel,
                                push_back_byte, get_length, can_seek, truncate_here, close_stream};

// The block writer: true only when the whole block went out.
int write_block(void *id, void *data, int32_t count) {
  // The library wants a yes or no here rather than a byte count, so a short write becomes 0.
  return write_bytes(id, data, count) == count ? 1 : 0;
}

// True once the library is loaded; otherwise the stream fails with the loader's words.
bool load_library(tul_format_t *ft) {
  if (tli_library_load(&tli_wavpack_library)) return true;
  tli_fail_errno(ft, TUL_E_NOTSUP, "%s", tli_library_error());
  return false;
}

// ---------------------------------------------------------------------------
// Reading

// A stream of no samples holds no block, so nothing tells its layout: it reads as 0 samples
// of the rate and channels given (else 48000 Hz, 1 channel, 16 bits).
int start_empty(tul_format_t *ft) {
  tli_report("`%s': the WavPack file is empty: 0 samples", ft->filename);
  if (ft->signal.rate == 0) ft->signal.rate = 48000;
  if (ft->signal.channels == 0) ft->signal.channels = 1;
  ft->signal.length = 0;
  ft->encoding.encoding = TUL_ENCODING_WAVPACK;
  ft->encoding.bits_per_sample = 16;
  return TUL_SUCCESS;
}

int startread(tul_format_t *ft) {
  wv_priv *p = priv_of(ft);
  if (!load_library(ft)) return TUL_EOF;
  uint8_t first;
  // One byte is enough to tell an empty file from a damaged one. It is pushed back below so that
  // the library sees the stream from its first byte.
  if (tli_read_b_buf(ft, &first, 1) == 0) return start_empty(ft);
  tli_unreadb(ft, first);
  // Starts empty so that the fallback message is used when the library leaves no text.
  char error[81] = "";
  // OPEN_NORMALIZE asks for float data scaled to a full scale of 1, which the conversion in
  // read_samples relies on. No correction stream is passed.
  p->context = wv.WavpackOpenFileInputEx64(&reader, ft, nullptr, error, OPEN_NORMALIZE, 0);
  if (!p->context) {
    tli_fail_errno(ft, TUL_E_HEADER, "%s", *error ? error : "cannot open the WavPack stream");
    return TUL_EOF;
  }
  const int bytes = wv.WavpackGetBytesPerSample(p->context);
  const int channels = wv.WavpackGetNumChannels(p->context);
  const uint32_t rate = wv.WavpackGetSampleRate(p->context);
  p->is_float = (wv.WavpackGetMode(p->context) & MODE_FLOAT) != 0;
  // read_samples can shift only 1 to 4 bytes, and it takes floats as 32-bit patterns, so float
  // data of another width is refused. The context is closed here because the start fails.
  if (bytes < 1 || bytes > 4 || channels < 1 || (p->is_float && bytes != 4)) {
    wv.WavpackCloseFile(p->context);
    p->context = nullptr;
    tli_fail_errno(ft, TUL_E_HEADER, "unsupported WavPack sample layout");
    return TUL_EOF;
  }
  p->bytes_per_sample = (unsigned)bytes;
  // This is the width of the storing bytes: samples kept in 3 bytes are reported as 24 bits.
  ft->encoding.bits_per_sample = (unsigned)bytes * 8;
  ft->signal.channels = (unsigned)channels;
  // A rate already set on the stream wins over the file's: with 44100 set and 48000 in the file,
  // the warning is given and 44100 stays.
  if (rate && ft->signal.rate > 0 && ft->signal.rate != (double)rate)
    tli_warn("`%s': overriding sample rate", ft->filename);
  else
    ft->signal.rate = rate;
  // A negative count is an unknown length (a stream written to a pipe).
  const int64_t frames = wv.WavpackGetNumSamples64(p->context);
  // The length counts samples over all channels, so 1000 stereo frames give 2000. An unknown count
  // becomes 0.
  ft->signal.length = frames > 0 ? (uint64_t)frames * (uint64_t)channels : 0;
  ft->encoding.encoding = p->is_float ? TUL_ENCODING_WAVPACK_FLOAT : TUL_ENCODING_WAVPACK;
  return TUL_SUCCESS;
}

// Moves right-aligned samples to the top of 32 bits, so 16-bit 0x1234 becomes 0x12340000. The
// shift is done unsigned so that negative values keep their bit pattern: 8-bit -1 becomes
// 0xFF000000.
template <unsigned Shift> void move_to_top(tul_sample_t *buf, size_t n) {
  for (size_t i = 0; i < n; ++i) buf[i] = (tul_sample_t)((uint32_t)buf[i] << Shift);
}

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  wv_priv *p = priv_of(ft);
  if (!p->context) return 0;  // an empty file
  const unsigned channels = ft->signal.channels;
  // The library counts frames in 32 bits, so the request is capped before the cast. A remainder
  // smaller than one frame is not asked for: len 7 in stereo asks for 3 frames.
  const size_t wanted = std::min<size_t>(len / channels, UINT32_MAX / 4);
  // The result is in frames and may be less than wanted; multiplying by the channels gives the
  // samples to convert and return.
  const size_t n = (size_t)wv.WavpackUnpackSamples(p->context, buf, (uint32_t)wanted) * channels;
  if (p->is_float) {
    // The library hands floats over as their bits.
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i) buf[i] = tli_sample_from_float(tli_float_from_bits(buf[i]), clips);
    ft->clips += clips;
    return n;
  }
  switch (p->bytes_per_sample) {
    case 1: move_to_top<24>(buf, n); break;
    case 2: move_to_top<16>(buf, n); break;
    case 3: move_to_top<8>(buf, n); break;
    default: break;
  }
  return n;
}

int seek(tul_format_t *ft, uint64_t offset) {
  wv_priv *p = priv_of(ft);
  if (ft->mode != 'r') return TUL_EOF;
  if (!p->context) return offset == 0 ? TUL_SUCCESS : TUL_EOF;  // an empty file
  // The offset counts samples over all channels and is rounded down to a frame: in stereo, 48000
  // and 48001 both go to frame 24000.
  return wv.WavpackSeekSample64(p->context, (int64_t)(offset / ft->signal.channels)) ? TUL_SUCCESS
                                                                                  : TUL_EOF;
}

int stopread(tul_format_t *ft) {
  wv_priv *p = priv_of(ft);
  if (p->context) wv.WavpackCloseFile(p->context);
  p->context = nullptr;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Writing

// Speaker positions: front centre for one channel, front left and right for two, the first
// positions in order otherwise (at most the 32 the mask holds).
int32_t channel_mask(unsigned channels) {
  // Mono needs its own case, since the general formula would give 1, front left, instead of bit 2,
  // front centre.
  if (channels == 1) return 4;
  if (channels == 2) return 3;
  // Six channels give (1 << 6) - 1 = 63, the lowest six bits. From 32 channels on the full mask is
  // used, because shifting a 32-bit value by 32 is undefined.
  return channels >= 32 ? (int32_t)0xFFFFFFFFu : (int32_t)((1u << channels) - 1);
}

// Shared by the failing paths of startwrite and by both ends of stopwrite. Library error text must
// be fetched before this call, since it comes from the context closed here.
void release_writer(wv_priv *p) {
  if (p->context) wv.WavpackCloseFile(p->context);
  p->context = nullptr;
  tli_free(p->encode_buffer);
  p->encode_buffer = nullptr;
  p->encode_capacity = 0;
}

int startwrite(tul_format_t *ft) {
  wv_priv *p = priv_of(ft);
  const unsigned channels = ft->signal.channels;
  p->is_float = ft->encoding.encoding == TUL_ENCODING_WAVPACK_FLOAT;
  // Float output is 32 bits wide whatever size was asked for.
  const unsigned bits = p->is_float ? 32 : ft->encoding.bits_per_sample;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    tli_fail_errno(ft, TUL_E_FORMAT, "WavPack can't encode %u-bit samples", bits);
    return TUL_EOF;
  }
  if (tli_check_header_fields(ft, 2147483647.0, WAVPACK_MAX_CHANS) != TUL_SUCCESS) return TUL_EOF;
  if (!load_library(ft)) return TUL_EOF;
  p->bytes_per_sample = bits / 8;
  p->context = wv.WavpackOpenFileOutput(write_block, ft, nullptr);
  if (!p->context) {
    tli_fail_errno(ft, TUL_E_NOMEM, "cannot create the WavPack encoder");
    return TUL_EOF;
  }
  WavpackConfig config = {};
  config.bits_per_sample = (int)bits;
  config.bytes_per_sample = (int)p->bytes_per_sample;
  config.channel_mask = channel_mask(channels);
  config.num_channels = (int)channels;
  // Rounds to the nearest whole rate, so 44099.6 is stored as 44100.
  config.sample_rate = (int32_t)(ft->signal.rate + 0.5);
  config.flags = CONFIG_VERY_HIGH_FLAG;
  if (p->is_float) config.float_norm_exp = 127;  // floats of full scale 1
  const uint64_t length = ft->signal.length;
  const int64_t frames =
      length && length < TUL_IGNORE_LENGTH && length / channels ? (int64_t)(length / channels) : -1;
  // A frame count of -1 tells the library that the length is unknown. It is passed when the length
  // is 0, is not below TUL_IGNORE_LENGTH, or holds less than one frame; 96000 stereo samples
  // announce 48000 frames.
  if (!wv.WavpackSetConfiguration64(p->context, &config, frames, nullptr)) {
    tli_fail_errno(ft, TUL_E_HEADER, "%s", wv.WavpackGetErrorMessage(p->context));
    release_writer(p);
    return TUL_EOF;
  }
  if (!wv.WavpackPackInit(p->context)) {
    tli_fail_errno(ft, TUL_E_HEADER, "%s", wv.WavpackGetErrorMessage(p->context));
    release_writer(p);
    return TUL_EOF;
  }
  ft->encoding.bits_per_sample = bits;
  return TUL_SUCCESS;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  wv_priv *p = priv_of(ft);
  const unsigned channels = ft->signal.channels;
  // Capped so that the frame count fits the library's 32-bit argument. Samples beyond the last
  // whole frame are not taken, and the returned count shows it.
  const size_t frames = std::min<size_t>(len / channels, UINT32_MAX / 4);
  const size_t n = frames * channels;
  // The input is const, so conversion needs its own buffer. It only grows, and its old contents
  // are not kept because each call fills it anew.
  if (n > p->encode_capacity) {
    tli_free(p->encode_buffer);
    p->encode_buffer = static_cast<int32_t *>(tli_malloc(n * sizeof(int32_t)));
    p->encode_capacity = n;
  }
  int32_t *out = p->encode_buffer;
  if (p->is_float) {
    for (size_t i = 0; i < n; ++i) {
      // Dividing by 2 to the 31st maps full scale to 1, so 0x40000000 becomes 0.5. The float's
      // bits are then copied into the integer buffer, the form in which the library takes float
      // data.
      const float f = (float)((double)buf[i] * (1.0 / 2147483648.0));
      memcpy(&out[i], &f, sizeof f);
    }
  } else {
    switch (p->bytes_per_sample) {
      case 1: tli_to_right_aligned<8>(buf, out, n, ft->clips); break;
      case 2: tli_to_right_aligned<16>(buf, out, n, ft->clips); break;
      case 3: tli_to_right_aligned<24>(buf, out, n, ft->clips); break;
      default: tli_to_right_aligned<32>(buf, out, n, ft->clips); break;
    }
  }
  // All or nothing: a failed pack reports 0 samples even if some blocks went out.
  return wv.WavpackPackSamples(p->context, out, (uint32_t)frames) ? n : 0;
}

// Puts the true sample count into the first block when the announced one was wrong.
void correct_first_block(tul_format_t *ft, wv_priv *p) {
  // Both counts are in frames. An unknown length was announced as -1, so it differs from what was
  // written and gets corrected.
  const int64_t announced = wv.WavpackGetNumSamples64(p->context);
  const int64_t written = wv.WavpackGetSampleIndex64(p->context);
  // The first block is one the library built; its size bounds the buffer.
  if (!ft->seekable || announced == written || p->first_block_size < 4 ||
      p->first_block_size > ((uint64_t)1 << 26))
    return;
  const size_t size = (size_t)p->first_block_size;
  char *block = static_cast<char *>(tli_malloc(size));
  tli_rewind(ft);
  // The library changes the header only in this memory copy, so the block is read back, updated
  // and written over itself at the same size. Reading moved the position, hence the second rewind.
  // The identifier check leaves the file alone if its start is not a WavPack block.
  if (tli_readchars(ft, block, size) == TUL_SUCCESS && memcmp(block, "wvpk", 4) == 0) {
    wv.WavpackUpdateNumSamples(p->context, block);
    tli_rewind(ft);
    if (tli_writebuf(ft, block, size) != size)
      tli_warn("could not correct the length in the first block");
  }
  tli_free(block);
}

int stopwrite(tul_format_t *ft) {
  wv_priv *p = priv_of(ft);
  // Flushing comes first because it can write the last blocks, for a short stream even the first
  // one. The correction then needs the final count and a context that is still open.
  if (!wv.WavpackFlushSamples(p->context)) {
    tli_fail_errno(ft, TUL_E_INVAL, "%s", wv.WavpackGetErrorMessage(p->context));
    release_writer(p);
    return TUL_EOF;
  }
  correct_first_block(ft, p);
  release_writer(p);
  return TUL_SUCCESS;
}

const char *const names[] = {"wv", nullptr};
// Each encoding is followed by its sample sizes and a 0, and one more 0 ends the list. The sizes
// match those startwrite accepts.
const unsigned write_encodings[] = {
    TUL_ENCODING_WAVPACK, 8, 16, 24, 32, 0, TUL_ENCODING_WAVPACK_FLOAT, 32, 0, 0};

const tul_format_handler_t handler = {
    .description = "Lossless, lossy, and hybrid audio compression",
    .names = names,
    .startread = startread,
    .read = read_samples,
    .stopread = stopread,
    .startwrite = startwrite,
    .write = write_samples,
    .stopwrite = stopwrite,
    .seek = seek,
    .write_encodings = write_encodings,
    .priv_size = tli_priv_size<wv_priv>(),
};

}  // namespace

const tul_format_handler_t *tli_wv_format_fn(void) { return &handler; }
