// The plain remote audio stream with a fake render, ticked by hand, and
// the real codec hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "avcore/audio/audio_block.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/audio_recv_stream.h"
#include "avcore/audio/tests/fake_video.h"
#include "avcore/audio/tests/hub_encoder.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/tests/log_capture.h"
#include "base/testing/tone.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

// The fake clock of the sound device (and of the shared record clock).
int64_t g_device_ms = 0;

// A render that keeps what it is given and can be told to refuse. As a
// device, it plays what it is given 40 ms after it arrives, one block after
// the other, and tells what it still holds.
class FakeRender final : public IZRMediaRender {
 public:
  // Lower bound on the delay between handing over a block and hearing it; a block that queues
  // behind others waits longer.
  static constexpr int64_t kDeviceLatencyMs = 40;
  // Time until the last accepted block has been heard, cut at 0 once the device has run dry. It
  // follows g_device_ms, so it shrinks only when a test moves that clock.
  int GetUnplayedMs(int64_t* ms) override {
    *ms = std::max<int64_t>(0, heardUntil - g_device_ms);
    return 0;
  }
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  // The one overload that keeps data; the three above accept a frame and drop it. At 8 kHz mono
  // there are 16 bytes per ms, so 320 bytes last 20 ms. A block starts when the previous one ends,
  // or 40 ms from now if the device has run dry in the meantime.
  int InputMediaFrame(const uint8_t* data, int length, int, int) override {
    if (refuse) return -1;
    played.emplace_back(data, data + length);
    const int64_t bytesPerMs = int64_t{param.sampleRate} * param.channels * 2 / 1000;
    const int64_t start = std::max(heardUntil, g_device_ms + kDeviceLatencyMs);
    // Silence still takes up device time below, but gets no entry here, so heardAt lists only
    // blocks with sound in them.
    if (std::any_of(data, data + length, [](uint8_t b) { return b != 0; })) heardAt.push_back(start);
    heardUntil = start + (bytesPerMs > 0 ? length / bytesPerMs : 0);
    return 0;
  }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetTimePointCallback(TimePointCallback cb, int id) override {
    timePoints = cb;
    timePointID = id;
    return 0;
  }
  // While set, blocks are turned down before anything is recorded, so neither played nor
  // heardUntil changes.
  bool refuse = false;
  TimePointCallback timePoints = nullptr;
  int timePointID = 0;
  AudioRenderCreateParam param{};
  std::vector<std::vector<uint8_t>> played;
  int64_t heardUntil = 0;  // the device clock when all given is heard
  std::vector<int64_t> heardAt;  // when each block that is not silence starts to sound
};

// The render made last, not owned by the tests. With several streams alive it belongs to whichever
// made one most recently, so a test that needs a particular render must save the pointer in time.
FakeRender* g_render = nullptr;
int g_renders = 0;
IZRMediaRender* MakeRender(const AudioRenderCreateParam* p) {
  ++g_renders;
  g_render = new FakeRender();
  g_render->param = *p;
  return g_render;
}
void DestroyRender(IZRMediaRender* r) {
  // Only the newest render clears the pointer; destroying an older one after its replacement was
  // made must leave g_render on the replacement.
  if (r == g_render) g_render = nullptr;
  delete static_cast<FakeRender*>(r);
}

// The clock of the QoS evaluation.
int64_t g_now = 0;
// Stands still unless a test changes g_now, which makes the bitrate figures exact.
int64_t FakeNow() { return g_now; }

// What reaches the live entry.
struct LiveFrame {
  int liveID;
  LiveSourceInfo info;
  int source, type;
  std::vector<uint8_t> data;
};
std::mutex g_live_mutex;
std::vector<LiveFrame> g_live;  // guarded by g_live_mutex
// Copies the info and the bytes, so a test can look at them after the call has returned.
void OnLive(int liveID, const LiveSourceInfo* info, int source, int type, const uint8_t* data, int length) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  g_live.push_back({liveID, *info, source, type, std::vector<uint8_t>(data, data + length)});
}
// Empties the list and returns its former content under one lock, so no frame is lost or seen
// twice. SetUp also uses it to drop what an earlier test left behind.
std::vector<LiveFrame> TakeLive() {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  return std::exchange(g_live, {});
}

