// VirtualLayerSendStream: the presenter's side of a shared document or
// desktop in a live conference (identifiers 1201-1300).
//
// A capture plug-in (camera, "DesktopCapture", "DesktopCaptureEx" for one
// window, or "Virtual Cam" whose frames carry a picture layout) hands I420
// pictures to OnMediaFrame on its own thread. Each picture gets the mosaic
// regions painted over it in place, goes to the raw-frame callbacks and to
// up to two local renders: whiteboard renders (BoardPaint, one layer) for a
// desktop capture, virtual-layer renders (LayerPaint) otherwise. The first
// render's composed picture (record output, switched on by the first live
// stream identifier) is forwarded to every registered live stream.
//
// Life: created -> running (StartStream) -> capture stopped
// (StopStreamEx(false): capture stopped, renders keep the last picture,
// everything else kept) or released (StopStreamEx(true): capture, renders
// and counters gone, watchdog thread waiting) -> stopped (StopStream:
// everything ended, the watchdog thread joined). A full StartStream after a
// capture-only stop first ends the parts the pause kept, so a stream never
// holds two captures, two sets of renders or two watchdog threads.
// UpdateStream's stop/start pairs take the short form (start the kept
// capture).
//
// Threads: host control threads (serialised by control_, also inside the
// registry's lock), the capture thread, render record threads, the stream's
// watchdog thread. Lock order: control_, then a slot's mutex; the
// live list's mutex is a leaf. The raw-frame callback list is copy-on-write
// and may change while pictures flow.
//
// Only the capture source (type 0) runs; types 1-3 are stored and their
// start refused (-1).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avcore/core/qos_data.h"
#include "avcore/core/stream.h"
#include "avcore/layer/layer_layout.h"
#include "avcore/layer/live_record_list.h"
#include "avcore/video/encoded_unit.h"
#include "avcore/video/render_slots.h"
#include "avcore/video/send_switches.h"
#include "avcore/video/send_mosaic.h"
#include "avcore/video/video_send_env.h"
#include "avcore/video/watchdog_worker.h"

namespace avcore {

// What a layer send stream reaches outside itself. `video.render` makes the
// virtual-layer renders, `boardRender` the whiteboard renders of a desktop
// capture. Every member must be set and thread-safe.
struct LayerSendEnv {
  VideoSendEnv video;
  VideoRenderCalls boardRender;
  // The default picture of kind 0-2 (SetDefaultPicture export); empty: none.
  std::function<std::string(int kind)> defaultPicture;
  // Hands one composed record picture to live stream `liveID` (OnLiveFrame,
  // source 10, video).
  std::function<void(int liveID, const LiveSourceInfo* info, const uint8_t* picture, int length)> liveRecordFrame;
};

class VirtualLayerSendStream final : public IIStream, public IZRMediaCallback {
 public:
  static constexpr int kDeviceNameChars = 255;

  explicit VirtualLayerSendStream(LayerSendEnv env);
  // Stops the stream fully if anything still runs.
  ~VirtualLayerSendStream() override;

  // --- Life (control threads). ---
  // 0 (already running too); -1 a source type other than 0, a render or
  // capture that fails to start or take the sink; -9978 empty device name;
  // -9999 no capture; -9996 no render; the counters' own code. A failed
  // start leaves nothing running or made.
  int StartStream() override;
  // Full stop: every part is ended even when one fails; the first failure
  // is returned afterwards.
  int StopStream() override;
  // false: capture stopped (kept, like encoders, renders and counters);
  // true: capture, renders and counters released, watchdog waiting.
  int StopStreamEx(bool release) override;

  void SetStreamID(int id) override { streamID_.store(id); }
  int GetStreamID() const override { return streamID_.load(); }
  IZRMediaCallback* GetMediaCallback() override { return this; }

