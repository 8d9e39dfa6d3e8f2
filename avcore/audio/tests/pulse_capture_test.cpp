// Local audio captured from the PulseAudio test server through the capture
// plug-in loader: the loopback plug-in records a private null sink's
// monitor while a tone plays into that sink, and a second mixed stream is
// fed by an in-process capture; the sent packets must carry both tones.
// The microphone plug-in records a capture source (a source remapped from
// another private sink) in stereo for a plain local stream. Recordings
// asked for through RecordAudioAsyn take such streams, made through the
// exports, at their four points, and are refused of streams that do not
// run. Both local streams are failed, retried and stopped while a
// microphone comes and goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/audio_record_manager.h"
#include "avcore/audio/audio_send_stream.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/sound_blend_send_stream.h"
#include "avcore/audio/tests/hub_encoder.h"
#include "avcore/audio/tests/pulse_fixture.h"
#include "avcore/audio/tests/sfr_file.h"
#include "avcore/audio/tests/speex_decode.h"
#include "avcore/audio/tests/test_capture.h"
#include "avcore/core/capture_factory.h"
#include "avcore/core/devices/audio_devices.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/include/avcore_audio_settings.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/include/avcore_video_settings.h"
#include "avcore/testing/temp_dir.h"
#include "base/testing/tone.h"
#include "platform/tests/private_null_sink.h"

namespace avcore::audio {
namespace {

// Sound that went through the sound server is judged in 100 ms windows at
// 8 kHz: a moment the device ran dry shifts the phase of all that follows.
constexpr size_t kToneWindow = 800;

struct Sent {
  int streamID;
  int type;
  int length;
  ParsedAudioPacket parsed;
  std::vector<uint8_t> payload;
};
std::mutex g_mutex;
std::vector<Sent> g_sent;  // guarded by g_mutex
void OnSendType(int streamID, const uint8_t* packet, int length, int type) {
  Sent s{streamID, type, length, {}, {}};
  if (ParseAudioPacket(packet, length, PacketBits::kAny, &s.parsed) != 0) return;
  s.payload.assign(s.parsed.payload, s.parsed.payload + s.parsed.payloadLength);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sent.push_back(std::move(s));
}

std::mutex g_level_mutex;
std::vector<std::pair<double, double>> g_levels;  // guarded by g_level_mutex
void OnLevel(int, int channels, double left, double right) {
  if (channels != 2) return;
  std::lock_guard<std::mutex> lock(g_level_mutex);
  g_levels.emplace_back(left, right);
}

// `seconds` of a tone per channel (`hz[1]` 0: silence on the right).
std::vector<int16_t> Tone(int rate, int channels, double seconds, const double hz[2], int amplitude) {
  const int frames = static_cast<int>(rate * seconds);
  std::vector<int16_t> pcm(static_cast<size_t>(frames * channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(i * channels + c)] =
          hz[c] > 0 ? static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz[c] * i / rate)) : 0;
  return pcm;
}

std::unique_ptr<plat::PulsePlayback> Play(plat::PulseContext& context, const std::string& sink, int rate,
                                          int channels, const std::vector<int16_t>& pcm) {
  plat::PulseFormat format;
  format.rate = static_cast<uint32_t>(rate);
  format.channels = static_cast<uint32_t>(channels);
  plat::Error error;
  auto playback = plat::PulsePlayback::open(context, "tone", sink.c_str(), format, 100, 20,
                                            plat::PulsePlayback::Moves::forbidden, &error);
  EXPECT_TRUE(playback) << error.message;
  if (playback) {
    EXPECT_TRUE(playback->write(pcm.data(), pcm.size() * 2, &error)) << error.message;
  }
  return playback;
}

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::Error error;
    context_ = plat::PulseContext::connect("avcore_audio_capture_test", &error);
    ASSERT_TRUE(context_) << error.message;
    ASSERT_EQ(InitWithBuildPlugins(config_, AVCORE_AUDIO_TEST_PLUGIN_BASE), 0);
    ResetStreamSettings();
    Settings().denoiseOn = 0;
    Switches().enableAEC = 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sent.clear();
  }
  void TearDown() override {
    ZRMediaCaptureFactory::SetCaptureEndpointLister(nullptr);
    ReleaseFramework();
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sent;
  }

  std::unique_ptr<plat::PulseContext> context_;
  avtest::TempDir config_;
  // Devices are found by a part of their description: closed at both
  // ends, so that copies of this program on one sound server never take
  // each other's sink (pid 123 inside pid 1234's name).
  const std::string tag_ = "_" + std::to_string(getpid()) + "_";
};

