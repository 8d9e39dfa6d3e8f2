#include "soft_decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "annexb_stream.h"
#include "codec/codec_types.h"
#include "picture_sink.h"
#include "reference_decode.h"

using codec_test::PictureSink;
using codec_test::PushUnit;
using codec_test::TestLog;
using x264plug::SoftDecode;

namespace {

class SoftDecodeTest : public testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance().clear();
    auto w = codec_test::kTestWriters;
    log_.set_writers(w[0], w[1], w[2], w[3]);
  }

  // Delivering to `sink` (the fixture's when null).
  std::unique_ptr<SoftDecode> make(uint32_t type, int width, int height, PictureSink* sink = nullptr) {
    auto decoder = std::make_unique<SoftDecode>(sink != nullptr ? sink : &sink_, log_);
    VideoCodecParam param{};
    param.type = type;
    param.width = width;
    param.height = height;
    param.fps = 25;
    EXPECT_EQ(decoder->SetCodecParam(&param), 0);
    decoder->SetMediaCallback(PictureSink::on_frame, PictureSink::on_error);
    EXPECT_EQ(decoder->Init(&param), 0);
    return decoder;
  }

  static void push(SoftDecode& decoder, const PushUnit& unit, int value, bool key) {
    VCodecBuffer frame{const_cast<uint8_t*>(unit.bytes.data()), static_cast<int32_t>(unit.bytes.size()),
                       value, 1000u + static_cast<uint64_t>(value), static_cast<uint8_t>(key)};
    decoder.PushVideoFrame(&frame);
  }

  // Pushes frames [first, last) without letting more than a few wait, so
  // the overflow rule stays out of the way: every processed frame ends in a
  // delivery or in the "no output" message.
  void push_paced(SoftDecode& decoder, const std::vector<PushUnit>& stream, size_t first,
                  size_t last) {
    for (size_t i = first; i < last; ++i) {
      push(decoder, stream[i], static_cast<int>(i), stream[i].key);
      ++pushed_;
      if (pushed_ > 4) {
        ASSERT_TRUE(TestLog::instance().wait_for_any(
            {PictureSink::kDelivered, "Decoder do not output frame"}, pushed_ - 4));
      }
    }
  }

  static std::vector<PushUnit> units(const char* file) {
    return codec_test::split_stream(codec_test::read_file(std::string(CODEC_FIXTURE_DIR "/") + file),
                                    x264plug::NalSyntax::h264);
  }

  codec::CodecLogger log_;
  PictureSink sink_;
  int pushed_ = 0;
};

TEST_F(SoftDecodeTest, RefusesFramesUntilTheFirstKeyFrame) {
  auto decoder = make(codec::kType264Soft, 320, 240);
  auto stream = units("h264_320x240.h264");
  ASSERT_GT(stream.size(), 10u);
  // Pictures after the first IDR, flagged as non-key, come too early.
  for (int i = 5; i < 8; ++i) push(*decoder, stream[i], i, false);
  EXPECT_EQ(TestLog::instance().count("video decode has not init", codec_test::kError), 3);
  for (size_t i = 0; i < 8; ++i) push(*decoder, stream[i], static_cast<int>(i), stream[i].key);
  ASSERT_TRUE(sink_.wait_for(6));  // SPS, PPS, then six pictures
  auto outputs = sink_.outputs();
  EXPECT_EQ(outputs[0].value, 2);
  EXPECT_EQ(outputs[0].timestamp, 1002u);
  EXPECT_EQ(outputs[0].kind, 1);
  EXPECT_EQ(outputs[0].bytes.size(), 320u * 240 * 3 / 2);
}

