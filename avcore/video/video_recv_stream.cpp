// VideoRecvStream: intake, decode thread, decoder and life. The outputs and
// display windows are in video_recv_outputs.cpp.
#include "avcore/video/video_recv_stream.h"

#include <algorithm>

#include <cstring>
#include <new>
#include <optional>

#include "avcore/core/media_clock.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/record_time.h"
#include "avcore/core/wrapping_time.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/decoder_choice.h"
#include "avcore/video/video_packet.h"
#include "codec/codec_types.h"

namespace avcore {


namespace {

constexpr int kStageAccepted = 2003;
constexpr int kStageToDecoder = 2004;
constexpr int kHevcPrefixBytes = 5;

bool IsHevcType(uint32_t type) {
  return type == codec::kTypeHevcSoft || type == codec::kTypeHevcHard || type == codec::kType265Intel ||
         type == codec::kType265Nvidia;
}

bool SameBytes(const std::vector<uint8_t>& stored, const uint8_t* data, int length) {
  return stored.size() == static_cast<size_t>(length) && std::memcmp(stored.data(), data, stored.size()) == 0;
}

}  // namespace

VideoRecvStream::VideoRecvStream(avcore::VideoRecvEnv env) : VideoRecvStream(std::move(env), Variant{}) {}

VideoRecvStream::VideoRecvStream(avcore::VideoRecvEnv env, Variant variant)
    : env_(std::move(env)),
      variant_(variant),
      qosCalc_(env_.qosClockMs),
      timeDiff_(variant.tag),
      frameBuffer_(new (std::nothrow) uint8_t[kFrameBufferBytes]),
      raw_(std::make_shared<const RawCallbacks>()) {
  if (!frameBuffer_) LogError("[%s] : malloc  m_inFrame Failed!", Tag());
}

VideoRecvStream::~VideoRecvStream() {
  StopStream();
  // A decoder whose release failed at the last stop.
  if (decoder_ != nullptr) {
    env_.decoder.release(decoder_);
    env_.decoder.destroy(decoder_);
  }
}

int VideoRecvStream::SetSynID(const char* synID) {
  if (synID == nullptr) {
    LogError("[%s] : SetSynID Failed! invalid param", Tag());
    return -10001;
  }
  const size_t limit = static_cast<size_t>(variant_.synIDChars);
  size_t length = strnlen(synID, limit + 1);
  if (length > limit && variant_.refuseLongSynID) {
    LogError("[%s] : SetSynID Failed! longer than %d characters", Tag(), variant_.synIDChars);
    return -10001;
  }
  if (length > limit) {
    LogWarrning("[%s] : SynID longer than %d characters is cut", Tag(), variant_.synIDChars);
    length = limit;
  }
  std::lock_guard<std::mutex> lock(control_);
  std::memcpy(synID_, synID, length);
  synID_[length] = '\0';
  return 0;
}

// --- Life ---

int VideoRecvStream::StartStream() {
  std::lock_guard<std::mutex> lock(control_);
  if (started_.load()) {
    LogMessage("[%s] :StartStream the stream is already start", Tag());
    return 0;
  }
  // Nowhere to assemble a push: refuse to start rather than drop every frame.
  if (!frameBuffer_) {
    LogError("[%s] : malloc  m_inFrame Failed!", Tag());
    return 1;
  }
  QosData* qos = nullptr;
  int ret = qosCalc_.QosInit(&qos);
  if (ret != 0) {
    LogError("[%s] : Start QosInit Failed!ret=%d", Tag(), ret);
    return ret;
  }
  auto fail = [&](int result) {
    DestroyAllRenders();
    qosCalc_.QosRelease(qos);
    return result;
  };

  if (env_.renderVideo()) {
    for (int i = 0; i < 2; ++i) {
      if (slots_[i].window == 0) continue;
      if (slots_[i].render != nullptr) {
        SetSlotActive(i, true);
        continue;
      }
      RenderFailure failure = RenderFailure::kNone;
      ret = CreateSlotRender(i, RenderSize::kStart, /*timePoint=*/i == 0, &failure);
      if (failure == RenderFailure::kCreate) {
        LogError("[%s] : Start CreateVideoRender Failed!", Tag());
        return fail(-9996);
      }
      if (failure == RenderFailure::kTimePoint) {
        LogError("[%s] : SetTimePointCallback Failed!ret=%d", Tag(), ret);
        return fail(ret);
      }
      if (failure == RenderFailure::kStart) {
        LogError("[%s] : Start VideoRender Start Failed!ret=%d", Tag(), ret);
        return fail(ret);
      }
    }
  }

  bool madeDecoder = false;
  if (decoder_ == nullptr) {
    codec_.store(avcore::kCodecH264);
    width_.store(kStartWidth);
    height_.store(kStartHeight);
    ret = CreateDecoder();
    if (ret != 0) return fail(ret);
    madeDecoder = true;
  }
  // Sized from the current size: a decoder kept after a failed release
  // still delivers pictures of its own size.
  try {
    i420_.assign(static_cast<size_t>(width_.load()) * height_.load() * 3 / 2, 0);
  } catch (const std::bad_alloc&) {
    LogError("[%s] : Start creat i420 buffer failed", Tag());
    if (madeDecoder) ReleaseDecoder();
    return fail(1);
  }

  lastQosMs_ = env_.qosClockMs ? env_.qosClockMs() : GetTimeOfDayMs();
  pacer_.Restart();
  lead_.Reset();
  drawDelayMs_.store(0);
  {
    std::unique_lock<std::shared_mutex> run(runLock_);
    qos_ = qos;
    started_.store(true);
  }
  if (env_.recordClock != nullptr) clockWatch_ = env_.recordClock->Watch([this] { WakeDecodeLoop(); });
  if (env_.driver == avcore::DecodeDriver::kOwnThread) decodeThread_ = std::thread([this] { DecodeLoop(); });
  LogMessage("[%s] : Start Success!", Tag());
  return 0;
}

int VideoRecvStream::StopStream() {
  std::lock_guard<std::mutex> lock(control_);
  if (!started_.load()) {
    LogMessage("[%s] : StopStream the stream is already stop", Tag());
    return 0;
  }
  {
    // From here on pushes and pictures are turned away.
    std::unique_lock<std::shared_mutex> run(runLock_);
    started_.store(false);
  }
  WakeDecodeLoop();
  if (decodeThread_.joinable()) decodeThread_.join();
  if (clockWatch_ != 0) env_.recordClock->Unwatch(clockWatch_);
  clockWatch_ = 0;

  int result = 0;
  if (decoder_ != nullptr) {
    int ret = ReleaseDecoder();
    if (ret != 0) {
      LogError("[%s] : Stop VideoDecoderRelease Failed!ret=%d", Tag(), ret);
      result = ret;
    }
  }
  for (int i = 0; i < 2; ++i) {
    int ret = StopSlotRender(i);
    if (ret != 0) {
      LogError("[%s] : Stop VideoRender Stop Failed!ret=%d", Tag(), ret);
      if (result == 0) result = -9974;
    }
  }
  int ret = qosCalc_.QosRelease(qos_);
  qos_ = nullptr;
  if (ret != 0) {
    LogError("[%ss] : QosRelease Failed!ret=%d", Tag(), ret);
    if (result == 0) result = -9974;
  }
  if (result == 0) LogMessage("[%s] : Stop Success!", Tag());
  return result;
}

// --- Intake ---

void VideoRecvStream::OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) {
  if (mediaSource < 0 || mediaSource > 8) {
    LogError("[%s] : OnMediaFrame Invalid mediaSource!", Tag());
    return;
  }
  if (mediaType < 0 || mediaType > 2) {
    LogError("[%s] : OnMediaFrame Invalid mediaType!", Tag());
    return;
  }
  if (mediaSource != 6 || mediaType != 0) return;
  std::shared_lock<std::shared_mutex> run(runLock_);
  if (!started_.load()) return;
  qosCalc_.UpdateVideoDecodeFrameLen(qos_, length);
  if (AnalysisVideo(data, length) != 0) LogError("[%s] : AnalysisVideo Failed", Tag());
}

