// VirtualLayerSendStream with the send tests' fakes: an in-process capture
// that hands the test's pictures in on the test's thread and recording
// renders (board renders told apart by the world's list).
#include "avcore/layer/layer_send_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "avcore/core/tests/log_capture.h"
#include "avcore/layer/layer_layout.h"
#include "avcore/video/encoder_choice.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_packet.h"

using namespace avcore;

namespace {

using vstest::CapturedFrame;
using vstest::SendWorld;

constexpr ZRWindowHandle kWindowA = 0x1000;
constexpr ZRWindowHandle kWindowB = 0x2000;

// Board renders made, by address (the fakes are shared with layer renders).
std::vector<IZRMediaRender*>& BoardRenders() {
  static std::vector<IZRMediaRender*> list;
  return list;
}

struct LiveCall {
  int liveID;
  LiveSourceInfo info;
  int length;
};
std::vector<LiveCall>& LiveCalls() {
  static std::vector<LiveCall> list;
  return list;
}

std::vector<std::vector<uint8_t>>& RawPictures() {
  static std::vector<std::vector<uint8_t>> list;
  return list;
}
void OnRaw(int, const uint8_t* picture, int, int, int length, int) { RawPictures().emplace_back(picture, picture + length); }
void OnHD(int, const uint8_t*, int, int) {}
void OnSD(int, const uint8_t*, int, int) {}

struct Packet {
  std::vector<uint8_t> bytes;
  int code;
};
std::mutex g_packetMutex;
std::vector<Packet> g_hd, g_sd;
void RecordHD(int, const uint8_t* p, int n, int code) {
  std::lock_guard<std::mutex> lock(g_packetMutex);
  g_hd.push_back({std::vector<uint8_t>(p, p + n), code});
}
void RecordSD(int, const uint8_t* p, int n, int code) {
  std::lock_guard<std::mutex> lock(g_packetMutex);
  g_sd.push_back({std::vector<uint8_t>(p, p + n), code});
}
std::vector<Packet> HdPackets() {
  std::lock_guard<std::mutex> lock(g_packetMutex);
  return g_hd;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A virtual-camera frame: picture, time stamp, 16-bit count and 52-byte
// items (source id, size, clip, format, destination, order).
std::vector<uint8_t> VirtualCamFrame(int w, int h, uint64_t ts, const std::vector<std::array<int32_t, 13>>& items,
                                     int declared = -1) {
  std::vector<uint8_t> f = CapturedFrame(w, h, ts);
  const int16_t count = static_cast<int16_t>(declared < 0 ? int(items.size()) : declared);
  const auto* c = reinterpret_cast<const uint8_t*>(&count);
  f.insert(f.end(), c, c + 2);
  for (const auto& item : items) {
    const auto* b = reinterpret_cast<const uint8_t*>(item.data());
    f.insert(f.end(), b, b + 52);
  }
  return f;
}

class LayerSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_packetMutex);
      g_hd.clear();
      g_sd.clear();
    }
    BoardRenders().clear();
    LiveCalls().clear();
    RawPictures().clear();
  }
  void TearDown() override { stream_.reset(); }

  LayerSendEnv Env() {
    LayerSendEnv env;
    env.video = world_.Env();
    env.boardRender.create = [](const VideoRenderCreateParam* p) {
      IZRMediaRender* r = vstest::CurrentSendWorld()->Env().render.create(p);
      if (r != nullptr) BoardRenders().push_back(r);
      return r;
    };
    env.boardRender.destroy = [](IZRMediaRender* r) {
      std::erase(BoardRenders(), r);
      vstest::CurrentSendWorld()->Env().render.destroy(r);
    };
    env.defaultPicture = [](int kind) { return kind == 1 ? std::string("/pictures/poor.png") : std::string(); };
    env.liveRecordFrame = [](int liveID, const LiveSourceInfo* info, const uint8_t*, int length) {
      LiveCalls().push_back({liveID, *info, length});
    };
    return env;
  }

  void Make(const std::string& device, ZRWindowHandle window = kWindowA) {
    device_ = device;
    stream_ = std::make_unique<VirtualLayerSendStream>(Env());
    stream_->SetStreamID(1201);
    StreamSource source{0, device_.c_str(), static_cast<int32_t>(device_.size()), 0};
    ASSERT_EQ(stream_->SetSource(&source), 0);
    ASSERT_EQ(stream_->SetVideoCaptureParam(&cap_), 0);
    if (window != 0) {
      ASSERT_EQ(stream_->SetDisplayWindow(window, 0, 0), 0);
    }
    ASSERT_EQ(stream_->RegisterRawMediaFrameCallback(&OnRaw), 0);
  }
  vrtest::FakeRender* Render(size_t i) {
    std::lock_guard<std::mutex> lock(world_.mutex);
    return i < world_.renders.size() ? world_.renders[i] : nullptr;
  }
  size_t RendersAlive() {
    std::lock_guard<std::mutex> lock(world_.mutex);
    return world_.renders.size();
  }
  size_t CapturesAlive() {
    std::lock_guard<std::mutex> lock(world_.mutex);
    return world_.captures.size();
  }

  SendWorld world_;
  std::string device_;
  VideoCaptureParam cap_{0, 0, 64, 48, 25, 0};
  std::unique_ptr<VirtualLayerSendStream> stream_;
};

