// VideoSendStream: the local camera or desktop of a live conference with one
// encoder (identifiers 1-100).
//
// Road of a picture: the capture plug-in hands an I420 picture with its
// trailer (8-byte time stamp; 6 more bytes for the desktop captures) to
// OnMediaFrame on its own thread. A picture of any other length is dropped.
// The mosaic regions are painted over it (into the stream's own copy when
// there are regions), then it goes to the raw-frame callbacks, to the
// encoder (under the encoder mutex, followed by the watchdog check), to up
// to two preview renders and to registered live streams. The encoder calls
// back on the hub's worker with Annex-B units; they get four-byte start
// codes (HEVC units an H.264 unit header in front, parameter sets cached and
// sent before key frames), are packed as video packets (video_packet_writer.h)
// and handed to the frame-send and typed frame-send callbacks.
//
// The encoder comes from the tables of encoder_choice.h with the fall-back
// there (other vendor, then software). A hardware encoder that delivers
// nothing for 2000 ms (interval "avcore.encoder_silence") is replaced by the
// software one on the stream's watchdog thread; each silent encoder once.
//
// Life: created -> running (StartStream) -> paused (StopStreamEx(false):
// capture stopped, the rest kept) or released (StopStreamEx(true): capture,
// encoder, renders and counters gone, watchdog thread waiting) -> stopped
// (StopStream: everything ended and the watchdog thread joined). UpdateStream
// re-creates capture and encoder as needed and makes every later start a
// short one (start the kept capture). A stream has at most one watchdog
// thread.
//
// Threads: host control threads (serialised by one mutex), the capture
// thread, the encoder's worker, the thread pushing relayed frames, the
// watchdog thread. The three callback lists are copy-on-write and may change
// while frames flow; the relay input has its own packet buffer.
//
// Source type 3 carries a shared document instead (video_send_doc.cpp): RTP
// packets pushed with OnMediaFrame source 5 are rebuilt into H.264 KP units
// by the depacketiser (rtp_parse.h) on the pushing thread, relayed as video
// packets (codec 3; SPS and PPS before every IDR picture) and decoded by a
// document decoder whose pictures go, on its worker, to the raw-frame
// callbacks, the virtual-layer preview renders and the live streams. Its
// parameter sets, frame buffer and conversion buffer belong to the stream.
// Source types 1 and 2 are stored and their start refused (-1).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avcore/core/qos_data.h"
#include "avcore/core/stream.h"
#include "avcore/video/callback_list.h"
#include "avcore/video/captured_frame_shape.h"
#include "avcore/video/encoded_unit.h"
#include "avcore/video/render_slots.h"
#include "avcore/video/send_switches.h"
#include "avcore/video/rtp_parse.h"
#include "avcore/video/send_mosaic.h"
#include "avcore/video/send_source.h"
#include "avcore/video/video_send_env.h"
#include "avcore/video/watchdog_worker.h"

namespace avcore {

class VideoSendStream : public IIStream, public IZRMediaCallback {
 public:
  static constexpr int kBufferBytes = 1048576;
  static constexpr int kParamSetSlotBytes = EncodedUnitRewriter::kParamSetSlotBytes;
  static constexpr int kDeviceNameChars = 255;

  explicit VideoSendStream(VideoSendEnv env);
  // Stops the stream fully if anything still runs.
  ~VideoSendStream() override;

  // --- Life (control threads). ---
  // 0 (already running too); -10001 no source text; -9978 empty device
  // name; -9999 no capture; -9996 no preview render; -1 source types 1-2,
  // an encoder that cannot be made, a capture or render that fails; the
  // counters' or capture's own codes. A failed start leaves nothing running.
  int StartStream() override;
  // Full stop: every part is ended even when one fails; the first failure
  // is returned afterwards. 0 when nothing ran.
  int StopStream() override;
  // false: pause (capture stopped and kept); true: release (capture,
  // encoder, renders and counters ended; the watchdog thread waits).
  int StopStreamEx(bool release) override;

