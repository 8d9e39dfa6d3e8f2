/*
 * Receives a composed picture stream and keeps the renders of up to two slots informed of how the
 * picture is put together. OnFramePacket leads to ParseRecvData, which reads the layout, records
 * the canvas size and calls ServeSlot for a slot that has a render; ServeSlot compares the layout
 * with the slot's holder to decide whether the render must be told. layoutMutex_ guards the canvas
 * size and the holders on this path and in BeforeRenderStop. A second path runs back from the
 * render of slot 0, whose recorded pictures OnMediaFrame hands to the registered live identifiers.
 */
#include "avcore/layer/layer_recv_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "avcore/core/render_factory.h"
#include "avcore/core/stream_manager.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

// Of the sources 0-10 that OnMediaFrame accepts, these two are acted on; the others are dropped
// without a log line.
constexpr int kSourceNetwork = 6;
constexpr int kSourceRecord = 10;

}  // namespace

// Evaluated as an argument to the base constructor, before the base exists, so it must not depend
// on any state of the object.
VideoRecvStream::Variant VirtualLayerRecvStream::LayerVariant() {
  Variant v;
  v.tag = "VirtualLayerRecvStream";
  v.extension = PacketExtension::kWithLayout;
  v.aspectToRenders = true;
  v.synIDChars = VirtualLayerRecvStream::kSynIDChars;
  v.refuseLongSynID = true;
  return v;
}

VirtualLayerRecvStream::VirtualLayerRecvStream(VideoRecvEnv env) : VideoRecvStream(std::move(env), LayerVariant()) {}

VirtualLayerRecvStream::~VirtualLayerRecvStream() {
  // Stopped here, while the hooks still reach this class.
  StopStream();
}

// --- Frames ---

void VirtualLayerRecvStream::OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) {
  if (mediaSource < 0 || mediaSource > 10) {
    LogError("[VirtualLayerRecvStream] : OnMediaFrame Invalid mediaSource!");
    return;
  }
  if (mediaType < 0 || mediaType > 2) {
    LogError("[VirtualLayerRecvStream] : OnMediaFrame Invalid mediaType!");
    return;
  }
  // Types 1 and 2 are valid but unused here, so they end quietly instead of being logged as
  // errors.
  if (mediaType != 0) return;
  if (mediaSource == kSourceNetwork) VideoRecvStream::OnMediaFrame(mediaSource, mediaType, data, length);
  if (mediaSource == kSourceRecord) ForwardRecordPicture(data, length);
}

void VirtualLayerRecvStream::ForwardRecordPicture(const uint8_t* picture, int length) {
  const int width = CurrentWidth(), height = CurrentHeight();
  // The size of an I420 picture, computed in 64 bits so that large dimensions do not overflow: 640
  // x 480 gives 460800 bytes. A picture recorded at another size than the current one is refused.
  const int64_t expected = int64_t{width} * height * 3 / 2;
  if (picture == nullptr || length != expected) {
    LogError("[VirtualLayerRecvStream] : OnMediaFrame ZR_MEDIA_RENDER_RECORD frameLen wrong : %d, should be %lld",
             length, static_cast<long long>(expected));
    return;
  }
  // The loop below walks this copy, so identifiers added or removed meanwhile take effect with the
  // next picture.
  const std::vector<int> liveIDs = live_.Copy();
  if (liveIDs.empty() || !Env().liveRecordFrame) return;
  LiveSourceInfo info{};
  info.streamID = GetStreamID();
  // Copies the full field, not up to a terminator, so SynIDText() must have that many readable
  // bytes.
  std::memcpy(info.synID, SynIDText(), sizeof(info.synID));
  info.width = width;
  info.height = height;
  info.fps = 25;
  // `info` lives on this stack frame; a receiver that needs it after the call has to copy it.
  for (int liveID : liveIDs) Env().liveRecordFrame(liveID, &info, picture, length);
}

void VirtualLayerRecvStream::SetAudioTime(int64_t time) {
  VideoRecvStream::SetAudioTime(time);
  ForEachRender([time](IZRMediaRender* render) { render->SetAudioTimeStamp(time); });
}

// --- Layout ---

