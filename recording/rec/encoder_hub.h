// The codec hub as the session recorder drives it: the twelve calls it
// makes, behind one interface so that tests can hand the recorder a hub of
// their own (a hardware probe that says yes, fake plug-ins). Thread-safety
// and results are those of codec/hub/codec_hub.h.
#pragma once

#include <cstdint>

#include "codec/audio_codec.h"
#include "codec/video_codec.h"

namespace sessionrec {

class EncoderHub {
 public:
  virtual ~EncoderHub() = default;
  virtual IVideoCodec* VideoCreate(VideoCodecParam* param, uint8_t encoder, void* user) = 0;
  virtual int32_t VideoSetCallBack(IVideoCodec* codec, VideoFrameCallback frame, VideoErrorCallback error) = 0;
  virtual int32_t VideoInit(IVideoCodec* codec, const VideoCodecParam* param) = 0;
  virtual void VideoPush(IVideoCodec* codec, const VCodecBuffer* frame) = 0;
  virtual int32_t VideoRelease(IVideoCodec* codec) = 0;
  virtual void VideoDestroy(IVideoCodec* codec) = 0;
  virtual IAudioCodec* AudioCreate(AudioCodecParam* param, uint8_t encoder, void* user) = 0;
  virtual int32_t AudioSetCallBack(IAudioCodec* codec, AudioFrameCallback frame) = 0;
  virtual int32_t AudioInit(IAudioCodec* codec, const AudioCodecParam* param) = 0;
  virtual void AudioPush(IAudioCodec* codec, const ACodecBuffer* frame) = 0;
  virtual int32_t AudioRelease(IAudioCodec* codec) = 0;
  virtual void AudioDestroy(IAudioCodec* codec) = 0;
};

// The process's hub, through libCodecHub.so's exports.
EncoderHub& ExportedHub();

}  // namespace sessionrec
