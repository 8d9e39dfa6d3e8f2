// The GEO_ functions of a player: this program's folder holds
// "MediaDrawConfig.ini" with IsPlayer=true.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/include/inkgeo_api.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;

// Fills the init parameter's report callback, so the engine has a function to call; whatever it
// reports is dropped.
void IgnoreReport(int, const char*) {}

// Needs a process state with no engine, so each other test here that starts one must also stop it.
// Eight exports answer -1 without an engine and the last four answer 0, so a 0 from those does not
// show that an engine did anything.
TEST(GeoExports, WithoutAnEngineEachExportGivesItsValue) {
  ASSERT_EQ(inkgeo::CurrentEngine(), nullptr);
  GEO_StreamInfo info{0, 2, 1401};
  int32_t value = 0;
  const char packet[] = {1, 2, 3};
  struct Case {
    const char* name;
    int32_t result;
    int32_t expected;
  } table[] = {
      {"PushCmdData", GEO_PushCmdData(packet, 3), -1},
      {"AddStreamInfo", GEO_AddStreamInfo(&info, 1), -1},
      {"RemoveStreamInfo", GEO_RemoveStreamInfo(&info, 1), -1},
      {"UpdateStreamInfo", GEO_UpdateStreamInfo(&info, 1), -1},
      {"OperateSelect", GEO_OperateSelect(1, 0, 3), -1},
      {"DeleteGeometrys", GEO_DeleteGeometrys(), -1},
      {"LeaveRozidov", GEO_LeaveRozidov(nullptr, 0), -1},
      {"RegisterScreenStyle", GEO_RegisterScreenStyle(1301, nullptr), -1},
      {"DrawCommand", GEO_DrawCommand(1), 0},
      {"SetGraphicManagerActor", GEO_SetGraphicManagerActor(1), 0},
      {"GetDrawState", GEO_GetDrawState(2, &value), 0},
      {"DrawContext", GEO_DrawContext(nullptr, 0), 0},
  };
  // The exports have already run by now, in table order, while the initialiser was evaluated; the
  // loop only compares results, so one wrong value does not hide the others.
  for (const Case& c : table) EXPECT_EQ(c.result, c.expected) << c.name;
  GEO_InkGeometryUninit();  // only logs
}

// Follows one engine from start through stream, packet and drawing to stop, then starts a second
// one. The order matters: the stream and render must be in place before the packet can become a
// line.
TEST(GeoExports, PlayerLifecycle) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(1401, 1);
  av.AddSource(1401, 1, {0, 0, 4000, 4000});
  AvCoreInitParam param{};
  param.reportFunCallBack = &IgnoreReport;

  ASSERT_EQ(GEO_InkGeometryInit(&param, nullptr, 1), 0);
  MouseActionListen* first = inkgeo::CurrentEngine();
  ASSERT_NE(first, nullptr);
  // A second start while an engine exists is refused with -1, and the running engine stays the
  // current one.
  EXPECT_EQ(GEO_InkGeometryInit(&param, nullptr, 1), -1);
  EXPECT_EQ(inkgeo::CurrentEngine(), first);
  EXPECT_TRUE(first->drawThreadRunning());
  EXPECT_FALSE(first->cmdThreadRunning());  // player mode from the file

  GEO_StreamInfo info{0, 2, 1401};
  ASSERT_EQ(GEO_AddStreamInfo(&info, 1), 0);
  ASSERT_EQ(GEO_SetGraphicManagerActor(1), 0);
  // The render reports ready through the callback registered with AvCore.
  EXPECT_EQ(av.NotifyRenderReady(1401, 1), 1);
  GEO_CmdDrawCurv c;
  // Status 2 is a continuing step, sent without a start before it; it still has to give one line.
  // Source 1 is the one added to stream 1401 above.
  c.sourceId = 1, c.ownerId = 3, c.cmdStatus = 2, c.colorIndex = 22, c.penCode = 4;
  c.firstPoint = {0, 0}, c.secondPoint = {10, 10};
  uint8_t bytes[16];
  ASSERT_EQ(c.Serlize(bytes, 16), 16);
  ASSERT_EQ(GEO_PushCmdData(reinterpret_cast<const char*>(bytes), 16), 0);
  bytes[0] = 0;  // the engine copied the packet
  // Drawing has its own thread, so the elements are read only after this wait; counting straight
  // after the push could find no line yet.
  ASSERT_TRUE(first->WaitUntilDrawn(20000));
  int lines = 0;
  // Each comparison adds 0 or 1, so other element kinds and other streams do not count.
  for (const auto& e : av.elements()) lines += e.element.elementType == ELEMENT_LINE && e.streamId == 1401;
  EXPECT_EQ(lines, 1);
  ASSERT_EQ(GEO_RemoveStreamInfo(&info, 1), 0);

  GEO_InkGeometryUninit();
  EXPECT_EQ(inkgeo::CurrentEngine(), nullptr);
  EXPECT_FALSE(first->drawThreadRunning());  // the stopped engine stays valid
  EXPECT_EQ(GEO_PushCmdData(reinterpret_cast<const char*>(bytes), 16), -1);

  // A fresh engine after a stop.
  ASSERT_EQ(GEO_InkGeometryInit(&param, nullptr, 1), 0);
  EXPECT_NE(inkgeo::CurrentEngine(), nullptr);
  // Leaves no engine behind: the next Init would otherwise answer -1.
  GEO_InkGeometryUninit();
}

TEST(GeoExports, DrawContextRecordsAreChecked) {
  AvCoreInitParam param{};
  param.reportFunCallBack = &IgnoreReport;
  ASSERT_EQ(GEO_InkGeometryInit(&param, nullptr, 1), 0);
  GEO_DrawContextParam text{7, 40};
  // Announces 40 bytes, 8 fewer than a text record, and the export still answers 0; the result
  // does not tell a caller that a record was too short.
  EXPECT_EQ(GEO_DrawContext(&text, 40), 0);  // a text record is 48 bytes
  GEO_DrawContextParam picture{24, 36};
  EXPECT_EQ(GEO_DrawContext(&picture, 36), 0);
  int32_t value = 0;
  // With an engine running, a null output pointer gives -1. Without one, the first test gets 0 for
  // the same state and a valid pointer.
  EXPECT_EQ(GEO_GetDrawState(2, nullptr), -1);
  EXPECT_EQ(GEO_ChangeState(2, 30), 0);
  EXPECT_EQ(GEO_GetDrawState(2, &value), 0);
  EXPECT_EQ(value, 30);
  GEO_InkGeometryUninit();
}

TEST(DrawConfig, OnlyAnExactTrueSelectsPlayerMode) {
  std::string pattern = base_test::temp_dir_pattern("inkgeo_config");
  // mkdtemp writes the final name into this buffer, so it must be the string's own writable
  // storage and the string must outlive dir.
  char* dir = pattern.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/MediaDrawConfig.ini";
  EXPECT_FALSE(inkgeo::ReadDrawConfig(dir));  // no file
  for (auto [value, player] : {std::pair{"true", true}, {"True", false}, {"1", false}, {"false", false}}) {
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // read below sees one complete value.
    std::ofstream(file) << "[DrawConfig]\nIsPlayer=" << value << "\n";
    EXPECT_EQ(inkgeo::ReadDrawConfig(dir), player) << value;
  }
  std::remove(file.c_str());
  // rmdir removes only an empty directory, hence the file goes first.
  rmdir(dir);
}

}  // namespace
