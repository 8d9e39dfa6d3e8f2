// Floods of hostile or broken packets against the engine: each kind of
// packet that once grew a store without bound, sent as a peer or a
// recording could, and what the board holds afterwards. The figures
// (shapes, resident growth, time) are printed for the record; only the
// bounds are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/resident_size.h"
#include "inkgeo/engine/geo_frames.h"
#include "inkgeo/engine/geo_limits.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/engine/tests/test_packets.h"
#include "inkgeo/shapes/draw_curve.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
namespace lim = inkgeo::limits;

constexpr int32_t kBoard = 1401;
constexpr int32_t kSource = 1;

void IgnoreReport(int, const char*) {}
void IgnoreSent(int32_t, const char*, int32_t, int32_t, int32_t) {}

std::vector<uint8_t> CurvePacket(uint8_t source, uint8_t owner, uint16_t geoId, uint8_t status, GEO_Point from,
                                 GEO_Point to) {
  return inkgeo::testing::CurvePacket(source, owner, geoId, from, to, status, 1);
}

std::vector<uint8_t> LaserPacket(uint8_t source, uint8_t owner, uint16_t geoId) {
  GEO_CmdLaserPen laser;
  laser.sourceId = source;
  laser.ownerId = owner;
  laser.geoId = geoId;
  laser.cmdStatus = GEO_CMD_STATUS_START;
  laser.laserSize = 6;
  laser.point = {20, 30};
  std::vector<uint8_t> out(GEO_CmdLaserPen::kSize);
  EXPECT_EQ(laser.Serlize(out.data(), static_cast<int32_t>(out.size())), GEO_CmdLaserPen::kSize);
  return out;
}

// Command 9 (delete) of one item.
std::vector<uint8_t> DeletePacket(uint8_t source, uint8_t owner, uint16_t geoId) {
  GEO_CmdSelectGeo del(GEO_CMD_DELETE);
  del.ownerId = owner;
  GEO_CmdGeoItem item;
  item.sourceId = source;
  item.ownerId = owner;
  item.geoId = geoId;
  del.AddItem(item);
  std::vector<uint8_t> out(static_cast<size_t>(del.GetSerlizeLen()));
  EXPECT_EQ(del.Serlize(out.data(), static_cast<int32_t>(out.size())), del.GetSerlizeLen());
  return out;
}

// The four-byte geo header: type, header state, source, owner, geo id.
void PutGeoHeader(std::vector<uint8_t>& out, int32_t geoType, int32_t state, int32_t owner, uint16_t geoId,
                  int32_t source = kSource) {
  out.push_back(static_cast<uint8_t>(geoType << 3 | state << 1));
  out.push_back(static_cast<uint8_t>(source << 4 | owner));
  out.push_back(static_cast<uint8_t>(geoId));
  out.push_back(static_cast<uint8_t>(geoId >> 8));
}

// Command 15 carrying a bare geo header, or a finished curve record of 0
// points.
std::vector<uint8_t> SyncPacket(int32_t state, uint16_t geoId, bool zeroPointCurve, int32_t source = kSource) {
  std::vector<uint8_t> out{GEO_CMD_SYNC_GEO, 1, 0};
  PutGeoHeader(out, GEO_TYPE_CURVE, state, 3, geoId, source);
  if (zeroPointCurve) out.resize(static_cast<size_t>(kSyncHeadSize + MediaDrawCurv::kRecordHeadSize), 0);
  return out;
}

// Whole data (command 11) holding one bare "drawing" header.
std::vector<uint8_t> WholeDataPacket(uint16_t wholeId, uint16_t geoId) {
  std::vector<uint8_t> out(64);
  int32_t len = WriteWholeDataHead(out.data(), static_cast<int32_t>(out.size()), wholeId);
  len += WriteSequenceTable(out.data() + len, static_cast<int32_t>(out.size()) - len, {});
  out.resize(static_cast<size_t>(len));
  PutGeoHeader(out, GEO_TYPE_CURVE, GEO_HEADER_DRAWING, 3, geoId);
  if (SetWholeDataLength(out.data(), static_cast<int32_t>(out.size()), static_cast<uint32_t>(out.size())) != 0)
    ADD_FAILURE() << "whole data length";
  return out;
}

