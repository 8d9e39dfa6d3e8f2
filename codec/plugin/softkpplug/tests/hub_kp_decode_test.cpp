// The KP decoder as the receive stream meets it: the hub asked for '264+'
// loads SoftKpPlug.so from the plugin folder beside libCodecHub.so.
#include <gtest/gtest.h>

#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "annexb_stream.h"
#include "codec/codec_types.h"
#include "codec_hub.h"
#include "picture_sink.h"

using codec_test::PictureSink;
using codec_test::TestLog;

namespace {

// Turns the start of a plain H.264 fixture into a KP stream and decodes it through the hub's C
// functions. The first three units are joined into one push, the fourth is relabelled as a KP
// frame, and the fifth goes in as it is. Each push must give one picture, in order.
TEST(HubKpDecodeTest, KpStreamDecodesThroughSoftKpPlug) {
  auto w = codec_test::kTestWriters;
  SetLogFun(w[0], w[1], w[2], w[3]);
  ASSERT_EQ(EnterCodec(), 1);
  auto units = codec_test::split_stream(codec_test::read_file(CODEC_FIXTURE_DIR "/h264_320x240.h264"),
                                        x264plug::NalSyntax::h264);
  ASSERT_EQ(units.size(), 54u);
  std::vector<uint8_t> parameter_set_unit;
  for (int i = 0; i < 3; ++i)
    parameter_set_unit.insert(parameter_set_unit.end(), units[i].bytes.begin(), units[i].bytes.end());
  // The trailing index byte; the KP frame below ends in the same value so that the two match.
  parameter_set_unit.push_back(9);
  std::vector<uint8_t> kp_frame = units[3].bytes;
  // Byte 4 follows a four-byte start code. The top three bits stay and the type becomes 23, so a
  // header of 0x61 turns into 0x77.
  kp_frame[4] = static_cast<uint8_t>((kp_frame[4] & 0xe0) | 23);
  kp_frame.push_back(9);

  PictureSink sink;
  VideoCodecParam param{};
  param.type = codec::kType264KpSoft;
  param.width = 320;
  param.height = 240;
  param.fps = 25;
  IVideoCodec* decoder = ZRVideoCodecCreate(&param, 0, &sink);
  ASSERT_NE(decoder, nullptr) << TestLog::instance().dump();
  EXPECT_EQ(param.type, codec::kType264KpSoft);
  ASSERT_EQ(ZRVideoCodecSetCallBack(decoder, PictureSink::on_frame, PictureSink::on_error), 0);
  ASSERT_EQ(ZRVideoCodecInit(decoder, &param), 0);
  const std::vector<std::vector<uint8_t>> pushes = {parameter_set_unit, kp_frame, units[4].bytes};
  for (size_t i = 0; i < pushes.size(); ++i) {
    std::vector<uint8_t> copy = pushes[i];
    // The push number travels as the frame's value and comes back with the picture, which lets the
    // end of the test check the order.
    VCodecBuffer frame{copy.data(), static_cast<int32_t>(copy.size()), static_cast<int32_t>(i), 0,
                       static_cast<uint8_t>(i == 0)};
    ZRPushVideoFrame(decoder, &frame);
  }
  // Waits before the release, so that stopping the decoder cannot cost a picture still in work.
  ASSERT_TRUE(sink.wait_for(3));
  ZRVideoCodecRelease(decoder);
  ZRVideoCodecDestroy(decoder);
  LeaveCodec();
  auto outputs = sink.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outputs[static_cast<size_t>(i)].value, i);
  EXPECT_EQ(TestLog::instance().count("Load SoftKpPlug failed"), 0);
}

}  // namespace
