// Creating and deleting the streams of AvCore. A stream lives from the
// creating export's positive answer to the deleting export's answer; it does
// not run until StartStream (avcore_stream_control.h). Identifiers come in
// blocks of 100 per class, so an identifier alone tells the class:
//   1-100 video send, 101-200 video receive, 201-300 audio send,
//   301-400 audio receive, 401-500 mixed audio send, 501-600 mixed audio
//   receive, 601-700 live, 1101-1200 two-encoder send, 1201-1300
//   virtual-layer send, 1301-1400 virtual-layer receive, 1401-1500 whiteboard.
//
// Codes: -9975 not initialised, -10000 no memory or no free identifier in
// the class's block, -10001 a refused type or identifier, -9991 no stream
// with that identifier, -1 an export that does not serve the class, else a
// stream's own code. Thread-safe: streams of any type may be created and
// deleted from several threads at once.
#pragma once

#include "avcore/include/avcore_export.h"
#include "avcore/include/live_params.h"
#include "avcore/include/stream_params.h"

extern "C" {

// Creates a stream of `type` (see StreamType; 5, 6 and 7 are refused),
// configures it from `param` (may be null; missing members are logged and
// skipped) and registers it. `synID` (may be null) pairs the audio and video
// receive streams of one participant. The identifier (> 0), or a code; a
// setter's failure is returned and the stream destroyed. Type 2 and 3
// without a record, or with isMix not 0, make the mixed-mode streams.
AVCORE_API int CreateStream(int type, const char* synID, const StreamParam* param);

// Stops (full stop), unregisters and deletes the stream. A live stream is
// also detached from its sources. 0; -10001 for an identifier outside the
// blocks above (two-encoder streams go through DeleteMRStream); -9991 when
// absent; the stop's (or detach's) code when that failed, in which case the
// stream is deleted all the same.
AVCORE_API int DeleteStream(int streamID);

// Type 7 only: a two-encoder send stream configured from `param` (may be
// null). As CreateStream.
AVCORE_API int CreateMRStream(int type, const MRStreamParam* param);

// Identifiers 1101-1200; as DeleteStream.
AVCORE_API int DeleteMRStream(int streamID);

// New source, capture and encode parameters for a video send stream (1-100).
// -10001 outside 1-700, -1 for 101-700, -9991 when absent, else the stream's
// code.
AVCORE_API int UpdateStream(int streamID, const StreamParam* param);

}  // extern "C"