// The life of one stream: what exists after each step. A full start after a
// capture-only stop ends what the stop kept before making it again.
TEST_F(LayerSendTest, LifeCycleKeepsOneOfEachPart) {
  Make("USB Camera");
  struct Row {
    const char* step;
    std::function<int()> act;
    int result;
    size_t captures, renders;
    bool watchdog;
    bool captureStarted;
  };
  const Row rows[] = {
      {"created", [] { return 0; }, 0, 0, 0, false, false},
      {"start", [&] { return stream_->StartStream(); }, 0, 1, 1, true, true},
      {"start again", [&] { return stream_->StartStream(); }, 0, 1, 1, true, true},
      {"capture-only stop", [&] { return stream_->StopStreamEx(false); }, 0, 1, 1, true, false},
      {"full start after pause", [&] { return stream_->StartStream(); }, 0, 1, 1, true, true},
      {"release", [&] { return stream_->StopStreamEx(true); }, 0, 0, 0, true, false},
      {"start after release", [&] { return stream_->StartStream(); }, 0, 1, 1, true, true},
      {"full stop", [&] { return stream_->StopStream(); }, 0, 0, 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    EXPECT_EQ(row.act(), row.result);
    EXPECT_EQ(CapturesAlive(), row.captures);
    EXPECT_EQ(RendersAlive(), row.renders);
    EXPECT_EQ(stream_->HasWatchdogThread(), row.watchdog);
    EXPECT_EQ(world_.Capture() != nullptr && world_.Capture()->started.load(), row.captureStarted);
  }
  EXPECT_EQ(world_.capturesMade, world_.capturesDestroyed);
  EXPECT_EQ(world_.rendersMade, world_.rendersDestroyed);
  // The camera is opened by its unique name, the preview got the default
  // picture it has.
  ASSERT_FALSE(world_.captureParams.empty());
  EXPECT_STREQ(world_.captureParams[0].deviceName, "unique:USB Camera");
  EXPECT_EQ(world_.captureParams[0].displayWindow, kWindowA);
}

TEST_F(LayerSendTest, DeletingARunningStreamEndsEverything) {
  Make("USB Camera");
  ASSERT_EQ(stream_->StartStream(), 0);
  stream_.reset();
  EXPECT_EQ(CapturesAlive(), 0u);
  EXPECT_EQ(RendersAlive(), 0u);
}

TEST_F(LayerSendTest, SourceChecks) {
  stream_ = std::make_unique<VirtualLayerSendStream>(Env());
  EXPECT_EQ(stream_->SetSource(nullptr), -10001);
  StreamSource bad{4, "x", 1, 0};
  EXPECT_EQ(stream_->SetSource(&bad), -10001);
  const std::string longName(256, 'n');
  StreamSource tooLong{0, longName.c_str(), 256, 0};
  EXPECT_EQ(stream_->SetSource(&tooLong), -10001);
  const std::string fits(255, 'n');
  StreamSource ok{0, fits.c_str(), 255, 0};
  EXPECT_EQ(stream_->SetSource(&ok), 0);

  // The text handed back is the stream's own copy.
  std::string caller = "Cam One";
  StreamSource one{0, caller.c_str(), 7, 3};
  ASSERT_EQ(stream_->SetSource(&one), 0);
  caller[0] = 'X';
  StreamSource got{};
  ASSERT_EQ(stream_->GetSource(&got), 0);
  EXPECT_STREQ(got.source, "Cam One");
  EXPECT_EQ(got.reserved, 3);

  // Only the capture source starts.
  StreamSource other{2, "Cam One", 7, 0};
  ASSERT_EQ(stream_->SetSource(&other), 0);
  EXPECT_EQ(stream_->StartStream(), -1);
  EXPECT_EQ(CapturesAlive(), 0u);
}

// Each failing start leaves nothing made behind.
TEST_F(LayerSendTest, FailedStartsLeaveNothing) {
  struct Row {
    const char* name;
    std::string device;
    std::function<void(SendWorld&)> arrange;
    int result;
  };
  const Row rows[] = {
      {"empty device name", "", [](SendWorld&) {}, -9978},
      {"no capture", "Cam", [](SendWorld& w) { w.failCaptureCreate = true; }, -9999},
      {"no render", "Cam", [](SendWorld& w) { w.failRenderCreate = true; }, -9996},
      {"capture does not start", "Cam", [](SendWorld& w) { w.captureStartResult = -5; }, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.failCaptureCreate = false;
    world_.failRenderCreate = false;
    world_.captureStartResult = 0;
    Make(row.device);
    row.arrange(world_);
    EXPECT_EQ(stream_->StartStream(), row.result);
    EXPECT_EQ(CapturesAlive(), 0u);
    EXPECT_EQ(RendersAlive(), 0u);
    EXPECT_FALSE(stream_->HasWatchdogThread());
    stream_.reset();
  }
}

TEST_F(LayerSendTest, DesktopCaptureShowsThroughOneLayerBoardRender) {
  Make("DesktopCapture");
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_STREQ(world_.captureParams.back().deviceName, "DesktopCapture");
  ASSERT_EQ(BoardRenders().size(), 1u);
  vrtest::FakeRender* render = Render(0);
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->param.width, 0);
  EXPECT_EQ(render->param.height, 0);
  ASSERT_EQ(render->layouts.size(), 1u);
  EXPECT_EQ(render->layouts[0].width, 64);
  ASSERT_EQ(render->layouts[0].items.size(), 1u);
  const VirtualLayerInfo& layer = render->layouts[0].items[0];
  EXPECT_EQ(layer.sourceid, 7);
  EXPECT_EQ(layer.fmt, 5);
  EXPECT_EQ(layer.dstW, 64);
  EXPECT_EQ(layer.dstH, 48);
  EXPECT_EQ(layer.order, 1);
  ASSERT_EQ(render->defaults.size(), 1u);
  EXPECT_EQ(render->defaults[0], "1:/pictures/poor.png");

  // A desktop frame must be the picture and its 14-byte trailer exactly.
  auto frame = CapturedFrame(64, 48, 40, 90, 6);
  ASSERT_TRUE(world_.Capture()->Deliver(frame));
  frame.pop_back();
  ASSERT_TRUE(world_.Capture()->Deliver(frame));
  EXPECT_EQ(RawPictures().size(), 1u);
  std::lock_guard<std::mutex> lock(render->mutex);
  EXPECT_EQ(render->queued, 1);
}

// The window to capture comes with the 32-byte record only; the plain
// record a host hands through the exports ends after its 24 bytes and is
// not read past them (ASan sees the heap copy's end), keeping the window.
TEST_F(LayerSendTest, WindowToCaptureTravelsWithTheLongRecordOnly) {
  struct Row {
    const char* device;
    uint64_t captured;  // the creation record's window
  };
  for (const Row& row : {Row{"DesktopCaptureEx", 0x777}, Row{"USB Camera", 0}}) {
    SCOPED_TRACE(row.device);
    Make(row.device);
    const VideoCaptureParamEx withWindow{cap_, 0x777};
    ASSERT_EQ(stream_->SetVideoCaptureParamEx(&withWindow), 0);
    auto plain = std::make_unique<VideoCaptureParam>(cap_);
    ASSERT_EQ(stream_->SetVideoCaptureParam(plain.get()), 0);
    ASSERT_EQ(stream_->StartStream(), 0);
    EXPECT_EQ(uint64_t(world_.captureParams.back().capHwnd), row.captured);
    // While running the capture is made again, with the same window.
    plain->fps = 15;
    ASSERT_EQ(stream_->SetVideoCaptureParam(plain.get()), 0);
    EXPECT_EQ(world_.captureParams.back().fps, 15);
    EXPECT_EQ(uint64_t(world_.captureParams.back().capHwnd), row.captured);
    stream_.reset();
  }
}

TEST_F(LayerSendTest, CameraPicturesReachCallbacksAndRendersMasked) {
  Make("USB Camera");
  ASSERT_EQ(stream_->SetDisplayWindow(kWindowB, 0, 0), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_TRUE(BoardRenders().empty());
  ASSERT_EQ(RendersAlive(), 2u);
  MosaicRegionParam region{0, 0, 4, 4};
  ASSERT_EQ(stream_->AddMosaicRegion(&region), 0);

  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 40, 90)));
  // Shorter than picture and time stamp: refused before anything reads it.
  std::vector<uint8_t> shortFrame(64 * 48 * 3 / 2 + 7, 90);
  ASSERT_TRUE(world_.Capture()->Deliver(shortFrame));

  ASSERT_EQ(RawPictures().size(), 1u);
  EXPECT_EQ(RawPictures()[0][0], 16);   // mosaic block
  EXPECT_EQ(RawPictures()[0][10], 90);  // outside it
  for (size_t i = 0; i < 2; ++i) {
    vrtest::FakeRender* render = Render(i);
    std::lock_guard<std::mutex> lock(render->mutex);
    EXPECT_EQ(render->queued, 1);
    EXPECT_EQ(render->lastQueued[0], 16);
  }

  // The render flag gates the previews, not the callbacks.
  ASSERT_EQ(stream_->SetIsRenderVideo(0), 0);
  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 80, 90)));
  EXPECT_EQ(RawPictures().size(), 2u);
  std::lock_guard<std::mutex> lock(Render(0)->mutex);
  EXPECT_EQ(Render(0)->queued, 1);
}

