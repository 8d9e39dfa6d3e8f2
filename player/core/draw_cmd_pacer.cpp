/*
 * Keeps draw commands in a queue and hands each to the apply function once the record clock
 * reaches its time. Offer, ReleaseDue and the thread in run() share the helpers ending in _locked,
 * which expect mutex_ held and apply under it, so commands from different threads cannot
 * interleave. A running, mastered clock must pass trusted_locked before it releases anything by
 * time. What release_locked returns is how long run() sleeps next.
 */
#include "player/core/draw_cmd_pacer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "player/player_log.h"

namespace {

// Whether the clock reading `time` has reached record time `record_time`.
bool reached(const RecordClockTime& time, uint64_t record_time) {
  // The sign test comes first: cast to unsigned, a reading of -1 would become huge and make every
  // command due.
  return time.recordMs >= 0 && static_cast<uint64_t>(time.recordMs) >= record_time;
}

}  // namespace

DrawCmdPacer::DrawCmdPacer(ReadClock read_clock, Apply apply, Releasing releasing, Limits limits)
    : read_clock_(std::move(read_clock)), apply_(std::move(apply)), releasing_(releasing), limits_(limits) {}

DrawCmdPacer::~DrawCmdPacer() { Stop(); }

void DrawCmdPacer::apply_front_locked() {
  // Moved out before the pop, so the bytes live through the apply call and still give the size to
  // subtract.
  Held command = std::move(held_.front());
  held_.pop_front();
  held_bytes_ -= command.bytes.size();
  apply_(command.bytes.data(), static_cast<int32_t>(command.bytes.size()));
  if (held_.empty()) over_cap_logged_ = false;
}

void DrawCmdPacer::apply_all_locked() {
  while (!held_.empty()) apply_front_locked();
}

bool DrawCmdPacer::trusted_locked(const RecordClockTime& time, uint64_t next) {
  if (awaiting_anchor_ && time.anchorings == anchorings_at_drop_) {
    // Not set anew, but near enough to the position's commands (a seek of
    // a moment, which the clock takes without a jump).
    const __int128 apart = static_cast<__int128>(next) - time.recordMs;
    // The difference is taken in 128 bits because record_time is unsigned and the clock signed.
    // With next 90000, a clock at 89000 passes (exactly 1000 apart) and one at 88999 does not.
    if (apart > kNewPositionMs || apart < -kNewPositionMs) return false;
  }
  // Trust lasts until the next Drop; later calls skip the distance test.
  awaiting_anchor_ = false;
  return true;
}

void DrawCmdPacer::release_due_locked(const RecordClockTime& time) {
  while (!held_.empty() && reached(time, held_.front().record_time)) {
    COORDINATOR_LOG(0, "DrawCmdPacer::ReleaseDue", "draw command of record time %llu drawn at clock %lld",
                    static_cast<unsigned long long>(held_.front().record_time), static_cast<long long>(time.recordMs));
    apply_front_locked();
  }
}

void DrawCmdPacer::enforce_cap_locked() {
  size_t early = 0;
  // A single command larger than the byte limit empties the whole queue, itself included; the loop
  // ends there because held_bytes_ is then 0.
  while (held_.size() > limits_.commands || held_bytes_ > limits_.bytes) {
    if (!over_cap_logged_) {
      COORDINATOR_LOG(3, "DrawCmdPacer::Offer",
                      "%zu draw commands (%zu bytes) wait for the record clock, over the cap of %zu (%zu bytes): "
                      "the oldest are drawn now, ahead of their time, until the queue empties",
                      held_.size(), held_bytes_, limits_.commands, limits_.bytes);
      over_cap_logged_ = true;
    }
    apply_front_locked();
    ++early;
  }
  if (early != 0) COORDINATOR_LOG(0, "DrawCmdPacer::Offer", "%zu draw commands drawn ahead of their time", early);
}

int64_t DrawCmdPacer::next_wait_locked(bool running, const RecordClockTime& time) const {
  if (held_.empty()) return -1;
  // No due time can be worked out from such a clock, so it is looked at again after the longest
  // wait.
  if (!running || time.master == 0 || awaiting_anchor_ || time.recordMs < 0) return kLongestWaitMs;
  const uint64_t now = static_cast<uint64_t>(time.recordMs);
  const uint64_t due = held_.front().record_time;
  // Keeps the unsigned subtraction below from wrapping. With the clock at 5000, a command due at
  // 5030 gives 30 and one due at 5200 gives 40.
  if (due <= now) return 1;
  return static_cast<int64_t>(std::min<uint64_t>(due - now, static_cast<uint64_t>(kLongestWaitMs)));
}

