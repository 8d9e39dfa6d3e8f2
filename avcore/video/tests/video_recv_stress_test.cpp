// Concurrency: pushes from two threads, the stream's own decode thread, a
// fake decoder answering on the decode thread, an audio partner, and
// control threads changing windows, mirroring and callback lists while
// pictures flow. Checks that nothing is lost or torn (TSan, ASan). Then the
// picture path into live streams against layout updates and a live-list
// writer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "avcore/core/live/live_stream.h"
#include "avcore/core/stream_type_code.h"
#include "avcore/core/tests/export_fixture.h"
#include "avcore/core/tests/fake_session_rec.h"
#include "avcore/video/tests/packet_builder.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/video_recv_stream.h"

using namespace avcore;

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

namespace avtest {
namespace {

std::atomic<int> g_forwarded{0};
void CountForwarded(int, const uint8_t*, int, int, int, int) { ++g_forwarded; }

using LiveForwardStress = ExportTest;

// A live stream's layout update takes the registry's live list (shared),
// then the source's list and the source's live-id list; the source's
// picture path reaches the live stream through the live list. A third
// thread keeps creating and deleting live streams, so a writer is often
// waiting on the live list while both paths run. Under TSan a lock-order
// cycle between the two paths is reported even when the run gets through.
TEST_F(LiveForwardStress, LayoutUpdatesAndPictureForwardingWithALiveListWriter) {
  FakeSessionRec* recorder = nullptr;
  InstallFakeSessionRec(&recorder);
  const int live = registry_->AddStream(LIVE, std::make_unique<LiveStream>(registry_));
  ASSERT_GE(live, 601);
  avcore::SetSessionRecFactory({});  // the writer's live streams record nothing
  ASSERT_NE(recorder, nullptr);

  vrtest::FakeWorld world;
  avcore::VideoRecvEnv env = world.Env(avcore::DecodeDriver::kOwnThread);
  env.liveFrame = avcore::FrameworkVideoRecvEnv().liveFrame;  // the real way into the registry
  const int source = registry_->AddStream(VIDEO_RECV, std::make_unique<VideoRecvStream>(env));
  ASSERT_GE(source, 101);
  int code = 0;
  auto* stream = static_cast<VideoRecvStream*>(registry_->LockStream(source, &code));
  registry_->UnlockStream(source);
  ASSERT_EQ(stream->RegisterRawMediaFrameCallback(&CountForwarded), 0);  // also turns pacing off
  ASSERT_EQ(stream->StartStream(), 0);
  ASSERT_EQ(registry_->LockStream(live, &code)->StartStream(), 0);
  registry_->UnlockStream(live);

  auto push = [&](const std::vector<uint8_t>& packet) {
    stream->OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
  };
  push(Packet(H264Unit(0x67)));
  push(Packet(H264Unit(0x68)));
  push(Packet(H264Unit(0x65), Extension(64, 48, 0, 1)));

  constexpr int kFrames = 300;
  constexpr int kUpdates = 200;
  const LiveStreamVideoInfo tile{0, 0, 640, 360, source, 1};
  auto update = [&] {
    int c = 0;
    // As the export does: the live stream held through the registry.
    if (IIStream* s = registry_->LockStream(live, &c)) {
      EXPECT_EQ(s->AsLiveStream()->UpdateLiveStreamVideoInfo(&tile, 1), 0);
    }
    registry_->UnlockStream(live);
  };
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    for (int i = 0; i < kFrames; ++i) push(Packet(H264Unit(0x41), Extension(64, 48, 0, 2 + i)));
  });
  std::thread layout([&] {
    for (int i = 0; i < kUpdates; ++i) update();
  });
  std::thread writer([&] {
    while (!done.load()) {
      int id = registry_->AddStream(LIVE, std::make_unique<LiveStream>(registry_));
      if (id > 0) registry_->RemoveStream(id).reset();
    }
  });
  pusher.join();
  layout.join();
  done = true;
  writer.join();

  // The source stays attached after the last update: one more picture
  // reaches the recorder (StopStream returns once every picture is out).
  const uint64_t last = 2 + kFrames;
  push(Packet(H264Unit(0x41), Extension(64, 48, 0, last)));
  while (g_forwarded.load() < kFrames + 2) std::this_thread::yield();
  EXPECT_EQ(stream->StopStream(), 0);
  auto frames = recorder->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().timestamp, static_cast<int64_t>(last));
}

}  // namespace
}  // namespace avtest
