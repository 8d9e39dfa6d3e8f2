// The KP rules: which frames the front end hands to the decoder, and the
// KP decoder over a scripted runtime showing only the pictures it should.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "codec/codec_types.h"
#include "fake_mfx.h"
#include "intel_kp_decode.h"
#include "kp_front_end.h"

using codec_test::TestLog;
using qsvcodec::KpFrontEnd;

namespace {

using Bytes = std::vector<uint8_t>;

// An IDR frame (SPS first), a KP frame (type 23) and a P frame; IDR and KP
// end with their index.
Bytes idr(uint8_t index) { return {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0x11, index}; }
// The low five bits of 0x77 are 23, the KP type. The frame has 6 bytes, 5 once the index is cut
// off.
Bytes kp(uint8_t index) { return {0, 0, 1, 0x77, 0x33, index}; }
// The low five bits of 0x41 are 1, a non-IDR slice. It carries no index, so it keeps its 6 bytes
// when passed on.
Bytes p_frame() { return {0, 0, 0, 1, 0x41, 0x22}; }
// An IDR frame of 34 bytes: one more than a 32-byte stored copy holds with
// its index.
Bytes long_idr() {
  // Inserting before the last byte keeps the index at the end: 12 + 22 = 34 bytes, of which 33
  // remain without the index, one too many for a capacity of 32.
  Bytes frame = idr(5);
  frame.insert(frame.end() - 1, 22, 0x55);
  return frame;
}

TEST(KpFrontEnd, RoutesFramesByKind) {
  struct Frame {
    Bytes data;
    uint64_t timestamp;
  };
  // In the first row the 12-byte IDR goes on as "10:11", both P frames are refused, and the KP
  // frame yields two records: the stored IDR as "0:11", then itself as "40:5".
  struct Case {
    const char* shows;
    std::vector<Frame> frames;
    // Each decoded record as "<timestamp>:<length>", in order.
    std::vector<std::string> decoded;
    // Text that must appear in the log, or null when the row makes no claim about logging.
    const char* logged;
  } cases[] = {
      {"IDR 5, P, P, KP 5: P waits for a KP frame; the KP follows the stored IDR at 0",
       {{idr(5), 10}, {p_frame(), 20}, {p_frame(), 30}, {kp(5), 40}},
       {"10:11", "0:11", "40:5"},
       "Index is not match! frame discard."},
      {"IDR 5, KP 5, P: the P frame goes on",
       {{idr(5), 10}, {kp(5), 20}, {p_frame(), 30}},
       {"10:11", "0:11", "20:5", "30:6"},
       nullptr},
      {"IDR 5, KP 6, P: the KP frame and the P after it are refused",
       {{idr(5), 10}, {kp(6), 20}, {p_frame(), 30}},
       {"10:11"},
       "IntelKPDecode: Index is not match!"},
      {"IDR, IDR, P: two IDR frames let P through",
       {{idr(1), 10}, {idr(2), 20}, {p_frame(), 30}},
       {"10:11", "20:11", "30:6"},
       nullptr},
      {"KP before any IDR is dropped even if its index is the initial one",
       {{kp(0), 10}}, {}, "IntelKPDecode: Index is not match!"},
      {"delimiter, SEI, IDR slice, abandon marker and no start code are refused",
       {{{0, 0, 0, 1, 0x09, 0xf0}, 1}, {{0, 0, 1, 0x06, 5}, 2}, {{0, 0, 1, 0x65, 5}, 3},
        {{0, 0, 1, 0x12, 5}, 4}, {{1, 2, 3}, 5}},
       {}, "IntelKPDecode: error naltype type:"},
      {"a KP frame whose header byte is its index is refused",
       {{idr(0x77), 10}, {{0, 0, 1, 0x77}, 20}}, {"10:11"}, "error naltype type:23"},
      {"an IDR frame longer than the stored copy is refused",
       {{long_idr(), 10}},
       {}, "longer than the stored copy"},
  };
  codec::CodecLogger log;
  auto w = codec_test::kTestWriters;
  log.set_writers(w[0], w[1], w[2], w[3]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    TestLog::instance().clear();
    // A new front end for each row, so the stored IDR, its index and the permission for P frames
    // do not carry over.
    KpFrontEnd front(log);
    front.set_capacity(32);
    std::vector<std::string> decoded;
    for (const Frame& f : c.frames) {
      // route gets a writable pointer, so it works on a copy that can be compared with the
      // original afterwards.
      Bytes data = f.data;
      VCodecBuffer frame{data.data(), int32_t(data.size()), 0, f.timestamp, 1};
      // Two slots are the most a frame needs: a KP frame comes out behind the stored IDR.
      const VCodecBuffer* out[2] = {};
      int n = front.route(frame, out);
      for (int i = 0; i < n; ++i)
        decoded.push_back(std::to_string(out[i]->timestamp) + ":" + std::to_string(out[i]->length));
      EXPECT_EQ(data, f.data) << "the caller's frame was written";
    }
    EXPECT_EQ(decoded, c.decoded);
    if (c.logged) {
      EXPECT_GE(TestLog::instance().count(c.logged), 1) << TestLog::instance().dump();
    }
  }
}

TEST(KpFrontEnd, AStreamOfRefusedFramesLogsALineASecond) {
  codec::CodecLogger log;
  auto w = codec_test::kTestWriters;
  log.set_writers(w[0], w[1], w[2], w[3]);
  TestLog::instance().clear();
  // Static, so the lambda can read it without a capture, and the test can move time by hand.
  static codec::RateLimitedLog::Clock::time_point now{};
  KpFrontEnd front(log, [] { return now; });
  front.set_capacity(32);
  Bytes garbage = {1, 2, 3};
  VCodecBuffer frame{garbage.data(), int32_t(garbage.size()), 0, 0, 1};
  const VCodecBuffer* out[2] = {};
  // With the clock standing still, the first refusal is logged and the other 4999 are only
  // counted.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(front.route(frame, out), 0);
  EXPECT_EQ(TestLog::instance().count("IntelKPDecode"), 1);
  // One full second lets the next refusal through, and its line reports the 4999 held back.
  now += std::chrono::seconds(1);
  EXPECT_EQ(front.route(frame, out), 0);
  EXPECT_EQ(TestLog::instance().count("(4999 more since the last line)"), 1);
}

TEST(KpFrontEnd, RewritesTheKpHeaderInItsCopy) {
  codec::CodecLogger log;
  KpFrontEnd front(log);
  front.set_capacity(32);
  // Covers both start code lengths, which put the header byte at offset 4 or 3.
  for (Bytes frame_data : {Bytes{0, 0, 0, 1, 0xF7, 0x33, 9}, Bytes{0, 0, 1, 0xF7, 0x33, 9}}) {
    Bytes first = idr(9);
    VCodecBuffer idr_frame{first.data(), int32_t(first.size()), 0, 1, 1};
    const VCodecBuffer* out[2] = {};
    // The KP frame is accepted only after an IDR with the same index, here 9.
    ASSERT_EQ(front.route(idr_frame, out), 1);
    VCodecBuffer kp_frame{frame_data.data(), int32_t(frame_data.size()), 0, 2, 0};
    // out[0] is the stored IDR and out[1] the rewritten KP frame. Its header 0xF7 keeps its top
    // three bits (0xE0) and takes type 1, giving 0xE1.
    ASSERT_EQ(front.route(kp_frame, out), 2);
    size_t header = frame_data[2] == 1 ? 3 : 4;
    // Forbidden bit and nal_ref_idc kept, type 1; the index byte gone.
    EXPECT_EQ(out[1]->data[header], 0xE1);
    EXPECT_EQ(size_t(out[1]->length), frame_data.size() - 1);
    // The caller's buffer still holds type 23, so the rewrite happened in the front end's own
    // memory.
    EXPECT_EQ(frame_data[header], 0xF7);
  }
}

// Gathers pictures from the decoder's callback; pictures is read and written under mutex.
struct Shown {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<uint8_t, uint64_t>> pictures;  // luma, timestamp