int VideoRecvStream::AnalysisVideo(const uint8_t* packet, int length) {
  const int64_t now = env_.clockMs();
  avcore::VideoPacketInfo info;
  if (avcore::ReadVideoPacket(packet, length, width_.load(), height_.load(), &info, variant_.extension) != 0)
    return 1;
  // A frame whose stamp no clock can hold is dropped (and logged) here, so
  // the pacing after it never computes with it.
  if (info.unitType != kUnitSps && info.unitType != kUnitPps && !avcore::AcceptRecordTime(info.timestamp, Tag()))
    return 0;

  // Parameter sets must fit their stores and frames the frame buffer: what
  // does not fit is refused here, never cut.
  const bool hevc = info.codec == kCodecHevc;
  if (info.unitType == kUnitSps || info.unitType == kUnitPps) {
    const int stored = hevc ? info.length - kHevcPrefixBytes : info.length;
    const int capacity = hevc && info.unitType == kUnitSps ? kVpsSpsStoreBytes : kParamStoreBytes;
    if (stored > capacity) {
      LogError("[%s] : parameter set of %d bytes exceeds its store of %d, refused", Tag(), stored, capacity);
      return 1;
    }
  } else if (info.length > kFrameBufferBytes) {
    LogError("[%s] : frame of %d bytes exceeds the frame buffer, refused", Tag(), info.length);
    return 1;
  }

  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queuedBytes_ + static_cast<size_t>(info.length) > kMaxQueuedBytes) {
      if (!overBoundLogged_)
        LogError("[%s] : %zu bytes of frames wait in the receive queue of stream %d, over its bound of %zu: "
                 "frames are refused until it has emptied",
                 Tag(), queuedBytes_, streamID_.load(), kMaxQueuedBytes);
      overBoundLogged_ = true;
      return 0;
    }
  }
  QueueItem item;
  {
    std::lock_guard<std::mutex> lock(intake_);
    item.buffer = pool_.GetBuffer(info.length);
    if (!item.buffer) {
      LogError("Get buffer failed");
      return 1;
    }
    if (item.buffer->CopyToBuffer(info.data, info.length) != 0) {
      LogError("CopyToBuffer failed");
      return 1;
    }
  }
  item.unitType = info.unitType;
  item.codec = info.codec;
  item.width = info.width;
  item.height = info.height;
  item.orientation = info.orientation;
  item.timestamp = info.timestamp;
  item.decodeOnly = info.decodeOnly;
  if (info.unitType != kUnitSps && info.unitType != kUnitPps)
    timeDiff_.OnFrame(info.codec, info.unitType, info.timestamp, now);
  ReportTimePoint(info.lastEightBytes, kStageAccepted);
  if (info.unitType != kUnitSps && info.unitType != kUnitPps) OnFramePacket(packet, length, info);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queuedBytes_ += static_cast<size_t>(item.buffer->GetLength());
    queue_.push_back(std::move(item));
    wakeRequested_ = true;
  }
  queueWake_.notify_one();
  return 0;
}

