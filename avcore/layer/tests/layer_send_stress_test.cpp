// Pictures flowing through a virtual-camera layer send stream on one thread
// while another changes its layout (through the frames), callbacks, live
// streams, windows and encoder parameters. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "avcore/layer/layer_send_stream.h"
#include "avcore/video/tests/send_fakes.h"

using namespace avcore;

namespace {

// The callbacks are plain function pointers with no user argument, so the count has to be global.
// It is atomic because packets may arrive on a different thread from the one that reads it. Both
// streams add to the same counter, so the total doesn't show which one sent.
std::atomic<int> g_packets{0};
void OnHD(int, const uint8_t*, int, int) { g_packets.fetch_add(1); }
void OnSD(int, const uint8_t*, int, int) { g_packets.fetch_add(1); }
void OnRaw(int, const uint8_t*, int, int, int, int) {}
void OnStyle(int32_t, int32_t) {}
int32_t OnLayout(int32_t, const LayoutState*, int32_t) { return 0; }

// Appends the layout behind the picture bytes: a 2-byte count, then 52 bytes (13 int32 values) per
// item, 106 bytes for the two items. The count must match the number of items written. Values go
// out in host byte order with no padding.
std::vector<uint8_t> Frame(uint64_t ts, int secondX) {
  std::vector<uint8_t> f = vstest::CapturedFrame(64, 48, ts);
  const std::array<std::array<int32_t, 13>, 2> items = {{{1, 64, 48, 0, 0, 0, 0, 0, 0, 0, 64, 48, 1},
                                                          {3, 32, 24, 0, 0, 0, 0, 5, secondX, 0, 32, 24, 2}}};
  const int16_t count = 2;
  const auto* c = reinterpret_cast<const uint8_t*>(&count);
  f.insert(f.end(), c, c + 2);
  for (const auto& item : items) {
    const auto* b = reinterpret_cast<const uint8_t*>(item.data());
    f.insert(f.end(), b, b + 52);
  }
  return f;
}

TEST(LayerSendStress, ChangesWhilePicturesFlow) {
  vstest::SendWorld world;
  LayerSendEnv env;
  env.video = world.Env();
  env.boardRender = env.video.render;
  env.defaultPicture = [](int) { return std::string(); };
  env.liveRecordFrame = [](int, const LiveSourceInfo*, const uint8_t*, int) {};
  VirtualLayerSendStream stream(env);
  stream.SetStreamID(1201);
  const std::string device = "Virtual Cam";
  StreamSource source{0, device.c_str(), static_cast<int32_t>(device.size()), 0};
  ASSERT_EQ(stream.SetSource(&source), 0);
  VideoCaptureParam cap{0, 0, 64, 48, 25, 0};
  ASSERT_EQ(stream.SetVideoCaptureParam(&cap), 0);
  MRVideoEncodeParam hd{64, 48, 25, 800000, 1, 0, 0, 1};
  MRVideoEncodeParam sd{32, 24, 25, 200000, 1, 0, 0, 1};
  ASSERT_EQ(stream.SetVideoEncodeParam(&hd, 0), 0);
  ASSERT_EQ(stream.SetVideoEncodeParam(&sd, 1), 0);
  ASSERT_EQ(stream.SetDisplayWindow(0x1000, 0, 0), 0);
  ASSERT_EQ(stream.RegisterMRFrameSendTypeFunc(&OnHD, &OnSD), 0);
  ASSERT_EQ(stream.StartStream(), 0);
  vstest::FakeCapture* capture = world.Capture();
  ASSERT_NE(capture, nullptr);

  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  // From here until join() no ASSERT may be used: it would return early and destroy a joinable
  // std::thread, which terminates the process. The lambda also holds references to locals of this
  // test.
  std::thread pictures([&] {
    uint64_t ts = 0;
    while (!done.load()) {
      // The capture plug-in's thread; the layout changes every other frame.
      ts += 40;
      // ts 40 gives x 10, ts 80 gives 0, ts 120 gives 10 again, so consecutive frames never carry
      // the same layout.
      std::vector<uint8_t> frame = Frame(ts, (ts / 40) % 2 == 0 ? 0 : 10);
      capture->Deliver(frame);
      delivered.fetch_add(1);
      const uint8_t size[8] = {64, 0, 0, 0, 48, 0, 0, 0};
      // True on every tenth frame, at ts 400, 800 and so on.
      if (ts % 400 == 0) capture->sink->OnMediaFrame(0, 1, size, 8);
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Each change meets pictures in flight.
    while (delivered.load() < 2 * i) std::this_thread::yield();
    stream.RegisterRawMediaFrameCallback(&OnRaw);
    stream.RegisterScreenStyleCallBack(&OnStyle);
    stream.RegisterLayoutStateCallBack(&OnLayout);
    stream.RegisterLiveStreamID(601);
    // Round 0 repeats the size set before the start; from round 1 on, each call switches between
    // 16x12 and 32x24.
    MRVideoEncodeParam next = i % 2 == 0 ? sd : MRVideoEncodeParam{16, 12, 25, 100000, 1, 0, 0, 1};
    stream.SetVideoEncodeParam(&next, 1);
    stream.ForcePushIFrame(1);
    stream.SetDisplayWindow(0x2000, i % 3, 0);
    MosaicRegionParam region{0, 0, 8, 8};
    stream.AddMosaicRegion(&region);
    StreamQosInfo info;
    stream.GetQos(&info, i % 2);
    stream.DrawElement(nullptr);
    // Undoing the window, region, live stream and raw callback lets the next round add them afresh
    // while pictures flow.
    stream.RemoveDisplayWindow(0x2000, 0, 0);
    stream.RemoveMosaicRegion(&region);
    stream.UnRegisterLiveStreamID(601);
    stream.UnRegisterRawMediaFrameCallback(&OnRaw);
  }
  // The thread must be finished before StopStream, since it keeps using the capture pointer until
  // it sees done.
  done.store(true);
  pictures.join();
  EXPECT_EQ(stream.StopStream(), 0);
  EXPECT_GT(g_packets.load(), 0);
}

}  // namespace
