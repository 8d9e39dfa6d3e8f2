/*
 * Decides on one picture at a time: admit rolls the window and judges the bytes already charged,
 * then account charges the encoded result, or takes the charge back when the picture is thrown
 * away.
 */
#include "desktop_budget.h"

namespace softkpplug {

bool DesktopBudget::admit(uint64_t now) {
  if (!reset_seen_ || now - last_reset_ >= kResetMs) {
    reset_seen_ = true;
    last_reset_ = now;
    window_start_ = now;
    window_index_ = 0;
    bytes_ = 0;
    over_count_ = 0;
  }
  if (now - window_start_ >= kWindowMs) {
    window_start_ = now;
    bytes_ = 0;
    ++window_index_;
    over_count_ = 0;
  }
  const int64_t b = budget();
  // With 800000 bit/s and 25 fps, b is 100000 and a share 4000: at 96000 bytes a picture is still
  // admitted, at 96001 it is not.
  if (bytes_ >= b || b - bytes_ < b / fps_) {
    idr_wanted_ = false;
    last_delivered_ = true;
    return false;
  }
  return true;
}

DesktopBudget::Outcome DesktopBudget::account(int32_t bytes, int32_t coded_type) {
  // A failed encode produced nothing and counts for nothing.
  if (bytes <= 0) return Outcome::nothing;
  bytes_ += bytes;
  const int64_t twice = 2 * bitrate_ / 8;
  const bool over = bytes_ >= twice;
  if (over) ++over_count_;
  const bool past_window =
      window_index_ > 0 && (bytes_ > bitrate_ * 115 / 100 / 8 || bytes_ >= twice);
  constexpr int32_t kP = 3;
  if (past_window || (over && over_count_ == 2) || (!last_delivered_ && coded_type == kP)) {
    bytes_ -= bytes;
    idr_wanted_ = true;
    last_delivered_ = false;
    return Outcome::dropped;
  }
  idr_wanted_ = false;
  last_delivered_ = true;
  return Outcome::delivered;
}

}  // namespace softkpplug
