// What the audio record manager needs of a stream it records: the mixed
// local and the mixed remote audio streams register recording taps by key.
#pragma once

#include "avcore/audio/audio_record_callback.h"

namespace avcore::audio {

class AudioRecordSource {
 public:
  // 0, or -1 for a bad key or callback or a stream that does not run (see
  // the stream classes): a tap is taken only where a stop will end it.
  virtual int AddAudioRecordCallback(const char* key, AudioRecordCallback* callback) = 0;
  virtual int RemoveAudioRecordCallback(const char* key) = 0;

 protected:
  ~AudioRecordSource() = default;
};

}  // namespace avcore::audio
