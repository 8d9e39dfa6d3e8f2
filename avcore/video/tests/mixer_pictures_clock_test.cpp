// The receive mixer and two participants' picture streams on one record
// clock, as the player plays them: the mixer masters the clock through a
// fake sound device, the picture streams keep to it through fake decoders
// and renders, and one fake millisecond clock drives all of it (the mixer
// ticked by hand every 20 ms, the decode loops stepped every millisecond).
// A fake feed hands over each participant's sound and pictures ahead of
// the position it plays, by its lead.
//
// Each row plays a second in step, then one thing happens, then three
// seconds more. Throughout, the clock keeps to the wall clock (it never
// jumps by more than kLongestJumpMs but at a seek, and never stands longer
// than kLongestStandMs while pictures are due), every picture is shown
// when the clock reaches it, and from the first block of the sound after
// the event every block is mixed one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "avcore/audio/sound_blend_recv.h"
#include "avcore/audio/sound_blend_recv_stream.h"
#include "avcore/audio/tests/fake_sound_device.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/tests/log_capture.h"
#include "avcore/video/tests/packet_builder.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/video_recv_stream.h"
#include "codec/hub/codec_hub.h"

using namespace avcore;

namespace {

using audio::FakeSoundDevice;
using audio::ManualTicks;
using audio::SoundBlendRecv;
using audio::SoundBlendRecvStream;

constexpr int64_t kRecordStart = 10000;
constexpr int64_t kFrameMs = 40;     // pictures
constexpr int64_t kBlockMs = 20;     // sound
constexpr int64_t kEventAtMs = 1000;  // of the wall clock, from the start
constexpr int64_t kPlayMs = 4000;
constexpr int64_t kLongestJumpMs = 20;
constexpr int64_t kLongestStandMs = 100;
constexpr int64_t kSeekBy = 5000;      // record time skipped by the seek
constexpr int64_t kBufferingMs = 300;  // the feed's buffering after a seek

int64_t WorldMs() { return vrtest::CurrentWorld()->clock.load(); }

RecordClock*& TestClock() {
  static RecordClock* clock = nullptr;
  return clock;
}

// The sound device; while `lost` it tells nothing and takes nothing, as a
// device that went away does.
class Device final : public FakeSoundDevice {
 public:
  Device() : FakeSoundDevice(&WorldMs) {}
  int GetUnplayedMs(int64_t* ms) override { return lost ? -1 : FakeSoundDevice::GetUnplayedMs(ms); }
  int InputMediaFrame(const uint8_t* data, int length, int width, int height) override {
    return lost ? -9973 : FakeSoundDevice::InputMediaFrame(data, length, width, height);
  }
  bool lost = false;
};
Device* g_device = nullptr;
IZRMediaRender* MakeDevice(const AudioRenderCreateParam*) { return g_device = new Device(); }
void DestroyDevice(IZRMediaRender* render) {
  if (render == g_device) g_device = nullptr;
  delete static_cast<Device*>(render);
}

// The record times of the blocks the mixer takes, in order (the live
// streams get each block as it is mixed).
std::mutex g_mixed_mutex;
std::vector<int64_t> g_mixed;     // guarded by g_mixed_mutex
std::vector<int64_t> g_mixed_at;  // guarded by g_mixed_mutex: the fake clock when each was mixed
void RecordMixed(int, const LiveSourceInfo*, int, int, const uint8_t* data, int length) {
  int64_t stamp = 0;
  if (length < static_cast<int>(sizeof(stamp))) return;
  std::memcpy(&stamp, data + length - sizeof(stamp), sizeof(stamp));
  std::lock_guard<std::mutex> lock(g_mixed_mutex);
  g_mixed.push_back(stamp);
  g_mixed_at.push_back(WorldMs());
}

// kSeekLeadIn: a seek whose feed hands over 280 ms of sound from a second
// before the seek point first, then the seek point's.
enum class Event { kNone, kSilentStretch, kLostDevice, kLostAndBack, kSeek, kSeekLeadIn };
bool Seeks(Event event) { return event == Event::kSeek || event == Event::kSeekLeadIn; }

struct Row {
  const char* what;
  int64_t lead;  // how far ahead of its position the feed hands media over
  Event event;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

class MixerPicturesClockTest : public ::testing::TestWithParam<Row> {
 protected:
  struct Participant {
    std::unique_ptr<SoundBlendRecvStream> sound;
    std::unique_ptr<VideoRecvStream> pictures;
    ZRWindowHandle window = 0;
    int64_t nextBlock = kRecordStart;
    int64_t nextPicture = kRecordStart;
    bool keyGiven = false;
    std::vector<std::pair<int64_t, int64_t>> shown;  // picture's record time, the clock when shown
    size_t seen = 0;                                 // render calls taken
  };

  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    world_.isPlayer = 1;
    world_.margin = 0;
    start_ = world_.clock.load();
    TestClock() = &clock_;
    mixer_.SetTickSource(&ticks_);
    ASSERT_EQ(mixer_.SetAudioParam(8000, 16, 1), 0);
    ASSERT_EQ(mixer_.SetAudioRender("speakers"), 0);
    {
      std::lock_guard<std::mutex> lock(g_mixed_mutex);
      g_mixed.clear();
      g_mixed_at.clear();
    }
    for (int i = 0; i < 2; ++i) {
      Participant& p = participants_[i];
      p.window = static_cast<ZRWindowHandle>(0xa0 + i);
      p.sound = std::make_unique<SoundBlendRecvStream>(&mixer_, SoundBlendRecvStream::Clocks{&WorldMs, &WorldMs},
                                                       i == 0 ? &RecordMixed : &OnLiveFrame);
      p.sound->SetStreamID(511 + i);
      ASSERT_EQ(p.sound->StartStream(), 0);
      if (i == 0) {
        ASSERT_EQ(p.sound->RegisterLiveStreamID(601), 0);
      }
      VideoRecvEnv env = world_.Env();
      env.recordClock = &clock_;
      p.pictures = std::make_unique<VideoRecvStream>(env);
      p.pictures->SetStreamID(101 + i);
      ASSERT_EQ(p.pictures->SetDisplayWindow(p.window, -2, -2), 0);
      ASSERT_EQ(p.pictures->StartStream(), 0);
      Push(p, vrtest::Packet(vrtest::H264Unit(0x67, 12, 0x5a)));
      Push(p, vrtest::Packet(vrtest::H264Unit(0x68, 4, 0x6b)));
    }
  }
  void TearDown() override {
    for (Participant& p : participants_) {
      if (p.pictures) p.pictures->StopStream();
      if (p.sound) {
        EXPECT_EQ(p.sound->StopStream(), 0);
      }
    }
    TestClock() = nullptr;
  }

