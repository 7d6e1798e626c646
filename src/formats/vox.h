// The handler operations of the headerless nibble-stream ADPCM types, defined in vox.cpp and
// shared by `vox` (OKI/Dialogic setup) and `ima` (IMA setup); their private state is the
// codec's tli_adpcm_io_t (adpcm.h).
#pragma once

#include "tul.h"

#include <cstddef>

int tli_vox_start(tul_format_t *ft);
int tli_ima_start(tul_format_t *ft);
size_t tli_vox_read(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tli_vox_write(tul_format_t *ft, const tul_sample_t *buf, size_t len);
int tli_vox_stopread(tul_format_t *ft);
int tli_vox_stopwrite(tul_format_t *ft);
