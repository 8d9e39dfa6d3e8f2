// IntelEncode: the H.264 ('264h') and HEVC ('VP8j') hardware encoder of
// QsvCodec. It is the software encoders' skeleton (SoftEncode: frame-rate
// gate with the first push discarded, bounded queue, one worker, output
// record) over IntelEngine, which codes each queued picture on the Intel
// media runtime through an MfxApi table and hands out every unit the
// output filter keeps (SEI, delimiters and other non-reference units left
// out) with a four-byte start code.
//
// Pictures: 'i420' (converted to NV12) and 'nv12'; other formats are
// refused at Init, since nothing defines their conversion. Rate control
// 'CBR ' or 'CRF ' ('CRF ' runs as 'CBR ' on runtimes below API 1.11).
// Infinite GOP (H.264 with igop): SetEncodeTypeIDR(1) forces an IDR frame
// at the first encode after at least 2 x fps encodes since the last one.
//
// The worker retries a busy device 25 times, 1 ms apart, then gives the
// picture up and opens the runtime afresh; a failed reopening stops
// coding (pictures are dropped) until Release and Init. A bitstream too
// small for a frame grows once to twice the buffer size in KB.
//
// The earlier generation (QsvKpCodec: 'inl+' and '264h' as H.264 High
// profile) differs in its parameters (encode_rules.h), takes any rate
// control, forces no IDR frames and gives a picture up on a busy device
// without reopening the runtime. Unlike the runtime's first users it also
// codes on the worker, so no bitstream or sync point is shared between
// threads.
//
// Threading: as SoftEncode. `api` and `log` must outlive the encoder.
#pragma once

#include <memory>

#include "codec/codec_logger.h"
#include "encode_rules.h"
#include "mfx_api.h"
#include "soft_encode.h"

namespace qsvcodec {

class IntelEngine;

class IntelEncode final : public x264plug::SoftEncode {
 public:
  static const Names kNames;
  static constexpr int kMaxBusy = 25;

  IntelEncode(void* user, const codec::CodecLogger& log, const MfxApi& api,
              EncoderGeneration generation, Timing timing = Timing{});

  // Also hands the error callback to the engine: a runtime that refuses the
  // encoder is reported as event -2, "Intel driver need update".
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override;
  // The current generation reports '264h' as '264I' and 'VP8j' as '265I'.
  int32_t GetCodecParam(VideoCodecParam* param) override;

 private:
  // The engine on its way to SoftEncode, with the pointer kept here.
  struct EngineHandoff {
    explicit EngineHandoff(std::unique_ptr<IntelEngine> engine);
    ~EngineHandoff();
    IntelEngine* raw;
    std::unique_ptr<IntelEngine> owned;
  };
  IntelEncode(void* user, const codec::CodecLogger& log, EncoderGeneration generation,
              Timing timing, EngineHandoff engine);

  IntelEngine* const engine_;  // owned by SoftEncode, lives as long
  void* const user_;
  const EncoderGeneration generation_;
};

}  // namespace qsvcodec
