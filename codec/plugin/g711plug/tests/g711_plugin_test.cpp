// The plain exports of an audio plug-in, on G711Plug.so loaded by path:
// the flag picks the encoder, null checks and their messages, and the
// gain-control records: each belongs to the codec created right after it
// was handed over and is freed with that codec alone.
#include <gtest/gtest.h>

#include "codec/audio_codec.h"
#include "codec/codec_types.h"
#include "frame_collector.h"
#include "platform/module.h"
#include "test_log_writer.h"

namespace {

using codec_test::TestLog;
using pcm_test::FrameCollector;

// The plug-in's exports as function pointers. SetUpTestSuite fills them by position, so a member
// added or moved here needs the same change in that list.
struct Plugin {
  SetAudioCodecLogFn set_log;
  AudioCodecSetAgcDenoiseFn set_agc;
  AudioCodecCreateFn create;
  AudioCodecDestroyFn destroy;
  AudioCodecInitFn init;
  AudioCodecReleaseFn release;
  AudioCodecSetCallBackFn set_callback;
  AudioCodecSetCodecParamFn set_param;
  AudioCodecGetCodecParamFn get_param;
  PushAudioFrameFn push;
};

// Loads the plug-in once for the whole suite and shares its function table between tests. module_
// has to stay loaded as long as p_ is used, since the pointers lead into that library.
class G711PluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plat::Error error;
    module_ = plat::Module::load(G711PLUG_PATH, error);
    // A failed assertion returns here, before any function is looked up in a module that did not
    // load.
    ASSERT_TRUE(module_.loaded()) << error.message;
    p_ = {module_.function<SetAudioCodecLogFn>("SetAudioCodecLog"),
          module_.function<AudioCodecSetAgcDenoiseFn>("AudioCodecSetAgc_Denoise"),
          module_.function<AudioCodecCreateFn>("AudioCodecCreate"),
          module_.function<AudioCodecDestroyFn>("AudioCodecDestroy"),
          module_.function<AudioCodecInitFn>("AudioCodecInit"),
          module_.function<AudioCodecReleaseFn>("AudioCodecRelease"),
          module_.function<AudioCodecSetCallBackFn>("AudioCodecSetCallBack"),
          module_.function<AudioCodecSetCodecParamFn>("AudioCodecSetCodecParam"),
          module_.function<AudioCodecGetCodecParamFn>("AudioCodecGetCodecParam"),
          module_.function<PushAudioFrameFn>("PushAudioFrame")};
    auto w = codec_test::kTestWriters;
    p_.set_log(w[0], w[1], w[2], w[3]);
  }
  // The log is shared by the whole suite, so clearing it before each test lets the tests expect
  // exact message counts.
  void SetUp() override { TestLog::instance().clear(); }

  // Builds a record on the heap because the codec that receives it frees it when destroyed; a test
  // hands it over through set_agc and must not delete it. Both handles start null, so a later
  // non-null one shows that it was filled in.
  static AgcDenoiseSetting* record(uint8_t agc, uint8_t denoise) {
    return new AgcDenoiseSetting{agc, denoise, 0, 0, nullptr, nullptr, 6, 20};
  }

  static plat::Module module_;
  static Plugin p_;
};
plat::Module G711PluginTest::module_;
Plugin G711PluginTest::p_;

TEST_F(G711PluginTest, EveryExportIsPresent) {
  for (void* f : {(void*)p_.set_log, (void*)p_.set_agc, (void*)p_.create, (void*)p_.destroy,
                  (void*)p_.init, (void*)p_.release, (void*)p_.set_callback, (void*)p_.set_param,
                  (void*)p_.get_param, (void*)p_.push})
    EXPECT_NE(f, nullptr);
}

TEST_F(G711PluginTest, FlagChoosesEncoderOrDecoder) {
  IAudioCodec* decoder = p_.create(nullptr, 0x100, nullptr);  // only the low byte counts
  IAudioCodec* encoder = p_.create(nullptr, 1, nullptr);
  EXPECT_EQ(TestLog::instance().count("G711Decode construction success"), 1);
  EXPECT_EQ(TestLog::instance().count("G711Encode construction success"), 1);
  p_.destroy(decoder);
  p_.destroy(encoder);
  p_.destroy(nullptr);
}

