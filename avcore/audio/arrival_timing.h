// ArrivalTiming: what the receive stream learns from the time stamps of the
// audio packets as they arrive. The first packet pairs its time stamp S0
// with the local arrival time T0 and fixes the base offset O = |S0 - T0|;
// every later packet (time stamp S, arrival T) gives the arrival delay
//   D = (T - T0) - (S - S0) + O
// (how far the packets lag behind their own clock, read by the lip-sync
// hold-back with the paired video) and steps the interarrival jitter J,
// kept in sixteenths:
//   d = |(T - S) - (T' - S')|,  J += (16 d - J + 8) >> 4
// where T', S' belong to the previous packet.
//
// Time stamps come from the recording and may be any 64-bit value: every
// sum and difference wraps (wrapping_time.h), none overflows.
//
// Thread-safety: OnPacket is called by one thread at a time (the stream's
// packet lock); the readers may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace avcore::audio {

class ArrivalTiming {
 public:
  // One packet with time stamp `timestamp` arrived at local time `nowMs`.
  void OnPacket(int64_t timestamp, int64_t nowMs);

  // T0 and S0; -1 before the first packet.
  int64_t first_local() const { return first_local_.load(); }
  int64_t first_timestamp() const { return first_timestamp_.load(); }
  // D; -1 before the first packet.
  int64_t arrival_delay() const { return arrival_delay_.load(); }
  // J in sixteenths; 0 before the second packet.
  int64_t jitter() const { return jitter_.load(); }

 private:
  std::atomic<int64_t> first_local_{-1};      // T0
  std::atomic<int64_t> first_timestamp_{-1};  // S0
  std::atomic<int64_t> arrival_delay_{-1};    // D
  std::atomic<int64_t> jitter_{0};            // J (x16)
  bool seen_first_ = false;                   // only OnPacket's thread
  int64_t offset_ = 0;                        // O; only OnPacket's thread
  int64_t prev_transit_ = 0;                  // S' - T'; only OnPacket's thread
};

}  // namespace avcore::audio
