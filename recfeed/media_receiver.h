// The receivers of one (speaker, resource): `msAgent_mediaRecv_video` and
// `msAgent_mediaRecv_audio` over the common intake `msAgent_recvMediaBase`.
//
// Road of a packet: `RecvPacket` copies the media payload once into the
// next slot of the receiver's ring (`SlotRing`), parses and checks its
// heads, binds the stream (a new stream or a jump of more than 256 frames
// restarts the receiver, once it has let out the frames it holds complete),
// files the packet into its FEC group (table indexed by group id mod 1024)
// and, for a data packet, into the frame entry of its frame id (table
// indexed by frame id mod 256), creating empty entries for frames not seen
// yet. Parity packets of the stream a data packet bound are
// parsed, counted and bind the frames they cover (others are let go);
// nothing is rebuilt from them. Delivery: `CheckPushFrame` (video)
// and `CheckPushAudio` (audio) look at the entry of the next frame id and
// deliver it when complete (after the hold), drop it at its time-out, or
// wait. The video receiver also keeps the key path: pieces of the cached key
// frame (message 1) gathered in their own ring and entry, delivered before
// the first KP frame that needs them. When the key path moves on to another
// stream's key frame while its own stream's key frame is still undelivered
// (the new stream's key frames come ahead of its first packet), that key
// frame is set aside for the pictures of the stream the receiver is still
// on; it never takes the place of the new stream's.
//
// Rings are sized by need: they start small and grow (up to a cap) when the
// slot next in turn still holds a piece of a frame not yet delivered, so a
// stream of small frames keeps a small ring and a large key frame still
// arrives whole. At the cap slots are reused in turn whether or not a frame
// or group still names them (logged); every reference is checked against
// the slot's own heads before use, so a reused slot reads as a missing
// piece, never as another frame's bytes.
//
// Not thread-safe: one thread (the feed's push thread) drives a receiver.
// The clock and the frame sink must outlive the receiver.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "recfeed/media_wire.h"
#include "recfeed/ms_ticks.h"

