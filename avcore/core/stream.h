// What the registry and the exports need of every stream class of AvCore.
//
// IIStream is the base through which the registry owns streams. Beside
// starting and stopping it carries the identifier the registry hands out,
// the quality figures for the report, and the audio/video pairing hooks
// (receive streams only). A stream's operations may run on several threads
// at once (every export holds the stream through the registry's shared
// lock); each stream class guards its own state.
#pragma once

#include <cstdint>

#include "avcore/include/avcore_annotation.h"
#include "avcore/include/stream_params.h"
#include "avcore/include/time_point.h"
#include "avcore/include/window_handle.h"
#include "avcore/include/zr_media_callback.h"

namespace avcore {

class LiveStream;

// Pairing interface of video and virtual-layer receive streams, called by
// the paired audio receive stream on its threads.
class IAVSyn {
 public:
  // Time of the audio being played (ms): 0 when paired, INT64_MIN when the
  // pairing ends or the audio stops.
  virtual void SetAudioTime(int64_t time) = 0;
  // The video's lateness behind the audio in ms (negative or -1 for none);
  // the first call with both times set records them.
  virtual int GetVideoTimeDiff(int64_t* diff, int64_t firstFrameTime, int64_t firstSysTime) = 0;

 protected:
  ~IAVSyn() = default;
};

// The figures a stream gives the quality report; each class fills the
// fields of its kind and leaves the others zero.
struct StreamQosInfo {
  int streamID = 0;
  int captureFps = 0;
  int encodeFps = 0;
  int decodeFps = 0;
  int renderFps = 0;
  int width = 0;
  int height = 0;
  char codec[128] = {};
  int bitrate = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  int channels = 0;
  int echoTail = 0;
  int emptyPacketsRemove = 0;
  int audioDiscardTimes = 0;
  int emptyPacketsInsert = 0;
  int oneEmptyPacket = 0;
  int twoEmptyPackets = 0;
  int threeEmptyPackets = 0;
  int fourToTenEmptyPackets = 0;
  int moreThanTenEmptyPackets = 0;
  double emptyPacketsRate = 0;
};

class IIStream {
 public:
  virtual ~IIStream() = default;
  virtual int StartStream() = 0;  // 0 success
  virtual int StopStream() = 0;   // 0 success

  // Set by the registry when it registers the stream; read by anyone.
  virtual void SetStreamID(int id) = 0;
  virtual int GetStreamID() const = 0;

  // Quality figures; `encoderIndex` 0 HD, 1 SD for two-encoder streams.
  // 0 on success; non-zero when the stream has no figures now.
  virtual int GetQos(StreamQosInfo* info, int encoderIndex) { return -1; }

  // Pairing. Receive streams that take part return their synchronisation
  // text (fixed at creation); video and virtual-layer receive streams
  // return their IAVSyn; audio receive streams accept a partner (null
  // clears it). The partner is valid until it is cleared.
  virtual const char* GetSynID() const { return nullptr; }
  virtual IAVSyn* GetAVSyn() { return nullptr; }
  virtual void SetAVSyn(IAVSyn* partner) {}

  // --- What the stream exports call. ---
  // Each class overrides the operations its identifier block serves (the
  // exports choose by block); an operation a class does not have answers
  // kNoSuchOperation. Results: 0 success, else the class's own code, which
  // the exports pass on. Called with the stream held through the registry,
  // from any host thread, possibly several at once.
  static constexpr int kNoSuchOperation = -1;

  // The frame sink PushFrame feeds; null when the class takes no pushed
  // frames.
  virtual IZRMediaCallback* GetMediaCallback() { return nullptr; }
  // The live stream behind identifiers 601-700; null for every other class.
  virtual LiveStream* AsLiveStream() { return nullptr; }

  // Stop that keeps encoders and renders (video send, two-encoder send,
  // virtual-layer send with false); the others stop fully.
  virtual int StopStreamEx(bool full) { return StopStream(); }

