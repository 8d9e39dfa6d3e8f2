/*
 * Holds the pieces of one key frame in a map ordered by piece number and relays them to named
 * receivers through a single callback. An incoming piece is checked, matched against the held
 * stream and frame, copied into the cache and then forwarded. A newer frame or a different stream
 * first empties the cache. Receivers that join late are served from the same cache. One mutex
 * covers cache, receivers, counters and ids, and the private helpers expect their caller to hold
 * it already.
 */
#include "recfeed/key_frame_module.h"

#include "recfeed/feed_log.h"
#include "recfeed/media_wire.h"

namespace recfeed {
namespace {

const char* role_text(int32_t role) {
  switch (role) {
    case 0: return "发言者";
    case 1: return "上行relay";
    case 2: return "下行relay";
    case 3: return "接收者";
    default: return "";
  }
}

}  // namespace

// The macro pastes KEY_IDS onto `fmt`, so `fmt` must be a string literal, and it needs at least
// one argument after it: messages with no value of their own end in %s and pass "". It reads
// guarded members, so use it only with mutex_ held.
#define KEY_IDS " meettingid=%d, speakerid=%d, resid = %d, mediatype=%d, roletype=%d"
#define key_log(level, fmt, ...) \
  feed_log((level), __func__, fmt KEY_IDS, __VA_ARGS__, meeting_, speaker_, resid_, media_type_, role_)

KeyFrameModule::KeyFrameModule(const MsTicks& ticks) : ticks_(ticks) {}

// Forwarding runs under the same lock, so once this returns the previous callback is no longer
// called. Null stops forwarding but not caching.
void KeyFrameModule::set_callback(IKeyFrameDataCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
}

void KeyFrameModule::set_forward_mode(uint8_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  forward_mode_ = mode;
}

// These values only label log lines; no caching or forwarding decision depends on them.
void KeyFrameModule::set_ids(int32_t meeting, int32_t speaker, int32_t resid, int32_t media_type,
                             int32_t role) {
  std::lock_guard<std::mutex> lock(mutex_);
  meeting_ = meeting;
  speaker_ = speaker;
  resid_ = resid;
  media_type_ = media_type;
  role_ = role;
}

size_t KeyFrameModule::cached_pieces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pieces_.size();
}

// 0 until the first piece is accepted.
uint32_t KeyFrameModule::frame_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return m_iIndexFrameID;
}

// Needs mutex_ held and callback_ non-null; the callers check both. The length check on receipt
// makes every cached piece longer than the head, so the subtraction cannot wrap.
void KeyFrameModule::forward(const std::vector<uint8_t>& piece, const std::string& name) {
  // Forwarding mode 1 strips the key piece head; mode 0 forwards it whole.
  const size_t skip = forward_mode_ == 1 ? kKeyPieceHeadSize : 0;
  SendStats& stats = send_stats_[name];
  // Counts what is sent, not what is cached: a 1000-byte piece adds 982 in mode 1 and 1000 in mode
  // 0.
  stats.bytes += static_cast<uint32_t>(piece.size() - skip);
  ++stats.pieces;
  callback_->OnControlKeyFrameData(piece.data() + skip, static_cast<int32_t>(piece.size() - skip),
                                   name, *this);
}

void KeyFrameModule::log_receive_stats() const {
  const bool whole = pieces_.size() == piece_count_;
  key_log(kLogWarning,
          "KeyFrameModule统计 %s接收统计信息 dataCount=%d, pieceCount=%u, 数据完整=%d, firstRecvTime=%u, "
          "lastRecvTime=%u, costtime=%u, ssid=%u:%u:%u, frameid=%u,",
          role_text(role_), static_cast<int>(pieces_.size()), piece_count_, whole ? 1 : 0,
          first_piece_time_, last_piece_time_, last_piece_time_ - first_piece_time_, word_a_, word_b_,
          word_c_, m_iIndexFrameID);
}

// Receivers and the stream words survive. Callers set the new frame id only afterwards, because
// the log lines here must still name the frame being dropped.
void KeyFrameModule::ClearFrameData() {
  if (m_iIndexFrameID != 0) {
    for (const auto& [name, rtt] : receivers_) {
      key_log(kLogWarning, "KeyFrameModule::%sRTT frameid=%u, RTT=%d, key=%s,", role_text(role_),
              m_iIndexFrameID, rtt, name.c_str());
    }
    for (const auto& [name, stats] : send_stats_) {
      key_log(kLogWarning,
              "KeyFrameModule统计 %s发送统计 dataCount=%d, sendLength=%u, sendCount=%u, pieceCount=%d, "
              "key=%s, frameid=%u,",
              role_text(role_), static_cast<int>(pieces_.size()), stats.bytes, stats.pieces,
              static_cast<int>(piece_count_), name.c_str(), m_iIndexFrameID);
    }
    key_log(kLogWarning, "KeyFrameModule统计 %s清空统计信息 frameid=%u,", role_text(role_),
            m_iIndexFrameID);
    // Zeroed only after the loop above has logged them; the names stay as keys.
    for (auto& entry : send_stats_) entry.second = SendStats{};
    // Has to run before the cache is emptied, since it compares the cache size with the piece
    // count.
    log_receive_stats();
  }
  pieces_.clear();
}

int KeyFrameModule::SetFrameDataOnRecv(const uint8_t* piece, int32_t len) {
  // A piece must hold its piece count (offset 48), so shorter ones are
  // refused along with the empty and oversized.
  if (piece == nullptr || len < static_cast<int32_t>(kMinKeyPiece) || len > kMaxPiece) {
    // Plain feed_log, because the ids key_log prints are guarded by the lock not yet taken.
    feed_log(kLogError, __func__, "KeyFrameModule::SetFrameDataOnRecv参数错误，返回-1 len=%d", len);
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  KeyPieceHead head;
  read_key_piece_head(piece, static_cast<size_t>(len), head);
  // The cache holds one frame's pieces: a piece number past the frame's own
  // count, or a count no key frame has, would let a damaged message fill it
  // with up to 65536 pieces.
  const uint32_t count = read_u16le(piece + kKeyPieceCountOffset);
  if (count == 0 || count > kMaxPieces || head.piece_number >= count) {
    key_log(kLogError, "KeyFrameModule::SetFrameDataOnRecv piece %u of %u refused，返回-1 frameid=%u,",
            head.piece_number, count, head.frame_id);
    return -1;
  }
  const uint32_t now = ticks_.now();
  // The first piece defines the stream, then passes the checks below as a piece of the current
  // frame with an empty cache. It also starts the 500 ms during which another stream is refused.
  if (!have_stream_) {
    have_stream_ = true;
    word_a_ = head.word_a;
    word_b_ = head.word_b;
    word_c_ = head.word_c;
    m_iIndexFrameID = head.frame_id;
    stream_change_time_ = now;
  }
  if (head.word_a == word_a_ && head.word_b == word_b_ && head.word_c == word_c_) {
    if (head.frame_id == m_iIndexFrameID) {
      if (pieces_.count(head.piece_number) != 0) {
        key_log(kLogDebug, "KeyFrameModule::SetFrameDataOnRecv innerid已存在，返回-1 innerid=%u,",
                head.piece_number);
        return -1;
      }
    } else if (head.frame_id < m_iIndexFrameID) {
      key_log(kLogError,
              "KeyFrameModule::SetFrameDataOnRecv 本地frameid大于数据包frameid，返回-1 local=%u, recv=%u,",
              m_iIndexFrameID, head.frame_id);
      return -1;
    } else {
      // The stream's next key frame replaces the one held: what every key
      // frame of a clean recording does.
      key_log(kLogWarning,
              "KeyFrameModule::SetFrameDataOnRecv 包frameid大于本地frameid，清空数据和状态 local=%u, recv=%u,",
              m_iIndexFrameID, head.frame_id);
      ClearFrameData();
      m_iIndexFrameID = head.frame_id;
    }
  } else {
    // Measured from the last accepted change: after one at 1000, another stream is refused at 1499
    // and taken at 1500. A refusal leaves stream_change_time_ alone, so it does not prolong the
    // wait.
    if (tick_diff(now, stream_change_time_) < 500) {
      key_log(kLogError, "KeyFrameModule::SetFrameDataOnRecv ssid改变时间不超过0.5秒，返回-1 frameid=%u,",
              head.frame_id);
      return -1;
    }
    key_log(kLogError, "KeyFrameModule::SetFrameDataOnRecv ssid变化时间超过1秒，清空数据和状态 frameid=%u,",
            head.frame_id);
    ClearFrameData();
    word_a_ = head.word_a;
    word_b_ = head.word_b;
    word_c_ = head.word_c;
    // Taken without comparison: frame ids are only ordered within one stream, so a new stream may
    // start lower.
    m_iIndexFrameID = head.frame_id;
    stream_change_time_ = now;
  }
  // Must precede the insertion below, which makes the map non-empty.
  if (pieces_.empty()) first_piece_time_ = now;
  last_piece_time_ = now;
  Piece& cached = pieces_[head.piece_number];
  cached.bytes.assign(piece, piece + len);
  piece_count_ = count;
  key_log(kLogDebug, "KeyFrameModule::%s收到网络数据 transframeid=%u, innerid=%u,", role_text(role_),
          head.frame_id, head.piece_number);
  // The piece is already cached here, so despite the -1 a later AddReceiver or broadcastData can
  // deliver it, while sending it in again is refused as a repeat.
  if (callback_ == nullptr) {
    key_log(kLogError, "KeyFrameModule::SetFrameDataOnRecv 参数错误 回调接口指针为NULL，返回-1%s", "");
    return -1;
  }
  if (receivers_.empty()) {
    key_log(kLogDebug, "KeyFrameModule::SetFrameDataOnRecv 参数错误 receiver队列为空，返回-1%s", "");
    return -1;
  }
  for (const auto& receiver : receivers_) {
    key_log(kLogDebug, "KeyFrameModule::SetFrameDataOnRecv 发送原始数据 key=%s,", receiver.first.c_str());
    forward(cached.bytes, receiver.first);
  }
  // Repeats never get this far, so a frame of 3 pieces is reported at its third distinct piece, in
  // whatever order they came.
  if (pieces_.size() == piece_count_) log_receive_stats();
  return 0;
}

void KeyFrameModule::broadcastData() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callback_ == nullptr) {
    key_log(kLogWarning, "KeyFrameModule::broadcastData 参数错误 回调接口指针为NULL，返回-1%s", "");
    return;
  }
  if (receivers_.empty()) {
    key_log(kLogWarning, "KeyFrameModule::broadcastData 参数错误 receiver队列为空，返回-1%s", "");
    return;
  }
  if (pieces_.empty()) {
    key_log(kLogWarning, "KeyFrameModule::broadcastData 缓存数据为空，返回-1%s", "");
    return;
  }
  // Piece by piece, not receiver by receiver: pieces 0 and 1 for a and b go out as 0a, 0b, 1a, 1b.
  // An incomplete frame is sent as far as it is held.
  for (const auto& [number, cached] : pieces_) {
    for (const auto& receiver : receivers_) {
      key_log(kLogDebug, "KeyFrameModule::broadcastData 发送原始数据 key=%s, transframeid=0, innerid=%u,",
              receiver.first.c_str(), number);
      forward(cached.bytes, receiver.first);
    }
  }
}

int KeyFrameModule::AddReceiver(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receivers_.count(name) != 0) {
    key_log(kLogError, "KeyFrameModule::AddReceiver receiver已存在，返回-1 key=%s,", name.c_str());
    return -1;
  }
  key_log(kLogWarning, "KeyFrameModule::%s添加receiver key=%s,", role_text(role_), name.c_str());
  // Registration and replay share one lock hold, so no incoming piece can slip between them and be
  // missed or sent twice. The 100 is what ClearFrameData logs as RTT; no method here changes it.
  receivers_.emplace(name, 100);
  if (callback_ != nullptr && !pieces_.empty()) {
    for (const auto& [number, cached] : pieces_) {
      key_log(kLogDebug, "KeyFrameModule::AddReceiver 发送原始数据 key=%s, innerid=%u,", name.c_str(),
              number);
      forward(cached.bytes, name);
    }
    return 0;
  }
  // A receiver added before the first key frame arrived (as every start
  // and seek adds its own) is nothing wrong: it gets the next one.
  key_log(callback_ == nullptr ? kLogError : kLogWarning,
          "KeyFrameModule::AddReceiver数据队列为空或回调函数指针为NULL，返回-1%s", "");
  return -1;
}

// Does not register itself with the module: until module().set_callback() is given this control,
// pieces are cached but not passed on.
ms_KeyFrameControl::ms_KeyFrameControl(const MsTicks& ticks, IKeyFrameDataControlCallback* owner)
    : created_(ticks.now()), module_(ticks), owner_(owner) {}

// Returns 0 whether or not an owner took the data; the owner's own result is dropped, and the
// module ignores this one.
int ms_KeyFrameControl::OnControlKeyFrameData(const uint8_t* data, int32_t len,
                                              const std::string& name, KeyFrameModule&) {
  if (owner_ == nullptr) {
    feed_log(kLogError, __func__, "OnControlKeyFrameData,回调数据，回调函数为空");
    return 0;
  }
  owner_->OnKeyFrameDataControl(data, len, name, *this);
  return 0;
}

}  // namespace recfeed
