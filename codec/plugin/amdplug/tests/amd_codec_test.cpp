// AMDFactory, AMDDecode and AMDEncode against a runtime library the tests
// build (fake_amf_runtime.cpp): reference counts and unloading, the
// decoder's stream start and pictures, the encoder's set-up, units and
// colours, and what Init refuses.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "amd_decode.h"
#include "amd_encode.h"
#include "amd_encode_rules.h"
#include "codec/codec_types.h"
#include "fake_amf.h"

using amdplug::AMDDecode;
using amdplug::AMDEncode;
using amdplug::AMDFactory;
using codec_test::TestLog;

namespace {

using Bytes = std::vector<uint8_t>;

// RTLD_NOLOAD makes dlopen return a handle only when the library is already resident, so the probe
// cannot load it. A successful probe still adds a reference, and the dlclose gives it back;
// without it the probe itself would keep the runtime loaded and later checks would stay true.
bool runtime_loaded() {
  void* handle = dlopen(AMF_TEST_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// The default 16 x 8 picture keeps buffers easy to check by hand: in I420 or NV12 it is 16 * 8 * 3
// / 2 = 192 bytes. Fields not set here stay zero.
VideoCodecParam param(uint32_t type, int width = 16, int height = 8,
                      uint32_t pix_fmt = codec::kPixI420) {
  VideoCodecParam p{};
  p.type = type;
  p.width = width;
  p.height = height;
  p.fps = 30;
  p.bitrate = 100000;
  p.pix_fmt = pix_fmt;
  return p;
}

class AmdTest : public testing::Test {
 protected:
  // The test log is one instance shared by all tests, so it is cleared before each one; the exact
  // message counts below depend on starting from zero.
  void SetUp() override {
    TestLog::instance().clear();
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
  }
  codec::CodecLogger log_;
};

// Uses the plain fixture on purpose: AmdCodecTest holds its own dlopen handle, which would keep
// the library resident and make the final runtime_loaded() check fail.
TEST_F(AmdTest, RuntimeIsCountedAndUnloadedAfterTheLastRelease) {
  AMDFactory runtime(AMF_TEST_RUNTIME, log_);
  AMDDecode first(nullptr, log_, runtime), second(nullptr, log_, runtime);
  VideoCodecParam p = param(codec::kType264Hard);
  ASSERT_EQ(first.Init(&p), 0);
  ASSERT_EQ(second.Init(&p), 0);
  // Both decoders share one factory, so the first Init takes the count from 0 to 1 and the second
  // from 1 to 2, each logged once.
  EXPECT_EQ(TestLog::instance().count("AMDFactory ref count:1"), 1);
  EXPECT_EQ(TestLog::instance().count("AMDFactory ref count:2"), 1);
  first.Release();
  // The second decoder still holds its reference, so the library has to stay mapped.
  EXPECT_TRUE(runtime_loaded());
  first.Release();  // a second Release gives nothing back
  EXPECT_EQ(runtime.references(), 1);
  second.Release();
  EXPECT_EQ(runtime.references(), 0);
  EXPECT_FALSE(runtime_loaded());
}

TEST_F(AmdTest, RuntimesThatCannotStart) {
  struct Case {
    const char* shows;
    const char* library;
  } cases[] = {
      {"no runtime", "/nonexistent/libamfrt64.so.1"},
      {"a runtime without AMFInit", AMF_TEST_NO_INIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Cleared again for every case, because each one expects exactly one error line of its own.
    TestLog::instance().clear();
    AMDFactory runtime(c.library, log_);
    AMDDecode decoder(nullptr, log_, runtime);
    VideoCodecParam p = param(codec::kType264Hard);
    EXPECT_EQ(decoder.Init(&p), amdplug::kNoRuntime);
    EXPECT_EQ(TestLog::instance().count("", codec_test::kError), 1);
    // A start that fails must leave no reference behind, whether dlopen itself failed or the
    // library opened but lacked the entry point.
    EXPECT_EQ(runtime.references(), 0);
  }
}

TEST_F(AmdTest, TheProcessRuntimeRefusesBeforeLoadingAnything) {
  AMDDecode decoder(nullptr, log_, AMDFactory::process(log_));
  AMDEncode encoder(nullptr, log_, AMDFactory::process(log_));
  VideoCodecParam p = param(codec::kType264Hard);
  EXPECT_EQ(decoder.Init(&p), amdplug::kNoRuntime);
  EXPECT_EQ(encoder.Init(&p), amdplug::kNoRuntime);
  // One refusal from the decoder and one from the encoder.
  EXPECT_EQ(TestLog::instance().count("AMD hardware codecs are off"), 2);
  EXPECT_EQ(TestLog::instance().count("load library"), 0) << "nothing was loaded";
  EXPECT_EQ(AMDFactory::process(log_).references(), 0);
}

// Tests that look at the runtime's script keep it loaded.
class AmdCodecTest : public AmdTest {
 protected:
  // Holding a handle here keeps the library, and with it the script object inside it, at one
  // address while codecs load and release the runtime. The script is reset because its state lives
  // in the library and may have survived an earlier test.
  void SetUp() override {
    AmdTest::SetUp();
    handle_ = dlopen(AMF_TEST_RUNTIME, RTLD_NOW);
    ASSERT_NE(handle_, nullptr);
    script_ = reinterpret_cast<FakeAmfScriptFn>(dlsym(handle_, "fake_amf_script"))();
    script_->reset();
  }
  // The codecs are locals of the test body and are gone by now, so a nonzero count means that
  // something they took was not released. The count is read before dlclose because script_ points
  // into the library. reset() leaves this counter alone.
  void TearDown() override {
    EXPECT_EQ(script_->live.load(), 0);  // every reference given back
    dlclose(handle_);
  }
  // The codecs are built with `this` as user pointer, which comes back here. The bytes are copied,
  // and the three vectors grow under one lock, so the same index in each describes the same
  // delivery.
  static void on_frame(void* user, const VCodecBuffer* frame, uint8_t) {
    auto* self = static_cast<AmdCodecTest*>(user);
    std::lock_guard lock(self->mutex_);
    self->frames_.emplace_back(frame->data, frame->data + frame->length);
    self->timestamps_.push_back(frame->timestamp);
    self->keys_.push_back(frame->keyFrame);
    self->changed_.notify_all();
  }
  // Gives up after 60 seconds without reporting it; the size or content checks that follow are
  // what fail then.
  void wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= count; });
  }
  static void push(IVideoCodec& codec, const Bytes& data, uint64_t timestamp, bool key) {
    VCodecBuffer record{const_cast<uint8_t*>(data.data()), int32_t(data.size()), 0, timestamp,
                        uint8_t(key)};
    codec.PushVideoFrame(&record);
  }

  void* handle_ = nullptr;
  // Points to static data in the runtime library, valid only while handle_ is open.
  FakeAmfScript* script_ = nullptr;
  AMDFactory runtime_{AMF_TEST_RUNTIME, log_};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> frames_;  // guarded by mutex_
  std::vector<uint64_t> timestamps_;
  std::vector<uint8_t> keys_;
};

// In H.264 the low five bits of the byte after the start code are the unit type: 0x67 gives 7
// (SPS), 0x68 gives 8 (PPS) and 0x65 gives 5 (IDR slice).
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xce, 0x3c};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(AmdCodecTest, DecoderStartsOnTheFirstCompleteKeyFrame) {
  AMDDecode decoder(this, log_, runtime_);
  decoder.SetMediaCallback(on_frame, nullptr);
  VideoCodecParam p = param(codec::kType264Hard);
  ASSERT_EQ(decoder.SetCodecParam(&p), 0);
  ASSERT_EQ(decoder.Init(&p), 0);
  // 0x41 is unit type 1, a non-IDR slice. It cannot start a stream, so the decoder only logs that
  // it has not begun.
  push(decoder, {0, 0, 0, 1, 0x41, 0x9a}, 1, false);
  EXPECT_EQ(TestLog::instance().count("video decode has not init"), 1);
  push(decoder, join({kSps, kIdr}), 2, true);  // no PPS: dropped
  {
    // Init has succeeded, yet the component is untouched: its own Init waits for a key frame that
    // carries both parameter sets.
    std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->component_inits, 0);
    EXPECT_EQ(script_->submitted, 0);
  }
  push(decoder, join({kSps, kPps, kIdr}), 40, true);
  push(decoder, {0, 0, 0, 1, 0x41, 0x9a}, 80, false);
  wait_for(2);
  {
    std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->components, std::vector<std::wstring>{L"AMFVideoDecoderUVD_H264_AVC"});
    EXPECT_EQ(script_->component_inits, 1);
    // Only the two sets, start codes included, are handed over as extra data: 8 + 7 = 15 bytes,
    // without the IDR slice.
    EXPECT_EQ(script_->extra_data, join({kSps, kPps}));
  }
  // Released before mutex_ is taken, since on_frame needs the same mutex and a delivery under way
  // could otherwise block.
  decoder.Release();
  std::lock_guard lock(mutex_);
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(timestamps_, (std::vector<uint64_t>{40, 80}));
  ASSERT_EQ(frames_[1].size(), 16u * 8 * 3 / 2);
  // The runtime fills luma with 0x10 plus a zero-based picture number, so the second picture is
  // 0x11.
  EXPECT_EQ(frames_[1][0], 0x11);         // the second picture's luma
  EXPECT_EQ(frames_[1][16 * 8], 0x80);    // chroma after the luma
  VideoCodecParam held{};
  ASSERT_EQ(decoder.GetCodecParam(&held), 0);
  // The caller asked for I420, but after decoding the held parameters report the format really
  // delivered.
  EXPECT_EQ(held.pix_fmt, codec::kPixNv12);
}

