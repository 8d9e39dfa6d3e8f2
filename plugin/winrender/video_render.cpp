/*
 * Moves I420 pictures from the host's input threads to an X window through a single drawing
 * thread. An input checks the picture and its buffer, stores it and signals `wake_`; DrawLoop,
 * started by Start, looks at the queue's head and the window on each pass and draws, redraws,
 * drops or sleeps. Inputs and the drawing thread meet only in the locked or atomic members, the
 * queue and the wake signal, while the OpenGL surface is opened in Create and then belongs to the
 * drawing thread. Whatever should end a sleep early has to change its state first and call Wake
 * after that.
 */
#include "plugin/winrender/video_render.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "platform/thread.h"
#include "plugin/glx/drawing_thread.h"
#include "plugin/winrender/builtin_pictures.h"
#include "plugin/winrender/timestamp_pacer.h"
#include "plugin/winrender/video_gl.h"
#include "plugin/winrender/picture_file.h"
#include "plugin/winrender/render_clock.h"
#include "plugin/winrender/viewport.h"

namespace winrender {

namespace {

constexpr int kRedrawGapMs = 20;        // redraws after window changes
constexpr int kRedrawsAfterChange = 5;
constexpr int64_t kRateWindowMs = 5000;

bool is_receive_stream(int stream_id) { return stream_id >= 101 && stream_id <= 200; }

// A non-owning handle on a picture that lives for the whole process.
std::shared_ptr<const I420Picture> unowned(const I420Picture& picture) {
  // The aliasing constructor with an empty owner stores the address without a reference count, so
  // nothing is deleted when the last copy goes. Comparing two such handles compares addresses,
  // which DrawLoop relies on to notice a changed idle picture.
  return std::shared_ptr<const I420Picture>(std::shared_ptr<const I420Picture>(), &picture);
}

}  // namespace

ZRWinVideoRender* ZRWinVideoRender::Create(const VideoRenderCreateParam& param) {
  if (param.displayWindow == 0) {
    LogError("[ZRWinVideoRender] : Create Invalid displayWindow, displayWindow is NULL");
    return nullptr;
  }
  LogMessage("[ZRWinVideoRender] : WinVideoRender param : displayWindow=%p, width=%d, height=%d, "
             "isMirror=%d, aspx=%d, aspy=%d",
             reinterpret_cast<void*>(param.displayWindow), param.width, param.height,
             param.isMirror, param.aspx, param.aspy);
  // The shader's uniform is the inverse of the parameter: isMirror 0 passes 1, which draws
  // unmirrored. Only the first of the surface's two steps happens here; `set_up` has to run on the
  // drawing thread.
  std::unique_ptr<VideoGl> surface = VideoGl::open(param.displayWindow, param.isMirror == 0 ? 1 : 0);
  if (!surface) return nullptr;
  // If the allocation fails the constructor never runs, so `surface` still owns the window's
  // surface and releases it on return.
  auto* render = new (std::nothrow) ZRWinVideoRender(param, std::move(surface));
  if (render == nullptr) {
    LogError("[ZRWinVideoRender] : Create WinVideoRender malloc Failed.");
    return nullptr;
  }
  LogMessage("mHwnd = %p, m_width = %d, m_height = %d, m_isMirror = %d, m_aspx = %d, m_aspy = %d",
             reinterpret_cast<void*>(param.displayWindow), param.width, param.height,
             param.isMirror, param.aspx, param.aspy);
  LogMessage("[ZRWinVideoRender] : Create Success.");
  return render;
}

void ZRWinVideoRender::Destroy(ZRWinVideoRender* render) {
  delete render;
  LogMessage("[ZRWinVideoRender] : Destroy Success.");
}

ZRWinVideoRender::ZRWinVideoRender(const VideoRenderCreateParam& param,
                                   std::unique_ptr<VideoGl> surface)
    : stream_id_(param.streamID),
      aspx_(param.aspx),
      aspy_(param.aspy),
      surface_(std::move(surface)),
      queue_(param.width, param.height) {}

ZRWinVideoRender::~ZRWinVideoRender() {
  // The host stops a render before destroying it; if it did not, the
  // drawing thread must not outlive the object it draws for.
  Stop();
}

int ZRWinVideoRender::CheckUpperSize(int width, int height) {
  if (width > kMaxWidth || height > kMaxHeight) {
    LogError("Max video resolution : %dx%d", kMaxWidth, kMaxHeight);
    return 1;
  }
  return 0;
}

// `trailer` is the number of bytes that must follow the picture.
int ZRWinVideoRender::CheckPicture(const uint8_t* picture, int length, int width, int height,
                                   int trailer) {
  if (CheckUpperSize(width, height) != 0) return 1;
  // I420 halves both chroma planes in each direction, so an odd side has no exact plane size. A
  // 640x480 picture takes 460800 bytes, and 460808 with an 8-byte trailer.
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
    LogError("invalid video resolution : %dx%d", width, height);
    return 1;
  }
  if (picture == nullptr || length < 0 ||
      (length > 0 && size_t(length) < i420_size(width, height) + trailer)) {
    LogError("[ZRWinVideoRender] : InputMediaFrame invalid frame, picture=%p length=%d for %dx%d",
             static_cast<const void*>(picture), length, width, height);
    return 1;
  }
  return 0;
}