void VideoRecvStream::ReportTimePoint(int64_t timestamp, int stage) {
  TimePointCallback callback = timePoint_.load();
  if (callback == nullptr) return;
  TimePointInfo info{};
  info.streamID = streamID_.load();
  info.frameTimestamp = timestamp;
  info.perfCounterMs = env_.clockMs();
  info.localTimeMs = GetLocalTimeMs();
  info.stage = stage;
  callback(&info);
}

size_t VideoRecvStream::QueuedFrames() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

// --- Pairing ---

int64_t VideoRecvStream::SharedClockNow() const {
  if (env_.recordClock == nullptr || env_.isPlayer() == 0) return avcore::RecordClock::kUnset;
  return env_.recordClock->Now();
}

void VideoRecvStream::SetAudioTime(int64_t time) {
  // The shared clock, once it runs, paces the pictures; the partner's block
  // times would fight it.
  if (SharedClockNow() == avcore::RecordClock::kUnset) audioTime_.store(time);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    wakeRequested_ = true;
  }
  queueWake_.notify_one();
}

int VideoRecvStream::GetVideoTimeDiff(int64_t* diff, int64_t firstFrameTime, int64_t firstSysTime) {
  int64_t value = timeDiff_.Get(firstFrameTime, firstSysTime);
  if (diff != nullptr) *diff = value;
  return 0;
}

// --- Decode thread ---

