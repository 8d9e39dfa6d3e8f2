#include "aac_decode.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>

#include "adts_stream.h"
#include "audio_codec_shell.h"
#include "codec/codec_types.h"
#include "frame_collector.h"
#include "pcm_signal.h"
#include "test_log_writer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime has it; GCC ships no header declaring it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using codec_test::TestLog;
using pcm_test::FrameCollector;

class AacDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
    TestLog::instance().clear();
  }
  std::unique_ptr<audiocodec::AudioCodecShell> decoder(int rate, int channels) {
    auto shell = std::make_unique<audiocodec::AudioCodecShell>(aacplug::make_aac_decoder(log_),
                                                               &sink_, nullptr, log_);
    shell->SetMediaCallback(&FrameCollector::callback, 0);
    AudioCodecParam param{codec::kTypeAac, rate, channels, 16, 0};
    EXPECT_EQ(shell->Init(&param), 0);
    return shell;
  }
  static void push(audiocodec::AudioCodecShell& shell, const std::vector<uint8_t>& bytes,
                   uint64_t timestamp) {
    ACodecBuffer frame{const_cast<uint8_t*>(bytes.data()), int32_t(bytes.size()), timestamp};
    shell.PushAudioFrame(&frame);
  }
  codec::CodecLogger log_;
  FrameCollector sink_;
};

// Every fixture decodes one frame per push to 1024 samples per channel
// (the first frame yields none), each callback with its push's timestamp
// less one frame (FAAD2 gives every frame's samples a frame late);
// a stereo stream on a mono decoder comes out folded, half the bytes. FAAD2
// gives a mono stream as two channels; a mono decoder folds it back.
TEST_F(AacDecodeTest, FixturesDecodeToExpectedSampleCounts) {
  struct Case {
    int rate, stream_channels, configured_channels, out_channels;
  } cases[] = {{8000, 1, 1, 1},  {8000, 2, 2, 2},  {16000, 1, 1, 1}, {16000, 2, 2, 2},
               {48000, 1, 1, 1}, {48000, 2, 2, 2}, {48000, 2, 1, 1}, {16000, 1, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.stream_channels << " -> "
                                    << c.configured_channels);
    FrameCollector sink;
    auto shell = std::make_unique<audiocodec::AudioCodecShell>(aacplug::make_aac_decoder(log_),
                                                               &sink, nullptr, log_);
    shell->SetMediaCallback(&FrameCollector::callback, 0);
    AudioCodecParam param{codec::kTypeAac, c.rate, c.configured_channels, 16, 0};
    ASSERT_EQ(shell->Init(&param), 0);
    auto frames = aac_test::fixture(c.rate, c.stream_channels);
    ASSERT_GT(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) push(*shell, frames[i], 1000 + 20 * i);
    ASSERT_TRUE(sink.wait_for(frames.size() - 1));
    shell->Release();
    auto out = sink.frames();
    ASSERT_EQ(out.size(), frames.size() - 1);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].data.size(), 1024u * 2 * c.out_channels) << i;
      EXPECT_EQ(out[i].timestamp, 1000 + 20 * (i + 1) - 1024 * 1000 / c.rate);
    }
    // The sine survives (well above silence in the middle of the second).
    auto pcm = sink.samples();
    EXPECT_GT(pcm_test::rms(pcm.data() + pcm.size() / 4, pcm.size() / 2), 1000);
  }
}

TEST_F(AacDecodeTest, TwoFramesInOnePushGiveOneCallbackStampedOneFrameBeforeThePush) {
  auto shell = decoder(16000, 1);
  auto frames = aac_test::fixture(16000, 1);
  push(*shell, frames[0], 5);
  std::vector<uint8_t> both = frames[1];
  both.insert(both.end(), frames[2].begin(), frames[2].end());
  push(*shell, both, 77);
  ASSERT_TRUE(sink_.wait_for(1));
  shell->Release();
  auto out = sink_.frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, 77u - 64);  // 1024 samples at 16 kHz
  EXPECT_EQ(out[0].data.size(), 2u * 1024 * 2);
}

TEST_F(AacDecodeTest, RejectedFirstFrameIsSkippedAndTheNextStartsTheStream) {
  auto shell = decoder(48000, 2);
  auto frames = aac_test::fixture(48000, 2);
  push(*shell, std::vector<uint8_t>(64, 0x00), 1);  // no ADTS sync
  auto bad_rate = frames[0];
  bad_rate[2] |= 0x3C;  // sampling-frequency index 15
  push(*shell, bad_rate, 2);
  for (size_t i = 0; i < 4; ++i) push(*shell, frames[i], 10 + i);
  ASSERT_TRUE(sink_.wait_for(3));
  shell->Release();
  EXPECT_EQ(TestLog::instance().count("NeAACDecInit Failed", codec_test::kError), 2);
  auto out = sink_.frames();
  ASSERT_EQ(out.size(), 3u);
  // A stamp smaller than a frame cannot be moved back (0 means none): kept.
  EXPECT_EQ(out[0].timestamp, 11u);
}

