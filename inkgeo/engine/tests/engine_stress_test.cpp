// Packets pushed from two host threads while a third adds and removes the
// stream and a render reports ready: the engine's lists, flags and store
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;

void IgnoreReport(int, const char*) {}

std::vector<uint8_t> Segment(uint8_t owner, uint16_t geoId, int32_t x) {
  GEO_CmdDrawCurv c;
  c.sourceId = 1, c.ownerId = owner, c.geoId = geoId, c.cmdStatus = GEO_CMD_STATUS_CONTINUE;
  c.colorIndex = 22, c.penCode = 4;
  c.firstPoint = {x, 0}, c.secondPoint = {x + 1, 1};
  std::vector<uint8_t> out(GEO_CmdDrawCurv::kSize);
  c.Serlize(out.data(), GEO_CmdDrawCurv::kSize);
  return out;
}

// A live engine over a fake board stream with one source.
void StartLive(MouseActionListen& engine) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(1401, 2);
  av.AddSource(1401, 1, {0, 0, 4000, 4000});
  AvCoreInitParam param{};
  param.reportFunCallBack = &IgnoreReport;
  ASSERT_EQ(engine.Init(&param, nullptr, 1, GeoEngineMode::kLive), 0);
}

TEST(EngineStress, PushesWhileStreamsComeAndGo) {
  MouseActionListen engine;
  ASSERT_NO_FATAL_FAILURE(StartLive(engine));

  constexpr int kPackets = 3000;
  std::atomic<int> refused{0};
  std::atomic<bool> pushing{true};
  auto pusher = [&](uint8_t owner) {
    for (int i = 0; i < kPackets; ++i) {
      std::vector<uint8_t> p = Segment(owner, static_cast<uint16_t>(i / 100), i % 100);
      if (engine.PushRecvCmdData(p.data(), static_cast<int32_t>(p.size())) != 0) ++refused;
    }
  };
  std::thread a(pusher, 3), b(pusher, 4);
  std::thread streams([&] {
    GEO_StreamInfo info{0, 2, 1401};
    const LayoutState ready{0, 0};
    while (pushing.load()) {
      engine.OnAddStreamInfo(&info, 1);
      engine.OnLayoutCallBack(1, &ready, 1);
      engine.OnSetGraphicManagerActor(1);
      GEO_StreamInfo* out = &info;
      int32_t count = 0;
      engine.OnGetStreamInfo(&out, 1, &count);
      engine.OnRemoveStreamInfo(&info, 1);
    }
    engine.OnAddStreamInfo(&info, 1);
    engine.OnSetGraphicManagerActor(1);
  });
  a.join();
  b.join();
  pushing.store(false);
  streams.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(engine.WaitUntilDrawn(60000));
  // Whatever was drawn while the stream was there is in the store, once.
  auto shapes = engine.manager().shapes();
  EXPECT_LE(shapes.size(), 2u * (kPackets / 100));
  engine.UnInit();
  EXPECT_EQ(engine.manager().shapeCount(), 0u);
}

// The local participant draws through the window listener and the
// editing exports from host threads while the command thread executes and
// the tool changes: the command list, tool state and listener under
// ThreadSanitizer.
TEST(EngineStress, LocalInputWhileTheCommandThreadRuns) {
  MouseActionListen engine;
  ASSERT_NO_FATAL_FAILURE(StartLive(engine));
  constexpr uint64_t kWindow = 0x200001;
  GEO_StreamInfo info{kWindow, 1, 1401};  // the local participant shares
  engine.OnAddStreamInfo(&info, 1);
  engine.OnSetGraphicManagerActor(1);
  ASSERT_GE(engine.manageId(), 0);

  std::atomic<bool> running{true};
  std::thread window([&] {
    WindowsActionListen* listen = WindowsActionListen::GetInstance();
    for (int drag = 0; drag < 300; ++drag) {
      const uint32_t x = 100 + static_cast<uint32_t>(drag % 50) * 10;
      listen->OnWinMouseProc(kWindow, GEO_WM_LBUTTONDOWN, 0, GeoMakePointParam(x, 100));
      for (uint32_t step = 1; step <= 10; ++step)
        listen->OnWinMouseProc(kWindow, GEO_WM_MOUSEMOVE, kGeoLeftButtonHeld,
                               GeoMakePointParam(x + step * 5, 100 + step * 7));
      listen->OnWinMouseProc(kWindow, GEO_WM_LBUTTONUP, 0, GeoMakePointParam(x + 60, 180));
      listen->OnWinMouseProc(kWindow, GEO_WM_MOUSEMOVE, 0, GeoMakePointParam(x + 61, 181));
    }
    running.store(false);
  });
  std::thread host([&] {
    const int32_t tools[] = {1, 2, 5, 15, 20, 21, 0, 18};
    for (int i = 0; running.load(); ++i) {
      engine.OnOperateSelect(tools[i % 8], static_cast<int32_t>(0xff00ff00), 3);
      if (i % 5 == 0) engine.OnDrawCommand(1 + i % 2);
      if (i % 7 == 0) engine.OnPushTextCmdData("ab", 2, 0, 20, 0, 300, 300);
      engine.ChangeState(1, 6);
      int32_t v = 0;
      engine.GetDrawState(0, &v);
    }
    engine.OnOperateCancel();
  });
  window.join();
  host.join();
  engine.UnInit();
  EXPECT_EQ(engine.queuedLocalMessages(), 0u);
}

}  // namespace