void VideoRecvStream::WakeDecodeLoop() {
  {
    std::lock_guard<std::mutex> queue(queueMutex_);
    wakeRequested_ = true;
  }
  queueWake_.notify_all();
}

void VideoRecvStream::DecodeLoop() {
  LogMessage("%s::SendToDecode thread run, stream id : %d", Tag(), streamID_.load());
  while (started_.load()) {
    loopPasses_.fetch_add(1, std::memory_order_relaxed);
    StepResult step = DecodeStep();
    if (step == StepResult::kConsumed) continue;
    // Idle: until the next packet (or Stop); waiting: until the held frame
    // is due, or a new audio time or a decoded picture changes that.
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (step == StepResult::kIdle || waitMs_ == kUntilWoken)
      queueWake_.wait(lock, [this] { return wakeRequested_; });
    else
      queueWake_.wait_for(lock, std::chrono::milliseconds(waitMs_), [this] { return wakeRequested_; });
    wakeRequested_ = false;
  }
}

VideoRecvStream::StepResult VideoRecvStream::DecodeStep() {
  QueueItem item;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.empty()) return StepResult::kIdle;
    item = queue_.front();
  }
  auto popFront = [this] {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queuedBytes_ -= static_cast<size_t>(queue_.front().buffer->GetLength());
    queue_.pop_front();
    if (queue_.empty()) overBoundLogged_ = false;
  };

  if (item.unitType == kUnitSps || item.unitType == kUnitPps) {
    StoreParameterSet(item);
    popFront();
    return StepResult::kConsumed;
  }
  // A decode-only frame leads the decoder to a seek point: it goes at once
  // and leaves the pacing to the pictures shown.
  if (!hasRaw_.load() && !item.decodeOnly) {
    avcore::AudioClockPacer::Settings settings{env_.rightMarginMs(), env_.isPlayer() != 0, streamID_.load(), Tag()};
    if (const int64_t clock = SharedClockNow(); clock != avcore::RecordClock::kUnset) {
      audioTime_.store(clock);
      settings.sharedClock = true;
      // The clock tells what is heard now: a frame goes as long before its
      // time as decoding and drawing it take, so it is shown while its
      // sound is heard.
      settings.rightMarginMs += lead_.Lead() + drawDelayMs_.load();
    }
    // In the player, before any sound runs the clock, the stream's first
    // picture (with anything queued before its key frame, which is
    // dropped) is shown at once: the feed hands sound over most of a second
    // after the pictures of the same time, and a picture held for it only
    // leaves the window empty meanwhile. The pictures after it wait for the
    // sound as ever, so lip sync from the first sound on is unchanged.
    const bool firstStill = settings.isPlayer && !settings.sharedClock && !keyReceived_;
    // The picture a lead-in of decode-only frames brings the decoder to is
    // the seek point: shown at once, as the first picture of any new
    // position is. The clock tells the position left until the new one's
    // sound is heard; a seek less than a second ahead of it (a click a
    // little further on while paused) would otherwise hold the seek point
    // until the clock ran there or that sound came, a second at most.
    const bool seekPoint = settings.isPlayer && seekPoint_;
    if (!firstStill && !seekPoint &&
        pacer_.Examine(item.timestamp, env_.clockMs(), settings) == avcore::AudioClockPacer::Decision::kWait) {
      // A position left by a seek: its sound will never play, so its
      // frames would wait for nothing, and the new position's behind them.
      if (settings.isPlayer && DropLeftPosition()) return StepResult::kConsumed;
      // The shared clock runs on by itself: the frame is due when it has
      // run that far. An audio time moves only when its stream sets it.
      const std::optional<int64_t> ahead = avcore::CheckedSub(item.timestamp, audioTime_.load());
      const std::optional<int64_t> due = ahead ? avcore::CheckedSub(*ahead, settings.rightMarginMs) : std::nullopt;
      waitMs_ = settings.sharedClock && due ? std::clamp<int64_t>(*due, 1, kLongestWaitMs) : kLongestWaitMs;
      // A held clock stands: the frame waits for its let-go (or a new
      // position), which wakes the loop, not for a time.
      if (settings.sharedClock && env_.recordClock->Held()) waitMs_ = kUntilWoken;
      return StepResult::kWaiting;
    }
  }
  if (item.decodeOnly && DecoderBusyWithDecodeOnly(env_.clockMs())) {
    // Until a picture comes, or the decoder has stalled.
    waitMs_ = std::clamp<int64_t>(decodeOnlyWaitSince_ + kDecodeOnlyStallMs - env_.clockMs(), 1, kLongestWaitMs);
    return StepResult::kWaiting;
  }
  popFront();
  seekPoint_ = item.decodeOnly;
  if (!item.decodeOnly) {
    pacer_.FrameTaken(item.timestamp);
    lead_.Released(item.timestamp, env_.clockMs());
  }

  if (item.unitType == kUnitKeyFrame) {
    const bool complete = item.codec == kCodecHevc ? !vpsSps_.empty() && !pps_.empty()
                                                    : !sps_.empty() && !pps_.empty();
    if (complete) keyReceived_ = true;
  }
  if (!keyReceived_) {
    LogWarrning("Do not receive key frame");
    return StepResult::kConsumed;
  }
  if (!PrepareDecoder(item)) return StepResult::kConsumed;
  UpdateOrientation(item.orientation);
  PushToDecoder(item);
  return StepResult::kConsumed;
}

bool VideoRecvStream::DropLeftPosition() {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    auto isFrame = [](const QueueItem& q) { return q.unitType != kUnitSps && q.unitType != kUnitPps; };
    // The first frame more than a second away from the frame before it, or
    // the first of a lead-in behind frames that are not part of one: those
    // were queued for the position left and wait for a clock that will not
    // get there (a paused one stands), however near the seek point lies.
    size_t start = 0;
    int64_t previous = 0;
    bool previousDecodeOnly = false;
    bool seen = false;
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (!isFrame(queue_[i])) continue;
      const bool leadInBegins = queue_[i].decodeOnly && !previousDecodeOnly;
      if (seen && (leadInBegins || avcore::AudioClockPacer::NewPosition(previous, queue_[i].timestamp))) {
        start = i;
        break;
      }
      previous = queue_[i].timestamp;
      previousDecodeOnly = queue_[i].decodeOnly;
      seen = true;
    }
    if (start == 0) return false;
    // Parameter sets stay: the new position's key frame needs them.
    std::deque<QueueItem> kept;
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (i < start && isFrame(queue_[i])) {
        ++dropped;
        queuedBytes_ -= static_cast<size_t>(queue_[i].buffer->GetLength());
      } else {
        kept.push_back(std::move(queue_[i]));
      }
    }
    queue_.swap(kept);
  }
  LogMessage("%s[%d] %zu frames of a position left by a seek dropped", Tag(), streamID_.load(), dropped);
  return true;
}

void VideoRecvStream::StoreParameterSet(const QueueItem& item) {
  const uint8_t* data = item.buffer->GetData();
  const int length = item.buffer->GetLength();
  const int id = streamID_.load();
  if (item.codec == kCodecHevc) {
    // HEVC parameter sets are kept without their five-byte prefix.
    const uint8_t* payload = data + kHevcPrefixBytes;
    const int size = length - kHevcPrefixBytes;
    std::vector<uint8_t>& store = item.unitType == kUnitSps ? vpsSps_ : pps_;
    if (!store.empty() && !SameBytes(store, payload, size)) {
      LogMessage("%s::AnalysisVideo sps or pps change, stream id : %d", Tag(), id);
      keyReceived_ = false;
      paramChanged_ = true;
    }
    store.assign(payload, payload + size);
    return;
  }
  // New parameter sets mean a new decoder, which can start only from a key
  // picture: what comes before one refers to pictures it never had.
  if (item.unitType == kUnitSps) {
    if (!SameBytes(sps_, data, length)) {
      LogMessage("%s::AnalysisVideo sps change, stream id : %d", Tag(), id);
      keyReceived_ = false;
      paramChanged_ = true;
    }
    sps_.assign(data, data + length);
  } else {
    if (!pps_.empty() && !SameBytes(pps_, data, length)) {
      LogMessage("%s::AnalysisVideo pps change, stream id : %d", Tag(), id);
      keyReceived_ = false;
      paramChanged_ = true;
    }
    pps_.assign(data, data + length);
  }
}

bool VideoRecvStream::PrepareDecoder(const QueueItem& item) {
  if (!paramChanged_ && decoder_ != nullptr && item.width == width_.load() && item.height == height_.load() &&
      item.codec == codec_.load())
    return true;
  paramChanged_ = false;
  LogMessage("[%s] : Analysis  received Video Width:%d , Height:%d, codecID:%d", Tag(), item.width,
             item.height, item.codec);
  if (decoder_ != nullptr) {
    int ret = ReleaseDecoder();
    if (ret != 0) {
      LogError("[%s] : Stop VideoDecoderRelease Failed!ret=%d", Tag(), ret);
      return false;
    }
  }
  // No decoder worker runs now: the picture buffer may change.
  width_.store(item.width);
  height_.store(item.height);
  codec_.store(item.codec);
  try {
    i420_.assign(static_cast<size_t>(item.width) * item.height * 3 / 2, 0);
  } catch (const std::bad_alloc&) {
    LogError("[%s] : Start malloc i420 buffer Failed!", Tag());
    i420_.clear();
    return false;
  }
  return CreateDecoder() == 0;
}

int VideoRecvStream::CreateDecoder() {
  decoderParam_ = VideoCodecParam{};
  decoderParam_.width = width_.load();
  decoderParam_.height = height_.load();
  decoderParam_.type =
      avcore::ChooseDecoderType(codec_.load(), env_.hardwareDecoder(), env_.configuredDecoderType());
  IVideoCodec* decoder = env_.decoder.create(&decoderParam_, 0, this);
  if (decoder == nullptr) {
    LogError("[%s] : Start CreateVideoDecoder Failed!", Tag());
    return -9997;
  }
  int ret = env_.decoder.setCallBack(decoder, &VideoRecvStream::DecodeCallback, &VideoRecvStream::CodecErrorCallback);
  if (ret != 0) {
    LogError("[%s] : Start VideoDecoderSetCallback Failed!ret=%d", Tag(), ret);
    env_.decoder.destroy(decoder);
    return ret;
  }
  ret = env_.decoder.init(decoder, &decoderParam_);
  if (ret != 0) {
    LogError("[%s] : Start VideoDecoderInit Failed!ret=%d", Tag(), ret);
    env_.decoder.destroy(decoder);
    return ret;
  }
  env_.decoder.getCodecParam(decoder, &decoderParam_);
  decoderType_.store(decoderParam_.type);
  pixFmt_.store(decoderParam_.pix_fmt);
  decoder_ = decoder;
  return 0;
}

int VideoRecvStream::ReleaseDecoder() {
  int ret = env_.decoder.release(decoder_);
  if (ret != 0) return ret;
  env_.decoder.destroy(decoder_);
  decoder_ = nullptr;
  return 0;
}

void VideoRecvStream::UpdateOrientation(int orientation) {
  if (orientation == orientation_.load()) return;
  orientation_.store(orientation);
  const int id = streamID_.load();
  for (Slot& slot : slots_) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.render == nullptr) continue;
    int ret = slot.render->SetVideoOrientation(orientation, 0);
    if (ret == 0)
      LogMessage("[%s] :StreamID[%d] mVideoRender->SetVideoOrientation orient=%d", Tag(), id, orientation);
    else
      LogError("[%s] : mVideoRender->SetVideoOrientation Failed!ret=%d", Tag(), ret);
  }
  LogMessage("[%s] :StreamID[%d] Set m_VideoOrientation[%d]", Tag(), id, orientation);
}

