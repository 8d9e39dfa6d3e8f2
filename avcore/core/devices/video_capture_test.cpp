/*
 * Runs camera tests, at most one per kind: a checked request becomes an object that owns a capture
 * and, when there is a window, a render. Pictures enter on the capture's thread, go to the host's
 * callback as they came, and then to the render, masked first when a mosaic is on. Starting and
 * stopping share one mutex, but picture delivery takes no lock. It relies on order instead: region
 * and render are set before the capture starts, and the capture is stopped before the render is
 * destroyed.
 */
#include "avcore/core/devices/video_capture_test.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "avcore/core/capture_factory.h"
#include "avcore/core/devices/mosaic_paint.h"
#include "avcore/core/devices/video_device_list.h"
#include "avcore/core/render_factory.h"
#include "avcore/include/zr_media_capture.h"
#include "avcore/include/zr_media_render.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

constexpr int kTrailerBytes = 8;  // the picture's millisecond timestamp
constexpr int kMaxColorSpace = 6;
constexpr const char* kVirtualCam = "Virtual Cam";

// Losing the device changes nothing here: the test keeps its slot until it is stopped or replaced.
void IgnoreDeviceLost(int, const char*, int) {}

// Owns both factory objects and closes them in its destructor, so emptying a slot is what stops a
// test. The capture holds a pointer to this object as its callback, which is why the object must
// not go before the capture does.
class VideoCaptureTest final : public IZRMediaCallback {
 public:
  VideoCaptureTest(VideoTestKind kind, int width, int height, VideoTestFrameCallback callback)
      : kind_(kind), width_(width), height_(height), callback_(callback) {}
  ~VideoCaptureTest() { Close(); }

  // Makes and starts the capture (and the render when there is a window).
  // False, with nothing left running, on any failure.
  bool Open(int fps, int colorSpace, const char* deviceName, ZRWindowHandle window, const MosaicRegion* region) {
    if (kind_ == VideoTestKind::kMosaic && !AcceptRegion(region)) return false;
    if (colorSpace < 0 || colorSpace > kMaxColorSpace) {
      LogError("[Device] : VideoCaptureTest invalid colorSpace %d", colorSpace);
      return false;
    }
    VideoCaptureCreateParam param{};
    param.width = width_;
    param.height = height_;
    param.fps = fps;
    param.colorSpace = colorSpace;
    param.displayWindow = window;
    // The virtual camera goes by its name. Any other name is a unique name given out by the device
    // list and is turned into its device path; a name the list does not know gives an empty
    // string.
    std::string device = std::strcmp(deviceName, kVirtualCam) == 0 ? std::string(deviceName)
                                                                    : ProcessVideoDevices().DevicePathOf(deviceName);
    std::snprintf(param.deviceName, sizeof(param.deviceName), "%s", device.c_str());
    param.deviceLostCallback = &IgnoreDeviceLost;
    // Taken from the parameter buffer rather than from the string above, so it matches what the
    // factory was given even if snprintf cut it.
    captureDevice_ = param.deviceName;

    capture_ = ZRMediaCaptureFactory::CreateVideoCapture(&param);
    if (capture_ == nullptr) {
      LogError("[Device] : VideoCaptureTest CreateVideoCapture failed, device[%s]", deviceName);
      return false;
    }
    capture_->SetMediaCallback(this);

    // The render is made and started before the capture, so that render_ no longer changes when
    // the first picture arrives on the other thread.
    if (window != 0) {
      VideoRenderCreateParam renderParam{};
      renderParam.width = width_;
      renderParam.height = height_;
      renderParam.frameRate = fps;
      renderParam.displayWindow = window;
      render_ = ZRMediaRenderFactory::CreateVideoRender(&renderParam);
      if (render_ == nullptr) {
        LogError("[Device] : VideoCaptureTest CreateVideoRender failed");
        Close();
        return false;
      }
      if (render_->Start() != 0) {
        LogError("[Device] : VideoCaptureTest render Start failed");
        Close();
        return false;
      }
      renderStarted_ = true;
    }
    if (capture_->Start() != 0) {
      LogError("[Device] : VideoCaptureTest capture Start failed, device[%s]", deviceName);
      Close();
      return false;
    }
    captureStarted_ = true;
    return true;
  }

  // The capture first: once its Stop returns no picture reaches the render.
  void Close() {
    // Copes with a half-opened test and with a second call: Open closes on failure, then the
    // destructor runs this again and finds both pointers null.
    if (capture_ != nullptr) {
      if (captureStarted_) capture_->Stop();
      ZRMediaCaptureFactory::DestroyVideoCapture(capture_, captureDevice_.c_str());
      capture_ = nullptr;
    }
    if (render_ != nullptr) {
      if (renderStarted_) render_->Stop();
      ZRMediaRenderFactory::DestroyVideoRender(render_);
      render_ = nullptr;
    }
  }