  void Push(Participant& p, const std::vector<uint8_t>& packet) {
    p.pictures->OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
  }
  // The feed's position at wall time `ms` from the start.
  int64_t FeedPosition(int64_t ms) const {
    if (!Seeks(GetParam().event) || ms < kEventAtMs) return kRecordStart + ms;
    return kRecordStart + kSeekBy + std::max<int64_t>(ms - kBufferingMs, kEventAtMs);
  }
  // The feed hands over what lies within its lead.
  void Feed(int64_t ms) {
    const Row& row = GetParam();
    if (Seeks(row.event) && ms >= kEventAtMs && ms < kEventAtMs + kBufferingMs) return;  // buffering
    const int64_t upTo = FeedPosition(ms) + row.lead;
    const int64_t silentFrom = kRecordStart + kEventAtMs, silentTo = silentFrom + 1000;
    for (Participant& p : participants_) {
      if (Seeks(row.event) && ms >= kEventAtMs && p.nextBlock < kRecordStart + kSeekBy) {
        p.nextBlock = p.nextPicture = FeedPosition(ms);
        p.keyGiven = false;
        if (row.event == Event::kSeekLeadIn) {
          for (int64_t t = p.nextBlock - 1160; t < p.nextBlock - 880; t += kBlockMs)
            p.sound->OnDecodedFrame(reinterpret_cast<const uint8_t*>(tone_.data()),
                                    static_cast<int>(tone_.size() * 2), t);
        }
      }
      for (; p.nextBlock <= upTo; p.nextBlock += kBlockMs) {
        if (row.event == Event::kSilentStretch && p.nextBlock >= silentFrom && p.nextBlock < silentTo) continue;
        p.sound->OnDecodedFrame(reinterpret_cast<const uint8_t*>(tone_.data()), static_cast<int>(tone_.size() * 2),
                                p.nextBlock);
      }
      for (; p.nextPicture <= upTo; p.nextPicture += kFrameMs) {
        Push(p, Picture(p.keyGiven ? 0x41 : 0x65, p.nextPicture));
        p.keyGiven = true;
      }
    }
  }
  static std::vector<uint8_t> Picture(uint8_t header, int64_t ts) {
    return vrtest::Packet(vrtest::H264Unit(header, 30, 0x77), vrtest::Extension(640, 480, 0, static_cast<uint64_t>(ts)));
  }