namespace recfeed {

// Given by the push thread with every recorded message.
struct MediaRecordInfo {
  uint64_t record_time = 0;  // ms, the data record's time stamp
  uint32_t tick_time = 0;    // passed into the frames built from the message
  int32_t message_id = 0;
  uint8_t data_type = 0;  // not read
  // Set by the push thread: the message came in a data record of the stream
  // (user_id, media_type, resource_id), and heads that name another
  // speaker, resource or media type are refused. Unset, the heads are
  // taken as they are (the key path, tests).
  bool from_record = false;
  uint32_t user_id = 0;
  uint32_t resource_id = 0;
  uint32_t media_type = 0;  // of the record's stream: kMediaVideo ...
  // Of a sound record: the run of its stream it belongs to (a recorder
  // clock that stepped back starts a new one). Each run has receivers of
  // its own.
  uint32_t run = 0;
};

inline constexpr int32_t kRecvReceived = 0;
inline constexpr int32_t kRecvResent = 1;
inline constexpr int32_t kRecvFecRebuilt = 2;

// One packet handed to a receiver.
struct MediaRecvDesc {
  uint32_t total_length = 0;  // with the 17-byte head
  const uint8_t* payload = nullptr;
  int32_t payload_length = 0;
  int32_t recv_type = kRecvReceived;
  uint32_t SpeakUser = 0;
  uint32_t meetid = 0;
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  int32_t slot = -1;   // set by the receiver
  uint8_t stored = 0;  // set when a group or frame kept the slot
  uint64_t record_time = 0;
  uint32_t tick_time = 0;
  int32_t message_id = 0;
};

inline constexpr uint16_t kNoSlot = 0xFFFF;
inline constexpr uint32_t kMaxSlotPayload = 1500;
// Caps of the rings (slots), and their first sizes: enough for the frames a
// stream of camera pictures or sound has pending at once; larger frames,
// held sound and key frames of many pieces grow a ring.
inline constexpr uint32_t kVideoSlots = 4000;
inline constexpr uint32_t kAudioSlots = 1000;
inline constexpr uint32_t kKeySlots = 1024;
inline constexpr uint32_t kVideoFirstSlots = 256;
inline constexpr uint32_t kAudioFirstSlots = 64;
inline constexpr uint32_t kKeyFirstSlots = 64;
inline constexpr uint32_t kVideoPayloadLimit = 1500;
inline constexpr uint32_t kAudioPayloadLimit = 1420;
inline constexpr uint32_t kFecGroups = 1024;
inline constexpr uint32_t kPacketsPerGroup = 30;
inline constexpr uint32_t kFrameEntries = 256;
inline constexpr uint32_t kMaxFrameDistance = 256;
inline constexpr uint32_t kVideoPiecesPerFrame = 1024;
inline constexpr uint32_t kAudioPiecesPerFrame = 1;
inline constexpr uint32_t kGroupsPerFrame = 128;
inline constexpr uint32_t kMaxK = 10;
inline constexpr uint32_t kMaxM = 20;
inline constexpr uint32_t kGroupLifetimeMs = 5000;
inline constexpr uint32_t kStreamSwitchGuardMs = 1000;
inline constexpr uint32_t kFrameBufferSize = 1u << 20;
inline constexpr uint32_t kKeyFrameBufferSize = 1049600;
// Shortest frames whose bytes the delivery rules read: byte 8 (the unit
// type), and for a frame led by parameter sets also its 4-byte trailer.
inline constexpr uint32_t kMinFrame = 9;
inline constexpr uint32_t kMinSpsLedFrame = 13;

// Unit types at byte 8 of a unit.
inline constexpr int32_t kUnitP = 1;
inline constexpr int32_t kUnitIdr = 5;
inline constexpr int32_t kUnitSps = 7;
inline constexpr int32_t kUnitPps = 8;
inline constexpr int32_t kUnitKp = 23;
inline constexpr int32_t kUnitCursor = 24;

struct PacketSlot {
  uint8_t received = 0;
  uint8_t resent = 0;
  uint8_t rebuilt = 0;
  uint8_t is_data = 0;  // parsed as a data packet with its piece head
  FecHead fec;
  uint16_t parity_seq = 0;
  uint16_t after_ext_offset = 0;  // what follows the FEC extension
  uint16_t after_ext_length = 0;
  uint16_t data_ext = 0;
  uint16_t check_first_frame = 0;
  uint8_t check_frame_count = 0;
  uint16_t check_packet_seq = 0;
  uint64_t record_time = 0;
  uint32_t tick_time = 0;
  int32_t message_id = 0;
  PieceHead piece;
  uint16_t piece_offset = 0;  // of the piece data in `payload`
  uint16_t piece_length = 0;
  uint16_t payload_length = 0;
  uint8_t payload[kMaxSlotPayload];

  void clear_head();
  const uint8_t* piece_data() const { return payload + piece_offset; }
};

// The packet slots of one receiver, taken in turn from the second, sized by
// need. Slot indices stay valid when the ring grows (the slots are moved to
// the same places of a larger array); pointers into it do not.
class SlotRing {
 public:
  enum class Take { kInTurn, kGrew, kOverwrote };

  // A ring of `first` slots that may grow to `cap`; false (and no ring)
  // when out of memory. Replaces what was allocated; the cursor restarts.
  bool allocate(uint32_t first, uint32_t cap);
  void reset();
  // The index of the slot the next packet goes to. When the slot next in
  // turn is still `pending` (it holds a piece a frame not yet delivered
  // needs) the ring grows, doubling up to its cap, and the first new slot is
  // taken (kGrew); at the cap, or when no memory is left, the slot next in
  // turn is taken anyway (kOverwrote). -1 without a ring.
  template <class Pending>
  int32_t take(Pending pending, Take& how) {
    if (!slots_) return -1;
    uint32_t next = cursor_ + 1 >= size_ ? 0 : cursor_ + 1;
    how = Take::kInTurn;
    if (pending(slots_[next], next)) {
      const uint32_t old_size = size_;
      if (size_ < cap_ && grow()) {
        next = old_size;
        how = Take::kGrew;
      } else {
        how = Take::kOverwrote;
      }
    }
    cursor_ = next;
    return static_cast<int32_t>(next);
  }

