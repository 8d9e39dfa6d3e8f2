// The engine against the fake media framework: the player's road from
// GEO_PushCmdData to DrawElement, the stream table, the dispatch rules and
// the drawing manager's store.
#include "inkgeo/engine/mouse_action_listen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/testing/resident_size.h"
#include "corekit/tests/log_capture.h"
#include "inkgeo/engine/geo_receive.h"
#include "inkgeo/engine/tests/test_packets.h"
#include "inkgeo/shapes/draw_curve.h"
#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::RecordedElement;
using inkgeo::testing::RecordingExit;

// Every area erase the renders were asked for: plain, kept and released.
std::vector<inkgeo::testing::RecordedCommand> AreaClears() {
  std::vector<inkgeo::testing::RecordedCommand> out;
  for (const auto& c : FakeAvCore::Instance().commands()) {
    const uint32_t t = c.command.head.cmdType;
    if (t == CMD_SET_CLIP_REGION || t == CMD_KEEP_CLIP_REGION || t == CMD_RELEASE_CLIP_REGION) out.push_back(c);
  }
  return out;
}

constexpr int32_t kBoard = 1401;
constexpr int32_t kDocument = 1301;
constexpr int32_t kSource = 1;
constexpr GEO_Rect kSourceWindow{100, 50, 4000, 4000};
constexpr int32_t kWaitMs = 20000;

void IgnoreReport(int, const char*) {}

AvCoreInitParam StartRecord() {
  AvCoreInitParam p{};
  p.reportFunCallBack = &IgnoreReport;
  return p;
}

// One curve segment as a recording holds it.
std::vector<uint8_t> CurvePacket(uint8_t owner, uint16_t geoId, GEO_Point from, GEO_Point to,
                                 uint8_t status = GEO_CMD_STATUS_CONTINUE, uint16_t sequence = 1) {
  return inkgeo::testing::CurvePacket(kSource, owner, geoId, from, to, status, sequence);
}

std::vector<RecordedElement> Elements(int32_t type) {
  std::vector<RecordedElement> out;
  for (const auto& e : FakeAvCore::Instance().elements())
    if (e.element.elementType == type) out.push_back(e);
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAvCore& av = FakeAvCore::Instance();
    av.Reset();
    for (int32_t id : {kBoard, kDocument}) {
      av.AddStream(id, 2);
      av.AddSource(id, kSource, kSourceWindow);
    }
  }

  // The player: no data callback, local user 1, stream {no window, user 2}.
  void StartPlayer(int32_t streamId = kBoard) {
    AvCoreInitParam p = StartRecord();
    ASSERT_EQ(engine.Init(&p, nullptr, 1, GeoEngineMode::kPlayer), 0);
    GEO_StreamInfo info{0, 2, streamId};
    ASSERT_EQ(engine.OnAddStreamInfo(&info, 1), 0);
    if (streamId == kBoard) engine.OnSetGraphicManagerActor(1);
  }

  void Push(const std::vector<uint8_t>& p) {
    ASSERT_EQ(engine.PushRecvCmdData(p.data(), static_cast<int32_t>(p.size())), 0);
  }

  MouseActionListen engine;
};

TEST_F(EngineTest, PlayerDrawsRecordedCurvesOnTheStreamAddedLast) {
  StartPlayer();
  EXPECT_TRUE(engine.drawThreadRunning());
  EXPECT_FALSE(engine.cmdThreadRunning());
  EXPECT_FALSE(engine.fullThreadRunning());
  EXPECT_EQ(FakeAvCore::Instance().initCalls(), 1);
  EXPECT_FALSE(engine.localIsSharer());
  EXPECT_EQ(engine.sharerUserId(), 2);

  Push(CurvePacket(3, 7, {0, 0}, {10, 0}));
  Push(CurvePacket(3, 7, {10, 0}, {20, 5}));
  Push(CurvePacket(4, 1, {50, 50}, {60, 60}));
  ASSERT_TRUE(engine.WaitUntilDrawn(kWaitMs));

  std::vector<RecordedElement> lines = Elements(ELEMENT_LINE);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.streamId, kBoard);
    EXPECT_EQ(l.element.layerPos, LAYER_UP);
    EXPECT_EQ(l.element.sourceId, kSource);
    EXPECT_EQ(l.element.color, 0xff000000u);
    EXPECT_EQ(l.element.penWidth, 3);
  }
  EXPECT_EQ(lines[1].element.line.startPt, (GEO_Point{10, 0}));
  EXPECT_EQ(lines[1].element.line.endPt, (GEO_Point{20, 5}));
  EXPECT_EQ(engine.manager().shapeCount(), 2u);
  // Each step asks the renders to show the up layer of the source.
  auto flushes = FakeAvCore::Instance().commands(CMD_SYNC_SOURCE);
  ASSERT_EQ(flushes.size(), 3u);
  EXPECT_EQ(flushes[0].command.head.layerPos, LAYER_UP);
  EXPECT_EQ(flushes[0].sourceIds, std::vector<int32_t>{kSource});

  // A document stream added later replaces the board.
  GEO_StreamInfo doc{0, 2, kDocument};
  ASSERT_EQ(engine.OnAddStreamInfo(&doc, 1), 0);
  engine.OnLayoutCallBack(1, std::vector<LayoutState>{{0, 0}}.data(), 1);
  FakeAvCore::Instance().ClearRecords();
  Push(CurvePacket(3, 8, {0, 0}, {5, 5}));
  ASSERT_TRUE(engine.WaitUntilDrawn(kWaitMs));
  lines = Elements(ELEMENT_LINE);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].streamId, kDocument);
}

// With nothing received the player's draw thread sleeps (it passed every
// 15 ms): over an idle stretch it makes no pass, and the next packet wakes
// it and is drawn.
TEST_F(EngineTest, ThePlayersDrawThreadSleepsUntilAPacketComes) {
  StartPlayer();
  Push(CurvePacket(3, 7, {0, 0}, {10, 0}));
  ASSERT_TRUE(engine.WaitUntilDrawn(kWaitMs));
  const uint64_t idle = engine.drawPasses();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the idle stretch
  EXPECT_LE(engine.drawPasses() - idle, 1u);
  Push(CurvePacket(3, 7, {10, 0}, {20, 5}));
  ASSERT_TRUE(engine.WaitUntilDrawn(kWaitMs));
  EXPECT_EQ(Elements(ELEMENT_LINE).size(), 2u);
}

TEST_F(EngineTest, PacketsAreRefusedWithoutOneReadyStream) {
  AvCoreInitParam p = StartRecord();
  ASSERT_EQ(engine.Init(&p, nullptr, 1, GeoEngineMode::kPlayer), 0);
  std::vector<uint8_t> curve = CurvePacket(3, 7, {0, 0}, {10, 0});
  // No stream yet.
  EXPECT_EQ(engine.OnPushCmdData(curve.data(), 16), -1);
  // A document stream whose render has not reported ready.
  GEO_StreamInfo doc{0, 2, kDocument};
  engine.OnAddStreamInfo(&doc, 1);
  EXPECT_EQ(engine.OnPushCmdData(curve.data(), 16), -1);
  EXPECT_NE(FakeAvCore::Instance().layoutCallback(kDocument), nullptr);
  const LayoutState ready{0, 0};
  EXPECT_EQ(engine.OnLayoutCallBack(1, &ready, 1), 1);
  EXPECT_TRUE(engine.haveStream());
  EXPECT_EQ(engine.localMessageIds(), std::vector<int32_t>{GEO_MSG_RENDER_READY});
  EXPECT_EQ(engine.OnPushCmdData(curve.data(), 16), 0);
  EXPECT_EQ(Elements(ELEMENT_LINE).size(), 1u);

  // Two streams: every packet fails the stream id lookup.
  GEO_StreamInfo two[] = {{0, 2, kBoard}, {0, 5, kDocument}};
  engine.OnAddStreamInfo(two, 2);
  engine.OnSetGraphicManagerActor(1);
  EXPECT_EQ(engine.GetStreamId(), -1);
  EXPECT_EQ(engine.OnPushCmdData(curve.data(), 16), -1);
  EXPECT_EQ(Elements(ELEMENT_LINE).size(), 1u);
}

TEST_F(EngineTest, TypeBitsAndBadArgumentsAreRefused) {
  StartPlayer();
  std::vector<uint8_t> curve = CurvePacket(3, 7, {0, 0}, {10, 0});
  curve[0] = 0x41;  // bit 6 set, although 0x41 & 0x3f is a curve
  EXPECT_EQ(engine.OnPushCmdData(curve.data(), 16), -1);
  curve[0] = 0x81;
  EXPECT_EQ(engine.OnPushCmdData(curve.data(), 16), -1);
  EXPECT_EQ(engine.OnPushCmdData(curve.data(), 0), -1);
  EXPECT_TRUE(Elements(ELEMENT_LINE).empty());
  EXPECT_EQ(engine.PushRecvCmdData(nullptr, 4), -1);
  EXPECT_EQ(engine.PushRecvCmdData(curve.data(), 0), -1);
  // A whole-data packet of one byte reaches the manager and is counted.
  const uint8_t whole[] = {GEO_CMD_WHOLE_DATA};
  EXPECT_EQ(engine.OnPushCmdData(whole, 1), 0);
  EXPECT_EQ(engine.wholeDataCount(), 1);
  // Unknown types and unreadable records are passed over.
  const uint8_t unknown[] = {20, 0, 0};
  EXPECT_EQ(engine.OnPushCmdData(unknown, 3), 0);
  curve[0] = GEO_CMD_DRAW_CURVE;
  EXPECT_EQ(engine.OnPushCmdData(curve.data(), 5), 0);
}

