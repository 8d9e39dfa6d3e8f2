// The mixed local audio stream over its own send mixer (ticked by hand),
// with an in-process capture the test delivers frames through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/sound_blend_send_stream.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/audio/tests/test_capture.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

std::mutex g_mutex;
std::vector<int> g_packets;  // stream identifiers of the packets sent
void OnSend(int id, const uint8_t*, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_packets.push_back(id);
}
size_t Packets() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_packets.size();
}

std::vector<double> g_levels;
void OnLevel(int, int channels, double level, double level2) {
  g_levels.push_back(level);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(level2, -90.0);
}

class Recorder final : public AudioRecordCallback {
 public:
  void OnAudioFrame(const char*, int streamID, int type, const uint8_t* data, int length) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({streamID, type, data == nullptr, length});
  }
  struct Call {
    int streamID, type;
    bool endMark;
    int length;
  };
  std::mutex mutex;
  std::vector<Call> calls;
};

std::vector<uint8_t> Frame(int16_t value, int64_t ts, int samples = 160) {
  std::vector<uint8_t> f(static_cast<size_t>(samples) * 2 + 8);
  for (int i = 0; i < samples; ++i) std::memcpy(f.data() + i * 2, &value, 2);
  std::memcpy(f.data() + samples * 2, &ts, 8);
  return f;
}

class SendStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    Settings().denoiseOn = 0;
    Switches().enableAEC = 0;
    g_levels.clear();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_packets.clear();
    }
    mixer_.SetTickSource(&ticks_);
  }
  void TearDown() override {
    Switches().enableAEC = 1;
    Switches().enableCNG = 0;
  }
  std::unique_ptr<SoundBlendSendStream> Make(int id, CaptureOps ops = TestCaptureOps()) {
    auto s = std::make_unique<SoundBlendSendStream>(&mixer_, ops);
    s->SetStreamID(id);
    StreamSource source{0, "mic", 3, 0};
    EXPECT_EQ(s->SetSource(&source), 0);
    AudioEncodeParam enc{8000, 1, 16, 16000, 2};
    EXPECT_EQ(s->SetAudioEncodeParam(&enc), 0);
    return s;
  }

  ManualTicks ticks_;
  SoundBlendSend mixer_;
};

TEST_F(SendStreamTest, ConfigurationIsForcedToTheMixFormat) {
  auto s = Make(401);
  AudioCaptureParam cap{44100, 1, 16};
  EXPECT_EQ(s->SetAudioCaptureParam(&cap), 0);
  EXPECT_EQ(cap.samplerate, 8000);
  AudioCaptureParam stereo{8000, 2, 16};
  EXPECT_EQ(s->SetAudioCaptureParam(&stereo), -10001);
  EXPECT_EQ(s->SetAudioCaptureParam(nullptr), -10001);

  struct Case {
    int codecID, channels;
    bool cng;
    int result, stored;
  };
  const Case cases[] = {{3, 1, false, 0, 2}, {3, 1, true, 0, 5}, {0, 1, false, 0, 2}, {6, 1, false, -10001, -1},
                        {2, 2, false, -10001, -1}};
  for (const Case& c : cases) {
    Switches().enableCNG = c.cng ? 1 : 0;
    AudioEncodeParam enc{16000, c.channels, 16, 16000, c.codecID};
    EXPECT_EQ(s->SetAudioEncodeParam(&enc), c.result) << c.codecID;
    if (c.result == 0) {
      EXPECT_EQ(enc.codecID, c.stored);
      EXPECT_EQ(enc.samplerate, 8000);
      EXPECT_EQ(mixer_.encode_param().codecID, c.stored);
    }
  }
  Switches().enableCNG = 0;
  StreamSource bad{4, "mic", 3, 0};
  EXPECT_EQ(s->SetSource(&bad), -10001);
  std::string longName(256, 'm');
  StreamSource tooLong{0, longName.c_str(), 256, 0};
  EXPECT_EQ(s->SetSource(&tooLong), -10001);
  StreamSource empty{0, "", 0, 0};
  EXPECT_EQ(s->SetSource(&empty), -10001);
  EXPECT_EQ(s->SetDeviceLostCallback(nullptr), -9977);
  EXPECT_EQ(s->RegisterAudioDBCallback(nullptr), 1);
}

