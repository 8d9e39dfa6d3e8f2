// The local participant's input: the command list's producers and cap,
// the tool state, and mouse sequences executed one message at a time
// (processCmd) against the fake media framework, checked by the packets
// the engine sends. One test runs the real command thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/testing/board_digest.h"
#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using namespace inkgeo::testing::shape_fixture;

constexpr int32_t kLocalUser = 1;
constexpr int32_t kManageId = 2;
constexpr uint32_t kRed = 0xffff0000;

void IgnoreReport(int, const char*) {}

// Every packet the engine sends, for the whole program (the data callback
// is a plain function).
struct Sent {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> packets;  // guarded by mutex
};
Sent g_sent;

void Capture(int32_t, const char* data, int32_t len, int32_t, int32_t) {
  std::lock_guard<std::mutex> lock(g_sent.mutex);
  g_sent.packets.emplace_back(data, data + len);
  g_sent.cv.notify_all();
}

std::vector<std::vector<uint8_t>> SentOf(uint8_t type) {
  std::lock_guard<std::mutex> lock(g_sent.mutex);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : g_sent.packets)
    if (GeoPacketCmdType(p.data(), static_cast<int32_t>(p.size())) == type) out.push_back(p);
  return out;
}

// The status field of every sent packet of `type`, read with record `Cmd`.
template <typename Cmd, typename Field>
std::vector<int32_t> Statuses(uint8_t type, Field field) {
  std::vector<int32_t> out;
  for (const auto& p : SentOf(type)) {
    Cmd c;
    if (c.UnSerlize(p.data(), static_cast<int32_t>(p.size())) > 0) out.push_back(c.*field);
  }
  return out;
}
std::vector<int32_t> MoveStatuses() { return Statuses<GEO_CmdMoveGeo>(GEO_CMD_MOVE, &GEO_CmdMoveGeo::moveStatus); }
std::vector<int32_t> RectStatuses() {
  return Statuses<GEO_CmdDrawRect>(GEO_CMD_DRAW_RECT, &GEO_CmdDrawRect::cmdStatus);
}

void ClearSent() {
  std::lock_guard<std::mutex> lock(g_sent.mutex);
  g_sent.packets.clear();
}

// A window point over the fake source.
GEO_Point At(int32_t x, int32_t y) { return {kSourceWindow.left + x, kSourceWindow.top + y}; }

class LocalInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAvCore& av = FakeAvCore::Instance();
    av.Reset();
    av.AddStream(kBoard, 2);
    av.AddSource(kBoard, kSource, kSourceWindow);
    ClearSent();
  }

  // Player mode: no command thread, so queued messages stay where the test
  // can read them, and each message is executed by the test.
  void Start(int32_t manageId = kManageId) {
    AvCoreInitParam p{};
    p.reportFunCallBack = &IgnoreReport;
    ASSERT_EQ(engine.Init(&p, &Capture, kLocalUser, GeoEngineMode::kPlayer), 0);
    GEO_StreamInfo info{0, 2, kBoard};
    ASSERT_EQ(engine.OnAddStreamInfo(&info, 1), 0);
    engine.OnSetGraphicManagerActor(1);
    if (manageId >= 0) engine.SetGeoManagContext(manageId, 0, 0);
  }

  // Live mode with the command thread, the local participant sharing the
  // board (so it has a manage id at once) and the pen or `tool` selected.
  void StartLiveSharer(int32_t tool) {
    AvCoreInitParam p{};
    p.reportFunCallBack = &IgnoreReport;
    ASSERT_EQ(engine.Init(&p, &Capture, kLocalUser, GeoEngineMode::kLive), 0);
    GEO_StreamInfo info{0, kLocalUser, kBoard};
    ASSERT_EQ(engine.OnAddStreamInfo(&info, 1), 0);
    engine.OnSetGraphicManagerActor(1);
    ASSERT_GE(engine.manageId(), 0);
    engine.OnOperateSelect(tool, static_cast<int32_t>(kRed), 3);
  }

  int32_t Run(int32_t id, GEO_Point p) {
    GeoBlock msg;
    msg.msgId = id, msg.x = p.x, msg.y = p.y;
    return engine.processCmd(&msg);
  }
  int32_t RunCommand(int32_t id, int32_t x) {
    GeoBlock msg;
    msg.msgId = id, msg.x = x;
    return engine.processCmd(&msg);
  }
  // A queued message, with `bytes`, executed as the command thread would.
  int32_t RunQueued(const std::vector<uint8_t>& bytes, MouseActionListen::QueuedMsg q) {
    GeoBlock msg;
    msg.msgId = q.msgId, msg.x = q.x, msg.y = q.y, msg.value = q.value, msg.pair = q.pair;
    msg.data.reset(new uint8_t[bytes.size() + 1]);
    std::memcpy(msg.data.get(), bytes.data(), bytes.size());
    msg.length = static_cast<int32_t>(bytes.size());
    return engine.processCmd(&msg);
  }
  void Drag(std::initializer_list<GEO_Point> points) {
    auto it = points.begin();
    Run(GEO_MSG_MOUSE_DOWN, *it);
    for (++it; it != points.end(); ++it) Run(it + 1 == points.end() ? GEO_MSG_MOUSE_UP : GEO_MSG_MOUSE_MOVE, *it);
  }
  // A finished filled rectangle from source (100,100) to (300,300).
  void DrawRect() {
    engine.OnOperateSelect(15, static_cast<int32_t>(kRed), 3);
    Drag({At(100, 100), At(200, 200), At(300, 300), At(300, 300)});
    ASSERT_EQ(engine.manager().shapeCount(), 1u);
  }

  MouseActionListen engine;
};