TEST_F(PulseCaptureTest, ALoopbackCaptureAndASecondStreamAreMixedAndSent) {
  const std::string description = "ToneSink" + tag_;
  plat_test::PrivateNullSink sink(*context_, "tone" + tag_, description);
  plat::PulseFormat mono8k;
  mono8k.rate = 8000;
  mono8k.channels = 1;
  // A reader first: a new stream on an idle null sink stalls otherwise.
  ASSERT_NE(sink.record_monitor(mono8k), nullptr);

  const double tone[2] = {1000, 0};
  auto playback = Play(*context_, sink.name, 8000, 1, Tone(8000, 1, 4, tone, 9000));
  ASSERT_TRUE(playback);

  {
    // The first stream records the sink (no capture endpoint has that
    // name, so the loader takes the loopback plug-in).
    SoundBlendSendStream loop;
    loop.SetStreamID(401);
    StreamSource source{0, description.c_str(), static_cast<int>(description.size()), 0};
    ASSERT_EQ(loop.SetSource(&source), 0);
    AudioEncodeParam enc{8000, 1, 16, 16000, 2};
    ASSERT_EQ(loop.SetAudioEncodeParam(&enc), 0);
    ASSERT_EQ(loop.RegisterFrameSendTypeFunc(&OnSendType), 0);
    ASSERT_EQ(loop.StartStream(), 0);

    SoundBlendSendStream scripted(nullptr, TestCaptureOps());
    scripted.SetStreamID(402);
    StreamSource mic{0, "mic", 3, 0};
    ASSERT_EQ(scripted.SetSource(&mic), 0);
    ASSERT_EQ(scripted.SetAudioEncodeParam(&enc), 0);
    ASSERT_EQ(scripted.StartStream(), 0);
    ASSERT_NE(g_capture, nullptr);
    DeliverTonePaced(g_capture, 440, 100);
    // How many packets the mix sent in those two seconds follows the load
    // (47 seen at a load of 60); the loopback capture goes on, so wait
    // (bounded) for enough to judge.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent().size() <= 50 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(scripted.StopStream(), 0);
    EXPECT_EQ(loop.StopStream(), 0);
  }
  playback.reset();

  std::vector<Sent> packets = sent();
  ASSERT_GT(packets.size(), 50u);
  std::vector<std::vector<uint8_t>> payloads;
  for (const Sent& s : packets) {
    EXPECT_EQ(s.streamID, 401) << "the first source's identifier";
    EXPECT_EQ(s.type, -1);
    EXPECT_EQ(s.length, s.parsed.payloadLength + 15);
    EXPECT_EQ(s.parsed.codecType, kCodecSpeex);
    payloads.push_back(s.payload);
  }
  std::vector<int16_t> pcm = DecodeSpeexFrames(payloads, 8000);
  ASSERT_GT(pcm.size(), 8000u);
  const size_t skip = 1600;
  EXPECT_GT(tone_test::windowed_tone_share(pcm.data() + skip, pcm.size() - skip, 1000, 8000, kToneWindow), 0.15) << "the sink's tone";
  EXPECT_GT(tone_test::windowed_tone_share(pcm.data() + skip, pcm.size() - skip, 440, 8000, kToneWindow), 0.15) << "the scripted tone";
  EXPECT_LT(tone_test::windowed_tone_share(pcm.data() + skip, pcm.size() - skip, 700, 8000, kToneWindow), 0.02) << "a tone nobody made";
}

