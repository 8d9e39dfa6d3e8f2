#include "avcore/video/picture_lead.h"

#include <algorithm>

namespace avcore {

void PictureLead::Released(int64_t timestamp, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  notes_[next_] = Note{timestamp, nowMs, false};
  next_ = (next_ + 1) % kNotes;
}

void PictureLead::Shown(int64_t timestamp, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Note& note : notes_) {
    if (note.used || note.timestamp != timestamp) continue;
    note.used = true;
    // Widened: a clock step must not overflow the difference.
    const __int128 took = static_cast<__int128>(nowMs) - note.releasedMs;
    const int64_t ms = static_cast<int64_t>(std::clamp<__int128>(took, 0, kLongestMs));
    // The first picture sets the lead; later ones move it an eighth of the
    // way, so one slow picture does not shake the rest.
    // Kept in sixteenths of a ms so small steps are not lost to rounding.
    leadX16_ = measured_ ? leadX16_ + (ms * 16 - leadX16_) / 8 : ms * 16;
    measured_ = true;
    return;
  }
}

int64_t PictureLead::Lead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (leadX16_ + 8) / 16;
}

void PictureLead::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  notes_.fill(Note{});
  next_ = 0;
  leadX16_ = 0;
  measured_ = false;
}

}  // namespace avcore
