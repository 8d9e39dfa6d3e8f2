// NvidiaEncode against fake CUDA and NVENC tables: what the session is built
// with, the units the host gets, forced IDR frames, the colours of each
// input format, the flush on a frame of the wrong length, and the ring of
// four buffers with a stalled worker.
#include "nvidia_encode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "fake_nv.h"
#include "fake_nvenc.h"

using codec_test::TestLog;
using nv_test::FakeNv;
using nv_test::FakeNvenc;
using nvplug::NvidiaEncode;

namespace {

using Bytes = std::vector<uint8_t>;

// The units below mix three-byte and four-byte start codes, so the comparisons also show that the
// encoder delivers all of them with four.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xce, 0x3c};
const Bytes kSei = {0, 0, 1, 0x06, 0x05, 0x01};
const Bytes kIdr = {0, 0, 1, 0x65, 0x88, 0x84};
const Bytes kP = {0, 0, 0, 1, 0x41, 0x9a};
// Four units, so a first HEVC picture delivers one more than a first H.264 picture, whose SEI is
// dropped.
const Bytes kHevcKey = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01,
                        0, 0, 0, 1, 0x44, 0x01, 0xc1, 0, 0, 0, 1, 0x26, 0x01, 0xaf};
const Bytes kHevcP = {0, 0, 0, 1, 0x02, 0x01, 0xd0};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// A unit as delivered: four-byte start code, then the unit after its own.
Bytes delivered(const Bytes& unit) {
  // The third byte tells the start codes apart: in kIdr it is 1, so 3 bytes are skipped; in kSps
  // it is 0, so 4 are.
  size_t skip = unit[2] == 1 ? 3 : 4;
  Bytes out{0, 0, 0, 1};
  out.insert(out.end(), unit.begin() + long(skip), unit.end());
  return out;
}

// Collects what the encoder hands to the host. units, timestamps and keys grow together, one entry
// per callback, so the same index in each belongs to the same unit.
struct Units {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> units;  // guarded by mutex
  std::vector<uint64_t> timestamps;
  std::vector<bool> keys;
  bool stall = false;
  bool in_callback = false;
  int32_t error_event = 0;
  std::string error_text;

  static void on_frame(void* user, const VCodecBuffer* frame, uint8_t) {
    auto* self = static_cast<Units*>(user);
    std::unique_lock lock(self->mutex);
    self->in_callback = true;
    self->changed.notify_all();
    // While `stall` is set the worker is held here with its buffer still in use, which is how a
    // test fills the ring. The wait releases the mutex, so the test can get in to end it.
    self->changed.wait(lock, [&] { return !self->stall; });
    self->units.emplace_back(frame->data, frame->data + frame->length);
    self->timestamps.push_back(frame->timestamp);
    self->keys.push_back(frame->keyFrame != 0);
    self->in_callback = false;
    self->changed.notify_all();
  }
  static void on_error(void* user, int32_t event, intptr_t value) {
    auto* self = static_cast<Units*>(user);
    std::lock_guard lock(self->mutex);
    self->error_event = event;
    // The event's value carries a pointer to a C string. The text is copied, so it does not matter
    // how long the pointer stays valid.
    self->error_text = reinterpret_cast<const char*>(value);
  }
  // Returns after 60 seconds even if the units have not come; the comparison that follows in the
  // test then fails.
  void wait_for(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return units.size() >= count; });
  }
};