TEST_F(PulseCaptureTest, TheMicrophonePluginRecordsACaptureSourceInStereo) {
  // A capture source (not a monitor) that carries what plays into a
  // private sink.
  const std::string description = "TestMic" + tag_;
  plat_test::PrivateNullSink feed(*context_, "micfeed" + tag_, "MicFeed" + tag_);
  plat::PulseFormat stereo16k;
  stereo16k.rate = 16000;
  stereo16k.channels = 2;
  ASSERT_NE(feed.record_monitor(stereo16k), nullptr);
  uint32_t remap = 0;
  plat::Error error;
  const std::string args = "master=" + feed.name + ".monitor source_name=mic" + tag_ +
                           " source_properties=device.description=" + description;
  ASSERT_TRUE(context_->load_module("module-remap-source", args.c_str(), &remap, &error)) << error.message;
  ZRMediaCaptureFactory::SetCaptureEndpointLister(&ListCaptureEndpoints);
  {
    std::lock_guard<std::mutex> lock(g_level_mutex);
    g_levels.clear();
  }

  // Left loud, right 20 dB lower.
  const double tones[2] = {500, 500};
  std::vector<int16_t> pcm = Tone(16000, 2, 4, tones, 10000);
  for (size_t i = 1; i < pcm.size(); i += 2) pcm[i] = static_cast<int16_t>(pcm[i] / 10);
  auto playback = Play(*context_, feed.name, 16000, 2, pcm);
  {
    AudioSendStream stream;
    stream.SetStreamID(201);
    StreamSource source{0, description.c_str(), static_cast<int>(description.size()), 0};
    ASSERT_EQ(stream.SetSource(&source), 0);
    AudioCaptureParam cap{16000, 2, 16};
    ASSERT_EQ(stream.SetAudioCaptureParam(&cap), 0);
    AudioEncodeParam enc{16000, 2, 16, 64000, 0};
    ASSERT_EQ(stream.SetAudioEncodeParam(&enc), 0);
    ASSERT_EQ(stream.RegisterAudioDBCallback(&OnLevel), 0);
    ASSERT_EQ(stream.RegisterFrameSendTypeFunc(&OnSendType), 0);
    ASSERT_EQ(stream.StartStream(), 0);
    // Until a second of loud frames was measured (bounded).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t loud = 0;
      {
        std::lock_guard<std::mutex> lock(g_level_mutex);
        for (const auto& [left, right] : g_levels) loud += left > -20 ? 1 : 0;
      }
      if (loud >= 50 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(stream.StopStream(), 0);
  }
  playback.reset();
  EXPECT_TRUE(context_->unload_module(remap, &error)) << error.message;

  std::vector<std::pair<double, double>> levels;
  {
    std::lock_guard<std::mutex> lock(g_level_mutex);
    levels = g_levels;
  }
  int loud = 0;
  for (const auto& [left, right] : levels) {
    if (left <= -20) continue;  // before the tone arrived
    ++loud;
    EXPECT_NEAR(left - right, 20.0, 1.5) << "two channels, two levels";
  }
  EXPECT_GE(loud, 50);
  std::vector<Sent> packets = sent();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].streamID, 201);
  EXPECT_EQ(packets[0].parsed.channels, 2);
  EXPECT_EQ(packets[0].parsed.sampleRate, 16000);
}

std::mutex g_event_mutex;
std::condition_variable g_event_changed;
std::vector<std::pair<std::string, std::vector<std::string>>> g_events;  // guarded by g_event_mutex
void OnEvent(int event, void* data) {
  if (event != 1 || data == nullptr) return;
  auto* e = static_cast<AudioRecordEvent*>(data);
  std::vector<std::string> names(e->fileNames, e->fileNames + e->count);
  std::lock_guard<std::mutex> lock(g_event_mutex);
  g_events.emplace_back(e->key, names);
  g_event_changed.notify_all();
}

