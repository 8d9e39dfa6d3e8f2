// Floods of hostile or broken packets against the engine, as peers and
// recordings could send them: each row a generated stream of commands on
// every road (drawing steps, list commands, sync records, whole data,
// retransmission requests), with owners handed out or not, sources, geo
// types, deletes and laser uses. After a row the board must be within its
// bounds, resident growth within the row's figure, an honest owner's next
// stroke must be taken whole, and (on the sharer) a late joiner must build
// the same board from whole data. Each row runs in its own process (one
// CTest entry per row, see inkgeo/CMakeLists.txt), so that its growth is
// its own. The figures (shapes, resident growth, time) are printed for the
// record; only the bounds are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/resident_size.h"
#include "corekit/tests/log_capture.h"
#include "corekit/tests/wait_until.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/engine/geo_frames.h"
#include "inkgeo/engine/geo_limits.h"
#include "inkgeo/engine/geo_receive.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/engine/tests/test_packets.h"
#include "inkgeo/shapes/draw_curve.h"
#include "inkgeo/shapes/draw_text.h"
#include "inkgeo/shapes/geo_log.h"
#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/board_digest.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
namespace lim = inkgeo::limits;

constexpr int32_t kBoard = 1401;
constexpr int32_t kSource = 1;
constexpr int32_t kSharerUser = 2;
// The owner whose stroke follows each flood, unless the row names another.
constexpr int32_t kHonestOwner = 2;

void IgnoreReport(int, const char*) {}

// ------------------------------------------------------------ packets

std::vector<uint8_t> CurvePacket(int32_t source, int32_t owner, uint16_t geoId, uint8_t status, GEO_Point from,
                                 GEO_Point to, uint16_t sequence = 1) {
  return inkgeo::testing::CurvePacket(static_cast<uint8_t>(source), static_cast<uint8_t>(owner), geoId, from, to,
                                      status, sequence);
}

// The bytes of a command record as its writer makes them.
template <class Cmd>
std::vector<uint8_t> Written(const Cmd& c) {
  std::vector<uint8_t> out(static_cast<size_t>(c.GetSerlizeLen()));
  EXPECT_EQ(c.Serlize(out.data(), static_cast<int32_t>(out.size())), c.GetSerlizeLen());
  return out;
}

std::vector<uint8_t> LaserPacket(int32_t source, int32_t owner, uint16_t geoId, uint8_t status = GEO_CMD_STATUS_START) {
  GEO_CmdLaserPen laser;
  laser.sourceId = static_cast<uint8_t>(source);
  laser.ownerId = static_cast<uint8_t>(owner);
  laser.geoId = geoId;
  laser.cmdStatus = status;
  laser.laserSize = 6;
  laser.point = {20, 30};
  return Written(laser);
}

// Commands 2 and 3 with any geo type byte (the writers do not check it).
template <class Cmd>
Cmd PenCommand(int32_t owner, uint16_t geoId, int32_t geoType, uint8_t status) {
  Cmd c;
  c.sourceId = kSource;
  c.geoType = static_cast<uint8_t>(geoType);
  c.ownerId = static_cast<uint8_t>(owner);
  c.penCode = 4;
  c.colorIndex = 22;
  c.cmdStatus = status;
  c.geoId = geoId;
  return c;
}

std::vector<uint8_t> LinePacket(int32_t owner, uint16_t geoId, int32_t geoType, uint8_t status) {
  auto c = PenCommand<GEO_CmdDrawLine>(owner, geoId, geoType, status);
  c.startPoint = {10, 10};
  c.endPoint = {60, 40};
  return Written(c);
}

std::vector<uint8_t> RectPacket(int32_t owner, uint16_t geoId, int32_t geoType, uint8_t status) {
  auto c = PenCommand<GEO_CmdDrawRect>(owner, geoId, geoType, status);
  c.rect = {10, 10, 60, 40};
  return Written(c);
}

// Command 4 with any geo type byte.
std::vector<uint8_t> FlagPacket(int32_t owner, uint16_t geoId, int32_t geoType) {
  GEO_CmdDrawFlag c;
  c.sourceId = kSource;
  c.geoType = static_cast<uint8_t>(geoType);
  c.ownerId = static_cast<uint8_t>(owner);
  c.rect = {10, 10, 42, 42};
  c.geoId = geoId;
  return Written(c);
}

// A list command (6-10) of `sender` naming `items`.
std::vector<uint8_t> ListPacket(uint8_t type, int32_t sender, const std::vector<GEO_CmdGeoItem>& items) {
  GEO_CmdSelectGeo c(type);
  c.ownerId = static_cast<uint8_t>(sender);
  for (const GEO_CmdGeoItem& i : items) c.AddItem(i);
  return Written(c);
}

GEO_CmdGeoItem Item(int32_t owner, uint16_t geoId, int32_t source = kSource) {
  GEO_CmdGeoItem item;
  item.sourceId = static_cast<uint8_t>(source);
  item.ownerId = static_cast<uint8_t>(owner);
  item.geoId = geoId;
  return item;
}

using inkgeo::testing::FlagRecord;
using inkgeo::testing::FullCurveRecord;
using inkgeo::testing::PutGeoHeader;
using inkgeo::testing::SyncPacket;

// Command 15 carrying a bare geo header, or a finished curve record of 0
// points.
std::vector<uint8_t> BareSyncPacket(int32_t state, uint16_t geoId, bool zeroPointCurve, int32_t source = kSource) {
  std::vector<uint8_t> record;
  PutGeoHeader(record, GEO_TYPE_CURVE, state, 3, geoId, source);
  if (zeroPointCurve) record.resize(static_cast<size_t>(MediaDrawCurv::kRecordHeadSize), 0);
  return SyncPacket(record, 1);
}

// Whole data (command 11) holding `records`.
std::vector<uint8_t> WholeDataPacket(uint16_t wholeId, const std::vector<uint8_t>& records) {
  std::vector<uint8_t> out(64);
  int32_t len = WriteWholeDataHead(out.data(), static_cast<int32_t>(out.size()), wholeId);
  len += WriteSequenceTable(out.data() + len, static_cast<int32_t>(out.size()) - len, {});
  out.resize(static_cast<size_t>(len));
  out.insert(out.end(), records.begin(), records.end());
  if (SetWholeDataLength(out.data(), static_cast<int32_t>(out.size()), static_cast<uint32_t>(out.size())) != 0)
    ADD_FAILURE() << "whole data length";
  return out;
}

std::vector<uint8_t> BareWholeDataPacket(uint16_t wholeId, uint16_t geoId) {
  std::vector<uint8_t> header;
  PutGeoHeader(header, GEO_TYPE_CURVE, GEO_HEADER_DRAWING, 3, geoId);
  return WholeDataPacket(wholeId, header);
}

// Command 12 asking for `count` identities.
std::vector<uint8_t> RetransPacket(uint16_t firstGeoId, int32_t count = 20000) {
  GeoRetransRequest request;
  for (int32_t i = 0; i < count; ++i) request.items.push_back(Item(i % 8, static_cast<uint16_t>(firstGeoId + i)));
  request.ownerId = 3;
  std::vector<uint8_t> out(static_cast<size_t>(RetransRequestLength(request)));
  EXPECT_GT(WriteRetransRequest(out.data(), static_cast<int32_t>(out.size()), request), 0);
  return out;
}

// ------------------------------------------------------------ the engine

// The whole data the sharer sent last, and every packet it relayed.
std::mutex g_sentMutex;
std::vector<uint8_t> g_lastWholeData;
std::vector<std::vector<uint8_t>> g_relayed;
bool g_keepRelayed = false;

void KeepSent(int32_t, const char* data, int32_t len, int32_t, int32_t) {
  if (len <= 0) return;
  std::lock_guard<std::mutex> lock(g_sentMutex);
  if (data[0] == GEO_CMD_WHOLE_DATA) {
    g_lastWholeData.assign(data, data + len);
  } else if (data[0] != GEO_CMD_WHOLE_DATA2 && g_keepRelayed) {
    g_relayed.emplace_back(data, data + len);
  }
}

// The board stream with one source, and `engine` started on it: a player
// (local user 1), or the sharer (local user 2) sending through KeepSent.
void StartEngine(MouseActionListen& engine, GeoEngineMode mode) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(kBoard, 2);
  av.AddSource(kBoard, kSource, {100, 50, 4000, 4000});
  AvCoreInitParam p{};
  p.reportFunCallBack = &IgnoreReport;
  const bool live = mode == GeoEngineMode::kLive;
  ASSERT_EQ(engine.Init(&p, live ? &KeepSent : nullptr, live ? kSharerUser : 1, mode), 0);
  GEO_StreamInfo info{0, kSharerUser, kBoard};
  ASSERT_EQ(engine.OnAddStreamInfo(&info, 1), 0);
  engine.OnSetGraphicManagerActor(1);
  ASSERT_EQ(engine.localIsSharer(), live);
}

void Push(MouseActionListen& engine, const std::vector<uint8_t>& packet) {
  engine.OnPushCmdData(packet.data(), static_cast<int32_t>(packet.size()));
}

size_t OpenShapes(InkGeometryManager& m) {
  size_t open = 0;
  for (const auto& s : m.shapes())
    if (s->GetGeoStatus() < GEO_STATUS_FINISH) ++open;
  return open;
}

// A stroke of `points` points by `owner`, received step by step.
void HonestStroke(MouseActionListen& engine, int32_t owner, uint16_t geoId, int32_t points) {
  for (int32_t i = 1; i < points; ++i) {
    const uint8_t status = i == 1 ? GEO_CMD_STATUS_START : i + 1 == points ? GEO_CMD_STATUS_END : GEO_CMD_STATUS_CONTINUE;
    Push(engine, CurvePacket(kSource, owner, geoId, status, {i * 7, 100}, {i * 7 + 7, 100},
                             static_cast<uint16_t>(60000 + i)));
  }
}

std::string WithExtent(const std::string& digest);

// The sharer's board as a late joiner builds it from whole data: a fresh
// participant takes the sharer's broadcasts, asks for the shapes it holds
// only as summaries, until it asks for nothing more.
std::string LateJoinerBoard(InkGeometryManager& sharer) {
  inkgeo::testing::RecordingExit exit;
  InkGeometryManager joiner;
  AvCoreInitParam p{};
  p.reportFunCallBack = &IgnoreReport;
  EXPECT_EQ(joiner.Init(&p, &exit, 5), 0);
  joiner.OnSetShareUserInfo(kSharerUser, kBoard);
  joiner.SetGeoManagContext(6, -1, -1);
  for (int32_t round = 0; round < 64; ++round) {
    int32_t wait = 0;
    sharer.SetChanged(true);
    sharer.OnBroadcastWholeData(&wait);
    std::vector<uint8_t> whole;
    {
      std::lock_guard<std::mutex> lock(g_sentMutex);
      whole.swap(g_lastWholeData);
    }
    if (whole.empty()) {
      ADD_FAILURE() << "the sharer sent no whole data";
      break;
    }
    exit.sent.clear();
    joiner.OnPushGeoData(whole.data() + 1, static_cast<int32_t>(whole.size()) - 1, kBoard);
    bool asked = false;
    for (const auto& s : exit.sent) {
      if (s.bytes.empty() || s.bytes[0] != GEO_CMD_RETRANS_REQUEST) continue;
      asked = true;
      sharer.OnAnalysisRetransCmdRequest(s.bytes.data() + 1, static_cast<int32_t>(s.bytes.size()) - 1);
    }
    if (!asked) break;
  }
  return WithExtent(inkgeo::testing::BoardDigest(joiner));
}

// The shapes of a board digest whose bounds have an extent. The sharer may
// hold shapes of no extent that steps made (a line whose two ends
// coincide); their records carry nothing a joiner could draw, so it does
// not keep them.
std::string WithExtent(const std::string& digest) {
  std::string out;
  size_t from = 0;
  while (from < digest.size()) {
    size_t end = digest.find(';', from);
    if (end == std::string::npos) end = digest.size();
    const std::string entry = digest.substr(from, end - from);
    from = end + 1;
    GEO_Rect r = kUnsetRect;
    const size_t at = entry.find(" r");
    if (at == std::string::npos ||
        std::sscanf(entry.c_str() + at + 2, "%d,%d,%d,%d", &r.left, &r.top, &r.right, &r.bottom) != 4 ||
        !r.IsValid())
      continue;
    out += entry + ";";
  }
  return out;
}

// ------------------------------------------------------------ rows

using PacketMaker = std::function<std::vector<uint8_t>(int32_t i, std::mt19937& rng)>;

struct FloodRow {
  const char* name;
  GeoEngineMode mode;  // kLive: the engine shares the board
  int32_t packets;
  PacketMaker packet;
  size_t maxShapes;       // what the board may hold afterwards, deleted marks included
  size_t maxOpenShapes;   // of them in progress
  size_t maxLost;         // identities the sharer holds to send in full
  size_t maxResidentMiB;  // growth, normal build only
  int32_t honestOwner = kHonestOwner;
};

constexpr int32_t kMillion = 1000000;
constexpr size_t kBoardWithMarks = lim::kMaxShapes + lim::kMaxDeletedShapes;
constexpr size_t kAllOpen = (lim::kOwnerSlots + 1) * lim::kMaxOpenShapesPerOwner;
// Resident growth a full board may cost: its live shapes and deleted marks.
constexpr size_t kStoreMiB = (lim::kMaxShapeBytes + lim::kMaxDeletedBytes) >> 20;

int32_t Uniform(std::mt19937& rng, int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); }

// Any packet of any road, with any owner (handed out or not), source, geo
// type and status, over few enough identities that steps, deletes and
// finds meet stored shapes.
std::vector<uint8_t> AnyPacket(int32_t i, std::mt19937& rng) {
  const int32_t owner = Uniform(rng, 0, 15);
  const int32_t source = Uniform(rng, 0, 11);
  const uint16_t geoId = static_cast<uint16_t>(Uniform(rng, 0, 3000));
  const uint8_t status = static_cast<uint8_t>(Uniform(rng, 1, 3));
  const int32_t type = Uniform(rng, 0, 31);
  const GEO_Point from{Uniform(rng, 0, 2000), Uniform(rng, 0, 2000)};
  switch (Uniform(rng, 0, 15)) {
    case 0: case 1: case 2: case 3:
      return CurvePacket(source, owner, geoId, status, from, {from.x + 3, from.y + 4}, static_cast<uint16_t>(i));
    case 4: return LaserPacket(source % 10, owner, geoId, status);
    case 5: return LinePacket(owner, geoId, type, status);
    case 6: return RectPacket(owner, geoId, type, status);
    case 7: return FlagPacket(owner, geoId, type);
    case 8: case 9: return ListPacket(GEO_CMD_DELETE, Uniform(rng, 0, 15), {Item(owner, geoId, source % 10)});
    case 10: {
      static const uint8_t kinds[] = {GEO_CMD_SELECT, GEO_CMD_RELEASE, GEO_CMD_FIND_BACK};
      return ListPacket(kinds[Uniform(rng, 0, 2)], Uniform(rng, 0, 15), {Item(owner, geoId), Item(owner, geoId + 1)});
    }
    case 11: return SyncPacket(FlagRecord(owner, geoId, kUnsetRect), static_cast<uint16_t>(i));
    case 12: return BareSyncPacket(Uniform(rng, 0, 3), geoId, Uniform(rng, 0, 1) == 1, source);
    case 13: return SyncPacket(FullCurveRecord(owner, geoId, Uniform(rng, 2, 64)), static_cast<uint16_t>(i));
    case 14: return BareWholeDataPacket(static_cast<uint16_t>(i), geoId);
    default: return RetransPacket(geoId, Uniform(rng, 1, 40));
  }
}

