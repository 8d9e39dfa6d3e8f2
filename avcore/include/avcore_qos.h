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

extern "C" {

// Writes one JSON text with the figures of every running stream (live and
// whiteboard streams excepted) into `qos`: {"StreamQos" : [...]} with video
// send, two-encoder send, virtual-layer send, video receive, virtual-layer
// receive, audio send, audio receive, mixed audio send and mixed audio
// receive entries in that order. The text's length (without the NUL);
// -10001 for a null buffer or maxlen below 1; -1 when the text with its NUL
// does not fit (the buffer is unchanged); a two-encoder stream's negative
// code when it cannot report. Thread-safe.
AVCORE_API int GetQos(char* qos, int maxlen);

}  // extern "C"