  // --- Parameters (control threads). ---
  // -10001 null, a type outside 0-3 or a text above 255 bytes; a running
  // stream is stopped and started again (its encoders then idle).
  int SetSource(const StreamSource* source) override;
  // The text handed back is the stream's own copy, valid until the next
  // SetSource.
  int GetSource(StreamSource* source) override;
  // The plain record (24 bytes, all that is read): the window to capture
  // stays as it was. While running the capture is made again.
  int SetVideoCaptureParam(const VideoCaptureParam* param) override;
  // With the window to capture, kept for a "DesktopCaptureEx" source (else
  // cleared).
  int SetVideoCaptureParamEx(const VideoCaptureParamEx* param) override;
  int GetVideoCaptureParam(VideoCaptureParam* param) override;
  int SetIsSendVideo(int flag) override;
  int GetIsSendVideo(int* flag) override;
  int SetIsRenderVideo(int flag) override;
  int GetIsRenderVideo(int* flag) override;

  // --- Encoders (encoder 0 HD, 1 SD). ---
  // 0; 1 (HD) or 2 (SD) when the record's state is idle (the encoder stays
  // but gets no pictures); -10001 null; -10001, -9998 or -1 when a running
  // stream cannot make the encoder (the stream then has none for it). An
  // index other than 0 and 1 stores nothing.
  int SetVideoEncodeParam(const MRVideoEncodeParam* param, int encoder) override;
  int GetVideoEncodeParam(MRVideoEncodeParam* param, int encoder) override;
  // The host's parameter change between StopStreamEx(false) and StartStream
  // (`param` is the stream's VirtualLayerSendParam; its capHwnd is read for
  // "DesktopCaptureEx" only): encoders whose state turns running or whose
  // size, rate or bit rate changed are made again, a changed device or
  // capture record makes a new (not started) capture; every later start
  // then only starts the capture. 0, -10001 null, -9978 empty device name,
  // -9999 no capture, or the encoder's code.
  int UpdateStream(const MRStreamParam* param) override;
  // Each existing encoder is asked for an IDR picture; -10001 for a
  // negative value.
  int ForcePushIFrame(int value) override;
  // 0; 1 or 2 when that encoder is idle; -1 not running; -10001 null.
  int GetQos(StreamQosInfo* info, int encoderIndex) override;

  // --- Layout and annotations. ---
  // Each started render in slot order gets the record; the last render's
  // result, -1 when none got it.
  int DrawElement(DrawElementParam* param) override;
  int DrawCommand(DrawCommandParam* param) override;
  int RegisterLayoutStateCallBack(LayoutCallback cb) override;   // -1 for null
  int RegisterScreenStyleCallBack(ScreenStyleCallback cb) override;  // 0; null keeps the old one

