/*
 * Runs SoftKPDecode on KP units built from an x264 fixture and checks which pictures reach the
 * sink, with which values, and which log lines are written. KpStream cuts the fixture into NAL
 * units and rebuilds them as parameter-set units or KP frames with an index byte at the end. The
 * fixture class turns short lists of steps into pushes, giving each picture its unit number as
 * value, so a list of shown values says exactly what came out. Pictures arrive asynchronously, so
 * the tests wait on the sink for the expected number and call Release before they compare the
 * whole list.
 */
#include "soft_kp_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "annexb_stream.h"
#include "codec/codec_types.h"
#include "picture_sink.h"

using codec_test::PictureSink;
using codec_test::PushUnit;
using codec_test::TestLog;
using softkpplug::SoftKPDecode;

namespace {

// The tests count these log texts to learn which rule the decoder applied to a unit, since a push
// returns nothing they check. They must match the decoder's wording.
constexpr const char* kMismatch = "IDR&KP mismatch";
constexpr const char* kRepeated = "Repeated and non-rendering";
constexpr const char* kAbandon = "Receive NAL_VMB_IDR_ABANDON";

// KP units made from an ordinary x264 stream: SPS PPS IDR P x24, twice.
class KpStream {
 public:
  KpStream()
      : units_(codec_test::split_stream(
            codec_test::read_file(CODEC_FIXTURE_DIR "/h264_320x240.h264"), x264plug::NalSyntax::h264)) {}
  // 54 is 2 groups of 3 + 24 units. The accessors below index units_ without a bounds check, so
  // this has to hold before they are used.
  bool complete() const { return units_.size() == 54; }

  // The IDR access unit of group `group` (0 or 1) with its index byte.
  std::vector<uint8_t> parameter_set_unit(int group, uint8_t index) const {
    std::vector<uint8_t> unit;
    for (int i = 0; i < 3; ++i) {
      // A group is 27 units long, so group 1 takes units 27, 28 and 29: its SPS, PPS and IDR.
      const auto& bytes = units_[static_cast<size_t>(27 * group + i)].bytes;
      unit.insert(unit.end(), bytes.begin(), bytes.end());
    }
    unit.push_back(index);
    return unit;
  }
  // Picture `i` marked as a KP frame (type 23) with `index` behind it.
  std::vector<uint8_t> kp_frame(size_t i, uint8_t index) const {
    std::vector<uint8_t> unit = units_[i].bytes;
    // A start code is 00 00 01 or 00 00 00 01; a 1 in the third byte means the short form, which
    // puts the NAL header at offset 3 instead of 4.
    size_t header = unit[2] == 1 ? 3 : 4;
    // Only the low five bits, the NAL type, are replaced; the mask keeps nal_ref_idc. A header of
    // 0x61 becomes 0x60 | 23 = 0x77.
    unit[header] = static_cast<uint8_t>((unit[header] & 0xe0) | 23);
    unit.push_back(index);
    return unit;
  }
  const std::vector<uint8_t>& picture(size_t i) const { return units_[i].bytes; }

 private:
  std::vector<PushUnit> units_;
};

enum class Kind { parameter_set, kp_frame, picture, abandon };
struct Step {
  Kind kind;
  int arg;        // group, or picture number
  uint8_t index;  // for parameter-set units and KP frames
};

class SoftKPDecodeTest : public testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance().clear();
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
    // A fatal failure in SetUp keeps the test body from running, so a short fixture file cannot
    // lead to indexing past the end of units_.
    ASSERT_TRUE(stream_.complete());
  }

  std::unique_ptr<SoftKPDecode> make() {
    auto decoder = std::make_unique<SoftKPDecode>(&sink_, log_);
    decoder->SetMediaCallback(PictureSink::on_frame, PictureSink::on_error);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(decoder->Init(&param_), 0);
    return decoder;
  }

  // Pushes `bytes` and checks the caller's copy is left as it was.
  static void push(SoftKPDecode& decoder, const std::vector<uint8_t>& bytes, int value, bool key) {
    // The decoder gets a separate copy, so the comparison after the call shows any write into the
    // caller's memory. The timestamp follows from the value: picture 3 carries 1003.
    std::vector<uint8_t> caller = bytes;
    VCodecBuffer frame{caller.data(), static_cast<int32_t>(caller.size()), value,
                       1000u + static_cast<uint64_t>(value), static_cast<uint8_t>(key)};
    decoder.PushVideoFrame(&frame);
    EXPECT_EQ(frame.length, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(caller, bytes);
  }

  void run(SoftKPDecode& decoder, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      switch (step.kind) {
        case Kind::parameter_set:
          // The value is the IDR's own unit number: 2 for group 0, and 27 + 2 = 29 for group 1.
          push(decoder, stream_.parameter_set_unit(step.arg, step.index), 27 * step.arg + 2, true);
          break;
        case Kind::kp_frame:
          push(decoder, stream_.kp_frame(static_cast<size_t>(step.arg), step.index), step.arg, false);
          break;
        case Kind::picture:
          push(decoder, stream_.picture(static_cast<size_t>(step.arg)), step.arg, false);
          break;
        case Kind::abandon:
          // 0x12 & 0x1f is NAL type 18, the abandon marker. Its value of -1 belongs to no picture,
          // so it would stand out in the shown list.
          push(decoder, {0, 0, 0, 1, 0x12, 0x80}, -1, false);
          break;
      }
    }
  }

  static std::vector<int> values(const std::vector<codec_test::Output>& outputs) {
    std::vector<int> shown;
    for (const auto& output : outputs) shown.push_back(output.value);
    return shown;
  }

  codec::CodecLogger log_;
  PictureSink sink_;
  KpStream stream_;
  VideoCodecParam param_ = [] {
    VideoCodecParam param{};
    param.type = codec::kType264KpSoft;
    param.width = 320;
    param.height = 240;
    param.fps = 25;
    return param;
  }();
};