TEST_F(SendStreamTest, CapturedFramesReachTheMixerLevelsAndRecorders) {
  auto s = Make(401);
  Recorder recorder;
  ASSERT_EQ(s->RegisterFrameSendFunc(&OnSend), 0);
  ASSERT_EQ(s->RegisterAudioDBCallback(&OnLevel), 0);
  ASSERT_EQ(s->StartStream(), 0);
  ASSERT_NE(g_capture, nullptr);
  EXPECT_STREQ(g_capture->param.deviceName, "mic");
  EXPECT_EQ(g_capture->param.streamID, 401);
  EXPECT_EQ(g_capture->param.sampleRate, 8000);
  ASSERT_EQ(s->AddAudioRecordCallback("k", &recorder), 0);

  g_capture->Deliver(Frame(0, 100));
  g_capture->Deliver(Frame(3277, 120));
  ASSERT_EQ(g_levels.size(), 2u);
  EXPECT_EQ(g_levels[0], -90.0);
  EXPECT_NEAR(g_levels[1], -20.0, 0.01);
  ASSERT_TRUE(ticks_.Fire());
  ASSERT_TRUE(ticks_.Fire());
  // Not audio, or too short: ignored before anything looks at it.
  g_capture->Deliver(Frame(1, 1), 0, 0);
  g_capture->Deliver(std::vector<uint8_t>(9, 0));
  EXPECT_EQ(g_levels.size(), 2u);

  // With sending off nothing goes anywhere.
  ASSERT_EQ(s->SetIsSend(0), 0);
  g_capture->Deliver(Frame(100, 140));
  EXPECT_EQ(g_levels.size(), 2u);
  ASSERT_EQ(s->SetIsSend(1), 0);

  ASSERT_EQ(s->StopStream(), 0);
  EXPECT_EQ(g_capture, nullptr);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  int raw = 0, mixed = 0, ends = 0;
  for (const auto& c : recorder.calls) {
    if (c.endMark) {
      ++ends;
    } else if (c.type == 0) {
      ++raw;
      EXPECT_EQ(c.length, 320);
    } else if (c.type == 1) {
      ++mixed;
    }
  }
  EXPECT_EQ(raw, 2);
  EXPECT_EQ(mixed, 2);
  EXPECT_EQ(ends, 2);  // kinds 0 and 1
}

TEST_F(SendStreamTest, TwoStreamsShareOneSendCallback) {
  auto a = Make(401);
  auto b = Make(402);
  ASSERT_EQ(a->RegisterFrameSendFunc(&OnSend), 0);
  ASSERT_EQ(b->RegisterFrameSendFunc(&OnSend), 0);
  ASSERT_EQ(a->StartStream(), 0);
  TestCapture* captureA = g_capture;
  ASSERT_EQ(b->StartStream(), 0);
  TestCapture* captureB = g_capture;
  captureA->Deliver(Frame(500, 1));
  captureB->Deliver(Frame(500, 1));
  ASSERT_TRUE(ticks_.Fire());
  // Unregistering from the second stream stops the packets of both.
  ASSERT_EQ(b->UnRegisterFrameSendFunc(&OnSend), 0);
  EXPECT_EQ(a->UnRegisterFrameSendFunc(&OnSend), -10001);
  EXPECT_EQ(b->StopStream(), 0);
  EXPECT_EQ(a->StopStream(), 0);
  // The encoder was released at the last stop: every packet is in.
  EXPECT_LE(Packets(), 1u);
  for (int id : g_packets) EXPECT_EQ(id, 401);
}

// Captures that fail to start while g_refuse_start is set, as a plug-in
// does whose device is missing.
bool g_refuse_start = false;
IZRMediaCapture* MakeRefusingCapture(const AudioCaptureCreateParam* p) {
  auto* c = static_cast<TestCapture*>(MakeCapture(p));
  if (g_refuse_start) c->start_result = -1;
  return c;
}

