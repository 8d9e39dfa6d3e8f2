// ScreenGrab behind a real video send stream on the test X server (Xvfb,
// 1280x720): the capture loader makes the plug-in's object for
// "DesktopCaptureEx", the real codec hub encodes with X264Plug, and a real
// receive stream decodes the packets; the decoded screen shows the windows
// this test painted, and every packet carries a time stamp the plug-in put
// behind its picture. A process of its own: the plug-in's capture object
// is one per process.
#include "plugin/screengrab/tests/x_desk.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "avcore/core/plugin_loader.h"
#include "avcore/core/tests/log_capture.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_packet.h"
#include "avcore/video/video_recv_stream.h"
#include "avcore/video/video_send_stream.h"
#include "codec_hub.h"
#include "platform/clock.h"

using namespace avcore;

namespace {

using screengrab_test::Desk;
using screengrab_test::kBlue;
using screengrab_test::kGreen;
using screengrab_test::kRed;
using screengrab_test::kYellow;
using screengrab_test::Near;
using screengrab_test::PixelAt;
using vstest::SendWorld;

constexpr int kW = 1280, kH = 720;
constexpr size_t kPicture = size_t(kW) * kH * 3 / 2;

// The time stamps behind the plug-in's pictures, as the stream passed them on.
struct Captured {
  std::mutex mutex;
  std::set<int64_t> stamps;
} g_captured;

void OnCaptured(int, const uint8_t* frame, int width, int height, int length, int) {
  if (width != kW || height != kH || size_t(length) != kPicture + 14) return;
  int64_t stamp = 0;
  std::memcpy(&stamp, frame + kPicture, sizeof(stamp));
  std::lock_guard<std::mutex> lock(g_captured.mutex);
  g_captured.stamps.insert(stamp);
}

struct Decoded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> last;
  int count = 0;
} g_decoded;

void OnDecoded(int, const uint8_t* picture, int width, int height, int length, int) {
  if (width != kW || height != kH || size_t(length) < kPicture) return;
  std::lock_guard<std::mutex> lock(g_decoded.mutex);
  g_decoded.last.assign(picture, picture + kPicture);
  ++g_decoded.count;
  g_decoded.changed.notify_all();
}

TEST(ScreenGrabSend, TheScreenIsEncodedAndDecodedWithThePluginsTimeStamps) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-services.sh";
  Desk desk;
  ASSERT_TRUE(desk.ok());
  // Large blocks of four colours: what survives encoding is checked at
  // their centres.
  desk.Make(160, 120, 800, 480, kRed, kGreen, kBlue, kYellow);
  avtest::LogCapture log;
  ASSERT_EQ(EnterCodec(), 1);
  SetConfiguredPluginDirectory(SCREENGRAB_PLUGIN_BASE);

  SendWorld world;
  VideoSendEnv env = world.Env();
  const VideoSendEnv real = FrameworkVideoSendEnv();
  env.encoder = real.encoder;  // the hub
  env.capture = real.capture;  // the capture loader
  VideoSendStream send(env);
  send.SetStreamID(1);
  StreamSource source{0, "DesktopCaptureEx", 16, 0};
  VideoCaptureParam cap{0, 0, kW, kH, 15, 0};
  VideoEncodeParam enc{kW, kH, 30, 4000000, 0, 0, 1};  // '264s'
  ASSERT_EQ(send.SetSource(&source), 0);
  ASSERT_EQ(send.SetVideoCaptureParam(&cap), 0);
  ASSERT_EQ(send.SetVideoEncodeParam(&enc), 0);
  ASSERT_EQ(send.RegisterFrameSendTypeFunc(&SendWorld::OnTypedPacket), 0);
  ASSERT_EQ(send.RegisterRawMediaFrameCallback(&OnCaptured), 0);
  const int64_t startedMs = int64_t(plat::monotonic_ms());
  ASSERT_EQ(send.StartStream(), 0);
  ASSERT_TRUE(world.WaitPicturePackets(6)) << log.text();
  ASSERT_EQ(send.StopStream(), 0);
  const int64_t stoppedMs = int64_t(plat::monotonic_ms());

  // Every picture packet carries one of the plug-in's stamps: its own
  // clock's milliseconds while the stream ran.
  std::set<int64_t> stamps;
  {
    std::lock_guard<std::mutex> lock(g_captured.mutex);
    stamps = g_captured.stamps;
  }
  ASSERT_FALSE(stamps.empty());
  const std::vector<vstest::SentPacket> sent = world.Sent();
  size_t pictures = 0;
  for (const vstest::SentPacket& p : sent) {
    if (p.kind != 2 && p.kind != 3) continue;
    VideoPacketInfo info;
    ASSERT_EQ(ReadVideoPacket(p.bytes.data(), int(p.bytes.size()), kW, kH, &info), 0);
    EXPECT_EQ(info.width, kW);
    EXPECT_EQ(info.height, kH);
    EXPECT_EQ(stamps.count(info.timestamp), 1u) << info.timestamp;
    EXPECT_GE(info.timestamp, startedMs);
    EXPECT_LE(info.timestamp, stoppedMs);
    ++pictures;
  }
  EXPECT_GE(pictures, 6u);

  // Decoded, the screen shows the four blocks.
  vrtest::FakeWorld recvWorld;
  VideoRecvStream recv(vrtest::RealDecoderEnv(recvWorld));
  recv.SetStreamID(101);
  recv.SetSynID("screengrab");
  ASSERT_EQ(recv.RegisterRawMediaFrameCallback(&OnDecoded), 0);
  ASSERT_EQ(recv.StartStream(), 0);
  // Handed over at once: the decoder takes at most 10 waiting pictures and
  // then drops to the next key frame, which a stopped sender never makes.
  // Eight pictures from the first key frame on stay below that however
  // many the sender made meanwhile.
  size_t pushed = 0;
  for (const vstest::SentPacket& p : sent) {
    const bool picture = p.kind == 2 || p.kind == 3;
    if (picture && pushed == 8) break;
    recv.OnMediaFrame(6, 0, p.bytes.data(), int(p.bytes.size()));
    if (picture) ++pushed;
  }
  std::vector<uint8_t> picture;
  {
    std::unique_lock<std::mutex> lock(g_decoded.mutex);
    g_decoded.changed.wait_for(lock, std::chrono::seconds(30), [] { return g_decoded.count >= 2; });
    picture = g_decoded.last;
  }
  ASSERT_EQ(recv.StopStream(), 0);
  ASSERT_EQ(picture.size(), kPicture) << log.text();
  EXPECT_TRUE(Near(PixelAt(picture.data(), kW, kH, 360, 240), kRed, "top left", 14));
  EXPECT_TRUE(Near(PixelAt(picture.data(), kW, kH, 760, 240), kGreen, "top right", 14));
  EXPECT_TRUE(Near(PixelAt(picture.data(), kW, kH, 360, 480), kBlue, "bottom left", 14));
  EXPECT_TRUE(Near(PixelAt(picture.data(), kW, kH, 760, 480), kYellow, "bottom right", 14));
  SetConfiguredPluginDirectory("");
  LeaveCodec();
}

}  // namespace
