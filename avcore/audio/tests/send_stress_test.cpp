// Mixed and plain local streams started and stopped, fed by capture
// threads, with send and record callbacks and encode formats changed while
// the send mixer ticks on the timer queue; and a plain remote stream taking
// packets while it ticks and changes devices. Run under ThreadSanitizer (label
// tsan) and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/audio_recv_stream.h"
#include "avcore/audio/audio_send_stream.h"
#include "avcore/audio/tests/fake_video.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/sound_blend_send_stream.h"
#include "avcore/audio/tick_source.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

// A capture that delivers 20 ms frames on its own thread between Start and
// Stop, as a capture plug-in does.
class ThreadCapture final : public IZRMediaCapture {
 public:
  explicit ThreadCapture(int samples) : samples_(samples) {}
  // Stop() joins the thread here because destroying a std::thread that is still joinable ends the
  // process.
  ~ThreadCapture() { Stop(); }
  // Must be called with a real sink before Start(): the thread calls sink_ with neither a null
  // check nor a lock.
  int SetMediaCallback(IZRMediaCallback* sink) override {
    sink_ = sink;
    return sink ? 0 : -10001;
  }
  int Start() override {
    // The thread stays joinable even after it has run out of frames, so another Start() does
    // nothing until Stop() has joined it.
    if (thread_.joinable()) return 0;
    // Cleared before the thread exists; left true by an earlier Stop(), it would end the loop
    // before the first frame.
    stop_ = false;
    thread_ = std::thread([this] {
      // 16-bit samples followed by 8 more bytes: at 8000 Hz that is 160 samples, so 320 + 8 = 328
      // bytes.
      std::vector<uint8_t> frame(static_cast<size_t>(samples_) * 2 + 8);
      auto* p = reinterpret_cast<int16_t*>(frame.data());
      // Frames are not paced, only yielded between, so they come far faster than real time; the
      // cap of 400 bounds the work of one Start().
      for (int64_t n = 0; !stop_.load() && n < 400; ++n) {
        // n * samples_ + i is the running sample index, so the sine goes on unbroken from one
        // frame to the next.
        for (int i = 0; i < samples_; ++i) p[i] = static_cast<int16_t>(5000 * std::sin(0.1 * (n * samples_ + i)));
        // The last 8 bytes hold the frame number, which rises by one a frame and starts at 0 again
        // with each Start().
        std::memcpy(frame.data() + samples_ * 2, &n, 8);
        sink_->OnMediaFrame(0, 2, frame.data(), static_cast<int>(frame.size()));
        std::this_thread::yield();
      }
    });
    return 0;
  }
  int Stop() override {
    // The flag goes up before the join, or the join would wait for all 400 frames. Once Stop()
    // returns, the sink gets no more calls. The capture thread must not call it, as it would be
    // joining itself.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  int GetActualParam(int*, int*) override { return 0; }
  int SetTimePointCallback(TimePointCallback) override { return 0; }

 private:
  int samples_;
  IZRMediaCallback* sink_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One fiftieth of a second of samples: 8000 / 50 = 160. The object is freed through
// DestroyThreadCapture.
IZRMediaCapture* MakeThreadCapture(const AudioCaptureCreateParam* p) { return new ThreadCapture(p->sampleRate / 50); }
// Deleting as the concrete type runs ~ThreadCapture, which joins a thread still delivering.
void DestroyThreadCapture(IZRMediaCapture* c) { delete static_cast<ThreadCapture*>(c); }

std::atomic<int64_t> g_packets{0};
void OnSendA(int, const uint8_t*, int) { ++g_packets; }
void OnSendB(int, const uint8_t*, int length) { g_packets += length > 0 ? 1 : 0; }

class NullRecorder final : public AudioRecordCallback {
 public:
  void OnAudioFrame(const char*, int, int, const uint8_t*, int) override { ++frames; }
  // Atomic because the streams of three threads share one recorder.
  std::atomic<int> frames{0};
};

// A render that takes every block.
class NullRender final : public IZRMediaRender {
 public:
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int) override { return 0; }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetTimePointCallback(TimePointCallback, int) override { return 0; }
};
IZRMediaRender* MakeNullRender(const AudioRenderCreateParam*) { return new NullRender(); }
void DestroyNullRender(IZRMediaRender* r) { delete static_cast<NullRender*>(r); }
void NullLive(int, const LiveSourceInfo*, int, int, const uint8_t*, int) {}
void NullTimePoint(const TimePointInfo*) {}

// One thread pushes packets while the test thread keeps changing the stream's settings. Apart from
// the set-up, only the stop's result is checked; the rest is left to the sanitizers.
TEST(SendStressTest, PlainRemoteStreamTakesPacketsWhileItTicksAndSwitchesDevices) {
  EnterCodec();
  ResetStreamSettings();
  AudioRecvStream stream(RenderOps{&MakeNullRender, &DestroyNullRender},
                         AudioRecvStream::Seams{AudioRecvStream::DefaultSeams().timeOfDayMs, &NullLive, nullptr});
  stream.SetStreamID(301);
  ASSERT_EQ(stream.SetAudioRender("first"), 0);
  ASSERT_EQ(stream.StartStream(), 0);
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    std::vector<uint8_t> packet;
    for (int n = 0; n < 300; ++n) {
      // Formats change now and then: decoder and render are made anew.
      int rate = (n / 100) % 2 == 0 ? 8000 : 16000;
      // One byte a sample for 20 ms: 160 bytes for packets 0 to 99 and 200 to 299, 320 bytes for
      // 100 to 199, so the format changes twice.
      std::vector<uint8_t> payload(static_cast<size_t>(rate / 50), 0xD5);
      packet.resize(payload.size() + 15);
      int len = WriteAudioPacket(payload.data(), static_cast<int>(payload.size()), static_cast<uint64_t>(n * 20),
                                 AudioPacketFormat{rate, 16, 1, 0}, packet.data(), static_cast<int>(packet.size()));
      stream.OnMediaFrame(6, 2, packet.data(), len);
      std::this_thread::yield();
    }
    // Set after the last packet, which ends the loop of changes on the test thread.
    done = true;
  });
  FakeVideo video;
  for (int i = 0; !done.load(); ++i) {
    stream.SetAVSyn(i % 2 == 0 ? &video : nullptr);
    stream.SetAudioRender(i % 2 == 0 ? "second" : "first");
    stream.SetBufferCount(25, 15, 9);
    // Live forwarding, the report and the time points change meanwhile.
    if (i % 2 == 0)
      stream.RegisterLiveStreamID(650);
    else
      stream.UnRegisterLiveStreamID(650);
    StreamQosInfo qos;
    stream.GetQos(&qos, 0);
    stream.SetTimeCallBack(&NullTimePoint);
    std::this_thread::yield();
  }
  // Joined before the stop, so no packet arrives during or after it.
  pusher.join();
  EXPECT_EQ(stream.StopStream(), 0);
}

