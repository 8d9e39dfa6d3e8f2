// CreateStream, DeleteStream, CreateMRStream, DeleteMRStream, UpdateStream.
#include <cstring>

#include "avcore/core/exports/board_layer_streams.h"
#include "avcore/core/exports/export_frame.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/live/live_stream.h"
#include "avcore/include/avcore_stream_lifecycle.h"

using namespace avcore;

namespace {

// Applies the setters of a new stream in order; the first failure is kept
// and stops the rest.
class Configurer {
 public:
  // The three strings are kept as bare pointers, so they must outlive the object.
  // CreateAndRegister meets this by holding the Configurer on its own stack while the names it was
  // given stay in use.
  Configurer(const char* exportName, const char* cls, const char* var)
      : export_(exportName), cls_(cls), var_(var) {}

  template <class Setter>
  void Apply(const char* setter, Setter&& call) {
    // Once a code is held, later setters are not even called. If the second of five setters
    // returns -3, setters three to five are skipped and result() gives -3.
    if (ret_ != 0) return;
    int ret = call();
    if (ret != 0) {
      LogError("[AvCore] : %s %s %s->%s Failed, ret[%d]!", export_, cls_, var_, setter, ret);
      ret_ = ret;
    }
  }
  // A member that is not there: logged, creation goes on.
  void Missing(const char* member) { LogError("[AvCore] : %s %s %s is NULL", export_, cls_, member); }
  // Zero means that no setter which ran has failed. Members reported through Missing leave it at
  // zero, so a stream with absent members can still be registered.
  int result() const { return ret_; }

