// Intake of the receivers: slots, heads, stream binding, FEC groups and
// frame entries.
#include "recfeed/media_receiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "recfeed/recv_log.h"

namespace recfeed {
namespace {

const char* recv_type_name(int32_t type) {
  switch (type) {
    case kRecvReceived: return "接收";
    case kRecvResent: return "补发";
    case kRecvFecRebuilt: return "fec";
    default: return "未知";
  }
}

// Folds a duplicate's arrival flag into the slot already kept, so that slot shows each way the
// packet came even though the second copy is not stored.
void add_arrival(PacketSlot& held, const PacketSlot& now) {
  held.received |= now.received;
  held.resent |= now.resent;
  held.rebuilt |= now.rebuilt;
}

}  // namespace

const char* media_type_name(int32_t code) {
  switch (code) {
    case 0: return "V_CAMERA0";
    case 1: return "A_CAMERA1";
    case 2: return "V_DOC2";
    case 3: return "A_DOC3";
    case 4: return "MAX4";
    case -1: return "undep";
    default: return "UNKNOW";
  }
}

// Relies on the payload lying behind the head fields: a field declared after it would keep the
// last packet's value. copy_into_slot calls this first, so is_data and the arrival flags do not
// survive reuse of a slot.
void PacketSlot::clear_head() {
  // Everything but the payload space.
  std::memset(static_cast<void*>(this), 0, offsetof(PacketSlot, payload));
}

// References go back to kNoSlot and not to 0, because 0 is the index of a real slot.
void FecGroup::clear() {
  group_id = 0;
  k = m = in_use = decode_tried = frames_bound = 0;
  data_held = parity_held = 0;
  for (auto& s : slots) s = kNoSlot;
  created = 0;
}

// Allocates neither the ring nor the piece table; allocate_ring and allocate_pieces do that, and
// RecvPacket drops packets until both are there. The groups are cleared here so that their slot
// references start as kNoSlot.
msAgent_recvMediaBase::msAgent_recvMediaBase(const MsTicks& ticks, uint32_t payload_limit,
                                             uint32_t slots, uint32_t pieces_per_frame)
    : ticks_(ticks),
      wanted_slots_(slots),
      payload_limit_(payload_limit),
      pieces_per_frame_(pieces_per_frame) {
  for (auto& g : groups_) g.clear();
}

msAgent_recvMediaBase::~msAgent_recvMediaBase() = default;

void msAgent_recvMediaBase::set_ids(uint32_t meetid, uint32_t speaker, uint32_t resid,
                                    int32_t media_type) {
  meetid_ = meetid;
  SpeakUser_ = speaker;
  resid_ = resid;
  media_type_ = media_type;
}

// A failed allocation returns false with size and cap at 0, so the ring is left empty, not half
// set up.
bool SlotRing::allocate(uint32_t first, uint32_t cap) {
  slots_.reset(new (std::nothrow) PacketSlot[first]);
  size_ = slots_ ? first : 0;
  cap_ = slots_ ? cap : 0;
  cursor_ = 0;
  return slots_ != nullptr;
}

void SlotRing::reset() {
  slots_.reset();
  size_ = cap_ = cursor_ = 0;
}

// Doubles the ring up to its cap: with 256 slots and a cap of 600 it goes to 512, then to 600. On
// failure the old slots stay in use. PacketSlot references and pointers taken before a successful
// call dangle after it; indices stay good.
bool SlotRing::grow() {
  const uint32_t size = std::min(cap_, size_ * 2);
  std::unique_ptr<PacketSlot[]> grown(new (std::nothrow) PacketSlot[size]);
  if (!grown) return false;
  // Slots keep their index, since the frame and group tables name them by number.
  std::copy(slots_.get(), slots_.get() + size_, grown.get());
  slots_ = std::move(grown);
  size_ = size;
  return true;
}

// current_ is dropped because it indexes the ring being replaced.
bool msAgent_recvMediaBase::allocate_ring(uint32_t first, uint32_t cap) {
  current_ = -1;
  ring_overwriting_ = false;
  return ring_.allocate(first, cap);
}

// True while a frame entry still names this slot for the piece it holds, so overwriting it would
// lose data not yet delivered. The entry must hold the same frame id, as ids that are equal modulo
// kFrameEntries share one entry, and must point back to this index, as another slot may have taken
// the piece over. Once clear_entry has run for the frame, its slots no longer count as pending.
bool msAgent_recvMediaBase::slot_pending(const PacketSlot& slot, uint32_t index) const {
  if (slot.is_data == 0 || slot.piece.piece_index >= pieces_per_frame_) return false;
  const FrameEntry& entry = frames_[slot.piece.frame_id % kFrameEntries];
  return entry.in_use != 0 && entry.frame_id == slot.piece.frame_id && entry.pieces != nullptr &&
         entry.pieces[slot.piece.piece_index] == index;
}

// The ring may grow in here, so take slot references after this call, not before.
int32_t msAgent_recvMediaBase::take_slot() {
  SlotRing::Take how = SlotRing::Take::kInTurn;
  const int32_t index =
      ring_.take([this](const PacketSlot& s, uint32_t i) { return slot_pending(s, i); }, how);
  note_take(ring_, how, "", ring_overwriting_);
  return index;
}

// `overwriting` is the caller's flag for this ring and lasts between calls. A take that does not
// overwrite resets it, so the next run of overwrites is logged again.
void msAgent_recvMediaBase::note_take(const SlotRing& ring, SlotRing::Take how, const char* which,
                                      bool& overwriting) {
  if (how == SlotRing::Take::kGrew) {
    recv_log(kLogMessage, "[媒体接收]%s缓存环扩大到%u个包(上限%u)", which, ring.size(), ring.cap());
  } else if (how == SlotRing::Take::kOverwrote && !overwriting) {
    // Logged once until the ring catches up: every packet would say it.
    recv_log(kLogError, "[媒体接收]%s缓存环已满(%u个包),覆盖未推送帧的数据", which, ring.size());
  }
  overwriting = how == SlotRing::Take::kOverwrote;
}

// One block serves all frame entries, cut into rows of pieces_per_frame_ references: with 100
// pieces per frame, entry 3 owns elements 300 to 399.
bool msAgent_recvMediaBase::allocate_pieces() {
  piece_table_.reset(new (std::nothrow) uint16_t[size_t{kFrameEntries} * pieces_per_frame_]);
  if (!piece_table_) return false;
  for (uint32_t i = 0; i < kFrameEntries; ++i) {
    frames_[i].pieces = piece_table_.get() + size_t{i} * pieces_per_frame_;
    clear_entry(frames_[i]);
  }
  return true;
}

// The row pointer is saved across the reset because rows are handed out once, in allocate_pieces;
// losing it would leave the entry without room for pieces. It may still be null before that call.
void msAgent_recvMediaBase::clear_entry(FrameEntry& entry) const {
  uint16_t* pieces = entry.pieces;
  entry = FrameEntry{};
  entry.pieces = pieces;
  if (pieces != nullptr) std::fill(pieces, pieces + pieces_per_frame_, kNoSlot);
}

// Ring slots are not touched: with no entry naming them, slot_pending reports them free for reuse.
void msAgent_recvMediaBase::clear_tables() {
  for (auto& g : groups_) g.clear();
  for (auto& f : frames_) clear_entry(f);
}

// Looks up the next frame to deliver, or null when its place is free or holds another id. The
// entry may still be incomplete, so callers check that themselves.
FrameEntry* msAgent_recvMediaBase::due_entry() {
  FrameEntry& entry = frames_[next_frame_id_ % kFrameEntries];
  if (entry.in_use == 0) return nullptr;
  if (entry.frame_id != next_frame_id_) {
    recv_log(kLogError, "[媒体接收]需要推送的帧号(%u)与存储的帧号(%u)不同，异常", next_frame_id_,
             entry.frame_id);
    return nullptr;
  }
  return &entry;
}

// Hands the complete held frames to `deliver` in id order and drops the incomplete ones;
// next_frame_id_ moves past both kinds.
void msAgent_recvMediaBase::flush_held(const std::function<void(const FrameEntry&)>& deliver) {
  // Entries are claimed without a gap up to the newest frame, so the walk
  // stops at the first free one (at most one table's worth).
  for (uint32_t n = 0; n < kFrameEntries; ++n) {
    FrameEntry* due = due_entry();
    if (due == nullptr) break;
    if (FrameCompleteness(*due) == kFrameComplete) {
      deliver(*due);
    } else {
      recv_log(kLogWarning, "stream ends or switches: incomplete frame (%u) dropped", next_frame_id_);
    }
    ++next_frame_id_;
    // Cleared only after `deliver` has returned, since it reads the pieces through this entry.
    // `deliver` must not keep the reference.
    clear_entry(*due);
  }
}

// The heads are cleared before the checks, so a refused packet leaves no old head behind. A null
// payload is accepted only with length 0. `limit` must fit both the slot's payload space and the
// 16-bit payload_length.
bool msAgent_recvMediaBase::copy_into_slot(PacketSlot& slot, const MediaRecvDesc& desc,
                                           uint32_t limit) {
  slot.clear_head();
  // The negative test has to come before the cast, which would turn -1 into a huge unsigned
  // length.
  if (desc.payload_length < 0 || static_cast<uint32_t>(desc.payload_length) > limit ||
      (desc.payload == nullptr && desc.payload_length != 0)) {
    return false;
  }
  if (desc.payload_length > 0) std::memcpy(slot.payload, desc.payload, desc.payload_length);
  slot.payload_length = static_cast<uint16_t>(desc.payload_length);
  return true;
}

// Copies the packet into the current slot, parses and checks it there, then lets OnPacket enter it
// in the group and frame tables. A packet refused on the way, or not stored by either table,
// leaves current_ set, so the next packet reuses the slot and rejects use up no ring space.
void msAgent_recvMediaBase::RecvPacket(MediaRecvDesc& desc) {
  if (!ring_ || !piece_table_) {
    recv_log(kLogError, "[媒体接收]获得消息头保存空间失败,丢弃该数据");
    return;
  }
  if (current_ < 0) current_ = take_slot();
  // Taken after take_slot, because growing the ring moves the slots.
  PacketSlot& slot = ring_[current_];
  if (!copy_into_slot(slot, desc, payload_limit_)) {
    recv_log(kLogError, "[媒体接收]获得的媒体数据长度超过缓存空间:buflen:%d,recvlen:%d",
             static_cast<int>(payload_limit_), desc.payload_length);
    return;
  }
  // From here on the descriptor refers to the slot's copy and not to the caller's buffer. `stored`
  // starts at 0 and is set by SaveGroupPacket or recvpiece when a table takes the slot number.
  desc.payload = slot.payload;
  desc.slot = current_;
  desc.stored = 0;
  slot.record_time = desc.record_time;
  slot.tick_time = desc.tick_time;
  slot.message_id = desc.message_id;
  switch (desc.recv_type) {
    case kRecvReceived: slot.received = 1; break;
    case kRecvResent: slot.resent = 1; break;
    case kRecvFecRebuilt: slot.rebuilt = 1; break;
    default:
      recv_log(kLogError, "[媒体接收]接收类型(%d)异常", desc.recv_type);
      return;
  }
  if (ParseHead(slot) != 0) {
    recv_log(kLogError, "[媒体接收]协议检查失败:接收类型(%s),数据长度(%d)",
             recv_type_name(desc.recv_type), desc.payload_length);
    return;
  }
  const FecHead& fec = slot.fec;
  if (fec.is_parity()) {
    recv_log(kLogDebug,
             "[媒体接收]校验包:userid=%d,接收类型(%s) :fec(%u:%d)比例(%d:%d),index(%u),数据长度(%d)",
             static_cast<int>(desc.SpeakUser), recv_type_name(desc.recv_type), fec.group_id,
             fec.index, fec.k, fec.m, slot.parity_seq, desc.payload_length);
    // Parity indices follow the data indices: with k=10 and m=3 only 10, 11 and 12 pass.
    if (fec.index < fec.k || fec.index >= fec.k + fec.m) {
      recv_log(kLogError, "[媒体接收]接收包:userid=%d :fec(%u:%d)比例(%d:%d)数据长度(%d),fec类型异常",
               static_cast<int>(desc.SpeakUser), fec.group_id, fec.index, fec.k, fec.m,
               desc.payload_length);
      return;
    }
    if (fec.k > max_k_ || fec.m > max_m_) {
      recv_log(kLogError, "[媒体接收]校验包错误:userid=%d :fec(%u:%d)比例(%d:%d)数据长度(%d)",
               static_cast<int>(desc.SpeakUser), fec.group_id, fec.index, fec.k, fec.m,
               desc.payload_length);
      return;
    }
    // The frame ids a parity packet names count only in the stream the
    // receiver has taken from a data packet: one that comes first (a key
    // frame's pieces out of their order) or from another stream would fill
    // empty frames of a foreign numbering, which then hold delivery up until
    // they time out. Nothing is rebuilt from parity, so it is let go.
    if (!of_bound_stream(desc)) {
      recv_log(kLogDebug, "[媒体接收]校验包不属于当前流,不绑定帧,当前(%u:%u:%u),收到(%u:%u:%u)",
               stream_speaker_, stream_word1_, stream_word2_, desc.SpeakUser, desc.word1, desc.word2);
      return;
    }
  } else {
    const PieceHead& p = slot.piece;
    recv_log(kLogMessage,
             "[媒体接收]数据包:userid=%d,接收类型(%s) :fec(%u:%d)比例(%d:%d),原始序号(%u),发送序号(%u),"
             "帧(%u:%d),共(%d),片长(%d),数据长度(%d),tickTime:%u,lltime:%llu",
             static_cast<int>(desc.SpeakUser), recv_type_name(desc.recv_type), fec.group_id,
             fec.index, fec.k, fec.m, p.source_seq, p.send_seq, p.frame_id, p.piece_index,
             p.piece_count, p.piece_length, desc.payload_length, desc.tick_time,
             static_cast<unsigned long long>(desc.record_time));
    // Must come before stream_check, which may flush and restart the whole receiver on the
    // strength of this head.
    if (!data_head_ok(slot)) {
      recv_log(kLogError,
               "[媒体接收]包错误:userid=%d :fec(%u:%d)比例(%d:%d),帧（%u:%d),共(%d),片长(%d),负载(%d),"
               "数据长度(%d)",
               static_cast<int>(desc.SpeakUser), fec.group_id, fec.index, fec.k, fec.m,
               p.frame_id, p.piece_index, p.piece_count, p.piece_length, slot.piece_length,
               desc.payload_length);
      return;
    }
    // Must come before the late-frame test: a restart sets next_frame_id_ to this packet's frame,
    // which would otherwise be judged against the old numbering.
    if (!stream_check(desc, slot)) return;
    // Frames before next_frame_id_ have been delivered or given up, and their table places may
    // belong to newer frames.
    if (id_before(p.frame_id, next_frame_id_)) {
      recv_log(kLogDebug, "[媒体接收]迟到的帧(%d)序号(%d)，丢弃,目前推送最大:%d 接收类型(%s)",
               p.frame_id, p.source_seq, next_frame_id_, recv_type_name(desc.recv_type));
      return;
    }
  }
  OnPacket(desc, slot);
  // A table now names this slot, so the next packet has to take another one; keeping current_
  // would overwrite stored data.
  if (desc.stored != 0) current_ = -1;
  recv_log(kLogDebug, "[媒体接收]收到userid=%u的媒体数据结束,组(%u:%d)", desc.SpeakUser,
           fec.group_id, fec.index);
}

// With k known, the index must lie within k + m; with k at 0 it is bounded only by the group
// table's size. The piece checks keep piece_index inside the entry's row of references, which
// recvpiece indexes without a further test.
bool msAgent_recvMediaBase::data_head_ok(const PacketSlot& slot) const {
  const FecHead& fec = slot.fec;
  if (fec.k != 0) {
    if (fec.index >= fec.k + fec.m || fec.k > max_k_ || fec.m > max_m_) return false;
  } else if (fec.m > max_m_ || fec.index >= kPacketsPerGroup) {
    return false;
  }
  const PieceHead& p = slot.piece;
  if (p.piece_count < 1 || p.piece_count > pieces_per_frame_ || p.piece_index >= p.piece_count) {
    return false;
  }
  // The length in the head must equal the bytes really left behind it: a head that says 60 with 40
  // bytes present is refused.
  return p.piece_length == slot.piece_length;
}

// Speaker 0 stands for "no stream bound yet", so before the first data packet this is false even
// for a packet whose ids are all 0.
bool msAgent_recvMediaBase::of_bound_stream(const MediaRecvDesc& desc) const {
  return stream_speaker_ != 0 && desc.SpeakUser == stream_speaker_ && desc.word1 == stream_word1_ &&
         desc.word2 == stream_word2_;
}

// Runs before the caller changes next_frame_id_ or the stream ids, as held frames are found from
// the old next_frame_id_. While FlushHeld runs, restarting_slot_ makes piece_slot ignore the slot
// that already holds the new packet.
void msAgent_recvMediaBase::flush_before_restart() {
  restarting_slot_ = current_;
  FlushHeld();
  restarting_slot_ = -1;
}

// Either restart lets out first what the receiver holds complete of the
// stream it leaves (sound in its hold, a picture waiting for a later tick,
// frames behind one still missing a piece): the restart clears the tables,
// and a sender that starts afresh as the recorder goes on into its next data
// file, with no pause and no stop between, would lose its last 800 ms of
// sound there. They reach the sink before the restart is told.
bool msAgent_recvMediaBase::stream_check(const MediaRecvDesc& desc, const PacketSlot& slot) {
  const uint16_t frame_id = slot.piece.frame_id;
  const uint32_t now = ticks_.now();
  if (desc.SpeakUser == stream_speaker_ && desc.word1 == stream_word1_ &&
      desc.word2 == stream_word2_) {
    stream_ended_ = false;
    // Signed distance modulo 65536, so a wrap is no jump: expecting 65530 and getting 4 gives 10,
    // expecting 10 and getting 5 gives -5.
    const int32_t distance = static_cast<int16_t>(static_cast<uint16_t>(frame_id - next_frame_id_));
    // A jump beyond max_distance_ in either direction, within the same stream, is taken as a new
    // numbering that starts at this frame.
    if (std::abs(distance) > static_cast<int32_t>(max_distance_)) {
      recv_log(kLogError, "[媒体接收]流变化,序号异常，重新初始化,last=%u,收到:%u", next_frame_id_,
               frame_id);
      flush_before_restart();
      switch_time_ = now;
      next_frame_id_ = frame_id;
      ResetState();
      if (sink_ != nullptr) sink_->OnVideoMediaInit(0);
      return true;
    }
    if (slot.fec.m != last_m_) {
      recv_log(kLogWarning, "[媒体接收]fec 比例发生变化,校验包(当前:%d,收到:%d),校验包统计重新初始化",
               last_m_, slot.fec.m);
      last_m_ = slot.fec.m;
    }
    return true;
  }
  // For a while after a switch or restart, packets of another stream are dropped, so two streams
  // arriving mixed cannot make the receiver restart back and forth. The guard does not apply to
  // the first stream or once the bound one has ended.
  if (stream_speaker_ != 0 && !stream_ended_ &&
      std::abs(tick_diff(now, switch_time_)) < static_cast<int32_t>(kStreamSwitchGuardMs)) {
    recv_log(kLogError, "[媒体接收]流变化,收到不是当前媒体流数据,当前(%u:%u:%u),收到(%u:%u:%u),丢弃",
             stream_speaker_, stream_word1_, stream_word2_, desc.SpeakUser, desc.word1, desc.word2);
    return false;
  }
  // A receiver's first stream is no change of stream.
  recv_log(stream_speaker_ == 0 ? kLogWarning : kLogError,
           "[媒体接收]流变化,重新初始化,当前(%u:%u:%u),收到(%u:%u:%u),frameid:%u",
           stream_speaker_, stream_word1_, stream_word2_, desc.SpeakUser, desc.word1, desc.word2,
           frame_id);
  // The ids below are replaced only after this flush, which still works on the stream being left.
  flush_before_restart();
  switch_time_ = now;
  stream_ended_ = false;
  stream_speaker_ = desc.SpeakUser;
  stream_word1_ = desc.word1;
  stream_word2_ = desc.word2;
  last_m_ = slot.fec.m;
  next_frame_id_ = frame_id;
  ResetState();
  if (sink_ != nullptr) sink_->OnVideoMediaInit(0);
  return true;
}

// Enters the packet in its FEC group, then either binds the frames a parity packet covers or files
// a data piece under its frame. Data goes to recvpiece even when the group refused it as a
// duplicate, because the frame table makes its own check.
void msAgent_recvMediaBase::OnPacket(MediaRecvDesc& desc, PacketSlot& slot) {
  const bool entered = SaveGroupPacket(desc, slot);
  FecGroup& group = groups_[slot.fec.group_id % kFecGroups];
  if (slot.fec.is_parity()) {
    // The first parity packet entered for a group binds its frames; later ones skip this until the
    // group is cleared.
    if (entered && group.frames_bound == 0) {
      group.frames_bound = 1;
      uint16_t first = 0;
      uint32_t count = 0;
      CoveredFrames(slot, first, count);
      recv_log(kLogDebug, "[媒体接收]收到fec包,fec组数据(%u:%u),包含帧(%u:%d),包序号(%d)",
               slot.fec.group_id, slot.fec.index, first, static_cast<int>(count),
               slot.check_packet_seq);
      for (uint32_t i = 0; i < count; ++i) {
        // The cast wraps the id: first 65535 with count 2 covers frames 65535 and 0.
        recvframe(slot, static_cast<uint16_t>(first + i), slot.fec.group_id);
      }
    }
  } else {
    recvpiece(desc, slot);
  }
  if (!entered) return;
  if (group.k != 0 && group.data_held + group.parity_held >= group.k && group.decode_tried == 0) {
    // Nothing is rebuilt from parity: the decode step only notes that it
    // could have run.
    group.decode_tried = 1;
  }
}

// A reference alone proves nothing, since the ring reuses slots. It counts only if the slot's head
// still carries this group id and index; otherwise the packet is gone and null is returned.
const PacketSlot* msAgent_recvMediaBase::group_slot(const FecGroup& group, uint32_t index) const {
  const uint16_t ref = group.slots[index];
  if (ref == kNoSlot || ref >= ring_.size()) return nullptr;
  const PacketSlot& s = ring_[ref];
  if (s.fec.group_id != group.group_id || s.fec.index != index) return nullptr;
  return &s;
}

// Records the slot number under the packet's FEC index. Returns false for an index outside the
// table or for a duplicate, whose arrival flag is merged into the held slot; `stored` is then left
// alone.
bool msAgent_recvMediaBase::SaveGroupPacket(MediaRecvDesc& desc, PacketSlot& slot) {
  const FecHead& fec = slot.fec;
  if (fec.index >= kPacketsPerGroup) return false;
  FecGroup& group = groups_[fec.group_id % kFecGroups];
  const uint32_t now = ticks_.now();
  // Group ids that are equal modulo kFecGroups share one place, and the arriving id takes it over.
  if (group.in_use != 0 && group.group_id != fec.group_id) {
    group.clear();
  } else if (group.in_use != 0 && tick_diff(now, group.created) > static_cast<int32_t>(kGroupLifetimeMs)) {
    recv_log(kLogDebug, "[媒体接收]fec组数据(%u),时间超时清除", group.group_id);
    group.clear();
  } else if (group.in_use != 0) {
    if (PacketSlot* held = const_cast<PacketSlot*>(group_slot(group, fec.index))) {
      if (fec.is_parity()) {
        recv_log(kLogDebug, "[媒体接收]重复接收,校验包,index=%u,fec组数据(%u:%u),不保存数据", fec.index,
                 fec.group_id, slot.parity_seq);
      } else {
        recv_log(kLogDebug, "[媒体接收]重复接收,数据包,index=%u,fec组数据(%u:%u),不保存数据", fec.index,
                 fec.group_id, slot.piece.source_seq);
      }
      add_arrival(*held, slot);
      return false;
    }
  }
  if (group.in_use == 0) {
    group.in_use = 1;
    group.group_id = fec.group_id;
    group.k = fec.k;
    group.m = fec.m;
    group.created = now;
  } else if (group.k == 0 && fec.k != 0) {
    group.k = fec.k;
  }
  // Counted only when the place was never filled. A reference whose slot has been reused was
  // counted before, so the new packet replaces it without raising the count.
  if (group.slots[fec.index] == kNoSlot) {
    if (fec.is_parity()) {
      ++group.parity_held;
    } else {
      ++group.data_held;
    }
  }
  group.slots[fec.index] = static_cast<uint16_t>(desc.slot);
  desc.stored = 1;
  return true;
}

// Claims an entry for each id missing from next_frame_id_ up to, but not including, `cur`, which
// the caller claims. With 10 due and 13 arriving, 10, 11 and 12 get entries, and one already held
// is left as it is. This keeps the table free of gaps, which flush_held relies on.
bool msAgent_recvMediaBase::FillEmptyFrames(uint16_t cur, const PacketSlot& slot) {
  if (next_frame_id_ == cur) return true;
  // Unsigned on purpose: an id behind next_frame_id_ wraps to a large distance (9 against 10 gives
  // 65535) and is refused below.
  const uint16_t distance = static_cast<uint16_t>(cur - next_frame_id_);
  if (distance >= max_distance_) {
    recv_log(kLogError, "[媒体接收]补充空帧:last:%u,curframeid=%u,相差太大,最大:%d", next_frame_id_,
             cur, static_cast<int>(max_distance_));
    return false;
  }
  for (uint16_t id = next_frame_id_; id_before(id, cur); ++id) {
    FrameEntry& entry = frames_[id % kFrameEntries];
    if (entry.in_use != 0 && entry.frame_id == id) continue;
    recv_log(kLogDebug, "[媒体接收]补充空帧:当前存储:%u,补充:%u,last:%u,收到:%u", entry.frame_id, id,
             next_frame_id_, cur);
    clear_entry(entry);
    // No packet of this frame has come, so its times are borrowed from the packet that revealed
    // the gap. ClaimFrame does not change them when a piece arrives later.
    ClaimFrame(entry, id, slot);
  }
  return true;
}

// Does nothing if the frame already owns the entry, so its first times and its pieces stay;
// another frame's leftovers are cleared first. `created` is the receiver's own clock, the other
// two times come from the packet.
void msAgent_recvMediaBase::ClaimFrame(FrameEntry& entry, uint16_t frame_id,
                                       const PacketSlot& slot) {
  if (entry.in_use != 0 && entry.frame_id == frame_id) return;
  clear_entry(entry);
  entry.in_use = 1;
  entry.frame_id = frame_id;
  entry.created = ticks_.now();
  entry.tick_time = slot.tick_time;
  entry.record_time = slot.record_time;
}

// `bound` is indexed by group id modulo kGroupsPerFrame for a quick test of whether the group is
// known; `bound_list` keeps the ids in order for CheckFrameFec. The count check keeps writes
// inside `bound_list`.
void msAgent_recvMediaBase::BindFrameGroup(FrameEntry& entry, uint16_t group_id) {
  if (entry.bound_count >= static_cast<int32_t>(kGroupsPerFrame)) {
    recv_log(kLogError, "[媒体接收]帧组关联时,帧(%u)相关组空间满,最大(%d),当前(%d)", entry.frame_id,
             static_cast<int>(kGroupsPerFrame), entry.bound_count);
    return;
  }
  BoundGroup& b = entry.bound[group_id % kGroupsPerFrame];
  if (b.used != 0 && b.group_id == group_id) return;
  b.used = 1;
  b.group_id = group_id;
  entry.bound_list[entry.bound_count++] = group_id;
  recv_log(kLogDebug, "[媒体接收]帧组关联时:帧(%u),fec组(%u)", entry.frame_id, group_id);
}

// Files a data piece by frame id and piece index. A true duplicate only adds its arrival flag to
// the held slot; `stored` is set when the frame takes the slot number.
void msAgent_recvMediaBase::recvpiece(MediaRecvDesc& desc, PacketSlot& slot) {
  const PieceHead& p = slot.piece;
  if (!FillEmptyFrames(p.frame_id, slot)) {
    recv_log(kLogError, "[媒体接收]接收帧异常,recvpiece,lastFrameId:%u,cur:%u", next_frame_id_,
             p.frame_id);
    return;
  }
  FrameEntry& entry = frames_[p.frame_id % kFrameEntries];
  ClaimFrame(entry, p.frame_id, slot);
  // Overwritten by each arriving piece; completeness later checks that the held pieces all agree
  // with it.
  entry.piece_count = p.piece_count;
  const uint16_t ref = entry.pieces[p.piece_index];
  if (ref != kNoSlot) {
    if (PacketSlot* held = const_cast<PacketSlot*>(piece_slot(ring_.data(), ring_.size(), entry,
                                                               p.piece_index))) {
      recv_log(kLogDebug, "[媒体接收]帧(%u:%d),重复接收，记录接收类型(%d),不再保存", p.frame_id,
               p.piece_index, desc.recv_type);
      add_arrival(*held, slot);
      return;
    }
    // The slot was reused by a later packet: this piece takes its place.
    entry.pieces[p.piece_index] = static_cast<uint16_t>(desc.slot);
    // pieces_held is not raised here, because this piece index was counted when it was first
    // filled.
    desc.stored = 1;
    BindFrameGroup(entry, slot.fec.group_id);
    return;
  }
  if (entry.pieces_held >= pieces_per_frame_) {
    recv_log(kLogError, "[媒体接收]收到帧(%u:%d),片缓存满,最大:%d片", p.frame_id, p.piece_index,
             static_cast<int>(pieces_per_frame_));
    return;
  }
  entry.pieces[p.piece_index] = static_cast<uint16_t>(desc.slot);
  ++entry.pieces_held;
  desc.stored = 1;
  recv_log(kLogDebug, "[媒体接收]保存帧:(%u:%d),位置(%d),收到(%d),共(%d)", p.frame_id, p.piece_index,
           desc.slot, entry.pieces_held, entry.piece_count);
  BindFrameGroup(entry, slot.fec.group_id);
}

// Binds a frame known only from a parity packet. Its entry may have no pieces yet, with
// piece_count 0, which completeness reports as kFrameEmpty.
void msAgent_recvMediaBase::recvframe(const PacketSlot& slot, uint16_t frame_id,
                                      uint16_t group_id) {
  if (id_before(frame_id, next_frame_id_)) {
    recv_log(kLogDebug, "[媒体接收]过期的帧，不再绑定,收到帧(%u),最后帧(%u)", frame_id,
             next_frame_id_);
    return;
  }
  if (!FillEmptyFrames(frame_id, slot)) {
    recv_log(kLogError, "[媒体接收]接收帧异常,recvframe,lastFrameId:%u,cur:%u", next_frame_id_,
             frame_id);
    return;
  }
  FrameEntry& entry = frames_[frame_id % kFrameEntries];
  ClaimFrame(entry, frame_id, slot);
  BindFrameGroup(entry, group_id);
}

// Resolves a piece to its slot, or null if it never came or the slot now holds something else. The
// frame id and piece index in the slot's head are compared because a reference in the entry is not
// cleared when the ring reuses the slot.
const PacketSlot* msAgent_recvMediaBase::piece_slot(const PacketSlot* ring, uint32_t ring_slots,
                                                    const FrameEntry& entry,
                                                    uint16_t index) const {
  if (entry.pieces == nullptr || ring == nullptr || index >= pieces_per_frame_) return nullptr;
  const uint16_t ref = entry.pieces[index];
  if (ref == kNoSlot || ref >= ring_slots) return nullptr;
  const PacketSlot& s = ring[ref];
  if (s.is_data == 0 || s.piece.frame_id != entry.frame_id || s.piece.piece_index != index) {
    return nullptr;
  }
  // The packet that restarts the receiver sits in its slot already; at the
  // ring's cap that slot may be one a held frame still names, and its heads
  // (another stream's) can match that frame's id and piece index.
  if (ring == ring_.data() && static_cast<int32_t>(ref) == restarting_slot_) return nullptr;
  return &s;
}

// Cheap counts come first, then each piece is resolved. Counts alone are not enough: a frame with
// 3 of 3 held whose middle slot was reused gives kFramePieceMissing, and pieces that name
// different totals give kFrameCountDiffers.
int msAgent_recvMediaBase::completeness(const PacketSlot* ring, uint32_t ring_slots,
                                        const FrameEntry& entry) const {
  if (entry.piece_count == 0) return kFrameEmpty;
  if (entry.pieces_held != entry.piece_count) return kFrameHeldDiffers;
  for (uint16_t i = 0; i < entry.pieces_held; ++i) {
    const PacketSlot* s = piece_slot(ring, ring_slots, entry, i);
    if (s == nullptr) return kFramePieceMissing;
    if (s->piece.piece_count != entry.piece_count) return kFrameCountDiffers;
  }
  return kFrameComplete;
}

int msAgent_recvMediaBase::FrameCompleteness(const FrameEntry& entry) const {
  return completeness(ring_.data(), ring_.size(), entry);
}

// Joins the pieces in index order and returns the byte count, or -1 for a lost piece or too little
// room; `out` may then be partly written. It walks pieces_held and does not compare it with
// piece_count, so completeness has to be checked separately.
int32_t msAgent_recvMediaBase::copy_pieces(const PacketSlot* ring, uint32_t ring_slots,
                                           const FrameEntry& entry, uint8_t* out,
                                           uint32_t limit) const {
  uint32_t total = 0;
  for (uint16_t i = 0; i < entry.pieces_held; ++i) {
    const PacketSlot* s = piece_slot(ring, ring_slots, entry, i);
    if (s == nullptr) return -1;
    // `total` never exceeds `limit`, so the subtraction cannot wrap. With limit 1000 and 900
    // written, a piece of 200 is refused because only 100 remain.
    if (s->piece_length > limit - total) return -1;
    std::memcpy(out + total, s->piece_data(), s->piece_length);
    total += s->piece_length;
  }
  return static_cast<int32_t>(total);
}

// Changes nothing: it logs why parity does not help this frame and stops at the first group that
// gives a reason.
void msAgent_recvMediaBase::CheckFrameFec(const FrameEntry& entry) {
  if (entry.bound_count == 0) {
    recv_log(kLogDebug, "[媒体接收]frame(%u)无相关fec,无法解码", entry.frame_id);
    return;
  }
  for (int32_t i = 0; i < entry.bound_count; ++i) {
    const uint16_t id = entry.bound_list[i];
    const FecGroup& g = groups_[id % kFecGroups];
    if (g.group_id != id) {
      recv_log(kLogDebug, "[媒体接收]帧(%u)需要的fec组号(%u)与缓存的组号(%u)不同，无法执行解码",
               entry.frame_id, id, g.group_id);
      return;
    }
    // With k=10, 7 data and 2 parity packets make 9, one short of what decoding needs.
    if (g.k == 0 || g.data_held + g.parity_held < g.k) {
      recv_log(kLogDebug, "[媒体接收]帧(%u)需要的fec组(%u)，比例(%d:%d),收到(%d:%d),无法解码,其他fec也不检查了",
               entry.frame_id, id, g.k, g.m, g.data_held, g.parity_held);
      return;
    }
    // All data packets of this group are here, so the gap must come from another group. With k=10,
    // 8 data and 2 parity would go on to the lines below and be logged as failed, since nothing is
    // rebuilt.
    if (g.data_held >= g.k) continue;
    recv_log(kLogDebug, "[媒体接收]帧(%u)需要的fec组(%u)，比例(%d:%d),收到(%d:%d),需要解码",
             entry.frame_id, id, g.k, g.m, g.data_held, g.parity_held);
    recv_log(kLogDebug, "[媒体接收]帧(%u)需要的fec组(%u),收(%d:%d)比例(%d:%d),解码失败", entry.frame_id,
             id, g.data_held, g.parity_held, g.k, g.m);
    return;
  }
}

// Both receivers' heads share the FEC part; they differ in the extension
// and piece-head sizes.
namespace {

// Reads the FEC head, then a check extension for parity, or a data extension and piece head for
// data. `p` and `left` must move together. The two sizes must match what the given readers
// consume. Returns 0, or a negative value when a part is short or invalid.
int parse_common(PacketSlot& slot, size_t check_size, size_t piece_size,
                 bool (*read_check)(PacketSlot&, const uint8_t*, size_t),
                 bool (*read_piece)(const uint8_t*, size_t, PieceHead&)) {
  const uint8_t* p = slot.payload;
  size_t left = slot.payload_length;
  if (!read_fec_head(p, left, slot.fec)) return -1;
  p += kFecHeadSize;
  left -= kFecHeadSize;
  if (slot.fec.is_parity()) {
    if (slot.fec.index >= slot.fec.k + slot.fec.m) return -2;
    if (left < check_size || !read_check(slot, p, left)) return -2;
    p += check_size;
    left -= check_size;
  } else {
    if (left < kDataExtSize) return -2;
    slot.data_ext = read_u16le(p);
    p += kDataExtSize;
    left -= kDataExtSize;
  }
  // Kept as offsets and not pointers, so they stay right when SlotRing::grow copies the slot
  // elsewhere.
  slot.after_ext_offset = static_cast<uint16_t>(p - slot.payload);
  slot.after_ext_length = static_cast<uint16_t>(left);
  // Parity ends here with is_data still 0, so slot_pending and piece_slot never take it for a
  // frame's piece.
  if (slot.fec.is_parity()) return 0;
  // The reader has to refuse a `left` smaller than piece_size; the subtraction for piece_length
  // depends on it.
  if (!read_piece(p, left, slot.piece)) return -1;
  slot.piece_offset = static_cast<uint16_t>(slot.after_ext_offset + piece_size);
  slot.piece_length = static_cast<uint16_t>(left - piece_size);
  // Set last, once the piece head has been read, because other methods trust slot.piece on this
  // flag.
  slot.is_data = 1;
  return 0;
}

bool read_video_check(PacketSlot& slot, const uint8_t* p, size_t left) {
  VideoCheckExt ext;
  if (!read_video_check_ext(p, left, ext)) return false;
  slot.parity_seq = ext.parity_seq;
  slot.check_first_frame = ext.first_frame;
  slot.check_frame_count = ext.frame_count;
  slot.check_packet_seq = ext.packet_seq;
  return true;
}

// The audio extension sets no frame count or packet sequence; those slot fields stay 0 from
// clear_head.
bool read_audio_check(PacketSlot& slot, const uint8_t* p, size_t left) {
  AudioCheckExt ext;
  if (!read_audio_check_ext(p, left, ext)) return false;
  slot.parity_seq = ext.parity_seq;
  slot.check_first_frame = ext.first_frame;
  return true;
}

}  // namespace

// Expects a slot filled by copy_into_slot: heads cleared, payload and payload_length set.
int parse_video_payload(PacketSlot& slot) {
  return parse_common(slot, kVideoCheckExtSize, kVideoPieceHeadSize, read_video_check,
                      read_video_piece_head);
}

int parse_audio_payload(PacketSlot& slot) {
  return parse_common(slot, kAudioCheckExtSize, kAudioPieceHeadSize, read_audio_check,
                      read_audio_piece_head);
}

}  // namespace recfeed
