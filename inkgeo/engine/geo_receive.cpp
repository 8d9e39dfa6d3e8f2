/*
 * Turns parsed shape records into drawing steps, picks the transport hints for relaying a raw
 * packet, and checks the identities inside list commands. The DrawActionFromCmd overloads start
 * from RemoteStep for identity and type, then add the pen, points, box or text their record
 * carries. RelayDeliveryOf reads status and sequence straight from the bytes at fixed offsets,
 * without building a record, so those reads rely on the length check made just before them.
 */
#include "inkgeo/engine/geo_receive.h"

#include "inkgeo/engine/geo_limits.h"

namespace {

// geoType is passed in because curve, text and laser steps have fixed types here (2, 7 and 22),
// while line, rect and flag records bring their own.
GEO_DrawActionParam RemoteStep(int32_t streamId, int32_t sourceId, int32_t ownerId, int32_t geoId,
                               uint16_t optSequence, int32_t geoType) {
  GEO_DrawActionParam a;
  a.SetGeoIndent(streamId, sourceId, ownerId, geoId);
  a.optSequence = optSequence;
  a.fromRemote = 1;
  a.geoType = geoType;
  return a;
}

// Status, colour and width of the records that carry a pen (1, 2, 3).
template <class Cmd>
void TakePen(const Cmd& cmd, GlobalSourceManage& palette, GEO_DrawActionParam* a) {
  a->mouseStatus = cmd.cmdStatus;
  a->color = palette.GetColor(cmd.colorIndex);
  a->lineWidth = static_cast<int16_t>(S_TransPenCode(cmd.penCode));
}

// The order is flag, then wait, so reordering the fields of GeoDelivery would silently swap the
// two in these constants.
constexpr GeoDelivery kPromptly{1, 300};
constexpr GeoDelivery kLoosely{0, 100};
constexpr GeoDelivery kReliably{1, 600};

// Low byte first: bytes 0x34 0x12 give 0x1234. Two bytes are read unchecked, so the caller must
// have tested the length.
uint16_t U16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawCurv& cmd, int32_t streamId, GlobalSourceManage& palette) {
  GEO_DrawActionParam a = RemoteStep(streamId, cmd.sourceId, cmd.ownerId, cmd.geoId, cmd.optSequence, 2);
  TakePen(cmd, palette, &a);
  a.firstPoint = cmd.firstPoint;
  a.currentPoint = cmd.secondPoint;
  return a;
}

GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawLine& cmd, int32_t streamId, GlobalSourceManage& palette) {
  GEO_DrawActionParam a = RemoteStep(streamId, cmd.sourceId, cmd.ownerId, cmd.geoId, cmd.optSequence, cmd.geoType);
  TakePen(cmd, palette, &a);
  a.firstPoint = cmd.startPoint;
  a.currentPoint = cmd.endPoint;
  return a;
}

GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawRect& cmd, int32_t streamId, GlobalSourceManage& palette) {
  GEO_DrawActionParam a = RemoteStep(streamId, cmd.sourceId, cmd.ownerId, cmd.geoId, cmd.optSequence, cmd.geoType);
  TakePen(cmd, palette, &a);
  a.rect = cmd.rect;
  return a;
}

GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawFlag& cmd, int32_t streamId) {
  GEO_DrawActionParam a = RemoteStep(streamId, cmd.sourceId, cmd.ownerId, cmd.geoId, cmd.optSequence, cmd.geoType);
  a.mouseStatus = GEO_MOUSE_PLACE;
  a.rect = cmd.rect;
  return a;
}

GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdDrawText& cmd, int32_t streamId, GlobalSourceManage& palette) {
  GEO_DrawActionParam a = RemoteStep(streamId, cmd.sourceId, cmd.ownerId, cmd.geoId, cmd.optSequence, 7);
  a.mouseStatus = GEO_MOUSE_PLACE;
  a.color = palette.GetColor(cmd.colorIndex);
  a.lineWidth = cmd.textSize;
  a.rect = cmd.rect;
  a.text = const_cast<char*>(cmd.text());
  a.textLength = cmd.textLength();
  a.fontType = cmd.fontCode;
  return a;
}

