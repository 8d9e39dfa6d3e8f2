/*
 * Holds the capture settings and owns the two threads that do the work. Configure and the setters
 * only store values under mutex_; Start hands them to a new ConvertThread and UpdateThread, so a
 * later change waits for the next Start. The update thread reports sizes back through
 * SetActualSize, and GetActualParam reads them without the lock.
 */
#include "plugin/screengrab/window_capture.h"

#include <string>

#include "avcore/tracelog/trace_log.h"
#include "plugin/screengrab/convert_thread.h"
#include "plugin/screengrab/update_thread.h"
#include "plugin/screengrab/x_source.h"

namespace screengrab {

ZRWindowCapture* ZRWindowCapture::Instance() {
  static ZRWindowCapture* capture = new ZRWindowCapture();
  return capture;
}

// Defined here, where UpdateThread and ConvertThread are complete types, as the unique_ptr members
// need.
ZRWindowCapture::~ZRWindowCapture() = default;

void ZRWindowCapture::Configure(const VideoCaptureCreateParam& param) {
  std::lock_guard lock(mutex_);
  fps_ = param.fps;
  pixel_format_ = param.colorSpace;
  stream_id_ = param.streamID;
  target_ = param.capHwnd;
  std::string title, class_name;
  int width = 0, height = 0;
  // A connection for this call alone, closed at the end of the if statement. Without a display the
  // settings are stored all the same.
  if (std::unique_ptr<XSource> x = XSource::Open()) {
    x->Describe(target_, &title, &class_name);
    x->ScreenSize(&width, &height);
    if (target_ != 0) x->Activate(target_);
  } else {
    LogError("[ZRWindowCapture] : cannot open the X display");
  }
  LogMessage("[ZRWindowCapture] : hwndCap[%p] fps[%d] pixFmt[%d] WindowText[%s] ClassName[%s]",
             reinterpret_cast<void*>(target_), fps_, pixel_format_, title.c_str(), class_name.c_str());
  LogMessage("[ZRWindowCapture] : screen %dx%d", width, height);
  LogMessage("[ZRWindowCapture] : Create Success!");
}

int ZRWindowCapture::SetMediaCallback(IZRMediaCallback* sink) {
  if (sink == nullptr) {
    LogError("[ZRWindowCapture] : SetMediaCallback Invalid cb!");
    return -10001;
  }
  std::lock_guard lock(mutex_);
  sink_ = sink;
  LogMessage("[ZRWindowCapture] : SetMediaCallback Success!");
  return 0;
}

int ZRWindowCapture::SetTimePointCallback(TimePointCallback callback) {
  if (callback == nullptr) {
    LogError("[ZRWindowCapture]: SetTimePointCallback param invalid");
    return 0;
  }
  std::lock_guard lock(mutex_);
  time_point_ = callback;
  return 0;
}

int ZRWindowCapture::Start() {
  LogMessage("[ZRWindowCapture] : Start Begin!");
  std::lock_guard lock(mutex_);
  if (update_ != nullptr) {
    LogMessage("[ZRWindowCapture] : has already Start Success!");
    return 0;
  }
  IZRMediaCallback* delivered_to = sink_;
  if (sink_ == nullptr) {
    LogError("[ZRCaptureThread] : SetCaptureParam failed, cb NULL");
  } else if (stream_id_ <= 0) {
    LogError("[ZRCaptureThread] : SetCaptureParam failed, streamID invalid");
    // Only the conversion thread loses the sink; the update thread below still gets sink_ for its
    // size announcements.
    delivered_to = nullptr;
  }
  if (time_point_ != nullptr) LogMessage("[ZRCaptureThread]: SetTimePointCallback success");
  convert_ = std::make_unique<ConvertThread>(delivered_to, stream_id_, time_point_);
  update_ = std::make_unique<UpdateThread>(target_, fps_, sink_, convert_.get(), this);
  // Started before the update thread, which pushes pictures into it.
  convert_->Start();
  update_->Start();
  LogMessage("[ZRWindowCapture] : Start Success!");
  return 0;
}

int ZRWindowCapture::Stop() {
  LogMessage("[ZRWindowCapture] : Stop Begin!");
  std::lock_guard lock(mutex_);
  // The update thread is joined before convert_ goes, as it holds a plain pointer to it. Resetting
  // update_ is also what lets Start run again.
  if (update_ != nullptr) update_->Stop();
  update_.reset();
  if (convert_ != nullptr) convert_->Stop();
  convert_.reset();
  LogMessage("[ZRWindowCapture] : Stop Success!");
  return 0;
}

int ZRWindowCapture::GetActualParam(int* width, int* height) {
  if (width == nullptr || height == nullptr) {
    LogError("[ZRWindowCapture] : GetActualParam invalid width or height");
    return 0;
  }
  *width = actual_width_.load();
  *height = actual_height_.load();
  return 0;
}

// Must not take mutex_: Stop holds it while joining the update thread that calls this, so the two
// would deadlock.
void ZRWindowCapture::SetActualSize(int width, int height) {
  actual_width_.store(width);
  actual_height_.store(height);
}

}  // namespace screengrab