TEST(LocalInputTables, ToolsDrawTheirGeoTypes) {
  const std::pair<int32_t, int32_t> table[] = {
      {0, GEO_TYPE_ARROW_LINE}, {1, GEO_TYPE_CURVE},        {2, GEO_TYPE_RECT},       {3, GEO_TYPE_ELLIPSE},
      {8, 8},                   {12, 12},                   {13, 16},                 {14, 17},
      {15, GEO_TYPE_FILLED_RECT}, {16, GEO_TYPE_MOSAIC_RECT}, {17, GEO_TYPE_TRIANGLE}, {18, GEO_TYPE_LINE},
      {19, GEO_TYPE_LASER},     {21, 13},                   {22, 14},                 {23, 15},
      {5, GEO_TYPE_DASH_RECT},  {4, GEO_TYPE_DASH_RECT},    {24, GEO_TYPE_DASH_RECT}, {-1, GEO_TYPE_DASH_RECT},
  };
  for (const auto& [tool, geo] : table) EXPECT_EQ(GeoTypeOfOperate(tool), geo) << "tool " << tool;
}

TEST(LocalInputTables, OnlyWidthsWithAWireCodeSurvive) {
  for (int32_t w = -1; w <= 14; ++w) {
    const bool coded = w == 2 || w == 3 || w == 6 || w == 7 || w == 9 || w == 12;
    EXPECT_EQ(chechLineWidthValid(w), coded ? w : 100) << "width " << w;
  }
}

TEST_F(LocalInputTest, OperateSelectKeepsRefusedColourAndWidthButSelectsTheTool) {
  Start();
  struct Case {
    const char* what;
    int32_t type, colour, width;
    uint32_t penColor;
    int16_t penWidth;
    bool listening;
  } cases[] = {
      {"curve, width 5 has no code", 1, static_cast<int32_t>(kRed), 5, kRed, 100, true},
      {"colour 0 and width 0 keep the pen", 1, 0, 0, kRed, 100, true},
      {"a coded width", 2, 0, 6, kRed, 6, true},
      {"negative width keeps the pen", 3, 0x11223344, -4, 0x11223344, 6, true},
      {"text leaves the mouse unused and the pen alone", 7, static_cast<int32_t>(kBlack), 9, 0x11223344, 6, false},
      {"tool 24 too", 24, static_cast<int32_t>(kBlack), 9, 0x11223344, 6, false},
      {"select", 5, static_cast<int32_t>(kBlack), 12, kBlack, 12, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.OnOperateSelect(c.type, c.colour, c.width), 0) << c.what;
    EXPECT_EQ(engine.operateType(), c.type) << c.what;
    EXPECT_EQ(engine.penColor(), c.penColor) << c.what;
    EXPECT_EQ(engine.penWidth(), c.penWidth) << c.what;
    EXPECT_EQ(engine.listening(), c.listening) << c.what;
  }
  // ChangeState sets the width unfiltered; GetDrawState 1 reads nothing.
  EXPECT_EQ(engine.ChangeState(1, 5), 0);
  EXPECT_EQ(engine.penWidth(), 5);
  EXPECT_EQ(engine.ChangeState(0, 0), 0);
  EXPECT_EQ(engine.penColor(), kBlack);
  int32_t value = 77;
  EXPECT_EQ(engine.GetDrawState(1, &value), 0);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(engine.GetDrawState(0, nullptr), -1);
  EXPECT_EQ(engine.OnDeleteGeometrys(), 0);
  EXPECT_EQ(engine.operateType(), GEO_OPERATE_ERASER);
}