TEST_F(SoftDecodeTest, EleventhQueuedFrameRequestsOneIdrAndDiscardsToTheNextKeyUnit) {
  auto decoder = make(codec::kType264Soft, 320, 240);
  auto stream = units("h264_320x240.h264");  // SPS PPS IDR P x24, SPS PPS IDR P x24
  ASSERT_EQ(stream.size(), 54u);
  ASSERT_EQ(stream[27].bytes[4] & 0x1f, 7);

  sink_.hold_next();
  for (int i = 0; i < 3; ++i) push(*decoder, stream[i], i, stream[i].key);
  sink_.wait_held();  // the worker sits in the callback of picture 2
  for (int i = 3; i <= 12; ++i) push(*decoder, stream[i], i, false);
  EXPECT_EQ(sink_.idr_requests(), 0);
  push(*decoder, stream[13], 13, false);  // the 11th queued frame
  EXPECT_EQ(sink_.idr_requests(), 1);
  EXPECT_EQ(TestLog::instance().count("cache to many frames[11]"), 1);
  for (int i = 14; i < 27; ++i) push(*decoder, stream[i], i, false);  // still discarded
  EXPECT_EQ(TestLog::instance().count("Video frames discard done"), 0);
  push(*decoder, stream[27], 27, true);  // SPS at the front of a short queue
  EXPECT_EQ(TestLog::instance().count("Video frames discard done"), 1);
  sink_.release();
  pushed_ = 4;  // SPS, PPS and picture 2 were processed; 27 waits
  push_paced(*decoder, stream, 28, 54);
  EXPECT_EQ(sink_.idr_requests(), 1);

  ASSERT_TRUE(sink_.wait_for(1 + 25));
  decoder->Release();
  auto outputs = sink_.outputs();
  ASSERT_EQ(outputs.size(), 26u);
  EXPECT_EQ(outputs[0].value, 2);
  for (size_t i = 1; i < outputs.size(); ++i) EXPECT_EQ(outputs[i].value, static_cast<int>(28 + i));
}

// A seek's lead-in waits beside the frames it leads to; the decoder still
// holds no more than its bounds in frames and in bytes, the lead-in
// included: beyond either it asks for a key frame and discards.
TEST_F(SoftDecodeTest, QueuedLeadInIsBoundedInFramesAndBytes) {
  struct Case {
    const char* what;
    size_t frames;
    size_t bytes_each;
    int idr_requests;
  } cases[] = {
      {"a lead-in within both bounds", 60, 4096, 0},
      {"more frames than both bounds together", SoftDecode::kMaxQueued + SoftDecode::kMostQueuedLeadIn + 1, 64, 1},
      {"fewer frames, more bytes", 9, SoftDecode::kMostQueuedBytes / 8, 1},
  };
  auto stream = units("h264_320x240.h264");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PictureSink sink;
    auto decoder = make(codec::kType264Soft, 320, 240, &sink);
    sink.hold_next();
    for (int i = 0; i < 3; ++i) push(*decoder, stream[i], i, stream[i].key);
    sink.wait_held();  // the worker sits in the callback of picture 2
    // A P slice with zeros behind it, as big as the case wants.
    std::vector<uint8_t> frame(stream[3].bytes);
    frame.resize(std::max(frame.size(), c.bytes_each), 0);
    for (size_t i = 0; i < c.frames; ++i) {
      VCodecBuffer lead{frame.data(), static_cast<int32_t>(frame.size()), static_cast<int>(3 + i), 1003u + i, 0, 1};
      decoder->PushVideoFrame(&lead);
    }
    EXPECT_EQ(sink.idr_requests(), c.idr_requests);
    sink.release();
    decoder->Release();
  }
}

TEST_F(SoftDecodeTest, OverflowWithoutErrorCallbackWarnsAndStillDiscards) {
  auto decoder = make(codec::kType264Soft, 320, 240);
  decoder->SetMediaCallback(PictureSink::on_frame, nullptr);
  auto stream = units("h264_320x240.h264");
  sink_.hold_next();
  for (int i = 0; i < 3; ++i) push(*decoder, stream[i], i, stream[i].key);
  sink_.wait_held();
  for (int i = 3; i <= 13; ++i) push(*decoder, stream[i], i, false);
  EXPECT_EQ(TestLog::instance().count("no callback, could not request idr frame", codec_test::kWarning), 1);
  sink_.release();
  decoder->Release();
  EXPECT_EQ(sink_.size(), 1u);
}