TEST_F(LayerSendTest, RecordPicturesGoToLiveStreams) {
  Make("USB Camera");
  ASSERT_EQ(stream_->StartStream(), 0);
  vrtest::FakeRender* render = Render(0);
  ASSERT_EQ(stream_->RegisterLiveStreamID(601), 0);
  EXPECT_EQ(stream_->RegisterLiveStreamID(601), -10001);
  ASSERT_EQ(stream_->RegisterLiveStreamID(602), 0);
  ASSERT_EQ(render->sinks.size(), 1u);
  EXPECT_EQ(render->sinks[0], static_cast<IZRMediaCallback*>(stream_.get()));

  const std::vector<uint8_t> picture(64 * 48 * 3 / 2, 1);
  stream_->OnMediaFrame(10, 0, picture.data(), static_cast<int>(picture.size()));
  stream_->OnMediaFrame(10, 0, picture.data(), static_cast<int>(picture.size()) - 1);
  ASSERT_EQ(LiveCalls().size(), 2u);
  EXPECT_EQ(LiveCalls()[0].liveID, 601);
  EXPECT_EQ(LiveCalls()[1].liveID, 602);
  EXPECT_EQ(LiveCalls()[0].info.streamID, 1201);
  EXPECT_EQ(LiveCalls()[0].info.width, 64);
  EXPECT_EQ(LiveCalls()[0].info.fps, 25);

  EXPECT_EQ(stream_->UnRegisterLiveStreamID(601), 0);
  EXPECT_EQ(render->sinks.size(), 1u);
  EXPECT_EQ(stream_->UnRegisterLiveStreamID(602), 0);
  ASSERT_EQ(render->sinks.size(), 2u);
  EXPECT_EQ(render->sinks[1], nullptr);
  EXPECT_EQ(stream_->UnRegisterLiveStreamID(603), 0);
}

