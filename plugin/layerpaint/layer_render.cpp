/*
 * Sets up and tears down the layer render, takes in its pictures and controls its render thread
 * and record. InitRender must make the GL context before Start will launch the thread;
 * ReleaseRender stops the thread before freeing that context. Stream threads queue pictures under
 * frame_mutex_, then set the picture state, raise an atomic flag and signal wake_, so the sleeping
 * render thread looks again. The picture state chooses what is shown: negative means the live
 * stream, 0 or more the index of a default picture loaded by SetDefaultPicture. Layout, canvas and
 * record changes take render_mutex_ instead.
 */
#include "plugin/layerpaint/layer_render.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "platform/clock.h"
#include "plugin/layerpaint/layer_gl.h"
#include "plugin/winrender/picture_file.h"

namespace layerpaint {

namespace {

int64_t now_ms() { return static_cast<int64_t>(plat::monotonic_ms()); }

}  // namespace

// The engine keeps to this object as its DrawHost and to the picture table. pictures_ is declared
// before engine_, so it is built first and destroyed last; swapping the two members would break
// that.
ZRVirtualLayerRender::ZRVirtualLayerRender() : engine_(*this, pictures_) {
  LogWarrning("ZRVirtualLayerRender %s ", "Version: 1.1.3.7");
}

ZRVirtualLayerRender::~ZRVirtualLayerRender() {
  // The framework stops a render before destroying it; if it did not, the
  // render thread must not outlive the object it draws for.
  Stop();
  std::lock_guard lock(render_mutex_);
  // ReleaseRender leaves the record alone, so it is stopped here at the latest. The unique_ptr
  // then hands it to DestroyRecord when the members go.
  if (record_) record_->Stop();
}

int ZRVirtualLayerRender::InitRender(const VideoRenderCreateParam* param) {
  LogMessage("APIMonitor ZRVirtualLayerRender InitRender Entry.");
  if (param == nullptr) {
    LogError("[ZRVirtualLayerRender]: InitRender input param is Invalid.");
    return -1;
  }
  if (param->displayWindow == 0) {
    LogError("[ZRVirtualLayerRender]: InitRender displayWnd is NULL.");
    return -1;
  }
  if (param->width <= 0 || param->height <= 0) {
    LogError("[ZRVirtualLayerRender]: InitRender  Invalid Width or Height.");
    return -1;
  }
  // Taken before the context is attempted, so after a failure below the caller still has to call
  // ReleaseRender, which clears it.
  hwnd_ = param->displayWindow;
  {
    std::lock_guard lock(render_mutex_);
    yuv_width_ = param->width;
    yuv_height_ = param->height;
    aspx_ = param->aspx;
    aspy_ = param->aspy;
  }
  LogMessage("APIMonitor ZRVirtualLayerRender InitRender Param: Hwnd(%p) WndSize(W%d H%d) ASP(X%d Y%d).",
             window(), param->width, param->height, param->aspx, param->aspy);
  gl_ = LayerGl::create(hwnd_);
  if (!gl_) {
    LogError("[ZRVirtualLayerRender]: InitRender wglCreateContext Failed.");
    return -1;
  }
  // The client size until the render thread watches the window.
  LayerGl::WindowState state = gl_->poll_window();
  window_width_ = state.width;
  window_height_ = state.height;
  LogMessage("[ZRVirtualLayerRender]: InitRender wglCreateContext Success HGLRC %llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(gl_.get())));
  return 0;
}

int ZRVirtualLayerRender::ReleaseRender() {
  LogMessage("APIMonitor ZRVirtualLayerRender ReleaseRender Entry. RenderHwnd: %p.", window());
  // The context must not go while the render thread draws with it.
  if (running_ || thread_.joinable()) Stop();
  {
    // The drawing engine paints into these entries under the same mutex, so none is freed in the
    // middle of a drawing command.
    std::lock_guard lock(render_mutex_);
    entries_.clear();
  }
  gl_.reset();
  hwnd_ = 0;
  return 0;
}

// ------------------------------------------------------------------ inputs

int ZRVirtualLayerRender::InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) { return 0; }

int ZRVirtualLayerRender::InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t cursorX,
                                          int16_t cursorY) {
  std::lock_guard lock(render_mutex_);
  // This overload ignores the picture and its size. It only overwrites the two values InitRender
  // took from aspx and aspy, then wakes the thread so that the change does not wait for the next
  // picture.
  aspx_ = cursorX;
  aspy_ = cursorY;
  LogMessage("APIMonitor InputMediaFrame Change RenderMode HWND(%p) CurXY(%d %d).", window(),
             int(cursorX), int(cursorY));
  wake_.signal();
  return 0;
}