const std::vector<FloodRow>& Rows() {
  static const std::vector<FloodRow> rows = {
      // Every road at once, on the sharer and in a player. Fewer than a
      // million packets: a board this full repaints a whole layer for every
      // delete and every finished stroke, so a million take many minutes on
      // a loaded machine (the sharer also relays and answers).
      {"AnyRoadOnTheSharer", GeoEngineMode::kLive, 100000, AnyPacket, kBoardWithMarks, kAllOpen,
       lim::kMaxLostIdentities, kStoreMiB},
      {"AnyRoadInAPlayer", GeoEngineMode::kPlayer, 200000, AnyPacket, kBoardWithMarks, kAllOpen, 0, kStoreMiB},
      // One presenter drawing and deleting strokes, and using the laser
      // pointer, all meeting long: what it deleted or ended frees its share.
      // 60,000 strokes and 60,000 laser uses, far past a share: every
      // delete and finished stroke repaints a layer over the deleted marks
      // kept, so a million packets take minutes on a loaded machine.
      {"OneOwnerDrawsDeletesAndPoints", GeoEngineMode::kLive, 300000,
       [](int32_t i, std::mt19937&) {
         const uint16_t geoId = static_cast<uint16_t>(i / 5);
         switch (i % 5) {
           case 0: return CurvePacket(kSource, 3, geoId, GEO_CMD_STATUS_START, {0, 0}, {5, 5}, static_cast<uint16_t>(i));
           case 1: return CurvePacket(kSource, 3, geoId, GEO_CMD_STATUS_END, {5, 5}, {9, 9}, static_cast<uint16_t>(i));
           case 2: return ListPacket(GEO_CMD_DELETE, 3, {Item(3, geoId)});
           case 3: return LaserPacket(kSource, 3, static_cast<uint16_t>(geoId + 0x8000), GEO_CMD_STATUS_START);
           default: return LaserPacket(kSource, 3, static_cast<uint16_t>(geoId + 0x8000), GEO_CMD_STATUS_END);
         }
       },
       kBoardWithMarks, kAllOpen, lim::kMaxLostIdentities, 64, 3},
      // Strokes under owner ids no sharer hands out, then deleted: they
      // share one small bound and never take a speaker's room.
      {"OwnerIdsNoSharerHandsOut", GeoEngineMode::kLive, kMillion,
       [](int32_t i, std::mt19937& rng) {
         const int32_t owner = Uniform(rng, 8, 15);
         const uint16_t geoId = static_cast<uint16_t>(i / 2);
         if (i >= kMillion * 9 / 10) return ListPacket(GEO_CMD_DELETE, owner, {Item(Uniform(rng, 8, 15), geoId)});
         return CurvePacket(kSource, owner, geoId, i % 2 == 0 ? GEO_CMD_STATUS_START : GEO_CMD_STATUS_END, {0, 0},
                            {5 + i % 7, 5}, static_cast<uint16_t>(i));
       },
       kBoardWithMarks, kAllOpen, lim::kMaxLostIdentities, 64},
      // 400 small curves filled in later by full records of the most points
      // a curve holds: the growth counts against the owner's share.
      {"StoredCurvesGrowByFullRecords", GeoEngineMode::kLive, 1200,
       [](int32_t i, std::mt19937&) {
         const uint16_t geoId = static_cast<uint16_t>(i % 400);
         if (i < 400) return CurvePacket(kSource, 4, geoId, GEO_CMD_STATUS_START, {0, 0}, {5, 5}, static_cast<uint16_t>(i));
         if (i < 800) return CurvePacket(kSource, 4, geoId, GEO_CMD_STATUS_END, {5, 5}, {9, 9}, static_cast<uint16_t>(i));
         return SyncPacket(FullCurveRecord(4, geoId, MediaDrawCurv::kMaxPoints), static_cast<uint16_t>(i));
       },
       kBoardWithMarks, kAllOpen, lim::kMaxLostIdentities, 96},
      // Flag records of an unset rectangle for new identities, in sync
      // packets and whole data: no identity, no shape.
      {"FlagRecordsWithoutRectangle", GeoEngineMode::kPlayer, kMillion,
       [](int32_t i, std::mt19937& rng) {
         const int32_t owner = Uniform(rng, 0, 15);
         const uint16_t geoId = static_cast<uint16_t>(i);
         if (i % 2 == 0) return SyncPacket(FlagRecord(owner, geoId, kUnsetRect), static_cast<uint16_t>(i));
         std::vector<uint8_t> records;
         for (int32_t k = 0; k < 8; ++k)
           for (uint8_t b : FlagRecord(owner, static_cast<uint16_t>(geoId * 8 + k), kUnsetRect)) records.push_back(b);
         return WholeDataPacket(static_cast<uint16_t>(i), records);
       },
       0, 0, 0, 16},
      // Records a shape new to the board cannot keep.
      {"SyncHeadersDrawing", GeoEngineMode::kPlayer, kMillion,
       [](int32_t i, std::mt19937&) { return BareSyncPacket(GEO_HEADER_DRAWING, static_cast<uint16_t>(i), false); }, 0,
       0, 0, 16},
      {"SyncHeadersDeleted", GeoEngineMode::kPlayer, kMillion,
       [](int32_t i, std::mt19937&) { return BareSyncPacket(GEO_HEADER_DELETED, static_cast<uint16_t>(i), false); }, 0,
       0, 0, 16},
      {"SyncCurvesOfNoPoints", GeoEngineMode::kPlayer, kMillion,
       [](int32_t i, std::mt19937&) { return BareSyncPacket(GEO_HEADER_FINISHED, static_cast<uint16_t>(i), true); }, 0,
       0, 0, 16},
      {"WholeDataOfOneBareHeader", GeoEngineMode::kPlayer, kMillion,
       [](int32_t i, std::mt19937&) {
         return BareWholeDataPacket(static_cast<uint16_t>(i), static_cast<uint16_t>(i));
       },
       0, 0, 0, 16},
      // Steps of new identities: within the owners' shares and the strokes
      // in progress each owner may have.
      {"CurveStepsOfSevenOwners", GeoEngineMode::kPlayer, kMillion,
       [](int32_t i, std::mt19937&) {
         static const int32_t owners[] = {0, 1, 3, 4, 5, 6, 7};  // all but the honest one
         return CurvePacket(kSource, owners[i % 7], static_cast<uint16_t>(i / 7), GEO_CMD_STATUS_CONTINUE,
                            {i % 500, 0}, {i % 500 + 5, 5});
       },
       7 * lim::kMaxShapesPerOwner, 7 * lim::kMaxOpenShapesPerOwner, 0, 96},
      {"CurveStepsOfOneOwner", GeoEngineMode::kPlayer, kMillion,
       [](int32_t i, std::mt19937&) {
         return CurvePacket(kSource, 3, static_cast<uint16_t>(i), GEO_CMD_STATUS_START, {0, 0}, {5, 5});
       },
       lim::kMaxShapesPerOwner, lim::kMaxOpenShapesPerOwner, 0, 64},
      {"TwoHundredStrokesLeftOpen", GeoEngineMode::kPlayer, 40000,
       [](int32_t i, std::mt19937&) {
         const int32_t step = i / 200;
         return CurvePacket(kSource, 3, static_cast<uint16_t>(i % 200), GEO_CMD_STATUS_CONTINUE, {step, 0},
                            {step + 1, 1});
       },
       200, lim::kMaxOpenShapesPerOwner, 0, 16},
      {"SourcesOutOfRange", GeoEngineMode::kPlayer, kMillion,
       [](int32_t i, std::mt19937&) {
         static const uint8_t sources[] = {12, 24, 40, 56};
         if (i % 5 == 4) return LaserPacket(12, 3, static_cast<uint16_t>(i));
         return CurvePacket(sources[i % 4], 3, static_cast<uint16_t>(i), GEO_CMD_STATUS_START, {0, 0}, {5, 5});
       },
       0, 0, 0, 16},
      {"RetransmissionRequestsToAPlayer", GeoEngineMode::kPlayer, 100,
       [](int32_t i, std::mt19937&) { return RetransPacket(static_cast<uint16_t>(i * 7)); }, 0, 0, 0, 16},
      {"RetransmissionRequestsToTheSharer", GeoEngineMode::kLive, 100,
       [](int32_t i, std::mt19937&) { return RetransPacket(static_cast<uint16_t>(i * 7)); }, 0, 0,
       lim::kMaxLostIdentities, 16},
  };
  return rows;
}

class HostileFlood : public ::testing::TestWithParam<FloodRow> {};

TEST_P(HostileFlood, LeavesTheBoardWithinItsBoundsAndOpenToHonestOwners) {
  const FloodRow& row = GetParam();
  MouseActionListen engine;
  ASSERT_NO_FATAL_FAILURE(StartEngine(engine, row.mode));
  FakeAvCore& av = FakeAvCore::Instance();
  InkGeometryManager& m = engine.manager();
  const bool live = row.mode == GeoEngineMode::kLive;
  ASSERT_NE(m.manageId(), row.honestOwner) << "the honest owner's packets would be dropped as our own";

  // INKGEO_FLOOD_PACKETS caps a row's packets for a quick look by hand.
  int32_t packets = row.packets;
  if (const char* cap = std::getenv("INKGEO_FLOOD_PACKETS")) packets = std::min(packets, std::atoi(cap));
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(row.name)));
  const size_t before = resident_test::ResidentBytes();
  const auto start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < packets; ++i) {
    Push(engine, row.packet(i, rng));
    if (i % 1000 == 999) {
      av.ClearRecords();
      std::lock_guard<std::mutex> lock(g_sentMutex);
      g_lastWholeData.clear();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t after = resident_test::ResidentBytes();
  const double grownMiB = after > before ? static_cast<double>(after - before) / (1 << 20) : 0.0;
  const size_t shapes = m.shapeCount();
  const size_t storeBytes = m.storeBytes();
  std::printf("flood %-36s packets %7d shapes %6zu (%.1f MiB) open %4zu lost %5zu resident +%.1f MiB in %.2f s\n",
              row.name, packets, shapes, static_cast<double>(storeBytes) / (1 << 20), OpenShapes(m),
              m.lostSetSize(), grownMiB, seconds);

  EXPECT_LE(shapes, row.maxShapes);
  for (int32_t owner = 0; owner <= lim::kMaxOwnerId; ++owner) {
    const bool handedOut = owner < lim::kHandedOutOwnerIds;
    EXPECT_LE(m.liveShapesOf(owner), handedOut ? lim::kMaxShapesPerOwner : lim::kMaxShapesUnassigned) << owner;
  }
  // Each share may pass its bytes by the one shape that took it over.
  constexpr size_t kLargestCurve = 1024 + 4 * (4 * MediaDrawCurv::kMaxPoints + 19);
  EXPECT_LE(storeBytes, lim::kMaxShapeBytes + lim::kMaxDeletedBytes + lim::kOwnerShares * kLargestCurve);
  EXPECT_LE(OpenShapes(m), row.maxOpenShapes);
  EXPECT_LE(m.lostSetSize(), row.maxLost);
  if (resident_test::kResidentSizeIsMeaningful) {
    EXPECT_LE(grownMiB, static_cast<double>(row.maxResidentMiB));
  }

  // An honest owner's next stroke is taken whole.
  constexpr int32_t kHonestPoints = 12;
  constexpr uint16_t kHonestGeoId = 0x7ff0;
  Push(engine, ListPacket(GEO_CMD_DELETE, row.honestOwner, {Item(row.honestOwner, kHonestGeoId)}));
  const size_t honestBefore = m.liveShapesOf(row.honestOwner);
  HonestStroke(engine, row.honestOwner, kHonestGeoId + 1, kHonestPoints);
  GEO_GeoIndent honest;
  honest.Set(GEO_TYPE_CURVE, kBoard, kSource, static_cast<int16_t>(row.honestOwner), kHonestGeoId + 1);
  auto stroke = std::dynamic_pointer_cast<MediaDrawCurv>(m.findShape(honest));
  ASSERT_TRUE(stroke) << "an honest owner's stroke was refused (it held " << honestBefore << " live shapes)";
  EXPECT_EQ(stroke->GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(stroke->pointCount(), kHonestPoints);

  // A late joiner builds the sharer's board from whole data.
  if (live) {
    m.finishIdleRemote(GetTickMs() + 2 * lim::kRemoteIdleFinishMs);
    const std::string joined = LateJoinerBoard(m);
    const std::string board = WithExtent(inkgeo::testing::BoardDigest(m));
    EXPECT_EQ(joined.size(), board.size());
    EXPECT_TRUE(joined == board) << "the late joiner's board differs from the sharer's";
  }
  engine.UnInit();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileFlood, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<FloodRow>& info) { return std::string(info.param.name); });

// Every row has its own CTest entry: the list CMake registers is the table.
TEST(HostileFloods, EveryRowRunsInItsOwnProcess) {
  std::string names;
  for (const FloodRow& r : Rows()) names += std::string(names.empty() ? "" : ",") + r.name;
  EXPECT_EQ(names, INKGEO_FLOOD_ROWS);
}

// ------------------------------------------------------------ identities

// An identity out of range is refused where the command is read: the
// sharer neither stores nor relays it, so nobody holds it cut to its
// nibble under another identity.
TEST(HostileFloods, IdentitiesOutOfRangeAreNeitherStoredNorRelayed) {
  MouseActionListen engine;
  ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kLive));
  FakeAvCore& av = FakeAvCore::Instance();
  g_keepRelayed = true;

  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool kept;
  } cases[] = {
      {"curve on source 9", CurvePacket(9, 4, 1, GEO_CMD_STATUS_START, {0, 0}, {5, 5}), true},
      {"curve on source 12", CurvePacket(12, 4, 2, GEO_CMD_STATUS_START, {0, 0}, {5, 5}), false},
      {"curve on source 56 (8 in its nibble)", CurvePacket(56, 4, 3, GEO_CMD_STATUS_START, {0, 0}, {5, 5}), false},
      {"laser on source 12", LaserPacket(12, 4, 4), false},
      {"delete of an item on source 12", ListPacket(GEO_CMD_DELETE, 4, {Item(4, 1, 12)}), false},
      {"sync record on source 12", BareSyncPacket(GEO_HEADER_DRAWING, 5, false, 12), false},
  };
  av.AddSource(kBoard, 9, {100, 50, 4000, 4000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(g_sentMutex);
      g_relayed.clear();
    }
    const size_t shapes = engine.manager().shapeCount();
    Push(engine, c.packet);
    EXPECT_EQ(engine.manager().shapeCount(), shapes + (c.kept ? 1 : 0));
    std::lock_guard<std::mutex> lock(g_sentMutex);
    EXPECT_EQ(g_relayed.size(), c.kept ? 1u : 0u);
  }
  g_keepRelayed = false;
  engine.UnInit();
}

// Commands 2-4 make only their own kinds of shape: a line command naming
// a rectangle's geo type (or any other command's) is refused and not
// relayed, whatever geo type byte it carries.
TEST(HostileFloods, EachDrawingCommandMakesOnlyItsOwnKinds) {
  MouseActionListen engine;
  ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kLive));
  g_keepRelayed = true;
  const std::vector<int32_t> lineTypes{1, 3}, rectTypes{4, 5, 18, 19, 20, 21},
      flagTypes{8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  struct Command {
    uint8_t type;
    const std::vector<int32_t>* carries;
  } commands[] = {{GEO_CMD_DRAW_LINE, &lineTypes}, {GEO_CMD_DRAW_RECT, &rectTypes}, {GEO_CMD_DRAW_FLAG, &flagTypes}};
  uint16_t geoId = 0;
  for (const Command& c : commands) {
    for (int32_t type = 0; type < 32; ++type) {
      SCOPED_TRACE(::testing::Message() << "command " << int{c.type} << " geo type " << type);
      ++geoId;
      const bool fits = std::find(c.carries->begin(), c.carries->end(), type) != c.carries->end();
      {
        std::lock_guard<std::mutex> lock(g_sentMutex);
        g_relayed.clear();
      }
      const size_t shapes = engine.manager().shapeCount();
      if (c.type == GEO_CMD_DRAW_LINE) Push(engine, LinePacket(4, geoId, type, GEO_CMD_STATUS_START));
      if (c.type == GEO_CMD_DRAW_RECT) Push(engine, RectPacket(4, geoId, type, GEO_CMD_STATUS_START));
      if (c.type == GEO_CMD_DRAW_FLAG) Push(engine, FlagPacket(4, geoId, type));
      EXPECT_EQ(engine.manager().shapeCount(), shapes + (fits ? 1 : 0));
      GEO_GeoIndent id;
      id.Set(0, kBoard, kSource, 4, geoId);
      if (auto s = engine.manager().findShape(id)) {
        EXPECT_EQ(s->GetGeoType(), type);
      }
      std::lock_guard<std::mutex> lock(g_sentMutex);
      EXPECT_EQ(g_relayed.size(), fits ? 1u : 0u);
    }
  }
  g_keepRelayed = false;
  engine.UnInit();
}

// A step of commands 2-4 that names a stored shape of another kind (the
// store's key leaves the geo type out) is refused: the shape keeps its
// kind, status and geometry. Every stored kind against every geo type the
// three commands carry.
TEST(HostileFloods, ADrawingStepNeverChangesAStoredShapeOfAnotherKind) {
  MouseActionListen engine;
  ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kLive));
  const std::vector<int32_t> lineTypes{1, 3}, rectTypes{4, 5, 18, 19, 20, 21},
      flagTypes{8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  auto text = [](int32_t owner, uint16_t geoId) {
    GEO_CmdDrawText c;
    c.sourceId = kSource;
    c.ownerId = static_cast<uint8_t>(owner);
    c.geoId = geoId;
    c.textSize = 12;
    c.colorIndex = 22;
    c.rect = {10, 10, 80, 30};
    EXPECT_EQ(c.SetText("ab", 2), 0);
    return Written(c);
  };
  // How each kind is stored: its own command, started (or placed).
  auto store = [&](int32_t type, int32_t owner, uint16_t geoId) {
    if (type == GEO_TYPE_CURVE) return CurvePacket(kSource, owner, geoId, GEO_CMD_STATUS_START, {10, 10}, {20, 15});
    if (type == GEO_TYPE_LASER) return LaserPacket(kSource, owner, geoId);
    if (type == GEO_TYPE_TEXT) return text(owner, geoId);
    if (std::count(lineTypes.begin(), lineTypes.end(), type)) return LinePacket(owner, geoId, type, GEO_CMD_STATUS_START);
    if (std::count(rectTypes.begin(), rectTypes.end(), type)) return RectPacket(owner, geoId, type, GEO_CMD_STATUS_START);
    return FlagPacket(owner, geoId, type);
  };
  std::vector<int32_t> stored{GEO_TYPE_CURVE, GEO_TYPE_TEXT, GEO_TYPE_LASER};
  for (const auto* kinds : {&lineTypes, &rectTypes, &flagTypes}) stored.insert(stored.end(), kinds->begin(), kinds->end());
  struct Step {
    uint8_t command;
    int32_t type;
  };
  std::vector<Step> steps;
  for (int32_t t : lineTypes) steps.push_back({GEO_CMD_DRAW_LINE, t});
  for (int32_t t : rectTypes) steps.push_back({GEO_CMD_DRAW_RECT, t});
  for (int32_t t : flagTypes) steps.push_back({GEO_CMD_DRAW_FLAG, t});
  uint16_t geoId = 0;
  int32_t pairs = 0;
  for (int32_t kind : stored) {
    for (const Step& st : steps) {
      if (st.type == kind) continue;
      SCOPED_TRACE(::testing::Message() << "stored geo type " << kind << ", command " << int{st.command}
                                        << " with geo type " << st.type);
      ++pairs;
      // One owner per pair's shape (up to 15): the four-open bound never
      // finishes a shape under test.
      const int32_t owner = 4 + pairs % 10;
      ++geoId;
      Push(engine, store(kind, owner, geoId));
      GEO_GeoIndent id;
      id.Set(0, kBoard, kSource, owner, geoId);
      auto s = engine.manager().findShape(id);
      ASSERT_TRUE(s);
      const int32_t status = s->GetGeoStatus();
      GEO_Rect before = kUnsetRect, after = kUnsetRect;
      s->GetGeoRect(&before);
      const uint8_t continuing = GEO_CMD_STATUS_CONTINUE;
      if (st.command == GEO_CMD_DRAW_LINE) Push(engine, LinePacket(owner, geoId, st.type, continuing));
      if (st.command == GEO_CMD_DRAW_RECT) Push(engine, RectPacket(owner, geoId, st.type, continuing));
      if (st.command == GEO_CMD_DRAW_FLAG) Push(engine, FlagPacket(owner, geoId, st.type));
      s = engine.manager().findShape(id);
      ASSERT_TRUE(s);
      s->GetGeoRect(&after);
      EXPECT_EQ(s->GetGeoType(), kind);
      EXPECT_EQ(s->GetGeoStatus(), status);
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_EQ(pairs, 21 * 18 - 18);
  engine.UnInit();
}

// A sync record or a whole-data record naming a stored shape of another
// kind would be read in the stored shape's layout: every kind pair on both
// roads leaves the stored shape as it was, and whole data goes on with the
// records after it.
TEST(HostileFloods, ARecordOfAnotherKindNeverChangesAStoredShape) {
  // A finished record of every kind, as a participant that holds the
  // shape writes it.
  std::map<int32_t, std::vector<uint8_t>> records;
  {
    MouseActionListen engine;
    ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kLive));
    GEO_CmdDrawText text;
    text.sourceId = kSource;
    text.ownerId = 3;
    text.geoId = 1;
    text.textSize = 12;
    text.colorIndex = 22;
    text.rect = {10, 10, 80, 30};
    ASSERT_EQ(text.SetText("ab", 2), 0);
    Push(engine, Written(text));
    uint16_t geoId = 1;
    for (int32_t t : {1, 3}) Push(engine, LinePacket(3, ++geoId, t, GEO_CMD_STATUS_END));
    for (int32_t t : {4, 5, 18, 19, 20, 21}) Push(engine, RectPacket(3, ++geoId, t, GEO_CMD_STATUS_END));
    for (int32_t t = 8; t <= 17; ++t) Push(engine, FlagPacket(3, ++geoId, t));
    for (const auto& shape : engine.manager().shapes()) {
      std::vector<uint8_t> record(static_cast<size_t>(shape->GetSerlizeDataLen()));
      const int32_t n = shape->SerlizeDataInfo(record.data(), static_cast<int32_t>(record.size()), 1);
      ASSERT_GT(n, 4) << "geo type " << shape->GetGeoType();
      record.resize(static_cast<size_t>(n));
      records[shape->GetGeoType()] = record;
    }
    engine.UnInit();
  }
  records[GEO_TYPE_CURVE] = FullCurveRecord(3, 0, 40);
  ASSERT_EQ(records.size(), 20u);
  auto named = [](std::vector<uint8_t> record, uint16_t geoId) {
    record[2] = static_cast<uint8_t>(geoId);
    record[3] = static_cast<uint8_t>(geoId >> 8);
    return record;
  };
  auto written = [](MediaDrawBase& s) {
    std::vector<uint8_t> out(static_cast<size_t>(s.GetSerlizeDataLen()));
    out.resize(static_cast<size_t>(std::max(0, s.SerlizeDataInfo(out.data(), static_cast<int32_t>(out.size()), 1))));
    return out;
  };

  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(kBoard, 2);
  av.AddSource(kBoard, kSource, {100, 50, 4000, 4000});
  AvCoreInitParam p{};
  p.reportFunCallBack = &IgnoreReport;
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole data" : "sync record");
    InkGeometryManager m;
    ASSERT_EQ(m.Init(&p, nullptr, 5), 0);
    m.OnSetShareUserInfo(kSharerUser, kBoard);
    m.SetGeoManagContext(1, 0, 0);
    auto find = [&](uint16_t geoId) -> std::shared_ptr<MediaDrawBase> {
      GEO_GeoIndent id;
      id.Set(0, kBoard, kSource, 3, geoId);
      return m.findShape(id);
    };
    uint16_t geoId = 100, wholeId = 0;
    int32_t pairs = 0;
    for (const auto& [storedKind, storedRecord] : records) {
      for (const auto& [kind, record] : records) {
        if (kind == storedKind) continue;
        SCOPED_TRACE(::testing::Message() << "stored geo type " << storedKind << ", record of geo type " << kind);
        ++pairs;
        const uint16_t target = ++geoId, next = ++geoId;
        const auto stored = SyncPacket(named(storedRecord, target), 1);
        m.OnRecvSynGeoDataMsg(stored.data() + 1, static_cast<int32_t>(stored.size()) - 1);
        auto s = find(target);
        ASSERT_TRUE(s);
        const int32_t status = s->GetGeoStatus();
        const std::vector<uint8_t> before = written(*s);
        if (whole) {
          // The stored shape's own record follows, and a new one after it.
          std::vector<uint8_t> all = named(record, target);
          for (const auto& r : {named(storedRecord, target), named(records[GEO_TYPE_ICON], next)})
            all.insert(all.end(), r.begin(), r.end());
          const auto packet = WholeDataPacket(++wholeId, all);
          m.OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
          const auto after = find(next);
          EXPECT_TRUE(after && after->GetGeoStatus() == GEO_STATUS_FINISH) << "the record after it was not read";
        } else {
          const auto packet = SyncPacket(named(record, target), 2);
          m.OnRecvSynGeoDataMsg(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1);
        }
        s = find(target);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->GetGeoType(), storedKind);
        EXPECT_EQ(s->GetGeoStatus(), status);
        EXPECT_EQ(written(*s), before);
      }
    }
    EXPECT_EQ(pairs, 20 * 19);
  }
}