// Command 12 asking for 20,000 identities.
std::vector<uint8_t> RetransPacket(uint16_t firstGeoId) {
  GeoRetransRequest request;
  for (int32_t i = 0; i < 20000; ++i) {
    GEO_CmdGeoItem item;
    item.sourceId = kSource;
    item.ownerId = static_cast<uint8_t>(i % 8);
    item.geoId = static_cast<uint16_t>(firstGeoId + i);
    request.items.push_back(item);
  }
  request.ownerId = 3;
  std::vector<uint8_t> out(static_cast<size_t>(RetransRequestLength(request)));
  EXPECT_GT(WriteRetransRequest(out.data(), static_cast<int32_t>(out.size()), request), 0);
  return out;
}

// The board stream with one source, and `engine` started on it: a player
// (local user 1), or the sharer (local user 2) sending through `sent`.
void StartEngine(MouseActionListen& engine, GeoEngineMode mode, GEO_DataCallBack sent) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(kBoard, 2);
  av.AddSource(kBoard, kSource, {100, 50, 4000, 4000});
  AvCoreInitParam p{};
  p.reportFunCallBack = &IgnoreReport;
  const bool live = mode == GeoEngineMode::kLive;
  ASSERT_EQ(engine.Init(&p, live ? sent : nullptr, live ? 2 : 1, mode), 0);
  GEO_StreamInfo info{0, 2, kBoard};
  ASSERT_EQ(engine.OnAddStreamInfo(&info, 1), 0);
  engine.OnSetGraphicManagerActor(1);
  ASSERT_EQ(engine.localIsSharer(), live);
}

size_t OpenShapes(InkGeometryManager& m) {
  size_t open = 0;
  for (const auto& s : m.shapes())
    if (s->GetGeoStatus() < GEO_STATUS_FINISH) ++open;
  return open;
}

struct Flood {
  const char* what;
  GeoEngineMode mode;  // kLive: the engine shares the board
  int32_t packets;
  std::function<std::vector<uint8_t>(int32_t)> packet;
  size_t maxShapes;        // what the board may hold afterwards
  size_t maxOpenShapes;    // of them in progress
  size_t maxLost;          // identities the sharer holds to send in full
  size_t maxResidentMiB;   // growth, normal build only
};

TEST(HostileFloods, EachFloodLeavesTheBoardWithinItsBounds) {
  constexpr int32_t kMany = 200000;
  const Flood floods[] = {
      {"sync header 'drawing', new identities", GeoEngineMode::kPlayer, kMany,
       [](int32_t i) { return SyncPacket(GEO_HEADER_DRAWING, static_cast<uint16_t>(i), false); }, 0, 0, 0, 16},
      {"sync header 'deleted', new identities", GeoEngineMode::kPlayer, kMany,
       [](int32_t i) { return SyncPacket(GEO_HEADER_DELETED, static_cast<uint16_t>(i), false); }, 0, 0, 0, 16},
      {"sync finished curve of 0 points", GeoEngineMode::kPlayer, kMany,
       [](int32_t i) { return SyncPacket(GEO_HEADER_FINISHED, static_cast<uint16_t>(i), true); }, 0, 0, 0, 16},
      {"whole data of one bare header", GeoEngineMode::kPlayer, kMany,
       [](int32_t i) { return WholeDataPacket(static_cast<uint16_t>(i), static_cast<uint16_t>(i)); }, 0, 0, 0, 16},
      {"curve steps of new identities, 8 owners", GeoEngineMode::kPlayer, kMany,
       [](int32_t i) {
         return CurvePacket(kSource, static_cast<uint8_t>(i % 8), static_cast<uint16_t>(i / 8), GEO_CMD_STATUS_CONTINUE,
                            {i % 500, 0}, {i % 500 + 5, 5});
       },
       lim::kMaxShapes, 8 * lim::kMaxOpenShapesPerOwner, 0, 96},
      {"curve steps of one owner", GeoEngineMode::kPlayer, kMany,
       [](int32_t i) {
         return CurvePacket(kSource, 3, static_cast<uint16_t>(i), GEO_CMD_STATUS_START, {0, 0}, {5, 5});
       },
       lim::kMaxShapesPerOwner, lim::kMaxOpenShapesPerOwner, 0, 64},
      {"200 strokes left open, interleaved", GeoEngineMode::kPlayer, 40000,
       [](int32_t i) {
         const int32_t step = i / 200;
         return CurvePacket(kSource, 3, static_cast<uint16_t>(i % 200), GEO_CMD_STATUS_CONTINUE, {step, 0},
                            {step + 1, 1});
       },
       200, lim::kMaxOpenShapesPerOwner, 0, 16},
      {"curve and laser on sources 12, 24, 40, 56", GeoEngineMode::kPlayer, kMany,
       [](int32_t i) {
         static const uint8_t sources[] = {12, 24, 40, 56};
         if (i % 5 == 4) return LaserPacket(12, 3, static_cast<uint16_t>(i));
         return CurvePacket(sources[i % 4], 3, static_cast<uint16_t>(i), GEO_CMD_STATUS_START, {0, 0}, {5, 5});
       },
       0, 0, 0, 16},
      {"retransmission requests to a player", GeoEngineMode::kPlayer, 100,
       [](int32_t i) { return RetransPacket(static_cast<uint16_t>(i * 7)); }, 0, 0, 0, 16},
      {"retransmission requests to the sharer", GeoEngineMode::kLive, 100,
       [](int32_t i) { return RetransPacket(static_cast<uint16_t>(i * 7)); }, 0, 0, lim::kMaxLostIdentities, 16},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    MouseActionListen engine;
    ASSERT_NO_FATAL_FAILURE(StartEngine(engine, f.mode, &IgnoreSent));
    FakeAvCore& av = FakeAvCore::Instance();

    const size_t before = resident_test::ResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < f.packets; ++i) {
      std::vector<uint8_t> packet = f.packet(i);
      engine.OnPushCmdData(packet.data(), static_cast<int32_t>(packet.size()));
      if (i % 1000 == 999) av.ClearRecords();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t after = resident_test::ResidentBytes();
    InkGeometryManager& m = engine.manager();
    const size_t shapes = m.shapeCount();
    const double grownMiB = after > before ? static_cast<double>(after - before) / (1 << 20) : 0.0;
    const size_t storeBytes = m.storeBytes();
    std::printf("flood %-48s packets %6d shapes %6zu (%.1f MiB) open %4zu lost %5zu resident +%.1f MiB in %.2f s\n",
                f.what, f.packets, shapes, static_cast<double>(storeBytes) / (1 << 20), OpenShapes(m), m.lostSetSize(),
                grownMiB, seconds);
    EXPECT_LE(shapes, f.maxShapes);
    EXPECT_LE(storeBytes, lim::kMaxShapeBytes);
    EXPECT_LE(OpenShapes(m), f.maxOpenShapes);
    EXPECT_LE(m.lostSetSize(), f.maxLost);
    if (resident_test::kResidentSizeIsMeaningful) {
      EXPECT_LE(grownMiB, static_cast<double>(f.maxResidentMiB));
    }
    engine.UnInit();
  }
}