// Damaged frames after the start: errors are logged, nothing is read
// outside the pushed bytes, and decoding goes on with the next good frame.
TEST_F(AacDecodeTest, DamagedFramesAreLoggedAndDecodingContinues) {
  auto shell = decoder(16000, 1);
  auto frames = aac_test::fixture(16000, 1);
  push(*shell, frames[0], 1);
  push(*shell, frames[1], 2);
  auto cut = frames[2];
  cut.resize(cut.size() / 2);
  push(*shell, cut, 3);
  auto flipped = frames[3];
  for (size_t i = 7; i < flipped.size(); i += 3) flipped[i] ^= 0x5A;
  push(*shell, flipped, 4);
  push(*shell, std::vector<uint8_t>{0xFF}, 5);
  for (size_t i = 4; i < 8; ++i) push(*shell, frames[i], 10 + i);
  ASSERT_TRUE(sink_.wait_for_timestamp(17));
  shell->Release();
  EXPECT_GE(sink_.frames().size(), 5u);
}

TEST_F(AacDecodeTest, NewSampleRateRestartsAndReinitialisesTheStream) {
  auto shell = decoder(16000, 1);
  auto frames16 = aac_test::fixture(16000, 1);
  for (size_t i = 0; i < 3; ++i) push(*shell, frames16[i], i);
  ASSERT_TRUE(sink_.wait_for(2));
  AudioCodecParam next{codec::kTypeAac, 48000, 1, 16, 0};
  ASSERT_EQ(shell->SetCodecParam(&next), 0);
  auto frames48 = aac_test::fixture(48000, 1);
  for (size_t i = 0; i < 3; ++i) push(*shell, frames48[i], 100 + i);
  ASSERT_TRUE(sink_.wait_for(4));
  shell->Release();
  EXPECT_EQ(TestLog::instance().count("AAC decoder init success, input samples : 48000"), 1);
}

// Bytes the heap holds for the program: the sanitizer's count where one
// replaces the allocator, else glibc's main arena (the caller's thread, as
// long as it is the program's first one).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

int quiet_log(const char*, ...) { return 0; }

// A player fed a damaged stream hands the decoder frame after frame it
// cannot start on, or cannot decode after the start; none of them may cost
// memory that stays. The engine is driven on this thread, one frame a
// call, as the shell's worker drives it.
TEST(AacDecodeMemory, FramesThatCannotStartOrDecodeLeaveNothingBehind) {
  const auto frames = aac_test::fixture(48000, 2);
  ASSERT_GT(frames.size(), 2u);
  auto ssr = frames[1];  // a profile FAAD2 is built without
  ssr[2] = static_cast<uint8_t>((ssr[2] & 0x3F) | 0x80);
  auto bad_rate = frames[1];
  bad_rate[2] |= 0x3C;  // sampling-frequency index 15
  // An ADIF header (one program configuration of no channels) and nothing
  // after it: FAAD2 starts on it but there is no frame to decode.
  std::vector<uint8_t> adif_only(16, 0);
  std::memcpy(adif_only.data(), "ADIF", 4);
  auto flipped = frames[1];
  for (size_t i = 7; i < flipped.size(); i += 3) flipped[i] ^= 0x5A;
  struct Case {
    const char* name;
    bool started;  // a good first frame goes before the damaged ones
    std::vector<uint8_t> frame;
  } cases[] = {{"unsupported profile", false, ssr},
               {"no sample rate", false, bad_rate},
               {"header only", false, adif_only},
               {"no sync", false, std::vector<uint8_t>(64, 0)},
               {"damaged after the start", true, flipped}};

  codec::CodecLogger log;
  log.set_writers(quiet_log, quiet_log, quiet_log, quiet_log);
  class Discard : public audiocodec::FrameOutput {
    void deliver(const uint8_t*, int32_t, uint64_t) override {}
  } out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = aacplug::make_aac_decoder(log);
    AudioCodecParam param{codec::kTypeAac, 48000, 2, 16, 0};
    audiocodec::EngineSetup setup;
    ASSERT_EQ(engine->open(param, setup), 0);
    auto feed = [&](const std::vector<uint8_t>& bytes, int times) {
      for (int i = 0; i < times; ++i) {
        audiocodec::QueuedFrame frame;
        frame.data = bytes;
        frame.length = int32_t(bytes.size());
        frame.timestamp = 20;
        engine->process(frame, out);
      }
    };
    if (c.started) feed(frames[0], 1);
    feed(c.frame, 8);  // lets every buffer the engine keeps be made
    const size_t before = heap_in_use();
    // A decoder's buffers are some 13 KiB: 256 frames that each left one
    // behind would hold over 3 MiB.
    feed(c.frame, 256);
    const size_t after = heap_in_use();
    EXPECT_LT(after, before + 64 * 1024) << "grew by " << after - before << " bytes";
    engine->close();
  }
}

}  // namespace
