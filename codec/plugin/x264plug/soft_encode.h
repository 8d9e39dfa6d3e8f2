// SoftEncode: the software H.264 ('264s', x264) and HEVC ('VP8i', x265)
// encoder of X264Plug. The host pushes raw pictures of the configured size
// ('i420', 'yv12', 'nv12' or 'nv21'; other formats are refused at Init).
// Pushes pass a frame-rate gate (at most `fps` pictures per second; the
// first push after Init is always refused), copies are queued (at most
// fps/2 + 1: the newest win), and one worker encodes them, at most at
// twice the frame rate, calling the frame callback once per NAL unit
// (SEI left out) with the value and timestamp of the picture it came from.
//
// IDR frames: with `igop` the key-frame interval is 300 x fps and
// SetEncodeTypeIDR(1) forces the next IDR once at least `fps` pictures
// passed since the last one; HEVC always honours requests that way (its
// stream has a single IDR otherwise). Without `igop`, H.264 makes one IDR
// per second of pictures and requests are ignored with a warning.
//
// Threading as SoftDecode: lifecycle calls from one host thread, never from
// a callback; pushes for one encoder from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"
#include "encoder_library.h"
#include "video_frame.h"
#include "worker_queue.h"

namespace x264plug {

class SoftEncode final : public IVideoCodec {
 public:
  struct Timing {
    std::function<uint64_t()> now_ms;  // the frame-rate gate's clock
    bool pacing = true;                // cap the worker at twice the frame rate
    std::function<void()> picture_taken;  // the worker took a picture (tests)
  };

  SoftEncode(void* user, const codec::CodecLogger& log);
  // Tests and benchmarks replace the gate's clock or switch pacing off.
  SoftEncode(void* user, const codec::CodecLogger& log, Timing timing);
  ~SoftEncode() override;

  int32_t Init(const VideoCodecParam* param) override;  // 0, -1, -2, -4, -8, -13
  int32_t Release() override;
  int32_t SetDisplayWindow(void* window) override;
  int32_t GetDisplayWindow(void** window) override;
  int32_t SetCodecParam(const VideoCodecParam* param) override;
  int32_t GetCodecParam(VideoCodecParam* param) override;
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override;
  void SetEncodeTypeIDR(int32_t flag) override;

 private:
  struct Origin {
    int32_t value = 0;
    uint64_t timestamp = 0;
  };
  static constexpr int kOrigins = 64;

  int check_param(const VideoCodecParam* param);
  int bind_result_code(BindResult result, const char* library);  // 0, -13, -8
  int open_x264();
  int open_x265();
  void init_x264_param();
  void init_x265_param();
  void encode(VideoFrame& entry);
  void encode_x264(VideoFrame& entry);
  void encode_x265(VideoFrame& entry);
  bool take_idr_decision();  // true: force an IDR now
  void deliver(const uint8_t* data, int size, int64_t pts, bool key);

  const codec::CodecLogger& log_;
  void* const user_;
  Timing timing_;
  VideoFrameCallback frame_callback_ = nullptr;
  VideoErrorCallback error_callback_ = nullptr;
  VideoCodecParam param_{};
  bool initialised_ = false;
  bool infinite_gop_ = false;
  size_t picture_size_ = 0;

  X264Functions x264_lib_;
  x264_param_t x264_param_{};
  x264_t* x264_enc_ = nullptr;
  x264_picture_t x264_picture_{};
  X265Functions x265_lib_;
  x265_param* x265_param_ = nullptr;
  x265_encoder* x265_enc_ = nullptr;
  x265_picture* x265_picture_ = nullptr;
  std::vector<uint8_t> planar_;  // semi-planar input converted for x265

  // Worker state.
  VCodecBuffer output_{};
  Origin origins_[kOrigins];
  int64_t sequence_ = 0;
  int since_idr_ = 0;

  // Frame-rate gate: the pushing thread's.
  bool gate_started_ = false;
  uint64_t gate_start_ = 0;
  uint64_t gate_count_ = 0;

  std::atomic<int32_t> idr_request_{0};

  WorkerQueue queue_;  // last: its worker uses the fields above
};

}  // namespace x264plug