TEST_F(AmdCodecTest, DecodedPlaneOfAnotherSizeIsNotDelivered) {
  // The runtime will now produce 14 x 8 surfaces while the decoder is set up for 16 x 8.
  script_->plane_width = 14;
  AMDDecode decoder(this, log_, runtime_);
  decoder.SetMediaCallback(on_frame, nullptr);
  VideoCodecParam p = param(codec::kType264Hard);
  ASSERT_EQ(decoder.Init(&p), 0);
  push(decoder, join({kSps, kPps, kIdr}), 40, true);
  // No frame will arrive to wait for, so the log line about the width shows that the picture has
  // been handled; only then does an empty frames_ mean anything.
  ASSERT_TRUE(TestLog::instance().wait_for(",decode width 14", 1));
  decoder.Release();
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(frames_.empty());
}

TEST_F(AmdCodecTest, InitRefusals) {
  struct Case {
    const char* shows;
    bool encoder;
    VideoCodecParam param;
    bool no_direct3d;
    int32_t result;
  } cases[] = {
      {"decoder: a type code without a component", false, param(codec::kType264KpHard), false,
       -1},
      {"decoder: odd height", false, param(codec::kType264Hard, 16, 7), false, -1},
      {"decoder: no Direct3D device", false, param(codec::kType264Hard), true, -6},
      {"encoder: mjpg has no conversion", true,
       param(codec::kType264Hard, 16, 8, codec::kPixMjpg), false, -1},
      {"encoder: yuy2 has no conversion", true,
       param(codec::kType264Hard, 16, 8, codec::kPixYuy2), false, -1},
      {"encoder: a type code without a component", true, param(codec::kType264KpHard), false,
       -1},
      {"encoder: no Direct3D device", true, param(codec::kTypeHevcHard), true, -6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Both Direct3D paths fail together, so falling back from one to the other cannot rescue Init.
    // The assignment also turns the failure off again for the next case.
    script_->dx9_fails = script_->dx11_fails = c.no_direct3d;
    std::unique_ptr<IVideoCodec> codec;
    if (c.encoder)
      codec = std::make_unique<AMDEncode>(this, log_, runtime_);
    else
      codec = std::make_unique<AMDDecode>(this, log_, runtime_);
    EXPECT_EQ(codec->Init(&c.param), c.result);
    // Some refusals come after the runtime may have been loaded, so the reference has to be
    // returned on every failing path.
    EXPECT_EQ(runtime_.references(), 0);
  }
}

TEST_F(AmdCodecTest, EncoderSetUpAndUnits) {
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xf0}, sei = {0, 0, 0, 1, 0x06, 0x05, 0x01};
  // The first output splits into three delivered units (SPS, PPS, IDR), with the delimiter and SEI
  // left out; the second gives one slice. That is why the test waits for 3 units and then for 4.
  script_->encoded = {join({aud, kSps, kPps, sei, kIdr}), join({aud, {0, 0, 1, 0x41, 0x9a}})};
  AMDEncode encoder(this, log_, runtime_);
  encoder.SetMediaCallback(on_frame, nullptr);
  VideoCodecParam p = param(codec::kType264Hard);
  ASSERT_EQ(encoder.Init(&p), 0);
  const Bytes picture(16 * 8 * 3 / 2, 0x10);
  push(encoder, picture, 100, false);
  wait_for(3);
  push(encoder, picture, 133, false);
  wait_for(4);
  {
    std::lock_guard lock(script_->mutex);
    std::vector<std::wstring> names;
    for (const auto& property : script_->properties) names.push_back(property.first);
    std::vector<std::wstring> want;
    // The expected names come from the rules function for the same parameters, so this compares
    // what reached the component, order included, and not the list itself.
    for (const auto& property : amdplug::encoder_setup(p).properties) want.push_back(property.name);
    EXPECT_EQ(names, want);
  }
  encoder.Release();
  std::lock_guard lock(mutex_);
  const std::vector<Bytes> units = {{0, 0, 0, 1, 0x67, 0x42, 0, 0x1f},
                                    {0, 0, 0, 1, 0x68, 0xce, 0x3c},
                                    {0, 0, 0, 1, 0x65, 0x88, 0x84},
                                    {0, 0, 0, 1, 0x41, 0x9a}};  // behind a 4-byte code now
  EXPECT_EQ(frames_, units);
  // Units cut from one picture share its timestamp, hence 100 three times. The key flag likewise
  // covers the parameter sets as well as the IDR slice.
  EXPECT_EQ(timestamps_, (std::vector<uint64_t>{100, 100, 100, 133}));
  EXPECT_EQ(keys_, (std::vector<uint8_t>{1, 1, 1, 0}));
}