void VirtualLayerRecvStream::OnFramePacket(const uint8_t* packet, int length, const VideoPacketInfo& info) {
  if (ParseRecvData(packet, length, info) != 0) LogError("[VideoRecvStream]:AnalysisVideo ParseRecvData failed.");
}

int VirtualLayerRecvStream::ParseRecvData(const uint8_t* packet, int length, const VideoPacketInfo& info) {
  if (packet == nullptr || length < 0) {
    LogError("[VirtualLayerRecvStream]:ParseRecvData input Param is Invalid.");
    return -1;
  }
  // Parsed into locals before the lock is taken, so a malformed layout returns without touching
  // the canvas size or a holder.
  LayerItem items[kMaxLayoutItems];
  int count = 0;
  // Exactly 15 bytes means a packet without layout. Anything longer must hold a complete one: 16
  // bytes cannot even carry the count and fail in ReadLayout.
  const bool hasLayout = info.extensionLength > kVideoPacketExtensionBytes;
  if (hasLayout && ReadLayout(info.extension, info.extensionLength, items, &count) != 0) {
    LogError("[VirtualLayerRecvStream] : ParseFrameLayout layout of %d bytes does not hold its entries",
             info.extensionLength);
    return -1;
  }

  std::lock_guard<std::mutex> lock(layoutMutex_);
  bool sizeChanged = false;
  if (info.width != canvasWidth_ || info.height != canvasHeight_) {
    LogMessage("mwidth : %d, mheight : %d, recvwidht : %d, recvheight : %d", canvasWidth_, canvasHeight_, info.width,
               info.height);
    canvasWidth_ = info.width;
    canvasHeight_ = info.height;
    sizeChanged = true;
  }
  // Too short for the video extension: the new canvas size is kept, but no render is told
  // anything.
  if (info.extensionLength < kVideoPacketExtensionBytes) return 0;
  // Slot 1 is served only while both slots have a window; otherwise slot 0 alone is.
  const int served = SlotHasWindow(0) && SlotHasWindow(1) ? 2 : 1;
  for (int slot = 0; slot < served; ++slot) {
    int ret = 0;
    WithSlot(slot, [&](IZRMediaRender* render) {
      if (render != nullptr) ret = ServeSlot(slot, render, info, items, count, sizeChanged);
    });
    if (ret != 0) return ret;
  }
  return 0;
}

int VirtualLayerRecvStream::ServeSlot(int slot, IZRMediaRender* render, const VideoPacketInfo& info,
                                      const LayerItem* items, int count, bool sizeChanged) {
  // The caller holds layoutMutex_, which protects this holder and the canvas size read below.
  Holder& holder = holders_[slot];
  // A render made since the last layout (a new window, a mirror change,
  // a restart) has not seen it: it is told as if the layout had changed.
  const bool newRender = holder.told != render;
  auto tell = [&](int n) {
    // Noted before the call, so a render that refuses a layout is not offered it again by an
    // identical next packet.
    holder.told = render;
    int ret = render->SetVirtualLayerInfo(canvasWidth_, canvasHeight_, holder.infos, n);
    if (ret != 0) {
      LogError("[VirtualLayerRecvStream] : ParseFrameLayout VideoRender InputMediaFrame Failed !");
      return -1;
    }
    return 0;
  };

  if (info.extensionLength == kVideoPacketExtensionBytes) {
    // The first record's source size stands for the canvas the slot was last given: with 1280x720
    // held and a 1920x1080 packet arriving, the default pair is rebuilt and sent.
    const bool same = holder.infos[0].srcW == canvasWidth_ && holder.infos[0].srcH == canvasHeight_;
    if (!same || newRender) {
      holder.count = 2;
      DefaultLayerInfos(canvasWidth_, canvasHeight_, holder.infos);
      if (tell(2) != 0) return -1;
      LogMessage("[VirtualLayerRecvStream] : ParseFrameLayout VideoRender[%d] SetInputInfo Success !", slot);
    }
    // Reached by every packet without layout; the holder's flag keeps the notice from repeating,
    // and a notice that found no callback gets another try here.
    NotifyReady(slot, true);
    return 0;
  }

  if (count != holder.count) {
    holder.count = count;
    std::copy(items, items + count, holder.items);
    // Clears all records first, so that going from 5 sources to 3 leaves no old data in the last
    // two. This branch returns before the style check, which runs from the next packet with the
    // same count.
    std::fill(std::begin(holder.infos), std::end(holder.infos), VirtualLayerInfo{});
    MakeLayerInfos(items, count, holder.infos);
    if (tell(count) != 0) return -1;
    LogMessage("[VirtualLayerRecvStream] : ParseFrameLayout VideoRender[%d] SetInputInfo Success !", slot);
    NotifyReady(slot, false);
    return 0;
  }

  // Both lists have the same length here, since a differing count returned above. The comparison
  // covers format and order too, so a change in either alone also makes the render be told again.
  const bool changed = !std::equal(items, items + count, holder.items);
  if (changed || newRender) {
    std::copy(items, items + count, holder.items);
    MakeLayerInfos(items, count, holder.infos);
    LogMessage("SetInputInfo : %d", 2700);
    if (tell(count) != 0) return -1;
  } else if (sizeChanged) {
    // The records are unchanged, but the canvas size passed beside them is not, so the render
    // needs the call.
    if (tell(count) != 0) return -1;
    LogMessage("[VirtualLayerRecvStream] : ParseFrameLayout VideoRender[%d] SetInputInfo Success !", slot);
  }
  // Reported for slot 0 only, and for each packet that gets here, not just on a change. The
  // callback runs with layoutMutex_ held, so it must not lead back on this thread into code that
  // takes it, such as BeforeRenderStop.
  if (slot == 0) {
    const ScreenStyle style = CheckScreenStyle(holder.items, holder.count);
    ScreenStyleCallback cb = screenStyleCB_.load();
    if (cb != nullptr)
      cb(style.sourceId, style.style);
    else
      LogError("[VirtualLayerSendStream]:CheckScreenStyle mScreenStyleCB failed, mScreenStyleCB == NULL.");
  }
  return 0;
}

