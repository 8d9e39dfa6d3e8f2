// Command packets as a peer or a recording hands them over, for the
// engine's tests. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/shapes/draw_base.h"

namespace inkgeo::testing {

// One curve segment (command 1).
inline std::vector<uint8_t> CurvePacket(uint8_t source, uint8_t owner, uint16_t geoId, GEO_Point from, GEO_Point to,
                                        uint8_t status, uint16_t sequence) {
  GEO_CmdDrawCurv c;
  c.sourceId = source;
  c.ownerId = owner;
  c.geoId = geoId;
  c.cmdStatus = status;
  c.colorIndex = 22;
  c.penCode = 4;
  c.firstPoint = from;
  c.secondPoint = to;
  c.optSequence = sequence;
  std::vector<uint8_t> out(GEO_CmdDrawCurv::kSize);
  EXPECT_EQ(c.Serlize(out.data(), static_cast<int32_t>(out.size())), GEO_CmdDrawCurv::kSize);
  return out;
}

// The four-byte geo header: type, header state, source, owner, geo id.
inline void PutGeoHeader(std::vector<uint8_t>& out, int32_t geoType, int32_t state, int32_t owner, uint16_t geoId,
                         int32_t source = 1) {
  out.push_back(static_cast<uint8_t>(geoType << 3 | state << 1));
  out.push_back(static_cast<uint8_t>(source << 4 | owner));
  out.push_back(static_cast<uint8_t>(geoId));
  out.push_back(static_cast<uint8_t>(geoId >> 8));
}

// A finished flag record (16 bytes) of `rect`; kUnsetRect writes four -1.
inline std::vector<uint8_t> FlagRecord(int32_t owner, uint16_t geoId, const GEO_Rect& rect) {
  std::vector<uint8_t> out;
  PutGeoHeader(out, GEO_TYPE_ICON, GEO_HEADER_FINISHED, owner, geoId);
  out.resize(out.size() + 4, 0);  // angle 0.0
  for (int32_t v : {rect.left, rect.right, rect.top, rect.bottom}) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// A finished curve's full record of `points` points on a diagonal.
inline std::vector<uint8_t> FullCurveRecord(int32_t owner, uint16_t geoId, int32_t points) {
  std::vector<uint8_t> out;
  PutGeoHeader(out, GEO_TYPE_CURVE, GEO_HEADER_FINISHED, owner, geoId);
  out.resize(out.size() + 4, 0);  // angle 0.0
  out.push_back(22);              // colour index
  out.push_back(4);               // pen code
  const int32_t far = std::min(points, 2000) - 1;
  for (int32_t v : {0, far, 0, far}) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  const uint16_t count = static_cast<uint16_t>(points << 1 | 1);
  out.push_back(static_cast<uint8_t>(count));
  out.push_back(static_cast<uint8_t>(count >> 8));
  for (int32_t i = 0; i < points; ++i) {
    const int32_t v = i % 2000;
    for (int32_t c : {v, v}) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  return out;
}

// Command 15 around a record.
inline std::vector<uint8_t> SyncPacket(const std::vector<uint8_t>& record, uint16_t sequence) {
  std::vector<uint8_t> out{GEO_CMD_SYNC_GEO, static_cast<uint8_t>(sequence), static_cast<uint8_t>(sequence >> 8)};
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

}  // namespace inkgeo::testing
