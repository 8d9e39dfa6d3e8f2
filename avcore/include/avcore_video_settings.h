// Video send control (mosaic regions, key frames) and the process-wide
// values the video streams read: decoder choice, the framework event
// callback, the configured encoder and the framework clock. Thread-safe; set
// the values before streams start.
#pragma once

#include <cstdint>

#include "avcore/include/avcore_export.h"
#include "avcore/include/stream_params.h"

// Framework events: 0 a receive stream asks the host for a key frame (the
// data's first int32 is the stream identifier); 1 an audio recording job
// ended. Called on the stream's thread; the data lives for the call.
using FrameworkEventCallback = void (*)(int event, void* data);

extern "C" {

// Video send, two-encoder send, virtual-layer send: the stream's result;
// -1 for another block, a missing stream, a null region or no framework.
AVCORE_API int AddMosaicRegion(int streamID, const MosaicRegionParam* region);
AVCORE_API int RemoveMosaicRegion(int streamID, const MosaicRegionParam* region);
// The same streams; -10001 for a negative type or another block, -1 when
// missing, else the stream's result.
AVCORE_API int ForcePushIFrame(int streamID, int type);

// Stored (10 at start); below 2: -1. Not read by the mosaic painting.
AVCORE_API int SetMosaicLevel(int level);
// 1 for any non-zero type (hardware decoders), else 0; 0.
AVCORE_API int SetDecoderType(int type);
// Stored, null included; 0.
AVCORE_API int SetFrameworkEventCallback(FrameworkEventCallback callback);
// The configured encoder ("EncoderType" of "CodecConfig.ini" beside the
// program) as codec (0 H.264, 2 HEVC, 3 KP) and encoder type index; -1, -1
// without a configuration. Writes only the pointers given; -1 when both are
// null, else 0.
AVCORE_API int GetVideoCodecInfo(int* codec, int* type);
// Monotonic milliseconds of the framework.
AVCORE_API int64_t GetAvCoreTime();
// Does nothing.
AVCORE_API void SetAvCoreTime(int64_t value);

}  // extern "C"
