// The NVIDIA encoder's rules, apart from NVENC: the settings a parameter
// record gives the session, preset names, the length a pushed picture must
// have, and the copy of a picture into a locked NV12 input surface. Pure
// functions; no threads.
#pragma once

#include <ffnvcodec/nvEncodeAPI.h>

#include <cstddef>
#include <cstdint>

#include "codec/video_codec.h"
#include "nal_units.h"

namespace nvplug {

// What CNvHWEncoder::CreateEncoder builds the encoder from. `async_mode`
// is written by CreateEncoder; everything else by make_encode_settings.
struct HWEncodeSettings {
  int width = 0, height = 0, max_width = 0, max_height = 0;
  int fps = 0;
  int bitrate = 0, vbv_max_bitrate = 0, vbv_size = 0;
  NV_ENC_PARAMS_RC_MODE rc_mode = NV_ENC_PARAMS_RC_CONSTQP;
  int qp = 0;
  float i_quant_factor = 0, b_quant_factor = 0, i_quant_offset = 0, b_quant_offset = 0;
  const char* preset = nullptr;  // a name for CNvHWEncoder::GetPresetGUID
  int codec = 0;                 // 0 H.264, 1 HEVC
  int gop_length = 0;
  int b_frames = 0;
  NV_ENC_PIC_STRUCT picture_struct = NV_ENC_PIC_STRUCT_FRAME;
  NV_ENC_BUFFER_FORMAT input_format = NV_ENC_BUFFER_FORMAT_NV12;
  int async_mode = 0;
  bool infinite_gop = false;  // H.264 '264h' with igop: GOP of fps x 300
};

// The settings for a checked record: 2-pass VBR at the record's bit rate
// (VBV 0.9 of it), preset "hq", no B-frames, NV12 input; HEVC for 'VP8j',
// H.264 for every other type code; GOP of one second, or fps x 300 for
// '264h' with igop.
HWEncodeSettings make_encode_settings(const VideoCodecParam& param);

// The codec's syntax for the output splitter: HEVC for 'VP8j' only.
x264plug::NalSyntax encode_syntax(uint32_t type);

// Preset GUIDs by name, compared without case: "hq", "hp", "lowLatencyHQ",
// "lowLatencyHP", "lossless"; a null name means the default preset. false
// for any other name (`guid` then holds the default).
bool preset_guid(const char* name, GUID& guid);

// The length of a pushed picture of `width` x `height` in `pix_fmt`: x 3/2
// for the formats the encoder converts ('i420', 'yv12', 'nv12'); 0 for
// formats it cannot take.
size_t encode_frame_length(uint32_t pix_fmt, int width, int height);

// Copies a `width` x `height` picture (`frame`, encode_frame_length bytes)
// into a locked NV12 surface: luma rows at k x pitch, chroma rows from
// `surface_height` x pitch. 'i420' and 'yv12' are interleaved (yv12 has V
// first), 'nv12' copied. false, and nothing written, for a pitch narrower
// than the picture or a format without conversion.
bool load_nv12(uint32_t pix_fmt, const uint8_t* frame, int width, int height, uint8_t* surface,
               uint32_t pitch, int surface_height);

}  // namespace nvplug
