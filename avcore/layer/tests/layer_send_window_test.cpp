// The layer send stream's packets received by a real document stream under
// Xvfb: a 1280x720 virtual-camera picture with a three-entry layout, encoded
// by the real codec hub with X264Plug, decoded and shown by LayerPaint, and
// a curve on its annotation layer drawn by the annotation engine (InkGeo,
// in player mode: the program lives beside "MediaDrawConfig.ini").
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "avcore/core/tests/export_fixture.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/layer/layer_layout.h"
#include "avcore/layer/layer_recv_stream.h"
#include "avcore/layer/layer_send_stream.h"
#include "avcore/layer/tests/layer_send_env.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_packet.h"
#include "avcore/layer/tests/window_colours.h"
#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/include/inkgeo_api.h"
#include "plugin/winrender/tests/x_test_window.h"

using namespace avcore;

namespace {

using winrender::testing::Rgb;
using winrender::testing::to_string;
using winrender::testing::XTestWindow;

constexpr auto kLimit = std::chrono::seconds(20);  // only a hung path gets near it
constexpr int kW = 1280, kH = 720;

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> packets;
  int pictures = 0;
} g_seen;

void OnPacket(int, const uint8_t* p, int n, int) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.packets.emplace_back(p, p + n);
  g_seen.changed.notify_all();
}
void OnSD(int, const uint8_t*, int, int) {}
void OnRaw(int, const uint8_t*, int, int, int, int) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  ++g_seen.pictures;
  g_seen.changed.notify_all();
}

using layertest::Colours;

// The picture, the annotation layer over all of it and one source in a
// corner: source id, size, clip, format, destination, order.
const std::array<std::array<int32_t, 13>, 3> kItems = {{{1, kW, kH, 0, 0, 0, 0, 0, 0, 0, kW, kH, 1},
                                                         {7, kW, kH, 0, 0, 0, 0, 5, 0, 0, kW, kH, 2},
                                                         {4, 640, 360, 0, 0, 0, 0, 5, 10, 20, 300, 200, 3}}};

// A textured gradient that moves a little from picture to picture; its luma
// stays within 20-240, far from the curve's black except in the top corner.
std::vector<uint8_t> VirtualCamFrame(uint64_t ts, int n) {
  std::vector<uint8_t> f = vstest::CapturedFrame(kW, kH, ts);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) f[size_t(y) * kW + x] = uint8_t(20 + x / 10 + y / 10 + n % 16 + ((x * y) & 7));
  const int16_t count = 3;
  const auto* c = reinterpret_cast<const uint8_t*>(&count);
  f.insert(f.end(), c, c + 2);
  for (const auto& item : kItems) {
    const auto* b = reinterpret_cast<const uint8_t*>(item.data());
    f.insert(f.end(), b, b + 52);
  }
  return f;
}

// One segment of a black curve, 12 pixels wide, on the annotation layer
// (source 7), in the document's own coordinates.
std::vector<uint8_t> CurvePacket(GEO_Point from, GEO_Point to) {
  GEO_CmdDrawCurv c;
  c.sourceId = 7, c.ownerId = 3, c.geoId = 5, c.cmdStatus = GEO_CMD_STATUS_CONTINUE;
  c.colorIndex = 22, c.penCode = 3;
  c.firstPoint = from, c.secondPoint = to;
  std::vector<uint8_t> out(GEO_CmdDrawCurv::kSize);
  EXPECT_EQ(c.Serlize(out.data(), GEO_CmdDrawCurv::kSize), GEO_CmdDrawCurv::kSize);
  return out;
}

class LayerSendWindowTest : public avtest::ExportTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-services.sh";
    config_.write("AvCore.txt", REPLAYER_BIN_DIR);  // the real plug-ins' folder
    ExportTest::SetUp();
    InstallVirtualLayerRecvStreamFactory(registry_);  // the real document stream
  }
  vstest::SendWorld world_;
};