  void SetStreamID(int id) override { streamID_.store(id); }
  int GetStreamID() const override { return streamID_.load(); }
  IZRMediaCallback* GetMediaCallback() override { return this; }

  // --- Parameters (control threads). ---
  // -10001 null, a type outside 0-3 or a text above 255 characters; a
  // running stream is stopped and started again.
  int SetSource(const StreamSource* source) override;
  int GetSource(StreamSource* source) override;
  int UpdateStream(const StreamParam* param) override;
  int SetVideoCaptureParam(const VideoCaptureParam* param) override;
  int GetVideoCaptureParam(VideoCaptureParam* param) override;
  int SetVideoEncodeParam(const VideoEncodeParam* param) override;
  int GetVideoEncodeParam(VideoEncodeParam* param) override;
  int SetIsSendVideo(int flag) override;
  int GetIsSendVideo(int* flag) override;
  int SetIsRenderVideo(int flag) override;
  int GetIsRenderVideo(int* flag) override;
  int SetIsTranscode(int flag) override;
  int GetIsTranscode(int* flag) override;
  int ForcePushIFrame(int value) override;
  int GetQos(StreamQosInfo* info, int encoderIndex) override;

  // --- Previews. ---
  int SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) override;
  // The first window held (0 when none) and the aspect pair.
  int GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) override;
  int RemoveDisplayWindow(ZRWindowHandle window, int a, int b) override;
  int SetIsMirror(int mirror) override;
  int DrawElement(DrawElementParam* param) override;
  int DrawCommand(DrawCommandParam* param) override;

  // --- Outputs. ---
  int RegisterFrameSendFunc(FrameSendFunc fn) override;
  int UnRegisterFrameSendFunc(FrameSendFunc fn) override;
  int RegisterFrameSendTypeFunc(FrameSendTypeFunc fn) override;
  int UnRegisterFrameSendTypeFunc(FrameSendTypeFunc fn) override;
  int RegisterRawMediaFrameCallback(RawMediaFrameCallback cb) override;
  int UnRegisterRawMediaFrameCallback(RawMediaFrameCallback cb) override;
  int RegisterLiveStreamID(int liveID) override;
  int UnRegisterLiveStreamID(int liveID) override;
  int SetDeviceLostCallback(DeviceLostCallback cb) override;
  int SetTimeCallBack(TimePointCallback cb) override;
  int RegisterLayoutStateCallBack(LayoutCallback cb) override;

  int AddMosaicRegion(const MosaicRegionParam* region) override;
  int RemoveMosaicRegion(const MosaicRegionParam* region) override;

  // --- Frame input. ---
  // Source 0 captured picture, 1 relayed H.264 unit, 4 decoded document
  // picture, 5 document RTP packet, 7 background; media type 0 only. Out-of-range values are logged, other pairs ignored.
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  // For tests: whether the watchdog thread exists, and how many encoders
  // were set up (replacements included).
  bool HasWatchdogThread();
  int EncoderSetups() const { return encoderGeneration_.load(); }

 private:
  // What the shared document keeps per render slot beside the render.
  struct SlotLayer {
    bool layoutNotified = false;  // guarded by control_
    // The document size the render's layer information describes (0: none
    // yet); guarded by slots_.Mutex(slot).
    int layerWidth = 0, layerHeight = 0;
  };
  // Where an encoder set-up failed.
  enum class SetupStep { kOk, kCreate, kCallback, kInit };
  struct Setup {
    IVideoCodec* codec = nullptr;  // kept on kOk and kInit
    SetupStep step = SetupStep::kOk;
    int result = 0;
  };
  enum class EncoderPath { kFull, kUpdate, kCaptureSize };

  // Control (control_ held).
  int StartLocked();
  int StopLocked(bool full, bool release);
  int StartShort();
  int MakeQos();  // the QoS record when there is none; 0 or QosInit's code
  void FillCaptureParam(VideoCaptureCreateParam* param, bool withWindows);
  int MakeCapture(bool withWindows, bool timePoint);  // capture_ made and called back into
  void DestroyCapture();
  int StartRenders();
  int MakeSlotRender(int slot);
  int EndSlotRender(int slot);  // 0 or the render's Stop result
  // SetVideoCaptureParam of a running stream: the encoder made again for
  // the capture's new size and rate (a changed one only); 0 or a code.
  int CaptureSizeToEncoder();
  RenderSlots::Owner SlotOwner();  // what the slots' window calls need of this stream
  bool LayerSlot(int slot) const { return slots_.MadeWith(slot) == &env_.layerRender; }
  int ReleaseEncoderLocked();   // encoderMutex_ held; 0 or the hub's Release result
  int SetupEncoder(EncoderPath path);  // encoderMutex_ held
  Setup TryEncoder(VideoCodecParam* param);
  void InstallEncoder(IVideoCodec* codec, const VideoCodecParam& param);
  void EnsureWatchdog();
  void EndWatchdog();
  bool DesktopSource() const;

  // Capture thread.
  void CapturedFrame(const uint8_t* data, int length);
  void EncodePicture(const uint8_t* picture, int pictureLength, uint64_t timestamp);
  void WatchdogCheck();
  void Background();
  void ReportTimePoint(uint64_t timestamp, int stage);
  // The registered live streams and the record they get with a width x
  // height picture.
  std::vector<int> LiveTargets(int width, int height, LiveSourceInfo* info);

  // Encoder worker.
  static void EncodeCallback(void* user, const VCodecBuffer* frame, uint8_t kind);
  void OnEncodedUnit(const VCodecBuffer& frame);
  void SendUnit(const uint8_t* unit, int length, uint64_t timestamp);

  // Relay (pushing thread).
  void RelayFrame(const uint8_t* data, int length);

  // Packs and hands out one unit with the picture size of its packet;
  // packet buffer owned by the caller's path. False when no packet was made.
  bool PackAndSend(std::vector<uint8_t>* packet, const uint8_t* unit, int length, uint64_t timestamp,
                   int codec, bool kpStream, int width, int height);

  // Shared document (video_send_doc.cpp).
  int StartDocLocked();                 // control_ held
  int ReleaseDocLocked();               // control_ held; 0 or the decoder's Release result
  int MakeDocDecoder();                 // docMutex_ held; 0 or the failing step's code
  void DocPacket(const uint8_t* data, int length);
  static void DocShareFrameCallback(const uint8_t* frame, uint32_t length, uint64_t timestamp,
                                    RTPUnpackContext* ctx);
  int OnDocFrame(const uint8_t* frame, int length);  // docMutex_ held
  int ScreenSendData(const uint8_t* unit, int length, uint64_t timestamp);  // docMutex_ held; 0 or -1
  static void DocShareDecodeCallback(void* user, const VCodecBuffer* frame, uint8_t kind);
  void OnDocPicture(const uint8_t* picture, int length, int width, int height, const uint64_t* timestamp,
                    uint32_t pixelFormat);
  void NotifyLayout(int slot);          // control_ held

  // Watchdog thread.
  void ReplaceSilentEncoder(int generation);

  const VideoSendEnv env_;
  std::atomic<int> streamID_{0};
  ZRRozidovQosData qosCalc_;

  std::mutex control_;
  // Parameters (guarded by control_; the ones the frame threads read are
  // mirrored in atomics below).
  SendSource source_;
  std::string device_;                        // the capture's device name
  std::string captureDevice_;                 // the text the capture was made with
  VideoCaptureParam capParam_{};
  VideoEncodeParam encParam_{};               // also read under encoderMutex_ by the watchdog
  int transcode_ = 0;
  DeviceLostCallback deviceLost_ = nullptr;
  LayoutCallback layout_ = nullptr;
  bool running_ = false;
  bool updated_ = false;
  // Windows and aspect guarded by control_; the window pair is handed to
  // the capture plug-in.
  RenderSlots slots_;
  SlotLayer slotLayers_[2];
  IZRMediaCapture* capture_ = nullptr;
  int64_t lastQosMs_ = 0;
  std::atomic<QosData*> qos_{nullptr};

  // Read by the frame threads.
  SendSwitches switches_{"VideoSendStream"};
  std::atomic<int> mirror_{0};
  CapturedFrameShape shape_;
  std::atomic<bool> desktop_{false};         // either desktop capture: 14-byte trailer
  std::atomic<bool> desktopEncode_{false};   // "DesktopCapture": the encoders' desktop mode
  std::atomic<TimePointCallback> timePoint_{nullptr};

  // Encoder.
  std::mutex encoderMutex_;
  IVideoCodec* encoder_ = nullptr;        // guarded by encoderMutex_
  VideoCodecParam codecParam_{};          // guarded by encoderMutex_
  bool ready_ = false;                    // guarded by encoderMutex_
  int64_t encoderStartMs_ = -1;           // guarded by encoderMutex_
  std::atomic<int64_t> lastFrameMs_{-1};  // written by the encoder's worker
  std::atomic<int> encoderGeneration_{0};
  int postedGeneration_ = -1;             // guarded by encoderMutex_
  std::atomic<uint32_t> encoderType_{0};  // the current type code, for the worker
  std::atomic<int> encoderWidth_{0}, encoderHeight_{0};

  // Encoder worker's output state (one worker at a time: an encoder is
  // released, which ends its worker, before the next is made).
  std::mutex outMutex_;
  std::vector<uint8_t> packet_;           // guarded by outMutex_
  EncodedUnitRewriter rewriter_{kBufferBytes};  // guarded by outMutex_

  // Relay input.
  std::mutex relayMutex_;
  std::vector<uint8_t> relayPacket_;      // guarded by relayMutex_

  // Shared document: made by start, ended by stop (both under control_ and
  // docMutex_), used by the pushing thread under docMutex_.
  RTPParse rtpParse_;
  std::mutex docMutex_;
  RTPUnpackContext* unpack_ = nullptr;    // guarded by docMutex_
  RTPPacketSet* packetSet_ = nullptr;     // guarded by docMutex_
  IVideoCodec* docDecoder_ = nullptr;     // guarded by docMutex_
  VideoCodecParam docParam_{};            // guarded by docMutex_
  std::vector<uint8_t> sps_, pps_;        // guarded by docMutex_
  std::vector<uint8_t> docFrame_;         // guarded by docMutex_; kBufferBytes
  std::vector<uint8_t> docPacket_;        // guarded by docMutex_
  std::atomic<int> docWidth_{0}, docHeight_{0};  // the decoder's size, for its worker
  std::atomic<IVideoCodec*> docDecoderLive_{nullptr};  // for the worker's parameter read
  std::mutex pictureMutex_;               // the decoder worker's conversion buffer
  std::vector<uint8_t> converted_;        // guarded by pictureMutex_

  // Capture thread's copy of a picture that gets mosaic regions.
  std::vector<uint8_t> masked_;

  CallbackList<FrameSendFunc> frameSend_;
  CallbackList<FrameSendTypeFunc> frameSendType_;
  CallbackList<RawMediaFrameCallback> raw_;
  std::mutex liveMutex_;                  // a leaf: never held while a live stream is called
  std::vector<int> liveIDs_;              // guarded by liveMutex_
  SendMosaicList mosaic_{"VideoSendStream"};

  // Watchdog.
  WatchdogWorker watchdog_{[this](const WatchdogEvent& e) { ReplaceSilentEncoder(e.generation); }};  // control_
};

}  // namespace avcore
