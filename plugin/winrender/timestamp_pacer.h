// TimestampPacer: pacing of queued pictures by their own timestamps (the
// render's clock; no audio involved). The first picture is drawn at once
// and fixes the base (its timestamp against the clock); a later picture is
// due when the clock has moved as far past the base as its timestamp has.
// A picture more than a second ahead of the paced clock starts a new base
// and is drawn at once; when nothing was drawn for half a second while the
// head picture is still not due, the pacing starts again ("Long time no
// render"), so a forward jump costs at most half a second. Late pictures
// are drawn at once, never skipped.
//
// Pure logic: the caller passes the clock (milliseconds of a monotonic
// clock), so tests step a fake one. Not thread-safe: the drawing thread owns
// its pacer.
#pragma once

#include <cstdint>

namespace winrender {

class TimestampPacer {
 public:
  enum class Verdict {
    draw,     // draw the head picture now
    wait,     // not yet due: keep it queued, look again after wait_ms()
    restart,  // long time without a draw: pacing reset, look again at once
  };

  // What to do with a head picture stamped `timestamp` at clock `now_ms`.
  // A draw verdict also records the draw (call it only when the picture
  // will be drawn).
  Verdict decide(int64_t timestamp, int64_t now_ms);

  // After a wait verdict: milliseconds until the head picture is due (>= 1).
  int64_t wait_ms() const { return wait_ms_; }

  // Forget the base (after the queue was trimmed).
  void reset();

  static constexpr int64_t kAheadLimitMs = 1000;
  static constexpr int64_t kNoRenderLimitMs = 500;

 private:
  void rebase(int64_t timestamp, int64_t now_ms);

  int64_t last_drawn_timestamp_ = -1;
  int64_t base_timestamp_ = -1;
  int64_t base_clock_ = -1;
  int64_t last_draw_clock_ = -1;
  int64_t wait_ms_ = 1;
};

}  // namespace winrender
