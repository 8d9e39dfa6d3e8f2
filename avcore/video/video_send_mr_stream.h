// VideoSendMRStream: one capture sent twice, at full size by the HD encoder
// and scaled down by the SD encoder (identifiers 1101-1200).
//
// Road of a picture (capture thread, OnMRMediaFrame or OnMediaFrame source
// 0): a frame is taken only when it holds the HD picture and its trailer
// (8-byte time stamp; 6 more bytes for "DesktopCapture") and the capture
// size is the HD size; any other frame is logged once per length and
// dropped. The mosaic regions are painted over it in place, then it goes
// to the raw-frame callbacks, to the HD encoder as it is and to the SD
// encoder as it is (equal sizes) or scaled bilinearly into the stream's SD
// buffer (sd_picture.h), both under the encoder mutex and each followed by
// its watchdog check, then to up to two preview renders and the registered
// live streams. Each encoder calls back on its own hub worker with Annex-B
// units; they are rewritten (encoded_unit.h) and packed into that
// resolution's 1 MiB packet buffer (a unit whose packet would not fit is
// refused) and handed to that resolution's typed send callbacks.
//
// Encoders: chosen by ChooseMREncoder, "EncoderType" overrides the choice
// and rewrites the block's codec id and type; a hardware encoder that does
// not initialise falls back to the other vendor, then to software. A
// hardware encoder silent for 2000 ms (interval "avcore.encoder_silence")
// is replaced on the stream's watchdog thread, each silent encoder once;
// the other encoder runs on.
//
// Life: created -> running (StartStream) -> paused (StopStream(false):
// capture stopped and kept, both encode states idle) -> adjusted
// (UpdateStream: capture and encoders re-made as needed; every later start
// is a short one that starts the kept capture) -> stopped (StopStream():
// everything ended, the watchdog thread joined). A full start ends what a
// pause kept first, so the stream holds one capture, one QoS record and one
// watchdog thread at a time.
//
// Source type 3 (shared document) makes its unpack context, packet set,
// 320x240 document decoder and previews, and takes decoded 320x240 pictures
// through OnMediaFrame source 4; document packets (sources 5, 6) are not
// taken by this stream. Types 1 and 2 are stored and their start refused.
//
// Threads: host control threads (serialised by control_), the capture
// thread, the two encoders' workers, the watchdog thread. Lock order:
// control_, encoderMutex_, a slot's mutex; the callback and live lists'
// mutexes are leaves. The callback lists are copy-on-write and may change
// while frames flow.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/core/qos_data.h"
#include "avcore/core/stream.h"
#include "avcore/layer/live_record_list.h"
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

// What the two-encoder stream reaches outside itself: the send streams'
// record plus the process-wide default pictures of its previews.
struct MRSendEnv {
  VideoSendEnv video;
  // The default picture of kind 0-2 (SetDefaultPicture export); empty: none.
  std::function<std::string(int kind)> defaultPicture;
};

class VideoSendMRStream final : public IIStream, public IZRMediaCallback {
 public:
  static constexpr int kBufferBytes = 1048576;
  static constexpr int kDeviceNameChars = 255;
  enum Resolution { kHD = 0, kSD = 1 };

  explicit VideoSendMRStream(MRSendEnv env);
  // Stops the stream fully if anything still runs.
  ~VideoSendMRStream() override;

  // False when a buffer could not be made: such a stream cannot carry
  // frames and is not to be registered.
  bool Usable() const { return usable_; }

  // --- Life (control threads). ---
  // 0 (already running too); -1 source types 1-2, a capture callback, an
  // encoder or the capture start that fails; -9978 empty device name;
  // -9999 no capture; -9996 no preview render; -9997 no document decoder;
  // -10001 no packet set; the QoS record's or a plug-in's own code. A failed
  // start leaves nothing running.
  int StartStream() override;
  // Full stop: every part ends even when one fails; the first failure is
  // returned afterwards. Both encode states become idle.
  int StopStream() override;
  // false: pause (capture stopped and kept, encoders, renders and QoS kept);
  // true: capture, encoders, renders and QoS released. The watchdog thread
  // keeps waiting in both cases. 0 when not running.
  int StopStreamEx(bool release) override;

  void SetStreamID(int id) override { streamID_.store(id); }
  int GetStreamID() const override { return streamID_.load(); }
  IZRMediaCallback* GetMediaCallback() override { return this; }

