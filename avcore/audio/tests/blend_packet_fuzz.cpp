// Fuzz target for the packet entry of the mixed sound: audio packets from
// the input go to two receive streams of the receive mixer (one through
// AnalysisAudio, one through OnMediaFrame as the player pushes them), which
// parse them, make and remake decoders through the real codec hub and its
// plug-ins, and queue the decoded blocks that the mixer's ticks take on one
// record clock, with a fake sound device on a fake millisecond clock. The
// input is a run of records
//   u8 operation | u16 LE length | length bytes
// operation 0 hands the bytes to the first stream's AnalysisAudio, 1 to the
// second stream's OnMediaFrame (source 6), 2 ticks the mixer, 3 moves the
// fake clock on by the first two bytes in ms. Every packet lies in a heap
// block of exactly its size, so a read past a packet is caught in the
// sanitizer builds. AnalysisAudio must answer 0, 1 or a negative code, and
// the streams must start.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/sound_blend_recv.h"
#include "avcore/audio/sound_blend_recv_stream.h"
#include "avcore/audio/tests/fake_sound_device.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/record_clock.h"
#include "cmake/fuzz/fuzz_records.h"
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

class Device final : public FakeSoundDevice {
 public:
  Device() : FakeSoundDevice(&FakeNow) {}
};

IZRMediaRender* MakeDevice(const AudioRenderCreateParam*) { return new Device(); }
void DestroyDevice(IZRMediaRender* render) { delete static_cast<Device*>(render); }
void NoLive(int, const LiveSourceInfo*, int, int, const uint8_t*, int) {}

// What the inputs reached, for fuzz_report.
struct Reach {
  long packets = 0, accepted = 0, refused = 0, noDecoder = 0, ticks = 0, queued = 0;
} g_reach;

std::unique_ptr<uint8_t[]> Exact(const uint8_t* data, size_t size) {
  auto exact = std::make_unique<uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(exact.get(), data, size);
  return exact;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool entered = (EnterCodec(), true);
  (void)entered;
  if (size > (1u << 20)) return 0;
  ResetStreamSettings();
  g_ms = 50000;
  Clock().Reset();

  ManualTicks ticks;
  SoundBlendRecv mixer{160, SoundBlendRecv::Seams{RenderOps{&MakeDevice, &DestroyDevice}, [] { return &Clock(); }}};
  mixer.SetTickSource(&ticks);
  if (mixer.SetAudioParam(8000, 16, 1) != 0 || mixer.SetAudioRender("speakers") != 0) abort();
  std::unique_ptr<SoundBlendRecvStream> streams[2];
  for (int i = 0; i < 2; ++i) {
    streams[i] = std::make_unique<SoundBlendRecvStream>(&mixer, SoundBlendRecvStream::Clocks{&FakeNow, &FakeNow}, &NoLive);
    streams[i]->SetStreamID(511 + i);
    if (streams[i]->StartStream() != 0) abort();
  }

  FuzzRecords records(data, size);
  FuzzRecord record;
  while (records.Next(record)) {
    const size_t n = record.size;
    const uint8_t* bytes = record.bytes;
    switch (record.op & 3) {
      case 0: {
        ++g_reach.packets;
        auto packet = Exact(bytes, n);
        const int result = streams[0]->AnalysisAudio(packet.get(), static_cast<int>(n));
        if (result > 1) abort();
        if (result == 0) ++g_reach.accepted;
        if (result == 1) ++g_reach.refused;
        if (result < 0) ++g_reach.noDecoder;
        break;
      }
      case 1: {
        ++g_reach.packets;
        auto packet = Exact(bytes, n);
        streams[1]->OnMediaFrame(6, 0, packet.get(), static_cast<int>(n));
        break;
      }
      case 2:
        ++g_reach.ticks;
        ticks.Fire();
        g_ms += 20;
        break;
      default:
        if (n >= 2) g_ms += static_cast<int64_t>(FuzzLe(bytes, 2));
        break;
    }
  }
  for (auto& stream : streams) {
    g_reach.queued += stream->queue_size();
    stream->StopStream();
  }
  return 0;
}

void fuzz_report() {
  std::printf("blend packet fuzz: %ld packets (%ld accepted, %ld refused, %ld without a decoder), %ld ticks, "
              "%ld blocks queued at the ends\n",
              g_reach.packets, g_reach.accepted, g_reach.refused, g_reach.noDecoder, g_reach.ticks, g_reach.queued);
}
