// The document and whiteboard streams on the player's road under Xvfb,
// through AvCore's exports with the real codec hub (SoftKpPlug), the real
// renders (LayerPaint, BoardPaint) and, for the whiteboard, the real
// annotation engine (libInkGeo.so) replaying recorded curve packets.
// The program lives beside "MediaDrawConfig.ini" (IsPlayer=true).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "avcore/include/avcore_annotation.h"
#include "avcore/include/avcore_display.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_init.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/layer/layer_layout.h"
#include "avcore/layer/tests/document_packets.h"
#include "avcore/layer/tests/layer_items.h"
#include "avcore/testing/temp_dir.h"
#include "avcore/video/video_packet_writer.h"
#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/include/inkgeo_api.h"
#include "avcore/layer/tests/window_colours.h"
#include "plugin/winrender/tests/x_test_window.h"

using namespace avcore;

namespace {

using avtest::read_logs;
using avtest::TempDir;
using winrender::testing::Rgb;
using winrender::testing::to_string;
using winrender::testing::XTestWindow;

constexpr auto kLimit = std::chrono::seconds(20);  // only a hung path gets near it

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int pictures = 0;
  std::vector<int> ready;                          // render indexes
  std::vector<std::pair<int, int>> styles;         // (source id, style)
} g_seen;

void OnRaw(int, const uint8_t*, int, int, int, int) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  ++g_seen.pictures;
  g_seen.changed.notify_all();
}
int32_t OnLayout(int32_t index, const LayoutState*, int32_t) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.ready.push_back(index);
  return 1;
}
void OnStyle(int32_t id, int32_t style) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.styles.emplace_back(id, style);
}
void IgnoreReport(int, const char*) {}


using layertest::DocumentPacket;
using layertest::Item;

using layertest::Colours;

class LayerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-services.sh";
    std::ofstream(config_.file("AvCore.txt")) << REPLAYER_BIN_DIR;
    std::snprintf(param_.RozidovConfigPath, sizeof param_.RozidovConfigPath, "%s", config_.path().c_str());
    std::snprintf(param_.TraceLogPath, sizeof param_.TraceLogPath, "%s", logs_.path().c_str());
    param_.reportFunCallBack = &IgnoreReport;
    ASSERT_EQ(AvCoreInit(&param_), 0);
  }
  void TearDown() override { AvCoreRelease(); }

  template <class Done>
  bool WaitFor(Done&& done) {
    std::unique_lock<std::mutex> lock(g_seen.mutex);
    return g_seen.changed.wait_for(lock, kLimit, done);
  }

  TempDir config_, logs_;
  AvCoreInitParam param_{};
};

