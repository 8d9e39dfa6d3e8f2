// The engine's log lines reach log_sink with the annotation sub-type.
#include <gtest/gtest.h>

#include "corekit/tests/log_capture.h"
#include "corekit/tests/wait_until.h"
#include "inkgeo/engine/geo_statics.h"
#include "inkgeo/engine/source_manage.h"
#include "inkgeo/shapes/geo_types.h"

namespace {

TEST(GeoLog, RefusedWidthsAndColoursAreLoggedAsErrors) {
  LogCapture capture;
  EXPECT_EQ(S_TransPenWidth(5), 0);
  GlobalSourceManage m;
  EXPECT_EQ(m.TransColor(0), 0);
  m.SetPacketId(0xfffe);
  m.UpdatePacketId();
  EXPECT_TRUE(wait_until([&] { return capture.find("[GEO]S_TransPenWidth failed:5").level == 'E'; }));
  EXPECT_TRUE(wait_until([&] { return capture.find("[GEO]TransColor failed:0").level == 'E'; }));
  EXPECT_TRUE(
      wait_until([&] { return capture.find("[GEO]UpdatePacketId::UpdatePacketId local Squ Id").level == 'E'; }));
  // A code that has no width is silent.
  EXPECT_EQ(S_TransPenCode(7), 100);
}

TEST(GeoLog, MessageRatesCoverTheWholeWindow) {
  LogCapture capture;
  GEO_MsgStatic stat("NetMsg");
  // An empty call well after construction starts a window at a known time.
  const int64_t start = GetTickMs() + 5000;
  stat.pushMsgCount(0, 0, start);
  // Nine within the first second stay in the window; the tenth, a second
  // later, closes it: 10 messages and 1000 bytes over 2000 ms.
  for (int i = 1; i <= 9; ++i) stat.pushMsgCount(1, 100, start + i * 100);
  stat.pushMsgCount(1, 100, start + 2000);
  EXPECT_TRUE(wait_until(
      [&] { return capture.find("[GEO]GEO_MsgStatic::pushMsgCount NetMsg,statics:5,dataLen:500(B)").level == 'M'; }));
}

}  // namespace
