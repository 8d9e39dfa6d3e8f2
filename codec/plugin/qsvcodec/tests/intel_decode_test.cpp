// IntelDecode against a scripted runtime: Init's results, the header read
// from the first pushes, pictures out of the worker, and the refusals that
// keep a bad runtime answer from reaching memory.
#include "intel_decode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "fake_mfx.h"

using codec_test::TestLog;
using qsv_test::FakeMfx;
using qsvcodec::IntelDecode;

namespace {

struct Picture {
  uint8_t luma, chroma;
  int32_t length;
  uint64_t timestamp;
};

// Collects the pictures the worker delivers.
class Pictures {
 public:
  static void on_frame(void* user, const VCodecBuffer* frame, uint8_t) {
    auto* self = static_cast<Pictures*>(user);
    const uint8_t* data = frame->data;
    size_t luma = size_t(frame->length) * 2 / 3;
    {
      std::lock_guard lock(self->mutex_);
      self->pictures_.push_back({data[0], data[luma], frame->length, frame->timestamp});
    }
    self->arrived_.notify_all();
  }
  // Waits until `count` pictures arrived; the limit only guards a hang.
  std::vector<Picture> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return pictures_.size() >= count; });
    return pictures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Picture> pictures_;
};

class IntelDecodeTest : public testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance().clear();
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
  }

  std::unique_ptr<IntelDecode> make(uint32_t type = codec::kType264Hard) {
    auto decoder = std::make_unique<IntelDecode>(&pictures_, log_, fake_.api());
    VideoCodecParam param = params(type);
    EXPECT_EQ(decoder->SetCodecParam(&param), 0);
    decoder->SetMediaCallback(Pictures::on_frame, nullptr);
    return decoder;
  }
  static VideoCodecParam params(uint32_t type) {
    VideoCodecParam param{};
    param.type = type;
    param.width = 320;
    param.height = 240;
    param.fps = 25;
    return param;
  }
  static void push(IntelDecode& decoder, std::vector<uint8_t> units, uint64_t timestamp,
                   bool key = true) {
    VCodecBuffer frame{units.data(), int32_t(units.size()), 0, timestamp, uint8_t(key)};
    decoder.PushVideoFrame(&frame);
  }

  codec::CodecLogger log_;
  FakeMfx fake_;
  Pictures pictures_;
};

TEST_F(IntelDecodeTest, InitResults) {
  struct Case {
    const char* shows;
    uint32_t type;
    int32_t width;
    mfxStatus init_status;
    bool display;
    std::vector<mfxStatus> user_load;
    int32_t result;
    int inits, user_loads, warnings;
  } cases[] = {
      {"odd width opens nothing", codec::kType264Hard, 321, MFX_ERR_NONE, true, {}, -1, 0, 0, 0},
      {"no hardware session: both implementations tried", codec::kType264Hard, 320,
       MFX_ERR_UNSUPPORTED, true, {}, -3, 2, 0, 0},
      {"no render node is no device", codec::kType264Hard, 320, MFX_ERR_NONE, false, {}, -3, 1,
       0, 0},
      {"H.264 loads no plug-in", codec::kType264Hard, 320, MFX_ERR_NONE, true, {}, 0, 1, 0, 0},
      {"HEVC on the software plug-in", codec::kTypeHevcHard, 320, MFX_ERR_NONE, true,
       {MFX_ERR_NOT_FOUND}, 0, 1, 2, 1},
      {"HEVC without any plug-in", codec::kTypeHevcSoft, 320, MFX_ERR_NONE, true,
       {MFX_ERR_NOT_FOUND, MFX_ERR_NOT_FOUND}, -13, 1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    TestLog::instance().clear();
    fake_.inits = fake_.closes = fake_.user_loads = 0;
    fake_.displays_open = fake_.displays_closed = 0;
    fake_.init_status = c.init_status;
    fake_.display = c.display;
    fake_.user_load = c.user_load;
    auto decoder = make(c.type);
    VideoCodecParam param = params(c.type);
    param.width = c.width;
    EXPECT_EQ(decoder->Init(&param), c.result);
    EXPECT_EQ(fake_.inits, c.inits);
    EXPECT_EQ(fake_.user_loads, c.user_loads);
    EXPECT_EQ(TestLog::instance().count("", codec_test::kWarning), c.warnings);
    if (c.result == -3) {
      EXPECT_EQ(TestLog::instance().count("", codec_test::kError), 1);
    }
    decoder.reset();
    // Whatever was opened is closed, by a failed Init or by destruction.
    EXPECT_EQ(fake_.closes, c.init_status == MFX_ERR_NONE && c.width == 320 ? 1 : 0);
    EXPECT_EQ(fake_.displays_closed, fake_.displays_open);
  }
}

TEST_F(IntelDecodeTest, HeaderFromTheFirstKeyPushesThenPicturesInOrder) {
  auto decoder = make();
  VideoCodecParam param = params(codec::kType264Hard);
  ASSERT_EQ(decoder->Init(&param), 0);
  push(*decoder, {1, 0, 0, 0}, 10, false);
  EXPECT_EQ(TestLog::instance().count("video decode has not init"), 1);
  // Half a header: buffered silently, no picture.
  push(*decoder, {1, 0, 0, 0}, 10);
  EXPECT_EQ(fake_.decode_calls, 0);
  // The rest: the header decodes and both units come out with this push's
  // timestamp; then non-key pushes: two units and a tail.
  push(*decoder, {2, 0, 0, 0}, 20);
  push(*decoder, {3, 0, 0, 0, 4, 0, 0, 0, 5, 0}, 30, false);
  push(*decoder, {0, 0}, 40, false);  // completes unit 5
  std::vector<Picture> got = pictures_.wait_for(5);
  ASSERT_EQ(got.size(), 5u);
  const std::pair<uint8_t, uint64_t> want[] = {{1, 20}, {2, 20}, {3, 30}, {4, 30}, {5, 40}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].luma, want[i].first) << i;
    EXPECT_EQ(got[i].chroma, want[i].first + 1) << i;
    EXPECT_EQ(got[i].timestamp, want[i].second) << i;
    EXPECT_EQ(got[i].length, 320 * 240 * 3 / 2);
  }
  EXPECT_EQ(TestLog::instance().count("Decoder actual surface num : 5"), 1);
  VideoCodecParam held{};
  ASSERT_EQ(decoder->GetCodecParam(&held), 0);
  EXPECT_EQ(held.pix_fmt, codec::kPixNv12);
  EXPECT_EQ(held.type, codec::kType264Hard);
  EXPECT_EQ(decoder->Release(), 0);
  EXPECT_EQ(decoder->Stop(), 1);
}

