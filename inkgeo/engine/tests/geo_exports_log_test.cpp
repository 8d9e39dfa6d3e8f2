// The GEO_ functions and the process's log: a program of its own, where no
// engine opened the log before.
#include <gtest/gtest.h>

#include <filesystem>

#include "corekit/tests/log_capture.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/include/inkgeo_api.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;

void IgnoreReport(int, const char*) {}

// Descriptors the process holds open now.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Engines started and stopped through the exports, one after another, give
// back the log each opened although the stopped engines are kept: once a
// capture that opened the log first (so that an open log holds files and
// a socket) closes it too, the descriptors are as they were. Zero to three
// engines a round, idle or with a stream, each stopped twice (the second
// stop finds no engine).
TEST(GeoExportsLifetime, StoppedEnginesLeaveNoLogDescriptorOpen) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(1401, 1);
  av.AddSource(1401, 1, {0, 0, 4000, 4000});
  AvCoreInitParam param{};
  param.reportFunCallBack = &IgnoreReport;
  const size_t before = OpenDescriptors();
  for (int32_t round = 0; round < 8; ++round) {
    {
      LogCapture capture;
      for (int32_t engines = 0; engines < round % 4; ++engines) {
        ASSERT_EQ(GEO_InkGeometryInit(&param, nullptr, 1), 0);
        MouseActionListen* engine = inkgeo::CurrentEngine();
        ASSERT_NE(engine, nullptr);
        if ((round + engines) % 2 != 0) {
          GEO_StreamInfo info{0, 2, 1401};
          ASSERT_EQ(GEO_AddStreamInfo(&info, 1), 0);
        }
        GEO_InkGeometryUninit();
        GEO_InkGeometryUninit();
        // The stopped engine is still there for a late caller.
        EXPECT_FALSE(engine->drawThreadRunning());
        EXPECT_EQ(engine->PushRecvCmdData(nullptr, 0), -1);
      }
      capture.close();
    }
    EXPECT_EQ(OpenDescriptors(), before) << "after round " << round;
  }
}

}  // namespace
