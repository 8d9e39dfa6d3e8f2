// VideoRecvStream: what happens to each decoded picture, and the display
// windows, mirroring, registrations and quality figures.
#include <libyuv/convert.h>

#include <algorithm>
#include <cstring>

#include "avcore/core/media_clock.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/decoder_choice.h"
#include "avcore/video/video_recv_stream.h"
#include "codec/codec_types.h"

namespace avcore {

namespace {
constexpr int kStageDecoded = 2005;
constexpr int kRawLogEvery = 200;
}  // namespace

// --- Pictures (decoder worker) ---

void VideoRecvStream::OnPicture(const VCodecBuffer& frame) {
  // Held shared until RenderFrame returns, so whoever takes runLock_ exclusively waits until
  // callbacks, renders and live streams are done with this picture.
  std::shared_lock<std::shared_mutex> run(runLock_);
  if (!started_.load()) return;
  // Reported before the decode-only test, so pictures that are never shown have their time point
  // too.
  ReportTimePoint(static_cast<int64_t>(frame.timestamp), kStageDecoded);
  // A picture on the way to a seek point: it only fed the decoder.
  if (TakeDecodeOnly(static_cast<int64_t>(frame.timestamp))) return;
  const int width = width_.load(), height = height_.load();
  // I420 takes one and a half bytes per pixel: 640x480 needs 460800. The product is formed in 64
  // bits before it is compared.
  const int64_t size = int64_t{width} * height * 3 / 2;
  // The decoder promises a picture of the size it was made for; one that
  // is shorter is not read.
  if (frame.data == nullptr || frame.length < size || static_cast<size_t>(size) > i420_.size()) {
    LogError("[%s] : picture of %d bytes is short of %dx%d, dropped", Tag(), frame.length, width, height);
    return;
  }
  const uint8_t* picture = frame.data;
  // Everything after this point expects I420, so NV12 is converted into the stream's own buffer
  // and `picture` is pointed there.
  if (pixFmt_.load() == codec::kPixNv12) {
    uint8_t* y = i420_.data();
    uint8_t* u = y + width * height;
    // At 640x480 the Y plane takes 307200 bytes and U 76800, so V starts at 384000.
    uint8_t* v = u + (width / 2) * (height / 2);
    // The source's chroma stride is the full width because NV12 interleaves U and V; each target
    // plane has half of it.
    libyuv::NV12ToI420(frame.data, width, frame.data + width * height, width, y, width, u, width / 2, v,
                       width / 2, width, height);
    picture = i420_.data();
  }
  RenderFrame(picture, width, height, static_cast<int64_t>(frame.timestamp), frame.value);
}

// Hands one I420 picture to the raw callbacks, then the renders, then the live streams. A render
// that reports an error ends the method, so whatever comes after it does not get this picture.
void VideoRecvStream::RenderFrame(const uint8_t* picture, int width, int height, int64_t timestamp, int value) {
  const int id = streamID_.load();
  const int length = width * height * 3 / 2;
  qosCalc_.UpdateDecFrames(qos_);

  std::shared_ptr<const RawCallbacks> raw;
  {
    // Only the pointer is taken under the lock. Registration replaces the list rather than
    // changing it, so a callback may register or unregister without a deadlock; one removed
    // meanwhile can still get this picture.
    std::lock_guard<std::mutex> lock(rawMutex_);
    raw = raw_;
  }
  if (!raw->empty()) {
    const int64_t audio = audioTime_.load();
    for (RawMediaFrameCallback callback : *raw) {
      LogDebug("[%s] : ..........videots:%llu...............audiots:%llu..................minusts:%lld", Tag(),
               static_cast<unsigned long long>(timestamp), static_cast<unsigned long long>(audio),
               static_cast<long long>(static_cast<uint64_t>(audio) - static_cast<uint64_t>(timestamp)));
      callback(id, picture, width, height, length, value);
    }
    // Counted over every video receive stream of the process.
    static std::atomic<unsigned> rawPictures{0};
    // Incremented before the test, so the log line comes at the 200th picture, the 400th and so
    // on, whichever stream brought it.
    if (++rawPictures % kRawLogEvery == 0)
      LogMessage("[%s] : StreamID[%d] RawCallback VIDEO_DATA width = %d, height = %d.", Tag(), id, width,
                 height);
  }

  for (Slot& slot : slots_) {
    // Held during the render call: StopSlotRender needs the same mutex to take the render out, so
    // it cannot be destroyed while it is reading the picture.
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.active || renderSwitch_.load() == 0 || slot.render == nullptr) continue;
    int ret = slot.render->InputMediaFrame(picture, length, timestamp, width, height);
    if (ret == 0) {
      // Noted only for a picture the render accepted, with the clock read after the call returned.
      lead_.Shown(timestamp, env_.clockMs());
      // A render that draws on its own thread shows the picture later still.
      int64_t drawMs = 0;
      // Kept between 0 and 200 ms, so a reported 350 is stored as 200. With two renders the later
      // slot's value stays.
      if (slot.render->GetDrawDelayMs(&drawMs) == 0) drawDelayMs_.store(std::clamp<int64_t>(drawMs, 0, 200));
    }
    if (ret != 0) {
      LogError("[%s] : OnMediaFrame VideoRender InputMediaFrame Failed!ret=%d", Tag(), ret);
      return;
    }
  }
  // Counts once per picture, however many slots took it.
  qosCalc_.UpdateRendFrames(qos_);

