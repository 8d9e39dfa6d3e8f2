#include "avcore/audio/local_capture.h"

#include <algorithm>
#include <cstring>

#include "avcore/core/capture_factory.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {

CaptureOps DefaultCaptureOps() {
  return CaptureOps{&ZRMediaCaptureFactory::CreateAudioCapture, &ZRMediaCaptureFactory::DestroyAudioCapture};
}

int CheckStreamSource(const StreamSource* source, const char* tag) {
  if (source == nullptr) {
    LogError("%s : SetSource Failed! invalid param", tag);
    return -10001;
  }
  if (source->type < 0 || source->type > 3) {
    LogError("%s : SetSource source->type invalid param", tag);
    return -10001;
  }
  if (source->source == nullptr || source->source[0] == '\0') {
    LogError("%s : SetSource source->source is NULL", tag);
    return -10001;
  }
  return 0;
}

bool IsCapturedAudio(int mediaSource, int mediaType, const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) {
    LogError("[SoundBlendSendStream] : OnMediaFrame Invalid Frame Date!");
    return false;
  }
  if (mediaSource < 0 || mediaSource > 7) {
    LogError("[ZRAudioSendStream] : OnMediaFrame Invalid mediaSource!");
    return false;
  }
  if (mediaType < 0 || mediaType > 2) {
    LogError("[ZRAudioSendStream] : OnMediaFrame Invalid mediaType!");
    return false;
  }
  return mediaSource == 0 && mediaType == 2;
}

bool LocalCapture::SetDevice(const char* name) {
  if (name == nullptr || std::strlen(name) > kMaxNameChars) return false;
  device_ = name;
  std::memset(param_.deviceName, 0, sizeof(param_.deviceName));
  std::memcpy(param_.deviceName, device_.data(), device_.size());
  return true;
}

void LocalCapture::SetFormat(int sampleRate, int bitsPerSample, int channels) {
  param_.sampleRate = sampleRate;
  param_.bitsPerSample = bitsPerSample;
  param_.channels = channels;
}

void LocalCapture::SetDeviceLost(DeviceLostCallback callback, int streamID) {
  param_.deviceLostCallback = callback;
  param_.streamID = streamID;
}

bool LocalCapture::Stale() const {
  return made_.sampleRate != param_.sampleRate || made_.bitsPerSample != param_.bitsPerSample ||
         made_.channels != param_.channels || made_.deviceLostCallback != param_.deviceLostCallback ||
         made_.streamID != param_.streamID ||
         std::memcmp(made_.deviceName, param_.deviceName, sizeof(param_.deviceName)) != 0;
}

int LocalCapture::Create(IZRMediaCallback* sink, TimePointCallback timePoint) {
  if (capture_ != nullptr && (!running_ || Stale())) Destroy();
  if (capture_ == nullptr) {
    capture_ = ops_.create(&param_);
    if (capture_ == nullptr) return -10000;
    made_ = param_;
    if (capture_->SetMediaCallback(sink) != 0 ||
        (timePoint != nullptr && capture_->SetTimePointCallback(timePoint) != 0)) {
      ops_.destroy(capture_);
      capture_ = nullptr;
      return -9975;
    }
  }
  if (running_) return 0;
  if (capture_->Start() != 0) return -9990;
  running_ = true;
  return 0;
}

int LocalCapture::Restart(IZRMediaCallback* sink, int sinkFailure) {
  if (capture_ != nullptr && capture_->Stop() != 0) return -9989;
  if (capture_ != nullptr) ops_.destroy(capture_);
  capture_ = nullptr;
  running_ = false;
  int ret = Create(sink, nullptr);
  return ret == -9975 ? sinkFailure : ret;
}

int LocalCapture::Destroy() {
  if (capture_ == nullptr) return 0;
  int ret = capture_->Stop() == 0 ? 0 : -9989;
  ops_.destroy(capture_);
  capture_ = nullptr;
  running_ = false;
  return ret;
}

}  // namespace avcore::audio
