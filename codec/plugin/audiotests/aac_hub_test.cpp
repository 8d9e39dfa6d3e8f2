// AacPlug through the hub's audio exports: libCodecHub.so loads AacPlug.so
// from the plugin folder beside it.
#include <gtest/gtest.h>

#include "adts_stream.h"
#include "codec/codec_types.h"
#include "codec_hub.h"
#include "frame_collector.h"
#include "hub_round_trip.h"
#include "pcm_signal.h"
#include "test_log_writer.h"

namespace {

using pcm_test::FrameCollector;

using AacHubTest = audio_test::HubSuite;

TEST_F(AacHubTest, EncodeAndDecodeThroughTheHubWithGainControlOn) {
  // The switches take no codec argument, so they are turned on before the codecs are created and
  // off again at the end, to keep them from affecting later tests.
  SetIsOpenAgc_Denoise(1, 1);
  AudioCodecParam param{codec::kTypeAac, 16000, 1, 16, 32000};
  FrameCollector encoded, decoded;
  IAudioCodec* encoder = ZRAudioCodecCreate(&param, 1, &encoded);
  IAudioCodec* decoder = ZRAudioCodecCreate(&param, 0, &decoded);
  ASSERT_NE(encoder, nullptr) << codec_test::TestLog::instance().dump();
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(ZRAudioCodecSetCallBack(encoder, &FrameCollector::callback, 0), 0);
  ASSERT_EQ(ZRAudioCodecSetCallBack(decoder, &FrameCollector::callback, 0), 0);
  ASSERT_EQ(ZRAudioCodecInit(encoder, &param), 0);
  ASSERT_EQ(ZRAudioCodecInit(decoder, &param), 0);
  // 320 samples at 16000 Hz are 20 ms, so 50 pushes make one second of sound. Each is 640 bytes of
  // 16-bit mono, stamped from 20 to 1000 ms.
  auto source = pcm_test::sine(16000, 1, 320 * 50, 500, 6000);
  for (size_t i = 0; i < 50; ++i) {
    ACodecBuffer frame{reinterpret_cast<uint8_t*>(source.data() + i * 320), 640, 20 * i + 20};
    ZRPushAudioFrame(encoder, &frame);
  }
  ASSERT_TRUE(encoded.wait_for(6));
  // The encoder may still be producing: decode the packets seen now, and
  // wait for exactly those.
  const auto packets = encoded.frames();
  for (const auto& packet : packets) {
    ACodecBuffer frame{const_cast<uint8_t*>(packet.data.data()), int32_t(packet.data.size()),
                       packet.timestamp};
    ZRPushAudioFrame(decoder, &frame);
  }
  // One frame fewer than the packets sent, which leaves room for the decoder to hold one back.
  ASSERT_TRUE(decoded.wait_for(packets.size() - 1));
  AudioCodecParam out{};
  EXPECT_EQ(ZRAudioCodecGetCodecParam(decoder, &out), 0);
  EXPECT_EQ(out.sampleRate, 16000);
  EXPECT_EQ(ZRAudioCodecRelease(encoder), 0);
  EXPECT_EQ(ZRAudioCodecRelease(decoder), 0);
  ZRAudioCodecDestroy(encoder);
  ZRAudioCodecDestroy(decoder);
  // A level check and not a sample comparison, because lossy coding and gain control both change
  // the waveform; it proves that the output is not silence.
  EXPECT_GT(pcm_test::rms(decoded.samples().data(), decoded.samples().size()), 500);
  SetIsOpenAgc_Denoise(0, 0);
}

TEST_F(AacHubTest, NullRecordIsRefusedBeforeTheCodec) {
  AudioCodecParam param{codec::kTypeAac, 16000, 1, 16, 0};
  IAudioCodec* decoder = ZRAudioCodecCreate(&param, 0, nullptr);
  ASSERT_NE(decoder, nullptr);
  // Creation succeeded with a valid record, so the -1 comes from Init looking at its own argument.
  // The same holds for the second record, whose 44100 Hz is refused even though the codec was
  // created for 16000.
  EXPECT_EQ(ZRAudioCodecInit(decoder, nullptr), -1);
  AudioCodecParam bad{codec::kTypeAac, 44100, 1, 16, 0};
  EXPECT_EQ(ZRAudioCodecInit(decoder, &bad), -1);
  ZRAudioCodecDestroy(decoder);
}

}  // namespace
