/*
 * Maps a requested video type to a plug-in and to the type code that plug-in serves. Software
 * types are answered at once; hardware types go to one of two helpers that ask the probe vendor by
 * vendor and stop at the first yes. Nothing is kept between calls, so the result depends on the
 * arguments and the probe's answers alone.
 */
#include "video_choice.h"

#include "codec/codec_types.h"

namespace codechub {
namespace {

using codec::CodecLogger;

// One possible outcome: a plug-in together with the type the caller gets back if it is chosen.
struct Step {
  VideoPlugin plugin;
  uint32_t type;
};

// Intel first, NVIDIA second (for decoders only when `nvidia_decodes`),
// otherwise software.
VideoChoice intel_first(bool encoder, bool nvidia_decodes, const char* intel_decoder_name,
                        Step intel, Step nvidia, Step soft, HardwareProbe& probe,
                        const CodecLogger& log) {
  log.message("ZRVideoCodecCreate : specify intel hard codec");
  // Intel is asked per side, since a machine may support decoding but not encoding; the NVIDIA
  // question below has no such distinction.
  if (probe.intel(encoder)) {
    log.message("ZRVideoCodecCreate : intel codec support");
    return {intel.plugin, intel.type};
  }
  // Skips the NVIDIA question altogether. For a kType265Intel decoder without Intel support the
  // result is X264Plug with kTypeHevcSoft, even if an NVIDIA device is present.
  if (!encoder && !nvidia_decodes) {
    log.message("ZRVideoCodecCreate : sepcify %s, do not change to nvidia decoder",
                intel_decoder_name);
  } else {
    log.message("ZRVideoCodecCreate : intel codec not supported, try nvidia codec");
    if (probe.nvidia()) {
      log.message("ZRVideoCodecCreate : nvidia hard codec support");
      return {nvidia.plugin, nvidia.type};
    }
  }
  log.warning("ZRVideoCodecCreate : both intel codec and nvidia codec not support, use soft");
  return {soft.plugin, soft.type};
}

// Unlike intel_first, this has no exception for decoders: a kType265Nvidia decoder may move to
// Intel.
VideoChoice nvidia_first(bool encoder, Step nvidia, Step intel, Step soft, HardwareProbe& probe,
                         const CodecLogger& log) {
  log.message("ZRVideoCodecCreate : specify nvidia codec");
  if (probe.nvidia()) {
    log.message("ZRVideoCodecCreate : nvidia codec support");
    return {nvidia.plugin, nvidia.type};
  }
  log.message("ZRVideoCodecCreate : nvidia codec not supported, try intel codec");
  if (probe.intel(encoder)) {
    log.message("ZRVideoCodecCreate : intel codec support");
    return {intel.plugin, intel.type};
  }
  log.warning("ZRVideoCodecCreate : both intel codec and nvidia codec not support, use soft");
  return {soft.plugin, soft.type};
}

}  // namespace

VideoChoice choose_video_plugin(uint32_t row_type, bool encoder, HardwareProbe& probe,
                                const CodecLogger& log) {
  using namespace codec;
  const Step x264_h264{VideoPlugin::X264Plug, kType264Soft};
  const Step x264_hevc{VideoPlugin::X264Plug, kTypeHevcSoft};
  switch (row_type) {
    case kType264Soft: return {VideoPlugin::X264Plug, kType264Soft};
    case kTypeHevcSoft: return {VideoPlugin::X264Plug, kTypeHevcSoft};
    case kType264KpSoft: return {VideoPlugin::SoftKpPlug, kType264KpSoft};
    case kType264Hard:
    case kType264Intel:
      // NVIDIA may decode here, so the branch that prints the decoder name is never reached and
      // the name can stay empty.
      return intel_first(encoder, true, "", {VideoPlugin::QsvCodec, kType264Hard},
                         {VideoPlugin::NvPlug, kType264Hard}, x264_h264, probe, log);
    case kTypeHevcHard:
    case kType265Intel:
      return intel_first(encoder, false, "Intel hevc decoder", {VideoPlugin::QsvCodec, kTypeHevcHard},
                         {VideoPlugin::NvPlug, kTypeHevcHard}, x264_hevc, probe, log);
    // The kp type survives a move to NvPlug, but the software fallback is SoftKpPlug and not
    // X264Plug.
    case kType264KpHard:
      return intel_first(encoder, false, "Intel h264 kp decoder",
                         {VideoPlugin::QsvKpCodec, kType264KpHard},
                         {VideoPlugin::NvPlug, kType264KpHard},
                         {VideoPlugin::SoftKpPlug, kType264KpSoft}, probe, log);
    case kType264Nvidia:
      return nvidia_first(encoder, {VideoPlugin::NvPlug, kType264Hard},
                          {VideoPlugin::QsvCodec, kType264Hard}, x264_h264, probe, log);
    case kType265Nvidia:
      return nvidia_first(encoder, {VideoPlugin::NvPlug, kTypeHevcHard},
                          {VideoPlugin::QsvCodec, kTypeHevcHard}, x264_hevc, probe, log);
    // Gives the defaults, `none` and type 0, so a caller must check the plug-in before using the
    // type.
    default: return {};
  }
}

}  // namespace codechub