void ZRWinVideoRender::ReportTimePoint(int64_t timestamp, int stage) {
  // The callback runs with this mutex held, so a replacement waits until a running call returns.
  // The callback must therefore not call SetTimePointCallback on the same render, as the mutex is
  // not recursive.
  std::lock_guard lock(time_point_mutex_);
  if (time_point_ == nullptr) return;
  TimePointInfo info{};
  info.streamID = stream_id_;
  info.frameTimestamp = timestamp;
  info.perfCounterMs = GetPerfCounterMs();
  info.localTimeMs = GetLocalTimeMs();
  info.stage = stage;
  time_point_(&info);
}

int ZRWinVideoRender::StoreNewest(const uint8_t* picture, int width, int height) {
  queue_.note_picture(width, height);
  std::lock_guard lock(newest_mutex_);
  try {
    newest_.assign(picture, picture + i420_size(width, height));
  } catch (const std::bad_alloc&) {
    return -10000;
  }
  Wake();
  return 0;
}

int ZRWinVideoRender::InputNewestMediaFrame(const uint8_t* picture, int length, int64_t timestamp,
                                            int width, int height) {
  if (CheckPicture(picture, length, width, height, 0) != 0) return 1;
  ReportTimePoint(timestamp, 2006);
  return StoreNewest(picture, width, height);
}

int ZRWinVideoRender::InputMediaFrame(const uint8_t* picture, int length, int width, int height,
                                      int16_t, int16_t, int16_t) {
  if (CheckPicture(picture, length, width, height, 0) != 0) return 1;
  return StoreNewest(picture, width, height);
}

int ZRWinVideoRender::InputMediaFrame(const uint8_t* picture, int length, int64_t timestamp,
                                      int width, int height) {
  if (CheckPicture(picture, length, width, height, 0) != 0) return 1;
  ReportTimePoint(timestamp, 2006);
  // The last argument is the input time from which NoteDrawn later measures the delay up to the
  // drawing.
  if (!queue_.push(picture, width, height, timestamp, FrameQueue::Trim::hard_limit_only,
                   GetPerfCounterMs())) {
    LogError("[ZRWinVideoRender] : alloc mblk_t failed");
    return -10000;
  }
  Wake();
  return 0;
}

int ZRWinVideoRender::InputMediaFrame(const uint8_t* data, int length, int width, int height) {
  if (CheckPicture(data, length, width, height, 8) != 0) return 1;
  int64_t timestamp = 0;
  // Copied bytewise because the trailer need not be aligned for a 64-bit read: after a 2x2 picture
  // it starts at offset 6.
  std::memcpy(&timestamp, data + i420_size(width, height), sizeof timestamp);  // little-endian
  if (!queue_.push(data, width, height, timestamp, FrameQueue::Trim::on_append)) {
    LogError("[ZRWinVideoRender] : alloc mblk_t failed");
    return -10000;
  }
  // The drawing thread may be asleep without a limit, so the signal has to follow the push; sent
  // before it, the thread could find the queue still empty and sleep again.
  Wake();
  return 0;
}

void ZRWinVideoRender::NoteDrawn(const I420Picture& picture) {
  // Zero marks a picture without an input time, which must not enter the mean.
  if (picture.queued_ms == 0) return;
  const int64_t took = std::clamp<int64_t>(GetPerfCounterMs() - picture.queued_ms, 0, kLongestDrawDelayMs);
  // Sixteenths of a ms; each picture moves the mean an eighth of the way.
  const int64_t mean = draw_delay_x16_.load();
  // The first measurement replaces the -1 outright. With 10 ms the mean becomes 160 sixteenths; a
  // following 18 ms gives 160 + (288 - 160) / 8 = 176, which is 11 ms.
  draw_delay_x16_.store(mean < 0 ? took * 16 : mean + (took * 16 - mean) / 8);
}

