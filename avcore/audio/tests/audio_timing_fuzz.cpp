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

void AppendRecord(std::vector<uint8_t>& out, uint64_t timestamp, int64_t now, int64_t lag) {
  const uint8_t payload[4] = {1, 2, 3, 4};
  uint8_t packet[64];
  int n = WriteAudioPacket(payload, 4, timestamp, AudioPacketFormat{16000, 16, 1, 2}, packet, sizeof(packet));
  if (n < 0) abort();
  out.push_back(static_cast<uint8_t>(n));
  const uint8_t* nowBytes = reinterpret_cast<const uint8_t*>(&now);
  const uint8_t* lagBytes = reinterpret_cast<const uint8_t*>(&lag);
  out.insert(out.end(), nowBytes, nowBytes + 8);
  out.insert(out.end(), lagBytes, lagBytes + 8);
  out.insert(out.end(), packet, packet + n);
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

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<uint8_t> steady, extremes;
  for (int k = 0; k < 60; ++k) AppendRecord(steady, 1000 + 20 * k, 5000 + 20 * k + (k % 3), 30 * k);
  AppendRecord(extremes, UINT64_MAX >> 1, INT64_MIN, INT64_MAX);
  AppendRecord(extremes, 0, INT64_MAX, INT64_MAX);
  AppendRecord(extremes, UINT64_MAX, 0, INT64_MAX);
  AppendRecord(extremes, uint64_t{1} << 63, -1, 0);
  AppendRecord(extremes, 20, INT64_MAX - 5, INT64_MAX);
  return {steady, extremes};
}