// A mixed local stream (401) recording a private sink into which 1 kHz
// plays, and a mixed remote stream (501) fed with 440 Hz Speex packets,
// both made and run through the exports.
class RecordExportTest : public PulseCaptureTest {
 protected:
  void SetUp() override {
    PulseCaptureTest::SetUp();
    if (HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> lock(g_event_mutex);
      g_events.clear();
    }
    ASSERT_EQ(SetFrameworkEventCallback(&OnEvent), 0);
    description_ = "RecSink" + tag_;
    sink_ = std::make_unique<plat_test::PrivateNullSink>(*context_, "rec" + tag_, description_);
    plat::PulseFormat mono8k;
    mono8k.rate = 8000;
    mono8k.channels = 1;
    ASSERT_NE(sink_->record_monitor(mono8k), nullptr);
    const double tone[2] = {1000, 0};
    playback_ = Play(*context_, sink_->name, 8000, 1, Tone(8000, 1, 12, tone, 9000));
    ASSERT_TRUE(playback_);

    local_ = MakeLocal(Start::kYes);
    ASSERT_EQ(local_, 401);
    remote_ = CreateStream(3, "peer", nullptr);
    ASSERT_EQ(remote_, 501);
    ASSERT_EQ(StartStream(remote_), 0);
    encoder_ = std::make_unique<HubEncoder>(AudioTypeCodeOf(kCodecSpeex), 8000);
    ASSERT_TRUE(encoder_->ok() && encoder_->EncodeTone(440, 50));
  }
  void TearDown() override {
    if (local_ > 0) {
      EXPECT_EQ(DeleteStream(local_), 0);
    }
    if (remote_ > 0) {
      EXPECT_EQ(DeleteStream(remote_), 0);
    }
    encoder_.reset();
    playback_.reset();
    sink_.reset();
    SetFrameworkEventCallback(nullptr);
    PulseCaptureTest::TearDown();
  }
  enum class Start { kYes, kNo };
  // A mixed local stream made through the exports that records the sink;
  // its identifier, or 0 after a test failure.
  int MakeLocal(Start start) {
    const int id = CreateStream(2, nullptr, nullptr);
    EXPECT_GT(id, 0);
    StreamSource source{0, description_.c_str(), static_cast<int>(description_.size()), 0};
    AudioEncodeParam enc{8000, 1, 16, 16000, 2};
    const bool made = id > 0 && SetSource(id, &source) == 0 && SetAudioEncodeParam(id, &enc) == 0 &&
                      (start == Start::kNo || StartStream(id) == 0);
    EXPECT_TRUE(made);
    return made ? id : 0;
  }
  AudioRecordParam Item(int id, const std::string& name, int seconds) { return RecordItem(id, dir_.path(), name, seconds); }
  // Pushes 440 Hz packets to the remote stream at their pace until `frames`
  // were pushed or `events` recordings have ended.
  void Push(int frames, size_t events) {
    auto encoded = encoder_->frames();
    std::vector<uint8_t> packet(kAudioPacketBufferBytes);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < frames; ++n) {
      if (Events() >= events) return;
      const auto& frame = encoded[static_cast<size_t>(n) % encoded.size()].second;
      int length = WriteAudioPacket(frame.data(), static_cast<int>(frame.size()), static_cast<uint64_t>(1000 + 20 * n),
                                    AudioPacketFormat{8000, 16, 1, 2}, packet.data(), static_cast<int>(packet.size()));
      PushFrame(remote_, 0, packet.data(), length);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  }
  static size_t Events() {
    std::lock_guard<std::mutex> lock(g_event_mutex);
    return g_events.size();
  }
  // Waits (bounded) for `count` finished recordings.
  static bool WaitEvents(size_t count) {
    std::unique_lock<std::mutex> lock(g_event_mutex);
    return g_event_changed.wait_for(lock, std::chrono::seconds(30), [&] { return g_events.size() >= count; });
  }

  avtest::TempDir dir_;
  std::string description_;
  std::unique_ptr<plat_test::PrivateNullSink> sink_;
  std::unique_ptr<plat::PulsePlayback> playback_;
  std::unique_ptr<HubEncoder> encoder_;
  int local_ = 0;
  int remote_ = 0;
};

TEST_F(RecordExportTest, TwoSecondsAtFourPointsDecodeToTheirTones) {
  AudioRecordParam items[] = {Item(local_, "a.pcm", 2), Item(remote_, "b.pcm", 2)};
  ASSERT_EQ(RecordAudioAsyn(items, 2, "job"), 0);
  // Refused requests answer -1 and record nothing.
  struct Case {
    const char* name;
    std::vector<AudioRecordParam> items;
    const char* key;
  };
  const Case refused[] = {
      {"the same key again", {Item(remote_, "c.pcm", 2)}, "job"},
      {"a plain local stream", {Item(201, "p.pcm", 2)}, "plain"},
      {"a second item without its stream", {Item(remote_, "d.pcm", 2), Item(599, "e.pcm", 2)}, "second"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordAudioAsyn(c.items.data(), static_cast<int>(c.items.size()), c.key), -1);
  }
  Push(500, 1);
  ASSERT_TRUE(WaitEvents(1));
  {
    std::lock_guard<std::mutex> lock(g_event_mutex);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, "job");
    EXPECT_EQ(g_events[0].second, (std::vector<std::string>{"a.pcm_cap_8k.sfr", "a.pcm_aec_8k.sfr",
                                                             "b.pcm_dec_8k.sfr", "b.pcm_ren_8k.sfr"}));
  }
  ExpectRecordedTones(dir_.path(),
                      {{"a.pcm_cap_8k.sfr", 1000, 440},
                       {"a.pcm_aec_8k.sfr", 1000, 440},
                       {"b.pcm_dec_8k.sfr", 440, 1000},
                       {"b.pcm_ren_8k.sfr", 440, 1000}},
                      100, 0.3);
  for (const char* name : {"c.pcm_dec_8k.sfr", "d.pcm_dec_8k.sfr", "p.pcm_cap_8k.sfr"})
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/" + name)) << name;
}

