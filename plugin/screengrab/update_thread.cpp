/*
 * Runs the capture loop on a thread of its own: each tick finds the rectangle to capture,
 * announces a changed size, reads the pixels through an XSource and pushes them with a time stamp
 * to the ConvertThread. Start and Stop steer it through running_ and wake_ under mutex_, and
 * WaitUntil is where the loop notices a stop. The loop also ends by itself when the target window
 * is gone or no display opens.
 */
#include "plugin/screengrab/update_thread.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "avcore/tracelog/trace_log.h"
#include "plugin/screengrab/capture_rect.h"
#include "plugin/screengrab/convert_thread.h"
#include "plugin/screengrab/grab_clock.h"
#include "plugin/screengrab/window_capture.h"
#include "plugin/screengrab/x_source.h"

namespace screengrab {

UpdateThread::UpdateThread(uint64_t target, int fps, IZRMediaCallback* sink,
                           ConvertThread* convert, ZRWindowCapture* capture)
    : target_(target), fps_(fps), sink_(sink), convert_(convert), capture_(capture) {
  if (fps <= 0) LogError("[ZRUpdateThread] : SetCaptureParam Invalid fps[%d]", fps);
  if (sink == nullptr) LogError("[ZRUpdateThread] : SetCaptureParam failed, cb is NULL");
}

// Joins first, because destroying a std::thread that is still joinable terminates the process.
UpdateThread::~UpdateThread() { Stop(); }

void UpdateThread::Start() {
  LogMessage("[ZRUpdateThread] : Start Begin!");
  std::lock_guard lock(mutex_);
  if (running_) {
    LogMessage("[ZRUpdateThread] : has already Start Success!");
    return;
  }
  // Set under the lock, so the new thread's first WaitUntil cannot find it false. It stays true
  // when Run ends by itself, and a further Start then does nothing until Stop.
  running_ = true;
  thread_ = std::thread(&UpdateThread::Run, this);
  LogMessage("[ZRUpdateThread] : Start Success!");
}

void UpdateThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_ && !thread_.joinable()) return;
    LogMessage("[ZRUpdateThread] : Stop Begin!");
    running_ = false;
  }
  // The lock is released by now: WaitUntil needs it to wake and see running_ false, so joining
  // with it held would deadlock.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  LogMessage("[ZRUpdateThread] : Stop Success!");
}

bool UpdateThread::WaitUntil(int64_t deadline_ms) {
  std::unique_lock lock(mutex_);
  int64_t left = deadline_ms - GetPerfCounterMs();
  // A deadline already past skips the wait, yet running_ is still returned, so a loop that is
  // always late can be stopped.
  if (left > 0) wake_.wait_for(lock, std::chrono::milliseconds(left), [this] { return !running_; });
  return running_;
}

void UpdateThread::UpdateSize(int width, int height) {
  convert_->AnnounceSize(sink_, width, height);
  // An empty size is announced too, but the capture object keeps its former one.
  if (width >= 1 && height >= 1) {
    capture_->SetActualSize(width, height);
  } else {
    LogError("[ZRWindowCapture] : UpdateSize Invalid Width[%d] or Height[%d]", width, height);
  }
}

void UpdateThread::Run() {
  LogMessage("[ZRUpdateThread] : Run Begin");
  std::unique_ptr<XSource> x = XSource::Open();
  if (x == nullptr) {
    LogError("[ZRUpdateThread] : cannot open the X display, nothing is captured");
  } else {
    Capture(*x);
  }
  LogMessage("[ZRUpdateThread] : Run Exit!");
}

void UpdateThread::Capture(XSource& x) {
  int screen_width = 0, screen_height = 0;
  x.ScreenSize(&screen_width, &screen_height);
  const int taskbar = x.TaskbarHeight(screen_height);
  // Whole milliseconds: 30 fps gives 33, and an fps of 0 or less gives one tick a second.
  const int64_t period = fps_ > 0 ? 1000 / fps_ : 1000;

  Rect rect;
  if (target_ == 0) {
    rect = WholeScreenRect(screen_width, screen_height);
    LogMessage("[ZRUpdateThread] : Target Rect Change To : (%d,%d,%d,%d) w:%d h:%d", rect.left,
               rect.top, rect.right, rect.bottom, rect.width(), rect.height());
    UpdateSize(rect.width(), rect.height());
  }
  int64_t last_stamp = -1;
  XPicture picture;  // its buffer for composed pictures is kept
  for (;;) {
    const int64_t tick = GetPerfCounterMs();
    bool have_image = false;
    if (target_ == 0) {
      have_image = rect.width() > 0 && rect.height() > 0 && x.GrabScreen(rect, &picture);
    } else {
      TargetInfo info;
      TargetState state = x.QueryTarget(target_, &info);
      if (state == TargetState::kGone) {
        LogMessage("[ZRUpdateThread] : target window is gone, capture ends");
        return;
      }
      // A target that is not shown yields no picture, but the loop keeps ticking until it is shown
      // again.
      if (state == TargetState::kShown &&
          TargetRect(info.bounds, info.maximised, screen_width, screen_height, taskbar, &rect)) {
        // Compares size only, so a window that merely moves is not announced again.
        if (rect.width() != width_ || rect.height() != height_) {
          LogMessage("[ZRUpdateThread] : Target Rect Change To : (%d,%d,%d,%d) w:%d h:%d",
                     rect.left, rect.top, rect.right, rect.bottom, rect.width(), rect.height());
          UpdateSize(rect.width(), rect.height());
          width_ = rect.width();
          height_ = rect.height();
        }
        have_image = rect.width() > 0 && rect.height() > 0 && x.GrabTarget(target_, rect, &picture);
      }
    }
    if (have_image) {
      last_stamp = GetPerfCounterMs();
      // Converted where it was read, before the next read reuses the place.
      convert_->Push(picture.data, picture.stride, picture.width, picture.height, last_stamp);
    }
    // A tick that ran late is followed at once by the next, but never
    // within the millisecond of the last picture: time stamps rise.
    if (!WaitUntil(std::max(tick + period, last_stamp + 1))) return;
  }
}

}  // namespace screengrab