TEST_F(G711PluginTest, NullArgumentsAreRefusedWithTheirMessages) {
  IAudioCodec* codec = p_.create(nullptr, 0, nullptr);
  AudioCodecParam param{codec::kTypeAlaw, 8000, 1, 16, 0};
  // The two failing Init calls have one bad argument each, so a null parameter and a null codec
  // are seen to log different messages.
  EXPECT_EQ(p_.init(codec, nullptr), -1);
  EXPECT_EQ(TestLog::instance().count("AudioCodecInit invalid param"), 1);
  EXPECT_EQ(p_.init(nullptr, &param), -1);
  EXPECT_EQ(TestLog::instance().count("G711Codec Init Failed"), 1);
  EXPECT_EQ(p_.release(nullptr), -1);
  EXPECT_EQ(p_.set_callback(nullptr, nullptr, 0), -1);
  EXPECT_EQ(p_.set_param(nullptr, &param), -1);
  EXPECT_EQ(p_.get_param(codec, nullptr), -1);
  EXPECT_EQ(TestLog::instance().count("G711Codec Release Failed"), 1);
  EXPECT_EQ(TestLog::instance().count("Set G711Codec CallBack Failed"), 1);
  EXPECT_EQ(TestLog::instance().count("G711Codec SetCodecParam Failed"), 1);
  const int before = TestLog::instance().count("");
  p_.push(nullptr, nullptr);
  EXPECT_EQ(TestLog::instance().count(""), before);
  // Parameters can be set and read back without a successful Init: both attempts above failed.
  EXPECT_EQ(p_.set_param(codec, &param), 0);
  AudioCodecParam out{};
  EXPECT_EQ(p_.get_param(codec, &out), 0);
  EXPECT_EQ(out.type, codec::kTypeAlaw);
  p_.destroy(codec);
}

// Records handed over twice before two creations still go one to each
// codec, oldest first; destroying one codec leaves the other's record
// working.
TEST_F(G711PluginTest, EachRecordBelongsToItsOwnCodec) {
  AgcDenoiseSetting* first = record(1, 1);
  AgcDenoiseSetting* second = record(1, 0);
  p_.set_agc(first);
  p_.set_agc(second);
  FrameCollector sink_a, sink_b;
  IAudioCodec* a = p_.create(nullptr, 1, &sink_a);
  IAudioCodec* b = p_.create(nullptr, 1, &sink_b);
  // Different rates make the pairing visible: after Init, 8000 must appear in `first` and 16000 in
  // `second`, so swapped records would fail the checks.
  AudioCodecParam at8k{codec::kTypeUlaw, 8000, 1, 16, 0};
  AudioCodecParam at16k{codec::kTypeAlaw, 16000, 1, 16, 0};
  ASSERT_EQ(p_.set_callback(a, &FrameCollector::callback, 0), 0);
  ASSERT_EQ(p_.set_callback(b, &FrameCollector::callback, 0), 0);
  ASSERT_EQ(p_.init(a, &at8k), 0);
  ASSERT_EQ(p_.init(b, &at16k), 0);
  EXPECT_EQ(first->sampleRate, 8000);
  EXPECT_NE(first->denoise, nullptr);
  EXPECT_EQ(second->sampleRate, 16000);
  // This record was made with its denoise flag at 0, so its handle stays null, unlike the one in
  // `first`.
  EXPECT_EQ(second->denoise, nullptr);

  p_.destroy(b);  // frees `second` only
  // 320 bytes are 160 samples, or 20 ms at 8000 Hz; codec a must still handle them with its own
  // record after b is gone.
  std::vector<uint8_t> pcm(320, 1);
  for (uint64_t ts = 1; ts <= 3; ++ts) {
    ACodecBuffer frame{pcm.data(), 320, ts};
    p_.push(a, &frame);
  }
  ASSERT_TRUE(sink_a.wait_for(3));
  // Read before a is destroyed, because that call frees the record.
  EXPECT_NE(first->agc, nullptr);
  p_.destroy(a);  // frees `first`; ASan checks nothing is left or freed twice
}

TEST_F(G711PluginTest, NullRecordHandOverGivesACodecWithoutGainControl) {
  // A null hand-over must still leave the next encoder able to start.
  p_.set_agc(nullptr);
  IAudioCodec* encoder = p_.create(nullptr, 1, nullptr);
  AudioCodecParam param{codec::kTypeAlaw, 8000, 1, 16, 0};
  EXPECT_EQ(p_.init(encoder, &param), 0);
  p_.destroy(encoder);
}

}  // namespace