// A render made after the live streams registered (by the start, and
// again by a start after a stop) is hooked to the record output as it is
// made, and what it records reaches them.
TEST_F(LayerSendTest, RendersMadeAfterRegistrationFeedTheRecord) {
  Make("USB Camera");
  ASSERT_EQ(stream_->RegisterLiveStreamID(601), 0);
  const std::vector<uint8_t> picture(64 * 48 * 3 / 2, 1);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "start after a stop");
    ASSERT_EQ(stream_->StartStream(), 0);
    ASSERT_EQ(RendersAlive(), 1u);
    vrtest::FakeRender* render = Render(0);
    {
      std::lock_guard<std::mutex> lock(render->mutex);
      ASSERT_EQ(render->sinks.size(), 1u);
      EXPECT_EQ(render->sinks[0], static_cast<IZRMediaCallback*>(stream_.get()));
    }
    LiveCalls().clear();
    stream_->OnMediaFrame(10, 0, picture.data(), static_cast<int>(picture.size()));
    ASSERT_EQ(LiveCalls().size(), 1u);
    EXPECT_EQ(LiveCalls()[0].liveID, 601);
    EXPECT_EQ(LiveCalls()[0].info.width, 64);
    if (start == 0) {
      ASSERT_EQ(stream_->StopStream(), 0);
    }
  }
  EXPECT_EQ(stream_->UnRegisterLiveStreamID(601), 0);
  vrtest::FakeRender* render = Render(0);
  std::lock_guard<std::mutex> lock(render->mutex);
  ASSERT_EQ(render->sinks.size(), 2u);
  EXPECT_EQ(render->sinks[1], nullptr);
}

TEST_F(LayerSendTest, DisplayWindows) {
  Make("USB Camera");
  // Held with the same aspect: nothing changes.
  EXPECT_EQ(stream_->SetDisplayWindow(kWindowA, 0, 0), 0);
  EXPECT_EQ(stream_->SetDisplayWindow(0, 0, 0), -10001);
  ASSERT_EQ(stream_->StartStream(), 0);
  ASSERT_EQ(RendersAlive(), 1u);

  // Held with new aspect values: the render stays and takes them.
  ASSERT_EQ(stream_->SetDisplayWindow(kWindowA, 4, 3), 0);
  ASSERT_EQ(RendersAlive(), 1u);
  ASSERT_EQ(Render(0)->renderModes.size(), 1u);
  EXPECT_EQ(Render(0)->renderModes[0], std::make_pair(4, 3));
  ZRWindowHandle window = 0;
  int aspx = 0, aspy = 0;
  ASSERT_EQ(stream_->GetDisplayWindow(&window, &aspx, &aspy), 0);
  EXPECT_EQ(window, kWindowA);
  EXPECT_EQ(aspx, 4);
  EXPECT_EQ(stream_->GetDisplayWindow(nullptr, &aspx, &aspy), -10001);

  // A second window gets its own render while running.
  ASSERT_EQ(stream_->SetDisplayWindow(kWindowB, 4, 3), 0);
  EXPECT_EQ(RendersAlive(), 2u);
  // Mirroring makes both again.
  ASSERT_EQ(stream_->SetIsMirror(1), 0);
  EXPECT_EQ(RendersAlive(), 2u);
  EXPECT_EQ(Render(0)->param.isMirror, 1);

  EXPECT_EQ(stream_->RemoveDisplayWindow(kWindowB, 0, 0), 0);
  EXPECT_EQ(stream_->RemoveDisplayWindow(kWindowB, 0, 0), -10001);
  EXPECT_EQ(RendersAlive(), 1u);
}

