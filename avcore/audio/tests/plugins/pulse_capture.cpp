// Test capture plug-ins that record the PulseAudio test server, built under
// the names of the outside capture plug-ins: as the microphone plug-in
// (PULSE_CAPTURE_LOOPBACK 0) it records the capture source whose
// description contains the device name; as the loopback plug-in (1) it
// records the monitor of the sink whose description contains it. Each
// started capture records on its own thread and delivers 20 ms frames of
// the requested format, each followed by its 8-byte millisecond timestamp,
// as media source 0, type 2. A recording that fails reports the device as
// lost through the creation record's callback.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pulse/def.h>

#include "avcore/include/zr_media_capture.h"
#include "platform/clock.h"
#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kFrameMs = 20;
constexpr int kReadTimeoutMs = 200;

class PulseCapture final : public IZRMediaCapture {
 public:
  explicit PulseCapture(const AudioCaptureCreateParam& param) : param_(param) {
    device_.assign(param.deviceName, strnlen(param.deviceName, sizeof(param.deviceName)));
  }
  ~PulseCapture() { Stop(); }

  int SetMediaCallback(IZRMediaCallback* sink) override {
    if (sink == nullptr) return -10001;
    sink_ = sink;
    return 0;
  }

  int Start() override {
    if (sink_ == nullptr || thread_.joinable()) return -1;
    plat::PulseFormat format;
    if (!plat::pulse_sample_for_bits(param_.bitsPerSample, &format.sample) || param_.bitsPerSample != 16 ||
        param_.sampleRate <= 0 || param_.channels <= 0)
      return -1;
    format.rate = static_cast<uint32_t>(param_.sampleRate);
    format.channels = static_cast<uint32_t>(param_.channels);
    plat::Error error;
    context_ = plat::PulseContext::connect("test capture", &error);
    if (!context_) return -1;
    std::string source;
    if (!FindSource(&source)) {
      context_.reset();
      return -1;
    }
    // A device that goes away is lost, not exchanged for another.
    recorder_ = plat::PulseRecorder::open(*context_, "capture", source.c_str(), format, &error,
                                          plat::PulsePlayback::Moves::forbidden);
    if (!recorder_) {
      context_.reset();
      return -1;
    }
    frame_bytes_ = static_cast<size_t>(param_.sampleRate / (1000 / kFrameMs)) * format.frame_bytes();
    running_ = true;
    thread_ = std::thread([this] { Record(); });
    return 0;
  }

  int Stop() override {
    if (!thread_.joinable()) return 0;
    running_ = false;
    thread_.join();
    recorder_.reset();
    context_.reset();
    return 0;
  }

  int GetActualParam(int* width, int* height) override {
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    return 0;
  }
  int SetTimePointCallback(TimePointCallback) override { return 0; }

 private:
  // The server's name of the source to record, found by description.
  bool FindSource(std::string* source) {
    plat::Error error;
    std::vector<plat::PulseDeviceInfo> devices;
#if PULSE_CAPTURE_LOOPBACK
    if (!context_->list_sinks(&devices, &error)) return false;
    for (const auto& d : devices)
      if (d.description.find(device_) != std::string::npos) {
        *source = d.name + ".monitor";
        return true;
      }
#else
    if (!context_->list_sources(&devices, &error)) return false;
    for (const auto& d : devices)
      if (!d.is_monitor && d.description.find(device_) != std::string::npos) {
        *source = d.name;
        return true;
      }
#endif
    return false;
  }

  void Record() {
    std::vector<uint8_t> recorded;
    std::vector<uint8_t> frame(frame_bytes_ + 8);
    while (running_.load()) {
      plat::Error error;
      // A quiet spell is not a loss: only a failed stream is.
      if (!recorder_->read(&recorded, frame_bytes_, kReadTimeoutMs, &error) && error.code != PA_ERR_TIMEOUT) {
        if (param_.deviceLostCallback != nullptr) param_.deviceLostCallback(param_.streamID, device_.c_str(), 1);
        return;
      }
      size_t at = 0;
      while (recorded.size() - at >= frame_bytes_ && running_.load()) {
        std::memcpy(frame.data(), recorded.data() + at, frame_bytes_);
        const int64_t ts = static_cast<int64_t>(plat::monotonic_ms());
        std::memcpy(frame.data() + frame_bytes_, &ts, sizeof(ts));
        sink_->OnMediaFrame(0, 2, frame.data(), static_cast<int>(frame.size()));
        at += frame_bytes_;
      }
      recorded.erase(recorded.begin(), recorded.begin() + static_cast<long>(at));
    }
  }

  const AudioCaptureCreateParam param_;
  std::string device_;
  IZRMediaCallback* sink_ = nullptr;
  std::unique_ptr<plat::PulseContext> context_;
  std::unique_ptr<plat::PulseRecorder> recorder_;
  size_t frame_bytes_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

PLUGIN_API IZRMediaCapture* CreateAudioCapture(const AudioCaptureCreateParam* param) {
  if (param == nullptr) return nullptr;
  return new PulseCapture(*param);
}

PLUGIN_API void DestroyAudioCapture(IZRMediaCapture* capture) { delete static_cast<PulseCapture*>(capture); }
