// IntelKPDecode: the KP ('inl+') decoder of QsvKpCodec. A KpFrontEnd
// decides what each pushed frame becomes; an IntelDecode that decodes every
// push as one complete frame and hides pictures with timestamp 0 (the
// stored IDR decoded again before a KP frame) does the decoding. Everything
// else (Init's results, the worker, the refusals, threading) is
// IntelDecode's; see intel_decode.h and kp_front_end.h.
#pragma once

#include "intel_decode.h"
#include "kp_front_end.h"

namespace qsvcodec {

class IntelKPDecode final : public IVideoCodec {
 public:
  // `api` and `log` must outlive the decoder.
  IntelKPDecode(void* user, const codec::CodecLogger& log, const MfxApi& api);

  int32_t Init(const VideoCodecParam* param) override;
  int32_t Release() override;
  int32_t SetDisplayWindow(void* window) override { return decoder_.SetDisplayWindow(window); }
  int32_t GetDisplayWindow(void** window) override { return decoder_.GetDisplayWindow(window); }
  int32_t SetCodecParam(const VideoCodecParam* param) override;
  int32_t GetCodecParam(VideoCodecParam* param) override { return decoder_.GetCodecParam(param); }
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override {
    decoder_.SetMediaCallback(frame, error);
  }
  void SetEncodeTypeIDR(int32_t) override {}

 private:
  const codec::CodecLogger& log_;
  IntelDecode decoder_;
  KpFrontEnd front_;
};

}  // namespace qsvcodec