TEST_F(RecordExportTest, StoppingTheStreamsAfterOneSecondEndsTheRecording) {
  AudioRecordParam items[] = {Item(local_, "s.pcm", 5), Item(remote_, "t.pcm", 5)};
  ASSERT_EQ(RecordAudioAsyn(items, 2, "early"), 0);
  const std::vector<std::string> names = {"s.pcm_cap_8k.sfr", "s.pcm_aec_8k.sfr", "t.pcm_dec_8k.sfr",
                                          "t.pcm_ren_8k.sfr"};
  Push(50, 1);
  ASSERT_TRUE(WaitFirstFrames(dir_.path(), names));
  ASSERT_EQ(StopStream(local_), 0);
  ASSERT_EQ(StopStream(remote_), 0);
  ASSERT_TRUE(WaitEvents(1));
  {
    std::lock_guard<std::mutex> lock(g_event_mutex);
    EXPECT_EQ(g_events[0].first, "early");
    EXPECT_EQ(g_events[0].second.size(), 4u);
  }
  // How many frames a file holds depends on the machine's load, not only
  // on the second pushed: a capture that fell behind delivers less before
  // its stop, and the receive mixer records a tick of silence for every
  // tick it runs while the local stream stops (a stop of 380 ms gave 69).
  // What the stop must do is end each file before its five seconds.
  for (const std::string& name : names) {
    auto frames = ReadSfr(dir_.path() + "/" + name);
    EXPECT_LT(frames.size(), 5u * 50) << name << ": ended with its stream, not after 5 s";
    EXPECT_GT(frames.size(), 0u) << name;
  }
}

// A recording asked of a stream that does not run is refused: that stream
// would never give its end marks, and the job would hold its key and its
// open files for ever. A running stream's recording ends when the stream
// is deleted, with its event, its files whole and its key free again.
TEST_F(RecordExportTest, ARecordingIsRefusedOfAStreamThatDoesNotRunAndEndsWhenItsStreamIsDeleted) {
  struct Row {
    const char* name;
    bool local;    // the mixed local stream, else the mixed remote one
    bool running;  // the fixture's running stream, else a new one never started
  };
  const Row rows[] = {
      {"local, never started", true, false},
      {"remote, never started", false, false},
      {"local, deleted while recording", true, true},
      {"remote, deleted while recording", false, true},
  };
  AudioRecordManager* manager = AudioRecordManager::GetInstance();
  ASSERT_NE(manager, nullptr);
  size_t events = 0;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = "row" + std::to_string(index);
    const std::string base = "r" + std::to_string(index++) + ".pcm";
    const std::vector<std::string> names =
        row.local ? std::vector<std::string>{base + "_cap_8k.sfr", base + "_aec_8k.sfr"}
                  : std::vector<std::string>{base + "_dec_8k.sfr", base + "_ren_8k.sfr"};
    int id = row.local ? local_ : remote_;
    if (!row.running) {
      id = row.local ? MakeLocal(Start::kNo) : CreateStream(3, "idle", nullptr);
      ASSERT_GT(id, 0);
    }
    AudioRecordParam item = Item(id, base, 5);
    const int ret = RecordAudioAsyn(&item, 1, key.c_str());
    if (!row.running) {
      EXPECT_EQ(ret, -1);
      EXPECT_EQ(DeleteStream(id), 0);
      EXPECT_EQ(manager->job_count(), 0) << "no job is left waiting for a stream that never ran";
      for (const std::string& name : names)
        EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/" + name)) << name;
      continue;
    }
    ASSERT_EQ(ret, 0);
    if (!row.local) Push(25, events + 1);
    ASSERT_TRUE(WaitFirstFrames(dir_.path(), names));
    EXPECT_EQ(DeleteStream(id), 0);
    (row.local ? local_ : remote_) = 0;
    ASSERT_TRUE(WaitEvents(++events));
    {
      std::lock_guard<std::mutex> lock(g_event_mutex);
      EXPECT_EQ(g_events.back().first, key);
      EXPECT_EQ(g_events.back().second, names);
    }
    EXPECT_EQ(manager->job_count(), 0);
    for (const std::string& name : names) {
      auto frames = ReadSfr(dir_.path() + "/" + name);  // whole records only
      EXPECT_GT(frames.size(), 0u) << name;
      EXPECT_LT(frames.size(), 5u * 50) << name << ": ended with its stream, not after 5 s";
    }
  }

  // The keys are free again: a new running stream takes one, and its stop
  // ends that recording too.
  const int id = MakeLocal(Start::kYes);
  ASSERT_GT(id, 0);
  AudioRecordParam item = Item(id, "again.pcm", 5);
  EXPECT_EQ(RecordAudioAsyn(&item, 1, "row2"), 0);
  EXPECT_EQ(DeleteStream(id), 0);
  EXPECT_TRUE(WaitEvents(++events));
}

