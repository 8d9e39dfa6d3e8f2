// NvidiaDecode against fake CUDA and NVCUVID tables: the stream's start,
// the surfaces the decoder asks for, the picture it delivers, and a Stop
// that cannot hang on a stalled worker.
#include "nvidia_decode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "fake_nv.h"

using codec_test::TestLog;
using nv_test::FakeNv;
using nvplug::NvidiaDecode;

namespace {

using Bytes = std::vector<uint8_t>;

// The fake parser looks only at the payload's size, so these bytes matter just to the decoder's
// own search for parameter sets.
const Bytes kH264Key = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c,
                        0, 0, 0, 1, 0x65, 0x88, 0x84};
// VPS, SPS, PPS and an IDR slice. The VPS takes the first 7 bytes, which a test below cuts off.
const Bytes kHevcKey = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01,
                        0, 0, 0, 1, 0x44, 0x01, 0xc1, 0, 0, 0, 1, 0x26, 0x01, 0xaf};

// Receives the decoded pictures. One condition variable serves both directions: the callback
// announces that it has been entered, and a test announces that the stall is over.
struct Pictures {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> pictures;  // guarded by mutex
  std::vector<uint64_t> timestamps;
  bool stall = false;           // the callback waits while set
  bool in_callback = false;

  static void on_frame(void* user, const VCodecBuffer* frame, uint8_t) {
    auto* self = static_cast<Pictures*>(user);
    std::unique_lock lock(self->mutex);
    self->in_callback = true;
    self->changed.notify_all();
    // Waiting gives up the mutex, so a test can clear `stall` in the meantime; it must notify
    // afterwards or the worker stays here.
    self->changed.wait(lock, [&] { return !self->stall; });
    // Copied, so that the tests do not depend on the frame's memory after the callback returns.
    self->pictures.emplace_back(frame->data, frame->data + frame->length);
    self->timestamps.push_back(frame->timestamp);
    self->in_callback = false;
    self->changed.notify_all();
  }
  // Gives up quietly after 60 seconds, so a lost picture ends in a failed check of the caller and
  // not in a hang.
  void wait_for(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return pictures.size() >= count; });
  }
};

class NvidiaDecodeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The log is shared by the whole process, and the tests count its lines, so each test starts
    // from an empty one.
    TestLog::instance().clear();
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
  }
  std::unique_ptr<NvidiaDecode> make(uint32_t type, int width, int height) {
    auto decoder = std::make_unique<NvidiaDecode>(&pictures_, log_, fake_.api());
    VideoCodecParam param{};
    param.type = type;
    param.width = width;
    param.height = height;
    param.fps = 25;
    EXPECT_EQ(decoder->SetCodecParam(&param), 0);
    decoder->SetMediaCallback(Pictures::on_frame, nullptr);
    EXPECT_EQ(decoder->Init(&param), 0);
    return decoder;
  }
  // Takes the frame by value to get a writable pointer for the record. The bytes are gone when
  // this returns, so the decoder must have finished with them by then.
  static void push(NvidiaDecode& decoder, Bytes frame, uint64_t timestamp, bool key) {
    VCodecBuffer record{frame.data(), int32_t(frame.size()), 0, timestamp, uint8_t(key)};
    decoder.PushVideoFrame(&record);
  }

  codec::CodecLogger log_;
  FakeNv fake_;
  Pictures pictures_;
};

TEST_F(NvidiaDecodeTest, Surface1088DeliveredAs1080Nv12) {
  auto decoder = make(codec::kType264Hard, 1920, 1080);
  // A delta frame before the first key frame is logged and ignored; its timestamp 5 must not
  // appear among the results.
  push(*decoder, {0, 0, 0, 1, 0x41, 0x9a}, 5, false);
  EXPECT_EQ(TestLog::instance().count("video decode has not init"), 1);
  push(*decoder, kH264Key, 40, true);
  push(*decoder, {0, 0, 0, 1, 0x41, 0x9a}, 80, false);
  pictures_.wait_for(2);
  EXPECT_EQ(decoder->decode_surfaces(), 20);
  // The decoder is asked for the coded height, and the cut to 1080 rows happens in the copy, as
  // the size check below shows.
  EXPECT_EQ(fake_.last_info.ulTargetHeight, 1088u);
  std::lock_guard lock(pictures_.mutex);
  ASSERT_EQ(pictures_.pictures.size(), 2u);
  EXPECT_EQ(pictures_.timestamps, (std::vector<uint64_t>{40, 80}));
  const Bytes& picture = pictures_.pictures[0];
  ASSERT_EQ(picture.size(), 1920u * 1080 * 3 / 2);
  // 1079 & 0x7f is 55, the value the fake painted into that row.
  EXPECT_EQ(picture[1079 * 1920], 1079 & 0x7f);  // the last luma row
  EXPECT_EQ(picture[1920 * 1080], 200);          // chroma from row 1088
  VideoCodecParam held{};
  ASSERT_EQ(decoder->GetCodecParam(&held), 0);
  EXPECT_EQ(held.pix_fmt, codec::kPixNv12);
}