TEST_F(IntelDecodeTest, BadAnswersAndOversizedDataAreRefused) {
  auto decoder = make();
  VideoCodecParam param = params(codec::kType264Hard);
  ASSERT_EQ(decoder->Init(&param), 0);
  // A picture of another size and a failed sync are dropped; the next one
  // still comes.
  push(*decoder, {FakeMfx::kBadCrop, 0, 0, 0, FakeMfx::kSyncFails, 0, 0, 0, 7, 0, 0, 0}, 1);
  std::vector<Picture> got = pictures_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].luma, 7);
  EXPECT_EQ(TestLog::instance().count("dropped"), 1);
  EXPECT_EQ(TestLog::instance().count("SyncOperation failed"), 1);

  // More than the bitstream holds is refused and nothing is decoded.
  std::vector<uint8_t> huge(IntelDecode::kBitstreamBytes + 1, 9);
  int calls = fake_.decode_calls;
  push(*decoder, huge, 2);
  EXPECT_EQ(TestLog::instance().count("bitstream to large"), 1);
  EXPECT_EQ(fake_.decode_calls, calls);

  // A device that stays busy ends the push instead of holding the caller.
  fake_.busy = true;
  calls = fake_.decode_calls;
  push(*decoder, {8, 0, 0, 0}, 3);
  EXPECT_EQ(fake_.decode_calls - calls, IntelDecode::kMaxBusyWaits + 1);
  EXPECT_EQ(TestLog::instance().count("is busy now"), 1);
  // Once it is free again the buffered unit decodes before the new one.
  fake_.busy = false;
  push(*decoder, {9, 0, 0, 0}, 4);
  got = pictures_.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].luma, 8);
  EXPECT_EQ(got[2].luma, 9);
}

TEST_F(IntelDecodeTest, ParameterChangesAndDestructionWithoutRelease) {
  auto decoder = make();
  VideoCodecParam param = params(codec::kType264Hard);
  ASSERT_EQ(decoder->Init(&param), 0);
  TestLog::instance().clear();
  EXPECT_EQ(decoder->SetCodecParam(&param), 0);
  EXPECT_EQ(TestLog::instance().count(""), 0);  // equal record: nothing at all
  param.width = 640;
  param.height = 480;
  EXPECT_EQ(decoder->SetCodecParam(&param), 0);
  EXPECT_EQ(fake_.inits, 2);
  EXPECT_EQ(fake_.closes, 1);
  push(*decoder, {1, 0, 0, 0, 2, 0, 0, 0}, 5);
  // The runtime still decodes 320x240: not the configured size, dropped.
  decoder.reset();  // joins the worker, closes the runtime
  EXPECT_EQ(fake_.closes, 2);
  EXPECT_EQ(fake_.displays_closed, 2);
}

}  // namespace