// Answers -1 and leaves `ms` untouched until a picture with an input time was drawn. Adding 8
// before the division rounds to the nearest millisecond: 168 sixteenths give 11, 167 give 10.
int ZRWinVideoRender::GetDrawDelayMs(int64_t* ms) {
  const int64_t mean = draw_delay_x16_.load();
  if (ms == nullptr || mean < 0) return -1;
  *ms = (mean + 8) / 16;
  return 0;
}

int ZRWinVideoRender::SetCallerPaced(int paced) {
  caller_paced_.store(paced != 0);
  if (paced == 0) Wake();
  return 0;
}

int ZRWinVideoRender::Start() {
  std::lock_guard lock(control_mutex_);
  if (thread_.joinable()) {
    LogMessage("[ZRWinVideoRender] : has already Start success");
    return 0;
  }
  // Set before the thread starts, because DrawLoop tests it on entering its loop and would
  // otherwise leave at once.
  running_ = true;
  // OpenGL is set up on the drawing thread; its caller hears how that went.
  switch (glx::start_drawing_thread(thread_, [this](const glx::SetUpDone& done) { DrawLoop(done); })) {
    case glx::DrawingStart::kRunning:
      break;
    case glx::DrawingStart::kNoThread:
      running_ = false;
      LogError("[ZRWinVideoRender] : Start failed: no drawing thread for stream %d", stream_id_);
      return -10000;
    case glx::DrawingStart::kSetUpFailed:
      running_ = false;
      LogError("[ZRWinVideoRender] : Start failed: no OpenGL on the window of stream %d", stream_id_);
      return kNoOpenGl;
  }
  LogMessage("[ZRWinVideoRender] : Start success");
  return 0;
}

// Holds `control_mutex_` through the join, so a concurrent Start waits until the old thread is
// gone; DrawLoop never takes that mutex, so the join cannot block on it. It must not be called
// from a time point callback on the drawing thread, which would then join itself.
int ZRWinVideoRender::Stop() {
  std::lock_guard lock(control_mutex_);
  if (!thread_.joinable()) {
    LogMessage("[ZRWinVideoRender] : has already Stop success");
    return 0;
  }
  LogMessage("[ZRWinVideoRender] : Stop Start!");
  // Cleared before the signal, so that the woken thread sees it and leaves instead of sleeping
  // again.
  running_ = false;
  Wake();
  thread_.join();
  LogMessage("[ZRWinVideoRender] : mRenderThread Stop success");
  LogMessage("[ZRWinVideoRender] : Stop success");
  return 0;
}

void ZRWinVideoRender::SetAudioTimeStamp(int64_t) {}

int ZRWinVideoRender::SetVideoOrientation(int orientation, int) {
  // Read afresh on each pass of DrawLoop, so it applies from the next picture or redraw. Notice
  // and default pictures are drawn with orientation 0 regardless.
  orientation_ = orientation;
  LogMessage("[ZRWinVideoRender] : SetVideoOrientation[%d]", orientation);
  return 0;
}

// The rate is only checked and logged; the pace comes from the pictures' time stamps or, with
// SetCallerPaced, from the caller.
int ZRWinVideoRender::SetFrameRate(int fps) {
  if (fps < 1) {
    LogError("ZRWinVideoRender::SetFrameRate invalid frame rate");
    return 1;
  }
  LogMessage("ZRWinVideoRender::SetFrameRate : %d", fps);
  return 0;
}

int ZRWinVideoRender::SetTimePointCallback(TimePointCallback callback, int) {
  if (callback == nullptr) {
    LogError("[ZRWinVideoRender]: SetTimePointCallback invalid param");
    return 0;
  }
  std::lock_guard lock(time_point_mutex_);
  time_point_ = callback;
  LogMessage("[ZRWinVideoRender]: SetTimePointCallback success");
  return 0;
}

int ZRWinVideoRender::NotifyStopReceiving(int reason) {
  LogMessage("ZRWinVideoRender::NotifyStopReceiving reason : %d", reason);
  queue_.notify_stop(reason);
  Wake();
  return 0;
}

int ZRWinVideoRender::SetVirtualLayerInfo(int, int, const VirtualLayerInfo*, int) { return 0; }
int ZRWinVideoRender::DrawElement(DrawElementParam*) { return 0; }
int ZRWinVideoRender::DrawCommand(DrawCommandParam*) { return 0; }
int ZRWinVideoRender::SetCallback(IZRMediaCallback*) { return 0; }

