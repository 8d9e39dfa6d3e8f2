// The audio receiver: each frame is one piece, delivered unchanged from its
// packet slot after the hold, with a paced start after a restart.
#include "recfeed/media_receiver.h"
#include "recfeed/recv_log.h"

namespace recfeed {

msAgent_mediaRecv_audio::msAgent_mediaRecv_audio(const MsTicks& ticks)
    : msAgent_recvMediaBase(ticks, kAudioPayloadLimit, kAudioSlots, kAudioPiecesPerFrame) {
  // Both times are in milliseconds from the frame's creation. With a hold of 0, a complete frame
  // created at tick 1000 goes out from tick 1001; an incomplete one is given up from tick 1151.
  frame_timeout_ = 150;
  hold_ = 0;
}

int msAgent_mediaRecv_audio::InitBuffers() {
  if (!allocate_ring(kAudioFirstSlots, kAudioSlots) || !allocate_pieces()) {
    // Also drops a ring that was allocated when only the pieces failed, so no half-built state
    // remains.
    ring_.reset();
    recv_log(kLogError, "[媒体接收]创建保存缓冲区失败");
    return -1;
  }
  return 0;
}

void msAgent_mediaRecv_audio::ResetState() {
  clear_tables();
  last_delivery_time_ = 0;
  // Makes CheckPushAudio hold back the next due frame for `backlog_hold_` once more.
  backlog_passed_ = 0;
}

int msAgent_mediaRecv_audio::ParseHead(PacketSlot& slot) { return parse_audio_payload(slot); }

void msAgent_mediaRecv_audio::CoveredFrames(const PacketSlot& slot, uint16_t& first,
                                            uint32_t& count) const {
  // As an audio frame is one piece, the k pieces a parity packet covers are k consecutive frames.
  first = slot.check_first_frame;
  count = slot.fec.k;
}

void msAgent_mediaRecv_audio::CallbackFrame(const FrameEntry& entry) {
  const PacketSlot* piece = piece_slot(ring_.data(), ring_.size(), entry, 0);
  if (piece == nullptr) {
    recv_log(kLogError, "[媒体接收]回调帧(%u)数据包为空，异常", entry.frame_id);
    return;
  }
  recv_log(kLogMessage, "[媒体接收]回调帧(%u),len:%d,ticktime:%u,wallTime:%llu", entry.frame_id,
           piece->piece_length, entry.tick_time, static_cast<unsigned long long>(entry.record_time));
  if (sink_ != nullptr) sink_->OnRecvFrame(media_type_, piece->piece_data(), piece->piece_length, entry);
}

// Delivers due frames strictly in order and stops at the first one that must still wait, so a
// missing frame delays later ones until its timeout at most.
void msAgent_mediaRecv_audio::CheckPushAudio(int32_t depth) {
  for (;; ++depth) {
    if (depth > 10) {
      // More than ten frames due at once is what the hold's end brings;
      // the rest go on the next call.
      recv_log(kLogWarning, "[媒体接收]连续递归推送音频，数量超过10个，异常");
      return;
    }
    FrameEntry* due = due_entry();
    if (due == nullptr) return;
    FrameEntry& entry = *due;
    const uint32_t now = ticks_.now();
    recv_log(kLogDebug, "[媒体接收]检查推从的帧(%u),tNow(%u),帧时间(%u)", next_frame_id_, now,
             entry.created);
    // After a reset, delivery waits until the first due frame is older than `backlog_hold_`,
    // letting a few frames gather; later frames skip this test.
    if (backlog_passed_ == 0) {
      if (tick_diff(entry.created + static_cast<uint32_t>(backlog_hold_), now) >= 0) {
        recv_log(kLogWarning, "[媒体接收]有帧数据,推送当前帧(%d)时,积压数据,开始", next_frame_id_);
        return;
      }
      recv_log(kLogWarning, "[媒体接收]有帧数据,推送当前帧(%d)时,积压数据,结束", next_frame_id_);
      backlog_passed_ = 1;
    }
    const int result = FrameCompleteness(entry);
    if (result == kFrameComplete) {
      if (tick_diff(entry.created + static_cast<uint32_t>(hold_), now) >= 0) return;
      // Falls through to the shared steps below, as a timed-out frame does without being
      // delivered.
      CallbackFrame(entry);
    } else if (tick_diff(entry.created + static_cast<uint32_t>(frame_timeout_), now) < 0) {
      recv_log(kLogDebug, "[媒体接收]帧(%u)超时(%dms)，需要推送", next_frame_id_, frame_timeout_);
      CheckFrameFec(entry);
      recv_log(kLogWarning, "[媒体接收]丢帧了,帧号(%u),ret:%d", next_frame_id_, result);
    } else {
      if (tick_diff(now, last_delivery_time_) <= 20) return;
      // Nothing is rebuilt from parity, so the frame stays incomplete.
      CheckFrameFec(entry);
      return;
    }
    ++next_frame_id_;
    // Cleared only after the callback, which still reads the piece through this entry.
    clear_entry(entry);
    last_delivery_time_ = now;
  }
}

void msAgent_mediaRecv_audio::FlushHeld() {
  flush_held([this](const FrameEntry& entry) { CallbackFrame(entry); });
  last_delivery_time_ = ticks_.now();
  // Frames have now gone out, so the next one must not be held back as a first frame.
  backlog_passed_ = 1;
}

}  // namespace recfeed