  // The live list is copied and the lock let go before any live stream is
  // reached: a layout update takes the registry's live list, then this
  // stream's list lock (RegisterLiveStreamID), so holding liveMutex_ while
  // taking the live list would close a cycle that only glibc's preference
  // for readers keeps open. A picture on its way while the list changes may
  // still reach the live stream it was copied for, once.
  std::vector<int> liveIDs;
  {
    std::lock_guard<std::mutex> lock(liveMutex_);
    if (liveIDs_.empty()) return;
    liveIDs = liveIDs_;
  }
  // One record serves all live streams in the loop below; fields not set here stay zero.
  LiveSourceInfo info{};
  info.streamID = id;
  std::memcpy(info.synID, synID_, sizeof(info.synID));
  info.width = width;
  info.height = height;
  // A fixed figure, not the measured rate.
  info.fps = 25;
  for (int liveID : liveIDs) env_.liveFrame(liveID, &info, picture, length, timestamp, orientation_.load());
}

// --- Renders (control_ held) ---

void VideoRecvStream::SetSlotActive(int slot, bool active) {
  // An inactive slot keeps its render but RenderFrame passes it over. The lock makes the change
  // fall between two pictures.
  std::lock_guard<std::mutex> lock(slots_[slot].mutex);
  slots_[slot].active = active;
}

