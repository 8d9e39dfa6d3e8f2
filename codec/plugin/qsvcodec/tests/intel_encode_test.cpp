// IntelEncode over a scripted runtime: what Init refuses, the units the host
// gets, and how the worker deals with a busy device and a short buffer.
#include "intel_encode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "fake_mfx.h"

using codec_test::TestLog;
using qsv_test::FakeMfx;
using qsvcodec::IntelEncode;

namespace {

using Bytes = std::vector<uint8_t>;

// Holds a copy of the bytes, so a test can compare them later without relying on the buffer passed
// to the callback.
struct Unit {
  Bytes data;
  uint64_t timestamp;
  uint8_t key;
};

// Plays the host: the encoder gets the fixture as its user pointer and calls back into it. Each
// test keeps its encoder in a local variable, which is destroyed before the fixture's members, so
// the clock, mutex and fake runtime outlive the encoder.
class IntelEncodeTest : public testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance().clear();
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
    // AUD, SPS (3-byte start code), SEI and an IDR slice.
    fake_.encoded = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x67, 0x42, 0,    0,   0,
                     1, 0x06, 5, 0,   0,    1,    0x65, 0x88, 0x84};
  }

  // Reads generation_ at this point, so a test that wants the earlier generation must set it
  // before calling. The encoder comes back with its parameters set but not initialised; Init is
  // left to the test.
  std::unique_ptr<IntelEncode> make(VideoCodecParam& param) {
    x264plug::SoftEncode::Timing timing;
    // The clock stands still unless push advances it. It is atomic because another thread may read
    // it while push writes.
    timing.now_ms = [this] { return now_ms_.load(); };
    timing.pacing = false;
    // The count changes under the mutex that push waits with, so the wake-up cannot be lost.
    // Notifying after the lock is released spares the woken thread a second wait.
    timing.picture_done = [this] {
      {
        std::lock_guard lock(mutex_);
        ++done_;
      }
      done_changed_.notify_all();
    };
    // The user pointer must be exactly this fixture, because on_unit and on_error cast it straight
    // back to IntelEncodeTest.
    auto encoder = std::make_unique<IntelEncode>(this, log_, fake_.api(), generation_,
                                                 std::move(timing));
    EXPECT_EQ(encoder->SetCodecParam(&param), 0);
    encoder->SetMediaCallback(on_unit, on_error);
    return encoder;
  }
  // The 64x48 size has to agree with the picture that push builds. I420 and NV12 both take 64 * 48
  // * 3 / 2 = 4608 bytes, so push serves either format.
  static VideoCodecParam params(uint32_t format = codec::kPixI420) {
    VideoCodecParam param{};
    param.type = codec::kType264Hard;
    param.rateControl = codec::kRateCbr;
    param.width = 64;
    param.height = 48;
    param.fps = 25;
    param.bitrate = 500000;
    param.pix_fmt = format;
    return param;
  }
  // Pushes one picture 40 ms after the last (the gate lets it through,
  // except the first after Init) and waits until the worker is done with it.
  void push(IntelEncode& encoder, uint64_t timestamp) {
    Bytes picture(64 * 48 * 3 / 2, 0x80);
    now_ms_ += 40;
    // Taken before the push, so a picture that finishes before the wait below begins still
    // satisfies done_ > before.
    int before = done();
    VCodecBuffer frame{picture.data(), int32_t(picture.size()), 0, timestamp, 0};
    encoder.PushVideoFrame(&frame);
    // A discarded picture brings no completion to wait for, so push leaves early. discarded_
    // follows the log count: the first discard makes it 1 > 0 and returns, and the next accepted
    // picture sees 1 > 1 and waits. Clearing the log between pushes would break this.
    if (TestLog::instance().count("Encoder discard frame") > discarded_) {
      ++discarded_;
      return;
    }
    std::unique_lock lock(mutex_);
    done_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ > before; });
  }
  int done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  static void on_unit(void* user, const VCodecBuffer* frame, uint8_t) {
    auto* self = static_cast<IntelEncodeTest*>(user);
    std::lock_guard lock(self->mutex_);
    self->units_.push_back(
        {Bytes(frame->data, frame->data + frame->length), frame->timestamp, frame->keyFrame});
  }
  static void on_error(void* user, int32_t event, intptr_t value) {
    auto* self = static_cast<IntelEncodeTest*>(user);
    std::lock_guard lock(self->mutex_);
    // The callback's integer carries a pointer to text. Event -2 with its message is stored as "-2
    // Intel driver need update".
    self->errors_.push_back(std::to_string(event) + " " + reinterpret_cast<const char*>(value));
  }
  std::vector<Unit> units() {
    std::lock_guard lock(mutex_);
    return units_;
  }

  codec::CodecLogger log_;
  qsvcodec::EncoderGeneration generation_ = qsvcodec::EncoderGeneration::current;
  FakeMfx fake_;
  std::atomic<uint64_t> now_ms_{1000};
  int discarded_ = 0;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  int done_ = 0;             // guarded by mutex_
  std::vector<Unit> units_;  // guarded by mutex_
  std::vector<std::string> errors_;  // guarded by mutex_
};

