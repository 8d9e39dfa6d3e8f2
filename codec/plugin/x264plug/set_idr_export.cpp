// SetEncodeTypeIDR, for the video plug-ins that export it (X264Plug,
// QsvCodec, NvPlug); the KP plug-ins do not.
#include "plugin_exports.h"

X264PLUG_API void SetEncodeTypeIDR(IVideoCodec* codec, int32_t flag) {
  if (codec != nullptr) codec->SetEncodeTypeIDR(flag);
}
