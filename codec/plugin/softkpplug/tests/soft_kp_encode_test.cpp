// SoftKPEncode over a scripted BaseEncPlug (fake_base_enc.so) that records
// every call: the binding, the order of the operations, the parameter
// block's words, each failure's result, and the units that leave.
#include "soft_kp_encode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "fake_base_enc.h"
#include "picture_sink.h"
#include "platform/module.h"

extern "C" {
#include <x264.h>
}

using codec_test::PictureSink;
using codec_test::TestLog;
using softkpplug::KpEncodeEngine;
using softkpplug::SoftKPEncode;

namespace {

// Drives SoftKPEncode against the scripted library. The fixture loads the library itself to reach
// its script and record functions, and relies on sharing that state with the copy the encoder
// loads from the same path. Tests set the script and param_ first, then call make(), Init,
// push_taken and Release, and read the record last.
class SoftKPEncodeFakeTest : public testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance().clear();
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
    plat::Error error;
    fake_ = plat::Module::load(FAKE_BASE_ENC_PATH, error);
    ASSERT_TRUE(fake_.loaded());
    script_fn_ = fake_.function<FakeBaseEncScriptFn>("FakeBaseEncScript");
    record_fn_ = fake_.function<FakeBaseEncRecordFn>("FakeBaseEncRecord");
    ASSERT_NE(script_fn_, nullptr);
    // Starts from the default script. The tests compare complete call lists, so they depend on a
    // new script also emptying the record.
    script({});
  }

  void script(const fake_base_enc::Script& s) { script_fn_(&s); }
  const fake_base_enc::Record& record() { return *record_fn_(); }
  // Copies the names into strings, so a list taken here stays as it was when later calls are
  // recorded.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (int i = 0; i < record().calls; ++i) out.emplace_back(record().call[i]);
    return out;
  }

  // Builds an encoder on the fixture's clock and sink. The callbacks capture this, so the encoder
  // must not outlive the fixture; the tests hold it in a local pointer. param_ is passed on here,
  // so a test changes it before calling.
  std::unique_ptr<SoftKPEncode> make(const char* library = FAKE_BASE_ENC_PATH) {
    // A picture counts once the worker is done with it: the budget reads
    // the clock while it encodes.
    SoftKPEncode::Timing timing{[this] { return clock_ms_.load(); }, false, nullptr, [this] {
                                  std::lock_guard lock(mutex_);
                                  ++taken_;
                                  taken_changed_.notify_all();
                                }};
    auto encoder = std::make_unique<SoftKPEncode>(&sink_, log_, timing,
                                                  KpEncodeEngine::Options{library, nullptr});
    encoder->SetCodecParam(&param_);
    encoder->SetMediaCallback(PictureSink::on_frame, nullptr);
    return encoder;
  }

  // Opens the gate (its first push is refused), then pushes `count`
  // pictures, each finished by the worker before the next goes in.
  void push_taken(SoftKPEncode& encoder, int count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(param_.width) * param_.height * 3 / 2, 128);
    VCodecBuffer frame{bytes.data(), static_cast<int32_t>(bytes.size()), -1, 0, 0};
    // The refused push keeps the value -1, so it would be recognisable if it ever came out as a
    // unit.
    encoder.PushVideoFrame(&frame);
    // Read after the opening push, so the wait below counts from there and push_taken can be
    // called more than once on one fixture.
    const int before = taken();
    for (int i = 0; i < count; ++i) {
      // Moves the clock on by one frame interval before each push: 40 ms at 25 fps, 100 ms at 10
      // fps. No real time has to pass.
      clock_ms_ += 1000 / param_.fps;
      frame.value = i;
      frame.timestamp = 7000u + static_cast<uint64_t>(i);
      encoder.PushVideoFrame(&frame);
      std::unique_lock lock(mutex_);
      // Waiting for each picture keeps the clock still while the worker handles it, which makes
      // the budget's decisions repeatable. The count is compared with >=, so a notification sent
      // before the wait begins is not lost.
      ASSERT_TRUE(taken_changed_.wait_for(lock, std::chrono::seconds(60),
                                          [&] { return taken_ >= before + i + 1; }));
    }
  }
  int taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  codec::CodecLogger log_;
  PictureSink sink_;
  plat::Module fake_;
  FakeBaseEncScriptFn script_fn_ = nullptr;
  FakeBaseEncRecordFn record_fn_ = nullptr;
  VideoCodecParam param_ = [] {
    VideoCodecParam param{};
    param.type = codec::kType264KpSoft;
    param.rateControl = codec::kRateCqp;
    param.width = 64;
    param.height = 48;
    param.fps = 25;
    param.bitrate = 500000;
    param.pix_fmt = codec::kPixI420;
    return param;
  }();
  // Atomic because the test thread advances it while the encoder's worker reads it.
  std::atomic<uint64_t> clock_ms_{100000};
  std::mutex mutex_;
  std::condition_variable taken_changed_;
  int taken_ = 0;  // guarded by mutex_
};

