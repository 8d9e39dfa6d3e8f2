// The frame assembler `MEET_MRConverTool`: routes recorded media messages
// to one receiver pair (`msAgent_recvMedia`) and one key-frame control per
// (speaker, resource), asks every pair to deliver what is due, and hands
// each delivered frame or unit to its owner as an `MRFrameInfo`.
//
// A sound stream whose recorder clock stepped back has runs that may
// overlap in time and arrive interleaved (`MediaRecordInfo::run`): each run
// gets a pair of its own, as its frame numbers and "already passed" state
// are its own. A run's pair goes once another run of its stream is
// kRunIdleMs past the run's last record, and at most kMaxRunPairs live per
// stream (the one whose records stopped longest ago goes first), each
// letting out what it holds first.
//
// Calling order (the feed's push thread): construct and set the owner
// before the first message; per data record `CheckTimeout()` and then
// `InputMediaData()` for each media record among them; `DelUserResource()`
// before a stream switches between its large and small form or leaves the
// layout; `FlushUser()` when a stream ends, before the player hears of the
// end. Destroy it while nobody calls it (after a seek a new one starts
// empty).
//
// Not thread-safe: one thread drives it. The owner's callback runs inside
// `CheckTimeout` and `InputMediaData` (a key frame delivered on a restart);
// it must not call back into the assembler. Pairs and controls are held
// through shared handles, so `DelUserResource` never frees one under a call
// in progress.
//
// What damaged messages may cost: every message is checked before anything
// is made for it, and a recorded message only reaches the stream whose
// record carries it (a key-frame message's embedded message only the key
// message's own speaker and resource, as video). So per stream played there
// is at most one receiver pair, kMaxRunPairs for a stepped sound stream
// (its rings grow to kVideoSlots or kAudioSlots slots of kMaxSlotPayload
// bytes, plus the kKeySlots of the key path) and one key-frame cache
// (kMaxPieces pieces of kMaxPiece bytes: 1.5 MB); per recording, that many
// times the streams of its index, whatever the records say.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "recfeed/key_frame_module.h"
#include "recfeed/media_receiver.h"
#include "recfeed/ms_ticks.h"

namespace recfeed {

// One delivered frame (audio) or unit (video). `data` and `frame` are the
// receiver's and valid only during the call; the frame entry gives the
// tick time and record time of the message that created it (0 for units of
// a key frame).
struct MRFrameInfo {
  const uint8_t* data = nullptr;
  int32_t length = 0;
  int32_t media_type = -1;  // media type code of the receiver (kCodeCameraVideo ...)
  int32_t resid = 0;
  int32_t SpeakUser = 0;
  int32_t meetid = 0;
  const FrameEntry* frame = nullptr;
};

// The owner of the assembler (the feed).
class IMEET_MRConverTool {
 public:
  virtual ~IMEET_MRConverTool() = default;
  virtual int IMEET_MRConverTool_cb(const MRFrameInfo* frame) = 0;
};

class msAgent_recvMedia;

// Where a pair's frames and restarts go (the assembler).
class msAgent_recvMedia_CB {
 public:
  virtual ~msAgent_recvMedia_CB() = default;
  virtual int OnRecvFrame(msAgent_recvMedia& from, int32_t type, const uint8_t* data, int32_t len,
                          const FrameEntry& frame) = 0;
  virtual void OnVideoMediaInit(msAgent_recvMedia& from, int32_t flag) = 0;
};

// The receivers of one (speaker, resource). Kind: 2 when created, 1 after
// a video set-up, 0 after an audio set-up.
class msAgent_recvMedia final : public ReceiverSink {
 public:
  static constexpr int32_t kKindAudio = 0;
  static constexpr int32_t kKindVideo = 1;
  static constexpr int32_t kKindNone = 2;

  explicit msAgent_recvMedia(const MsTicks& ticks);
  // Sets up the receiver the media type needs: 0, -1 (video buffers), -2
  // (audio buffers), -3 (unknown type).
  int InitByType(int32_t media_type);

  int OnRecvFrame(int32_t media_type, const uint8_t* data, int32_t length,
                  const FrameEntry& frame) override;
  void OnVideoMediaInit(int32_t flag) override;

  msAgent_mediaRecv_video video;
  msAgent_mediaRecv_audio audio;
  msAgent_recvMedia_CB* callback = nullptr;
  int32_t resid = 0;
  int32_t media_type = -1;
  uint32_t meetid = 0;
  uint32_t user = 0;
  uint32_t SpeakUser = 0;
  int32_t kind = kKindNone;
  uint32_t run = 0;               // of its stream (0 but for a stepped sound stream)
  uint64_t last_record_time = 0;  // of the last sound packet it took
};

class MEET_MRConverTool final : public msAgent_recvMedia_CB, public IKeyFrameDataControlCallback {
 public:
  // A run's pair goes once another run of its stream is this far (record
  // time) past its last record: well past its frames' hold and time-out.
  static constexpr uint64_t kRunIdleMs = 5000;
  // Pairs of one stream's runs alive at once.
  static constexpr size_t kMaxRunPairs = 4;

