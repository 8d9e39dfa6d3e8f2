// SoftKPDecode on KP streams made by BaseEncPlug, edited per case: the
// stand-in's stream has the form the decoder expects, and the decoder's
// rules hold on it.
#include <gtest/gtest.h>

#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "picture_sink.h"
#include "soft_kp_decode.h"
#include "standin_stream.h"

using codec_test::PictureSink;
using codec_test::TestLog;
using softkpplug::SoftKPDecode;

namespace {

// Makes one KP stream of 52 pictures and uses it twice: the first test checks the form of every
// unit, the second replays chosen units, some with a changed index byte, into a new decoder per
// case. What the decoder did is read from the pictures that reach the sink and from counts of its
// log messages. With a key picture every 25, pictures 0, 25 and 50 open groups and 1, 26 and 51
// are their KP frames.
constexpr int kWidth = 320, kHeight = 240;
constexpr int kKeyint = 25;

// Reads the type of the first NAL unit behind a three-byte or four-byte start code. The unit must
// hold at least five bytes, or four with the short code.
int unit_type(const std::vector<uint8_t>& unit) { return unit[unit[2] == 1 ? 3 : 4] & 0x1f; }

const std::vector<kp_test::AccessUnit>& stream() {
  // Encoded on first use and shared by both tests, so it is const and a test that edits a unit
  // works on a copy.
  static const auto units =
      kp_test::standin_stream(BASE_ENC_PLUG_PATH, kWidth, kHeight, 2 * kKeyint + 2, kKeyint);
  return units;
}

TEST(KpStandinStreamTest, IdrPicturesAndTheirKpFramesCarryOneIndex) {
  const auto& units = stream();
  ASSERT_EQ(units.size(), size_t(2 * kKeyint + 2));
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& unit = units[i].bytes;
    // Counts groups from 1: pictures 0 to 24 give 1, 25 to 49 give 2, 50 and 51 give 3.
    const uint8_t group_index = static_cast<uint8_t>(i / kKeyint + 1);
    switch (i % kKeyint) {
      case 0:  // sequence and picture parameter sets, the IDR slice, the index
        EXPECT_TRUE(units[i].key);
        EXPECT_EQ(unit_type(unit), 7);
        EXPECT_EQ(unit.back(), group_index);
        break;
      case 1:  // the KP frame: the first P picture, one slice
        EXPECT_EQ(unit_type(unit), 23);
        EXPECT_EQ(unit.back(), group_index);
        break;
      default:
        EXPECT_EQ(unit_type(unit), 1);
    }
    // One slice per picture, no SEI and no abandon marker.
    int slices = 0;
    // A four-byte start code is found at its second zero. The bound keeps the header read inside
    // the unit and stops short of the last byte, where the index sits in key units and KP frames.
    for (size_t at = 0; at + 4 < unit.size(); ++at) {
      if (unit[at] != 0 || unit[at + 1] != 0 || unit[at + 2] != 1) continue;
      const int type = unit[at + 3] & 0x1f;
      EXPECT_NE(type, 6);
      EXPECT_NE(type, 18);
      // Types 1, 5 and 23 are the slices: ordinary, IDR and KP frame.
      slices += type == 1 || type == 5 || type == 23;
    }
    EXPECT_EQ(slices, 1);
  }
}

enum class Kind { parameter_set, kp_frame, picture, abandon };
struct Step {
  Kind kind;
  int picture;
  uint8_t index;  // written over the unit's index byte
};