// Builds, sets up and starts a render, and puts it into the slot only once it runs. On failure the
// new render is destroyed, the slot is left as it was, and `failure` tells the step. The slot
// should be empty beforehand, since an old render pointer would be overwritten.
int VideoRecvStream::CreateSlotRender(int index, RenderSize size, bool timePoint, RenderFailure* failure) {
  Slot& slot = slots_[index];
  // createParam_ is shared by both slots, so window and mirror are set again for every render.
  createParam_.displayWindow = slot.window;
  createParam_.isMirror = mirror_.load();
  // A mirror change keeps the rest of the record, unless no render was
  // ever made from it.
  if (size == RenderSize::kKeep && createParam_.width == 0) size = RenderSize::kStart;
  if (size != RenderSize::kKeep) {
    // kStart takes the fixed start size; kCurrent the size the stream has now.
    createParam_.width = size == RenderSize::kStart ? kStartWidth : width_.load();
    createParam_.height = size == RenderSize::kStart ? kStartHeight : height_.load();
    createParam_.streamID = streamID_.load();
    createParam_.aspx = aspx_;
    createParam_.aspy = aspy_;
  }
  IZRMediaRender* render = env_.render.create(&createParam_);
  if (render == nullptr) {
    *failure = RenderFailure::kCreate;
    return -1;
  }
  // The default pictures go in before Start, so the render has them from its first moment.
  for (int kind = 0; kind < 3; ++kind) {
    std::string path = env_.defaultPicture(kind);
    if (!path.empty()) render->SetDefaultPicture(kind, path.c_str());
  }
  if (timePoint) {
    int ret = render->SetTimePointCallback(timePoint_.load(), streamID_.load());
    if (ret != 0) {
      env_.render.destroy(render);
      *failure = RenderFailure::kTimePoint;
      return ret;
    }
  }
  // Pictures released against the shared clock are due when they arrive:
  // pacing them again by their stamps from the render's own base would
  // only add the first picture's decoding delay to every later one.
  if (env_.recordClock != nullptr) render->SetCallerPaced(1);
  int ret = render->Start();
  if (ret != 0) {
    env_.render.destroy(render);
    *failure = RenderFailure::kStart;
    return ret;
  }
  // Until here RenderFrame finds no render in the slot, so no picture reaches one that is not
  // started.
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.render = render;
  slot.active = true;
  // Runs with the slot's mutex held, so the hook must not lock that mutex again.
  AfterRenderStart(index, render);
  *failure = RenderFailure::kNone;
  return 0;
}

// Empties the slot but keeps its window, so a render can be made for it again. An empty slot gives
// 0, which makes a second call harmless.
int VideoRecvStream::StopSlotRender(int index) {
  Slot& slot = slots_[index];
  IZRMediaRender* render = nullptr;
  {
    // Taken out between two pictures; stopped and destroyed without the lock.
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.active = false;
    render = std::exchange(slot.render, nullptr);
  }
  if (render == nullptr) return 0;
  // Comes after the slot is emptied and before Stop, while the render still exists but gets no
  // more pictures from RenderFrame.
  BeforeRenderStop(index, render);
  int ret = render->Stop();
  // Destroyed whatever Stop returned; an error is passed on, but the slot is empty either way.
  env_.render.destroy(render);
  return ret;
}

void VideoRecvStream::DestroyAllRenders() {
  // The results are dropped so that a failing first slot does not keep the second from being
  // stopped.
  for (int i = 0; i < 2; ++i) StopSlotRender(i);
}

// Stops the old render before window and aspect pair change, so a failed stop leaves both as they
// were. A failure after that leaves the new window recorded in a slot without a render.
int VideoRecvStream::ReplaceSlotRender(int index, ZRWindowHandle window, int aspx, int aspy) {
  int ret = StopSlotRender(index);
  if (ret != 0) {
    LogError("[%s] : SetDisplayWindow Failed!ret=%d", Tag(), ret);
    return -9977;
  }
  slots_[index].window = window;
  aspx_ = aspx;
  aspy_ = aspy;
  RenderFailure failure = RenderFailure::kNone;
  ret = CreateSlotRender(index, RenderSize::kCurrent, false, &failure);
  if (failure == RenderFailure::kCreate) {
    LogError("[%s] : Start CreateVideoRender Failed!", Tag());
    return -10000;
  }
  if (failure != RenderFailure::kNone) {
    LogError("[%s] : Start VideoRender Start Failed!ret=%d", Tag(), ret);
    return -9977;
  }
  std::lock_guard<std::mutex> lock(slots_[index].mutex);
  // A new render does not know the stream's orientation yet. The pointer is still valid after
  // relocking because control_ keeps other slot changes out.
  slots_[index].render->SetVideoOrientation(orientation_.load(), 0);
  return 0;
}

// --- Display operations ---

