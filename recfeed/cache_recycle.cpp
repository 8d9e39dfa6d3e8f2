// Cache recycling of FileReader: frees whole 3-second buckets of cached
// blocks far from the play position, keeping a share of the low-water
// amount on each side of it.
#include "recfeed/feed_log.h"
#include "recfeed/file_reader.h"
#include "recfeed/resource_manager.h"

namespace recfeed {
namespace {
constexpr uint64_t kBucketMs = 3000;
constexpr uint64_t kPlayPassGapMs = 2000;

// The share of the low-water amount kept before and after the play position
// (single precision, as the settings give the share).
void keep_amounts(const FileReaderSettings& s, uint64_t& left, uint64_t& right) {
  // left_percent is a fraction of one: 0.25 with a low water of 100 MB keeps 25 MB before the
  // position and 75 MB after it.
  left = static_cast<uint64_t>(s.left_percent * static_cast<float>(s.low_water));
  right = static_cast<uint64_t>((1.0f - s.left_percent) * static_cast<float>(s.low_water));
}
}  // namespace

// Runs only above the low-water amount. Both sides work from one scan: releasing blocks changes
// the cache but not the buckets, so the running totals still hold for the second side.
void FileReader::recycle_when_seek(uint64_t play_time) {
  if (!settings_.enable_recycle) return;
  if (stats_.cached_bytes() <= settings_.low_water) return;
  Buckets buckets;
  scan_memory(buckets);
  uint64_t left_keep = 0;
  uint64_t right_keep = 0;
  keep_amounts(settings_, left_keep, right_keep);
  recycle_left(buckets, play_time, left_keep);
  recycle_right_when_seek(buckets, play_time, right_keep);
}

void FileReader::recycle_during_play(uint64_t play_time, uint64_t buffer_point, uint64_t now_ms) {
  if (!settings_.enable_recycle) return;
  if (stats_.cached_bytes() < settings_.high_water) return;
  // The first call at or above high water only starts the clock. Started at 10000, a call at 12000
  // still returns and one at 12001 makes the pass.
  if (!play_pass_started_) {
    play_pass_started_ = true;
    last_play_pass_ms_ = now_ms;
  }
  if (now_ms - last_play_pass_ms_ <= kPlayPassGapMs) return;
  Buckets buckets;
  scan_memory(buckets);
  uint64_t left_keep = 0;
  uint64_t right_keep = 0;
  keep_amounts(settings_, left_keep, right_keep);
  // The left side is measured from the play position, the right side from the buffer point, so
  // what is buffered between the two stays cached.
  recycle_left(buckets, play_time, left_keep);
  recycle_right_during_play(buckets, buffer_point, right_keep);
  last_play_pass_ms_ = now_ms;
}

// Sorts the cached blocks by play time into buckets without freeing any. The locks taken here are
// gone when it returns, so release_bucket() has to look each block up again.
void FileReader::scan_memory(Buckets& buckets) {
  {
    GMReadGuard table(table_lock_);
    for (auto& [name, entry] : files_) {
      GMReadGuard entry_guard(entry->entry_lock);
      for (auto& [offset, block] : entry->blocks) {
        int64_t t = block->play_time.load();
        if (t < 0) {
          feed_log(kLogError, "FileReader::scan_memory", "assert. find block's palytime unset. %s:%d",
                   name.c_str(), static_cast<int>(offset));
          // A block without a play time fits no bucket, so it is neither counted nor released by
          // this pass.
          continue;
        }
        // Rounds down to the bucket's start: 7400 ms falls into bucket 6000.
        uint64_t key = static_cast<uint64_t>(t) / kBucketMs * kBucketMs;
        Bucket& bucket = buckets[key];
        bucket.key = key;
        // Each block counts as one full read unit, so sizes here are multiples of it.
        bucket.size += settings_.read_unit;
        bucket.blocks.emplace_back(offset, entry);
      }
    }
  }
  uint64_t total = 0;
  for (auto& [key, bucket] : buckets) {
    // Totals run in key order: bucket sizes 4, 4 and 8 give 4, 8 and 16. The difference of two
    // totals is the size of the buckets after the first, up to and including the second.
    total += bucket.size;
    bucket.running_total = total;
  }
}

void FileReader::recycle_left(Buckets& buckets, uint64_t play_time, uint64_t keep) {
  auto r = buckets.lower_bound(play_time);  // first key >= t
  if (r == buckets.begin()) {
    feed_log(kLogWarning, "FileReader::recycle_left", "左边区域无可回收内存");
    return;
  }
  // At play time 7000 the first key not below it is 9000, so this steps back to 6000, the bucket
  // that holds the position.
  --r;  // last key below t
  // A single bucket on this side is never released.
  if (r == buckets.begin()) {
    feed_log(kLogWarning, "FileReader::recycle_left", "左边区域无可回收内存");
    return;
  }
  if (r->second.running_total <= keep) {
    feed_log(kLogWarning, "FileReader::recycle_left", "左边区域总大小:%lld 低于回收阈值%lld,不进行回收",
             static_cast<long long>(r->second.running_total), static_cast<long long>(keep));
    return;
  }
  uint64_t kept = 0;
  // A reverse iterator points at the element before its base, so the walk starts at r itself and
  // goes towards older buckets.
  for (auto it = std::make_reverse_iterator(std::next(r)); it != buckets.rend(); ++it) {
    // The bucket that reaches the amount is kept whole. With keep 10 and buckets of 4, three stay
    // (12) and older ones go.
    if (kept < keep) {
      kept += it->second.size;
      continue;
    }
    feed_log(kLogDebug, "FileReader::recycle_left", "回收区间%lld",
             static_cast<long long>(it->first));
    release_bucket(it->second);
  }
}

// The first bucket above the position is neither counted nor released, as it is played next.
// Release starts at the far end and works back towards it.
void FileReader::recycle_right_when_seek(Buckets& buckets, uint64_t play_time, uint64_t keep) {
  auto r = buckets.upper_bound(play_time);  // first key above t
  if (r == buckets.end() || std::next(r) == buckets.end()) {
    feed_log(kLogWarning, "FileReader::recycle_right_when_seek", "右侧区域无可回收内存");
    return;
  }
  uint64_t total = buckets.rbegin()->second.running_total - r->second.running_total;
  if (total <= keep) {
    feed_log(kLogWarning, "FileReader::recycle_right_when_seek",
             "右侧区域总大小:%lld 低于回收阈值%lld,不进行回收", static_cast<long long>(total),
             static_cast<long long>(keep));
    return;
  }
  uint64_t freed = 0;
  for (auto it = buckets.rbegin(); it->first != r->first; ++it) {
    // With keep 10 and four buckets of 4 beyond r, total is 16 and 6 must go: two buckets are
    // released and 8 remain.
    if (freed >= total - keep) {
      feed_log(kLogWarning, "FileReader::recycle_right_when_seek",
               "右侧区域回收%lldKB,缓存最右侧播放时间:%llds,当前播放时间:%llds",
               static_cast<long long>(freed / 1024), static_cast<long long>(it->first / 1000),
               static_cast<long long>(play_time / 1000));
      return;
    }
    release_bucket(it->second);
    freed += it->second.size;
  }
}

void FileReader::recycle_right_during_play(Buckets& buckets, uint64_t buffer_point,
                                           uint64_t keep) {
  if (buckets.empty()) {
    feed_log(kLogError, "FileReader::recycle_right_during_play", "assert");
    return;
  }
  // The buffer point's own bucket is the limit: at 10000 ms it is 9000, and just the buckets from
  // 12000 on may go.
  uint64_t c = buffer_point / kBucketMs * kBucketMs;
  uint64_t last = buckets.rbegin()->first;
  if (c == last) {
    feed_log(kLogDebug, "FileReader::recycle_right_during_play",
             "缓冲点等于缓存右边界，都是有效缓存，不需要回收");
    return;
  }
  if (last < c) {
    feed_log(kLogDebug, "FileReader::recycle_right_during_play", "assert 缓冲点%lld大于缓存右边界%lld",
             static_cast<long long>(c), static_cast<long long>(last));
    return;
  }
  // One pass frees about a fifth of the right share, not everything above it; later passes take
  // more if the cache stays high.
  uint64_t target = static_cast<uint64_t>(static_cast<double>(keep) * 0.2);
  uint64_t freed = 0;
  for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
    if (it->first <= c) {
      feed_log(kLogWarning, "FileReader::recycle_right_during_play",
               "回收到当前缓冲点，停止回收。总共回收:%lldKB", static_cast<long long>(freed / 1024));
      return;
    }
    // Released before the target is checked, so a pass that gets here frees at least one bucket.
    release_bucket(it->second);
    freed += it->second.size;
    if (freed >= target) {
      feed_log(kLogWarning, "FileReader::recycle_right_during_play",
               "回收满预期量%lldKB，停止回收。当前回收点:%lldms", static_cast<long long>(freed / 1024),
               static_cast<long long>(it->first));
      return;
    }
  }
}

void FileReader::release_bucket(const Bucket& bucket) {
  for (const auto& [offset, entry] : bucket.blocks) {
    // Declared before the guard, so it is destroyed after it.
    BlockRef dropped;  // freed after the lock is released
    GMWriteGuard entry_guard(entry->entry_lock);
    auto it = entry->blocks.find(offset);
    // The block may have left the map since the scan; it is then skipped.
    if (it != entry->blocks.end()) {
      dropped = std::move(it->second);
      entry->blocks.erase(it);
    }
  }
}

}  // namespace recfeed