TEST_F(LocalInputTest, DrawingDragSendsTheShapeFromStartToEnd) {
  Start();
  engine.OnOperateSelect(2, static_cast<int32_t>(kRed), 3);
  Drag({At(100, 100), At(150, 120), At(200, 160), At(260, 200)});
  const std::vector<int32_t> statuses = RectStatuses();
  ASSERT_EQ(statuses.size(), 3u);  // two moves and the up
  EXPECT_EQ(statuses.back(), GEO_CMD_STATUS_END);
  ASSERT_EQ(engine.manager().shapeCount(), 1u);
  GEO_GeoIndent last;
  ASSERT_EQ(engine.manager().getProGeoIndent(kManageId, &last), 0);
  EXPECT_EQ(last.geoType, GEO_TYPE_RECT);
  int32_t needsSave = 0;
  EXPECT_EQ(engine.GetDrawState(0, &needsSave), 0);
  EXPECT_EQ(needsSave, 1);
}

// The manager anchors a move at its status-1 step and sends from the first
// step that really moves, as a start: so the engine's steps 1, 2, 2, 3 go
// out as 1, 2, 3, and 1, 2, 3 as 1, 3. A down, move, up drag ends after
// two steps only, so its up moves nothing and nothing is sent.
TEST_F(LocalInputTest, SelectToolDragMovesOnlyAfterMoreThanTwoSteps) {
  struct Case {
    const char* what;
    std::vector<GEO_Point> drag;
    std::vector<int32_t> sent;
  } cases[] = {
      {"down, three moves, up",
       {At(200, 200), At(260, 260), At(320, 320), At(330, 330), At(340, 340)},
       {GEO_MOUSE_DOWN, GEO_MOUSE_MOVE, GEO_MOUSE_UP}},
      {"down, two moves, up", {At(200, 200), At(260, 260), At(320, 320), At(330, 330)}, {GEO_MOUSE_DOWN, GEO_MOUSE_UP}},
      {"down, move, up", {At(200, 200), At(260, 260), At(320, 320)}, {}},
  };
  for (const Case& c : cases) {
    engine.UnInit();
    SetUp();
    Start();
    DrawRect();
    engine.OnOperateSelect(GEO_OPERATE_SELECT, static_cast<int32_t>(kRed), 3);
    ClearSent();
    Run(GEO_MSG_MOUSE_DOWN, c.drag.front());
    EXPECT_EQ(SentOf(GEO_CMD_SELECT).size(), 1u) << c.what;
    for (size_t i = 1; i + 1 < c.drag.size(); ++i) Run(GEO_MSG_MOUSE_MOVE, c.drag[i]);
    Run(GEO_MSG_MOUSE_UP, c.drag.back());
    EXPECT_EQ(MoveStatuses(), c.sent) << c.what;
  }
}