int ZRWinVideoRender::SetDefaultPicture(int kind, const char* path) {
  if (kind != 0) {
    LogWarrning("ZRWinVideoRender::SetDefaultPicture unsupported now");
    return 0;
  }
  if (path == nullptr) return 0;
  {
    // The path is claimed under the lock and the file read outside it. A second caller thus finds
    // the path taken, and IdlePicture on the drawing thread does not wait for the file.
    std::lock_guard lock(default_mutex_);
    if (!default_path_.empty()) {
      LogMessage("ZRWinVideoRender::SetDefaultPicture already set : %s", default_path_.c_str());
      return 0;
    }
    default_path_ = path;
  }
  LogMessage("ZRWinVideoRender::SetDefaultPicture default picture when no data : %s", path);
  auto picture = std::make_shared<I420Picture>();
  std::string error;
  if (!load_picture_file(path, picture.get(), &error)) {
    // The path stays set; the built-in picture is shown instead.
    LogWarrning("ZRWinVideoRender::SetDefaultPicture cannot read %s: %s", path, error.c_str());
    return 0;
  }
  std::lock_guard lock(default_mutex_);
  // Published only once fully loaded. A handle that IdlePicture has already given out stays valid,
  // since it shares ownership.
  default_ = std::move(picture);
  Wake();  // a window without video shows it
  return 0;
}

void ZRWinVideoRender::Wake() { wake_.signal(); }

void ZRWinVideoRender::Pause(int ms) {
  // Testing `running_` first matters when Stop's signal was already used up by an earlier wait:
  // the pass then under way must not go to sleep without a limit.
  if (running_) surface_->wait_for_work(wake_, ms);
}

// A stop notice (reasons 0 and 1) takes precedence over the host's default picture, and the
// built-in one comes last. The returned handle keeps a default picture alive while it is drawn
// outside the lock.
std::shared_ptr<const I420Picture> ZRWinVideoRender::IdlePicture(int stop_reason) {
  if (stop_reason == 0 || stop_reason == 1) return unowned(notice_picture(stop_reason));
  std::lock_guard lock(default_mutex_);
  if (default_ && !default_->empty()) return default_;
  return unowned(no_video_picture());
}