// A live participant's own packets come back from the sharer: they are
// dropped, and the sharer neither applies nor relays them.
TEST_F(EngineTest, EchoesAreDroppedAndOthersRelayedBySharer) {
  static std::mutex sentMutex;
  static std::vector<std::pair<int32_t, std::vector<uint8_t>>> sent;
  sent.clear();
  // The sharer's whole-page broadcast runs on the engine's own thread and
  // may come at any moment of the test: only the relayed commands count.
  auto record = [](int32_t user, const char* data, int32_t len, int32_t, int32_t) {
    if (len > 0 && (data[0] == GEO_CMD_WHOLE_DATA || data[0] == GEO_CMD_WHOLE_DATA2)) return;
    std::lock_guard<std::mutex> lock(sentMutex);
    sent.emplace_back(user, std::vector<uint8_t>(data, data + len));
  };
  AvCoreInitParam p = StartRecord();
  ASSERT_EQ(engine.Init(&p, record, 2, GeoEngineMode::kLive), 0);
  GEO_StreamInfo mine{0, 2, kBoard};  // the local user shares the board
  ASSERT_EQ(engine.OnAddStreamInfo(&mine, 1), 0);
  EXPECT_TRUE(engine.localIsSharer());
  // The sharer takes the first manage id for itself.
  EXPECT_EQ(engine.manageId(), 0);

  std::vector<uint8_t> own = CurvePacket(0, 7, {0, 0}, {10, 0});
  std::vector<uint8_t> other = CurvePacket(4, 7, {0, 0}, {10, 0});
  EXPECT_EQ(engine.OnPushCmdData(own.data(), 16), 0);
  EXPECT_EQ(engine.OnPushCmdData(other.data(), 16), 0);
  EXPECT_EQ(Elements(ELEMENT_LINE).size(), 1u);
  EXPECT_EQ(engine.manager().shapeCount(), 1u);
  std::lock_guard<std::mutex> lock(sentMutex);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 0);  // relayed to everyone
  EXPECT_EQ(sent[0].second, other);
  // A second context is ignored while one is held.
  engine.SetGeoManagContext(5, 0, 0);
  EXPECT_EQ(engine.manageId(), 0);
}

// Only a speaker the host named gets a manage id from the sharer: anybody
// else could take over the identities of a present speaker.
TEST_F(EngineTest, TheSharerHandsManageIdsOnlyToNamedSpeakers) {
  static std::mutex sentMutex;
  static std::vector<std::pair<int32_t, std::vector<uint8_t>>> sent;
  sent.clear();
  auto record = [](int32_t user, const char* data, int32_t len, int32_t, int32_t) {
    std::lock_guard<std::mutex> lock(sentMutex);
    if (len > 0 && data[0] == GEO_CMD_CONTEXT) sent.emplace_back(user, std::vector<uint8_t>(data, data + len));
  };
  auto responses = [] {
    std::lock_guard<std::mutex> lock(sentMutex);
    return sent;
  };
  AvCoreInitParam p = StartRecord();
  ASSERT_EQ(engine.Init(&p, record, 2, GeoEngineMode::kLive), 0);
  GEO_StreamInfo mine{0, 2, kBoard};
  ASSERT_EQ(engine.OnAddStreamInfo(&mine, 1), 0);
  GEO_CmdRequestContext req;
  req.userId = 7;
  uint8_t buf[16];
  const int32_t n = req.Serlize(buf, sizeof buf);
  ASSERT_EQ(engine.OnPushCmdData(buf, n), 0);
  EXPECT_TRUE(responses().empty());

  const int32_t seven = 7;
  ASSERT_EQ(engine.OnJoinRozidov(&seven, 1), 0);
  ASSERT_EQ(engine.OnPushCmdData(buf, n), 0);
  auto answers = responses();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, 7);
  GEO_CmdResponseContext resp;
  ASSERT_GT(resp.UnSerlize(answers[0].second.data(), static_cast<int32_t>(answers[0].second.size())), 0);
  EXPECT_EQ(resp.manageId, 1);  // the sharer holds 0
  EXPECT_EQ(resp.optVersion, 0xffff);

  ASSERT_EQ(engine.OnLeaveRozidov(&seven, 1), 0);
  ASSERT_EQ(engine.OnPushCmdData(buf, n), 0);
  EXPECT_EQ(responses().size(), 1u);
}

// A response for another participant is refused, and so is a manage id
// the sharer cannot hand out; 255 (none free) leaves the participant a
// viewer.
TEST_F(EngineTest, ContextResponsesForOthersOrOutOfRangeAreRefused) {
  AvCoreInitParam p = StartRecord();
  ASSERT_EQ(engine.Init(&p, nullptr, 8, GeoEngineMode::kLive), 0);
  GEO_StreamInfo board{0, 2, kBoard};
  engine.OnAddStreamInfo(&board, 1);
  engine.OnSetGraphicManagerActor(1);
  struct Case {
    uint32_t userId;
    uint8_t manageId;
    int32_t held;
  } cases[] = {{7, 4, -1}, {8, 8, -1}, {8, 200, -1}, {8, 255, -1}, {8, 4, 4}};
  for (const Case& c : cases) {
    GEO_CmdResponseContext resp;
    resp.userId = c.userId;
    resp.manageId = c.manageId;
    uint8_t buf[16];
    const int32_t n = resp.Serlize(buf, sizeof buf);
    EXPECT_EQ(engine.OnPushCmdData(buf, n), 0);
    EXPECT_EQ(engine.manageId(), c.held) << c.userId << " " << int{c.manageId};
    EXPECT_EQ(engine.manager().manageId(), c.held) << c.userId << " " << int{c.manageId};
  }
}

// A background path of the longest length the packet carries is taken
// whole: stored under its own name, asked of the host by that name, and
// sent on to late joiners in whole data 2.
TEST_F(EngineTest, ABackgroundPathOfTheLongestLengthIsTakenWhole) {
  static std::string asked;
  asked.clear();
  StartPlayer();
  engine.SetDrawContextCallBack([](int32_t, const void* data, int32_t len) {
    if (len != static_cast<int32_t>(sizeof(GEO_DrawContextPath))) return;
    const auto* record = static_cast<const GEO_DrawContextPath*>(data);
    asked.assign(record->path, static_cast<size_t>(record->length));
  });
  const std::string path = "/" + std::string(GEO_CmdDrawBackGround::kMaxPathLength - 5, 'p') + ".png";
  ASSERT_EQ(path.size(), 1024u);
  std::vector<uint8_t> packet(6 + path.size());
  const uint8_t head[6] = {GEO_CMD_BACKGROUND, 3, 1, 0, 0x00, 0x04};  // owner 3, sequence 1, 1024 bytes
  std::memcpy(packet.data(), head, sizeof head);
  std::memcpy(packet.data() + sizeof head, path.data(), path.size());
  EXPECT_EQ(engine.OnPushCmdData(packet.data(), static_cast<int32_t>(packet.size())), 0);
  EXPECT_EQ(asked, path);
  std::vector<GeoBackground> stored = engine.manager().backgrounds();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].remotePath, path);
  EXPECT_EQ(engine.manager().OnBroadcastWholeData_Other(), 0);
}

// A background name with a NUL byte in it is refused on both roads
// (command 16 and whole data 2): it would be stored, and asked of the
// host, cut at the NUL.
TEST_F(EngineTest, ABackgroundNameWithANulByteIsRefused) {
  static int32_t asked = 0;
  asked = 0;
  StartPlayer();
  engine.SetDrawContextCallBack([](int32_t, const void*, int32_t) { ++asked; });
  const uint8_t command[] = {GEO_CMD_BACKGROUND, 3, 1, 0, 9, 0, '/', 'a', '.', 'p', 'n', 'g', 0, 'x', 'y'};
  engine.OnPushCmdData(command, sizeof command);
  const uint8_t list[] = {1, 0, 9, 0, '/', 'b', '.', 'p', 'n', 'g', 0, 'x', 'y'};  // one name of 9 bytes
  EXPECT_LT(engine.manager().unSerlizeAllBackData(list, sizeof list, 1), 0);
  EXPECT_TRUE(engine.manager().backgrounds().empty());
  EXPECT_EQ(asked, 0);
}

// The engine's stop unregisters the windows of its streams: the listener
// would otherwise go on taking the host's messages for a stopped engine.
TEST_F(EngineTest, StopUnregistersTheStreamsWindow) {
  constexpr uint64_t kWindow = 0x400011;
  AvCoreInitParam p = StartRecord();
  ASSERT_EQ(engine.Init(&p, nullptr, 1, GeoEngineMode::kLive), 0);
  GEO_StreamInfo info{kWindow, 2, kBoard};
  ASSERT_EQ(engine.OnAddStreamInfo(&info, 1), 0);
  EXPECT_EQ(WindowsActionListen::GetInstance()->registeredWindow(), kWindow);
  engine.UnInit();
  EXPECT_EQ(WindowsActionListen::GetInstance()->registeredWindow(), 0u);
}

