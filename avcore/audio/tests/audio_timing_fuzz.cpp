// Fuzz target for the audio receive analysis: packets as they arrive from a
// recording, read and then timed (arrival delay, jitter, the lip-sync
// hold-back against a paired video's lag). The input is a run of records
//   u8 packet length n | i64 arrival time | i64 video lag | n packet bytes
// so the time stamps, the clock and the lag all take any 64-bit value.
// Under the sanitizer builds a signed overflow anywhere stops the run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "avcore/audio/arrival_timing.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/lip_sync.h"
#include "cmake/fuzz/fuzz_seeds.h"

namespace {

using namespace avcore::audio;

constexpr int kMaxWaitMs = 400;
constexpr size_t kRecordHead = 1 + 8 + 8;

int64_t ReadI64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArrivalTiming timing;
  LipSync lip;
  bool timed = false;
  int64_t firstNow = 0, firstStamp = 0;
  size_t at = 0;
  while (size - at >= kRecordHead) {
    const size_t n = data[at];
    const int64_t now = ReadI64(data + at + 1);
    const int64_t lag = ReadI64(data + at + 9);
    at += kRecordHead;
    if (n > size - at) break;
    const uint8_t* packet = data + at;
    at += n;
    ParsedAudioPacket parsed;
    if (ParseAudioPacket(packet, static_cast<int>(n), PacketBits::kSixteenOnly, &parsed) != 0) continue;
    if (parsed.payload < packet || parsed.payloadLength < 0 || parsed.payload + parsed.payloadLength > packet + n)
      abort();
    timing.OnPacket(static_cast<int64_t>(parsed.timestamp), now);
    if (!timed) firstNow = now, firstStamp = static_cast<int64_t>(parsed.timestamp), timed = true;
    if (timing.first_local() != firstNow || timing.first_timestamp() != firstStamp) abort();
    lip.Sample(lag, timing.arrival_delay(), now, kMaxWaitMs);
    if (lip.delay_ms() < 0 || lip.delay_ms() > kMaxWaitMs) abort();
  }
  return 0;
}
