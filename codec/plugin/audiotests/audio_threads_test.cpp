// Audio codecs created, driven and destroyed on several threads at once
// through the hub, with gain control and noise suppression on: every
// codec gets its own record and frees it (run under ASan and TSan).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec/codec_types.h"
#include "codec_hub.h"
#include "frame_collector.h"
#include "pcm_signal.h"
#include "test_log_writer.h"

namespace {

using pcm_test::FrameCollector;

void encode_some(uint32_t type, int rate, int rounds) {
  const auto source = pcm_test::sine(rate, 1, size_t(rate / 50) * 60, 440, 3000);
  for (int round = 0; round < rounds; ++round) {
    AudioCodecParam param{type, rate, 1, 16, 0};
    FrameCollector encoded, decoded;
    IAudioCodec* encoder = ZRAudioCodecCreate(&param, 1, &encoded);
    IAudioCodec* decoder = ZRAudioCodecCreate(&param, 0, &decoded);
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    ZRAudioCodecSetCallBack(encoder, &FrameCollector::callback, 0);
    ZRAudioCodecSetCallBack(decoder, &FrameCollector::callback, 0);
    ASSERT_EQ(ZRAudioCodecInit(encoder, &param), 0);
    ASSERT_EQ(ZRAudioCodecInit(decoder, &param), 0);
    const size_t push = size_t(rate / 50);
    for (size_t i = 0; i < 60; ++i) {
      ACodecBuffer frame{reinterpret_cast<uint8_t*>(const_cast<int16_t*>(source.data() + i * push)),
                         int32_t(push * 2), 20 * (i + 1)};
      ZRPushAudioFrame(encoder, &frame);
    }
    ASSERT_TRUE(encoded.wait_for(10));
    for (const auto& packet : encoded.frames()) {
      ACodecBuffer frame{const_cast<uint8_t*>(packet.data.data()), int32_t(packet.data.size()),
                         packet.timestamp};
      ZRPushAudioFrame(decoder, &frame);
    }
    ASSERT_TRUE(decoded.wait_for(5));
    // Destroy while frames may still be waiting: the worker is stopped first.
    ZRAudioCodecDestroy(encoder);
    ZRAudioCodecRelease(decoder);
    ZRAudioCodecDestroy(decoder);
  }
}

TEST(AudioThreadsTest, CodecsOnTwoThreadsWithGainControlOn) {
  auto w = codec_test::kTestWriters;
  SetLogFun(w[0], w[1], w[2], w[3]);
  EnterCodec();
  SetIsOpenAgc_Denoise(1, 1);
  std::thread aac([] { encode_some(codec::kTypeAac, 16000, 4); });
  std::thread g711([] { encode_some(codec::kTypeAlaw, 8000, 6); });
  std::thread speex([] { encode_some(codec::kTypeSpeex, 16000, 4); });
  aac.join();
  g711.join();
  speex.join();
  LeaveCodec();
}

}  // namespace