TEST_F(SoftKPDecodeTest, StreamRulesJoinMismatchAndRecovery) {
  const Kind P = Kind::parameter_set, K = Kind::kp_frame, O = Kind::picture, A = Kind::abandon;
  // One stream with its expected pictures and log counts. The steps are unit numbers in the
  // fixture, so they must respect its references: picture 4 can follow 3, and picture 30 needs the
  // IDR at 29.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> shown;  // ends with a shown picture: all before it were decoded
    int mismatches, repeated, abandoned;
  };
  // In the first case the IDR is shown as 2 and picture 4 is turned away with the one mismatch. KP
  // frame 3 carries the matching index 1, so it is shown, and the same picture 4 pushed again now
  // passes, followed by 5.
  const std::vector<Case> cases = {
      {"ordinary units wait for the matching KP frame",
       {{P, 0, 1}, {O, 4, 0}, {K, 3, 1}, {O, 4, 0}, {O, 5, 0}}, {2, 3, 4, 5}, 1, 1, 0},
      {"a second parameter-set unit lets ordinary units flow",
       {{P, 0, 1}, {O, 3, 0}, {P, 1, 2}, {O, 30, 0}}, {2, 29, 30}, 1, 0, 0},
      {"a wrong index blocks until the next parameter-set unit",
       {{P, 0, 1}, {K, 3, 2}, {O, 4, 0}, {P, 1, 3}, {O, 30, 0}}, {2, 29, 30}, 2, 0, 0},
      {"a matching KP frame recovers from a wrong one",
       {{P, 0, 1}, {K, 3, 7}, {O, 4, 0}, {K, 3, 1}, {O, 4, 0}}, {2, 3, 4}, 2, 1, 0},
      {"abandon markers are never decoded",
       {{P, 0, 1}, {K, 3, 1}, {A, 0, 0}, {O, 4, 0}}, {2, 3, 4}, 0, 1, 1},
      {"a repeated parameter-set unit is decoded but shown once",
       {{P, 0, 1}, {P, 0, 1}, {O, 3, 0}}, {2, 3}, 0, 1, 0},
      {"index 0 on the first parameter-set unit is never shown",
       {{P, 0, 0}, {K, 3, 0}, {O, 4, 0}}, {3, 4}, 0, 2, 0},
  };
  // Each case gets its own decoder and sink and a cleared log, because the counts below are exact
  // and must not include an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog::instance().clear();
    PictureSink sink;
    auto decoder = std::make_unique<SoftKPDecode>(&sink, log_);
    decoder->SetMediaCallback(PictureSink::on_frame, PictureSink::on_error);
    ASSERT_EQ(decoder->Init(&param_), 0);
    run(*decoder, c.steps);
    ASSERT_TRUE(sink.wait_for(c.shown.size()));
    decoder->Release();
    auto outputs = sink.outputs();
    EXPECT_EQ(values(outputs), c.shown);
    for (const auto& output : outputs) EXPECT_EQ(output.bytes.size(), 320u * 240 * 3 / 2);
    EXPECT_EQ(TestLog::instance().count(kMismatch, codec_test::kError), c.mismatches);
    EXPECT_EQ(TestLog::instance().count(kRepeated), c.repeated);
    EXPECT_EQ(TestLog::instance().count(kAbandon, codec_test::kError), c.abandoned);
    EXPECT_EQ(sink.idr_requests(), 0);
  }
}

