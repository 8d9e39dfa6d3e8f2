/*
 * Passes each accepted buffer through the front end's route() and pushes the zero to two records
 * it returns into the wrapped decoder, in the order given. The front end's copy limit comes from
 * the decoder's picture size, so Init and SetCodecParam refresh it after the decoder has taken the
 * parameters.
 */
#include "intel_kp_decode.h"

namespace qsvcodec {
namespace {

constexpr const char* kSource = "IntelKPDecode.cpp";

}  // namespace

IntelKPDecode::IntelKPDecode(void* user, const codec::CodecLogger& log, const MfxApi& api)
    : log_(log),
      decoder_(user, log, api, IntelDecode::Variant{true, true}),
      front_(log) {}

int32_t IntelKPDecode::Init(const VideoCodecParam* param) {
  int32_t result = decoder_.Init(param);
  front_.set_capacity(decoder_.picture_bytes());
  return result;
}

int32_t IntelKPDecode::Release() {
  front_.reset();
  return decoder_.Release();
}

int32_t IntelKPDecode::SetCodecParam(const VideoCodecParam* param) {
  int32_t result = decoder_.SetCodecParam(param);
  front_.set_capacity(decoder_.picture_bytes());
  return result;
}

void IntelKPDecode::PushVideoFrame(const VCodecBuffer* frame) {
  if (frame == nullptr) {
    log_.error("%s :%s invalid video buffer, line: %d", kSource, "IntelKPDecode::PushVideoFrame",
               __LINE__);
    return;
  }
  if (frame->data == nullptr || frame->length < 0) {
    log_.error("%s :%s invalid video buffer param, line: %d", kSource,
               "IntelKPDecode::PushVideoFrame", __LINE__);
    return;
  }
  // Until the decoder has a header, only buffers with a nonzero keyFrame pass, since the header
  // has to come from one of them.
  if (frame->keyFrame == 0 && !decoder_.header_decoded()) {
    log_.error("%s :%s video decode has not init, line: %d", kSource,
               "IntelKPDecode::PushVideoFrame", __LINE__);
    return;
  }
  const VCodecBuffer* decode[2] = {};
  int count = front_.route(*frame, decode);
  for (int i = 0; i < count; ++i) decoder_.PushVideoFrame(decode[i]);
}

}  // namespace qsvcodec