  // --- Parameters (control threads). ---
  // -10001 null, a type outside 0-3 or a text above 255 characters; a
  // running stream is stopped fully and started again.
  int SetSource(const StreamSource* source) override;
  int GetSource(StreamSource* source) override;
  // New device, capture record and encode blocks (any may be null); see
  // the life above. 0, -10001 null or a name above 255 characters, -9978,
  // -9999, -1 or an encoder's code.
  int UpdateStream(const MRStreamParam* param) override;
  int SetVideoCaptureParam(const VideoCaptureParam* param) override;
  int GetVideoCaptureParam(VideoCaptureParam* param) override;
  // Encoder 0 HD, 1 SD (another index: 0, nothing stored). 1 (HD) or 2
  // (SD) when a running stream gets an idle block (the encoder stays, fed
  // nothing); -1 when a running stream cannot make the encoder.
  int SetVideoEncodeParam(const MRVideoEncodeParam* param, int encoder) override;
  int GetVideoEncodeParam(MRVideoEncodeParam* param, int encoder) override;
  int SetIsSendVideo(int flag) override;
  int GetIsSendVideo(int* flag) override;
  int SetIsRenderVideo(int flag) override;
  int GetIsRenderVideo(int* flag) override;
  int ForcePushIFrame(int value) override;
  // 0; 1 or 2 for an idle HD or SD encoder (only the identifier and the
  // capture rate written); -1 not running or no QoS record; -10001 null.
  int GetQos(StreamQosInfo* info, int encoderIndex) override;

