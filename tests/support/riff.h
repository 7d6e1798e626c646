// Test helpers: the bytes of hand-made RIFF/WAVE files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tultest {

inline std::string le16(unsigned v) { return {(char)(v & 0xff), (char)((v >> 8) & 0xff)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
inline std::string be16(unsigned v) { return {(char)((v >> 8) & 0xff), (char)(v & 0xff)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

// A chunk: id, little-endian size, data, and a pad byte after odd-sized data unless `pad` is
// false.
inline std::string chunk(const std::string &id, const std::string &data, bool pad = true) {
  std::string c = id + le32((uint32_t)data.size()) + data;
  if (pad && (data.size() & 1)) c += '\0';
  return c;
}

// The 16 bytes of a plain fmt chunk's data.
inline std::string fmt16(unsigned tag, unsigned ch, uint32_t rate, unsigned align, unsigned bits) {
  return le16(tag) + le16(ch) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

inline std::string riff(const std::string &chunks) {
  return "RIFF" + le32((uint32_t)(4 + chunks.size())) + "WAVE" + chunks;
}

// 16-bit samples as little-endian bytes.
inline std::string pcm16(const std::vector<int16_t> &v) {
  std::string s;
  for (int16_t x : v) s += le16((uint16_t)x);
  return s;
}

}  // namespace tultest