// No road takes an owner past its share with the shape that fills it: a
// shape joins (or comes back live) only when one more shape and all its
// bytes fit. Each road is given more long strokes of owner 9 than the
// share of the ids no sharer hands out holds in bytes (8 MiB).
TEST(HostileFloods, NoRoadPassesAShareWithTheShapeThatFillsIt) {
  constexpr int32_t kOwner = 9;
  constexpr int32_t kStrokes = 20;  // about 10 MiB counted
  constexpr int32_t kLongest = 32767;
  enum class Road { kSyncRecord, kWholeData, kFindBack, kUndo, kLiveStep };
  const struct {
    const char* what;
    Road road;
  } roads[] = {
      {"sync records", Road::kSyncRecord},
      {"whole data", Road::kWholeData},
      {"find-back of deleted strokes", Road::kFindBack},
      {"undoing the local deletion of the strokes", Road::kUndo},
      {"live flags after the strokes and sync flags", Road::kLiveStep},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.what);
    MouseActionListen engine;
    // The sharer: a participant with a manage id, whose own deletions its
    // undo can take back.
    ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kLive));
    InkGeometryManager& m = engine.manager();
    ASSERT_NE(m.manageId(), kOwner);
    uint16_t sequence = 1;
    auto sync = [&](const std::vector<uint8_t>& record) { Push(engine, SyncPacket(record, sequence++)); };
    auto live = [&] { return m.liveShapesOf(kOwner); };
    std::vector<GEO_CmdGeoItem> items;
    for (int32_t i = 0; i < kStrokes; ++i) items.push_back(Item(kOwner, static_cast<uint16_t>(i)));
    auto strokes = [&] {
      for (int32_t i = 0; i < kStrokes; ++i) sync(FullCurveRecord(kOwner, static_cast<uint16_t>(i), kLongest));
    };
    // The strokes deleted, and a new one in part of the room they left.
    auto deleteAndTakeRoom = [&](bool here) {
      if (here) {
        m.OnDeleteAllGeoData(1);  // every other owner's shapes, deleted by the local participant
      } else {
        Push(engine, ListPacket(GEO_CMD_DELETE, 6, items));
      }
      ASSERT_EQ(live(), 0u);
      sync(FullCurveRecord(kOwner, 1000, kLongest));
      ASSERT_EQ(live(), 1u);
    };
    switch (r.road) {
      case Road::kSyncRecord: strokes(); break;
      case Road::kWholeData: {
        std::vector<uint8_t> all;
        for (int32_t i = 0; i < kStrokes; ++i) {
          const auto record = FullCurveRecord(kOwner, static_cast<uint16_t>(i), kLongest);
          all.insert(all.end(), record.begin(), record.end());
        }
        const auto packet = WholeDataPacket(1, all);
        m.OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
        break;
      }
      case Road::kFindBack:
      case Road::kUndo: {
        strokes();
        const size_t fitted = live();
        ASSERT_NO_FATAL_FAILURE(deleteAndTakeRoom(r.road == Road::kUndo));
        if (r.road == Road::kUndo) {
          m.OnDrawCommand(GEO_HISTORY_UNDO);
        } else {
          Push(engine, ListPacket(GEO_CMD_FIND_BACK, 6, items));
        }
        // As many as fit: the new stroke takes the room of one.
        EXPECT_EQ(live(), fitted);
        break;
      }
      case Road::kLiveStep: {
        strokes();
        // Flags by sync until the share refuses one: what room is left is
        // less than a flag holds.
        constexpr int32_t kFlags = 990;  // more bytes than the strokes left, fewer than the shapes
        for (int32_t i = 0; i < kFlags; ++i)
          sync(FlagRecord(kOwner, static_cast<uint16_t>(2000 + i), {i % 500, 10, i % 500 + 20, 30}));
        const size_t before = live();
        ASSERT_LT(before, static_cast<size_t>(kStrokes + kFlags)) << "no sync flag was refused";
        for (int32_t i = 0; i < 8; ++i) Push(engine, FlagPacket(kOwner, static_cast<uint16_t>(3000 + i), GEO_TYPE_ICON));
        EXPECT_EQ(live(), before) << "a live flag joined a share without room for it";
        break;
      }
    }
    EXPECT_LE(m.liveBytesOf(kOwner), lim::kMaxShapeBytesUnassigned);
    EXPECT_GT(m.liveBytesOf(kOwner), lim::kMaxShapeBytesUnassigned / 8 * 7);
    if (r.road != Road::kLiveStep) {
      EXPECT_LT(live(), static_cast<size_t>(kStrokes)) << "the share refused nothing";
    }
  }
}

// What a share holds once one record of `owner` is applied to an empty
// board (the bytes the bounds count for it).
size_t ChargeOfRecord(const std::vector<uint8_t>& record, int32_t owner) {
  MouseActionListen engine;
  StartEngine(engine, GeoEngineMode::kLive);
  Push(engine, SyncPacket(record, 1));
  return engine.manager().liveBytesOf(owner);
}

size_t ChargeOfPacket(const std::vector<uint8_t>& packet, int32_t owner) {
  MouseActionListen engine;
  StartEngine(engine, GeoEngineMode::kLive);
  Push(engine, packet);
  return engine.manager().liveBytesOf(owner);
}

// Finished records of `owner` (geo ids from 100 on) whose bytes add up to
// exactly `total`: long strokes, then short strokes and flags for the rest.
// Empty when no such mix is found.
std::vector<std::vector<uint8_t>> RecordsHolding(int32_t owner, size_t total) {
  constexpr int32_t kLongest = MediaDrawCurv::kMaxPoints;
  // Bytes are the same for every owner; measured with one the sharer of
  // ChargeOfRecord does not hold itself (its own records it drops).
  constexpr int32_t kMeasured = 3;
  const size_t one = ChargeOfRecord(FullCurveRecord(kMeasured, 1, 1), kMeasured);
  const size_t perPoint = ChargeOfRecord(FullCurveRecord(kMeasured, 1, 2), kMeasured) - one;
  const size_t bare = one - perPoint;
  const size_t flag = ChargeOfRecord(FlagRecord(kMeasured, 1, {10, 10, 42, 42}), kMeasured);
  auto stroke = [&](size_t points) { return bare + perPoint * points; };
  std::vector<std::vector<uint8_t>> records;
  uint16_t id = 100;
  const size_t longOnes = total / stroke(kLongest) >= 1 ? total / stroke(kLongest) - 1 : 0;
  const size_t rest = total - longOnes * stroke(kLongest);
  for (size_t i = 0; i < longOnes; ++i) records.push_back(FullCurveRecord(owner, id++, kLongest));
  // The rest: up to 64 flags and up to 16 strokes of any length (a
  // stroke's bare bytes are no whole number of points, so the number of
  // strokes sets what a mix can hold).
  for (size_t strokes = 0; strokes <= 16; ++strokes) {
    for (size_t flags = 0; flags < 64 && flags * flag + strokes * bare <= rest; ++flags) {
      const size_t left = rest - flags * flag - strokes * bare;
      if (left % perPoint != 0) continue;
      const size_t points = left / perPoint;
      if ((strokes == 0) != (points == 0) || points < strokes || points > strokes * static_cast<size_t>(kLongest)) continue;
      for (size_t i = 0; i < flags; ++i) {
        const int32_t x = static_cast<int32_t>(i % 500);
        records.push_back(FlagRecord(owner, id++, {x, 10, x + 20, 30}));
      }
      for (size_t i = 0; i < strokes; ++i) {
        const size_t share = points / strokes + (i < points % strokes ? 1 : 0);
        records.push_back(FullCurveRecord(owner, id++, static_cast<int32_t>(share)));
      }
      return records;
    }
  }
  return {};
}

// A new shape is held to the share of the owner its record or step names,
// at the share's very bound, on the roads that make it from a record or a
// step: it joins when its bytes fit the room left exactly or with a stroke
// point's bytes to spare, and is refused when one point's bytes short
// (every record's bytes here come in steps of a point's). A handed-out
// owner (3) and an owner of the ids no sharer hands out (8 and up) each
// have their own share: whichever is full, another owner (5) still gets a
// new shape through on every road.
TEST(HostileFloods, ANewShapeIsHeldToItsOwnersShareAtTheBound) {
  constexpr int32_t kOther = 5;
  enum class Road { kSyncStroke, kSyncFlag, kLiveFlag };
  const struct {
    const char* what;
    Road road;
  } roads[] = {
      {"a sync record of a stroke", Road::kSyncStroke},
      {"a sync record of a flag", Road::kSyncFlag},
      {"a live flag", Road::kLiveFlag},
  };
  auto candidate = [](Road road, int32_t owner, uint16_t geoId) {
    switch (road) {
      case Road::kSyncStroke: return SyncPacket(FullCurveRecord(owner, geoId, 500), geoId);
      case Road::kSyncFlag: return SyncPacket(FlagRecord(owner, geoId, {10, 10, 42, 42}), geoId);
      case Road::kLiveFlag: break;
    }
    return FlagPacket(owner, geoId, GEO_TYPE_ICON);
  };
  // Room left minus what the new shape needs, in a stroke point's bytes:
  // one to spare, exactly enough, one short.
  constexpr int32_t kSpares[] = {1, 0, -1};
  const size_t point = ChargeOfRecord(FullCurveRecord(3, 1, 2), 3) - ChargeOfRecord(FullCurveRecord(3, 1, 1), 3);
  ASSERT_GT(point, 0u);
  for (const int32_t owner : {3, 9}) {
    const size_t limit =
        owner < lim::kHandedOutOwnerIds ? lim::kMaxShapeBytesPerOwner : lim::kMaxShapeBytesUnassigned;
    for (const auto& r : roads) {
      const size_t charge = ChargeOfPacket(candidate(r.road, owner, 1), owner);
      ASSERT_GT(charge, 0u) << r.what;
      for (const int32_t spare : kSpares) {
        SCOPED_TRACE(::testing::Message() << "owner " << owner << ", " << r.what << ", points to spare "
                                          << spare);
        const size_t held = static_cast<size_t>(static_cast<int64_t>(limit - charge) -
                                                spare * static_cast<int64_t>(point));
        const auto fill = RecordsHolding(owner, held);
        ASSERT_FALSE(fill.empty()) << "no mix of records holds " << held << " bytes";
        MouseActionListen engine;
        ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kLive));
        InkGeometryManager& m = engine.manager();
        ASSERT_NE(m.manageId(), owner);
        ASSERT_NE(m.manageId(), kOther);
        uint16_t sequence = 2000;
        for (const auto& record : fill) Push(engine, SyncPacket(record, sequence++));
        ASSERT_EQ(m.liveBytesOf(owner), held);
        const size_t shapes = m.liveShapesOf(owner);
        Push(engine, candidate(r.road, owner, 1));
        const bool fits = spare >= 0;
        EXPECT_EQ(m.liveShapesOf(owner), shapes + (fits ? 1 : 0))
            << (fits ? "a shape that fits its share was refused" : "a shape past its share joined");
        EXPECT_EQ(m.liveBytesOf(owner), fits ? held + charge : held);
        EXPECT_LE(m.liveBytesOf(owner), limit);
        // Another owner's share is its own: a new shape of owner 5 joins on
        // every road.
        for (const auto& other : roads) {
          const size_t before = m.liveShapesOf(kOther);
          Push(engine, candidate(other.road, kOther, static_cast<uint16_t>(10 + before)));
          EXPECT_EQ(m.liveShapesOf(kOther), before + 1) << "owner " << kOther << "'s " << other.what << " refused";
        }
      }
    }
  }
}

