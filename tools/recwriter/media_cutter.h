// Cuts encoded media into the frames a recording carries.
//
// Video: an H.264 Annex-B stream (as x264 writes it) becomes one frame per
// picture. Each unit of a frame is a u32 little-endian length (of the bytes
// that follow it), the start code 00 00 00 01 and the NAL unit. A frame led
// by parameter sets is the SPS unit, the PPS unit and the picture unit,
// followed by a trailer of u16 SPS-unit length and u16 PPS-unit length; any
// other frame is its picture unit alone. SEI and delimiter units are left
// out.
//
// Audio: an ADTS stream becomes its frames (each with its ADTS header); raw
// G.711 becomes 20 ms frames of 160 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avcore/layer/layer_layout.h"

namespace recwriter {

struct MediaFrame {
  std::vector<uint8_t> bytes;
  bool key = false;  // an IDR picture led by its parameter sets
};

// False with `error` when no picture was found.
// A picture size for the units' extensions; 0 x 0: units without one.
struct PictureSize {
  int width = 0;
  int height = 0;
};

bool cut_h264(const std::vector<uint8_t>& annex_b, std::vector<MediaFrame>& frames,
              std::string& error, PictureSize size = {});
// Frames and the sample rate of the first header; false when the stream
// holds no valid frame.
bool cut_adts(const std::vector<uint8_t>& adts, std::vector<MediaFrame>& frames,
              uint32_t& sample_rate, std::string& error);
void cut_g711(const std::vector<uint8_t>& raw, std::vector<MediaFrame>& frames);

// The units of a KP stream as the KP encoder makes them (a shared
// document): each record a u32 little-endian length and the unit (Annex B).
// Parameter sets lead the IDR picture they belong to, as in cut_h264; every
// picture unit (IDR, KP frame or other slice) also carries `layout` behind
// its extension, the composition of the presenter's picture. SEI,
// delimiter and abandon units are left out. False with `error` for a record
// that overruns the file or does not start with a start code, for a layout
// that cannot be written, or when no key picture leads the stream.
bool cut_kp_units(const std::vector<uint8_t>& records, std::vector<MediaFrame>& frames, std::string& error,
                  PictureSize size, const std::vector<avcore::LayerItem>& layout);

// One unit in the recorded form: a u32 little-endian head (the count of
// the start code and NAL bytes, shifted left by 8; the low byte is the
// length of the extension after them), the start code, the NAL unit and,
// with a size, the 15-byte extension (marker, width, height, codec index
// of the packet (0 H.264, 3 KP) and upright orientation, time stamp 0).
std::vector<uint8_t> make_unit(const uint8_t* nal, size_t length, PictureSize size = {}, int codec_index = 0);

// Writes `ms` into the time stamp of the picture unit of a camera frame
// made by cut_h264 (behind the parameter sets of a key frame); a frame
// whose picture unit carries no extension is left as it is.
void stamp_picture(MediaFrame& frame, uint64_t ms);

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

}  // namespace recwriter
