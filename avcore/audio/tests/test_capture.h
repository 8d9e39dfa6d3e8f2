// An in-process stand-in for an audio capture plug-in: the test delivers
// frames through it as the capture thread would. The last one made is
// g_capture; it is cleared when destroyed.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "avcore/audio/local_capture.h"

namespace avcore::audio {

// Whether the device the test captures are made for is there: a start
// fails while it is missing.
inline bool g_device_present = true;

// The last capture made, standing in for a capture plug-in.
class TestCapture final : public IZRMediaCapture {
 public:
  int SetMediaCallback(IZRMediaCallback* sink) override {
    if (sink == nullptr) return -10001;
    sink_ = sink;
    return 0;
  }
  // Like every capture plug-in, a started capture refuses another Start
  // until it is stopped.
  int Start() override {
    ++starts;
    if (!g_device_present) return -1;
    if (started || start_result != 0) return start_result != 0 ? start_result : -1;
    started = true;
    return 0;
  }
  int Stop() override {
    started = false;
    return 0;
  }
  int GetActualParam(int*, int*) override { return 0; }
  int SetTimePointCallback(TimePointCallback) override { return 0; }
  // A capture whose device went delivers nothing more.
  void Deliver(const std::vector<uint8_t>& frame, int source = 0, int type = 2) {
    if (lost) return;
    sink_->OnMediaFrame(source, type, frame.data(), static_cast<int>(frame.size()));
  }
  // As a plug-in whose device goes while it records: its thread ends and
  // reports the loss through the creation record, and (its thread never
  // joined) it still refuses another Start until it is stopped.
  void LoseDevice() {
    lost = true;
    if (param.deviceLostCallback != nullptr) param.deviceLostCallback(param.streamID, param.deviceName, 1);
  }
  // Started and delivering.
  bool recording() const { return started && !lost; }
  int start_result = 0;
  bool started = false;
  bool lost = false;
  int starts = 0;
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

// Delivers `frames` 20 ms frames of a tone (8 kHz mono, amplitude 9000,
// timestamps 1000 + 20 ms a frame) at a microphone's pace: the pace is
// the point, not a wait.
inline void DeliverTonePaced(TestCapture* capture, double hz, int frames) {
  auto next = std::chrono::steady_clock::now();
  for (int n = 0; n < frames; ++n) {
    std::vector<uint8_t> frame(328);
    auto* p = reinterpret_cast<int16_t*>(frame.data());
    for (int i = 0; i < 160; ++i) p[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * hz * (n * 160 + i) / 8000));
    int64_t ts = 1000 + 20 * n;
    std::memcpy(frame.data() + 320, &ts, 8);
    capture->Deliver(frame);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace avcore::audio