class NvidiaEncodeTest : public testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance().clear();
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
    api_ = nvenc_.api(cuda_.cuda());
    // First picture: sets, SEI and IDR; a forced IDR comes without sets.
    nvenc_.output = [this](int number, bool forced) {
      // hevc_ is read at each submission, so a test may set it after SetUp, as long as it does so
      // before its first push. HEVC pictures ignore the forced flag.
      if (hevc_)
        return number == 0 ? FakeNvenc::Output{kHevcKey, true} : FakeNvenc::Output{kHevcP, false};
      // Tested before `forced`, so picture 0 brings its sets in either case.
      if (number == 0) return FakeNvenc::Output{join({kSps, kPps, kSei, kIdr}), true};
      if (forced) return FakeNvenc::Output{kIdr, true};
      return FakeNvenc::Output{kP, false};
    };
  }
  // The small default picture keeps the numbers easy to follow: 16 x 8 x 3 / 2 = 192 bytes per
  // frame, 25 frames per second and 1000000 bits per second.
  static VideoCodecParam param(uint32_t type, int32_t igop = 0, uint32_t pix_fmt = codec::kPixI420,
                               int fps = 25) {
    VideoCodecParam p{};
    p.type = type;
    p.width = 16;
    p.height = 8;
    p.fps = fps;
    p.bitrate = 1000000;
    p.pix_fmt = pix_fmt;
    p.igop = igop;
    return p;
  }
  std::unique_ptr<NvidiaEncode> make(const VideoCodecParam& p, int32_t expect = 0) {
    auto encoder = std::make_unique<NvidiaEncode>(&units_, log_, &api_);
    // The callbacks go in before Init, because a failing Init reports its error through them.
    encoder->SetMediaCallback(Units::on_frame, Units::on_error);
    EXPECT_EQ(encoder->SetCodecParam(&p), 0);
    EXPECT_EQ(encoder->Init(&p), expect);
    return encoder;
  }
  // The copy lives only for the length of the call, so the encoder must have taken the picture
  // over when it returns.
  static void push(NvidiaEncode& encoder, Bytes frame, uint64_t timestamp) {
    VCodecBuffer record{frame.data(), int32_t(frame.size()), 0, timestamp, 0};
    encoder.PushVideoFrame(&record);
  }
  // The default is a full frame; a test passes another size to get one of the wrong length.
  static Bytes picture(size_t bytes = 16 * 8 * 3 / 2) { return Bytes(bytes, 0x10); }

  codec::CodecLogger log_;
  FakeNv cuda_;
  FakeNvenc nvenc_;
  // The encoders get the address of this member. They are locals of the tests, so they are gone
  // before it is.
  nvplug::NvEncodeApi api_;
  Units units_;
  bool hevc_ = false;  // the fake's bitstreams are HEVC
};