// A curve record of `points` points laid out in rows of 100 from `origin`,
// away from FullCurveRecord's diagonal, so that applying it repaints none
// of the long strokes there.
std::vector<uint8_t> CurveRecordAt(int32_t owner, uint16_t geoId, int32_t points, GEO_Point origin) {
  std::vector<uint8_t> out;
  PutGeoHeader(out, GEO_TYPE_CURVE, GEO_HEADER_FINISHED, owner, geoId);
  out.resize(out.size() + 4, 0);  // angle 0.0
  out.push_back(22);              // colour index
  out.push_back(4);               // pen code
  auto put16 = [&](int32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  const int32_t right = origin.x + std::min(points, 100) - 1;
  const int32_t bottom = origin.y + (points - 1) / 100;
  for (int32_t v : {origin.x, right, origin.y, bottom}) put16(v);
  put16(points << 1 | 1);
  for (int32_t i = 0; i < points; ++i) {
    put16(origin.x + i % 100);
    put16(origin.y + i / 100);
  }
  return out;
}

// Curve records of `owner` (geo ids from `firstId` on) whose bytes add up
// to exactly `total`, for a stroke's bare bytes and a point's. Empty when
// no mix of up to 32 strokes holds it.
std::vector<std::vector<uint8_t>> StrokesHolding(int32_t owner, uint16_t firstId, int64_t total, int64_t bare,
                                                 int64_t perPoint) {
  for (int64_t k = 1; k <= 32 && total >= k * (bare + 2 * perPoint); ++k) {
    const int64_t left = total - k * bare;
    if (left % perPoint != 0 || left / perPoint > k * MediaDrawCurv::kMaxPoints) continue;
    const int64_t points = left / perPoint;
    std::vector<std::vector<uint8_t>> records;
    for (int64_t i = 0; i < k; ++i) {
      const int64_t n = points / k + (i < points % k ? 1 : 0);
      records.push_back(CurveRecordAt(owner, static_cast<uint16_t>(firstId + i), static_cast<int32_t>(n),
                                      {2200, static_cast<int32_t>(2200 + 40 * i)}));
    }
    return records;
  }
  return {};
}

// One received drawing command of any kind, far from the long strokes.
std::vector<uint8_t> StepPacket(int32_t geoType, int32_t owner, uint16_t geoId, uint8_t status, GEO_Point from,
                                GEO_Point to) {
  if (geoType == GEO_TYPE_CURVE) return CurvePacket(kSource, owner, geoId, status, from, to);
  if (geoType == GEO_TYPE_LINE || geoType == GEO_TYPE_ARROW_LINE) {
    auto c = PenCommand<GEO_CmdDrawLine>(owner, geoId, geoType, status);
    c.startPoint = from;
    c.endPoint = to;
    return Written(c);
  }
  if (geoType == GEO_TYPE_LASER) {
    GEO_CmdLaserPen laser;
    laser.sourceId = kSource;
    laser.ownerId = static_cast<uint8_t>(owner);
    laser.geoId = geoId;
    laser.cmdStatus = status;
    laser.laserSize = 6;
    laser.point = to;
    return Written(laser);
  }
  if (geoType == GEO_TYPE_TEXT) {
    GEO_CmdDrawText c;
    c.sourceId = kSource, c.ownerId = static_cast<uint8_t>(owner), c.geoId = geoId;
    c.rect = {from.x, from.y, to.x, to.y};
    c.colorIndex = 5, c.fontCode = 1, c.textSize = 20;
    const std::string text(40, 'w');
    EXPECT_EQ(c.SetText(text.data(), static_cast<int32_t>(text.size())), 0);
    return Written(c);
  }
  if (IsFlagGeoType(geoType)) {
    GEO_CmdDrawFlag c;
    c.sourceId = kSource;
    c.geoType = static_cast<uint8_t>(geoType);
    c.ownerId = static_cast<uint8_t>(owner);
    c.rect = {from.x, from.y, to.x, to.y};
    c.geoId = geoId;
    return Written(c);
  }
  auto c = PenCommand<GEO_CmdDrawRect>(owner, geoId, geoType, status);
  c.rect = {from.x, from.y, to.x, to.y};
  return Written(c);
}

// Every received step of one shape of `geoType`, in order. A curve's
// second-to-last step comes after a lost one (it joins the gap: two
// points); kinds placed in one step have one.
std::vector<std::vector<uint8_t>> ShapeSteps(int32_t geoType, int32_t owner, uint16_t geoId) {
  constexpr int32_t x = 3000, y = 3000;
  if (IsFlagGeoType(geoType) || geoType == GEO_TYPE_TEXT)
    return {StepPacket(geoType, owner, geoId, GEO_CMD_STATUS_START, {x, y}, {x + 32, y + 32})};
  if (geoType == GEO_TYPE_CURVE) {
    auto at = [](int32_t i) { return GEO_Point{x + 5 * i, y + (i % 3)}; };
    return {CurvePacket(kSource, owner, geoId, GEO_CMD_STATUS_START, at(0), at(1)),
            CurvePacket(kSource, owner, geoId, GEO_CMD_STATUS_CONTINUE, at(1), at(2)),
            CurvePacket(kSource, owner, geoId, GEO_CMD_STATUS_CONTINUE, at(2), at(3)),
            CurvePacket(kSource, owner, geoId, GEO_CMD_STATUS_CONTINUE, at(3), at(4)),
            CurvePacket(kSource, owner, geoId, GEO_CMD_STATUS_CONTINUE, at(5), at(6)),
            CurvePacket(kSource, owner, geoId, GEO_CMD_STATUS_END, at(6), at(7))};
  }
  std::vector<std::vector<uint8_t>> steps;
  const uint8_t statuses[] = {GEO_CMD_STATUS_START, GEO_CMD_STATUS_CONTINUE, GEO_CMD_STATUS_CONTINUE,
                              GEO_CMD_STATUS_END};
  for (int32_t i = 0; i < 4; ++i)
    steps.push_back(StepPacket(geoType, owner, geoId, statuses[i], {x, y}, {x + 20 + 9 * i, y + 10 + 7 * i}));
  return steps;
}

// Every received drawing step that makes or grows a shape asks its
// owner's share for what it adds before it is applied: a stroke's points
// at its first, second and later steps (one after a lost step too), a text
// box's text, each kind's bytes once placed. Every owner id (0-7 each with
// its share, 8-15 in the one they share), every kind, every step, with the
// room left before the step from 32 bytes short of what it adds to 32
// bytes over (bytes are counted in fours: every reachable amount). A step
// that fits is applied whole; one that does not changes nothing and draws
// nothing; the share is never passed; and what the share counts goes back
// to where it was once the shapes are finished and deleted.
TEST(HostileFloods, ADrawingStepGrowsItsShapeOnlyWithinItsOwnersShare) {
  constexpr int32_t kProbeOwner = 3;
  constexpr int64_t kHeadroom = 16 << 10;  // room kept above the long strokes
  const int64_t one = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbeOwner, 1, 1), kProbeOwner));
  const int64_t perPoint =
      static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbeOwner, 1, 2), kProbeOwner)) - one;
  const int64_t bare = one - perPoint;
  ASSERT_GT(perPoint, 0);
  ASSERT_EQ(perPoint % 4, 0);

  struct Row {
    int32_t geoType;
    size_t step;     // index into ShapeSteps
    int64_t charge;  // what the step adds to the share (negative: frees)
  };
  std::vector<Row> rows;
  for (int32_t type = lim::kMinGeoType; type <= lim::kMaxGeoType; ++type) {
    if (type == 6) continue;  // makes no shape
    const size_t steps = ShapeSteps(type, kProbeOwner, 1).size();
    for (size_t i = 0; i < steps; ++i) {
      // On an empty board: what this step adds after the ones before it.
      MouseActionListen probe;
      ASSERT_NO_FATAL_FAILURE(StartEngine(probe, GeoEngineMode::kPlayer));
      const auto all = ShapeSteps(type, kProbeOwner, 1);
      for (size_t j = 0; j < i; ++j) Push(probe, all[j]);
      const int64_t before = static_cast<int64_t>(probe.manager().liveBytesOf(kProbeOwner));
      Push(probe, all[i]);
      rows.push_back({type, i, static_cast<int64_t>(probe.manager().liveBytesOf(kProbeOwner)) - before});
    }
  }
  // Types 1-22 but 6: four steps of each line and rectangle kind and of the
  // laser, six of the curve, one of each flag and the text box.
  ASSERT_EQ(rows.size(), 53u);

  size_t tried = 0, wrong = 0;
  for (int32_t owner = lim::kMinOwnerId; owner <= lim::kMaxOwnerId; ++owner) {
    const int64_t limit = static_cast<int64_t>(owner < lim::kHandedOutOwnerIds ? lim::kMaxShapeBytesPerOwner
                                                                                : lim::kMaxShapeBytesUnassigned);
    const auto fill = RecordsHolding(owner, static_cast<size_t>(limit - kHeadroom));
    ASSERT_FALSE(fill.empty());
    MouseActionListen engine;
    ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kPlayer));
    InkGeometryManager& m = engine.manager();
    FakeAvCore& av = FakeAvCore::Instance();
    uint16_t sequence = 2000;
    for (const auto& record : fill) Push(engine, SyncPacket(record, sequence++));
    const int64_t base = static_cast<int64_t>(m.liveBytesOf(owner));
    ASSERT_EQ(base, limit - kHeadroom);
    auto held = [&] { return static_cast<int64_t>(m.liveBytesOf(owner)); };
    uint16_t geoId = 20000, tunerId = 40000;
    for (const Row& row : rows) {
      for (int64_t spare = -32; spare <= 32; spare += 4) {
        const int64_t adds = std::max<int64_t>(row.charge, 0);
        if (spare < -adds) continue;  // the share would be past before the step
        const std::string what = (::testing::Message() << "owner " << owner << ", geo type " << row.geoType
                                                        << ", step " << row.step << ", room " << spare
                                                        << " bytes over what it adds")
                                     .GetString();
        ++tried;
        const uint16_t id = geoId++;
        const auto steps = ShapeSteps(row.geoType, owner, id);
        for (size_t j = 0; j < row.step; ++j) Push(engine, steps[j]);
        // Tuned to leave exactly the room wanted before the step.
        const int64_t before = limit - adds - spare;
        const auto tuners = StrokesHolding(owner, tunerId, before - held(), bare, perPoint);
        ASSERT_FALSE(tuners.empty()) << what;
        std::vector<GEO_CmdGeoItem> made{Item(owner, id)};
        for (const auto& record : tuners) {
          Push(engine, SyncPacket(record, sequence++));
          made.push_back(Item(owner, tunerId++));
        }
        ASSERT_EQ(held(), before) << what;
        // What a refused step must leave as it was: the shape (or that
        // there is none), the store and its counters.
        GEO_GeoIndent indent;
        indent.Set(row.geoType, kBoard, kSource, static_cast<int16_t>(owner), id);
        auto shapeState = [&] {
          const auto s = m.findShape(indent);
          GEO_Rect r = kUnsetRect;
          if (s) s->GetGeoRect(&r);
          return std::vector<int64_t>{s != nullptr, s ? s->GetGeoStatus() : -1, s ? s->GetSerlizeDataLen() : -1,
                                      r.left, r.top, r.right, r.bottom, static_cast<int64_t>(m.shapeCount()),
                                      m.editCounter(), m.finishedCounter()};
        };
        const auto stateBefore = shapeState();
        av.ClearRecords();
        Push(engine, steps[row.step]);
        const int64_t after = held();
        const bool fits = spare >= 0;
        const bool right = after <= limit && after == (fits ? before + row.charge : before) &&
                           (fits || (av.elements().empty() && av.commands().empty() && shapeState() == stateBefore));
        if (!right && wrong++ < 10)
          ADD_FAILURE() << what << ": " << (fits ? "a step that fits" : "a step past the share") << " left "
                        << after << " bytes counted (share " << limit << ", before the step " << before << ", "
                        << av.elements().size() << " elements drawn)";
        // Finishing changes nothing counted; deleting gives it all back.
        Push(engine, ListPacket(GEO_CMD_RELEASE, 6, made));
        if (held() != after && wrong++ < 10) ADD_FAILURE() << what << ": finishing changed the bytes counted";
        Push(engine, ListPacket(GEO_CMD_DELETE, 6, made));
        if (held() != base && wrong++ < 10)
          ADD_FAILURE() << what << ": " << held() << " bytes counted once deleted, " << base << " before";
      }
    }
  }
  std::printf("drawing steps at the share's bound: %zu rows, %zu wrong\n", tried, wrong);
  EXPECT_EQ(wrong, 0u) << "of " << tried << " rows";
}

// A text box's record as its writer makes it (or as a peer could): the
// detail form with the rectangle and `text`, or the summary form that only
// announces the text's length.
std::vector<uint8_t> TextRecord(int32_t owner, uint16_t geoId, const std::string& text, bool detail,
                                int32_t state = GEO_HEADER_FINISHED, int32_t left = 3000) {
  std::vector<uint8_t> out;
  PutGeoHeader(out, GEO_TYPE_TEXT, state, owner, geoId);
  out.resize(out.size() + 4, 0);  // angle 0.0
  out.push_back(5);               // colour index
  out.push_back(1);               // font code
  out.push_back(20);              // font size
  auto put16 = [&](int32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  put16(static_cast<int32_t>(text.size()) << 1 | (detail ? 1 : 0));
  if (!detail) {
    for (int32_t v : {left, 3000}) put16(v);
    return out;
  }
  for (int32_t v : {left, left + 100, 3000, 3030}) put16(v);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Where the rows below place or move a box; a stored box stands elsewhere,
// so that a record taken is seen to move it.
constexpr int32_t kRowLeft = 3200;

std::vector<uint8_t> TextStepPacket(int32_t owner, uint16_t geoId, const std::string& text, uint16_t sequence) {
  GEO_CmdDrawText c;
  c.sourceId = kSource, c.ownerId = static_cast<uint8_t>(owner), c.geoId = geoId;
  c.rect = {kRowLeft, 3000, kRowLeft + 100, 3030};
  c.colorIndex = 5, c.fontCode = 1, c.textSize = 20;
  c.optSequence = sequence;
  EXPECT_EQ(c.SetText(text.data(), static_cast<int32_t>(text.size())), 0);
  return Written(c);
}

// What a text box is charged against its owner's share is what it keeps:
// its text as stored. A box takes its text once, from its step or from the
// first detail record that has one, and keeps it, so a later record with
// another text makes it hold no more; a box kept from a summary, still
// without text, grows by the text its detail record brings (a new box's
// summary is kept only where the share has room for the text it
// announces, which it would otherwise ask for in vain). A box its render
// refused keeps its text but is not live, so costs its owner nothing; a
// record that brings it back, in either form, brings that text back with
// it and is charged the whole box. Every owner, on every road that makes
// or fills a box (a received step, a sync record, whole data), records of
// header state 0 and of state 3 (which no writer sends and which reads as
// finished), with the room left from 8 bytes short of what the row must
// find to 8 over. A row that fits is taken and the share counts exactly
// what the box holds; one that does not changes nothing: no box, no
// counter, no sequence, the stored box as it was.
TEST(HostileFloods, ATextBoxIsChargedWhatItKeeps) {
  constexpr int32_t kProbeOwner = 3;
  constexpr int64_t kHeadroom = 16 << 10;
  constexpr int64_t kFixed = 1024, kPerByte = 4, kBoxBytes = 21;  // a box's record without its text
  const std::string kStoredText(40, 's');
  const int64_t one = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbeOwner, 1, 1), kProbeOwner));
  const int64_t perPoint =
      static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbeOwner, 1, 2), kProbeOwner)) - one;
  const int64_t bare = one - perPoint;
  // The store's measure of a box (kFixed, kPerByte, kBoxBytes), checked once.
  ASSERT_EQ(static_cast<int64_t>(ChargeOfRecord(TextRecord(kProbeOwner, 1, kStoredText, true), kProbeOwner)),
            kFixed + kPerByte * (kBoxBytes + static_cast<int64_t>(kStoredText.size())));

  enum class Road { kStep, kSync, kWhole };
  enum class Box { kNew, kNewFromSummary, kHasText, kWithoutText, kRefused };
  struct Row {
    Road road;
    Box box;
    bool detail;         // the record's form (a step has its text)
    int32_t state;       // the record's header state
    int32_t length;      // the text the step or record carries (or announces)
    int64_t need;        // room the row must find
    int64_t adds;        // what the share counts more once it is taken
    int32_t kept;        // the box's text length once taken
  };
  std::vector<Row> rows;
  for (const Road road : {Road::kStep, Road::kSync, Road::kWhole}) {
    for (const Box box : {Box::kNew, Box::kNewFromSummary, Box::kHasText, Box::kWithoutText, Box::kRefused}) {
      if (road == Road::kStep && box != Box::kNew && box != Box::kWithoutText) continue;
      for (const int32_t state : {static_cast<int32_t>(GEO_HEADER_FINISHED), 3}) {
        if ((road == Road::kStep || box == Box::kNewFromSummary) && state != GEO_HEADER_FINISHED) continue;
        for (const bool detail : {true, false}) {
          // Only a new box is made from a summary, and only a box brought
          // back comes back from either form.
          if (detail != (box != Box::kNewFromSummary) && box != Box::kRefused) continue;
          // A refused box at more lengths: all its text is charged again.
          const std::vector<int32_t> lengths =
              box == Box::kRefused ? std::vector<int32_t>{1, 40, 300, 1000} : std::vector<int32_t>{1, 300};
          for (const int32_t length : lengths) {
            const int64_t withText = kPerByte * (kBoxBytes + length);
            Row r{road, box, detail, state, length, 0, 0, length};
            switch (box) {
              case Box::kNew: r.need = r.adds = kFixed + withText; break;
              case Box::kNewFromSummary:
                // Kept only with room for the text it announces, which it
                // would have to ask for; it holds none yet.
                r.adds = kFixed + kPerByte * kBoxBytes;
                r.need = kFixed + withText;
                r.kept = 0;
                break;
              case Box::kHasText:
                r.need = r.adds = 0;
                r.kept = static_cast<int32_t>(kStoredText.size());
                break;
              case Box::kWithoutText: r.need = r.adds = kPerByte * length; break;
              case Box::kRefused: r.need = r.adds = kFixed + withText; break;
            }
            rows.push_back(r);
          }
        }
      }
    }
  }
  auto roadName = [](Road r) { return r == Road::kStep ? "step" : r == Road::kSync ? "sync record" : "whole data"; };
  auto boxName = [](Box b) {
    switch (b) {
      case Box::kNew: return "a new box";
      case Box::kNewFromSummary: return "a new box from its summary";
      case Box::kHasText: return "a stored box with text";
      case Box::kWithoutText: return "a stored box without text";
      case Box::kRefused: return "a stored box its render refused";
    }
    return "";
  };

  FakeAvCore& av = FakeAvCore::Instance();
  size_t tried = 0, wrong = 0;
  std::map<std::string, size_t> wrongBy;
  uint16_t wholeId = 1;
  for (int32_t owner = lim::kMinOwnerId; owner <= lim::kMaxOwnerId; ++owner) {
    const int64_t limit = static_cast<int64_t>(owner < lim::kHandedOutOwnerIds ? lim::kMaxShapeBytesPerOwner
                                                                                : lim::kMaxShapeBytesUnassigned);
    const auto fill = RecordsHolding(owner, static_cast<size_t>(limit - kHeadroom));
    ASSERT_FALSE(fill.empty());
    std::vector<uint8_t> fillRecords;
    for (const auto& record : fill) fillRecords.insert(fillRecords.end(), record.begin(), record.end());
    MouseActionListen engine;
    ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kPlayer));
    InkGeometryManager& m = engine.manager();
    uint16_t sequence = 2000;
    for (const auto& record : fill) Push(engine, SyncPacket(record, sequence++));
    const int64_t base = static_cast<int64_t>(m.liveBytesOf(owner));
    ASSERT_EQ(base, limit - kHeadroom);
    auto held = [&] { return static_cast<int64_t>(m.liveBytesOf(owner)); };
    uint16_t geoId = 20000, tunerId = 40000;
    for (const Row& row : rows) {
      for (int64_t spare = -8; spare <= 8; spare += 4) {
        if (spare < -row.adds) continue;  // the share would be past before the row
        const std::string what =
            (::testing::Message() << "owner " << owner << ", " << roadName(row.road) << " for " << boxName(row.box)
                                  << ", " << (row.detail ? "detail" : "summary") << " of header state " << row.state
                                  << ", text of " << row.length << " bytes, room " << spare
                                  << " bytes over what it needs")
                .GetString();
        ++tried;
        const uint16_t id = geoId++;
        GEO_GeoIndent indent;
        indent.Set(GEO_TYPE_TEXT, kBoard, kSource, static_cast<int16_t>(owner), id);
        const std::string text(static_cast<size_t>(row.length), static_cast<char>('a' + row.length % 26));
        // The stored box the row meets.
        if (row.box == Box::kHasText) Push(engine, SyncPacket(TextRecord(owner, id, kStoredText, true), sequence++));
        if (row.box == Box::kWithoutText) Push(engine, SyncPacket(TextRecord(owner, id, text, false), sequence++));
        if (row.box == Box::kRefused) {
          // Kept from its summary, then given its text by a step the
          // render refuses.
          Push(engine, SyncPacket(TextRecord(owner, id, text, false), sequence++));
          av.SetElementHook([](int32_t, int, DrawElementParam* e) -> std::optional<int32_t> {
            if (e->elementType == ELEMENT_TEXT) return -77;
            return std::nullopt;
          });
          Push(engine, TextStepPacket(owner, id, text, sequence++));
          av.SetElementHook(nullptr);
        }
        if (row.box != Box::kNew && row.box != Box::kNewFromSummary) {
          const auto stored = m.findShape(indent);
          ASSERT_NE(stored, nullptr) << what;
          ASSERT_EQ(stored->HoldsNothing(), row.box == Box::kWithoutText) << what;
          ASSERT_EQ(stored->GetGeoStatus() == GEO_STATUS_INVALID, row.box == Box::kRefused) << what;
        }
        const int64_t before = limit - row.need - spare;
        std::vector<std::vector<uint8_t>> tuners;
        if (before > held()) tuners = StrokesHolding(owner, tunerId, before - held(), bare, perPoint);
        ASSERT_FALSE(before > held() && tuners.empty()) << what;
        std::vector<GEO_CmdGeoItem> made{Item(owner, id)};
        std::vector<uint8_t> tunerRecords;
        for (const auto& record : tuners) {
          Push(engine, SyncPacket(record, sequence++));
          tunerRecords.insert(tunerRecords.end(), record.begin(), record.end());
          made.push_back(Item(owner, tunerId++));
        }
        ASSERT_EQ(held(), before) << what;
        auto state = [&] {
          const auto s = m.findShape(indent);
          const auto* box = dynamic_cast<const MediaDrawText*>(s.get());
          GEO_Rect r = kUnsetRect;
          if (s) s->GetGeoRect(&r);
          const auto contexts = m.manageContexts();
          const auto c = contexts.find(static_cast<uint8_t>(owner));
          const bool known = c != contexts.end();
          return std::vector<int64_t>{s != nullptr,
                                      s ? s->GetGeoStatus() : -1,
                                      box ? static_cast<int64_t>(box->text().size()) : -1,
                                      r.left,
                                      r.top,
                                      r.right,
                                      r.bottom,
                                      static_cast<int64_t>(m.shapeCount()),
                                      m.editCounter(),
                                      m.finishedCounter(),
                                      known ? c->second.squence : -1,
                                      known ? c->second.geoId : -1};
        };
        const auto stateBefore = state();
        av.ClearRecords();
        switch (row.road) {
          case Road::kStep: Push(engine, TextStepPacket(owner, id, text, sequence++)); break;
          case Road::kSync:
            Push(engine, SyncPacket(TextRecord(owner, id, text, row.detail, row.state, kRowLeft), sequence++));
            break;
          case Road::kWhole: {
            // Whole data lists every live shape: the fill, the tuners and
            // the box's record.
            std::vector<uint8_t> all = fillRecords;
            all.insert(all.end(), tunerRecords.begin(), tunerRecords.end());
            const auto record = TextRecord(owner, id, text, row.detail, row.state, kRowLeft);
            all.insert(all.end(), record.begin(), record.end());
            const auto packet = WholeDataPacket(wholeId++, all);
            m.OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
            break;
          }
        }
        const int64_t after = held();
        const bool fits = spare >= 0;
        const auto s = m.findShape(indent);
        const auto* box = dynamic_cast<const MediaDrawText*>(s.get());
        // A box taken from a step or a detail record stands where the row
        // puts it (a summary places a box not yet drawn nowhere).
        const bool placed = !row.detail || (box != nullptr && box->bounds().left == kRowLeft);
        const bool right =
            after <= limit && after == (fits ? before + row.adds : before) &&
            (fits ? box != nullptr && s->GetGeoStatus() < GEO_STATUS_DELETE &&
                        static_cast<int32_t>(box->text().size()) == row.kept && placed
                  : av.elements().empty() && state() == stateBefore);
        if (!right)
          ++wrongBy[(::testing::Message() << roadName(row.road) << " for " << boxName(row.box) << ", "
                                          << (row.detail ? "detail" : "summary") << " of header state " << row.state)
                        .GetString()];
        if (!right && wrong++ < 10)
          ADD_FAILURE() << what << ": " << (fits ? "a row that fits" : "a row past the share") << " left " << after
                        << " bytes counted (share " << limit << ", before " << before << ", the row adds "
                        << row.adds << "), box " << (box ? "with text of " : "")
                        << (box ? static_cast<int64_t>(box->text().size()) : -1) << " bytes, "
                        << av.elements().size() << " elements drawn";
        Push(engine, ListPacket(GEO_CMD_DELETE, 6, made));
        if (held() != base && wrong++ < 10)
          ADD_FAILURE() << what << ": " << held() << " bytes counted once deleted, " << base << " before";
        // A refused box left as it was goes with the next whole data that
        // does not list it: here, not in a later row.
        if (const auto left = m.findShape(indent); left && left->GetGeoStatus() == GEO_STATUS_INVALID) {
          const auto packet = WholeDataPacket(wholeId++, fillRecords);
          m.OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
          ASSERT_EQ(m.findShape(indent), nullptr) << what;
        }
        if (wholeId == 0xffff) wholeId = 1;
      }
    }
  }
  std::printf("text boxes at the share's bound: %zu rows, %zu wrong\n", tried, wrong);
  for (const auto& [kind, n] : wrongBy) std::printf("  %s: %zu wrong\n", kind.c_str(), n);
  EXPECT_EQ(wrong, 0u) << "of " << tried << " rows";
}