  // `ticks` must outlive the assembler.
  explicit MEET_MRConverTool(const MsTicks& ticks = system_ms_ticks());
  ~MEET_MRConverTool() override;
  MEET_MRConverTool(const MEET_MRConverTool&) = delete;
  MEET_MRConverTool& operator=(const MEET_MRConverTool&) = delete;

  // `owner` must outlive the assembler; set before the first message.
  void set_owner(IMEET_MRConverTool* owner) { owner_ = owner; }

  // One recorded message of `len` bytes. Bad messages are logged and
  // dropped; nothing is reported. With `info->from_record`, a message (or
  // a key-frame message 6040 and the message it embeds) whose head names
  // another speaker or resource than the record's stream, or a media type
  // code other than its stream's (camera video, camera sound, document
  // video: a sound stream's message claiming document sound too), is
  // dropped with one log line, so receivers and key-frame caches exist only
  // for the streams being played, each set up for its stream's type. A resource whose receivers
  // cannot be set up (an unknown media type, no memory) keeps none.
  void InputMediaData(const MediaRecordInfo* info, const uint8_t* msg, uint32_t len);
  // Delivers or drops what is due in every pair.
  void CheckTimeout();
  // Delivers every video frame that is due, not one per pair as
  // CheckTimeout: the pictures that lead a decoder to a seek point come in
  // a burst of unpaced records and must not trickle out one per later
  // record. Like CheckTimeout, a complete frame is due only in a later tick
  // than its first piece's. Audio is left to CheckTimeout (its hold paces
  // it). The number of frames that left (delivered or dropped).
  size_t DeliverDueVideo();
  // Forgets the pairs (of every run) and the key-frame control of one
  // resource, once the pairs have let out what they hold (FlushUser).
  void DelUserResource(uint32_t speaker, uint32_t resid);
  // The stream of one resource ends: its receivers (of every run, in run
  // order) let out every complete frame they still hold (FlushHeld of the
  // audio or video receiver), and take the next stream they meet at once
  // (StreamEnded).
  void FlushUser(uint32_t speaker, uint32_t resid);

  // Message 6040: -1, with nothing made, for a null message, one shorter
  // than its 10-byte head, or one whose embedded message does not hold its
  // fixed heads, names another speaker or resource than the key message's
  // head, or is not video; with `info->from_record`, also for one whose
  // speaker, resource or embedded media type is not the record's stream's.
  int OnKeyFrameMsg(const uint8_t* msg, int32_t len, const MediaRecordInfo* info = nullptr);

  int OnRecvFrame(msAgent_recvMedia& from, int32_t type, const uint8_t* data, int32_t len,
                  const FrameEntry& frame) override;
  void OnVideoMediaInit(msAgent_recvMedia& from, int32_t flag) override;
  int OnKeyFrameDataControl(const uint8_t* data, int32_t len, const std::string& name,
                            ms_KeyFrameControl& control) override;

  // For tests: the pair of a resource (of one run of it), or null.
  msAgent_recvMedia* pair(uint32_t speaker, uint32_t resid, uint32_t run = 0) const;
  ms_KeyFrameControl* key_control(uint32_t speaker, uint32_t resid) const;
  size_t pair_count() const { return pairs_.size(); }

 private:
  using Key = std::pair<int32_t, int32_t>;                 // (speaker, resid)
  using PairKey = std::tuple<int32_t, int32_t, uint32_t>;  // (speaker, resid, run)
  std::shared_ptr<msAgent_recvMedia> GetRecvMedia(uint32_t meetid, uint32_t speaker, uint32_t resid,
                                                  int32_t type, uint32_t run);
  // The pairs of one resource's runs, in run order.
  std::vector<std::shared_ptr<msAgent_recvMedia>> run_pairs(uint32_t speaker, uint32_t resid) const;
  // Lets out what `pair` holds and forgets it.
  void retire(const std::shared_ptr<msAgent_recvMedia>& pair);
  // Retires the pairs of the resource's other runs that `record_time` has
  // left kRunIdleMs behind.
  void retire_idle_runs(const msAgent_recvMedia& taking, uint64_t record_time);
  static void flush(msAgent_recvMedia& pair);
  // Whether a run's start or end is logged: the first kRunNotes are.
  bool note_run_change();
  static constexpr uint32_t kRunNotes = 32;
  static PairKey key_of(const msAgent_recvMedia& pair);
  std::shared_ptr<ms_KeyFrameControl> GetKeyFrameControl(uint32_t meetid, uint32_t speaker,
                                                         uint32_t resid);

  const MsTicks& ticks_;
  std::map<Key, std::shared_ptr<ms_KeyFrameControl>> key_controls_;
  std::map<PairKey, std::shared_ptr<msAgent_recvMedia>> pairs_;
  IMEET_MRConverTool* owner_ = nullptr;
  uint32_t run_notes_ = 0;
};

}  // namespace recfeed