TEST_F(SoftKPEncodeFakeTest, OperationsInOrderAndTheBlocksWords) {
  for (uint8_t desktop : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "desktop " << int(desktop));
    TestLog::instance().clear();
    script({});
    param_.desktop = desktop;
    // The two rounds also cover two picture formats: the expected lists below have picture_alloc 4
    // for NV21 and 1 for I420.
    param_.pix_fmt = desktop ? codec::kPixNv21 : codec::kPixI420;
    auto encoder = make();
    ASSERT_EQ(encoder->Init(&param_), 0);
    push_taken(*encoder, 2);
    ASSERT_EQ(encoder->Release(), 0);
    const std::vector<std::string> expected = {
        "set_log", "create", "param_default", "param_default_preset veryfast zerolatency",
        "extention_init", desktop ? "open_extention 1" : "open_extention 0",
        desktop ? "picture_alloc 4 64x48" : "picture_alloc 1 64x48",
        "picture_clean", "param_clean", "release", "destroy"};
    EXPECT_EQ(calls(), expected);
    // Three pictures were pushed but two encoded, because the gate's refusal happens before the
    // library is reached.
    EXPECT_EQ(record().encodes, 2);
    const fake_base_enc::BlockSeen& b = record().block;
    EXPECT_EQ(b.word_1200, 0);
    EXPECT_EQ(b.word_1204, 0);
    EXPECT_EQ(b.kp_switch, 1);
    EXPECT_EQ(b.desktop, desktop);
    EXPECT_EQ(b.i_threads, 1);
    // 7500 pictures, which is 300 seconds at 25 fps.
    EXPECT_EQ(b.i_keyint_max, 300 * 25);
    if (desktop) {
      EXPECT_EQ(b.rc_method, X264_RC_CQP);
      EXPECT_EQ(b.qp_constant, 30);
      EXPECT_EQ(b.i_bframe, 3);  // left as the library set it
    } else {
      // Normal mode uses CRF even though param_ asks for kRateCqp, while desktop mode above ends
      // up with CQP.
      EXPECT_EQ(b.rc_method, X264_RC_CRF);
      EXPECT_EQ(b.i_bframe, 0);
      EXPECT_EQ(b.b_cabac, 0);
      EXPECT_EQ(b.me_range, 16);
      EXPECT_EQ(b.mixed_refs, 0);
      EXPECT_EQ(b.qp_max, 40);
      EXPECT_FLOAT_EQ(b.rf_constant, 25.0f);
      EXPECT_FLOAT_EQ(b.rate_tolerance, 1.0f);
      EXPECT_EQ(TestLog::instance().count("KP Key Params:"), 1);
    }
    EXPECT_EQ(TestLog::instance().count("source = 7"), 1);
    EXPECT_EQ(TestLog::instance().count("fake BaseEncPlug bound"), 1);  // its log reaches ours
  }
}

