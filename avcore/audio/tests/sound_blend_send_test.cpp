// The send mixer ticked by hand with the real codec hub: what leaves it as
// packets, the send and record callbacks, and format changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/audio/tests/speex_decode.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "base/testing/tone.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

// One packet as a send callback handed it over. The bytes are copied, so a test can parse them
// long after the callback has returned.
struct Sent {
  int streamID;
  std::vector<uint8_t> packet;
  int frameType;  // 99: the untyped callback
};

// The send callbacks carry no user value: one collector for the file.
std::mutex g_mutex;
// Signalled after an entry is added to g_sent; WaitPackets sleeps on it instead of polling.
std::condition_variable g_changed;
std::vector<Sent> g_sent;

// The 99 is what separates these entries from those of OnSendTyped. The fixture registers both
// callbacks, so one packet can stand in g_sent twice, and a plain g_sent.size() would not be a
// packet count.
void OnSend(int id, const uint8_t* packet, int length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sent.push_back({id, std::vector<uint8_t>(packet, packet + length), 99});
  g_changed.notify_all();
}
void OnSendTyped(int id, const uint8_t* packet, int length, int type) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sent.push_back({id, std::vector<uint8_t>(packet, packet + length), type});
  g_changed.notify_all();
}

// Waits for `n` untyped packets; false after a generous limit (a hang is a
// failure, not a timing figure).
bool WaitPackets(size_t n) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The predicate is checked before the first sleep and after each wake, so packets that came
  // before the call count and a spurious wake does no harm.
  return g_changed.wait_for(lock, std::chrono::seconds(30), [&] {
    return std::count_if(g_sent.begin(), g_sent.end(), [](const Sent& s) { return s.frameType == 99; }) >=
           static_cast<long>(n);
  });
}
// A copy made under the lock, so the caller can walk it while callbacks may still be adding to
// g_sent.
std::vector<Sent> Untyped() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Sent> out;
  for (const Sent& s : g_sent)
    if (s.frameType == 99) out.push_back(s);
  return out;
}

// Keeps what a record callback was told about a frame, not its samples. The tests read `frames`
// right after Fire() without waiting, so they rely on the callback having run by then.
class Recorder final : public AudioRecordCallback {
 public:
  void OnAudioFrame(const char*, int streamID, int type, const uint8_t* data, int length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames.push_back({streamID, type, length});
  }
  struct Frame {
    int streamID, type, length;
  };
  std::mutex mutex_;
  std::vector<Frame> frames;
};

// Builds a frame as the mixer takes it: 16-bit samples, then an 8-byte timestamp, so 160 samples
// make 328 bytes. `first` is the index of the first sample in the whole tone; passing frame * 160
// keeps the phase unbroken from one frame to the next.
std::vector<uint8_t> ToneFrame(int samples, double hz, int rate, int64_t first, int64_t ts, int amplitude = 8000) {
  std::vector<uint8_t> f(static_cast<size_t>(samples) * 2 + 8);
  for (int i = 0; i < samples; ++i) {
    // At 1000 Hz and 8000 samples a second a period is 8 samples, so sample 2 is the peak, about
    // 8000.
    auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(first + i) / rate));
    std::memcpy(f.data() + i * 2, &v, 2);
  }
  std::memcpy(f.data() + samples * 2, &ts, 8);
  return f;
}

// The Speex payloads of `packets`, decoded.
std::vector<int16_t> DecodeSpeex(const std::vector<Sent>& packets, int rate) {
  std::vector<std::vector<uint8_t>> frames;
  for (const Sent& s : packets) {
    ParsedAudioPacket parsed;
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(ParseAudioPacket(s.packet.data(), static_cast<int>(s.packet.size()), PacketBits::kAny, &parsed), 0);
    frames.emplace_back(parsed.payload, parsed.payload + parsed.payloadLength);
  }
  return DecodeSpeexFrames(frames, rate);
}

