#include "aac_encode.h"

#include <gtest/gtest.h>

#include "aac_decode.h"
#include "adts_stream.h"
#include "audio_codec_shell.h"
#include "codec/codec_types.h"
#include "frame_collector.h"
#include "pcm_signal.h"
#include "test_log_writer.h"

namespace {

using pcm_test::FrameCollector;

// Sine SNR above which the round trip counts as faithful. FFmpeg's AAC-LC
// encoder at its default rate gives well above this for a 1 kHz tone.
constexpr double kMinSnrDb = 20.0;

class AacEncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
    codec_test::TestLog::instance().clear();
  }
  std::unique_ptr<audiocodec::AudioCodecShell> make(std::unique_ptr<audiocodec::AudioEngine> engine,
                                                    FrameCollector& sink, int rate, int channels) {
    auto shell = std::make_unique<audiocodec::AudioCodecShell>(std::move(engine), &sink,
                                                               nullptr, log_);
    shell->SetMediaCallback(&FrameCollector::callback, 0);
    AudioCodecParam param{codec::kTypeAac, rate, channels, 16, 0};
    EXPECT_EQ(shell->Init(&param), 0);
    return shell;
  }
  codec::CodecLogger log_;
};

// 20 ms pushes of a sine; the ADTS output decodes back with the plug-in's
// own decoder close to the source.
TEST_F(AacEncodeTest, OutputDecodesBackToTheSine) {
  for (int rate : {8000, 16000, 48000}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz " << channels << " ch");
      FrameCollector encoded, decoded;
      auto encoder = make(aacplug::make_aac_encoder(log_), encoded, rate, channels);
      const size_t push_frames = size_t(rate) / 50, pushes = 100;
      auto source = pcm_test::sine(rate, channels, push_frames * pushes, rate / 16.0, 8000);
      for (size_t i = 0; i < pushes; ++i) {
        ACodecBuffer frame{reinterpret_cast<uint8_t*>(source.data() + i * push_frames * channels),
                           int32_t(push_frames * channels * 2), 20 * (i + 1)};
        encoder->PushAudioFrame(&frame);
      }
      const size_t frames_in = push_frames * pushes / 1024;
      ASSERT_TRUE(encoded.wait_for(frames_in - 1));
      encoder->Release();
      auto packets = encoded.frames();
      for (const auto& p : packets) ASSERT_EQ(p.data[0], 0xFF);

      auto decoder = make(aacplug::make_aac_decoder(log_), decoded, rate, channels);
      for (const auto& p : packets) {
        ACodecBuffer frame{const_cast<uint8_t*>(p.data.data()), int32_t(p.data.size()),
                           p.timestamp};
        decoder->PushAudioFrame(&frame);
      }
      ASSERT_TRUE(decoded.wait_for(packets.size() - 1));
      decoder->Release();
      auto pcm = decoded.samples();
      ASSERT_GT(pcm.size(), size_t(rate) * channels);
      // Skip the start-up, compare one quarter second.
      const size_t from = size_t(rate) / 2 * channels, count = size_t(rate) / 4 * channels;
      const double snr = pcm_test::snr_db(source, pcm, from, count, 3 * 1024 * channels);
      RecordProperty("snr_" + std::to_string(rate) + "_" + std::to_string(channels), int(snr));
      EXPECT_GT(snr, kMinSnrDb);
    }
  }
}

// Outputs carry the completed input frames' timestamps in order: frame k
// of 1024 samples at 48 kHz ends inside push p = ceil(1024 (k+1) / 960),
// moved back by the rest of that push.
TEST_F(AacEncodeTest, OutputTimestampsFollowInputFrames) {
  FrameCollector encoded;
  auto encoder = make(aacplug::make_aac_encoder(log_), encoded, 48000, 1);
  auto source = pcm_test::sine(48000, 1, 960 * 40, 1000, 5000);
  for (size_t i = 0; i < 40; ++i) {
    ACodecBuffer frame{reinterpret_cast<uint8_t*>(source.data() + i * 960), 1920,
                       uint64_t(20 * (i + 1))};
    encoder->PushAudioFrame(&frame);
  }
  ASSERT_TRUE(encoded.wait_for(30));
  encoder->Release();
  auto out = encoded.frames();
  for (size_t k = 0; k < out.size(); ++k) {
    const size_t end = 1024 * (k + 1);           // samples pushed when frame k completes
    const size_t push = (end + 959) / 960;       // 1-based push index
    const size_t behind = push * 960 - end;      // samples of that push after frame k
    EXPECT_EQ(out[k].timestamp, 20 * push - behind * 1000 / 48000) << k;
  }
}

}  // namespace
