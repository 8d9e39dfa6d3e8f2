// ZRUpdateThread: ScreenGrab's capture loop (see window_capture.h). Owns
// its X connection (opened on the thread itself) for as long as it runs.
//
// Thread-safety: Start and Stop from one controlling thread. Stop wakes
// the thread's wait between ticks and joins it; it returns also when the
// thread never got an X connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "avcore/include/zr_media_callback.h"

namespace screengrab {

class ConvertThread;
class ZRWindowCapture;

class UpdateThread {
 public:
  // `target` 0 captures the whole screen. `sink` may be null; `convert`
  // and `capture` must outlive Stop.
  UpdateThread(uint64_t target, int fps, IZRMediaCallback* sink, ConvertThread* convert,
               ZRWindowCapture* capture);
  ~UpdateThread();  // stops
  UpdateThread(const UpdateThread&) = delete;
  UpdateThread& operator=(const UpdateThread&) = delete;

  void Start();
  void Stop();

 private:
  void Run();
  void Capture(class XSource& x);
  void UpdateSize(int width, int height);
  // Waits until `deadline_ms` (GetPerfCounterMs) or Stop; false on Stop.
  bool WaitUntil(int64_t deadline_ms);

  const uint64_t target_;
  const int fps_;
  IZRMediaCallback* const sink_;
  ConvertThread* const convert_;
  ZRWindowCapture* const capture_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;  // guarded by mutex_
  std::thread thread_;

  // Update thread only.
  int width_ = 1;
  int height_ = 1;
};

}  // namespace screengrab
