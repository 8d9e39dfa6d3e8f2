/*
 * Keeps a first-in, first-out list of copied audio blocks per stream ID: Put appends to a list
 * that AddKey made, and Drain takes from the front.
 */
#include "avcore/audio/playback_loop.h"

#include <new>

namespace avcore::audio {

PlaybackLoop* PlaybackLoop::GetInstance() {
  // Initialised once: if this allocation fails, every later call returns null too.
  static PlaybackLoop* instance = new (std::nothrow) PlaybackLoop();
  return instance;
}

PlaybackLoop* PlaybackLoop::GetSendInstance() {
  static PlaybackLoop* instance = new (std::nothrow) PlaybackLoop();
  return instance;
}

int PlaybackLoop::AddKey(int streamID) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.try_emplace(streamID);
  return 0;
}

int PlaybackLoop::RemoveKey(int streamID) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.erase(streamID);
  return 0;
}

int PlaybackLoop::Put(int streamID, const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return 1;
  MediaBufferPtr block;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    block = pool_.GetBuffer(length);
  }
  if (!block || block->CopyToBuffer(data, length) != 0) return 1;
  // Taken only after the copy, so copying a block does not hold up Drain.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.find(streamID);
  if (it != blocks_.end()) it->second.push_back(std::move(block));
  return 0;
}

void PlaybackLoop::Drain(std::vector<MediaBufferPtr>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, list] : blocks_) {
    if (list.empty()) continue;
    // A stream with three waiting blocks needs three calls to empty.
    out->push_back(std::move(list.front()));
    list.pop_front();
  }
}

}  // namespace avcore::audio
