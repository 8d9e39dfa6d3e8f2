// Test support: recorded document frames made from the packets of an H.264
// elementary stream (video_packet_writer.h), as a shared-document sender's
// KP codec sends them, with a layout after the extension.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "avcore/layer/layer_layout.h"

namespace layertest {

inline uint32_t ReadU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A recorded document frame from an H.264 packet: the KP form of its unit
// (key pictures end in a new index byte, the parameter-set unit's; other
// pictures become KP frames, NAL type 23, ending in the index of the
// parameter-set unit they predict from), codec index 3, and the layout
// after the extension. Parameter sets stay as they are.
inline std::vector<uint8_t> DocumentPacket(const std::vector<uint8_t>& h264,
                                           const std::vector<avcore::LayerItem>& layout, uint8_t* index) {
  const uint32_t header = ReadU32(h264.data());
  const int d = static_cast<int>(header >> 8), e = static_cast<int>(header & 0xff);
  std::vector<uint8_t> data(h264.begin() + 4, h264.begin() + 4 + d);
  const int type = data[4] & 0x1f;
  if (type == 7 || type == 8) return h264;
  if (type == 5) ++*index;
  if (type != 5) data[4] = static_cast<uint8_t>((data[4] & 0xe0) | 23);
  data.push_back(*index);
  std::vector<uint8_t> ext(h264.begin() + 4 + d, h264.begin() + 4 + d + e);
  ext[6] = static_cast<uint8_t>(0x30 | (ext[6] & 0x0f));
  const int n = static_cast<int>(layout.size());
  ext.resize(15 + avcore::LayoutBytes(n));
  EXPECT_EQ(avcore::WriteLayout(layout.data(), n, ext.data() + 15, avcore::LayoutBytes(n)), avcore::LayoutBytes(n));
  std::vector<uint8_t> out(4);
  const uint32_t h = static_cast<uint32_t>(data.size()) << 8 | static_cast<uint32_t>(ext.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), ext.begin(), ext.end());
  return out;
}

}  // namespace layertest