  // --- Windows and renders. ---
  int SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) override;
  // The window of slot 0 (else slot 1, else 0) and the aspect pair.
  int GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) override;
  int RemoveDisplayWindow(ZRWindowHandle window, int a, int b) override;
  int SetIsMirror(int mirror) override;

  // --- Registrations. ---
  int SetDeviceLostCallback(DeviceLostCallback cb) override;
  int SetTimeCallBack(TimePointCallback cb) override;
  int RegisterRawMediaFrameCallback(RawMediaFrameCallback cb) override;
  int UnRegisterRawMediaFrameCallback(RawMediaFrameCallback cb) override;
  // Both appended; -10001 when either is null; 0 and nothing added when
  // either is already listed.
  int RegisterMRFrameSendTypeFunc(FrameSendTypeFunc hd, FrameSendTypeFunc sd) override;
  int RegisterLiveStreamID(int liveID) override;
  int UnRegisterLiveStreamID(int liveID) override;
  int AddMosaicRegion(const MosaicRegionParam* region) override;
  int RemoveMosaicRegion(const MosaicRegionParam* region) override;

  // --- Frame input. ---
  // Source 0 type 0 a captured picture, source 0 type 1 the capture's size
  // report (two 32-bit values), source 10 type 0 a record picture of slot
  // 0's render. Out-of-range values are logged, other pairs ignored.
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  // The captured-picture path (source 0, type 0).
  void OnMRMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;

  // For tests: whether the watchdog thread exists, and how many encoders
  // were made for `encoder` (replacements included).
  bool HasWatchdogThread();
  int EncoderSetups(int encoder);

  // The bytes of the frame layout a virtual camera puts after the picture
  // and its time stamp: a 16-bit count and 52 bytes per item.
  static constexpr int kFrameLayoutItemBytes = 52;
  static constexpr int kBufferBytes = 1048576;

 private:
  enum class CaptureKind { kCamera, kDesktop, kVirtualCam };

  struct Encoder {
    VirtualLayerSendStream* owner = nullptr;
    int index = 0;                     // 0 HD, 1 SD
    MRVideoEncodeParam enc{};          // written under control_ and encoderMutex_
    VideoCodecParam codec{};           // guarded by encoderMutex_
    IVideoCodec* handle = nullptr;     // guarded by encoderMutex_
    int64_t startMs = -1;              // guarded by encoderMutex_
    int generation = 0;                // guarded by encoderMutex_
    int posted = -1;                   // the generation an event was posted for
    std::atomic<int> setups{0};
    std::atomic<int64_t> lastMs{-1};   // written by the worker
    // The worker's side: a released encoder's late frames are dropped.
    std::atomic<bool> accepting{false};
    std::atomic<uint32_t> type{0};
    std::atomic<int> width{0}, height{0};
    std::mutex outMutex;
    std::vector<uint8_t> packet;       // guarded by outMutex
    EncodedUnitRewriter rewriter{kBufferBytes};  // guarded by outMutex
  };
  // The layout a slot's render was given, and what the packets carry (slot 0).
  struct Layout {
    std::mutex mutex;
    int count = 0;                                             // guarded by mutex
    LayerItem items[10]{};                                     // guarded by mutex
    VirtualLayerInfo infos[10]{};                              // guarded by mutex
    uint8_t raw[10 * kFrameLayoutItemBytes]{};                 // guarded by mutex
    bool sent = false;   // the slot's render has it; guarded by slots_.Mutex(slot)
    bool ready = false;  // render-ready notice given; guarded by slots_.Mutex(slot)
  };

  // Encoders (encoderMutex_ held).
  int StartEncoder(int i);
  int ReleaseEncoder(int i);  // 0 or the hub's Release result; released either way
  IVideoCodec* MakeEncoder(Encoder& e, VideoCodecParam* p, int* result);
  void InstallEncoder(Encoder& e, IVideoCodec* codec, VideoCodecParam* p);
  void WatchdogCheck(int i);
  void ReplaceSilentEncoder(const WatchdogEvent& event);
  void EncodePicture(const uint8_t* frame, int length, int width, int height);

  // Layout (capture thread).
  int ParseFrameLayout(const uint8_t* frame, int length);
  static void PictureUnderBoardLayout(int width, int height, Layout* layout);
  void NotifyReady(int slot);
  void ReportScreenStyle(int sourceId, int style);

  // Encoder workers.
  static void EncodedFrame(void* user, const VCodecBuffer* frame, uint8_t kind);
  void OnEncodedUnit(Encoder& e, const VCodecBuffer& frame);
  void SendUnit(Encoder& e, const uint8_t* unit, int length, uint64_t timestamp);
  void ReportTimePoint(uint64_t timestamp, int stage, int layer);

  // Control (control_ held).
  int StartLocked();
  int StartShort();
  // SetVideoCaptureParam's work; `capHwnd` null keeps the stored window.
  int ApplyCaptureParam(const VideoCaptureParam* param, const uint64_t* capHwnd);
  int StopLocked(bool full, bool release);
  void IdleEncoders();
  void FillCaptureParam(ZRWindowHandle window);
  int MakeCapture(ZRWindowHandle window, bool timePoint);
  void DestroyCapture();
  int MakeSlotRender(int slot);  // made and started, or nothing left behind
  int EndSlotRender(int slot);   // 0 or the render's Stop result
  // SetVideoCaptureParam of a running stream: the HD encoder, when there is
  // one, made again for the capture's new size and rate; 0 or a code.
  int CaptureSizeToHD();
  RenderSlots::Owner SlotOwner();  // what the slots' window calls need of this stream
  // SetDisplayWindow with new aspect values for the window `slot` shows.
  int NewAspect(int slot, int aspx, int aspy);
  void EnsureWatchdog();
  void EndWatchdog();
  void WindowsChanged() { handledSlots_.store(slots_.Window(0) != 0 && slots_.Window(1) != 0 ? 2 : 1); }
  // Whether the slot's render is a whiteboard render (control_ or the
  // slot's mutex held).
  bool BoardSlot(int slot) const { return slots_.MadeWith(slot) == &env_.boardRender; }

  // Capture thread.
  void ForwardRecordPicture(const uint8_t* picture, int length);
  void SizeReport(const uint8_t* data, int length);

  const LayerSendEnv env_;
  std::atomic<int> streamID_{0};
  ZRRozidovQosData qosCalc_;

  std::mutex control_;
  int sourceType_ = 0;
  std::string sourceText_;  // the copy GetSource hands out
  bool hasSourceText_ = false;
  int sourceLen_ = 0, sourceReserved_ = 0;
  std::string device_;
  VideoCaptureParam capParam_{};
  uint64_t capHwnd_ = 0;
  VideoCaptureCreateParam createParam_{};  // kept between creations
  std::string captureDevice_;              // the text the capture was made with
  DeviceLostCallback deviceLost_ = nullptr;
  bool running_ = false;
  bool updated_ = false;
  RenderSlots slots_;  // windows and aspect guarded by control_
  IZRMediaCapture* capture_ = nullptr;
  std::atomic<QosData*> qos_{nullptr};
  int64_t lastQosMs_ = 0;

  // Read by the frame threads.
  SendSwitches switches_{"VirtualLayerSendStream"};
  std::atomic<int> mirror_{0};
  std::atomic<CaptureKind> kind_{CaptureKind::kCamera};
  std::atomic<uint64_t> captureSize_{0};  // width << 32 | height
  std::atomic<TimePointCallback> timePoint_{nullptr};
  std::atomic<int> handledSlots_{1};  // 2 when both slots hold a window

  std::mutex callbackMutex_;
  std::shared_ptr<const std::vector<RawMediaFrameCallback>> raw_ =
      std::make_shared<std::vector<RawMediaFrameCallback>>();  // guarded by callbackMutex_
  std::vector<FrameSendTypeFunc> hdSend_, sdSend_;               // guarded by callbackMutex_
  LiveRecordList live_;
  SendMosaicList mosaic_{"VirtualLayerSendStream"};

  std::mutex encoderMutex_;
  bool ready_ = false;  // guarded by encoderMutex_
  Encoder encoders_[2];
  std::vector<uint8_t> sdPicture_;  // the down-scaled picture; capture thread
  Layout layouts_[2];
  // The layout of the latest virtual-camera frame, for the packets (also
  // without a local render).
  std::mutex packetLayoutMutex_;
  int packetLayoutCount_ = 0;                 // guarded by packetLayoutMutex_
  LayerItem packetLayout_[10]{};              // guarded by packetLayoutMutex_
  std::atomic<LayoutCallback> layoutCB_{nullptr};
  std::atomic<ScreenStyleCallback> screenStyleCB_{nullptr};

  // Last: its thread is ended before the rest goes.
  WatchdogWorker watchdog_{[this](const WatchdogEvent& e) { ReplaceSilentEncoder(e); }};  // control_
};

// The framework's environment: the codec hub, the capture loader, LayerPaint
// and BoardPaint renders, the framework's default pictures and live streams.
LayerSendEnv FrameworkLayerSendEnv();

// Installs the class behind stream type code VIRTUAL_LAYER_SEND.
class StreamManager;
void InstallVirtualLayerSendStreamFactory(StreamManager* registry);

}  // namespace avcore
