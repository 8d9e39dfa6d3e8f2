/*
 * Turns 32-bit pictures into I420 on the caller's thread and passes them to a sink on a thread of
 * its own. Push converts and queues, Run takes from the front and Deliver calls the sink; buffers
 * then return to a pool for later pictures. The lock mutex_ guards this shared state, while
 * deliver_mutex_ keeps size notices and pictures apart at the sink and is taken first where both
 * are needed.
 */
#include "plugin/screengrab/convert_thread.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstring>
#include <utility>

#include "avcore/tracelog/trace_log.h"
#include "plugin/screengrab/grab_clock.h"

namespace screengrab {

namespace {
constexpr size_t kMaxWaiting = 5;
constexpr size_t kMaxPooled = 8;
constexpr auto kDataWait = std::chrono::seconds(3);
constexpr int kTrailer = 14;  // time stamp and 6 zero bytes
}  // namespace

ConvertThread::ConvertThread(IZRMediaCallback* sink, int stream_id, TimePointCallback time_point)
    : sink_(sink), stream_id_(stream_id), time_point_(time_point) {}

// Push must have ended by now, since the scaler it uses is freed without a lock.
ConvertThread::~ConvertThread() {
  Stop();
  if (scaler_ != nullptr) sws_freeContext(scaler_);
}

void ConvertThread::Start() {
  LogMessage("[ZRCaptureThread] : Start Begin!");
  std::lock_guard lock(mutex_);
  if (running_) {
    LogMessage("[ZRCaptureThread] : has already Start Success!");
    return;
  }
  running_ = true;
  // Push queues even while no thread runs, so pictures left from before this start are dropped
  // here.
  queue_.clear();
  thread_ = std::thread(&ConvertThread::Run, this);
  LogMessage("[ZRCaptureThread] : Start Success!");
}

void ConvertThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_ && !thread_.joinable()) return;
    LogMessage("[ZRCaptureThread] : Stop Begin!");
    // Cleared under mutex_, so Run cannot test the flag and then sleep through the notify.
    running_ = false;
  }
  wake_.notify_all();
  // Joined with mutex_ released, because Run needs it to leave its loop.
  if (thread_.joinable()) thread_.join();
  LogMessage("[ZRCaptureThread] : Stop Success!");
}

void ConvertThread::AnnounceSize(IZRMediaCallback* sink, int width, int height) {
  std::lock_guard deliver(deliver_mutex_);
  int32_t record[2] = {width, height};
  uint8_t bytes[sizeof record];
  std::memcpy(bytes, record, sizeof record);
  if (sink != nullptr) sink->OnMediaFrame(0, 1, bytes, sizeof bytes);
  // A size below 1 is still announced but leaves the expected size as it was.
  if (width < 1 || height < 1) return;
  std::lock_guard lock(mutex_);
  expected_width_ = width;
  expected_height_ = height;
}