// Without a draw thread to empty it, a flood of packets fills the receive
// list to its cap and no further: the rest is refused and memory stays
// bounded. Once the draw thread runs the list takes packets again.
TEST_F(EngineTest, AFloodOfPacketsIsBoundedByTheReceiveListCap) {
  std::vector<uint8_t> curve = CurvePacket(3, 7, {0, 0}, {10, 0});
  const size_t before = resident_test::ResidentBytes();
  size_t taken = 0;
  for (int32_t i = 0; i < 2000000; ++i)
    if (engine.PushRecvCmdData(curve.data(), static_cast<int32_t>(curve.size())) == 0) ++taken;
  const size_t after = resident_test::ResidentBytes();
  EXPECT_EQ(taken, MouseActionListen::kMaxRecvPackets);
  EXPECT_EQ(engine.queuedReceived(), MouseActionListen::kMaxRecvPackets);
  ASSERT_GT(before, 0u);
  if (resident_test::kResidentSizeIsMeaningful) {
    EXPECT_LT(after, before + (32u << 20));  // 20,000 small packets, not two million
  }
  // A packet larger than the whole list may hold is refused without a copy.
  std::vector<uint8_t> huge(MouseActionListen::kMaxRecvBytes + 1, GEO_CMD_WHOLE_DATA);
  EXPECT_EQ(engine.PushRecvCmdData(huge.data(), static_cast<int32_t>(huge.size())), -1);

  StartPlayer();
  ASSERT_TRUE(engine.WaitUntilDrawn(kWaitMs));
  EXPECT_EQ(engine.queuedReceived(), 0u);
  Push(CurvePacket(3, 8, {0, 0}, {10, 0}));
  ASSERT_TRUE(engine.WaitUntilDrawn(kWaitMs));
  GEO_GeoIndent drawn;
  drawn.Set(GEO_TYPE_CURVE, kBoard, kSource, 3, 8);
  EXPECT_NE(engine.manager().findShape(drawn), nullptr);
}

TEST_F(EngineTest, StreamTableAddGetAndRemove) {
  AvCoreInitParam p = StartRecord();
  ASSERT_EQ(engine.Init(&p, nullptr, 1, GeoEngineMode::kPlayer), 0);
  GEO_StreamInfo board{0, 2, kBoard};
  engine.OnAddStreamInfo(&board, 1);
  EXPECT_NE(FakeAvCore::Instance().layoutCallback(kBoard), nullptr);
  GEO_StreamInfo out[2] = {};
  GEO_StreamInfo* outPtr = out;
  int32_t count = -1;
  EXPECT_EQ(engine.OnGetStreamInfo(&outPtr, 0, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(engine.OnGetStreamInfo(&outPtr, 2, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(out[0].streamId, kBoard);
  engine.OnSetGraphicManagerActor(1);

  // A removal naming another stream keeps the entry; the flag falls anyway.
  GEO_StreamInfo wrong{0, 2, kDocument};
  engine.OnRemoveStreamInfo(&wrong, 1);
  EXPECT_EQ(engine.GetStreamId(), kBoard);
  EXPECT_FALSE(engine.haveStream());
  engine.OnRemoveStreamInfo(&board, 1);
  EXPECT_EQ(engine.GetStreamId(), -1);
  EXPECT_EQ(engine.sharerUserId(), -1);
  EXPECT_EQ(engine.localMessageIds(), std::vector<int32_t>{GEO_MSG_RESET_STORE});
}

TEST_F(EngineTest, ScreenStylesSetTheFlagAndLeavingStyleOneFinishesTheOperation) {
  AvCoreInitParam p = StartRecord();
  ASSERT_EQ(engine.Init(&p, nullptr, 1, GeoEngineMode::kPlayer), 0);
  GEO_StreamInfo doc{0, 2, kDocument};
  engine.OnAddStreamInfo(&doc, 1);
  EXPECT_FALSE(engine.haveStream());
  engine.OnScreenStyleCallBack(1, 1);  // 0 -> 1: nothing to finish
  EXPECT_TRUE(engine.haveStream());
  EXPECT_TRUE(engine.localMessageIds().empty());
  engine.OnScreenStyleCallBack(-1, 0);  // 1 -> 0, but the local participant has drawn nothing
  EXPECT_TRUE(engine.localMessageIds().empty());

  // With a shape of the local participant's, leaving style 1 finishes it.
  engine.SetGeoManagContext(3, 0, 0);
  GEO_DrawActionParam a;
  a.SetGeoIndent(kDocument, kSource, 3, 0);
  a.geoType = GEO_TYPE_CURVE;
  a.mouseStatus = GEO_MOUSE_DOWN;
  a.firstPoint = a.currentPoint = {200, 200};
  engine.manager().DrawGeoElement(&a);
  engine.OnScreenStyleCallBack(1, 1);
  engine.OnScreenStyleCallBack(-1, 0);
  const auto queued = engine.localMessages();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].msgId, GEO_MSG_FINISH_OPERATION);
  EXPECT_EQ(queued[0].x, GEO_OPERATE_SELECT);  // the operate type that ends
  EXPECT_EQ(queued[0].length, 16);
  engine.OnScreenStyleCallBack(-1, 0);  // no change
  EXPECT_EQ(engine.queuedLocalMessages(), 1u);
}

TEST_F(EngineTest, UnInitStopsTheThreadsAndDropsQueuedPackets) {
  AvCoreInitParam p = StartRecord();
  ASSERT_EQ(engine.Init(&p, nullptr, 1, GeoEngineMode::kLive), 0);
  EXPECT_TRUE(engine.cmdThreadRunning());
  EXPECT_TRUE(engine.fullThreadRunning());
  // The laser pointer polls the pointer on a thread of its own.
  engine.OnOperateSelect(GEO_OPERATE_LASER, static_cast<int32_t>(0xffff0000), 3);
  EXPECT_TRUE(WindowsActionListen::GetInstance()->cursorThreadStarted());
  std::vector<uint8_t> curve = CurvePacket(3, 7, {0, 0}, {10, 0});
  Push(curve);
  engine.UnInit();
  EXPECT_FALSE(engine.drawThreadRunning());
  EXPECT_FALSE(engine.cmdThreadRunning());
  EXPECT_FALSE(engine.fullThreadRunning());
  EXPECT_FALSE(WindowsActionListen::GetInstance()->cursorThreadStarted());
  EXPECT_TRUE(engine.WaitUntilDrawn(0));
  // A new engine's laser polls again.
  ASSERT_EQ(engine.Init(&p, nullptr, 1, GeoEngineMode::kLive), 0);
  engine.OnOperateSelect(GEO_OPERATE_LASER, static_cast<int32_t>(0xffff0000), 3);
  EXPECT_TRUE(WindowsActionListen::GetInstance()->cursorThreadStarted());
  engine.UnInit();
  EXPECT_FALSE(WindowsActionListen::GetInstance()->cursorThreadStarted());
}

// Descriptors the process holds open now.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// An engine opens the process's log where it is made and closes it where it
// ends. Here the log is opened first by a capture that writes files, so
// that an open log holds descriptors: once the capture closes it too after
// engines made and ended, idle, started as a player or live, the log's
// files and socket are closed, and the descriptors are as they were. Runs
// in a process of its own (inkgeo/CMakeLists.txt), where no engine opened
// the log before.
TEST(EngineLifetime, EnginesMadeAndEndedLeaveNoDescriptorOpen) {
  FakeAvCore::Instance().Reset();
  FakeAvCore::Instance().AddStream(kBoard, 2);
  FakeAvCore::Instance().AddSource(kBoard, kSource, kSourceWindow);
  const size_t before = OpenDescriptors();
  for (int32_t round = 0; round < 6; ++round) {
    {
      LogCapture capture;
      for (int32_t engines = 0; engines <= round % 3; ++engines) {
        MouseActionListen engine;
        if ((round + engines) % 3 != 0) {
          AvCoreInitParam p = StartRecord();
          const GeoEngineMode mode = (round + engines) % 3 == 1 ? GeoEngineMode::kPlayer : GeoEngineMode::kLive;
          ASSERT_EQ(engine.Init(&p, nullptr, 1, mode), 0);
          GEO_StreamInfo info{0, 2, kBoard};
          ASSERT_EQ(engine.OnAddStreamInfo(&info, 1), 0);
        }
      }
      capture.close();
    }
    EXPECT_EQ(OpenDescriptors(), before) << "after round " << round;
  }
}

TEST_F(EngineTest, RefusedFrameworkFailsInitButTheEngineStops) {
  FakeAvCore::Instance().SetInitResult(-10001);
  AvCoreInitParam p = StartRecord();
  EXPECT_EQ(engine.Init(&p, nullptr, 1, GeoEngineMode::kPlayer), -1);
  EXPECT_TRUE(engine.drawThreadRunning());
  engine.UnInit();
  EXPECT_FALSE(engine.drawThreadRunning());
}

// ------------------------------------------------------------ the store

class ManagerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    AvCoreInitParam p = StartRecord();
    ASSERT_EQ(manager.Init(&p, &exit, 2), 0);
    manager.OnSetShareUserInfo(2, kBoard);
    manager.SetGeoManagContext(2, 0, 0);
  }
  GEO_DrawActionParam Step(GEO_Point from, GEO_Point to, int32_t status, int32_t owner = 3, int32_t geoId = 7) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, owner, geoId);
    a.color = 0xff000000;
    a.lineWidth = 3;
    a.geoType = GEO_TYPE_CURVE;
    a.fromRemote = 1;
    a.mouseStatus = status;
    a.firstPoint = from;
    a.currentPoint = to;
    return a;
  }
  int32_t Draw(GEO_DrawActionParam a) { return manager.DrawGeoElement(&a); }

  RecordingExit exit;
  InkGeometryManager manager;
};

