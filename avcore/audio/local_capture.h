// LocalCapture: the capture plug-in object of a local audio send stream and
// the record it is made from (format, device name, device-lost callback,
// stream identifier). Shared by the mixed and the plain local stream.
//
// Thread-safety: none; the owning stream serialises every call under its
// control lock. The capture delivers frames on its own thread to the sink
// given to Create, and reports a lost device on its own thread: that report
// reaches this object (marking its capture lost) and then the device-lost
// callback the capture was made with.
#pragma once

#include <atomic>
#include <string>

#include "avcore/include/stream_params.h"
#include "avcore/include/zr_media_capture.h"

namespace avcore::audio {

// How captures are made and destroyed (tests install their own).
struct CaptureOps {
  IZRMediaCapture* (*create)(const AudioCaptureCreateParam* param);
  void (*destroy)(IZRMediaCapture* capture);
};
CaptureOps DefaultCaptureOps();

// The checks both local streams make of a new source (type 0-3, a
// non-empty text): 0, or -10001 logged under `tag` ("[AudioSendStream]").
int CheckStreamSource(const StreamSource* source, const char* tag);

// True for a frame of captured audio (source 0, type 2); bad arguments are
// logged, other kinds of frame are ignored silently.
bool IsCapturedAudio(int mediaSource, int mediaType, const uint8_t* data, int length);

class LocalCapture {
 public:
  static constexpr size_t kMaxNameChars = 255;

  explicit LocalCapture(CaptureOps ops) : ops_(ops) {}
  ~LocalCapture() { Destroy(); }
  LocalCapture(const LocalCapture&) = delete;
  LocalCapture& operator=(const LocalCapture&) = delete;

  // Refresh the creation record; a running capture keeps its record until
  // it is made again. SetDevice refuses names above kMaxNameChars (false).
  bool SetDevice(const char* name);
  void SetFormat(int sampleRate, int bitsPerSample, int channels);
  void SetDeviceLost(DeviceLostCallback callback, int streamID);

  // Makes, connects and starts the capture: 0, -10000 not made, -9975 sink
  // or time-point callback refused (the capture is destroyed), -9990 start
  // failed (the capture is kept until the next call or Destroy). `timePoint`
  // null skips that step. A kept capture is used again only while it runs,
  // has not reported its device lost and was made from the record as it is
  // now (its stream failed later in its start): every capture plug-in
  // refuses a second Start while its thread runs. One whose start failed,
  // whose device was lost (it records nothing more, even once the device
  // is back), or made for another device or format, is destroyed and a
  // capture is made from the record as it is now: the plug-in is chosen by
  // what the device is at creation (a microphone plugged in since is not
  // recorded by a loopback capture), and its start tells whether the
  // device is there.
  int Create(IZRMediaCallback* sink, TimePointCallback timePoint);
  // Stops and destroys a running capture and makes it again without a
  // time-point callback: -9989 stop failed, then Create's codes with
  // `sinkFailure` in place of -9975.
  int Restart(IZRMediaCallback* sink, int sinkFailure);
  // Stops and destroys: 0, or -9989 when the stop failed (destroyed all
  // the same).
  int Destroy();

  bool exists() const { return capture_ != nullptr; }
  // Started, not stopped since, and its device not reported lost.
  bool running() const { return running_ && !lost_.load(); }
  const std::string& device() const { return device_; }
  const AudioCaptureCreateParam& param() const { return param_; }

 private:
  // The device-lost callback every capture is made with: marks the
  // captures of `streamID` lost and passes the report on to the callback
  // each was made with.
  static void OnDeviceLost(int streamID, const char* description, int needRestart);

  CaptureOps ops_;
  // True when `made_` no longer describes what capture_ would be made from.
  bool Stale() const;
  // Destroys capture_ (already stopped or never started) and forgets it.
  void Forget();

  IZRMediaCapture* capture_ = nullptr;
  bool running_ = false;  // capture_ was started and not stopped since
  // capture_ reported its device lost (set on the capture's thread, read
  // and cleared under the owner's lock once capture_ is gone).
  std::atomic<bool> lost_{false};
  AudioCaptureCreateParam param_{};
  AudioCaptureCreateParam made_{};  // the record capture_ was made from
  std::string device_;
};

}  // namespace avcore::audio