GEO_DrawActionParam DrawActionFromCmd(const GEO_CmdLaserPen& cmd, int32_t streamId) {
  GEO_DrawActionParam a = RemoteStep(streamId, cmd.sourceId, cmd.ownerId, cmd.geoId, cmd.optSequence, 22);
  a.mouseStatus = cmd.cmdStatus;
  a.lineWidth = cmd.laserSize;
  a.firstPoint = cmd.point;
  a.currentPoint = cmd.point;
  return a;
}

bool RelayDeliveryOf(const uint8_t* p, int32_t length, GeoDelivery* out) {
  int32_t type = GeoPacketCmdType(p, length);
  GeoDelivery d;
  // The first and last packets of a stroke go promptly whatever their sequence. Those between
  // alternate by parity: sequence 8 goes promptly, 9 loosely.
  auto edgeOrEven = [](int status, uint16_t sequence) {
    return status == GEO_CMD_STATUS_START || status == GEO_CMD_STATUS_END || sequence % 2 == 0;
  };
  switch (type) {
    case GEO_CMD_DRAW_CURVE:
      if (length < GEO_CmdDrawCurv::kSize) return false;
      // The status is the low two bits of byte 2 and the sequence is bytes 14 and 15; in a line
      // record both lie one byte further on.
      d = edgeOrEven(p[2] & 3, U16At(p + 14)) ? kPromptly : kLoosely;
      break;
    case GEO_CMD_DRAW_LINE:
      if (length < GEO_CmdDrawLine::kSize) return false;
      d = edgeOrEven(p[3] & 3, U16At(p + 15)) ? kPromptly : kLoosely;
      break;
    case GEO_CMD_LASER_PEN:
      if (length < GEO_CmdLaserPen::kSize) return false;
      d = edgeOrEven(p[1], U16At(p + 6)) ? kPromptly : kLoosely;
      break;
    case GEO_CMD_DRAW_RECT: {
      if (length < GEO_CmdDrawRect::kSize) return false;
      // For a rect only the end status overrides parity: a start packet with an odd sequence goes
      // loosely.
      bool promptly = U16At(p + 7) % 2 == 0 || (p[3] & 3) == GEO_CMD_STATUS_END;
      d = promptly ? kPromptly : kLoosely;
      break;
    }
    // The hints of this group and the next follow from the type alone, so no length is checked.
    case GEO_CMD_DRAW_FLAG:
    case GEO_CMD_SYNC_GEO: d = kPromptly; break;
    case GEO_CMD_DRAW_TEXT:
    case GEO_CMD_SELECT:
    case GEO_CMD_RELEASE:
    case GEO_CMD_DELETE:
    case GEO_CMD_FIND_BACK:
    case GEO_CMD_BACKGROUND: d = kReliably; break;
    case GEO_CMD_MOVE: {
      if (length < GEO_CmdMoveGeo::kHeadSize) return false;
      uint16_t sequence = U16At(p + 2);
      int status = U16At(p + 4) & 3;
      d.flag = 1;
      // In mid-move, sequence 7 waits 50 and sequence 8 waits 300; the end of a move waits 800
      // with either parity.
      if (sequence % 2 == 1 && status != GEO_CMD_STATUS_END)
        d.wait = 50;
      else
        d.wait = status == GEO_CMD_STATUS_END ? 800 : 300;
      break;
    }
    default: return false;
  }
  // A caller that only asks whether the packet is relayed may pass a null out.
  if (out) *out = d;
  return true;
}

namespace {

template <class List>
bool ItemsInRange(const uint8_t* packet, int32_t length) {
  List cmd;
  if (cmd.UnSerlize(packet, length) <= 0) return true;
  for (const auto& item : cmd.items)
    if (!inkgeo::limits::SourceIdInRange(item.sourceId) || !inkgeo::limits::OwnerIdInRange(item.ownerId))
      return false;
  return true;
}

}  // namespace

bool ListItemsInRange(int32_t type, const uint8_t* packet, int32_t length) {
  switch (type) {
    case GEO_CMD_SELECT:
    case GEO_CMD_RELEASE:
    case GEO_CMD_DELETE:
    // These four commands are read with the same list type; move items also carry points and need
    // their own.
    case GEO_CMD_FIND_BACK: return ItemsInRange<GEO_CmdSelectGeo>(packet, length);
    case GEO_CMD_MOVE: return ItemsInRange<GEO_CmdMoveGeo>(packet, length);
    default: return true;
  }
}
