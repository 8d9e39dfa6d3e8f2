// How the audio streams and the receive mixer make and destroy their audio
// render (tests install their own, with a device of their making).
#pragma once

#include "avcore/include/zr_media_render.h"

namespace avcore::audio {

struct RenderOps {
  IZRMediaRender* (*create)(const AudioRenderCreateParam* param);
  void (*destroy)(IZRMediaRender* render);
};
// Renders of the render plug-ins (render_factory.h).
RenderOps DefaultRenderOps();

}  // namespace avcore::audio
