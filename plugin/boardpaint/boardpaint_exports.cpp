// The two exports of BoardPaint.so.
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "plugin/boardpaint/board_render.h"

// Keeps these two symbols visible even when the library is built with hidden visibility.
#define BOARDPAINT_API __attribute__((visibility("default")))

using boardpaint::ZRWhiteBoardRender;

// The render is handed out only once InitRender has returned 0; the caller then owns it and gives
// it back through DestroyVideoRender.
extern "C" BOARDPAINT_API IZRMediaRender* CreateVideoRender(const VideoRenderCreateParam* param) {
  if (param == nullptr) {
    LogError("WhiteBoardCreate failed, Param == NULL.");
    return nullptr;
  }
  // A failed allocation becomes the null tested below instead of an exception leaving a C
  // function.
  auto* render = new (std::nothrow) ZRWhiteBoardRender();
  if (render == nullptr) {
    LogError("APIMonitor WhiteBoardCreate ZRWhiteBoardRender Malloc failed.");
    return nullptr;
  }
  if (render->InitRender(param) != 0) {
    render->ReleaseRender();
    LogError("CreateVideoRender InitRender failed.");
    delete render;
    return nullptr;
  }
  return render;
}

// Null is logged and left alone.
extern "C" BOARDPAINT_API void DestroyVideoRender(IZRMediaRender* instance) {
  if (instance == nullptr) {
    LogError("DestroyRender failed, inst == NULL.");
    return;
  }
  // Only renders of this plug-in come back here.
  auto* render = static_cast<ZRWhiteBoardRender*>(instance);
  if (render->ReleaseRender() != 0) {
    LogError("WhiteBoardDestroy ReleaseRender failed.");
    return;
  }
  delete render;
}
