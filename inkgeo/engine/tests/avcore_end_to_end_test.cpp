// The player's road end to end against the real media framework: the GEO_
// functions of this library, AvCore's exports, its stream registry and its
// plug-in loader, and a fake whiteboard render plug-in ("BoardPaint.so")
// that records the draw records it is handed. AvCore has no whiteboard
// stream class yet, so the test installs a small one through the
// registry's factory seam: it makes its two renders through AvCore's render
// factory when it starts, reports them ready through the layout callback,
// and hands each record to both renders, as the whiteboard stream does.
// The program lives in its own folder beside "MediaDrawConfig.ini"
// (IsPlayer=true).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "avcore/core/framework.h"
#include "avcore/core/render_factory.h"
#include "avcore/core/stream_manager.h"
#include "avcore/core/stream_type_code.h"
#include "avcore/include/avcore_annotation.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/testing/temp_dir.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/include/inkgeo_api.h"
#include "inkgeo/testing/fake_board_records.h"
#include "platform/module.h"

namespace {

using namespace avcore;

void IgnoreReport(int, const char*) {}

class TestBoardStream final : public IIStream {
 public:
  ~TestBoardStream() override { StopStream(); }
  int StartStream() override {
    LayoutCallback cb;
    int made = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!renders_.empty()) return 0;
      for (int slot = 0; slot < 2; ++slot) {
        VideoRenderCreateParam p{};
        p.width = 1280, p.height = 720, p.streamID = id_;
        if (IZRMediaRender* r = ZRMediaRenderFactory::CreateWhiteBoardRender(&p)) renders_.push_back(r);
      }
      made = static_cast<int>(renders_.size());
      cb = layout_;
    }
    const LayoutState ready{0, 0};
    for (int i = 0; cb != nullptr && i < made; ++i) cb(i + 1, &ready, 1);
    return made == 2 ? 0 : -1;
  }
  int StopStream() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (IZRMediaRender* r : renders_) ZRMediaRenderFactory::DestroyWhiteBoardRender(r);
    renders_.clear();
    return 0;
  }
  void SetStreamID(int id) override { id_ = id; }
  int GetStreamID() const override { return id_; }
  int DrawElement(DrawElementParam* e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    int result = -1;
    for (IZRMediaRender* r : renders_) result = r->DrawElement(e);
    return result;
  }
  int DrawCommand(DrawCommandParam* c) override {
    std::lock_guard<std::mutex> lock(mutex_);
    int result = -1;
    for (IZRMediaRender* r : renders_) result = r->DrawCommand(c);
    return result;
  }
  int RegisterLayoutStateCallBack(LayoutCallback cb) override {
    std::lock_guard<std::mutex> lock(mutex_);
    layout_ = cb;
    return 0;
  }

 private:
  std::mutex mutex_;
  std::vector<IZRMediaRender*> renders_;  // guarded by mutex_
  LayoutCallback layout_ = nullptr;       // guarded by mutex_
  int id_ = 0;
};

std::vector<uint8_t> CurvePacket(uint16_t geoId, GEO_Point from, GEO_Point to) {
  GEO_CmdDrawCurv c;
  c.sourceId = 1, c.ownerId = 3, c.geoId = geoId, c.cmdStatus = GEO_CMD_STATUS_CONTINUE;
  c.colorIndex = 22, c.penCode = 4;
  c.firstPoint = from, c.secondPoint = to;
  std::vector<uint8_t> out(GEO_CmdDrawCurv::kSize);
  EXPECT_EQ(c.Serlize(out.data(), GEO_CmdDrawCurv::kSize), GEO_CmdDrawCurv::kSize);
  return out;
}

TEST(AvCoreEndToEnd, RecordedCurvesReachTheBoardRenders) {
  avtest::TempDir config, logs;
  std::ofstream(config.file("AvCore.txt")) << INKGEO_TEST_PLUGIN_BASE;
  AvCoreInitParam param{};
  std::snprintf(param.RozidovConfigPath, sizeof param.RozidovConfigPath, "%s", config.path().c_str());
  std::snprintf(param.TraceLogPath, sizeof param.TraceLogPath, "%s", logs.path().c_str());
  param.reportFunCallBack = &IgnoreReport;
  ASSERT_EQ(AvCoreInit(&param), 0);
  FrameworkRegistry()->SetStreamFactory(WHITE_BOARD, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::make_unique<TestBoardStream>();
  });

  // The player: the board stream first, then the engine (AvCore answers 0:
  // already running), the stream info, and the recorded packets.
  const int board = CreateStream(9, nullptr, nullptr);
  ASSERT_EQ(board, 1401);
  ASSERT_EQ(GEO_InkGeometryInit(&param, nullptr, 1), 0);
  GEO_StreamInfo info{0, 2, board};
  ASSERT_EQ(GEO_AddStreamInfo(&info, 1), 0);
  ASSERT_EQ(StartStream(board), 0);  // both renders report ready
  ASSERT_TRUE(inkgeo::CurrentEngine()->haveStream());
  ASSERT_EQ(GEO_SetGraphicManagerActor(1), 0);

  const std::vector<GEO_Point> stroke = {{10, 10}, {20, 15}, {35, 15}, {50, 30}};
  for (size_t i = 1; i < stroke.size(); ++i) {
    std::vector<uint8_t> p = CurvePacket(5, stroke[i - 1], stroke[i]);
    ASSERT_EQ(GEO_PushCmdData(reinterpret_cast<const char*>(p.data()), static_cast<int32_t>(p.size())), 0);
  }
  ASSERT_TRUE(inkgeo::CurrentEngine()->WaitUntilDrawn(20000));

  plat::Error error;
  plat::Module plugin = plat::Module::load(std::string(INKGEO_TEST_PLUGIN_BASE) + "/plugin/BoardPaint.so", error);
  ASSERT_TRUE(plugin.loaded());
  auto records = plugin.function<FakeBoardRecordsFn>("FakeBoardRecords");
  ASSERT_NE(records, nullptr);
  std::vector<FakeBoardRecord> all(static_cast<size_t>(records(nullptr, 0)));
  records(all.data(), static_cast<int>(all.size()));

  // Each segment reached both renders as a line on the up layer of source 1,
  // followed by a flush of that layer.
  std::vector<GEO_Point> drawn;
  int flushes = 0;
  for (const FakeBoardRecord& r : all) {
    if (r.isElement && r.element.elementType == ELEMENT_LINE) {
      EXPECT_EQ(r.element.layerPos, LAYER_UP);
      EXPECT_EQ(r.element.sourceId, 1);
      EXPECT_EQ(r.element.transFlag, 1);
      if (r.render == 0) {
        if (drawn.empty()) drawn.push_back(r.element.line.startPt);
        drawn.push_back(r.element.line.endPt);
      }
    }
    if (!r.isElement && r.command.cmdType == CMD_SYNC_SOURCE && r.render == 1) ++flushes;
  }
  EXPECT_EQ(drawn, stroke);
  EXPECT_EQ(flushes, 3);

  GEO_RemoveStreamInfo(&info, 1);
  EXPECT_EQ(DeleteStream(board), 0);
  GEO_InkGeometryUninit();
  FrameworkRegistry()->SetStreamFactory(WHITE_BOARD, nullptr);
  EXPECT_EQ(AvCoreRelease(), 0);
}

}  // namespace
