/*
 * Binds the stream's outside calls to the real codec hub, render factory, settings and live
 * streams, and can load the decoder ahead of the first stream. Most settings are wrapped in
 * functions, so a change reaches a running stream at its next read.
 */
#include "avcore/video/video_recv_env.h"

#include "avcore/core/codec_config.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/live/live_frame.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/render_factory.h"
#include "avcore/video/decoder_choice.h"
#include "avcore/video/video_packet.h"
#include "avcore/video/video_recv_stream.h"
#include "codec_hub.h"

namespace avcore {

VideoRecvEnv FrameworkVideoRecvEnv() {
  VideoRecvEnv env;
  env.decoder = {&ZRVideoCodecCreate, &ZRVideoCodecDestroy, &ZRVideoCodecSetCallBack, &ZRVideoCodecInit,
                 &ZRVideoCodecGetCodecParam, &ZRVideoCodecRelease, &ZRPushVideoFrame};
  env.render = {&ZRMediaRenderFactory::CreateVideoRender, &ZRMediaRenderFactory::DestroyVideoRender};
  env.clockMs = [] { return GetPerfCounterMs(); };
  // Decided once, when the record is built: switching player mode later does not add or remove the
  // clock of an existing stream.
  if (Switches().isPlayer.load() != 0) env.recordClock = &PlayerRecordClock();
  env.renderVideo = [] { return Switches().renderVideo.load(); };
  env.isPlayer = [] { return Switches().isPlayer.load(); };
  env.hardwareDecoder = [] { return Settings().decoderType.load(); };
  env.configuredDecoderType = [] { return ReadDecoderType(); };
  env.rightMarginMs = [] { return Settings().syncRegionRight.load(); };
  env.defaultPicture = [](int kind) { return DefaultPicturePath(kind); };
  env.eventCallback = [] { return Settings().eventCallback.load(); };
  // Passes the picture's time stamp and orientation on, which the record picture call below does
  // not.
  env.liveFrame = [](int liveID, const LiveSourceInfo* info, const uint8_t* picture, int length,
                     int64_t timestamp, int orientation) {
    OnLiveFrameEx(liveID, info, 4, 0, picture, length, timestamp, orientation);
  };
  env.liveRecordFrame = [](int liveID, const LiveSourceInfo* info, const uint8_t* picture, int length) {
    OnLiveFrame(liveID, info, 10, 0, picture, length);
  };
  return env;
}

void LoadVideoDecoderAhead(const VideoRecvEnv& env) {
  VideoCodecParam param{};
  param.width = VideoRecvStream::kStartWidth;
  param.height = VideoRecvStream::kStartHeight;
  // Uses the same chooser with the current settings, so a later change of decoder type can make
  // the first stream load another one.
  param.type = ChooseDecoderType(kCodecH264, env.hardwareDecoder(), env.configuredDecoderType());
  // Creating is enough here: the decoder is neither initialised nor fed, and a null result needs
  // no destroy.
  if (IVideoCodec* decoder = env.decoder.create(&param, 0, nullptr)) env.decoder.destroy(decoder);
}

}  // namespace avcore
