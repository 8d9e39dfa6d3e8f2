// RecordClock: the one record-time clock of a playback. Every receive
// stream of every participant (sound, pictures, documents) presents its
// frames against it, so frames recorded at the same time are seen and heard
// together whichever order their streams were set up in.
//
// Sound is the master. The first audio stream that reports becomes the
// master; each time it hands a block to its render it reports the record
// time being heard at that moment (the block's end less what the render
// still holds, the sound server's latency included). The clock runs on the
// monotonic clock from the last report, but at most kLongestRunMs past it
// while there is a master: a stalled machine resumes its picture threads
// as soon as its sound, and a clock that ran on through the stall would
// release the stall's worth of pictures before the sound's next report
// could pull it back. A report that differs from the
// clock by more than kDiscontinuityMs (a stall of the machine, an underrun,
// a seek) re-anchors the clock at once; a smaller difference is taken in a
// quarter at a time, so measuring noise does not shake the pictures. While
// the master has nothing to play (Silent: a muted microphone, a sender
// quiet while silent, the end of the sound) the clock runs on unheld from
// where it is, so pictures are never held for sound that is not coming; the
// master's next report pulls it back to what is heard. A paused player is
// no gap: it holds the clock (Hold) at what was last heard until it plays
// again, so the pictures queued ahead do not play on through the pause. A
// master that stops (Leave) hands over to the next audio stream that
// reports.
//
// Reports outside the record time range (record_time.h) are refused, so
// the clock never holds a value its readers cannot add a duration to.
//
// Streams set up later join: they never anchor the clock, they read Now()
// and keep to it (an audio stream by holding or dropping blocks, a picture
// stream by holding pictures back). Whoever needs to know whether the
// clock has moved to another position (the player after a seek: until the
// new position's sound is heard, the clock still tells the old one) reads
// the count of anchorings with the time (Read).
//
// Thread-safety: every member may be called from any thread (one private
// mutex). The clock function is injected so tests step it by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace avcore {

class RecordClock {
 public:
  // Now() before any report.
  static constexpr int64_t kUnset = INT64_MIN;
  // A master report farther from the clock than this re-anchors it.
  static constexpr int64_t kDiscontinuityMs = 30;
  // How far the clock runs on past the master's last report, unless the
  // report says its device holds more still to sound.
  static constexpr int64_t kLongestRunMs = 80;
  // No stream source id (ids are positive).
  static constexpr int kNoMaster = 0;

  // `nowMs`: monotonic milliseconds; must be thread-safe.
  explicit RecordClock(std::function<int64_t()> nowMs);

  // The record time being heard now; kUnset when nothing anchored the clock.
  int64_t Now() const;

  // The master's id, kNoMaster when none.
  int Master() const;

  // Now(), the master and how often the clock was set anew (a first
  // anchor, a re-anchor, a Reset), read together.
  struct Reading {
    int64_t now = kUnset;
    int master = kNoMaster;
    uint32_t anchorings = 0;
  };
  Reading Read() const;

  // Makes `source` the master when there is none; true when it is the
  // master afterwards.
  bool TakeMaster(int source);

  enum class Report { kAnchored, kFollowed, kReanchored, kNotMaster, kOutOfRange };
  // `source` hears record time `heard` now. Only the master's report moves
  // the clock (kNotMaster for anyone else, kOutOfRange for a time outside
  // the record time range; the clock untouched); a report ends a Silent.
  // `heldMs`: how much sound the master's device holds past `heard`, which
  // plays on without the master: the clock runs on that far after the
  // report (at least kLongestRunMs), so a master kept waiting while its
  // device sounds does not stop the pictures.
  Report MasterReport(int source, int64_t heard, int64_t heldMs = 0);

  // The master has nothing to play: the clock runs on unheld until its
  // next report. Ignored unless `source` is the master.
  void Silent(int source);

  // `source` stops playing: when it was the master, the clock runs on
  // unheld and the next audio stream that reports takes over.
  void Leave(int source);

  // The player pauses (true) or plays again (false): while held the clock
  // tells the last time heard and does not run; once let go it runs on
  // from there.
  void Hold(bool held);

  // Forgets everything: the next report anchors anew.
  void Reset();

  // True while the player holds the clock.
  bool Held() const;

  // A held clock stands, so its readers may wait without a time limit:
  // `changed` tells them when it is let go or set anew while held (a
  // report, a Reset). A running clock tells nobody (its readers wait for
  // their next due time). `changed` runs on the thread that changed the
  // clock, with no lock of the clock held, and must not watch or unwatch.
  // Returns the token for Unwatch.
  uint64_t Watch(std::function<void()> changed);
  // Ends a watch; waits for a call of it in progress.
  void Unwatch(uint64_t token);

 private:
  int64_t NowLocked(int64_t now) const;
  // MasterReport's change, made under mutex_; `held`: whether the clock
  // was held.
  Report ApplyReport(int source, int64_t heard, int64_t heldMs, bool* held);
  // Calls every watcher (no lock of the clock held).
  void TellWatchers();

  const std::function<int64_t()> nowMs_;
  mutable std::mutex mutex_;
  int master_ = kNoMaster;       // guarded by mutex_
  int64_t anchorRecord_ = kUnset;  // guarded by mutex_
  int64_t anchorMs_ = 0;         // guarded by mutex_
  bool silent_ = false;          // guarded by mutex_
  int64_t longestRun_ = kLongestRunMs;  // guarded by mutex_; past anchorMs_ for the master
  bool held_ = false;            // guarded by mutex_; kept through Reset
  uint32_t anchorings_ = 0;      // guarded by mutex_; wraps

  std::mutex watchMutex_;  // held while the watchers are called
  std::map<uint64_t, std::function<void()>> watchers_;  // guarded by watchMutex_
  uint64_t nextWatch_ = 1;                              // guarded by watchMutex_
};

// The process-wide clock of the player (the framework's monotonic clock).
RecordClock& PlayerRecordClock();

}  // namespace avcore
