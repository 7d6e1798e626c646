// MPEG audio frame headers (layers I-III, MPEG 1, 2 and 2.5): the four bytes that start
// every frame, decoded into what is needed to walk a stream frame by frame. Shared by content
// detection and the mp3 handler's duration scan.
#pragma once

#include <cstddef>
#include <cstdint>

struct tli_mpeg_header {
  unsigned version;  // 1, 2, or 25 for MPEG 2.5
  unsigned layer;    // 1, 2 or 3
  unsigned bitrate;  // bits per second
  unsigned rate;     // samples per second
  unsigned mode;     // channel mode: 3 is single channel
  unsigned size;     // bytes of the whole frame, header included
  unsigned samples;  // samples per channel in the frame
};

// Decodes the header at `b` (4 bytes). False for anything that is no frame header this system
// can walk: no sync, reserved version, layer, rate or emphasis, and free or invalid bitrates.
inline bool tli_mpeg_parse_header(const unsigned char *b, tli_mpeg_header *h) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const unsigned v = (b[1] >> 3) & 3, l = (b[1] >> 1) & 3, bi = b[2] >> 4, ri = (b[2] >> 2) & 3;
  if (v == 1 || l == 0 || bi == 0 || bi == 15 || ri == 3 || (b[3] & 3) == 2) return false;
  static constexpr uint16_t kbps[2][3][14] = {
      {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static constexpr unsigned rates[3] = {44100, 48000, 32000};
  const bool mpeg1 = v == 3, lsf = !mpeg1;
  h->version = mpeg1 ? 1 : v == 2 ? 2 : 25;
  h->layer = 4 - l;
  h->bitrate = kbps[lsf][h->layer - 1][bi - 1] * 1000u;
  h->rate = rates[ri] >> (mpeg1 ? 0 : v == 2 ? 1 : 2);
  h->mode = b[3] >> 6;
  const unsigned pad = (b[2] >> 1) & 1;
  if (h->layer == 1) {
    h->size = (12 * h->bitrate / h->rate + pad) * 4;
    h->samples = 384;
  } else {
    const unsigned factor = h->layer == 3 && lsf ? 72 : 144;
    h->size = factor * h->bitrate / h->rate + pad;
    h->samples = h->layer == 3 && lsf ? 576 : 1152;
  }
  return true;
}

// Whether two headers belong to one stream: same version, layer and rate.
inline bool tli_mpeg_same_stream(const tli_mpeg_header &a, const tli_mpeg_header &b) {
  return a.version == b.version && a.layer == b.layer && a.rate == b.rate;
}
