// DrawCmdPacer: presents recorded whiteboard and document draw commands on
// the record clock that the participants' sound and pictures play on.
//
// The feed delivers commands ahead of what is heard (it reads ahead and the
// sound stream holds its blocks), so a command handed to the annotation
// engine on arrival would draw a stroke before the words and pictures that
// go with it. Offer() therefore holds each command until the record clock
// reaches its record time; held commands keep their arrival order, which is
// record-time order (see below), and go to the engine in that order.
//
// What is applied at once instead:
//  - every command while the clock has no master (no sound plays, or none
//    has been heard yet): the feed's own pacing is all there is. Commands
//    held when the master goes go first, in order;
//  - a command older than one offered before it since the last Drop: the
//    feed goes back in record time only with the earlier commands it fetches
//    so that the engine can rebuild the drawing a seek (or a start in the
//    middle of a drawing) continues. Those belong to the past of the
//    position and must be on the page before its own commands are drawn;
//  - the oldest held commands when the cap on held commands or bytes is
//    exceeded (logged once until the queue empties): early rather than lost.
//
// A seek calls Drop(): the held commands of the position left are thrown
// away, and until the clock is set anew (its anchorings change) it still
// tells the old position, so nothing is released against it unless it is
// within kNewPositionMs of the commands anyway.
//
// Releasing: with kOwnThread the pacer's thread sleeps until the clock is
// due to reach the oldest held command (the clock runs at the pace of
// real time), at most kLongestWaitMs so that a clock that jumped or stood
// is looked at again; it is woken when a command is held on an empty
// queue. While the player pauses (Hold) the clock stands: the thread then
// sleeps without a time limit until the let-go or a Stop (a command held
// on an empty queue has it look once), as the pictures' decode threads do. With kCallerPolls nothing runs by itself:
// the owner (a test) calls ReleaseDue().
//
// Thread-safety: every member may be called from any thread. The apply
// function is called under the pacer's lock, from Offer's caller or the
// pacer's thread, one command at a time and in order; it must not call the
// pacer. The read-clock and apply functions must outlive the pacer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/include/avcore_audio_settings.h"

class DrawCmdPacer {
 public:
  // The clock: true with *time filled when it runs (GetRecordClockTime's 0).
  using ReadClock = std::function<bool(RecordClockTime* time)>;
  using Apply = std::function<void(const char* data, int32_t length)>;

  // The feed holds about a second ahead of the sound: far below these.
  static constexpr size_t kMaxHeldCommands = 8192;
  static constexpr size_t kMaxHeldBytes = 8u << 20;
  // The longest sleep of the releasing thread while commands are held.
  static constexpr int64_t kLongestWaitMs = 40;
  // After a Drop, a clock this near to the commands is trusted without
  // having been set anew.
  static constexpr int64_t kNewPositionMs = 1000;

  struct Limits {
    size_t commands;
    size_t bytes;
  };
  enum class Releasing { kOwnThread, kCallerPolls };

  DrawCmdPacer(ReadClock read_clock, Apply apply, Releasing releasing = Releasing::kOwnThread,
               Limits limits = Limits{kMaxHeldCommands, kMaxHeldBytes});
  // Stops the thread; held commands are dropped.
  ~DrawCmdPacer();
  DrawCmdPacer(const DrawCmdPacer&) = delete;
  DrawCmdPacer& operator=(const DrawCmdPacer&) = delete;

  enum class Offered { kApplied, kHeld };
  // One command of `length` bytes recorded at `record_time` (ms): applied
  // now (after every held command that is due) or copied and held. A null
  // or empty command is applied as it is (the engine refuses it).
  Offered Offer(uint64_t record_time, const char* data, int32_t length);

  // Applies every held command the clock has reached (all of them when the
  // clock has no master). Returns how long to wait before looking again,
  // ms; -1 when nothing is held.
  int64_t ReleaseDue();

  // A seek or a stop: the held commands are dropped (returns how many), and
  // the clock is not trusted again until it has been set anew.
  size_t Drop();

  // The player pauses (true: the record clock stands until the let-go) or
  // plays again (false, which wakes the releasing thread). A repeat
  // changes nothing. Not from the apply function.
  void Hold(bool held);

  // Ends the releasing thread and drops the held commands; Offer starts it
  // again. Not from the apply function.
  void Stop();

  size_t held() const;

 private:
  struct Held {
    uint64_t record_time;
    std::vector<char> bytes;
  };
  // With the lock held.
  void apply_front_locked();
  void apply_all_locked();
  void release_due_locked(const RecordClockTime& time);
  void enforce_cap_locked();
  // Whether the clock tells the position of the commands, the oldest of
  // which (held or offered) has record time `next`.
  bool trusted_locked(const RecordClockTime& time, uint64_t next);
  int64_t next_wait_locked(bool running, const RecordClockTime& time) const;
  // Reads the clock, applies what is due, returns ReleaseDue's wait.
  int64_t release_locked();
  void run();

  const ReadClock read_clock_;
  const Apply apply_;
  const Releasing releasing_;
  const Limits limits_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Held> held_;          // guarded by mutex_; record-time order
  size_t held_bytes_ = 0;          // guarded by mutex_
  bool any_offered_ = false;       // guarded by mutex_; since the last Drop
  uint64_t newest_ = 0;            // guarded by mutex_; valid with any_offered_
  bool awaiting_anchor_ = false;   // guarded by mutex_; a Drop left the clock telling the old position
  uint32_t anchorings_at_drop_ = 0;  // guarded by mutex_
  bool over_cap_logged_ = false;   // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  bool woken_ = false;             // guarded by mutex_
  bool clock_held_ = false;        // guarded by mutex_; the player is paused
  std::thread thread_;             // started and taken under mutex_
};
