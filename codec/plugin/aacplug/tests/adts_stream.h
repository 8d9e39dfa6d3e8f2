// Reads an ADTS file and cuts it into frames by their headers (tests only).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace aac_test {

// Loads an AAC recording and slices it into whole frames, headers included. fixture() forms the
// path from rate and channel count, read_file() loads it and adts_frames() cuts it; an unreadable
// file gives an empty list.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::vector<uint8_t>> adts_frames(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> frames;
  size_t pos = 0;
  while (pos + 7 <= stream.size() && stream[pos] == 0xFF && (stream[pos + 1] & 0xF0) == 0xF0) {
    // The 13-bit length counts the header too: bytes 0x80, 0x20, 0x1F give 0x20 << 3 = 256.
    size_t length = ((stream[pos + 3] & 3u) << 11) | (size_t(stream[pos + 4]) << 3) |
                    (stream[pos + 5] >> 5);
    // A length of 0 would never advance pos; a cut last frame is dropped.
    if (length < 7 || pos + length > stream.size()) break;
    frames.emplace_back(stream.begin() + pos, stream.begin() + pos + length);
    pos += length;
  }
  return frames;
}

inline std::vector<std::vector<uint8_t>> fixture(int rate, int channels) {
  return adts_frames(read_file(std::string(AAC_FIXTURE_DIR) + "/sine_" + std::to_string(rate) +
                               "_" + std::to_string(channels) + ".aac"));
}

}  // namespace aac_test
