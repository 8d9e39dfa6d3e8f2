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
// The gate, the queue, the worker with its pacing and the output record are
// a skeleton over an EncodeEngine: the x264/x265 engine here, the KP engine
// of SoftKpPlug (SoftKPEncode) over BaseEncPlug.
//
// Threading as SoftDecode: lifecycle calls from one host thread, never from
// a callback; pushes for one encoder from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"
#include "video_frame.h"
#include "worker_queue.h"

namespace x264plug {

// The library side of a software encoder: what SoftEncode's skeleton (gate,
// queue, worker, pacing, output record) hands each picture to. SoftEncode
// calls open and close from its lifecycle thread and encode from its worker,
// never two at once.
class EncodeEngine {
 public:
  // One NAL unit out: its bytes with the start code, the number of the
  // picture it came from (as given to encode) and the picture's key flag.
  using Deliver = std::function<void(const uint8_t* data, int size, int64_t picture, bool key)>;

  virtual ~EncodeEngine() = default;
  // Whether check_video_enc_param takes the rate-control code.
  virtual bool accepts_rate_control(uint32_t code) const = 0;
  // Init's library steps for a record that passed the checks: 0, or the
  // result Init returns (each failure logged here). A failed open is
  // followed by close. An engine that runs a lower rate control than the
  // record asks for writes it back into `param` (the stored record), so
  // GetCodecParam shows what runs.
  virtual int open(VideoCodecParam& param) = 0;
  // Encodes one queued picture, numbered `picture`, handing every unit
  // meant for the host to `deliver` in order.
  virtual void encode(VideoFrame& entry, int64_t picture, const Deliver& deliver) = 0;
  // Release's library steps: 0, or the failure Release returns. Harmless
  // when nothing is open.
  virtual int close() = 0;
  // SetEncodeTypeIDR.
  virtual void request_idr(int32_t flag) = 0;
};

class SoftEncode : public IVideoCodec {
 public:
  struct Timing {
    std::function<uint64_t()> now_ms;  // the frame-rate gate's clock
    bool pacing = true;                // cap the worker at twice the frame rate
    std::function<void()> picture_taken;  // the worker took a picture (tests)
    std::function<void()> picture_done;   // the worker finished one (tests)
  };

  // The texts an encoder's log lines carry; each must outlive the encoder.
  struct Names {
    const char* source;          // file name the lines start with
    const char* construction;    // "%s : <class> construction success"
    const char* destruction;     // "%s : <class> deconstruction success"
    const char* init;            // qualified operation names
    const char* release;
    const char* check;
    const char* set_param;
    const char* get_param;
    const char* set_display;
    const char* get_display;
    const char* push;
    const char* start;
    const char* discard;         // the frame-rate gate's refusal
    WorkerQueue::Names worker;
  };
  static const Names kNames;  // SoftEncode's own

  // The x264/x265 encoder of X264Plug.
  SoftEncode(void* user, const codec::CodecLogger& log);
  // Tests and benchmarks replace the gate's clock or switch pacing off.
  SoftEncode(void* user, const codec::CodecLogger& log, Timing timing);
  // An encoder over another engine, with its own log texts.
  SoftEncode(void* user, const codec::CodecLogger& log, Timing timing,
             std::unique_ptr<EncodeEngine> engine, const Names& names);
  ~SoftEncode() override;

  int32_t Init(const VideoCodecParam* param) override;  // 0, -1, -2, -4, -8, -13, ...
  int32_t Release() override;  // 0, or the engine's failure (the worker is stopped)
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
  void encode(VideoFrame& entry);
  void deliver(const uint8_t* data, int size, int64_t pts, bool key);

  const codec::CodecLogger& log_;
  void* const user_;
  Timing timing_;
  const Names& names_;
  std::unique_ptr<EncodeEngine> engine_;
  VideoFrameCallback frame_callback_ = nullptr;
  VideoErrorCallback error_callback_ = nullptr;
  VideoCodecParam param_{};
  bool initialised_ = false;
  size_t picture_size_ = 0;

  // Worker state.
  VCodecBuffer output_{};
  Origin origins_[kOrigins];
  int64_t sequence_ = 0;
  EncodeEngine::Deliver deliver_;

  // Frame-rate gate: the pushing thread's.
  bool gate_started_ = false;
  uint64_t gate_start_ = 0;
  uint64_t gate_count_ = 0;

  WorkerQueue queue_;  // last: its worker uses the fields above
};

}  // namespace x264plug
