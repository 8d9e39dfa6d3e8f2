// LocalCapture: the capture plug-in object of a local audio send stream and
// the record it is made from (format, device name, device-lost callback,
// stream identifier). Shared by the mixed and the plain local stream.
//
// Thread-safety: none; the owning stream serialises every call under its
// control lock. The capture delivers frames on its own thread to the sink
// given to Create.
#pragma once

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
  // failed (the capture is kept for the next try, as a failed stream start
  // leaves it). `timePoint` null skips that step. A kept capture that runs
  // (its stream failed later in its start) is not started again: every
  // capture plug-in refuses a second Start while its thread runs.
  int Create(IZRMediaCallback* sink, TimePointCallback timePoint);
  // Stops and destroys a running capture and makes it again without a
  // time-point callback: -9989 stop failed, then Create's codes with
  // `sinkFailure` in place of -9975.
  int Restart(IZRMediaCallback* sink, int sinkFailure);
  // Stops and destroys: 0, or -9989 when the stop failed (destroyed all
  // the same).
  int Destroy();

  bool exists() const { return capture_ != nullptr; }
  bool running() const { return running_; }
  const std::string& device() const { return device_; }
  const AudioCaptureCreateParam& param() const { return param_; }

 private:
  CaptureOps ops_;
  IZRMediaCapture* capture_ = nullptr;
  bool running_ = false;  // capture_ was started and not stopped since
  AudioCaptureCreateParam param_{};
  std::string device_;
};

}  // namespace avcore::audio
