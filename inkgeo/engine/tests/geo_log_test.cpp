// The engine's log lines reach log_sink with the annotation sub-type.
#include <gtest/gtest.h>

#include "corekit/tests/log_capture.h"
#include "corekit/tests/wait_until.h"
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

}  // namespace
