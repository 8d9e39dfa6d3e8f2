// Encodes PCM with one codec made by the hub and decodes the packets with
// another (tests only). Pushes 20 ms per call with millisecond timestamps.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "codec_hub.h"
#include "frame_collector.h"
#include "test_log_writer.h"

namespace audio_test {

// A test suite that enters the hub once, with the test log writers.
class HubSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto w = codec_test::kTestWriters;
    SetLogFun(w[0], w[1], w[2], w[3]);
    EnterCodec();
  }
  static void TearDownTestSuite() { LeaveCodec(); }
  // Gain control is a hub-wide switch: a test that turns it on and then
  // fails must not leave it on for the next.
  void TearDown() override { SetIsOpenAgc_Denoise(0, 0); }
};

struct RoundTrip {
  std::vector<pcm_test::FrameCollector::Frame> packets;
  std::vector<int16_t> decoded;
};

// `expected_packets` (at least) must arrive from the encoder, and one
// decoded frame per packet minus `decoder_delay` from the decoder. With
// `max_waiting` > 0 (encoders that answer every push and bound their queue)
// pushing waits so that no more than that many pushes are unanswered.
inline RoundTrip hub_round_trip(AudioCodecParam param, const std::vector<int16_t>& source,
                                size_t expected_packets, size_t decoder_delay = 0,
                                size_t max_waiting = 0) {
  RoundTrip result;
  pcm_test::FrameCollector encoded, decoded;
  IAudioCodec* encoder = ZRAudioCodecCreate(&param, 1, &encoded);
  IAudioCodec* decoder = ZRAudioCodecCreate(&param, 0, &decoded);
  EXPECT_NE(encoder, nullptr);
  EXPECT_NE(decoder, nullptr);
  if (encoder == nullptr || decoder == nullptr) return result;
  EXPECT_EQ(ZRAudioCodecSetCallBack(encoder, &pcm_test::FrameCollector::callback, 0), 0);
  EXPECT_EQ(ZRAudioCodecSetCallBack(decoder, &pcm_test::FrameCollector::callback, 0), 0);
  EXPECT_EQ(ZRAudioCodecInit(encoder, &param), 0);
  EXPECT_EQ(ZRAudioCodecInit(decoder, &param), 0);
  const size_t push = size_t(param.sampleRate / 50 * param.channels);
  for (size_t at = 0, i = 1; at + push <= source.size(); at += push, ++i) {
    ACodecBuffer frame{reinterpret_cast<uint8_t*>(const_cast<int16_t*>(source.data() + at)),
                       int32_t(push * 2), 20 * i};
    ZRPushAudioFrame(encoder, &frame);
    if (max_waiting > 0 && i > max_waiting) {
      EXPECT_TRUE(encoded.wait_for(i - max_waiting));
    }
  }
  EXPECT_TRUE(encoded.wait_for(expected_packets));
  result.packets = encoded.frames();
  for (const auto& packet : result.packets) {
    ACodecBuffer frame{const_cast<uint8_t*>(packet.data.data()), int32_t(packet.data.size()),
                       packet.timestamp};
    ZRPushAudioFrame(decoder, &frame);
  }
  EXPECT_TRUE(decoded.wait_for(result.packets.size() - decoder_delay));
  result.decoded = decoded.samples();
  EXPECT_EQ(ZRAudioCodecRelease(encoder), 0);
  EXPECT_EQ(ZRAudioCodecRelease(decoder), 0);
  ZRAudioCodecDestroy(encoder);
  ZRAudioCodecDestroy(decoder);
  return result;
}

}  // namespace audio_test