TEST_F(LayerWindowTest, RecordedDocumentWithAThreeSourceLayoutAppearsInBothWindows) {
  std::ifstream file(VIDEO_FIXTURE_DIR "/h264_1280x720.h264", std::ios::binary);
  std::vector<uint8_t> stream{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto h264 = PacketizeElementaryStream(stream, ElementaryStream::kH264, {1280, 720, 1000, 40, 0});
  ASSERT_EQ(h264.size(), 34u);  // 30 pictures, SPS and PPS before both key pictures
  // The picture, the hidden board, and one source shown in a corner.
  const std::vector<LayerItem> layout = {Item(1, 0, 0, 1280, 720), Item(7, 0, 0, 0, 0), Item(4, 10, 20, 300, 200)};

  XTestWindow first(640, 360), second(320, 180);
  ASSERT_TRUE(first.ok() && second.ok());
  const size_t bare = Colours(first);
  StreamParam sp{};
  sp.param.vrParam = {first.id(), 0, 0};
  const int id = CreateStream(STREAM_TYPE_VIRTUAL_LAYER_RECV, "doc-sync", &sp);
  ASSERT_GE(id, 1301);
  ASSERT_LE(id, 1400);
  ASSERT_EQ(AddDisplayWindow(id, second.id(), 0, 0), 0);
  ASSERT_EQ(RegisterLayoutCallBack(id, &OnLayout), 0);
  ASSERT_EQ(RegisterScreenStyleCallBack(id, &OnStyle), 0);
  ASSERT_EQ(RegisterRawMediaFrameCallback(id, &OnRaw), 0);
  ASSERT_EQ(StartStream(id), 0);

  // A KP frame before any key picture is dropped.
  uint8_t index = 8;
  const std::vector<uint8_t> early = DocumentPacket(h264[5], layout, &index);
  PushFrame(id, 0, early.data(), static_cast<int>(early.size()));
  int pushed = 0;
  for (const auto& packet : h264) {
    const std::vector<uint8_t> doc = DocumentPacket(packet, layout, &index);
    PushFrame(id, 0, doc.data(), static_cast<int>(doc.size()));
    const int type = doc[8] & 0x1f;
    if (type == 7 || type == 8) continue;
    const int want = ++pushed;  // at the decoder's pace
    ASSERT_TRUE(WaitFor([want] { return g_seen.pictures >= want; }))
        << want;
  }

  // Both windows show the picture: the test pattern has many colours.
  for (XTestWindow* window : {&first, &second}) {
    size_t colours = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while ((colours = Colours(*window)) < 16 && std::chrono::steady_clock::now() < deadline) {
      std::unique_lock<std::mutex> lock(g_seen.mutex);
      g_seen.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    EXPECT_GE(colours, 16u) << "a bare window has " << bare;
  }
  EXPECT_EQ(StopStream(id), 0);
  EXPECT_EQ(DeleteStream(id), 0);

  std::lock_guard<std::mutex> lock(g_seen.mutex);
  EXPECT_EQ(g_seen.pictures, 30);
  EXPECT_EQ(g_seen.ready, (std::vector<int>{1, 2}));  // once per slot
  ASSERT_FALSE(g_seen.styles.empty());                 // every repeated layout
  EXPECT_EQ(g_seen.styles.back(), std::make_pair(4, 1));
  const std::string log = read_logs(logs_.path());
  EXPECT_EQ(avtest::count_of(log, "Do not receive key frame"), 1u);
  EXPECT_EQ(avtest::count_of(log, "received Video Width:1280 , Height:720, codecID:9"), 1u);
}

std::vector<uint8_t> CurvePacket(uint16_t geoId, GEO_Point from, GEO_Point to) {
  GEO_CmdDrawCurv c;
  c.sourceId = 1, c.ownerId = 3, c.geoId = geoId, c.cmdStatus = GEO_CMD_STATUS_CONTINUE;
  c.colorIndex = 22, c.penCode = 3;  // black, 12 board pixels wide
  c.firstPoint = from, c.secondPoint = to;
  std::vector<uint8_t> out(GEO_CmdDrawCurv::kSize);
  EXPECT_EQ(c.Serlize(out.data(), GEO_CmdDrawCurv::kSize), GEO_CmdDrawCurv::kSize);
  return out;
}

TEST_F(LayerWindowTest, RecordedCurvesThroughTheAnnotationEngineAppearOnTheBoard) {
  // 640 x 360 shows the 1920 x 1080 board at a third of its size.
  XTestWindow window(640, 360);
  ASSERT_TRUE(window.ok());
  StreamParam sp{};
  sp.param.wbWindow = window.id();
  const int board = CreateStream(STREAM_TYPE_WHITE_BOARD, nullptr, &sp);
  ASSERT_EQ(board, 1401);
  ASSERT_EQ(GEO_InkGeometryInit(&param_, nullptr, 1), 0);
  GEO_StreamInfo info{0, 2, board};
  ASSERT_EQ(GEO_AddStreamInfo(&info, 1), 0);
  ASSERT_EQ(StartStream(board), 0);  // the render reports ready to the engine
  GEO_SetGraphicManagerActor(1);

  // The empty board first, then the stroke across it in black.
  const Rgb white{255, 255, 255}, black{0, 0, 0};
  Rgb seen;
  for (int x : {120, 300, 520}) ASSERT_TRUE(window.wait_for(x, 180, white, 8, &seen)) << to_string(seen);
  const std::vector<GEO_Point> stroke = {{300, 540}, {900, 540}, {1620, 540}};
  for (size_t i = 1; i < stroke.size(); ++i) {
    std::vector<uint8_t> p = CurvePacket(5, stroke[i - 1], stroke[i]);
    ASSERT_EQ(GEO_PushCmdData(reinterpret_cast<const char*>(p.data()), static_cast<int32_t>(p.size())), 0);
  }
  for (int x : {120, 300, 520})
    EXPECT_TRUE(window.wait_for(x, 180, black, 24, &seen)) << "at " << x << ": " << to_string(seen);
  // Off the stroke the board stays white.
  EXPECT_TRUE(winrender::testing::near(window.pixel(320, 60), white, 8)) << to_string(window.pixel(320, 60));
  EXPECT_TRUE(winrender::testing::near(window.pixel(320, 200), white, 8)) << to_string(window.pixel(320, 200));

  GEO_RemoveStreamInfo(&info, 1);
  EXPECT_EQ(DeleteStream(board), 0);
  GEO_InkGeometryUninit();
}

}  // namespace
