/*
 * Passes each EncoderHub call straight to the codec hub's C functions and hands back their results
 * unchanged, keeping no state of its own. SessionRec uses it through ExportedHub when its
 * dependencies name no other hub.
 */
#include "recording/rec/encoder_hub.h"

#include "codec_hub.h"

namespace sessionrec {
namespace {

class Exported final : public EncoderHub {
 public:
  IVideoCodec* VideoCreate(VideoCodecParam* p, uint8_t e, void* u) override { return ZRVideoCodecCreate(p, e, u); }
  int32_t VideoSetCallBack(IVideoCodec* c, VideoFrameCallback f, VideoErrorCallback e) override {
    return ZRVideoCodecSetCallBack(c, f, e);
  }
  int32_t VideoInit(IVideoCodec* c, const VideoCodecParam* p) override { return ZRVideoCodecInit(c, p); }
  void VideoPush(IVideoCodec* c, const VCodecBuffer* f) override { ZRPushVideoFrame(c, f); }
  int32_t VideoRelease(IVideoCodec* c) override { return ZRVideoCodecRelease(c); }
  void VideoDestroy(IVideoCodec* c) override { ZRVideoCodecDestroy(c); }
  IAudioCodec* AudioCreate(AudioCodecParam* p, uint8_t e, void* u) override { return ZRAudioCodecCreate(p, e, u); }
  // The interface has no parameter for the hub's last argument, so it is fixed at 0 here.
  int32_t AudioSetCallBack(IAudioCodec* c, AudioFrameCallback f) override { return ZRAudioCodecSetCallBack(c, f, 0); }
  int32_t AudioInit(IAudioCodec* c, const AudioCodecParam* p) override { return ZRAudioCodecInit(c, p); }
  void AudioPush(IAudioCodec* c, const ACodecBuffer* f) override { ZRPushAudioFrame(c, f); }
  int32_t AudioRelease(IAudioCodec* c) override { return ZRAudioCodecRelease(c); }
  void AudioDestroy(IAudioCodec* c) override { ZRAudioCodecDestroy(c); }
};

}  // namespace

EncoderHub& ExportedHub() {
  // Made on the first call, which C++ guards against concurrent callers, and never deleted, so
  // recorders torn down at process exit still have a valid hub.
  static Exported* hub = new Exported();
  return *hub;
}

}  // namespace sessionrec
