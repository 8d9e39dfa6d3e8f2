// DesktopBudget: the byte budget of the KP encoder in desktop mode. Each
// one-second window may carry about bitrate / 8 bytes (B):
//   - a picture is not encoded once the window holds B bytes or less than
//     one picture's share (B / fps) remains;
//   - an encoded picture is thrown away when it takes the window past
//     115 % of B or to twice B (not in the first window after a reset),
//     when it is the second in the window to reach twice B, or when it is a
//     P picture right after a thrown-away one; the picture after a thrown
//     one is asked for as an IDR, and a skipped picture cancels that ask
//     (it cannot follow a thrown one in the same window: throwing an output
//     away restores the bytes the window had when the picture was let in).
// The window state resets every 2000 ms (the worker's queue-size report).
//
// A small decision class: the time is an argument, the answers are values.
// Not thread-safe: it belongs to one encoder's worker.
#pragma once

#include <cstdint>

namespace softkpplug {

class DesktopBudget {
 public:
  static constexpr uint64_t kWindowMs = 1000;
  static constexpr uint64_t kResetMs = 2000;

  enum class Outcome { nothing, dropped, delivered };

  DesktopBudget() = default;
  DesktopBudget(int32_t bitrate, int32_t fps) : bitrate_(bitrate), fps_(fps > 0 ? fps : 1) {}

  // Before a picture at `now`: false when it is not to be encoded.
  bool admit(uint64_t now);
  // After encoding it: `bytes` produced (0 or less: nothing came out) and
  // the coded picture's type (3: P).
  Outcome account(int32_t bytes, int32_t coded_type);
  // The next picture is to be an IDR.
  bool idr_wanted() const { return idr_wanted_; }

  int64_t window_bytes() const { return bytes_; }
  int window_index() const { return window_index_; }
  int over_count() const { return over_count_; }

 private:
  int64_t budget() const { return bitrate_ / 8; }

  int64_t bitrate_ = 0;
  int64_t fps_ = 1;
  bool reset_seen_ = false;
  uint64_t last_reset_ = 0;
  uint64_t window_start_ = 0;
  int window_index_ = 0;
  int64_t bytes_ = 0;
  int over_count_ = 0;
  bool last_delivered_ = true;
  bool idr_wanted_ = false;
};

}  // namespace softkpplug
