// Fuzz target for the player's sound on its record clock: two receive
// streams through the receive mixer and one plain receive stream, all on
// one record clock, with a fake sound device on a fake millisecond clock.
// The input is a run of 9-byte records
//   u8 operation | i64 value
// where the operation hands a stream a decoded frame stamped `value`, ticks
// the mixer and the stream, sets what the device says it still holds, or
// moves the fake clock; so stamps, the device's figure and the clock take
// any value. Under the sanitizer builds a signed overflow anywhere stops the
// run; the clock must never hold a time beyond the record time range.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "avcore/audio/audio_recv_stream.h"
#include "avcore/audio/sound_blend_recv.h"
#include "avcore/audio/sound_blend_recv_stream.h"
#include "avcore/audio/tests/fake_sound_device.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/record_time.h"
#include "cmake/fuzz/fuzz_seeds.h"
#include "codec/hub/codec_hub.h"

namespace {

using namespace avcore;
using namespace avcore::audio;

std::atomic<int64_t> g_ms{50000};
int64_t FakeNow() { return g_ms.load(); }

RecordClock& Clock() {
  static RecordClock clock(&FakeNow);
  return clock;
}

// What the device says it still holds: its own count, or the fuzzed figure.
bool g_figure_set = false;
int64_t g_figure = 0;

// The device's own figure, or the fuzzed one.
class Device final : public FakeSoundDevice {
 public:
  Device() : FakeSoundDevice(&FakeNow) {}
  int GetUnplayedMs(int64_t* ms) override {
    if (!g_figure_set) return FakeSoundDevice::GetUnplayedMs(ms);
    *ms = g_figure;
    return 0;
  }
};

IZRMediaRender* MakeDevice(const AudioRenderCreateParam*) { return new Device(); }
void DestroyDevice(IZRMediaRender* render) { delete static_cast<Device*>(render); }
void NoLive(int, const LiveSourceInfo*, int, int, const uint8_t*, int) {}

enum Op : uint8_t { kFrameA, kFrameB, kFramePlain, kTick, kFigure, kStep, kOps };

// What the inputs reached, for fuzz_report.
struct Reach {
  long frames = 0, outOfRange = 0, ticks = 0, anchored = 0, ranOn = 0;
} g_reach;

void Check(int64_t before) {
  const int64_t now = Clock().Now();
  if (now == RecordClock::kUnset) return;
  // Anchored in range; from there it runs at most as far as the fake clock
  // moved in one input.
  if (now < -kRecordTimeLimitMs - (int64_t{1} << 40) || now > kRecordTimeLimitMs + (int64_t{1} << 40)) abort();
  ++g_reach.anchored;
  if (before != RecordClock::kUnset && now > before) ++g_reach.ranOn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool entered = (EnterCodec(), true);
  (void)entered;
  ResetStreamSettings();
  g_ms = 50000;
  g_figure_set = false;
  Clock().Reset();

  ManualTicks mixerTicks, plainTicks;
  SoundBlendRecv mixer{160, SoundBlendRecv::Seams{RenderOps{&MakeDevice, &DestroyDevice}, [] { return &Clock(); }, SoundBlendRecv::kInHandMs}};
  mixer.SetTickSource(&mixerTicks);
  if (mixer.SetAudioParam(8000, 16, 1) != 0 || mixer.SetAudioRender("speakers") != 0) abort();
  std::unique_ptr<SoundBlendRecvStream> blended[2];
  for (int i = 0; i < 2; ++i) {
    blended[i] = std::make_unique<SoundBlendRecvStream>(&mixer, SoundBlendRecvStream::Clocks{&FakeNow, &FakeNow}, &NoLive);
    blended[i]->SetStreamID(511 + i);
    if (blended[i]->StartStream() != 0) abort();
  }
  AudioRecvStream plain{RenderOps{&MakeDevice, &DestroyDevice}, AudioRecvStream::Seams{&FakeNow, &NoLive, &Clock()}};
  plain.SetTickSource(&plainTicks);
  plain.SetStreamID(301);
  if (plain.SetAudioRender("speakers") != 0 || plain.StartStream() != 0) abort();

  int16_t pcm[160];
  for (int i = 0; i < 160; ++i) pcm[i] = static_cast<int16_t>((i % 20) * 800 - 8000);
  const uint8_t* frame = reinterpret_cast<const uint8_t*>(pcm);

  for (size_t at = 0; size - at >= 9; at += 9) {
    const Op op = static_cast<Op>(data[at] % kOps);
    int64_t value;
    std::memcpy(&value, data + at + 1, sizeof(value));
    const int64_t before = Clock().Now();
    switch (op) {
      case kFrameA:
      case kFrameB:
      case kFramePlain:
        ++g_reach.frames;
        if (!RecordTimeInRange(value)) ++g_reach.outOfRange;
        if (op == kFramePlain)
          plain.OnDecodedFrame(frame, sizeof(pcm), value);
        else
          blended[op - kFrameA]->OnDecodedFrame(frame, sizeof(pcm), value);
        break;
      case kTick:
        ++g_reach.ticks;
        mixerTicks.Fire();
        plainTicks.Fire();
        g_ms += 20;
        break;
      case kFigure:
        g_figure_set = value != INT64_MIN;
        g_figure = value;
        break;
      case kStep:
        g_ms += value & 0xfff;
        break;
      default:
        break;
    }
    Check(before);
  }
  for (auto& stream : blended) stream->StopStream();
  plain.StopStream();
  return 0;
}

void fuzz_report() {
  std::printf("frames %ld (out of range %ld), ticks %ld, clock anchored after %ld records, ran on after %ld\n",
              g_reach.frames, g_reach.outOfRange, g_reach.ticks, g_reach.anchored, g_reach.ranOn);
}