  // Plays the row; one millisecond a step.
  void Play() {
    const Row& row = GetParam();
    for (int64_t ms = 0; ms < kPlayMs; ++ms) {
      if (ms == kEventAtMs && (row.event == Event::kLostDevice || row.event == Event::kLostAndBack)) {
        ASSERT_NE(g_device, nullptr);
        g_device->lost = true;
      }
      if (ms == kEventAtMs + 1500 && row.event == Event::kLostAndBack) g_device->lost = false;
      Feed(ms);
      if (ms % kBlockMs == 0) {
        ASSERT_TRUE(ticks_.Fire());
      }
      for (Participant& p : participants_) {
        while (p.pictures->DecodeStep() == VideoRecvStream::StepResult::kConsumed) {
        }
        vrtest::FakeRender* render = world_.RenderFor(p.window);
        ASSERT_NE(render, nullptr);
        std::lock_guard<std::mutex> lock(render->mutex);
        for (; p.seen < render->pictures.size(); ++p.seen)
          p.shown.emplace_back(render->pictures[p.seen].timestamp, clock_.Now());
      }
      readings_.push_back(clock_.Now());
      ++world_.clock;
    }
  }

  avtest::LogCapture log_;
  vrtest::FakeWorld world_;
  RecordClock clock_{[this] { return world_.clock.load(); }};
  ManualTicks ticks_;
  SoundBlendRecv mixer_{160, SoundBlendRecv::Seams{audio::RenderOps{&MakeDevice, &DestroyDevice}, [] { return TestClock(); }}};
  Participant participants_[2];
  std::vector<int16_t> tone_ = [] {
    std::vector<int16_t> pcm(160);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    return pcm;
  }();
  int64_t start_ = 0;
  std::vector<int64_t> readings_;  // the clock at each millisecond
};

TEST_P(MixerPicturesClockTest, TheClockKeepsTimeAndPicturesShowOnIt) {
  const Row& row = GetParam();
  Play();
  if (HasFatalFailure()) return;

  // The clock against the wall clock, once the sound anchored it.
  size_t first = 0;
  while (first < readings_.size() && readings_[first] == RecordClock::kUnset) ++first;
  ASSERT_LT(first, static_cast<size_t>(200)) << "the sound never anchored the clock";
  int jumps = 0;
  int64_t stood = 0, longestStand = 0, worstJump = 0, worstJumpAt = -1, standAt = -1;
  for (size_t i = first + 1; i < readings_.size(); ++i) {
    const int64_t step = readings_[i] - readings_[i - 1];
    if (std::abs(step - 1) > kLongestJumpMs) {
      // The seek's; after a lead-in of earlier sound, the skip to the seek
      // point's as well.
      const bool seekJump = (row.event == Event::kSeek && step > kSeekBy / 2) ||
                            (row.event == Event::kSeekLeadIn && step > 500);
      if (!seekJump) {
        ++jumps;
        if (std::abs(step - 1) > std::abs(worstJump)) {
          worstJump = step - 1;
          worstJumpAt = static_cast<int64_t>(i);
        }
      }
    }
    stood = step == 0 ? stood + 1 : 0;
    if (stood > longestStand) {
      longestStand = stood;
      standAt = static_cast<int64_t>(i);
    }
  }
  EXPECT_EQ(jumps, 0) << "the clock jumped by " << worstJump << " ms at " << worstJumpAt << " ms";
  EXPECT_LE(longestStand, kLongestStandMs) << "the clock stood until " << standAt << " ms";
  if (Seeks(row.event)) {
    EXPECT_GE(readings_.back(), kRecordStart + kSeekBy + kEventAtMs) << "the clock never took up the new position";
  }

  // Every picture shows when the clock reaches it, within a frame; the
  // first of each position (the stream's first, a seek's key frame) goes
  // at once and is left out.
  for (const Participant& p : participants_) {
    ASSERT_GT(p.shown.size(), static_cast<size_t>(kPlayMs / kFrameMs / 2)) << "pictures stopped";
    int late = 0, early = 0;
    int64_t worst = 0;
    for (const auto& [ts, at] : p.shown) {
      if (ts == kRecordStart || ts == FeedPosition(kEventAtMs + kBufferingMs)) continue;
      if (at == RecordClock::kUnset) continue;
      if (at - ts > kFrameMs) ++late;
      if (at < ts) ++early;
      if (std::abs(at - ts) > std::abs(worst)) worst = at - ts;
    }
    EXPECT_EQ(late + early, 0) << late << " pictures late and " << early << " early; the worst by " << worst << " ms";
  }

  // The sound from the first block after the event goes on block by block.
  std::vector<int64_t> mixed, mixedAt;
  {
    std::lock_guard<std::mutex> lock(g_mixed_mutex);
    mixed = g_mixed;
    mixedAt = g_mixed_at;
  }
  int64_t resumeAt = kRecordStart + kEventAtMs;
  if (row.event == Event::kSilentStretch) resumeAt += 1000;
  if (Seeks(row.event)) resumeAt = FeedPosition(kEventAtMs + kBufferingMs);
  auto from = std::find_if(mixed.begin(), mixed.end(), [&](int64_t t) { return t >= resumeAt; });
  ASSERT_NE(from, mixed.end()) << "no sound after the event";
  if (row.event == Event::kSilentStretch || Seeks(row.event)) {
    EXPECT_EQ(*from, resumeAt) << "the first block after the event was lost";
  }
  if (row.event == Event::kSeekLeadIn && from != mixed.begin()) {
    // The seek point's sound follows the earlier sound at once, not after
    // the skip's worth of silence.
    const size_t at = static_cast<size_t>(from - mixed.begin());
    EXPECT_LE(mixedAt[at] - mixedAt[at - 1], 2 * kBlockMs) << "silence between the earlier sound and the seek point's";
  }
  if (row.event == Event::kLostDevice) return;  // nothing is heard: blocks go by the clock
  int gaps = 0;
  for (auto it = from + 1; it != mixed.end() && *it < resumeAt + 2500; ++it)
    if (*it != *(it - 1) + kBlockMs) ++gaps;
  EXPECT_EQ(gaps, 0) << "the sound after the event was cut";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MixerPicturesClockTest,
    ::testing::Values(Row{"InStep", 240, Event::kNone}, Row{"InStepLead600", 600, Event::kNone},
                      Row{"SilentStretchLead0", 0, Event::kSilentStretch},
                      Row{"SilentStretchLead100", 100, Event::kSilentStretch},
                      Row{"SilentStretchLead600", 600, Event::kSilentStretch},
                      Row{"LostDevice", 240, Event::kLostDevice}, Row{"LostDeviceComesBack", 240, Event::kLostAndBack},
                      Row{"Seek", 240, Event::kSeek}, Row{"SeekLead600", 600, Event::kSeek},
                      Row{"SeekAfterEarlierSound", 240, Event::kSeekLeadIn}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace
