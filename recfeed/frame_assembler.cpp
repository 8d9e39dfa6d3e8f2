#include "recfeed/frame_assembler.h"

#include <new>

#include "platform/clock.h"
#include "recfeed/feed_log.h"
#include "recfeed/record_format.h"

namespace recfeed {
namespace {

class SystemMsTicks final : public MsTicks {
 public:
  uint32_t now() const override { return plat::tick_count(); }
};

// The media type code the messages of a stream of `media_type` carry, -1
// for a stream that carries no media. A sound stream's is camera sound:
// the player takes no document sound (its frames are dropped on delivery),
// so receivers set up for it would silence the participant.
int32_t code_of_stream(uint32_t media_type) {
  switch (media_type) {
    case kMediaVideo: return kCodeCameraVideo;
    case kMediaAudio: return kCodeCameraAudio;
    case kMediaDocument: return kCodeDocVideo;
    default: return -1;
  }
}

// A damaged body may name any speaker and resource: each new one would get
// receivers of its own that nothing ever frees. And the receivers of one
// (speaker, resource) are set up once, for good: set up for what a first
// message claimed (video, document sound), a sound stream stayed silent
// until a seek. They are set up for the record's stream, and only the
// record's own stream with that stream's code is taken, whatever code a
// message claims otherwise; the stream goes on from its next good record.
bool of_record_stream(const MediaRecordInfo& info, uint32_t speaker, uint32_t resid, int32_t code) {
  if (speaker == info.user_id && resid == info.resource_id && code == code_of_stream(info.media_type)) {
    return true;
  }
  feed_log(kLogWarning, "MEET_MRConverTool::InputMediaData",
           "message %d of speaker %u resource %u type %s in a record of stream %u_%u_%u: dropped",
           info.message_id, speaker, resid, media_type_name(code), info.user_id, info.media_type,
           info.resource_id);
  return false;
}

// The key piece of a message 6040 carries an embedded message that reaches
// the key path of the receivers named in its own head. Checked before a
// cache or a receiver is made for it: its fixed heads must fit, and its
// head must name the key message's own speaker and resource with a video
// type, so a damaged piece can cost no more than the key message's own
// stream already holds.
bool embedded_message_ok(const KeyFrameMsgHead& key, const uint8_t* piece, size_t len, MeetInfoHead& head) {
  if (len < kKeyPieceHeadSize) return false;
  const uint8_t* p = piece + kKeyPieceHeadSize;
  size_t left = len - kKeyPieceHeadSize;
  FecHead fec;
  PieceHead media;
  const bool fits = read_meet_head(p, left, head) &&
                    read_fec_head(p + kMeetHeadSize, left - kMeetHeadSize, fec) && !fec.is_parity() &&
                    left >= kMeetHeadSize + kFecHeadSize + kDataExtSize &&
                    read_key_piece_media_head(p + kMeetHeadSize + kFecHeadSize + kDataExtSize,
                                              left - kMeetHeadSize - kFecHeadSize - kDataExtSize, media);
  const bool own = fits && head.SpeakUser == key.SpeakUser && head.resid == key.resid &&
                   (head.media_type == kCodeCameraVideo || head.media_type == kCodeDocVideo);
  if (!own) {
    feed_log(kLogWarning, "MEET_MRConverTool::OnKeyFrameMsg",
             "key piece of speaker %u resource %u (%zu bytes): embedded message %s, dropped", key.SpeakUser,
             static_cast<unsigned>(key.resid), len,
             fits ? "of another stream or type" : "cut short");
  }
  return own;
}

}  // namespace

const MsTicks& system_ms_ticks() {
  static const SystemMsTicks ticks;
  return ticks;
}

// ---- msAgent_recvMedia ----

msAgent_recvMedia::msAgent_recvMedia(const MsTicks& ticks) : video(ticks), audio(ticks) {}

int msAgent_recvMedia::InitByType(int32_t type) {
  video.set_sink(this);
  audio.set_sink(this);
  int result = 0;
  switch (type) {
    case kCodeCameraVideo:
    case kCodeDocVideo:
      if (video.InitBuffers() != 0) result = -1;
      break;
    case kCodeCameraAudio:
    case kCodeDocAudio:
      if (audio.InitBuffers() != 0) result = -2;
      break;
    default:
      feed_log(kLogError, __func__, "类型未知mediaType：%d", type);
      result = -3;
      break;
  }
  video.set_ids(meetid, SpeakUser, static_cast<uint32_t>(resid), type);
  audio.set_ids(meetid, SpeakUser, static_cast<uint32_t>(resid), type);
  return result;
}

int msAgent_recvMedia::OnRecvFrame(int32_t type, const uint8_t* data, int32_t length,
                                   const FrameEntry& frame) {
  if (callback == nullptr) {
    feed_log(kLogError, __func__, "(meetid=%d,micid=%d,user=%d)回调函数为null",
             static_cast<int>(meetid), static_cast<int>(SpeakUser), static_cast<int>(user));
    return 0;
  }
  return callback->OnRecvFrame(*this, type, data, length, frame);
}

void msAgent_recvMedia::OnVideoMediaInit(int32_t flag) {
  if (callback == nullptr) {
    feed_log(kLogError, __func__, "(meetid=%d,micid=%d,user=%d)回调函数为null3",
             static_cast<int>(meetid), static_cast<int>(SpeakUser), static_cast<int>(user));
    return;
  }
  callback->OnVideoMediaInit(*this, flag);
}

// ---- MEET_MRConverTool ----

MEET_MRConverTool::MEET_MRConverTool(const MsTicks& ticks) : ticks_(ticks) {}

MEET_MRConverTool::~MEET_MRConverTool() {
  pairs_.clear();
  key_controls_.clear();
}

msAgent_recvMedia* MEET_MRConverTool::pair(uint32_t speaker, uint32_t resid, uint32_t run) const {
  auto it = pairs_.find(PairKey{static_cast<int32_t>(speaker), static_cast<int32_t>(resid), run});
  return it == pairs_.end() ? nullptr : it->second.get();
}

std::vector<std::shared_ptr<msAgent_recvMedia>> MEET_MRConverTool::run_pairs(uint32_t speaker,
                                                                            uint32_t resid) const {
  std::vector<std::shared_ptr<msAgent_recvMedia>> out;
  const auto s = static_cast<int32_t>(speaker);
  const auto r = static_cast<int32_t>(resid);
  for (auto it = pairs_.lower_bound(PairKey{s, r, 0});
       it != pairs_.end() && std::get<0>(it->first) == s && std::get<1>(it->first) == r; ++it) {
    out.push_back(it->second);
  }
  return out;
}

void MEET_MRConverTool::flush(msAgent_recvMedia& pair) {
  if (pair.kind == msAgent_recvMedia::kKindAudio) pair.audio.FlushHeld();
  if (pair.kind == msAgent_recvMedia::kKindVideo) pair.video.FlushHeld();
}

void MEET_MRConverTool::retire(const std::shared_ptr<msAgent_recvMedia>& pair) {
  // Held while the owner's callback runs inside.
  const std::shared_ptr<msAgent_recvMedia> held = pair;
  flush(*held);
  pairs_.erase(key_of(*held));
}

bool MEET_MRConverTool::note_run_change() {
  // A damaged index may cut a file into a run per record: the log stays
  // bounded.
  if (run_notes_ < kRunNotes) {
    ++run_notes_;
    return true;
  }
  if (run_notes_ == kRunNotes) {
    ++run_notes_;
    feed_log(kLogWarning, "MEET_MRConverTool", "further run changes of sound streams are not logged");
  }
  return false;
}

MEET_MRConverTool::PairKey MEET_MRConverTool::key_of(const msAgent_recvMedia& pair) {
  return PairKey{static_cast<int32_t>(pair.SpeakUser), pair.resid, pair.run};
}

void MEET_MRConverTool::retire_idle_runs(const msAgent_recvMedia& taking, uint64_t record_time) {
  // Called for every sound packet: the common case (one run) costs a look
  // at the neighbours of its key.
  const PairKey key = key_of(taking);
  const auto of_stream = [&](auto it) {
    return it != pairs_.end() && std::get<0>(it->first) == std::get<0>(key) &&
           std::get<1>(it->first) == std::get<1>(key);
  };
  auto at = pairs_.find(key);
  if (at == pairs_.end()) return;
  const bool alone = (at == pairs_.begin() || !of_stream(std::prev(at))) && !of_stream(std::next(at));
  if (alone) return;
  for (const auto& other : run_pairs(taking.SpeakUser, static_cast<uint32_t>(taking.resid))) {
    if (other.get() == &taking || other->last_record_time + kRunIdleMs >= record_time) continue;
    if (note_run_change()) {
      feed_log(kLogWarning, "MEET_MRConverTool::InputMediaData",
               "sound of speaker %u resource %d: run %u ended at %llu, run %u goes on at %llu",
               taking.SpeakUser, taking.resid, other->run,
               static_cast<unsigned long long>(other->last_record_time), taking.run,
               static_cast<unsigned long long>(record_time));
    }
    retire(other);
  }
}

ms_KeyFrameControl* MEET_MRConverTool::key_control(uint32_t speaker, uint32_t resid) const {
  auto it = key_controls_.find(Key{static_cast<int32_t>(speaker), static_cast<int32_t>(resid)});
  return it == key_controls_.end() ? nullptr : it->second.get();
}

std::shared_ptr<msAgent_recvMedia> MEET_MRConverTool::GetRecvMedia(uint32_t meetid,
                                                                   uint32_t speaker,
                                                                   uint32_t resid, int32_t type,
                                                                   uint32_t run) {
  const PairKey key{static_cast<int32_t>(speaker), static_cast<int32_t>(resid), run};
  auto it = pairs_.find(key);
  if (it != pairs_.end()) return it->second;
  {
    // Another run of a stepped stream: one log line per run, and no more
    // pairs alive than kMaxRunPairs.
    std::vector<std::shared_ptr<msAgent_recvMedia>> others = run_pairs(speaker, resid);
    if (!others.empty() && note_run_change()) {
      feed_log(kLogWarning, __func__, "sound of speaker %u resource %u: run %u starts beside %zu other runs",
               speaker, resid, run, others.size());
    }
    while (others.size() >= kMaxRunPairs) {
      auto oldest = std::min_element(others.begin(), others.end(), [](const auto& a, const auto& b) {
        return a->last_record_time < b->last_record_time;
      });
      if (note_run_change()) {
        feed_log(kLogWarning, __func__, "sound of speaker %u resource %u: run %u gives way to run %u",
                 speaker, resid, (*oldest)->run, run);
      }
      retire(*oldest);
      others.erase(oldest);
    }
  }
  std::shared_ptr<msAgent_recvMedia> pair;
  // The pair carries megabytes of fixed tables: a failed allocation is a
  // failed set-up, not an exception.
  try {
    msAgent_recvMedia* raw = new (std::nothrow) msAgent_recvMedia(ticks_);
    if (raw == nullptr) return nullptr;
    pair.reset(raw);
    pairs_.emplace(key, pair);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  pair->resid = static_cast<int32_t>(resid);
  pair->run = run;
  pair->media_type = type;
  pair->meetid = meetid;
  pair->SpeakUser = speaker;
  if (pair->InitByType(type) != 0) {
    // Kept, a pair that cannot receive would hold its tables for nothing;
    // the next message of the resource tries again.
    pairs_.erase(key);
    return nullptr;
  }
  pair->callback = this;
  pair->kind = (type == kCodeCameraVideo || type == kCodeDocVideo) ? msAgent_recvMedia::kKindVideo
                                                                   : msAgent_recvMedia::kKindAudio;
  pair->user = 0;
  for (msAgent_recvMediaBase* r : {static_cast<msAgent_recvMediaBase*>(&pair->video),
                                   static_cast<msAgent_recvMediaBase*>(&pair->audio)}) {
    r->set_frame_timeout(300);
    if (type == kCodeCameraAudio) r->set_hold(800);
  }
  return pair;
}

void MEET_MRConverTool::InputMediaData(const MediaRecordInfo* info, const uint8_t* msg,
                                       uint32_t len) {
  const int32_t id = info != nullptr ? info->message_id : 0;
  if (id == kMsgKeyFramePiece) {
    OnKeyFrameMsg(msg, static_cast<int32_t>(std::min<uint32_t>(len, INT32_MAX)), info);
    return;
  }
  MeetInfoHead head;
  if (msg == nullptr || !read_meet_head(msg, len, head)) {
    feed_log(kLogWarning, __func__, "(meetid=%d,micid=%d,user=%d)[ms_agent][媒体接收],会议信息头反序列化失败",
             0, 0, 0);
    return;
  }
  if (info != nullptr && info->from_record &&
      !of_record_stream(*info, head.SpeakUser, head.resid, head.media_type)) {
    return;
  }
  feed_log(kLogMessage, __func__, "(meetid=%u,SpeakUser=%u,user=%u,resid=%u,%s)\"[媒体接收]数据包,接收原始媒体\"",
           head.meetid, head.SpeakUser, 0u, static_cast<unsigned>(head.resid),
           media_type_name(head.media_type));
  const bool from_record = info != nullptr && info->from_record;
  const uint32_t run = from_record && info->media_type == kMediaAudio ? info->run : 0;
  std::shared_ptr<msAgent_recvMedia> pair =
      GetRecvMedia(head.meetid, head.SpeakUser, head.resid,
                   from_record ? code_of_stream(info->media_type) : head.media_type, run);
  if (!pair) {
    feed_log(kLogWarning, __func__, "(meetid=%d,micid=%d,user=%d)[ms_agent][媒体接收]接收资源创建失败:resid:%u",
             static_cast<int>(head.meetid), static_cast<int>(head.SpeakUser), 0,
             static_cast<unsigned>(head.resid));
    return;
  }
  MediaRecvDesc desc;
  desc.total_length = len;
  desc.payload = msg + kMeetHeadSize;
  desc.payload_length = static_cast<int32_t>(std::min<uint32_t>(len - kMeetHeadSize, INT32_MAX));
  desc.recv_type = kRecvReceived;
  desc.SpeakUser = head.SpeakUser;
  desc.meetid = head.meetid;
  desc.word1 = head.word1;
  desc.word2 = head.word2;
  if (id == kMsgVideoPacket || id == kMsgVideoPacket2 || id == kMsgAudioPacket) {
    desc.record_time = info->record_time;
    desc.tick_time = info->tick_time;
    desc.message_id = id;
  }
  switch (id) {
    case kMsgVideoPacket:
    case kMsgVideoPacket2: pair->video.RecvPacket(desc); break;
    case kMsgAudioPacket:
      pair->last_record_time = std::max(pair->last_record_time, info->record_time);
      pair->audio.RecvPacket(desc);
      if (from_record) retire_idle_runs(*pair, info->record_time);
      break;
    case kMsgKeyPath: pair->video.RecvKeyPacket(desc); break;
    case kMsgIgnored21:
    case kMsgIgnored22: break;
    default:
      feed_log(kLogWarning, __func__, "[媒体接收]处理消息时,消息类型异常:%u", static_cast<unsigned>(id));
      break;
  }
}

void MEET_MRConverTool::CheckTimeout() {
  // The owner's callback runs inside; a pair is held while it delivers, and
  // the walk resumes after its key, so a table change cannot trip it.
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    const PairKey key = it->first;
    std::shared_ptr<msAgent_recvMedia> pair = it->second;
    if (pair->kind == msAgent_recvMedia::kKindAudio) {
      pair->audio.CheckPushAudio(0);
    } else if (pair->kind == msAgent_recvMedia::kKindVideo) {
      pair->video.CheckPushFrame();
    }
    it = pairs_.upper_bound(key);
  }
}

size_t MEET_MRConverTool::DeliverDueVideo() {
  size_t left = 0;
  // As CheckTimeout: the pair is held while it delivers, the walk resumes
  // after its key.
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    const PairKey key = it->first;
    std::shared_ptr<msAgent_recvMedia> pair = it->second;
    if (pair->kind == msAgent_recvMedia::kKindVideo) {
      while (pair->video.CheckPushFrame()) ++left;
    }
    it = pairs_.upper_bound(key);
  }
  return left;
}

