// IndexManager: which streams to read, from where, at a play time.
#include <algorithm>
#include <limits>

#include "base/gmhelper/gm_rw_lock.h"
#include "recfeed/feed_log.h"
#include "recfeed/index_manager.h"

namespace recfeed {
namespace {

bool is_big_or_document(const StreamSlot& slot) {
  return (slot.media_type == kMediaVideo && slot.resource_id == kBigVideoResource) ||
         slot.media_type == kMediaDocument;
}

// Video with a resource other than the big one counts as small.
bool is_small_video(const StreamSlot& slot) {
  return slot.media_type == kMediaVideo && slot.resource_id != kBigVideoResource;
}

}  // namespace

// Builds the reading plan for play time t: one group for the layout in force at t, with its
// streams cut to begin there, then one for each later layout. Returns false with out untouched
// when the timeline has no layout for t.
bool IndexManager::get_stream_groups(uint64_t t, const DpSeekRequest& request,
                                     std::vector<StreamGroup>& out) {
  DpLayout work;
  if (!timeline_.get_new_layout(t, work)) return false;
  out.clear();
  // The steps below swap streams, remove windows and move work.begin, so the search for later
  // layouts and the comparison with them need this unchanged copy.
  const DpLayout reference = work;
  std::vector<StreamSlot> extra;
  // Must run before set_layout_begin_location: the camera look-up uses layout.begin as an exact
  // key, and that call moves it.
  apply_window_mode(work, request, extra);
  set_layout_begin_location(work, extra, t);
  add_stream_group(work, extra, out);
  bool differed = false;
  const auto& layouts = timeline_.layouts();
  for (auto it = layouts.upper_bound(reference.begin); it != layouts.end(); ++it) {
    extra.clear();
    DpLayout later = it->second;
    // The window choice holds only until the first layout that differs. With later layouts at
    // 1000, 2000 and 3000 where 2000 differs, 1000 is adapted, while 2000 and 3000 stay as
    // recorded even if 3000 matches the reference again.
    if (differed || later.differs(reference)) {
      differed = true;
    } else {
      apply_window_mode(later, request, extra);
    }
    add_stream_group(later, extra, out);
  }
  // Compares neighbouring groups, so it has to wait until the last one is added.
  mark_stream_switch(out);
  return true;
}

// Mode 1 gives the chosen window its big video and the others small ones. Mode 2 keeps only the
// chosen window, also with big video, and saves the audio of the rest in extra. Mode 3 has no
// chosen window and makes them all small. Other modes leave the layout as it is.
void IndexManager::apply_window_mode(DpLayout& layout, const DpSeekRequest& request,
                                     std::vector<StreamSlot>& extra) {
  if (request.mode < 1 || request.mode > 3) return;
  const WindowKey chosen{static_cast<uint32_t>(request.user_id), request.window_type};
  auto change = [&](const WindowKey& key, LayoutWindow& window, bool big) {
    StreamSlot slot;
    // When no camera stream is found the window keeps the stream it has.
    if (find_camera_video_stream(layout.begin, key, big, slot)) window.main_stream = slot;
  };
  for (auto it = layout.windows.begin(); it != layout.windows.end();) {
    LayoutWindow& window = it->second;
    const bool is_chosen = request.mode != 3 && it->first == chosen;
    if (is_chosen) {
      if (window.main_stream.present != 0 && is_small_video(window.main_stream)) {
        change(it->first, window, true);
      }
    } else if (request.mode == 2) {
      if (window.companion.present != 0 && window.companion.media_type == kMediaAudio) {
        // The slot is copied out before the erase destroys its window. Without it, choosing one
        // user in mode 2 would silence the others.
        extra.push_back(window.companion);
      }
      // erase already returns the next window, so the increment at the loop's end has to be
      // skipped.
      it = layout.windows.erase(it);
      continue;
    } else if (window.main_stream.present != 0 && is_big_or_document(window.main_stream)) {
      change(it->first, window, false);
    }
    ++it;
  }
}

// Looks up the camera video of one window in the slider entry that starts exactly at begin. If the
// wanted size is absent the other size stands in; with neither present it returns false and out is
// unchanged.
bool IndexManager::find_camera_video_stream(uint64_t begin, const WindowKey& key, bool big,
                                            StreamSlot& out) {
  const char* const where = "IndexManager::find_camera_vedio_stream";
  const auto& slider = timeline_.slider();
  auto entry = slider.find(begin);
  if (entry == slider.end()) {
    feed_log(kLogError, where, "cant find playtime:%lld in windows slider",
             static_cast<long long>(begin));
    return false;
  }
  auto window = entry->second.windows.find(key);
  if (window == entry->second.windows.end()) {
    feed_log(kLogError, where, "cant find window(%s) in windows slider at playtime:%lld",
             window_key_text(key).c_str(), static_cast<long long>(begin));
    return false;
  }
  const StreamSlot& wanted = big ? window->second.a : window->second.b;
  const StreamSlot& other = big ? window->second.b : window->second.a;
  if (wanted.present != 0) {
    out = wanted;
    return true;
  }
  if (other.present == 0) return false;
  if (big) {
    feed_log(kLogWarning, where, "大流不存在，使用小流替代:%s", stream_slot_text(other).c_str());
  } else {
    feed_log(kLogWarning, where, "小流不存在，使用大流替代:%s", stream_slot_text(other).c_str());
  }
  out = other;
  return true;
}

// Moves each stream's start to its first record at or after t and sets the layout's begin to the
// earliest of these times. For t = 10000 and streams located at 10400 and 10150, begin becomes
// 10150. A stream that cannot be located leaves p at t, so begin is then 10000.
void IndexManager::set_layout_begin_location(DpLayout& layout, std::vector<StreamSlot>& extra,
                                             uint64_t t) {
  uint64_t earliest = std::numeric_limits<uint64_t>::max();
  auto locate = [&](StreamSlot& slot) {
    if (slot.present == 0) return;
    uint64_t p = t;
    set_stream_begin_location(slot, p);
    earliest = std::min(earliest, p);
  };
  for (auto& [key, window] : layout.windows) {
    locate(window.companion);
    locate(window.main_stream);
  }
  for (StreamSlot& slot : extra) locate(slot);
  layout.begin = earliest;
}

// Cuts the slot's ranges so that reading starts at the located record, and moves p to that
// record's time. A stream with no index, or with no record left at or after p, loses its ranges:
// the slot stays in the layout with nothing to read.
void IndexManager::set_stream_begin_location(StreamSlot& slot, uint64_t& p) {
  const char* const where = "IndexManager::set_stream_begin_location";
  uint32_t file_id = 0;
  uint64_t offset = 0;
  int r = query_location(slot.key(), p, file_id, offset);
  if (r == -2) {
    feed_log(kLogError, where, "logic error. cant find index for stream:%s",
             stream_slot_text(slot).c_str());
    slot.ranges.clear();
    return;
  }
  if (r == -1) {
    feed_log(kLogError, where, "playtime %lld exceed the end of stream:%s",
             static_cast<long long>(p), stream_slot_text(slot).c_str());
    slot.ranges.clear();
    return;
  }
  if (r != 0) {
    feed_log(kLogError, where, "undeal error code:%d", r);
    return;
  }
  // A data file may hold several of the slot's ranges (a stream whose
  // records go back and forth between files): reading starts in the one
  // that holds the located record, not in the file's first one, which
  // would play again from before the play time.
  auto holds = [&](const FileRange& range) {
    return range.file_id == file_id && range.begin <= offset && offset <= range.end;
  };
  auto at = std::find_if(slot.ranges.begin(), slot.ranges.end(), holds);
  // No range holds the offset, so the file's first range is taken and read from its own begin. If
  // the slot has no range in that file, the erase below empties the list.
  if (at == slot.ranges.end()) {
    at = std::find_if(slot.ranges.begin(), slot.ranges.end(),
                      [&](const FileRange& range) { return range.file_id == file_id; });
  }
  // With ranges 0-100 of file 1, 0-50 of file 2 and 200-300 of file 1, and a record at offset 240
  // of file 1, the first two are removed and the third becomes 240-300.
  slot.ranges.erase(slot.ranges.begin(), at);
  if (slot.ranges.empty()) return;
  FileRange& first = slot.ranges.front();
  if (holds(first)) {
    first.begin = offset;
  } else {
    feed_log(kLogError, where, "logic error. offset(%lld) not in [%lld,%lld] fileid:%d stream:%s",
             static_cast<long long>(offset), static_cast<long long>(first.begin),
             static_cast<long long>(first.end), static_cast<int>(file_id),
             stream_slot_text(slot).c_str());
  }
}

// Finds the first index entry at or after p. With entries at 100 and 200, p = 150 and p = 200 both
// give 200, while 201 gives -1. An unknown stream gives -2. The outputs and p are written only
// when it returns 0, which callers rely on to keep p at the requested time after a failure.
int IndexManager::query_location(const StreamKey& key, uint64_t& p, uint32_t& file_id,
                                 uint64_t& offset) {
  GMReadGuard guard(lock_);
  auto stream = stream_index_.find(key);
  if (stream == stream_index_.end()) {
    feed_log(kLogError, "IndexManager::query_location", "logic error. cant find index for %s",
             stream_key_text(key).c_str());
    return -2;
  }
  auto it = stream->second.lower_bound(p);
  if (it == stream->second.end()) {
    feed_log(kLogWarning, "IndexManager::query_location",
             "playtime %llu exceed end of stream for %s", static_cast<unsigned long long>(p),
             stream_key_text(key).c_str());
    return -1;
  }
  file_id = it->second.file_id;
  offset = it->second.offset;
  p = it->first;
  return 0;
}

// Flattens a layout into one list: each window's companion before its main stream, then the extra
// slots. Slots that are not present are left out, and the layout's begin becomes the group's.
void IndexManager::add_stream_group(const DpLayout& layout, const std::vector<StreamSlot>& extra,
                                    std::vector<StreamGroup>& out) {
  StreamGroup group;
  group.begin = layout.begin;
  for (const auto& [key, window] : layout.windows) {
    if (window.companion.present != 0) group.slots.push_back(window.companion);
    if (window.main_stream.present != 0) group.slots.push_back(window.main_stream);
  }
  group.slots.insert(group.slots.end(), extra.begin(), extra.end());
  out.push_back(std::move(group));
}

// Marks a video or document slot whose user goes on in the very next group with the same media
// type but another resource. For example, video 100 followed by video 101 sets switch_stream on
// the slot with 100. Slots that end here are passed over, and the last group has no successor to
// compare with.
void IndexManager::mark_stream_switch(std::vector<StreamGroup>& groups) {
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (size_t i = 0; i + 1 < groups.size(); ++i) {
    for (StreamSlot& slot : groups[i].slots) {
      if (slot.media_type != kMediaVideo && slot.media_type != kMediaDocument) continue;
      if (slot.ends_here != 0) continue;
      for (const StreamSlot& next : groups[i + 1].slots) {
        if (next.user_id == slot.user_id && next.media_type == slot.media_type &&
            next.resource_id != slot.resource_id) {
          slot.switch_stream = 1;
          break;
        }
      }
    }
  }
}

}  // namespace recfeed