// A microphone on the test server: a capture source remapped from a private
// sink's monitor, into which a tone plays. Plugging and unplugging it loads
// and unloads the capture source; the sink and its tone stay.
class Microphone {
 public:
  Microphone(plat::PulseContext& context, const std::string& tag, double hz)
      : context_(context), description_("Mic" + tag), source_("mic" + tag) {
    feed_ = std::make_unique<plat_test::PrivateNullSink>(context, "feed" + tag, "Feed" + tag);
    plat::PulseFormat mono8k;
    mono8k.rate = 8000;
    mono8k.channels = 1;
    EXPECT_NE(feed_->record_monitor(mono8k), nullptr);
    const double tone[2] = {hz, 0};
    tone_ = Play(context, feed_->name, 8000, 1, Tone(8000, 1, 30, tone, 9000));
  }
  ~Microphone() { Unplug(); }
  void Plug() {
    if (module_ != 0) return;
    plat::Error error;
    const std::string args = "master=" + feed_->name + ".monitor source_name=" + source_ +
                             " source_properties=device.description=" + description_;
    EXPECT_TRUE(context_.load_module("module-remap-source", args.c_str(), &module_, &error)) << error.message;
  }
  void Unplug() {
    if (module_ == 0) return;
    plat::Error error;
    EXPECT_TRUE(context_.unload_module(module_, &error)) << error.message;
    module_ = 0;
  }
  const std::string& description() const { return description_; }

 private:
  plat::PulseContext& context_;
  const std::string description_;
  const std::string source_;
  std::unique_ptr<plat_test::PrivateNullSink> feed_;
  std::unique_ptr<plat::PulsePlayback> tone_;
  uint32_t module_ = 0;
};

std::atomic<int> g_lost{0};
void OnDeviceLost(int, const char*, int) { ++g_lost; }

// A local stream started, failed, retried, stopped through the real capture
// plug-ins while its microphone comes and goes. Every row runs on both
// local streams: the mixed one (over a send mixer of its own, which refuses
// a source until it has an encode format) and the plain one (whose start
// fails after the capture ran while its codec cannot be made).
class SendRetryTest : public PulseCaptureTest {
 protected:
  enum class Op {
    kStart,       // StartStream, answering `expect`
    kStop,        // StopStream, answering `expect`
    kPlugA,       // microphone A (1000 Hz) appears
    kUnplugA,     // ... and goes
    kSourceB,     // SetSource to microphone B (440 Hz, always there)
    kMendCodec,   // an encode format the stream can run with
    kAwaitLost,   // the capture reports its device lost
    kHeardA,      // the running stream sends microphone A's tone
  };
  static constexpr int kFailsLater = 1;  // any code but 0 and -9990
  struct Step {
    Op op;
    int expect = 0;
  };
  struct Row {
    const char* name;
    bool aPlugged;   // microphone A is there at the first start
    bool codecSet;   // the encode format is usable from the first start
    std::vector<Step> steps;
    double heardHz;  // the tone the last start must send (0: nothing runs)
    double otherHz;  // a tone it must not send
  };
  enum class Kind { kMixed, kPlain };

  // Source outputs of this process's capture plug-ins on the server.
  int RecordingCaptures() {
    std::vector<plat::PulseStreamInfo> outputs;
    plat::Error error;
    EXPECT_TRUE(context_->list_source_outputs(&outputs, &error)) << error.message;
    int n = 0;
    for (const auto& o : outputs) n += o.name == "capture" && o.process_id == static_cast<uint32_t>(getpid()) ? 1 : 0;
    return n;
  }
  // Waits (bounded) until `n` captures record, or for any change away from
  // `n` to have had time to show: the server learns of a new or ended
  // stream asynchronously.
  int AwaitCaptures(int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int now = RecordingCaptures();
    while (now != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = RecordingCaptures();
    }
    return now;
  }