void VideoRecvStream::PushToDecoder(const QueueItem& item) {
  const uint8_t* data = item.buffer->GetData();
  const size_t length = static_cast<size_t>(item.buffer->GetLength());
  uint8_t* out = frameBuffer_.get();
  size_t used = 0;
  // A part may be empty (no parameter set seen yet, an empty frame), and an
  // empty part may have no storage at all.
  const auto append = [&](const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    std::memcpy(out + used, bytes, count);
    used += count;
  };
  if (item.unitType == kUnitKeyFrame) {
    const std::vector<uint8_t>& first = item.codec == kCodecHevc ? vpsSps_ : sps_;
    if (first.size() + pps_.size() + length > static_cast<size_t>(kFrameBufferBytes)) {
      LogError("[%s] : key frame of %zu bytes with its parameter sets exceeds the frame buffer, dropped", Tag(),
               length);
      return;
    }
    append(first.data(), first.size());
    append(pps_.data(), pps_.size());
  }
  append(data, length);

  // The first unit's type follows its four-byte start code; a frame shorter
  // than that has none.
  const int firstType = used <= 4                            ? -1
                        : IsHevcType(decoderType_.load()) ? (out[4] >> 1) & 0x3f
                                                          : out[4] & 0x1f;
  VCodecBuffer frame{};
  frame.data = out;
  frame.length = static_cast<int32_t>(used);
  frame.value = orientation_.load();
  frame.timestamp = static_cast<uint64_t>(item.timestamp);
  frame.keyFrame = (firstType == 5 || firstType == 7 || firstType == 8 || firstType == 32 || firstType == 33 ||
                    firstType == 34)
                       ? 1
                       : 0;
  frame.decodeOnly = item.decodeOnly ? 1 : 0;
  ReportTimePoint(item.timestamp, kStageToDecoder);
  if (item.decodeOnly) NoteDecodeOnly(item.timestamp);
  env_.decoder.push(decoder_, &frame);
}

void VideoRecvStream::NoteDecodeOnly(int64_t timestamp) {
  std::lock_guard<std::mutex> lock(decodeOnlyMutex_);
  decodeOnly_.push_back(timestamp);
  if (decodeOnly_.size() > kDecodeOnlyKept) decodeOnly_.pop_front();
}

bool VideoRecvStream::DecoderBusyWithDecodeOnly(int64_t nowMs) {
  size_t inFlight;
  {
    std::lock_guard<std::mutex> lock(decodeOnlyMutex_);
    inFlight = decodeOnly_.size();
  }
  if (inFlight < kDecodeOnlyInFlight) {
    decodeOnlyWaitSince_ = -1;
    return false;
  }
  if (decodeOnlyWaitSince_ < 0) decodeOnlyWaitSince_ = nowMs;
  if (nowMs - decodeOnlyWaitSince_ < kDecodeOnlyStallMs) return true;
  // No picture for that long: the decoder lost some of them; what is
  // noted of them no longer counts.
  LogWarrning("[%s] : %zu decode-only frames gave no picture in %lld ms", Tag(), inFlight,
              static_cast<long long>(kDecodeOnlyStallMs));
  {
    std::lock_guard<std::mutex> lock(decodeOnlyMutex_);
    decodeOnly_.clear();
  }
  decodeOnlyWaitSince_ = -1;
  return false;
}

bool VideoRecvStream::TakeDecodeOnly(int64_t timestamp) {
  {
    std::lock_guard<std::mutex> lock(decodeOnlyMutex_);
    auto it = std::find(decodeOnly_.begin(), decodeOnly_.end(), timestamp);
    if (it == decodeOnly_.end()) return false;
    decodeOnly_.erase(decodeOnly_.begin(), it + 1);
  }
  // A decode-only frame may wait for this picture.
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    wakeRequested_ = true;
  }
  queueWake_.notify_one();
  return true;
}

// --- Decoder worker ---

void VideoRecvStream::DecodeCallback(void* user, const VCodecBuffer* frame, uint8_t) {
  if (user == nullptr || frame == nullptr) return;
  static_cast<VideoRecvStream*>(user)->OnPicture(*frame);
}

void VideoRecvStream::CodecErrorCallback(void* user, int32_t event, intptr_t) {
  if (user == nullptr) {
    LogError("VideoRecvStream::CodecErrorCallback user data is NULL");
    return;
  }
  auto* self = static_cast<VideoRecvStream*>(user);
  int32_t id = self->streamID_.load();
  if (event != 0) {
    LogError("%s::CodecErrorCallback_ unknown event id : %d, stream id : %d", self->Tag(), event, id);
    return;
  }
  LogMessage("%s::CodecErrorCallback_ request idr frame, stream id : %d", self->Tag(), id);
  FrameworkEventCallback callback = self->env_.eventCallback();
  if (callback == nullptr) {
    LogError("%s::CodecErrorCallback_ no event callback, stream id : %d", self->Tag(), id);
    return;
  }
  callback(0, &id);
}

}  // namespace avcore