  static void on_frame(void* user, const VCodecBuffer* frame, uint8_t) {
    auto* self = static_cast<Shown*>(user);
    {
      std::lock_guard lock(self->mutex);
      self->pictures.push_back({frame->data[0], frame->timestamp});
    }
    self->arrived.notify_all();
  }
};

TEST(IntelKPDecode, ShowsTheIdrAndKpPicturesOnly) {
  TestLog::instance().clear();
  codec::CodecLogger log;
  auto w = codec_test::kTestWriters;
  log.set_writers(w[0], w[1], w[2], w[3]);
  qsv_test::FakeMfx fake;
  Shown shown;
  // Declared after the log, the fake and shown, so it is destroyed before them and cannot call
  // back into a dead object.
  qsvcodec::IntelKPDecode decoder(&shown, log, fake.api());
  VideoCodecParam param{};
  param.type = codec::kType264KpHard;
  param.width = 320;
  param.height = 240;
  ASSERT_EQ(decoder.SetCodecParam(&param), 0);
  decoder.SetMediaCallback(Shown::on_frame, nullptr);
  ASSERT_EQ(decoder.Init(&param), 0);
  // The P frame is held back, so the decoder receives the IDR at 10, the stored IDR at 0 and the
  // KP frame at 40.
  for (auto [data, timestamp] : {std::pair{idr(5), 10}, {p_frame(), 20}, {kp(5), 40}}) {
    VCodecBuffer frame{data.data(), int32_t(data.size()), 0, uint64_t(timestamp), 1};
    decoder.PushVideoFrame(&frame);
  }
  // The fake fills a picture with its frame's last byte: 0x11 for the IDR
  // (index cut off), 0x33 for the KP frame. Three decodes, two shown.
  ASSERT_TRUE(TestLog::instance().wait_for("IntelKPDecode:idr discard", 1));
  // Declared after the decoder, so the mutex is released before the decoder is destroyed and a
  // late callback cannot block on it.
  std::unique_lock lock(shown.mutex);
  shown.arrived.wait_for(lock, std::chrono::seconds(60), [&] { return shown.pictures.size() >= 2; });
  using Picture = std::pair<uint8_t, uint64_t>;
  // The missing entry with timestamp 0 is the repeated IDR, decoded as a reference for the KP
  // frame but not shown.
  EXPECT_EQ(shown.pictures, (std::vector<Picture>{{0x11, 10}, {0x33, 40}}));
  EXPECT_EQ(fake.decode_calls, 3 + 3);  // each push also ends on "more data"
}

}  // namespace
