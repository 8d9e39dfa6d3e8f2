// The Speex, Opus and comfort-noise stand-ins and G.711 through the hub:
// a sine (or a noise level) goes through an encoder and a decoder the hub
// made, and comes out as the same tone (or level).
#include <gtest/gtest.h>

#include <cmath>

#include "base/testing/tone.h"
#include "codec/codec_types.h"
#include "codec_hub.h"
#include "hub_round_trip.h"
#include "pcm_signal.h"
#include "test_log_writer.h"

namespace {

using StandinHubTest = audio_test::HubSuite;

// Each format runs a whole encoder and decoder pair, so a failure is told apart by the trace of
// type, rate and channels.
TEST_F(StandinHubTest, SineComesBackAsTheSameTone) {
  struct Case {
    uint32_t type;
    int rate, channels;
    double hz;
  } cases[] = {
      {codec::kTypeSpeex, 8000, 1, 400},  {codec::kTypeSpeex, 16000, 1, 700},
      {codec::kTypeSpeex, 32000, 1, 900}, {codec::kTypeOpus, 16000, 1, 500},
      {codec::kTypeOpus, 48000, 2, 1000}, {codec::kTypeOpus, 8000, 1, 300},
      {codec::kTypeAlaw, 8000, 1, 440},   {codec::kTypeUlaw, 16000, 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << " " << c.rate << " Hz "
                                    << c.channels << " ch");
    const size_t frames = size_t(c.rate);  // one second
    auto source = pcm_test::sine(c.rate, c.channels, frames, c.hz, 8000);
    // The G.711 encoder keeps only its newest 26 frames: push at its pace.
    const bool g711 = c.type == codec::kTypeAlaw || c.type == codec::kTypeUlaw;
    // One second in 20 ms pushes makes the 50 packets expected. Waiting at 20 unanswered pushes
    // (after push 21 the first packet must be there) stays below the 26 frames the G.711 encoder
    // keeps; the other codecs run unpaced.
    auto trip = audio_test::hub_round_trip({c.type, c.rate, c.channels, 16, 0}, source, 50, 0,
                                           g711 ? 20 : 0);
    ASSERT_EQ(trip.packets.size(), 50u);
    ASSERT_GE(trip.decoded.size(), source.size() * 9 / 10);
    // The second half, past every codec's start-up.
    ASSERT_GE(trip.decoded.size(), (frames / 2 + frames / 4) * c.channels);
    // The window starts at a whole frame, so channels stay aligned: at 48000 Hz stereo it begins
    // at sample 48000 and spans 12000 frames.
    EXPECT_GT(tone_test::tone_share(trip.decoded.data() + frames / 2 * c.channels, frames / 4, c.hz, c.rate,
                                    static_cast<size_t>(c.channels)),
              0.8);
    EXPECT_GT(pcm_test::rms(trip.decoded.data() + trip.decoded.size() / 2,
                            trip.decoded.size() / 4),
              2000);
    // Pushes are numbered from 1, so packet 0 carries 20 and packet 49 carries 1000; a lost,
    // merged or reordered packet breaks the sequence.
    for (size_t i = 0; i < trip.packets.size(); ++i)
      EXPECT_EQ(trip.packets[i].timestamp, 20 * (i + 1));
  }
}

// The level must survive both ways: a factor of 0.0316 is 20*log10(0.0316), about -30 dB, so the
// packet's single byte should read 30. The looser 1.5 dB at the end leaves room for rounding to
// whole decibels and for the randomness of the noise.
TEST_F(StandinHubTest, ComfortNoiseKeepsItsLevel) {
  auto source = pcm_test::noise(8000, 32768 * 0.0316);  // about -30 dBov
  auto trip = audio_test::hub_round_trip({codec::kTypeCng, 8000, 1, 16, 0}, source, 50, 0, 20);
  ASSERT_EQ(trip.packets.size(), 50u);
  EXPECT_EQ(trip.packets[10].data.size(), 1u);
  EXPECT_NEAR(trip.packets[10].data[0], 30, 1);
  // Exact, unlike the tone test: 50 packets of 160 samples each give back all 8000.
  ASSERT_EQ(trip.decoded.size(), source.size());
  const double out = pcm_test::rms(trip.decoded.data(), trip.decoded.size());
  EXPECT_NEAR(20 * std::log10(out / 32768), -30, 1.5);
}

// Creation succeeds even for these formats; only init checks them, in both directions, and a codec
// that failed it goes straight to destroy.
TEST_F(StandinHubTest, UnservedFormatsAreRefusedAtInit) {
  struct Case {
    AudioCodecParam param;
  } cases[] = {{{codec::kTypeSpeex, 48000, 1, 16, 0}},
               {{codec::kTypeSpeex, 16000, 2, 16, 0}},
               {{codec::kTypeOpus, 32000, 1, 16, 0}}};
  for (auto& c : cases) {
    for (uint8_t encoder : {0, 1}) {
      IAudioCodec* codec = ZRAudioCodecCreate(&c.param, encoder, nullptr);
      ASSERT_NE(codec, nullptr);
      EXPECT_EQ(ZRAudioCodecInit(codec, &c.param), -1);
      ZRAudioCodecDestroy(codec);
    }
  }
}

// Output is not checked, because junk can be valid: the comfort-noise decoder takes any first byte
// as a level. What counts is that the decoder survives and still releases with 0.
TEST_F(StandinHubTest, GarbagePacketsAreLoggedNotFatal) {
  for (uint32_t type : {codec::kTypeSpeex, codec::kTypeOpus, codec::kTypeCng}) {
    AudioCodecParam param{type, 16000, 1, 16, 0};
    pcm_test::FrameCollector sink;
    IAudioCodec* decoder = ZRAudioCodecCreate(&param, 0, &sink);
    ASSERT_NE(decoder, nullptr);
    ZRAudioCodecSetCallBack(decoder, &pcm_test::FrameCollector::callback, 0);
    ASSERT_EQ(ZRAudioCodecInit(decoder, &param), 0);
    std::vector<uint8_t> junk(200);
    // A fixed sequence wrapping at 256 (11, 48, 85 and so on) makes any failure repeatable.
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
    for (int32_t length : {1, 3, 17, 200}) {
      ACodecBuffer frame{junk.data(), length, 1};
      ZRPushAudioFrame(decoder, &frame);
    }
    EXPECT_EQ(ZRAudioCodecRelease(decoder), 0);
    ZRAudioCodecDestroy(decoder);
  }
}

}  // namespace