 private:
  const char* export_;
  const char* cls_;
  const char* var_;
  int ret_ = 0;
};

// The names returned here appear only in log lines, so an unlisted code gets a general name
// instead of an error.
const char* SetterVariable(int code) {
  switch (code) {
    case VIDEO_SEND: return "pVSS";
    case VIDEO_RECV: return "pVRS";
    case AUDIO_SEND: return "pASS";
    case AUDIO_RECV: return "pARS";
    case SOUND_BLEND_SEND: return "pSBSS";
    case SOUND_BLEND_RECV: return "pSBRS";
    case LIVE: return "pLS";
    case VIDEO_SENDMR: return "pVSMRS";
    default: return "pStream";
  }
}

// Shared by the video, audio and MR senders. A null inner source pointer skips the setter and is
// logged, while the remaining setters still run.
void ApplySource(Configurer& c, IIStream* s, const StreamSource& source) {
  if (source.source == nullptr) {
    c.Missing("param->source.source");
    return;
  }
  // The caller's record is const, so the reserved field is cleared in a local copy. Apply runs the
  // lambda before it returns, which keeps the address of the copy valid for the length of the
  // SetSource call and no longer.
  StreamSource copy = source;
  copy.reserved = 0;
  c.Apply("SetSource", [&] { return s->SetSource(&copy); });
}

void ApplySynID(Configurer& c, IIStream* s, const char* synID, const char* var) {
  if (synID == nullptr) {
    // The text is held in a named string so that the pointer from c_str() stays valid while
    // Missing logs it. For a video receiver it reads "pVRS->SetSynID synID".
    std::string what = std::string(var) + "->SetSynID synID";
    c.Missing(what.c_str());
    return;
  }
  c.Apply("SetSynID", [&] { return s->SetSynID(synID); });
}

// Runs the setters that belong to one stream code, in a fixed order. An absent member is logged
// and passed over, but a setter that fails stops the ones after it through the shared Configurer.
// The lambdas capture by reference, which works because Apply calls them at once and does not
// store them.
void Configure(Configurer& c, int code, IIStream* s, const char* synID, const StreamParam* param) {
  const char* var = SetterVariable(code);
  switch (code) {
    case VIDEO_SEND: {
      // With no record there is nothing to apply, yet the result stays zero, so CreateAndRegister
      // still adds the unconfigured stream.
      if (param == nullptr) return c.Missing("param");
      const VideoSendStreamParam& p = param->param.vsParam;
      ApplySource(c, s, param->source);
      if (p.capParam) c.Apply("SetVideoCaptureParam", [&] { return s->SetVideoCaptureParam(p.capParam); });
      else c.Missing("param->param.vsParam.capParam");
      if (p.encParam) c.Apply("SetVideoEncodeParam", [&] { return s->SetVideoEncodeParam(p.encParam); });
      else c.Missing("param->param.vsParam.encParam");
      if (p.displayWindow) c.Apply("SetDisplayWindow", [&] { return s->SetDisplayWindow(p.displayWindow, p.aspx, p.aspy); });
      else c.Missing("param->param.vsParam.displayWindow");
      if (p.frmSend) c.Apply("RegisterFrameSendFunc", [&] { return s->RegisterFrameSendFunc(p.frmSend); });
      else c.Missing("param->param.vsParam.frmSend");
      if (p.frmSendType) c.Apply("RegisterFrameSendTypeFunc", [&] { return s->RegisterFrameSendTypeFunc(p.frmSendType); });
      else c.Missing("param->param.vsParam.frmSendType");
      return;
    }
    case VIDEO_RECV: {
      if (param == nullptr) {
        c.Missing("param");
      } else {
        // A receive stream without a window still decodes (pictures go to
        // callbacks and live streams); the stream refuses a null window, so
        // the setter is skipped rather than failing the creation.
        const VideoRecvStreamParam& p = param->param.vrParam;
        if (p.displayWindow) c.Apply("SetDisplayWindow", [&] { return s->SetDisplayWindow(p.displayWindow, p.aspx, p.aspy); });
        else c.Missing("param->param.vrParam.displayWindow");
      }
      // Applied outside the branch above, so a receiver created without a record still gets its
      // synID.
      return ApplySynID(c, s, synID, var);
    }
    case AUDIO_SEND:
    case SOUND_BLEND_SEND: {
      if (param == nullptr) return;  // the mixed-mode stream without a record
      const AudioSendStreamParam& p = param->param.asParam;
      ApplySource(c, s, param->source);
      if (p.capParam) c.Apply("SetAudioCaptureParam", [&] { return s->SetAudioCaptureParam(p.capParam); });
      else c.Missing("param->param.asParam.capParam");
      if (p.encParam) c.Apply("SetAudioEncodeParam", [&] { return s->SetAudioEncodeParam(p.encParam); });
      else c.Missing("param->param.asParam.encParam");
      if (p.frmSend) c.Apply("RegisterFrameSendFunc", [&] { return s->RegisterFrameSendFunc(p.frmSend); });
      else c.Missing("param->param.asParam.frmSend");
      if (p.frmSendType) c.Apply("RegisterFrameSendTypeFunc", [&] { return s->RegisterFrameSendTypeFunc(p.frmSendType); });
      else c.Missing("param->param.asParam.frmSendType");
      return;
    }
    case AUDIO_RECV:
    case SOUND_BLEND_RECV: {
      if (param != nullptr) {
        // The inline name is read up to its bound even when the host did not
        // terminate it.
        const char* inline_name = param->param.arParam.deviceName;
        // The buffer starts zeroed and at most its size minus one bytes are copied, so the last
        // byte stays zero and the name is terminated. A name of kAudioDeviceNameBytes characters
        // or more loses its tail.
        char device[kAudioDeviceNameBytes] = {};
        std::memcpy(device, inline_name, strnlen(inline_name, sizeof(device) - 1));
        // An empty name leaves the render device unset without a log line, unlike the other absent
        // members.
        if (device[0] != '\0') c.Apply("SetAudioRender", [&] { return s->SetAudioRender(device); });
      }
      return ApplySynID(c, s, synID, var);
    }
    case LIVE: {
      // The order of the two tests matters, since the inner pointer can be read only when the
      // record exists.
      if (param == nullptr || param->param.lvParam.param == nullptr) return c.Missing("param->param.lvParam.param");
      // This rate is process-wide, not per stream: the last live stream configured decides it. It
      // is stored before SetLiveParam runs, so code reading the shared setting during that call
      // sees the new rate.
      Settings().liveSampleRate = param->param.lvParam.param->samplerate;
      // SetLiveParam is called on LiveStream and not on IIStream, so the narrower pointer is
      // needed first.
      LiveStream* live = s->AsLiveStream();
      if (live == nullptr) return c.Missing("LiveStream");
      c.Apply("SetLiveParam", [&] { return live->SetLiveParam(param->param.lvParam.param); });
      return;
    }
    default:
      return;
  }
}

// Makes the stream, configures it, then registers it. Configuring comes before AddStream so that
// no other caller can reach a half-configured stream by identifier. Returns the identifier,
// kNoMemory, the first failing setter's code, or whatever AddStream answered.
int CreateAndRegister(const char* exportName, int code, const char* synID, const void* record,
                      const std::function<void(Configurer&, IIStream*)>& configure) {
  StreamManager* registry = FrameworkRegistry();
  const char* cls = StreamClassName(code);
  std::unique_ptr<IIStream> stream = registry->MakeStream(StreamCreateRequest{code, synID, record});
  if (!stream) {
    LogError("[AvCore] : %s new %s Failed!", exportName, cls);
    return kNoMemory;
  }
  Configurer configurer(exportName, cls, SetterVariable(code));
  configure(configurer, stream.get());
  if (configurer.result() != 0) return configurer.result();  // the stream dies here
  // Ownership passes to the registry here, so the local pointer must not be used afterwards. A
  // result of zero or below is handed to the caller without the success line.
  int id = registry->AddStream(code, std::move(stream));
  if (id > 0) LogMessage("[AvCore] : %s %s Success StreamID[%d].", exportName, cls, id);
  return id;
}

// Stops and deletes a stream taken out of the registry. A stream whose stop
// (or a live stream whose detach) fails is deleted all the same: it can no
// longer be reached by identifier, and a leaked running stream would go on
// using devices and threads. The first failing code is returned.
int StopAndDelete(int id, std::unique_ptr<IIStream> stream) {
  const char* cls = StreamClassOfId(id);
  int ret = stream->StopStream();
  if (ret != 0) LogError("[AvCore] : %s StreamID[%d] StopStream  Failed, ret[%d]", cls, id, ret);
  // Only a live stream answers non-null here, and it is detached after its stop and before its
  // destruction.
  if (LiveStream* live = stream->AsLiveStream()) {
    int detach = live->UnRegisterLiveStreamID();
    if (detach != 0) {
      LogError("[AvCore] : LiveStream StreamID[%d] UnRegisterLiveStreamID  Failed, ret[%d]", id, detach);
      // The stop's code has priority: a stop of -3 with a detach of -5 returns -3, while a stop of
      // 0 with the same detach returns -5.
      if (ret == 0) ret = detach;
    }
  }
  // Destroyed before the result is logged, so the line is written only once the object is gone.
  stream.reset();
  if (ret == 0)
    LogMessage("[AvCore] : %s StreamID[%d] DeleteStream Success!", cls, id);
  else
    LogError("[AvCore] : %s StreamID[%d] deleted after a failed stop, ret[%d]", cls, id, ret);
  return ret;
}

}  // namespace