  explicit operator bool() const { return slots_ != nullptr; }
  PacketSlot& operator[](uint32_t index) { return slots_[index]; }
  const PacketSlot& operator[](uint32_t index) const { return slots_[index]; }
  const PacketSlot* data() const { return slots_.get(); }
  uint32_t size() const { return size_; }
  uint32_t cap() const { return cap_; }

 private:
  bool grow();

  std::unique_ptr<PacketSlot[]> slots_;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  uint32_t cursor_ = 0;
};

struct FecGroup {
  uint16_t group_id = 0;
  uint8_t k = 0;
  uint8_t m = 0;
  uint8_t in_use = 0;
  uint8_t decode_tried = 0;
  uint8_t frames_bound = 0;
  uint16_t data_held = 0;
  uint16_t parity_held = 0;
  uint16_t slots[kPacketsPerGroup];
  uint32_t created = 0;

  void clear();
};

struct BoundGroup {
  uint16_t used = 0;
  uint16_t group_id = 0;
};

// One frame being gathered. `pieces` points into the receiver's piece table
// (`pieces_per_frame` entries, kNoSlot when absent).
struct FrameEntry {
  uint8_t in_use = 0;
  uint16_t frame_id = 0;
  uint32_t created = 0;
  uint16_t piece_count = 0;
  uint16_t pieces_held = 0;
  uint32_t tick_time = 0;
  uint64_t record_time = 0;
  uint16_t* pieces = nullptr;
  BoundGroup bound[kGroupsPerFrame];
  uint16_t bound_list[kGroupsPerFrame];
  int32_t bound_count = 0;
};

// Completeness of a frame entry.
inline constexpr int kFrameComplete = 0;
inline constexpr int kFrameHeldDiffers = -1;
inline constexpr int kFrameEmpty = -2;
inline constexpr int kFrameCountDiffers = -3;
inline constexpr int kFramePieceMissing = -4;

// Where a receiver's frames go: the receiver pair. Called on the driving
// thread; `data` and `frame` are valid only during the call.
class ReceiverSink {
 public:
  virtual ~ReceiverSink() = default;
  virtual int OnRecvFrame(int32_t media_type, const uint8_t* data, int32_t length,
                          const FrameEntry& frame) = 0;
  // The receiver restarted on a new stream or a frame jump (flag 0).
  virtual void OnVideoMediaInit(int32_t flag) = 0;
};

// Parse the payload copied into a slot (video or audio heads): 0, -1 (FEC
// or piece head short), -2 (extension short, parity index out of its group).
int parse_video_payload(PacketSlot& slot);
int parse_audio_payload(PacketSlot& slot);

// Printed name of a media type code.
const char* media_type_name(int32_t code);

class msAgent_recvMediaBase {
 public:
  msAgent_recvMediaBase(const msAgent_recvMediaBase&) = delete;
  msAgent_recvMediaBase& operator=(const msAgent_recvMediaBase&) = delete;
  virtual ~msAgent_recvMediaBase();

  // Allocates the rings (at their first sizes) and buffers; 0, or -1
  // (packet ring), -2 (frame buffer), -4 (key ring). A failure leaves the
  // receiver without a ring: it drops every packet. Calling again replaces
  // what was allocated.
  virtual int InitBuffers() = 0;
  // Takes one packet (messages 19, 88, 20). Refusals are logged and leave
  // the frame and group tables as they were.
  void RecvPacket(MediaRecvDesc& desc);
  // Clears the group and frame tables and the delivery state.
  virtual void ResetState() = 0;
  // Lets out every complete frame still held, in order, its hold waived,
  // and drops the incomplete ones: when the stream ends or the receiver
  // goes, and before it restarts on a new stream or a frame jump.
  virtual void FlushHeld() = 0;
  virtual bool IsVideo() const = 0;
  // The stream the receiver took has ended (its recorded stop): the next
  // stream it meets, a sender back after a pause with new ids, is taken at
  // once rather than refused as a switch within kStreamSwitchGuardMs.
  void StreamEnded() { stream_ended_ = true; }