void VirtualLayerRecvStream::NotifyReady(int slot, bool logIt) {
  Holder& holder = holders_[slot];
  if (holder.notified) return;
  // Loaded once, so the null test and the call use the same pointer even if a registration comes
  // in between.
  LayoutCallback cb = layoutCB_.load();
  if (cb == nullptr) {
    LogWarrning("[VirtualLayerRecvStream] : ParseFrameLayout layout callback is NULL");
    return;
  }
  const LayoutState ready{0, 0};
  cb(slot + 1, &ready, 1);
  // Set only after the callback has run; without a callback the notice stays pending for a later
  // call. Slots are reported counting from 1.
  holder.notified = true;
  if (logIt) LogMessage("[%d]Notify GEO module render ready : %d", GetStreamID(), slot + 1);
}

// Only slot 0 gets the record sink; with both slots attached, the live identifiers would receive
// pictures from two renders.
void VirtualLayerRecvStream::AfterRenderStart(int slot, IZRMediaRender* render) {
  // A render made while live identifiers are listed records from the start.
  if (slot == 0 && !live_.Empty()) render->SetCallback(this);
}

void VirtualLayerRecvStream::FollowRecordList(IZRMediaRender* render) {
  // The list is read under the slot's mutex, so that a registration racing
  // a removal leaves the render as the list ends up.
  render->SetCallback(live_.Empty() ? nullptr : this);
}

void VirtualLayerRecvStream::BeforeRenderStop(int slot, IZRMediaRender* render) {
  if (slot == 0) render->SetCallback(nullptr);
  std::lock_guard<std::mutex> lock(layoutMutex_);
  // A later render may be allocated at the same address. Without this reset ServeSlot would take
  // it for the old one and not tell it the layout.
  holders_[slot].told = nullptr;
}

// --- Annotations ---

template <class Call>
int VirtualLayerRecvStream::DrawOnRenders(Call&& call) {
  // Stays -1 when neither slot has a render. With two renders both get the call and the later
  // result counts: slot 0 giving -1 and slot 1 giving 0 yields 0.
  int result = -1;
  for (int slot = 0; slot < 2; ++slot)
    WithSlot(slot, [&](IZRMediaRender* render) {
      if (render != nullptr) result = call(render);
    });
  return result;
}

