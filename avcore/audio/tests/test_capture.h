// An in-process stand-in for an audio capture plug-in: the test delivers
// frames through it as the capture thread would. The last one made is
// g_capture; it is cleared when destroyed.
#pragma once

#include <cstdint>
#include <vector>

#include "avcore/audio/local_capture.h"

namespace avcore::audio {

// The last capture made, standing in for a capture plug-in.
class TestCapture final : public IZRMediaCapture {
 public:
  int SetMediaCallback(IZRMediaCallback* sink) override {
    if (sink == nullptr) return -10001;
    sink_ = sink;
    return 0;
  }
  int Start() override { return start_result; }
  int Stop() override { return 0; }
  int GetActualParam(int*, int*) override { return 0; }
  int SetTimePointCallback(TimePointCallback) override { return 0; }
  void Deliver(const std::vector<uint8_t>& frame, int source = 0, int type = 2) {
    sink_->OnMediaFrame(source, type, frame.data(), static_cast<int>(frame.size()));
  }
  int start_result = 0;
  AudioCaptureCreateParam param{};

 private:
  IZRMediaCallback* sink_ = nullptr;
};

inline TestCapture* g_capture = nullptr;
inline int g_made = 0;
inline IZRMediaCapture* MakeCapture(const AudioCaptureCreateParam* param) {
  ++g_made;
  g_capture = new TestCapture();
  g_capture->param = *param;
  return g_capture;
}
inline void DestroyCapture(IZRMediaCapture* capture) {
  if (capture == g_capture) g_capture = nullptr;
  delete static_cast<TestCapture*>(capture);
}

inline CaptureOps TestCaptureOps() { return CaptureOps{&MakeCapture, &DestroyCapture}; }

}  // namespace avcore::audio
