/*
 * Turns each frame the assembler delivers into the player's form and decides whether it is shown,
 * marked decode-only or held back. Seek code first records per-stream time ranges under a lock;
 * the frame callback then checks each camera video frame against them, and the first frame past a
 * stream's range removes its entry. The player's callback runs after that lock is released.
 */
#include "recfeed/frame_delivery.h"

#include <algorithm>

#include "recfeed/feed_log.h"
#include "recfeed/record_format.h"
#include "recfeed/resource_manager.h"

namespace recfeed {

bool to_dp_frame_info(const MRFrameInfo& frame, DpFrameInfo& out) {
  int32_t kind = 0;
  switch (frame.media_type) {
    case kCodeCameraVideo: kind = static_cast<int32_t>(kMediaVideo); break;
    case kCodeCameraAudio: kind = static_cast<int32_t>(kMediaAudio); break;
    case kCodeDocVideo: kind = static_cast<int32_t>(kMediaDocument); break;
    default: return false;
  }
  out.user_id = frame.SpeakUser;
  out.resource_id = frame.resid;
  out.media_type = kind;
  out.data_type = 0;
  out.tick_time = frame.frame != nullptr ? static_cast<int32_t>(frame.frame->tick_time) : 0;
  out.record_time = frame.frame != nullptr ? frame.frame->record_time : 0;
  return true;
}

void FrameDelivery::decode_only_through(uint32_t user, uint32_t resource, uint64_t record_time) {
  std::lock_guard lock(decode_only_lock_);
  // A new entry starts with `through` at 0, and repeated calls only ever widen it.
  DecodeOnly& marks = decode_only_[{user, resource}];
  marks.through = std::max(marks.through, record_time);
}

// Widens only the lead-in range. Without `decode_only_through` for the same record, `through`
// stays behind and the frame would end the marks instead.
void FrameDelivery::lead_in_at(uint32_t user, uint32_t resource, uint64_t record_time) {
  std::lock_guard lock(decode_only_lock_);
  DecodeOnly& marks = decode_only_[{user, resource}];
  marks.lead_in_from = std::min(marks.lead_in_from, record_time);
  marks.lead_in_through = std::max(marks.lead_in_through, record_time);
}

void FrameDelivery::forget_decode_only() {
  std::lock_guard lock(decode_only_lock_);
  decode_only_.clear();
}

FrameDelivery::Mark FrameDelivery::decode_only(const DpFrameInfo& info) {
  if (info.media_type != static_cast<int32_t>(kMediaVideo)) return Mark::kShown;
  std::lock_guard lock(decode_only_lock_);
  if (decode_only_.empty()) return Mark::kShown;
  auto it = decode_only_.find({static_cast<uint32_t>(info.user_id), static_cast<uint32_t>(info.resource_id)});
  if (it == decode_only_.end()) return Mark::kShown;
  const DecodeOnly& marks = it->second;
  // With `through` 900 and a lead-in of 500 to 900, a frame at 400 is kDecodeOnly, one at 500 is
  // kLeadIn, and one at 901 erases the entry, so even an older frame after it is shown.
  if (info.record_time > marks.through) {
    decode_only_.erase(it);
    return Mark::kShown;
  }
  // Units of a key frame that came by its key path carry record time 0.
  const bool lead_in = info.record_time >= marks.lead_in_from && info.record_time <= marks.lead_in_through;
  return lead_in ? Mark::kLeadIn : Mark::kDecodeOnly;
}

int FrameDelivery::IMEET_MRConverTool_cb(const MRFrameInfo* frame) {
  if (frame == nullptr) return 0;
  DpFrameInfo info{};
  if (!to_dp_frame_info(*frame, info)) {
    feed_log(kLogWarning, __func__, "frame of unknown media type %d dropped (user %d, resource %d)",
             frame->media_type, frame->SpeakUser, frame->resid);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  const Mark mark = decode_only(info);
  if (mark != Mark::kShown) {
    if (decode_only_marks_.load()) {
      info.data_type = kDpFrameDecodeOnly;
    } else if (mark == Mark::kLeadIn) {
      // Counted neither as delivered nor as dropped.
      return 0;  // a picture before the position, for a player that cannot tell
    }
  }
  delivered_.fetch_add(1, std::memory_order_relaxed);
  if (stats_ != nullptr) stats_->on_frame_delivered();
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces it.
  if (DpDataCallback callback = callback_.load()) callback(&info, frame->data, frame->length);
  return 0;
}

}  // namespace recfeed
