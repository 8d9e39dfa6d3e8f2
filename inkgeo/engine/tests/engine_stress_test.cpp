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

TEST(EngineStress, PushesWhileStreamsComeAndGo) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(1401, 2);
  av.AddSource(1401, 1, {0, 0, 4000, 4000});
  MouseActionListen engine;
  AvCoreInitParam param{};
  param.reportFunCallBack = &IgnoreReport;
  ASSERT_EQ(engine.Init(&param, nullptr, 1, GeoEngineMode::kLive), 0);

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

}  // namespace