  void set_sink(ReceiverSink* sink) { sink_ = sink; }
  void set_ids(uint32_t meetid, uint32_t speaker, uint32_t resid, int32_t media_type);
  void set_frame_timeout(int32_t ms) { frame_timeout_ = ms; }
  void set_hold(int32_t ms) { hold_ = ms; }
  int32_t media_type() const { return media_type_; }
  uint16_t next_frame_id() const { return next_frame_id_; }
  // Index of the slot the next packet goes to, -1 when none is taken.
  int32_t current_slot() const { return current_; }
  // Slots of the packet ring now.
  uint32_t ring_size() const { return ring_.size(); }
  const FrameEntry& frame_entry(uint16_t frame_id) const { return frames_[frame_id % kFrameEntries]; }
  const FecGroup& fec_group(uint16_t group_id) const { return groups_[group_id % kFecGroups]; }
  // Completeness of an entry (kFrameComplete ...), slots checked.
  int FrameCompleteness(const FrameEntry& entry) const;

 protected:
  msAgent_recvMediaBase(const MsTicks& ticks, uint32_t payload_limit, uint32_t slots,
                        uint32_t pieces_per_frame);

  // Parses the payload copied into `slot`: 0, or -1/-2 with the error logged.
  virtual int ParseHead(PacketSlot& slot) = 0;
  // The frames a parity packet covers: first frame and count.
  virtual void CoveredFrames(const PacketSlot& slot, uint16_t& first, uint32_t& count) const = 0;

  bool allocate_ring(uint32_t first, uint32_t cap);
  bool allocate_pieces();
  void clear_tables();
  void clear_entry(FrameEntry& entry) const;
  // The slot of piece `index` of `entry` when it still holds that piece.
  const PacketSlot* piece_slot(const PacketSlot* ring, uint32_t ring_slots, const FrameEntry& entry,
                               uint16_t index) const;
  int completeness(const PacketSlot* ring, uint32_t ring_slots, const FrameEntry& entry) const;
  // Joins the pieces of a complete entry into `out`; the length, or -1 when
  // they would pass `limit`.
  int32_t copy_pieces(const PacketSlot* ring, uint32_t ring_slots, const FrameEntry& entry,
                      uint8_t* out, uint32_t limit) const;
  // Takes the next slot of the packet ring, growing it rather than
  // overwriting a piece of a pending frame; an overwrite is logged.
  int32_t take_slot();
  // `slot` (at `index` of the packet ring) holds a piece that the entry of
  // its frame still names: the frame is neither delivered nor dropped.
  bool slot_pending(const PacketSlot& slot, uint32_t index) const;
  // Logs what a take did to `ring` (named by `which`) once per change.
  void note_take(const SlotRing& ring, SlotRing::Take how, const char* which, bool& overwriting);
  // Clears the slot's head and copies the packet's payload into it; false
  // (nothing copied) when the payload is missing or longer than `limit`.
  static bool copy_into_slot(PacketSlot& slot, const MediaRecvDesc& desc, uint32_t limit);
  // The entry of the next frame id when it is in use for that id; null
  // otherwise (an entry held by another id is logged).
  FrameEntry* due_entry();
  // Hands every complete frame still held to `deliver`, in order, its hold
  // waived, and drops the incomplete ones: what FlushHeld of either kind
  // shares.
  void flush_held(const std::function<void(const FrameEntry&)>& deliver);
  bool data_head_ok(const PacketSlot& slot) const;
  void CheckFrameFec(const FrameEntry& entry);
  bool claim_fill(uint16_t frame_id, const PacketSlot& slot, const char* who);

  const MsTicks& ticks_;
  ReceiverSink* sink_ = nullptr;
  uint32_t meetid_ = 0;
  uint32_t user_ = 0;
  uint32_t SpeakUser_ = 0;
  uint32_t resid_ = 0;
  int32_t media_type_ = -1;
  uint32_t max_k_ = kMaxK;
  uint32_t max_m_ = kMaxM;