  virtual int SetSource(const StreamSource* source) { return kNoSuchOperation; }
  virtual int GetSource(StreamSource* source) { return kNoSuchOperation; }
  virtual int SetSynID(const char* synID) { return kNoSuchOperation; }
  virtual int SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) { return kNoSuchOperation; }
  virtual int GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) { return kNoSuchOperation; }
  virtual int RemoveDisplayWindow(ZRWindowHandle window, int a, int b) { return kNoSuchOperation; }
  virtual int SetAudioRender(const char* device) { return kNoSuchOperation; }
  // Copies the device name, NUL included, into `device` of `capacity` bytes
  // (truncated to fit).
  virtual int GetAudioRender(char* device, int capacity) { return kNoSuchOperation; }
  virtual int SetIsTranscode(int flag) { return kNoSuchOperation; }
  virtual int GetIsTranscode(int* flag) { return kNoSuchOperation; }
  virtual int SetIsRenderVideo(int flag) { return kNoSuchOperation; }
  virtual int GetIsRenderVideo(int* flag) { return kNoSuchOperation; }
  virtual int SetIsSendVideo(int flag) { return kNoSuchOperation; }
  virtual int GetIsSendVideo(int* flag) { return kNoSuchOperation; }
  virtual int SetVideoCaptureParam(const VideoCaptureParam* param) { return kNoSuchOperation; }
  // The record with the window to capture behind it (32 bytes), for the
  // streams that can capture one window; the others take the plain record.
  virtual int SetVideoCaptureParamEx(const VideoCaptureParamEx* param) {
    return SetVideoCaptureParam(param != nullptr ? &param->capture : nullptr);
  }
  virtual int GetVideoCaptureParam(VideoCaptureParam* param) { return kNoSuchOperation; }
  virtual int SetVideoEncodeParam(const VideoEncodeParam* param) { return kNoSuchOperation; }
  virtual int GetVideoEncodeParam(VideoEncodeParam* param) { return kNoSuchOperation; }
  // Two-encoder form: encoder 0 HD, 1 SD.
  virtual int SetVideoEncodeParam(const MRVideoEncodeParam* param, int encoder) { return kNoSuchOperation; }
  virtual int GetVideoEncodeParam(MRVideoEncodeParam* param, int encoder) { return kNoSuchOperation; }
  virtual int SetAudioCaptureParam(const AudioCaptureParam* param) { return kNoSuchOperation; }
  virtual int GetAudioCaptureParam(AudioCaptureParam* param) { return kNoSuchOperation; }
  virtual int SetAudioEncodeParam(const AudioEncodeParam* param) { return kNoSuchOperation; }
  virtual int GetAudioEncodeParam(AudioEncodeParam* param) { return kNoSuchOperation; }
  virtual int SetAudioEffect(int effect, void* data) { return kNoSuchOperation; }
  virtual int GetAudioEffect(int effect, void* data) { return kNoSuchOperation; }
  virtual int SetVideoEffect(int effect, void* data) { return kNoSuchOperation; }
  virtual int GetVideoEffect(int effect, void* data) { return kNoSuchOperation; }
  virtual int UpdateStream(const StreamParam* param) { return kNoSuchOperation; }
  virtual int UpdateStream(const MRStreamParam* param) { return kNoSuchOperation; }

  virtual int RegisterFrameSendFunc(FrameSendFunc fn) { return kNoSuchOperation; }
  virtual int UnRegisterFrameSendFunc(FrameSendFunc fn) { return kNoSuchOperation; }
  virtual int RegisterFrameSendTypeFunc(FrameSendTypeFunc fn) { return kNoSuchOperation; }
  virtual int UnRegisterFrameSendTypeFunc(FrameSendTypeFunc fn) { return kNoSuchOperation; }
  virtual int RegisterMRFrameSendTypeFunc(FrameSendTypeFunc hd, FrameSendTypeFunc sd) { return kNoSuchOperation; }
  virtual int RegisterRawMediaFrameCallback(RawMediaFrameCallback cb) { return kNoSuchOperation; }
  virtual int UnRegisterRawMediaFrameCallback(RawMediaFrameCallback cb) { return kNoSuchOperation; }
  virtual int SetDeviceLostCallback(DeviceLostCallback cb) { return kNoSuchOperation; }

  virtual int SetIsMirror(int mirror) { return kNoSuchOperation; }
  virtual int NotifyStopReceiving(int reason) { return kNoSuchOperation; }
  virtual int SetTimeCallBack(TimePointCallback cb) { return kNoSuchOperation; }
  virtual int RegisterAudioDBCallback(AudioDBCallback cb) { return kNoSuchOperation; }

  // Mixed audio send stream: playback of the local mix, and sending on/off.
  virtual int SetToPlayBack(const char* device) { return kNoSuchOperation; }
  virtual int SetIsSend(int send) { return kNoSuchOperation; }
  // Audio receive streams: this stream's own buffer counts.
  virtual int SetBufferCount(int maxCount, int vadStart, int vadStop) { return kNoSuchOperation; }

  virtual int AddMosaicRegion(const MosaicRegionParam* region) { return kNoSuchOperation; }
  virtual int RemoveMosaicRegion(const MosaicRegionParam* region) { return kNoSuchOperation; }
  virtual int ForcePushIFrame(int type) { return kNoSuchOperation; }

  // Annotation streams (video send, virtual-layer, whiteboard): hand the
  // record to the stream's renders and answer the renders' result; keep the
  // callbacks until the stream is deleted.
  virtual int DrawElement(DrawElementParam* param) { return kNoSuchOperation; }
  virtual int DrawCommand(DrawCommandParam* param) { return kNoSuchOperation; }
  virtual int RegisterLayoutStateCallBack(LayoutCallback cb) { return kNoSuchOperation; }
  virtual int RegisterScreenStyleCallBack(ScreenStyleCallback cb) { return kNoSuchOperation; }

  // Source streams of a live stream: forward (or stop forwarding) frames to
  // live stream `liveID` through OnLiveFrame from the stream's own threads,
  // never while holding a registry lock or the lock of its live-id list
  // (a layout update takes that lock inside the registry's, see
  // live_stream.h). Register answers -10001 when the
  // id is already there.
  virtual int RegisterLiveStreamID(int liveID) { return kNoSuchOperation; }
  virtual int UnRegisterLiveStreamID(int liveID) { return kNoSuchOperation; }
};

}  // namespace avcore