void MEET_MRConverTool::DelUserResource(uint32_t speaker, uint32_t resid) {
  feed_log(kLogWarning, __func__, "(meetid=%u,SpeakUser=%u,user=%u,resid=%u,%s)\"[ms_agent][媒体接收]删除用户资源\"",
           0u, speaker, 0u, resid, "undep");
  // What the pair holds complete belongs to the stream as it was: it goes
  // out before the pair does.
  FlushUser(speaker, resid);
  for (const auto& pair : run_pairs(speaker, resid)) pairs_.erase(key_of(*pair));
  key_controls_.erase(Key{static_cast<int32_t>(speaker), static_cast<int32_t>(resid)});
}

void MEET_MRConverTool::FlushUser(uint32_t speaker, uint32_t resid) {
  // Held while the owner's callback runs inside.
  for (const auto& pair : run_pairs(speaker, resid)) {
    flush(*pair);
    if (pair->kind == msAgent_recvMedia::kKindAudio) pair->audio.StreamEnded();
    if (pair->kind == msAgent_recvMedia::kKindVideo) pair->video.StreamEnded();
  }
}

std::shared_ptr<ms_KeyFrameControl> MEET_MRConverTool::GetKeyFrameControl(uint32_t meetid,
                                                                          uint32_t speaker,
                                                                          uint32_t resid) {
  const Key key{static_cast<int32_t>(speaker), static_cast<int32_t>(resid)};
  auto it = key_controls_.find(key);
  if (it != key_controls_.end()) return it->second;
  std::shared_ptr<ms_KeyFrameControl> control;
  try {
    control = std::make_shared<ms_KeyFrameControl>(ticks_, this);
    key_controls_.emplace(key, control);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  KeyFrameModule& module = control->module();
  module.set_forward_mode(1);
  module.set_callback(control.get());
  module.set_ids(static_cast<int32_t>(meetid), static_cast<int32_t>(speaker),
                 static_cast<int32_t>(resid), 0, KeyFrameModule::kRoleReceiver);
  module.AddReceiver("hello");
  feed_log(kLogWarning, __func__,
           "(meetid=%d,micid=%d,user=%d)[KeyFrame][接收]初始化资源:%d的关键I帧管理模块,并添加进接收队列",
           static_cast<int>(meetid), static_cast<int>(speaker), static_cast<int>(speaker),
           static_cast<int>(resid));
  return control;
}

int MEET_MRConverTool::OnKeyFrameMsg(const uint8_t* msg, int32_t len, const MediaRecordInfo* info) {
  KeyFrameMsgHead head;
  if (msg == nullptr || len < 0 || !read_key_frame_msg_head(msg, static_cast<size_t>(len), head)) {
    return -1;
  }
  MeetInfoHead embedded;
  if (!embedded_message_ok(head, msg + kKeyFrameMsgHeadSize, static_cast<size_t>(len) - kKeyFrameMsgHeadSize,
                           embedded)) {
    return -1;
  }
  // The key path sets up the video receivers of its (speaker, resource):
  // in a record, only for the record's own video stream.
  if (info != nullptr && info->from_record &&
      !of_record_stream(*info, head.SpeakUser, head.resid, embedded.media_type)) {
    return -1;
  }
  std::shared_ptr<ms_KeyFrameControl> control =
      GetKeyFrameControl(head.meetid, head.SpeakUser, head.resid);
  if (!control) return 0;
  control->module().SetFrameDataOnRecv(msg + kKeyFrameMsgHeadSize,
                                       len - static_cast<int32_t>(kKeyFrameMsgHeadSize));
  return 0;
}

int MEET_MRConverTool::OnRecvFrame(msAgent_recvMedia& from, int32_t type, const uint8_t* data,
                                   int32_t len, const FrameEntry& frame) {
  if (owner_ == nullptr) return 0;
  MRFrameInfo info;
  info.data = data;
  info.length = len;
  info.media_type = type;
  info.resid = from.resid;
  info.SpeakUser = static_cast<int32_t>(from.SpeakUser);
  info.meetid = static_cast<int32_t>(from.meetid);
  info.frame = &frame;
  return owner_->IMEET_MRConverTool_cb(&info);
}

void MEET_MRConverTool::OnVideoMediaInit(msAgent_recvMedia& from, int32_t flag) {
  feed_log(kLogWarning, __func__, "(meetid=%u,SpeakUser=%u,user=%u,resid=%u,%s)\"[ms_agent]视频媒体初始化时,通知\"",
           0u, 0u, 0u, static_cast<unsigned>(from.resid), media_type_name(from.media_type));
  if (flag != 0 || (from.media_type != kCodeCameraVideo && from.media_type != kCodeDocVideo)) return;
  auto it = key_controls_.find(Key{static_cast<int32_t>(from.SpeakUser), from.resid});
  if (it == key_controls_.end()) {
    feed_log(kLogWarning, __func__, "[ms_agent]视频媒体初始化时,没有找到关键帧资源:订阅资源:%d", from.resid);
    return;
  }
  feed_log(kLogWarning, __func__, "[ms_agent]视频媒体初始化时,广播缓存关键帧,订阅资源:%d", from.resid);
  std::shared_ptr<ms_KeyFrameControl> control = it->second;
  control->module().broadcastData();
}

int MEET_MRConverTool::OnKeyFrameDataControl(const uint8_t* data, int32_t len, const std::string&,
                                             ms_KeyFrameControl&) {
  MediaRecordInfo info;
  info.message_id = kMsgKeyPath;
  InputMediaData(&info, data, len < 0 ? 0 : static_cast<uint32_t>(len));
  return 0;
}

}  // namespace recfeed
