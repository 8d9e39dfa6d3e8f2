// The AMD encoder's set-up table: the component and the properties a
// parameter record gives it, in the order they are set. Pure.
#pragma once

#include <vector>

#include "amf_api.h"
#include "codec/video_codec.h"

namespace amdplug {

struct EncoderProperty {
  const wchar_t* name;
  amf::AMFVariant value;
};

struct EncoderSetup {
  const wchar_t* component = nullptr;  // null: no component for the type code
  std::vector<EncoderProperty> properties;
};

// '264h': the AVC component at transcoding usage, speed preset, High
// profile, latency-constrained VBR, an IDR per second, no B-pictures;
// 'VP8j': the HEVC component, high tier, GOP of one second. Level 5.1 only
// from 3840 x 2160. Other type codes: no component.
EncoderSetup encoder_setup(const VideoCodecParam& param);

}  // namespace amdplug