TEST_F(SoftDecodeTest, PicturesOfAnotherSizeAreNeitherCopiedNorDelivered) {
  auto decoder = make(codec::kType264Soft, 320, 240);
  auto stream = units("h264_resize.h264");
  int pictures = 0;
  for (const PushUnit& unit : stream) pictures += unit.picture;
  ASSERT_EQ(pictures, 75);
  push_paced(*decoder, stream, 0, stream.size());  // 50 of 320x240, 25 of 640x480
  ASSERT_TRUE(TestLog::instance().wait_for(",decode width 640 ,decode height :480", 25));
  decoder->Release();
  auto outputs = sink_.outputs();
  ASSERT_EQ(outputs.size(), 50u);
  for (const auto& output : outputs) EXPECT_EQ(output.bytes.size(), 320u * 240 * 3 / 2);
  EXPECT_LT(outputs.back().value, 54);
}

TEST_F(SoftDecodeTest, ZeroLengthFrameMidGopKeepsTheReferencePictures) {
  auto decoder = make(codec::kType264Soft, 320, 240);
  auto stream = units("h264_320x240.h264");  // SPS PPS IDR P x24, SPS PPS IDR P x24
  ASSERT_EQ(stream[27].bytes[4] & 0x1f, 7);
  const std::vector<PushUnit> gop(stream.begin(), stream.begin() + 27);
  auto expected = codec_test::ReferenceDecoder::decode_all(gop, AV_CODEC_ID_H264);
  ASSERT_EQ(expected.size(), 25u);

  push_paced(*decoder, stream, 0, 10);
  uint8_t none = 0;  // a real buffer of no bytes (a null one is refused)
  VCodecBuffer empty{&none, 0, 99, 1099, 0};
  decoder->PushVideoFrame(&empty);
  ++pushed_;
  push_paced(*decoder, stream, 10, 27);
  ASSERT_TRUE(sink_.wait_for(expected.size()));
  decoder->Release();
  auto outputs = sink_.outputs();
  EXPECT_EQ(TestLog::instance().count("Decoder do not output frame, input size : 0"), 1) << "the empty unit was decoded";
  ASSERT_EQ(outputs.size(), expected.size()) << "every P picture after the empty unit";
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].value, static_cast<int>(2 + i));
    EXPECT_TRUE(outputs[i].bytes == expected[i]) << "picture " << i << " differs from plain decoding";
  }
}

// Frames pushed to a decoder in runs, as the receive stream pushes them
// around a seek, and what plain decoding makes of them.
class PushScript {
 public:
  struct Run {
    size_t first, last;  // units [first, last)
    bool decode_only;
    bool at_once = false;  // pushed without waiting (always so when decode-only)
  };

  // Decode-only frames go at once (the lead-in); after each of the other
  // frames the script waits until every picture plain decoding gives so
  // far has come, unless the run goes at once.
  void push(SoftDecode& decoder, PictureSink& sink, const std::vector<PushUnit>& stream, const Run& run) {
    for (size_t i = run.first; i < run.last; ++i) {
      VCodecBuffer frame{const_cast<uint8_t*>(stream[i].bytes.data()), static_cast<int32_t>(stream[i].bytes.size()),
                         static_cast<int32_t>(i), 1000u + i, static_cast<uint8_t>(stream[i].key)};
      frame.decodeOnly = run.decode_only ? 1 : 0;
      decoder.PushVideoFrame(&frame);
      reference_.decode(
          stream[i].bytes,
          [&](const AVFrame& picture) {
            expected_.push_back({codec_test::ReferenceDecoder::packed(picture), static_cast<int>(picture.pts)});
          },
          static_cast<int64_t>(i));
      if (!run.decode_only && !run.at_once) {
        ASSERT_TRUE(sink.wait_for(expected_.size()));
      }
    }
  }

  // Each picture delivered once, in the order plain decoding gives them,
  // as it makes them.
  void check(PictureSink& sink) const {
    const auto outputs = sink.outputs();
    ASSERT_EQ(outputs.size(), expected_.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(outputs[i].value, expected_[i].value) << "picture " << i;
      EXPECT_TRUE(outputs[i].bytes == expected_[i].bytes) << "picture " << i << " differs from plain decoding";
    }
    EXPECT_EQ(sink.idr_requests(), 0);
  }

 private:
  struct Picture {
    std::vector<uint8_t> bytes;
    int value;  // the unit it came from
  };
  codec_test::ReferenceDecoder reference_{AV_CODEC_ID_H264};
  std::vector<Picture> expected_;
};

constexpr const char* kGivenUp = "lead-in given up";

