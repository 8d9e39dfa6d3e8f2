// Concurrency stress of the registry, the plug-in loaders and the QoS
// counters; run under ThreadSanitizer (label tsan). They prove the absence
// of deadlocks and data races, and count what must not be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "avcore/core/plugin_loader.h"
#include "avcore/core/qos_data.h"
#include "avcore/core/render_factory.h"
#include "avcore/core/capture_factory.h"
#include "avcore/core/stream_manager.h"
#include "avcore/core/tests/fake_stream.h"
#include "avcore/core/tests/log_capture.h"

using namespace avcore;

namespace {

using avtest::FakeStream;

// Eight threads add, look up, pair, unpair and remove streams of the three
// receive kinds and one send kind at random, with two synchronisation texts.
TEST(RegistryStress, EightThreadsOfLookupAddRemoveAndPair) {
  StreamManager sm;
  std::atomic<int> made{0};
  std::atomic<int> deleted{0};
  constexpr int kThreads = 8;
  constexpr int kSteps = 3000;
  const int codes[] = {VIDEO_RECV, AUDIO_RECV, SOUND_BLEND_RECV, VIDEO_SEND};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      start.arrive_and_wait();
      for (int step = 0; step < kSteps; ++step) {
        int code = codes[random() % 4];
        int id = FirstIdOfCode(code) + static_cast<int>(random() % 8);
        switch (random() % 5) {
          case 0: {
            ++made;
            sm.AddStream(code, std::make_unique<FakeStream>(random() % 2 ? "a" : "b", &deleted));
            break;
          }
          case 1: {
            std::unique_ptr<IIStream> removed = sm.RemoveStream(id);
            if (removed) removed->StopStream();
            break;
          }
          case 2: {  // a start: pair while holding the stream
            int locked = 0;
            if (IIStream* stream = sm.LockStream(id, &locked)) {
              stream->StartStream();
              sm.SetAVSyn(id, stream);
            }
            sm.UnlockStream(id);
            break;
          }
          case 3: {  // a stop: unpair while holding the stream
            int locked = 0;
            if (IIStream* stream = sm.LockStream(id, &locked)) {
              stream->StopStream();
              sm.CancelAVSyn(stream, locked);
            }
            sm.UnlockStream(id);
            break;
          }
          default: {  // a frame: lookup only
            int locked = 0;
            if (IIStream* stream = sm.LockStream(id, &locked)) {
              EXPECT_EQ(stream->GetStreamID(), id);
              EXPECT_NE(stream->GetSynID(), nullptr);
            }
            sm.UnlockStream(id);
            std::vector<IIStream*> copy = sm.LockStreamList(code);
            for (IIStream* s : copy) {
              EXPECT_GE(s->GetStreamID(), FirstIdOfCode(code));
            }
            sm.UnlockStreamList(code);
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  sm.Release();
  EXPECT_EQ(deleted.load(), made.load());
}

// Eight threads make their first render at once: the plug-in is loaded once.
TEST(LoaderStress, ConcurrentFirstCreationsLoadOnce) {
  avtest::LogCapture log;
  ZRMediaRenderFactory::ResetTables();
  ZRMediaCaptureFactory::ResetTables();
  avcore::SetConfiguredPluginDirectory(AVCORE_TEST_PLUGIN_BASE);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      VideoRenderCreateParam param{};
      param.width = 320;
      param.height = 240;
      VideoCaptureCreateParam capture{};
      capture.width = 640;
      capture.height = 360;
      capture.fps = 25;
      std::snprintf(capture.deviceName, sizeof(capture.deviceName), "DesktopCaptureEx");
      start.arrive_and_wait();
      IZRMediaRender* render = ZRMediaRenderFactory::CreateVideoRender(&param);
      IZRMediaCapture* grab = ZRMediaCaptureFactory::CreateVideoCapture(&capture);
      if (render && render->Start() == 101) ++started;
      if (grab && grab->Start() == 303) ++started;
      ZRMediaRenderFactory::DestroyVideoRender(render);
      ZRMediaCaptureFactory::DestroyVideoCapture(grab, "DesktopCaptureEx");
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(started.load(), 2 * kThreads);
  EXPECT_EQ(log.count("[ZRMediaRenderFactory] : Dllpath:"), 1u);
  EXPECT_EQ(log.count("[ZRMediaCaptureFactory] : Dllpath:"), 1u);
  avcore::SetConfiguredPluginDirectory("");
}

// Every computation sees an interval of exactly one second, so the rates add
// up to the counts: nothing is lost between updates and computations.
std::atomic<int64_t> g_clock{0};
int64_t SteppingClock() { return g_clock.fetch_add(999) + 999; }

TEST(QosStress, UpdatesFromManyThreadsAreNotLost) {
  ZRRozidovQosData qos(&SteppingClock);
  QosData* data = nullptr;
  ASSERT_EQ(qos.QosInit(&data), 0);
  constexpr int kThreads = 4, kUpdates = 20000;
  std::atomic<bool> done{false};
  int64_t frames = 0;
  int64_t bits = 0;
  std::thread reporter([&] {
    while (!done.load()) {
      qos.ComputeFps(data);
      frames += data->rendFps;
      bits += data->videoDecBitrate;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        qos.UpdateRendFrames(data);
        qos.UpdateVideoDecodeFrameLen(data, 1);
      }
    });
  for (auto& thread : threads) thread.join();
  done = true;
  reporter.join();
  qos.ComputeFps(data);
  frames += data->rendFps;
  bits += data->videoDecBitrate;
  EXPECT_EQ(frames, int64_t{kThreads} * kUpdates);
  EXPECT_EQ(bits, int64_t{kThreads} * kUpdates * 8);
  qos.QosRelease(data);
}

}  // namespace