int ZRVirtualLayerRender::InputMediaFrame(const uint8_t* data, int length, int width, int height) {
  if (data == nullptr) {
    LogError("[ZRVirtualLayerRender]:InputVideoFrame pData is NULL.");
    return -1;
  }
  // The timestamp follows the picture; a length that cannot hold both is
  // refused rather than read past (0 stands for exactly both).
  const size_t picture = size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 3 / 2;
  // The buffer is an I420 picture followed by 8 timestamp bytes. For 640 x 360 the picture takes
  // 345600 bytes, so any non-zero length below 345608 is refused. With length 0 nothing can be
  // checked and the caller must supply both parts. A refusal answers 0, not -1.
  if (length < 0 || (length > 0 && size_t(length) < picture + 8)) {
    LogError("[ZRVirtualLayerRender]:InputVideoFrame length %d too short for W%d H%d.", length,
             width, height);
    return 0;
  }
  int64_t timestamp = 0;
  // Copied bytewise because the end of the picture need not be aligned for an int64_t.
  std::memcpy(&timestamp, data + picture, sizeof timestamp);
  return InputMediaFrame(data, static_cast<int>(picture), timestamp, width, height);
}

int ZRVirtualLayerRender::InputMediaFrame(const uint8_t* picture, int length, int64_t timestamp,
                                          int width, int height) {
  if (picture == nullptr) {
    LogError("[ZRVirtualLayerRender]:InputVideoFrame pData is NULL.");
    return -1;
  }
  const int64_t start = now_ms();
  {
    std::lock_guard lock(frame_mutex_);
    // Until a layout has been set there is no stream size to compare with, so pictures are
    // dropped; the caller still gets 0.
    if (!layout_set_) return 0;
    if (width != stream_width_ || height != stream_height_) {
      LogWarrning("ZRVirtualLayerRender::InputMediaFrame YUVSize != SetVirtualLayerSize  YUV_W(%d) "
                  "YUV_H(%d) Layer_W(%d) Layer_H(%d)",
                  width, height, stream_width_, stream_height_);
      return 0;
    }
    const size_t bytes = size_t(width) * size_t(height) * 3 / 2;
    // The signs are tested before the lengths are compared: a negative width or height wraps when
    // cast to size_t, which makes bytes meaningless.
    if (width <= 0 || height <= 0 || length < 0 || size_t(length) < bytes) return 0;
    // More than 15 waiting are cut to 5 from the head before the append.
    const size_t before = queue_.size();
    if (!queue_.push(picture, width, height, timestamp, winrender::FrameQueue::Trim::on_append)) return 0;
    const size_t after = queue_.size();
    // An untrimmed push leaves before + 1 pictures; fewer means the queue dropped some. With 16
    // waiting, cut to 5, after is 6 and 16 + 1 - 6 = 11 are counted as discarded.
    if (after < before + 1) {
      LogWarrning("[%p]render cache too many frames : %d, discard some frames", static_cast<void*>(this),
                  int(before));
      discard_count_ += int(before + 1 - after);
    }
    ++in_use_count_;
    // Checked only when a picture is accepted, so the counts cover the time since the last report,
    // which is over a second and longer if the stream paused.
    if (start - count_report_ms_ > 1000) {
      LogMessage("DrawMonitor ZRVirtualLayerRender InputMediaFrame ReportFrameCount Hwnd(%p), "
                 "InUseFrameCount(%d) DiscardFrameCount(%d). MonitorNum(%d)",
                 window(), in_use_count_, discard_count_, monitor_num_.load());
      in_use_count_ = discard_count_ = 0;
      count_report_ms_ = start;
    }
  }
  const int64_t used = now_ms() - start;
  if (used > 10) LogWarrning("DrawMonitor InputMediaFrame Used too Long Time: %d. IsRecord(%d)", int(used), 0);
  // Only an accepted picture gets this far, so a dropped one leaves a default picture in place.
  // This switches back to live after Stop or NotifyStopReceiving chose a default. State and flag
  // are set before the signal, so the woken thread finds them.
  picture_state_ = -1;
  frame_arrived_ = true;
  wake_.signal();
  return 0;
}