// A received step of `geoType` (as StepPacket writes it) with another
// sequence.
template <class Cmd>
std::vector<uint8_t> Resequenced(const std::vector<uint8_t>& packet, uint16_t sequence) {
  Cmd c;
  EXPECT_GT(c.UnSerlize(packet.data(), static_cast<int32_t>(packet.size())), 0);
  c.optSequence = sequence;
  return Written(c);
}

std::vector<uint8_t> WithSequence(int32_t geoType, const std::vector<uint8_t>& packet, uint16_t sequence) {
  if (geoType == GEO_TYPE_CURVE) return Resequenced<GEO_CmdDrawCurv>(packet, sequence);
  if (geoType == GEO_TYPE_LINE || geoType == GEO_TYPE_ARROW_LINE) return Resequenced<GEO_CmdDrawLine>(packet, sequence);
  if (geoType == GEO_TYPE_LASER) return Resequenced<GEO_CmdLaserPen>(packet, sequence);
  if (geoType == GEO_TYPE_TEXT) return Resequenced<GEO_CmdDrawText>(packet, sequence);
  if (IsFlagGeoType(geoType)) return Resequenced<GEO_CmdDrawFlag>(packet, sequence);
  return Resequenced<GEO_CmdDrawRect>(packet, sequence);
}

// A received first step its owner's share has no room for is refused
// before anything changes: the owner's laser stays on, its sequence stays
// as it was, no shape is made or counted. Here the share has room for the
// least of shapes but for no first step of any kind; every owner id (0-7
// each with its share, 8-15 in the one they share).
TEST(HostileFloods, AFirstStepPastItsOwnersShareChangesNothing) {
  constexpr int64_t kRoom = 1024 + 8;
  constexpr int32_t kProbeOwner = 3;
  const int64_t one = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbeOwner, 1, 1), kProbeOwner));
  const int64_t perPoint =
      static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbeOwner, 1, 2), kProbeOwner)) - one;
  const int64_t bare = one - perPoint;
  std::map<int32_t, int64_t> firstCharge;  // by geo type, on an empty board
  for (int32_t type = lim::kMinGeoType; type <= lim::kMaxGeoType; ++type) {
    if (type == 6) continue;
    MouseActionListen probe;
    ASSERT_NO_FATAL_FAILURE(StartEngine(probe, GeoEngineMode::kPlayer));
    Push(probe, ShapeSteps(type, kProbeOwner, 1)[0]);
    firstCharge[type] = static_cast<int64_t>(probe.manager().liveBytesOf(kProbeOwner));
  }

  for (int32_t owner = lim::kMinOwnerId; owner <= lim::kMaxOwnerId; ++owner) {
    SCOPED_TRACE(::testing::Message() << "owner " << owner);
    const int64_t limit = static_cast<int64_t>(owner < lim::kHandedOutOwnerIds ? lim::kMaxShapeBytesPerOwner
                                                                                : lim::kMaxShapeBytesUnassigned);
    MouseActionListen engine;
    ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kPlayer));
    InkGeometryManager& m = engine.manager();
    auto held = [&] { return static_cast<int64_t>(m.liveBytesOf(owner)); };
    uint16_t sequence = 2000;
    for (const auto& record : RecordsHolding(owner, static_cast<size_t>(limit - (16 << 10))))
      Push(engine, SyncPacket(record, sequence++));
    std::vector<GEO_CmdGeoItem> tuners;
    for (const auto& record :
         StrokesHolding(owner, 40000, limit - kRoom - firstCharge[GEO_TYPE_LASER] - held(), bare, perPoint)) {
      Push(engine, SyncPacket(record, sequence++));
      tuners.push_back(Item(owner, static_cast<uint16_t>(40000 + tuners.size())));
    }
    // The owner's laser, the last shape it started (ids past the records').
    Push(engine, ShapeSteps(GEO_TYPE_LASER, owner, 20000)[0]);
    ASSERT_EQ(held(), limit - kRoom);
    GEO_GeoIndent laserId;
    laserId.Set(GEO_TYPE_LASER, kBoard, kSource, static_cast<int16_t>(owner), 20000);
    const auto laser = m.findShape(laserId);
    ASSERT_NE(laser, nullptr);
    const int32_t laserStatus = laser->GetGeoStatus();
    ASSERT_LT(laserStatus, GEO_STATUS_DELETE);
    const size_t shapes = m.shapeCount();
    const int32_t edits = m.editCounter(), finished = m.finishedCounter();
    auto context = [&] {
      const auto c = m.manageContexts()[static_cast<uint8_t>(owner)];
      return std::pair<uint16_t, uint16_t>{c.squence, c.geoId};
    };
    const auto contextBefore = context();

    size_t tried = 0;
    uint16_t geoId = 20001;
    for (const auto& [type, charge] : firstCharge) {
      if (charge <= kRoom) continue;
      for (int32_t again = 0; again < 2; ++again) {
        SCOPED_TRACE(::testing::Message() << "first step of geo type " << type << " (" << charge << " bytes)");
        ++tried;
        const uint16_t id = geoId++;
        // Each step with a sequence of its own, that a refused one must
        // not take.
        Push(engine, WithSequence(type, ShapeSteps(type, owner, id)[0], sequence++));
        GEO_GeoIndent indent;
        indent.Set(type, kBoard, kSource, static_cast<int16_t>(owner), id);
        EXPECT_EQ(m.findShape(indent), nullptr);
        EXPECT_EQ(held(), limit - kRoom);
        EXPECT_EQ(laser->GetGeoStatus(), laserStatus);
        EXPECT_EQ(m.shapeCount(), shapes);
        EXPECT_EQ(m.editCounter(), edits);
        EXPECT_EQ(m.finishedCounter(), finished);
        EXPECT_EQ(context(), contextBefore);
      }
    }
    EXPECT_GE(tried, 40u);

    // With room back, a first step does end the owner's laser.
    Push(engine, ListPacket(GEO_CMD_DELETE, 6, tuners));
    Push(engine, ShapeSteps(GEO_TYPE_CURVE, owner, geoId)[0]);
    EXPECT_GE(laser->GetGeoStatus(), GEO_STATUS_DELETE);
  }
}

// A step on a shape that takes no more steps (finished, or deleted) adds
// nothing to its owner's share: it gets what such a step gets, -20, with
// the share roomy or all but full. Every kind (a laser takes steps until
// deleted).
TEST(HostileFloods, AStepOnAClosedShapeIsNotAskedOfItsOwnersShare) {
  constexpr int32_t kOwner = 3;
  const int64_t limit = static_cast<int64_t>(lim::kMaxShapeBytesPerOwner);
  const int64_t one = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kOwner, 1, 1), kOwner));
  const int64_t perPoint = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kOwner, 1, 2), kOwner)) - one;
  const int64_t bare = one - perPoint;
  MouseActionListen engine;
  ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kPlayer));
  InkGeometryManager& m = engine.manager();
  uint16_t sequence = 2000;
  for (const auto& record : RecordsHolding(kOwner, static_cast<size_t>(limit - (64 << 10))))
    Push(engine, SyncPacket(record, sequence++));
  struct Closed {
    int32_t geoType;
    uint16_t geoId;
    bool deleted;
  };
  std::vector<Closed> closed;
  uint16_t geoId = 20000;  // past the ids of the records filling the share
  for (int32_t type = lim::kMinGeoType; type <= lim::kMaxGeoType; ++type) {
    if (type == 6) continue;
    for (const bool deleted : {false, true}) {
      if (type == GEO_TYPE_LASER && !deleted) continue;
      const uint16_t id = geoId++;
      for (const auto& step : ShapeSteps(type, kOwner, id)) Push(engine, step);
      Push(engine, ListPacket(GEO_CMD_RELEASE, 6, {Item(kOwner, id)}));
      if (deleted) Push(engine, ListPacket(GEO_CMD_DELETE, 6, {Item(kOwner, id)}));
      closed.push_back({type, id, deleted});
    }
  }
  auto stepOn = [&](const Closed& c) {
    GEO_DrawActionParam a;
    a.geoType = c.geoType, a.streamId = kBoard, a.sourceId = kSource, a.ownerId = kOwner, a.geoId = c.geoId;
    a.fromRemote = 1, a.mouseStatus = GEO_MOUSE_MOVE, a.firstPoint = {3100, 3100}, a.currentPoint = {3140, 3120};
    a.lineWidth = 4, a.optSequence = sequence++;
    return m.DrawGeoElement(&a);
  };
  for (const int64_t room : {int64_t{48} << 10, int64_t{8}}) {
    if (room == 8) {
      for (const auto& record :
           StrokesHolding(kOwner, 40000, limit - room - static_cast<int64_t>(m.liveBytesOf(kOwner)), bare, perPoint))
        Push(engine, SyncPacket(record, sequence++));
      ASSERT_EQ(static_cast<int64_t>(m.liveBytesOf(kOwner)), limit - room);
    }
    for (const Closed& c : closed) {
      GEO_GeoIndent indent;
      indent.Set(c.geoType, kBoard, kSource, kOwner, c.geoId);
      const auto s = m.findShape(indent);
      ASSERT_NE(s, nullptr);
      ASSERT_GE(s->GetGeoStatus(), c.deleted ? GEO_STATUS_DELETE : GEO_STATUS_FINISH);
      EXPECT_EQ(stepOn(c), -20) << "geo type " << c.geoType << (c.deleted ? " deleted" : " finished") << ", room "
                                << room;
    }
  }
}

// Every road that adds a shape or grows one keeps its owner within its
// share, checked before the record is applied: whole data (full records
// of stored strokes) and find-back (a deleted shape comes back live).
TEST(HostileFloods, EveryRoadThatAddsOrGrowsAShapeKeepsItsOwnersShare) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(kBoard, 2);
  av.AddSource(kBoard, kSource, {100, 50, 4000, 4000});
  AvCoreInitParam p{};
  p.reportFunCallBack = &IgnoreReport;
  auto participant = [&](InkGeometryManager& m) {
    ASSERT_EQ(m.Init(&p, nullptr, 5), 0);
    m.OnSetShareUserInfo(kSharerUser, kBoard);
    m.SetGeoManagContext(1, 0, 0);
  };
  auto whole = [](InkGeometryManager& m, uint16_t wholeId, const std::vector<uint8_t>& records) {
    const std::vector<uint8_t> packet = WholeDataPacket(wholeId, records);
    m.OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
  };
  // The full records in header state 0 and in state 3, which no writer
  // sends and which reads as finished.
  for (const uint8_t state : {0, 3}) {
    SCOPED_TRACE(::testing::Message() << "whole data growing stored strokes, header state " << int{state});
    InkGeometryManager m;
    ASSERT_NO_FATAL_FAILURE(participant(m));
    // 60 strokes of owner 3, then each in full at the longest a record
    // carries: about 31 MiB counted against a share of 20 MiB.
    constexpr int32_t kStrokes = 60;
    constexpr int32_t kLongest = 32767;
    std::vector<uint8_t> small, full;
    for (int32_t i = 0; i < kStrokes; ++i) {
      const auto a = FullCurveRecord(3, static_cast<uint16_t>(i), 2);
      auto b = FullCurveRecord(3, static_cast<uint16_t>(i), kLongest);
      b[0] = static_cast<uint8_t>(b[0] | state << 1);
      small.insert(small.end(), a.begin(), a.end());
      full.insert(full.end(), b.begin(), b.end());
    }
    whole(m, 1, small);
    ASSERT_EQ(m.liveShapesOf(3), static_cast<size_t>(kStrokes));
    whole(m, 2, full);
    whole(m, 3, full);
    // Every stroke is still on the board (none dropped for the share), and
    // the ones that grew stay within it.
    EXPECT_EQ(m.liveShapesOf(3), static_cast<size_t>(kStrokes));
    EXPECT_LE(m.storeBytes(), lim::kMaxShapeBytesPerOwner);
    EXPECT_GT(m.storeBytes(), lim::kMaxShapeBytesPerOwner / 2);
    size_t grown = 0;
    for (const auto& s : m.shapes())
      if (static_cast<MediaDrawCurv*>(s.get())->points().size() == static_cast<size_t>(kLongest)) ++grown;
    EXPECT_GT(grown, 0u);
    EXPECT_LT(grown, static_cast<size_t>(kStrokes));
  }
  {
    SCOPED_TRACE("find-back past the share of the ids no sharer hands out");
    InkGeometryManager m;
    ASSERT_NO_FATAL_FAILURE(participant(m));
    constexpr int32_t kOwner = 9;
    const int32_t share = static_cast<int32_t>(lim::kMaxShapesUnassigned);
    auto flags = [&](int32_t first) {
      for (int32_t i = first; i < first + share; ++i) {
        const auto packet = SyncPacket(FlagRecord(kOwner, static_cast<uint16_t>(i), {i % 500, 10, i % 500 + 20, 30}), 1);
        m.OnRecvSynGeoDataMsg(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1);
      }
    };
    auto listOf = [&](uint8_t type, int32_t first) {
      std::vector<GEO_CmdGeoItem> items;
      for (int32_t i = first; i < first + share; ++i) items.push_back(Item(kOwner, static_cast<uint16_t>(i)));
      const auto packet = ListPacket(type, 6, items);
      m.OnListCommand(type, packet.data(), static_cast<int32_t>(packet.size()), kBoard);
    };
    flags(0);
    ASSERT_EQ(m.liveShapesOf(kOwner), static_cast<size_t>(share));
    listOf(GEO_CMD_DELETE, 0);
    ASSERT_EQ(m.liveShapesOf(kOwner), 0u);
    flags(share);
    ASSERT_EQ(m.liveShapesOf(kOwner), static_cast<size_t>(share));
    listOf(GEO_CMD_FIND_BACK, 0);
    EXPECT_EQ(m.liveShapesOf(kOwner), static_cast<size_t>(share));
    // With room again (the new ones deleted) the marks come back.
    listOf(GEO_CMD_DELETE, share);
    listOf(GEO_CMD_FIND_BACK, 0);
    EXPECT_EQ(m.liveShapesOf(kOwner), static_cast<size_t>(share));
  }
  // Whole data naming deleted marks as live brings them back like a
  // find-back, and so within the share: an owner of its own share and one
  // of the ids no sharer hands out, each with a share of deleted marks and
  // a share of live flags when the sharer's whole data lists all of them.
  for (const int32_t owner : {9, 3}) {
    SCOPED_TRACE(::testing::Message() << "whole data reviving deleted marks of owner " << owner);
    InkGeometryManager m;
    ASSERT_NO_FATAL_FAILURE(participant(m));
    const int32_t share =
        static_cast<int32_t>(owner >= lim::kHandedOutOwnerIds ? lim::kMaxShapesUnassigned : lim::kMaxShapesPerOwner);
    auto record = [&](int32_t i) { return FlagRecord(owner, static_cast<uint16_t>(i), {i % 500, 10, i % 500 + 20, 30}); };
    auto flags = [&](int32_t first) {
      for (int32_t i = first; i < first + share; ++i) {
        const auto packet = SyncPacket(record(i), 1);
        m.OnRecvSynGeoDataMsg(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1);
      }
    };
    auto live = [&] {
      size_t n = 0;
      for (const auto& s : m.shapes())
        if (s->GetOwnerId() == owner && s->GetGeoStatus() < GEO_STATUS_DELETE) ++n;
      return n;
    };
    flags(0);
    std::vector<GEO_CmdGeoItem> items;
    for (int32_t i = 0; i < share; ++i) items.push_back(Item(owner, static_cast<uint16_t>(i)));
    const auto del = ListPacket(GEO_CMD_DELETE, 6, items);
    m.OnListCommand(GEO_CMD_DELETE, del.data(), static_cast<int32_t>(del.size()), kBoard);
    ASSERT_EQ(live(), 0u);
    flags(share);
    ASSERT_EQ(live(), static_cast<size_t>(share));
    // A sync record of a deleted mark does not bring it back either.
    flags(0);
    EXPECT_EQ(live(), static_cast<size_t>(share));
    std::vector<uint8_t> all;
    for (int32_t i = 0; i < 2 * share; ++i) {
      const auto r = record(i);
      all.insert(all.end(), r.begin(), r.end());
    }
    whole(m, 1, all);
    EXPECT_EQ(live(), static_cast<size_t>(share));
    EXPECT_EQ(m.liveShapesOf(owner), static_cast<size_t>(share));
    // Nothing else lost: every mark and every live flag is still there.
    EXPECT_EQ(m.shapeCount(), static_cast<size_t>(2 * share));
    for (int32_t i = share; i < 2 * share; ++i) {
      GEO_GeoIndent id;
      id.Set(0, kBoard, kSource, owner, static_cast<uint16_t>(i));
      const auto s = m.findShape(id);
      ASSERT_TRUE(s) << "flag " << i;
      EXPECT_EQ(s->GetGeoStatus(), GEO_STATUS_FINISH) << "flag " << i;
    }
  }
  // A stale view here: the marks 0..share-1 were deleted and the flags
  // share..2share-1 fill the share, while the sharer found the marks back
  // and dropped the flags. Its whole data leaves room for what it lists
  // live, so every shape it lists is live afterwards and no other: the flags
  // it no longer lists (absent, or listed deleted after the marks) go
  // first, whatever order the records come in.
  enum Stale { kFlagsAbsent, kFlagsDeletedAfter, kHalfOfEach };
  for (const int32_t owner : {9, 3, 5}) {
    for (const Stale stale : {kFlagsAbsent, kFlagsDeletedAfter, kHalfOfEach}) {
      SCOPED_TRACE(::testing::Message() << "stale view of owner " << owner << ", whole data kind " << stale);
      InkGeometryManager m;
      ASSERT_NO_FATAL_FAILURE(participant(m));
      const int32_t share =
          static_cast<int32_t>(owner >= lim::kHandedOutOwnerIds ? lim::kMaxShapesUnassigned : lim::kMaxShapesPerOwner);
      auto record = [&](int32_t i) {
        return FlagRecord(owner, static_cast<uint16_t>(i), {i % 500, 10, i % 500 + 20, 30});
      };
      auto flags = [&](int32_t first) {
        for (int32_t i = first; i < first + share; ++i) {
          const auto packet = SyncPacket(record(i), 1);
          m.OnRecvSynGeoDataMsg(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1);
        }
      };
      flags(0);
      std::vector<GEO_CmdGeoItem> items;
      for (int32_t i = 0; i < share; ++i) items.push_back(Item(owner, static_cast<uint16_t>(i)));
      const auto del = ListPacket(GEO_CMD_DELETE, 6, items);
      m.OnListCommand(GEO_CMD_DELETE, del.data(), static_cast<int32_t>(del.size()), kBoard);
      flags(share);
      ASSERT_EQ(m.liveShapesOf(owner), static_cast<size_t>(share));

      // The sharer's live set, and its whole data.
      std::vector<bool> listedLive(static_cast<size_t>(2 * share), false);
      std::vector<uint8_t> all;
      auto live = [&](int32_t i) {
        const auto r = record(i);
        all.insert(all.end(), r.begin(), r.end());
        listedLive[static_cast<size_t>(i)] = true;
      };
      if (stale == kHalfOfEach) {
        for (int32_t i = 0; i < share / 2; ++i) live(i);
        for (int32_t i = share; i < share + share / 2; ++i) live(i);
      } else {
        for (int32_t i = 0; i < share; ++i) live(i);
      }
      if (stale == kFlagsDeletedAfter) {
        for (int32_t i = share; i < 2 * share; ++i)
          PutGeoHeader(all, GEO_TYPE_ICON, GEO_HEADER_DELETED, owner, static_cast<uint16_t>(i));
      }
      whole(m, 1, all);

      size_t wrong = 0;
      for (int32_t i = 0; i < 2 * share; ++i) {
        GEO_GeoIndent id;
        id.Set(0, kBoard, kSource, owner, static_cast<uint16_t>(i));
        const auto s = m.findShape(id);
        const bool isLive = s && s->GetGeoStatus() < GEO_STATUS_DELETE;
        if (isLive != listedLive[static_cast<size_t>(i)] && wrong++ < 5)
          ADD_FAILURE() << "shape " << i << (isLive ? " live" : " not live") << " after the whole data";
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(m.liveShapesOf(owner), static_cast<size_t>(share));
    }
  }
}