TEST_F(ManagerTest, AStoredShapeIsNeverAppendedAgain) {
  ASSERT_EQ(Draw(Step({0, 0}, {10, 0}, GEO_MOUSE_DOWN)), 0);
  ASSERT_EQ(Draw(Step({10, 0}, {20, 0}, GEO_MOUSE_MOVE)), 0);
  ASSERT_EQ(Draw(Step({20, 0}, {20, 0}, GEO_MOUSE_DOWN)), 0);  // a start step of a stored shape
  EXPECT_EQ(manager.shapeCount(), 1u);
  // A geo type without a shape gives -2 and stores nothing.
  GEO_DrawActionParam laser = Step({0, 0}, {9, 9}, GEO_MOUSE_DOWN, 3, 8);
  laser.geoType = 6;  // no shape has this type
  EXPECT_EQ(manager.DrawGeoElement(&laser), -2);
  EXPECT_EQ(manager.shapeCount(), 1u);
}

// Another owner's stroke left in progress (a peer gone, a recording cut
// mid-stroke) is finished once no step came for the idle time; the local
// owner's strokes are left to the local input.
TEST_F(ManagerTest, StrokesOfOthersLeftOpenAreFinishedAfterAQuietSpell) {
  ASSERT_EQ(Draw(Step({0, 0}, {10, 0}, GEO_MOUSE_MOVE, 3, 7)), 0);
  ASSERT_EQ(Draw(Step({0, 0}, {10, 0}, GEO_MOUSE_MOVE, 2, 8)), 0);  // owner 2 is the local manage id
  GEO_GeoIndent theirs, mine;
  theirs.Set(GEO_TYPE_CURVE, kBoard, kSource, 3, 7);
  mine.Set(GEO_TYPE_CURVE, kBoard, kSource, 2, 8);
  const int64_t t0 = GetTickMs();
  struct Case {
    int64_t after;
    int32_t finished;
  } cases[] = {
      {inkgeo::limits::kRemoteIdleFinishMs / 2, 0},
      {inkgeo::limits::kRemoteIdleFinishMs + inkgeo::limits::kIdleCheckMs, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager.finishIdleRemote(t0 + c.after), c.finished) << c.after;
    EXPECT_EQ(manager.findShape(theirs)->GetGeoStatus() == GEO_STATUS_FINISH, c.finished == 1) << c.after;
    EXPECT_LT(manager.findShape(mine)->GetGeoStatus(), GEO_STATUS_FINISH) << c.after;
  }
}

// In a player the quiet spell is record time: a pause in the middle of a
// stroke (no packets handed over) does not count, so the stroke goes on
// whole when playback resumes; record time that passes without its step
// still finishes it.
TEST_F(ManagerTest, APausedPlayerNeverCutsAStroke) {
  namespace lim = inkgeo::limits;
  constexpr int64_t kQuiet = lim::kRemoteIdleFinishMs + lim::kIdleCheckMs;
  auto everySecond = [](int64_t from, int64_t to) {
    std::vector<int64_t> at;
    for (int64_t t = from; t <= to; t += 1000) at.push_back(t);
    return at;
  };
  struct Case {
    const char* what;
    std::vector<int64_t> packetsAt;  // ms after the stroke's 21st point, each handed over then checked
    bool finished;                   // before the stroke's next step
  } cases[] = {
      {"live engine quiet for the idle time", {}, true},
      {"player paused 60 s", {0, 60000}, false},
      {"player paused 10 min, then one packet a second for 20 s", [&] {
         std::vector<int64_t> at{0};
         for (int64_t t : everySecond(600000, 620000)) at.push_back(t);
         return at;
       }(), false},
      {"player handing over a packet a second for the idle time", everySecond(0, kQuiet + 1000), true},
      {"player paused 60 s, then the idle time of packets", [&] {
         std::vector<int64_t> at{0};
         for (int64_t t : everySecond(60000, 60000 + kQuiet + lim::kRecordGapMs)) at.push_back(t);
         return at;
       }(), true},
  };
  uint16_t geoId = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InkGeometryManager m;
    AvCoreInitParam p = StartRecord();
    ASSERT_EQ(m.Init(&p, &exit, 2), 0);
    m.SetGeoManagContext(2, 0, 0);
    ++geoId;
    auto step = [&](int32_t i, int32_t status) {
      GEO_DrawActionParam a = Step({i * 10, 0}, {i * 10 + 10, 0}, status, 3, geoId);
      return m.DrawGeoElement(&a);
    };
    ASSERT_EQ(step(0, GEO_MOUSE_DOWN), 0);
    for (int32_t i = 1; i < 20; ++i) ASSERT_EQ(step(i, GEO_MOUSE_MOVE), 0);
    const int64_t t0 = GetTickMs();
    for (int64_t at : c.packetsAt) {
      m.onRecordedPacket(t0 + at);
      m.finishIdleRemote(m.idleClock(t0 + at + 500));
    }
    if (c.packetsAt.empty()) m.finishIdleRemote(m.idleClock(t0 + kQuiet));
    GEO_GeoIndent id;
    id.Set(GEO_TYPE_CURVE, kBoard, kSource, 3, geoId);
    auto curve = std::dynamic_pointer_cast<MediaDrawCurv>(m.findShape(id));
    ASSERT_TRUE(curve);
    EXPECT_EQ(curve->GetGeoStatus() >= GEO_STATUS_FINISH, c.finished);
    if (c.finished) continue;
    for (int32_t i = 20; i < 40; ++i) ASSERT_EQ(step(i, GEO_MOUSE_MOVE), 0);
    ASSERT_EQ(step(40, GEO_MOUSE_UP), 0);
    EXPECT_EQ(curve->GetGeoStatus(), GEO_STATUS_FINISH);
    EXPECT_EQ(curve->pointCount(), 42);
  }
}

// Finished shapes received one by one (sync records of shapes new to the
// board) each go over the down layer once: nothing else is drawn again, so
// the points drawn grow with the shapes received, not with their square.
TEST_F(ManagerTest, ReceivingFinishedShapesOneByOneDrawsEachOnce) {
  constexpr int32_t kPoints = 5;
  for (int32_t shapes : {1, 10, 300}) {
    SCOPED_TRACE(shapes);
    InkGeometryManager m;
    AvCoreInitParam p = StartRecord();
    ASSERT_EQ(m.Init(&p, &exit, 2), 0);
    m.OnSetShareUserInfo(2, kBoard);
    m.SetGeoManagContext(2, 0, 0);
    FakeAvCore::Instance().ClearRecords();
    for (int32_t i = 0; i < shapes; ++i) {
      const std::vector<uint8_t> packet =
          inkgeo::testing::SyncPacket(inkgeo::testing::FullCurveRecord(3, static_cast<uint16_t>(i), kPoints), 1);
      ASSERT_EQ(m.OnRecvSynGeoDataMsg(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1), 0);
    }
    ASSERT_EQ(m.shapeCount(), static_cast<size_t>(shapes));
    size_t drawn = 0;
    for (const auto& e : Elements(ELEMENT_CURVE_PATH)) drawn += e.curvePoints.size();
    EXPECT_EQ(drawn, static_cast<size_t>(shapes * kPoints));
  }
}