// ------------------------------------------------------------- life cycle

int ZRVirtualLayerRender::Start() {
  LogMessage("APIMonitor ZRVirtualLayerRender StartVideoRender Entry. HWND(%p)", window());
  if (running_) {
    LogMessage("[ZRVirtualLayerRender]: StartVideoRender RenderThread is already running.");
    return 0;
  }
  // Without a context (InitRender failed or was never called) the thread
  // would dereference nothing: refused here, in words.
  if (!gl_) {
    LogError("[ZRVirtualLayerRender]: StartVideoRender no OpenGL context, InitRender first. HWND(%p)", window());
    return -1;
  }
  // Assigning to a std::thread that is still joinable ends the process, so the old one is joined
  // first.
  if (thread_.joinable()) thread_.join();  // an earlier thread that ended by itself
  // Set before the thread exists; both failure cases below put it back to false, or the next Start
  // would answer "already running" with no thread behind it.
  running_ = true;
  // The render thread makes the context current and builds its program:
  // Start answers once it knows whether that worked.
  switch (glx::start_drawing_thread(thread_, [this](const glx::SetUpDone& done) { render_loop(done); })) {
    case glx::DrawingStart::kRunning:
      break;
    case glx::DrawingStart::kNoThread:
      running_ = false;
      LogError("[ZRVirtualLayerRender]: StartVideoRender RenderThread Create failed.");
      return -1;
    case glx::DrawingStart::kSetUpFailed:
      running_ = false;
      LogError("[ZRVirtualLayerRender]: StartVideoRender OpenGL set-up failed on the render thread. HWND(%p)", window());
      return kRenderNoOpenGl;
  }
  LogMessage("DrawMonitor ZRVirtualLayerRender StartVideoRender RenderThread Create Success. HWND(%p)", window());
  return 0;
}

int ZRVirtualLayerRender::Stop() {
  LogMessage("APIMonitor ZRVirtualLayerRender::Stop Entry. HWND(%p) MonitorNum(%d)", window(),
             monitor_num_.load());
  // Selects default picture 0, which stays chosen until an accepted picture or a stop notice
  // changes it.
  picture_state_ = 0;
  // The flag is cleared before the signal, so a thread woken from its sleep sees that it has to
  // end; the join would otherwise wait for the next event.
  if (running_.exchange(false)) {
    wake_.signal();
    if (thread_.joinable()) {
      LogMessage("[ZRVirtualLayerRender]: StopVideoRender Begin Join. MonitorNum(%d)", monitor_num_.load());
      thread_.join();
      LogMessage("[ZRVirtualLayerRender]: StopVideoRender finish Join. MonitorNum(%d)", monitor_num_.load());
    }
    LogMessage("DrawMonitor ZRVirtualLayerRender StopVideoRender Success. Hwnd(%p).", window());
  } else {
    // A thread that ended by itself still has to be joined before thread_ can be reused or
    // destroyed.
    if (thread_.joinable()) thread_.join();
    LogMessage("[ZRVirtualLayerRender]: StopVideoRender already stop.");
  }
  return 0;
}

int ZRVirtualLayerRender::NotifyStopReceiving(int reason) {
  // Reason 0 shows default picture 1 and reason 1 shows picture 2. Other reasons keep the current
  // state and merely wake the thread.
  if (reason == 0) {
    LogMessage("ZRVirtualLayerRender::NotifyStopReceiving STOP_FOR_LOCAL_BANDWIDTH_LIMIT");
    picture_state_ = 1;
  } else if (reason == 1) {
    LogMessage("ZRVirtualLayerRender::NotifyStopReceiving STOP_FOR_REMOTE_BANDWIDTH_LIMIT");
    picture_state_ = 2;
  }
  wake_.signal();
  return 0;
}