  SlotRing ring_;
  bool ring_overwriting_ = false;
  int32_t current_ = -1;
  // While the receiver lets out what it holds before a restart: the slot of
  // the packet that brought the restart, which no held frame may read.
  int32_t restarting_slot_ = -1;
  const uint32_t wanted_slots_;
  const uint32_t payload_limit_;
  const uint32_t pieces_per_frame_;

  uint32_t max_distance_ = kMaxFrameDistance;
  uint16_t next_frame_id_ = 0;
  uint32_t stream_speaker_ = 0;
  uint32_t stream_word1_ = 0;
  uint32_t stream_word2_ = 0;
  uint32_t switch_time_ = 0;
  bool stream_ended_ = false;
  uint8_t last_m_ = 0;

  int32_t frame_timeout_ = 300;
  int32_t hold_ = 0;

  std::array<FecGroup, kFecGroups> groups_;
  std::array<FrameEntry, kFrameEntries> frames_;
  std::unique_ptr<uint16_t[]> piece_table_;  // kFrameEntries * pieces_per_frame_

 private:
  bool stream_check(const MediaRecvDesc& desc, const PacketSlot& slot);
  // FlushHeld before a restart, the restarting packet's slot read as empty.
  void flush_before_restart();
  // A data packet of the packet's stream has bound this receiver.
  bool of_bound_stream(const MediaRecvDesc& desc) const;
  void OnPacket(MediaRecvDesc& desc, PacketSlot& slot);
  bool SaveGroupPacket(MediaRecvDesc& desc, PacketSlot& slot);
  void recvpiece(MediaRecvDesc& desc, PacketSlot& slot);
  void recvframe(const PacketSlot& slot, uint16_t frame_id, uint16_t group_id);
  bool FillEmptyFrames(uint16_t cur, const PacketSlot& slot);
  void ClaimFrame(FrameEntry& entry, uint16_t frame_id, const PacketSlot& slot);
  void BindFrameGroup(FrameEntry& entry, uint16_t group_id);
  const PacketSlot* group_slot(const FecGroup& group, uint32_t index) const;
};

class msAgent_mediaRecv_video final : public msAgent_recvMediaBase {
 public:
  explicit msAgent_mediaRecv_video(const MsTicks& ticks);
  int InitBuffers() override;
  void ResetState() override;
  bool IsVideo() const override { return true; }

  // Delivers, drops or waits for the frame of the next frame id (at most one
  // frame per call). True when that frame left (delivered or dropped).
  bool CheckPushFrame();
  // One piece of the cached key frame (message 1).
  void RecvKeyPacket(MediaRecvDesc& desc);
  // Delivers the gathered key frame when it is complete and of this stream.
  void PushKeyFrame();
  // The receiver is about to go (its stream switches or leaves the layout)
  // or its stream ends: every complete frame still held goes out now, as
  // the audio receiver's FlushHeld lets out its sound. A frame is held
  // until a later tick than its first piece's, so the last picture before
  // a switch was lost with the receiver. A KP picture goes out with the key
  // frame of its own stream that the key path holds undelivered (in its
  // entry, or set aside when it moved on to another stream) or, when that
  // key frame is unfinished and the picture comes after it, is dropped as
  // an incomplete frame is: no decoder could show it. A picture sent before
  // that key frame, or after an IDR that came whole by its own packets,
  // goes out: it decodes from the key frame the decoder has.
  void FlushHeld() override;

  bool key_frame_in_force() const { return key_in_force_ != 0; }
  // Slots of the key ring now.
  uint32_t key_ring_size() const { return key_ring_.size(); }
  int32_t last_idr_id() const { return last_idr_; }

 protected:
  int ParseHead(PacketSlot& slot) override;
  void CoveredFrames(const PacketSlot& slot, uint16_t& first, uint32_t& count) const override;