TEST_F(IntelEncodeTest, InitResults) {
  struct Case {
    const char* shows;
    uint32_t format;
    mfxStatus init_status;
    // How many more encoder openings the fake accepts: 0 refuses the first one, 1000 is more than
    // a case uses.
    int encode_inits_left;
    int32_t result;
  } cases[] = {
      {"i420 opens", codec::kPixI420, MFX_ERR_NONE, 1000, 0},
      {"nv12 opens", codec::kPixNv12, MFX_ERR_NONE, 1000, 0},
      {"yv12 has no conversion here", codec::kPixYv12, MFX_ERR_NONE, 1000, -1},
      {"no device", codec::kPixI420, MFX_ERR_UNSUPPORTED, 1000, -3},
      {"the runtime refuses the encoder", codec::kPixI420, MFX_ERR_NONE, 0, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    fake_.init_status = c.init_status;
    fake_.encode_inits_left = c.encode_inits_left;
    fake_.closes = 0;
    fake_.inits = 0;
    VideoCodecParam param = params(c.format);
    // make expects SetCodecParam to succeed even for YV12, so the -1 in that row comes from Init.
    auto encoder = make(param);
    EXPECT_EQ(encoder->Init(&param), c.result);
    if (c.result == 0) {
      VideoCodecParam held{};
      ASSERT_EQ(encoder->GetCodecParam(&held), 0);
      // Init replaces the general hardware type from params with the Intel one, and GetCodecParam
      // shows the replacement.
      EXPECT_EQ(held.type, codec::kType264Intel);
    }
    encoder.reset();
    // Checked after destruction, so it does not matter whether a failed Init or the destructor
    // closed the session. The YV12 row expects 0 because it is turned down without a session to
    // close.
    EXPECT_EQ(fake_.closes, c.init_status == MFX_ERR_NONE && c.result != -1 ? 1 : 0);
  }
  // Only the refused encoder reported to the host.
  EXPECT_EQ(errors_, std::vector<std::string>{"-2 Intel driver need update"});
}

TEST_F(IntelEncodeTest, DeliversKeptUnitsWithFourByteStartCodes) {
  VideoCodecParam param = params();
  auto encoder = make(param);
  ASSERT_EQ(encoder->Init(&param), 0);
  push(*encoder, 100);  // the gate's first push: discarded
  push(*encoder, 140);
  push(*encoder, 180);
  EXPECT_EQ(discarded_, 1);
  std::vector<Unit> got = units();
  // Two coded pictures give two units each, SPS and slice; the delimiter and the SEI are not
  // delivered.
  ASSERT_EQ(got.size(), 4u);
  // The fake emits both of these with 3-byte start codes (the SPS is 0, 0, 1, 0x67, 0x42), so the
  // extra leading zero shows the conversion.
  const Bytes sps{0, 0, 0, 1, 0x67, 0x42}, slice{0, 0, 0, 1, 0x65, 0x88, 0x84};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, i % 2 == 0 ? sps : slice) << i;
    EXPECT_EQ(got[i].timestamp, i < 2 ? 140u : 180u) << i;
    EXPECT_EQ(got[i].key, 1) << i;
  }
}

TEST_F(IntelEncodeTest, BusyDeviceReopensTheRuntimeAndAFailedReopeningStopsCoding) {
  VideoCodecParam param = params();
  auto encoder = make(param);
  ASSERT_EQ(encoder->Init(&param), 0);
  push(*encoder, 100);
  // One call and 25 retries all busy: the picture is given up, the runtime
  // reopened, and the next picture codes.
  fake_.busy_statuses = IntelEncode::kMaxBusy + 1;
  push(*encoder, 140);
  EXPECT_EQ(fake_.encode_calls, IntelEncode::kMaxBusy + 1);
  // One opening from Init and one from the reopening.
  EXPECT_EQ(fake_.encode_inits, 2);
  EXPECT_EQ(TestLog::instance().count("Encoder is busy now, reinit it"), 1);
  push(*encoder, 180);
  // Both units belong to picture 180; picture 140 was given up and delivered nothing.
  EXPECT_EQ(units().size(), 2u);
  // Now the reopening fails: coding stops until the next Init.
  fake_.busy_statuses = IntelEncode::kMaxBusy + 1;
  fake_.encode_inits_left = 0;
  push(*encoder, 220);
  EXPECT_EQ(TestLog::instance().count("encoder reinit failed"), 1);
  // Sampled after the failed reopening, so the next push proves that the runtime is no longer
  // called at all.
  int calls = fake_.encode_calls;
  push(*encoder, 260);
  EXPECT_EQ(fake_.encode_calls, calls);
  EXPECT_EQ(units().size(), 2u);
}

