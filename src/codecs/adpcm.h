// 4-bit ADPCM codecs: the IMA and Microsoft block codecs carried in WAV files, and the
// nibble-stream codec (OKI/Dialogic and raw IMA) behind the headerless `vox` and `ima` types.
#pragma once

#include "tul.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The IMA step sizes for step indices 0..88, and the step index change for each 3-bit code
// magnitude (the same for IMA and OKI): one table for the block and nibble-stream codecs.
inline constexpr std::array<int, 89> tli_ima_steps = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
inline constexpr std::array<int, 8> tli_adpcm_index_changes = {-1, -1, -1, -1, 2, 4, 6, 8};

// ---------------------------------------------------------------------------
// IMA ADPCM blocks.
//
// A block of n frames (n mod 8 = 1) and c channels holds, per channel, a 4-byte header
// (first sample as signed 16-bit little-endian, step index 0..88, a zero byte), then groups
// of 4 bytes per channel in channel order, each group holding 8 codes of that channel with
// the first code in the low nibble of its byte.

// The step-index transition table is built at compile time; this remains for callers that
// prepare the codec before use, and does nothing.
void tli_ima_init_table(void);

// Decodes one block into n interleaved frames.
void tli_ima_block_expand_i(unsigned channels, const unsigned char *block, int16_t *out, size_t n);
// Decodes one block into one array of n samples per channel.
void tli_ima_block_expand_m(unsigned channels, const unsigned char *block, int16_t **outs,
                            size_t n);
// Encodes n interleaved frames into one block. `states` holds one step index per channel,
// carried from block to block; `search` widens the search for each channel's best start.
void tli_ima_block_mash_i(unsigned channels, const int16_t *in, size_t n, int *states,
                          unsigned char *block, int search);

// Frames held in `bytes` of data cut into blocks of `block_align` bytes of
// `frames_per_block` frames; frames_per_block 0 means `bytes` is one (partial) block.
uint64_t tli_ima_samples_in(uint64_t bytes, uint64_t channels, uint64_t block_align,
                            uint64_t frames_per_block);
uint64_t tli_ima_bytes_per_block(uint64_t channels, uint64_t frames_per_block);

// ---------------------------------------------------------------------------
// Microsoft ADPCM blocks.
//
// A block of n >= 2 frames and c channels holds c predictor indices (bytes), c initial
// deltas, c second-frame samples and c first-frame samples (16-bit little-endian), then the
// codes of frames 3..n interleaved by channel, two per byte, the first in the high nibble.

// The seven standard predictor pairs, as (c1, c2) in sequence.
extern const int16_t tli_ms_adpcm_i_coefs[14];

// Decodes one block into n interleaved frames, with `coef_count` predictor pairs. Returns a
// warning text when the block names a predictor the header does not declare, else null.
const char *tli_ms_adpcm_block_expand_i(unsigned channels, unsigned coef_count,
                                        const int16_t *coefs, const unsigned char *block,
                                        int16_t *out, size_t n);
// Encodes n interleaved frames into one block of `block_align` bytes with the seven standard
// predictor pairs; `states` holds one delta per channel, carried from block to block.
void tli_ms_adpcm_block_mash_i(unsigned channels, const int16_t *in, size_t n, int *states,
                               unsigned char *block, size_t block_align);

uint64_t tli_ms_adpcm_samples_in(uint64_t bytes, uint64_t channels, uint64_t block_align,
                                 uint64_t frames_per_block);
uint64_t tli_ms_adpcm_bytes_per_block(uint64_t channels, uint64_t frames_per_block);

// ---------------------------------------------------------------------------
// Nibble-stream ADPCM (one code per sample, no block headers).

typedef struct tli_adpcm_setup_t {
  int max_step_index;  // largest step index
  int sign;            // value of the sign bit in a code
  int shift;
  const int *steps;    // max_step_index + 1 step sizes
  const int *changes;  // step index change per code magnitude (sign - 1 + 1 entries)
  int mask;            // applied to every reconstructed difference
} tli_adpcm_setup_t;

typedef struct tli_adpcm_t {
  tli_adpcm_setup_t setup;
  int last_output;
  int step_index;
  unsigned errors;  // reconstructions that left the 16-bit range by more than the grace
} tli_adpcm_t;

extern const tli_adpcm_setup_t tli_adpcm_ima_setup;
extern const tli_adpcm_setup_t tli_adpcm_oki_setup;

void tli_adpcm_init(tli_adpcm_t *state, const tli_adpcm_setup_t *setup, int first_output);
// OKI setup for TUL_ENCODING_OKI_ADPCM, otherwise IMA; index 0, last output 0, no errors.
void tli_adpcm_reset(tli_adpcm_t *state, tul_encoding_t encoding);
int tli_adpcm_decode(int code, tli_adpcm_t *state);
int tli_adpcm_encode(int sample, tli_adpcm_t *state);

// The nibble-stream handlers' private state (plain data; the buffer is owned explicitly).
typedef struct tli_adpcm_io_t {
  size_t size;          // writing: bytes in `data`
  size_t capacity;      // bytes allocated for `data`
  unsigned char *data;
  unsigned store;       // pending code | 0x100 when a nibble is pending
  tli_adpcm_t encoder;
} tli_adpcm_io_t;

int tli_adpcm_oki_start(tul_format_t *ft, tli_adpcm_io_t *state);
int tli_adpcm_ima_start(tul_format_t *ft, tli_adpcm_io_t *state);
size_t tli_adpcm_read(tul_format_t *ft, tli_adpcm_io_t *state, tul_sample_t *buf, size_t len);
size_t tli_adpcm_write(tul_format_t *ft, tli_adpcm_io_t *state, const tul_sample_t *buf,
                       size_t len);
int tli_adpcm_flush(tul_format_t *ft, tli_adpcm_io_t *state);
int tli_adpcm_stopread(tul_format_t *ft, tli_adpcm_io_t *state);
int tli_adpcm_stopwrite(tul_format_t *ft, tli_adpcm_io_t *state);