  // On the capture's thread.
  void OnMediaFrame(int source, int type, const uint8_t* data, int length) override {
    if (source != 0 || type != 0 || data == nullptr) return;
    // The callback, the mosaic and the render all read a whole picture and
    // its timestamp: a shorter frame is dropped.
    const int64_t needed = int64_t(width_) * height_ * 3 / 2 + kTrailerBytes;
    // At 640x480 this is 460800 picture bytes plus 8, so 460808. The product is taken in 64 bits
    // so that large sizes cannot overflow an int.
    if (length < needed) {
      // Logged once per test; a device that sends short frames would otherwise add a line for
      // every picture.
      if (!shortFrameLogged_) {
        LogWarrning("[Device] : VideoCaptureTest drops a frame of %d bytes, a %dx%d picture needs %lld", length,
                    width_, height_, static_cast<long long>(needed));
        shortFrameLogged_ = true;
      }
      return;
    }
    // The host gets the unmasked picture even when the mosaic is on, and the length it is told
    // includes the timestamp.
    if (callback_ != nullptr) callback_(reinterpret_cast<const char*>(data), width_, height_, length);
    if (render_ == nullptr) return;
    if (!mosaicOn_) {
      render_->InputMediaFrame(data, length, width_, height_);
      return;
    }
    // The capture's buffer is not ours to write: mask a copy.
    masked_.assign(data, data + length);
    // The copy includes the timestamp behind the picture, so the render gets the same layout and
    // length as without a mosaic.
    PaintMosaic(masked_.data(), width_, height_, region_);
    render_->InputMediaFrame(masked_.data(), length, width_, height_);
  }

  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

 private:
  // Runs before any device is opened. A region that passes the check with zero width or height is
  // accepted but leaves mosaicOn_ false, so the window then shows plain pictures.
  bool AcceptRegion(const MosaicRegion* region) {
    if (region == nullptr) {
      LogError("VideoCaptureTestEx mosaic region is NULL");
      return false;
    }
    const MosaicRegion& r = *region;
    switch (CheckMosaicRegion(r, width_, height_)) {
      case MosaicCheck::kNegative:
        LogError("VideoCaptureTestEx invalid mosaic region : [%d, %d, %d, %d]", r.x, r.y, r.width, r.height);
        return false;
      case MosaicCheck::kOutside:
        LogError(
            "VideoCaptureTestEx mosaic region exceeds picture region, mosaic region : [%d, %d, %d, %d], picture "
            "size : %dx%d",
            r.x, r.y, r.width, r.height, width_, height_);
        return false;
      case MosaicCheck::kOk: break;
    }
    LogMessage("VideoCaptureTestEx mosaic region : [%d, %d, %d, %d]", r.x, r.y, r.width, r.height);
    region_ = r;
    if (r.width > 0 && r.height > 0) {
      mosaicOn_ = true;
      LogMessage("VideoCaptureTestEx add mask to frame");
    }
    return true;
  }

  const VideoTestKind kind_;
  const int width_;
  const int height_;
  const VideoTestFrameCallback callback_;
  // Fixed before the capture starts.
  MosaicRegion region_{};
  bool mosaicOn_ = false;
  IZRMediaCapture* capture_ = nullptr;
  std::string captureDevice_;  // the text the capture was made with; it selects the destroyer
  IZRMediaRender* render_ = nullptr;
  bool captureStarted_ = false;  // only what started is stopped
  bool renderStarted_ = false;
  // The capture's thread only.
  std::vector<uint8_t> masked_;
  bool shortFrameLogged_ = false;
};

std::mutex g_mutex;
std::unique_ptr<VideoCaptureTest> g_tests[2];  // by kind; guarded by g_mutex

// The comparison gives index 0 for kPlain and 1 for kMosaic. Call it, and use the reference, with
// g_mutex held.
std::unique_ptr<VideoCaptureTest>& Slot(VideoTestKind kind) { return g_tests[kind == VideoTestKind::kMosaic]; }

}  // namespace

// Codes 1 to 3 are found before the lock is taken, so such a call leaves a running test alone.
// Codes 5 (no memory) and 6 (Open failed) come after the earlier test of this kind has been
// removed.
int StartVideoTest(VideoTestKind kind, int width, int height, int fps, int colorSpace, const char* deviceName,
                   ZRWindowHandle window, VideoTestFrameCallback callback, const MosaicRegion* region) {
  // With both sides even, width * height * 3 / 2 has no remainder.
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
    LogError("[Device] : VideoCaptureTest invalid size %dx%d", width, height);
    return 1;
  }
  if (fps <= 0) {
    LogError("[Device] : VideoCaptureTest invalid fps %d", fps);
    return 2;
  }
  if (deviceName == nullptr || deviceName[0] == '\0') {
    LogError("[Device] : VideoCaptureTest deviceName is empty");
    return 3;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  std::unique_ptr<VideoCaptureTest>& slot = Slot(kind);
  // The earlier test is closed first, so a camera it holds is released before the new test opens
  // it.
  slot.reset();
  auto test = std::unique_ptr<VideoCaptureTest>(new (std::nothrow) VideoCaptureTest(kind, width, height, callback));
  if (!test) return 5;
  // On failure the local pointer destroys the test and the slot stays empty; only a running test
  // is ever stored.
  if (!test->Open(fps, colorSpace, deviceName, window, region)) return 6;
  slot = std::move(test);
  return 0;
}

// The reset runs Close under the lock, so both devices have been stopped and destroyed by the time
// this returns.
int StopVideoTest(VideoTestKind kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot(kind).reset();
  return 0;
}

}  // namespace avcore
