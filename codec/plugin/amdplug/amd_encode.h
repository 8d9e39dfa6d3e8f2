// AMDEncode: the H.264 ('264h') and HEVC ('VP8j') encoder of AmdPlug on an
// AMF encoder component (set-up: amd_encode_rules.h). Each pushed picture
// ('i420', 'yv12', 'nv12'; formats without a defined conversion and other
// type codes are refused at Init) is copied into a new NV12 surface and
// submitted on the pushing thread; the worker queries encoded output at
// most twice per frame interval and hands the units a receiver needs
// (split_amd_output) to the frame callback behind four-byte start codes. A
// push of the wrong length flushes the component and is dropped. No IDR
// requests: SetEncodeTypeIDR does nothing.
//
// Threading: lifecycle calls and pushes from one host thread at a time,
// never from inside a callback; the frame callback runs on the worker.
// `runtime` and `log` must outlive the encoder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "amd_factory.h"
#include "amd_session.h"
#include "codec/codec_logger.h"
#include "codec/video_codec.h"

namespace amdplug {

class AMDEncode final : public IVideoCodec {
 public:
  AMDEncode(void* user, const codec::CodecLogger& log, AMDFactory& runtime);
  ~AMDEncode() override;
  AMDEncode(const AMDEncode&) = delete;
  AMDEncode& operator=(const AMDEncode&) = delete;

  // 0; -1 bad record or no factory; kNoRuntime or the runtime's result;
  // -3 no output buffer; -4 no worker; -6 context, device, component,
  // property or component start refused.
  int32_t Init(const VideoCodecParam* param) override;
  int32_t Release() override;  // always 0
  int32_t SetDisplayWindow(void* window) override;
  int32_t GetDisplayWindow(void** window) override;
  int32_t SetCodecParam(const VideoCodecParam* param) override;
  int32_t GetCodecParam(VideoCodecParam* param) override;
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override;
  void SetEncodeTypeIDR(int32_t) override {}

 private:
  bool fill_surface(amf::AMFSurface& surface, const uint8_t* frame);
  void worker_loop();
  void deliver(amf::AMFData* data);
  int32_t stop();

  void* const user_;
  const codec::CodecLogger& log_;

  VideoCodecParam params_{};
  size_t frame_length_ = 0;
  bool initialised_ = false;
  AmfSession session_;
  std::atomic<VideoFrameCallback> frame_callback_{nullptr};

  // The worker's.
  std::vector<uint8_t> output_;
  VCodecBuffer record_{};

  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;  // guarded by mutex_
};

}  // namespace amdplug