// The time points reported, in order.
std::mutex g_tp_mutex;
std::vector<TimePointInfo> g_points;  // guarded by g_tp_mutex
void OnTimePoint(const TimePointInfo* info) {
  std::lock_guard<std::mutex> lock(g_tp_mutex);
  g_points.push_back(*info);
}

// Every channel gets the same sample. The start argument is the index of the first frame: passing
// n * frames for the n-th block keeps the phase running on, so consecutive blocks join into one
// unbroken tone.
std::vector<int16_t> Sine(int frames, int channels, double hz, int rate, int amplitude, int start = 0) {
  std::vector<int16_t> out(static_cast<size_t>(frames * channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      out[static_cast<size_t>(i * channels + c)] =
          static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * (start + i) / rate));
  return out;
}

class AudioRecvStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterCodec(); }
  // Leaves a running stream 301 with exactly one render, in the starting format of 8 kHz mono. The
  // tests count g_renders from there, so a total of 2 means the render was remade once. The fake
  // video is attached last and collects the timestamps of played blocks.
  void SetUp() override {
    ResetStreamSettings();
    g_renders = 0;
    g_now = 5000;
    TakeLive();
    {
      std::lock_guard<std::mutex> lock(g_tp_mutex);
      g_points.clear();
    }
    stream_.SetTickSource(&ticks_);
    stream_.SetStreamID(301);
    ASSERT_EQ(stream_.SetAudioRender("speakers"), 0);
    ASSERT_EQ(stream_.StartStream(), 0);
    ASSERT_NE(g_render, nullptr);
    stream_.SetAVSyn(&video_);
  }
  void TearDown() override { EXPECT_EQ(stream_.StopStream(), 0); }

  std::vector<uint8_t> Packet(const std::vector<uint8_t>& payload, int rate, int bits, int channels, int codecIndex,
                              uint64_t ts) {
    // 15 bytes are the 3-byte head plus the 12-byte extension. The buffer has no spare room, so
    // the writer has to fill it completely.
    std::vector<uint8_t> p(payload.size() + 15);
    int n = WriteAudioPacket(payload.data(), static_cast<int>(payload.size()), ts,
                             AudioPacketFormat{rate, bits, channels, codecIndex}, p.data(), static_cast<int>(p.size()));
    EXPECT_EQ(n, static_cast<int>(p.size()));
    return p;
  }

  ManualTicks ticks_;
  FakeVideo video_;
  // Waits (bounded) until the decoder has queued `blocks` blocks.
  bool WaitQueued(int blocks) {
    // Decoding runs on another thread, so this polls. The queue is read once more after the loop,
    // so a timeout gives false instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stream_.queue_size() < blocks && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return stream_.queue_size() >= blocks;
  }

  // Declared last and therefore destroyed first, while the ticks and the video it was given still
  // exist. The null seam means no shared record clock; the last test passes one.
  AudioRecvStream stream_{RenderOps{&MakeRender, &DestroyRender}, AudioRecvStream::Seams{&FakeNow, &OnLive, nullptr}};
};

TEST_F(AudioRecvStreamTest, AFirstWideStereoPacketRemakesTheRender) {
  EXPECT_EQ(g_render->param.sampleRate, 8000);
  EXPECT_EQ(stream_.block_bytes(), 320);
  std::vector<uint8_t> alaw(640, 0xD5);  // 20 ms of 16 kHz stereo A-law
  // A-law has one byte per sample, so 16000 / 50 * 2 = 640 bytes of payload, and 655 with the 15
  // bytes around it. Decoded to 16 bits, the same 20 ms make the 1280-byte block expected below.
  ASSERT_EQ(stream_.AnalysisAudio(Packet(alaw, 16000, 16, 2, 0, 100).data(), 655), 0);
  EXPECT_EQ(g_renders, 2);
  EXPECT_EQ(g_render->param.sampleRate, 16000);
  EXPECT_EQ(g_render->param.channels, 2);
  EXPECT_EQ(stream_.block_bytes(), 1280);
}

