// The video receiver: delivery of whole frames with the rules on H.264
// units, and the key path.
#include <cstring>
#include <new>
#include <utility>

#include "recfeed/media_receiver.h"
#include "recfeed/recv_log.h"

namespace recfeed {
namespace {

// The unit lengths of a frame led by parameter sets, from its trailer;
// `length` is at least 4.
struct SpsLedLayout {
  int32_t sps;
  int32_t pps;
  int32_t picture;  // 0 or less: no picture bytes
};

// The last four bytes of the frame are two little-endian 16-bit lengths, SPS then PPS; the picture
// is what remains. With length 1000, sps 20 and pps 8 it is 1000 - 20 - 8 - 4 = 968. Lengths too
// large for the frame make it zero or negative, so callers must test `picture` before using sps
// and pps as offsets.
SpsLedLayout sps_led_layout(const uint8_t* frame, int32_t length) {
  SpsLedLayout l;
  l.sps = read_u16le(frame + length - 4);
  l.pps = read_u16le(frame + length - 2);
  l.picture = length - l.sps - l.pps - 4;
  return l;
}

}  // namespace

msAgent_mediaRecv_video::msAgent_mediaRecv_video(const MsTicks& ticks)
    : msAgent_recvMediaBase(ticks, kVideoPayloadLimit, kVideoSlots, kVideoPiecesPerFrame) {
  // Milliseconds from a frame's creation until it is given up if still incomplete. A hold_ of 0
  // lets a complete frame go as soon as the clock has passed its creation tick.
  frame_timeout_ = 300;
  hold_ = 0;
  ResetState();
}

// Returns 0, or -1 when the main ring or its piece tables fail, -4 for the key path and -2 for the
// frame buffer. The nothrow allocations give null instead of throwing, and ring_ is reset on each
// failure.
int msAgent_mediaRecv_video::InitBuffers() {
  if (!allocate_ring(kVideoFirstSlots, kVideoSlots) || !allocate_pieces()) {
    ring_.reset();
    recv_log(kLogError, "[媒体接收]创建保存缓冲区失败");
    return -1;
  }
  const bool key_ring = key_ring_.allocate(kKeyFirstSlots, kKeySlots);
  key_pieces_.reset(new (std::nothrow) uint16_t[kVideoPiecesPerFrame]);
  set_aside_pieces_.reset(new (std::nothrow) uint16_t[kVideoPiecesPerFrame]);
  key_buffer_.reset(new (std::nothrow) uint8_t[kKeyFrameBufferSize]);
  if (!key_ring || !key_pieces_ || !set_aside_pieces_ || !key_buffer_) {
    key_ring_.reset();
    ring_.reset();
    recv_log(kLogError, "[媒体接收]创建keyFrame空间失败");
    return -4;
  }
  key_ring_overwriting_ = false;
  // Negative means no slot is reserved; RecvKeyPacket then takes one for the next packet.
  key_current_ = -1;
  // The entries only borrow these tables. take_key_stream swaps the two entries, so key_entry_ may
  // later point into set_aside_pieces_; both tables need the same size and must live as long as
  // both entries.
  key_entry_.pieces = key_pieces_.get();
  clear_entry(key_entry_);
  set_aside_entry_.pieces = set_aside_pieces_.get();
  drop_set_aside_key();
  frame_buffer_.reset(new (std::nothrow) uint8_t[kFrameBufferSize]);
  if (!frame_buffer_) {
    ring_.reset();
    return -2;
  }
  return 0;
}

void msAgent_mediaRecv_video::ResetState() {
  clear_tables();
  last_delivery_time_ = ticks_.now();
  // Two behind the next id, so that the next frame does not count as consecutive: with
  // next_frame_id_ 100 this is 98, and a plain picture 100 is refused because 99 was expected.
  // Delivery then begins at a frame led by an SPS, or right after an IDR.
  last_delivered_ = static_cast<uint16_t>(next_frame_id_ - 2);
  // Frame ids are 0 to 65535, so -1 matches none of them.
  last_idr_ = -1;
  // A key frame set aside for the stream the receiver left is no use to
  // the new one; after a jump within the stream it still is.
  if (set_aside_owed_ && (set_aside_speaker_ != stream_speaker_ || set_aside_word1_ != stream_word1_ ||
                          set_aside_word2_ != stream_word2_)) {
    drop_set_aside_key();
  }
}

int msAgent_mediaRecv_video::ParseHead(PacketSlot& slot) { return parse_video_payload(slot); }

void msAgent_mediaRecv_video::CoveredFrames(const PacketSlot& slot, uint16_t& first,
                                            uint32_t& count) const {
  first = slot.check_first_frame;
  count = slot.check_frame_count;
}

// Handles at most one frame, the one due next. True means the window moved on by one id, whether
// the frame was delivered, refused by MakeFrame or given up as incomplete; false means there is
// nothing to do yet.
bool msAgent_mediaRecv_video::CheckPushFrame() {
  FrameEntry* due = due_entry();
  if (due == nullptr) return false;
  FrameEntry& entry = *due;
  const uint32_t now = ticks_.now();
  const int result = FrameCompleteness(entry);
  if (result == kFrameComplete && hold_ >= 0) {
    if (tick_diff(entry.created + static_cast<uint32_t>(hold_), now) >= 0) return false;
  } else {
    // Reached by incomplete frames, and by complete ones when hold_ is negative. A frame created
    // at tick 1000 with a timeout of 300 still waits at 1300 and goes at 1301.
    if (tick_diff(entry.created + static_cast<uint32_t>(frame_timeout_), now) >= 0) return false;
    recv_log(kLogDebug, "[媒体接收]帧(%u)超时(%dms)，需要推送", next_frame_id_, frame_timeout_);
    if (result != kFrameComplete) {
      recv_log(kLogWarning, "[媒体接收]丢帧了,帧号(%u),收到(%d),共(%d),ret:%d", next_frame_id_,
               entry.pieces_held, entry.piece_count, result);
      // The id is skipped without touching last_delivered_, so MakeFrame sees the gap and refuses
      // the pictures that build on the lost frame.
      clear_entry(entry);
      ++next_frame_id_;
      return true;
    }
  }
  MakeFrame(entry);
  // Cleared only after MakeFrame, which still reads the pieces through the entry.
  clear_entry(entry);
  ++next_frame_id_;
  last_delivery_time_ = now;
  return true;
}

// The flag is set only around the flush: it makes MakeFrame drop a picture whose key frame never
// arrived whole, where normal delivery would still send it.
void msAgent_mediaRecv_video::FlushHeld() {
  flushing_ = true;
  flush_held([this](const FrameEntry& entry) { MakeFrame(entry); });
  flushing_ = false;
  last_delivery_time_ = ticks_.now();
}

// `data` points into frame_buffer_ or key_buffer_, which the next assembled frame overwrites, so a
// sink that keeps the bytes must copy them. Without a sink the frame is only logged.
void msAgent_mediaRecv_video::CallbackFrame(const FrameEntry& entry, const uint8_t* data,
                                            int32_t length, int32_t type) {
  recv_log(kLogMessage,
           "[媒体接收]回调帧(%u),%d(7-sps,8-pps,5-I,1-P,24-mouse),len:%d,ticktime:%u,wallTime:%llu",
           entry.frame_id, type, length, entry.tick_time,
           static_cast<unsigned long long>(entry.record_time));
  if (sink_ != nullptr) sink_->OnRecvFrame(media_type_, data, length, entry);
}

// Joins the pieces in frame_buffer_ and decides by unit type. A cursor frame needs a key frame in
// force, and a plain picture must directly follow the last delivered frame or the last IDR. A
// frame led by an SPS may follow a gap; it is split into parameter sets and picture, and a picture
// that is not an IDR first gets the key frame waiting for it.
void msAgent_mediaRecv_video::MakeFrame(const FrameEntry& entry) {
  const uint16_t id = entry.frame_id;
  const int32_t length =
      copy_pieces(ring_.data(), ring_.size(), entry, frame_buffer_.get(), kFrameBufferSize);
  if (length < 0) {
    recv_log(kLogError, "[媒体接收]组帧失败，帧内存不足");
    recv_log(kLogError, "[媒体接收]组帧,帧(%u)失败:片数(%d),len=%d", id, entry.pieces_held, length);
    return;
  }
  const uint8_t* frame = frame_buffer_.get();
  if (static_cast<uint32_t>(length) < kMinFrame) {
    recv_log(kLogError, "[媒体接收]组帧,帧(%u)失败:片数(%d),len=%d", id, entry.pieces_held, length);
    return;
  }
  // The low five bits of the unit's header byte are the H.264 type: 0x67 gives 7, an SPS, and 0x65
  // gives 5, an IDR. The length test has to come before this read.
  const int32_t type = frame[8] & 0x1f;
  recv_log(kLogDebug, "[媒体接收]组帧,帧(%u),%d(7-sps,8-pps,5-I,1-P,23-KP),len", id, type);
  if (type == kUnitCursor) {
    if (key_in_force_ == 0) {
      recv_log(kLogError, "[媒体接收]关键帧,没有关键帧,丢弃鼠标帧:%u", id);
      return;
    }
    // A cursor frame in sequence counts as delivered, otherwise the picture after it would look
    // like a gap: after 10, cursor 11 moves the mark and picture 12 passes. One out of sequence is
    // still sent, but leaves the gap in place.
    if (id == static_cast<uint16_t>(last_delivered_ + 1)) last_delivered_ = id;
    CallbackFrame(entry, frame, length, kUnitCursor);
    return;
  }
  const uint16_t delivered_before = last_delivered_;
  if (type != kUnitSps) {
    if (id != static_cast<uint16_t>(last_delivered_ + 1)) {
      // The key path records its IDR in last_idr_ but not in last_delivered_. With 10 delivered
      // last and IDR 14 sent by the key path, picture 15 is accepted here. The casts make id 0
      // follow 65535.
      if (last_idr_ >= 0 && id == static_cast<uint16_t>(last_idr_ + 1)) {
        recv_log(kLogWarning, "[媒体接收]组帧,IDR接续,idr:%d,curP:%d", last_idr_, id);
      } else {
        recv_log(kLogWarning, "[媒体接收]组帧,丢帧了(%d)(类型:%d)，连续丢弃", id, type);
        return;
      }
    }
  }
  // Moves on even when the frame is not sent below, as with a second copy of an IDR; the picture
  // after it then still counts as consecutive.
  last_delivered_ = id;
  if (type != kUnitSps) {
    CallbackFrame(entry, frame, length, type);
    return;
  }
  if (static_cast<uint32_t>(length) < kMinSpsLedFrame) {
    recv_log(kLogError, "[媒体接收]组帧,丢帧了(%d),I帧长度异常,sps:%d,pps:%d,len:%d", id, 0, 0, length);
    return;
  }
  const auto [sps, pps, picture] = sps_led_layout(frame, length);
  if (picture <= 0) {
    recv_log(kLogError, "[媒体接收]组帧,丢帧了(%d),I帧长度异常,sps:%d,pps:%d,len:%d", id, sps, pps, length);
    return;
  }
  const uint8_t* pic = frame + sps + pps;
  if (static_cast<uint32_t>(picture) < kMinFrame) {
    recv_log(kLogError, "[媒体接收]组帧,丢帧了(%d),I帧长度异常,sps:%d,pps:%d,len:%d", id, sps, pps, length);
    return;
  }
  const int32_t pic_type = pic[8] & 0x1f;
  // An IDR comes with its own parameter sets. For another picture, key_frame_for_picture must be
  // called first, flushing or not, because it also sends the waiting key frame; flushing_ only
  // decides whether a false answer drops the picture. Swapping the two conditions would stop key
  // frames in normal delivery.
  if (pic_type == kUnitIdr) {
    if (id == last_idr_) {
      recv_log(kLogWarning, "[媒体接收]组帧,重复IDR,(%u)", id);
      return;
    }
    // Recorded so that deliver_key_frame recognises the key path's copy of this IDR as already
    // sent.
    last_idr_ = id;
    if (sps == 0) {
      recv_log(kLogError, "[媒体接收]组帧,丢帧了(%d),sps长度为0", id);
      return;
    }
    CallbackFrame(entry, frame, sps, kUnitSps);
    if (pps == 0) {
      recv_log(kLogError, "[媒体接收]组帧,丢帧了(%d),pps长度为0", id);
      return;
    }
    CallbackFrame(entry, frame + sps, pps, kUnitPps);
  } else if (!key_frame_for_picture(id) && flushing_) {
    // Let out as its stream switches or ends, the picture would reach the
    // decoder with nothing to decode it from, ahead of the next stream's
    // IDR. It goes as an incomplete frame does, and the frames that build
    // on it with it (the last delivered id stays).
    recv_log(kLogWarning,
             "stream ends or switches: KP frame (%u) dropped, the key frame of its stream did not arrive whole", id);
    last_delivered_ = delivered_before;
    return;
  }
  CallbackFrame(entry, pic, picture, pic_type);
  // A picture with another id ends the key frame's hold, and cursor frames are dropped until
  // deliver_key_frame puts a new one in force.
  if (key_in_force_ != 0 && key_frame_id_ != id) {
    key_in_force_ = 0;
    key_frame_id_ = 0;
  }
}

// ---- key path ----

bool msAgent_mediaRecv_video::key_stream_check(const MediaRecvDesc& desc) {
  const uint32_t now = ticks_.now();
  const uint16_t word2 = static_cast<uint16_t>(desc.word2);
  // All zeros means no stream was taken yet, so the first packet's stream is adopted without
  // waiting for the guard time.
  if (key_speaker_ == 0 && key_word1_ == 0 && key_word2_ == 0) {
    take_key_stream(desc);
    recv_log(kLogWarning, "[媒体接收]关键帧,重新初始化,当前(0),收到(%u:%u:%u)", desc.SpeakUser,
             desc.word1, word2);
    return true;
  }
  if (desc.SpeakUser == key_speaker_ && desc.word1 == key_word1_ && word2 == key_word2_) {
    return true;
  }
  // Late packets of the old stream can mix with those of the new one. Refusing another change
  // within the guard time keeps them from switching the key path back and forth, which would clear
  // the cached key frame each time.
  if (std::abs(tick_diff(now, key_switch_time_)) < static_cast<int32_t>(kStreamSwitchGuardMs)) {
    recv_log(kLogWarning, "[媒体接收]关键帧,收到不是当前媒体流数据,当前(%u:%u:%u),收到(%u:%u:%u),丢弃",
             key_speaker_, key_word1_, key_word2_, desc.SpeakUser, desc.word1, word2);
    return false;
  }
  key_switch_time_ = now;
  recv_log(kLogWarning, "[媒体接收]关键帧,重新初始化,当前(%u:%u:%u),收到(%u:%u:%u)", key_speaker_,
           key_word1_, key_word2_, desc.SpeakUser, desc.word1, word2);
  take_key_stream(desc);
  return true;
}

void msAgent_mediaRecv_video::take_key_stream(const MediaRecvDesc& desc) {
  const uint16_t word2 = static_cast<uint16_t>(desc.word2);
  // Only the stream the media path is still playing can have pictures waiting for this key frame;
  // for another stream the cached frame is simply cleared below.
  const bool own_stream = key_speaker_ == stream_speaker_ && key_word1_ == stream_word1_ &&
                          key_word2_ == stream_word2_ && stream_speaker_ != 0;
  if (own_stream && key_entry_.in_use != 0) {
    // The new stream's key frames come ahead of its first packet, while
    // pictures of this stream may still be held or on their way: they need
    // this key frame, which no longer has a place in the key path.
    std::swap(key_entry_, set_aside_entry_);
    // The swap hands over the piece table with the entry, so no piece is copied. Whatever was set
    // aside before lands in key_entry_ and is cleared at the end.
    set_aside_owed_ = true;
    // Kept apart from the entry, because key_frame_for_picture may clear a broken entry while
    // later pictures still have to know which key frame they lack. The key_* fields must be read
    // here, before they take the new stream.
    set_aside_id_ = set_aside_entry_.frame_id;
    set_aside_speaker_ = key_speaker_;
    set_aside_word1_ = key_word1_;
    set_aside_word2_ = key_word2_;
    recv_log(kLogWarning, "key path moves on: key frame (%u) of stream (%u:%u:%u) set aside for its pictures",
             set_aside_entry_.frame_id, key_speaker_, key_word1_, key_word2_);
  } else if (set_aside_owed_ && desc.SpeakUser == set_aside_speaker_ && desc.word1 == set_aside_word1_ &&
             word2 == set_aside_word2_) {
    // The key path serves that stream again, with key frames of its own.
    drop_set_aside_key();
  }
  key_speaker_ = desc.SpeakUser;
  key_word1_ = desc.word1;
  key_word2_ = word2;
  key_in_force_ = 0;
  key_frame_id_ = 0;
  clear_entry(key_entry_);
}

// Ends the debt as well as the entry. Clearing only the entry leaves set_aside_owed_ standing, and
// pictures that need the frame are still reported as lacking it.
void msAgent_mediaRecv_video::drop_set_aside_key() {
  clear_entry(set_aside_entry_);
  set_aside_owed_ = false;
  set_aside_id_ = 0;
  set_aside_speaker_ = 0;
  set_aside_word1_ = 0;
  set_aside_word2_ = 0;
}

// Tells whether a slot holds a piece that either key frame still needs. Matching ids are not
// enough: the entry's table must name this very slot, so duplicates and pieces of another stream
// do not hold slots back. The range test comes first because piece_index is used as a subscript.
bool msAgent_mediaRecv_video::key_slot_pending(const PacketSlot& s, uint32_t index) const {
  if (s.is_data == 0 || s.piece.piece_index >= kVideoPiecesPerFrame) return false;
  for (const FrameEntry* e : {&key_entry_, &set_aside_entry_}) {
    if (e->in_use != 0 && e->pieces != nullptr && s.piece.frame_id == e->frame_id &&
        e->pieces[s.piece.piece_index] == index) {
      return true;
    }
  }
  return false;
}

// Copies the packet into a slot, reads its heads in order (FEC, data extension, key piece) and
// files the piece in key_entry_. Each refusal after a slot is taken leaves key_current_ set, so
// the next packet reuses that slot; only a stored piece gives it up.
void msAgent_mediaRecv_video::RecvKeyPacket(MediaRecvDesc& desc) {
  if (!key_ring_) {
    recv_log(kLogError, "[媒体接收]关键帧,获得消息头保存空间失败,丢弃该数据");
    return;
  }
  if (key_current_ < 0) {
    // The cached key frame's pieces stay needed until a newer key frame
    // replaces it.
    SlotRing::Take how = SlotRing::Take::kInTurn;
    key_current_ = key_ring_.take(
        [this](const PacketSlot& s, uint32_t index) { return key_slot_pending(s, index); }, how);
    note_take(key_ring_, how, "关键帧", key_ring_overwriting_);
    // Still the previous content: this look must come before copy_into_slot fills the slot with
    // the new packet.
    const PacketSlot& old = key_ring_[key_current_];
    if (how == SlotRing::Take::kOverwrote && set_aside_entry_.in_use != 0 && old.is_data != 0 &&
        old.piece.frame_id == set_aside_entry_.frame_id && old.piece.piece_index < kVideoPiecesPerFrame &&
        set_aside_entry_.pieces[old.piece.piece_index] == key_current_) {
      // Another stream's piece may carry the same frame id and index: the
      // set-aside key frame reads as missing this piece from now on.
      set_aside_entry_.pieces[old.piece.piece_index] = kNoSlot;
    }
  }
  PacketSlot& slot = key_ring_[key_current_];
  if (!copy_into_slot(slot, desc, kMaxSlotPayload)) {
    recv_log(kLogError, "[媒体接收]关键帧,获得的媒体数据长度超过缓存空间:buflen:%d,recvlen:%d",
             static_cast<int>(kMaxSlotPayload), desc.payload_length);
    return;
  }
  slot.received = 1;
  const uint8_t* p = slot.payload;
  size_t left = slot.payload_length;
  if (!read_fec_head(p, left, slot.fec)) {
    recv_log(kLogError, "[媒体接收]fec头协议转换失败");
    return;
  }
  if (slot.fec.is_parity()) {
    recv_log(kLogError, "[媒体接收]解出消息头，fec 类型错误:组(%u:%d),比例(%d:%d)", slot.fec.group_id,
             slot.fec.index, slot.fec.k, slot.fec.m);
    return;
  }
  p += kFecHeadSize;
  left -= kFecHeadSize;
  // Tested before the subtraction below, since `left` is unsigned and would wrap to a huge length.
  if (left < kDataExtSize) {
    recv_log(kLogError, "[媒体接收]fec数据扩展头转换失败");
    return;
  }
  slot.data_ext = read_u16le(p);
  p += kDataExtSize;
  left -= kDataExtSize;
  if (!read_key_piece_media_head(p, left, slot.piece)) {
    recv_log(kLogError, "[媒体接收]帧协议转换失败");
    return;
  }
  // Counted from the start of the slot's payload, so the piece is used where it lies and not
  // copied again.
  slot.piece_offset = static_cast<uint16_t>(p - slot.payload + kKeyPieceMediaHeadSize);
  slot.piece_length = static_cast<uint16_t>(left - kKeyPieceMediaHeadSize);
  slot.is_data = 1;
  const PieceHead& ph = slot.piece;
  const FecHead& fec = slot.fec;
  if (!data_head_ok(slot)) {
    recv_log(kLogError,
             "[媒体接收]关键帧,数据包,包错误:userid=%d :fec(%u:%d)比例(%d:%d),帧（%u:%d),共(%d),片长(%d),"
             "负载(%d),数据长度(%d)",
             static_cast<int>(desc.SpeakUser), fec.group_id, fec.index, fec.k, fec.m, ph.frame_id,
             ph.piece_index, ph.piece_count, ph.piece_length, slot.piece_length,
             desc.payload_length);
    return;
  }
  recv_log(kLogDebug,
           " [媒体接收]关键帧,数据包:userid=%d,接收类型(%s) :fec(%u:%d)比例(%d:%d),原始序号(%u),发送序号(%u),"
           "帧(%u:%d),共(%d),片长(%d),数据长度(%d)",
           static_cast<int>(desc.SpeakUser), "接收", fec.group_id, fec.index, fec.k, fec.m,
           ph.source_seq, ph.send_seq, ph.frame_id, ph.piece_index, ph.piece_count,
           ph.piece_length, desc.payload_length);
  // This call may move the key path to the packet's stream and clear key_entry_. It therefore
  // waits until the heads have passed, so that a malformed packet cannot cause a switch, and comes
  // before key_entry_ is read.
  if (!key_stream_check(desc)) {
    recv_log(kLogError, "[媒体接收]关键帧,不是当前流的数据");
    return;
  }
  // The entry holds one key frame at a time. A piece with another id starts over: pieces held so
  // far are let go and the old key frame is no longer in force.
  if (key_entry_.in_use == 0 || key_entry_.frame_id != ph.frame_id) {
    if (key_entry_.in_use == 0) {
      recv_log(kLogWarning, "[媒体接收]关键帧,收到新帧数据,当前:-1,收到:%u", ph.frame_id);
    } else {
      recv_log(kLogWarning, "[媒体接收]关键帧,收到新帧数据,当前:%u,收到:%u", key_entry_.frame_id,
               ph.frame_id);
    }
    key_in_force_ = 0;
    key_frame_id_ = 0;
    clear_entry(key_entry_);
    key_entry_.in_use = 1;
    key_entry_.frame_id = ph.frame_id;
    key_entry_.created = ticks_.now();
  }
  key_entry_.piece_count = ph.piece_count;
  // A duplicate only if the recorded slot still yields the piece. If piece_slot gives null, the
  // piece is stored again below without being counted a second time in pieces_held.
  if (key_entry_.pieces[ph.piece_index] != kNoSlot &&
      piece_slot(key_ring_.data(), key_ring_.size(), key_entry_, ph.piece_index) != nullptr) {
    recv_log(kLogDebug, "[媒体接收]关键帧,帧(%u:%d),重复接收，记录接收类型(%d),不再保存", ph.frame_id,
             ph.piece_index, desc.recv_type);
    return;
  }
  if (key_entry_.pieces[ph.piece_index] == kNoSlot) {
    if (key_entry_.pieces_held >= kVideoPiecesPerFrame) {
      recv_log(kLogError, "[媒体接收]关键帧,收到帧(%u:%d),片缓存满,最大:%d片", ph.frame_id,
               ph.piece_index, static_cast<int>(kVideoPiecesPerFrame));
      return;
    }
    ++key_entry_.pieces_held;
  }
  key_entry_.pieces[ph.piece_index] = static_cast<uint16_t>(key_current_);
  // The slot now belongs to the entry, so the next packet must take another.
  key_current_ = -1;
}

// The first warning passes whatever the clock says, as no earlier time exists to compare with.
// key_frame_complete and PushKeyFrame share this one timer, so a warning from either can mute the
// other's.
bool msAgent_mediaRecv_video::rate_limited_warning_due() {
  const uint32_t now = ticks_.now();
  if (warned_once_ && tick_diff(now, last_warning_time_) < static_cast<int32_t>(warning_interval_)) {
    return false;
  }
  warned_once_ = true;
  last_warning_time_ = now;
  return true;
}

// A key frame still waiting for pieces can be asked about many times, so those two results warn at
// a limited rate; other error codes are logged on each call.
bool msAgent_mediaRecv_video::key_frame_complete(const FrameEntry& entry) {
  const int result = completeness(key_ring_.data(), key_ring_.size(), entry);
  const uint16_t id = entry.frame_id;
  if (result == kFrameHeldDiffers) {
    if (rate_limited_warning_due()) recv_log(kLogWarning, "[媒体接收]关键帧,帧不完整,%u", id);
    return false;
  }
  if (result == kFrameEmpty) {
    if (rate_limited_warning_due()) {
      recv_log(kLogWarning, "[媒体接收]关键帧,没有收到关键帧.当前是:%u", id);
    }
    return false;
  }
  if (result != kFrameComplete) {
    recv_log(kLogWarning, "[媒体接收]关键帧,收到的关键帧数据存在问题,错误代码:%d.当前是:%u", result, id);
    return false;
  }
  return true;
}

void msAgent_mediaRecv_video::PushKeyFrame() {
  if (key_entry_.in_use == 0 || !key_ring_) return;
  if (!key_frame_complete(key_entry_)) return;
  // The key path may already be on the next stream. Its key frame then stays cached until the
  // media path gets there, since sending it now would put it among the old stream's pictures.
  if (key_speaker_ != stream_speaker_ || key_word1_ != stream_word1_ ||
      key_word2_ != stream_word2_) {
    if (rate_limited_warning_due()) {
      recv_log(kLogWarning, "[媒体接收]关键帧,流不同:%u:%u:%u != %u:%u:%u", key_speaker_, key_word1_,
               key_word2_, stream_speaker_, stream_word1_, stream_word2_);
    }
    return;
  }
  deliver_key_frame(key_entry_);
}

bool msAgent_mediaRecv_video::key_frame_owed(uint16_t key, uint16_t picture) const {
  // Its IDR went out already (by its own packets, or earlier by the key
  // path); or the picture was sent before that IDR, ahead of it in frame
  // id, and builds on the one before.
  if (last_idr_ >= 0 && key == static_cast<uint16_t>(last_idr_)) return false;
  // The signed 16-bit difference survives wrapping of the ids: key 65534 and picture 1 give 3, so
  // the key frame is owed; key 20 and picture 18 give -2, so it is not.
  return static_cast<int16_t>(static_cast<uint16_t>(picture - key)) >= 0;
}

bool msAgent_mediaRecv_video::key_frame_for_picture(uint16_t picture) {
  if (!set_aside_owed_ || set_aside_speaker_ != stream_speaker_ || set_aside_word1_ != stream_word1_ ||
      set_aside_word2_ != stream_word2_) {
    const bool own = key_speaker_ == stream_speaker_ && key_word1_ == stream_word1_ &&
                     key_word2_ == stream_word2_;
    if (!own || key_entry_.in_use == 0 || !key_ring_) {
      // Nothing of this stream is waiting: its key frame went out already,
      // or the key path never had one for it.
      PushKeyFrame();
      // PushKeyFrame stops at the same conditions, so here it sends nothing and at most logs.
      return true;
    }
    // PushKeyFrame, telling whether the picture goes without a key frame
    // it needs.
    const bool owed = key_frame_owed(key_entry_.frame_id, picture);
    // `owed` was worked out before the delivery on purpose: deliver_key_frame sets last_idr_ to
    // this id, after which key_frame_owed would answer false.
    if (!key_frame_complete(key_entry_)) return !owed;
    return deliver_key_frame(key_entry_) != KeySent::kBroken || !owed;
  }
  // The key path moved on to another stream before this stream's key frame
  // went out: the picture needs the one set aside, never the other's.
  if (last_idr_ >= 0 && set_aside_id_ == static_cast<uint16_t>(last_idr_)) {
    // Its IDR came by its own packets: nothing needs it any more.
    drop_set_aside_key();
    return true;
  }
  const bool owed = key_frame_owed(set_aside_id_, picture);
  // Unfinished, it stays for the pictures that come after it.
  if (set_aside_entry_.in_use == 0 || !key_ring_ || !key_frame_complete(set_aside_entry_)) return !owed;
  switch (deliver_key_frame(set_aside_entry_)) {
    case KeySent::kNow:
    case KeySent::kBefore:
      drop_set_aside_key();
      return true;
    case KeySent::kBroken:
      break;
  }
  clear_entry(set_aside_entry_);  // still owed: the pictures after it cannot decode
  return !owed;
}

// Sends a complete key frame as SPS, PPS and IDR. kNow and kBefore (this IDR already went out)
// clear the entry; kBroken leaves it to the caller. It assembles in key_buffer_ because MakeFrame
// can be in the middle of a picture in frame_buffer_, which is sent right after the key frame.
msAgent_mediaRecv_video::KeySent msAgent_mediaRecv_video::deliver_key_frame(FrameEntry& key_entry) {
  const uint16_t id = key_entry.frame_id;
  const int32_t length = copy_pieces(key_ring_.data(), key_ring_.size(), key_entry,
                                     key_buffer_.get(), kFrameBufferSize);
  if (length <= 0 || static_cast<uint32_t>(length) < kMinSpsLedFrame) {
    recv_log(kLogError, "[媒体接收]关键帧,组帧(%u)失败:片数(%d),len=%d", id, key_entry.pieces_held,
             length);
    return KeySent::kBroken;
  }
  const uint8_t* frame = key_buffer_.get();
  const int32_t type = frame[8] & 0x1f;
  if (type != kUnitSps) {
    recv_log(kLogError, "[媒体接收]关键帧，类型异常:%u", static_cast<unsigned>(type));
    return KeySent::kBroken;
  }
  if (last_idr_ == id) {
    recv_log(kLogWarning, "[媒体接收]关键帧,回调I帧,重复IDR,cur=%u,recv=%u", last_idr_, id);
    clear_entry(key_entry);
    return KeySent::kBefore;
  }
  last_idr_ = id;
  const auto [sps, pps, picture] = sps_led_layout(frame, length);
  if (picture <= 0) {
    recv_log(kLogError, "[媒体接收]关键帧,丢帧了(%d),I帧长度异常,sps:%d,pps:%d,len:%d", id, sps, pps, length);
    return KeySent::kBroken;
  }
  if (sps == 0) {
    recv_log(kLogError, "[媒体接收]关键帧,丢帧了(%d),sps长度为0", id);
    return KeySent::kBroken;
  }
  // The key entry is cleared below; deliveries report it as it stood.
  const FrameEntry& entry = key_entry;
  // The order matters to a decoder: the PPS refers to the SPS, and the picture to the PPS.
  CallbackFrame(entry, frame, sps, kUnitSps);
  if (pps == 0) {
    recv_log(kLogError, "[媒体接收]关键帧,丢帧了(%d),pps长度为0", id);
    return KeySent::kBroken;
  }
  CallbackFrame(entry, frame + sps, pps, kUnitPps);
  recv_log(kLogWarning, "[媒体接收]关键帧,回调I帧,帧号(%u),片数(%u),长度(%u)", id,
           key_entry.pieces_held, static_cast<unsigned>(length));
  CallbackFrame(entry, frame + sps + pps, picture, kUnitIdr);
  clear_entry(key_entry);
  // From here MakeFrame lets cursor frames through. A key frame already in force keeps its id.
  if (key_in_force_ == 0) {
    key_in_force_ = 1;
    key_frame_id_ = id;
  }
  return KeySent::kNow;
}

}  // namespace recfeed