int VirtualLayerRecvStream::DrawElement(DrawElementParam* param) {
  return DrawOnRenders([param](IZRMediaRender* render) { return render->DrawElement(param); });
}

int VirtualLayerRecvStream::DrawCommand(DrawCommandParam* param) {
  return DrawOnRenders([param](IZRMediaRender* render) { return render->DrawCommand(param); });
}

// A null callback is refused and leaves an earlier registration in place, so this cannot be used
// to unregister.
int VirtualLayerRecvStream::RegisterLayoutStateCallBack(LayoutCallback cb) {
  if (cb == nullptr) {
    LogError("[VirtualLayerRecvStream]:RegisterLayoutStateCallBack LyoutCB is NULL.");
    return -1;
  }
  layoutCB_.store(cb);
  LogMessage("VirtualLayerRecvStream::RegisterLayoutStateCallBack : 0x%p", reinterpret_cast<void*>(cb));
  return 0;
}

// Null is logged and ignored, keeping any earlier callback. Unlike the layout registration, the
// result is 0 in both cases.
int VirtualLayerRecvStream::RegisterScreenStyleCallBack(ScreenStyleCallback cb) {
  if (cb == nullptr) {
    LogError("[VirtualLayerRecvStream]:RegisterScreenStyleCallBack failed, ScreenStyleCallBack: NULL.");
    return 0;
  }
  screenStyleCB_.store(cb);
  LogMessage("[VirtualLayerRecvStream]:RegisterScreenStyleCallBack Success, ScreenStyleCallBack: %p.",
             reinterpret_cast<void*>(cb));
  return 0;
}

// --- Live streams ---

int VirtualLayerRecvStream::RegisterLiveStreamID(int liveID) {
  const int id = GetStreamID();
  const LiveRecordList::Change change = live_.Add(liveID);
  if (change == LiveRecordList::Change::kPresent) {
    LogError("[VirtualLayerRecvStream] : streamID[%d] RegisterLiveStreamID[%d] is exist", id, liveID);
    return -10001;
  }
  // Only the step from an empty list to one entry concerns the render. If slot 0 has none yet,
  // AfterRenderStart attaches the sink once one starts.
  if (change == LiveRecordList::Change::kFirst)
    WithSlot(0, [this](IZRMediaRender* render) {
      if (render != nullptr) FollowRecordList(render);
    });
  LogMessage("[VirtualLayerRecvStream] : streamID[%d] RegisterLiveStreamID[%d] Success!", id, liveID);
  return 0;
}

int VirtualLayerRecvStream::UnRegisterLiveStreamID(int liveID) {
  const int id = GetStreamID();
  const LiveRecordList::Change change = live_.Remove(liveID);
  // Removing an unknown identifier is logged but still returns 0, whereas a duplicate registration
  // returns -10001.
  if (change == LiveRecordList::Change::kAbsent) {
    LogError("[VirtualLayerRecvStream] : streamID[%d] UnRegisterLiveStreamID[%d] is not exist!", id, liveID);
    return 0;
  }
  LogMessage("[VirtualLayerRecvStream] : streamID[%d] UnRegisterLiveStreamID[%d] Success!", id, liveID);
  // The sink is detached only when the last identifier goes; until then the render keeps recording
  // for the rest.
  if (change == LiveRecordList::Change::kLast)
    WithSlot(0, [this](IZRMediaRender* render) {
      if (render != nullptr) FollowRecordList(render);
    });
  return 0;
}

// --- Framework ---

VideoRecvEnv FrameworkLayerRecvEnv() {
  VideoRecvEnv env = FrameworkVideoRecvEnv();
  // Create and destroy are replaced as a pair, because a render has to be released by the plug-in
  // that made it.
  env.render = {&ZRMediaRenderFactory::CreateVirtualLayerRender, &ZRMediaRenderFactory::DestroyVirtualLayerRender};
  return env;
}

// The registry must not be null. Each stream gets its own environment, the request's contents are
// not used, and a failed allocation of the stream yields a null pointer instead of an exception.
void InstallVirtualLayerRecvStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(VIRTUAL_LAYER_RECV, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::unique_ptr<IIStream>(new (std::nothrow) VirtualLayerRecvStream(FrameworkLayerRecvEnv()));
  });
}

}  // namespace avcore
