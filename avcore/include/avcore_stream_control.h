// Per-stream control and parameter exports of AvCore. Each takes the stream
// identifier first, holds the stream through the registry for the call and
// calls the stream's operation of the same name.
//
// Codes: 0 success; -10001 a bad argument or an identifier the export does
// not serve; -9975 not initialised; -9991 no stream with that identifier
// (-9990 where said); -9977 the audio receive stream refused the device;
// -1 where said; else the stream's own code. Every out-pointer is checked:
// null gives -10001 and nothing is called. Thread-safe.
#pragma once

#include "avcore/include/avcore_export.h"
#include "avcore/include/live_params.h"
#include "avcore/include/stream_params.h"
#include "avcore/include/window_handle.h"

extern "C" {

// Every class but two-encoder send (whiteboard included). Receive streams
// are paired with the receive streams of the same synchronisation text
// first. -10001 for other identifiers.
AVCORE_API int StartStream(int streamID);
// As StartStream; video send and virtual-layer send stop only their capture
// (encoders and renders stay for the next start), the others stop fully.
AVCORE_API int StopStream(int streamID);
// Two-encoder send only (1101-1200); StopMRStream stops only the capture.
AVCORE_API int StartMRStream(int streamID);
AVCORE_API int StopMRStream(int streamID);
// Two-encoder send and virtual-layer send; -1 for other identifiers.
AVCORE_API int MRStreamAdjust(int streamID, const MRStreamParam* param);

// Video send, two-encoder send, audio send, mixed audio send, virtual-layer
// send. GetSource answers -9990 for a missing mixed audio send or
// virtual-layer send stream.
AVCORE_API int SetSource(int streamID, const StreamSource* source);
AVCORE_API int GetSource(int streamID, StreamSource* source);

// Video send, two-encoder send, video receive, virtual-layer send and
// receive; SetDisplayWindow also whiteboard.
AVCORE_API int SetDisplayWindow(int streamID, ZRWindowHandle window, int aspx, int aspy);
AVCORE_API int GetDisplayWindow(int streamID, ZRWindowHandle* window, int* aspx, int* aspy);

// Audio receive and mixed audio receive. SetAudioRender: a non-empty name;
// any failure of the stream gives -9977. GetAudioRender copies the name set
// before into `device`, which must hold kAudioDeviceNameBytes (260) bytes;
// longer names are cut to fit.
AVCORE_API int SetAudioRender(int streamID, const char* device);
AVCORE_API int GetAudioRender(int streamID, char* device);

// Video send, audio send, mixed audio send, live (1-700). The send streams
// serve only source types 0-2 (else -9991; audio send -9990).
AVCORE_API int SetIsTranscode(int streamID, int flag);
AVCORE_API int GetIsTranscode(int streamID, int* flag);

// Video send, video receive, two-encoder send, virtual-layer send/receive.
AVCORE_API int SetIsRenderVideo(int streamID, int flag);
AVCORE_API int GetIsRenderVideo(int streamID, int* flag);
// Video send, two-encoder send, virtual-layer send.
AVCORE_API int SetIsSendVideo(int streamID, int flag);
AVCORE_API int GetIsSendVideo(int streamID, int* flag);
AVCORE_API int SetVideoCaptureParam(int streamID, const VideoCaptureParam* param);
AVCORE_API int GetVideoCaptureParam(int streamID, VideoCaptureParam* param);
// Video send only.
AVCORE_API int SetVideoEncodeParam(int streamID, const VideoEncodeParam* param);
AVCORE_API int GetVideoEncodeParam(int streamID, VideoEncodeParam* param);
// Two-encoder send and virtual-layer send: HD (encoder 0) then SD (1); a
// null pointer skips that encoder when setting; a negative result of either
// is returned.
AVCORE_API int SetMRVideoEncodeParam(int streamID, const MRVideoEncodeParam* hd, const MRVideoEncodeParam* sd);
AVCORE_API int GetMRVideoEncodeParam(int streamID, MRVideoEncodeParam* hd, MRVideoEncodeParam* sd);
AVCORE_API int SetMRVideoCaputreParam(int streamID, const VideoCaptureParam* param);
AVCORE_API int GetMRVideoCaputreParam(int streamID, VideoCaptureParam* param, StreamSource* source);

// Audio send (bitspersample >= 16, channels >= 1, samplerate >= 1) and mixed
// audio send (16 bits, 1 channel, 8000 or 16000 Hz); codecID 0-4.
AVCORE_API int SetAudioCaptureParam(int streamID, const AudioCaptureParam* param);
AVCORE_API int GetAudioCaptureParam(int streamID, AudioCaptureParam* param);
AVCORE_API int SetAudioEncodeParam(int streamID, const AudioEncodeParam* param);
AVCORE_API int GetAudioEncodeParam(int streamID, AudioEncodeParam* param);

// Live streams (601-700).
AVCORE_API int SetLiveParam(int streamID, const LiveParam* param);
AVCORE_API int GetLiveParam(int streamID, LiveParam* param);
// At most kLiveMaxStreams (20) entries; more give -10001.
AVCORE_API int UpdateLiveStreamVideoInfo(int streamID, const LiveStreamVideoInfo* info, int streamnum);
AVCORE_API int UpdateLiveStreamVideoInfo2(int streamID, const LiveStreamVideoInfo2* info, int streamnum);
AVCORE_API int UpdateLiveStreamAudioInfo(int streamID, const LiveStreamAudioInfo* info, int streamnum);
// Copies at most `maxnum` stored entries; *streamnum receives the number of
// sources that accepted registration.
AVCORE_API int GetLiveStreamVideoInfo(int streamID, LiveStreamVideoInfo* info, int maxnum, int* streamnum);
AVCORE_API int GetLiveStreamAudioInfo(int streamID, LiveStreamAudioInfo* info, int maxnum, int* streamnum);

// Audio send only; GetAudioEffect answers -9990 for a missing stream.
AVCORE_API int SetAudioEffect(int streamID, int effect, void* data);
AVCORE_API int GetAudioEffect(int streamID, int effect, void* data);
// Video receive only.
AVCORE_API int SetVideoEffect(int streamID, int effect, void* data);
AVCORE_API int GetVideoEffect(int streamID, int effect, void* data);

// Process-wide values; 0 (the getters -10001 for a null pointer).
AVCORE_API int SetEchoTail(int echoTail);
AVCORE_API int GetEchoTail(int* echoTail);
AVCORE_API int SetIsAEC(int aec);
AVCORE_API int GetIsAEC(int* aec);
// Kept for hosts that call them: they change and write nothing; 0.
AVCORE_API int SetIsAGC(int streamID, int isAGC);
AVCORE_API int GetIsAGC(int streamID, int* isAGC);
AVCORE_API int TakePicture(int streamID, void* data, int length);
AVCORE_API int GetStreamInfo(void* info, int length);

}  // extern "C"
