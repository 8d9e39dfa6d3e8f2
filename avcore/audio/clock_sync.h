// AudioClockSync: how a player's audio receive stream keeps to the shared
// record clock (avcore/core/record_clock.h). A small decision class: the
// stream asks before it hands its head block to the render and tells after.
//
// The master plays every block as it comes and reports what is heard: the
// record time at the end of the block just handed over less what the render
// still holds. Any other stream keeps its blocks on the clock: a block that
// would be heard more than kToleranceMs after its record time is dropped
// (the stream was set up late, or its blocks piled up behind a stall), one
// that would be heard more than kToleranceMs early is preceded by exactly
// that much silence. A block more than kNewPositionMs away from the clock
// belongs to another position (a seek the master has not played yet) and
// plays as it comes.
//
// Align is the same rule for one block against a record time: the receive
// mixer uses it with the time of the block it mixes, for every source.
//
// What the render still holds comes from the sound server (its buffer and
// its device's latency): it is what makes the clock tell what is heard now,
// not what was handed over. A figure no device gives (negative, or more
// than kLongestUnplayedMs) says nothing about what is heard: the master's
// report is skipped and the clock runs on from the last one, as through a
// gap in the sound, until a figure makes sense again.
//
// Thread-safety: none; the stream's tick thread owns it. The clock must
// outlive it.
#pragma once

#include <cstdint>

#include "avcore/core/record_clock.h"

namespace avcore::audio {

class AudioClockSync {
 public:
  static constexpr int64_t kToleranceMs = 8;
  static constexpr int64_t kNewPositionMs = 1000;
  // The most sound a render may hold not yet heard: its ring and the
  // server's buffer (a tenth of a second each) and a slow device's latency.
  static constexpr int64_t kLongestUnplayedMs = 2000;

  // `source`: the stream's id (positive).
  AudioClockSync(RecordClock& clock, int source) : clock_(clock), source_(source) {}

  enum class Action { kPlay, kSilenceFirst, kDrop };
  struct Plan {
    Action action = Action::kPlay;
    int64_t silenceMs = 0;  // kSilenceFirst: silence to hand over before the block
  };
  // The head block starts at record time `blockTime`; the render holds
  // `unplayedMs` not yet heard.
  Plan Before(int64_t blockTime, int64_t unplayedMs);
  // A block of record time `blockTime` would start to sound when record
  // time `heard` does: kPlay within `toleranceMs` either way or farther than
  // kNewPositionMs, else kDrop (late) or kSilenceFirst with the lead.
  static Plan Align(int64_t blockTime, int64_t heard, int64_t toleranceMs);
  // A block ending at record time `blockEnd` went to the render, which now
  // holds `unplayedMs`: a master reports `blockEnd` less that as heard now,
  // and that the clock may run on that far without it (a figure out of
  // range is logged, at most a few lines in ten seconds, and counts as
  // Idle).
  void Played(int64_t blockEnd, int64_t unplayedMs);
  // No block this tick (silence went to the render instead): a master's
  // clock runs on without it.
  void Idle();
  // The stream stops; a master hands over.
  void Stop();

  bool IsMaster() const { return clock_.Master() == source_; }

 private:
  RecordClock& clock_;
  const int source_;
};

}  // namespace avcore::audio
