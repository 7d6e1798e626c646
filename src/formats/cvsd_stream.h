// The CVSD bit stream shared by `cvsd`, `cvu` and `dvms` (defined in cvsd.cpp): eight samples
// a byte, the first in the least significant bit, coded by the CVSD codec at the stream's
// rate. Its state is plain data, embedded in each handler's private state.
#pragma once

#include "tul.h"

#include "cvsd.h"

#include <cstddef>
#include <cstdint>

struct tli_cvsd_stream_t {
  tli_cvsd_t codec;
  uint8_t buf[1024];
  size_t pos, have;  // reading: next byte and bytes held; writing: bytes held
  unsigned bit;      // the next bit of the current byte
  uint8_t byte;      // writing: the byte being filled
  uint64_t bytes;    // writing: bytes written to the file
};

// Starts coding at the stream's rate; `filter` low-passes the decoder's output.
void tli_cvsd_stream_start(tul_format_t *ft, tli_cvsd_stream_t *s, bool filter);
size_t tli_cvsd_stream_read(tul_format_t *ft, tli_cvsd_stream_t *s, tul_sample_t *buf, size_t len);
size_t tli_cvsd_stream_write(tul_format_t *ft, tli_cvsd_stream_t *s, const tul_sample_t *buf,
                             size_t len);
// Completes the last byte (coding silence) and writes what is held.
int tli_cvsd_stream_flush(tul_format_t *ft, tli_cvsd_stream_t *s);
