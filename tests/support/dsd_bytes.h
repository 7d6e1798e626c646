// Test helpers: the bytes of hand-made DSF and DSDIFF files and the bits of the audio in them,
// built and parsed here from the two layouts, independently of the handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "riff.h"

namespace tultest {

inline std::string le64(uint64_t v) { return le32((uint32_t)v) + le32((uint32_t)(v >> 32)); }
inline std::string be64(uint64_t v) { return be32((uint32_t)(v >> 32)) + be32((uint32_t)v); }

inline uint64_t get_le(const std::string &s, size_t at, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;) v = v << 8 | (uint8_t)s.at(at + i);
  return v;
}
inline uint64_t get_be(const std::string &s, size_t at, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v = v << 8 | (uint8_t)s.at(at + i);
  return v;
}

// bits[c][t]: the bit (0 or 1) of channel c at sampling instant t.
using Bits = std::vector<std::vector<uint8_t>>;

// A repeatable pattern, different in every channel.
inline Bits pattern_bits(unsigned channels, size_t instants, uint32_t seed = 1) {
  Bits b(channels, std::vector<uint8_t>(instants));
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t t = 0; t < instants; ++t)
    for (unsigned c = 0; c < channels; ++c) {
      x = x * 1664525u + 1013904223u;
      b[c][t] = (uint8_t)(x >> 31);
    }
  return b;
}

// Instants [from, to) of every channel.
inline Bits slice_bits(const Bits &b, size_t from, size_t to) {
  Bits out;
  for (const auto &ch : b) out.emplace_back(ch.begin() + (long)from, ch.begin() + (long)to);
  return out;
}

// The samples a reader gives for the bits: interleaved, +-(2^31 - 1).
inline std::vector<int32_t> dsd_samples(const Bits &b) {
  std::vector<int32_t> v;
  const size_t n = b.empty() ? 0 : b[0].size();
  for (size_t t = 0; t < n; ++t)
    for (const auto &ch : b) v.push_back(ch[t] ? 2147483647 : -2147483647);
  return v;
}

// ---------------------------------------------------------------------------
// DSF: a 92-byte little-endian header, then groups of one block per channel, the earliest
// instant in the least significant bit of a byte.

struct DsfSpec {
  uint32_t version = 1, format_id = 0;
  uint32_t channel_type = 0;  // 0: as written, the channel count (+1 above 4)
  uint32_t channels = 0;      // 0: as many as the bits have
  uint32_t frequency = 2822400, bits = 1, block_size = 4096, reserved = 0;
  bool count_given = false;
  uint64_t sample_count = 0;  // used when count_given, else the bits' length
  bool data_size_given = false;
  uint64_t data_size = 0;     // the data chunk's size field
  std::string metadata;       // appended after the audio, its offset in the header
  bool metadata_offset_given = false;
  uint64_t metadata_offset = 0;
};

inline std::string dsf_bytes(const Bits &b, DsfSpec s = {}) {
  const uint32_t ch = s.channels ? s.channels : (uint32_t)b.size();
  const size_t n = b.empty() ? 0 : b[0].size();
  const size_t bs = s.block_size ? s.block_size : 1;
  const size_t bytes = (n + 7) / 8, groups = (bytes + bs - 1) / bs;
  std::string audio(groups * bs * b.size(), '\0');
  for (size_t c = 0; c < b.size(); ++c)
    for (size_t t = 0; t < n; ++t)
      if (b[c][t]) {
        const size_t byte = t / 8;
        audio[(byte / bs) * bs * b.size() + c * bs + byte % bs] |= (char)(1u << (t % 8));
      }
  const uint64_t data_size = s.data_size_given ? s.data_size : 12 + audio.size();
  const uint64_t file_size = 92 + audio.size() + s.metadata.size();
  const uint64_t meta = s.metadata_offset_given ? s.metadata_offset
                        : s.metadata.empty()    ? 0
                                                : 92 + audio.size();
  const uint32_t type = s.channel_type ? s.channel_type : (ch > 4 ? ch + 1 : ch);
  return "DSD " + le64(28) + le64(file_size) + le64(meta) + "fmt " + le64(52) + le32(s.version) +
         le32(s.format_id) + le32(type) + le32(ch) + le32(s.frequency) + le32(s.bits) +
         le64(s.count_given ? s.sample_count : n) + le32(s.block_size) + le32(s.reserved) + "data" +
         le64(data_size) + audio + s.metadata;
}

