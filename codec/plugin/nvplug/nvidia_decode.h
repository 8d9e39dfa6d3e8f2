// NvidiaDecode: the H.264 ('264h') and HEVC ('VP8j') decoder of NvPlug on
// NVCUVID. The host's thread hands each access unit to an NVCUVID parser,
// which runs the sequence, decode and display callbacks on that thread;
// displayed pictures wait in a ring of 20; one worker maps each, copies it
// to host memory and delivers it as packed NV12 of the configured size
// (read from the pitched surface: a 1920x1080 picture of a 1920x1088 surface
// takes its chroma from row 1088). The decoder never asks for key frames.
//
// The stream starts with a key frame that brings its parameter sets (they
// may come in separate key frames; sets above 124 bytes are refused); they
// become the parser's sequence header.
//
// Back-pressure: a full ring holds the display callback and a surface still
// being delivered holds the decode callback, both on the pushing thread.
// Stop cannot hang: once stopping begins neither waits (such pictures are
// dropped); the parser's end-of-stream flush runs before the worker ends.
//
// Threading: lifecycle calls and pushes from one host thread at a time,
// never from inside a callback; callbacks on the worker. `log` (and the
// tables of `fake`, when given) must outlive the decoder.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"
#include "nv_api.h"
#include "nv_rules.h"

namespace nvplug {

class NvidiaDecode final : public IVideoCodec {
 public:
  static constexpr int kRing = 20;

  // `fake`: tables to use instead of the system's libraries (tests).
  NvidiaDecode(void* user, const codec::CodecLogger& log, const NvDecodeApi* fake = nullptr);
  ~NvidiaDecode() override;
  NvidiaDecode(const NvidiaDecode&) = delete;
  NvidiaDecode& operator=(const NvidiaDecode&) = delete;

  // 0; -1 bad parameters; -4 no worker; -6 CUDA or NVCUVID set-up failed.
  int32_t Init(const VideoCodecParam* param) override;
  int32_t Release() override;  // always 0
  int32_t SetDisplayWindow(void* window) override;
  int32_t GetDisplayWindow(void** window) override;
  int32_t SetCodecParam(const VideoCodecParam* param) override;
  int32_t GetCodecParam(VideoCodecParam* param) override;
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override;
  void SetEncodeTypeIDR(int32_t) override {}

  // The decode surfaces of the current hardware decoder (0: none). Tests.
  int decode_surfaces() const { return int(create_info_.ulNumDecodeSurfaces); }

 private:
  static int CUDAAPI handle_sequence(void* user, CUVIDEOFORMAT* format);
  static int CUDAAPI handle_decode(void* user, CUVIDPICPARAMS* picture);
  static int CUDAAPI handle_display(void* user, CUVIDPARSERDISPINFO* display);

  bool init_cuda();
  void uninit_cuda();
  int decode_head_and_init(const VCodecBuffer& frame);
  void worker_loop();
  void deliver(const CUVIDPARSERDISPINFO& display);
  int32_t stop();

  void* const user_;
  const codec::CodecLogger& log_;
  const NvDecodeApi* const fake_;
  NvLibraries libraries_;
  NvDecodeApi api_;

  // The host thread's (the worker only reads them while it runs).
  VideoCodecParam params_{};
  int32_t width_ = 0, height_ = 0;
  bool initialised_ = false;
  bool stream_ready_ = false;
  ParameterSets sets_;
  CUVIDEOFORMATEX format_{};
  CUcontext context_ = nullptr;
  CUvideoctxlock context_lock_ = nullptr;
  CUstream stream_ = nullptr;
  CUvideoparser parser_ = nullptr;

  // The hardware decoder: created by the sequence callback (host thread),
  // mapped by the worker.
  std::mutex decoder_mutex_;
  CUvideodecoder decoder_ = nullptr;       // guarded by decoder_mutex_
  CUVIDDECODECREATEINFO create_info_{};    // guarded by decoder_mutex_

  // The worker's.
  std::vector<uint8_t> host_;
  std::vector<uint8_t> picture_;
  VCodecBuffer output_{};
  std::atomic<VideoFrameCallback> frame_callback_{nullptr};

  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;                              // guarded by mutex_
  bool stopping_ = false;                             // guarded by mutex_
  std::array<CUVIDPARSERDISPINFO, kRing> ring_{};     // guarded by mutex_
  int ring_read_ = 0, ring_count_ = 0;                // guarded by mutex_
  std::array<bool, kRing> in_use_{};                  // guarded by mutex_
};

}  // namespace nvplug