std::unique_ptr<SoftDecode> make_320x240(PictureSink& sink, const codec::CodecLogger& log, int lead_in_threads,
                                         std::function<bool(x264plug::VideoFrame&)> before_decode = {}) {
  SoftDecode::Variant variant;
  variant.lead_in_threads = lead_in_threads;
  variant.before_decode = std::move(before_decode);
  auto decoder = std::make_unique<SoftDecode>(&sink, log, variant);
  VideoCodecParam param{};
  param.type = codec::kType264Soft;
  param.width = 320;
  param.height = 240;
  decoder->SetMediaCallback(PictureSink::on_frame, PictureSink::on_error);
  EXPECT_EQ(decoder->Init(&param), 0);
  return decoder;
}

// A seek's lead-in as the receive stream pushes it: decode-only frames from
// a key frame on, all at once, then the seek point's frame and the frames
// after it. Where the lead-in decoder runs, pictures come from whichever
// decoder has them first; either way each picture leaves once, in order, as
// plain decoding makes it, and the decode-only frames waiting do not count
// against the queue's bound.
TEST_F(SoftDecodeTest, ASeekLeadInLeavesEveryPictureOnceInOrderAsPlainDecodingMakesIt) {
  struct Case {
    const char* name;
    const char* file;  // SPS PPS IDR and 24 pictures, twice
    std::vector<PushScript::Run> runs;
    const char* lead_in_log;  // the lead-in decoder's line when it runs
    int hold_at;              // the unit the stream's decoder may wait at
  };
  const Case cases[] = {
      {"seek", "h264_320x240.h264", {{0, 12, false}, {27, 45, true}, {45, 54, false}},
       "lead-in of 19 frames decoded on 4 threads", 27},
      // What is before the lead-in leaves before it.
      {"seek with frames of the position left still queued", "h264_320x240.h264",
       {{0, 9, false}, {9, 12, false, true}, {27, 45, true}, {45, 54, false}},
       "lead-in of 19 frames decoded on 4 threads", 9},
      {"seek during a lead-in", "h264_320x240.h264", {{27, 36, true}, {0, 9, true}, {9, 15, false}},
       "lead-in of 10 frames decoded on 4 threads", 27},
      // Pictures that leave in another order than their frames come from
      // the stream's decoder.
      {"seek in a stream with B-frames", "h264_320x240_bframes.h264", {{0, 12, false}, {27, 45, true}, {45, 54, false}},
       "lead-in of 19 frames decoded on 4 threads", 27},
  };
  struct Mode {
    const char* name;
    int threads;
    bool hold;  // the stream's decoder waits at the case's unit until the other is done
  };
  const Mode modes[] = {{"the stream's decoder alone", 0, false},
                        {"both decoders", 4, false},
                        {"the lead-in decoder first", 4, true}};
  for (const Mode& mode : modes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << mode.name);
      const auto stream = units(c.file);
      ASSERT_EQ(stream.size(), 54u);
      ASSERT_EQ(stream[27].bytes[4] & 0x1f, 7);
      TestLog::instance().clear();
      PictureSink sink;
      const int threads = mode.threads;
      auto hold = [&](x264plug::VideoFrame& entry) {
        if (mode.hold && entry.value == c.hold_at) {
          EXPECT_TRUE(TestLog::instance().wait_for(c.lead_in_log, 1));
        }
        return true;
      };
      auto decoder = make_320x240(sink, log_, threads, hold);
      PushScript script;
      for (const PushScript::Run& run : c.runs) script.push(*decoder, sink, stream, run);
      // A release drops what the lead-in decoder has not begun. Unless held,
      // the stream's decoder may pass it, which then gives up.
      const std::vector<std::string> ends = {c.lead_in_log, kGivenUp};
      if (threads > 0) {
        EXPECT_TRUE(TestLog::instance().wait_for_any(ends, 1)) << TestLog::instance().dump();
      }
      decoder->Release();
      script.check(sink);
      EXPECT_EQ(TestLog::instance().count("lead-in") > 0, threads > 0);
      if (mode.hold) {
        EXPECT_EQ(TestLog::instance().count(c.lead_in_log), 1);
      }
    }
  }
}

constexpr const char* kBegun = "decoding a lead-in on 4 threads";

