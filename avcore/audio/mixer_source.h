// What the receive mixer needs of a source (a mixed remote audio stream).
// Called on the tick thread with the mixer's source lock held shared.
#pragma once

#include <cstdint>

#include "avcore/core/media_buffer.h"
#include "avcore/core/record_clock.h"

namespace avcore::audio {

class MixerSource {
 public:
  // The next 20 ms block (audio_block.h), or none.
  virtual MediaBufferPtr GetAudioData() = 0;
  // On the shared record clock (record_clock.h): the next block without the
  // lip-sync hold-back (the paired pictures keep to the clock instead).
  // With `heard` other than RecordClock::kUnset, the block to sound while
  // record time `heard` does, by AudioClockSync::Align with `toleranceMs`:
  // blocks whose time has passed are dropped, an early head stays queued
  // and none is returned. `*droppedUntil`: the record time just behind the
  // last block dropped as late, RecordClock::kUnset when none was.
  virtual MediaBufferPtr GetAudioDataAt(int64_t heard, int64_t toleranceMs, int64_t* droppedUntil) = 0;
  // The record time of the block GetAudioDataAt would look at first,
  // RecordClock::kUnset when none is queued; nothing is taken or dropped.
  virtual int64_t HeadTime() = 0;
  virtual int GetStreamID() const = 0;
  // The timestamp of the block being played, for the paired video.
  virtual void SetAudioTime(int64_t time) = 0;
  // The player left its position (a seek): what the source holds for it,
  // queued blocks and a block not yet whole, is dropped. Any thread.
  virtual void DropHeld() = 0;

 protected:
  ~MixerSource() = default;
};

}  // namespace avcore::audio
