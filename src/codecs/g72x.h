// G.721 (32 kbit/s, 4-bit codes) and G.723 (24 and 40 kbit/s, 3- and 5-bit codes) ADPCM
// decoding behind the block-codec interface of block_codec.h, through the G.726 decoder of the
// telephony library (which covers all three rates).
//
// The codes are packed least significant bit first: each new byte goes above the bits already
// held, so `bits` bytes hold eight codes. With several channels the codes are interleaved by
// channel and each channel has a decoder of its own. A block holds whole groups of eight
// frames; a short last block yields the whole frames it holds. Decoding only: the codec has
// no encoder, and its state cannot be rebuilt in the middle of a stream, so a reader offers
// no seek (a fresh codec from the first byte is the only way back).
#pragma once

#include "block_codec.h"

// Starts a decoder of `bits` (3, 4 or 5) bit codes for `channels` (1 to 65535) channels.
// TUL_SUCCESS, or a failure recorded in `ft` (TUL_E_INVAL for another size or channel count,
// TUL_EOF when the library refuses).
int tli_g72x_block_start(tul_format_t *ft, tli_block_codec_t *c, const char *module,
                         unsigned channels, unsigned bits);
