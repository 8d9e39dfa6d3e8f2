// ZRCaptureThread: conversion and delivery of ScreenGrab's pictures. The
// update thread hands in each BGRX picture right after it was read, where
// it was read (the X source's shared-memory segment, see x_source.h); it is
// converted to I420 (libswscale, bicubic) there and then, while its pixels
// are fresh in the cache and without a copy of the 32-bit picture, and
// queued. The thread hands each queued picture to the frame sink:
//   Y, U, V planes | capture time, int64 little-endian | 6 zero bytes
// with media source 0 and media type 0, length w*h*3/2 + 14, so a slow
// sink holds up the delivery and never the capture.
//
// Only pictures of the expected size (the size last announced) are taken,
// and a picture queued before another size was announced is not delivered,
// so pictures never mix sizes. At most 5 pictures wait; older ones are
// dropped.
//
// Thread-safety: Push and AnnounceSize are called from one thread at a
// time (the update thread); Start and Stop from one controlling thread. Stop always returns: the wait for pictures also ends
// when the running flag clears.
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
  // Converts the `width`x`height` BGRX picture at `bgra` (rows `stride`
  // bytes apart, top row first), read at `timestamp` (GetPerfCounterMs),
  // and queues it; `bgra` is not used after the call. False (nothing
  // queued) when the size is not the expected one or `stride` cannot hold
  // a row.
  bool Push(const uint8_t* bgra, int stride, int width, int height, int64_t timestamp);

 private:
  // A converted picture waiting for delivery.
  struct Picture {
    std::vector<uint8_t> i420;  // planes and trailer, as delivered
    int width = 0;
    int height = 0;
    int64_t timestamp = 0;      // capture time
    int64_t converted_ms = 0;   // GetPerfCounterMs when its conversion began
    int64_t converted_local_ms = 0;  // GetLocalTimeMs then
  };

  void Run();
  void Deliver(const Picture& picture);
  // Converts into `picture->i420`; false when no scaler can be made.
  bool Convert(const uint8_t* bgra, int stride, Picture* picture);

  IZRMediaCallback* const sink_;
  const int stream_id_;
  const TimePointCallback time_point_;

  // Held while a notice or a picture goes to the sink (before mutex_).
  std::mutex deliver_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;                  // guarded by mutex_
  std::deque<Picture> queue_;             // guarded by mutex_
  std::vector<std::vector<uint8_t>> pool_;  // used pictures' buffers; guarded by mutex_
  int expected_width_ = 0;                // guarded by mutex_
  int expected_height_ = 0;               // guarded by mutex_
  unsigned discards_ = 0;                 // guarded by mutex_
  std::thread thread_;

  // Push's thread only.
  ::SwsContext* scaler_ = nullptr;
  int scaler_width_ = 1;
  int scaler_height_ = 1;
};

}  // namespace screengrab
