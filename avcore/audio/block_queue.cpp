/*
 * Keeps blocks in arrival order and offers two ways to catch up, each done under one hold of the
 * queue lock so that an append cannot fall between the length check and the removal. Pull takes
 * the head out of the queue; TrimThenPeek leaves it there, and PopFront removes it once the caller
 * is done with it. Both report what they removed in the PullResult.
 */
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
  // Held-back blocks do not count against the maximum: with holdBack 2, maximum 10 and 15 blocks
  // queued, 3 are dropped and 12 stay.
  if (n - holdBack > counts.maximum) {
    result.dropped = n - holdBack - counts.maximum;
    blocks_.erase(blocks_.begin(), blocks_.begin() + result.dropped);
  }
  n = static_cast<int>(blocks_.size());
  if (n - holdBack > counts.vadStart) {
    result.trimWanted = n - holdBack - counts.vadStop;
    result.lengthBefore = n;
    result.removedSilent = TrimSilentLocked(result.trimWanted);
  }
  // Tests the length left after dropping and trimming; a negative holdBack hands out nothing.
  if (static_cast<int>(blocks_.size()) > holdBack && holdBack >= 0) {
    result.block = std::move(blocks_.front());
    blocks_.pop_front();
  }
  return result;
}

int BlockQueue::TrimSilentLocked(int wanted) {
  int removed = 0;
  for (auto it = blocks_.begin(); it != blocks_.end() && removed < wanted;) {
    if (!BlockVoice(it->get())) {
      it = blocks_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

PullResult BlockQueue::TrimThenPeek(const QueueCounts& counts) {
  PullResult result;
  std::lock_guard<std::mutex> lock(mutex_);
  int n = static_cast<int>(blocks_.size());
  // Silence goes first here, which spares voiced blocks: the drop below takes just what trimming
  // left beyond the maximum.
  if (n > counts.vadStart) {
    result.trimWanted = n - counts.vadStop;
    result.lengthBefore = n;
    result.removedSilent = TrimSilentLocked(result.trimWanted);
  }
  n = static_cast<int>(blocks_.size());
  if (n > counts.maximum) {
    result.dropped = n - counts.maximum;
    blocks_.erase(blocks_.begin(), blocks_.begin() + result.dropped);
  }
  if (!blocks_.empty()) result.block = blocks_.front();
  return result;
}

int64_t BlockQueue::HeadTimestamp(int64_t none) {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.empty() ? none : BlockTimestamp(blocks_.front().get());
}

void BlockQueue::PopFront(const MediaBuffer* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The queue may have changed since the peek; comparing pointers keeps a newer head from being
  // removed instead.
  if (!blocks_.empty() && blocks_.front().get() == block) blocks_.pop_front();
}

void BlockQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.clear();
}

}  // namespace avcore::audio