// The record of a shape drawn on an empty board by `steps` of owner 3,
// geo id 1, finished, as the shape writes it for whole data and sync
// records. Empty when none was drawn.
std::vector<uint8_t> RecordOfSteps(const std::vector<std::vector<uint8_t>>& steps, int32_t geoType) {
  MouseActionListen probe;
  StartEngine(probe, GeoEngineMode::kPlayer);
  for (const auto& step : steps) Push(probe, step);
  Push(probe, ListPacket(GEO_CMD_RELEASE, 6, {Item(3, 1)}));
  GEO_GeoIndent indent;
  indent.Set(geoType, kBoard, kSource, 3, 1);
  const auto s = probe.manager().findShape(indent);
  if (!s) return {};
  std::vector<uint8_t> out(static_cast<size_t>(s->GetSerlizeDataLen() + 64));
  const int32_t n = s->SerlizeDataInfo(out.data(), static_cast<int32_t>(out.size()), 1);
  if (n <= 4) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// `record` naming `owner` and `geoId` in its header.
std::vector<uint8_t> Renamed(std::vector<uint8_t> record, int32_t owner, uint16_t geoId) {
  record[1] = static_cast<uint8_t>((record[1] & 0xf0) | (owner & 0x0f));
  record[2] = static_cast<uint8_t>(geoId);
  record[3] = static_cast<uint8_t>(geoId >> 8);
  return record;
}

// A sync record or whole data that makes a new shape, or grows a stored
// one, is weighed against its owner's share before anything changes: with
// the room left from 64 bytes short of what the record adds to 64 bytes
// over, a record that fits is applied whole (the shape holds all of it,
// the share counts all of it); one that does not leaves the store, the
// shape (or that there is none), the made-shape counters and the owners'
// sequences as they were, and draws nothing. Every kind a record can make,
// and a curve's record growing a stored curve of fewer points (a stored
// text box keeps its text: a record only moves it); every owner id (0-7
// each with its share, 8-15 in the one they share).
TEST(HostileFloods, ARecordPastItsOwnersShareChangesNothing) {
  constexpr int32_t kProbeOwner = 3;
  constexpr int64_t kHeadroom = 48 << 10;  // room the tuning strokes can fill to any amount
  const int64_t one = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbeOwner, 1, 1), kProbeOwner));
  const int64_t perPoint =
      static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbeOwner, 1, 2), kProbeOwner)) - one;
  const int64_t bare = one - perPoint;
  ASSERT_EQ(perPoint % 4, 0);

  // Each kind's record (owner 3, geo id 1); for the kinds whose records
  // can grow a stored shape, the smaller one stored first. What the record
  // adds to the share, and what the shape then holds, on an empty board.
  // A summary (whole data only) is kept as it comes, without its points,
  // and only where its owner's share has room for the whole shape (needs).
  struct Kind {
    std::string what;
    std::vector<uint8_t> record, stored;
    int64_t adds = 0, grown = 0, needs = 0;
    bool summary = false;
  };
  std::vector<Kind> kinds;
  for (int32_t type = lim::kMinGeoType; type <= lim::kMaxGeoType; ++type) {
    if (type == 6 || type == GEO_TYPE_LASER) continue;  // no shape; a laser use is never finished by a record
    kinds.push_back({"a new shape of geo type " + std::to_string(type),
                     RecordOfSteps(ShapeSteps(type, kProbeOwner, 1), type), {}});
  }
  kinds.push_back({"a stored curve grown to 300 points", FullCurveRecord(kProbeOwner, 1, 300),
                   FullCurveRecord(kProbeOwner, 1, 3)});
  {
    // A finished curve's summary: the head of its full record, the point
    // count's low bit clear.
    std::vector<uint8_t> summary = FullCurveRecord(kProbeOwner, 1, 300);
    summary.resize(static_cast<size_t>(MediaDrawCurv::kRecordHeadSize));
    summary[MediaDrawCurv::kRecordHeadSize - 2] &= 0xfe;
    Kind kind{"a new curve's summary of 300 points", summary, {}};
    kind.summary = true;
    kind.needs = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbeOwner, 1, 300), kProbeOwner));
    kinds.push_back(kind);
  }
  for (Kind& kind : kinds) {
    ASSERT_GT(kind.record.size(), 4u) << kind.what;
    MouseActionListen probe;
    ASSERT_NO_FATAL_FAILURE(StartEngine(probe, kind.summary ? GeoEngineMode::kPlayer : GeoEngineMode::kLive));
    if (!kind.stored.empty()) Push(probe, SyncPacket(kind.stored, 1));
    const int64_t before = static_cast<int64_t>(probe.manager().liveBytesOf(kProbeOwner));
    if (kind.summary) {
      const auto packet = WholeDataPacket(1, kind.record);
      probe.manager().OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
    } else {
      Push(probe, SyncPacket(kind.record, 2));
    }
    kind.adds = static_cast<int64_t>(probe.manager().liveBytesOf(kProbeOwner)) - before;
    if (!kind.summary) kind.needs = kind.adds;
    GEO_GeoIndent any;
    any.Set(0, kBoard, kSource, kProbeOwner, 1);
    const auto s = probe.manager().findShape(any);
    ASSERT_NE(s, nullptr) << kind.what;
    kind.grown = s->GetSerlizeDataLen();
    ASSERT_GT(kind.adds, 0) << kind.what;
  }

  // The room before the record, in bytes over what it needs: every amount
  // (bytes are counted in fours) from 64 short to 64 over; under a
  // sanitizer, which takes some 40 times as long, the bound's neighbours
  // and the ends.
  std::vector<int64_t> spares;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  spares = {-64, -8, -4, 0, 4, 8, 64};
#else
  for (int64_t spare = -64; spare <= 64; spare += 4) spares.push_back(spare);
#endif
  enum class Road { kSync, kWholeData };
  size_t tried = 0, wrong = 0;
  for (int32_t owner = lim::kMinOwnerId; owner <= lim::kMaxOwnerId; ++owner) {
    const int64_t limit = static_cast<int64_t>(owner < lim::kHandedOutOwnerIds ? lim::kMaxShapeBytesPerOwner
                                                                                : lim::kMaxShapeBytesUnassigned);
    for (const Road road : {Road::kSync, Road::kWholeData}) {
      MouseActionListen engine;
      ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kPlayer));
      InkGeometryManager& m = engine.manager();
      FakeAvCore& av = FakeAvCore::Instance();
      uint16_t sequence = 2000, wholeId = 1;
      for (const auto& record : RecordsHolding(owner, static_cast<size_t>(limit - kHeadroom)))
        Push(engine, SyncPacket(record, sequence++));
      const int64_t base = static_cast<int64_t>(m.liveBytesOf(owner));
      ASSERT_EQ(base, limit - kHeadroom);
      auto held = [&] { return static_cast<int64_t>(m.liveBytesOf(owner)); };
      // Whole data lists every other live shape (bare headers: they stay as
      // they are) and the record.
      auto apply = [&](const std::vector<uint8_t>& record, uint16_t recordId) {
        if (road == Road::kSync) return Push(engine, SyncPacket(record, sequence++));
        std::vector<uint8_t> all;
        for (const auto& s : m.shapes()) {
          const GEO_GeoIndent id = s->GetGeoIndent();
          if (s->GetGeoStatus() >= GEO_STATUS_DELETE || (id.ownerId == owner && id.geoId == recordId)) continue;
          PutGeoHeader(all, id.geoType, GEO_HEADER_DRAWING, id.ownerId, id.geoId, id.sourceId);
        }
        all.insert(all.end(), record.begin(), record.end());
        const auto packet = WholeDataPacket(wholeId++, all);
        m.OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
      };
      uint16_t geoId = 20000, tunerId = 40000;
      for (const Kind& kind : kinds) {
        if (kind.summary && road == Road::kSync) continue;  // a sync record keeps no new shape's summary
        const int64_t adds = kind.adds, grown = kind.grown;
        for (const int64_t spare : spares) {
          const std::string what = (::testing::Message() << "owner " << owner << ", "
                                                          << (road == Road::kSync ? "sync record" : "whole data")
                                                          << ", " << kind.what << ", room " << spare
                                                          << " bytes over what it needs")
                                       .GetString();
          ++tried;
          const uint16_t id = geoId++;
          std::vector<GEO_CmdGeoItem> made{Item(owner, id)};
          if (!kind.stored.empty()) Push(engine, SyncPacket(Renamed(kind.stored, owner, id), sequence++));
          const int64_t before = limit - kind.needs - spare;
          const auto tuners = StrokesHolding(owner, tunerId, before - held(), bare, perPoint);
          ASSERT_FALSE(tuners.empty()) << what;
          for (const auto& record : tuners) {
            Push(engine, SyncPacket(record, sequence++));
            made.push_back(Item(owner, tunerId++));
          }
          ASSERT_EQ(held(), before) << what;
          GEO_GeoIndent indent;
          indent.Set(0, kBoard, kSource, static_cast<int16_t>(owner), id);
          auto state = [&] {
            const auto s = m.findShape(indent);
            std::vector<int64_t> out{s != nullptr, s ? s->GetGeoStatus() : -1, s ? s->GetSerlizeDataLen() : -1,
                                     static_cast<int64_t>(m.shapeCount()), m.editCounter(), m.finishedCounter()};
            for (const auto& [manageId, context] : m.manageContexts())
              out.insert(out.end(), {manageId, context.squence, context.geoId});
            return out;
          };
          const auto stateBefore = state();
          av.ClearRecords();
          apply(Renamed(kind.record, owner, id), id);
          const int64_t after = held();
          const auto s = m.findShape(indent);
          const bool fits = spare >= 0;
          const bool right =
              after <= limit &&
              (fits ? after == before + adds && s && s->GetSerlizeDataLen() == grown
                    : after == before && av.elements().empty() && av.commands().empty() && state() == stateBefore);
          if (!right && wrong++ < 10)
            ADD_FAILURE() << what << ": " << (fits ? "a record that fits" : "a record past the share") << " left "
                          << after << " bytes counted (share " << limit << ", before " << before << "), shape "
                          << (s ? s->GetSerlizeDataLen() : -1) << " bytes of record (whole " << grown << "), "
                          << av.elements().size() << " elements drawn, "
                          << (state() == stateBefore ? "store unchanged" : "store changed");
          Push(engine, ListPacket(GEO_CMD_DELETE, 6, made));
          if (held() != base && wrong++ < 10) ADD_FAILURE() << what << ": " << held() << " bytes once deleted";
        }
      }
    }
  }
  std::printf("records at the share's bound: %zu rows, %zu wrong\n", tried, wrong);
  EXPECT_EQ(wrong, 0u) << "of " << tried << " rows";
}

// Two threads race for the last room of an owner's share: one applies a
// received first step, which (applied) ends the owner's laser use, the
// other a sync record of the same owner that takes more than the laser
// gives back and no more than the step needs. Either may win, and one of
// them always does; the loser changes nothing: a refused step leaves the
// laser on and the owner's sequence as it was, and the share is never
// passed. Many rounds, each thread starting the step in every other one,
// so that the interleavings come up (the program runs under the thread
// checker too).
TEST(HostileFloods, TwoThreadsRacingForTheLastRoomLeaveTheLoserWithoutChange) {
  constexpr int32_t kOwner = 3;
  constexpr int32_t kRounds = 300;
  constexpr int64_t kHeadroom = 48 << 10;
  const int64_t limit = static_cast<int64_t>(lim::kMaxShapeBytesPerOwner);
  const int64_t one = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kOwner, 1, 1), kOwner));
  const int64_t perPoint = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kOwner, 1, 2), kOwner)) - one;
  const int64_t bare = one - perPoint;
  const auto laserPacket = ShapeSteps(GEO_TYPE_LASER, kOwner, 1)[0];
  const auto textPacket = ShapeSteps(GEO_TYPE_TEXT, kOwner, 1)[0];
  const int64_t laser = static_cast<int64_t>(ChargeOfPacket(laserPacket, kOwner));
  const int64_t step = static_cast<int64_t>(ChargeOfPacket(textPacket, kOwner));
  int32_t points = 1;
  while (bare + points * perPoint <= laser) ++points;
  ASSERT_LE(bare + points * perPoint, step) << "no record between the laser's bytes and the step's";

  MouseActionListen engine;
  ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kPlayer));
  InkGeometryManager& m = engine.manager();
  uint16_t sequence = 100;
  for (const auto& record : RecordsHolding(kOwner, static_cast<size_t>(limit - kHeadroom)))
    Push(engine, SyncPacket(record, sequence));
  auto held = [&] { return static_cast<int64_t>(m.liveBytesOf(kOwner)); };
  auto read = [](const std::vector<uint8_t>& packet, auto cmd, uint16_t geoId) {
    EXPECT_GT(cmd.UnSerlize(packet.data(), static_cast<int32_t>(packet.size())), 0);
    cmd.geoId = geoId;
    return cmd;
  };
  size_t stepWon = 0, recordWon = 0, wrong = 0;
  uint16_t tunerId = 40000;
  for (int32_t round = 0; round < kRounds; ++round) {
    const uint16_t laserId = static_cast<uint16_t>(1000 + 3 * round), stepId = laserId + 1, recordId = laserId + 2;
    // The room the step needs with the owner's laser on.
    std::vector<GEO_CmdGeoItem> made{Item(kOwner, laserId), Item(kOwner, stepId), Item(kOwner, recordId)};
    for (const auto& record : StrokesHolding(kOwner, tunerId, limit - step - laser - held(), bare, perPoint)) {
      Push(engine, SyncPacket(record, sequence));
      made.push_back(Item(kOwner, tunerId++));
    }
    // A step points into its command's text and points: the command lives as long as the step.
    const GEO_CmdLaserPen laserCmd = read(laserPacket, GEO_CmdLaserPen{}, laserId);
    GEO_DrawActionParam on = DrawActionFromCmd(laserCmd, kBoard);
    on.optSequence = ++sequence;
    ASSERT_EQ(m.DrawGeoElement(&on), 0);
    ASSERT_EQ(held(), limit - step) << "round " << round;
    GEO_GeoIndent laserIndent, stepIndent, recordIndent;
    laserIndent.Set(GEO_TYPE_LASER, kBoard, kSource, kOwner, laserId);
    stepIndent.Set(GEO_TYPE_TEXT, kBoard, kSource, kOwner, stepId);
    recordIndent.Set(GEO_TYPE_CURVE, kBoard, kSource, kOwner, recordId);
    const auto laserShape = m.findShape(laserIndent);
    ASSERT_NE(laserShape, nullptr);
    const uint16_t sequenceBefore = m.manageContexts()[kOwner].squence;

    const GEO_CmdDrawText textCmd = read(textPacket, GEO_CmdDrawText{}, stepId);
    GEO_DrawActionParam first = DrawActionFromCmd(textCmd, kBoard, m);
    first.optSequence = static_cast<uint16_t>(sequence + 1);
    // The record keeps the owner's sequence as it stands.
    const auto record = SyncPacket(FullCurveRecord(kOwner, recordId, points), sequence);
    auto applyStep = [&] { m.DrawGeoElement(&first); };
    auto applyRecord = [&] { m.OnRecvSynGeoDataMsg(record.data() + 1, static_cast<int32_t>(record.size()) - 1); };
    std::atomic<bool> up{false}, go{false};
    std::thread other([&] {
      up = true;
      while (!go) std::this_thread::yield();
      if (round % 2 == 0) applyRecord(); else applyStep();
    });
    while (!up) std::this_thread::yield();
    go = true;
    if (round % 2 == 0) applyStep(); else applyRecord();
    other.join();

    const bool stepMade = m.findShape(stepIndent) != nullptr, recordMade = m.findShape(recordIndent) != nullptr;
    stepWon += stepMade, recordWon += recordMade && !stepMade;
    const bool laserOn = laserShape->GetGeoStatus() < GEO_STATUS_DELETE;
    const uint16_t sequenceAfter = m.manageContexts()[kOwner].squence;
    const bool right = held() <= limit && (stepMade || recordMade) &&
                       (stepMade ? !laserOn : laserOn && sequenceAfter == sequenceBefore);
    if (!right && wrong++ < 10)
      ADD_FAILURE() << "round " << round << ": step " << (stepMade ? "applied" : "refused") << ", record "
                    << (recordMade ? "applied" : "refused") << ", laser " << (laserOn ? "on" : "ended")
                    << ", owner's sequence " << sequenceBefore << " -> " << sequenceAfter << ", " << held()
                    << " bytes counted (share " << limit << ")";
    Push(engine, ListPacket(GEO_CMD_DELETE, 6, made));
    sequence = std::max(sequence, sequenceAfter);
  }
  std::printf("racing for the last room: %d rounds, the step won %zu, the record %zu, %zu wrong\n", kRounds, stepWon,
              recordWon, wrong);
  EXPECT_EQ(wrong, 0u);
}