int VideoRecvStream::SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) {
  const int id = streamID_.load();
  if (window == 0) {
    LogError("[%s] : SetDisplayWindow Failed! invalid display window, stream id : %d", Tag(), id);
    return -10001;
  }
  LogMessage("%s::SetDisplayWindow stream id : %d, display window : %p, aspx : %d, aspy : %d", Tag(), id,
             reinterpret_cast<void*>(window), aspx, aspy);
  std::lock_guard<std::mutex> lock(control_);
  // Both slots share one aspect pair, so a window already held counts as unchanged only if that
  // pair matches too.
  for (const Slot& slot : slots_) {
    if (slot.window == window && aspx_ == aspx && aspy_ == aspy) {
      LogMessage("[%s] : StreamID[%d] SetDisplayWindow[%p] is exist, aspx[%d],aspy[%d]", Tag(), id,
                 reinterpret_cast<void*>(window), aspx, aspy);
      return 0;
    }
  }
  if (!started_.load() || !env_.renderVideo()) {
    // Only recorded: a held window takes the new aspect pair, another one
    // the first free slot (none free: nothing changes).
    Slot* target = nullptr;
    // A slot that already has this window goes before a free one; otherwise the same window could
    // end up in both.
    for (Slot& slot : slots_)
      if (slot.window == window) target = &slot;
    for (Slot& slot : slots_)
      if (target == nullptr && slot.window == 0) target = &slot;
    if (target != nullptr) {
      target->window = window;
      aspx_ = aspx;
      aspy_ = aspy;
    }
  } else if (variant_.aspectToRenders && (slots_[0].window == window || slots_[1].window == window)) {
    // A held window with a new aspect pair: the renders take it as their
    // render mode.
    aspx_ = aspx;
    aspy_ = aspy;
    // A call with a null picture and zero length carries no image, just the aspect pair in the
    // last two arguments.
    ForEachRender([&](IZRMediaRender* render) {
      render->InputMediaFrame(nullptr, 0, 0, 0, 0, static_cast<int16_t>(aspx), static_cast<int16_t>(aspy));
    });
  } else {
    // Slot 0 keeps its window unless it is this one; slot 1's is replaced.
    int target = 1;
    // With A in slot 0 and B in slot 1, a new window C finds neither free, so the target stays 1
    // and C replaces B.
    if (slots_[0].window == 0 || slots_[0].window == window) target = 0;
    else if (slots_[1].window == 0 || slots_[1].window == window) target = 1;
    int ret = ReplaceSlotRender(target, window, aspx, aspy);
    if (ret != 0) return ret;
  }
  LogMessage("[%s] : streamID[%d] SetDisplayWindow Success,DisplayWindow[%p],aspx[%d],aspy[%d]!", Tag(), id,
             reinterpret_cast<void*>(window), aspx, aspy);
  return 0;
}

int VideoRecvStream::GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) {
  if (window == nullptr || aspx == nullptr || aspy == nullptr) {
    LogError("[%s] : GetDisplayWindow Failed! invalid param", Tag());
    return -10001;
  }
  // Slot 0's window comes first, then slot 1's; with neither set the result is 0 and the call
  // still succeeds.
  std::lock_guard<std::mutex> lock(control_);
  *window = slots_[0].window.load() != 0 ? slots_[0].window.load() : slots_[1].window.load();
  *aspx = aspx_;
  *aspy = aspy_;
  return 0;
}

// The two aspect arguments are ignored; the window alone selects the slot.
int VideoRecvStream::RemoveDisplayWindow(ZRWindowHandle window, int, int) {
  const int id = streamID_.load();
  if (window == 0) {
    LogError("[%s] : RemoveDisplayWindow Invalid param, displayWindow is NULL", Tag());
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_);
  for (int i = 0; i < 2; ++i) {
    if (slots_[i].window != window) continue;
    if (started_.load()) {
      int ret = StopSlotRender(i);
      // Returning here leaves the window recorded, so it still counts as held although its render
      // is gone.
      if (ret != 0) {
        LogError("[%s] : Stop VideoRender Stop Failed !ret=%d", Tag(), ret);
        return ret;
      }
    }
    // Cleared only after the render has stopped, which frees the slot for another window.
    slots_[i].window = 0;
    LogMessage("[%s] : StreamID[%d] RemoveDisplayWindow[%p] Success!", Tag(), id,
               reinterpret_cast<void*>(window));
    return 0;
  }
  LogError("[%s] : StreamID[%d] RemoveDisplayWindow[%p] is not exist!", Tag(), id,
           reinterpret_cast<void*>(window));
  return -10001;
}

