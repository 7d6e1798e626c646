// Type detection from a stream's first bytes, byte/bit/nibble order resolution, the checks of
// header values against the user's, and the choice of an output encoding.
#pragma once

#include "tul.h"

#include "input_pipes.h"  // the open flags

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Content detection and negotiation

// The type named by the first `len` bytes of a stream, or null. `extension` (may be null)
// only matters for the headerless "sndr" rule, which needs the extension "snd".
const char *tli_auto_detect_format(const void *data, size_t len, const char *extension);

// When the first `len` bytes are too few to decide (a first MPEG audio frame header whose
// successor lies beyond them), the number of bytes that would be; else 0.
size_t tli_auto_detect_wants(const void *data, size_t len);

// Resolves encoding.reverse_bytes/_bits/_nibbles from the user's options and the handler's
// flags; reports (level 3) every override of the type's own order.
void tli_set_endiannesses(tul_format_t *ft);

// Called by readers at the end of startread with what their header says (0 where it says
// nothing): reconciles header and user values, sets data_start and, with check_length, the
// length from the file size. TUL_SUCCESS, or TUL_EOF with "invalid format for this file type".
int tli_check_read_params(tul_format_t *ft, unsigned channels, double rate, tul_encoding_t encoding,
                          unsigned bits_per_sample, uint64_t num_samples, bool check_length);

// Defaults of device streams: 48000 Hz, 16 bits, 2 channels, signed.
void tli_set_signal_defaults(tul_format_t *ft);

// Chooses rate, channels, encoding, sample size and precision of a writing stream from what
// is in ft->signal/ft->encoding and what the handler can write. Adjustments are warnings.
void tli_choose_output_format(tul_format_t *ft);

// Limits every stream checks once, at open, so no header value beyond them reaches effects.
#define TLI_MAX_CHANNELS 65535u

// ---------------------------------------------------------------------------
// Input names

// As tul_open_read, with TLI_OPEN_* flags.
tul_format_t *tli_open_read_flags(const char *path, const tul_signalinfo_t *signal,
                                  const tul_encodinginfo_t *encoding, const char *filetype,
                                  unsigned flags);

// Opens a name from a playlist or a wildcard match: always a plain file.
inline tul_format_t *tli_open_read_literal(const char *path, const tul_signalinfo_t *signal,
                                           const tul_encodinginfo_t *encoding,
                                           const char *filetype) {
  return tli_open_read_flags(path, signal, encoding, filetype, TLI_OPEN_LITERAL);
}

// Adds a handler that lookups try after the static registry (for tests' own handlers).
void tli_add_format_fn(tul_format_fn_t fn);