TEST_F(SoftKPDecodeTest, KpFramePictureEqualsThePlainStreamsPicture) {
  // The plain stream decoded as it is, through the same decoder.
  auto plain = make();
  // Two parameter-set units with different indexes are both shown and open the way for ordinary
  // units, so picture 3 can be decoded without a KP mark.
  push(*plain, stream_.parameter_set_unit(0, 1), 2, true);
  push(*plain, stream_.parameter_set_unit(0, 2), 2, true);  // flowing
  push(*plain, stream_.picture(3), 3, false);
  ASSERT_TRUE(sink_.wait_for(3));
  plain->Release();
  // Outputs 0 and 1 are the IDR pushed twice; output 2 is picture 3.
  const auto expected = sink_.outputs()[2].bytes;

  PictureSink sink;
  SoftKPDecode decoder(&sink, log_);
  decoder.SetMediaCallback(PictureSink::on_frame, nullptr);
  ASSERT_EQ(decoder.Init(&param_), 0);
  // Here picture 3 arrives as a KP frame with the matching index. It must be the second output,
  // which also shows that nothing extra was rendered between it and the IDR.
  push(decoder, stream_.parameter_set_unit(0, 1), 2, true);
  push(decoder, stream_.kp_frame(3, 1), 3, false);
  ASSERT_TRUE(sink.wait_for(2));
  decoder.Release();
  auto outputs = sink.outputs();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[1].value, 3);
  EXPECT_EQ(outputs[1].timestamp, 1003u);
  EXPECT_TRUE(outputs[1].bytes == expected);
}

TEST_F(SoftKPDecodeTest, KpFrameBeforeAnyParameterSetUnitIsAMismatch) {
  auto decoder = make();
  run(*decoder, {{Kind::parameter_set, 0, 1}});  // the header scan succeeds once
  ASSERT_TRUE(sink_.wait_for(1));
  decoder->Release();
  ASSERT_EQ(decoder->Init(&param_), 0);
  // Started survives Release; the store does not: index 0 matches nothing.
  run(*decoder, {{Kind::kp_frame, 3, 0}});
  EXPECT_EQ(TestLog::instance().count(kMismatch, codec_test::kError), 1);
  // After the new Init a parameter-set unit with index 5 and its KP frame work normally. The sink
  // still holds the picture from before the Release, hence 2, 2, 3.
  run(*decoder, {{Kind::parameter_set, 0, 5}, {Kind::kp_frame, 3, 5}});
  ASSERT_TRUE(sink_.wait_for(3));
  decoder->Release();
  EXPECT_EQ(values(sink_.outputs()), (std::vector<int>{2, 2, 3}));
}

TEST_F(SoftKPDecodeTest, RefusesUnitsOutsideTheirBounds) {
  auto decoder = make();
  // Before the first key frame with its parameter sets nothing is taken.
  push(*decoder, stream_.picture(3), 3, false);
  push(*decoder, stream_.picture(3), 3, true);  // flagged, but no parameter sets
  // Opens the decoder for ordinary units, so that picture 4 at the end can prove the refused units
  // in between did not disturb it.
  run(*decoder, {{Kind::parameter_set, 0, 1}, {Kind::kp_frame, 3, 1}});
  const std::vector<std::vector<uint8_t>> refused = {
      {0, 0, 0, 1},                       // shorter than a unit
      {0, 0, 0, 1, 0x67},                 // a parameter-set unit without room for its index
      {0, 0, 1, 0x77, 1},                 // a KP frame without room for its index
      std::vector<uint8_t>(320 * 240 * 3 / 2 + 1, 0),  // longer than a picture
  };
  // Value 99 would show up in the final list if one of these were decoded. The count of 4 matches
  // this list alone, so the two early pushes above must not be logged as refused errors.
  for (const auto& unit : refused) push(*decoder, unit, 99, false);
  EXPECT_EQ(TestLog::instance().count("refused", codec_test::kError), 4);
  run(*decoder, {{Kind::picture, 4, 0}});
  ASSERT_TRUE(sink_.wait_for(3));
  decoder->Release();
  EXPECT_EQ(values(sink_.outputs()), (std::vector<int>{2, 3, 4}));
}

TEST_F(SoftKPDecodeTest, InitReleaseCyclesAndTypes) {
  SoftKPDecode decoder(&sink_, log_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(decoder.Init(&param_), 0);
    // Zeroed for each round, so the type compared below can only come from the decoder.
    VideoCodecParam read{};
    ASSERT_EQ(decoder.GetCodecParam(&read), 0);
    EXPECT_EQ(read.type, codec::kType264KpSoft);
    EXPECT_EQ(decoder.Release(), 0);
  }
  // A new size on a running decoder starts it again at that size.
  ASSERT_EQ(decoder.Init(&param_), 0);
  VideoCodecParam larger = param_;
  larger.width = 640;
  larger.height = 480;
  ASSERT_EQ(decoder.SetCodecParam(&larger), 0);
  VideoCodecParam read{};
  ASSERT_EQ(decoder.GetCodecParam(&read), 0);
  EXPECT_EQ(read.width, 640);
  EXPECT_EQ(read.type, codec::kType264KpSoft);
  EXPECT_EQ(decoder.Release(), 0);

  SoftKPDecode other(&sink_, log_);
  VideoCodecParam wrong = param_;
  wrong.type = codec::kTypeVp8Soft;
  // A type this decoder does not serve gives -2, and a null parameter gives -1.
  EXPECT_EQ(other.Init(&wrong), -2);
  EXPECT_EQ(other.Init(nullptr), -1);
}

}  // namespace
