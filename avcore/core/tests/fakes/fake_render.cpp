// A render plug-in for the loader tests. Built several times under the names
// of the real plug-ins; FAKE_RENDER_TAG tells which one made a render (it is
// what Start returns). FAKE_RENDER_NO_CREATE leaves out CreateVideoRender.
#include <atomic>

#include "avcore/include/zr_media_render.h"

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_destroyed{0};

class FakeRender final : public IZRMediaRender {
 public:
  explicit FakeRender(int tag) : tag_(tag) {}
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t* data, int, int, int) override { return data ? 0 : -10001; }
  int Start() override { return tag_; }
  int Stop() override { return 0; }
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetTimePointCallback(TimePointCallback, int) override { return 0; }

 private:
  int tag_;
};

}  // namespace

#ifndef FAKE_RENDER_NO_CREATE
PLUGIN_API IZRMediaRender* CreateVideoRender(const VideoRenderCreateParam* param) {
  return param ? new FakeRender(FAKE_RENDER_TAG) : nullptr;
}
#endif

PLUGIN_API void DestroyVideoRender(IZRMediaRender* render) {
  ++g_destroyed;
  delete static_cast<FakeRender*>(render);
}

#ifdef FAKE_RENDER_AUDIO
PLUGIN_API IZRMediaRender* CreateAudioRender(const AudioRenderCreateParam* param) {
  return param ? new FakeRender(FAKE_RENDER_TAG + 100) : nullptr;
}

PLUGIN_API void DestroyAudioRender(IZRMediaRender* render) {
  ++g_destroyed;
  delete static_cast<FakeRender*>(render);
}
#endif

PLUGIN_API int FakePluginDestroyed() { return g_destroyed.load(); }