TEST_F(LayerSendTest, FlagsAndRegistrations) {
  stream_ = std::make_unique<VirtualLayerSendStream>(Env());
  int flag = 0;
  EXPECT_EQ(stream_->GetIsSendVideo(&flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(stream_->GetIsRenderVideo(&flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(stream_->GetIsSendVideo(nullptr), -10001);
  EXPECT_EQ(stream_->SetDeviceLostCallback(nullptr), -10001);
  EXPECT_EQ(stream_->SetTimeCallBack(nullptr), 0);

  EXPECT_EQ(stream_->RegisterRawMediaFrameCallback(nullptr), -10001);
  EXPECT_EQ(stream_->RegisterRawMediaFrameCallback(&OnRaw), 0);
  EXPECT_EQ(stream_->RegisterRawMediaFrameCallback(&OnRaw), 0);
  EXPECT_EQ(stream_->UnRegisterRawMediaFrameCallback(&OnRaw), 0);
  EXPECT_EQ(stream_->UnRegisterRawMediaFrameCallback(&OnRaw), -10001);

  EXPECT_EQ(stream_->RegisterMRFrameSendTypeFunc(nullptr, &OnSD), -10001);
  EXPECT_EQ(stream_->RegisterMRFrameSendTypeFunc(&OnHD, nullptr), -10001);
  EXPECT_EQ(stream_->RegisterMRFrameSendTypeFunc(&OnHD, &OnSD), 0);
  EXPECT_EQ(stream_->RegisterMRFrameSendTypeFunc(&OnHD, &OnSD), 0);
}


// ------------------------------------------------------------- encoders

class LayerSendEncoderTest : public LayerSendTest {
 protected:
  void Start(const std::string& device, MRVideoEncodeParam hd, MRVideoEncodeParam sd) {
    Make(device);
    ASSERT_EQ(stream_->RegisterMRFrameSendTypeFunc(&RecordHD, &RecordSD), 0);
    ASSERT_EQ(stream_->SetVideoEncodeParam(&hd, 0), 0);
    ASSERT_EQ(stream_->SetVideoEncodeParam(&sd, 1), 0);
    ASSERT_EQ(stream_->StartStream(), 0);
  }
  MRVideoEncodeParam hd_{64, 48, 25, 800000, 1, 0, 0, 2};  // '264h'
  MRVideoEncodeParam sd_{32, 24, 25, 200000, 1, 0, 0, 0};  // '264s'
};

TEST_F(LayerSendEncoderTest, HardwareFallsBackToOtherVendorThenSoftware) {
  struct Row {
    const char* name;
    int codecID, codecType;
    std::set<uint32_t> failInit;
    std::vector<uint32_t> tried;
  };
  const Row rows[] = {
      {"vendor works", 0, 2, {}, {kEnc264Hard}},
      {"other vendor", 0, 2, {kEnc264Hard}, {kEnc264Hard, kEnc264Nvidia}},
      {"software", 0, 2, {kEnc264Hard, kEnc264Nvidia}, {kEnc264Hard, kEnc264Nvidia, kEnc264Soft}},
      {"hevc ends as h264", 2, 4, {kEncHevcIntel, kEncHevcNvidia}, {kEncHevcIntel, kEncHevcNvidia, kEnc264Soft}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.encoders.clear();
    world_.failInit = row.failInit;
    MRVideoEncodeParam hd = hd_;
    hd.codecID = row.codecID;
    hd.codecType = row.codecType;
    MRVideoEncodeParam idle = sd_;
    idle.state = 0;
    Start("USB Camera", hd, idle);
    EXPECT_EQ(world_.RequestedTypes(), row.tried);
    stream_.reset();
  }
  // A refused codec type makes nothing.
  world_.encoders.clear();
  world_.failInit.clear();
  Make("USB Camera");
  MRVideoEncodeParam bad = hd_;
  bad.codecID = 3;
  bad.codecType = 4;
  ASSERT_EQ(stream_->SetVideoEncodeParam(&bad, 0), 0);
  EXPECT_EQ(stream_->StartStream(), -10001);
  EXPECT_EQ(world_.EncoderCount(), 0u);
  EXPECT_EQ(CapturesAlive(), 0u);
}

// A silent hardware encoder is replaced once by software, however many
// pictures arrive while the replacement is on its way.
TEST_F(LayerSendEncoderTest, WatchdogReplacesASilentEncoderOnce) {
  world_.silent = {kEnc264Hard};
  MRVideoEncodeParam idle = sd_;
  idle.state = 0;
  Start("USB Camera", hd_, idle);
  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 40)));
  EXPECT_EQ(world_.EncoderCount(), 1u);  // within the silence allowed
  world_.clock += 2500;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 80 + i)));
  ASSERT_TRUE(world_.WaitEncoders(2));
  ASSERT_EQ(stream_->StopStream(), 0);  // joins the watchdog: every event handled
  EXPECT_EQ(world_.RequestedTypes(), (std::vector<uint32_t>{kEnc264Hard, kEnc264Soft}));
  EXPECT_TRUE(world_.Encoder(0).released);
}

// The watchdog's lines name the stream, the encoder (HD or SD), why it
// counts as silent and what went wrong while replacing it: they are what an
// operator searches the log for.
TEST_F(LayerSendEncoderTest, WatchdogLinesNameTheEncoderAndTheReason) {
  struct Row {
    const char* name;
    const char* device;
    int silentEncoder;     // 0 HD, 1 SD; the other one idle
    bool spokeBefore;      // gave output before it fell silent
    int releaseResult;     // what releasing the silent encoder answers
    bool failSoftCreate, failSoftInit;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"HD silent from its start", "USB Camera", 0, false, 0, false, false,
       {"VideoSendMRStream 1201, time since encoder start : 2500, send event to change HD encoder to soft",
        "VirtualLayerSendStream 1201, HD encoder not callback data, change to soft encoder"}},
      {"SD silent after output, release fails", "USB Camera", 1, true, -7, false, false,
       {"VideoSendMRStream 1201, time since last frame : 2500, send event to change SD encoder to soft",
        "VirtualLayerSendStream 1201, SD encoder not callback data, change to soft encoder",
        "VirtualLayerSendStream 1201 SD ZRVideoEncoderRelease Failed !ret=-7"}},
      {"desktop HD, software cannot be made", "DesktopCapture", 0, false, 0, true, false,
       {"VideoSendMRStream 1201, time since encoder start : 2500, send event to change HD encoder to soft",
        "VirtualLayerSendStream 1201 HD stream desktop capture, use desktop encode mode",
        "VirtualLayerSendStream 1201, HD encoder create failed"}},
      {"SD software does not start", "USB Camera", 1, false, 0, false, true,
       {"VirtualLayerSendStream 1201, SD encoder not callback data, change to soft encoder",
        "VirtualLayerSendStream 1201, SD encoder init failed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    avtest::LogCapture log;
    {
      std::lock_guard<std::mutex> lock(world_.mutex);
      world_.encoders.clear();
      world_.silent.clear();
      world_.failCreate.clear();
      world_.failInit.clear();
      if (row.failSoftCreate) world_.failCreate = {kEnc264Soft};
      if (row.failSoftInit) world_.failInit = {kEnc264Soft};
    }
    MRVideoEncodeParam hardware = row.silentEncoder == 0 ? hd_ : sd_;
    hardware.codecType = 2;  // '264h'
    MRVideoEncodeParam idle = row.silentEncoder == 0 ? sd_ : hd_;
    idle.state = 0;
    Start(row.device, row.silentEncoder == 0 ? hardware : idle, row.silentEncoder == 0 ? idle : hardware);
    const bool desktop = std::string(row.device) == "DesktopCapture";
    if (desktop) {
      // A desktop capture's encoders start at its first size report.
      const int32_t size[2] = {64, 48};
      world_.Capture()->sink->OnMediaFrame(0, 1, reinterpret_cast<const uint8_t*>(size), 8);
    }
    const int trailer = desktop ? 6 : 0;
    if (row.spokeBefore) {
      ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 40, 90, trailer)));
    }
    {
      std::lock_guard<std::mutex> lock(world_.mutex);
      world_.silent = {kEnc264Hard};
      world_.releaseResult = row.releaseResult;
    }
    world_.clock += 2500;
    ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 80, 90, trailer)));
    ASSERT_TRUE(world_.WaitEncoders(2));
    ASSERT_EQ(stream_->StopStream(), row.releaseResult);  // joins the watchdog
    {
      std::lock_guard<std::mutex> lock(world_.mutex);
      world_.releaseResult = 0;
    }
    for (const std::string& line : row.lines) EXPECT_EQ(log.count(line), 1u) << line;
    stream_.reset();
    world_.clock += 100000;
  }
}