// Gives each test a mixer that has a format and both send callbacks but no source yet. Nothing is
// mixed until the test adds a source and fires a tick itself.
class SoundBlendSendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    // Echo cancellation would change the near end; these tests look at the
    // mix itself.
    Switches().enableAEC = 0;
    {
      // g_sent outlives the fixture; packets left from the test before would satisfy WaitPackets
      // too early.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_sent.clear();
    }
    mixer_.SetTickSource(&ticks_);
    // The format has to be set before a source is added: AddSource answers -10001 without one.
    ASSERT_EQ(mixer_.SetAudioEncodeParam(&speex8k_), 0);
    ASSERT_EQ(mixer_.RegisterFrameSendFunc(&OnSend), 0);
    ASSERT_EQ(mixer_.RegisterFrameSendTypeFunc(&OnSendTyped), 0);
  }
  void TearDown() override { Switches().enableAEC = 1; }

  // Queues 20 ms of tone for source `id`. Frame 3, for example, starts at sample 480 and carries
  // timestamp 1060.
  void Feed(int id, double hz, int frame) {
    auto f = ToneFrame(160, hz, 8000, frame * 160, 1000 + frame * 20);
    mixer_.InputAudioFrame(id, f.data(), static_cast<int>(f.size()));
  }

  AudioEncodeParam speex8k_{8000, 1, 16, 16000, 2};
  // Declared before mixer_, which holds its address: members are destroyed in reverse order, so
  // the mixer goes first.
  ManualTicks ticks_;
  SoundBlendSend mixer_;
};

TEST_F(SoundBlendSendTest, OneSourceAlternatesZeroTicksAndSendsEveryFrame) {
  ASSERT_EQ(mixer_.AddSource(401), 0);
  EXPECT_TRUE(mixer_.running());
  const int frames = 50;
  for (int n = 0; n < frames; ++n) {
    // Nothing is queued yet, so this tick counts as a zero tick; the one after Feed takes the
    // frame. 50 rounds make 100 ticks, 50 of them zero.
    ASSERT_TRUE(ticks_.Fire());  // the 10 ms tick between two frames
    Feed(401, 1000, n);
    ASSERT_TRUE(ticks_.Fire());
  }
  EXPECT_EQ(mixer_.zero_ticks(), frames);
  ASSERT_TRUE(WaitPackets(frames));
  std::vector<Sent> packets = Untyped();
  // An empty tick must not produce a packet: 100 ticks, 50 packets.
  ASSERT_EQ(packets.size(), static_cast<size_t>(frames));
  int64_t lastTs = 0;
  for (const Sent& s : packets) {
    EXPECT_EQ(s.streamID, 401);
    ParsedAudioPacket parsed;
    ASSERT_EQ(ParseAudioPacket(s.packet.data(), static_cast<int>(s.packet.size()), PacketBits::kAny, &parsed), 0);
    // What surrounds the payload comes to 15 bytes.
    EXPECT_EQ(static_cast<int>(s.packet.size()), parsed.payloadLength + 15);
    EXPECT_EQ(parsed.codecType, kCodecSpeex);
    EXPECT_EQ(parsed.sampleRate, 8000);
    // lastTs starts at 0, so the first timestamp must be positive and the others strictly rising.
    EXPECT_GT(static_cast<int64_t>(parsed.timestamp), lastTs);
    lastTs = static_cast<int64_t>(parsed.timestamp);
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Sent& s : g_sent)
      if (s.frameType != 99) {
        EXPECT_EQ(s.frameType, -1);
      }
  }
  std::vector<int16_t> pcm = DecodeSpeex(packets, 8000);
  // Also keeps the subtraction of 1600 below from wrapping round, as size() is unsigned.
  ASSERT_GT(pcm.size(), 4000u);
  // The first 1600 samples, 200 ms at 8 kHz, are left out so that the start of the coded sound
  // does not weigh on the result.
  EXPECT_GT(tone_test::tone_share(pcm.data() + 1600, pcm.size() - 1600, 1000, 8000), 0.5);
  EXPECT_EQ(mixer_.RemoveSource(401), 0);
  EXPECT_FALSE(mixer_.running());
}

TEST_F(SoundBlendSendTest, TwoSourcesAreMixedIntoOneStreamUnderTheFirstIdentifier) {
  ASSERT_EQ(mixer_.AddSource(402), 0);
  ASSERT_EQ(mixer_.AddSource(403), 0);
  const int frames = 50;
  for (int n = 0; n < frames; ++n) {
    // Both sources are fed before the tick, so it finds a frame from each and can mix them
    // together.
    Feed(402, 1000, n);
    Feed(403, 440, n);
    ASSERT_TRUE(ticks_.Fire());
  }
  ASSERT_TRUE(WaitPackets(frames));
  std::vector<Sent> packets = Untyped();
  for (const Sent& s : packets) EXPECT_EQ(s.streamID, 402);
  std::vector<int16_t> pcm = DecodeSpeex(packets, 8000);
  ASSERT_GT(pcm.size(), 4000u);
  const int16_t* tail = pcm.data() + 1600;
  size_t n = pcm.size() - 1600;
  // Both tones go in at amplitude 8000. Their sum stays within 16000, inside the 16-bit range, so
  // neither should be lost to limiting; more than 2000 of each must survive the codec.
  EXPECT_GT(tone_test::tone_amplitude(tail, n, 1000, 8000), 2000);
  EXPECT_GT(tone_test::tone_amplitude(tail, n, 440, 8000), 2000);
  // The first identifier stays after its source left.
  EXPECT_EQ(mixer_.RemoveSource(402), 0);
  EXPECT_EQ(mixer_.stream_id(), 402);
  EXPECT_EQ(mixer_.RemoveSource(403), 0);
}

