#include "avcore/audio/local_capture.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "avcore/core/capture_factory.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {
namespace {

// The captures that exist, so that a plug-in's device-lost report (which
// carries only the stream identifier and the device text) finds the
// object that made the capture. Left alive at exit: a capture thread may
// still report while the process ends.
struct LiveCapture {
  LocalCapture* owner;
  int streamID;
  std::string device;
  DeviceLostCallback forward;  // the callback the capture was made with
};
std::mutex g_live_mutex;
std::vector<LiveCapture>& g_live = *new std::vector<LiveCapture>();  // guarded by g_live_mutex

void Unlist(const LocalCapture* owner) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  g_live.erase(std::remove_if(g_live.begin(), g_live.end(), [&](const LiveCapture& c) { return c.owner == owner; }),
               g_live.end());
}

}  // namespace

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

void LocalCapture::OnDeviceLost(int streamID, const char* description, int needRestart) {
  std::vector<DeviceLostCallback> forward;
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    // Two streams may share an identifier (each in its own registry): the
    // device text then tells whose capture lost its device. Two that share
    // the device too are both taken as lost (a spare capture is remade at
    // its next start; a lost one is never kept).
    auto matches = [&](const LiveCapture& c, bool byDevice) {
      return c.streamID == streamID && (!byDevice || (description != nullptr && c.device == description));
    };
    const bool byDevice =
        std::count_if(g_live.begin(), g_live.end(), [&](const LiveCapture& c) { return matches(c, false); }) > 1 &&
        std::any_of(g_live.begin(), g_live.end(), [&](const LiveCapture& c) { return matches(c, true); });
    for (const LiveCapture& c : g_live) {
      if (!matches(c, byDevice)) continue;
      c.owner->lost_ = true;
      if (c.forward != nullptr && std::find(forward.begin(), forward.end(), c.forward) == forward.end())
        forward.push_back(c.forward);
    }
  }
  LogWarrning("[LocalCapture] : StreamID[%d] capture device %s lost", streamID,
              description != nullptr ? description : "");
  for (DeviceLostCallback callback : forward) callback(streamID, description, needRestart);
}

int LocalCapture::Create(IZRMediaCallback* sink, TimePointCallback timePoint) {
  if (capture_ != nullptr && (!running_ || lost_.load() || Stale())) Destroy();
  if (capture_ == nullptr) {
    made_ = param_;
    {
      // Listed before it is made: a capture may report its device lost as
      // soon as it runs.
      std::lock_guard<std::mutex> lock(g_live_mutex);
      g_live.push_back(LiveCapture{this, made_.streamID,
                                   std::string(made_.deviceName, strnlen(made_.deviceName, sizeof(made_.deviceName))),
                                   made_.deviceLostCallback});
    }
    AudioCaptureCreateParam request = made_;
    request.deviceLostCallback = &LocalCapture::OnDeviceLost;
    capture_ = ops_.create(&request);
    if (capture_ == nullptr) {
      Unlist(this);
      return -10000;
    }
    if (capture_->SetMediaCallback(sink) != 0 ||
        (timePoint != nullptr && capture_->SetTimePointCallback(timePoint) != 0)) {
      Forget();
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
  if (capture_ != nullptr) Forget();
  int ret = Create(sink, nullptr);
  return ret == -9975 ? sinkFailure : ret;
}

int LocalCapture::Destroy() {
  if (capture_ == nullptr) return 0;
  int ret = capture_->Stop() == 0 ? 0 : -9989;
  Forget();
  return ret;
}

void LocalCapture::Forget() {
  ops_.destroy(capture_);
  capture_ = nullptr;
  running_ = false;
  Unlist(this);
  lost_ = false;
}

}  // namespace avcore::audio
