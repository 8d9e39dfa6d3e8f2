// The stream exports reaching the real VideoSendStream (with the fake hub
// and capture): creation with its record, mosaic regions, IDR requests,
// relayed frames, pause and deletion.
#include <gtest/gtest.h>

#include "avcore/core/tests/export_fixture.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/include/avcore_video_settings.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_send_mr_stream.h"
#include "avcore/video/video_send_stream.h"

namespace {

using namespace avcore;
using vstest::SendWorld;

class SendExportTest : public avtest::ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    // Replaces the factory after the base SetUp, which has to come first because the registry
    // belongs to the base fixture. The lambda runs when a stream is created, so each stream gets
    // its environment from this test's world.
    registry_->SetStreamFactory(VIDEO_SEND, [this](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
      return std::make_unique<VideoSendStream>(world_.Env());
    });
  }
  SendWorld world_;
};

TEST_F(SendExportTest, ExportsReachTheRealStream) {
  VideoCaptureParam cap{0, 0, 64, 48, 25, 0};
  VideoEncodeParam enc{64, 48, 25, 400000, 0, 0, 1};
  StreamParam param{};
  // The record holds pointers to `cap` and `enc`, locals that live until the test ends.
  param.source = {0, "USB Camera", 10, 0};
  param.param.vsParam.capParam = &cap;
  param.param.vsParam.encParam = &enc;
  param.param.vsParam.frmSend = &SendWorld::OnPacket;
  param.param.vsParam.frmSendType = &SendWorld::OnTypedPacket;
  const int id = CreateStream(STREAM_TYPE_VIDEO_SEND, nullptr, &param);
  ASSERT_GE(id, 1);
  ASSERT_LE(id, 100);

  MosaicRegionParam region{0, 0, 16, 16};
  EXPECT_EQ(AddMosaicRegion(id, &region), 0);
  // A region equal to one already added is refused with -1. Removal below mirrors this: the first
  // succeeds and the second finds nothing.
  EXPECT_EQ(AddMosaicRegion(id, &region), -1);
  EXPECT_EQ(ForcePushIFrame(id, 0), -1) << "no encoder before the start";
  ASSERT_EQ(StartStream(id), 0);
  EXPECT_EQ(ForcePushIFrame(id, 0), 0);
  EXPECT_EQ(world_.Encoder(0).idrRequests, 1);

  ASSERT_TRUE(world_.Capture()->Deliver(vstest::CapturedFrame(64, 48, 5)));
  // One captured picture gives three typed packets. The count of 3 after PushFrame is compared
  // with this, so it shows that the pushed unit added none.
  EXPECT_EQ(world_.TypedKinds(), (std::vector<int>{0, 1, 2}));

  // Frame type 1 is taken and ignored; a relayed unit is not a PushFrame
  // input of this stream.
  const std::vector<uint8_t> idr = vstest::Unit({0x65}, 10);
  PushFrame(id, 1, idr.data(), int(idr.size()));
  EXPECT_EQ(world_.TypedKinds().size(), 3u);

  ASSERT_EQ(StopStream(id), 0);  // a pause for this stream
  EXPECT_FALSE(world_.Capture()->started.load());
  // StopStream stops the capture but keeps the object; only DeleteStream destroys it and releases
  // the encoder.
  EXPECT_EQ(world_.capturesDestroyed, 0);
  EXPECT_EQ(RemoveMosaicRegion(id, &region), 0);
  EXPECT_EQ(RemoveMosaicRegion(id, &region), -1);
  ASSERT_EQ(DeleteStream(id), 0);
  EXPECT_EQ(world_.capturesDestroyed, 1);
  EXPECT_TRUE(world_.Encoder(0).released);
}

// The two-resolution stream behind its own exports: identifiers 1101-1200,
// created with its record, started, paused, adjusted, started short and
// deleted.
class MRExportTest : public avtest::ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    registry_->SetStreamFactory(VIDEO_SENDMR, [this](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
      return std::make_unique<VideoSendMRStream>(MRSendEnv{world_.Env(), [](int) { return std::string(); }});
    });
  }
  // The callbacks carry no user pointer, so they are static and write to static lists, one per
  // resolution. The lists outlive a fixture, which is why the test clears them first. They have no
  // lock: the test reads them right after Deliver and relies on the callbacks having run by then.
  static void Hd(int, const uint8_t*, int, int kind) { hdKinds().push_back(kind); }
  static void Sd(int, const uint8_t*, int, int kind) { sdKinds().push_back(kind); }
  static std::vector<int>& hdKinds() {
    static std::vector<int> kinds;
    return kinds;
  }
  static std::vector<int>& sdKinds() {
    static std::vector<int> kinds;
    return kinds;
  }
  SendWorld world_;
};

TEST_F(MRExportTest, ExportsReachTheRealStream) {
  hdKinds().clear();
  sdKinds().clear();
  VideoCaptureParam cap{0, 0, 64, 48, 25, 0};
  // One 64x48 capture feeds both encoders, HD at full size and SD at half the width and height,
  // 32x24.
  MRVideoEncodeParam hd{64, 48, 25, 400000, 1, 0, 0, 1}, sd{32, 24, 25, 100000, 1, 0, 0, 1};
  MRStreamParam param{};
  param.source = {0, "USB Camera", 10, 0};
  param.camParam = &cap;
  param.encHDParam = &hd;
  param.encSDParam = &sd;
  param.frmHDSendType = &Hd;
  param.frmSDSendType = &Sd;
  const int id = CreateMRStream(STREAM_TYPE_VIDEO_SENDMR, &param);
  ASSERT_GE(id, 1101);
  ASSERT_LE(id, 1200);
  ASSERT_EQ(StartMRStream(id), 0);
  ASSERT_TRUE(world_.Capture()->Deliver(vstest::CapturedFrame(64, 48, 5)));
  // Each resolution has its own callback and gets its own full set of three packets from the
  // single picture.
  EXPECT_EQ(hdKinds(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sdKinds(), (std::vector<int>{0, 1, 2}));

  ASSERT_EQ(StopMRStream(id), 0);
  EXPECT_FALSE(world_.Capture()->started.load());
  // `param` points at `sd`, so changing it here is enough for the adjust call to see the new
  // bitrate. The change is made between stop and start, and the next start applies it.
  sd.bitrate = 200000;
  ASSERT_EQ(MRStreamAdjust(id, &param), 0);
  ASSERT_EQ(StartMRStream(id), 0);
  EXPECT_EQ(world_.capturesMade, 1) << "the short start keeps the capture";
  ASSERT_TRUE(world_.Capture()->Deliver(vstest::CapturedFrame(64, 48, 6)));
  // Three kinds from the first picture and three from this one. The HD encoder starts afresh as
  // well, although only the SD bitrate was changed.
  EXPECT_EQ(hdKinds().size(), 6u) << "the adjusted encoders were made again";
  ASSERT_EQ(DeleteMRStream(id), 0);
  // Exactly one capture is destroyed, matching the single one made over both starts.
  EXPECT_EQ(world_.capturesDestroyed, 1);
}

}  // namespace
