// AMDDecode: the H.264 ('264h') and HEVC ('VP8j') decoder of AmdPlug on an
// AMF decoder component. The host's thread hands each access unit to the
// component (the first key frame that brings every parameter set becomes
// the component's extra data and initialises it); the worker queries
// decoded surfaces every 25 ms and delivers each as packed NV12 of the
// configured size with the timestamp of the frame it came from. A surface
// whose planes are not of the configured size is not delivered. Other type
// codes are refused at Init (no component decodes them).
//
// Threading: lifecycle calls and pushes from one host thread at a time,
// never from inside a callback; the frame callback runs on the worker.
// `runtime` and `log` must outlive the decoder.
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
#include "nv_rules.h"

namespace amdplug {

class AMDDecode final : public IVideoCodec {
 public:
  // Parameter sets together above this are refused.
  static constexpr size_t kMaxHeader = 256;

  AMDDecode(void* user, const codec::CodecLogger& log, AMDFactory& runtime);
  ~AMDDecode() override;
  AMDDecode(const AMDDecode&) = delete;
  AMDDecode& operator=(const AMDDecode&) = delete;

  // 0; -1 bad record, other type code or no factory; kNoRuntime or the
  // runtime's result when it cannot start; -3 no picture buffer; -4 no
  // worker; -6 context, device, component or property refused.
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
  int decode_head_and_init(const VCodecBuffer& frame);
  void worker_loop();
  void deliver(amf::AMFData* data);
  int32_t stop();

  void* const user_;
  const codec::CodecLogger& log_;

  // The host thread's (the worker only uses the component and reads
  // params_ while it runs).
  VideoCodecParam params_{};
  bool initialised_ = false;
  nvplug::ParameterSets sets_;
  AmfSession session_;
  std::atomic<bool> stream_ready_{false};
  std::atomic<VideoFrameCallback> frame_callback_{nullptr};

  // The worker's.
  std::vector<uint8_t> picture_;
  VCodecBuffer output_{};

  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;  // guarded by mutex_
};

}  // namespace amdplug