// Holds a stream's decoder at the first decode-only frame it takes until
// let go.
class LeadInHold {
 public:
  std::function<bool(x264plug::VideoFrame&)> hook() {
    return [this](x264plug::VideoFrame& entry) {
      std::unique_lock lock(mutex_);
      if (entry.decode_only) changed_.wait(lock, [this] { return go_; });
      return true;
    };
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      go_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool go_ = false;  // guarded by mutex_
};

// Participants seeking together: the lead-in decoder of one decodes its
// lead-in, the other's decoder decodes alone, until the first is done.
TEST_F(SoftDecodeTest, OneLeadInAtATimeIsDecodedOnFrameThreads) {
  const auto stream = units("h264_320x240.h264");
  // The first stream's decoder waits at its lead-in, so its lead-in
  // decoder cannot be passed and keeps its turn.
  LeadInHold hold;
  PictureSink first_sink, second_sink;
  auto first = make_320x240(first_sink, log_, 4, hold.hook());
  auto second = make_320x240(second_sink, log_, 4);
  PushScript first_script, second_script;
  first_script.push(*first, first_sink, stream, {27, 40, true});  // its seek point still to come
  ASSERT_TRUE(TestLog::instance().wait_for(kBegun, 1));
  second_script.push(*second, second_sink, stream, {27, 40, true});
  second_script.push(*second, second_sink, stream, {40, 54, false});
  ASSERT_TRUE(TestLog::instance().wait_for("another lead-in is being decoded", 1));
  hold.let_go();
  first_script.push(*first, first_sink, stream, {40, 54, false});
  ASSERT_TRUE(TestLog::instance().wait_for_any({"lead-in of 14 frames decoded on 4 threads", kGivenUp}, 1));
  // The turn is free again.
  second_script.push(*second, second_sink, stream, {0, 10, true});
  second_script.push(*second, second_sink, stream, {10, 20, false});
  ASSERT_TRUE(TestLog::instance().wait_for(kBegun, 2));
  first->Release();
  second->Release();
  first_script.check(first_sink);
  second_script.check(second_sink);
}

// A lead-in the stream's decoder gives up on (more decode-only frames
// queued than it keeps for one) gets no target to end it: its lead-in
// decoder gives back the process's turn and its frame threads at once,
// not only when its stream is released or seeks again, so another
// participant's seek decodes on frame threads meanwhile.
TEST_F(SoftDecodeTest, ALeadInLeftBehindGivesBackItsTurn) {
  const auto stream = units("h264_320x240.h264");
  LeadInHold hold;
  PictureSink first_sink, second_sink;
  auto first = make_320x240(first_sink, log_, 4, hold.hook());
  auto second = make_320x240(second_sink, log_, 4);
  PushScript first_script, second_script;
  first_script.push(*first, first_sink, stream, {27, 40, true});
  ASSERT_TRUE(TestLog::instance().wait_for(kBegun, 1));
  // The stream's decoder waits at the lead-in while its queue fills past
  // the 250 decode-only frames it keeps for one.
  for (size_t n = 0; n <= 250; ++n) {
    const PushUnit& unit = stream[28 + n % 12];
    VCodecBuffer frame{const_cast<uint8_t*>(unit.bytes.data()), static_cast<int32_t>(unit.bytes.size()),
                       static_cast<int32_t>(28 + n % 12), 2000u + n, 0};
    frame.decodeOnly = 1;
    first->PushVideoFrame(&frame);
  }
  ASSERT_TRUE(TestLog::instance().wait_for("the stream left it", 1)) << TestLog::instance().dump();
  second_script.push(*second, second_sink, stream, {27, 40, true});
  second_script.push(*second, second_sink, stream, {40, 54, false});
  ASSERT_TRUE(TestLog::instance().wait_for(kBegun, 2));
  EXPECT_EQ(TestLog::instance().count("another lead-in is being decoded"), 0);
  hold.let_go();
  first->Release();
  second->Release();
  second_script.check(second_sink);
}

// A seek during a lead-in: the lead-in decoder has the first pictures of
// the second lead-in before the stream's decoder has finished the frames
// before it, so those are the stream's decoder's to deliver. The stream's
// decoder gets past those frames just before the lead-in decoder offers its
// next picture, and then waits at the lead-in's first picture until the
// lead-in decoder is done: a picture the lead-in decoder delivered now
// would leave ahead of the ones it left behind.
TEST_F(SoftDecodeTest, PicturesALeadInLeftBehindLeaveBeforeItsLaterOnes) {
  const auto stream = units("h264_320x240.h264");
  constexpr const char* kDone = "lead-in of 10 frames decoded on 4 threads";
  constexpr int32_t kBeforeLeadIn = 35;   // the last frame before the second lead-in
  constexpr int32_t kLeftBehind = 2;      // the second lead-in's first picture
  constexpr int32_t kRacing = 4;          // a later picture of it
  std::mutex mutex;
  std::condition_variable changed;
  bool lead_in_racing = false, stream_past = false;  // guarded by mutex
  const auto limit = std::chrono::seconds(60);
  SoftDecode::Variant variant;
  variant.lead_in_threads = 4;
  variant.before_decode = [&](x264plug::VideoFrame& entry) {
    if (entry.value == kLeftBehind) {
      EXPECT_TRUE(TestLog::instance().wait_for(kDone, 1));
      return true;
    }
    std::unique_lock lock(mutex);
    if (entry.value == kBeforeLeadIn) {
      EXPECT_TRUE(changed.wait_for(lock, limit, [&] { return lead_in_racing; }));
    } else if (entry.value == 0 && entry.decode_only) {
      stream_past = true;
      changed.notify_all();
    }
    return true;
  };
  variant.before_lead_in_delivery = [&](int32_t value) {
    if (value != kRacing) return;
    std::unique_lock lock(mutex);
    lead_in_racing = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, limit, [&] { return stream_past; }));
  };
  PictureSink sink;
  auto decoder = std::make_unique<SoftDecode>(&sink, log_, variant);
  VideoCodecParam param{};
  param.type = codec::kType264Soft;
  param.width = 320;
  param.height = 240;
  decoder->SetMediaCallback(PictureSink::on_frame, PictureSink::on_error);
  ASSERT_EQ(decoder->Init(&param), 0);
  PushScript script;
  for (const PushScript::Run& run : {PushScript::Run{27, 36, true}, {0, 9, true}, {9, 15, false}})
    script.push(*decoder, sink, stream, run);
  EXPECT_TRUE(TestLog::instance().wait_for(kDone, 1)) << TestLog::instance().dump();
  decoder->Release();
  script.check(sink);
}

