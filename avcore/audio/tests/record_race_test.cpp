// A recording request and the stop of one of its streams, on two threads:
// placed at every point between the request's steps by the manager's step
// hook, and racing freely. Every request accepted must end with its event;
// one refused must leave no job and no file. Run under ThreadSanitizer
// (label tsan) as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avcore/audio/audio_record_manager.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/sound_blend_send_stream.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/audio/tests/sfr_file.h"
#include "avcore/audio/tests/test_capture.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/stream_manager.h"
#include "avcore/testing/temp_dir.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::map<std::string, int> g_events;  // key -> events raised; guarded by g_mutex
void OnEvent(int event, void* data) {
  EXPECT_EQ(event, kAudioRecordFinishedEvent);
  auto* e = static_cast<AudioRecordEvent*>(data);
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_events[e->key];
  g_changed.notify_all();
}
int EventsOf(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_events.find(key);
  return it == g_events.end() ? 0 : it->second;
}
// Waits for the event of `key` (bounded: a job that never ends fails).
bool AwaitEvent(const std::string& key) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::seconds(30), [&] { return g_events.count(key) != 0; });
}

// Mixed local streams 401.. over one send mixer (never ticked: only end
// marks reach the manager), each started with an in-process capture.
struct Streams {
  explicit Streams(int n) {
    mixer.SetTickSource(&ticks);
    for (int i = 0; i < n; ++i) {
      auto s = std::make_unique<SoundBlendSendStream>(&mixer, TestCaptureOps());
      SoundBlendSendStream* raw = s.get();
      EXPECT_EQ(registry.AddStream(SOUND_BLEND_SEND, std::move(s)), 401 + i);
      StreamSource source{0, "mic", 3, 0};
      EXPECT_EQ(raw->SetSource(&source), 0);
      AudioEncodeParam enc{8000, 1, 16, 16000, 2};
      EXPECT_EQ(raw->SetAudioEncodeParam(&enc), 0);
      EXPECT_EQ(raw->StartStream(), 0);
      streams.push_back(raw);
    }
  }
  ~Streams() { registry.Release(); }
  void StopAll() {
    for (SoundBlendSendStream* s : streams) EXPECT_EQ(s->StopStream(), 0);
  }

  ManualTicks ticks;
  SoundBlendSend mixer;
  StreamManager registry;
  std::vector<SoundBlendSendStream*> streams;
};

class RecordRaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    Settings().denoiseOn = 0;
    Settings().eventCallback = &OnEvent;
    Switches().enableAEC = 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
  }
  void TearDown() override {
    Settings().eventCallback = nullptr;
    Switches().enableAEC = 1;
  }

  std::vector<AudioRecordParam> Items(const std::string& dir, int n) {
    std::vector<AudioRecordParam> items;
    for (int i = 0; i < n; ++i) items.push_back(RecordItem(401 + i, dir, "s" + std::to_string(i) + ".pcm", 5));
    return items;
  }
};

// A stop of each stream of a one-, two- and four-item request, on its own
// thread, at every point between the request's steps: once the job is
// listed and after each tap. A stream stopped before its tap refuses the
// request; one stopped after it ends its files, and the job ends with its
// event once the other streams stop too.
TEST_F(RecordRaceTest, AStopAtEveryStepOfARequestEndsEveryAcceptedJob) {
  int accepted = 0, stuck = 0, cases = 0;
  for (int n : {1, 2, 4}) {
    for (int point = 0; point <= n; ++point) {
      for (int victim = 0; victim < n; ++victim) {
        const std::string key = "n" + std::to_string(n) + "p" + std::to_string(point) + "v" + std::to_string(victim);
        SCOPED_TRACE(key);
        ++cases;
        avtest::TempDir dir;
        Streams streams(n);
        AudioRecordManager manager(&streams.registry);
        manager.SetStepHookForTesting([&](int taps) {
          if (taps != point) return;
          std::thread stop([&] { EXPECT_EQ(streams.streams[victim]->StopStream(), 0); });
          stop.join();
        });
        const std::vector<AudioRecordParam> items = Items(dir.path(), n);
        const int ret = manager.RecordAudio(items.data(), n, key.c_str());
        const bool tappedBeforeTheStop = victim < point;
        EXPECT_EQ(ret, tappedBeforeTheStop ? 0 : -1);
        streams.StopAll();
        if (ret == 0) {
          ++accepted;
          if (!AwaitEvent(key)) ++stuck;
          EXPECT_EQ(manager.job_count(), 0);
        } else {
          EXPECT_EQ(manager.job_count(), 0);
          EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a refused request leaves no file";
        }
        EXPECT_EQ(EventsOf(key), ret == 0 ? 1 : 0);
      }
    }
  }
  std::printf("stop at every step: %d cases, %d accepted, %d stuck\n", cases, accepted, stuck);
  EXPECT_EQ(cases, 28);
  EXPECT_EQ(stuck, 0) << "accepted jobs that never ended";
}

// The same race left to the scheduler: the stops of a four-item request's
// streams, in turn, on another thread, from a moment that moves through the
// request round by round (the hook only says that the request has begun).
TEST_F(RecordRaceTest, AStopRacingARequestEndsEveryAcceptedJob) {
  int accepted = 0, stuck = 0;
  const int rounds = 60;
  for (int round = 0; round < rounds; ++round) {
    const std::string key = "free" + std::to_string(round);
    SCOPED_TRACE(key);
    avtest::TempDir dir;
    Streams streams(4);
    AudioRecordManager manager(&streams.registry);
    std::atomic<bool> begun{false};
    manager.SetStepHookForTesting([&](int taps) {
      if (taps == 0) begun = true;
    });
    std::thread stopper([&] {
      while (!begun.load()) std::this_thread::yield();
      for (int spin = 0; spin < round; ++spin) std::this_thread::yield();
      for (int i = 0; i < 4; ++i) EXPECT_EQ(streams.streams[(round + i) % 4]->StopStream(), 0);
    });
    const std::vector<AudioRecordParam> items = Items(dir.path(), 4);
    const int ret = manager.RecordAudio(items.data(), 4, key.c_str());
    stopper.join();
    streams.StopAll();
    if (ret == 0) {
      ++accepted;
      if (!AwaitEvent(key)) ++stuck;
    } else {
      EXPECT_EQ(ret, -1);
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a refused request leaves no file";
    }
    EXPECT_EQ(manager.job_count(), 0);
    EXPECT_EQ(EventsOf(key), ret == 0 ? 1 : 0);
  }
  std::printf("free race: %d rounds, %d accepted, %d stuck\n", rounds, accepted, stuck);
  EXPECT_EQ(stuck, 0) << "accepted jobs that never ended";
}

}  // namespace
}  // namespace avcore::audio
