// The KP encoder over the real BaseEncPlug, its units grouped into access
// units and decoded by SoftKpPlug through the codec hub ('264+'): every
// picture comes back close to its source plane by plane.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "codec_hub.h"
#include "picture_sink.h"
#include "soft_kp_encode.h"
#include "kp_encoder_run.h"
#include "standin_stream.h"

using codec_test::PictureSink;
using codec_test::TestLog;

namespace {

constexpr int kWidth = 640, kHeight = 480;

int nal_type(const std::vector<uint8_t>& unit) { return unit[unit[2] == 1 ? 3 : 4] & 0x1f; }

class KpRoundTripTest : public testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance().clear();
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
    SetLogFun(w[0], w[1], w[2], w[3]);
    ASSERT_EQ(EnterCodec(), 1);
  }
  void TearDown() override { LeaveCodec(); }

  std::vector<codec_test::Output> encode(uint32_t format, uint8_t desktop, int count) {
    return kp_test::encode_pictures(log_, kp_test::encoder_param(format, desktop, kWidth, kHeight),
                                    count);
  }

  codec::CodecLogger log_;
};

TEST_F(KpRoundTripTest, PicturesComeBackThroughTheHubsKpDecoder) {
  // A swapped or misplaced chroma plane stays below 15 dB on these
  // pictures; the encoder at CRF 25 reaches about 47 dB (luma) and 53 dB
  // (chroma) on them.
  constexpr double kMinPsnr = 35;
  constexpr int kPictures = 12;
  struct Case {
    uint32_t format;
    uint8_t desktop;  // constant QP 30 within the byte budget (2 Mbit/s: all pictures fit)
  };
  for (const Case& c : {Case{codec::kPixI420, 0}, Case{codec::kPixYv12, 0}, Case{codec::kPixNv12, 0},
                        Case{codec::kPixNv21, 0}, Case{codec::kPixNv21, 1}}) {
    const uint32_t format = c.format;
    SCOPED_TRACE(testing::Message() << std::hex << format << " desktop " << int(c.desktop));
    const auto units = encode(format, c.desktop, kPictures);
    // One access unit per picture, in order; no SEI and no abandon marker.
    std::vector<std::pair<int, std::vector<uint8_t>>> access_units;
    std::map<int, bool> keys;
    for (const auto& unit : units) {
      EXPECT_NE(nal_type(unit.bytes), 6);
      EXPECT_NE(nal_type(unit.bytes), 18);
      EXPECT_EQ(unit.timestamp, static_cast<uint64_t>(5000 + 40 * unit.value));
      if (access_units.empty() || access_units.back().first != unit.value)
        access_units.push_back({unit.value, {}});
      auto& bytes = access_units.back().second;
      bytes.insert(bytes.end(), unit.bytes.begin(), unit.bytes.end());
      keys[unit.value] = unit.key != 0;
    }
    ASSERT_EQ(access_units.size(), size_t(kPictures));
    EXPECT_EQ(nal_type(access_units[0].second), 7);
    EXPECT_TRUE(keys[0]);
    EXPECT_EQ(nal_type(access_units[1].second), 23);
    EXPECT_EQ(access_units[0].second.back(), access_units[1].second.back());

    PictureSink pictures;
    VideoCodecParam param{};
    param.type = codec::kType264KpSoft;
    param.width = kWidth;
    param.height = kHeight;
    param.fps = 25;
    IVideoCodec* decoder = ZRVideoCodecCreate(&param, 0, &pictures);
    ASSERT_NE(decoder, nullptr) << TestLog::instance().dump();
    ASSERT_EQ(ZRVideoCodecSetCallBack(decoder, PictureSink::on_frame, PictureSink::on_error), 0);
    ASSERT_EQ(ZRVideoCodecInit(decoder, &param), 0);
    // One at a time, as a receive stream paces them: the decoder's
    // overflow rule never throws any away.
    for (auto& [value, bytes] : access_units) {
      VCodecBuffer frame{bytes.data(), static_cast<int32_t>(bytes.size()), value, 0,
                         static_cast<uint8_t>(keys[value])};
      ZRPushVideoFrame(decoder, &frame);
      ASSERT_TRUE(pictures.wait_for(static_cast<size_t>(value) + 1)) << TestLog::instance().dump();
    }
    ZRVideoCodecRelease(decoder);
    ZRVideoCodecDestroy(decoder);

    const size_t luma = size_t(kWidth) * kHeight, quarter = luma / 4;
    const auto outputs = pictures.outputs();
    ASSERT_EQ(outputs.size(), size_t(kPictures));
    for (size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(outputs[i].value, static_cast<int>(i));
      const auto source = kp_test::as_i420(
          format, kp_test::make_picture(format, kWidth, kHeight, outputs[i].value), kWidth, kHeight);
      ASSERT_EQ(outputs[i].bytes.size(), source.size());
      EXPECT_GT(kp_test::psnr(source, outputs[i].bytes, 0, luma), kMinPsnr) << "Y " << i;
      EXPECT_GT(kp_test::psnr(source, outputs[i].bytes, luma, luma + quarter), kMinPsnr) << "U " << i;
      EXPECT_GT(kp_test::psnr(source, outputs[i].bytes, luma + quarter, luma + 2 * quarter),
                kMinPsnr)
          << "V " << i;
    }
  }
}

// The plug-in's encoder finds BaseEncPlug.so one folder above its own
// (bin/plugin/SoftKpPlug.so -> bin/BaseEncPlug.so), and starts and stops
// again and again, also at a new size and when destroyed while running.
TEST_F(KpRoundTripTest, HubEncoderInitReleaseCycles) {
  VideoCodecParam param = kp_test::encoder_param(codec::kPixNv12, 0, kWidth, kHeight);
  PictureSink sink;
  IVideoCodec* encoder = ZRVideoCodecCreate(&param, 1, &sink);
  ASSERT_NE(encoder, nullptr) << TestLog::instance().dump();
  ASSERT_EQ(ZRVideoCodecSetCallBack(encoder, PictureSink::on_frame, nullptr), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ZRVideoCodecInit(encoder, &param), 0) << TestLog::instance().dump();
    EXPECT_EQ(ZRVideoCodecRelease(encoder), 0);
  }
  ASSERT_EQ(ZRVideoCodecInit(encoder, &param), 0);
  VideoCodecParam larger = param;
  larger.width = 1280;
  larger.height = 720;
  larger.desktop = 1;
  EXPECT_EQ(ZRVideoCodecSetCodecParam(encoder, &larger), 0);
  VideoCodecParam read{};
  ASSERT_EQ(ZRVideoCodecGetCodecParam(encoder, &read), 0);
  EXPECT_EQ(read.width, 1280);
  ZRVideoCodecDestroy(encoder);  // still running
  EXPECT_EQ(TestLog::instance().count("LoadLibrary failed"), 0);
  EXPECT_GE(TestLog::instance().count("BaseEncPlug.so"), 1);
}

}  // namespace
