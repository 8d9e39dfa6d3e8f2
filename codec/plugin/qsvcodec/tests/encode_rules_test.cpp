// The Intel encoder's rules: the parameter table, the CRF rule, the forced
// IDR clock and the output filter.
#include "encode_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec_types.h"
#include "forced_idr.h"

using namespace qsvcodec;
using x264plug::NalSyntax;

namespace {

// Runs make_encode_setup for the current generation on one row per rule. The requested rate
// control first goes through effective_rate_control with the row's runtime version, so the two CRF
// rows differ only in minor 11 against 10.
TEST(IntelEncodeRules, ParameterTable) {
  struct Case {
    const char* shows;
    uint32_t type;
    int32_t width, height, fps, bitrate, igop;
    uint32_t rate_control;
    mfxU16 minor;
    // expected
    mfxU32 codec;
    // Expected sizes are rounded up: 1278x718 becomes 1280x720 in steps of 16, and HEVC's 1080
    // becomes 1088, which is 34 x 32. The rate is bits per second divided by 1024 and cut: 1000000
    // gives 976. The GOP is one second of frames unless it is infinite, so 25 fps gives 25.
    mfxU16 profile, aligned_w, aligned_h, gop, accuracy, kbps;
    bool infinite, option3;
  } cases[] = {
      {"H.264 CBR", codec::kType264Hard, 1280, 720, 25, 2000000, 0, codec::kRateCbr, 35,
       MFX_CODEC_AVC, MFX_PROFILE_AVC_MAIN, 1280, 720, 25, 2, 1953, false, false},
      {"H.264 infinite GOP: 300 x fps", codec::kType264Hard, 1278, 718, 30, 1000000, 1,
       codec::kRateCbr, 35, MFX_CODEC_AVC, MFX_PROFILE_AVC_MAIN, 1280, 720, 9000, 2, 976, true,
       false},
      {"HEVC aligned to 32, no infinite GOP", codec::kTypeHevcHard, 1920, 1080, 25, 4000000, 1,
       codec::kRateCbr, 35, MFX_CODEC_HEVC, MFX_PROFILE_HEVC_MAIN, 1920, 1088, 25, 0, 3906,
       false, false},
      {"CRF on minor 11 attaches the coding options", codec::kType264Hard, 640, 480, 15, 500000,
       0, codec::kRateCrf, 11, MFX_CODEC_AVC, MFX_PROFILE_AVC_MAIN, 640, 480, 15, 2, 488, false,
       true},
      {"CRF on minor 10 runs as CBR", codec::kType264Hard, 640, 480, 15, 500000, 0,
       codec::kRateCrf, 10, MFX_CODEC_AVC, MFX_PROFILE_AVC_MAIN, 640, 480, 15, 2, 488, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    VideoCodecParam param{};
    param.type = c.type;
    param.width = c.width;
    param.height = c.height;
    param.fps = c.fps;
    param.bitrate = c.bitrate;
    param.igop = c.igop;
    param.pix_fmt = codec::kPixI420;
    mfxVersion runtime{};
    runtime.Major = 1;
    runtime.Minor = c.minor;
    EncodeSetup setup;
    make_encode_setup(EncoderGeneration::current, param,
                      effective_rate_control(c.rate_control, runtime), setup);
    const mfxInfoMFX& mfx = setup.video.mfx;
    EXPECT_EQ(mfx.CodecId, c.codec);
    EXPECT_EQ(mfx.CodecProfile, c.profile);
    EXPECT_EQ(mfx.FrameInfo.Width, c.aligned_w);
    EXPECT_EQ(mfx.FrameInfo.Height, c.aligned_h);
    // The crop keeps the requested size, so the rows added by alignment, such as 8 for a height of
    // 1080, stay outside the picture.
    EXPECT_EQ(mfx.FrameInfo.CropW, c.width);
    EXPECT_EQ(mfx.FrameInfo.CropH, c.height);
    EXPECT_EQ(mfx.FrameInfo.FourCC, mfxU32(MFX_FOURCC_NV12));
    EXPECT_EQ(mfx.GopPicSize, c.gop);
    EXPECT_EQ(mfx.GopRefDist, 1);
    EXPECT_EQ(mfx.Accuracy, c.accuracy);
    EXPECT_EQ(mfx.TargetKbps, c.kbps);
    EXPECT_EQ(mfx.BufferSizeInKB, c.kbps);
    // Expected in the CRF rows too: there CRF shows in the attached option3 buffer, not in the
    // method.
    EXPECT_EQ(mfx.RateControlMethod, MFX_RATECONTROL_AVBR);
    EXPECT_EQ(mfx.NumRefFrame, 2);
    EXPECT_EQ(setup.video.AsyncDepth, 1);
    EXPECT_EQ(setup.video.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
    EXPECT_EQ(setup.infinite_gop, c.infinite);
    EXPECT_EQ(setup.video.NumExtParam, c.option3 ? 1 : 0);
    if (c.option3) {
      EXPECT_EQ(setup.option3.QVBRQuality, 10);
      EXPECT_EQ(setup.video.ExtParam[0]->BufferId, mfxU32(MFX_EXTBUFF_CODING_OPTION3));
    }
  }
}

// Checks where the earlier generation differs: High profile, six reference frames and a GOP of two
// seconds, 2 x 15 = 30, even though igop asks for an infinite one. CRF is passed in directly, so
// no runtime version takes part.
TEST(IntelEncodeRules, EarlierGenerationParameters) {
  VideoCodecParam param{};
  param.type = codec::kType264KpHard;
  param.width = 1920;
  param.height = 1080;
  param.fps = 15;
  param.bitrate = 2048000;
  param.igop = 1;
  EncodeSetup setup;
  make_encode_setup(EncoderGeneration::earlier, param, codec::kRateCrf, setup);
  const mfxInfoMFX& mfx = setup.video.mfx;
  EXPECT_EQ(mfx.CodecId, mfxU32(MFX_CODEC_AVC));
  EXPECT_EQ(mfx.CodecProfile, MFX_PROFILE_AVC_HIGH);
  EXPECT_EQ(mfx.FrameInfo.Height, 1088);
  EXPECT_EQ(mfx.GopPicSize, 30);
  EXPECT_FALSE(setup.infinite_gop);
  EXPECT_EQ(mfx.NumRefFrame, 6);
  EXPECT_EQ(mfx.RateControlMethod, MFX_RATECONTROL_QVBR);
  // The rates build on each other: 2048000 / 1024 = 2000 is the maximum, 98 percent of it the
  // target of 1960, an eighth of that the buffer of 245, and half the buffer, rounded down, the
  // initial delay of 122.
  EXPECT_EQ(mfx.MaxKbps, 2000);
  EXPECT_EQ(mfx.TargetKbps, 1960);
  EXPECT_EQ(mfx.BufferSizeInKB, 245);
  EXPECT_EQ(mfx.InitialDelayInKB, 122);
  EXPECT_EQ(setup.video.NumExtParam, 1);
  EXPECT_EQ(setup.option3.QVBRQuality, 10);
  param.type = codec::kTypeHevcHard;
  // Fills the same setup again, so the HEVC values must replace those left by the first call.
  make_encode_setup(EncoderGeneration::earlier, param, 0, setup);
  EXPECT_EQ(setup.video.mfx.CodecId, mfxU32(MFX_CODEC_HEVC));
  EXPECT_EQ(setup.video.mfx.FrameInfo.Height, 1088);  // 16 for both codecs
}

TEST(IntelEncodeRules, ForcedIdrOnlyAfterTwiceTheFrameRate) {
  constexpr int kFps = 3;
  x264plug::ForcedIdr clock;
  std::string types;
  for (int call = 0; call < 16; ++call) {
    // Each request comes before force_next in the same pass. Were the wait counted from the second
    // request at call 8, its IDR frame would come at call 14; counted from the IDR frame at call
    // 6, it comes at call 13.
    if (call == 0 || call == 8) clock.request(1);
    types += clock.force_next(kFps) ? 'I' : '.';
  }
  // The first request waits for 6 calls; the second, made 2 calls after the
  // IDR frame, waits for 6 calls since that frame.
  EXPECT_EQ(types, "......I......I..");
}

TEST(IntelEncodeRules, OutputFilter) {
  using Bytes = std::vector<uint8_t>;
  // The H.264 type is the low five bits of the first byte: 0x65 is type 5 and stays, 0x0c is type
  // 12 and goes. The HEVC type is the six bits above the lowest one: 0x40 is 32 and stays, 0x46 is
  // 35 and goes. Expected units carry no start code, nor the extra zero of a four-byte one.
  struct Case {
    const char* shows;
    NalSyntax syntax;
    Bytes frame;
    std::vector<Bytes> units;
  } cases[] = {
      {"H.264: delimiter, SEI and non-reference units dropped; P slices (type 1) kept",
       NalSyntax::h264,
       {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 0x88,
        0, 0, 1, 0x01, 0x9a, 0, 0, 1, 0x0c, 0xff},
       {{0x67, 0x42}, {0x65, 0x88}, {0x01, 0x9a}}},
      {"HEVC: types 35 to 40 dropped", NalSyntax::hevc,
       {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x4e, 0x01, 5, 0, 0, 1,
        0x26, 0x01, 0xaf, 0, 0, 1, 0x50, 0x01},
       {{0x40, 0x01, 0x0c}, {0x26, 0x01, 0xaf}}},
      {"no start code at the front: nothing", NalSyntax::h264, {0x67, 0, 0, 1, 0x65, 1}, {}},
      {"a unit shorter than its header is skipped", NalSyntax::hevc,
       {0, 0, 1, 0x40, 0, 0, 1, 0x26, 0x01}, {{0x26, 0x01}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    std::vector<Bytes> units;
    int n = split_encoded_units(c.syntax, c.frame.data(), c.frame.size(),
                                [&](const uint8_t* unit, size_t size) {
                                  units.emplace_back(unit, unit + size);
                                });
    // The return value counts the units handed on, not those found: the first row holds six units
    // and must give 3.
    EXPECT_EQ(n, int(c.units.size()));
    EXPECT_EQ(units, c.units);
  }
}

}  // namespace