TEST_F(LocalInputTest, StampToolMovesTheSelectionFromInsideAShape) {
  Start();
  DrawRect();
  engine.OnOperateSelect(GEO_OPERATE_SELECT, static_cast<int32_t>(kRed), 3);
  Drag({At(200, 200), At(200, 200)});  // a click selects
  ASSERT_EQ(engine.manager().getSelectGeoCount(), 1);
  engine.OnOperateSelect(21, static_cast<int32_t>(kRed), 3);
  ASSERT_EQ(engine.OnPushActionMsgData(GEO_MSG_MOUSE_HOVER, 1, 1, 0), 0);  // stamps take hovers
  EXPECT_EQ(engine.localMessageIds().back(), GEO_MSG_MOUSE_HOVER);
  Run(GEO_MSG_MOUSE_HOVER, At(200, 200));
  ASSERT_EQ(engine.editStyle(), 10);
  EXPECT_EQ(WindowsActionListen::GetInstance()->mouseStyle(), 10);
  ClearSent();
  // Steps 1, 2, 3: anchored at the down, sent from the move on.
  Drag({At(200, 200), At(260, 260), At(320, 320)});
  EXPECT_EQ(MoveStatuses(), (std::vector<int32_t>{GEO_MOUSE_DOWN, GEO_MOUSE_UP}));
  EXPECT_TRUE(SentOf(GEO_CMD_DRAW_FLAG).empty());  // no stamp was placed
}

TEST_F(LocalInputTest, RefusedMouseMessagesDrawNothing) {
  Start();
  engine.OnOperateSelect(1, static_cast<int32_t>(kRed), 3);
  FakeAvCore::Instance().ClearRecords();
  // Beyond 5000 the renders are not even asked.
  Run(GEO_MSG_MOUSE_DOWN, {6000, 300});
  EXPECT_TRUE(FakeAvCore::Instance().elements().empty());
  Run(GEO_MSG_MOUSE_UP, {6000, 300});
  // Outside every source.
  Drag({{10, 10}, {20, 20}, {30, 30}});
  EXPECT_TRUE(SentOf(GEO_CMD_DRAW_CURVE).empty());

  // With the text tool the mouse is not listened to.
  engine.OnOperateSelect(GEO_OPERATE_TEXT, 0, 0);
  EXPECT_EQ(Run(GEO_MSG_MOUSE_DOWN, At(100, 100)), -1);
  EXPECT_EQ(Run(GEO_MSG_MOUSE_UP, At(200, 200)), -1);
  EXPECT_EQ(engine.manager().shapeCount(), 0u);
}

TEST_F(LocalInputTest, WithoutAManageIdOnlyTheStreamMessagesRun) {
  Start(-1);
  // A shape of another participant's in the store.
  GEO_DrawActionParam a;
  a.SetGeoIndent(kBoard, kSource, 3, 1);
  a.geoType = GEO_TYPE_CURVE;
  a.fromRemote = 1;
  a.mouseStatus = GEO_MOUSE_DOWN;
  a.firstPoint = a.currentPoint = {200, 200};
  engine.manager().DrawGeoElement(&a);
  ASSERT_EQ(engine.manager().shapeCount(), 1u);
  EXPECT_EQ(RunCommand(GEO_MSG_DRAW_COMMAND, 5), 0);  // delete all: needs a manage id
  EXPECT_EQ(engine.manager().shapeCount(), 1u);
  FakeAvCore::Instance().ClearRecords();
  EXPECT_EQ(RunCommand(GEO_MSG_RENDER_READY, 0), 0);
  EXPECT_FALSE(FakeAvCore::Instance().commands().empty());  // the board is repainted
  EXPECT_EQ(RunCommand(GEO_MSG_RESET_STORE, 0), 0);
  EXPECT_EQ(engine.manager().shapeCount(), 0u);
  EXPECT_EQ(engine.processCmd(nullptr), -1);
}