// A drawing step repaints the area it changed and nothing else: the shapes
// in progress, selected or pointing elsewhere on the source are not drawn
// again, however many there are, and a shape of someone else that crosses
// the step's area is. Points drawn: a path's points, one for any other
// element. Owner 3's line, rectangle and curve lie near the origin, all
// else from kFar on.
TEST_F(ManagerTest, ADrawingStepRedrawsOnlyTheAreaItChanged) {
  constexpr int32_t kFar = 1000;
  constexpr int32_t kStrokePoints = 100;
  enum class Crowd { kOpenStrokes, kRemoteSelection, kLaserUses };
  struct Case {
    const char* what;
    Crowd crowd;
    int32_t selected;  // shapes of the remote selection
    bool crossing;     // one of the others' open strokes crosses the near shapes
    size_t open;       // shapes in progress before the steps
  } cases[] = {
      {"open strokes on every owner slot", Crowd::kOpenStrokes, 0, false, 64},
      {"open strokes, one crossing the step's shapes", Crowd::kOpenStrokes, 0, true, 64},
      {"a remote selection of many shapes", Crowd::kRemoteSelection, 2000, false, 3},
      // A pointer's next use ends its last: one live pointer per owner.
      {"laser uses on every owner slot", Crowd::kLaserUses, 0, false, 3 + 16},
  };
  auto farPoints = [](const RecordedElement& r) {
    const DrawElementParam& e = r.element;
    auto far = [](GEO_Point p) { return p.x >= kFar ? 1 : 0; };
    switch (e.elementType) {
      case ELEMENT_CURVE_PATH: {
        int32_t n = 0;
        for (GEO_Point p : r.curvePoints) n += far(p);
        return n;
      }
      case ELEMENT_LINE: return far(e.line.startPt) + far(e.line.endPt);
      case ELEMENT_LASER_POINT: return far(e.laser.centerPt);
      default: return far(e.rectangles.rect.TopLeft());  // every rectangle-placed element
    }
  };
  auto points = [](const RecordedElement& r) {
    return r.element.elementType == ELEMENT_CURVE_PATH ? static_cast<int32_t>(r.curvePoints.size()) : 1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InkGeometryManager m;
    AvCoreInitParam p = StartRecord();
    ASSERT_EQ(m.Init(&p, &exit, 2), 0);
    m.OnSetShareUserInfo(2, kBoard);
    m.SetGeoManagContext(2, 0, 0);
    auto draw = [&](GEO_DrawActionParam a) { return m.DrawGeoElement(&a); };
    auto step = [&](int32_t type, int32_t owner, int32_t geoId, GEO_Point from, GEO_Point to, int32_t status) {
      GEO_DrawActionParam a = Step(from, to, status, owner, geoId);
      a.geoType = type;
      if (type == GEO_TYPE_RECT) a.rect = {from.x, from.y, to.x, to.y};
      return draw(a);
    };
    // Owner 3's shapes in progress near the origin: a line, a rectangle and
    // a curve. Its fourth slot and every other owner's four lie far off.
    ASSERT_EQ(step(GEO_TYPE_LINE, 3, 1, {10, 10}, {60, 40}, GEO_MOUSE_MOVE), 0);
    ASSERT_EQ(step(GEO_TYPE_RECT, 3, 2, {100, 10}, {150, 60}, GEO_MOUSE_MOVE), 0);
    for (int32_t i = 0; i < kStrokePoints; ++i)
      ASSERT_EQ(step(GEO_TYPE_CURVE, 3, 3, {10 + i * 2, 100}, {12 + i * 2, 100 + i % 7}, GEO_MOUSE_MOVE), 0);
    // Who else draws: every owner's four slots (owner 3 has one left), or
    // one owner's many finished shapes.
    std::vector<int32_t> owners;
    if (c.crowd == Crowd::kRemoteSelection) {
      owners.assign(static_cast<size_t>(c.selected), 5);
    } else {
      for (int32_t slot = 0; slot < 4; ++slot)
        for (int32_t owner = 0; owner < 16; ++owner)
          if (owner != 3 || slot == 3) owners.push_back(owner);
    }
    for (size_t i = 0; i < owners.size(); ++i) {
      const int32_t owner = owners[i];
      const int32_t geoId = 100 + static_cast<int32_t>(i);
      const GEO_Point at{kFar + static_cast<int32_t>(i % 40) * 60, 20 + static_cast<int32_t>(i / 40) * 60};
      if (c.crowd == Crowd::kLaserUses) {
        for (int32_t status : {GEO_CMD_STATUS_START, GEO_CMD_STATUS_CONTINUE}) {
          GEO_CmdLaserPen laser;
          laser.sourceId = kSource;
          laser.ownerId = static_cast<uint8_t>(owner);
          laser.geoId = static_cast<uint16_t>(geoId);
          laser.cmdStatus = static_cast<uint8_t>(status);
          laser.laserSize = 6;
          laser.point = {at.x + status, at.y};
          ASSERT_EQ(draw(DrawActionFromCmd(laser, kBoard)), 0);
        }
      } else if (c.crowd == Crowd::kRemoteSelection) {
        ASSERT_EQ(step(GEO_TYPE_CURVE, owner, geoId, at, {at.x + 30, at.y + 30}, GEO_MOUSE_UP), 0);
      } else {
        const bool crosses = c.crossing && i == 0;
        for (int32_t k = 0; k < kStrokePoints; ++k) {
          const GEO_Point from = crosses ? GEO_Point{5 + k * 2, 5 + k} : GEO_Point{at.x + k / 4, at.y + k % 40};
          ASSERT_EQ(step(GEO_TYPE_CURVE, owner, geoId, from, {from.x + 1, from.y + 1}, GEO_MOUSE_MOVE), 0);
        }
      }
    }
    size_t open = 0;
    for (const auto& s : m.shapes()) {
      if (c.crowd == Crowd::kRemoteSelection && s->GetOwnerId() == 5) s->SetSelect(5, true);
      if (s->GetGeoStatus() < GEO_STATUS_FINISH) ++open;
    }
    ASSERT_EQ(open, c.open);
    const size_t stored = m.shapeCount();

    struct Drawn {
      const char* step;
      int32_t type, geoId;
      GEO_Point from, to;
      int32_t status;
    } steps[] = {
        {"a line's move", GEO_TYPE_LINE, 1, {10, 10}, {80, 30}, GEO_MOUSE_MOVE},
        {"a rectangle's move", GEO_TYPE_RECT, 2, {100, 10}, {170, 50}, GEO_MOUSE_MOVE},
        {"a curve's last step", GEO_TYPE_CURVE, 3, {210, 100}, {212, 104}, GEO_MOUSE_UP},
    };
    for (const Drawn& d : steps) {
      SCOPED_TRACE(d.step);
      FakeAvCore::Instance().ClearRecords();
      ASSERT_EQ(step(d.type, 3, d.geoId, d.from, d.to, d.status), 0);
      int32_t far = 0, total = 0;
      size_t crossingDrawn = 0;
      for (const RecordedElement& e : FakeAvCore::Instance().elements()) {
        far += farPoints(e);
        total += points(e);
        if (e.element.elementType == ELEMENT_CURVE_PATH && !e.curvePoints.empty() &&
            e.curvePoints.front() == GEO_Point{5, 5})
          ++crossingDrawn;
      }
      EXPECT_EQ(far, 0) << total << " points drawn";
      // What the step cleared is drawn again: the crossing stroke's area
      // takes in all three shapes.
      if (c.crossing) {
        EXPECT_EQ(crossingDrawn, 1u);
      }
      // Only the up layer, only around the step's shape, is cleared.
      EXPECT_TRUE(FakeAvCore::Instance().commands(CMD_CLEAR_BOARD).empty());
      for (const auto& clip : AreaClears()) {
        EXPECT_EQ(clip.command.head.layerPos, LAYER_UP);
        EXPECT_LT(clip.command.clipRegion.rectA.right, kFar);
      }
    }
    EXPECT_EQ(m.shapeCount(), stored);
  }
}

// A received board operation repaints the area it changed and nothing
// else, on both layers: the finished strokes far off are not drawn again,
// however many there are, and a stroke that crosses the changed area is.
// An operation that changes nothing (a delete of a deleted shape, a
// find-back of a live one) draws nothing at all. Points drawn: a path's
// points, one for any other element.
TEST_F(ManagerTest, ABoardOperationRedrawsOnlyTheAreaItChanged) {
  constexpr int32_t kFar = 1000;
  constexpr int32_t kFarStrokes = 300;
  constexpr int32_t kStrokePoints = 20;
  constexpr uint16_t kNear = 1, kCrossing = 2;
  auto stroke = [&](int32_t owner, uint16_t geoId, GEO_Point at, int32_t points) {
    for (int32_t i = 1; i < points; ++i) {
      const int32_t status = i + 1 == points ? GEO_MOUSE_UP : GEO_MOUSE_MOVE;
      ASSERT_EQ(Draw(Step({at.x + (i - 1) * 2, at.y + (i - 1) % 3}, {at.x + i * 2, at.y + i % 3}, status, owner,
                          geoId)),
                0);
    }
  };
  stroke(3, kNear, {10, 20}, kStrokePoints);
  stroke(4, kCrossing, {30, 18}, kStrokePoints);
  for (int32_t i = 0; i < kFarStrokes; ++i)
    stroke(5 + i % 8, static_cast<uint16_t>(100 + i), {kFar + (i % 30) * 50, 20 + (i / 30) * 40}, kStrokePoints);
  const size_t stored = manager.shapeCount();

  auto list = [](uint8_t type, int32_t owner, uint16_t geoId) {
    GEO_CmdSelectGeo c(type);
    c.ownerId = 6;
    c.AddItem({static_cast<uint8_t>(owner), static_cast<uint8_t>(kSource), geoId});
    std::vector<uint8_t> out(static_cast<size_t>(c.GetSerlizeLen()));
    EXPECT_EQ(c.Serlize(out.data(), static_cast<int32_t>(out.size())), c.GetSerlizeLen());
    return out;
  };
  auto move = [](uint8_t status, GEO_Point to) {
    GEO_CmdMoveGeo c;
    c.ownerId = 6;
    c.moveStatus = status;
    c.AddItem({3, static_cast<uint8_t>(kSource), kNear, {12, 20}, to});
    std::vector<uint8_t> out(static_cast<size_t>(c.GetSerlizeLen()));
    EXPECT_EQ(c.Serlize(out.data(), static_cast<int32_t>(out.size())), c.GetSerlizeLen());
    return out;
  };
  const std::vector<uint8_t> sync = inkgeo::testing::SyncPacket(inkgeo::testing::FullCurveRecord(3, kNear, 30), 9);
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool changes;
  } cases[] = {
      {"a delete", list(GEO_CMD_DELETE, 3, kNear), true},
      {"the same delete again", list(GEO_CMD_DELETE, 3, kNear), false},
      {"a find-back", list(GEO_CMD_FIND_BACK, 3, kNear), true},
      {"the same find-back again", list(GEO_CMD_FIND_BACK, 3, kNear), false},
      {"a select", list(GEO_CMD_SELECT, 3, kNear), true},
      {"a move's start", move(GEO_MOUSE_DOWN, {14, 22}), true},
      {"a move's end", move(GEO_MOUSE_UP, {16, 24}), true},
      {"a release", list(GEO_CMD_RELEASE, 3, kNear), true},
      {"a sync record of the stored shape", sync, true},
  };
  auto farPoints = [](const RecordedElement& r) {
    if (r.element.elementType != ELEMENT_CURVE_PATH) return r.element.rectangles.rect.left >= kFar ? 1 : 0;
    int32_t n = 0;
    for (GEO_Point p : r.curvePoints) n += p.x >= kFar ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAvCore::Instance().ClearRecords();
    const uint8_t type = c.packet[0];
    if (type == GEO_CMD_SYNC_GEO)
      manager.OnRecvSynGeoDataMsg(c.packet.data() + 1, static_cast<int32_t>(c.packet.size()) - 1);
    else
      manager.OnListCommand(type, c.packet.data(), static_cast<int32_t>(c.packet.size()), kBoard);
    int32_t far = 0, total = 0;
    size_t crossingDrawn = 0;
    for (const RecordedElement& e : FakeAvCore::Instance().elements()) {
      far += farPoints(e);
      total += e.element.elementType == ELEMENT_CURVE_PATH ? static_cast<int32_t>(e.curvePoints.size()) : 1;
      if (e.element.elementType == ELEMENT_CURVE_PATH && !e.curvePoints.empty() &&
          e.curvePoints.front() == GEO_Point{30, 18})
        ++crossingDrawn;
    }
    EXPECT_EQ(far, 0) << total << " points drawn";
    EXPECT_TRUE(FakeAvCore::Instance().commands(CMD_CLEAR_BOARD).empty());
    for (const auto& clip : AreaClears())
      EXPECT_LT(clip.command.clipRegion.rectA.right, kFar);
    if (c.changes) {
      EXPECT_GT(total, 0);
    } else {
      EXPECT_EQ(total, 0);
      EXPECT_TRUE(AreaClears().empty());
    }
    // A delete or find-back clears the near stroke's area of the down
    // layer, which the crossing stroke reaches into: it is drawn again.
    if (c.changes && (type == GEO_CMD_DELETE || type == GEO_CMD_FIND_BACK)) {
      EXPECT_EQ(crossingDrawn, 1u);
    }
  }
  EXPECT_EQ(manager.shapeCount(), stored);
}