int VideoRecvStream::SetIsMirror(int mirror) {
  std::lock_guard<std::mutex> lock(control_);
  // Stored before the renders are remade, because CreateSlotRender reads it. On a stream that is
  // not started this is all that happens.
  mirror_.store(mirror);
  if (started_.load()) {
    for (int i = 0; i < 2; ++i) {
      if (slots_[i].window == 0) continue;
      // The mirror setting is fixed when a render is created, so each held window gets a new one.
      // An error returns at once and leaves the remaining slot as it was.
      int ret = StopSlotRender(i);
      if (ret != 0) {
        LogError("[%s] : SetIsMirror Stop mVideoRender  Failed!ret=%d", Tag(), ret);
        return ret;
      }
      RenderFailure failure = RenderFailure::kNone;
      ret = CreateSlotRender(i, RenderSize::kKeep, false, &failure);
      if (failure == RenderFailure::kCreate) {
        LogError("[%s] : SetIsMirror CreateVideoRender Failed!", Tag());
        return -10000;
      }
      if (failure != RenderFailure::kNone) {
        LogError("[%s] : SetIsMirror Start VideoRender Failed!ret=%d", Tag(), ret);
        return ret;
      }
    }
  }
  LogMessage("[%s] : StreamID[%d] SetIsMirror[%d]!", Tag(), streamID_.load(), mirror);
  return 0;
}

int VideoRecvStream::SetIsRenderVideo(int flag) {
  std::lock_guard<std::mutex> lock(control_);
  // While running, any value but zero becomes 1; before the start the value is kept as given, so 5
  // reads back as 5.
  renderSwitch_.store(started_.load() ? (flag != 0 ? 1 : 0) : flag);
  return 0;
}

int VideoRecvStream::GetIsRenderVideo(int* flag) {
  if (flag == nullptr) {
    LogError("[%s] : GetIsRenderVideo failed", Tag());
    return -10001;
  }
  *flag = renderSwitch_.load();
  return 0;
}

int VideoRecvStream::GetQos(StreamQosInfo* info, int) {
  if (info == nullptr) {
    LogError("[%s] :GetQos invalid param!", Tag());
    return -10001;
  }
  // Also guards lastQosMs_ and keeps the started state and qos_ steady against other operations
  // under control_.
  std::lock_guard<std::mutex> lock(control_);
  if (!started_.load()) {
    LogError("[%s] :GetQos the stream is not run!", Tag());
    return -1;
  }
  if (qos_ == nullptr) {
    LogError("[%s] :GetQos m_qos is NULL!", Tag());
    return -1;
  }
  const int64_t now = env_.qosClockMs ? env_.qosClockMs() : GetTimeOfDayMs();
  // Rates are worked out again only when at least 1000 ms have passed. A call 400 ms after the
  // last calculation gets the earlier figures.
  if (now - lastQosMs_ > 999) {
    qosCalc_.ComputeFps(qos_);
    lastQosMs_ = now;
  }
  info->streamID = streamID_.load();
  {
    // Taken once for all three, so they belong to the same state of the counters.
    std::lock_guard<std::mutex> figures(qos_->mutex);
    info->decodeFps = qos_->decFps;
    info->renderFps = qos_->rendFps;
    info->bitrate = qos_->videoDecBitrate;
  }
  info->width = width_.load();
  info->height = height_.load();
  std::snprintf(info->codec, sizeof(info->codec), "%s",
                avcore::DecoderName(codec_.load(), decoderType_.load()));
  return 0;
}