TEST_F(SoundBlendSendTest, SendCallbackRegistration) {
  EXPECT_EQ(mixer_.RegisterFrameSendFunc(&OnSend), 0);  // already there: one entry
  EXPECT_EQ(mixer_.RegisterFrameSendFunc(nullptr), -10001);
  EXPECT_EQ(mixer_.RegisterFrameSendTypeFunc(nullptr), -10001);
  // One removal is enough although the callback was registered twice, in SetUp and above; the
  // second removal finds nothing.
  EXPECT_EQ(mixer_.UnRegisterFrameSendFunc(&OnSend), 0);
  EXPECT_EQ(mixer_.UnRegisterFrameSendFunc(&OnSend), -10001);
  EXPECT_EQ(mixer_.UnRegisterFrameSendFunc(nullptr), -10001);
  EXPECT_EQ(mixer_.UnRegisterFrameSendTypeFunc(&OnSendTyped), 0);
  EXPECT_EQ(mixer_.UnRegisterFrameSendTypeFunc(&OnSendTyped), -10001);
  ASSERT_EQ(mixer_.RegisterFrameSendFunc(&OnSend), 0);
  ASSERT_EQ(mixer_.RegisterFrameSendFunc(&OnSend), 0);
  ASSERT_EQ(mixer_.AddSource(401), 0);
  Feed(401, 1000, 0);
  ASSERT_TRUE(ticks_.Fire());
  ASSERT_TRUE(WaitPackets(1));
  EXPECT_EQ(mixer_.RemoveSource(401), 0);
  // WaitPackets returns at the first packet, so the exact count is taken after the source is gone.
  EXPECT_EQ(Untyped().size(), 1u);  // registered twice, called once
}

TEST_F(SoundBlendSendTest, EncodeParameterChanges) {
  EXPECT_EQ(mixer_.SetAudioEncodeParam(nullptr), -10001);
  EXPECT_EQ(mixer_.SetAudioEncodeParam(&speex8k_), 0);  // same values
  AudioEncodeParam bad = speex8k_;
  bad.codecID = 6;
  EXPECT_EQ(mixer_.SetAudioEncodeParam(&bad), -10001);
  ASSERT_EQ(mixer_.AddSource(401), 0);
  // Another frame length while a source runs is refused; the mix frame
  // keeps the running format.
  AudioEncodeParam wide = speex8k_;
  // 20 ms at 16 kHz is 320 samples instead of 160, which would not fit the frames of the running
  // mix.
  wide.samplerate = 16000;
  EXPECT_EQ(mixer_.SetAudioEncodeParam(&wide), -10001);
  EXPECT_EQ(mixer_.encode_param().samplerate, 8000);
  // Same frame length, another codec: the encoder is replaced in place.
  AudioEncodeParam alaw = speex8k_;
  alaw.codecID = 0;
  alaw.bitrate = 64000;
  ASSERT_EQ(mixer_.SetAudioEncodeParam(&alaw), 0);
  Feed(401, 1000, 0);
  ASSERT_TRUE(ticks_.Fire());
  ASSERT_TRUE(WaitPackets(1));
  ParsedAudioPacket parsed;
  // A named copy keeps the packet bytes alive while `parsed` is in use; the vector Untyped()
  // returns is gone after this statement.
  Sent s = Untyped()[0];
  ASSERT_EQ(ParseAudioPacket(s.packet.data(), static_cast<int>(s.packet.size()), PacketBits::kAny, &parsed), 0);
  EXPECT_EQ(parsed.codecType, kCodecAlaw);
  // A-law takes one byte a sample, so 160 samples give 160 bytes.
  EXPECT_EQ(parsed.payloadLength, 160);
  EXPECT_EQ(mixer_.RemoveSource(401), 0);
  // Stopped: the wider format is taken and the next source mixes at it.
  ASSERT_EQ(mixer_.SetAudioEncodeParam(&wide), 0);
  ASSERT_EQ(mixer_.AddSource(401), 0);
  auto f = ToneFrame(320, 1000, 16000, 0, 5);
  mixer_.InputAudioFrame(401, f.data(), static_cast<int>(f.size()));
  ASSERT_TRUE(ticks_.Fire());
  // Two, because the A-law packet from before the format change is still in g_sent.
  ASSERT_TRUE(WaitPackets(2));
  // Both ticks found a frame, so the 320-sample one was accepted at the new format; a refused
  // frame would have left its tick empty.
  EXPECT_EQ(mixer_.zero_ticks(), 0);
  EXPECT_EQ(mixer_.RemoveSource(401), 0);
}

