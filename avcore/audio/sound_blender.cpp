/*
 * Gathers frames from several capture threads into one queue per source and turns them, one Mix
 * call at a time, into a single frame. A frame enters through InputData, waits in its source's
 * queue and leaves in Mix, which sums the samples and then returns the buffer to that queue for
 * reuse. A source has to be added before its frames are kept. The table lock keeps queues alive
 * while frames move, and each queue's mutex guards its contents. Mix calls must not overlap, since
 * they write standard_timestamp_ under a shared lock.
 */
#include "avcore/audio/sound_blender.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "avcore/audio/audio_mix.h"
#include "avcore/core/media_clock.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {

// One source's queue. Frames taken out go back to `spare` so that a
// steady source allocates nothing.
struct SoundBlender::AudioData {
  explicit AudioData(int id) : streamID(id) {}

  void Put(const uint8_t* frame, int length) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint8_t> block;
    // A recycled block already has the capacity of one frame, so the assign below only copies.
    if (!spare.empty()) {
      block = std::move(spare.back());
      spare.pop_back();
    }
    block.assign(frame, frame + length);
    frames.push_back(std::move(block));
    count.store(static_cast<int>(frames.size()), std::memory_order_relaxed);
  }
  bool Take(std::vector<uint8_t>* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (frames.empty()) return false;
    *out = std::move(frames.front());
    frames.pop_front();
    count.store(static_cast<int>(frames.size()), std::memory_order_relaxed);
    return true;
  }
  void Give(std::vector<uint8_t>&& block) {
    std::lock_guard<std::mutex> lock(mutex);
    // The limit of 8 keeps a long backlog from pinning its memory; a block beyond it is freed by
    // the caller.
    if (spare.size() < 8) spare.push_back(std::move(block));
  }

  const int streamID;
  std::mutex mutex;
  std::deque<std::vector<uint8_t>> frames;  // guarded by mutex
  std::vector<std::vector<uint8_t>> spare;  // guarded by mutex
  std::atomic<int> count{0};                // queue length, read without the mutex
};

SoundBlender::SoundBlender(int samplesPerFrame) : samples_(samplesPerFrame) {}

// Defined here because destroying the table's unique_ptr elements needs the complete AudioData,
// which the header only declares.
SoundBlender::~SoundBlender() = default;

int SoundBlender::AddReceiver(int streamID) {
  std::unique_lock<std::shared_mutex> lock(table_mutex_);
  for (auto& entry : table_) {
    if (entry->streamID == streamID) {
      LogWarrning("[SoundBlender] : AddReceiver this id already exist");
      return -9971;
    }
  }
  auto* data = new (std::nothrow) AudioData(streamID);
  if (data == nullptr) {
    LogError("[SoundBlender] : AddReceiver new AudioData failed");
    return -10000;
  }
  table_.emplace_back(data);
  LogMessage("[SoundBlender] : AddReceiver add new streamID[%d] to the mixer", streamID);
  return 0;
}

int SoundBlender::RemoveReceiver(int streamID) {
  std::unique_lock<std::shared_mutex> lock(table_mutex_);
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    if ((*it)->streamID == streamID) {
      // The exclusive lock guarantees that no InputData or Mix still uses the queue and its mutex
      // when they are destroyed.
      table_.erase(it);
      LogMessage("[SoundBlender] : RemoveReceiver Remove streamID[%d] from the mixer", streamID);
      return 0;
    }
  }
  LogWarrning("[SoundBlender] : RemoveReceiver Do not find streamID[%d] int the mixer", streamID);
  return 0;
}

int SoundBlender::InputData(int streamID, const uint8_t* frame, int length) {
  // Mix reads the timestamp behind the samples without checking the size, so this test is what
  // keeps that read in bounds. With 320 samples only 648 bytes pass.
  if (frame == nullptr || length != frame_bytes()) return 1;
  std::shared_lock<std::shared_mutex> lock(table_mutex_);
  bool found = false;
  for (auto& entry : table_) {
    if (entry->streamID != streamID) continue;
    found = true;
    try {
      entry->Put(frame, length);
    } catch (const std::bad_alloc&) {
      // A frame that cannot be stored is dropped; the source goes on.
    }
  }
  if (!found) LogWarrning("[SoundBlender] : InputDataDo not find streamID[%d] in the mixer", streamID);
  return 0;
}

