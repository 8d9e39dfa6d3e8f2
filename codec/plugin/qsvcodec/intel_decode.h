// IntelDecode: the H.264 ('264h', '264s') and HEVC ('VP8j', 'VP8i')
// hardware decoder of QsvCodec, on the Intel media runtime reached through
// an MfxApi table. The host's thread appends each pushed access unit to one
// bitstream buffer and runs the runtime's decode calls; decoded surfaces go
// with their sync points onto a queue; one worker per decoder waits for each,
// copies the picture into one packed NV12 buffer (width x height x 3/2 of the
// configured size) and calls the frame callback with the surface's
// timestamp. The decoder never asks for a key frame.
//
// The stream header is read from the first pushes (which must be key
// frames); until it decodes, the data stays buffered. Surfaces are ours, in
// system memory, at least five, mapped for their whole life.
//
// Refusals that keep memory safe: pending data above 2 MiB is refused (the
// buffered data stays), a surface whose crop rectangle is not the configured
// size or does not lie inside its surface is neither copied nor delivered, a
// device that stays busy for kMaxBusyWaits tries ends the push (the data
// stays buffered for the next one).
//
// Threading: Init, Release, SetCodecParam, PushVideoFrame and destruction
// come from one host thread at a time, never from inside a callback;
// callbacks run on the worker and should be set before Init. Release (and
// the destructor) join the worker before freeing anything, so no callback
// runs after it returns. `api` and `log` must outlive the decoder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"
#include "hardware_session.h"
#include "mfx_api.h"

namespace qsvcodec {

// How a stream variant built on this decoder (IntelKPDecode) differs.
struct DecodeVariant {
  // Every push is one complete frame (decoded at once, no tail kept).
  bool complete_frames = false;
  // Pictures with timestamp 0 are decoded but not delivered.
  bool drop_zero_timestamps = false;
};

class IntelDecode final : public IVideoCodec {
 public:
  static constexpr uint32_t kBitstreamBytes = 0x200000;
  static constexpr int kMaxBusyWaits = 25;

  using Variant = DecodeVariant;

  IntelDecode(void* user, const codec::CodecLogger& log, const MfxApi& api,
              Variant variant = {});
  ~IntelDecode() override;
  IntelDecode(const IntelDecode&) = delete;
  IntelDecode& operator=(const IntelDecode&) = delete;

  // 0; -1 bad parameters; -3 no hardware session or no VA display; -2/-4
  // resources; -13 no HEVC decoder plug-in. A failure leaves it released.
  int32_t Init(const VideoCodecParam* param) override;
  int32_t Release() override;  // always 0
  int32_t SetDisplayWindow(void* window) override;
  int32_t GetDisplayWindow(void** window) override;
  int32_t SetCodecParam(const VideoCodecParam* param) override;
  int32_t GetCodecParam(VideoCodecParam* param) override;
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override;
  void SetEncodeTypeIDR(int32_t) override {}

  // 1 when not initialised, else 0 once the worker has ended.
  int32_t Stop();

  // Whether the stream header was decoded since Init (host thread).
  bool header_decoded() const { return header_decoded_; }
  // The configured picture size in bytes (host thread).
  size_t picture_bytes() const {
    return size_t(params_.width > 0 ? params_.width : 0) *
           size_t(params_.height > 0 ? params_.height : 0) * 3 / 2;
  }

 private:
  struct Decoded {
    mfxFrameSurface1* surface;
    mfxSyncPoint sync;
  };

  bool check_param(const VideoCodecParam* param);
  bool load_next_frame(const VCodecBuffer& frame);
  mfxStatus decode_head_and_init();
  mfxStatus allocate_surfaces();
  void free_surfaces();
  mfxFrameSurface1* free_surface();
  void decode_loop();
  bool start_worker();
  void worker_loop();
  // Copies `surface` into picture_; false when its crop rectangle is not
  // the configured size or leaves the surface.
  bool copy_picture(const mfxFrameSurface1& surface);
  // The index of one of our surfaces; surfaces_.size() for anything else.
  size_t index_of(const mfxFrameSurface1* surface) const;

  void* const user_;
  const codec::CodecLogger& log_;
  const MfxApi& api_;
  const Variant variant_;

  // The host thread's state.
  VideoCodecParam params_{};
  bool initialised_ = false;
  bool header_decoded_ = false;
  HardwareSession session_;
  bool decoder_open_ = false;
  std::vector<uint8_t> bitstream_data_;
  mfxBitstream bitstream_{};
  mfxVideoParam video_params_{};
  mfxFrameAllocRequest request_{};
  std::vector<mfxFrameSurface1> surfaces_;
  std::vector<std::vector<uint8_t>> surface_memory_;

  // Fixed by Init before the worker starts.
  int32_t width_ = 0;
  int32_t height_ = 0;
  // The worker's; sized by Init before the worker starts.
  std::vector<uint8_t> picture_;
  VCodecBuffer output_{};

  std::atomic<VideoFrameCallback> frame_callback_{nullptr};
  std::atomic<VideoErrorCallback> error_callback_{nullptr};

  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;         // guarded by mutex_
  std::deque<Decoded> queue_;    // guarded by mutex_
  // 1 while a surface waits in queue_ or is being copied: the decode loop
  // does not hand it to the runtime again until the worker is done.
  std::vector<uint8_t> held_;    // guarded by mutex_
};

}  // namespace qsvcodec
