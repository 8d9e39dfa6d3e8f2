// The plain exports of the software video plug-ins (X264Plug, SoftKpPlug):
// VideoCodecCreate asks the plug-in's own create_codec; every other export
// forwards to its slot. SetEncodeTypeIDR lives beside the plug-ins that
// export it (idr_export.cpp).
#include "codec/video_codec.h"
#include "plugin_exports.h"
#include "plugin_log.h"

namespace x264plug {

// The logger is built at the first call and shared from then on. Codecs keep a reference to it, so
// writers set later also reach codecs that already exist.
codec::CodecLogger& plugin_log() {
  static codec::CodecLogger log;
  return log;
}

}  // namespace x264plug

namespace {

constexpr const char* kSource = "soft_codec_imp.cpp";

const codec::CodecLogger& log() { return x264plug::plugin_log(); }

// Guards the exports that return a status: a null handle is logged under the caller's name and
// line, and the caller then returns -1.
bool codec_present(IVideoCodec* codec, const char* function, const char* what, int line) {
  if (codec != nullptr) return true;
  log().error("%s : %s Video SoftCodec %s Failed, line :%d", kSource, function, what, line);
  return false;
}

// Runs before codec_present in the exports that take a record, so when both pointers are null the
// log names the record.
bool record_present(const void* record, const char* function, int line) {
  if (record != nullptr) return true;
  log().error("%s : %s invalid param, line:%d!", kSource, function, line);
  return false;
}

}  // namespace

X264PLUG_API void SetVideoCodecLog(CodecLogFun message, CodecLogFun error, CodecLogFun warning,
                                   CodecLogFun debug) {
  // Replaces all four writers in one call; the order here must match set_writers.
  x264plug::plugin_log().set_writers(message, error, warning, debug);
}

X264PLUG_API IVideoCodec* VideoCodecCreate(const VideoCodecParam*, uint32_t encoder, void* user) {
  // The low byte alone chooses the kind: 1 makes an encoder, while 0x100 is masked to 0 and makes
  // a decoder. The parameter record is not read here; the codec gets its settings through
  // VideoCodecInit or VideoCodecSetCodecParam.
  IVideoCodec* codec = x264plug::create_codec(encoder & 0xff, user, log());
  if (codec == nullptr)
    log().error("%s : %s Create Video SoftCodec inst Failed, line :%d", kSource, "VideoCodecCreate",
                __LINE__);
  // A failed creation is logged and still returned as null, which the other exports accept as a
  // handle.
  return codec;
}

// Deleting a null handle does nothing, so the result of a failed creation may be passed here.
X264PLUG_API void VideoCodecDestroy(IVideoCodec* codec) { delete codec; }

X264PLUG_API int32_t VideoCodecInit(IVideoCodec* codec, const VideoCodecParam* param) {
  if (!record_present(param, "VideoCodecInit", __LINE__)) return -1;
  if (!codec_present(codec, "VideoCodecInit", "Init", __LINE__)) return -1;
  return codec->Init(param);
}

X264PLUG_API int32_t VideoCodecRelease(IVideoCodec* codec) {
  if (!codec_present(codec, "VideoCodecRelease", "Release", __LINE__)) return -1;
  return codec->Release();
}

X264PLUG_API int32_t VideoCodecSetDisplay(IVideoCodec* codec, void* window) {
  if (!codec_present(codec, "VideoCodecSetDisplay", "SetDisplay", __LINE__)) return -1;
  return codec->SetDisplayWindow(window);
}

X264PLUG_API int32_t VideoCodecGetDisplay(IVideoCodec* codec, void** window) {
  if (!codec_present(codec, "VideoCodecGetDisplay", "GetDisplay", __LINE__)) return -1;
  return codec->GetDisplayWindow(window);
}

X264PLUG_API int32_t VideoCodecSetCallBack(IVideoCodec* codec, VideoFrameCallback frame,
                                           VideoErrorCallback error) {
  if (!codec_present(codec, "VideoCodecSetCallBack", "SetCallBack", __LINE__)) return -1;
  // SetMediaCallback reports no status, so a present codec means success.
  codec->SetMediaCallback(frame, error);
  return 0;
}

X264PLUG_API int32_t VideoCodecSetCodecParam(IVideoCodec* codec, const VideoCodecParam* param) {
  if (!record_present(param, "VideoCodecSetCodecParam", __LINE__)) return -1;
  if (!codec_present(codec, "VideoCodecSetCodecParam", "SetCodecParam", __LINE__)) return -1;
  return codec->SetCodecParam(param);
}

X264PLUG_API int32_t VideoCodecGetCodecParam(IVideoCodec* codec, VideoCodecParam* param) {
  if (!record_present(param, "VideoCodecGetCodecParam", __LINE__)) return -1;
  if (!codec_present(codec, "VideoCodecGetCodecParam", "GetCodecParam", __LINE__)) return -1;
  return codec->GetCodecParam(param);
}

X264PLUG_API void PushVideoFrame(IVideoCodec* codec, const VCodecBuffer* frame) {
  // There is no status to return, and a null codec drops the frame without a log line.
  if (codec != nullptr) codec->PushVideoFrame(frame);
}