TEST_F(SoundBlendSendTest, RecordCallbacksSeeTheMixAndGoWithTheLastSource) {
  Recorder recorder;
  EXPECT_EQ(mixer_.AddAudioRecordCallback(nullptr, &recorder), -1);
  EXPECT_EQ(mixer_.AddAudioRecordCallback("", &recorder), -1);
  // A key of 256 characters is refused just as a null or empty one is.
  EXPECT_EQ(mixer_.AddAudioRecordCallback(std::string(256, 'k').c_str(), &recorder), -1);
  EXPECT_EQ(mixer_.AddAudioRecordCallback("key", nullptr), -1);
  ASSERT_EQ(mixer_.AddSource(401), 0);
  ASSERT_EQ(mixer_.AddAudioRecordCallback("key", &recorder), 0);
  Feed(401, 1000, 0);
  ASSERT_TRUE(ticks_.Fire());
  ASSERT_EQ(recorder.frames.size(), 1u);
  EXPECT_EQ(recorder.frames[0].type, 1);
  EXPECT_EQ(recorder.frames[0].streamID, 401);
  // 160 samples of 2 bytes: the recorder gets the sound without the 8-byte timestamp.
  EXPECT_EQ(recorder.frames[0].length, 320);
  ASSERT_EQ(mixer_.RemoveSource(401), 0);
  // The last source took the callbacks with it.
  ASSERT_EQ(mixer_.AddSource(401), 0);
  Feed(401, 1000, 1);
  ASSERT_TRUE(ticks_.Fire());
  // Recorder does not look at the data pointer, so an end mark would have been counted too. A size
  // still at 1 shows neither a new frame nor an end mark came.
  EXPECT_EQ(recorder.frames.size(), 1u);
  EXPECT_EQ(mixer_.RemoveSource(401), 0);
}

TEST_F(SoundBlendSendTest, RefusesSourcesBeforeAFormatAndDuplicates) {
  // Has a tick source but no encode format, which is what makes AddSource refuse.
  SoundBlendSend fresh;
  fresh.SetTickSource(&ticks_);
  EXPECT_EQ(fresh.AddSource(401), -10001);
  ASSERT_EQ(mixer_.AddSource(401), 0);
  EXPECT_EQ(mixer_.AddSource(401), -9971);
  // The refused duplicate must not have added a second entry.
  EXPECT_EQ(mixer_.source_count(), 1);
  int id = 0, rate = 0;
  EXPECT_EQ(mixer_.GetQos(&id, nullptr), -10001);
  EXPECT_EQ(mixer_.GetQos(&id, &rate), 0);
  EXPECT_EQ(id, 401);
  EXPECT_EQ(mixer_.RemoveSource(401), 0);
  // With no source left there is nothing to report on, even with both pointers given.
  EXPECT_EQ(mixer_.GetQos(&id, &rate), -1);
  // Short or odd frames never reach the mix.
  ASSERT_EQ(mixer_.AddSource(401), 0);
  uint8_t tiny[4] = {};
  mixer_.InputAudioFrame(401, tiny, 4);
  // The length is right for 160 samples here, so the null pointer alone is the reason to drop it.
  mixer_.InputAudioFrame(401, nullptr, 328);
  ASSERT_TRUE(ticks_.Fire());
  // Neither bad frame was queued, so the tick found the source empty.
  EXPECT_EQ(mixer_.zero_ticks(), 1);
  EXPECT_EQ(mixer_.RemoveSource(401), 0);
}

}  // namespace
}  // namespace avcore::audio
