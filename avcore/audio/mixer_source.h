// What the receive mixer needs of a source (a mixed remote audio stream).
// Called on the tick thread with the mixer's source lock held shared.
#pragma once

#include <cstdint>

#include "avcore/core/media_buffer.h"

namespace avcore::audio {

class MixerSource {
 public:
  // The next 20 ms block (audio_block.h), or none.
  virtual MediaBufferPtr GetAudioData() = 0;
  virtual int GetStreamID() const = 0;
  // The timestamp of the block being played, for the paired video.
  virtual void SetAudioTime(int64_t time) = 0;

 protected:
  ~MixerSource() = default;
};

}  // namespace avcore::audio
