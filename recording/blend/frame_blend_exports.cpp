/*
 * Lets callers make and destroy a blender through a pair of C-linkage functions that deal in the
 * IFrameBlend interface, logging failures and returning null when creation fails.
 */
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "recording/blend/frame_blend_impl.h"
#include "recording/include/frame_blend.h"

extern "C" {

FRAMEBLEND_API IFrameBlend* CreateFrameBlend(const BlendParam* param) {
  if (param == nullptr) {
    LogError("[IFrameBlendInterface]: CreateFrameBlend failed, param is null");
    return nullptr;
  }
  auto* blend = new (std::nothrow) frameblend::FrameBlend();
  if (blend == nullptr) {
    LogError("[IFrameBlendInterface]: CreateFrameBlend failed, new frameBlend failed");
    return nullptr;
  }
  // The result needs no check, because FrameBlendInit refuses only a null param and that was ruled
  // out above.
  blend->FrameBlendInit(param);
  LogMessage("[IFrameBlendInterface]: CreateFrameBlend success");
  return blend;
}

FRAMEBLEND_API void DestroyFrameBlend(IFrameBlend* blend) {
  if (blend == nullptr) {
    LogError("[IFrameBlendInterface]: DestroyFrameBlend failed, param is null");
    return;
  }
  blend->Reserved();
  delete blend;
}

}  // extern "C"
