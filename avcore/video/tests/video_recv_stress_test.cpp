// Concurrency: pushes from two threads, the stream's own decode thread, a
// fake decoder answering on the decode thread, an audio partner, and
// control threads changing windows, mirroring and callback lists while
// pictures flow. Checks that nothing is lost or torn (TSan, ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "avcore/video/tests/packet_builder.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/video_recv_stream.h"

namespace {

using vrtest::Extension;
using vrtest::H264Unit;
using vrtest::Packet;

std::atomic<int> g_rawPictures{0};
void CountRaw(int, const uint8_t* picture, int width, int height, int length, int) {
  if (picture[0] == picture[width * height - 1] && length == width * height * 3 / 2) ++g_rawPictures;
}
void OtherRaw(int, const uint8_t*, int, int, int, int) {}

TEST(VideoRecvStress, ControlWhilePicturesFlow) {
  vrtest::FakeWorld world;
  world.pixFmt = codec::kPixNv12;
  VideoRecvStream stream(world.Env(avcore::DecodeDriver::kOwnThread));
  stream.SetStreamID(150);
  ASSERT_EQ(stream.RegisterRawMediaFrameCallback(&CountRaw), 0);
  stream.SetDisplayWindow(0xa, -2, -2);
  ASSERT_EQ(stream.StartStream(), 0);
  auto push = [&](const std::vector<uint8_t>& packet) {
    stream.OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
  };
  push(Packet(H264Unit(0x67)));
  push(Packet(H264Unit(0x68)));
  push(Packet(H264Unit(0x65), Extension(64, 48, 0, 1)));

  constexpr int kPerPusher = 300;
  std::atomic<bool> done{false};
  std::thread pushers[2];
  for (int p = 0; p < 2; ++p)
    pushers[p] = std::thread([&, p] {
      for (int i = 0; i < kPerPusher; ++i) push(Packet(H264Unit(0x41), Extension(64, 48, 0, 2 + p + 2 * i)));
    });
  std::thread audio([&] {
    for (int64_t t = 0; !done.load(); t += 40) stream.SetAudioTime(t);
  });
  std::thread control([&] {
    for (int i = 0; !done.load(); ++i) {
      stream.SetDisplayWindow(0xb0 + (i % 3), -2, -2);
      stream.SetIsMirror(i % 2);
      stream.RegisterRawMediaFrameCallback(&OtherRaw);
      stream.UnRegisterRawMediaFrameCallback(&OtherRaw);
      stream.RegisterLiveStreamID(601);
      stream.UnRegisterLiveStreamID(601);
      stream.NotifyStopReceiving(1);
      StreamQosInfo info;
      stream.GetQos(&info, 0);
      int64_t diff;
      stream.GetVideoTimeDiff(&diff, -1, -1);
    }
  });
  for (auto& t : pushers) t.join();
  // Every frame comes out (the raw callback turns pacing off).
  while (g_rawPictures.load() < 2 * kPerPusher + 1) std::this_thread::yield();
  done = true;
  audio.join();
  control.join();
  EXPECT_EQ(stream.StopStream(), 0);
  EXPECT_EQ(g_rawPictures.load(), 2 * kPerPusher + 1);
  EXPECT_TRUE(world.liveRenders.empty());
}

}  // namespace
