// Outputs switched on and off, layouts replaced and the recorder started
// and stopped while frames flow from other threads; run under TSan. Fake
// encoders answer on the pushing thread, fake outputs count.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "recording/rec/session_rec_impl.h"
#include "recording/tests/blend_test_support.h"
#include "recording/tests/rec_test_support.h"

namespace {

using namespace rectest;

TEST(RecorderStress, SwitchesLayoutsAndRestartsWhileFramesFlow) {
  FakeHub hub;
  OutputLog file, live;
  sessionrec::Dependencies deps;
  deps.hub = &hub;
  deps.outputs = LoggedOutputs(file, live, false);
  sessionrec::SessionRec rec(std::move(deps));
  SessionRecParam p = Params(160, 90, 50);
  ASSERT_EQ(rec.SetLiveParam(&p), 0);
  ASSERT_EQ(rec.Start(), 0);

  std::atomic<bool> run{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // sources
    auto picture = blendtest::SolidI420(64, 36, 120);
    std::vector<int16_t> pcm(960 * 2, 100);
    while (run) {
      for (int id : {1, 2}) {
        BlendFrame f = blendtest::Frame(id, 64, 36, picture, 25, id == 2 ? 2 : 0);
        rec.PushVideoFrame(&f);
      }
      SoundBlendFrame s{48000, 2, 16, 7, int32_t(pcm.size() * 2), 0, reinterpret_cast<const uint8_t*>(pcm.data())};
      rec.PushAudioFrame(&s);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // layouts
    for (int k = 0; run; ++k) {
      std::vector<VideoStreamInfo> tiles{blendtest::Tile(1, 64, 36, 0, 0, 80, 45, k % 2, "one"),
                                         blendtest::Tile(2, 64, 36, 80 - (k % 3) * 10, 0, 80, 45)};
      StreamInfoSet set{int32_t(1 + k % 2), tiles.data()};
      rec.UpdateLiveStreamVideoInfo(&set);
      VideoStreamInfo pictureLayout = blendtest::Tile(0, 640, 360, 40, 40, 40, 40);
      PictureStreamInfo picture{};
      picture.info = &pictureLayout;
      StreamInfoSet pictures{k % 2, &picture};
      rec.UpdateLiveStreamPictureInfo(&pictures);
      AudioStreamInfo audio{48000, 2, 16, 7};
      StreamInfoSet sound{1, &audio};
      rec.UpdateLiveStreamAudioInfo(&sound);
    }
  });
  threads.emplace_back([&] {  // outputs
    for (int k = 0; run; ++k) {
      rec.FileRecordEnable("/tmp/stress.mp4");
      rec.LiveEnable("rtmp://127.0.0.1:1/live/stress");
      std::this_thread::yield();
      rec.FileRecordDisable();
      rec.LiveDisable();
    }
  });

  // The main thread restarts the recorder a number of times, waiting each
  // time until encoded frames have been written through an output.
  for (int round = 0; round < 20; ++round) {
    const int before = hub.videoPushed.load();
    while (hub.videoPushed.load() < before + 3) std::this_thread::yield();
    ASSERT_EQ(rec.Stop(), 0);
    ASSERT_EQ(rec.Start(), 0);
  }
  run = false;
  for (auto& t : threads) t.join();
  ASSERT_EQ(rec.Stop(), 0);
  rec.FileRecordDisable();
  rec.LiveDisable();
  EXPECT_EQ(hub.videoCreated.load(), hub.videoDestroyed.load());
  EXPECT_EQ(hub.audioCreated.load(), hub.audioDestroyed.load());
  std::lock_guard<std::mutex> lock(file.mutex);
  EXPECT_EQ(file.targets.size(), size_t(file.destroyed));
  EXPECT_GT(file.videoWrites + live.videoWrites, 0);
}

}  // namespace
