// Which encoder a video send stream asks the codec hub for: the tables from
// codec id (0 H.264, 2 HEVC, 3 H.264 KP) and encoder type (0-13) to type
// code, rate control and infinite-GOP flag, the "EncoderType" override of
// "CodecConfig.ini", the fall-back codes after a failed initialisation or a
// silent hardware encoder, and the report names. The one- and two-encoder
// send streams share them. Pure functions; thread-safe.
#pragma once

#include <cstdint>

#include "codec/codec_types.h"
#include "codec/video_codec.h"

namespace avcore {

constexpr uint32_t EncoderCode(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

inline constexpr uint32_t kEnc264Soft = EncoderCode("264s");
inline constexpr uint32_t kEnc264Hard = EncoderCode("264h");
inline constexpr uint32_t kEnc264Intel = EncoderCode("264I");
inline constexpr uint32_t kEnc264Nvidia = EncoderCode("264N");
inline constexpr uint32_t kEncHevcSoft = EncoderCode("VP8i");
inline constexpr uint32_t kEncHevcHard = EncoderCode("VP8j");
inline constexpr uint32_t kEncHevcIntel = EncoderCode("265I");
inline constexpr uint32_t kEncHevcNvidia = EncoderCode("265N");
inline constexpr uint32_t kEncKpSoft = EncoderCode("264+");
inline constexpr uint32_t kEncKpIntel = EncoderCode("inl+");
inline constexpr uint32_t kRateCbr = EncoderCode("CBR ");
inline constexpr uint32_t kRateCrf = EncoderCode("CRF ");

// Why a codec id and encoder type have no row.
enum class EncoderChoice { kOk, kBadType, kBadCodecID };

// The full table (stream creation and SetVideoEncodeParam): types 0-13.
// Writes type, rateControl and, where the row fixes it, igop; on a refusal
// the record is left as it was.
EncoderChoice ChooseEncoder(int codecID, int encoderType, VideoCodecParam* param);
// The short table (UpdateStream and capture-size changes): types 0-7 only;
// igop is never written.
EncoderChoice ChooseEncoderShort(int codecID, int encoderType, VideoCodecParam* param);

// The two-encoder stream's table: the full table, but codec id 2 with
// types 2 and 3 gives 'VP8j' with igop 0, and codec id 3 with types 2 and 3
// gives the hardware H.264 code '264h' (igop left as it was).
EncoderChoice ChooseMREncoder(int codecID, int encoderType, VideoCodecParam* param);
// The codec id and encoder type that "EncoderType" 0-9 stands for: the
// two-encoder stream rewrites its encode block with them, so that its
// fall-backs and GetVideoEncodeParam see the overriding choice. False
// (nothing written) for -1 and any other value.
bool EncoderOverrideIdentity(int configured, int* codecID, int* encoderType);

// Applies "EncoderType" (-1: no configuration, leaves the record). The
// full path takes values 0-9 and writes igop; the short path takes 0-6 and
// leaves 7-9 and igop alone. Every value forces 'CRF '.
void ApplyEncoderOverride(int configured, bool fullTable, VideoCodecParam* param);

// '264s', 'VP8i' and '264+' are software; every other code is hardware and
// watched for silence.
bool IsSoftwareEncoder(uint32_t type);
// The vendor codes whose failure to initialise is retried with the other
// vendor on the full path ('264h', '264I', '264N', 'VP8j', '265I', '265N').
bool IsVendorEncoder(uint32_t type);
// The other vendor's code for the first retry (Intel <-> NVIDIA; '264h' and
// 'VP8j' count as Intel); codec id 3 gives '264+'.
uint32_t OtherVendorEncoder(int codecID, uint32_t type);
// The software code the full path ends on: '264+' for codec id 3, else
// '264s' (an HEVC stream whose hardware fails ends as H.264).
uint32_t SoftwareEncoderOf(int codecID);

// The retry after a failed initialisation on the short paths. Returns false
// when the failure is not retried (the encoder is kept as it is).
// Update path: types 2-7; '264s' (codec ids 0, 2) or '264+' (3); 'CBR '
// for type 2, 'CRF ' for the others.
bool UpdateFallback(int codecID, int encoderType, VideoCodecParam* param);
// Capture-size path: code '264h' or 'VP8j', or types 4-7; '264s', 'VP8i'
// or '264+' by codec id; 'CRF ' for type 3, 'CBR ' for type 2.
bool CaptureSizeFallback(int codecID, int encoderType, VideoCodecParam* param);

// What replaces a silent hardware encoder: '264s' (codec id 0) or 'VP8i'
// (2) with 'CBR ' for even and 'CRF ' for odd types, igop 1 for H.264
// types 8-13; a KP stream goes to '264+' (its silent 'inl+' included).
// false (record unchanged but the size) for an id or type without a row.
bool WatchdogFallback(int codecID, int encoderType, VideoCodecParam* param);

// HEVC type codes ('VP8i', 'VP8j', '265I', '265N'), H.264 type codes
// ('264s', '264h', '264+', 'inl+', '264I', '264N').
bool IsHevcEncoder(uint32_t type);
bool IsH264Encoder(uint32_t type);
bool IsKpEncoder(uint32_t type);  // '264+', 'inl+'
// The codec value of a packet extension: 2 HEVC, 3 KP, 0 the others.
int PacketCodecOf(uint32_t type);

// What an encoder is set up with from a send stream's encode block (one
// encoder's VideoEncodeParam or MRVideoEncodeParam): its size, rate and
// bit rate, I420 pictures.
template <class EncodeBlock>
void TakeEncodeBlock(const EncodeBlock& block, VideoCodecParam* param) {
  param->width = block.width;
  param->height = block.height;
  param->fps = block.fps;
  param->bitrate = block.bitrate;
  param->pix_fmt = codec::kPixI420;
}

// The quality report's encoder name ("Soft H264 cbr", ...); null for a code
// without one ('inl+' and unknown codes): the caller's text stays.
const char* EncoderReportName(uint32_t type, uint32_t rateControl);

}  // namespace avcore
