// VirtualLayerRecvStream: a received shared document (identifiers
// 1301-1400). It is the video receive stream (video_recv_stream.h) with
// three differences in its road:
//
// - packets may carry the layout of the sender's composed picture after the
//   15-byte extension (layer_layout.h). On the pushing thread, each packet
//   that is not a parameter set is parsed: a new or changed layout (or a new
//   canvas size, or a render that has not been told yet) is handed to the
//   served renders through SetVirtualLayerInfo; a packet without a layout
//   gives the default two-source layout; the annotation engine hears once
//   per slot, through the layout callback, that the slot's render is ready;
//   and an unchanged layout is checked for its screen style (which single
//   source is shown) for the screen-style callback. Served slots: both when
//   both hold a window, else slot 0 alone.
// - the renders are virtual-layer renders (LayerPaint); they take the audio
//   time too, draw the annotation engine's records (DrawElement,
//   DrawCommand, on its drawing thread, under each slot's mutex) and a held
//   window's new aspect pair as their render mode.
// - live streams get the composed picture of slot 0's render, not the
//   decoded one: the first live identifier turns that render's record
//   output on (SetCallback with this stream), and so does the making of
//   any later render of slot 0 while identifiers are listed; the last
//   identifier or a stop turns it off, and each record picture (OnMediaFrame source 10, on the
//   render's record thread) is forwarded to every live identifier.
//
// Threads and locks are those of the video receive stream; the layout state
// is guarded by layoutMutex_, taken before a slot's mutex; the callbacks it
// calls run with both held and must not call back into the stream.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "avcore/layer/layer_layout.h"
#include "avcore/layer/live_record_list.h"
#include "avcore/video/video_recv_stream.h"

namespace avcore {

class VirtualLayerRecvStream final : public VideoRecvStream {
 public:
  static constexpr int kSynIDChars = 95;

  // `env.render` must make virtual-layer renders (FrameworkLayerRecvEnv).
  explicit VirtualLayerRecvStream(VideoRecvEnv env);
  ~VirtualLayerRecvStream() override;

  // Source 6 type 0: a document packet; source 10 type 0: a composed record
  // picture of slot 0's render. Sources outside 0-10 and types outside 0-2
  // are logged and ignored.
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;

  // Stored for the decode thread's pacing and passed to every render.
  void SetAudioTime(int64_t time) override;

  // Each started render in slot order gets the record; the last render's
  // result, -1 when none was called.
  int DrawElement(DrawElementParam* param) override;
  int DrawCommand(DrawCommandParam* param) override;
  // 0; -1 for null (the old callback stays).
  int RegisterLayoutStateCallBack(LayoutCallback cb) override;
  // 0 (null is logged and the old callback stays).
  int RegisterScreenStyleCallBack(ScreenStyleCallback cb) override;

  // 0; -10001 already listed. The first identifier turns slot 0's record
  // output on when the slot has a render.
  int RegisterLiveStreamID(int liveID) override;
  // 0 (an absent identifier is logged). The last one turns it off.
  int UnRegisterLiveStreamID(int liveID) override;

  // The layout parse of one packet (run by intake; public for tests). 0, or
  // -1 when a render refused the layout (later slots are not served) or the
  // layout does not fit its extension (nothing served).
  int ParseRecvData(const uint8_t* packet, int length, const VideoPacketInfo& info);

 private:
  // The layout a slot's render was last given.
  struct Holder {
    int count = 0;
    LayerItem items[kMaxLayoutItems]{};
    VirtualLayerInfo infos[kMaxLayoutItems]{};
    const IZRMediaRender* told = nullptr;  // the render that has this layout
    bool notified = false;                 // render-ready notice given
  };

  static Variant LayerVariant();
  void OnFramePacket(const uint8_t* packet, int length, const VideoPacketInfo& info) override;
  void BeforeRenderStop(int slot, IZRMediaRender* render) override;
  void AfterRenderStart(int slot, IZRMediaRender* render) override;
  // Slot 0's render records while live identifiers are listed; its slot
  // mutex held.
  void FollowRecordList(IZRMediaRender* render);
  // With layoutMutex_ and the slot's mutex held.
  int ServeSlot(int slot, IZRMediaRender* render, const VideoPacketInfo& info, const LayerItem* items, int count,
                bool sizeChanged);
  void NotifyReady(int slot, bool logIt);
  void ForwardRecordPicture(const uint8_t* picture, int length);
  // Each started render in slot order under its slot's mutex; the last
  // result, -1 when none.
  template <class Call>
  int DrawOnRenders(Call&& call);

  std::mutex layoutMutex_;
  int canvasWidth_ = 0, canvasHeight_ = 0;  // guarded by layoutMutex_
  Holder holders_[2];                        // guarded by layoutMutex_
  std::atomic<LayoutCallback> layoutCB_{nullptr};
  std::atomic<ScreenStyleCallback> screenStyleCB_{nullptr};

  LiveRecordList live_;
};

// The framework's environment with virtual-layer renders (LayerPaint).
VideoRecvEnv FrameworkLayerRecvEnv();

// Installs the class behind stream type code VIRTUAL_LAYER_RECV.
class StreamManager;
void InstallVirtualLayerRecvStreamFactory(StreamManager* registry);

}  // namespace avcore