// A flood of packets that a full share refuses (first steps of every kind,
// steps growing an owner's open stroke, sync records and whole data of new
// shapes) logs the full share once, however long it lasts and whatever
// other owners draw meanwhile; with room again and the share full anew, once
// more. With the room left below the least of shapes, and with room for
// the least of shapes but for no record or first step (growing steps
// would fit there: none is sent). The engine opens the log itself and
// never closes it, so closing the capture writes out nothing: the lines are
// read once an end mark logged after the flood is in the files. (Run in a
// process of its own: the first open of the log must be the capture's.)
TEST(HostileFloods, AFloodOfRefusedPacketsLogsTheFullShareOncePerEpisode) {
  LogCapture capture;
  GEO_LOG_ERROR("[GEO]start of the floods");
  ASSERT_TRUE(wait_until([&] { return capture.find("[GEO]start of the floods").level != 0; }))
      << "the log was opened before the capture: run this test alone";
  constexpr int32_t kOwner = 3, kOther = 5;
  constexpr int32_t kFloods = 20;
  const int64_t limit = static_cast<int64_t>(lim::kMaxShapeBytesPerOwner);
  const int64_t one = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kOwner, 1, 1), kOwner));
  const int64_t perPoint = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kOwner, 1, 2), kOwner)) - one;
  const int64_t bare = one - perPoint;
  int32_t mark = 0;
  // The lines that told owner 3's share full, once everything logged so far
  // is in the files.
  auto fullLines = [&] {
    const std::string end = "[GEO]end of flood " + std::to_string(++mark);
    GEO_LOG_ERROR("%s", end.c_str());
    EXPECT_TRUE(wait_until([&] { return capture.find(end).level != 0; }));
    size_t n = 0;
    for (const auto& r : capture.records())
      if (r.text.find("owner 3 has its whole share of the board") != std::string::npos) ++n;
    return n;
  };
  // What each kind's first step needs, on an empty board.
  std::map<int32_t, int64_t> firstCharge;
  for (int32_t type = lim::kMinGeoType; type <= lim::kMaxGeoType; ++type)
    if (type != 6) firstCharge[type] = static_cast<int64_t>(ChargeOfPacket(ShapeSteps(type, kOwner, 1)[0], kOwner));
  size_t expected = fullLines();
  for (const int64_t room : {int64_t{8}, int64_t{1024 + 8}}) {
    SCOPED_TRACE(::testing::Message() << "room " << room);
    MouseActionListen engine;
    ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kPlayer));
    InkGeometryManager& m = engine.manager();
    uint16_t sequence = 2000, wholeId = 1, geoId = 20000, otherId = 1;
    for (const auto& record : RecordsHolding(kOwner, static_cast<size_t>(limit - (48 << 10))))
      Push(engine, SyncPacket(record, sequence++));
    // The owner's stroke left open.
    const uint16_t open = geoId++;
    const auto stroke = ShapeSteps(GEO_TYPE_CURVE, kOwner, open);
    Push(engine, stroke[0]);
    for (int32_t episode = 0; episode < 2; ++episode) {
      std::vector<GEO_CmdGeoItem> tuners;
      for (const auto& record : StrokesHolding(kOwner, static_cast<uint16_t>(40000 + 100 * episode),
                                               limit - room - static_cast<int64_t>(m.liveBytesOf(kOwner)), bare,
                                               perPoint)) {
        Push(engine, SyncPacket(record, sequence++));
        tuners.push_back(Item(kOwner, static_cast<uint16_t>(40000 + 100 * episode + tuners.size())));
      }
      ASSERT_EQ(static_cast<int64_t>(m.liveBytesOf(kOwner)), limit - room);
      const size_t shapes = m.shapeCount();
      for (int32_t flood = 0; flood < kFloods; ++flood) {
        for (const auto& [type, charge] : firstCharge)
          if (charge > room) Push(engine, ShapeSteps(type, kOwner, geoId++)[0]);
        if (room < perPoint)
          for (size_t i = 1; i + 1 < stroke.size(); ++i) Push(engine, stroke[i]);
        Push(engine, SyncPacket(FlagRecord(kOwner, geoId++, {10, 10, 42, 42}), sequence++));
        Push(engine, SyncPacket(FullCurveRecord(kOwner, geoId++, 50), sequence++));
        std::vector<uint8_t> all;
        for (const auto& s : m.shapes()) {
          const GEO_GeoIndent id = s->GetGeoIndent();
          if (s->GetGeoStatus() < GEO_STATUS_DELETE)
            PutGeoHeader(all, id.geoType, GEO_HEADER_DRAWING, id.ownerId, id.geoId, id.sourceId);
        }
        const auto record = FlagRecord(kOwner, geoId++, {50, 10, 82, 42});
        all.insert(all.end(), record.begin(), record.end());
        const auto packet = WholeDataPacket(wholeId++, all);
        m.OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
        // Another owner draws meanwhile, within its own share.
        Push(engine, FlagPacket(kOther, otherId++, GEO_TYPE_ICON));
      }
      EXPECT_EQ(static_cast<int64_t>(m.liveBytesOf(kOwner)), limit - room) << "a refused packet took room";
      EXPECT_EQ(m.shapeCount(), shapes + kFloods) << "only the other owner's flags are new";
      EXPECT_EQ(fullLines(), ++expected) << "episode " << episode;
      // Room again: the owner draws a stroke, and its share fills anew.
      Push(engine, ListPacket(GEO_CMD_DELETE, 6, tuners));
      for (const auto& step : ShapeSteps(GEO_TYPE_CURVE, kOwner, geoId++)) Push(engine, step);
    }
  }
}

// ------------------------------------------------------------ whole data and the shares

// A participant's drawing manager on its own (no engine threads), sending
// through `exit`, on a board with one source shown.
struct Participant {
  inkgeo::testing::RecordingExit exit;
  InkGeometryManager m;
  uint16_t wholeId = 1;

  explicit Participant(int32_t manageId) {
    FakeAvCore& av = FakeAvCore::Instance();
    av.Reset();
    av.AddStream(kBoard, 2);
    av.AddSource(kBoard, kSource, {100, 50, 4000, 4000});
    AvCoreInitParam p{};
    p.reportFunCallBack = &IgnoreReport;
    EXPECT_EQ(m.Init(&p, &exit, 5), 0);
    m.OnSetShareUserInfo(kSharerUser, kBoard);
    if (manageId >= 0) m.SetGeoManagContext(manageId, -1, -1);
  }
  // Whole data listing every live shape but `except` by a bare header
  // (which changes nothing), then `records`; the sharer's table gives
  // `owner` the packet id 1.
  void Whole(const std::vector<std::vector<uint8_t>>& records, const std::vector<GEO_GeoIndent>& except = {},
             int32_t owner = -1) {
    std::vector<uint8_t> out(64);
    int32_t len = WriteWholeDataHead(out.data(), static_cast<int32_t>(out.size()), wholeId++);
    std::vector<GeoSequenceEntry> table;
    if (owner >= 0) table.push_back({static_cast<uint8_t>(owner), 1});
    len += WriteSequenceTable(out.data() + len, static_cast<int32_t>(out.size()) - len, table);
    out.resize(static_cast<size_t>(len));
    for (const auto& shape : m.shapes()) {
      const GEO_GeoIndent id = shape->GetGeoIndent();
      if (shape->GetGeoStatus() >= GEO_STATUS_DELETE || std::find(except.begin(), except.end(), id) != except.end())
        continue;
      PutGeoHeader(out, id.geoType, GEO_HEADER_DRAWING, id.ownerId, id.geoId, id.sourceId);
    }
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    ASSERT_EQ(SetWholeDataLength(out.data(), static_cast<int32_t>(out.size()), static_cast<uint32_t>(out.size())), 0);
    m.OnPushGeoData(out.data() + 1, static_cast<int32_t>(out.size()) - 1, kBoard);
  }
  void Sync(const std::vector<uint8_t>& record) {
    const auto packet = SyncPacket(record, 7);
    m.OnRecvSynGeoDataMsg(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1);
  }
  void Delete(int32_t sender, const std::vector<GEO_CmdGeoItem>& items) {
    const auto packet = ListPacket(GEO_CMD_DELETE, sender, items);
    m.OnListCommand(packet[0], packet.data(), static_cast<int32_t>(packet.size()), kBoard);
  }
  // A text step giving `owner`'s box `text`, refused by the render: the box
  // keeps the text but is not live.
  void RefusedTextStep(int32_t owner, uint16_t geoId, const std::string& text) {
    GEO_CmdDrawText c;
    c.sourceId = kSource, c.ownerId = static_cast<uint8_t>(owner), c.geoId = geoId;
    c.rect = {kRowLeft, 3000, kRowLeft + 100, 3030};
    c.colorIndex = 5, c.fontCode = 1, c.textSize = 20;
    c.optSequence = 9;
    ASSERT_EQ(c.SetText(text.data(), static_cast<int32_t>(text.size())), 0);
    FakeAvCore::Instance().SetElementHook([](int32_t, int, DrawElementParam* e) -> std::optional<int32_t> {
      if (e->elementType == ELEMENT_TEXT) return -77;
      return std::nullopt;
    });
    GEO_DrawActionParam a = DrawActionFromCmd(c, kBoard, m);
    m.DrawGeoElement(&a);
    FakeAvCore::Instance().SetElementHook(nullptr);
  }
  int64_t Held(int32_t owner) { return static_cast<int64_t>(m.liveBytesOf(owner)); }
  bool Live(const GEO_GeoIndent& id) {
    const auto s = m.findShape(id);
    return s && s->GetGeoStatus() < GEO_STATUS_DELETE;
  }
  size_t SentDeletes() const {
    size_t n = 0;
    for (const auto& sent : exit.sent)
      if (!sent.bytes.empty() && sent.bytes[0] == GEO_CMD_DELETE) ++n;
    return n;
  }
};

GEO_GeoIndent Identity(int32_t geoType, int32_t owner, uint16_t geoId) {
  GEO_GeoIndent id;
  id.Set(geoType, kBoard, kSource, static_cast<int16_t>(owner), geoId);
  return id;
}

// A curve record's summary form: its head, announcing its points.
std::vector<uint8_t> SummaryOf(std::vector<uint8_t> curveRecord) {
  curveRecord.resize(static_cast<size_t>(MediaDrawCurv::kRecordHeadSize));
  curveRecord[curveRecord.size() - 2] &= 0xfe;
  return curveRecord;
}

// The share's measures: a stroke's bytes without points, and per point.
struct StrokeBytes {
  int64_t bare, perPoint;
};
StrokeBytes MeasureStrokes() {
  constexpr int32_t kProbe = 3;
  const int64_t one = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbe, 1, 1), kProbe));
  const int64_t perPoint = static_cast<int64_t>(ChargeOfRecord(FullCurveRecord(kProbe, 1, 2), kProbe)) - one;
  return {one - perPoint, perPoint};
}

int64_t ShareLimit(int32_t owner) {
  return static_cast<int64_t>(owner < lim::kHandedOutOwnerIds ? lim::kMaxShapeBytesPerOwner
                                                              : lim::kMaxShapeBytesUnassigned);
}

// A whole-data record that names a shape that is not live (a deleted mark,
// or a box its render refused, which keeps its text) is charged against
// the owner's share only what it brings back live: a mark of another
// user's deletion or a refused box comes back, in either form of record,
// with all it keeps, when the share has room for that and not otherwise; a
// shape of the local participant's own that it deleted itself does not
// come back, so the record costs nothing and, however full the share, the
// deletion is told again. Every owner, boxes and curves, detail and
// summary records, the room from 8 bytes short of what the shape holds to
// 8 bytes over.
TEST(HostileFloods, AWholeDataRecordOfAShapeNotLiveIsChargedOnlyWhatItBringsBack) {
  constexpr int64_t kHeadroom = 16 << 10;
  constexpr int32_t kPoints = 60;
  const std::string kText(40, 't');
  const StrokeBytes b = MeasureStrokes();
  const int64_t boxHolds = static_cast<int64_t>(ChargeOfRecord(TextRecord(3, 1, kText, true), 3));
  const int64_t curveHolds = b.bare + b.perPoint * kPoints;

  enum class Kind { kBox, kCurve };
  enum class Mark { kDeletedHere, kDeletedByOther, kRefused };
  struct Row {
    Kind kind;
    Mark mark;
    bool detail;
  };
  std::vector<Row> rows;
  for (const Kind kind : {Kind::kBox, Kind::kCurve})
    for (const Mark mark : {Mark::kDeletedHere, Mark::kDeletedByOther, Mark::kRefused})
      for (const bool detail : {true, false})
        if (mark != Mark::kRefused || kind == Kind::kBox) rows.push_back({kind, mark, detail});
  auto markName = [](Mark k) {
    return k == Mark::kDeletedHere ? "our own shape deleted here"
           : k == Mark::kDeletedByOther ? "a mark another user deleted"
                                        : "a box its render refused";
  };

  size_t tried = 0, wrong = 0;
  std::map<std::string, size_t> wrongBy;
  for (int32_t owner = lim::kMinOwnerId; owner <= lim::kMaxOwnerId; ++owner) {
    const int64_t limit = ShareLimit(owner);
    for (const bool own : {true, false}) {
      // Our own shapes are the rows' only in a participant whose manage id
      // is the owner's.
      Participant p(own ? owner : -1);
      const auto fill = RecordsHolding(owner, static_cast<size_t>(limit - kHeadroom));
      ASSERT_FALSE(fill.empty());
      p.Whole(fill);
      const int64_t base = p.Held(owner);
      ASSERT_EQ(base, limit - kHeadroom) << "owner " << owner;
      uint16_t geoId = 20000, tunerId = 40000;
      for (const Row& row : rows) {
        if ((row.mark == Mark::kDeletedHere) != own) continue;
        const int64_t holds = row.kind == Kind::kBox ? boxHolds : curveHolds;
        for (int64_t spare = -8; spare <= 8; spare += 4) {
          const std::string what =
              (::testing::Message() << "owner " << owner << ", " << (row.kind == Kind::kBox ? "box" : "curve")
                                    << ", " << markName(row.mark) << ", " << (row.detail ? "detail" : "summary")
                                    << " record, room " << spare << " bytes over what it holds")
                  .GetString();
          ++tried;
          const uint16_t id = geoId++;
          const GEO_GeoIndent indent = Identity(row.kind == Kind::kBox ? GEO_TYPE_TEXT : GEO_TYPE_CURVE, owner, id);
          const auto detailRecord = row.kind == Kind::kBox ? TextRecord(owner, id, kText, true)
                                                           : CurveRecordAt(owner, id, kPoints, {2200, 3700});
          const auto record = row.detail ? detailRecord
                              : row.kind == Kind::kBox ? TextRecord(owner, id, kText, false)
                                                       : SummaryOf(detailRecord);
          // The shape the row meets.
          if (row.mark == Mark::kRefused) {
            p.Whole({TextRecord(owner, id, kText, false)});
            p.RefusedTextStep(owner, id, kText);
            const auto s = p.m.findShape(indent);
            ASSERT_TRUE(s && s->GetGeoStatus() == GEO_STATUS_INVALID) << what;
          } else {
            p.Whole({detailRecord});
            ASSERT_TRUE(p.Live(indent)) << what;
            p.Delete(own ? owner : 6, {Item(owner, id)});
            ASSERT_FALSE(p.Live(indent)) << what;
            // Our own shape, operated here: the sharer's table says it has
            // seen that operation.
            if (own) p.m.findShape(indent)->SetOptSquence(0);
          }
          const int64_t before = limit - holds - spare;
          ASSERT_EQ(p.Held(owner), base) << what;
          const auto tuners = StrokesHolding(owner, tunerId, before - base, b.bare, b.perPoint);
          ASSERT_FALSE(tuners.empty()) << what;
          std::vector<GEO_CmdGeoItem> made{Item(owner, id)};
          for (size_t i = 0; i < tuners.size(); ++i) made.push_back(Item(owner, tunerId++));
          // Our own shapes come only in whole data (a sync record of ours
          // is an echo). Another owner's come in sync records, which draw
          // each new shape over the layer as it is: a layer drawn anew
          // drops a box its render refused.
          if (own) {
            p.Whole(tuners);
          } else {
            for (const auto& tuner : tuners) p.Sync(tuner);
          }
          ASSERT_EQ(p.Held(owner), before) << what;
          ASSERT_NE(p.m.findShape(indent), nullptr) << what;
          const int32_t statusBefore = p.m.findShape(indent)->GetGeoStatus();
          p.exit.sent.clear();
          p.Whole({record}, {}, owner);
          const int64_t after = p.Held(owner);
          const auto s = p.m.findShape(indent);
          bool right = s != nullptr && after <= limit;
          if (right && row.mark == Mark::kDeletedHere) {
            right = after == before && s->GetGeoStatus() == statusBefore && p.SentDeletes() == 1;
          } else if (right) {
            const bool fits = spare >= 0;
            right = fits ? after == before + holds && p.Live(indent)
                         : after == before && s->GetGeoStatus() == statusBefore;
          }
          if (!right) ++wrongBy[(::testing::Message() << (row.kind == Kind::kBox ? "box" : "curve") << ", "
                                                      << markName(row.mark) << ", "
                                                      << (row.detail ? "detail" : "summary") << " record")
                                    .GetString()];
          if (!right && wrong++ < 10)
            ADD_FAILURE() << what << ": " << after << " bytes counted (share " << limit << ", before " << before
                          << ", the shape holds " << holds << "), status " << (s ? s->GetGeoStatus() : -1) << " (was "
                          << statusBefore << "), " << p.SentDeletes() << " deletions sent";
          p.Delete(6, made);
          if (p.Held(owner) != base && wrong++ < 10)
            ADD_FAILURE() << what << ": " << p.Held(owner) << " bytes counted once deleted, " << base << " before";
        }
      }
    }
  }
  std::printf("shapes not live in whole data: %zu rows, %zu wrong\n", tried, wrong);
  for (const auto& [kind, n] : wrongBy) std::printf("  %s: %zu wrong\n", kind.c_str(), n);
  EXPECT_EQ(wrong, 0u) << "of " << tried << " rows";
}

// Calls `visit` with every order of `items` (as indexes into them).
void EveryOrder(size_t items, const std::function<void(const std::vector<size_t>&)>& visit) {
  std::vector<size_t> order(items);
  for (size_t i = 0; i < items; ++i) order[i] = i;
  do {
    visit(order);
  } while (std::next_permutation(order.begin(), order.end()));
}

