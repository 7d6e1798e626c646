// Block codecs: sample codings that turn a fixed number of frames of 16-bit samples into a
// fixed number of bytes (IMA and Microsoft ADPCM blocks, GSM 06.10 frames and their WAV49
// pairs; G.72x and VOC's ADPCM can join them). One small interface serves them all, with the
// buffering a format handler needs around it: reading whole blocks from a stream and handing
// out samples in any count, collecting samples into blocks and writing them out.
//
// A handler keeps a tli_block_codec_t in its private state (plain data; the codec's heap
// memory is owned explicitly), starts it with the codec's start function once the geometry is
// known, and stops it in stopread/stopwrite (and when its own start fails after the codec's).
// The layer reads and writes through the byte I/O routines, so it works on pipes. It says
// nothing about the stream itself: the handler words "premature end" and similar messages
// from the status the reader returns. Messages from inside a codec (a Microsoft ADPCM block
// naming a predictor the header does not declare) carry the module given at start.
//
//   tli_block_codec_t c;   // in the private state, zero-filled
//   tli_ima_block_start(ft, &c, TUL_MODULE, channels, block_align, frames_per_block);
//   n = tli_block_read(ft, &c, buf, len, &status);    // status: OK, END, SHORT or FAILED
//   n = tli_block_write(ft, &c, buf, len);  tli_block_flush(ft, &c);
//   tli_block_stop(&c);
#pragma once

#include "tul.h"

#include <cstddef>
#include <cstdint>

typedef struct tli_block_codec_t tli_block_codec_t;

// What a codec provides; each is called once per block (or stream), never per sample.
typedef struct tli_block_codec_ops_t {
  const char *name;
  // Frames that a short last block of `bytes` bytes (fewer than a whole block) still holds; 0
  // when it holds none. Null: a short block holds nothing.
  size_t (*short_block_frames)(const tli_block_codec_t *c, size_t bytes);
  // Decodes c->packet (`bytes` bytes holding `frames` frames) into c->samples. TUL_SUCCESS,
  // or TUL_EOF when the data cannot be decoded.
  int (*decode)(tli_block_codec_t *c, size_t bytes, size_t frames);
  // Encodes the whole block in c->samples (frames not filled are zero) into c->packet.
  void (*encode)(tli_block_codec_t *c);
  // Returns the codec's own state to that of a fresh codec; failures are recorded in `ft`.
  int (*reset)(tul_format_t *ft, tli_block_codec_t *c);
  // Releases what the codec's start function allocated beyond the common buffers. May be null.
  void (*release)(tli_block_codec_t *c);
} tli_block_codec_ops_t;

struct tli_block_codec_t {
  const tli_block_codec_ops_t *ops;  // null: not started
  const char *module;       // module name of the codec's messages
  unsigned channels;
  size_t block_bytes;       // bytes per block
  size_t block_frames;      // frames per block
  bool round_input;         // writing: round to 16 bits counting clips, else drop the low bits
  unsigned char *packet;    // one encoded block
  int16_t *samples;         // one block of decoded or collected samples, interleaved
  size_t next, end;         // reading: samples [next, end) not yet delivered;
                            // writing: samples [0, next) collected
  size_t short_bytes;       // reading: bytes of the short block that ended the data
  uint64_t bytes;           // bytes of blocks read or written
  uint64_t frames;          // frames decoded or encoded (a last block counts what it holds)
  // Codec state.
  int *states;              // ADPCM encoding: step index (IMA) or delta (Microsoft) per channel
  unsigned coef_count;      // Microsoft ADPCM: predictor pairs in `coefs`
  int16_t *coefs;
  void *handle;             // GSM: the codec library's instance
};

// ---------------------------------------------------------------------------
// Starting a codec. Each allocates one block of bytes and of samples (sizes checked by the
// caller: they come from 16-bit header fields or constants) and returns TUL_SUCCESS, or
// records a failure in `ft` and returns its code. `module` names the codec's messages.

// IMA ADPCM blocks (frames_per_block mod 8 = 1).
int tli_ima_block_start(tul_format_t *ft, tli_block_codec_t *c, const char *module,
                        unsigned channels, size_t block_bytes, size_t frames_per_block);
// Microsoft ADPCM blocks with room for `coef_count` predictor pairs in c->coefs: the seven
// standard pairs, then zeros; a reader puts its header's pairs there. The encoder always uses
// the seven standard pairs.
int tli_ms_adpcm_block_start(tul_format_t *ft, tli_block_codec_t *c, const char *module,
                             unsigned channels, size_t block_bytes, size_t frames_per_block,
                             unsigned coef_count);
// GSM 06.10, mono: with `wav49`, the 65-byte pairs of frames of WAV files (320 frames a
// block), else plain 33-byte frames of 160.
int tli_gsm_block_start(tul_format_t *ft, tli_block_codec_t *c, const char *module, bool wav49);

// For codec implementations: fills the common fields and allocates the block buffers (the
// codec's start function then adds its own state).
void tli_block_init(tli_block_codec_t *c, const tli_block_codec_ops_t *ops, const char *module,
                    unsigned channels, size_t block_bytes, size_t block_frames, bool round_input);

// Frees everything the start allocated; the codec may be started again. Safe on a codec
// never started or already stopped.
void tli_block_stop(tli_block_codec_t *c);
// A fresh codec with nothing buffered, as after start (used when a reader seeks back).
int tli_block_reset(tul_format_t *ft, tli_block_codec_t *c);

// ---------------------------------------------------------------------------
// Reading

typedef enum tli_block_status_t {
  TLI_BLOCK_OK = 0,  // everything asked for was delivered
  TLI_BLOCK_END,     // the data ended at a block boundary
  TLI_BLOCK_SHORT,   // the data ended inside a block that holds no frame (c->short_bytes)
  TLI_BLOCK_FAILED,  // a block could not be decoded
} tli_block_status_t;

// Delivers up to `len` samples, reading and decoding blocks from `ft` as needed; a short
// last block yields the frames it holds. Returns the samples delivered (not necessarily
// whole frames) and why it stopped short in *status.
size_t tli_block_read(tul_format_t *ft, tli_block_codec_t *c, tul_sample_t *buf, size_t len,
                      tli_block_status_t *status);
// The same, dropping the samples: for readers that decode from the start to reach a
// position. Returns the frames skipped.
uint64_t tli_block_skip(tul_format_t *ft, tli_block_codec_t *c, uint64_t frames,
                        tli_block_status_t *status);

// ---------------------------------------------------------------------------
// Writing

// Collects `len` samples, writing each block as it fills. Returns `len`, or on a failed
// write (recorded as "write error") the samples taken before it.
size_t tli_block_write(tul_format_t *ft, tli_block_codec_t *c, const tul_sample_t *buf,
                       size_t len);
// Writes the collected frames as a last block padded with silence; nothing when no whole
// frame is collected. TUL_SUCCESS, or TUL_EOF after a failed write ("write error").
int tli_block_flush(tul_format_t *ft, tli_block_codec_t *c);
