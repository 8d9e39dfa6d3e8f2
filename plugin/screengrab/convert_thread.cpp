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
  queue_.clear();
  thread_ = std::thread(&ConvertThread::Run, this);
  LogMessage("[ZRCaptureThread] : Start Success!");
}

void ConvertThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_ && !thread_.joinable()) return;
    LogMessage("[ZRCaptureThread] : Stop Begin!");
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  LogMessage("[ZRCaptureThread] : Stop Success!");
}

void ConvertThread::AnnounceSize(IZRMediaCallback* sink, int width, int height) {
  std::lock_guard deliver(deliver_mutex_);
  int32_t record[2] = {width, height};
  uint8_t bytes[sizeof record];
  std::memcpy(bytes, record, sizeof record);
  if (sink != nullptr) sink->OnMediaFrame(0, 1, bytes, sizeof bytes);
  if (width < 1 || height < 1) return;
  std::lock_guard lock(mutex_);
  expected_width_ = width;
  expected_height_ = height;
}

bool ConvertThread::Push(CapturedImage image) {
  std::lock_guard lock(mutex_);
  if (image.width != expected_width_ || image.height != expected_height_ ||
      image.bgra.size() != size_t(image.width) * image.height * 4)
    return false;
  if (queue_.size() > kMaxWaiting) {
    if (discards_++ % 100 == 0) LogWarrning("[ZRCaptureThread] : Discard some frames");
    while (queue_.size() > kMaxWaiting) {
      if (pool_.size() < kMaxPooled) pool_.push_back(std::move(queue_.front().bgra));
      queue_.pop_front();
    }
  }
  queue_.push_back(std::move(image));
  wake_.notify_one();
  return true;
}

std::vector<uint8_t> ConvertThread::TakeBuffer() {
  std::lock_guard lock(mutex_);
  if (pool_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(pool_.back());
  pool_.pop_back();
  return buffer;
}

void ConvertThread::Run() {
  LogMessage("[ZRCaptureThread] : Run Begin");
  for (;;) {
    CapturedImage image;
    {
      std::unique_lock lock(mutex_);
      bool ready = wake_.wait_for(lock, kDataWait, [this] { return !running_ || !queue_.empty(); });
      if (!running_) break;
      if (!ready) {
        LogMessage("[ZRCaptureThread] : Can't get data");
        continue;
      }
      image = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      // A size announced after the image was queued makes it stale.
      std::lock_guard deliver(deliver_mutex_);
      bool current;
      {
        std::lock_guard lock(mutex_);
        current = image.width == expected_width_ && image.height == expected_height_;
      }
      if (current) Deliver(image);
    }
    std::lock_guard lock(mutex_);
    if (pool_.size() < kMaxPooled) pool_.push_back(std::move(image.bgra));
  }
  std::lock_guard lock(mutex_);
  queue_.clear();
  LogMessage("[ZRCaptureThread] : Run Exit!");
}

void ConvertThread::Deliver(const CapturedImage& image) {
  const int w = image.width, h = image.height;
  if (image.bgra.size() != size_t(w) * h * 4) {
    LogError("[ZRCaptureThread] : Run Get Invalid Data Size: %zu (should be:%d)", image.bgra.size(),
             w * h * 4);
    return;
  }
  if (scaler_ == nullptr || w != scaler_width_ || h != scaler_height_) {
    if (scaler_ != nullptr) sws_freeContext(scaler_);
    scaler_ = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                             nullptr, nullptr);
    scaler_width_ = w;
    scaler_height_ = h;
    if (scaler_ == nullptr) {
      LogError("[ZRCaptureThread] : sws_getContext failed for %dx%d", w, h);
      return;
    }
  }
  if (scaler_ == nullptr) return;
  if (time_point_ != nullptr) {
    TimePointInfo info{};
    info.streamID = stream_id_;
    info.frameTimestamp = image.timestamp;
    info.perfCounterMs = GetPerfCounterMs();
    info.localTimeMs = GetLocalTimeMs();
    info.stage = 2000;
    time_point_(&info);
  }
  const size_t y_size = size_t(w) * h, c_size = y_size / 4;
  picture_.resize(y_size + 2 * c_size + kTrailer);
  uint8_t* planes[3] = {picture_.data(), picture_.data() + y_size, picture_.data() + y_size + c_size};
  int strides[3] = {w, w / 2, w / 2};
  const uint8_t* src[1] = {image.bgra.data()};
  int src_stride[1] = {w * 4};
  sws_scale(scaler_, src, src_stride, 0, h, planes, strides);
  uint8_t* trailer = picture_.data() + y_size + 2 * c_size;
  uint64_t stamp = static_cast<uint64_t>(image.timestamp);
  for (int i = 0; i < 8; ++i) trailer[i] = static_cast<uint8_t>(stamp >> (8 * i));
  std::memset(trailer + 8, 0, kTrailer - 8);
  if (sink_ != nullptr) sink_->OnMediaFrame(0, 0, picture_.data(), static_cast<int>(picture_.size()));
}

}  // namespace screengrab