extern "C" {

// Translates the public stream type into an internal code and hands it to CreateAndRegister. White
// board and virtual layer types leave through their own creation functions instead.
int CreateStream(int type, const char* synID, const StreamParam* param) {
  if (!FrameworkInitialised() || FrameworkRegistry() == nullptr) {
    LogError("[AvCore] : CreateStream AvCore has not Init!");
    return kNotInitialised;
  }
  int code = 0;
  switch (type) {
    case STREAM_TYPE_VIDEO_SEND: code = VIDEO_SEND; break;
    case STREAM_TYPE_VIDEO_RECV: code = VIDEO_RECV; break;
    case STREAM_TYPE_AUDIO_SEND:
      // The null test guards the isMix read, and both conditions lead to the mixed variant. A null
      // record thus gives SOUND_BLEND_SEND, and plain AUDIO_SEND needs a record whose isMix is 0.
      code = param == nullptr || param->param.asParam.isMix != 0 ? SOUND_BLEND_SEND : AUDIO_SEND;
      break;
    case STREAM_TYPE_AUDIO_RECV:
      code = param == nullptr || param->param.arParam.isMix != 0 ? SOUND_BLEND_RECV : AUDIO_RECV;
      break;
    case STREAM_TYPE_LIVE: code = LIVE; break;
    case STREAM_TYPE_WHITE_BOARD_SEND:
    case STREAM_TYPE_WHITE_BOARD:
      return avcore::CreateWhiteBoardStream(type, param ? &param->param.wbWindow : nullptr);
    case STREAM_TYPE_VIRTUAL_LAYER_SEND:
      // The sender's parameter is already a pointer and is passed as it is, whereas the receiver
      // below passes the address of vrParam, the member that a video receiver also uses.
      return avcore::CreateVirtualLayerStream(type, synID, param ? param->param.vlSendParam : nullptr);
    case STREAM_TYPE_VIRTUAL_LAYER_RECV:
      return avcore::CreateVirtualLayerStream(type, synID, param ? &param->param.vrParam : nullptr);
    default:
      return kBadArgument;
  }
  return CreateAndRegister("CreateStream", code, synID, param,
                           [&](Configurer& c, IIStream* s) { Configure(c, code, s, synID, param); });
}

int DeleteStream(int streamID) {
  int code = StreamCodeOfId(streamID);
  // MR streams have their own export, DeleteMRStream, so their identifiers are refused here.
  if (!CodeHasList(code) || code == VIDEO_SENDMR) return kBadArgument;
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) return kNotInitialised;
  if (code == WHITE_BOARD) return avcore::DeleteWhiteBoardStream(streamID);
  // RemoveStream takes the stream out of the registry and hands over ownership. Stopping therefore
  // works on an object that lookups by identifier no longer find.
  std::unique_ptr<IIStream> stream = registry->RemoveStream(streamID);
  if (!stream) {
    LogError("[AvCore] : %s StreamID[%d] DeleteStream is not exist!", StreamClassName(code), streamID);
    return kNoStream;
  }
  return StopAndDelete(streamID, std::move(stream));
}

