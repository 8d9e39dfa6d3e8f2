// The audio recording tap: the mixed audio streams and the mixers offer
// their blocks to it. Kind 2 is a receive stream's decoded block, kind 3 the
// block a mixer played for a source; a null `data` with length 0 ends the
// recording of that stream and kind. Called on the streams' and mixers'
// threads; the data lives only for the call.
#pragma once

#include <cstdint>

namespace avcore::audio {

class AudioRecordCallback {
 public:
  virtual void OnAudioFrame(const char* key, int streamID, int type, const uint8_t* data, int length) = 0;

 protected:
  ~AudioRecordCallback() = default;
};

}  // namespace avcore::audio