int ZRVirtualLayerRender::SetCallback(IZRMediaCallback* sink) {
  std::lock_guard lock(render_mutex_);
  if (sink != nullptr) {
    // A new sink does not replace a working one: the call answers 0 and the old sink stays. To
    // change sinks, pass null first.
    if (is_record_) {
      LogMessage("ZRVirtualLayerRender::SetCallback Record Already Working.");
      return 0;
    }
    if (!record_) record_.reset(CreateRecord(1));
    if (!record_) {
      LogError("ZRVirtualLayerRender::SetCallback CreateRecord failed.");
      return 0;
    }
    record_->SetFrameRate(10);
    record_->SetRecordCallBack(sink);
    record_->Start();
    is_record_ = true;
    LogMessage("ZRVirtualLayerRender::SetCallback Record Create Success.");
    return 0;
  }
  if (record_) {
    record_->Stop();
    record_.reset();
  }
  is_record_ = false;
  // The copies of the recorded layer go with the record.
  std::vector<uint8_t>().swap(record_layer_);
  record_layer_width_ = record_layer_height_ = 0;
  record_ink_ = draw::InkTiles();
  record_scaled_ = draw::ArgbSurface();
  LogMessage("ZRVirtualLayerRender::SetCallback mIsRecord == NULL. StopRecord.");
  return 0;
}

int ZRVirtualLayerRender::SetDefaultPicture(int index, const char* path) {
  if (path == nullptr || path[0] == '\0') {
    LogError("[ZRImageSource]:AddImage Paht is Invalid. %s.", path ? path : "(null)");
    return -1;
  }
  // Shown in place of the document: a picture far larger than the
  // document's canvas is decoded at a reduced scale that still covers it.
  winrender::PictureLimits limits;
  {
    std::lock_guard lock(render_mutex_);
    limits.target_width = yuv_width_;
    limits.target_height = yuv_height_;
  }
  winrender::I420Picture picture;
  std::string error;
  // The canvas size was copied out under the lock, so the slow file read and decode run without
  // holding up drawing.
  if (!winrender::load_picture_file(path, &picture, &error, limits)) {
    LogError("ZRVirtualLayerRender::SetDefaultPicture failed， ReadDefaultPic failed. %s", error.c_str());
    return -1;
  }
  // Cut down to multiples of 4; the chroma planes are re-cut from the
  // loaded ones.
  DefaultPicture cut;
  // Clearing the low two bits rounds down: 1023 becomes 1020. A side below 4 becomes 0 and is
  // refused.
  cut.width = picture.width & ~3;
  cut.height = picture.height & ~3;
  if (cut.width <= 0 || cut.height <= 0) {
    LogError("ZRVirtualLayerRender::SetDefaultPicture failed. Malloc failed.");
    return -1;
  }
  cut.i420.resize(size_t(cut.width) * cut.height * 3 / 2);
  uint8_t* y = cut.i420.data();
  uint8_t* u = y + size_t(cut.width) * cut.height;
  uint8_t* v = u + size_t(cut.width) * cut.height / 4;
  // Copied row by row because source rows keep the loaded width while the cut rows are narrower;
  // the surplus right columns and bottom rows are left out.
  for (int r = 0; r < cut.height; ++r)
    std::memcpy(y + size_t(r) * cut.width, picture.y() + size_t(r) * picture.width, size_t(cut.width));
  for (int r = 0; r < cut.height / 2; ++r) {
    std::memcpy(u + size_t(r) * cut.width / 2, picture.u() + size_t(r) * (picture.width / 2), size_t(cut.width / 2));
    std::memcpy(v + size_t(r) * cut.width / 2, picture.v() + size_t(r) * (picture.width / 2), size_t(cut.width / 2));
  }
  std::lock_guard lock(default_mutex_);
  // Replaces any picture under this index. A reader still holding the old shared_ptr keeps its
  // picture intact. The generation count tells a new picture from the old one even when index and
  // size are the same.
  defaults_[index] = std::make_shared<const DefaultPicture>(std::move(cut));
  ++default_generation_;
  wake_.signal();
  return 0;
}

}  // namespace layerpaint
