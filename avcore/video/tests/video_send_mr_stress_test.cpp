// The two-resolution send stream: callbacks, encode parameters, mosaic
// regions, switches and quality queries changed while the capture thread
// delivers pictures and the watchdog replaces a silent hardware encoder
// (run under TSan and ASan).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_send_mr_stream.h"

using namespace avcore;

namespace {

using vstest::SendWorld;

void Hd(int, const uint8_t*, int, int) {}
void Sd(int, const uint8_t*, int, int) {}

TEST(MRSendStreamStress, ChangesWhileFramesFlow) {
  SendWorld world;
  // The HD encoder is hardware that never answers: the watchdog replaces
  // it while pictures flow.
  world.silent.insert(kEnc264Hard);
  MRSendEnv env{world.Env(), [](int) { return std::string(); }};
  VideoSendMRStream stream(env);
  stream.SetStreamID(1103);
  StreamSource source{0, "cam", 3, 0};
  VideoCaptureParam cap{0, 0, 64, 48, 25, 0};
  MRVideoEncodeParam hd{64, 48, 25, 100000, 1, 0, 0, 2}, sd{32, 24, 25, 50000, 1, 0, 0, 0};
  ASSERT_EQ(stream.SetSource(&source), 0);
  ASSERT_EQ(stream.SetVideoCaptureParam(&cap), 0);
  ASSERT_EQ(stream.SetVideoEncodeParam(&hd, 0), 0);
  ASSERT_EQ(stream.SetVideoEncodeParam(&sd, 1), 0);
  ASSERT_EQ(stream.RegisterMRFrameSendTypeFunc(&Hd, &Sd), 0);
  ASSERT_EQ(stream.SetDisplayWindow(0x10, 0, 0), 0);
  ASSERT_EQ(stream.RegisterLiveStreamID(601), 0);
  ASSERT_EQ(stream.StartStream(), 0);

  vstest::FrameFeeder frames(world.Capture(), vstest::CapturedFrame(64, 48, 1));

  for (int i = 0; i < 300; ++i) {
    vstest::ControlChurn::Apply(stream, i);
    if (i % 10 == 0) {
      sd.bitrate = 50001 + i;
      sd.state = i % 20 == 0 ? 0 : 1;
      stream.SetVideoEncodeParam(&sd, 1);
    }
    if (i == 100) world.clock += 5000;  // the HD encoder is silent from now on
    if (i % 25 == 0) {
      StreamQosInfo qos;
      stream.GetQos(&qos, i % 2);
      stream.ForcePushIFrame(1);
    }
    vstest::ControlChurn::Undo(stream, i);
    if (i % 100 == 0) {
      stream.UnRegisterLiveStreamID(601);
      stream.RegisterLiveStreamID(601);
    }
  }
  // The replacement is asked for by a picture and made on the watchdog
  // thread; then a few more pictures pass before the stop.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stream.EncoderSetups(0) < 2 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  frames.Stop(20);
  EXPECT_EQ(stream.StopStream(), 0);
  EXPECT_FALSE(stream.HasWatchdogThread());
  EXPECT_EQ(stream.EncoderSetups(0), 2) << "the silent HD encoder replaced once";
}

}  // namespace
