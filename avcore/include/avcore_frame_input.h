// Frame input and callback registration of AvCore streams.
//
// Thread-safety: PushFrame may run on several threads at once, also for one
// stream; a concurrent DeleteStream of that stream waits until every push in
// flight has returned, and no push reaches a deleted stream. Registered
// callbacks are called on the streams' own threads, never inside the export
// that registered them; the host keeps them valid while the stream exists.
#pragma once

#include <cstdint>

#include "avcore/include/avcore_export.h"
#include "avcore/include/stream_params.h"
#include "avcore/include/zr_media_callback.h"

extern "C" {

// Hands one frame to a stream, which copies what it keeps before returning.
// frameType 1 is a compressed frame in the stream's packet format, 2 an RTP
// packet. Routing (media source, media type):
//   1-100, 1101-1200 (send): type 1 (6, video), 2 (5, video), 0 ignored,
//                            others logged as invalid;
//   101-200, 1301-1400:      every type (6, video);
//   301-400, 501-600:        every type (6, audio);
//   601-700 (live):          type 0 (9, video), 1 (6, video), others invalid;
//   anything else:           dropped without a line.
// Null data or a length below 1 is logged and dropped. No result.
AVCORE_API void PushFrame(int streamID, int frameType, const uint8_t* frame, int frameLen);

// Video send, audio send, mixed audio send (1-100, 201-500). Registering a
// callback twice keeps one entry. 0; -10001 null or not served; -9991 absent.
AVCORE_API int RegisterFrameSendFunc(int streamID, FrameSendFunc fn);
AVCORE_API int UnRegisterFrameSendFunc(int streamID, FrameSendFunc fn);
AVCORE_API int RegisterFrameSendTypeFunc(int streamID, FrameSendTypeFunc fn);
AVCORE_API int UnRegisterFrameSendTypeFunc(int streamID, FrameSendTypeFunc fn);

// Two-encoder send and virtual-layer send: SD callback, then HD callback
// (the stream refuses a null one with -10001).
AVCORE_API int SetMRStreamMediaCallback(int streamID, FrameSendTypeFunc sd, FrameSendTypeFunc hd);

// Video send, video receive, two-encoder send, virtual-layer send/receive.
AVCORE_API int RegisterRawMediaFrameCallback(int streamID, RawMediaFrameCallback cb);
AVCORE_API int UnRegisterRawMediaFrameCallback(int streamID, RawMediaFrameCallback cb);

// Every send stream and the audio receive streams (not video receive,
// virtual-layer receive or live).
AVCORE_API int SetDeviceLostCallback(int streamID, DeviceLostCallback cb);

}  // extern "C"