// --- Registrations ---

int VideoRecvStream::RegisterRawMediaFrameCallback(RawMediaFrameCallback cb) {
  if (cb == nullptr) {
    LogError("[%s] : RegisterRawMediaFrameCallback Invalid param, param is NULL", Tag());
    return -10001;
  }
  std::lock_guard<std::mutex> lock(rawMutex_);
  if (std::find(raw_->begin(), raw_->end(), cb) != raw_->end()) {
    LogMessage("[%s]: RegisterRawMediaFrameCallback is exist", Tag());
    return 0;
  }
  // The list is copied, extended and swapped in, because RenderFrame may be walking the old one
  // without the lock.
  auto next = std::make_shared<RawCallbacks>(*raw_);
  next->push_back(cb);
  raw_ = std::move(next);
  // Kept in step with the list under the same lock, for readers that need only know whether there
  // is a callback.
  hasRaw_.store(true);
  LogMessage("[%s]: RegisterRawMediaFrameCallback Success!", Tag());
  return 0;
}

int VideoRecvStream::UnRegisterRawMediaFrameCallback(RawMediaFrameCallback cb) {
  std::lock_guard<std::mutex> lock(rawMutex_);
  auto found = std::find(raw_->begin(), raw_->end(), cb);
  if (cb == nullptr || found == raw_->end()) {
    LogError("[%s] : UnRegisterRawMediaFrameCallback is not exist!", Tag());
    return -10001;
  }
  auto next = std::make_shared<RawCallbacks>(*raw_);
  // `found` points into the old list, so its distance from the start is applied to the copy.
  next->erase(next->begin() + (found - raw_->begin()));
  // Read before the move below, which leaves `next` empty.
  hasRaw_.store(!next->empty());
  raw_ = std::move(next);
  return 0;
}

int VideoRecvStream::RegisterLiveStreamID(int liveID) {
  std::lock_guard<std::mutex> lock(liveMutex_);
  // A second registration is an error here, while a raw callback registered twice is accepted;
  // without the check the live stream would get each picture twice.
  if (std::find(liveIDs_.begin(), liveIDs_.end(), liveID) != liveIDs_.end()) {
    LogError("[%s] : streamID[%d] RegisterLiveStreamID[%d] is exist", Tag(), streamID_.load(), liveID);
    return -10001;
  }
  liveIDs_.push_back(liveID);
  return 0;
}

int VideoRecvStream::UnRegisterLiveStreamID(int liveID) {
  std::lock_guard<std::mutex> lock(liveMutex_);
  auto found = std::find(liveIDs_.begin(), liveIDs_.end(), liveID);
  if (found == liveIDs_.end()) {
    LogError("[%s] : streamID[%d] UnRegisterLiveStreamID[%d] is not exist!", Tag(), streamID_.load(), liveID);
    // Removing an ID that is not there is logged but counts as success, so it can be repeated.
    return 0;
  }
  liveIDs_.erase(found);
  return 0;
}

int VideoRecvStream::NotifyStopReceiving(int reason) {
  LogMessage("[%d]%s::NotifyStopReceiving reason : %d", streamID_.load(), Tag(), reason);
  for (Slot& slot : slots_) {
    // Keeps the render alive for the length of the call, as in RenderFrame; control_ is not taken.
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.render != nullptr) slot.render->NotifyStopReceiving(reason);
  }
  return 0;
}

int VideoRecvStream::SetTimeCallBack(TimePointCallback cb) {
  if (cb == nullptr) {
    LogError("[%s]: Invalid param SetTimeCallBack failed", Tag());
    // Null is logged and ignored: the earlier callback stays, and the result is 0 all the same.
    return 0;
  }
  // CreateSlotRender passes this on while it makes a render, so renders already running are not
  // given the new callback here.
  timePoint_.store(cb);
  return 0;
}

}  // namespace avcore
