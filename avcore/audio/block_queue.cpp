#include "avcore/audio/block_queue.h"

#include "avcore/audio/audio_block.h"

namespace avcore::audio {

void BlockQueue::Append(MediaBufferPtr block) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.push_back(std::move(block));
}

int BlockQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(blocks_.size());
}

PullResult BlockQueue::Pull(int holdBack, const QueueCounts& counts) {
  PullResult result;
  std::lock_guard<std::mutex> lock(mutex_);
  int n = static_cast<int>(blocks_.size());
  if (n - holdBack > counts.maximum) {
    result.dropped = n - holdBack - counts.maximum;
    blocks_.erase(blocks_.begin(), blocks_.begin() + result.dropped);
  }
  n = static_cast<int>(blocks_.size());
  if (n - holdBack > counts.vadStart) {
    result.trimWanted = n - holdBack - counts.vadStop;
    result.lengthBefore = n;
    for (auto it = blocks_.begin(); it != blocks_.end() && result.removedSilent < result.trimWanted;) {
      if (!BlockVoice(it->get())) {
        it = blocks_.erase(it);
        ++result.removedSilent;
      } else {
        ++it;
      }
    }
  }
  if (static_cast<int>(blocks_.size()) > holdBack && holdBack >= 0) {
    result.block = std::move(blocks_.front());
    blocks_.pop_front();
  }
  return result;
}

}  // namespace avcore::audio
