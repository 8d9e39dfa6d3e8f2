// ZRWindowCapture: ScreenGrab's one capture object for the process. It
// captures the whole screen or one window (without the windows that cover
// it) at the configured frame rate as I420 pictures.
//
// Threads while it captures:
//   update thread   each 1000/fps ms: reads the target's state and bounds,
//                   announces a new size to the sink (media type 1, two
//                   int32 width and height) before any picture of that size,
//                   reads the pixels on its own X connection (x_source.h)
//                   and queues them for conversion;
//   conversion      converts and delivers the pictures (convert_thread.h).
// The sink is therefore called from two threads.
//
// Thread-safety: every operation may be called from any thread; Start and
// Stop are serialised. The sink, stream id, fps, target and time-point
// callback in force at Start are used until Stop. Stop always returns,
// whether or not the capture could be set up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "avcore/include/zr_media_capture.h"

namespace screengrab {

class ConvertThread;
class UpdateThread;

class ZRWindowCapture final : public IZRWindowCapture {
 public:
  // The process's object, made on first use; it is never destroyed.
  static ZRWindowCapture* Instance();

  // Takes fps, pixel format, stream id and target from `param` (checked by
  // the caller), reads the screen size and asks for the target to be
  // activated.
  void Configure(const VideoCaptureCreateParam& param);

  int SetMediaCallback(IZRMediaCallback* sink) override;
  int Start() override;
  int Stop() override;
  int GetActualParam(int* width, int* height) override;
  int SetTimePointCallback(TimePointCallback callback) override;

  // Called by the update thread once a size is announced.
  void SetActualSize(int width, int height);

 private:
  ZRWindowCapture() = default;
  ~ZRWindowCapture();

  std::mutex mutex_;  // serialises Configure, Start and Stop
  IZRMediaCallback* sink_ = nullptr;          // guarded by mutex_
  TimePointCallback time_point_ = nullptr;    // guarded by mutex_
  int fps_ = 0;                               // guarded by mutex_
  int pixel_format_ = 0;                      // guarded by mutex_
  int stream_id_ = 0;                         // guarded by mutex_
  uint64_t target_ = 0;                       // guarded by mutex_
  std::unique_ptr<UpdateThread> update_;      // guarded by mutex_
  std::unique_ptr<ConvertThread> convert_;    // guarded by mutex_
  std::atomic<int> actual_width_{0};
  std::atomic<int> actual_height_{0};
};

}  // namespace screengrab
