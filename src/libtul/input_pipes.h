// Opening input names (files, commands, URLs), shared by streams and playlists; the
// standard-I/O buffers of the format layer's streams; the children feeding pipes.
#pragma once

#include "tul.h"

#include <cstddef>
#include <cstdio>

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

// Gives `fp` a full buffer of `size` bytes (BUFSIZ for 0), owned here and freed when the
// stream is closed with tli_xfclose. 0, or -1 when the buffer could not be set.
int tli_set_stream_buffer(FILE *fp, size_t size);
// True when `fp` is a regular file (so seekable).
bool tli_is_regular_file(FILE *fp);
// True when the child feeding fp has closed its output and ended with a failure; then `why`
// (if given) receives the reason. Only then does its status say something: a child cut off
// early by our close is no failure.
bool tli_child_ended_badly(FILE *fp, tul_io_kind_t kind, char *why, size_t why_size);