// Strokes received for a source no render shows at the time (a document
// page off screen) are kept, under their owner's share like any other, and
// drawn whole when the source shows; finished ones on the down layer, the
// ones still in progress on the up layer.
TEST_F(ManagerTest, StrokesForASourceNotShownAreKeptAndDrawnWhenItShows) {
  constexpr int32_t kHidden = 2;
  struct Kind {
    int32_t geoType, elementType;
  } kinds[] = {{GEO_TYPE_CURVE, ELEMENT_CURVE_PATH},
               {GEO_TYPE_LINE, ELEMENT_LINE},
               {GEO_TYPE_ARROW_LINE, ELEMENT_LINE},
               {GEO_TYPE_RECT, ELEMENT_RECTANGLES},
               {GEO_TYPE_ELLIPSE, ELEMENT_ELLIPSE}};
  // One owner per kind: an owner has four strokes in progress at most.
  auto ownerOf = [&](const Kind& k) { return 3 + static_cast<int32_t>(&k - kinds); };
  auto step = [&](const Kind& k, int32_t geoId, int32_t i, int32_t status) {
    const GEO_Point from{10 + geoId * 40, 10}, to{from.x + 5 * i, 10 + 3 * i};
    GEO_DrawActionParam a = Step(i == 1 ? from : GEO_Point{from.x + 5 * (i - 1), 10 + 3 * (i - 1)}, to, status);
    a.SetGeoIndent(kBoard, kHidden, ownerOf(k), geoId);
    a.geoType = k.geoType;
    if (k.geoType == GEO_TYPE_LINE || k.geoType == GEO_TYPE_ARROW_LINE) a.firstPoint = from;
    a.rect = {from.x, from.y, to.x, to.y};
    return manager.DrawGeoElement(&a);
  };
  constexpr int32_t kSteps = 6;
  int32_t geoId = 0;
  for (const Kind& k : kinds) {
    for (bool finished : {true, false}) {
      ++geoId;
      for (int32_t i = 1; i <= kSteps; ++i)
        ASSERT_EQ(step(k, geoId, i, i == kSteps && finished ? GEO_MOUSE_UP : GEO_MOUSE_MOVE), 0) << geoId;
    }
  }
  EXPECT_EQ(manager.shapeCount(), static_cast<size_t>(geoId));
  for (const Kind& k : kinds) EXPECT_EQ(manager.liveShapesOf(ownerOf(k)), 2u);

  FakeAvCore::Instance().AddSource(kBoard, kHidden, {0, 0, 4000, 4000});
  FakeAvCore::Instance().ClearRecords();
  manager.FlushAllData(kBoard);
  geoId = 0;
  for (const Kind& k : kinds) {
    for (bool finished : {true, false}) {
      ++geoId;
      SCOPED_TRACE(geoId);
      const GEO_Point from{10 + geoId * 40, 10}, to{from.x + 5 * kSteps, 10 + 3 * kSteps};
      const GEO_Rect whole{from.x, from.y, to.x, to.y};
      int32_t found = 0;
      for (const RecordedElement& r : Elements(k.elementType)) {
        const DrawElementParam& e = r.element;
        if (e.sourceId != kHidden) continue;
        const bool same = k.elementType == ELEMENT_CURVE_PATH ? r.curvePoints.size() == kSteps + 1 &&
                                                                    r.curvePoints.front() == from &&
                                                                    r.curvePoints.back() == to
                          : k.elementType == ELEMENT_LINE ? e.line.startPt == from && e.line.endPt == to
                                                          : e.rectangles.rect == whole;
        if (!same) continue;
        ++found;
        EXPECT_EQ(e.layerPos, finished ? LAYER_DOWN : LAYER_UP);
      }
      EXPECT_EQ(found, 1);
    }
  }
}

// Flags, stamps and text boxes received for a source not shown are kept
// like strokes and drawn, in their place, when it shows.
TEST_F(ManagerTest, FlagsStampsAndTextForASourceNotShownAreKeptAndDrawnWhenItShows) {
  constexpr int32_t kHidden = 2;
  GlobalSourceManage palette;
  uint16_t geoId = 0;
  auto rectOf = [](uint16_t id) { return GEO_Rect{id * 50, 10, id * 50 + 30, 40}; };
  for (int32_t type = GEO_TYPE_TEXT; type <= GEO_TYPE_STAMP + 4; ++type) {
    SCOPED_TRACE(type);
    ++geoId;
    GEO_DrawActionParam a;
    GEO_CmdDrawText read;  // the action points into its text: it lives until the action is drawn
    if (type == GEO_TYPE_TEXT) {
      GEO_CmdDrawText cmd;
      cmd.sourceId = kHidden, cmd.ownerId = 3, cmd.geoId = geoId, cmd.colorIndex = 22, cmd.textSize = 18;
      cmd.rect = rectOf(geoId);
      ASSERT_EQ(cmd.SetText("note", 4), 0);
      std::vector<uint8_t> bytes(static_cast<size_t>(cmd.GetSerlizeLen()));
      ASSERT_GT(cmd.Serlize(bytes.data(), static_cast<int32_t>(bytes.size())), 0);
      ASSERT_GT(read.UnSerlize(bytes.data(), static_cast<int32_t>(bytes.size())), 0);
      a = DrawActionFromCmd(read, kBoard, palette);
    } else {
      GEO_CmdDrawFlag flag;
      flag.sourceId = kHidden, flag.ownerId = 3, flag.geoId = geoId, flag.geoType = static_cast<uint8_t>(type);
      flag.rect = rectOf(geoId);
      uint8_t bytes[GEO_CmdDrawFlag::kSize];
      ASSERT_EQ(flag.Serlize(bytes, sizeof bytes), GEO_CmdDrawFlag::kSize);
      GEO_CmdDrawFlag flagRead;
      ASSERT_EQ(flagRead.UnSerlize(bytes, sizeof bytes), GEO_CmdDrawFlag::kSize);
      a = DrawActionFromCmd(flagRead, kBoard);
    }
    ASSERT_EQ(manager.DrawGeoElement(&a), 0);
  }
  ASSERT_EQ(manager.shapeCount(), static_cast<size_t>(geoId));

  FakeAvCore::Instance().AddSource(kBoard, kHidden, {0, 0, 4000, 4000});
  FakeAvCore::Instance().ClearRecords();
  manager.FlushAllData(kBoard);
  std::vector<int32_t> drawn(geoId + 1, 0);
  for (const RecordedElement& r : FakeAvCore::Instance().elements()) {
    const DrawElementParam& e = r.element;
    if (e.sourceId != kHidden || e.layerPos != LAYER_DOWN) continue;
    const GEO_Rect& at = e.elementType == ELEMENT_TEXT ? e.text.rect : e.picture.rect;
    for (uint16_t id = 1; id <= geoId; ++id)
      if (at.left == rectOf(id).left && at.top == rectOf(id).top) ++drawn[id];
  }
  for (uint16_t id = 1; id <= geoId; ++id) EXPECT_EQ(drawn[id], 1) << "geo id " << id;
}

// The local participant's own deleted marks are bounded like everyone's,
// on every local road that deletes: a participant that places and deletes
// shapes over and over, here, with no received shape in between to count
// the store again, keeps no more marks than the bound. The store is read
// without the diagnostic count (which would itself forget marks).
enum class LocalDelete { kAll, kClearScreen, kSelection, kUndo, kLaser };
struct LocalDeleteRow {
  LocalDelete road;
  const char* name;
  int32_t perRound;  // shapes placed (and deleted) in one round
};
class OwnDeletedMarks : public ManagerTest, public ::testing::WithParamInterface<LocalDeleteRow> {};

