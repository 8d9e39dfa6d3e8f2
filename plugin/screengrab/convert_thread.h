// ZRCaptureThread: the conversion thread of ScreenGrab. The update thread
// hands it BGRX images with their capture time; it converts them to I420
// (libswscale, bicubic) and hands each picture to the frame sink:
//   Y, U, V planes | capture time, int64 little-endian | 6 zero bytes
// with media source 0 and media type 0, length w*h*3/2 + 14.
//
// Only images of the expected size (the size last announced) are taken, so
// pictures never mix sizes. At most 5 images wait; older ones are dropped.
//
// Thread-safety: Push, TakeBuffer and SetExpectedSize may be called from
// any thread; Start and Stop from one controlling thread. Stop always
// returns: the wait for images also ends when the running flag clears.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/include/time_point.h"
#include "avcore/include/zr_media_callback.h"

struct SwsContext;

namespace screengrab {

struct CapturedImage {
  std::vector<uint8_t> bgra;  // width * height * 4 bytes, top row first
  int width = 0;
  int height = 0;
  int64_t timestamp = 0;      // GetPerfCounterMs when it was read
};

class ConvertThread {
 public:
  // `sink` may be null (nothing is delivered); it must outlive Stop.
  ConvertThread(IZRMediaCallback* sink, int stream_id, TimePointCallback time_point);
  ~ConvertThread();  // stops
  ConvertThread(const ConvertThread&) = delete;
  ConvertThread& operator=(const ConvertThread&) = delete;

  void Start();
  void Stop();

  // Hands the size notice of `width`x`height` to `sink` (when not null)
  // and makes it the expected size (when both are at least 1). No picture
  // is delivered while this runs, so no picture of another size follows
  // the notice. Called on the update thread.
  void AnnounceSize(IZRMediaCallback* sink, int width, int height);
  // Queues `image`; false (and the image dropped) when its size is not the
  // expected one or its data is not width*height*4 bytes.
  bool Push(CapturedImage image);
  // A buffer from the pool of used images (empty when the pool is).
  std::vector<uint8_t> TakeBuffer();

 private:
  void Run();
  void Deliver(const CapturedImage& image);

  IZRMediaCallback* const sink_;
  const int stream_id_;
  const TimePointCallback time_point_;

  // Held while a notice or a picture goes to the sink (before mutex_).
  std::mutex deliver_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;                  // guarded by mutex_
  std::deque<CapturedImage> queue_;       // guarded by mutex_
  std::vector<std::vector<uint8_t>> pool_;  // guarded by mutex_
  int expected_width_ = 0;                // guarded by mutex_
  int expected_height_ = 0;               // guarded by mutex_
  unsigned discards_ = 0;                 // guarded by mutex_
  std::thread thread_;

  // Conversion thread only.
  ::SwsContext* scaler_ = nullptr;
  int scaler_width_ = 1;
  int scaler_height_ = 1;
  std::vector<uint8_t> picture_;
};

}  // namespace screengrab
