// Recording exports of a live stream (identifiers 601-700): MP4 recording
// and live push through its session recorder, the picture layouts and the
// recorder's parameters. Results: 0; -10001 for an identifier outside the
// live block or a bad argument (checked before any lookup); -9991 when no
// live stream has the identifier; else the live stream's own code (-1 for
// a start without a started stream or a second start, a stop without a
// start, a recorder's refusal). Thread-safe: the stream is held through the
// registry for the call. Live-push addresses are logged with their secrets
// masked.
#pragma once

#include "avcore/include/avcore_export.h"
#include "avcore/include/live_params.h"

extern "C" {

// A null path or url is refused with -10001.
AVCORE_API int StartMp4Sink(int streamID, const char* path);
AVCORE_API int StopMp4Sink(int streamID);
AVCORE_API int StartLiveRecord(int streamID, const char* url);
AVCORE_API int StopLiveRecord(int streamID);
// A null callback is refused with -10001.
AVCORE_API int SetMp4SinkCallback(int streamID, Mp4SinkCallback callback);
// The MP4 file started next (or running) holds only the range [fromMs,
// toMs) of record time: what shows a record time in it, from the first
// sound in it on; when what is heard has passed the range's end, the
// stream's Mp4SinkCallback gets kMp4RangeOver once (live_params.h).
// leftMs (the record time heard before the seek, kMp4NothingHeard when
// nothing sounded) decides nothing any more: it is only logged. -10001 for
// fromMs >= toMs; -1 from a recorder that cannot cut by record time.
AVCORE_API int SetMp4SinkRange(int streamID, int64_t fromMs, int64_t toMs, int64_t leftMs);
// The same range for a caller that marks where the position after its seek
// begins (PlayPositionBegins, avcore_audio_settings.h): nothing goes to the
// file before the mark that follows this call, so the position left, still
// sounding through the range, opens nothing.
AVCORE_API int SetMp4SinkRangeAfterMark(int streamID, int64_t fromMs, int64_t toMs);

// Still pictures of the composition: `count` entries (0 clears; a null
// array, a negative count or more than kLiveMaxStreams: -10001).
AVCORE_API int UpdateLiveStreamPictureInfo(int streamID, const LiveStreamVideoInfo* items, int count);
AVCORE_API int UpdateLiveStreamPictureInfoEX(int streamID, const LiveStreamPictureInfoEX* items, int count);
AVCORE_API int UpdateLiveStreamPictureInfo2(int streamID, const LiveStreamVideoInfo2* items, int count);

// Recorder parameters (see LiveStream); -9975 while the framework has no
// registry.
AVCORE_API int SetLiveFrameParam(int streamID, int borderColour, int borderWidth);
AVCORE_API int SetLiveCodecParam(int streamID, int videoCodecId, int videoCodecType, int audioCodecId);
AVCORE_API int SetLiveFps(int streamID, int fps);

}  // extern "C"