TEST(KpStandinStreamTest, DecoderJoinsRefusesAndRecovers) {
  const Kind P = Kind::parameter_set, K = Kind::kp_frame, O = Kind::picture, A = Kind::abandon;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Picture numbers in the order the sink must receive them.
    std::vector<int> shown;
    // Expected log counts. In these cases a mismatch is one refused KP frame or one dropped
    // ordinary unit; "repeated" is one per matching KP frame plus one per parameter-set unit that
    // is not shown. The second case has KP frame 1 and picture 2 refused, so 2 mismatches, and KP
    // frame 26 matching, so 1 repeated.
    int mismatches, repeated, abandoned;
  };
  const std::vector<Case> cases = {
      {"ordinary units are dropped until the matching KP frame",
       {{P, 0, 1}, {O, 2, 0}, {K, 1, 1}, {O, 2, 0}, {O, 3, 0}}, {0, 1, 2, 3}, 1, 1, 0},
      {"a wrong index blocks until the next parameter-set unit",
       {{P, 0, 1}, {K, 1, 2}, {O, 2, 0}, {P, 25, 2}, {K, 26, 2}, {O, 27, 0}}, {0, 25, 26, 27}, 2, 1,
       0},
      {"a matching KP frame recovers from a wrong one",
       {{P, 0, 1}, {K, 1, 7}, {O, 2, 0}, {K, 1, 1}, {O, 2, 0}}, {0, 1, 2}, 2, 1, 0},
      {"abandon markers are never decoded",
       {{P, 0, 1}, {K, 1, 1}, {A, 0, 0}, {O, 2, 0}}, {0, 1, 2}, 0, 1, 1},
      {"a repeated parameter-set unit is decoded but shown once",
       {{P, 0, 1}, {P, 0, 1}, {K, 1, 1}, {O, 2, 0}}, {0, 1, 2}, 0, 2, 0},
      {"index 0 on the first parameter-set unit is never shown",
       {{P, 0, 0}, {K, 1, 0}, {O, 2, 0}}, {1, 2}, 0, 2, 0},
  };
  const auto& units = stream();
  ASSERT_EQ(units.size(), size_t(2 * kKeyint + 2));
  codec::CodecLogger log;
  auto w = codec_test::kTestWriters;
  log.set_writers(w[0], w[1], w[2], w[3]);
  VideoCodecParam param{};
  param.type = codec::kType264KpSoft;
  param.width = kWidth;
  param.height = kHeight;
  param.fps = 25;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by the whole process; clearing it and making a new decoder lets each case
    // count from zero.
    TestLog::instance().clear();
    PictureSink sink;
    SoftKPDecode decoder(&sink, log);
    decoder.SetMediaCallback(PictureSink::on_frame, PictureSink::on_error);
    ASSERT_EQ(decoder.Init(&param), 0);
    for (const Step& step : c.steps) {
      // An abandon marker is built by hand: 0x12 is type 18 with zero reference bits. Its step's
      // picture number serves just as the frame's value.
      std::vector<uint8_t> bytes = step.kind == Kind::abandon
                                       ? std::vector<uint8_t>{0, 0, 0, 1, 0x12, 0x80}
                                       : units[static_cast<size_t>(step.picture)].bytes;
      // Only these two kinds end in an index byte; in an ordinary unit the last byte is slice data
      // and must stay.
      if (step.kind == P || step.kind == K) bytes.back() = step.index;
      const std::vector<uint8_t> before = bytes;
      // The picture number goes in as the value, so each output can be compared with its own
      // source below.
      VCodecBuffer frame{bytes.data(), static_cast<int32_t>(bytes.size()), step.picture,
                         1000u + static_cast<uint64_t>(step.picture),
                         static_cast<uint8_t>(step.kind == P)};
      decoder.PushVideoFrame(&frame);
      EXPECT_EQ(frame.length, static_cast<int32_t>(before.size()));
      EXPECT_EQ(bytes, before);  // the caller's bytes stay as they were
    }
    // Waits for the expected number before the release; the comparison of the whole list
    // afterwards also catches a picture too many.
    ASSERT_TRUE(sink.wait_for(c.shown.size()));
    decoder.Release();
    std::vector<int> shown;
    for (const auto& output : sink.outputs()) {
      shown.push_back(output.value);
      // Each picture is the one encoded (far above what a wrong reference
      // or a lost picture gives).
      const auto source = kp_test::make_picture(codec::kPixI420, kWidth, kHeight, output.value);
      EXPECT_GT(kp_test::psnr(source, output.bytes, 0, source.size()), 30) << output.value;
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(TestLog::instance().count("IDR&KP mismatch", codec_test::kError), c.mismatches);
    EXPECT_EQ(TestLog::instance().count("Repeated and non-rendering"), c.repeated);
    EXPECT_EQ(TestLog::instance().count("Receive NAL_VMB_IDR_ABANDON", codec_test::kError),
              c.abandoned);
  }
}

}  // namespace
