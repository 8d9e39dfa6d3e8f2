/*
 * Turns a parameter record into encoder settings and a pushed picture into the NV12 layout of a
 * locked input surface. The settings side maps type codes and preset names to NVENC values. The
 * picture side uses encode_frame_length both for the expected length and as load_nv12's test for a
 * format it can convert. Nothing is kept between calls, and the caller provides the memory that is
 * written.
 */
#include "nv_encode_rules.h"

#include <libyuv/convert_from.h>
#include <strings.h>

#include <cstring>

#include "codec/codec_types.h"

namespace nvplug {

HWEncodeSettings make_encode_settings(const VideoCodecParam& param) {
  HWEncodeSettings s;
  s.width = s.max_width = param.width;
  s.height = s.max_height = param.height;
  s.fps = param.fps;
  s.bitrate = s.vbv_max_bitrate = param.bitrate;
  s.vbv_size = int(double(param.bitrate) * 0.9);
  s.rc_mode = NV_ENC_PARAMS_RC_2_PASS_VBR;
  s.qp = 0;
  s.i_quant_factor = -0.8f;
  s.b_quant_factor = 1.25f;
  s.i_quant_offset = 0.0f;
  s.b_quant_offset = 1.25f;
  s.preset = "hq";
  s.codec = param.type == codec::kTypeHevcHard ? 1 : 0;
  s.infinite_gop = param.type == codec::kType264Hard && param.igop != 0;
  // At 25 fps the GOP is 25 frames, or 7500 when infinite_gop is set. HEVC always gets the short
  // one, because the flag also requires the H.264 type.
  s.gop_length = s.infinite_gop ? param.fps * 300 : param.fps;
  return s;
}

x264plug::NalSyntax encode_syntax(uint32_t type) {
  return type == codec::kTypeHevcHard ? x264plug::NalSyntax::hevc : x264plug::NalSyntax::h264;
}

// The named presets are the ones NVENC 11.1 marks as going away; the
// encoder asks for them by name all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool preset_guid(const char* name, GUID& guid) {
  struct Named {
    const char* name;
    const GUID* guid;
  };
  static const Named kPresets[] = {
      {"hq", &NV_ENC_PRESET_HQ_GUID},
      {"lowLatencyHP", &NV_ENC_PRESET_LOW_LATENCY_HP_GUID},
      {"hp", &NV_ENC_PRESET_HP_GUID},
      {"lowLatencyHQ", &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID},
      {"lossless", &NV_ENC_PRESET_LOSSLESS_HP_GUID},
  };
  // Set before the search, so an unknown name returns false yet leaves the default in `guid`.
  guid = NV_ENC_PRESET_DEFAULT_GUID;
  if (name == nullptr) return true;
  for (const Named& preset : kPresets) {
    if (strcasecmp(name, preset.name) == 0) {
      guid = *preset.guid;
      return true;
    }
  }
  return false;
}
#pragma GCC diagnostic pop

size_t encode_frame_length(uint32_t pix_fmt, int width, int height) {
  if (pix_fmt != codec::kPixI420 && pix_fmt != codec::kPixYv12 && pix_fmt != codec::kPixNv12)
    return 0;
  return size_t(width) * size_t(height) * 3 / 2;
}

bool load_nv12(uint32_t pix_fmt, const uint8_t* frame, int width, int height, uint8_t* surface,
               uint32_t pitch, int surface_height) {
  if (frame == nullptr || surface == nullptr || pitch < uint32_t(width) ||
      surface_height < height || encode_frame_length(pix_fmt, width, height) == 0)
    return false;
  const size_t luma = size_t(width) * height;
  // Chroma starts after all the surface's rows, not the picture's: a 1080-row picture in a
  // 1088-row surface with pitch 2048 has its chroma at 1088 * 2048 = 2228224.
  uint8_t* chroma = surface + size_t(surface_height) * pitch;
  if (pix_fmt == codec::kPixNv12) {
    // Picture rows are packed but surface rows are `pitch` bytes apart, so each row is copied
    // alone. Chroma has half as many rows, each holding `width` bytes of U and V pairs.
    for (int row = 0; row < height; ++row)
      std::memcpy(surface + size_t(row) * pitch, frame + size_t(row) * width, size_t(width));
    for (int row = 0; row < height / 2; ++row)
      std::memcpy(chroma + size_t(row) * pitch, frame + luma + size_t(row) * width,
                  size_t(width));
    return true;
  }
  const uint8_t* first = frame + luma;
  const uint8_t* second = first + luma / 4;
  const bool yv12 = pix_fmt == codec::kPixYv12;
  // I420ToNV12 expects U before V, so the two plane pointers are swapped for yv12. In a 640 x 480
  // picture the planes start at 307200 and 384000.
  libyuv::I420ToNV12(frame, width, yv12 ? second : first, width / 2, yv12 ? first : second,
                     width / 2, surface, int(pitch), chroma, int(pitch), width, height);
  return true;
}

}  // namespace nvplug