// What whole data keeps of an owner's share does not hang on the order of
// its records. One packet brings back a curve and a box another user
// deleted, makes a new curve, and deletes a live curve of the same owner;
// the share has room for all it adds once the deletion freed its room,
// from 8 bytes short to 8 bytes over. In every order of those four records
// the packet leaves the same board; the share is never overrun; a packet
// with room for all keeps all; and of what is left out, nothing would have
// fitted the room that was left. Every owner.
TEST(HostileFloods, WholeDataKeepsTheSameWithinAShareInEveryOrderOfItsRecords) {
  constexpr int64_t kHeadroom = 64 << 10;
  const std::string kText(100, 'x');
  const StrokeBytes b = MeasureStrokes();
  const int64_t boxHolds = static_cast<int64_t>(ChargeOfRecord(TextRecord(3, 1, kText, true), 3));
  constexpr int32_t kMarkPoints = 300, kNewPoints = 50, kFreedPoints = 200;
  // What each charging record adds: the curve and the box brought back,
  // and the new curve.
  const std::vector<int64_t> adds = {b.bare + b.perPoint * kMarkPoints, boxHolds, b.bare + b.perPoint * kNewPoints};
  const int64_t freed = b.bare + b.perPoint * kFreedPoints;
  const int64_t need = adds[0] + adds[1] + adds[2] - freed;

  size_t tried = 0, wrong = 0;
  for (int32_t owner = lim::kMinOwnerId; owner <= lim::kMaxOwnerId; ++owner) {
    const int64_t limit = ShareLimit(owner);
    Participant p(-1);
    const auto fill = RecordsHolding(owner, static_cast<size_t>(limit - kHeadroom));
    ASSERT_FALSE(fill.empty());
    p.Whole(fill);
    const int64_t base = p.Held(owner);
    ASSERT_EQ(base, limit - kHeadroom);
    uint16_t geoId = 20000, tunerId = 40000;
    for (int64_t spare = -8; spare <= 8; spare += 4) {
      std::optional<std::vector<bool>> first;
      EveryOrder(4, [&](const std::vector<size_t>& order) {
        std::string what = (::testing::Message() << "owner " << owner << ", room " << spare << " over the need, order")
                               .GetString();
        for (size_t i : order) what += " " + std::to_string(i);
        ++tried;
        const uint16_t curveId = geoId++, boxId = geoId++, newId = geoId++, freedId = geoId++;
        const std::vector<GEO_GeoIndent> ids = {Identity(GEO_TYPE_CURVE, owner, curveId),
                                                Identity(GEO_TYPE_TEXT, owner, boxId),
                                                Identity(GEO_TYPE_CURVE, owner, newId)};
        const GEO_GeoIndent freedIndent = Identity(GEO_TYPE_CURVE, owner, freedId);
        const auto curveRecord = CurveRecordAt(owner, curveId, kMarkPoints, {2200, 3600});
        const auto boxRecord = TextRecord(owner, boxId, kText, true);
        // The marks, and the live curve the packet deletes.
        p.Whole({curveRecord, boxRecord});
        p.Delete(6, {Item(owner, curveId), Item(owner, boxId)});
        p.Whole({CurveRecordAt(owner, freedId, kFreedPoints, {2200, 3700})});
        const int64_t before = limit - need - spare;
        const auto tuners = StrokesHolding(owner, tunerId, before - p.Held(owner), b.bare, b.perPoint);
        std::vector<GEO_CmdGeoItem> made = {Item(owner, curveId), Item(owner, boxId), Item(owner, newId),
                                            Item(owner, freedId)};
        for (size_t i = 0; i < tuners.size(); ++i) made.push_back(Item(owner, tunerId++));
        p.Whole(tuners);
        if (p.Held(owner) != before) {
          if (wrong++ < 10)
            ADD_FAILURE() << what << ": the share holds " << p.Held(owner) << ", not " << before << " (tuners "
                          << tuners.size() << ", marks live " << p.Live(ids[0]) << p.Live(ids[1]) << ", freed "
                          << p.Live(freedIndent) << ")";
          p.Delete(6, made);
          return;
        }
        std::vector<uint8_t> deleted;
        PutGeoHeader(deleted, GEO_TYPE_CURVE, GEO_HEADER_DELETED, owner, freedId);
        const std::vector<std::vector<uint8_t>> records = {
            curveRecord, boxRecord, CurveRecordAt(owner, newId, kNewPoints, {2600, 3700}), deleted};
        std::vector<std::vector<uint8_t>> packet;
        for (size_t i : order) packet.push_back(records[i]);
        p.Whole(packet, {freedIndent});
        const int64_t after = p.Held(owner);
        std::vector<bool> kept;
        for (const auto& id : ids) kept.push_back(p.Live(id));
        bool right = after <= limit && !p.Live(freedIndent);
        for (size_t i = 0; i < ids.size(); ++i) {
          if (spare >= 0 && !kept[i]) right = false;                // room for all: all kept
          if (!kept[i] && after + adds[i] <= limit) right = false;  // left out though it fits
        }
        int64_t expected = before - freed;
        for (size_t i = 0; i < ids.size(); ++i)
          if (kept[i]) expected += adds[i];
        if (after != expected) right = false;
        if (!first) first = kept;
        if (kept != *first) right = false;  // another order kept something else
        if (!right && wrong++ < 10)
          ADD_FAILURE() << what << ": kept curve " << kept[0] << ", box " << kept[1] << ", new curve " << kept[2]
                        << " (first order: " << (*first)[0] << (*first)[1] << (*first)[2] << "), " << after
                        << " bytes counted (share " << limit << ", before " << before << ", expected " << expected
                        << "), the deleted curve " << (p.Live(freedIndent) ? "live" : "deleted");
        p.Delete(6, made);
        if (p.Held(owner) != base && wrong++ < 10)
          ADD_FAILURE() << what << ": " << p.Held(owner) << " bytes counted once deleted, " << base << " before";
      });
    }
  }
  std::printf("whole data in every order at the share's bound: %zu packets, %zu wrong\n", tried, wrong);
  EXPECT_EQ(wrong, 0u) << "of " << tried << " packets";
}

// New shapes that whole data makes stack as it lists them, as on the
// sharer's board, whatever order their owners' shares took them in: every
// order of four new shapes of four owners, and of two kinds.
TEST(HostileFloods, NewShapesFromWholeDataStackAsTheDataListsThem) {
  const std::vector<std::vector<uint8_t>> records = {
      CurveRecordAt(5, 30, 20, {2200, 3600}), TextRecord(1, 10, "text", true), FlagRecord(12, 20, {10, 10, 42, 42}),
      CurveRecordAt(0, 40, 20, {2600, 3600})};
  const std::vector<GEO_GeoIndent> ids = {Identity(GEO_TYPE_CURVE, 5, 30), Identity(GEO_TYPE_TEXT, 1, 10),
                                          Identity(GEO_TYPE_ICON, 12, 20), Identity(GEO_TYPE_CURVE, 0, 40)};
  size_t wrong = 0;
  EveryOrder(records.size(), [&](const std::vector<size_t>& order) {
    Participant p(-1);
    std::vector<std::vector<uint8_t>> packet;
    for (size_t i : order) packet.push_back(records[i]);
    p.Whole(packet);
    std::vector<GEO_GeoIndent> stacked, listed;
    for (const auto& s : p.m.shapes()) stacked.push_back(s->GetGeoIndent());
    for (size_t i : order) listed.push_back(ids[i]);
    if (stacked != listed && wrong++ < 5) {
      std::string what;
      for (size_t i : order) what += " " + std::to_string(i);
      ADD_FAILURE() << "order" << what << ": " << stacked.size() << " shapes, not stacked as listed";
    }
  });
  EXPECT_EQ(wrong, 0u);
}

// Whole data that pushes the deleted marks past their bound, or comes when
// they already are, while it brings a deleted curve back and makes three
// new shapes. The marks went past the bound by a delete command before the
// data, by deleted records in it, or by the data no longer listing 4200
// shapes; the four records come in every order. The curve comes back live
// where it stood (at the bottom, and there again after the next whole
// data), the new shapes stack as listed, and the marks are back within
// their bound once the data is applied.
TEST(HostileFloods, WholeDataPastTheDeletedMarksBoundKeepsWhatItBringsBack) {
  enum class Past { kByCommandBefore, kByDeletedRecords, kByNoLongerListing };
  const GEO_GeoIndent mark = Identity(GEO_TYPE_CURVE, 1, 5);
  const auto markRecord = CurveRecordAt(1, 5, 60, {2200, 3600});
  const std::vector<uint16_t> newIds = {40, 30, 20};
  size_t wrong = 0, tried = 0;
  for (const Past past : {Past::kByCommandBefore, Past::kByDeletedRecords, Past::kByNoLongerListing}) {
    const char* how = past == Past::kByCommandBefore    ? "a delete command before"
                      : past == Past::kByDeletedRecords ? "deleted records"
                                                        : "no longer listed";
    EveryOrder(newIds.size() + 1, [&](const std::vector<size_t>& order) {
      ++tried;
      Participant p(-1);
      p.Whole({markRecord});
      p.Delete(6, {Item(1, 5)});
      ASSERT_FALSE(p.Live(mark));
      std::vector<std::vector<uint8_t>> fill, deletedRecords;
      std::vector<GEO_GeoIndent> old;
      std::vector<GEO_CmdGeoItem> items[2];
      for (int32_t owner : {1, 2})
        for (size_t i = 0; i < 2100; ++i) {
          const uint16_t id = static_cast<uint16_t>(100 + i);
          const int32_t x = static_cast<int32_t>(i % 500);
          fill.push_back(FlagRecord(owner, id, {x, 10, x + 20, 30}));
          old.push_back(Identity(GEO_TYPE_ICON, owner, id));
          items[owner - 1].push_back(Item(owner, id));
          deletedRecords.emplace_back();
          PutGeoHeader(deletedRecords.back(), GEO_TYPE_ICON, GEO_HEADER_DELETED, owner, id);
        }
      p.Whole(fill);
      ASSERT_GT(old.size(), lim::kMaxDeletedShapes);
      if (past == Past::kByCommandBefore)
        for (const auto& list : items) p.Delete(6, list);
      std::vector<std::vector<uint8_t>> packet;
      if (past == Past::kByDeletedRecords) packet = deletedRecords;
      std::vector<std::vector<uint8_t>> board;  // the sharer's board, as listed
      std::vector<GEO_GeoIndent> listed;
      for (size_t i : order) {
        if (i == 0) {
          board.push_back(markRecord);
          continue;
        }
        board.push_back(FlagRecord(3, newIds[i - 1], {50, 50, 90, 90}));
        listed.push_back(Identity(GEO_TYPE_ICON, 3, newIds[i - 1]));
      }
      packet.insert(packet.end(), board.begin(), board.end());
      p.Whole(packet, past == Past::kByNoLongerListing ? old : std::vector<GEO_GeoIndent>{});
      std::string what = std::string(how) + ", order";
      for (size_t i : order) what += " " + std::to_string(i);
      auto check = [&](const char* when) {
        const auto shapes = p.m.shapes();
        size_t marks = 0;
        for (const auto& s : shapes) marks += s->GetGeoStatus() >= GEO_STATUS_DELETE;
        std::vector<GEO_GeoIndent> top;
        for (size_t i = shapes.size() >= listed.size() ? shapes.size() - listed.size() : 0; i < shapes.size(); ++i)
          top.push_back(shapes[i]->GetGeoIndent());
        const bool markAtBottom = !shapes.empty() && shapes.front()->GetGeoIndent() == mark;
        if ((!p.Live(mark) || !markAtBottom || top != listed || marks > lim::kMaxDeletedShapes) && wrong++ < 8)
          ADD_FAILURE() << what << ", " << when << ": the curve " << (p.Live(mark) ? "live" : "not live")
                        << (markAtBottom ? " at the bottom" : " not at the bottom") << ", new shapes "
                        << (top == listed ? "as listed" : "not as listed") << ", " << marks << " deleted marks";
      };
      check("once applied");
      p.Whole(board);  // the same board again
      check("after the next whole data");
    });
  }
  EXPECT_EQ(wrong, 0u) << "of " << tried << " packets";
}

// Records of one shape in one whole data take effect in the data's order,
// whatever round takes them: from a live curve and from a deleted mark,
// every sequence of one to three records of it, each the curve in full or
// a deleted record. The last record decides: the curve is live after it
// exactly when that record is the curve in full.
TEST(HostileFloods, RecordsOfOneShapeInOneWholeDataTakeEffectInTheirOrder) {
  const GEO_GeoIndent id = Identity(GEO_TYPE_CURVE, 4, 77);
  const auto full = CurveRecordAt(4, 77, 30, {2200, 3600});
  std::vector<uint8_t> deleted;
  PutGeoHeader(deleted, GEO_TYPE_CURVE, GEO_HEADER_DELETED, 4, 77);
  size_t wrong = 0;
  for (const bool startsLive : {true, false})
    for (size_t n = 1; n <= 3; ++n)
      for (uint32_t bits = 0; bits < (1u << n); ++bits) {
        Participant p(-1);
        p.Whole({full});
        if (!startsLive) p.Delete(6, {Item(4, 77)});
        ASSERT_EQ(p.Live(id), startsLive);
        std::vector<std::vector<uint8_t>> packet;
        std::string what = startsLive ? "live:" : "deleted:";
        for (size_t i = 0; i < n; ++i) {
          const bool isFull = (bits >> i & 1u) != 0;
          packet.push_back(isFull ? full : deleted);
          what += isFull ? " full" : " deleted";
        }
        // The data does not list the curve otherwise (a bare header of a
        // live shape would come first).
        p.Whole(packet, {id});
        const bool expected = (bits >> (n - 1) & 1u) != 0;
        if (p.Live(id) != expected && wrong++ < 8)
          ADD_FAILURE() << what << ": the curve " << (p.Live(id) ? "live" : "deleted");
      }
  EXPECT_EQ(wrong, 0u);
}

// A live curve that whole data no longer lists frees its owner's share for
// what the same data adds, as one it deletes by record does: at a full
// share, a new curve of the same size is kept in its place. Every owner
// slot kind, and either way of leaving the old curve out.
TEST(HostileFloods, AShapeNoLongerListedFreesItsRoomForWhatTheDataAdds) {
  const StrokeBytes b = MeasureStrokes();
  constexpr int32_t kPts = 100;
  const int64_t one = b.bare + b.perPoint * kPts;
  size_t wrong = 0;
  for (const int32_t owner : {4, 14})
    for (const bool byRecord : {false, true}) {
      const int64_t limit = ShareLimit(owner);
      Participant p(-1);
      const auto fill = RecordsHolding(owner, static_cast<size_t>(limit - one));
      ASSERT_FALSE(fill.empty());
      p.Whole(fill);
      const GEO_GeoIndent old = Identity(GEO_TYPE_CURVE, owner, 30000), fresh = Identity(GEO_TYPE_CURVE, owner, 30001);
      p.Whole({CurveRecordAt(owner, 30000, kPts, {2200, 3600})});
      ASSERT_EQ(p.Held(owner), limit) << "owner " << owner;
      ASSERT_TRUE(p.Live(old));
      std::vector<std::vector<uint8_t>> packet;
      if (byRecord) {
        packet.emplace_back();
        PutGeoHeader(packet.back(), GEO_TYPE_CURVE, GEO_HEADER_DELETED, owner, 30000);
      }
      packet.push_back(CurveRecordAt(owner, 30001, kPts, {2200, 3700}));
      p.Whole(packet, {old});
      if ((p.Live(old) || !p.Live(fresh) || p.Held(owner) > limit) && wrong++ < 8)
        ADD_FAILURE() << "owner " << owner << (byRecord ? ", deleted by record" : ", no longer listed") << ": old "
                      << p.Live(old) << ", new " << p.Live(fresh) << ", " << p.Held(owner) << " of " << limit;
    }
  EXPECT_EQ(wrong, 0u);
}

// Whole data that makes shapes and deletes them again, record after record,
// holds no more deleted marks while it applies than the store keeps: only
// a mark a later record of the data brings back is held until then, and
// that one comes back live.
TEST(HostileFloods, WholeDataThatMakesAndDeletesShapesHoldsBoundedMarks) {
  namespace lim = inkgeo::limits;
  struct Row {
    size_t pairs;
    int32_t points;
    size_t reviveEvery;  // 0: none is brought back
    int32_t manage;      // the local participant, -1 for none
  };
  const Row rows[] = {
      {3 * lim::kMaxDeletedShapes, 2, 0, -1},
      {3 * lim::kMaxDeletedShapes, 2, 97, -1},
      {2 * lim::kMaxDeletedShapes, 60, 13, -1},
      {3 * lim::kMaxDeletedShapes, 2, 97, 3},
  };
  for (const Row& r : rows) {
    Participant p(r.manage);
    // Before the data: `kept` stands over `old`, which is then deleted; the
    // data lists `kept` and brings `old` back after all its pairs.
    const auto oldRecord = CurveRecordAt(9, 1, 20, {2200, 3600});
    const auto keptRecord = CurveRecordAt(9, 2, 20, {2200, 3700});
    const GEO_GeoIndent old = Identity(GEO_TYPE_CURVE, 9, 1), kept = Identity(GEO_TYPE_CURVE, 9, 2);
    p.Whole({oldRecord, keptRecord});
    p.Delete(6, {Item(9, 1)});
    ASSERT_FALSE(p.Live(old));
    std::vector<std::vector<uint8_t>> packet{keptRecord}, revivals{oldRecord};
    std::vector<GEO_GeoIndent> revived{old};
    for (size_t i = 0; i < r.pairs; ++i) {
      const int32_t owner = static_cast<int32_t>(i % 8);
      const uint16_t id = static_cast<uint16_t>(1 + i / 8);
      const auto full = CurveRecordAt(owner, id, r.points, {2200, 3600});
      packet.push_back(full);
      packet.emplace_back();
      PutGeoHeader(packet.back(), GEO_TYPE_CURVE, GEO_HEADER_DELETED, owner, id);
      if (r.reviveEvery != 0 && i % r.reviveEvery == 0) {
        revivals.push_back(full);
        revived.push_back(Identity(GEO_TYPE_CURVE, owner, id));
      }
    }
    packet.insert(packet.end(), revivals.begin(), revivals.end());
    p.Whole(packet);
    size_t marks = 0, wrong = 0;
    for (const auto& s : p.m.shapes()) marks += s->GetGeoStatus() >= GEO_STATUS_DELETE;
    for (const auto& id : revived) wrong += !p.Live(id);
    const size_t peak = p.m.deletedMarksPeak();
    size_t at = 0, oldAt = 0, keptAt = 0;
    for (const auto& s : p.m.shapes()) {
      ++at;
      if (s->GetGeoIndent() == old) oldAt = at;
      if (s->GetGeoIndent() == kept) keptAt = at;
    }
    EXPECT_TRUE(oldAt != 0 && oldAt < keptAt) << "the mark brought back stands where it stood: " << oldAt << " vs "
                                              << keptAt;
    std::printf("pairs %zu points %d revived %zu manage %d: marks at peak %zu, after %zu\n", r.pairs, r.points,
                revived.size(), r.manage, peak, marks);
    // One mark past the bound lives until the next new shape trims.
    EXPECT_LE(peak, lim::kMaxDeletedShapes + 1) << "pairs " << r.pairs << " points " << r.points;
    EXPECT_LE(marks, lim::kMaxDeletedShapes);
    EXPECT_EQ(wrong, 0u) << "of " << revived.size() << " brought back";
  }
}

}  // namespace