TEST_F(IntelEncodeTest, EarlierGenerationGivesABusyPictureUpWithoutReopening) {
  generation_ = qsvcodec::EncoderGeneration::earlier;
  VideoCodecParam param = params();
  param.type = codec::kType264KpHard;
  param.rateControl = 0;  // not looked at
  auto encoder = make(param);
  ASSERT_EQ(encoder->Init(&param), 0);
  EXPECT_EQ(fake_.last_encode_init.mfx.CodecProfile, MFX_PROFILE_AVC_HIGH);
  push(*encoder, 100);
  fake_.busy_statuses = IntelEncode::kMaxBusy + 1;
  push(*encoder, 140);
  push(*encoder, 180);
  // Still the single opening from Init, where the current generation would have reached 2.
  EXPECT_EQ(fake_.encode_inits, 1);
  EXPECT_EQ(TestLog::instance().count("intel gpu is busy"), 1);
  EXPECT_EQ(units().size(), 2u);  // the second picture's SPS and slice
  encoder->SetEncodeTypeIDR(1);
  // The earlier generation logs no igop line for the request, although igop is 0 here; the current
  // one answers "not use igop, do nothing".
  EXPECT_EQ(TestLog::instance().count("igop"), 0);
}

TEST_F(IntelEncodeTest, ShortBufferGivesThePictureUp) {
  VideoCodecParam param = params();
  auto encoder = make(param);
  ASSERT_EQ(encoder->Init(&param), 0);
  fake_.needs_bytes = 0xffffff;  // more than the bitstream can ever grow to
  push(*encoder, 100);
  push(*encoder, 140);
  // The first push was discarded by the gate, so this is the second picture's single call: a short
  // buffer is not retried.
  EXPECT_EQ(fake_.encode_calls, 1);
  EXPECT_EQ(TestLog::instance().count("encode buffer is not enough"), 1);
  EXPECT_TRUE(units().empty());
}

TEST_F(IntelEncodeTest, IdrRequestsNeedInfiniteGop) {
  VideoCodecParam param = params();
  auto encoder = make(param);
  ASSERT_EQ(encoder->Init(&param), 0);
  encoder->SetEncodeTypeIDR(1);
  EXPECT_EQ(TestLog::instance().count("not use igop, do nothing"), 1);
  // Destroys the old encoder first; assigning straight from make would build the new one while the
  // old still existed.
  encoder.reset();
  param.igop = 1;
  param.fps = 26;  // another record, so the whole record (igop) is taken
  encoder = make(param);
  ASSERT_EQ(encoder->Init(&param), 0);
  // The log was not cleared, and the earlier "not use igop, do nothing" also contains "use igop",
  // so that line counts as one of the two.
  EXPECT_EQ(TestLog::instance().count("use igop"), 2);
  encoder->SetEncodeTypeIDR(1);
  EXPECT_EQ(TestLog::instance().count("set to encode idr flag 1"), 1);
}

TEST_F(IntelEncodeTest, CrfOnAnOldRuntimeReadsAsCbrAfterInit) {
  struct Case {
    const char* shows;
    mfxU16 minor;
    uint32_t reported;
    int errors;
  } cases[] = {
      {"minor 10: runs and reads as CBR", 10, codec::kRateCbr, 1},
      {"minor 11: CRF", 11, codec::kRateCrf, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    TestLog::instance().clear();
    // Set before Init, whose outcome depends on the runtime's version.
    fake_.minor = c.minor;
    VideoCodecParam param = params();
    param.rateControl = codec::kRateCrf;
    auto encoder = make(param);
    ASSERT_EQ(encoder->Init(&param), 0);
    VideoCodecParam held{};
    ASSERT_EQ(encoder->GetCodecParam(&held), 0);
    EXPECT_EQ(held.rateControl, c.reported);
    // CRF reaches the runtime with one extension buffer attached; the CBR fallback attaches none.
    EXPECT_EQ(fake_.last_encode_init.NumExtParam, c.reported == codec::kRateCrf ? 1 : 0);
    EXPECT_EQ(TestLog::instance().count("CRF mode need media sdk version 1.11"), c.errors);
  }
}

}  // namespace