TEST_F(AmdCodecTest, EncoderInputColoursAndWrongLength) {
  // For 16 x 8, luma is 128 bytes and each chroma plane 32. The NV12 reference interleaves 32
  // pairs of U = 0x50 and V = 0xa0, and every case must reach the encoder as exactly these 192
  // bytes.
  const size_t luma = 16 * 8, quarter = luma / 4;
  Bytes nv12(luma, 0x10);
  for (size_t i = 0; i < quarter; ++i) nv12.insert(nv12.end(), {0x50, 0xa0});
  auto planar = [&](uint8_t first, uint8_t second) {
    Bytes frame(luma, 0x10);
    frame.insert(frame.end(), quarter, first);
    frame.insert(frame.end(), quarter, second);
    return frame;
  };
  struct Case {
    const char* shows;
    uint32_t pix_fmt;
    Bytes frame;
  } cases[] = {
      {"i420", codec::kPixI420, planar(0x50, 0xa0)},
      {"yv12: V first", codec::kPixYv12, planar(0xa0, 0x50)},
      {"nv12", codec::kPixNv12, nv12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Leaves the list of encoded outputs empty, so the runtime answers with zero-length buffers;
    // this test looks only at the input side.
    script_->reset();
    TestLog::instance().clear();
    AMDEncode encoder(this, log_, runtime_);
    VideoCodecParam p = param(codec::kType264Hard, 16, 8, c.pix_fmt);
    ASSERT_EQ(encoder.Init(&p), 0);
    push(encoder, c.frame, 1, false);
    push(encoder, Bytes(10, 0), 2, false);  // wrong length: flushed, dropped
    encoder.Release();
    std::lock_guard lock(script_->mutex);
    // Only the 192-byte picture got through; the 10-byte one was stopped before submission.
    ASSERT_EQ(script_->encoder_inputs.size(), 1u);
    EXPECT_EQ(script_->encoder_inputs[0], nv12);
    EXPECT_EQ(script_->flushes, 2);  // the wrong length, then Release
    EXPECT_EQ(TestLog::instance().count("is not equal initialized frameLen"), 1);
  }
}

}  // namespace
