#include "recfeed/frame_delivery.h"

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

int FrameDelivery::IMEET_MRConverTool_cb(const MRFrameInfo* frame) {
  if (frame == nullptr) return 0;
  DpFrameInfo info{};
  if (!to_dp_frame_info(*frame, info)) {
    feed_log(kLogWarning, __func__, "frame of unknown media type %d dropped (user %d, resource %d)",
             frame->media_type, frame->SpeakUser, frame->resid);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  delivered_.fetch_add(1, std::memory_order_relaxed);
  if (stats_ != nullptr) stats_->on_frame_delivered();
  if (DpDataCallback callback = callback_.load()) callback(&info, frame->data, frame->length);
  return 0;
}

}  // namespace recfeed