void OtherTimePoint(const TimePointInfo*) {}
void OwnTimePoint(const TimePointInfo*) {}

// What a failed start leaves: nothing that outlives a stop, nothing the
// next start takes over unasked, and no change to the mixer. Each row fails
// a start in its own way, then does one thing before the retry.
TEST_F(SendStreamTest, AFailedStartLeavesNoCaptureAfterAStopAndTheRetryTakesTheSourceAsSetNow) {
  enum class Fail { kCaptureStart, kMixer };
  enum class Then { kRetry, kNewSource, kStop };
  struct Row {
    const char* name;
    Fail fail;
    Then then;
    int made;             // captures made by the end of the retry
    const char* device;   // the device of the capture that runs after the retry
  };
  const Row rows[] = {
      {"capture refused, retry", Fail::kCaptureStart, Then::kRetry, 2, "mic"},
      {"capture refused, new source, retry", Fail::kCaptureStart, Then::kNewSource, 2, "mic2"},
      {"capture refused, stop", Fail::kCaptureStart, Then::kStop, 1, nullptr},
      {"mixer refused, retry", Fail::kMixer, Then::kRetry, 1, "mic"},
      {"mixer refused, new source, retry", Fail::kMixer, Then::kNewSource, 2, "mic2"},
      {"mixer refused, stop", Fail::kMixer, Then::kStop, 1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Where the mixer's time points went before (another stream's).
    ASSERT_EQ(mixer_.SetTimePointCallback(&OtherTimePoint), 0);
    auto stream = Make(401, CaptureOps{&MakeRefusingCapture, &DestroyCapture});
    SoundBlendSendStream& s = *stream;
    ASSERT_EQ(s.SetTimeCallBack(&OwnTimePoint), 0);
    g_made = 0;
    g_refuse_start = row.fail == Fail::kCaptureStart;
    ticks_.refuse = row.fail == Fail::kMixer;
    EXPECT_EQ(s.StartStream(), -9990);
    ASSERT_NE(g_capture, nullptr);
    EXPECT_EQ(g_capture->started, row.fail == Fail::kMixer);
    EXPECT_EQ(mixer_.time_point(), &OtherTimePoint) << "a failed start changes no callback of the mixer";
    g_refuse_start = false;
    ticks_.refuse = false;

    if (row.then == Then::kStop) {
      EXPECT_EQ(s.StopStream(), 0);
      EXPECT_EQ(g_capture, nullptr) << "the stop lets the capture go";
      EXPECT_EQ(g_made, row.made);
      continue;
    }
    if (row.then == Then::kNewSource) {
      StreamSource mic2{0, "mic2", 4, 0};
      ASSERT_EQ(s.SetSource(&mic2), 0);
    }
    ASSERT_EQ(s.StartStream(), 0);
    ASSERT_NE(g_capture, nullptr);
    EXPECT_STREQ(g_capture->param.deviceName, row.device);
    EXPECT_TRUE(g_capture->started);
    EXPECT_EQ(g_made, row.made);
    EXPECT_EQ(mixer_.time_point(), &OwnTimePoint);
    EXPECT_EQ(s.StopStream(), 0);
    EXPECT_EQ(g_capture, nullptr);
  }
}

// Taps are taken only while the stream runs: a stream that never runs
// would never give them their end marks.
TEST_F(SendStreamTest, ARecordingTapIsRefusedUnlessTheStreamRuns) {
  auto s = Make(401);
  Recorder taps;
  EXPECT_EQ(s->AddAudioRecordCallback("never", &taps), -1);
  ASSERT_EQ(s->StartStream(), 0);
  ASSERT_EQ(s->AddAudioRecordCallback("running", &taps), 0);
  ASSERT_EQ(s->StopStream(), 0);
  EXPECT_EQ(s->AddAudioRecordCallback("stopped", &taps), -1);
  std::lock_guard<std::mutex> lock(taps.mutex);
  ASSERT_EQ(taps.calls.size(), 2u) << "the end marks of the one tap taken";
  for (const auto& c : taps.calls) EXPECT_TRUE(c.endMark);
}

