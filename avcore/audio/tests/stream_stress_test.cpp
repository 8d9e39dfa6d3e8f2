// Streams created, started, fed, paired, stopped and deleted on several
// threads while a mixer ticks on the timer queue. Run under
// ThreadSanitizer (label tsan) and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cmath>
#include <thread>
#include <vector>

#include "avcore/audio/sound_blend_recv.h"
#include "avcore/audio/sound_blend_recv_stream.h"
#include "avcore/audio/tests/fake_sound_device.h"
#include "avcore/audio/tests/fake_video.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/framework.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/record_time.h"
#include "codec/hub/codec_hub.h"
#include "corekit/tests/wait_until.h"

namespace avcore::audio {
namespace {

TEST(StreamStressTest, LifecycleWhileTheMixerTicks) {
  EnterCodec();
  SoundBlendRecv* mixer = SoundBlendRecv::GetInstance();
  ASSERT_NE(mixer, nullptr);
  // One stream stays for the whole run so the mixer keeps ticking.
  SoundBlendRecvStream anchor;
  anchor.SetStreamID(501);
  ASSERT_EQ(anchor.StartStream(), 0);

  std::vector<int16_t> tone(160);
  for (int i = 0; i < 160; ++i) tone[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin(i * 0.3));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FakeVideo video;
      for (int round = 0; round < 15; ++round) {
        auto stream = std::make_unique<SoundBlendRecvStream>();
        stream->SetStreamID(502 + t);
        if (stream->StartStream() != 0) ++failures;
        stream->SetAVSyn(&video);
        for (int f = 0; f < 8; ++f)
          stream->OnDecodedFrame(reinterpret_cast<const uint8_t*>(tone.data()), 320, 20 * f);
        std::this_thread::yield();
        if (round % 3 == 0) stream->SetBufferCount(5, 3, 2);
        if (round % 2 == 0 && stream->StopStream() != 0) ++failures;
        stream->SetAVSyn(nullptr);
        stream.reset();  // a running stream stops itself
      }
    });
  }
  // Meanwhile the anchor keeps receiving audio.
  for (int f = 0; f < 200; ++f) anchor.OnDecodedFrame(reinterpret_cast<const uint8_t*>(tone.data()), 320, 20 * f);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mixer->source_count(), 1);
  EXPECT_EQ(anchor.StopStream(), 0);
  EXPECT_EQ(mixer->source_count(), 0);
  EXPECT_FALSE(mixer->started());
}

// The sound device of the clock test, on the monotonic clock; `lost` turns
// it into a device that went away (it tells nothing and takes nothing).
class StressDevice final : public FakeSoundDevice {
 public:
  StressDevice() : FakeSoundDevice(&GetPerfCounterMs) {}
  int GetUnplayedMs(int64_t* ms) override { return lost.load() ? -1 : FakeSoundDevice::GetUnplayedMs(ms); }
  int InputMediaFrame(const uint8_t* data, int length, int width, int height) override {
    return lost.load() ? -9973 : FakeSoundDevice::InputMediaFrame(data, length, width, height);
  }
  static std::atomic<bool> lost;
};
std::atomic<bool> StressDevice::lost{false};
IZRMediaRender* MakeStressDevice(const AudioRenderCreateParam*) { return new StressDevice(); }
void DestroyStressDevice(IZRMediaRender* render) { delete static_cast<StressDevice*>(render); }

// The player's record clock on: the mixer masters it through a sound
// device from the timer queue while streams come and go, their stamps jump
// (seeks) and run beyond the record time range, the device goes and comes
// back, the player pauses and plays again, and readers read the clock as
// the pictures and the draw commands do.
TEST(StreamStressTest, ThePlayersClockWhileStreamsComeGoAndPause) {
  EnterCodec();
  RecordClock& clock = PlayerRecordClock();
  clock.Reset();
  StressDevice::lost = false;
  SoundBlendRecv mixer(160, SoundBlendRecv::Seams{RenderOps{&MakeStressDevice, &DestroyStressDevice},
                                                  [] { return &PlayerRecordClock(); }, SoundBlendRecv::kInHandMs});
  mixer.SetTickSource(&TimerQueueTickSource());
  ASSERT_EQ(mixer.SetAudioRender("speakers"), 0);
  SoundBlendRecvStream anchor(&mixer);
  anchor.SetStreamID(511);
  ASSERT_EQ(anchor.StartStream(), 0);

  std::vector<int16_t> tone(160);
  for (int i = 0; i < 160; ++i) tone[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin(i * 0.3));
  // Sound for longer than the run; the mixer takes it by record time.
  for (int f = 0; f < 300; ++f) anchor.OnDecodedFrame(reinterpret_cast<const uint8_t*>(tone.data()), 320, 20 * f);
  ASSERT_TRUE(wait_until([&] { return clock.Master() == SoundBlendRecv::kRenderStreamID && clock.Now() != RecordClock::kUnset; }))
      << "the mixer never drove the clock";
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, outOfRange{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      FakeVideo video;
      for (int round = 0; round < 12; ++round) {
        auto stream = std::make_unique<SoundBlendRecvStream>(&mixer);
        stream->SetStreamID(512 + t);
        if (stream->StartStream() != 0) ++failures;
        stream->SetAVSyn(&video);
        // A seek, or a stamp no clock can hold (its eight frames stay in range
        // of int64_t themselves).
        const int64_t from = round % 4 == 3 ? INT64_MAX - 1000 : 60000 * round;
        for (int f = 0; f < 8; ++f)
          stream->OnDecodedFrame(reinterpret_cast<const uint8_t*>(tone.data()), 320, from + 20 * f);
        std::this_thread::yield();
        stream->SetAVSyn(nullptr);
        stream.reset();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      clock.Hold(i % 2 == 0);
      std::this_thread::yield();
    }
    clock.Hold(false);
  });
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      StressDevice::lost = i % 2 == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    StressDevice::lost = false;
  });
  threads.emplace_back([&] {
    while (!done) {
      const RecordClock::Reading reading = clock.Read();
      if (reading.now != RecordClock::kUnset && !RecordTimeInRange(reading.now)) ++outOfRange;
      std::this_thread::yield();
    }
  });
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  done = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(outOfRange.load(), 0) << "the clock took a stamp beyond the record time range";
  EXPECT_EQ(anchor.StopStream(), 0);
  EXPECT_FALSE(mixer.started());
  EXPECT_EQ(clock.Master(), RecordClock::kNoMaster) << "a stopped mixer hands the clock over";
  clock.Reset();
}

}  // namespace
}  // namespace avcore::audio