int CreateMRStream(int type, const MRStreamParam* param) {
  if (!FrameworkInitialised() || FrameworkRegistry() == nullptr) {
    LogError("[AvCore] : CreateStream AvCore has not Init!");
    return kNotInitialised;
  }
  if (type < 0 || type > 7) {
    LogError("[AvCore] : CreateMRStream StreamType is Error, type[%d]", type);
    return kBadArgument;
  }
  // Other types within 0 to 7 are refused with the same code as those outside it, but without a
  // log line.
  if (type != STREAM_TYPE_VIDEO_SENDMR) return kBadArgument;
  return CreateAndRegister("CreateMRStream", VIDEO_SENDMR, nullptr, param, [&](Configurer& c, IIStream* s) {
    if (param == nullptr) return c.Missing("param");
    ApplySource(c, s, param->source);
    if (param->camParam) c.Apply("SetVideoCaptureParam", [&] { return s->SetVideoCaptureParam(param->camParam); });
    else c.Missing("param->camParam");
    // The last argument tells the two encoders apart: 0 for the HD parameters and 1 for the SD
    // ones. Either may be absent without affecting the other.
    if (param->encHDParam) c.Apply("SetVideoEncodeParam", [&] { return s->SetVideoEncodeParam(param->encHDParam, 0); });
    else c.Missing("param->encHDParam");
    if (param->encSDParam) c.Apply("SetVideoEncodeParam", [&] { return s->SetVideoEncodeParam(param->encSDParam, 1); });
    else c.Missing("param->encSDParam");
    if (param->displayWindow)
      c.Apply("SetDisplayWindow", [&] { return s->SetDisplayWindow(param->displayWindow, param->aspx, param->aspy); });
    else c.Missing("param->displayWindow");
    // Both callbacks go in through one call, so if either is null neither is registered.
    if (param->frmHDSendType && param->frmSDSendType)
      c.Apply("RegisterMRFrameSendTypeFunc",
              [&] { return s->RegisterMRFrameSendTypeFunc(param->frmHDSendType, param->frmSDSendType); });
    else
      c.Missing("param->frmHDSendType && param->frmSDSendType");
  });
}

int DeleteMRStream(int streamID) {
  if (StreamCodeOfId(streamID) != VIDEO_SENDMR) {
    LogError("[AvCore] : DeleteMRStream  invalid StreamID[%d]", streamID);
    return kBadArgument;
  }
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) return kNotInitialised;
  std::unique_ptr<IIStream> stream = registry->RemoveStream(streamID);
  if (!stream) {
    LogError("[AvCore] : VideoSendMRStream StreamID[%d] DeleteStream is not exist!", streamID);
    return kNoStream;
  }
  return StopAndDelete(streamID, std::move(stream));
}

// Identifiers 1 to 100 reach the stream. For example, 100 is dispatched, 101 gives -1, and 0 or
// 701 gives kBadArgument.
int UpdateStream(int streamID, const StreamParam* param) {
  if (streamID < 1 || streamID > 700) {
    LogError("[AvCore] : UpdateStream Invalid streamID[%d]", streamID);
    return kBadArgument;
  }
  if (streamID > 100) {
    LogError("[AvCore] : UpdateStream only video send stream support update stream");
    return -1;
  }
  return DispatchToStream(ExportFrame{"UpdateStream"}, streamID,
                          [&](IIStream* s) { return s->UpdateStream(param); });
}

}  // extern "C"
