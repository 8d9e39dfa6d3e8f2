// The two exports of LayerPaint.so.
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "plugin/layerpaint/layer_render.h"
#include "plugin/layerpaint/layerpaint_export.h"

using layerpaint::ZRVirtualLayerRender;

extern "C" LAYERPAINT_API IZRMediaRender* CreateVideoRender(const VideoRenderCreateParam* param) {
  LogMessage("APIMonitor VirtualCreate Entry.");
  if (param == nullptr) {
    LogError("APIMonitor VirtualCreate failed, _param == NULL.");
    return nullptr;
  }
  // With nothrow a failed allocation of the object gives null, which is reported below, instead of
  // an exception crossing the C interface.
  auto* render = new (std::nothrow) ZRVirtualLayerRender();
  if (render == nullptr) {
    LogError("APIMonitor VirtualCreate failed, malloc failed.");
    return nullptr;
  }
  // InitRender may fail after it has taken the window, so ReleaseRender runs before the delete.
  // The caller gets either a render ready for Start or null, with nothing left to destroy.
  if (render->InitRender(param) != 0) {
    render->ReleaseRender();
    LogError("APIMonitor VirtualCreate InitRender failed.");
    delete render;
    return nullptr;
  }
  LogMessage("APIMonitor VirtualCreate InitRender Success");
  LogMessage("APIMonitor VirtualCreate Exit. Instance %p", static_cast<void*>(render));
  return render;
}

extern "C" LAYERPAINT_API void DestroyVideoRender(IZRMediaRender* instance) {
  LogMessage("APIMonitor VirtualLayerDestroy Entry. Instance %p", static_cast<void*>(instance));
  if (instance == nullptr) {
    LogError(" APIMonitor VirtualLayerDestroy failed, _Inst == NULL.");
    return;
  }
  // Only renders of this plug-in come back here.
  auto* render = static_cast<ZRVirtualLayerRender*>(instance);
  // Joins the render thread and frees the context while the object is still whole. The destructor
  // calls Stop again, finds no thread left, and then stops the record.
  render->ReleaseRender();
  LogMessage("APIMonitor VirtualLayerDestroy ReleaseRender success.");
  delete render;
  LogMessage("APIMonitor VirtualLayerDestroy Exit.");
}