DrawCmdPacer::Offered DrawCmdPacer::Offer(uint64_t record_time, const char* data, int32_t length) {
  std::unique_lock lock(mutex_);
  if (data == nullptr || length <= 0) {
    apply_(data, length);  // nothing to keep: the engine says what is wrong with it
    return Offered::kApplied;
  }
  RecordClockTime time{};
  const bool running = read_clock_(&time);
  // stopping_ counts here because Stop lets go of the lock while it joins; a command offered then
  // must not start another thread.
  if (!running || time.master == 0 || stopping_) {
    // No sound to keep to: as the feed paces them, after what waits.
    apply_all_locked();
    apply_(data, length);
    return Offered::kApplied;
  }
  // newest_ stays as it is, so a whole run of earlier commands passes here: after 9000, both 4000
  // and 4500 are applied at once. An equal time is not earlier and takes the normal path.
  if (any_offered_ && record_time < newest_) {
    // Earlier drawing fetched to rebuild the page: at once, before the
    // position's own commands.
    apply_(data, length);
    return Offered::kApplied;
  }
  any_offered_ = true;
  newest_ = record_time;
  const bool trusted = trusted_locked(time, held_.empty() ? record_time : held_.front().record_time);
  if (trusted) release_due_locked(time);
  // The queue must be empty, or this command would overtake those still waiting.
  if (trusted && held_.empty() && reached(time, record_time)) {
    apply_(data, length);
    return Offered::kApplied;
  }
  COORDINATOR_LOG(0, "DrawCmdPacer::Offer", "draw command of record time %llu held at clock %lld",
                  static_cast<unsigned long long>(record_time), static_cast<long long>(time.recordMs));
  const bool was_empty = held_.empty();
  held_.push_back(Held{record_time, std::vector<char>(data, data + length)});
  held_bytes_ += static_cast<size_t>(length);
  enforce_cap_locked();
  // The queue can be empty again here, when the cap drew even the command just added.
  if (was_empty && !held_.empty() && releasing_ == Releasing::kOwnThread) {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    woken_ = true;
    lock.unlock();
    wake_.notify_one();
  }
  return Offered::kHeld;
}

int64_t DrawCmdPacer::release_locked() {
  RecordClockTime time{};
  const bool running = read_clock_(&time);
  if (!running || time.master == 0) {
    // Needs no trust test, since no clock time is compared.
    apply_all_locked();
  } else if (!held_.empty() && trusted_locked(time, held_.front().record_time)) {
    release_due_locked(time);
  }
  return next_wait_locked(running, time);
}

int64_t DrawCmdPacer::ReleaseDue() {
  std::lock_guard lock(mutex_);
  return release_locked();
}

size_t DrawCmdPacer::Drop() {
  std::lock_guard lock(mutex_);
  const size_t dropped = held_.size();
  held_.clear();
  held_bytes_ = 0;
  // Lets a seek backwards start afresh; otherwise its commands would all count as earlier than
  // newest_ and be drawn at once.
  any_offered_ = false;
  over_cap_logged_ = false;
  RecordClockTime time{};
  read_clock_(&time);
  awaiting_anchor_ = true;
  anchorings_at_drop_ = time.anchorings;
  if (dropped != 0) {
    COORDINATOR_LOG(1, "DrawCmdPacer::Drop", "%zu draw commands of the position left dropped", dropped);
  }
  return dropped;
}

void DrawCmdPacer::Hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    if (clock_held_ == held) return;
    clock_held_ = held;
    // Pausing needs no wake: the thread sees clock_held_ when its current short sleep ends.
    if (held) return;
    woken_ = true;
  }
  wake_.notify_one();
}

void DrawCmdPacer::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    held_.clear();
    held_bytes_ = 0;
    any_offered_ = false;
    awaiting_anchor_ = false;
    over_cap_logged_ = false;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  // Joined without the lock, which run() needs to wake and leave its loop.
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

size_t DrawCmdPacer::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void DrawCmdPacer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const int64_t wait = release_locked();
    // Cleared under the same lock that the wait releases, so a wake set afterwards is seen by the
    // predicate and not lost.
    woken_ = false;
    const auto woken = [this] { return stopping_ || woken_; };
    // A paused player's clock stands: nothing falls due until the let-go.
    if (wait < 0 || clock_held_) {
      wake_.wait(lock, woken);
    } else {
      wake_.wait_for(lock, std::chrono::milliseconds(wait), woken);
    }
  }
}