// The bits of a DSF file, from its header's channel count, sample count and block size.
inline Bits dsf_bits(const std::string &f) {
  const unsigned ch = (unsigned)get_le(f, 52, 4);
  const uint64_t n = get_le(f, 64, 8), bs = get_le(f, 72, 4);
  Bits b(ch, std::vector<uint8_t>(n));
  for (unsigned c = 0; c < ch; ++c)
    for (uint64_t t = 0; t < n; ++t) {
      const uint64_t byte = t / 8;
      const size_t at = 92 + (size_t)((byte / bs) * bs * ch + c * bs + byte % bs);
      b[c][t] = ((uint8_t)f.at(at) >> (t % 8)) & 1;
    }
  return b;
}

// ---------------------------------------------------------------------------
// DSDIFF: big-endian chunks with 64-bit sizes, padded to even lengths; the audio one byte per
// channel for every eight instants, interleaved, the earliest instant in the most significant
// bit.

inline std::string dff_chunk(const std::string &id, const std::string &data) {
  std::string c = id + be64(data.size()) + data;
  if (data.size() & 1) c += '\0';
  return c;
}

// The audio bytes of the bits (a last partial group padded with zero bits).
inline std::string dff_audio(const Bits &b) {
  const size_t n = b.empty() ? 0 : b[0].size(), groups = (n + 7) / 8;
  std::string audio(groups * b.size(), '\0');
  for (size_t c = 0; c < b.size(); ++c)
    for (size_t t = 0; t < n; ++t)
      if (b[c][t]) audio[(t / 8) * b.size() + c] |= (char)(0x80u >> (t % 8));
  return audio;
}

// The "PROP" chunk of a plain file: rate, channels and no compression.
inline std::string dff_prop(uint32_t rate, unsigned channels, const std::string &extra = {}) {
  std::string ids;
  for (unsigned c = 0; c < channels; ++c) ids += channels == 2 ? (c ? "SRGT" : "SLFT") : "C00" + std::to_string(c);
  const std::string cmpr = std::string("DSD ") + '\x0e' + "not compressed";
  return dff_chunk("PROP", "SND " + dff_chunk("FS  ", be32(rate)) +
                               dff_chunk("CHNL", be16(channels) + ids) + dff_chunk("CMPR", cmpr) + extra);
}

// A form of the given chunks.
inline std::string dff_form(const std::string &chunks) {
  return "FRM8" + be64(4 + chunks.size()) + "DSD " + chunks;
}

inline std::string dff_bytes(const Bits &b, uint32_t rate = 2822400) {
  return dff_form(dff_chunk("FVER", be32(0x01050000)) + dff_prop(rate, (unsigned)b.size()) +
                  dff_chunk("DSD ", dff_audio(b)));
}

// The bits of a DSDIFF file of `channels` channels: every instant of its "DSD " chunk, found
// among the form's chunks.
inline Bits dff_bits(const std::string &f, unsigned channels) {
  size_t at = 16;
  while (at + 12 <= f.size() && f.compare(at, 4, "DSD ") != 0) {
    const uint64_t size = get_be(f, at + 4, 8);
    at += 12 + (size_t)size + (size & 1);
  }
  const uint64_t size = at + 12 <= f.size() ? get_be(f, at + 4, 8) : 0;
  const size_t n = (size_t)(size / channels) * 8;
  Bits b(channels, std::vector<uint8_t>(n));
  for (unsigned c = 0; c < channels; ++c)
    for (size_t t = 0; t < n; ++t)
      b[c][t] = ((uint8_t)f.at(at + 12 + (t / 8) * channels + c) >> (7 - t % 8)) & 1;
  return b;
}

}  // namespace tultest
