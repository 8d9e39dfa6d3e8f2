// Test support: reads a recording file (".sfr": a 32-bit little-endian
// length, then that many bytes of one encoded frame, again and again).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace avcore::audio {

// The frames of a ".sfr" file; empty and a test failure for a malformed one.
inline std::vector<std::vector<uint8_t>> ReadSfr(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    uint32_t n = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
    at += 4;
    if (n == 0 || at + n > bytes.size()) {
      ADD_FAILURE() << path << ": bad record at " << at;
      return {};
    }
    frames.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
    at += n;
  }
  EXPECT_EQ(at, bytes.size()) << path;
  return frames;
}

}  // namespace avcore::audio