// The mix after echo cancellation (record kind 1): its loudest sample.
class MixPeak final : public AudioRecordCallback {
 public:
  void OnAudioFrame(const char*, int, int type, const uint8_t* data, int length) override {
    if (type != 1 || data == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i + 1 < length; i += 2) {
      int16_t v;
      std::memcpy(&v, data + i, 2);
      peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    ++frames;
  }
  std::mutex mutex;
  int peak = 0;
  int frames = 0;
};

// A start refused after the capture ran (here by the mixer) keeps the
// microphone for the next try; until a retry succeeds nothing of it may be
// mixed, tapped or metered, and the mixer's packets keep the name they had.
TEST_F(SendStreamTest, ARefusedStartLeavesNothingOfTheStreamAndARetryStarts) {
  auto refused = Make(401);
  ASSERT_EQ(refused->RegisterFrameSendFunc(&OnSend), 0);
  ASSERT_EQ(refused->RegisterAudioDBCallback(&OnLevel), 0);
  Recorder taps;
  ticks_.refuse = true;
  EXPECT_EQ(refused->StartStream(), -9990);
  EXPECT_EQ(mixer_.source_count(), 0);
  EXPECT_FALSE(mixer_.running());
  EXPECT_EQ(mixer_.stream_id(), 0) << "the packet stream is not named after a stream that never ran";
  TestCapture* kept = g_capture;  // the refused stream keeps its microphone
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->started);
  EXPECT_EQ(refused->AddAudioRecordCallback("taps", &taps), -1) << "no tap on a stream that does not run";

  // Another stream starts; the refused stream's microphone goes on, loud,
  // while the running one is silent.
  ticks_.refuse = false;
  auto running = Make(402);
  ASSERT_EQ(running->StartStream(), 0);
  EXPECT_EQ(mixer_.stream_id(), 402);
  TestCapture* live = g_capture;
  MixPeak mix;
  ASSERT_EQ(mixer_.AddAudioRecordCallback("peak", &mix), 0);
  auto step = [&](int n) {
    kept->Deliver(Frame(20000, 1000 + 20 * n));
    live->Deliver(Frame(0, 1000 + 20 * n));
    ticks_.Fire();
  };
  for (int n = 0; n < 8; ++n) step(n);
  {
    std::lock_guard<std::mutex> lock(mix.mutex);
    EXPECT_GT(mix.frames, 0);
    EXPECT_EQ(mix.peak, 0);
  }
  auto captured = [&] {
    std::lock_guard<std::mutex> lock(taps.mutex);
    return std::count_if(taps.calls.begin(), taps.calls.end(),
                         [](const Recorder::Call& c) { return c.type == 0 && !c.endMark; });
  };
  EXPECT_TRUE(g_levels.empty()) << "no level is reported";

  // The retry goes on from the capture that runs (every capture refuses a
  // second Start) and then the microphone is heard.
  ASSERT_EQ(refused->StartStream(), 0);
  ASSERT_EQ(refused->AddAudioRecordCallback("taps", &taps), 0);
  EXPECT_EQ(kept->starts, 1);
  EXPECT_EQ(g_capture, live) << "no capture made for the retry";
  EXPECT_EQ(mixer_.source_count(), 2);
  EXPECT_EQ(mixer_.stream_id(), 402);
  for (int n = 8; n < 16; ++n) step(n);
  {
    std::lock_guard<std::mutex> lock(mix.mutex);
    EXPECT_GT(mix.peak, 10000);
  }
  EXPECT_EQ(captured(), 8);
  EXPECT_EQ(g_levels.size(), 8u);
  EXPECT_EQ(refused->StopStream(), 0);
  EXPECT_EQ(running->StopStream(), 0);
  EXPECT_EQ(mixer_.source_count(), 0);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int id : g_packets) EXPECT_EQ(id, 402);
}

}  // namespace
}  // namespace avcore::audio
