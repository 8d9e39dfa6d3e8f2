// Video send control and framework settings (avcore_video_settings.h).
#include "avcore/core/codec_config.h"
#include "avcore/core/exports/export_frame.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/media_clock.h"
#include "avcore/include/avcore_video_settings.h"

using namespace avcore;

namespace {

// The stream kinds that the mosaic and key frame exports accept; an identifier of another kind is
// turned away before any lookup.
constexpr std::initializer_list<int> kVideoSenders = {VIDEO_SEND, VIDEO_SENDMR, VIRTUAL_LAYER_SEND};

// Runs a mosaic operation; -1 with `refusal` logged for another block, no
// framework, no stream or a null region.
template <class Op>
int MosaicExport(int streamID, const MosaicRegionParam* region, const char* refusal, const char* name, Op&& op) {
  if (!IdIn(streamID, kVideoSenders) || region == nullptr) {
    LogError("%s", refusal);
    return -1;
  }
  // Two results are kept apart: CallIfPresent tells whether the operation ran at all, and ret
  // carries the operation's own code, which is returned unchanged.
  int ret = 0;
  if (!CallIfPresent(streamID, &ret, op)) {
    LogError("%s", refusal);
    return -1;
  }
  const char* cls = StreamClassOfId(streamID);
  if (ret == 0)
    LogMessage("%s %s success", cls, name);
  else
    LogError("%s %s failed", cls, name);
  return ret;
}

}  // namespace

extern "C" {

int AddMosaicRegion(int streamID, const MosaicRegionParam* region) {
  return MosaicExport(streamID, region, "SetMosaicRegion : Only video send stream support SetMosaicRegion",
                      "SetMosaicRegion", [&](IIStream* s) { return s->AddMosaicRegion(region); });
}

int RemoveMosaicRegion(int streamID, const MosaicRegionParam* region) {
  return MosaicExport(streamID, region, "RemoveMosaicRegion : Only video send stream support RemoveMosaicRegion",
                      "RemoveMosaicRegion", [&](IIStream* s) { return s->RemoveMosaicRegion(region); });
}

// A negative type or a stream of another kind gives kBadArgument, a stream that cannot be reached
// gives -1, and otherwise the stream's own code is returned.
int ForcePushIFrame(int streamID, int type) {
  if (type < 0 || !IdIn(streamID, kVideoSenders)) {
    LogError("[AvCore] : Invalid streamID %d", streamID);
    return kBadArgument;
  }
  int ret = 0;
  if (!CallIfPresent(streamID, &ret, [&](IIStream* s) { return s->ForcePushIFrame(type); })) {
    LogError("[AvCore] : ForcePushIFrame failed streamID %d", streamID);
    return -1;
  }
  if (ret == 0)
    LogMessage("[AvCore]: Stream %d ForcePushIFrame success", streamID);
  else
    LogError("[AvCore]: Stream %d ForcePushIFrame failed", streamID);
  return ret;
}

int SetMosaicLevel(int level) {
  // The lowest level accepted is 2, and there is no upper limit. A refused value leaves the
  // current level in place.
  if (level < 2) {
    LogError("SetMosaicLevel : invalid value[%d], mosaic level must greater than 1", level);
    return -1;
  }
  Settings().mosaicLevel = level;
  LogMessage("SetMosaicLevel to %d", level);
  return 0;
}

int SetDecoderType(int type) {
  // Any non-zero type is stored as 1, so 7 and -1 both read back as 1.
  Settings().decoderType = type != 0 ? 1 : 0;
  LogMessage("SetDecoderType : %d", Settings().decoderType.load());
  return 0;
}

int SetFrameworkEventCallback(FrameworkEventCallback callback) {
  // Null is accepted and puts the setting back to its starting state of no callback.
  Settings().eventCallback = callback;
  return 0;
}

int GetVideoCodecInfo(int* codec, int* type) {
  // Either output may be null when the caller wants just the other, but at least one is required.
  if (codec == nullptr && type == nullptr) return -1;
  int configuredCodec = -1, configuredType = -1;
  // A configured value outside 0 to 9 is not an error here: with 12, both outputs receive -1 and
  // the call still returns 0.
  VideoCodecOfEncoderType(ReadEncoderType(), &configuredCodec, &configuredType);
  if (codec != nullptr) *codec = configuredCodec;
  if (type != nullptr) *type = configuredType;
  return 0;
}

int64_t GetAvCoreTime() { return GetPerfCounterMs(); }

void SetAvCoreTime(int64_t value) {}

}  // extern "C"