 private:
  void MakeFrame(const FrameEntry& entry);
  void CallbackFrame(const FrameEntry& entry, const uint8_t* data, int32_t length, int32_t type);
  bool key_stream_check(const MediaRecvDesc& desc);
  // The key path takes the key stream `desc` names: the key frame in force
  // ends and the entry is cleared, after an undelivered key frame of the
  // receiver's own stream was set aside.
  void take_key_stream(const MediaRecvDesc& desc);
  bool rate_limited_warning_due();
  // A slot of the key ring that the key-frame entry or the set-aside key
  // frame still names.
  bool key_slot_pending(const PacketSlot& slot, uint32_t index) const;
  // Completeness of a key frame, its warnings logged as the key path logs
  // them; true when complete.
  bool key_frame_complete(const FrameEntry& entry);
  enum class KeySent { kNow, kBefore, kBroken };
  // Delivers the complete key frame `entry` (SPS, PPS, IDR); kBefore when
  // its IDR went out already (the entry is cleared), kBroken when its bytes
  // do not make a key frame.
  KeySent deliver_key_frame(FrameEntry& entry);
  // Before KP picture `picture`: delivers the key frame of its stream that
  // the key path holds undelivered. False when the picture needs that key
  // frame and it cannot be delivered (unfinished or broken): the picture
  // would not decode. A key frame whose IDR went out already, or one that
  // comes after the picture (the picture builds on the one before), is not
  // the picture's to wait for: unfinished, the picture goes without it.
  bool key_frame_for_picture(uint16_t picture);
  // The picture needs key frame `key` (its frame id) still.
  bool key_frame_owed(uint16_t key, uint16_t picture) const;
  void drop_set_aside_key();

  uint16_t last_delivered_ = 0;
  int32_t last_idr_ = -1;
  uint32_t last_delivery_time_ = 0;
  uint8_t key_in_force_ = 0;
  uint16_t key_frame_id_ = 0;
  std::unique_ptr<uint8_t[]> frame_buffer_;

  SlotRing key_ring_;
  bool key_ring_overwriting_ = false;
  int32_t key_current_ = -1;
  FrameEntry key_entry_;
  std::unique_ptr<uint16_t[]> key_pieces_;
  uint32_t key_speaker_ = 0;
  uint32_t key_word1_ = 0;
  uint16_t key_word2_ = 0;
  uint32_t key_switch_time_ = 0;
  // The undelivered key frame of the receiver's stream, set aside when the
  // key path moved on to another stream; `set_aside_owed_` stays while the
  // stream's KP pictures still need it, also after its entry is lost.
  FrameEntry set_aside_entry_;
  std::unique_ptr<uint16_t[]> set_aside_pieces_;
  bool set_aside_owed_ = false;
  uint16_t set_aside_id_ = 0;  // its frame id, kept when the entry is lost
  uint32_t set_aside_speaker_ = 0;
  uint32_t set_aside_word1_ = 0;
  uint32_t set_aside_word2_ = 0;
  // Set while FlushHeld lets out the held frames.
  bool flushing_ = false;
  uint32_t last_warning_time_ = 0;
  bool warned_once_ = false;
  uint32_t warning_interval_ = 5000;
  std::unique_ptr<uint8_t[]> key_buffer_;
};

class msAgent_mediaRecv_audio final : public msAgent_recvMediaBase {
 public:
  explicit msAgent_mediaRecv_audio(const MsTicks& ticks);
  int InitBuffers() override;
  void ResetState() override;
  bool IsVideo() const override { return false; }

  // Delivers the frames that are due, at most 11 per call.
  void CheckPushAudio(int32_t depth);
  // The stream ends: every complete frame still held goes out now, in
  // order, its hold waived; incomplete ones are dropped. The holds pass
  // only on the calls that later records bring, and none will come.
  void FlushHeld() override;

 protected:
  int ParseHead(PacketSlot& slot) override;
  void CoveredFrames(const PacketSlot& slot, uint16_t& first, uint32_t& count) const override;

 private:
  void CallbackFrame(const FrameEntry& entry);

  uint32_t last_delivery_time_ = 0;
  uint32_t backlog_passed_ = 0;
  int32_t backlog_hold_ = 150;
};

}  // namespace recfeed
