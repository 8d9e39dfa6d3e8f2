// Test and benchmark support: the codec's ffmpeg-made fixtures cut into
// video frame packets.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avcore/video/video_packet_writer.h"

namespace vrtest {

inline std::vector<std::vector<uint8_t>> FixturePackets(const std::string& path, int width, int height,
                                                        uint64_t firstTimestamp = 1000) {
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> stream{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return avcore::PacketizeElementaryStream(stream, avcore::ElementaryStream::kH264,
                                           {width, height, firstTimestamp, 40, 0});
}

}  // namespace vrtest
