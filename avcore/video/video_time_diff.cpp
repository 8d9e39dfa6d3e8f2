/*
 * Measures video lag against one pairing of frame and system time, which either OnFrame or Get may
 * fix, so both run wholly under the same mutex.
 */
#include "avcore/video/video_time_diff.h"

#include "avcore/core/wrapping_time.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/video_packet.h"

namespace avcore {

void VideoTimeDiff::OnFrame(int codec, int unitType, int64_t timestamp, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // KP streams reorder their key frames; such a frame stamped before the
  // last one, and the very first KP frame, would bend the line.
  bool takesPart = true;
  if (codec == kCodecH264Kp)
    takesPart = lastTimestamp_ != -1 && !(unitType == kUnitKeyFrame && timestamp < lastTimestamp_);
  if (takesPart) {
    if (firstSystem_ == -1) {
      firstSystem_ = nowMs;
      firstFrame_ = timestamp;
      base_ = WrapDistance(timestamp, nowMs);
      if (base_ > diff_) diff_ = base_;
    } else {
      // With a pairing of 1000 and 5000, frame 1040 is due at 5040; arriving at 5055 it gives
      // base_ plus 15.
      diff_ = WrapAdd(WrapSub(nowMs, WrapAdd(WrapSub(timestamp, firstFrame_), firstSystem_)), base_);
    }
  }
  // Skipped frames count too: the first KP frame leaves its stamp here, which lets later ones take
  // part.
  lastTimestamp_ = timestamp;
}

int64_t VideoTimeDiff::Get(int64_t firstFrameTime, int64_t firstSysTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fixes only the pairing; diff_ stays -1 until OnFrame computes a lag from it.
  if (firstSystem_ == -1 && firstFrameTime != -1 && firstSysTime != -1) {
    firstSystem_ = firstSysTime;
    firstFrame_ = firstFrameTime;
    base_ = WrapDistance(firstFrameTime, firstSysTime);
    LogMessage("%s::GetVideoTimeDiff do not receive video yet, firstfrm time : %lld, first systime : %lld", name_,
               static_cast<long long>(firstFrameTime), static_cast<long long>(firstSysTime));
  }
  return diff_;
}

}  // namespace avcore