TEST_F(SoftDecodeTest, InitChecksAndRepeatedCycles) {
  SoftDecode decoder(&sink_, log_);
  VideoCodecParam param{};
  param.type = codec::kType264Soft;
  VCodecBuffer frame{};
  decoder.PushVideoFrame(&frame);  // before Init
  EXPECT_EQ(TestLog::instance().count("invalid param, line:", codec_test::kError), 1);
  struct Case {
    int width, height;
    int32_t result;
  } cases[] = {{0, 240, -1}, {321, 240, -1}, {320, -2, -1}, {320, 240, 0}};
  for (const Case& c : cases) {
    param.width = c.width;
    param.height = c.height;
    EXPECT_EQ(decoder.Init(&param), c.result) << c.width << "x" << c.height;
  }
  EXPECT_EQ(decoder.Init(nullptr), 0);  // already running
  for (int cycle = 0; cycle < 5; ++cycle) {
    EXPECT_EQ(decoder.Release(), 0);
    EXPECT_EQ(decoder.Release(), 0);
    EXPECT_EQ(decoder.Init(&param), 0);
  }
  VideoCodecParam out{};
  ASSERT_EQ(decoder.GetCodecParam(&out), 0);
  EXPECT_EQ(out.pix_fmt, codec::kPixI420);

  SoftDecode unknown(&sink_, log_);
  param.type = codec::kTypeVp8Soft;
  EXPECT_EQ(unknown.Init(&param), -2);
  EXPECT_EQ(TestLog::instance().count("avcodec_find_decoder Failed"), 1);
}

