// Fuzz target: every reader of command packets, of the synchronisation
// framings, of the geo header and of the shapes' whole-data records, and
// the engine's dispatch of every packet into its board. The
// input is a packet as a recording or a peer would hand it over; each
// record must refuse or read it without reading past its end, and a record
// that read it must write it again within the length it reported.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/engine/geo_frames.h"
#include "inkgeo/engine/geo_limits.h"
#include "inkgeo/engine/geo_receive.h"
#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/testing/fake_avcore.h"
#include "inkgeo/shapes/draw_base.h"
#include "inkgeo/shapes/draw_curve.h"
#include "inkgeo/shapes/draw_flag.h"
#include "inkgeo/shapes/draw_laser.h"
#include "inkgeo/shapes/draw_line.h"
#include "inkgeo/shapes/draw_rect.h"
#include "inkgeo/shapes/draw_text.h"

namespace {

std::unique_ptr<GEO_CmdBase> RecordFor(int32_t type, const uint8_t* data, size_t size) {
  switch (type) {
    case GEO_CMD_DRAW_CURVE: return std::make_unique<GEO_CmdDrawCurv>();
    case GEO_CMD_DRAW_LINE: return std::make_unique<GEO_CmdDrawLine>();
    case GEO_CMD_DRAW_RECT: return std::make_unique<GEO_CmdDrawRect>();
    case GEO_CMD_DRAW_FLAG: return std::make_unique<GEO_CmdDrawFlag>();
    case GEO_CMD_DRAW_TEXT: return std::make_unique<GEO_CmdDrawText>();
    case GEO_CMD_SELECT:
    case GEO_CMD_RELEASE:
    case GEO_CMD_DELETE:
    case GEO_CMD_FIND_BACK: return std::make_unique<GEO_CmdSelectGeo>();
    case GEO_CMD_MOVE: return std::make_unique<GEO_CmdMoveGeo>();
    case GEO_CMD_CONTEXT:
      if (size > 1 && data[1] == GEO_CmdResponseContext::kKind) return std::make_unique<GEO_CmdResponseContext>();
      return std::make_unique<GEO_CmdRequestContext>();
    case GEO_CMD_LASER_PEN: return std::make_unique<GEO_CmdLaserPen>();
    case GEO_CMD_BACKGROUND: return std::make_unique<GEO_CmdDrawBackGround>();
    default: return nullptr;
  }
}

// The input as a shape's record, read by a new shape and then once more by
// the shape it made; what it consumed lies within the input, and the shape
// writes its record within the length it asks for. A record written that
// way, read by another new shape, is written again byte for byte (not for
// the laser, whose record carries its own sequence, which a reader never
// takes).
template <typename Shape, bool kRoundTrip = true>
void ReadAsRecord(const std::vector<uint8_t>& packet, int32_t length) {
  GlobalSourceManage palette;
  Shape shape;
  shape.SetCallbackFun(nullptr, &palette, 0, 0, 1);
  GEO_Rect area;
  GeoLostSet lost;
  uint8_t localDelete = 0;
  for (int pass = 0; pass < 2; ++pass) {
    int32_t used = shape.UnSerlizeDataInfo(1401, packet.data(), length, nullptr, 0, &area, &lost, 1, &localDelete);
    if (used > length) __builtin_trap();
  }
  std::vector<uint8_t> record(static_cast<size_t>(shape.GetSerlizeDataLen()));
  int32_t written = shape.SerlizeDataInfo(record.data(), static_cast<int32_t>(record.size()), 1);
  if (written > static_cast<int32_t>(record.size())) __builtin_trap();
  if (!kRoundTrip || written <= MediaDrawBase::kGeoHeaderSize) return;
  Shape copy;
  copy.SetCallbackFun(nullptr, &palette, 0, 0, 1);
  if (copy.UnSerlizeDataInfo(1401, record.data(), written, nullptr, 0, &area, &lost, 1, &localDelete) != written)
    __builtin_trap();
  std::vector<uint8_t> again(static_cast<size_t>(copy.GetSerlizeDataLen()));
  if (copy.SerlizeDataInfo(again.data(), static_cast<int32_t>(again.size()), 1) != written ||
      !std::equal(record.begin(), record.begin() + written, again.begin()))
    __builtin_trap();
}

// The engine takes the packet as its draw thread hands it over
// (OnPushCmdData): the dispatch of every command type, shapes, lists,
// whole data, sync, context and background pictures, into one board it
// keeps across every input, so that whatever grows with input shows: the
// store stays within its bounds (shapes, and bytes with the room shapes in
// progress may still take), and so does the set of identities asked for
// in full. A player with manage id 1, so that records of owner 1 meet
// shapes of local authority.
void FeedEngine(const std::vector<uint8_t>& packet, int32_t length) {
  static MouseActionListen* engine = [] {
    inkgeo::testing::FakeAvCore& av = inkgeo::testing::FakeAvCore::Instance();
    av.Reset();
    av.AddStream(1401, 1);
    av.AddSource(1401, 1, {100, 50, 4000, 4000});
    auto* e = new MouseActionListen;
    AvCoreInitParam p{};
    p.reportFunCallBack = [](int, const char*) {};
    e->Init(&p, nullptr, 2, GeoEngineMode::kPlayer);
    GEO_StreamInfo info{0, 1, 1401};
    e->OnAddStreamInfo(&info, 1);
    e->OnSetGraphicManagerActor(1);
    e->SetGeoManagContext(1, -1, -1);
    return e;
  }();
  engine->OnPushCmdData(packet.data(), length);
  inkgeo::testing::FakeAvCore::Instance().ClearRecords();
  namespace lim = inkgeo::limits;
  // Each share may pass its bytes by the one shape that took it over, and
  // deleted marks are kept beside the live shapes (the oldest forgotten
  // once past their bound, at the next new shape).
  constexpr size_t kLargestCurve = 1024 + 4 * (4 * MediaDrawCurv::kMaxPoints + 19);
  constexpr size_t kOverRoom = lim::kOwnerShares * (lim::kMaxOpenShapesPerOwner + 1) * kLargestCurve;
  InkGeometryManager& m = engine->manager();
  if (m.shapeCount() > lim::kMaxShapes + lim::kMaxDeletedShapes + 1 ||
      m.storeBytes() > lim::kMaxShapeBytes + lim::kMaxDeletedBytes + kOverRoom ||
      m.lostSetSize() > lim::kMaxLostIdentities)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // A copy of exactly `size` bytes, so that a read past the end is caught.
  std::vector<uint8_t> packet(data, data + size);
  const int32_t length = static_cast<int32_t>(size);

  GEO_GeoIndent id;
  bool selected = false;
  int32_t state = 0;
  MediaDrawBase::S_UnSerlizeGeoHeaderInfo(packet.data(), length, &id, &selected, &state);

  ReadAsRecord<MediaDrawCurv>(packet, length);
  ReadAsRecord<MediaDrawLineClass>(packet, length);
  ReadAsRecord<MediaDrawRectClass>(packet, length);
  ReadAsRecord<MediaDrawText>(packet, length);
  ReadAsRecord<MediaDrawFlagClass>(packet, length);
  ReadAsRecord<MediaDrawLaserPen, false>(packet, length);

  FeedEngine(packet, length);
  int32_t type = GeoPacketCmdType(packet.data(), length);
  if (type < 0) return 0;
  GeoDelivery delivery;
  RelayDeliveryOf(packet.data(), length, &delivery);
  uint16_t sequence = 0;
  GeoWholeDataHead head;
  switch (type) {
    case GEO_CMD_WHOLE_DATA:
      if (ReadWholeDataHead(packet.data(), length, &head) > 0) {
        int32_t end = static_cast<int32_t>(head.totalLength);
        int32_t table = ReadSequenceTable(packet.data() + kWholeDataHeadSize, end - kWholeDataHeadSize, 1, &sequence);
        if (table > end - kWholeDataHeadSize) __builtin_trap();
      }
      return 0;
    case GEO_CMD_WHOLE_DATA2:
      if (ReadWholeData2Head(packet.data(), length, &head) > 0) {
        int32_t end = static_cast<int32_t>(head.totalLength);
        ReadSequenceTable(packet.data() + kWholeData2HeadSize, end - kWholeData2HeadSize, 1, &sequence);
      }
      return 0;
    case GEO_CMD_RETRANS_REQUEST: {
      GeoRetransRequest request;
      if (ReadRetransRequest(packet.data(), length, &request) > 0 &&
          3 + 3 * static_cast<int64_t>(request.items.size()) > length)
        __builtin_trap();
      return 0;
    }
    case GEO_CMD_SYNC_GEO:
      if (ReadSyncHead(packet.data(), length, &sequence) == kSyncHeadSize)
        MediaDrawBase::S_UnSerlizeGeoHeaderInfo(packet.data() + kSyncHeadSize, length - kSyncHeadSize, &id,
                                                &selected, &state);
      return 0;
    default: break;
  }
  std::unique_ptr<GEO_CmdBase> record = RecordFor(type, packet.data(), size);
  if (!record) return 0;
  int32_t read = record->UnSerlize(packet.data(), length);
  if (read > length) __builtin_trap();
  if (read > 0) {
    int32_t need = record->GetSerlizeLen();
    if (need != read) __builtin_trap();
    std::vector<uint8_t> out(static_cast<size_t>(need));
    int32_t written = record->Serlize(out.data(), need);
    if (written > need) __builtin_trap();
  }
  // Every record type also reads every packet without harm.
  for (int32_t other = 1; other <= 17; ++other)
    if (auto r = RecordFor(other, packet.data(), size)) r->UnSerlize(packet.data(), length);
  return 0;
}
