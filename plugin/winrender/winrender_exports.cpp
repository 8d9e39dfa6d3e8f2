// The plug-in's C exports: create and destroy of the video and the audio
// render. A render is released only through the destroy export of its kind.
#include "avcore/include/zr_media_render.h"
#include "avcore/tracelog/trace_log.h"
#include "plugin/winrender/audio_render.h"
#include "plugin/winrender/video_render.h"
#include "plugin/winrender/winrender_export.h"

using winrender::ZRWinAudioRender;
using winrender::ZRWinVideoRender;

extern "C" {

WINRENDER_API IZRMediaRender* CreateVideoRender(const VideoRenderCreateParam* param) {
  if (param == nullptr) {
    LogError("[WinRender] : CreateVideoRender Invalid param, param is NULL");
    return nullptr;
  }
  if (param->width <= 0 || param->height <= 0 || param->width % 2 != 0 || param->height % 2 != 0) {
    LogError("[WinRender] : CreateVideoRender Invalid Width[%d] or Height[%d]", param->width,
             param->height);
    return nullptr;
  }
  return ZRWinVideoRender::Create(*param);
}

WINRENDER_API void DestroyVideoRender(IZRMediaRender* render) {
  if (render == nullptr) return;
  ZRWinVideoRender::Destroy(static_cast<ZRWinVideoRender*>(render));
}

WINRENDER_API IZRMediaRender* CreateAudioRender(const AudioRenderCreateParam* param) {
  if (param == nullptr) {
    LogError("[WinRender] : CreateAudioRender Invalid Param, param is NULL");
    return nullptr;
  }
  return ZRWinAudioRender::Create(*param);
}

WINRENDER_API void DestroyAudioRender(IZRMediaRender* render) {
  if (render == nullptr) return;
  ZRWinAudioRender::Destroy(static_cast<ZRWinAudioRender*>(render));
}

}  // extern "C"