// Reports to `ready` exactly once on each path, before the first picture is drawn. All loop state
// is local, so a Start after Stop begins with a new pacer and no last picture.
void ZRWinVideoRender::DrawLoop(const glx::SetUpDone& ready) {
  plat::set_current_thread_name("VideoRender");
  // Logged by the set-up.
  if (!surface_->set_up()) {
    ready(false);
    return;
  }
  // One try: the context was made on this thread just now.
  if (!glx::make_current_for_set_up(
          [this] { return surface_->make_current(); }, 1, [] { return false; },
          [] { LogError("[ZRWinVideoRender] : wglMakeCurrent Failed on the drawing thread"); })) {
    ready(false);
    return;
  }
  ready(true);
  TimestampPacer pacer;
  std::shared_ptr<const I420Picture> last_drawn;
  // Sizes no real window has, so the first pass counts as a change and the idle picture or a
  // redraw is not skipped.
  int client_width = -1, client_height = -1;
  bool last_visible = true;
  int redraws = 0;
  int64_t last_redraw = 0;
  int64_t rate_start = 0;
  int drawn = 0;
  // The no-data picture on the window: drawn again only when the window or
  // the picture changed, so a window without video costs nothing while it
  // waits.
  std::shared_ptr<const I420Picture> idle_shown;

  while (running_) {
    FrameQueue::Head head = queue_.look();
    if (head.trimmed_from > 0) {
      LogMessage("[%p]render cache too many frames : %d, discard some frames",
                 static_cast<void*>(this), int(head.trimmed_from));
      // The discarded pictures leave a jump in the time stamps, so the pacing must not continue
      // from the ones before it.
      pacer.reset();
    }

    VideoGl::WindowState window = surface_->poll_window();
    bool change = false;
    if (window.width != client_width || window.height != client_height) {
      client_width = window.width;
      client_height = window.height;
      change = true;
    }
    if (window.changed) {
      LogDebug("Window message cause resize true");
      change = true;
    }
    if (window.visible != last_visible) {
      last_visible = window.visible;
      change = true;
    }
    // One change starts a series of five redraws, and clearing `last_redraw` lets the first go
    // without waiting for the gap. Changes during a running series do not restart it, so constant
    // resizing does not keep refilling the count.
    if (change && redraws < 1) {
      redraws = kRedrawsAfterChange;
      last_redraw = 0;
    }

    // A window that cannot be seen gets nothing drawn; its pictures go.
    if (window.destroyed || !window.visible || client_width <= 0 || client_height <= 0) {
      // One picture goes per pass, and the loop sleeps only when the queue is empty. Forgetting
      // `idle_shown` makes the idle picture be drawn again once the window can be seen.
      queue_.drop_head();
      idle_shown.reset();
      // Until a picture comes or the window changes.
      if (queue_.size() == 0) Pause(-1);
      continue;
    }

    int orientation = orientation_;
    int64_t now = GetPerfCounterMs();
    if (rate_start == 0) rate_start = now;
    if (!head.has_data) {
      std::shared_ptr<const I420Picture> idle = IdlePicture(head.stop_reason);
      if (change || idle != idle_shown) {
        surface_->draw(*idle, fit_viewport(client_width, client_height, idle->width, idle->height), 0);
        idle_shown = std::move(idle);
      }
      Pause(-1);
    } else if (head.picture) {
      // The video picture covers the idle one, which must therefore be drawn anew when the video
      // stops.
      idle_shown.reset();
      const I420Picture& picture = *head.picture;
      TimestampPacer::Verdict verdict =
          caller_paced_.load() ? TimestampPacer::Verdict::draw : pacer.decide(picture.timestamp, now);
      if (verdict == TimestampPacer::Verdict::wait) {
        // The minimum is taken in 64 bits before narrowing to int. The wait can end early for
        // another input or an X event, so the pass starts over with a fresh head instead of
        // drawing this one.
        Pause(int(std::min<int64_t>(pacer.wait_ms(), TimestampPacer::kNoRenderLimitMs)));
        continue;
      }
      if (verdict == TimestampPacer::Verdict::restart) {
        LogMessage("[%d]Long time no render, reinit time", stream_id_);
        // The picture was not popped, so the next pass judges it again.
        continue;
      }
      surface_->draw(picture, viewport_for_aspect(client_width, client_height, picture.width,
                                                  picture.height, aspx_, aspy_, orientation),
                     orientation);
      if (is_receive_stream(stream_id_)) ReportTimePoint(picture.timestamp, 2007);
      NoteDrawn(picture);
      // Popped before the move below, which empties `head.picture`.
      queue_.pop(head.picture);
      // Kept alive for redraws and because show_again recognises a picture by its address: a freed
      // picture's address could be reused by another and match wrongly.
      last_drawn = std::move(head.picture);
      ++drawn;
    } else if ((change || redraws > 0) && now - last_redraw > kRedrawGapMs) {
      last_redraw = now;
      if (redraws > 0) --redraws;
      if (last_drawn) {
        // An expose or a map leaves the window without its content, which
        // the surface still holds: a copy restores it. Drawing it anew takes
        // a software renderer tens of milliseconds of processor time, which
        // the decoding of a seek (the window is mapped again) needs.
        const Viewport viewport = viewport_for_aspect(client_width, client_height, last_drawn->width,
                                                      last_drawn->height, aspx_, aspy_, orientation);
        // Fails, for instance, after an idle picture was drawn in between or the viewport changed,
        // and then the full draw is needed.
        if (!surface_->show_again(*last_drawn, viewport, orientation))
          surface_->draw(*last_drawn, viewport, orientation);
      }
    } else if (redraws > 0) {
      // With 5 ms gone since the last redraw this sleeps 15. At exactly 20 the test above still
      // fails, and the minimum of 1 keeps the loop from spinning.
      Pause(int(std::max<int64_t>(1, kRedrawGapMs - (now - last_redraw))));
    } else {
      // Between pictures (a paused video): until the next or a window event.
      Pause(-1);
    }

    now = GetPerfCounterMs();
    if (now - rate_start >= kRateWindowMs) {
      // Counts new pictures, not redraws, over the time really elapsed: 125 in 5000 ms log 25.
      // Time asleep between pictures is included, so a pause lowers the figure.
      LogMessage("[%d]render frame rate : %d", stream_id_,
                 int(drawn * 1000.0 / double(now - rate_start) + 0.5));
      drawn = 0;
      rate_start = now;
    }
  }
  // A GLX context can be current on one thread only, so it is released here for the thread of a
  // later Start.
  surface_->done_current();
}

}  // namespace winrender
