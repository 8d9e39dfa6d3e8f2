// NvidiaEncode: the H.264 and HEVC ('VP8j') encoder of NvPlug on NVENC,
// through CNvHWEncoder. Pictures ('i420', 'yv12', 'nv12'; formats without a
// defined conversion are refused at Init) go into a ring of 4 NV12 input
// surfaces on the pushing thread and are submitted at once; one worker
// collects each finished bitstream in submission order, at most one per
// 1000 / (2 x fps) ms, splits it (OutputSplitter: parameter sets cached and
// sent again before every key unit, SEI and delimiters left out) and calls
// the frame callback once per unit, behind a four-byte start code, with the
// picture's timestamp and key flag.
//
// Ring: a buffer counts as in flight once its picture was submitted (a
// failed submission takes no place); with 4 in flight a push is dropped
// with a warning. A push of the wrong length first flushes the encoder
// (every picture in flight is delivered before the push returns), then is
// dropped.
//
// IDR frames: '264h' with igop has a GOP of fps x 300 and honours
// SetEncodeTypeIDR(1) at the first push after at least 2 x fps pushes since
// the last forced IDR; otherwise requests only log a warning.
// GetCodecParam reports '264h' as '264N' and 'VP8j' as '265N'.
//
// Threading: lifecycle calls and pushes from one host thread at a time,
// never from inside a callback; the frame callback runs on the worker, or
// on the pushing thread during a flush (never on both at once). `log` (and
// the tables of `fake`, when given) must outlive the encoder.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"
#include "forced_idr.h"
#include "nv_api.h"
#include "nv_hw_encoder.h"
#include "nv_rules.h"

namespace nvplug {

class NvidiaEncode final : public IVideoCodec {
 public:
  static constexpr int kBuffers = 4;

  // `fake`: tables to use instead of the system's libraries (tests).
  NvidiaEncode(void* user, const codec::CodecLogger& log, const NvEncodeApi* fake = nullptr);
  ~NvidiaEncode() override;
  NvidiaEncode(const NvidiaEncode&) = delete;
  NvidiaEncode& operator=(const NvidiaEncode&) = delete;

  // 0; -1 bad parameters; -2 no session object; -3 no output buffer; -4 no
  // worker; -6 CUDA, NVENC or encoder set-up failed (an encoder NVENC
  // refuses is also reported to the error callback as event -2).
  int32_t Init(const VideoCodecParam* param) override;
  int32_t Release() override;  // always 0
  int32_t SetDisplayWindow(void* window) override;
  int32_t GetDisplayWindow(void** window) override;
  int32_t SetCodecParam(const VideoCodecParam* param) override;
  int32_t GetCodecParam(VideoCodecParam* param) override;
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override;
  void SetEncodeTypeIDR(int32_t flag) override;

 private:
  bool init_cuda();
  void uninit_cuda();
  int configure_cuda_param();
  void load_next_frame(const HWEncodeBuffer& buffer, const uint8_t* data);
  void flush_encoder();
  bool collect_one();
  void deliver(const EncodedPicture& picture);
  void worker_loop();
  int32_t stop();

  void* const user_;
  const codec::CodecLogger& log_;
  const NvEncodeApi* const fake_;
  NvLibraries libraries_;
  NvEncodeApi api_;

  // The host thread's (the worker reads them only while it runs).
  VideoCodecParam params_{};
  size_t frame_length_ = 0;
  bool initialised_ = false;
  CUcontext context_ = nullptr;
  std::unique_ptr<CNvHWEncoder> session_;
  std::array<HWEncodeBuffer, kBuffers> buffers_{};
  x264plug::ForcedIdr idr_;
  std::atomic<bool> infinite_gop_{false};
  std::atomic<VideoFrameCallback> frame_callback_{nullptr};
  std::atomic<VideoErrorCallback> error_callback_{nullptr};

  // Collecting and delivering, by the worker or a flush.
  std::mutex collect_mutex_;
  std::optional<OutputSplitter> splitter_;  // guarded by collect_mutex_
  std::vector<uint8_t> output_;             // guarded by collect_mutex_
  VCodecBuffer record_{};                   // guarded by collect_mutex_

  std::thread worker_;
  std::mutex mutex_;  // the frame lock
  std::condition_variable changed_;
  bool running_ = false;                 // guarded by mutex_
  int in_flight_ = 0;                    // guarded by mutex_
  int next_input_ = 0, next_output_ = 0;  // guarded by mutex_
};

}  // namespace nvplug