TEST_F(AudioRecvStreamTest, RefusesComfortNoiseAndRecoversFromAFormatNoDecoderTakes) {
  std::vector<uint8_t> payload(10, 1);
  // Codec index 5 gets through the packet parser, as the round trip in the packet tests shows, so
  // it is the stream that answers 1 here.
  EXPECT_EQ(stream_.AnalysisAudio(Packet(payload, 8000, 16, 1, 5, 1).data(), 25), 1);
  // The packet check lets 8 bits through; no A-law decoder takes them, so
  // the packet is dropped, and the next 16-bit one is decoded again.
  std::vector<uint8_t> alaw(160, 0xD5);
  EXPECT_EQ(stream_.AnalysisAudio(Packet(alaw, 8000, 8, 1, 0, 1).data(), 175), 1);
  EXPECT_EQ(stream_.AnalysisAudio(Packet(alaw, 8000, 16, 1, 0, 2).data(), 175), 0);
  std::vector<uint8_t> junk(7, 0xFF);
  // Shorter than the 15 bytes even an empty payload needs.
  EXPECT_EQ(stream_.AnalysisAudio(junk.data(), 7), 1);
}

TEST_F(AudioRecvStreamTest, ThirtyMillisecondFramesAreSplitIntoBlocks) {
  std::vector<uint8_t> pcm(480, 0);
  // Goes in behind the decoder, so the result is there at once. 480 bytes are 30 ms: one 320-byte
  // block is queued and 160 bytes wait for more data.
  stream_.OnDecodedFrame(pcm.data(), 480, 1000);
  EXPECT_EQ(stream_.queue_size(), 1);
  EXPECT_EQ(stream_.pending_bytes(), 160);
  // The 160 waiting bytes and these 320 make 480 again: one more block, and 160 left over.
  stream_.OnDecodedFrame(pcm.data(), 320, 1030);
  EXPECT_EQ(stream_.queue_size(), 2);
  EXPECT_EQ(stream_.pending_bytes(), 160);
  ASSERT_TRUE(ticks_.Fire());
  ASSERT_TRUE(ticks_.Fire());
  ASSERT_EQ(g_render->played.size(), 2u);
  std::vector<int64_t> times = video_.times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], 1000);
  EXPECT_EQ(times[1], 1020);  // the pending block started 20 ms into the first frame
}

TEST_F(AudioRecvStreamTest, ARefusingRenderKeepsTheHeadBlock) {
  std::vector<uint8_t> pcm(320, 0);
  stream_.OnDecodedFrame(pcm.data(), 320, 500);
  // A tick must take the block off the queue only after the render has accepted it, and the video
  // must not hear of the block before that. Otherwise sound would be lost and the video would
  // follow a time that was never played.
  g_render->refuse = true;
  ASSERT_TRUE(ticks_.Fire());
  EXPECT_EQ(stream_.queue_size(), 1);
  EXPECT_TRUE(video_.times().empty());
  g_render->refuse = false;
  ASSERT_TRUE(ticks_.Fire());
  EXPECT_EQ(stream_.queue_size(), 0);
  EXPECT_EQ(video_.times(), (std::vector<int64_t>{500}));
  // Nothing queued: a block of silence.
  ASSERT_TRUE(ticks_.Fire());
  // Two entries, because the refused attempt left none: the block itself and the silence.
  ASSERT_EQ(g_render->played.size(), 2u);
  EXPECT_EQ(g_render->played[1], std::vector<uint8_t>(320, 0));
}

TEST_F(AudioRecvStreamTest, DecodesPushedSpeexPackets) {
  HubEncoder speex(AudioTypeCodeOf(kCodecSpeex), 8000);
  ASSERT_TRUE(speex.ok());
  ASSERT_TRUE(speex.EncodeTone(440, 10));
  auto frames = speex.frames();
  // Each encoded frame is wrapped as a packet of its own with its timestamp, and ten frames must
  // come out as ten queued blocks.
  for (const auto& [ts, frame] : frames) {
    auto p = Packet(frame, 8000, 16, 1, 2, ts);
    ASSERT_EQ(stream_.AnalysisAudio(p.data(), static_cast<int>(p.size())), 0);
  }
  EXPECT_EQ(g_renders, 1);  // the start format already was Speex at 8 kHz
  // Decoding is asynchronous: wait for the blocks (bounded).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stream_.queue_size() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(stream_.queue_size(), 10);
}