TEST_F(LayerSendWindowTest, SentDocumentAppearsInAReceiveWindowWithItsLayout) {
  XTestWindow window(640, 360);
  ASSERT_TRUE(window.ok());
  StreamParam sp{};
  sp.param.vrParam = {window.id(), 0, 0};
  const int id = CreateStream(STREAM_TYPE_VIRTUAL_LAYER_RECV, "doc-sync", &sp);
  ASSERT_GE(id, 1301);
  ASSERT_EQ(RegisterRawMediaFrameCallback(id, &OnRaw), 0);
  // The annotation engine learns the stream before its render is ready.
  ASSERT_EQ(GEO_InkGeometryInit(nullptr, nullptr, 1), 0);
  GEO_StreamInfo geo{window.id(), 2, id};
  ASSERT_EQ(GEO_AddStreamInfo(&geo, 1), 0);
  GEO_SetGraphicManagerActor(1);
  ASSERT_EQ(StartStream(id), 0);

  VirtualLayerSendStream send(layertest::RealEncoderLayerSendEnv(world_));
  send.SetStreamID(1201);
  StreamSource source{0, "Virtual Cam", 11, 0};
  VideoCaptureParam cap{0, 0, kW, kH, 25, 0};
  MRVideoEncodeParam hd{kW, kH, 25, 2000000, 1, 0, 0, 1};  // software H.264
  MRVideoEncodeParam sd{640, 360, 25, 500000, 0, 0, 0, 1};
  ASSERT_EQ(send.SetSource(&source), 0);
  ASSERT_EQ(send.SetVideoCaptureParam(&cap), 0);
  ASSERT_EQ(send.SetVideoEncodeParam(&hd, 0), 0);
  ASSERT_EQ(send.SetVideoEncodeParam(&sd, 1), 0);
  ASSERT_EQ(send.RegisterMRFrameSendTypeFunc(&OnPacket, &OnSD), 0);
  ASSERT_EQ(send.StartStream(), 0);

  // One picture into the send stream, and every packet it has sent since
  // the last call into the receive stream.
  size_t pushed = 0;
  int n = 0;
  const auto pump = [&] {
    world_.Capture()->Deliver(VirtualCamFrame(1000 + 40 * uint64_t(n), n));
    ++n;
    std::vector<std::vector<uint8_t>> packets;
    {
      std::unique_lock<std::mutex> lock(g_seen.mutex);
      g_seen.changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return g_seen.packets.size() > pushed; });
      packets.assign(g_seen.packets.begin() + long(pushed), g_seen.packets.end());
      pushed = g_seen.packets.size();
    }
    for (const auto& p : packets) {
      VideoPacketInfo info;
      ASSERT_EQ(ReadVideoPacket(p.data(), int(p.size()), kW, kH, &info, PacketExtension::kWithLayout), 0);
      if (info.unitType != kUnitSps && info.unitType != kUnitPps) {
        // The layout entries read back as the virtual camera gave them.
        LayerItem items[kMaxLayoutItems];
        int count = 0;
        ASSERT_EQ(ReadLayout(info.extension, info.extensionLength, items, &count), 0);
        ASSERT_EQ(count, 3);
        for (int j = 0; j < 3; ++j) {
          EXPECT_EQ(items[j].sourceId, kItems[j][0]);
          EXPECT_EQ(items[j].srcW, kItems[j][1]);
          EXPECT_EQ(items[j].format, kItems[j][7]);
          EXPECT_EQ(items[j].x, kItems[j][8]);
          EXPECT_EQ(items[j].dstW, kItems[j][10]);
          EXPECT_EQ(items[j].order, j + 1);
        }
      }
      PushFrame(id, 0, p.data(), static_cast<int>(p.size()));
    }
  };
  const auto pictures = [] {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    return g_seen.pictures;
  };

  // Pictures until the receive side has shown a few.
  for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
       pictures() < 5 && std::chrono::steady_clock::now() < deadline;)
    pump();
  ASSERT_GE(pictures(), 5) << [&] { std::string l = avtest::read_logs(logs_.path()); return l.substr(l.size() > 5000 ? l.size() - 5000 : 0); }();
  // The window shows the picture: the pattern has many colours.
  size_t colours = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
       (colours = Colours(window)) < 16 && std::chrono::steady_clock::now() < deadline;)
    pump();
  EXPECT_GE(colours, 16u);

  // A curve across the middle of the document's annotation layer, drawn by
  // the engine from recorded packets, shows at half size over the pictures
  // that follow; the picture stays beside it (nowhere near black there).
  const std::vector<GEO_Point> stroke = {{200, 360}, {640, 360}, {1080, 360}};
  for (size_t i = 1; i < stroke.size(); ++i) {
    std::vector<uint8_t> p = CurvePacket(stroke[i - 1], stroke[i]);
    ASSERT_EQ(GEO_PushCmdData(reinterpret_cast<const char*>(p.data()), static_cast<int32_t>(p.size())), 0);
  }
  const Rgb black{0, 0, 0};
  const auto onCurve = [&] {
    for (int x : {120, 320, 520})
      if (!winrender::testing::near(window.pixel(x, 180), black, 24)) return false;
    return true;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
       !onCurve() && std::chrono::steady_clock::now() < deadline;)
    pump();
  for (int x : {120, 320, 520}) EXPECT_TRUE(winrender::testing::near(window.pixel(x, 180), black, 24))
      << "at " << x << ": " << to_string(window.pixel(x, 180));
  for (const auto& [x, y] : {std::pair{320, 60}, std::pair{320, 300}, std::pair{40, 180}}) {
    const Rgb off = window.pixel(x, y);
    EXPECT_FALSE(winrender::testing::near(off, black, 40)) << "at " << x << "," << y << ": " << to_string(off);
  }
  GEO_RemoveStreamInfo(&geo, 1);
  GEO_InkGeometryUninit();
  EXPECT_EQ(send.StopStream(), 0);
  EXPECT_EQ(StopStream(id), 0);
  EXPECT_EQ(DeleteStream(id), 0);
}

}  // namespace
