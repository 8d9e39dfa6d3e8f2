#include "avcore/video/render_slots.h"

namespace avcore {
namespace {

constexpr int kInvalid = -10001;

}  // namespace

int RenderSlots::Find(ZRWindowHandle window) const {
  for (int i = 0; i < kCount; ++i)
    if (windows_[i] == window) return i;
  return -1;
}

bool RenderSlots::Shows(ZRWindowHandle window, int aspx, int aspy) const {
  return Find(window) >= 0 && aspx == aspx_ && aspy == aspy_;
}

int RenderSlots::GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) const {
  if (window == nullptr || aspx == nullptr || aspy == nullptr) return kInvalid;
  *window = windows_[0] != 0 ? windows_[0] : windows_[1];
  *aspx = aspx_;
  *aspy = aspy_;
  return 0;
}

void RenderSlots::Install(int slot, IZRMediaRender* render, const VideoRenderCalls& calls) {
  std::lock_guard<std::mutex> lock(mutex_[slot]);
  render_[slot] = render;
  calls_[slot] = &calls;
  started_[slot] = true;
}

int RenderSlots::End(int slot, void (*beforeStop)(IZRMediaRender* render)) {
  IZRMediaRender* render;
  const VideoRenderCalls* calls;
  {
    std::lock_guard<std::mutex> lock(mutex_[slot]);
    render = render_[slot];
    calls = calls_[slot];
    render_[slot] = nullptr;
    calls_[slot] = nullptr;
    started_[slot] = false;
  }
  if (render == nullptr) return 0;
  if (beforeStop != nullptr) beforeStop(render);
  const int ret = render->Stop();
  calls->destroy(render);
  return ret;
}

void RenderSlots::StopStarted() {
  for (int i = 0; i < kCount; ++i) {
    std::lock_guard<std::mutex> lock(mutex_[i]);
    if (render_[i] != nullptr && started_[i]) {
      render_[i]->Stop();
      started_[i] = false;
    }
  }
}

int RenderSlots::DrawElement(DrawElementParam* param) {
  int result = -1;
  Each(Walk::kStarted, [&](int, IZRMediaRender* render) {
    result = render->DrawElement(param);
    return 0;
  });
  return result;
}

int RenderSlots::DrawCommand(DrawCommandParam* param) {
  int result = -1;
  Each(Walk::kStarted, [&](int, IZRMediaRender* render) {
    result = render->DrawCommand(param);
    return 0;
  });
  return result;
}

}  // namespace avcore
