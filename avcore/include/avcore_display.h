// Per-stream exports for display windows, mirroring, stop-receiving notices,
// time-point and audio level callbacks, zoom, and the process-wide default
// pictures. Codes as in avcore_stream_control.h unless a function says
// otherwise. Thread-safe.
#pragma once

#include "avcore/include/avcore_export.h"
#include "avcore/include/stream_params.h"
#include "avcore/include/time_point.h"
#include "avcore/include/window_handle.h"

extern "C" {

// Video send, video receive, two-encoder send, virtual-layer send/receive.
AVCORE_API int SetIsMirror(int streamID, int mirror);
// The same and whiteboard: adds (SetDisplayWindow of the class) or removes
// a window; the streams read only the window of RemoveDisplayWindow.
AVCORE_API int AddDisplayWindow(int streamID, ZRWindowHandle window, int aspx, int aspy);
AVCORE_API int RemoveDisplayWindow(int streamID, ZRWindowHandle window, int a, int b);

// Receive streams (audio, mixed audio, video, virtual-layer). 1 when the
// stream is missing or not served; an audio receive stream's own result,
// else 0.
AVCORE_API int NotifyStopReceiving(int streamID, int reason);

// Every stream but live (which answers 0 and keeps nothing), whiteboard and
// the reserved ids; -9991 for a missing stream or any other identifier.
AVCORE_API int SetStreamTimeCB(int streamID, TimePointCallback cb);

// Audio streams (201-600 but live); 1 for a null callback, a missing stream
// or another identifier.
AVCORE_API int RegisterAudioDBCallback(int streamID, AudioDBCallback cb);

// Zoom and move are not implemented by any stream: logged, 0.
AVCORE_API int SetVideoZoomScale(int streamID, float x, float y, float scale);
AVCORE_API int SetVideoMove(int streamID, float tx, float ty);
AVCORE_API int GetActualVideoZoomScale(int streamID, float* scale);
AVCORE_API int SetVideoZoomInterval(int streamID, float minScale, float maxScale);

// The picture shown when no data arrives (kind 0), when the local network
// is poor (1) or the remote network is poor (2); at most 255 bytes. Applies
// to renders created afterwards. 0, or -1 for a null or too long path or
// another kind (nothing changes). Set it before streams start.
AVCORE_API int SetDefaultPicture(int kind, const char* path);

}  // extern "C"
