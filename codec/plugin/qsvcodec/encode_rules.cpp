/*
 * Turns the host's codec parameters into the media runtime's encode parameters and filters the
 * encoded output. The caller first passes the rate control through effective_rate_control, fills
 * an EncodeSetup with the result, and can then size its bitstream buffer from the filled
 * parameters. Each encoded frame goes through split_encoded_units, which asks keep_encoded_unit
 * about each unit. Nothing here keeps state between calls.
 */
#include "encode_rules.h"

#include <algorithm>
#include <cstring>

#include "codec/codec_types.h"

namespace qsvcodec {
namespace {

// Rounds up to a multiple of `to`: 1080 becomes 1088 for 16, and 720 becomes 736 for 32. The
// result must fit 16 bits.
mfxU16 align_up(int32_t value, int32_t to) { return mfxU16((value + to - 1) / to * to); }

}  // namespace

bool codes_h264(EncoderGeneration generation, uint32_t type) {
  return type == codec::kType264Hard ||
         (generation == EncoderGeneration::earlier && type == codec::kType264KpHard);
}

uint32_t effective_rate_control(uint32_t rate_control, const mfxVersion& runtime) {
  if (rate_control == codec::kRateCrf && runtime.Minor < 11) return codec::kRateCbr;
  return rate_control;
}

void make_encode_setup(EncoderGeneration generation, const VideoCodecParam& param,
                       uint32_t rate_control, EncodeSetup& setup) {
  const bool h264 = codes_h264(generation, param.type);
  const bool earlier = generation == EncoderGeneration::earlier;
  mfxVideoParam& video = setup.video;
  video = mfxVideoParam{};
  mfxInfoMFX& mfx = video.mfx;
  video.AsyncDepth = 1;
  mfx.CodecId = h264 ? MFX_CODEC_AVC : MFX_CODEC_HEVC;
  mfx.CodecProfile = !h264 ? MFX_PROFILE_HEVC_MAIN
                     : earlier ? MFX_PROFILE_AVC_HIGH
                               : MFX_PROFILE_AVC_MAIN;
  mfxFrameInfo& info = mfx.FrameInfo;
  if (param.pix_fmt == codec::kPixRgb) {
    info.FourCC = MFX_FOURCC_RGB4;
  } else {
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  }
  info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  // The coded size is rounded up to whole blocks while the crop fields keep the real picture size,
  // so the padding is not shown.
  const int32_t alignment = h264 || earlier ? 16 : 32;
  info.Width = align_up(param.width, alignment);
  info.Height = align_up(param.height, alignment);
  info.CropW = mfxU16(param.width);
  info.CropH = mfxU16(param.height);
  info.FrameRateExtN = mfxU32(param.fps);
  info.FrameRateExtD = 1;
  setup.infinite_gop = !earlier && h264 && param.igop != 0;
  // At 30 fps this gives 9000, 60 or 30 frames.
  mfx.GopPicSize = setup.infinite_gop ? mfxU16(param.fps * 300)
                   : earlier          ? mfxU16(param.fps * 2)
                                      : mfxU16(param.fps);
  mfx.GopRefDist = 1;
  mfx.GopOptFlag = MFX_GOP_CLOSED;
  mfx.IdrInterval = 0;
  mfx.TargetUsage = MFX_TARGETUSAGE_BEST_QUALITY;
  mfx.RateControlMethod = MFX_RATECONTROL_AVBR;
  mfx.Accuracy = h264 ? 2 : 0;
  mfx.TargetKbps = mfxU16(param.bitrate / 1024);
  mfx.BufferSizeInKB = mfxU16(param.bitrate / 1024);
  mfx.Convergence = 0;
  mfx.NumSlice = 0;
  mfx.NumRefFrame = 2;
  mfx.EncodedOrder = 0;
  // Must follow the general settings: in the runtime's structure MaxKbps shares storage with
  // Convergence, and InitialDelayInKB with Accuracy, so these writes replace the values above. A
  // bitrate of 4096000 gives MaxKbps 4000, TargetKbps 3920, a buffer of 490 and an initial delay
  // of 245.
  if (earlier) {
    mfx.NumRefFrame = 6;
    mfx.RateControlMethod = MFX_RATECONTROL_QVBR;
    mfx.MaxKbps = mfxU16(param.bitrate / 1024);
    mfx.TargetKbps = mfxU16(mfx.MaxKbps * 0.98);
    mfx.BufferSizeInKB = mfxU16(mfx.TargetKbps >> 3);
    mfx.InitialDelayInKB = mfxU16(mfx.TargetKbps >> 4);
  }
  video.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  setup.option3 = mfxExtCodingOption3{};
  if (earlier || rate_control == codec::kRateCrf) {
    setup.option3.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
    setup.option3.Header.BufferSz = sizeof(setup.option3);
    setup.option3.QVBRQuality = 10;
    // The runtime reaches the options through two pointers into `setup`, which must therefore stay
    // in place while `video` is in use.
    setup.ext[0] = &setup.option3.Header;
    video.ExtParam = setup.ext;
    video.NumExtParam = 1;
  }
}

// For 1920x1088 the picture term is 3133440 bytes; a BufferSizeInKB of 4000 raises the result to
// 8192000, while 490 leaves the picture term in force.
size_t output_capacity(const mfxVideoParam& video) {
  size_t picture = size_t(video.mfx.FrameInfo.Width) * video.mfx.FrameInfo.Height * 3 / 2;
  return std::max(picture, size_t(video.mfx.BufferSizeInKB) * 2048);
}

bool keep_encoded_unit(x264plug::NalSyntax syntax, uint8_t header) {
  // Header 0x67 passes on its reference bits and 0x01 as type 1; 0x06, an SEI, has neither and is
  // dropped.
  if (syntax == x264plug::NalSyntax::h264) return (header & 0x60) != 0 || (header & 0x1f) == 1;
  // The HEVC type sits in bits 1 to 6: 0x40 gives 32, which is kept, and 0x46 gives 35, which is
  // dropped.
  int type = (header >> 1) & 0x3f;
  return type < 35 || type > 40;
}

int split_encoded_units(x264plug::NalSyntax syntax, const uint8_t* data, size_t size,
                        const std::function<void(const uint8_t* unit, size_t size)>& unit) {
  if (data == nullptr || x264plug::find_start_code(data, size, 0) != 0) return 0;
  const size_t header_bytes = syntax == x264plug::NalSyntax::h264 ? 1 : 2;
  int handed = 0;
  x264plug::NalSpan span;
  for (size_t from = 0; x264plug::next_nal(data, size, from, span); from = span.end) {
    // Tested before the filter so that data[span.header] is not read for an empty unit.
    if (span.end - span.header < header_bytes) continue;
    if (!keep_encoded_unit(syntax, data[span.header])) continue;
    unit(data + span.header, span.end - span.header);
    ++handed;
  }
  return handed;
}

}  // namespace qsvcodec