TEST_P(OwnDeletedMarks, AreForgottenPastTheirBound) {
  const LocalDeleteRow row = GetParam();
  const int32_t own = manager.manageId();
  auto local = [&](int32_t type, int32_t status, GEO_Point from, GEO_Point to) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, own, 0);
    a.geoType = type;
    a.color = 0xff000000u;
    a.lineWidth = 2;
    a.fromRemote = 0;
    a.mouseStatus = status;
    a.firstPoint = from;
    a.currentPoint = to;
    return manager.DrawGeoElement(&a);
  };
  auto at = [&](int32_t i) {
    return GEO_Point{kSourceWindow.left + 10 + i % 300, kSourceWindow.top + 10 + (i / 300) * 20};
  };
  auto live = [&] {
    size_t n = 0;
    for (const auto& s : manager.shapes())
      if (s->GetOwnerId() == own && s->GetGeoStatus() < GEO_STATUS_DELETE) ++n;
    return n;
  };
  auto placeRound = [&] {
    for (int32_t i = 0; i < row.perRound; ++i) {
      const GEO_Point p = at(i);
      switch (row.road) {
        case LocalDelete::kLaser:
          // A laser use: down, move, up; it deletes itself at its end.
          for (int32_t st : {GEO_MOUSE_DOWN, GEO_MOUSE_MOVE, GEO_MOUSE_UP})
            ASSERT_EQ(local(GEO_TYPE_LASER, st, p, {p.x + 10, p.y + 20 + st}), 0) << "laser " << i;
          break;
        case LocalDelete::kSelection: {
          // A filled rectangle drawn, selected where it lies and deleted.
          const GEO_Point q{kSourceWindow.left + 10 + (i % 20) * 100, kSourceWindow.top + 10 + ((i / 20) % 20) * 100};
          for (int32_t st : {GEO_MOUSE_DOWN, GEO_MOUSE_MOVE, GEO_MOUSE_UP}) {
            const GEO_Point to = st == GEO_MOUSE_DOWN ? GEO_Point{q.x + 5, q.y + 5} : GEO_Point{q.x + 60, q.y + 60};
            ASSERT_EQ(local(GEO_TYPE_FILLED_RECT, st, q, to), 0) << "rectangle " << i;
          }
          GEO_OperateParam op;
          op.fromRemote = 0, op.sourceId = kSource, op.streamId = kBoard;
          op.point = {q.x + 30, q.y + 30};
          manager.OnSelectGeometry(op, false);
          ASSERT_EQ(manager.getSelectGeoCount(), 1) << "rectangle " << i;
          manager.OnDeleteSelectedGeo(op);
          break;
        }
        default:
          ASSERT_EQ(local(GEO_TYPE_ICON, GEO_MOUSE_PLACE, p, p), 0) << "flag " << i;
      }
    }
  };
  const int32_t rounds =
      static_cast<int32_t>(2 * inkgeo::limits::kMaxDeletedShapes / static_cast<size_t>(row.perRound)) + 2;
  for (int32_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << row.name << ", round " << round);
    ASSERT_NO_FATAL_FAILURE(placeRound());
    if (row.road == LocalDelete::kAll || row.road == LocalDelete::kClearScreen || row.road == LocalDelete::kUndo) {
      ASSERT_EQ(live(), static_cast<size_t>(row.perRound));
    }
    if (row.road == LocalDelete::kAll) manager.OnDeleteAllGeoData(0);
    if (row.road == LocalDelete::kClearScreen) {
      GEO_OperateParam op;
      op.fromRemote = 0, op.sourceId = kSource, op.streamId = kBoard;
      manager.OnClearScreen(op);
    }
    if (row.road == LocalDelete::kUndo)
      for (int32_t i = 0; i < row.perRound; ++i) manager.OnDrawCommand(GEO_HISTORY_UNDO);
    EXPECT_EQ(live(), 0u);
    EXPECT_LE(manager.shapeCount(), inkgeo::limits::kMaxDeletedShapes);
  }
  ASSERT_EQ(local(GEO_TYPE_ICON, GEO_MOUSE_PLACE, at(0), at(0)), 0);
  EXPECT_EQ(live(), 1u);
  EXPECT_LE(manager.shapeCount(), inkgeo::limits::kMaxDeletedShapes + 1);
}

// A whole share of flags deleted at once (of everything, of the screen);
// undo reaches back only 200 creations; one rectangle selected and deleted
// at a time; a laser use per shape.
INSTANTIATE_TEST_SUITE_P(
    LocalRoads, OwnDeletedMarks,
    ::testing::Values(LocalDeleteRow{LocalDelete::kAll, "delete all",
                                     static_cast<int32_t>(inkgeo::limits::kMaxShapesPerOwner)},
                      LocalDeleteRow{LocalDelete::kClearScreen, "clear screen",
                                     static_cast<int32_t>(inkgeo::limits::kMaxShapesPerOwner)},
                      LocalDeleteRow{LocalDelete::kSelection, "delete the selection", 600},
                      LocalDeleteRow{LocalDelete::kUndo, "undo creations", 200},
                      LocalDeleteRow{LocalDelete::kLaser, "laser uses",
                                     static_cast<int32_t>(inkgeo::limits::kMaxShapesPerOwner)}),
    [](const ::testing::TestParamInfo<LocalDeleteRow>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == ' ' ? '_' : c;
      return name;
    });

TEST_F(ManagerTest, OnlyTheLastStepOfACurveRepaintsAndMovesItDown) {
  ASSERT_EQ(Draw(Step({0, 0}, {10, 0}, GEO_MOUSE_MOVE)), 0);
  ASSERT_EQ(Draw(Step({10, 0}, {20, 0}, GEO_MOUSE_MOVE)), 0);
  EXPECT_TRUE(FakeAvCore::Instance().commands(CMD_CLEAR_BOARD).empty());
  EXPECT_TRUE(Elements(ELEMENT_CURVE_PATH).empty());
  ASSERT_EQ(Draw(Step({20, 0}, {30, 0}, GEO_MOUSE_UP)), 0);
  // The curve's area of the up layer is cleared and kept as the layer's
  // clip while what reaches into it is painted again, then released (the
  // finished curve left it: its bounds widened by the pen and the margin,
  // kept within the source's left and top edges), the curve drawn as
  // one path on the down layer, and both layers shown.
  EXPECT_TRUE(FakeAvCore::Instance().commands(CMD_CLEAR_BOARD).empty());
  auto clears = AreaClears();
  ASSERT_EQ(clears.size(), 2u);
  for (const auto& clip : clears) {
    EXPECT_EQ(clip.command.head.layerPos, LAYER_UP);
    EXPECT_EQ(clip.command.clipRegion.transFlag, 1);
    EXPECT_EQ(clip.command.clipRegion.rectA, (GEO_Rect{0, 0, 39, 9}));
  }
  EXPECT_EQ(clears[0].command.head.cmdType, CMD_KEEP_CLIP_REGION);
  EXPECT_EQ(clears[1].command.head.cmdType, CMD_RELEASE_CLIP_REGION);
  auto paths = Elements(ELEMENT_CURVE_PATH);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].element.layerPos, LAYER_DOWN);
  EXPECT_EQ(paths[0].curvePoints, (std::vector<GEO_Point>{{0, 0}, {10, 0}, {20, 0}, {30, 0}}));
  auto flushes = FakeAvCore::Instance().commands(CMD_SYNC_SOURCE);
  EXPECT_EQ(flushes.back().command.head.layerPos, 2);
  EXPECT_EQ(Draw(Step({30, 0}, {40, 0}, GEO_MOUSE_MOVE)), -20);
}

TEST_F(ManagerTest, ReceivedLineStepsDrawAndFinishOnTheDownLayer) {
  struct Case {
    int32_t geoType;
    int16_t arrow;
  };
  for (const Case& c : {Case{GEO_TYPE_LINE, 0}, Case{GEO_TYPE_ARROW_LINE, 1}}) {
    SCOPED_TRACE(c.geoType);
    FakeAvCore::Instance().ClearRecords();
    auto step = [&](GEO_Point from, GEO_Point to, int32_t status) {
      GEO_DrawActionParam a = Step(from, to, status, 3, static_cast<int32_t>(20 + c.geoType));
      a.geoType = c.geoType;
      return Draw(a);
    };
    ASSERT_EQ(step({0, 0}, {10, 5}, GEO_MOUSE_MOVE), 0);  // the first command the others see
    ASSERT_EQ(step({0, 0}, {20, 15}, GEO_MOUSE_MOVE), 0);
    ASSERT_EQ(step({0, 0}, {30, 25}, GEO_MOUSE_UP), 0);
    auto lines = Elements(ELEMENT_LINE);
    ASSERT_FALSE(lines.empty());
    // The first segment goes straight to the up layer; the finished line is
    // painted whole on the down layer.
    EXPECT_EQ(lines.front().element.layerPos, LAYER_UP);
    EXPECT_EQ(lines.front().element.line.endPt, (GEO_Point{10, 5}));
    EXPECT_EQ(lines.back().element.layerPos, LAYER_DOWN);
    EXPECT_EQ(lines.back().element.line.startPt, (GEO_Point{0, 0}));
    EXPECT_EQ(lines.back().element.line.endPt, (GEO_Point{30, 25}));
    EXPECT_EQ(lines.back().element.line.arrow, c.arrow);
    EXPECT_EQ(step({0, 0}, {40, 0}, GEO_MOUSE_MOVE), -20);
  }
  EXPECT_EQ(manager.shapeCount(), 2u);
}

