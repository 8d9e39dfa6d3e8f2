// The per-stream quality report of AvCore.
#pragma once

#include "avcore/include/avcore_export.h"

extern "C" {

// Writes one JSON text ({"StreamQos" : [...]}) about the stream `streamID`
// into `buffer`, terminating zero included. 0 on success; -1 for a null
// buffer or a length below 1, a stream that does not exist or has no report
// (live, whiteboard), a stream that cannot answer, a framework that was never
// initialised, or a text that does not fit. On -1 the buffer is unchanged.
// Thread-safe.
AVCORE_API int GetStreamQos(int streamID, char* buffer, int bufferLength);

}  // extern "C"