int SoundBlender::Mix(uint8_t* out) {
  std::shared_lock<std::shared_mutex> lock(table_mutex_);
  bool backlog = false;
  size_t holding = 0;
  for (auto& entry : table_) {
    int n = entry->count.load(std::memory_order_relaxed);
    if (n >= kBacklogReady) {
      backlog = true;
      break;
    }
    if (n > 0) ++holding;
  }
  // Counts of 1, 0 and 2 are not ready, as 2 of 3 sources hold a frame; 5, 0 and 0 are, through
  // the backlog. An empty table also passes and yields a frame from no inputs. Only Mix takes
  // frames, so the counts cannot fall before the loop below.
  if (!backlog && holding != table_.size()) return -9971;

  TimePointCallback callback = time_point_.load();
  std::vector<std::pair<AudioData*, std::vector<uint8_t>>> taken;
  std::vector<MixInput> inputs;
  taken.reserve(table_.size());
  inputs.reserve(table_.size());
  for (size_t k = 0; k < table_.size(); ++k) {
    AudioData& entry = *table_[k];
    std::vector<uint8_t> block;
    if (!entry.Take(&block)) continue;
    int64_t ts;
    std::memcpy(&ts, block.data() + samples_ * 2, sizeof(ts));
    LogDebug("[SoundBlender] : streamID[%d] standard timestamp:%lu, timestamp:%lu, first minus:%d, minus timestamp:%d, count:%d",
             entry.streamID, static_cast<unsigned long>(standard_timestamp_), static_cast<unsigned long>(ts), 0,
             static_cast<int>(standard_timestamp_ - ts), entry.count.load(std::memory_order_relaxed));
    // Only the source at index 0 moves the stamp; when it has no frame, the value of the previous
    // mix stays in use.
    if (k == 0) standard_timestamp_ = ts;
    if (callback != nullptr) {
      TimePointInfo info{};
      info.streamID = entry.streamID;
      info.frameTimestamp = standard_timestamp_;
      info.perfCounterMs = standard_timestamp_;
      info.localTimeMs = GetLocalTimeMs();
      info.stage = 2100;
      // Runs with the table lock held, so the callback must not add or remove receivers. The info
      // lives on the stack and is valid only during the call.
      callback(&info);
      info.stage = 2101;
      callback(&info);
      info.perfCounterMs = GetPerfCounterMs();
      info.localTimeMs = GetLocalTimeMs();
      info.stage = 2102;
      callback(&info);
    }
    taken.emplace_back(&entry, std::move(block));
  }
  // The inputs point into the blocks held by `taken`, so the blocks may go back to their queues
  // only after MixBlocks. The sample count leaves out the trailing timestamp.
  for (auto& [entry, block] : taken) inputs.push_back({reinterpret_cast<const int16_t*>(block.data()), samples_});
  MixBlocks(inputs.data(), static_cast<int>(inputs.size()), samples_, reinterpret_cast<int16_t*>(out));
  std::memcpy(out + samples_ * 2, &standard_timestamp_, sizeof(standard_timestamp_));
  for (auto& [entry, block] : taken) entry->Give(std::move(block));
  return 0;
}

int SoundBlender::SetTimePointCallback(TimePointCallback callback) {
  // A callback that was set can therefore be replaced but not cleared.
  if (callback == nullptr) {
    LogMessage("[SoundBlender]: SetTimePointCallback invalid param");
    return 0;
  }
  time_point_.store(callback);
  LogMessage("[SoundBlender]: SetTimePointCallback success");
  return 0;
}

int SoundBlender::receiver_count() {
  std::shared_lock<std::shared_mutex> lock(table_mutex_);
  return static_cast<int>(table_.size());
}

int SoundBlender::queued(int streamID) {
  std::shared_lock<std::shared_mutex> lock(table_mutex_);
  for (auto& entry : table_)
    if (entry->streamID == streamID) return entry->count.load(std::memory_order_relaxed);
  return 0;
}

}  // namespace avcore::audio