bool ConvertThread::Push(const uint8_t* bgra, int stride, int width, int height, int64_t timestamp) {
  if (bgra == nullptr || stride < width * 4) {
    LogError("[ZRCaptureThread] : Run Get Invalid Data Size: %zu (should be:%d)",
             size_t(stride > 0 ? stride : 0) * size_t(height > 0 ? height : 0), width * height * 4);
    return false;
  }
  Picture picture;
  {
    // The lock is dropped before the conversion, so Run can go on taking pictures meanwhile.
    std::lock_guard lock(mutex_);
    if (width != expected_width_ || height != expected_height_) return false;
    if (!pool_.empty()) {
      picture.i420 = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  picture.width = width;
  picture.height = height;
  picture.timestamp = timestamp;
  if (time_point_ != nullptr) {
    picture.converted_ms = GetPerfCounterMs();
    picture.converted_local_ms = GetLocalTimeMs();
  }
  if (!Convert(bgra, stride, &picture)) return false;
  std::lock_guard lock(mutex_);
  if (queue_.size() > kMaxWaiting) {
    // Logs the 1st, 101st and 201st trim and so on, so a slow sink does not flood the log.
    if (discards_++ % 100 == 0) LogWarrning("[ZRCaptureThread] : Discard some frames");
    while (queue_.size() > kMaxWaiting) {
      if (pool_.size() < kMaxPooled) pool_.push_back(std::move(queue_.front().i420));
      queue_.pop_front();
    }
  }
  queue_.push_back(std::move(picture));
  wake_.notify_one();
  return true;
}

bool ConvertThread::Convert(const uint8_t* bgra, int stride, Picture* picture) {
  const int w = picture->width, h = picture->height;
  // A failed sws_getContext leaves scaler_ null, so the next picture tries again even at the same
  // size.
  if (scaler_ == nullptr || w != scaler_width_ || h != scaler_height_) {
    if (scaler_ != nullptr) sws_freeContext(scaler_);
    scaler_ = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                             nullptr, nullptr);
    scaler_width_ = w;
    scaler_height_ = h;
    if (scaler_ == nullptr) {
      LogError("[ZRCaptureThread] : sws_getContext failed for %dx%d", w, h);
      return false;
    }
  }
  // For 16x8 the Y plane takes 128 bytes and U and V 32 each, so U starts at 128, V at 160 and the
  // trailer at 192.
  const size_t y_size = size_t(w) * h, c_size = y_size / 4;
  std::vector<uint8_t>& out = picture->i420;
  out.resize(y_size + 2 * c_size + kTrailer);
  uint8_t* planes[3] = {out.data(), out.data() + y_size, out.data() + y_size + c_size};
  int strides[3] = {w, w / 2, w / 2};
  const uint8_t* src[1] = {bgra};
  int src_stride[1] = {stride};
  sws_scale(scaler_, src, src_stride, 0, h, planes, strides);
  uint8_t* trailer = out.data() + y_size + 2 * c_size;
  uint64_t stamp = static_cast<uint64_t>(picture->timestamp);
  // Shifting gives the same byte order on any machine: 0x0102030405060708 is stored as 08 07 06 05
  // 04 03 02 01.
  for (int i = 0; i < 8; ++i) trailer[i] = static_cast<uint8_t>(stamp >> (8 * i));
  std::memset(trailer + 8, 0, kTrailer - 8);
  return true;
}

void ConvertThread::Run() {
  LogMessage("[ZRCaptureThread] : Run Begin");
  for (;;) {
    Picture picture;
    {
      std::unique_lock lock(mutex_);
      bool ready = wake_.wait_for(lock, kDataWait, [this] { return !running_ || !queue_.empty(); });
      // Stopping wins over waiting pictures, which go undelivered.
      if (!running_) break;
      if (!ready) {
        LogMessage("[ZRCaptureThread] : Can't get data");
        continue;
      }
      picture = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      // A size announced after the picture was queued makes it stale.
      std::lock_guard deliver(deliver_mutex_);
      bool current;
      {
        std::lock_guard lock(mutex_);
        current = picture.width == expected_width_ && picture.height == expected_height_;
      }
      // Push can still queue during a slow sink call, as mutex_ is free, but AnnounceSize waits
      // for the call to end.
      if (current) Deliver(picture);
    }
    std::lock_guard lock(mutex_);
    if (pool_.size() < kMaxPooled) pool_.push_back(std::move(picture.i420));
  }
  std::lock_guard lock(mutex_);
  queue_.clear();
  LogMessage("[ZRCaptureThread] : Run Exit!");
}

// The sink gets a pointer into a buffer that is reused afterwards, so the bytes hold only during
// the call.
void ConvertThread::Deliver(const Picture& picture) {
  if (time_point_ != nullptr) {
    TimePointInfo info{};
    info.streamID = stream_id_;
    info.frameTimestamp = picture.timestamp;
    info.perfCounterMs = picture.converted_ms;
    info.localTimeMs = picture.converted_local_ms;
    info.stage = 2000;
    time_point_(&info);
  }
  if (sink_ != nullptr)
    sink_->OnMediaFrame(0, 0, picture.i420.data(), static_cast<int>(picture.i420.size()));
}

}  // namespace screengrab
