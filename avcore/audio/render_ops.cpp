/*
 * Fills the RenderOps table with the render factory's create and destroy functions.
 */
#include "avcore/audio/render_ops.h"

#include "avcore/core/render_factory.h"

namespace avcore::audio {

RenderOps DefaultRenderOps() {
  return RenderOps{&ZRMediaRenderFactory::CreateAudioRender, &ZRMediaRenderFactory::DestroyAudioRender};
}

}  // namespace avcore::audio