TEST_F(LocalInputTest, AToolChangeFinishesTheShapeInProgress) {
  Start();
  engine.OnOperateSelect(1, static_cast<int32_t>(kRed), 3);
  Run(GEO_MSG_MOUSE_DOWN, At(100, 100));
  Run(GEO_MSG_MOUSE_MOVE, At(200, 200));
  GEO_GeoIndent last;
  ASSERT_EQ(engine.manager().getProGeoIndent(kManageId, &last), 0);
  auto shape = engine.manager().findShape(last);
  ASSERT_TRUE(shape);
  ASSERT_NE(shape->GetGeoStatus(), GEO_STATUS_FINISH);
  engine.OnOperateSelect(2, static_cast<int32_t>(kRed), 3);
  const auto queued = engine.localMessages();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_EQ(queued[0].msgId, GEO_MSG_FINISH_OPERATION);
  EXPECT_EQ(queued[0].x, 1);
  std::vector<uint8_t> bytes(sizeof last);
  std::memcpy(bytes.data(), &last, sizeof last);
  EXPECT_EQ(RunQueued(bytes, queued[0]), 0);
  EXPECT_EQ(shape->GetGeoStatus(), GEO_STATUS_FINISH);
}

TEST_F(LocalInputTest, TextEditsAreQueuedAndPlaced) {
  Start();
  EXPECT_EQ(engine.OnPushTextCmdData("", 0, 0, 20, 0, 1, 1), 0);
  EXPECT_EQ(engine.OnPushTextCmdData(nullptr, 5, 0, 20, 0, 1, 1), 0);
  EXPECT_EQ(engine.queuedLocalMessages(), 0u);
  const GEO_Point p = At(120, 130);
  const std::string text = "hello";
  EXPECT_EQ(engine.OnPushTextCmdData(text.data(), 5, static_cast<int32_t>(kRed), 24, 3, p.x, p.y), 0);
  EXPECT_EQ(engine.operateType(), GEO_OPERATE_SELECT);
  const auto queued = engine.localMessages();
  ASSERT_EQ(queued.size(), 1u);  // nothing of the local participant's to finish
  EXPECT_EQ(queued[0].msgId, GEO_MSG_EDIT_TEXT);
  EXPECT_EQ(queued[0].pair, (24u << 16) | 3u);
  EXPECT_EQ(queued[0].value, static_cast<int32_t>(kRed));
  EXPECT_EQ(queued[0].length, 5);
  EXPECT_EQ(RunQueued({text.begin(), text.end()}, queued[0]), 0);
  // The text box reaches the renders with its text (the fake renders
  // measure no text, so the box sends nothing on).
  auto texts = [] {
    int32_t n = 0;
    for (const auto& e : FakeAvCore::Instance().elements())
      if (e.element.elementType == ELEMENT_TEXT && e.text == "hello" && e.element.drawFlag != 0) ++n;
    return n;
  };
  EXPECT_EQ(texts(), 1);
  // Outside every source nothing is placed.
  MouseActionListen::QueuedMsg outside = queued[0];
  outside.x = 6000;
  EXPECT_EQ(RunQueued({text.begin(), text.end()}, outside), 0);
  EXPECT_EQ(texts(), 1);
}

TEST_F(LocalInputTest, MouseEventsAreFilteredByToolAndSource) {
  Start();
  struct Case {
    const char* what;
    int32_t tool, id, source;
    bool queued;
  } cases[] = {
      {"a window move", 1, GEO_MSG_MOUSE_MOVE, 0, true},
      {"a polled move without the laser", 1, GEO_MSG_MOUSE_MOVE, 1, false},
      {"a hover with a drawing tool", 1, GEO_MSG_MOUSE_HOVER, 0, false},
      {"a hover with the select tool", GEO_OPERATE_SELECT, GEO_MSG_MOUSE_HOVER, 0, true},
      {"a hover with stamp 23", 23, GEO_MSG_MOUSE_HOVER, 0, true},
      {"a polled move with the laser", GEO_OPERATE_LASER, GEO_MSG_MOUSE_MOVE, 1, true},
      {"a window down with the laser", GEO_OPERATE_LASER, GEO_MSG_MOUSE_DOWN, 0, false},
  };
  for (const Case& c : cases) {
    engine.OnOperateSelect(c.tool, static_cast<int32_t>(kRed), 3);
    const size_t before = engine.queuedLocalMessages();
    EXPECT_EQ(engine.OnPushActionMsgData(c.id, 40, 50, c.source), 0) << c.what;
    EXPECT_EQ(engine.queuedLocalMessages() - before, c.queued ? 1u : 0u) << c.what;
  }
  const auto last = engine.localMessages().back();
  EXPECT_EQ(last.x, 40);
  EXPECT_EQ(last.y, 50);
  EXPECT_EQ(last.value, 1);  // the source
}

