/*
 * Turns a parameter record into a component id and an ordered property list, without calling the
 * runtime. The type code picks one of two tables whose property names differ, while size, frame
 * rate and the level threshold are worked out once for both. A type code that matches neither
 * leaves the component null and the list empty, so a caller has to test the component before using
 * the result.
 */
#include "amd_encode_rules.h"

#include "codec/codec_types.h"

namespace amdplug {

EncoderSetup encoder_setup(const VideoCodecParam& p) {
  using amf::AMFVariant;
  EncoderSetup setup;
  // Both sides must reach the limit: 3840 x 2160 gets a level property, while 3840 x 1600 and the
  // upright 2160 x 3840 do not.
  const bool uhd = p.width >= 3840 && p.height >= 2160;
  const AMFVariant size = AMFVariant::size(p.width, p.height);
  const AMFVariant rate = AMFVariant::rate(uint32_t(p.fps), 1);
  if (p.type == codec::kType264Hard) {
    setup.component = L"AMFVideoEncoderVCE_AVC";
    setup.properties = {
        {L"Usage", AMFVariant::integer(0)},
        {L"TargetBitrate", AMFVariant::integer(p.bitrate)},
        {L"FrameSize", size},
        {L"FrameRate", rate},
        {L"BPicturesPattern", AMFVariant::integer(0)},
        {L"QualityPreset", AMFVariant::integer(1)},
        {L"IDRPeriod", AMFVariant::integer(p.fps)},
        {L"Profile", AMFVariant::integer(100)},
        {L"RateControlMethod", AMFVariant::integer(3)},
    };
    if (uhd) setup.properties.push_back({L"ProfileLevel", AMFVariant::integer(51)});
  } else if (p.type == codec::kTypeHevcHard) {
    setup.component = L"AMFVideoEncoderHW_HEVC";
    setup.properties = {
        {L"HevcUsage", AMFVariant::integer(0)},
        {L"HevcQualityPreset", AMFVariant::integer(10)},
        {L"HevcTargetBitrate", AMFVariant::integer(p.bitrate)},
        {L"HevcFrameSize", size},
        {L"HevcFrameRate", rate},
        {L"HevcTier", AMFVariant::integer(1)},
        {L"HevcGOPSize", AMFVariant::integer(p.fps)},
    };
    if (uhd) setup.properties.push_back({L"HevcProfileLevel", AMFVariant::integer(153)});
  }
  return setup;
}

}  // namespace amdplug