// An identity out of range is refused where the command is read: the
// sharer neither stores nor relays it, so nobody holds it cut to its
// nibble under another identity.
TEST(HostileFloods, IdentitiesOutOfRangeAreNeitherStoredNorRelayed) {
  static std::mutex sentMutex;
  static std::vector<std::vector<uint8_t>> sent;
  sent.clear();
  MouseActionListen engine;
  ASSERT_NO_FATAL_FAILURE(StartEngine(engine, GeoEngineMode::kLive, [](int32_t, const char* data, int32_t len, int32_t,
                                                                        int32_t) {
    if (len > 0 && (data[0] == GEO_CMD_WHOLE_DATA || data[0] == GEO_CMD_WHOLE_DATA2)) return;
    std::lock_guard<std::mutex> lock(sentMutex);
    sent.emplace_back(data, data + len);
  }));
  FakeAvCore& av = FakeAvCore::Instance();

  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool kept;
  } cases[] = {
      {"curve on source 9", CurvePacket(9, 4, 1, GEO_CMD_STATUS_START, {0, 0}, {5, 5}), true},
      {"curve on source 12", CurvePacket(12, 4, 2, GEO_CMD_STATUS_START, {0, 0}, {5, 5}), false},
      {"curve on source 56 (8 in its nibble)", CurvePacket(56, 4, 3, GEO_CMD_STATUS_START, {0, 0}, {5, 5}), false},
      {"laser on source 12", LaserPacket(12, 4, 4), false},
      {"delete of an item on source 12", DeletePacket(12, 4, 1), false},
      {"sync record on source 12", SyncPacket(GEO_HEADER_DRAWING, 5, false, 12), false},
  };
  av.AddSource(kBoard, 9, {100, 50, 4000, 4000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(sentMutex);
      sent.clear();
    }
    const size_t shapes = engine.manager().shapeCount();
    engine.OnPushCmdData(c.packet.data(), static_cast<int32_t>(c.packet.size()));
    EXPECT_EQ(engine.manager().shapeCount(), shapes + (c.kept ? 1 : 0));
    std::lock_guard<std::mutex> lock(sentMutex);
    EXPECT_EQ(sent.size(), c.kept ? 1u : 0u);
  }
  engine.UnInit();
}

}  // namespace