TEST_F(LocalInputTest, TheListKeepsTheNewestThousand) {
  Start();
  engine.OnOperateSelect(1, static_cast<int32_t>(kRed), 3);
  for (int32_t i = 1; i <= 1001; ++i) engine.OnPushActionMsgData(GEO_MSG_MOUSE_MOVE, i, i, 0);
  auto queued = engine.localMessages();
  ASSERT_EQ(queued.size(), 1000u);
  EXPECT_EQ(queued.front().x, 2);  // the oldest went
  EXPECT_EQ(queued.back().x, 1001);
  EXPECT_EQ(queued.back().msgId, GEO_MSG_MOUSE_MOVE);  // not the laser: no change

  // The other producers drop the oldest too; internal messages are not
  // spared.
  EXPECT_EQ(engine.OnDrawCommand(1), 0);
  queued = engine.localMessages();
  ASSERT_EQ(queued.size(), 1000u);
  EXPECT_EQ(queued.front().x, 3);
  EXPECT_EQ(queued.back().msgId, GEO_MSG_DRAW_COMMAND);

  // An id-only message lets the list reach 1001; the next one empties it.
  EXPECT_EQ(engine.OnSendLoaclMsg(GEO_MSG_FLUSH_WINDOW), 0);
  EXPECT_EQ(engine.queuedLocalMessages(), 1001u);
  EXPECT_EQ(engine.OnSendLoaclMsg(GEO_MSG_RENDER_READY), 0);
  EXPECT_EQ(engine.localMessageIds(), std::vector<int32_t>{GEO_MSG_RENDER_READY});
}

TEST_F(LocalInputTest, TheFirstOverflowWithTheLaserTurnsTheMoveIntoADown) {
  Start();
  engine.OnOperateSelect(GEO_OPERATE_LASER, static_cast<int32_t>(kRed), 3);
  for (int32_t i = 1; i <= 1001; ++i) engine.OnPushActionMsgData(GEO_MSG_MOUSE_MOVE, i, i, 1);
  auto queued = engine.localMessages();
  ASSERT_EQ(queued.size(), 1000u);
  EXPECT_EQ(queued.back().msgId, GEO_MSG_MOUSE_DOWN);
  EXPECT_EQ(queued.back().x, 1001);
  // The overflow count is never reset: the next overflow keeps its move.
  engine.OnPushActionMsgData(GEO_MSG_MOUSE_MOVE, 2000, 2000, 1);
  queued = engine.localMessages();
  EXPECT_EQ(queued.back().msgId, GEO_MSG_MOUSE_MOVE);
}

// The live engine: its command thread executes the queued drag.
TEST_F(LocalInputTest, TheCommandThreadExecutesAQueuedDrag) {
  StartLiveSharer(2);
  const GEO_Point a = At(100, 100), b = At(200, 220), c = At(300, 300);
  ASSERT_EQ(engine.OnPushActionMsgData(GEO_MSG_MOUSE_DOWN, a.x, a.y, 0), 0);
  ASSERT_EQ(engine.OnPushActionMsgData(GEO_MSG_MOUSE_MOVE, b.x, b.y, 0), 0);
  ASSERT_EQ(engine.OnPushActionMsgData(GEO_MSG_MOUSE_UP, c.x, c.y, 0), 0);
  // Waits for the rectangle's end, sent by the command thread.
  std::unique_lock<std::mutex> lock(g_sent.mutex);
  const bool done = g_sent.cv.wait_for(lock, std::chrono::seconds(20), [] {
    for (const auto& pk : g_sent.packets) {
      GEO_CmdDrawRect r;
      if (GeoPacketCmdType(pk.data(), static_cast<int32_t>(pk.size())) == GEO_CMD_DRAW_RECT &&
          r.UnSerlize(pk.data(), static_cast<int32_t>(pk.size())) > 0 && r.cmdStatus == GEO_CMD_STATUS_END)
        return true;
    }
    return false;
  });
  lock.unlock();
  EXPECT_TRUE(done);
  engine.UnInit();
  EXPECT_EQ(engine.manager().shapeCount(), 0u);  // UnInit drops the store
}