TEST(SendStressTest, StreamsAndCallbacksChangeWhileTheMixerTicks) {
  EnterCodec();
  ResetStreamSettings();
  SoundBlendSend mixer;  // ticks on the process's timer queue
  const CaptureOps ops{&MakeThreadCapture, &DestroyThreadCapture};
  NullRecorder recorder;
  // Threads count their failures here, since a fatal assertion would only leave the thread's own
  // function; the total is checked after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // A new stream each round, so streams join and leave the shared mixer while those of the
        // other threads are running.
        SoundBlendSendStream stream(&mixer, ops);
        stream.SetStreamID(401 + t);
        StreamSource source{0, "mic", 3, 0};
        AudioEncodeParam enc{8000, 1, 16, 16000, round % 2 == 0 ? 2 : 0};
        if (stream.SetSource(&source) != 0 || stream.SetAudioEncodeParam(&enc) != 0) ++failures;
        stream.RegisterFrameSendFunc(t % 2 == 0 ? &OnSendA : &OnSendB);
        if (stream.StartStream() != 0) ++failures;
        stream.AddAudioRecordCallback("stress", &recorder);
        for (int i = 0; i < 20; ++i) {
          // Sending is off for i = 0, 5, 10 and 15 and on for the other 16 steps.
          stream.SetIsSend(i % 5 != 0);
          std::this_thread::yield();
        }
        // Both callbacks are removed before the stop, so that removal meets a capture that may
        // still be delivering.
        stream.UnRegisterFrameSendFunc(t % 2 == 0 ? &OnSendA : &OnSendB);
        stream.RemoveAudioRecordCallback("stress");
        if (stream.StopStream() != 0) ++failures;
      }
    });
  }
  // A plain stream beside them, its encoder replaced while it runs.
  threads.emplace_back([&] {
    AudioSendStream plain(ops);
    plain.SetStreamID(201);
    StreamSource source{0, "mic", 3, 0};
    AudioCaptureParam cap{8000, 1, 16};
    AudioEncodeParam enc{8000, 1, 16, 16000, 2};
    if (plain.SetSource(&source) != 0 || plain.SetAudioCaptureParam(&cap) != 0 ||
        plain.SetAudioEncodeParam(&enc) != 0)
      ++failures;
    plain.RegisterFrameSendFunc(&OnSendA);
    // Unlike the mixed streams, this one object is started and stopped four times.
    for (int round = 0; round < 4; ++round) {
      if (plain.StartStream() != 0) ++failures;
      for (int c = 0; c < 3; ++c) {
        // The last field goes 0, 2, 0 within a round, so the codec changes under a running stream.
        AudioEncodeParam other{8000, 1, 16, 64000, c % 2 == 0 ? 0 : 2};
        if (plain.SetAudioEncodeParam(&other) != 0) ++failures;
      }
      if (plain.StopStream() != 0) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every stream has been stopped and destroyed by now, so the mixer must hold no source and must
  // have ended its ticking.
  EXPECT_EQ(mixer.source_count(), 0);
  EXPECT_FALSE(mixer.running());
}

// A timer queue that cannot make a timer: the mixer's start fails.
class RefusingTicks final : public TickSource {
 public:
  uint64_t Start(uint32_t, std::function<void()>) override { return 0; }
  bool Stop(uint64_t) override { return false; }
};

TEST(SendStressTest, StreamsDestroyedAfterAFailedStartWhileTheirCaptureDelivers) {
  EnterCodec();
  ResetStreamSettings();
  Settings().denoiseOn = 1;  // the suppressor the capture thread uses
  const CaptureOps ops{&MakeThreadCapture, &DestroyThreadCapture};
  // Declared before the mixer, so it outlives the mixer that points to it.
  RefusingTicks refusing;
  SoundBlendSend mixer;
  mixer.SetTickSource(&refusing);
  for (int round = 0; round < 5; ++round) {
    {
      // Nothing calls StopStream() after the failed start: the end of the block destroys the
      // stream, and its destructor has to end the capture before the state the capture thread uses
      // goes away.
      SoundBlendSendStream mixed(&mixer, ops);
      mixed.SetStreamID(401);
      StreamSource source{0, "mic", 3, 0};
      AudioEncodeParam enc{8000, 1, 16, 16000, 2};
      ASSERT_EQ(mixed.SetSource(&source), 0);
      ASSERT_EQ(mixed.SetAudioEncodeParam(&enc), 0);
      // The capture starts, the mixer does not: the capture is kept running.
      EXPECT_NE(mixed.StartStream(), 0);
      std::this_thread::yield();
    }
    {
      AudioSendStream plain(ops);
      plain.SetStreamID(201);
      StreamSource source{0, "mic", 3, 0};
      AudioCaptureParam cap{8000, 1, 16};
      AudioEncodeParam unusable{8000, 1, 16, 16000, 99};  // no such codec
      ASSERT_EQ(plain.SetSource(&source), 0);
      ASSERT_EQ(plain.SetAudioCaptureParam(&cap), 0);
      // The result is left unchecked on purpose: the test only requires that the start below
      // fails.
      plain.SetAudioEncodeParam(&unusable);
      EXPECT_NE(plain.StartStream(), 0);
      std::this_thread::yield();
    }
  }
  // A failed start must not leave its stream listed in the mixer, which would then point to a
  // destroyed object.
  EXPECT_EQ(mixer.source_count(), 0);
  Settings().denoiseOn = 0;
}

}  // namespace
}  // namespace avcore::audio
