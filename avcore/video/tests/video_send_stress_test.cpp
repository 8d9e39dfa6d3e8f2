// Callbacks, encode parameters, mosaic regions and switches changed while
// the capture thread delivers pictures (run under TSan and ASan).
#include <gtest/gtest.h>

#include <thread>

#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_send_stream.h"

using namespace avcore;

namespace {

using vstest::SendWorld;

void Other(int, const uint8_t*, int) {}
void OtherTyped(int, const uint8_t*, int, int) {}

TEST(SendStreamStress, ChangesWhileFramesFlow) {
  SendWorld world;
  VideoSendStream stream(world.Env());
  stream.SetStreamID(3);
  StreamSource source{0, "cam", 3, 0};
  VideoCaptureParam cap{0, 0, 64, 48, 25, 0};
  VideoEncodeParam enc{64, 48, 25, 100000, 0, 0, 1};
  ASSERT_EQ(stream.SetSource(&source), 0);
  ASSERT_EQ(stream.SetVideoCaptureParam(&cap), 0);
  ASSERT_EQ(stream.SetVideoEncodeParam(&enc), 0);
  ASSERT_EQ(stream.RegisterFrameSendTypeFunc(&SendWorld::OnTypedPacket), 0);
  ASSERT_EQ(stream.SetDisplayWindow(0x10, 0, 0), 0);
  ASSERT_EQ(stream.RegisterLiveStreamID(601), 0);
  ASSERT_EQ(stream.StartStream(), 0);

  vstest::FrameFeeder frames(world.Capture(), vstest::CapturedFrame(64, 48, 1));
  std::atomic<bool> done{false};
  // The relay input runs on another thread with its own buffer.
  std::thread relay([&] {
    const std::vector<uint8_t> idr = vstest::Unit({0x65}, 64);
    while (!done.load()) stream.OnMediaFrame(1, 0, idr.data(), int(idr.size()));
  });

  for (int i = 0; i < 300; ++i) {
    stream.RegisterFrameSendFunc(&Other);
    stream.RegisterFrameSendTypeFunc(&OtherTyped);
    vstest::ControlChurn::Apply(stream, i);
    if (i % 10 == 0) {
      enc.bitrate = 100001 + i;
      ASSERT_EQ(stream.SetVideoEncodeParam(&enc), 0);
    }
    if (i % 50 == 0) {
      StreamQosInfo qos;
      stream.GetQos(&qos, 0);
    }
    stream.UnRegisterFrameSendFunc(&Other);
    stream.UnRegisterFrameSendTypeFunc(&OtherTyped);
    vstest::ControlChurn::Undo(stream, i);
    if (i % 100 == 0) {
      stream.UnRegisterLiveStreamID(601);
      stream.RegisterLiveStreamID(601);
    }
  }
  // Let a few pictures pass after the last change, then stop.
  frames.Stop(20);
  done = true;
  relay.join();
  EXPECT_EQ(stream.StopStream(), 0);
  EXPECT_GT(world.TypedKinds().size(), 0u);
  EXPECT_EQ(world.EncoderCount(), 31u);
}

}  // namespace