  void Run(Kind kind, const Row& row, int index) {
    const std::string tag = tag_ + std::to_string(index) + (kind == Kind::kMixed ? "m_" : "p_");
    Microphone a(*context_, "A" + tag, 1000), b(*context_, "B" + tag, 440);
    b.Plug();
    if (row.aPlugged) a.Plug();
    ZRMediaCaptureFactory::SetCaptureEndpointLister(&ListCaptureEndpoints);
    g_lost = 0;

    SoundBlendSend mixer;
    std::unique_ptr<IIStream> stream;
    if (kind == Kind::kMixed)
      stream = std::make_unique<SoundBlendSendStream>(&mixer);
    else
      stream = std::make_unique<AudioSendStream>();
    stream->SetStreamID(kind == Kind::kMixed ? 401 : 201);
    StreamSource source{0, a.description().c_str(), static_cast<int>(a.description().size()), 0};
    ASSERT_EQ(stream->SetSource(&source), 0);
    AudioCaptureParam cap{8000, 1, 16};
    ASSERT_EQ(stream->SetAudioCaptureParam(&cap), 0);
    ASSERT_EQ(stream->SetDeviceLostCallback(&OnDeviceLost), 0);
    ASSERT_EQ(stream->RegisterFrameSendTypeFunc(&OnSendType), 0);
    AudioEncodeParam speex{8000, 1, 16, 16000, 2};
    AudioEncodeParam unusable{44100, 1, 16, 32000, 3};  // no Opus encoder takes 44100 Hz
    if (row.codecSet) {
      ASSERT_EQ(stream->SetAudioEncodeParam(&speex), 0);
    } else if (kind == Kind::kPlain) {
      ASSERT_EQ(stream->SetAudioEncodeParam(&unusable), 0);
    }

    bool running = false;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case Op::kStart: {
          {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_sent.clear();
          }
          const int ret = stream->StartStream();
          if (step.expect == kFailsLater)
            EXPECT_TRUE(ret != 0 && ret != -9990) << ret;
          else
            EXPECT_EQ(ret, step.expect);
          running = ret == 0;
          break;
        }
        case Op::kStop:
          EXPECT_EQ(stream->StopStream(), step.expect);
          running = false;
          break;
        case Op::kPlugA:
          a.Plug();
          break;
        case Op::kUnplugA:
          a.Unplug();
          break;
        case Op::kSourceB: {
          StreamSource other{0, b.description().c_str(), static_cast<int>(b.description().size()), 0};
          EXPECT_EQ(stream->SetSource(&other), 0);
          break;
        }
        case Op::kMendCodec:
          EXPECT_EQ(stream->SetAudioEncodeParam(&speex), 0);
          break;
        case Op::kAwaitLost: {
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (g_lost.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          EXPECT_GT(g_lost.load(), 0) << "the capture reports its device lost";
          break;
        }
        case Op::kHeardA:
          ExpectSent(kind, row.name, 1000, 440);
          break;
      }
    }

    if (row.heardHz == 0) {
      EXPECT_FALSE(running);
      EXPECT_EQ(AwaitCaptures(0), 0) << "no capture records once the stream is stopped";
      return;
    }
    ASSERT_TRUE(running);
    ExpectSent(kind, row.name, row.heardHz, row.otherHz);
    EXPECT_EQ(stream->StopStream(), 0);
    EXPECT_EQ(AwaitCaptures(0), 0) << "no capture records once the stream is stopped";
  }

  // What the running stream sent since its last start: the tone `hz` of
  // its source, not `otherHz`, and one capture recording.
  void ExpectSent(Kind kind, const char* name, double hz, double otherHz) {
    // Until enough was sent to judge (bounded; the pace follows the load).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent().size() < 75 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(AwaitCaptures(1), 1) << "one capture records, for the source as set";

    std::vector<std::vector<uint8_t>> payloads;
    for (const Sent& s : sent()) payloads.push_back(s.payload);
    ASSERT_GE(payloads.size(), 50u) << "the running stream sends";
    std::vector<int16_t> pcm = DecodeSpeexFrames(payloads, 8000);
    const size_t skip = 1600;
    ASSERT_GT(pcm.size(), skip + 8000);
    const double heard = tone_test::windowed_tone_share(pcm.data() + skip, pcm.size() - skip, hz, 8000, kToneWindow);
    const double other = tone_test::windowed_tone_share(pcm.data() + skip, pcm.size() - skip, otherHz, 8000, kToneWindow);
    std::printf("%s / %s: %.0f Hz share %.3f, %.0f Hz share %.3f\n", kind == Kind::kMixed ? "mixed" : "plain", name,
                hz, heard, otherHz, other);
    EXPECT_GT(heard, 0.5) << "the tone of the source as set";
    EXPECT_LT(other, 0.05) << "the tone of a source not set";
  }
};