  // --- Previews. ---
  int SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) override;
  // The address of the two-entry window table and the aspect pair.
  int GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) override;
  int RemoveDisplayWindow(ZRWindowHandle window, int a, int b) override;
  int SetIsMirror(int mirror) override;

  // --- Outputs. ---
  // -10001 when either is null; 0 and nothing added when the HD (or SD)
  // function is already listed.
  int RegisterMRFrameSendTypeFunc(FrameSendTypeFunc hd, FrameSendTypeFunc sd) override;
  int RegisterRawMediaFrameCallback(RawMediaFrameCallback cb) override;
  int UnRegisterRawMediaFrameCallback(RawMediaFrameCallback cb) override;
  int RegisterLiveStreamID(int liveID) override;
  int UnRegisterLiveStreamID(int liveID) override;
  int SetDeviceLostCallback(DeviceLostCallback cb) override;
  int SetTimeCallBack(TimePointCallback cb) override;
  int AddMosaicRegion(const MosaicRegionParam* region) override;
  int RemoveMosaicRegion(const MosaicRegionParam* region) override;

  // --- Frame input (capture thread). ---
  // Source 0 type 0 goes to OnMRMediaFrame; source 4 type 0 is a decoded
  // 320x240 document picture; other valid pairs are ignored.
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  void OnMRMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;

  // For tests: whether the watchdog thread exists, and how many encoders
  // were set up for `encoder` (replacements included).
  bool HasWatchdogThread();
  int EncoderSetups(int encoder) const { return out_[encoder & 1].setups.load(); }

 private:
  // One encoder's output side: written by its hub worker, read by the
  // control threads through the atomics.
  struct Output {
    VideoSendMRStream* owner = nullptr;
    int index = 0;                        // kHD or kSD
    std::atomic<bool> accepting{false};   // a released encoder's late units are dropped
    std::atomic<uint32_t> type{0};        // the current encoder's type code
    std::atomic<int> width{0}, height{0}; // its size as read back from the hub
    std::atomic<int64_t> lastMs{-1};      // last unit, -1: none from this encoder yet
    std::atomic<int> setups{0};
    std::mutex mutex;
    std::vector<uint8_t> packet;          // guarded by mutex; kBufferBytes
    EncodedUnitRewriter rewriter{kBufferBytes};  // guarded by mutex
  };
  // One encoder's control side, guarded by encoderMutex_.
  struct Encoder {
    MRVideoEncodeParam enc{};
    VideoCodecParam codec{};
    IVideoCodec* handle = nullptr;
    int64_t startMs = -1;
    int generation = 0;
    int posted = -1;  // the generation a replacement was asked for
  };

  // Control (control_ held).
  int StartLocked();
  int StartShort();
  int StartDocLocked();
  // `idle`: both encode states become idle (every stop; not the clean-up
  // around a start).
  int StopLocked(bool full, bool release, bool idle = true);
  int ReleaseDocLocked();
  int MakeQos();
  void ReleaseQos(int* first);
  void FillCaptureParam(VideoCaptureCreateParam* param, bool withWindows);
  int MakeCapture(bool withWindows, bool timePoint);
  void DropCapture();  // stopped and destroyed (an encoder set-up failed)
  void DestroyCapture();
  int MakeSlotRender(int slot);
  // SetVideoCaptureParam of a running stream: the HD encoder made again for
  // the capture's new size and rate (a changed one only); 0 or -1.
  int CaptureSizeToHD();
  int EndSlotRender(int slot);  // 0 or the render's Stop result
  RenderSlots::Owner SlotOwner();  // what the slots' window calls need of this stream
  void EndRenders(int* first);
  bool DesktopDevice() const;

  // Encoders (encoderMutex_ held).
  int StartEncoder(int i);                    // 0, -1, -9998 or -10001
  int ReleaseEncoder(int i);                  // 0 or the hub's Release result
  int ReleaseEncoders();                      // ready flag cleared, both released
  IVideoCodec* TryEncoder(int i, VideoCodecParam* p, int* result);
  void InstallEncoder(int i, IVideoCodec* codec, VideoCodecParam* p);
  void WatchdogCheck(int i);
  void ReplaceSilentEncoder(const WatchdogEvent& event);
  int RemakeEncoder(int i, const char* failText);  // ready cleared, released, made again

  // Capture thread.
  void CapturedFrame(const uint8_t* data, int length);
  // False when the frame is to go no further (an SD size that cannot be made).
  bool EncodePicture(const uint8_t* picture, int width, int height, uint64_t timestamp);
  void ShowAndForward(const uint8_t* picture, int width, int height, int liveLength, bool document);
  void DocPicture(const uint8_t* picture, int length);
  void ReportTimePoint(uint64_t timestamp, int stage, int mark);

  // Encoder workers.
  static void EncodedFrame(void* user, const VCodecBuffer* frame, uint8_t kind);
  void OnEncodedUnit(Output& out, const VCodecBuffer& frame);
  void SendUnit(Output& out, const uint8_t* unit, int length, uint64_t timestamp);

  const MRSendEnv env_;
  bool usable_ = true;
  std::atomic<int> streamID_{0};
  ZRRozidovQosData qosCalc_;

  std::mutex control_;
  SendSource source_;              // guarded by control_
  std::string device_;             // guarded by control_
  std::string captureDevice_;      // guarded by control_; the text the capture was made with
  VideoCaptureParam capParam_{};   // guarded by control_ (the frame threads read shape_)
  DeviceLostCallback deviceLost_ = nullptr;  // guarded by control_
  bool running_ = false;           // guarded by control_; mirrored in runningFlag_
  bool updated_ = false;           // guarded by control_
  RenderSlots slots_;              // windows and aspect under control_; the window table goes to the capture
  IZRMediaCapture* capture_ = nullptr;  // guarded by control_
  int64_t lastQosMs_ = 0;               // guarded by control_
  std::atomic<QosData*> qos_{nullptr};

  // Read by the frame threads.
  SendSwitches switches_{"VideoSendMRStream"};
  std::atomic<int> mirror_{0};
  CapturedFrameShape shape_;
  std::atomic<bool> desktopEncode_{false};  // "DesktopCapture": desktop encode mode
  std::atomic<TimePointCallback> timePoint_{nullptr};
  std::atomic<uint64_t> unfitHd_{0};      // the last HD size unlike the capture's, logged once
  std::vector<uint8_t> masked_;           // capture thread: the copy a mosaic is painted into

  // Encoders.
  std::mutex encoderMutex_;
  bool ready_ = false;                    // guarded by encoderMutex_
  Encoder encoders_[2];                   // guarded by encoderMutex_
  Output out_[2];
  std::vector<uint8_t> sdPicture_;        // capture thread, under encoderMutex_

  // Shared document (control_; the decoded-picture input under docInput_).
  std::mutex docInput_;
  RTPUnpackContext* unpack_ = nullptr;
  RTPPacketSet* packetSet_ = nullptr;
  IVideoCodec* docDecoder_ = nullptr;
  std::atomic<int> docWidth_{0}, docHeight_{0};

  CallbackList<RawMediaFrameCallback> raw_;
  CallbackList<FrameSendTypeFunc> hdSend_, sdSend_;
  LiveRecordList live_;
  SendMosaicList mosaic_{"VideoSendMRStream"};

  // Last: its thread is ended before the rest goes.
  WatchdogWorker watchdog_{[this](const WatchdogEvent& e) { ReplaceSilentEncoder(e); }};  // control_
};

// The framework's environment: the codec hub, the capture and render
// loaders, the framework's default pictures and live streams.
MRSendEnv FrameworkMRSendEnv();

}  // namespace avcore