TEST_F(ManagerTest, RecordedRectangleCommandsDrawEachKind) {
  // Every kind, the dashed rectangle too, is repainted at each step and
  // painted whole on the down layer at its end.
  struct Case {
    int32_t geoType, elementType;
  };
  const Case cases[] = {{GEO_TYPE_RECT, ELEMENT_RECTANGLES},        {GEO_TYPE_ELLIPSE, ELEMENT_ELLIPSE},
                        {GEO_TYPE_FILLED_RECT, ELEMENT_RECTANGLES}, {GEO_TYPE_MOSAIC_RECT, ELEMENT_RECTANGLES},
                        {GEO_TYPE_TRIANGLE, ELEMENT_RECTANGLES},    {GEO_TYPE_DASH_RECT, ELEMENT_RECTANGLES}};
  GlobalSourceManage palette;
  uint16_t geoId = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geoType);
    FakeAvCore::Instance().ClearRecords();
    ++geoId;
    // Two command-3 packets as a recording carries them: a move, then the end.
    for (auto [status, right] : {std::pair{GEO_CMD_STATUS_CONTINUE, 40}, std::pair{GEO_CMD_STATUS_END, 55}}) {
      GEO_CmdDrawRect cmd;
      cmd.sourceId = kSource;
      cmd.ownerId = 3;
      cmd.geoId = geoId;
      cmd.geoType = static_cast<uint8_t>(c.geoType);
      cmd.cmdStatus = static_cast<uint8_t>(status);
      cmd.colorIndex = 22;
      cmd.penCode = 4;
      cmd.rect = {10, 10, right, 30};
      uint8_t bytes[GEO_CmdDrawRect::kSize];
      ASSERT_EQ(cmd.Serlize(bytes, sizeof bytes), GEO_CmdDrawRect::kSize);
      GEO_CmdDrawRect read;
      ASSERT_EQ(read.UnSerlize(bytes, sizeof bytes), GEO_CmdDrawRect::kSize);
      GEO_DrawActionParam a = DrawActionFromCmd(read, kBoard, palette);
      ASSERT_EQ(manager.DrawGeoElement(&a), 0);
    }
    auto drawn = Elements(c.elementType);
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.front().element.layerPos, LAYER_UP);
    EXPECT_EQ(manager.shapes().back()->GetGeoStatus(), GEO_STATUS_FINISH);
    EXPECT_EQ(drawn.back().element.layerPos, LAYER_DOWN);
    const GEO_Rect last = c.elementType == ELEMENT_ELLIPSE ? drawn.back().element.ellipse.rect
                                                           : drawn.back().element.rectangles.rect;
    EXPECT_EQ(last, (GEO_Rect{10, 10, 55, 30}));
    EXPECT_EQ(drawn.back().element.color, 0xff000000u);
    EXPECT_EQ(drawn.back().element.penWidth, 3);
  }
}

TEST_F(ManagerTest, ARecordedTextCommandDrawsTheTextOnce) {
  GEO_CmdDrawText cmd;
  cmd.sourceId = kSource;
  cmd.ownerId = 3;
  cmd.geoId = 70;
  cmd.colorIndex = 22;
  cmd.textSize = 18;
  cmd.fontCode = 1;
  cmd.rect = {10, 10, 60, 28};
  ASSERT_EQ(cmd.SetText("note", 4), 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(cmd.GetSerlizeLen()));
  ASSERT_EQ(cmd.Serlize(bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
  GEO_CmdDrawText read;
  ASSERT_EQ(read.UnSerlize(bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
  GlobalSourceManage palette;
  GEO_DrawActionParam a = DrawActionFromCmd(read, kBoard, palette);
  ASSERT_EQ(manager.DrawGeoElement(&a), 0);
  auto texts = Elements(ELEMENT_TEXT);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].element.text.rect, (GEO_Rect{10, 10, 60, 28}));
  EXPECT_EQ(texts[0].element.text.fontSize, 18);
  EXPECT_EQ(texts[0].element.text.fontFamily, 1);
  EXPECT_EQ(texts[0].element.transFlag, 1);
  GEO_DrawActionParam again = DrawActionFromCmd(read, kBoard, palette);
  EXPECT_EQ(manager.DrawGeoElement(&again), -20);
  EXPECT_EQ(manager.shapeCount(), 1u);
}

TEST_F(ManagerTest, RecordedFlagAndLaserCommandsDrawTheirElements) {
  GlobalSourceManage palette;
  GEO_CmdDrawFlag flag;
  flag.sourceId = kSource;
  flag.ownerId = 3;
  flag.geoId = 80;
  flag.geoType = GEO_TYPE_STAMP;
  flag.rect = {10, 10, 40, 40};
  uint8_t bytes[GEO_CmdDrawFlag::kSize];
  ASSERT_EQ(flag.Serlize(bytes, sizeof bytes), GEO_CmdDrawFlag::kSize);
  GEO_CmdDrawFlag readFlag;
  ASSERT_EQ(readFlag.UnSerlize(bytes, sizeof bytes), GEO_CmdDrawFlag::kSize);
  GEO_DrawActionParam a = DrawActionFromCmd(readFlag, kBoard);
  ASSERT_EQ(manager.DrawGeoElement(&a), 0);
  auto pictures = Elements(ELEMENT_PICTURE);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].element.picture.flagType, 7);
  EXPECT_EQ(pictures[0].element.picture.rect, (GEO_Rect{10, 10, 40, 40}));

  for (auto [status, x] : {std::pair{GEO_CMD_STATUS_START, 20}, std::pair{GEO_CMD_STATUS_CONTINUE, 25}}) {
    GEO_CmdLaserPen laser;
    laser.sourceId = kSource;
    laser.ownerId = 3;
    laser.geoId = 81;
    laser.cmdStatus = static_cast<uint8_t>(status);
    laser.laserSize = 6;
    laser.point = {x, 30};
    uint8_t laserBytes[GEO_CmdLaserPen::kSize];
    ASSERT_EQ(laser.Serlize(laserBytes, sizeof laserBytes), GEO_CmdLaserPen::kSize);
    GEO_CmdLaserPen read;
    ASSERT_EQ(read.UnSerlize(laserBytes, sizeof laserBytes), GEO_CmdLaserPen::kSize);
    GEO_DrawActionParam step = DrawActionFromCmd(read, kBoard);
    ASSERT_EQ(manager.DrawGeoElement(&step), 0);
  }
  auto dots = Elements(ELEMENT_LASER_POINT);
  ASSERT_FALSE(dots.empty());
  EXPECT_EQ(dots.front().element.laser.centerPt, (GEO_Point{20, 30}));
  EXPECT_EQ(dots.back().element.laser.centerPt, (GEO_Point{25, 30}));
  EXPECT_EQ(dots.back().element.penWidth, 9);
  EXPECT_EQ(manager.shapeCount(), 2u);
}

TEST_F(ManagerTest, DownLayerRepaintPaintsFinishedShapesSelectedLast) {
  ASSERT_EQ(Draw(Step({0, 0}, {10, 0}, GEO_MOUSE_UP, 3, 1)), 0);
  ASSERT_EQ(Draw(Step({0, 5}, {10, 5}, GEO_MOUSE_UP, 3, 2)), 0);
  ASSERT_EQ(Draw(Step({0, 9}, {10, 9}, GEO_MOUSE_UP, 3, 3)), 0);
  auto shapes = manager.shapes();
  ASSERT_EQ(shapes.size(), 3u);
  shapes[0]->SetSelect(0, true);
  FakeAvCore::Instance().ClearRecords();
  {
    auto lock = manager.LockShapes();
    manager.rePaintDownLayer(kBoard, kSource, kUnsetRect, GEO_GeoIndent{}, __LINE__);
  }
  auto paths = Elements(ELEMENT_CURVE_PATH);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0].curvePoints.front(), (GEO_Point{0, 5}));
  EXPECT_EQ(paths[1].curvePoints.front(), (GEO_Point{0, 9}));
  EXPECT_EQ(paths[2].curvePoints.front(), (GEO_Point{0, 0}));
  EXPECT_EQ(manager.finishedCounter(), 3);
  // An empty store clears and paints nothing.
  InkGeometryManager empty;
  FakeAvCore::Instance().ClearRecords();
  {
    auto lock = empty.LockShapes();
    empty.rePaintDownLayer(kBoard, kSource, kUnsetRect, GEO_GeoIndent{}, __LINE__);
  }
  EXPECT_TRUE(FakeAvCore::Instance().commands().empty());
}

TEST_F(ManagerTest, ARecordedStrokeReplayedGivesTheSamePoints) {
  // Drawn here with the mouse (window coordinates), sent as command 1.
  InkGeometryManager& local = manager;
  auto mouse = [&](GEO_Point window, int32_t status) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, 0, 0);
    a.color = 0xff000000;
    a.lineWidth = 3;
    a.geoType = GEO_TYPE_CURVE;
    a.mouseStatus = status;
    a.currentPoint = window;
    return local.DrawGeoElement(&a);
  };
  ASSERT_EQ(mouse({110, 60}, GEO_MOUSE_DOWN), 0);
  for (int i = 1; i <= 60; ++i) ASSERT_EQ(mouse({110 + i * 3, 60 + (i * i) % 17}, GEO_MOUSE_MOVE), 0);
  ASSERT_EQ(mouse({110 + 60 * 3, 60 + 3600 % 17}, GEO_MOUSE_UP), 0);
  auto drawn = manager.shapes();
  ASSERT_EQ(drawn.size(), 1u);
  auto* original = static_cast<MediaDrawCurv*>(drawn[0].get());
  // One packet per move and the end (the up added no point: its last point
  // twice).
  ASSERT_EQ(exit.sent.size(), 61u);

  // Replayed by a player from the recorded packets.
  StartPlayer();
  for (const auto& packet : exit.sent) Push(packet.bytes);
  ASSERT_TRUE(engine.WaitUntilDrawn(kWaitMs));
  auto replayed = engine.manager().shapes();
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(static_cast<MediaDrawCurv*>(replayed[0].get())->points(), original->points());
  EXPECT_EQ(replayed[0]->GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(original->pointCount(), 61);
}

}  // namespace
