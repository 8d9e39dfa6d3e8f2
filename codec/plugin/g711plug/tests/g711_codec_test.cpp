/*
 * Runs the G.711 engines inside an AudioCodecShell and checks what reaches the media callback:
 * lengths, timestamps, sample values, refused types and the frames dropped under load. The fixture
 * builds an initialised shell around an encoder or decoder. Output arrives on a worker, so tests
 * wait on the collector or the gate before they read results. The callback's user object is
 * declared before the shell, so it outlives it.
 */
#include "g711_codec.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audio_codec_shell.h"
#include "codec/codec_types.h"
#include "frame_collector.h"
#include "g711.h"
#include "pcm_signal.h"
#include "test_log_writer.h"

namespace g711plug {
namespace {

using pcm_test::FrameCollector;

class G711CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
  }
  std::unique_ptr<audiocodec::AudioCodecShell> make(bool encoder, uint32_t type, void* user,
                                                    AudioFrameCallback callback, int rate = 8000) {
    auto shell = std::make_unique<audiocodec::AudioCodecShell>(
        encoder ? make_g711_encoder(log_) : make_g711_decoder(log_), user, nullptr, log_);
    shell->SetMediaCallback(callback, 0);
    AudioCodecParam param{type, rate, 1, 16, 64000};
    EXPECT_EQ(shell->Init(&param), 0);
    return shell;
  }
  codec::CodecLogger log_;
};

TEST_F(G711CodecTest, OneFrameGivesOneCallbackOfTheConvertedLength) {
  // At 8000 Hz mono the engines reserve 160 samples, so the last two cases, of 8000 and 16000
  // samples, make the output buffer grow.
  struct Case {
    bool encoder;
    uint32_t type;
    int32_t in_bytes, out_bytes;
  } cases[] = {
      {false, codec::kTypeAlaw, 160, 320},
      {true, codec::kTypeUlaw, 320, 160},
      {false, codec::kTypeUlaw, 8000, 16000},  // a whole second: longer than 20 ms
      {true, codec::kTypeAlaw, 32000, 16000},
  };
  for (const Case& c : cases) {
    FrameCollector sink;
    auto shell = make(c.encoder, c.type, &sink, &FrameCollector::callback);
    std::vector<uint8_t> data(size_t(c.in_bytes), 0xD5);
    ACodecBuffer frame{data.data(), c.in_bytes, 4242};
    shell->PushAudioFrame(&frame);
    ASSERT_TRUE(sink.wait_for(1));
    shell->Release();
    auto out = sink.frames();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(int32_t(out[0].data.size()), c.out_bytes);
    EXPECT_EQ(out[0].timestamp, 4242u);
  }
}

TEST_F(G711CodecTest, DecoderOfAnotherTypeExpandsMuLaw) {
  FrameCollector sink;
  auto shell = make(false, codec::kTypeAac, &sink, &FrameCollector::callback);
  // As µ-law 0x80 expands to 32124, but as A-law to 5504, so the sample shows which law the
  // decoder chose.
  uint8_t code = 0x80;
  ACodecBuffer frame{&code, 1, 1};
  shell->PushAudioFrame(&frame);
  ASSERT_TRUE(sink.wait_for(1));
  shell->Release();
  EXPECT_EQ(sink.samples()[0], 32124);
}

TEST_F(G711CodecTest, EncoderRefusesTypesOtherThanG711) {
  auto shell = std::make_unique<audiocodec::AudioCodecShell>(make_g711_encoder(log_), nullptr,
                                                             nullptr, log_);
  AudioCodecParam param{codec::kTypeAac, 8000, 1, 16, 0};
  EXPECT_EQ(shell->Init(&param), -1);
}

TEST_F(G711CodecTest, SineRoundTripsThroughEncoderAndDecoder) {
  FrameCollector encoded, decoded;
  auto encoder = make(true, codec::kTypeAlaw, &encoded, &FrameCollector::callback, 16000);
  auto decoder = make(false, codec::kTypeAlaw, &decoded, &FrameCollector::callback, 16000);
  // These are 25 frames of 320 samples, each 20 ms at 16000 Hz. That is below the encoder's limit
  // of 26 waiting frames, so none is dropped however slowly the worker runs.
  auto source = pcm_test::sine(16000, 1, 320 * 25, 700, 12000);
  for (size_t i = 0; i < 25; ++i) {
    ACodecBuffer frame{reinterpret_cast<uint8_t*>(source.data() + i * 320), 640, i};
    encoder->PushAudioFrame(&frame);
  }
  ASSERT_TRUE(encoded.wait_for(25));
  for (const auto& f : encoded.frames()) {
    ACodecBuffer frame{const_cast<uint8_t*>(f.data.data()), int32_t(f.data.size()), f.timestamp};
    decoder->PushAudioFrame(&frame);
  }
  ASSERT_TRUE(decoded.wait_for(25));
  EXPECT_GT(pcm_test::snr_db(source, decoded.samples(), 0, source.size(), 0), 30.0);
}

// A callback that holds the worker until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, open = false;
  std::vector<uint64_t> timestamps;

  static void callback(void* user, const ACodecBuffer* frame) {
    auto* gate = static_cast<Gate*>(user);
    std::unique_lock lock(gate->mutex);
    gate->timestamps.push_back(frame->timestamp);
    gate->entered = true;
    gate->changed.notify_all();
    // The wait releases the mutex while blocked, so the test can lock it to read `entered` and set
    // `open`.
    gate->changed.wait(lock, [gate] { return gate->open; });
  }
};

TEST_F(G711CodecTest, BlockedEncoderKeepsTheNewest26Frames) {
  Gate gate;
  auto shell = make(true, codec::kTypeUlaw, &gate, &Gate::callback);
  std::vector<uint8_t> pcm(320, 0);
  ACodecBuffer first{pcm.data(), 320, 0};
  shell->PushAudioFrame(&first);
  {
    // Waits until frame 0 is inside the callback; it has then left the queue, and the frames
    // pushed next can only wait there.
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.entered; });
  }
  for (uint64_t ts = 1; ts <= 30; ++ts) {
    ACodecBuffer frame{pcm.data(), 320, ts};
    shell->PushAudioFrame(&frame);
  }
  EXPECT_EQ(shell->waiting_frames(), kEncoderMaxFrames);
  {
    // The lock ends with this block: the worker must retake the mutex to leave its wait, so
    // holding it through Release would block both.
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  shell->Release();  // frees what is still waiting; the worker ends
  std::lock_guard lock(gate.mutex);
  // Release may discard waiting frames, so only frame 0 is certain. Of frames 1 to 30 the newest
  // 26 are 5 to 30, so entry 1 must be 5 and entry 2 must be 6.
  ASSERT_GE(gate.timestamps.size(), 1u);
  for (size_t i = 1; i < gate.timestamps.size(); ++i) EXPECT_EQ(gate.timestamps[i], 4 + i);
}

}  // namespace
}  // namespace g711plug