TEST_F(LayerSendEncoderTest, IdleStatesAndForcedKeyFrames) {
  Start("USB Camera", hd_, sd_);
  ASSERT_EQ(world_.EncoderCount(), 2u);
  EXPECT_EQ(stream_->ForcePushIFrame(-1), -10001);
  EXPECT_EQ(stream_->ForcePushIFrame(1), 0);
  EXPECT_EQ(world_.Encoder(0).idrRequests, 1);
  EXPECT_EQ(world_.Encoder(1).idrRequests, 1);

  // Both get pictures; the SD one scaled to its size.
  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 40)));
  EXPECT_EQ(world_.Encoder(0).pushes, 1);
  EXPECT_EQ(world_.Encoder(1).pushes, 1);
  {
    std::lock_guard<std::mutex> lock(g_packetMutex);
    EXPECT_FALSE(g_sd.empty());
  }

  // An idle HD encoder stays allocated and gets nothing.
  MRVideoEncodeParam idle = hd_;
  idle.state = 0;
  EXPECT_EQ(stream_->SetVideoEncodeParam(&idle, 0), 1);
  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 80)));
  EXPECT_EQ(world_.Encoder(0).pushes, 1);
  EXPECT_EQ(world_.Encoder(1).pushes, 2);
  EXPECT_FALSE(world_.Encoder(0).released);

  StreamQosInfo info;
  EXPECT_EQ(stream_->GetQos(&info, 0), 1);
  EXPECT_EQ(stream_->GetQos(&info, 1), 0);
  EXPECT_STREQ(info.codec, "Soft H264 cbr");
  EXPECT_EQ(info.width, 32);
}

// ------------------------------------------------------ outgoing packets

TEST_F(LayerSendEncoderTest, CameraPacketsCarryThePlainExtension) {
  world_.units = {vstest::Unit({0x67}, 15), vstest::Unit({0x65}, 995)};
  // A three-byte start code gets a zero byte in front.
  std::vector<uint8_t> shortStart = vstest::Unit({0x41}, 10);
  shortStart.erase(shortStart.begin());
  world_.units.push_back(shortStart);
  MRVideoEncodeParam idle = sd_;
  idle.state = 0;
  Start("USB Camera", hd_, idle);
  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 0x0102030405060708ull)));
  const auto packets = HdPackets();
  ASSERT_EQ(packets.size(), 3u);
  // SPS: header and unit only.
  EXPECT_EQ(packets[0].bytes.size(), 24u);
  EXPECT_EQ(Le32(packets[0].bytes.data()), 20u << 8);
  EXPECT_EQ(packets[0].code, 0);
  // IDR: 1000 bytes, 15-byte extension of kind 1.
  const std::vector<uint8_t>& idr = packets[1].bytes;
  ASSERT_EQ(idr.size(), 1019u);
  EXPECT_EQ(Le32(idr.data()), 1000u << 8 | 15);
  EXPECT_EQ(packets[1].code, 2);
  const std::vector<uint8_t> extension(idr.begin() + 1004, idr.end());
  EXPECT_EQ(extension, (std::vector<uint8_t>{1, 0, 64, 0, 48, 0, 0x00, 8, 7, 6, 5, 4, 3, 2, 1}));
  // The three-byte start code became four.
  const std::vector<uint8_t>& p = packets[2].bytes;
  EXPECT_EQ(Le32(p.data()), 15u << 8 | 15);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 9), (std::vector<uint8_t>{0, 0, 0, 1, 0x41}));
  EXPECT_EQ(packets[2].code, 3);

  // With the send flag 0 the encoders run and nobody is called.
  ASSERT_EQ(stream_->SetIsSendVideo(0), 0);
  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 1)));
  EXPECT_EQ(HdPackets().size(), 3u);
  EXPECT_EQ(world_.Encoder(0).pushes, 2);
}

