// Test support: hand-made video frame packets with any header, extension
// and data, including ones no writer produces.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vrtest {

inline void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The 15-byte extension.
inline std::vector<uint8_t> Extension(int width, int height, uint8_t codecByte, uint64_t timestamp) {
  std::vector<uint8_t> ext;
  PutLe(ext, 1, 2);
  PutLe(ext, static_cast<uint16_t>(width), 2);
  PutLe(ext, static_cast<uint16_t>(height), 2);
  ext.push_back(codecByte);
  PutLe(ext, timestamp, 8);
  return ext;
}

// Header with data length `declared` (default: the data's) and extension
// length `extLength` (default: the extension's), then data and extension.
inline std::vector<uint8_t> Packet(const std::vector<uint8_t>& data, const std::vector<uint8_t>& ext = {},
                                   int64_t declared = -1, int extLength = -1) {
  std::vector<uint8_t> out;
  const uint32_t length = declared < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(declared);
  const uint32_t e = extLength < 0 ? static_cast<uint32_t>(ext.size()) : static_cast<uint32_t>(extLength);
  PutLe(out, (uint64_t(length) << 8) | (e & 0xff), 4);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), ext.begin(), ext.end());
  return out;
}

// An H.264 unit: start code, header byte, `payload` filler bytes.
inline std::vector<uint8_t> H264Unit(uint8_t header, size_t payload = 8, uint8_t fill = 0x11) {
  std::vector<uint8_t> unit{0, 0, 0, 1, header};
  unit.insert(unit.end(), payload, fill);
  return unit;
}

// An HEVC unit with its five-byte prefix (0x27, 0x28, 0x25 or 0x21) in
// front of `units`.
inline std::vector<uint8_t> HevcPrefixed(uint8_t prefix, const std::vector<uint8_t>& units) {
  std::vector<uint8_t> data{0, 0, 0, 1, prefix};
  data.insert(data.end(), units.begin(), units.end());
  return data;
}

}  // namespace vrtest
