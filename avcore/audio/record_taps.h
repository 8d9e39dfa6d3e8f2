// The recording taps of one mixer or stream, by key (audio_record_callback.h).
// The taps are called under the tap lock, so a tap must not add or remove
// taps of the same owner from inside OnAudioFrame.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "avcore/audio/audio_record_callback.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {

class RecordTaps {
 public:
  static constexpr size_t kMaxKeyChars = 255;

  // `owner` names the class in the log texts ("SoundBlendSend").
  explicit RecordTaps(const char* owner) : owner_(owner) {}

  // 0 (an existing key keeps its tap, logged), -1 for a null, empty or
  // over-long key or a null tap. *added tells whether the key is new.
  int Add(const char* key, AudioRecordCallback* tap, bool* added = nullptr) {
    if (added != nullptr) *added = false;
    if (key == nullptr || key[0] == '\0' || std::strlen(key) > kMaxKeyChars) {
      LogError("%s::AddAudioRecordCallback invalid key", owner_);
      return -1;
    }
    if (tap == nullptr) {
      LogError("%s::AddAudioRecordCallback invalid callback", owner_);
      return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!taps_.emplace(key, tap).second) {
      LogMessage("%s::AddAudioRecordCallback audio record callback already exist for this key : %s", owner_, key);
      return 0;
    }
    if (added != nullptr) *added = true;
    return 0;
  }
  // 0, or -1 for a null or empty key; an absent key changes nothing.
  int Remove(const char* key) {
    if (key == nullptr || key[0] == '\0') {
      LogError("%s::RemoveAudioRecordCallback invalid key", owner_);
      return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    taps_.erase(key);
    return 0;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    taps_.clear();
  }
  // Offers one block (null data and length 0: an end mark) to every tap.
  void Call(int streamID, int kind, const uint8_t* data, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, tap] : taps_) tap->OnAudioFrame(key.c_str(), streamID, kind, data, length);
  }

 private:
  const char* const owner_;
  std::mutex mutex_;
  std::map<std::string, AudioRecordCallback*> taps_;  // guarded by mutex_
};

}  // namespace avcore::audio
