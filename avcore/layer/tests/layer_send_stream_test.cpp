// VirtualLayerSendStream with the send tests' fakes: an in-process capture
// that hands the test's pictures in on the test's thread and recording
// renders (board renders told apart by the world's list).
#include "avcore/layer/layer_send_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "avcore/video/tests/send_fakes.h"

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

class LayerSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

}  // namespace