// Strokes drawn through the local input and its command thread, a quick
// one within one command cycle among them, recorded from what the engine
// sends and replayed by a player: both boards hold the same strokes, point
// for point, and finished.
TEST_F(LocalInputTest, StrokesDrawnHereReplayWholeFromWhatTheEngineSent) {
  StartLiveSharer(1);  // the pen
  // Waits until `count` curve packets of `status` went out.
  auto sent = [](uint8_t status, size_t count) {
    std::unique_lock<std::mutex> lock(g_sent.mutex);
    return g_sent.cv.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t n = 0;
      for (const auto& pk : g_sent.packets) {
        GEO_CmdDrawCurv c;
        if (GeoPacketCmdType(pk.data(), static_cast<int32_t>(pk.size())) == GEO_CMD_DRAW_CURVE &&
            c.UnSerlize(pk.data(), static_cast<int32_t>(pk.size())) > 0 && c.cmdStatus == status)
          ++n;
      }
      return n >= count;
    });
  };
  auto push = [&](int32_t id, GEO_Point at) { ASSERT_EQ(engine.OnPushActionMsgData(id, at.x, at.y, 0), 0); };
  // A stroke step by step, its up at a new point.
  push(GEO_MSG_MOUSE_DOWN, At(100, 100));
  push(GEO_MSG_MOUSE_MOVE, At(120, 110));
  ASSERT_TRUE(sent(GEO_CMD_STATUS_CONTINUE, 1));
  push(GEO_MSG_MOUSE_MOVE, At(140, 130));
  ASSERT_TRUE(sent(GEO_CMD_STATUS_CONTINUE, 2));
  push(GEO_MSG_MOUSE_UP, At(160, 135));
  ASSERT_TRUE(sent(GEO_CMD_STATUS_END, 1));
  // One whose up comes where its last move was.
  push(GEO_MSG_MOUSE_DOWN, At(300, 300));
  push(GEO_MSG_MOUSE_MOVE, At(330, 310));
  ASSERT_TRUE(sent(GEO_CMD_STATUS_CONTINUE, 3));
  push(GEO_MSG_MOUSE_UP, At(330, 310));
  ASSERT_TRUE(sent(GEO_CMD_STATUS_END, 2));
  // A quick one: all of it queued at once, as a flick within one cycle.
  push(GEO_MSG_MOUSE_DOWN, At(500, 100));
  push(GEO_MSG_MOUSE_MOVE, At(520, 105));
  push(GEO_MSG_MOUSE_MOVE, At(540, 115));
  push(GEO_MSG_MOUSE_UP, At(560, 120));
  ASSERT_TRUE(sent(GEO_CMD_STATUS_END, 3));
  const std::string drawn = inkgeo::testing::BoardDigest(engine.manager());
  engine.UnInit();
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), ';'), 3) << drawn;

  std::vector<std::vector<uint8_t>> recording;
  {
    std::lock_guard<std::mutex> lock(g_sent.mutex);
    recording = g_sent.packets;
  }
  MouseActionListen player;
  AvCoreInitParam p{};
  p.reportFunCallBack = &IgnoreReport;
  ASSERT_EQ(player.Init(&p, nullptr, 9, GeoEngineMode::kPlayer), 0);
  GEO_StreamInfo info{0, kLocalUser, kBoard};  // the recording's sharer
  ASSERT_EQ(player.OnAddStreamInfo(&info, 1), 0);
  player.OnSetGraphicManagerActor(1);
  for (const auto& packet : recording)
    ASSERT_EQ(player.PushRecvCmdData(packet.data(), static_cast<int32_t>(packet.size())), 0);
  ASSERT_TRUE(player.WaitUntilDrawn(20000));
  EXPECT_EQ(inkgeo::testing::BoardDigest(player.manager()), drawn);
  player.UnInit();
}

}  // namespace
