// The live streams (601-700) an audio stream forwards its frames to.
// Thread-safety: every member may be called from any thread; Forward and
// ForwardAll call the live entry with no lock held (the live stream may
// take the registry's locks).
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "avcore/core/live/live_frame.h"
#include "avcore/include/live_params.h"

namespace avcore::audio {

class LiveTargets {
 public:
  // The entry frames go through: OnLiveFrame (tests give their own).
  using Entry = void (*)(int liveID, const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data,
                         int length);
  explicit LiveTargets(Entry entry = &OnLiveFrame) : entry_(entry) {}

  // False when already present (nothing changes).
  bool Add(int liveID) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(ids_.begin(), ids_.end(), liveID) != ids_.end()) return false;
    ids_.push_back(liveID);
    return true;
  }
  // False when absent.
  bool Remove(int liveID) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(ids_.begin(), ids_.end(), liveID);
    if (it == ids_.end()) return false;
    ids_.erase(it);
    return true;
  }
  // Hands one captured frame (PCM and its trailer) to every live stream,
  // described as audio of `rate`, `channels` and `bits`.
  void Forward(int streamID, int rate, int channels, int bits, const uint8_t* data, int length) {
    std::vector<int> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ids_.empty()) return;
      ids = ids_;
    }
    LiveSourceInfo info{};
    info.streamID = streamID;
    // Audio sources fill the three last words with rate, channels, bits.
    info.width = rate;
    info.height = channels;
    info.fps = bits;
    for (int id : ids) entry_(id, &info, 0, 2, data, length);
  }
  // Hands every frame of `frames` (each PCM and its trailer) to every live
  // stream as audio from media source `source`.
  void ForwardAll(const LiveSourceInfo& info, int source, const std::vector<std::vector<uint8_t>>& frames) {
    if (frames.empty()) return;
    std::vector<int> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ids = ids_;
    }
    for (int id : ids)
      for (const std::vector<uint8_t>& frame : frames) entry_(id, &info, source, 2, frame.data(), static_cast<int>(frame.size()));
  }
  bool empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.empty();
  }

 private:
  const Entry entry_;
  std::mutex mutex_;
  std::vector<int> ids_;  // guarded by mutex_
};

}  // namespace avcore::audio