TEST_F(LayerSendEncoderTest, HevcUnitsAreWrappedWithTheirParameterSets) {
  MRVideoEncodeParam hevc = hd_;
  hevc.codecID = 2;
  hevc.codecType = 0;  // 'VP8i'
  MRVideoEncodeParam idle = sd_;
  idle.state = 0;
  Start("USB Camera", hevc, idle);
  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 40)));
  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 80)));
  const auto packets = HdPackets();
  ASSERT_EQ(packets.size(), 4u);
  const int codes[] = {0, 1, 2, 3};
  const uint8_t prefixes[] = {0x27, 0x28, 0x25, 0x21};
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].code, codes[i]);
    EXPECT_EQ(packets[i].bytes[8], prefixes[i]);
  }
  // VPS (4 + 2 + 20) and SPS (4 + 2 + 30) behind one prefix; no extension.
  EXPECT_EQ(Le32(packets[0].bytes.data()), uint32_t(5 + 26 + 36) << 8);
  // The picture's extension says HEVC.
  VideoPacketInfo info;
  ASSERT_EQ(ReadVideoPacket(packets[2].bytes.data(), int(packets[2].bytes.size()), 0, 0, &info), 0);
  EXPECT_EQ(info.codec, kCodecHevc);
}

TEST_F(LayerSendEncoderTest, VirtualCameraLayoutReachesRendersAndPackets) {
  world_.units = {vstest::Unit({0x65}, 995)};
  MRVideoEncodeParam idle = sd_;
  idle.state = 0;
  int styles = 0;
  static int* styleCalls;
  styleCalls = &styles;
  static std::pair<int, int> lastStyle;
  Start("Virtual Cam", hd_, idle);
  ASSERT_EQ(stream_->RegisterScreenStyleCallBack([](int32_t id, int32_t style) {
    ++*styleCalls;
    lastStyle = {id, style};
  }),
            0);
  static int readyIndex;
  readyIndex = 0;
  ASSERT_EQ(stream_->RegisterLayoutStateCallBack([](int32_t index, const LayoutState*, int32_t) {
    readyIndex = index;
    return 0;
  }),
            0);
  const std::vector<std::array<int32_t, 13>> items = {
      {1, 64, 48, 0, 0, 0, 0, 0, 0, 0, 64, 48, 1},
      {3, 640, 360, 1, 2, 3, 4, 5, 10, 10, 32, 24, 2},
      {4, 320, 240, 0, 0, 0, 0, 5, 0, 0, 0, 0, 3},
  };
  ASSERT_TRUE(world_.Capture()->Deliver(VirtualCamFrame(64, 48, 40, items)));
  ASSERT_TRUE(world_.Capture()->Deliver(VirtualCamFrame(64, 48, 80, items)));

  vrtest::FakeRender* render = Render(0);
  ASSERT_EQ(render->layouts.size(), 1u);  // the same layout is told once
  ASSERT_EQ(render->layouts[0].items.size(), 3u);
  EXPECT_EQ(render->layouts[0].items[1].sourceid, 3);
  EXPECT_EQ(render->layouts[0].items[1].fmt, 5);
  EXPECT_EQ(render->layouts[0].items[1].order, 2);
  EXPECT_EQ(styles, 2);  // checked on every frame
  EXPECT_EQ(lastStyle, std::make_pair(3, 1));
  EXPECT_EQ(readyIndex, 1);

  const auto packets = HdPackets();
  ASSERT_EQ(packets.size(), 2u);
  const std::vector<uint8_t>& p = packets[0].bytes;
  ASSERT_EQ(p.size(), 1087u);
  EXPECT_EQ(Le32(p.data()), 1000u << 8 | 83);
  EXPECT_EQ(p[1004], 2);  // extension kind: with layout
  LayerItem back[kMaxLayoutItems];
  int count = 0;
  ASSERT_EQ(ReadLayout(p.data() + 1004, 83, back, &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(back[1].sourceId, 3);
  EXPECT_EQ(back[1].srcW, 640);
  EXPECT_EQ(back[1].clipBottom, 4);
  EXPECT_EQ(back[1].format, 5);
  EXPECT_EQ(back[1].x, 10);
  EXPECT_EQ(back[1].dstH, 24);
  EXPECT_EQ(back[1].order, 2);

  // A count above ten, or more items than the frame holds, is refused: the
  // renders get no picture.
  int queued;
  {
    std::lock_guard<std::mutex> lock(render->mutex);
    queued = render->queued;
  }
  ASSERT_TRUE(world_.Capture()->Deliver(VirtualCamFrame(64, 48, 120, items, 11)));
  ASSERT_TRUE(world_.Capture()->Deliver(VirtualCamFrame(64, 48, 160, items, 4)));
  std::lock_guard<std::mutex> lock(render->mutex);
  EXPECT_EQ(render->queued, queued);
}

// A virtual camera's clip values over the 32-bit range reach the renders
// and the packets within the source they clip (a right or bottom of 0 still
// meaning the source's edge, a negative one an empty clip at its far edge):
// each edge alone and left with right, over the extremes, the 16-bit
// bounds and the source's own edges.
TEST_F(LayerSendEncoderTest, VirtualCameraClipsReachRendersAndPacketsWithinTheSource) {
  world_.units = {vstest::Unit({0x65}, 995)};
  MRVideoEncodeParam idle = sd_;
  idle.state = 0;
  Start("Virtual Cam", hd_, idle);
  const int32_t values[] = {INT32_MIN, INT32_MIN + 1, -32768, -1, 0, 1, 359, 360, 361, 639, 640, 641,
                            32767, 32768, 65535, INT32_MAX};
  std::vector<std::array<int32_t, 4>> clips;  // left, top, right, bottom
  for (int edge = 0; edge < 4; ++edge) {
    for (int32_t v : values) {
      std::array<int32_t, 4> c{0, 0, 0, 0};
      c[size_t(edge)] = v;
      clips.push_back(c);
    }
  }
  for (int32_t l : values)
    for (int32_t r : values) clips.push_back({l, r, r, l});
  vrtest::FakeRender* render = Render(0);
  ASSERT_NE(render, nullptr);
  uint64_t ts = 40;
  for (const auto& c : clips) {
    SCOPED_TRACE("clip " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
                 std::to_string(c[3]));
    const std::vector<std::array<int32_t, 13>> items = {
        {1, 64, 48, 0, 0, 0, 0, 0, 0, 0, 64, 48, 1},
        {3, 640, 360, c[0], c[1], c[2], c[3], 5, 10, 10, 32, 24, 2},
    };
    const size_t layouts = render->layouts.size();
    ASSERT_TRUE(world_.Capture()->Deliver(VirtualCamFrame(64, 48, ts += 40, items)));
    if (render->layouts.size() == layouts) continue;  // the same layout as the last, once clamped
    const VirtualLayerInfo& got = render->layouts.back().items[1];
    EXPECT_TRUE(got.clipLeft >= 0 && got.clipLeft <= 640 && got.clipRight >= 0 && got.clipRight <= 640 &&
                got.clipTop >= 0 && got.clipTop <= 360 && got.clipBottom >= 0 && got.clipBottom <= 360)
        << got.clipLeft << " " << got.clipTop << " " << got.clipRight << " " << got.clipBottom;
    // Left and right as taken: within the source, or both at its far edge
    // (nothing shown) for a negative right; top and bottom alike.
    auto taken = [](int32_t from, int32_t to, int32_t size) {
      return to < 0 ? std::pair{size, size} : std::pair{std::clamp(from, 0, size), std::clamp(to, 0, size)};
    };
    EXPECT_EQ(std::pair(got.clipLeft, got.clipRight), taken(c[0], c[2], 640));
    EXPECT_EQ(std::pair(got.clipTop, got.clipBottom), taken(c[1], c[3], 360));
  }
  // What the packets carry reads back within the source too.
  for (const auto& packet : HdPackets()) {
    const std::vector<uint8_t>& p = packet.bytes;
    if (p.size() < 1005 || p[1004] != 2) continue;
    LayerItem back[kMaxLayoutItems];
    int count = 0;
    ASSERT_EQ(ReadLayout(p.data() + 1004, int(p.size()) - 1004, back, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_TRUE(back[1].clipLeft >= 0 && back[1].clipLeft <= 640 && back[1].clipRight >= 0 &&
                back[1].clipRight <= 640 && back[1].clipTop >= 0 && back[1].clipTop <= 360 &&
                back[1].clipBottom >= 0 && back[1].clipBottom <= 360)
        << back[1].clipLeft << " " << back[1].clipTop << " " << back[1].clipRight << " " << back[1].clipBottom;
  }
}

TEST_F(LayerSendEncoderTest, DrawsGoToStartedRendersInSlotOrder) {
  Make("USB Camera");
  EXPECT_EQ(stream_->DrawElement(nullptr), -1);
  ASSERT_EQ(stream_->SetDisplayWindow(kWindowB, 0, 0), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(stream_->DrawElement(nullptr), 1);  // the second render's first draw
  EXPECT_EQ(Render(0)->draws.load(), 1);
  EXPECT_EQ(stream_->DrawCommand(nullptr), 2);
}

}  // namespace

namespace {

// The host's change of a running stream: stop the capture, update, start:
// the kept capture starts again, the changed encoder is made again.
TEST_F(LayerSendEncoderTest, UpdateBetweenPauseAndStart) {
  Start("USB Camera", hd_, sd_);
  ASSERT_EQ(world_.EncoderCount(), 2u);
  ASSERT_EQ(stream_->StopStreamEx(false), 0);
  MRVideoEncodeParam sd = sd_;
  sd.width = 16;
  sd.height = 12;
  MRVideoEncodeParam hd = hd_;  // idle after the pause, running again here
  MRStreamParam update{};
  update.encHDParam = &hd;
  update.encSDParam = &sd;
  EXPECT_EQ(stream_->UpdateStream(nullptr), -10001);
  ASSERT_EQ(stream_->UpdateStream(&update), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.capturesMade, 1);
  EXPECT_EQ(CapturesAlive(), 1u);
  EXPECT_TRUE(world_.Capture()->started.load());
  ASSERT_EQ(world_.EncoderCount(), 4u);  // both made again
  EXPECT_EQ(world_.Encoder(3).param.width, 16);
  EXPECT_TRUE(stream_->HasWatchdogThread());
  ASSERT_TRUE(world_.Capture()->Deliver(CapturedFrame(64, 48, 40)));
  EXPECT_EQ(world_.Encoder(3).pushes, 1);
}

}  // namespace
