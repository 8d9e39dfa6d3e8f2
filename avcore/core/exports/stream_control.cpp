// The per-stream control and parameter exports and the process-wide echo
// settings (avcore_stream_control.h).
#include "avcore/core/exports/export_frame.h"
#include "avcore/core/exports/board_layer_streams.h"
#include "avcore/core/exports/live_export.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/live/live_stream.h"
#include "avcore/include/avcore_stream_control.h"

using namespace avcore;

namespace {

// VIDEO_SENDMR is left out because those streams are run by StartMRStream and StopMRStream, and
// WHITE_BOARD because StartStream and StopStream branch off for it before this list is asked.
constexpr std::initializer_list<int> kRunnable = {VIDEO_SEND,       VIDEO_RECV, AUDIO_SEND,         AUDIO_RECV,
                                                  SOUND_BLEND_SEND, SOUND_BLEND_RECV, LIVE, VIRTUAL_LAYER_SEND,
                                                  VIRTUAL_LAYER_RECV};
constexpr std::initializer_list<int> kSourceStreams = {VIDEO_SEND, VIDEO_SENDMR, AUDIO_SEND, SOUND_BLEND_SEND,
                                                       VIRTUAL_LAYER_SEND};
constexpr std::initializer_list<int> kWindowStreams = {VIDEO_SEND, VIDEO_SENDMR, VIDEO_RECV, VIRTUAL_LAYER_SEND,
                                                       VIRTUAL_LAYER_RECV};
constexpr std::initializer_list<int> kRenderSwitch = {VIDEO_SEND, VIDEO_RECV, VIDEO_SENDMR, VIRTUAL_LAYER_SEND,
                                                      VIRTUAL_LAYER_RECV};
constexpr std::initializer_list<int> kVideoSenders = {VIDEO_SEND, VIDEO_SENDMR, VIRTUAL_LAYER_SEND};
constexpr std::initializer_list<int> kTwoEncoder = {VIDEO_SENDMR, VIRTUAL_LAYER_SEND};
constexpr std::initializer_list<int> kAudioSenders = {AUDIO_SEND, SOUND_BLEND_SEND};
constexpr std::initializer_list<int> kAudioReceivers = {AUDIO_RECV, SOUND_BLEND_RECV};
constexpr std::initializer_list<int> kTranscode = {VIDEO_SEND, AUDIO_SEND, SOUND_BLEND_SEND, LIVE};

// StartStream pairs these classes through SetAVSyn and StopStream undoes it through CancelAVSyn.
// Both have to use this one test, or a pairing would be made and not cancelled.
bool IsPairedReceiver(int code) {
  return code == VIDEO_RECV || code == VIRTUAL_LAYER_RECV || code == AUDIO_RECV || code == SOUND_BLEND_RECV;
}

// Start and stop share their checks; `op` runs on the held stream.
template <class Op>
int RunOrStop(const char* name, int id, Op&& op) {
  // 1000 and 1001 are refused like any identifier outside the list, only without the error line.
  if (!IdIn(id, kRunnable)) {
    if (id != 1000 && id != 1001) LogError("[AvCore] : %s StreamID[%d] is Invalid !", name, id);
    return kBadArgument;
  }
  // The last field makes a failed start or stop a message line instead of an error line; the
  // returned code is the same.
  return DispatchToStream(ExportFrame{name, kNoStream, false}, id, op);
}

// AUDIO_SEND has only lower bounds, so 44100 Hz, 2 channels, 16 bits passes. Any other code gets
// the strict rule of 16 bits, mono, 8000 or 16000 Hz, which refuses that same format. Callers
// therefore check for an audio send class first.
bool ValidAudioFormat(int code, int samplerate, int channels, int bitspersample) {
  if (code == AUDIO_SEND) return bitspersample >= 16 && channels >= 1 && samplerate >= 1;
  return bitspersample == 16 && channels == 1 && (samplerate == 8000 || samplerate == 16000);
}

// The transcode flag is served only for the source types 0-2 of the send
// streams; `ret` gets the refusal code.
bool TranscodeSourceServed(IIStream* s, int code, int refusal, int* ret) {
  // Mixed audio and live streams are let through without a look at their source.
  if (code != VIDEO_SEND && code != AUDIO_SEND) return true;
  StreamSource source{};
  // A failed GetSource counts as a refusal as well, and its own code is replaced by `refusal`.
  // `*ret` is written only on this path, so callers read it only after false.
  if (s->GetSource(&source) != 0 || source.type < 0 || source.type > 2) {
    *ret = refusal;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int StartStream(int streamID) {
  // Must come before RunOrStop, which would refuse a whiteboard identifier because kRunnable does
  // not list it.
  if (StreamCodeOfId(streamID) == WHITE_BOARD) return StartWhiteBoardStream(streamID);
  return RunOrStop("StartStream", streamID, [&](IIStream* s) {
    int code = StreamCodeOfId(streamID);
    if (IsPairedReceiver(code)) {
      // Pairing comes before the start, and its failure is only logged: the stream is started
      // anyway and the export returns the start's result. The registry is known to be non-null
      // here because DispatchToStream has tested it, and the call is made while the stream is
      // held.
      int ret = FrameworkRegistry()->SetAVSyn(streamID, s);
      if (ret != 0)
        LogError("[AvCore] : StartStream SetAVSyn  %s streamID[%d] Failed, ret[%d]", StreamClassName(code), streamID, ret);
    }
    return s->StartStream();
  });
}

int StopStream(int streamID) {
  if (StreamCodeOfId(streamID) == WHITE_BOARD) return StopWhiteBoardStream(streamID);
  return RunOrStop("StopStream", streamID, [&](IIStream* s) {
    int code = StreamCodeOfId(streamID);
    if (IsPairedReceiver(code)) {
      // As in StartStream, a failure here is logged and does not keep the stream from being
      // stopped.
      int ret = FrameworkRegistry()->CancelAVSyn(s, code);
      if (ret != 0) LogError("[AvCore] : StopStream  CancelAVSyn streamID[%d] Failed, ret[%d]", streamID, ret);
    }
    // Send streams keep encoders and renders so that the next start resumes.
    if (code == VIDEO_SEND || code == VIRTUAL_LAYER_SEND) return s->StopStreamEx(false);
    // Reached by live streams, the audio senders and all receivers.
    return s->StopStream();
  });
}

// StartStream refuses these identifiers, so this is the way to start a VIDEO_SENDMR stream. A
// failure is logged as an error line here, not as a message line.
int StartMRStream(int streamID) {
  if (StreamCodeOfId(streamID) != VIDEO_SENDMR) {
    LogError("[AvCore] : StartMRStream  Invalid streamID[%d]", streamID);
    return kBadArgument;
  }
  return DispatchToStream(ExportFrame{"StartMRStream"}, streamID, [](IIStream* s) { return s->StartStream(); });
}

// Stops with StopStreamEx(false), the same call StopStream makes for VIDEO_SEND.
int StopMRStream(int streamID) {
  if (StreamCodeOfId(streamID) != VIDEO_SENDMR) {
    LogError("[AvCore] : StopMRStream  invalid streamID[%d]", streamID);
    return kBadArgument;
  }
  return DispatchToStream(ExportFrame{"StopMRStream"}, streamID, [](IIStream* s) { return s->StopStreamEx(false); });
}

// A wrong class gives -1 here, not the -10001 of the other exports. `param` is not tested for null
// and reaches the stream as it is.
int MRStreamAdjust(int streamID, const MRStreamParam* param) {
  if (!IdIn(streamID, kTwoEncoder)) {
    LogError("[AvCore] : MRStreamAdjust only video send MRstream support MRStreamAdjust");
    return -1;
  }
  return DispatchToStream(ExportFrame{"MRStreamAdjust"}, streamID, [&](IIStream* s) { return s->UpdateStream(param); });
}

// `source` goes to the stream untested, whereas GetSource refuses a null pointer itself.
int SetSource(int streamID, const StreamSource* source) {
  return StreamExport("SetSource", streamID, kSourceStreams, [&](IIStream* s) { return s->SetSource(source); });
}

int GetSource(int streamID, StreamSource* source) {
  if (!IdIn(streamID, kSourceStreams) || source == nullptr) return kBadArgument;
  int code = StreamCodeOfId(streamID);
  // A missing mixed audio or virtual layer sender answers -9990, the other source streams -9991,
  // so a host has to know both codes as "no such stream".
  int missing = code == SOUND_BLEND_SEND || code == VIRTUAL_LAYER_SEND ? kNoStreamAlt : kNoStream;
  return DispatchToStream(ExportFrame{"GetSource", missing}, streamID, [&](IIStream* s) { return s->GetSource(source); });
}

// Also serves WHITE_BOARD, which GetDisplayWindow does not: a window set on a whiteboard cannot be
// read back through that export and gives -10001 there.
int SetDisplayWindow(int streamID, ZRWindowHandle window, int aspx, int aspy) {
  return StreamExport("SetDisplayWindow", streamID,
                      {VIDEO_SEND, VIDEO_SENDMR, VIDEO_RECV, VIRTUAL_LAYER_SEND, VIRTUAL_LAYER_RECV, WHITE_BOARD},
                      [&](IIStream* s) { return s->SetDisplayWindow(window, aspx, aspy); });
}

int GetDisplayWindow(int streamID, ZRWindowHandle* window, int* aspx, int* aspy) {
  if (window == nullptr || aspx == nullptr || aspy == nullptr) return kBadArgument;
  return StreamExport("GetDisplayWindow", streamID, kWindowStreams,
                      [&](IIStream* s) { return s->GetDisplayWindow(window, aspx, aspy); });
}

int SetAudioRender(int streamID, const char* device) {
  // The range decides only whether a refusal gets a line. StreamExport then narrows it to the two
  // audio receive classes and turns away any other identifier silently. An empty device name is
  // refused like a null one.
  if (streamID < 201 || streamID > 600 || device == nullptr || device[0] == '\0') {
    LogError("[AvCore] : SetAudioRender streamID[%d] invalid or device is NULL", streamID);
    return kBadArgument;
  }
  // Any non-zero answer becomes -9977. The mapping happens inside the operation, so the log line
  // shows -9977 too and the stream's own code is lost.
  return StreamExport("SetAudioRender", streamID, kAudioReceivers,
                      [&](IIStream* s) { return s->SetAudioRender(device) != 0 ? kDeviceRefused : 0; });
}

// The export takes no buffer size: the stream is told that `device` has kAudioDeviceNameBytes
// bytes, so the caller must provide at least that many.
int GetAudioRender(int streamID, char* device) {
  if (streamID < 201 || streamID > 600 || device == nullptr) {
    LogError("[AvCore] : GetAudioRender streamID[%d] invalid or device is NULL", streamID);
    return kBadArgument;
  }
  return StreamExport("GetAudioRender", streamID, kAudioReceivers,
                      [&](IIStream* s) { return s->GetAudioRender(device, kAudioDeviceNameBytes); });
}

int SetIsTranscode(int streamID, int flag) {
  // Two refusals with the same -10001 but different lines: outside 1-700 is logged as "invalid",
  // inside it but of a class not in kTranscode as "is not exist".
  if (streamID < 1 || streamID > 700) {
    LogError("[AvCore] : SetIsTranscode streamID[%d] invalid", streamID);
    return kBadArgument;
  }
  if (!IdIn(streamID, kTranscode)) {
    LogError("[AvCore] : SetIsTranscode streamID[%d] is not exist", streamID);
    return kBadArgument;
  }
  int code = StreamCodeOfId(streamID);
  return DispatchToStream(ExportFrame{"SetIsTranscode", kNoStreamAlt}, streamID, [&](IIStream* s) {
    int refused = 0;
    // With a source of type 3, an AUDIO_SEND stream answers -9990 and a VIDEO_SEND stream -9991.
    // For AUDIO_SEND that is also the answer for a missing stream, so only the log line tells the
    // two apart.
    if (!TranscodeSourceServed(s, code, code == AUDIO_SEND ? kNoStreamAlt : kNoStream, &refused)) return refused;
    int ret = s->SetIsTranscode(flag);
    // The mixed audio send and live streams' answers are not read.
    return code == SOUND_BLEND_SEND || code == LIVE ? 0 : ret;
  });
}

int GetIsTranscode(int streamID, int* flag) {
  if (streamID < 1 || streamID > 700 || flag == nullptr) {
    LogError("[AvCore] : GetIsTranscode streamID[%d] invalid or param is NULL", streamID);
    return kBadArgument;
  }
  // This refusal is silent, unlike the same test in SetIsTranscode.
  if (!IdIn(streamID, kTranscode)) return kBadArgument;
  int code = StreamCodeOfId(streamID);
  return DispatchToStream(ExportFrame{"GetIsTranscode"}, streamID, [&](IIStream* s) {
    int refused = 0;
    // Here both a missing stream and a refused source type answer -9991, whatever the class.
    if (!TranscodeSourceServed(s, code, kNoStream, &refused)) return refused;
    return s->GetIsTranscode(flag);
  });
}

int SetIsRenderVideo(int streamID, int flag) {
  return StreamExport("SetIsRenderVideo", streamID, kRenderSwitch, [&](IIStream* s) { return s->SetIsRenderVideo(flag); });
}

// The pointer is tested before the identifier, and neither refusal writes a line. GetIsSendVideo
// and GetVideoCaptureParam follow the same order.
int GetIsRenderVideo(int streamID, int* flag) {
  if (flag == nullptr) return kBadArgument;
  return StreamExport("GetIsRenderVideo", streamID, kRenderSwitch, [&](IIStream* s) { return s->GetIsRenderVideo(flag); });
}

int SetIsSendVideo(int streamID, int flag) {
  return StreamExport("SetIsSendVideo", streamID, kVideoSenders, [&](IIStream* s) { return s->SetIsSendVideo(flag); });
}

int GetIsSendVideo(int streamID, int* flag) {
  if (flag == nullptr) return kBadArgument;
  return StreamExport("GetIsSendVideo", streamID, kVideoSenders, [&](IIStream* s) { return s->GetIsSendVideo(flag); });
}

// A null `param` is not caught here and is passed to the stream.
int SetVideoCaptureParam(int streamID, const VideoCaptureParam* param) {
  return StreamExport("SetVideoCaptureParam", streamID, kVideoSenders,
                      [&](IIStream* s) { return s->SetVideoCaptureParam(param); });
}

int GetVideoCaptureParam(int streamID, VideoCaptureParam* param) {
  if (param == nullptr) return kBadArgument;
  return StreamExport("GetVideoCaptureParam", streamID, kVideoSenders,
                      [&](IIStream* s) { return s->GetVideoCaptureParam(param); });
}

// Serves VIDEO_SEND alone; the classes with two encoders are set through SetMRVideoEncodeParam,
// which passes the encoder's index along.
int SetVideoEncodeParam(int streamID, const VideoEncodeParam* param) {
  if (StreamCodeOfId(streamID) != VIDEO_SEND || param == nullptr) {
    LogError("[AvCore] : SetVideoEncodeParam streamID[%d] invalid or param is NULL", streamID);
    return kBadArgument;
  }
  return DispatchToStream(ExportFrame{"SetVideoEncodeParam"}, streamID,
                          [&](IIStream* s) { return s->SetVideoEncodeParam(param); });
}

int GetVideoEncodeParam(int streamID, VideoEncodeParam* param) {
  if (StreamCodeOfId(streamID) != VIDEO_SEND || param == nullptr) {
    LogError("[AvCore] : GetVideoEncodeParam streamID[%d] invalid or param is NULL", streamID);
    return kBadArgument;
  }
  return DispatchToStream(ExportFrame{"GetVideoEncodeParam"}, streamID,
                          [&](IIStream* s) { return s->GetVideoEncodeParam(param); });
}

// Index 0 is the HD encoder and 1 the SD one. A null pointer leaves its encoder as it is, so two
// null pointers on an existing stream change nothing and still give 0 with a Success line.
int SetMRVideoEncodeParam(int streamID, const MRVideoEncodeParam* hd, const MRVideoEncodeParam* sd) {
  return StreamExport("SetMRVideoEncodeParam", streamID, kTwoEncoder, [&](IIStream* s) {
    // 1 and 2 (an encoder idle) are no failures; only negative results are.
    if (hd != nullptr) {
      int ret = s->SetVideoEncodeParam(hd, 0);
      // A negative HD result ends the call before SD is tried. If SD fails instead, the HD setting
      // already made stays in force.
      if (ret < 0) return ret;
    }
    if (sd != nullptr) {
      int ret = s->SetVideoEncodeParam(sd, 1);
      if (ret < 0) return ret;
    }
    // A 1 or 2 must not be returned as it is: DispatchToStream takes any non-zero result for a
    // failure and would log it as one.
    return 0;
  });
}

int GetMRVideoEncodeParam(int streamID, MRVideoEncodeParam* hd, MRVideoEncodeParam* sd) {
  if (hd == nullptr || sd == nullptr) return kBadArgument;
  return StreamExport("GetMRVideoEncodeParam", streamID, kTwoEncoder, [&](IIStream* s) {
    int ret = s->GetVideoEncodeParam(hd, 0);
    if (ret < 0) return ret;
    ret = s->GetVideoEncodeParam(sd, 1);
    // Positive results are flattened to 0 for the same reason as in SetMRVideoEncodeParam.
    return ret < 0 ? ret : 0;
  });
}

// Calls the same stream operation as SetVideoCaptureParam; the difference is that VIDEO_SEND is
// refused here.
int SetMRVideoCaputreParam(int streamID, const VideoCaptureParam* param) {
  return StreamExport("SetMRVideoCaputreParam", streamID, kTwoEncoder,
                      [&](IIStream* s) { return s->SetVideoCaptureParam(param); });
}

// Both reads happen under one hold, so the stream cannot be deleted between them. When the source
// read fails, `param` may already have been filled, so its content counts only if the result is 0.
int GetMRVideoCaputreParam(int streamID, VideoCaptureParam* param, StreamSource* source) {
  if (param == nullptr || source == nullptr) return kBadArgument;
  return StreamExport("GetMRVideoCaputreParam", streamID, kTwoEncoder, [&](IIStream* s) {
    int ret = s->GetVideoCaptureParam(param);
    if (ret < 0) return ret;
    ret = s->GetSource(source);
    return ret < 0 ? ret : 0;
  });
}

int SetAudioCaptureParam(int streamID, const AudioCaptureParam* param) {
  // The class has to be settled before ValidAudioFormat, which applies the mixed audio rule to
  // every code other than AUDIO_SEND.
  if (!IdIn(streamID, kAudioSenders)) return kBadArgument;
  if (param == nullptr) {
    LogError("[AvCore] : SetAudioCaptureParam invalid param, param  is NULL");
    return kBadArgument;
  }
  if (!ValidAudioFormat(StreamCodeOfId(streamID), param->samplerate, param->channels, param->bitspersample)) {
    LogError("[AvCore] : SetAudioCaptureParam invalid param,bitspersample:%d, channels:%d, samplerate:%d",
             param->bitspersample, param->channels, param->samplerate);
    return kBadArgument;
  }
  return DispatchToStream(ExportFrame{"SetAudioCaptureParam"}, streamID,
                          [&](IIStream* s) { return s->SetAudioCaptureParam(param); });
}

int GetAudioCaptureParam(int streamID, AudioCaptureParam* param) {
  if (param == nullptr) {
    LogError("[AvCore] : GetAudioCaptureParam param is NULL");
    return kBadArgument;
  }
  return StreamExport("GetAudioCaptureParam", streamID, kAudioSenders,
                      [&](IIStream* s) { return s->GetAudioCaptureParam(param); });
}

int SetAudioEncodeParam(int streamID, const AudioEncodeParam* param) {
  if (param == nullptr) {
    LogError("[AvCore] : SetAudioEncodeParam param is NULL");
    return kBadArgument;
  }
  // Codec identifiers 0 to 4 are accepted. This test precedes the class test, so codec 5 is logged
  // even for an identifier that is no audio sender, while a wrong class with a valid codec is
  // refused silently.
  if (param->codecID < 0 || param->codecID > 4) {
    LogError("[AvCore] : SetAudioEncodeParam param->codecID invalid ,codecID:%d", param->codecID);
    return kBadArgument;
  }
  if (!IdIn(streamID, kAudioSenders)) return kBadArgument;
  if (!ValidAudioFormat(StreamCodeOfId(streamID), param->samplerate, param->channels, param->bitspersample)) {
    LogError("[AvCore] : SetAudioEncodeParam invalid param,bitspersample:%d, channels:%d, samplerate:%d",
             param->bitspersample, param->channels, param->samplerate);
    return kBadArgument;
  }
  return DispatchToStream(ExportFrame{"SetAudioEncodeParam"}, streamID,
                          [&](IIStream* s) { return s->SetAudioEncodeParam(param); });
}

int GetAudioEncodeParam(int streamID, AudioEncodeParam* param) {
  if (param == nullptr) {
    LogError("[AvCore] : GetAudioEncodeParam param is NULL");
    return kBadArgument;
  }
  return StreamExport("GetAudioEncodeParam", streamID, kAudioSenders,
                      [&](IIStream* s) { return s->GetAudioEncodeParam(param); });
}

int SetLiveParam(int streamID, const LiveParam* param) {
  if (StreamCodeOfId(streamID) != LIVE || param == nullptr) {
    LogError("[AvCore] : SetLiveParam streamID[%d] invalid or param is NULL", streamID);
    return kBadArgument;
  }
  return LiveExport("SetLiveParam", streamID, [&](LiveStream* live) { return live->SetLiveParam(param); });
}

int GetLiveParam(int streamID, LiveParam* param) {
  if (StreamCodeOfId(streamID) != LIVE || param == nullptr) {
    LogError("[AvCore] : GetLiveParam streamID[%d] invalid or param is NULL", streamID);
    return kBadArgument;
  }
  return LiveExport("GetLiveParam", streamID, [&](LiveStream* live) { return live->GetLiveParam(param); });
}

}  // extern "C"


extern "C" {

// With kVideo the sources of the last video layout are detached before the new layout is tried,
// even if the stream then refuses it. The layout mutex belongs to the stream and not to a kind, so
// a video and an audio update of one live stream wait for each other.
int UpdateLiveStreamVideoInfo(int streamID, const LiveStreamVideoInfo* info, int streamnum) {
  return LiveLayoutExport(
      "UpdateLiveStreamVideoInfo", streamID, info, streamnum,
      [&](const LiveStreamVideoInfo& e) {
        LogMessage("[AvCore] : UpdateLiveStreamVideoInfo streamID[%d] x[%d] y[%d] width[%d] height[%d] source[%d]",
                   streamID, e.xPos, e.yPos, e.width, e.height, e.streamID);
      },
      [&](LiveStream* live) { return live->UpdateLiveStreamVideoInfo(info, streamnum); },
      LeavingSources::kVideo);
}

int UpdateLiveStreamVideoInfo2(int streamID, const LiveStreamVideoInfo2* info, int streamnum) {
  return LiveLayoutExport(
      "UpdateLiveStreamVideoInfo2", streamID, info, streamnum,
      [&](const LiveStreamVideoInfo2& e) {
        LogMessage(
            "[AvCore] : UpdateLiveStreamVideoInfo2 streamID[%d] x[%d] y[%d] width[%d] height[%d] source[%d] zOrder[%d]",
            streamID, e.xPos, e.yPos, e.width, e.height, e.streamID, e.zOrder);
      },
      [&](LiveStream* live) { return live->UpdateLiveStreamVideoInfo2(info, streamnum); },
      LeavingSources::kVideo);
}

// kAudio lets go of the last audio layout's sources only; those of the video layout stay attached.
int UpdateLiveStreamAudioInfo(int streamID, const LiveStreamAudioInfo* info, int streamnum) {
  return LiveLayoutExport(
      "UpdateLiveStreamAudioInfo", streamID, info, streamnum,
      [&](const LiveStreamAudioInfo& e) {
        LogMessage("[AvCore] : UpdateLiveStreamAudioInfo streamID[%d] samplerate[%d] channels[%d] bits[%d] source[%d]",
                   streamID, e.samplerate, e.channels, e.bitspersample, e.streamID);
      },
      [&](LiveStream* live) { return live->UpdateLiveStreamAudioInfo(info, streamnum); },
      LeavingSources::kAudio);
}

// `maxnum` is the room in `info` and must be at least 1, so the export cannot be called with 0
// just to ask for the count. Bad arguments are refused without a line.
int GetLiveStreamVideoInfo(int streamID, LiveStreamVideoInfo* info, int maxnum, int* streamnum) {
  if (StreamCodeOfId(streamID) != LIVE || info == nullptr || streamnum == nullptr || maxnum <= 0) return kBadArgument;
  return LiveExport("GetLiveStreamVideoInfo", streamID,
                    [&](LiveStream* live) { return live->GetLiveStreamVideoInfo(info, maxnum, streamnum); });
}

int GetLiveStreamAudioInfo(int streamID, LiveStreamAudioInfo* info, int maxnum, int* streamnum) {
  if (StreamCodeOfId(streamID) != LIVE || info == nullptr || streamnum == nullptr || maxnum <= 0) return kBadArgument;
  return LiveExport("GetLiveStreamAudioInfo", streamID,
                    [&](LiveStream* live) { return live->GetLiveStreamAudioInfo(info, maxnum, streamnum); });
}

// Only AUDIO_SEND is served, not the mixed audio sender. `data` is untyped and `effect` goes on
// unchecked, so the caller has to make the two match.
int SetAudioEffect(int streamID, int effect, void* data) {
  if (StreamCodeOfId(streamID) != AUDIO_SEND || data == nullptr) {
    LogError("[AvCore] : SetAudioEffect streamID[%d] invalid or param is NULL", streamID);
    return kBadArgument;
  }
  return DispatchToStream(ExportFrame{"SetAudioEffect"}, streamID,
                          [&](IIStream* s) { return s->SetAudioEffect(effect, data); });
}

// A missing stream answers -9990 here but -9991 in SetAudioEffect.
int GetAudioEffect(int streamID, int effect, void* data) {
  if (StreamCodeOfId(streamID) != AUDIO_SEND || data == nullptr) {
    LogError("[AvCore] : GetAudioEffect streamID[%d] invalid or param is NULL", streamID);
    return kBadArgument;
  }
  return DispatchToStream(ExportFrame{"GetAudioEffect", kNoStreamAlt}, streamID,
                          [&](IIStream* s) { return s->GetAudioEffect(effect, data); });
}

}  // extern "C"

namespace {

template <class Op>
int VideoEffectExport(const char* name, int streamID, void* data, Op&& op) {
  int code = StreamCodeOfId(streamID);
  if ((code != VIDEO_SEND && code != VIDEO_RECV && code != VIDEO_SENDMR) || data == nullptr) {
    LogError("[AvCore] : %s streamID[%d] invalid or param is NULL", name, streamID);
    return kBadArgument;
  }
  // VIDEO_SEND and VIDEO_SENDMR pass the test above and end here: they get the same -10001 as
  // other wrong classes, but without the line. Only VIDEO_RECV reaches the stream.
  if (code != VIDEO_RECV) return kBadArgument;
  return DispatchToStream(ExportFrame{name}, streamID, op);
}

}  // namespace

extern "C" {

int SetVideoEffect(int streamID, int effect, void* data) {
  return VideoEffectExport("SetVideoEffect", streamID, data, [&](IIStream* s) { return s->SetVideoEffect(effect, data); });
}

int GetVideoEffect(int streamID, int effect, void* data) {
  return VideoEffectExport("GetVideoEffect", streamID, data, [&](IIStream* s) { return s->GetVideoEffect(effect, data); });
}

// One value for the whole process, stored without a range check. GetQos copies it into the entries
// of the audio senders, so a change shows in the next report for all of them.
int SetEchoTail(int echoTail) {
  Settings().echoTail = echoTail;
  LogMessage("[AvCore] : SetEchoTail[%d]", echoTail);
  return 0;
}

int GetEchoTail(int* echoTail) {
  if (echoTail == nullptr) return kBadArgument;
  *echoTail = Settings().echoTail;
  LogMessage("[AvCore] : GetEchoTail[%d]", *echoTail);
  return 0;
}

// Process-wide as well, so no stream is held and no registry is needed; the value is stored as
// given, not reduced to 0 or 1.
int SetIsAEC(int aec) {
  Switches().enableAEC = aec;
  LogMessage("[AvCore] : SetIsAEC AEC[%d]", aec);
  return 0;
}

int GetIsAEC(int* aec) {
  if (aec == nullptr) return kBadArgument;
  *aec = Switches().enableAEC;
  LogMessage("[AvCore] : GetIsAEC AEC[%d]", *aec);
  return 0;
}

int SetIsAGC(int streamID, int isAGC) {
  LogMessage("[AvCore] : SetIsAGC isAGC[%d]", isAGC);
  return 0;
}

int GetIsAGC(int streamID, int* isAGC) {
  if (isAGC == nullptr) LogError("[AvCore] : GetIsAGC param is NULL");
  return 0;
}

int TakePicture(int streamID, void* data, int length) { return 0; }

int GetStreamInfo(void* info, int length) { return 0; }

}  // extern "C"