TEST_F(NvidiaEncodeTest, SessionFollowsTheRecord) {
  struct Case {
    const char* shows;
    uint32_t type;
    int32_t igop;
    bool hevc;
    // Frame rate times seconds: 25 x 300 = 7500 with infinite GOP, 25 x 1 = 25 without.
    uint32_t gop;
    // The type read back after Init: the generic hardware types turn into the NVIDIA ones, while a
    // specific type stays as it was given.
    uint32_t reported;
  } cases[] = {
      {"H.264 with infinite GOP: IDR every 300 seconds", codec::kType264Hard, 1, false, 7500,
       codec::kType264Nvidia},
      {"H.264 without: one second", codec::kType264Hard, 0, false, 25, codec::kType264Nvidia},
      {"HEVC: no infinite GOP", codec::kTypeHevcHard, 1, true, 25, codec::kType265Nvidia},
      {"a code the hub hands over codes H.264 and keeps its name", codec::kType264KpHard, 1,
       false, 25, codec::kType264KpHard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    auto encoder = make(param(c.type, c.igop));
    VideoCodecParam held{};
    ASSERT_EQ(encoder->GetCodecParam(&held), 0);
    EXPECT_EQ(held.type, c.reported);
    // Declared after the encoder, so it is released first at the end of the pass. The other way
    // round, an encoder that submits its end of stream on destruction would block on this mutex.
    std::lock_guard lock(nvenc_.mutex);
    EXPECT_EQ(nvenc_.open.deviceType, NV_ENC_DEVICE_TYPE_CUDA);
    EXPECT_EQ(nvenc_.open.apiVersion, uint32_t(NVENCAPI_VERSION));
    const GUID want = c.hevc ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID;
    EXPECT_EQ(std::memcmp(&nvenc_.init.encodeGUID, &want, sizeof want), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(std::memcmp(&nvenc_.init.presetGUID, &NV_ENC_PRESET_HQ_GUID, sizeof(GUID)), 0);
#pragma GCC diagnostic pop
    EXPECT_EQ(nvenc_.init.enableEncodeAsync, 0u);
    EXPECT_EQ(nvenc_.init.frameRateNum, 25u);
    EXPECT_EQ(nvenc_.init.frameRateDen, 1u);
    const NV_ENC_CONFIG& config = nvenc_.config;
    EXPECT_EQ(config.gopLength, c.gop);
    // Equal to the GOP length, so each GOP starts with an IDR and a decoder can join there.
    EXPECT_EQ(c.hevc ? config.encodeCodecConfig.hevcConfig.idrPeriod
                     : config.encodeCodecConfig.h264Config.idrPeriod,
              c.gop);
    // An interval of 1 means no B frames, so pictures come out in the order they went in. The fake
    // counts on that, as it fills each bitstream at once.
    EXPECT_EQ(config.frameIntervalP, 1);
    EXPECT_EQ(config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_2_PASS_VBR);
    EXPECT_EQ(config.rcParams.averageBitRate, 1000000u);
    // The buffer is nine tenths of the bit rate, and the initial delay below nine tenths of the
    // buffer: 1000000, 900000, 810000.
    EXPECT_EQ(config.rcParams.vbvBufferSize, 900000u);
    EXPECT_EQ(config.rcParams.vbvInitialDelay, 810000u);
    EXPECT_EQ(config.rcParams.initialRCQP.qpInterP, 0u);
    EXPECT_EQ(config.rcParams.initialRCQP.qpInterB, 1u);
    EXPECT_EQ(config.rcParams.initialRCQP.qpIntra, 0u);
  }
}

TEST_F(NvidiaEncodeTest, RecordsInitRefuses) {
  struct Case {
    const char* shows;
    VideoCodecParam param;
  } cases[] = {
      {"odd width", [] { auto p = param(codec::kType264Hard); p.width = 15; return p; }()},
      {"no frame rate", param(codec::kType264Hard, 0, codec::kPixI420, 0)},
      {"nv21: no conversion", param(codec::kType264Hard, 0, codec::kPixNv21)},
      {"rgb: no conversion", param(codec::kType264Hard, 0, codec::kPixRgb)},
      {"yuy2: no conversion", param(codec::kType264Hard, 0, codec::kPixYuy2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Built without make(), which expects SetCodecParam to succeed, so only the answer of Init is
    // tested.
    NvidiaEncode encoder(&units_, log_, &api_);
    EXPECT_EQ(encoder.Init(&c.param), -1);
  }
  NvidiaEncode encoder(&units_, log_, &api_);
  EXPECT_EQ(encoder.Init(nullptr), -1);
  // Covers all the encoders above: each record is turned down before a session is opened, so there
  // is nothing to clean up on the device.
  EXPECT_EQ(nvenc_.sessions_opened, 0);
}

TEST_F(NvidiaEncodeTest, SetsBeforeKeyUnitsAndNoSei) {
  auto encoder = make(param(codec::kType264Hard));
  push(*encoder, picture(), 10);
  push(*encoder, picture(), 20);
  // Three units from the first picture, as its SEI is dropped, and one from the second.
  units_.wait_for(4);
  encoder->Release();
  std::lock_guard lock(units_.mutex);
  EXPECT_EQ(units_.units, (std::vector<Bytes>{delivered(kSps), delivered(kPps), delivered(kIdr),
                                              delivered(kP)}));
  // A picture's units all carry its timestamp, and the line below shows the same for the key flag:
  // SPS and PPS are marked as key just like the IDR they precede.
  EXPECT_EQ(units_.timestamps, (std::vector<uint64_t>{10, 10, 10, 20}));
  EXPECT_EQ(units_.keys, (std::vector<bool>{true, true, true, false}));
}

// At 2 frames per second the threshold is 4 pushes, so pushes 0 to 3 go out as usual and push 4 is
// the forced one. The request is used up by it, as the later pushes show.
TEST_F(NvidiaEncodeTest, ForcedIdrOnlyAfterTwiceTheFrameRate) {
  struct Case {
    const char* shows;
    uint32_t type;
    int32_t igop;
    const char* forced;  // per push: I forced, . not
    int warnings;
    // H.264 starts with 3 units and HEVC with 4; each later picture adds 1, and a forced IDR adds
    // 3 with its sets. That makes 3 + 6 + 3 = 12, 3 + 7 = 10 and 4 + 7 = 11.
    size_t units;        // what 8 pictures give
  } cases[] = {
      {"infinite GOP: the request waits for 2 x fps pushes", codec::kType264Hard, 1, "....I...",
       0, 12},
      {"without infinite GOP the request is only logged", codec::kType264Hard, 0, "........", 1,
       10},
      {"HEVC has no infinite GOP", codec::kTypeHevcHard, 1, "........", 1, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    TestLog::instance().clear();
    {
      std::lock_guard lock(nvenc_.mutex);
      nvenc_.submitted.clear();
      // The script gives a key frame for number 0 only, so the count has to restart for the new
      // encoder of each case.
      nvenc_.pictures = 0;
    }
    {
      std::lock_guard lock(units_.mutex);
      units_.units.clear();
    }
    hevc_ = c.type == codec::kTypeHevcHard;
    auto encoder = make(param(c.type, c.igop, codec::kPixI420, 2));
    encoder->SetEncodeTypeIDR(1);
    for (int i = 0; i < 8; ++i) {
      push(*encoder, picture(), uint64_t(i));
      // By push i at least i + 3 units are due, so this waits for the worker to catch up. Without
      // it a slow worker could leave the ring of four full, and a dropped picture would upset the
      // counts.
      units_.wait_for(size_t(i) + 3);  // never a full ring
    }
    // The wait in the loop is only a lower bound; HEVC and the forced IDR deliver more than that.
    units_.wait_for(c.units);
    encoder->Release();
    const bool forcing = c.igop && c.type == codec::kType264Hard;
    std::string forced;
    {
      std::lock_guard units(units_.mutex);
      EXPECT_EQ(units_.units.size(), c.units);
    }
    std::lock_guard lock(nvenc_.mutex);
    for (const NV_ENC_PIC_PARAMS& p : nvenc_.submitted)
      forced += (p.encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) ? 'I' : '.';
    EXPECT_EQ(forced, c.forced);
    EXPECT_EQ(TestLog::instance().count("SetEncodeTypeIDR not use igop"), c.warnings);
    if (forcing) {
      // The forced IDR brings no sets of its own: the cached ones go first.
      std::lock_guard units(units_.mutex);
      // Units 0 to 2 are the first picture and 3 to 5 the next three, so the forced one begins at
      // 6. The assertion stops the test before it reads past the end of a shorter list.
      ASSERT_EQ(units_.units.size(), 12u);
      EXPECT_EQ(units_.units[6], delivered(kSps));
      EXPECT_EQ(units_.units[7], delivered(kPps));
      EXPECT_EQ(units_.units[8], delivered(kIdr));
    }
  }
}

TEST_F(NvidiaEncodeTest, ColoursOfEachInputFormat) {
  // 128 luma bytes and 32 for each colour plane, which makes 192 for a frame.
  const size_t luma = 16 * 8, quarter = luma / 4;
  auto planar = [&](uint8_t first, uint8_t second) {
    Bytes frame(luma, 0x10);
    frame.insert(frame.end(), quarter, first);
    frame.insert(frame.end(), quarter, second);
    return frame;
  };
  Bytes nv12(luma, 0x10);
  // 32 pairs, U first. This frame is both the input of the nv12 case and the result expected from
  // all three.
  for (size_t i = 0; i < quarter; ++i) nv12.insert(nv12.end(), {0x50, 0xa0});
  struct Case {
    const char* shows;
    uint32_t pix_fmt;
    Bytes frame;
  } cases[] = {
      {"i420: U then V", codec::kPixI420, planar(0x50, 0xa0)},
      {"yv12: V then U, swapped into place", codec::kPixYv12, planar(0xa0, 0x50)},
      {"nv12: copied", codec::kPixNv12, nv12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    {
      std::lock_guard lock(nvenc_.mutex);
      // The fake is shared by the cases, and each expects exactly one surface.
      nvenc_.surfaces.clear();
    }
    auto encoder = make(param(codec::kType264Hard, 0, c.pix_fmt));
    push(*encoder, c.frame, 1);
    // Nothing is in flight after this, so the surface can be checked without waiting for units.
    encoder->Release();
    std::lock_guard lock(nvenc_.mutex);
    ASSERT_EQ(nvenc_.surfaces.size(), 1u);
    // U is 0x50 and V is 0xa0 throughout, so swapped planes cannot pass unnoticed.
    EXPECT_EQ(nvenc_.surfaces[0], nv12);  // read back without the surface's pitch
  }
}

TEST_F(NvidiaEncodeTest, WrongLengthFlushesThenDrops) {
  auto encoder = make(param(codec::kType264Hard, 0, codec::kPixI420, 1));
  push(*encoder, picture(), 1);
  push(*encoder, picture(), 2);
  // 10 bytes where 192 are due.
  push(*encoder, picture(10), 3);
  // Every picture in flight is out before the push returns.
  {
    std::lock_guard lock(units_.mutex);
    // There is no wait_for here on purpose of the check: the push of the short frame must itself
    // have waited for the worker. The first picture accounts for three of the timestamps, the
    // second for one.
    EXPECT_EQ(units_.timestamps, (std::vector<uint64_t>{1, 1, 1, 2}));
  }
  {
    std::lock_guard lock(nvenc_.mutex);
    // Looked at before the encoder is released, so it counts the flush of the push alone.
    EXPECT_EQ(nvenc_.end_of_stream, 1);
    EXPECT_EQ(nvenc_.submitted.size(), 2u);
  }
  // The length in the message is the expected one, 16 x 8 x 3 / 2 = 192.
  EXPECT_EQ(TestLog::instance().count("is not equal initialized frameLen:192",
                                      codec_test::kError),
            1);
}

TEST_F(NvidiaEncodeTest, FailedSubmissionTakesNoBuffer) {
  nvenc_.failed_submissions = {1};
  auto encoder = make(param(codec::kType264Hard));
  {
    std::lock_guard lock(units_.mutex);
    // Must be set before the first push, so that the worker cannot get through the callback and
    // free its buffer.
    units_.stall = true;
  }
  push(*encoder, picture(), 0);  // the worker holds it in the callback
  {
    std::unique_lock lock(units_.mutex);
    // Once the worker is inside the callback, picture 0 keeps its place in the ring for the rest
    // of the pushes.
    units_.changed.wait(lock, [&] { return units_.in_callback; });
  }
  for (uint64_t t = 1; t <= 5; ++t) push(*encoder, picture(), t);
  // Picture 1 was refused; 0, 2, 3 and 4 fill the ring, so 5 is dropped.
  EXPECT_EQ(TestLog::instance().count("no available encode buffer", codec_test::kWarning), 1);
  {
    std::lock_guard lock(nvenc_.mutex);
    // Had the refused picture kept a buffer, the ring would have been full after picture 3, with
    // only three submissions accepted and two warnings logged.
    ASSERT_EQ(nvenc_.submitted.size(), 4u);
    // Picture 5 was dropped before it reached the fake, so the last one accepted is 4.
    EXPECT_EQ(nvenc_.submitted[3].inputTimeStamp, 4u);
  }
  // Release cannot finish while the worker is held in the callback, so another thread has to end
  // the stall.
  std::thread release([&] {
    std::lock_guard lock(units_.mutex);
    units_.stall = false;
    units_.changed.notify_all();
  });
  EXPECT_EQ(encoder->Release(), 0);
  release.join();
  // Read while the encoder object still exists, so it is Release and not the destructor that has
  // freed the four pairs of buffers and the session.
  EXPECT_EQ(nvenc_.inputs_destroyed, 4);
  EXPECT_EQ(nvenc_.bitstreams_destroyed, 4);
  EXPECT_EQ(nvenc_.encoders_destroyed, 1);
}

TEST_F(NvidiaEncodeTest, RefusedCodecFailsInitAndTellsTheHost) {
  // Must come before make(), since Init asks the fake which codecs it has.
  nvenc_.hevc_supported = false;
  auto encoder = make(param(codec::kTypeHevcHard), -6);
  {
    std::lock_guard lock(units_.mutex);
    // The host gets its own event number, -2, which differs from the -6 that Init returns.
    EXPECT_EQ(units_.error_event, -2);
    EXPECT_EQ(units_.error_text, "Nvidia Cuda Encoder may not support this encode type");
  }
  EXPECT_EQ(TestLog::instance().count("codec not supported"), 1);
  EXPECT_EQ(nvenc_.encoders_destroyed, 1);  // the session it opened
  // The codec is turned down before any buffer is made, so the session is all there is to undo.
  EXPECT_EQ(nvenc_.inputs_created, 0);
  push(*encoder, picture(), 1);  // not initialised: ignored
  std::lock_guard lock(nvenc_.mutex);
  // This counts refused submissions too, so 0 means the push did not reach the device at all.
  EXPECT_EQ(nvenc_.pictures, 0);
}

}  // namespace
