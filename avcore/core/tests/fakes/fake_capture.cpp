// A capture plug-in for the loader tests, built under the names of the real
// capture plug-ins. FAKE_CAPTURE_TAG is what Start returns (audio captures
// add 10); FAKE_CAPTURE_VIDEO and FAKE_CAPTURE_AUDIO choose the exports.
#include <atomic>

#include "avcore/include/zr_media_capture.h"

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_destroyed{0};

class FakeCapture final : public IZRMediaCapture {
 public:
  explicit FakeCapture(int tag) : tag_(tag) {}
  int SetMediaCallback(IZRMediaCallback* sink) override { return sink ? 0 : -10001; }
  int Start() override { return tag_; }
  int Stop() override { return 0; }
  int GetActualParam(int* width, int* height) override {
    *width = 640;
    *height = 360;
    return 0;
  }
  int SetTimePointCallback(TimePointCallback) override { return 0; }

 private:
  int tag_;
};

}  // namespace

#ifdef FAKE_CAPTURE_VIDEO
PLUGIN_API IZRMediaCapture* CreateVideoCapture(const VideoCaptureCreateParam* param) {
  return param ? new FakeCapture(FAKE_CAPTURE_TAG) : nullptr;
}

PLUGIN_API void DestroyVideoCapture(IZRMediaCapture* capture) {
  ++g_destroyed;
  delete static_cast<FakeCapture*>(capture);
}
#endif

#ifdef FAKE_CAPTURE_AUDIO
PLUGIN_API IZRMediaCapture* CreateAudioCapture(const AudioCaptureCreateParam* param) {
  return param ? new FakeCapture(FAKE_CAPTURE_TAG + 10) : nullptr;
}

PLUGIN_API void DestroyAudioCapture(IZRMediaCapture* capture) {
  ++g_destroyed;
  delete static_cast<FakeCapture*>(capture);
}
#endif

PLUGIN_API int FakePluginDestroyed() { return g_destroyed.load(); }