namespace recfeed {

void IndexManager::find_kps(const std::vector<StreamSlot>& slots, uint64_t t,
                            std::map<StreamKey, KeyPointSet>& out) {
  if (slots.empty()) {
    feed_log(kLogError, "IndexManager::find_kps", "流为空");
    return;
  }
  for (const StreamSlot& slot : slots) {
    // Key points are looked up only for video and documents.
    if (slot.media_type != kMediaVideo && slot.media_type != kMediaDocument) continue;
    KeyPointSet set;
    find_stream_kp(slot, t, set);
    if (set.empty()) {
      // A stream that begins at t has no key point before it.
      feed_log(kLogWarning, "IndexManager::find_kps", "cant find any kp for stream %s before playtime:%lld",
               stream_slot_text(slot).c_str(), static_cast<long long>(t));
      continue;
    }
    // If two slots share a key, the set found for the first one stays.
    out.try_emplace(slot.key(), std::move(set));
  }
}

// Walks the key point index backwards from t until it meets an entry with first set, then goes on
// through the entries less than 500 ms older. The walk does not go past slot.begin. The read lock
// is held to the end because collected points into the index.
void IndexManager::find_stream_kp(const StreamSlot& slot, uint64_t t, KeyPointSet& out) {
  const char* const where = "IndexManager::find_stream_kp";
  GMReadGuard guard(lock_);
  auto stream = key_point_index_.find(slot.key());
  if (stream == key_point_index_.end()) {
    feed_log(kLogError, where, "cant find indexmap for stream %s", stream_slot_text(slot).c_str());
    return;
  }
  if (slot.begin >= t) {
    feed_log(kLogWarning, where, "playtime %lld <= 流开始时间:%lld,不需要找关键帧",
             static_cast<long long>(t), static_cast<long long>(slot.begin));
    return;
  }
  const EntryMap& points = stream->second;
  auto it = points.upper_bound(t);
  if (it == points.begin()) {
    feed_log(kLogWarning, where, "playtime:%lld 之前没有关键帧. stream:%s",
             static_cast<long long>(t), stream_slot_text(slot).c_str());
    return;
  }
  // upper_bound gives the first entry after t, so one step back lands on the newest entry at or
  // before t. The check above covers the case where there is none.
  --it;
  const std::string text = stream_slot_text(slot);
  // Record time (play time plus begin) and entry.
  std::vector<std::pair<uint64_t, const IndexEntry*>> collected;
  bool found_first = false;
  uint64_t first_time = 0;
  bool ended = false;
  while (true) {
    const uint64_t play_time = it->first;
    if (play_time < slot.begin) {
      if (!found_first) {
        feed_log(kLogError, where, "assert 当前索引 playtime %lld < 流开始时间:%lld 还没有找到第一个关键帧",
                 static_cast<long long>(play_time), static_cast<long long>(slot.begin));
      }
      break;
    }
    const IndexEntry& point = it->second;
    const uint64_t record_time = play_time + begin_;
    if (!found_first) {
      // Entries met before the first one is found are kept too, since they lie between it and t.
      collected.emplace_back(record_time, &point);
      if (point.first != 0) {
        found_first = true;
        first_time = record_time;
        feed_log(kLogWarning, where, "find first kp for stream.(%s),record time:%lld palytime:%lld",
                 text.c_str(), static_cast<long long>(record_time),
                 static_cast<long long>(play_time));
      }
      // This is play time 0, so the index can hold nothing earlier.
      if (record_time <= begin_) {
        feed_log(kLogWarning, where, "earliest kp for stream.(%s),record time:%lld palytime:%lld",
                 text.c_str(), static_cast<long long>(record_time),
                 static_cast<long long>(play_time));
        ended = true;
        break;
      }
    } else if (record_time > begin_ && record_time + 500 > first_time) {
      collected.emplace_back(record_time, &point);
    } else {
      const uint64_t last = collected.back().first;
      feed_log(kLogWarning, where, "earliest kp for stream.(%s),record time:%lld palytime:%lld",
               text.c_str(), static_cast<long long>(last), static_cast<long long>(last - begin_));
      ended = true;
      break;
    }
    if (it == points.begin()) break;
    --it;
  }
  // Only logged: the entries collected so far are still handed out below.
  if (!ended && !found_first) {
    feed_log(kLogError, where, "流（%s)未找到起始关键帧", text.c_str());
  }
  // Collected newest first; inserted oldest first, so the pieces of one key
  // frame (all of one record time) keep their file order in the set: its
  // parity packets last, after the data packets they cover.
  for (auto c = collected.rbegin(); c != collected.rend(); ++c) {
    const auto& [record_time, point] = *c;
    feed_log(kLogDebug, where,
             "find kp for stream (%s).%s.fileid:%d offset:%llu,playtime:%lld recordtime:%lld",
             text.c_str(), point->first != 0 ? "first" : "not first",
             static_cast<int>(point->file_id), static_cast<unsigned long long>(point->offset),
             static_cast<long long>(record_time - begin_), static_cast<long long>(record_time));
    out.emplace(record_time, *point);
  }
  if (out.empty()) feed_log(kLogError, where, "没有找到任何关键帧信息");
}

// Collects the places of the draw commands that precede location, newest first, back to the
// nearest full or boundary entry. With a boundary, a full entry and two commands in that order,
// and location at the last command, out gets the other command and then the full entry. Returns
// false only when the index is missing or empty.
bool IndexManager::find_before_drawcmds(uint64_t t, std::pair<uint32_t, uint64_t> location,
                                        std::vector<std::pair<uint32_t, uint64_t>>& out) {
  const char* const where = "IndexManager::find_before_drawcmds";
  GMReadGuard guard(lock_);
  auto stream = stream_index_.find(StreamKey{0, kMediaWhiteboard, 0});
  if (stream == stream_index_.end()) {
    feed_log(kLogError, where, "assert, cant find index for drawcmd");
    return false;
  }
  const EntryMap& entries = stream->second;
  if (entries.empty()) {
    feed_log(kLogError, where, "dracmd index is emtpy");
    return false;
  }
  // Starts one entry past t where there is one; the test on the location skips whatever lies too
  // late. Stepping back from end() is valid because the index is not empty here.
  auto it = entries.upper_bound(t);
  if (it == entries.end()) --it;
  while (true) {
    const IndexEntry& entry = it->second;
    // Places are ordered by file id, then offset. For location (2, 100), the entries (1, 900) and
    // (2, 60) count, while (2, 140) and (3, 0) are skipped.
    const bool at_or_before = entry.file_id < location.first ||
                              (entry.file_id == location.first &&
                               entry.offset <= location.second);
    if (at_or_before) {
      // A boundary stops the search and is not collected itself.
      if (entry.message_id == kDrawBoundary) return true;
      // The command at location itself is left out.
      if (entry.file_id != location.first || entry.offset != location.second) {
        out.emplace_back(entry.file_id, entry.offset);
      }
      // Tested outside the condition above, so a full entry at location itself also ends the
      // search, with nothing older collected.
      if (entry.message_id == kDrawFull) return true;
    }
    if (it == entries.begin()) break;
    --it;
  }
  feed_log(kLogError, where,
           "录制的内容有问题。遍历完所有索引也没有发现边界或者全量信息。搜集到的命令个数%llu",
           static_cast<unsigned long long>(out.size()));
  return true;
}

}  // namespace recfeed
