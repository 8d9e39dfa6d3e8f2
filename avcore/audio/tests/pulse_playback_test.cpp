// End to end: two mixed audio receive streams fed pushed Speex and A-law
// packets of two tones, mixed every 20 ms by the real mixer on the timer
// queue, decoded by the real codec hub and played by the real WinRender on
// the PulseAudio null sink; both tones must be heard on its monitor, and the
// paired (fake) video must be told the audio time.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/tests/fake_video.h"
#include "avcore/audio/tests/hub_encoder.h"
#include "avcore/audio/tests/pulse_fixture.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/stream_manager.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/testing/temp_dir.h"
#include "base/testing/tone.h"
#include "codec/codec_types.h"
#include "codec/hub/codec_hub.h"
#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"

namespace avcore::audio {
namespace {

constexpr int kRate = 8000;
constexpr int kFrameSamples = 160;
constexpr int kFrames = 100;  // two seconds

// A video receive stream that only takes part in pairing.
class PairedVideo final : public IIStream {
 public:
  explicit PairedVideo(FakeVideo* video) : video_(video) {}
  int StartStream() override { return 0; }
  int StopStream() override { return 0; }
  void SetStreamID(int id) override { id_ = id; }
  int GetStreamID() const override { return id_; }
  int SetSynID(const char* synID) override {
    std::snprintf(syn_, sizeof(syn_), "%s", synID);
    return 0;
  }
  const char* GetSynID() const override { return syn_; }
  IAVSyn* GetAVSyn() override { return video_; }

 private:
  FakeVideo* video_;
  int id_ = 0;
  char syn_[64] = {};
};

// The share of one frequency, window by window (100 ms, a whole number of
// periods of every tone looked for): the sink's monitor records the gaps of
// a render that ran dry on a loaded machine, and each gap shifts the phase
// of the rest, which a sum over the whole recording would count against a
// tone that is heard all along.
double ToneShare(const std::vector<int16_t>& s, double hz) {
  return tone_test::windowed_tone_share(s.data(), s.size(), hz, kRate, kRate / 10);
}

void DeviceLost(int, const char*, int) {}

TEST(PulsePlaybackTest, TwoPushedStreamsAreMixedAndPlayed) {
  PulseSink sink;
  OpenNullSink("avcore_audio_e2e", kRate, &sink);
  ASSERT_FALSE(HasFatalFailure());
  const std::string description = sink.description;
  avtest::TempDir config;
  ASSERT_EQ(InitWithBuildPlugins(config), 0);
  ResetStreamSettings();

  HubEncoder speex(codec::kTypeSpeex, kRate), alaw(codec::kTypeAlaw, kRate);
  ASSERT_TRUE(speex.ok() && alaw.ok());
  ASSERT_TRUE(speex.EncodeTone(500, kFrames));
  ASSERT_TRUE(alaw.EncodeTone(1250, kFrames));

  FakeVideo video;
  FrameworkRegistry()->SetStreamFactory(VIDEO_RECV, [&](const StreamCreateRequest&) {
    return std::unique_ptr<IIStream>(new PairedVideo(&video));
  });
  int videoId = CreateStream(STREAM_TYPE_VIDEO_RECV, "talker", nullptr);
  ASSERT_GT(videoId, 0);
  ASSERT_EQ(StartStream(videoId), 0);

  int ids[2];
  for (int& id : ids) {
    id = CreateStream(STREAM_TYPE_AUDIO_RECV, &id == &ids[0] ? "talker" : "other", nullptr);
    ASSERT_GE(id, 501);
    ASSERT_LE(id, 600);
    ASSERT_EQ(SetDeviceLostCallback(id, &DeviceLost), 0);
    ASSERT_EQ(SetAudioRender(id, description.c_str()), 0);
    ASSERT_EQ(StartStream(id), 0);
  }

  auto sp = speex.frames();
  auto al = alaw.frames();
  // Packets are pushed at the pace they were recorded, as the player does.
  auto next = std::chrono::steady_clock::now();
  std::vector<uint8_t> packet(kAudioPacketBufferBytes);
  for (int f = 0; f < kFrames; ++f) {
    int n = WriteAudioPacket(sp[f].second.data(), static_cast<int>(sp[f].second.size()), sp[f].first,
                             AudioPacketFormat{kRate, 16, 1, 2}, packet.data(), static_cast<int>(packet.size()));
    PushFrame(ids[0], 0, packet.data(), n);
    n = WriteAudioPacket(al[f].second.data(), static_cast<int>(al[f].second.size()), al[f].first,
                         AudioPacketFormat{kRate, 16, 1, 0}, packet.data(), static_cast<int>(packet.size()));
    PushFrame(ids[1], 0, packet.data(), n);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }

  std::vector<uint8_t> bytes;
  plat::Error error;
  sink.monitor->read(&bytes, kRate * 2 * 3, 10000, &error);
  std::vector<int16_t> heard(bytes.size() / 2);
  std::memcpy(heard.data(), bytes.data(), heard.size() * 2);

  for (int id : ids) {
    EXPECT_EQ(StopStream(id), 0);
    EXPECT_EQ(DeleteStream(id), 0);
  }
  EXPECT_EQ(DeleteStream(videoId), 0);
  ReleaseFramework();

  // The recording runs from before the set-up, which takes longer on a
  // loaded machine: judge the stretch where sound was played.
  auto loud = [](int16_t v) { return v > 300 || v < -300; };
  auto first = std::find_if(heard.begin(), heard.end(), loud);
  auto last = std::find_if(heard.rbegin(), heard.rend(), loud).base();
  ASSERT_LT(first, last) << "nothing was played";
  heard = std::vector<int16_t>(first, last);
  EXPECT_GT(ToneShare(heard, 500), 0.05) << "the Speex tone";
  EXPECT_GT(ToneShare(heard, 1250), 0.05) << "the A-law tone";
  EXPECT_LT(ToneShare(heard, 800), 0.01) << "a frequency nobody sent";

  std::vector<int64_t> times = video.times();
  ASSERT_GT(times.size(), 10u);
  EXPECT_EQ(times.front(), 0) << "paired";
  EXPECT_EQ(times.back(), INT64_MIN) << "unpaired when the audio stopped";
  int64_t played = 0;
  for (int64_t t : times)
    if (t >= 1000 && t < 1000 + 20 * kFrames) ++played;
  EXPECT_GT(played, kFrames / 2) << "the played blocks' timestamps reached the video";
}

}  // namespace
}  // namespace avcore::audio