// Makes each stage of Init fail in turn and checks the result code, the single error line and the
// cleanup. The expected calls show how far cleanup must go: a null encoder is not destroyed, a
// refused open skips picture_clean, and a refused picture allocation still gets it.
TEST_F(SoftKPEncodeFakeTest, InitFailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    const char* library;
    fake_base_enc::Script script;
    int32_t result;
    const char* error;
    std::vector<std::string> calls;  // of fake_base_enc.so
  };
  // Takes the default script and applies one change, so each case differs from a working run in a
  // single answer.
  auto scripted = [](auto change) {
    fake_base_enc::Script s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"library missing", "/nonexistent/BaseEncPlug.so", {}, -13, "LoadLibrary failed", {}},
      {"an export missing", FAKE_BASE_ENC_NO_LOG_PATH, {}, -8, "x264_ex GetProcAddress failed", {}},
      {"no extension encoder", FAKE_BASE_ENC_PATH,
       scripted([](auto& s) { s.create_null = true; }), -6,
       "m_x264_create_x264_encoder_extention failed", {"set_log", "create"}},
      {"settings refused", FAKE_BASE_ENC_PATH, scripted([](auto& s) { s.init_result = -1; }), -6,
       "x264_encoder_extention_init failed",
       {"set_log", "create", "param_default", "param_default_preset veryfast zerolatency",
        "extention_init", "param_clean", "release", "destroy"}},
      {"open refused", FAKE_BASE_ENC_PATH, scripted([](auto& s) { s.open_result = -3; }), -3,
       "x264_encoder_open_extention failed",
       {"set_log", "create", "param_default", "param_default_preset veryfast zerolatency",
        "extention_init", "open_extention 0", "param_clean", "release", "destroy"}},
      {"picture refused", FAKE_BASE_ENC_PATH,
       scripted([](auto& s) { s.picture_alloc_result = 1; }), -2,
       "x264_based_picture_alloc failed",
       {"set_log", "create", "param_default", "param_default_preset veryfast zerolatency",
        "extention_init", "open_extention 0", "picture_alloc 1 64x48", "picture_clean",
        "param_clean", "release", "destroy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog::instance().clear();
    script(c.script);
    auto encoder = make(c.library);
    EXPECT_EQ(encoder->Init(&param_), c.result);
    EXPECT_EQ(TestLog::instance().count(c.error, codec_test::kError), 1);
    // Destroys the encoder before the list is read, so cleanup counts whether Init or the
    // destructor did it.
    encoder.reset();
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(SoftKPEncodeFakeTest, RefusedReleaseKeepsTheEncoderUntilItSucceedsOrDies) {
  {
    script([] {
      fake_base_enc::Script s;
      // Only the first release call is refused; the second gets the default answer.
      s.release_results[0] = -5;
      return s;
    }());
    auto encoder = make();
    ASSERT_EQ(encoder->Init(&param_), 0);
    EXPECT_EQ(encoder->Release(), -197);
    EXPECT_EQ(TestLog::instance().count(",Error x264_based_encoder_extention_release: -5"), 1);
    // Destroy has not followed, so the encoder still exists and can be asked again.
    EXPECT_EQ(calls().back(), "release");
    EXPECT_EQ(encoder->Release(), 0);  // asks again, then destroys
    const std::vector<std::string> all = calls();
    ASSERT_GE(all.size(), 5u);
    // The last five calls show that the second Release repeats only the release itself: the
    // picture and the parameter block were cleaned once, before the first attempt.
    const std::vector<std::string> tail(all.end() - 5, all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"picture_clean", "param_clean", "release", "release",
                                              "destroy"}));
    ASSERT_EQ(encoder->Init(&param_), 0);  // a new extension encoder
    EXPECT_EQ(encoder->Release(), 0);
  }
  {
    script([] {
      fake_base_enc::Script s;
      // One refusal is for the explicit Release and one for the attempt made when the encoder goes
      // away.
      s.release_results[0] = s.release_results[1] = -5;
      return s;
    }());
    auto encoder = make();
    ASSERT_EQ(encoder->Init(&param_), 0);
    EXPECT_EQ(encoder->Release(), -197);
    encoder.reset();  // nothing else can release it: destroyed all the same
    EXPECT_EQ(calls().back(), "destroy");
  }
}