TEST_F(SendRetryTest, ARetryTakesTheDeviceAsItIsNowAndAStopEndsTheCapture) {
  const Row rows[] = {
      {"device missing, then plugged in", false, true,
       {{Op::kStart, -9990}, {Op::kPlugA}, {Op::kStart, 0}}, 1000, 440},
      {"device missing, source changed before the retry", false, true,
       {{Op::kStart, -9990}, {Op::kPlugA}, {Op::kSourceB}, {Op::kStart, 0}}, 440, 1000},
      {"start failed after the capture ran, source changed before the retry", true, false,
       {{Op::kStart, kFailsLater}, {Op::kSourceB}, {Op::kMendCodec}, {Op::kStart, 0}}, 440, 1000},
      {"start failed after the capture ran, then a stop", true, false,
       {{Op::kStart, kFailsLater}, {Op::kStop, 0}}, 0, 0},
      {"device missing, then a stop", false, true,
       {{Op::kStart, -9990}, {Op::kStop, 0}, {Op::kPlugA}}, 0, 0},
      {"device removed while running, then back", true, true,
       {{Op::kStart, 0}, {Op::kUnplugA}, {Op::kAwaitLost}, {Op::kStop, 0}, {Op::kStart, -9990}, {Op::kPlugA},
        {Op::kStart, 0}},
       1000, 440},
  };
  int index = 0;
  for (Kind kind : {Kind::kMixed, Kind::kPlain}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(kind == Kind::kMixed ? "mixed: " : "plain: ") + row.name);
      Run(kind, row, index++);
      ZRMediaCaptureFactory::SetCaptureEndpointLister(nullptr);
    }
  }
}

// A start refused after its capture ran (by the send mixer, by the codec),
// mended, then the microphone going, coming back, a retry and a stop in
// every order. A capture that lost its device is never used again: a retry
// while the microphone is missing is told so (-9990), and one after it is
// back sends its tone.
TEST_F(SendRetryTest, ALateStartFailureThenEveryOrderOfUnplugPlugRetryAndStop) {
  std::vector<Op> order = {Op::kUnplugA, Op::kPlugA, Op::kStart, Op::kStop};
  std::sort(order.begin(), order.end());
  std::vector<Row> rows;
  std::vector<std::string> names;
  do {
    Row row{"", true, false, {{Op::kStart, kFailsLater}, {Op::kMendCodec}}, 0, 440};
    bool present = true, running = false, recording = true;
    std::string name = "late failure, mend";
    for (Op op : order) {
      switch (op) {
        case Op::kUnplugA:
          name += ", unplug";
          row.steps.push_back({Op::kUnplugA});
          if (recording) row.steps.push_back({Op::kAwaitLost});
          present = recording = false;
          break;
        case Op::kPlugA:
          name += ", plug";
          row.steps.push_back({Op::kPlugA});
          present = true;
          break;
        case Op::kStart:
          name += ", retry";
          row.steps.push_back({Op::kStart, running || present ? 0 : -9990});
          if (!running) {
            running = recording = present;
            // Judged where it starts: a stop may follow.
            if (running) row.steps.push_back({Op::kHeardA});
          }
          break;
        case Op::kStop:
          name += ", stop";
          row.steps.push_back({Op::kStop, 0});
          running = recording = false;
          break;
        default:
          break;
      }
    }
    // A stream whose microphone went while it ran sends nothing: it is
    // stopped, and nothing may record after that.
    if (running && !recording) row.steps.push_back({Op::kStop, 0});
    row.heardHz = running && recording ? 1000 : 0;  // judged again at the end
    names.push_back(name);
    rows.push_back(row);
  } while (std::next_permutation(order.begin(), order.end()));
  ASSERT_EQ(rows.size(), 24u);
  int index = 100;
  for (Kind kind : {Kind::kMixed, Kind::kPlain}) {
    for (size_t r = 0; r < rows.size(); ++r) {
      rows[r].name = names[r].c_str();
      SCOPED_TRACE(std::string(kind == Kind::kMixed ? "mixed: " : "plain: ") + names[r]);
      Run(kind, rows[r], index++);
      ZRMediaCaptureFactory::SetCaptureEndpointLister(nullptr);
    }
  }
}

}  // namespace
}  // namespace avcore::audio
