// Type detection from a stream's first bytes, byte/bit/nibble order resolution, the checks of
// header values against the user's, and the choice of an output encoding; plus the opening of
// input names (files, commands, URLs) that streams and playlists share.
#pragma once

#include "tul.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Content detection and negotiation

// The type named by the first `len` bytes of a stream, or null. `extension` (may be null)
// only matters for the headerless "sndr" rule, which needs the extension "snd".
const char *tli_auto_detect_format(const void *data, size_t len, const char *extension);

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

// Open flags. TLI_OPEN_LITERAL: the name is a plain path; "-", a leading "|" and URL schemes
// have no special meaning (names from playlists and wildcard matches).
#define TLI_OPEN_LITERAL 1u

// Opens an input name for reading: "|cmd" runs cmd with /bin/sh and reads its output
// (io_kind pipe); "http:", "https:" and "ftp:" names are fetched by wget, started without a
// shell with certificate checks on (io_kind URL); anything else is a file. Children start
// with default signal dispositions. Null with errno set on failure.
FILE *tli_xfopen(const char *name, const char *mode, unsigned flags, tul_io_kind_t *io_kind);

// Closes what tli_xfopen opened, waiting for a child. Returns 0, or -1 when the close failed
// or a child whose output was read to its end exited with a failure (its download or command
// failed); then `why` (if given) receives the reason, e.g. "wget exited with status 8".
int tli_xfclose(FILE *fp, tul_io_kind_t io_kind, char *why, size_t why_size);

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