TEST_F(SoftKPEncodeFakeTest, SeiAndAbandonMarkersNeverLeave) {
  // Every picture yields four units: SEI (6), an abandon marker (18), SPS (7) and IDR slice (5).
  // Only the last two may leave, so three pictures give six outputs.
  fake_base_enc::Script s;
  s.unit_types[0] = 6;
  s.unit_types[1] = 18;
  s.unit_types[2] = 7;
  s.unit_types[3] = 5;
  script(s);
  auto encoder = make();
  ASSERT_EQ(encoder->Init(&param_), 0);
  push_taken(*encoder, 3);
  ASSERT_EQ(encoder->Release(), 0);
  const auto outputs = sink_.outputs();
  ASSERT_EQ(outputs.size(), 6u);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& unit = outputs[i];
    // Units keep their order within a picture: even positions are the SPS, odd ones the IDR slice.
    // The type is read at offset 4, behind a four-byte start code, and i / 2 is the picture
    // number, so output 5 belongs to picture 2.
    EXPECT_EQ(unit.bytes[4] & 0x1f, i % 2 == 0 ? 7 : 5);
    EXPECT_EQ(unit.value, static_cast<int>(i / 2));
    EXPECT_EQ(unit.timestamp, 7000u + i / 2);
    EXPECT_EQ(unit.key, 1);
    EXPECT_EQ(unit.kind, 0);
  }
  // Normal mode never asks for an IDR.
  for (int i = 0; i < record().encodes; ++i) EXPECT_EQ(record().input_types[i], 0);
  // The gate's refusal, and no IDR requests taken.
  EXPECT_EQ(TestLog::instance().count("***Encoder discard frame"), 1);
  encoder->SetEncodeTypeIDR(1);
  EXPECT_EQ(TestLog::instance().count("idr"), 0);
}

// The budget on the worker, with the gate's clock: 8000 bit/s at 10 fps,
// every picture coming out at 2100 bytes (more than twice the budget).
TEST_F(SoftKPEncodeFakeTest, DesktopBudgetSkipsDropsAndAsksForIdr) {
  fake_base_enc::Script s;
  // 8000 bit/s is 1000 bytes a second, so one picture of 2100 bytes overspends by itself.
  s.encode_bytes = 2100;
  s.coded_type = 1;
  script(s);
  param_.desktop = 1;
  param_.fps = 10;
  param_.bitrate = 8000;
  auto encoder = make();
  ASSERT_EQ(encoder->Init(&param_), 0);
  // Picture 20 goes in 20 x 100 ms = 2000 ms after picture 0, just enough to reach the reset.
  push_taken(*encoder, 21);  // one each 100 ms
  ASSERT_EQ(encoder->Release(), 0);
  // 0: delivered (first window after a reset); 1-9: skipped (budget spent);
  // 10-19: a later window: thrown away, each asking the next for an IDR;
  // 20: the reset after 2000 ms: delivered.
  std::vector<int> delivered;
  // Collapses neighbouring units of one picture into a single entry, so the list names pictures
  // rather than units.
  for (const auto& unit : sink_.outputs())
    if (delivered.empty() || delivered.back() != unit.value) delivered.push_back(unit.value);
  EXPECT_EQ(delivered, (std::vector<int>{0, 20}));
  // Picture 0, pictures 10 to 19 and picture 20 make 1 + 10 + 1 = 12; the skipped ones never reach
  // the library.
  ASSERT_EQ(record().encodes, 12);
  EXPECT_EQ(record().input_types[0], 0);
  EXPECT_EQ(record().input_types[1], 0);
  // Encode 1 is picture 10, which follows skipped pictures and gets no request. Encodes 2 to 11
  // are pictures 11 to 20, each coming after one that was thrown away.
  for (int i = 2; i < 12; ++i) EXPECT_EQ(record().input_types[i], 1) << i;
}

}  // namespace
