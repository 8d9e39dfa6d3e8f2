// What a receiver makes of a shape packet, and how the sharer passes a
// packet on. Stateless; any thread.
#pragma once

#include <cstdint>

#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/engine/source_manage.h"
#include "inkgeo/shapes/geo_types.h"

// The drawing step of a received shape packet (commands 1-5 and 14) for
// the drawing manager: identity, op sequence and geometry from the record,
// the stream it arrived on, from-remote 1; colours through the palette,
// widths through the pen code (text: the text size, laser: the laser size).
// A flag or text packet carries no status and becomes a step placed at
// once. The text pointer borrows the record's text: the record must
// outlive the step.
GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawCurv& cmd, int32_t streamId, GlobalSourceManage& palette);
GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawLine& cmd, int32_t streamId, GlobalSourceManage& palette);
GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawRect& cmd, int32_t streamId, GlobalSourceManage& palette);
GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawFlag& cmd, int32_t streamId);
GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawText& cmd, int32_t streamId, GlobalSourceManage& palette);
GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdLaserPen& cmd, int32_t streamId);

// The transport hints with which the sharer relays a received packet
// unchanged.
struct GeoDelivery {
  int32_t flag = 0;
  int32_t wait = 0;
};
// False (nothing set) for a command that is not relayed (11, 12, 13, 17,
// unknown) or a packet too short to hold the fields the hints depend on.
bool RelayDeliveryOf(const uint8_t* packet, int32_t length, GeoDelivery* out);

// False when a list command (6-10) names an item outside the identity
// ranges (geo_limits.h); true for any other packet, and for one the list
// reader refuses (the drawing manager refuses and logs it then).
bool ListItemsInRange(int32_t type, const uint8_t* packet, int32_t length);