TEST_F(SoftDecodeTest, NewSizeRestartsARunningDecoder) {
  auto decoder = make(codec::kType264Soft, 320, 240);
  VideoCodecParam param{};
  decoder->GetCodecParam(&param);
  int restarts = TestLog::instance().count("SetCodecParam Success.");
  EXPECT_EQ(decoder->SetCodecParam(&param), 0);  // identical: nothing
  EXPECT_EQ(TestLog::instance().count("SetCodecParam Success."), restarts);
  param.width = 640;
  param.height = 480;
  EXPECT_EQ(decoder->SetCodecParam(&param), 0);
  auto stream = units("h264_640x480.h264");
  for (size_t i = 0; i < 5; ++i) push(*decoder, stream[i], static_cast<int>(i), stream[i].key);
  ASSERT_TRUE(sink_.wait_for(3));
  EXPECT_EQ(sink_.outputs()[0].bytes.size(), 640u * 480 * 3 / 2);
}

}  // namespace

TEST(WorkerQueueTest, SpareLimitBoundsTheIdleEntries) {
  codec::CodecLogger log;
  x264plug::WorkerQueue queue(log, {"test", "test", "test", "test", "decode", nullptr});
  x264plug::WorkerQueue::Options options;
  options.spare_limit = 2;
  ASSERT_TRUE(queue.start([](x264plug::VideoFrame&) {}, options));
  // The hook hands every entry straight back, as the overflow rule does.
  auto drop_all = [](x264plug::WorkerQueue::Frames& work, x264plug::WorkerQueue::Frames& spare) {
    while (!work.empty()) {
      spare.push_back(std::move(work.front()));
      work.pop_front();
    }
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(std::make_unique<x264plug::VideoFrame>(), drop_all));
  EXPECT_NE(queue.take_spare(), nullptr);
  EXPECT_NE(queue.take_spare(), nullptr);
  EXPECT_EQ(queue.take_spare(), nullptr);
  queue.stop();
}

// An entry that goes idle, after the worker or by the overflow rule, keeps
// a buffer near its last frame's size, not the largest it ever held.
TEST(WorkerQueueTest, AnIdleEntryKeepsNoBufferFarAboveItsLastFrame) {
  constexpr size_t kKept = x264plug::VideoFrame::kKeptIdleBytes;
  struct Case {
    const char* what;
    size_t buffer;   // what the entry's buffer grew to
    int32_t length;  // its last frame's bytes
    bool kept;
  };
  const Case cases[] = {
      {"a key frame's buffer, then a small frame", 4 * kKept, 1000, false},
      {"a buffer just over twice its frame", 4 * kKept, static_cast<int32_t>(2 * kKept - 1), false},
      {"a buffer at most twice its frame", 4 * kKept, static_cast<int32_t>(2 * kKept), true},
      {"a small buffer, whatever its frame", kKept, 0, true},
  };
  enum class Road { kWorker, kOverflow };
  for (const Road road : {Road::kWorker, Road::kOverflow}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (road == Road::kWorker ? " (worker)" : " (overflow)"));
      codec::CodecLogger log;
      x264plug::WorkerQueue queue(log, {"test", "test", "test", "test", "decode", nullptr});
      std::mutex mutex;
      std::condition_variable cv;
      int done = 0;
      x264plug::WorkerQueue::Options options;
      options.done = [&] {
        std::lock_guard lock(mutex);
        ++done;
        cv.notify_all();
      };
      ASSERT_TRUE(queue.start([](x264plug::VideoFrame&) {}, options));
      auto entry = std::make_unique<x264plug::VideoFrame>();
      entry->data.resize(c.buffer);
      entry->length = c.length;
      if (road == Road::kWorker) {
        ASSERT_TRUE(queue.push(std::move(entry)));
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done == 1; });
      } else {
        ASSERT_TRUE(queue.push(std::move(entry), [](x264plug::WorkerQueue::Frames& work,
                                                     x264plug::WorkerQueue::Frames& spare) {
          spare.push_back(std::move(work.back()));
          work.pop_back();
        }));
      }
      // The worker puts the entry back just after it says it is done.
      std::unique_ptr<x264plug::VideoFrame> idle;
      while ((idle = queue.take_spare()) == nullptr) std::this_thread::yield();
      if (c.kept) {
        EXPECT_EQ(idle->data.capacity(), c.buffer);
      } else {
        EXPECT_EQ(idle->data.capacity(), 0u);
      }
      queue.stop();
    }
  }
}
