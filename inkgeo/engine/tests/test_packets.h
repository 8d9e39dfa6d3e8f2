// Command packets as a peer or a recording hands them over, for the
// engine's tests. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "inkgeo/engine/geo_cmd.h"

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

}  // namespace inkgeo::testing