TEST_F(AudioRecvStreamTest, OnlyPushedAudioPacketsCountWhileRunning) {
  EXPECT_EQ(stream_.GetMediaCallback(), static_cast<IZRMediaCallback*>(&stream_)) << "PushFrame reaches the stream";
  std::vector<uint8_t> alaw(160, 0xD5);
  const std::vector<uint8_t> packet = Packet(alaw, 8000, 16, 1, 0, 40);
  struct Case {
    const char* name;
    int source, type;
    bool counted;
  };
  const Case cases[] = {
      {"a pushed packet", 6, 2, true},
      {"a capture's frame", 0, 2, false},
      {"video from the network", 6, 0, false},
      {"source out of range", 9, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream_.OnMediaFrame(c.source, c.type, packet.data(), static_cast<int>(packet.size()));
    // Moving the clock gives each case its own measuring interval. GetQos reports only what
    // arrived since the previous call, which is why the refused frames after the first case read 0
    // and not its bitrate again.
    g_now += 1000;
    StreamQosInfo qos;
    ASSERT_EQ(stream_.GetQos(&qos, 0), 0);
    // 175 bytes over 1001 ms.
    EXPECT_EQ(qos.bitrate, c.counted ? 1398 : 0);
  }
  StreamQosInfo qos;
  ASSERT_EQ(stream_.GetQos(&qos, 0), 0);
  EXPECT_EQ(qos.streamID, 301);
  // The stream started as Speex; the one counted packet switched it to A-law.
  EXPECT_STREQ(qos.codec, "ALAW");
  EXPECT_EQ(qos.sampleRate, 8000);
  EXPECT_EQ(qos.channels, 1);
  EXPECT_EQ(qos.emptyPacketsInsert, 0);
  EXPECT_EQ(stream_.GetQos(nullptr, 0), -10001);

  // A stopped stream takes no packet and has no figures.
  AudioRecvStream idle{RenderOps{&MakeRender, &DestroyRender}, AudioRecvStream::Seams{&FakeNow, &OnLive, nullptr}};
  // The packet is dropped, yet the answer is 0 and not the 1 a running stream gives for a bad
  // packet.
  EXPECT_EQ(idle.AnalysisAudio(packet.data(), static_cast<int>(packet.size())), 0);
  EXPECT_EQ(idle.GetQos(&qos, 0), -1);
  // Lets the pushed packet come out of the decoder before the stream is stopped.
  ASSERT_TRUE(WaitQueued(1));
  EXPECT_EQ(stream_.StopStream(), 0);
  EXPECT_EQ(stream_.GetQos(&qos, 0), -1);
  stream_.OnMediaFrame(6, 2, packet.data(), static_cast<int>(packet.size()));
  // Restarted because TearDown stops the stream and expects 0.
  EXPECT_EQ(stream_.StartStream(), 0);
}

TEST_F(AudioRecvStreamTest, TimePointsFollowAPacketThroughTheDecoder) {
  EXPECT_EQ(stream_.SetTimeCallBack(nullptr), 0);
  EXPECT_EQ(stream_.SetTimeCallBack(&OnTimePoint), 0);
  std::vector<uint8_t> alaw(160, 0xD5);
  auto p = Packet(alaw, 8000, 16, 1, 0, 777);
  // Enters as a pushed network packet, source 6 and type 2, so the points cover the whole way to
  // the queue. The test relies on all of them having been reported by the time the block is
  // queued.
  stream_.OnMediaFrame(6, 2, p.data(), static_cast<int>(p.size()));
  ASSERT_TRUE(WaitQueued(1));
  // The render made for the new format reports under this stream's id.
  EXPECT_EQ(g_render->timePoints, &OnTimePoint);
  EXPECT_EQ(g_render->timePointID, 301);
  std::vector<TimePointInfo> points;
  {
    std::lock_guard<std::mutex> lock(g_tp_mutex);
    points = g_points;
  }
  std::vector<int> stages;
  for (const TimePointInfo& tp : points) {
    stages.push_back(tp.stage);
    EXPECT_EQ(tp.streamID, 301);
    EXPECT_EQ(tp.frameTimestamp, 777);
    EXPECT_GT(tp.perfCounterMs, 0);
  }
  // The comparison fixes both order and number: each stage is reported once for the packet.
  EXPECT_EQ(stages, (std::vector<int>{2107, 2108, 2109}));
}

TEST_F(AudioRecvStreamTest, LiveStreamsGetTheAudioInTheLiveFormat) {
  struct Case {
    const char* name;
    int liveRate;
    int decoderRate, decoderChannels;  // 8000 mono is the starting format
    int liveChannels, blockBytes;
  };
  // The live rate decides the channel count, whatever was decoded: stereo at 48 kHz, mono at 16
  // and 8 kHz. A block is 20 ms of 16-bit samples, so 48000 / 50 * 2 * 2 = 3840 bytes and 16000 /
  // 50 * 2 = 640.
  const Case cases[] = {
      {"48 kHz live: stereo", 48000, 8000, 1, 2, 3840},
      {"16 kHz live: mono", 16000, 8000, 1, 1, 640},
      {"same rate: passed as it is", 8000, 8000, 1, 1, 320},
      {"16 kHz stereo decoded, 48 kHz live", 48000, 16000, 2, 2, 3840},
      {"16 kHz stereo decoded, 8 kHz live", 8000, 16000, 2, 1, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings().liveSampleRate = c.liveRate;
    ManualTicks ticks;
    AudioRecvStream s{RenderOps{&MakeRender, &DestroyRender}, AudioRecvStream::Seams{&FakeNow, &OnLive, nullptr}};
    s.SetTickSource(&ticks);
    s.SetStreamID(333);
    ASSERT_EQ(s.SetSynID("participant-3-with-a-long-name"), 0);
    ASSERT_EQ(s.StartStream(), 0);
    if (c.decoderRate != 8000 || c.decoderChannels != 1) {
      // Take the format from a packet (decoded before anything is live).
      std::vector<uint8_t> alaw(static_cast<size_t>(c.decoderRate / 50 * c.decoderChannels), 0xD5);
      auto p = Packet(alaw, c.decoderRate, 16, c.decoderChannels, 0, 1);
      ASSERT_EQ(s.AnalysisAudio(p.data(), static_cast<int>(p.size())), 0);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (s.queue_size() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      // The format packet has to be through the decoder before registration, or its block could
      // turn up among the live frames.
      ASSERT_EQ(s.queue_size(), 1);
    }
    EXPECT_EQ(s.RegisterLiveStreamID(650), 0);
    EXPECT_EQ(s.RegisterLiveStreamID(650), 0) << "already there: still 0, and one delivery";
    const int frame = c.decoderRate / 50;
    // One second in 20 ms frames. The running start index keeps the sine unbroken across frames;
    // jumps at the joints would spread it over other frequencies and lower the tone share measured
    // below.
    for (int n = 0; n < 50; ++n) {
      std::vector<int16_t> pcm = Sine(frame, c.decoderChannels, 440, c.decoderRate, 8000, n * frame);
      s.OnDecodedFrame(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2), 1000 + 20 * n);
    }
    std::vector<LiveFrame> live = TakeLive();
    // Up to five of the fifty blocks may be missing, so the rate conversion is allowed to hold
    // some sound back.
    ASSERT_GE(live.size(), 45u);
    std::vector<int16_t> left;
    int64_t previous = 0;
    for (const LiveFrame& f : live) {
      ASSERT_EQ(f.liveID, 650);
      EXPECT_EQ(f.source, 4);
      EXPECT_EQ(f.type, 2);
      EXPECT_EQ(f.info.streamID, 333);
      // The name is cut to 16 characters. Exactly 16 are compared, since none of them is a
      // terminator.
      EXPECT_EQ(std::string(f.info.synID, 16), "participant-3-wi");
      // For audio, width carries the sample rate and height the channel count.
      EXPECT_EQ(f.info.width, c.liveRate);
      EXPECT_EQ(f.info.height, c.liveChannels);
      EXPECT_EQ(f.info.fps, 16);
      // The 8 extra bytes behind the samples are the timestamp, copied out with memcpy below.
      ASSERT_EQ(static_cast<int>(f.data.size()), c.blockBytes + 8);
      int64_t ts;
      std::memcpy(&ts, f.data.data() + c.blockBytes, 8);
      EXPECT_GE(ts, std::max<int64_t>(previous, 1000));
      EXPECT_LE(ts, 1000 + 20 * 50);
      previous = ts;
      const auto* samples = reinterpret_cast<const int16_t*>(f.data.data());
      // Steps over whole frames and keeps the first channel, so the tone check gets one continuous
      // signal in stereo as well.
      for (int i = 0; i < c.blockBytes / 2; i += c.liveChannels) {
        left.push_back(samples[i]);
        if (c.liveChannels == 2) {
          ASSERT_NEAR(samples[i], samples[i + 1], 2) << "both channels carry the sound";
        }
      }
    }
    // The first 100 ms are left out of the tone check, for example 4800 samples at 48 kHz.
    const size_t skip = static_cast<size_t>(c.liveRate / 10);
    ASSERT_GT(left.size(), skip * 2);
    EXPECT_GT(tone_test::tone_share(left.data() + skip, left.size() - skip, 440, c.liveRate), 0.9);
    EXPECT_EQ(s.UnRegisterLiveStreamID(650), 0);
    EXPECT_EQ(s.UnRegisterLiveStreamID(650), 0) << "absent: still 0";
    // Five more frames in one call: after the unregistering, none may reach the live entry.
    std::vector<int16_t> pcm = Sine(frame * 5, c.decoderChannels, 440, c.decoderRate, 8000);
    s.OnDecodedFrame(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2), 3000);
    EXPECT_TRUE(TakeLive().empty());
    EXPECT_EQ(s.StopStream(), 0);
  }
}

std::mutex g_level_mutex;
std::vector<std::array<double, 3>> g_levels;  // channels, left, right; guarded by g_level_mutex
void OnLevel(int, int channels, double left, double right) {
  std::lock_guard<std::mutex> lock(g_level_mutex);
  g_levels.push_back({static_cast<double>(channels), left, right});
}

TEST_F(AudioRecvStreamTest, LevelsAreReportedPerBlockAndLoggedEvery250) {
  avtest::LogCapture log;
  EXPECT_EQ(stream_.RegisterAudioDBCallback(nullptr), 1);
  EXPECT_EQ(stream_.RegisterAudioDBCallback(&OnLevel), 0);
  // Mono: a mean of 3277 is -20 dB.
  std::vector<int16_t> mono(160, 3277);
  for (int n = 0; n < 249; ++n) stream_.OnDecodedFrame(reinterpret_cast<const uint8_t*>(mono.data()), 320, 20 * n);
  EXPECT_EQ(log.count("NONO audio db"), 0u);
  stream_.OnDecodedFrame(reinterpret_cast<const uint8_t*>(mono.data()), 320, 5000);
  EXPECT_EQ(log.count("AudioRecvStream[301] NONO audio db : -20.0"), 1u);
  {
    std::lock_guard<std::mutex> lock(g_level_mutex);
    ASSERT_EQ(g_levels.size(), 250u);
    EXPECT_EQ(g_levels[0][0], 1);
    EXPECT_NEAR(g_levels[0][1], -20.0, 0.01);
    // With one channel the right side is reported as -90, not as a copy of the left.
    EXPECT_EQ(g_levels[0][2], -90.0);
    g_levels.clear();
  }
  // Stereo (from a packet): left -20 dB, right -40 dB.
  std::vector<uint8_t> alaw(320, 0xD5);
  auto p = Packet(alaw, 8000, 16, 2, 0, 1);
  ASSERT_EQ(stream_.AnalysisAudio(p.data(), static_cast<int>(p.size())), 0);
  // The packet's own block is the first stereo level reported. The 249 direct frames below bring
  // the count to the 250 at which the line is logged.
  ASSERT_TRUE(WaitQueued(1));
  std::vector<int16_t> stereo(320);
  for (size_t i = 0; i < stereo.size(); i += 2) {
    stereo[i] = 3277;
    // 328 / 32768 is just above 0.01, giving about -39.99 dB, hence the wider tolerance for the
    // right side.
    stereo[i + 1] = 328;
  }
  for (int n = 0; n < 249; ++n) stream_.OnDecodedFrame(reinterpret_cast<const uint8_t*>(stereo.data()), 640, 20 * n);
  EXPECT_EQ(log.count("AudioRecvStream[301] STERO audio db left : -20.0, right : -40.0"), 1u);
  std::lock_guard<std::mutex> lock(g_level_mutex);
  ASSERT_EQ(g_levels.size(), 250u);
  EXPECT_EQ(g_levels.back()[0], 2);
  EXPECT_NEAR(g_levels.back()[1], -20.0, 0.01);
  EXPECT_NEAR(g_levels.back()[2], -40.0, 0.02);
}

TEST_F(AudioRecvStreamTest, ControlCallsAnswerAsTheExportsExpect) {
  EXPECT_EQ(stream_.NotifyStopReceiving(1), 0);
  struct Case {
    int maxCount, vadStart, vadStop, result;
  };
  // The first three rows each have one value out of range: a count of 0, a negative start, a stop
  // of 0. The last shows that a start below the stop is accepted.
  const Case cases[] = {{0, 15, 9, -1}, {25, -1, 9, -1}, {25, 15, 0, -1}, {10, 20, 30, 0}};
  for (const Case& c : cases) EXPECT_EQ(stream_.SetBufferCount(c.maxCount, c.vadStart, c.vadStop), c.result);
  EXPECT_EQ(stream_.SetSynID(nullptr), -10001);
  EXPECT_EQ(stream_.SetSynID(""), 0);
  EXPECT_EQ(stream_.SetDeviceLostCallback(nullptr), -9977);
  EXPECT_EQ(stream_.SetAudioRender(std::string(256, 'd').c_str()), -10001) << "above 255 characters";
  EXPECT_EQ(stream_.SetAudioRender(""), -10001);
  // 255 characters is the longest name taken. On a running stream it leads to a render that
  // carries the name uncut, as the next check shows.
  EXPECT_EQ(stream_.SetAudioRender(std::string(255, 'd').c_str()), 0);
  EXPECT_EQ(g_render->param.audioRenderName, std::string(255, 'd'));
}

TEST_F(AudioRecvStreamTest, ADeviceGivenAfterStartGetsARenderInTheCurrentFormat) {
  ManualTicks ticks;
  AudioRecvStream s{RenderOps{&MakeRender, &DestroyRender}, AudioRecvStream::Seams{&FakeNow, &OnLive, nullptr}};
  s.SetTickSource(&ticks);
  s.SetStreamID(302);
  ASSERT_EQ(s.StartStream(), 0);
  std::vector<uint8_t> alaw(640, 0xD5);
  auto p = Packet(alaw, 16000, 16, 2, 0, 1);
  // Changes the format while no device is known, so the stream has to remember it for a render
  // made later.
  ASSERT_EQ(s.AnalysisAudio(p.data(), static_cast<int>(p.size())), 0);
  // Counts from here, so only what SetAudioRender itself makes is checked.
  const int before = g_renders;
  ASSERT_EQ(s.SetAudioRender("headset"), 0);
  ASSERT_EQ(g_renders, before + 1);
  EXPECT_EQ(g_render->param.sampleRate, 16000);
  EXPECT_EQ(g_render->param.channels, 2);
  EXPECT_EQ(g_render->param.bitsPerSample, 16);
  EXPECT_EQ(g_render->param.streamID, 302);
  EXPECT_STREQ(g_render->param.audioRenderName, "headset");
  EXPECT_EQ(s.StopStream(), 0);
}

// Two participants' sound on the player's shared record clock: the second
// stream comes 250 ms after the first with a backlog of blocks (the feed's
// burst behind a slow set-up). It drops what has already been heard, and
// from then on each block sounds when the first stream's block of the same
// record time does; so it does after the machine stalled for 300 ms.
TEST_F(AudioRecvStreamTest, AStreamSetUpLaterJoinsTheSharedClock) {
  // Both the fake devices and the record clock read this value, so every time in the test is on
  // one scale. It stands for record time 10000.
  g_device_ms = 70000;
  RecordClock clock([] { return g_device_ms; });
  // The stream is declared after the ticks and the pairing, so it is destroyed before them. The
  // render belongs to the stream and may be read only while that is running.
  struct Participant {
    ManualTicks ticks;
    FakeVideo pairing;  // sees the record time of every block played
    std::unique_ptr<AudioRecvStream> stream;
    FakeRender* render = nullptr;
    int64_t next = 10000;  // record time of the next block handed to it
  };
  Participant first, second;
  auto setUp = [&](Participant& p, int id) {
    p.stream = std::make_unique<AudioRecvStream>(RenderOps{&MakeRender, &DestroyRender},
                                                 AudioRecvStream::Seams{&FakeNow, &OnLive, &clock});
    p.stream->SetTickSource(&p.ticks);
    p.stream->SetStreamID(id);
    ASSERT_EQ(p.stream->SetAudioRender("speakers"), 0);
    ASSERT_EQ(p.stream->StartStream(), 0);
    // Taken at once, since setting up the next participant overwrites g_render.
    p.render = g_render;
    p.stream->SetAVSyn(&p.pairing);
  };
  // Non-zero bytes give each played block an entry in heardAt, which can then be matched with the
  // record times the pairing saw.
  const std::vector<uint8_t> pcm(320, 1);  // 20 ms at 8 kHz mono, not silence
  // The feed hands each stream its blocks 200 ms ahead of the device.
  auto tick = [&](std::initializer_list<Participant*> who) {
    g_device_ms += 20;
    for (Participant* p : who) {
      // On its first tick the first stream gets 10000 to 10220, 12 blocks. The second joins on the
      // 13th tick, 260 ms in, and gets 10000 to 10460 at once: 24 blocks, the backlog it has to
      // cut down.
      for (; p->next <= 10000 + (g_device_ms - 70000) + 200; p->next += 20)
        p->stream->OnDecodedFrame(pcm.data(), 320, p->next);
      ASSERT_TRUE(p->ticks.Fire());
    }
  };
  // Record time -> when it sounded.
  auto sounded = [](Participant& p) {
    // Pairs the n-th record time with the n-th sounding block. That holds only while both lists
    // have the same length, which is why the lengths are compared first.
    const std::vector<int64_t> times = p.pairing.times();
    EXPECT_EQ(times.size(), p.render->heardAt.size());
    std::map<int64_t, int64_t> at;
    for (size_t i = 0; i < times.size() && i < p.render->heardAt.size(); ++i) at[times[i]] = p.render->heardAt[i];
    return at;
  };

  setUp(first, 311);
  for (int i = 0; i < 12; ++i) tick({&first});
  setUp(second, 312);
  for (int i = 0; i < 20; ++i) tick({&first, &second});
  // 640 ms have passed by now. After the stall the next tick is at 960 ms, so each feed hands over
  // 10860 to 11160, 16 blocks in one go.
  g_device_ms += 300;  // the machine stops: no tick, the devices play out
  for (int i = 0; i < 20; ++i) tick({&first, &second});

  // The stream that came first still leads the clock after the second joined and after the stall.
  EXPECT_EQ(clock.Master(), 311);
  const std::map<int64_t, int64_t> a = sounded(first), b = sounded(second);
  ASSERT_GE(b.size(), 25u);
  EXPECT_GT(b.begin()->first, 10240) << "the backlog's blocks already heard are dropped";
  size_t common = 0;
  // Only record times played by both are compared, as each stream may have dropped blocks the
  // other played.
  for (const auto& [recordTime, when] : b) {
    if (!a.count(recordTime)) continue;
    ++common;
    EXPECT_NEAR(when, a.at(recordTime), AudioClockSync::kToleranceMs) << "record time " << recordTime;
  }
  // Without this lower bound the loop would also pass if the two had hardly a block in common.
  EXPECT_GE(common, 25u);
  EXPECT_EQ(first.stream->StopStream(), 0);
  EXPECT_EQ(second.stream->StopStream(), 0);
  // Once both streams have stopped, the clock must have no master left.
  EXPECT_EQ(clock.Master(), RecordClock::kNoMaster);
}

}  // namespace
}  // namespace avcore::audio