TEST_F(NvidiaDecodeTest, HevcNeedsAllThreeSetsAndGetsTwentySurfacesAt2160p) {
  // The script has to be set before the first payload: the parser reads codec and size then, and
  // creating the decoder reads the pitch.
  fake_.codec = cudaVideoCodec_HEVC;
  fake_.coded_width = 3840;
  fake_.coded_height = 2160;
  fake_.pitch = 3840;
  auto decoder = make(codec::kTypeHevcHard, 3840, 2160);
  // SPS and PPS without a VPS: the stream does not start.
  push(*decoder, Bytes(kHevcKey.begin() + 7, kHevcKey.end()), 1, true);
  // Checked without waiting, since the fake parser runs its callbacks inside the call that feeds
  // it.
  EXPECT_EQ(fake_.decoders_created, 0);
  push(*decoder, kHevcKey, 2, true);
  pictures_.wait_for(1);
  EXPECT_EQ(fake_.decoders_created, 1);
  EXPECT_EQ(decoder->decode_surfaces(), 20);
}

TEST_F(NvidiaDecodeTest, StopReturnsWhileTheWorkerIsStalled) {
  auto decoder = make(codec::kType264Hard, 1920, 1080);
  {
    // The stall must be set before the first push, or the worker could be through the callback
    // already.
    std::lock_guard lock(pictures_.mutex);
    pictures_.stall = true;
  }
  push(*decoder, kH264Key, 1, true);  // index 0: the worker holds it
  {
    std::unique_lock lock(pictures_.mutex);
    // From here on surface 0 is known to be in use, which the rest of the test depends on.
    pictures_.changed.wait(lock, [&] { return pictures_.in_callback; });
  }
  // These take indexes 1 to 19, so together with the first picture all 20 surfaces have been
  // handed out.
  for (int i = 0; i < 19; ++i) push(*decoder, {0, 0, 0, 1, 0x41, 0x9a}, 2 + i, false);
  // The end-of-stream flush decodes into surface 0, still in use: without
  // the stop rule the pushing thread would wait for the stalled worker.
  std::thread release([&] {
    // The stall ends only after the stop rule has been logged. A Release that waited for the
    // worker before that point would not get this line written.
    TestLog::instance().wait_for("picture not decoded at stop", 1);
    std::lock_guard lock(pictures_.mutex);
    pictures_.stall = false;
    pictures_.changed.notify_all();
  });
  EXPECT_EQ(decoder->Release(), 0);
  release.join();
  EXPECT_EQ(TestLog::instance().count("picture dropped at stop"), 1);
  EXPECT_EQ(fake_.decoders_destroyed, 1);
}

TEST_F(NvidiaDecodeTest, SecondSequenceReleasesTheFirstDecoder) {
  auto decoder = make(codec::kType264Hard, 1920, 1080);
  push(*decoder, kH264Key, 1, true);
  pictures_.wait_for(1);
  // Makes the fake parser repeat its sequence callback, as a real one does when the format changes
  // in mid-stream.
  fake_.sequenced = false;  // the next data brings a format change
  push(*decoder, kH264Key, 2, true);
  pictures_.wait_for(2);
  EXPECT_EQ(fake_.decoders_created, 2);
  EXPECT_EQ(fake_.decoders_destroyed, 1);
  // No Release here: the destructor has to destroy the second decoder by itself.
  decoder.reset();
  EXPECT_EQ(fake_.decoders_destroyed, 2);
}

}  // namespace
