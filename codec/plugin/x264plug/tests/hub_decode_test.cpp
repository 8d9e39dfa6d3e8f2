// The software decoder through the hub's exports: libCodecHub.so loads
// X264Plug.so from the plugin folder beside it.
#include <gtest/gtest.h>

#include <string>

#include "../../../common/tests/test_log_writer.h"
#include "annexb_stream.h"
#include "codec/codec_types.h"
#include "codec_hub.h"
#include "picture_sink.h"
#include "reference_decode.h"

using codec_test::PictureSink;
using codec_test::TestLog;

namespace {

// Both tests run inside one hub session: the suite enters the codec hub once and leaves it after
// the last test, so the test log carries over from one test to the next unless a test clears it.
class HubDecodeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto w = codec_test::kTestWriters;
    // Installed before EnterCodec so that messages logged while entering already reach the test
    // writers.
    SetLogFun(w[0], w[1], w[2], w[3]);
    EnterCodec();
  }
  static void TearDownTestSuite() { LeaveCodec(); }
};

TEST_F(HubDecodeTest, FixturesDecodeToPackedI420WithValuesAndTimestamps) {
  // How a picture reaches the packed form: copied from libavcodec's
  // buffers, decoded in place, or decoded in place but for U (1080 lines
  // coded as 1088).
  enum class Path { copied, in_place, u_beside };
  struct Case {
    const char* file;
    uint32_t type;  // asked of the hub
    uint32_t served;
    int width, height;
    Path path;
  } cases[] = {
      {"h264_320x240.h264", codec::kType264Hard, codec::kType264Soft, 320, 240, Path::copied},
      {"h264_1280x720.h264", codec::kType264Soft, codec::kType264Soft, 1280, 720, Path::in_place},
      {"h264_1920x1080.h264", codec::kType264Soft, codec::kType264Soft, 1920, 1080, Path::u_beside},
      {"hevc_320x240.hevc", codec::kType265Nvidia, codec::kTypeHevcSoft, 320, 240, Path::copied},
      {"hevc_1280x720.hevc", codec::kTypeHevcSoft, codec::kTypeHevcSoft, 1280, 720, Path::in_place},
      {"hevc_1920x1080.hevc", codec::kTypeHevcSoft, codec::kTypeHevcSoft, 1920, 1080, Path::in_place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The counts checked below are per row. Two rows share the size 1280x720, so without clearing,
    // the HEVC one would also count the H.264 row's message and see 2 instead of 1.
    TestLog::instance().clear();
    const bool hevc = c.served == codec::kTypeHevcSoft;
    auto units = codec_test::split_stream(
        codec_test::read_file(std::string(CODEC_FIXTURE_DIR "/") + c.file),
        hevc ? x264plug::NalSyntax::hevc : x264plug::NalSyntax::h264);
    auto reference =
        codec_test::ReferenceDecoder::decode_all(units, hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    // An unreadable fixture yields no bytes, no units and no reference pictures; the size
    // comparisons further down would then hold as 0 == 0.
    ASSERT_FALSE(reference.empty());

    PictureSink sink;
    VideoCodecParam param{};
    param.type = c.type;
    param.width = c.width;
    param.height = c.height;
    param.fps = 25;
    // The sink goes in as the user pointer, which its static callbacks cast back. Create also
    // rewrites param.type from the type asked for to the one served.
    IVideoCodec* decoder = ZRVideoCodecCreate(&param, 0, &sink);
    ASSERT_NE(decoder, nullptr) << TestLog::instance().dump();
    EXPECT_EQ(param.type, c.served);
    ASSERT_EQ(ZRVideoCodecSetCallBack(decoder, PictureSink::on_frame, PictureSink::on_error), 0);
    ASSERT_EQ(ZRVideoCodecInit(decoder, &param), 0);
    VideoCodecParam reported{};
    ASSERT_EQ(ZRVideoCodecGetCodecParam(decoder, &reported), 0);
    EXPECT_EQ(reported.pix_fmt, codec::kPixI420);

    std::vector<int> picture_values;
    for (size_t i = 0; i < units.size(); ++i) {
      std::vector<uint8_t> copy = units[i].bytes;  // freed right after the push
      // The unit's index travels as the value and fixes the timestamp, so each output can be
      // traced to its push. If units 0 and 1 are parameter sets and 2 is a picture, the first
      // output carries value 2 and timestamp 5080.
      VCodecBuffer frame{copy.data(), static_cast<int32_t>(copy.size()), static_cast<int32_t>(i),
                         5000 + 40 * i, static_cast<uint8_t>(units[i].key)};
      ZRPushVideoFrame(decoder, &frame);
      // Overwriting the pushed bytes before waiting makes a decoder that still reads the caller's
      // buffer produce a picture that differs from the reference.
      copy.assign(copy.size(), 0xee);
      if (units[i].picture) {
        picture_values.push_back(static_cast<int>(i));
        // One picture per push: each arrives before the next is pushed.
        ASSERT_TRUE(sink.wait_for(picture_values.size()));
      }
    }
    ZRVideoCodecRelease(decoder);
    ZRVideoCodecDestroy(decoder);
    // The handle is stale after Destroy, and the hub is expected to refuse it with -13.
    EXPECT_EQ(ZRVideoCodecInit(decoder, &param), -13);

    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    // The shorter text is the beginning of the longer one, so a u_beside row counts 1 and 1, an
    // in_place row 0 and 1, and a copied row 0 and 0.
    EXPECT_EQ(TestLog::instance().count("decoding into packed pictures of " + size + ", U beside"),
              c.path == Path::u_beside ? 1 : 0);
    EXPECT_EQ(TestLog::instance().count("decoding into packed pictures of " + size),
              c.path == Path::copied ? 0 : 1);
    auto outputs = sink.outputs();
    // Both sizes must match before the loop, which indexes reference and picture_values by output
    // number.
    ASSERT_EQ(outputs.size(), reference.size());
    ASSERT_EQ(outputs.size(), picture_values.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      // Packed I420 has no row padding: a full Y plane plus two quarter-size planes, so 320x240
      // gives 115200 bytes.
      ASSERT_EQ(outputs[i].bytes.size(), static_cast<size_t>(c.width) * c.height * 3 / 2);
      EXPECT_TRUE(outputs[i].bytes == reference[i]) << "picture " << i;
      EXPECT_EQ(outputs[i].value, picture_values[i]);
      EXPECT_EQ(outputs[i].timestamp, 5000u + 40u * picture_values[i]);
      EXPECT_EQ(outputs[i].kind, 1);
    }
  }
}

TEST_F(HubDecodeTest, HardwareProbesFallBackToSoftwareHere) {
  int32_t list[3] = {};
  // Starts at -1 so that the expected 0 must have been written by the call. The test presumes a
  // machine without a supported hardware decoder.
  int32_t count = -1;
  ASSERT_EQ(GetHardDeviecs(list, 3, &count), 0);
  EXPECT_EQ(count, 0);
  VideoCodecParam param{};
  param.type = codec::kType264Nvidia;
  param.width = 320;
  param.height = 240;
  param.fps = 25;
  IVideoCodec* decoder = ZRVideoCodecCreate(&param, 0, nullptr);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(param.type, codec::kType264Soft);
  EXPECT_GE(TestLog::instance().count("both intel codec and nvidia codec not support, use soft",
                                      codec_test::kWarning), 1);
  ZRVideoCodecDestroy(decoder);
}

}  // namespace
