// Frame completion and delivery: video unit rules, audio pacing, the key
// path, and the 32-bit tick's wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "recfeed/feed_log.h"
#include "recfeed/frame_assembler.h"
#include "recfeed/frame_delivery.h"
#include "recfeed/record_format.h"
#include "recfeed/tests/frame_test_support.h"
#include "tools/recwriter/media_packets.h"

namespace recfeed_test {
namespace {

using namespace recfeed;

// A wire message as the converter hands it to a receiver; false when its
// meeting head cannot be read.
bool receiver_desc(const WireBytes& m, int32_t message_id, MediaRecvDesc& d) {
  MeetInfoHead h;
  if (!read_meet_head(m.data(), m.size(), h)) return false;
  d.total_length = static_cast<uint32_t>(m.size());
  d.payload = m.data() + kMeetHeadSize;
  d.payload_length = static_cast<int32_t>(m.size() - kMeetHeadSize);
  d.SpeakUser = h.SpeakUser;
  d.meetid = h.meetid;
  d.word1 = h.word1;
  d.word2 = h.word2;
  d.message_id = message_id;
  return true;
}

class Delivery : public ::testing::TestWithParam<uint32_t> {
 protected:
  Delivery() : ticks(GetParam()) { tool.set_owner(&out); }
  void send(const WireBytes& m, int32_t id = kMsgVideoPacket, uint64_t record_time = 0) {
    MediaRecordInfo info{record_time, 0, id, 0};
    tool.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
  }
  void send_all(const std::vector<WireBytes>& ms, int32_t id = kMsgVideoPacket) {
    for (const auto& m : ms) send(m, id);
  }
  void step(uint32_t ms) {
    ticks.advance(ms);
    tool.CheckTimeout();
  }
  msAgent_mediaRecv_video& video() { return tool.pair(7, 1)->video; }

  ManualMsTicks ticks;
  MEET_MRConverTool tool{ticks};
  Collector out;
};

// Every case runs from an ordinary start and from just before the tick
// counter wraps.
INSTANTIATE_TEST_SUITE_P(Ticks, Delivery, ::testing::Values(1000u, 0xFFFFFF00u));

TEST_P(Delivery, SpsLedIdrGoesOutAsItsThreeUnitsWithoutTrailer) {
  const std::vector<uint8_t> frame = sps_led_frame(kUnitIdr);
  send_all(video_frame(head(), 0, frame, 3));
  tool.CheckTimeout();
  EXPECT_TRUE(out.got.empty());  // not later than its creation tick yet
  step(1);
  ASSERT_EQ(out.types(), (std::vector<int32_t>{kUnitSps, kUnitPps, kUnitIdr}));
  std::vector<uint8_t> joined;
  for (const auto& g : out.got) joined.insert(joined.end(), g.bytes.begin(), g.bytes.end());
  EXPECT_EQ(joined, std::vector<uint8_t>(frame.begin(), frame.end() - 4));
}

TEST_P(Delivery, AFrameMissingAPieceIsDroppedAt300msAndPFramesUntilTheNextSpsLedFrame) {
  const MeetInfoHead h = head();
  send_all(video_frame(h, 0, sps_led_frame(kUnitIdr)));
  std::vector<WireBytes> lossy = video_frame(h, 1, unit(kUnitP, 300), 3);
  lossy.erase(lossy.begin() + 1);
  send_all(lossy);
  send_all(video_frame(h, 2, unit(kUnitP, 30)));
  send_all(video_frame(h, 3, unit(kUnitP, 30)));
  send_all(video_frame(h, 4, sps_led_frame(kUnitIdr)));
  send_all(video_frame(h, 5, unit(kUnitP, 30)));
  step(1);
  EXPECT_EQ(out.got.size(), 3u);
  step(299);  // frame 1 was made 300 ms ago: not past yet
  EXPECT_EQ(video().next_frame_id(), 1);
  step(1);
  EXPECT_EQ(video().next_frame_id(), 2);
  for (int i = 0; i < 5; ++i) step(1);
  EXPECT_EQ(out.types(),
            (std::vector<int32_t>{kUnitSps, kUnitPps, kUnitIdr, kUnitSps, kUnitPps, kUnitIdr, kUnitP}));
}

TEST_P(Delivery, FramesTheRulesRefuse) {
  struct Row {
    const char* what;
    std::vector<uint8_t> second;  // frame 1, after an IDR frame 0
    std::vector<int32_t> delivered;
  };
  std::vector<uint8_t> no_picture = sps_led_frame(kUnitIdr);
  // Trailer lengths that claim all bytes for SPS and PPS.
  const size_t body = no_picture.size() - 4;
  no_picture[body] = static_cast<uint8_t>(body - 10);
  no_picture[body + 2] = 10;
  const Row rows[] = {
      {"a P frame that follows", unit(kUnitP, 20), {kUnitP}},
      {"a cursor unit with no key frame in force", unit(kUnitCursor, 20), {}},
      {"trailer lengths leave no picture", no_picture, {}},
      {"shorter than 9 bytes", std::vector<uint8_t>(8, 0), {}},
      {"SPS-led but shorter than 13 bytes", std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x67, 1, 2, 3},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MEET_MRConverTool t{ticks};
    Collector c;
    t.set_owner(&c);
    for (auto& m : video_frame(head(), 0, sps_led_frame(kUnitIdr))) {
      MediaRecordInfo info{0, 0, kMsgVideoPacket, 0};
      t.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    }
    for (auto& m : video_frame(head(), 1, row.second)) {
      MediaRecordInfo info{0, 0, kMsgVideoPacket, 0};
      t.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    }
    for (int i = 0; i < 3; ++i) {
      ticks.advance(1);
      t.CheckTimeout();
    }
    std::vector<int32_t> types = c.types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(types.begin() + 3, types.end()), row.delivered);
    EXPECT_EQ(t.pair(7, 1)->video.next_frame_id(), 2);
  }
}

TEST_P(Delivery, AFrameOverOneMebibyteIsNotDeliveredAndTheNextFrameIdMovesOn) {
  const std::vector<uint8_t> big = unit(kUnitP, 1100 * 1000);
  send_all(video_frame(head(), 0, big, 1000));
  step(1);
  EXPECT_TRUE(out.got.empty());
  EXPECT_EQ(video().next_frame_id(), 1);
}

TEST_P(Delivery, CameraAudioIsHeld800msThenOneFramePerCall) {
  const MeetInfoHead h = head(kCodeCameraAudio);
  const uint32_t start = ticks.now();
  for (uint16_t i = 0; i < 50; ++i) {
    send(audio_packet(h, i, std::vector<uint8_t>(40, static_cast<uint8_t>(i))), kMsgAudioPacket, i);
    tool.CheckTimeout();
    if (tick_diff(ticks.now(), start) <= 800) {
      EXPECT_TRUE(out.got.empty()) << i;
    }
    ticks.advance(20);
  }
  // The first frame left on the call at 820 ms, then one per call up to
  // the last call at 980 ms: frames 0 to 8.
  EXPECT_EQ(out.got.size(), 9u);
  ticks.advance(300);
  tool.CheckTimeout();  // 16 frames are due now; at most 11 leave in one call
  EXPECT_EQ(out.got.size(), 20u);
  for (size_t i = 0; i < out.got.size(); ++i) {
    EXPECT_EQ(out.got[i].bytes, std::vector<uint8_t>(40, static_cast<uint8_t>(i)));
    EXPECT_EQ(out.got[i].record_time, i);
  }
}

// The rings start small and grow by need: a frame of more pieces than the
// first ring holds, and more held sound than it holds, arrive whole.
TEST_P(Delivery, AFrameOfMorePiecesThanTheFirstRingArrivesWhole) {
  const std::vector<uint8_t> frame = sps_led_frame(kUnitIdr, 60000);
  const auto pieces = static_cast<uint16_t>((frame.size() + 99) / 100);  // of 100 bytes, the last shorter
  ASSERT_GT(pieces, kVideoFirstSlots);
  send_all(video_frame(head(), 0, frame, pieces));
  step(1);
  ASSERT_EQ(out.types(), (std::vector<int32_t>{kUnitSps, kUnitPps, kUnitIdr}));
  std::vector<uint8_t> joined;
  for (const auto& g : out.got) joined.insert(joined.end(), g.bytes.begin(), g.bytes.end());
  EXPECT_EQ(joined, std::vector<uint8_t>(frame.begin(), frame.end() - 4));
  EXPECT_GT(video().ring_size(), kVideoFirstSlots);
  EXPECT_LE(video().ring_size(), kVideoSlots);
}

TEST_P(Delivery, MoreHeldSoundThanTheFirstRingHoldsArrivesWholeAndInOrder) {
  const MeetInfoHead h = head(kCodeCameraAudio);
  // 5 ms frames held 800 ms: about 160 frames wait at once.
  constexpr uint16_t kFrames = 300;
  for (uint16_t i = 0; i < kFrames; ++i) {
    send(audio_packet(h, i, std::vector<uint8_t>(40, static_cast<uint8_t>(i))), kMsgAudioPacket, i);
    step(5);
  }
  for (int i = 0; i < 100 && out.got.size() < kFrames; ++i) step(20);
  ASSERT_EQ(out.got.size(), kFrames);
  for (size_t i = 0; i < out.got.size(); ++i) {
    EXPECT_EQ(out.got[i].bytes, std::vector<uint8_t>(40, static_cast<uint8_t>(i))) << i;
    EXPECT_EQ(out.got[i].record_time, i);
  }
  EXPECT_GT(tool.pair(7, 1)->audio.ring_size(), kAudioFirstSlots);
}

// The holds pass only on the calls later records bring: when the stream
// ends, what is held goes out at once, in order, and nothing twice.
TEST_P(Delivery, AnEndingAudioStreamLetsOutEveryCompleteFrameItHolds) {
  const MeetInfoHead h = head(kCodeCameraAudio);
  auto frame = [](uint16_t i) { return std::vector<uint8_t>(30, static_cast<uint8_t>(i)); };
  for (uint16_t i : {0, 1, 2, 4, 5}) {  // frame 3 lost: its entry stays empty
    send(audio_packet(h, i, frame(i)), kMsgAudioPacket, i);
    step(20);
  }
  EXPECT_TRUE(out.got.empty());  // still in the start hold
  tool.FlushUser(7, 1);
  std::vector<uint64_t> delivered;
  for (const Got& g : out.got) {
    delivered.push_back(g.record_time);
    EXPECT_EQ(g.bytes, frame(static_cast<uint16_t>(g.record_time)));
  }
  EXPECT_EQ(delivered, (std::vector<uint64_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(tool.pair(7, 1)->audio.next_frame_id(), 6);
  step(2000);
  EXPECT_EQ(out.got.size(), 5u);
  // Frames after it are held and paced as before, without a new start hold.
  send(audio_packet(h, 6, frame(6)), kMsgAudioPacket, 6);
  step(800);
  EXPECT_EQ(out.got.size(), 5u);
  step(1);
  ASSERT_EQ(out.got.size(), 6u);
  EXPECT_EQ(out.got.back().record_time, 6u);
  // A resource never seen is not touched.
  tool.FlushUser(9, 1);
  EXPECT_EQ(out.got.size(), 6u);
}

// A picture is held until a later tick than its first piece's: a receiver
// that goes (its stream switches between big and small, or leaves the
// layout) or whose stream ends lets out the pictures it holds complete
// first, in order, and drops the incomplete one. The last picture before a
// switch used to go with its receiver.
TEST_P(Delivery, AVideoReceiverThatGoesOrEndsLetsOutThePicturesItHolds) {
  struct Row {
    const char* what;
    void (MEET_MRConverTool::*call)(uint32_t, uint32_t);
    bool pair_stays;
  };
  for (const Row& row : {Row{"the receiver goes", &MEET_MRConverTool::DelUserResource, false},
                         Row{"the stream ends", &MEET_MRConverTool::FlushUser, true}}) {
    SCOPED_TRACE(row.what);
    MEET_MRConverTool fresh{ticks};
    Collector seen;
    fresh.set_owner(&seen);
    auto feed = [&](const std::vector<WireBytes>& ms) {
      for (const auto& m : ms) {
        MediaRecordInfo info{0, 0, kMsgVideoPacket, 0};
        fresh.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
      }
    };
    const MeetInfoHead h = head();
    feed(video_frame(h, 0, sps_led_frame(kUnitIdr)));
    feed(video_frame(h, 1, unit(kUnitP, 30)));
    std::vector<WireBytes> cut = video_frame(h, 2, unit(kUnitP, 300), 3);
    cut.pop_back();
    feed(cut);
    fresh.CheckTimeout();
    EXPECT_TRUE(seen.got.empty());  // all within their first tick
    (fresh.*row.call)(7, 1);
    EXPECT_EQ(seen.types(), (std::vector<int32_t>{kUnitSps, kUnitPps, kUnitIdr, kUnitP}));
    EXPECT_EQ(fresh.pair(7, 1) != nullptr, row.pair_stays);
    if (row.pair_stays) {
      EXPECT_EQ(fresh.pair(7, 1)->video.next_frame_id(), 3);
    }
  }
}

// The packets (frame, piece) of `frames` frames of `pieces` pieces each, in
// every arrival order the tables try, each order once: in order, in reverse,
// frames swapped in pairs, and first pieces first.
std::set<std::vector<std::pair<uint16_t, uint16_t>>> arrival_orders(uint16_t frames, uint16_t pieces) {
  std::vector<std::pair<uint16_t, uint16_t>> in_order, swapped, firsts_first;
  for (uint16_t f = 0; f < frames; ++f) {
    for (uint16_t p = 0; p < pieces; ++p) in_order.push_back({f, p});
  }
  for (uint16_t f = 0; f < frames; ++f) {
    const uint16_t g = f % 2 == 0 ? (f + 1 < frames ? f + 1 : f) : f - 1;
    for (uint16_t p = 0; p < pieces; ++p) swapped.push_back({g, p});
  }
  for (uint16_t p = 0; p < pieces; ++p) {
    for (uint16_t f = 0; f < frames; ++f) firsts_first.push_back({f, p});
  }
  return {in_order, {in_order.rbegin(), in_order.rend()}, swapped, firsts_first};
}

// A receiver meets a new stream of its resource, or a frame id more than
// 256 away in its own: it starts again, and the frames it holds complete
// but has not let out (sound in its 800 ms hold, a picture waiting for a
// later tick, frames behind one still missing a piece) belong to the
// stream it leaves. They go out first, in frame order, each once, before
// the restart is told; the incomplete ones are dropped. For both receivers
// and each kind of switch: 0 to 6 frames held, their packets in order, in
// reverse, in swapped pairs or (pictures of two pieces) first pieces first,
// the switch after every packet, time standing still or passing between
// packets.
TEST_P(Delivery, FramesHeldAtAStreamSwitchGoOutBeforeTheRestart) {
  enum class Switch { kNewStream, kJumpAhead, kJumpBack };
  static constexpr int kRestart = -1;
  constexpr uint16_t kFirstId = 1000;
  constexpr uint8_t kEarlier = 2;      // frames played out before the held ones
  constexpr uint8_t kNewFirst = 101;   // serials of the new stream's three frames
  // The serial a frame's bytes end with, or kRestart, as the sink hears
  // them. Of a picture only its picture unit counts (its SPS and PPS go
  // with it).
  class Sink final : public ReceiverSink {
   public:
    explicit Sink(bool video) : video_(video) {}
    int OnRecvFrame(int32_t, const uint8_t* data, int32_t length, const FrameEntry&) override {
      if (video_ && (length <= 8 || (data[8] & 0x1f) != kUnitIdr)) return 0;
      heard.push_back(length > 0 ? data[length - 1] : -2);
      return 0;
    }
    void OnVideoMediaInit(int32_t) override { heard.push_back(kRestart); }
    std::vector<int> heard;

   private:
    const bool video_;
  };
  struct Packet {
    uint16_t frame;  // index among the held frames
    uint16_t piece;
  };
  size_t tried = 0, failed = 0, lost = 0, twice = 0;
  for (const bool video : {false, true}) {
    const uint16_t pieces = video ? 2 : 1;
    for (const Switch how : {Switch::kNewStream, Switch::kJumpAhead, Switch::kJumpBack}) {
      for (const uint32_t pace : {0u, 20u}) {
        for (uint16_t held = 0; held <= 6; ++held) {
          for (const auto& order : arrival_orders(held, pieces)) {
            for (size_t cut = 0; cut <= order.size(); ++cut) {
              std::string order_text;
              for (const auto& [f, p] : order) order_text += " " + std::to_string(f) + "." + std::to_string(p);
              const std::string what =
                  std::string(video ? "pictures" : "sound") +
                  (how == Switch::kNewStream ? ", a new stream" : how == Switch::kJumpAhead ? ", a jump ahead" : ", a jump back") +
                  ", " + std::to_string(pace) + " ms between packets, held packets" + order_text +
                  ", switch after " + std::to_string(cut);
              SCOPED_TRACE(what);
              ++tried;
              msAgent_mediaRecv_video picture_receiver(ticks);
              msAgent_mediaRecv_audio sound_receiver(ticks);
              msAgent_recvMediaBase& r = video ? static_cast<msAgent_recvMediaBase&>(picture_receiver)
                                               : static_cast<msAgent_recvMediaBase&>(sound_receiver);
              Sink sink(video);
              r.set_sink(&sink);
              r.set_ids(55, 7, 1, video ? kCodeCameraVideo : kCodeCameraAudio);
              r.set_frame_timeout(300);
              r.set_hold(video ? 0 : 800);
              ASSERT_EQ(r.InitBuffers(), 0);
              const auto check = [&] {
                if (video) {
                  picture_receiver.CheckPushFrame();
                } else {
                  sound_receiver.CheckPushAudio(0);
                }
              };
              const auto give = [&](const WireBytes& m) {
                MediaRecvDesc d;
                ASSERT_TRUE(receiver_desc(m, video ? kMsgVideoPacket : kMsgAudioPacket, d));
                r.RecvPacket(d);
                ticks.advance(pace);
                check();
              };
              // Frame `id` of the stream `word1`, its bytes ending with `serial`.
              const auto frame = [&](uint32_t word1, uint16_t id, uint8_t serial) {
                const MeetInfoHead h = head(video ? kCodeCameraVideo : kCodeCameraAudio, 7, 1, word1);
                return video ? video_frame(h, id, sps_led_frame(kUnitIdr, 40, serial), pieces)
                             : std::vector<WireBytes>{audio_packet(h, id, std::vector<uint8_t>(20, serial))};
              };
              std::vector<int> want{kRestart};
              for (uint8_t s = 1; s <= kEarlier; ++s) {
                for (const auto& m : frame(100, static_cast<uint16_t>(kFirstId + s - 1), s)) give(m);
                want.push_back(s);
              }
              // Played out; and well past the guard against a second switch.
              for (int i = 0; i < 100; ++i) {
                ticks.advance(20);
                check();
              }
              ASSERT_EQ(sink.heard, want);
              std::vector<std::vector<WireBytes>> held_frames;
              for (uint16_t f = 0; f < held; ++f) {
                held_frames.push_back(frame(100, static_cast<uint16_t>(kFirstId + kEarlier + f),
                                            static_cast<uint8_t>(kEarlier + 1 + f)));
              }
              std::vector<uint16_t> given(held, 0);
              for (size_t i = 0; i < cut; ++i) {
                give(held_frames[order[i].first][order[i].second]);
                ++given[order[i].first];
              }
              for (uint16_t f = 0; f < held; ++f) {
                if (given[f] == pieces) want.push_back(kEarlier + 1 + f);
              }
              want.push_back(kRestart);
              const uint32_t word1 = how == Switch::kNewStream ? 200 : 100;
              const uint16_t new_first = how == Switch::kNewStream ? 7
                                         : how == Switch::kJumpAhead ? kFirstId + 1000
                                                                     : kFirstId - 1000;
              for (uint8_t n = 0; n < 3; ++n) {
                for (const auto& m : frame(word1, static_cast<uint16_t>(new_first + n), kNewFirst + n)) give(m);
                want.push_back(kNewFirst + n);
              }
              for (int i = 0; i < 200; ++i) {
                ticks.advance(20);
                check();
              }
              EXPECT_EQ(sink.heard, want);
              if (sink.heard != want) {
                ++failed;
                for (const int w : want) {
                  const auto n = std::count(sink.heard.begin(), sink.heard.end(), w);
                  if (w != kRestart && n == 0) ++lost;
                  if (w != kRestart && n > 1) ++twice;
                }
              }
            }
          }
        }
      }
    }
  }
  std::printf("frames held at a switch: %zu rows tried, %zu failed, %zu frames lost, %zu heard twice\n", tried,
              failed, lost, twice);
}

// At the ring's cap the packet that brings a new stream takes, before the
// receiver restarts, a slot a held frame may still name; when its frame id
// and piece index are those of the piece it displaces, the held frame must
// read as missing that piece (and be dropped), never go out with the new
// stream's bytes. Layouts vary the pieces per frame, the frames delivered
// before and how far past the cap the held frames reach, so the displaced
// piece falls at the start, middle or end of a frame.
TEST_P(Delivery, APacketOfANewStreamAtTheRingsCapNeverGoesOutInAHeldFrame) {
  static constexpr uint8_t kForeign = 0xB0;
  constexpr uint16_t kPieceBytes = 11;
  class Sink final : public ReceiverSink {
   public:
    int OnRecvFrame(int32_t, const uint8_t* data, int32_t length, const FrameEntry&) override {
      if (restarted) return 0;
      if (std::find(data, data + length, kForeign) != data + length) foreign = true;
      if (length > 8 && (data[8] & 0x1f) == kUnitIdr) heard.push_back(data[length - 1]);
      return 0;
    }
    void OnVideoMediaInit(int32_t) override { restarted = true; }
    bool restarted = false;
    bool foreign = false;
    std::vector<int> heard;
  };
  const MeetInfoHead a = head(kCodeCameraVideo, 7, 1, 100);
  const MeetInfoHead b = head(kCodeCameraVideo, 7, 1, 200);
  const size_t frame_overhead = sps_led_frame(kUnitIdr, 0).size();
  size_t tried = 0, failed = 0, untouched = 0;
  for (const uint16_t pieces : {uint16_t{1000}, uint16_t{800}, uint16_t{500}, uint16_t{400}}) {
    for (const int early : {1, 2, 3, 5, 9}) {
      for (const uint16_t past_cap : {uint16_t{0}, uint16_t{1}, uint16_t(pieces / 2)}) {
        SCOPED_TRACE(std::to_string(pieces) + " pieces a frame, " + std::to_string(early) +
                     " frames played before, held frames " + std::to_string(past_cap) + " pieces past the cap");
        ++tried;
        // Two receivers fed alike: the first shows which held piece the new
        // stream's packet displaces, the second gets a packet of that
        // piece's frame id and index.
        uint16_t victim_frame = 0, victim_piece = 0, first_held = 0, end_held = 0;
        std::vector<int> want;
        for (const bool aimed : {false, true}) {
          msAgent_mediaRecv_video r(ticks);
          Sink sink;
          r.set_sink(&sink);
          r.set_ids(55, 7, 1, kCodeCameraVideo);
          ASSERT_EQ(r.InitBuffers(), 0);
          const auto give = [&](const WireBytes& m) {
            MediaRecvDesc d;
            EXPECT_TRUE(receiver_desc(m, kMsgVideoPacket, d));
            r.RecvPacket(d);
            return d.slot;
          };
          uint16_t id = 10;
          for (int i = 0; i < early; ++i, ++id) {
            for (const auto& m : video_frame(a, id, sps_led_frame(kUnitIdr, 40, 0xA1))) give(m);
          }
          sink.restarted = false;  // the first stream's start
          for (int i = 0; i < early + 55; ++i) {  // played out, and past the guard against a second switch
            ticks.advance(20);
            r.CheckPushFrame();
          }
          ASSERT_EQ(sink.heard.size(), static_cast<size_t>(early));
          sink.heard.clear();
          // Held frames (all in one tick, none let out yet) to the cap and
          // `past_cap` pieces on; every piece carries kPieceBytes.
          first_held = id;
          const size_t total = kVideoSlots + past_cap;
          for (size_t given = 0; given < total; ++id) {
            const uint8_t serial = static_cast<uint8_t>(0x40 + (id - first_held));
            const auto frame =
                video_frame(a, id, sps_led_frame(kUnitIdr, size_t{pieces} * kPieceBytes - frame_overhead, serial),
                            pieces);
            for (size_t p = 0; p < frame.size() && given < total; ++p, ++given) give(frame[p]);
          }
          end_held = id;
          ASSERT_EQ(r.ring_size(), kVideoSlots);
          if (!aimed) {
            std::map<int32_t, std::pair<uint16_t, uint16_t>> named;
            for (uint16_t f = first_held; f != end_held; ++f) {
              const FrameEntry& e = r.frame_entry(f);
              for (uint16_t p = 0; p < e.piece_count; ++p) named[e.pieces[p]] = {f, p};
              if (r.FrameCompleteness(e) == kFrameComplete) want.push_back(0x40 + (f - first_held));
            }
            const int32_t taken =
                give(video_piece(b, FecHead{900, 0, 1, 0}, 60000, 0, pieces, std::vector<uint8_t>(kPieceBytes, 1)));
            if (named.count(taken) == 0) {
              // It took a slot no held frame names: all held complete go out
              // whatever ids the packet has.
              ++untouched;
              victim_frame = first_held;
              victim_piece = 0;
              continue;
            }
            std::tie(victim_frame, victim_piece) = named[taken];
            want.erase(std::remove(want.begin(), want.end(), 0x40 + (victim_frame - first_held)), want.end());
            continue;
          }
          give(video_piece(b, FecHead{900, 0, 1, 0}, victim_frame, victim_piece, pieces,
                           std::vector<uint8_t>(kPieceBytes, kForeign)));
          EXPECT_TRUE(sink.restarted);
          EXPECT_FALSE(sink.foreign) << "frame " << victim_frame << " went out with piece " << victim_piece
                                     << " of the new stream";
          EXPECT_EQ(sink.heard, want);
          if (sink.foreign || sink.heard != want) ++failed;
        }
      }
    }
  }
  std::printf("a new stream's packet at the ring's cap: %zu rows tried (%zu displacing no held piece), %zu failed\n",
              tried, untouched, failed);
  EXPECT_LT(untouched, tried / 2);
}

TEST_P(Delivery, ALostAudioFrameIsSkipped300msAfterItsEmptyEntry) {
  const MeetInfoHead h = head(kCodeDocAudio);
  send(audio_packet(h, 0, std::vector<uint8_t>(10, 0)), kMsgAudioPacket);
  step(151);  // past the start hold
  ASSERT_EQ(out.got.size(), 1u);
  send(audio_packet(h, 2, std::vector<uint8_t>(10, 2)), kMsgAudioPacket);  // frame 1 lost
  step(300);
  EXPECT_EQ(out.got.size(), 1u);
  step(1);
  ASSERT_EQ(out.got.size(), 2u);
  EXPECT_EQ(out.got[1].bytes, std::vector<uint8_t>(10, 2));
}

// Key frames travel as messages 6040, made by the writer.
class KeyPath : public Delivery {
 protected:
  recwriter::StreamIdentity id() const {
    recwriter::StreamIdentity s;
    s.SpeakUser = 7;
    s.meetid = 55;
    s.word1 = 100;
    s.word2 = 2;
    s.resid = 1;
    s.media_type = 0;
    return s;
  }
  std::vector<WireBytes> key_messages(uint32_t key_id, uint16_t media_frame, size_t body = 4000,
                                      uint32_t word_a = 1) {
    recwriter::MediaFrame f;
    f.bytes = sps_led_frame(kUnitIdr, body);
    f.key = true;
    key_frame = f.bytes;
    return recwriter::key_frame_messages(id(), recwriter::KeyStreamWords{word_a, 2, 3}, key_id,
                                         media_frame, f);
  }
  std::vector<uint8_t> key_frame;
};

INSTANTIATE_TEST_SUITE_P(Ticks, KeyPath, ::testing::Values(1000u, 0xFFFFFF00u));

TEST_P(KeyPath, TheKeyFrameGoesOutBeforeTheFirstKpFrame) {
  const std::vector<WireBytes> keys = key_messages(9, 40);
  ASSERT_GT(keys.size(), 2u);
  send_all(keys, kMsgKeyFramePiece);
  ASSERT_NE(tool.key_control(7, 1), nullptr);
  EXPECT_EQ(tool.key_control(7, 1)->module().cached_pieces(), keys.size());
  // The first KP frame binds the stream; the restart rebroadcasts the key.
  const MeetInfoHead h = head();
  send_all(video_frame(h, 41, sps_led_frame(kUnitKp)));
  send_all(video_frame(h, 42, sps_led_frame(kUnitKp)));
  step(1);
  step(1);
  EXPECT_EQ(out.types(), (std::vector<int32_t>{kUnitSps, kUnitPps, kUnitIdr, kUnitKp, kUnitKp}));
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < 3; ++i) joined.insert(joined.end(), out.got[i].bytes.begin(), out.got[i].bytes.end());
  EXPECT_EQ(joined, std::vector<uint8_t>(key_frame.begin(), key_frame.end() - 4));
  EXPECT_EQ(out.got[0].record_time, 0u);  // units of a key frame carry no times

  // A restart within the same stream rebroadcasts: the key frame goes out again.
  send_all(video_frame(h, 400, sps_led_frame(kUnitKp)));
  step(1);
  EXPECT_EQ(out.types().size(), 9u);
}

// A KP stream as a clean recording holds it: key frame after key frame,
// each followed by its KP frames, and played again from a fresh assembler
// as every start and seek makes one. Nothing of it is an error: each new
// key frame and each fresh key-frame cache wrote an error line.
TEST_P(KeyPath, AKpStreamOfSeveralKeyFramesWritesNoErrorLine) {
  const uint64_t errors = g_error_lines.load();
  const MeetInfoHead h = head();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "from the start" : "after a seek");
    MEET_MRConverTool fresh{ticks};
    fresh.set_owner(&out);
    out.got.clear();
    uint16_t frame = 40;
    for (uint32_t key_id = 9; key_id < 12; ++key_id) {
      for (const WireBytes& m : key_messages(key_id, frame)) {
        MediaRecordInfo info{0, 0, kMsgKeyFramePiece, 0};
        fresh.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
      }
      for (int i = 0; i < 3; ++i) {
        ++frame;
        for (const WireBytes& m : video_frame(h, frame, sps_led_frame(kUnitKp))) {
          MediaRecordInfo info{0, 0, kMsgVideoPacket, 0};
          fresh.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
        }
        ticks.advance(1);
        fresh.CheckTimeout();
      }
    }
    const std::vector<int32_t> types = out.types();
    EXPECT_EQ(std::count(types.begin(), types.end(), kUnitKp), 9);
  }
  EXPECT_EQ(g_error_lines.load(), errors);
}

TEST_P(KeyPath, AKeyFrameOfMorePiecesThanTheFirstKeyRingArrivesWhole) {
  const std::vector<WireBytes> keys = key_messages(9, 40, 150 * 1000);
  ASSERT_GT(keys.size(), kKeyFirstSlots);
  send_all(keys, kMsgKeyFramePiece);
  const MeetInfoHead h = head();
  send_all(video_frame(h, 41, sps_led_frame(kUnitKp)));
  step(1);
  ASSERT_EQ(out.types(), (std::vector<int32_t>{kUnitSps, kUnitPps, kUnitIdr, kUnitKp}));
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < 3; ++i) joined.insert(joined.end(), out.got[i].bytes.begin(), out.got[i].bytes.end());
  EXPECT_EQ(joined, std::vector<uint8_t>(key_frame.begin(), key_frame.end() - 4));
  EXPECT_GT(video().key_ring_size(), kKeyFirstSlots);
}

TEST_P(KeyPath, TheModuleRefusesRepeatsOlderFramesAndEarlyStreamChanges) {
  KeyFrameModule& module = [&]() -> KeyFrameModule& {
    send_all(key_messages(9, 40), kMsgKeyFramePiece);
    return tool.key_control(7, 1)->module();
  }();
  const std::vector<WireBytes> same = key_messages(9, 40);
  const auto piece = [](const WireBytes& m) { return m.data() + kKeyFrameMsgHeadSize; };
  const auto length = [](const WireBytes& m) {
    return static_cast<int32_t>(m.size() - kKeyFrameMsgHeadSize);
  };
  EXPECT_EQ(module.SetFrameDataOnRecv(piece(same[1]), length(same[1])), -1);  // repeat
  const std::vector<WireBytes> older = key_messages(8, 39);
  EXPECT_EQ(module.SetFrameDataOnRecv(piece(older[0]), length(older[0])), -1);
  const std::vector<WireBytes> newer = key_messages(10, 60);
  EXPECT_EQ(module.SetFrameDataOnRecv(piece(newer[0]), length(newer[0])), 0);
  EXPECT_EQ(module.cached_pieces(), 1u);
  EXPECT_EQ(module.frame_id(), 10u);
  ticks.advance(300);
  const std::vector<WireBytes> other = key_messages(11, 70, 4000, 99);
  EXPECT_EQ(module.SetFrameDataOnRecv(piece(other[0]), length(other[0])), -1);
  ticks.advance(300);
  EXPECT_EQ(module.SetFrameDataOnRecv(piece(other[0]), length(other[0])), 0);
  EXPECT_EQ(module.frame_id(), 11u);
  // Pieces shorter than 50 bytes are refused.
  EXPECT_EQ(module.SetFrameDataOnRecv(piece(other[1]), 49), -1);
}

TEST_P(KeyPath, AnIdrEqualToTheDeliveredKeyFrameGoesNowhere) {
  send_all(key_messages(9, 40), kMsgKeyFramePiece);
  const MeetInfoHead h = head();
  send_all(video_frame(h, 39, sps_led_frame(kUnitKp)));
  step(1);
  ASSERT_EQ(out.types().size(), 4u);
  EXPECT_EQ(video().last_idr_id(), 40);
  send_all(video_frame(h, 40, sps_led_frame(kUnitIdr)));
  step(1);
  EXPECT_EQ(out.types().size(), 4u);
  // The KP frame (39) ended the key frame (40) it brought into force.
  EXPECT_FALSE(video().key_frame_in_force());
}

TEST_P(KeyPath, CursorUnitsGoOutOnlyWhileAKeyFrameIsInForce) {
  send_all(key_messages(9, 40), kMsgKeyFramePiece);
  const MeetInfoHead h = head();
  send_all(video_frame(h, 40, sps_led_frame(kUnitKp)));  // same id: the key frame stays in force
  send_all(video_frame(h, 41, unit(kUnitCursor, 12)));
  send_all(video_frame(h, 42, sps_led_frame(kUnitKp)));  // another id: it ends
  send_all(video_frame(h, 43, unit(kUnitCursor, 12)));
  for (int i = 0; i < 4; ++i) step(1);
  EXPECT_EQ(out.types(), (std::vector<int32_t>{kUnitSps, kUnitPps, kUnitIdr, kUnitKp, kUnitCursor,
                                               kUnitKp}));
}

// A KP picture decodes only after the key frame of its own stream. The new
// stream's key frames come ahead of its first packet, so the key path moves
// on while pictures of the stream the receiver is still on wait (held for a
// later tick, or behind a picture still missing a piece): those pictures
// must go out after their own key frame, the new stream's pictures after
// theirs, each picture once and nothing of the old stream after the new
// stream's IDR. The old stream's key frame changed shortly before, so the
// held pictures need the one the key path has not delivered yet; when that
// one lost a piece, they are dropped rather than let out before the
// restart. A restart within the stream has the cached key frame sent again
// and delivered again: the rows count the IDRs that come twice in a row.
enum class KpSwitch { kNewStream, kJumpAhead, kStopThenNewStream };

struct KpSwitchRow {
  KpSwitch how = KpSwitch::kNewStream;
  uint32_t pace = 0;       // ms between packets
  bool key_whole = true;   // the old stream's new key frame came whole
  uint16_t held = 0;       // held pictures, two pieces each
  std::vector<std::pair<uint16_t, uint16_t>> order;  // their packets
  size_t cut = 0;          // packets given before the switch
  size_t key_at = 0;       // the key stream changes before this event

  std::string what() const {
    std::string order_text;
    for (const auto& [f, p] : order) order_text += " " + std::to_string(f) + "." + std::to_string(p);
    return std::string(how == KpSwitch::kNewStream  ? "a new stream"
                       : how == KpSwitch::kJumpAhead ? "a jump ahead"
                                                     : "a stop, then a new stream") +
           ", " + std::to_string(pace) + " ms between packets" +
           (key_whole ? "" : ", the old stream's new key frame without its last piece") + ", held packets" +
           order_text + ", switch after " + std::to_string(cut) + ", key stream changes before event " +
           std::to_string(key_at);
  }
};

struct KpSwitchCount {
  size_t undecodable = 0;
  size_t lost = 0;
  size_t double_idr = 0;
};

constexpr uint8_t kOldStream = 1, kNextStream = 2;  // the receiver's, the key path's next
constexpr uint8_t kSerialsAfter = 100;             // serials of the pictures after the switch

// A frame whose picture unit ends with (stream, key frame, serial): a
// picture names the key frame it refers to; a key frame's serial is 0.
std::vector<uint8_t> tagged_frame(int picture_type, uint8_t stream, uint8_t key, uint8_t serial, size_t body) {
  std::vector<uint8_t> f = sps_led_frame(picture_type, body);
  const size_t end = f.size() - 4;
  f[end - 3] = stream;
  f[end - 2] = key;
  f[end - 1] = serial;
  return f;
}

MeetInfoHead kp_stream_head(uint8_t stream) {
  return head(kCodeCameraVideo, 7, 1, stream == kOldStream ? 100 : 200);
}

std::vector<WireBytes> kp_key_frame(uint8_t stream, uint8_t key, uint32_t key_id, uint16_t media_frame) {
  recwriter::MediaFrame f;
  f.bytes = tagged_frame(kUnitIdr, stream, key, 0, 3000);
  f.key = true;
  return recwriter::key_frame_messages(kp_stream_head(stream), recwriter::KeyStreamWords{stream, 2, 3}, key_id,
                                       media_frame, f);
}

std::vector<WireBytes> kp_picture(uint8_t stream, uint8_t key, uint16_t id, uint8_t serial) {
  return video_frame(kp_stream_head(stream), id, tagged_frame(kUnitKp, stream, key, serial, 60), 2);
}

// Plays one row through a fresh assembler and checks what a decoder gets.
void play_kp_switch(ManualMsTicks& ticks, const KpSwitchRow& row, KpSwitchCount& count) {
  constexpr uint16_t kFirstId = 1000;
  constexpr uint8_t kEarlier = 2;  // pictures played out before the held ones
  MEET_MRConverTool tool{ticks};
  Collector seen;
  tool.set_owner(&seen);
  const auto give = [&](const WireBytes& m, int32_t id) {
    MediaRecordInfo info{0, 0, id, 0};
    tool.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
  };
  const auto give_all = [&](const std::vector<WireBytes>& ms, int32_t id) {
    for (const auto& m : ms) give(m, id);
  };
  const auto play_out = [&] {
    for (int i = 0; i < 100; ++i) {
      ticks.advance(20);
      tool.CheckTimeout();
    }
  };
  // The old stream: its first key frame, pictures played out, and well past
  // the guards against a second switch; then a new key frame, which no
  // picture has needed yet.
  give_all(kp_key_frame(kOldStream, 1, 9, kFirstId - 1), kMsgKeyFramePiece);
  for (uint8_t s = 1; s <= kEarlier; ++s) {
    give_all(kp_picture(kOldStream, 1, static_cast<uint16_t>(kFirstId + s - 1), s), kMsgVideoPacket);
  }
  play_out();
  ASSERT_EQ(seen.got.size(), 3u + kEarlier);
  std::vector<WireBytes> new_key = kp_key_frame(kOldStream, 2, 10, kFirstId + kEarlier - 1);
  ASSERT_GT(new_key.size(), 1u);
  if (!row.key_whole) new_key.pop_back();
  give_all(new_key, kMsgKeyFramePiece);
  std::vector<std::vector<WireBytes>> held;
  for (uint16_t f = 0; f < row.held; ++f) {
    held.push_back(kp_picture(kOldStream, 2, static_cast<uint16_t>(kFirstId + kEarlier + f),
                              static_cast<uint8_t>(kEarlier + 1 + f)));
  }
  // After the switch: three pictures of the new stream, or of the old one
  // 1000 frames on.
  const bool jump = row.how == KpSwitch::kJumpAhead;
  std::vector<WireBytes> after;
  for (uint8_t n = 0; n < 3; ++n) {
    for (const auto& m : kp_picture(jump ? kOldStream : kNextStream, jump ? 2 : 1,
                                    static_cast<uint16_t>((jump ? kFirstId + 1000 : 7) + n),
                                    static_cast<uint8_t>(kSerialsAfter + n))) {
      after.push_back(m);
    }
  }
  std::set<uint8_t> want;  // serials of the pictures that must go out
  for (uint8_t n = 0; n < 3; ++n) want.insert(static_cast<uint8_t>(kSerialsAfter + n));
  std::vector<std::function<void()>> events;
  std::vector<uint16_t> given(row.held, 0);
  for (size_t i = 0; i < row.cut; ++i) {
    const auto [f, p] = row.order[i];
    events.push_back([&, f = f, p = p] { give(held[f][p], kMsgVideoPacket); });
    if (++given[f] == 2 && row.key_whole) want.insert(static_cast<uint8_t>(kEarlier + 1 + f));
  }
  if (row.how == KpSwitch::kStopThenNewStream) events.push_back([&] { tool.FlushUser(7, 1); });
  events.push_back([&] { give(after[0], kMsgVideoPacket); });
  events.insert(events.begin() + static_cast<long>(row.key_at),
                [&] { give_all(kp_key_frame(kNextStream, 1, 5, 6), kMsgKeyFramePiece); });
  for (size_t i = 0; i < events.size() + after.size() - 1; ++i) {
    if (i < events.size()) {
      events[i]();
    } else {
      give(after[i - events.size() + 1], kMsgVideoPacket);
    }
    ticks.advance(row.pace);
    tool.CheckTimeout();
  }
  play_out();
  // What a decoder makes of it: a KP picture decodes from the last IDR when
  // that is its own key frame.
  std::pair<int, int> idr{-1, -1};
  std::vector<uint8_t> pictures;
  bool new_side = false;
  for (const Got& g : seen.got) {
    ASSERT_GE(g.bytes.size(), 12u);
    const uint8_t stream = g.bytes[g.bytes.size() - 3], key = g.bytes[g.bytes.size() - 2],
                  serial = g.bytes.back();
    if (g.unit_type == kUnitIdr) {
      if (idr == std::pair<int, int>{stream, key}) ++count.double_idr;
      idr = {stream, key};
      new_side = new_side || stream == kNextStream;
      continue;
    }
    if (g.unit_type != kUnitKp) continue;
    if (idr != std::pair<int, int>{stream, key}) {
      ADD_FAILURE() << "picture " << int(serial) << " of stream " << int(stream) << " (key frame " << int(key)
                    << ") follows the IDR of stream " << idr.first << " key frame " << idr.second;
      ++count.undecodable;
    }
    EXPECT_FALSE(new_side && serial < kSerialsAfter) << "picture " << int(serial) << " after the new side's";
    new_side = new_side || serial >= kSerialsAfter;
    pictures.push_back(serial);
  }
  EXPECT_TRUE(std::is_sorted(pictures.begin(), pictures.end()));
  EXPECT_EQ(std::set<uint8_t>(pictures.begin(), pictures.end()).size(), pictures.size()) << "a picture twice";
  for (const uint8_t w : want) {
    if (std::count(pictures.begin(), pictures.end(), w) == 0) {
      ADD_FAILURE() << "picture " << int(w) << " lost";
      ++count.lost;
    }
  }
}

// For a new stream, a jump ahead within the stream and a recorded stop
// before a new stream: 0 to 4 held pictures, their packets in each arrival
// order, the switch after every packet, the key stream's change before
// every event up to the new side's second packet, time standing still or
// passing between packets. A picture let out in turn goes whether or not
// its key frame came whole, so an unfinished one is tried where all are let
// out at once.
TEST_P(KeyPath, EveryKpPictureGoesOutAfterItsOwnStreamsKeyFrameAcrossAStreamSwitch) {
  size_t tried = 0, failed = 0;
  KpSwitchCount count;
  KpSwitchRow row;
  for (const KpSwitch how : {KpSwitch::kNewStream, KpSwitch::kJumpAhead, KpSwitch::kStopThenNewStream}) {
    row.how = how;
    const size_t switch_events = how == KpSwitch::kStopThenNewStream ? 2 : 1;
    for (const uint32_t pace : {0u, 20u}) {
      row.pace = pace;
      for (const bool key_whole : {true, false}) {
        if (!key_whole && (pace != 0 || how == KpSwitch::kJumpAhead)) continue;
        row.key_whole = key_whole;
        for (row.held = 0; row.held <= 4; ++row.held) {
          for (const auto& order : arrival_orders(row.held, 2)) {
            row.order = order;
            for (row.cut = 0; row.cut <= order.size(); ++row.cut) {
              for (row.key_at = 0; row.key_at <= row.cut + switch_events; ++row.key_at) {
                SCOPED_TRACE(row.what());
                ++tried;
                const int failures_before =
                    ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
                play_kp_switch(ticks, row, count);
                if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                    failures_before) {
                  ++failed;
                }
              }
            }
          }
        }
      }
    }
  }
  std::printf(
      "KP pictures across a stream switch: %zu rows tried, %zu failed, %zu pictures undecodable, %zu lost, "
      "%zu IDRs twice in a row\n",
      tried, failed, count.undecodable, count.lost, count.double_idr);
}

// The other side of dropping a held KP picture whose key frame did not come
// whole: a held picture that builds on a key frame the decoder has goes
// out, whatever became of the stream's key frame the key path still holds.
// That one is the stream's next, begun after the picture was sent and
// missing a piece, or the picture's own, whose IDR came whole through its
// own packets while its key-frame messages lost a piece. The picture is let
// out in turn, or at a stop, a new stream, a jump ahead or the resource's
// deletion.
enum class NextKey { kPartial, kIdrByPackets };
enum class HeldEnd { kGoesOn, kStop, kNewStream, kJumpAhead, kDeleted };

struct HeldKpRow {
  NextKey next = NextKey::kPartial;
  HeldEnd end = HeldEnd::kGoesOn;
  uint16_t held = 1;   // pictures sent after the played ones, two pieces each
  int missing = 0;     // the key-frame message lost, of three
  uint32_t pace = 0;   // ms between packets; at 20 the first held picture lacks a piece

  std::string what() const {
    static const char* const kNext[] = {"the next key frame missing a piece",
                                        "the IDR whole by its packets, its key-frame messages missing a piece"};
    static const char* const kEnd[] = {"the stream goes on", "a stop", "a new stream", "a jump ahead",
                                       "the resource deleted"};
    return std::string(kNext[static_cast<int>(next)]) + " (message " + std::to_string(missing) + "), " +
           kEnd[static_cast<int>(end)] + ", " + std::to_string(held) + " held, " + std::to_string(pace) +
           " ms between packets";
  }
};

void play_held_kp(ManualMsTicks& ticks, const HeldKpRow& row, KpSwitchCount& count) {
  constexpr uint16_t kKeyId = 40;
  MEET_MRConverTool tool{ticks};
  Collector seen;
  tool.set_owner(&seen);
  const auto give = [&](const std::vector<WireBytes>& ms, int32_t id) {
    for (const auto& m : ms) {
      MediaRecordInfo info{0, 0, id, 0};
      tool.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    }
  };
  const auto step = [&](uint32_t ms) {
    ticks.advance(ms);
    tool.CheckTimeout();
  };
  std::set<uint8_t> want;
  std::vector<WireBytes> key = kp_key_frame(kOldStream, 1, 9, kKeyId);
  ASSERT_EQ(key.size(), 3u);
  if (row.next == NextKey::kIdrByPackets) {
    key.erase(key.begin() + row.missing);
    give(key, kMsgKeyFramePiece);
    give(video_frame(kp_stream_head(kOldStream), kKeyId, tagged_frame(kUnitIdr, kOldStream, 1, 0, 3000), 3),
         kMsgVideoPacket);
  } else {
    give(key, kMsgKeyFramePiece);
  }
  uint16_t id = kKeyId;
  uint8_t serial = 1;
  for (int i = 0; i < 3; ++i, ++serial) {
    give(kp_picture(kOldStream, 1, ++id, serial), kMsgVideoPacket);
    want.insert(serial);
    step(20);
  }
  for (int i = 0; i < 60; ++i) step(20);
  for (uint16_t h = 0; h < row.held; ++h, ++serial) {
    std::vector<WireBytes> p = kp_picture(kOldStream, 1, ++id, serial);
    if (row.pace != 0 && h == 0) {
      p.pop_back();
    } else {
      want.insert(serial);
    }
    for (const auto& m : p) {
      give({m}, kMsgVideoPacket);
      step(row.pace);
    }
  }
  // The stream's next key frame, after the held pictures in frame id.
  uint8_t next_key = 1;
  if (row.next != NextKey::kIdrByPackets) {
    next_key = 2;
    std::vector<WireBytes> next = kp_key_frame(kOldStream, 2, 10, ++id);
    if (row.next == NextKey::kPartial) next.erase(next.begin() + row.missing);
    give(next, kMsgKeyFramePiece);
  }
  // What comes after: judged unless it needs the key frame that never came
  // whole (in turn it goes out all the same).
  const bool after_whole = row.next != NextKey::kPartial;
  const bool judge_after = after_whole || row.end == HeldEnd::kNewStream;
  switch (row.end) {
    case HeldEnd::kGoesOn:
      give(kp_picture(kOldStream, next_key, ++id, 100), kMsgVideoPacket);
      if (after_whole) want.insert(100);
      break;
    case HeldEnd::kStop: tool.FlushUser(7, 1); break;
    case HeldEnd::kNewStream:
      give(kp_key_frame(kNextStream, 1, 5, 6), kMsgKeyFramePiece);
      give(kp_picture(kNextStream, 1, 7, 100), kMsgVideoPacket);
      want.insert(100);
      break;
    case HeldEnd::kJumpAhead:
      give(kp_picture(kOldStream, next_key, static_cast<uint16_t>(id + 1000), 100), kMsgVideoPacket);
      if (after_whole) want.insert(100);
      break;
    case HeldEnd::kDeleted: tool.DelUserResource(7, 1); break;
  }
  for (int i = 0; i < 40; ++i) step(20);
  std::pair<int, int> idr{-1, -1};
  std::vector<uint8_t> pictures;
  for (const Got& g : seen.got) {
    ASSERT_GE(g.bytes.size(), 12u);
    const uint8_t stream = g.bytes[g.bytes.size() - 3], k = g.bytes[g.bytes.size() - 2], s = g.bytes.back();
    if (g.unit_type == kUnitIdr) {
      if (idr == std::pair<int, int>{stream, k}) ++count.double_idr;
      idr = {stream, k};
      continue;
    }
    if (g.unit_type != kUnitKp || (s == 100 && !judge_after)) continue;
    if (idr != std::pair<int, int>{stream, k}) {
      ADD_FAILURE() << "picture " << int(s) << " (key frame " << int(k) << ") follows the IDR of stream "
                    << idr.first << " key frame " << idr.second;
      ++count.undecodable;
    }
    pictures.push_back(s);
  }
  EXPECT_TRUE(std::is_sorted(pictures.begin(), pictures.end()));
  for (const uint8_t w : want) {
    const auto n = std::count(pictures.begin(), pictures.end(), w);
    if (n != 1) {
      ADD_FAILURE() << "picture " << int(w) << " out " << n << " times";
      ++count.lost;
    }
  }
}

TEST_P(KeyPath, AHeldKpPictureOfAKeyFrameTheDecoderHasGoesOutWhateverTheNextKeyFrame) {
  size_t tried = 0, failed = 0;
  KpSwitchCount count;
  HeldKpRow row;
  for (const NextKey next : {NextKey::kPartial, NextKey::kIdrByPackets}) {
    row.next = next;
    for (const HeldEnd end :
         {HeldEnd::kGoesOn, HeldEnd::kStop, HeldEnd::kNewStream, HeldEnd::kJumpAhead, HeldEnd::kDeleted}) {
      row.end = end;
      for (row.held = 1; row.held <= 3; ++row.held) {
        for (row.missing = 0; row.missing < 3; ++row.missing) {
          for (const uint32_t pace : {0u, 20u}) {
            row.pace = pace;
            SCOPED_TRACE(row.what());
            ++tried;
            const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
            play_held_kp(ticks, row, count);
            if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > before) {
              ++failed;
            }
          }
        }
      }
    }
  }
  std::printf(
      "held KP pictures of a key frame the decoder has: %zu rows tried, %zu failed, %zu pictures undecodable, "
      "%zu lost or twice, %zu IDRs twice in a row\n",
      tried, failed, count.undecodable, count.lost, count.double_idr);
}

// A sound stream's receivers are set up for its stream, not for what its
// first message claims: set up as document sound (code 3), whose frames the
// player never gets, a participant was silent for the whole playback. A
// message claiming any other code than camera sound is dropped alone.
TEST(FrameDelivery, ASoundStreamIsHeardWhateverCodeItsMessagesClaim) {
  constexpr uint16_t kFrames = 60;
  const struct Pattern {
    const char* what;
    bool (*claims)(uint16_t frame);
  } patterns[] = {
      {"the first", [](uint16_t f) { return f == 0; }},
      {"the middle", [](uint16_t f) { return f == kFrames / 2; }},
      {"every tenth", [](uint16_t f) { return f % 10 == 0; }},
  };
  for (const Pattern& pattern : patterns) {
    for (int code = 0; code <= 15; ++code) {
      SCOPED_TRACE(std::string(pattern.what) + " message claims code " + std::to_string(code));
      ManualMsTicks ticks(1000);
      MEET_MRConverTool tool(ticks);
      Collector out;
      tool.set_owner(&out);
      size_t claimed = 0;
      std::vector<uint8_t> expected;
      for (uint16_t f = 0; f < kFrames; ++f) {
        const bool claims = pattern.claims(f) && code != kCodeCameraAudio;
        claimed += claims ? 1 : 0;
        if (!claims) expected.push_back(static_cast<uint8_t>(f));
        const WireBytes m = audio_packet(head(static_cast<uint8_t>(claims ? code : kCodeCameraAudio), 7, 200), f,
                                         std::vector<uint8_t>(10, static_cast<uint8_t>(f)));
        MediaRecordInfo info{1000u + f * 20u, 0, kMsgAudioPacket, 0};
        info.from_record = true;
        info.user_id = 7;
        info.resource_id = 200;
        info.media_type = kMediaAudio;
        tool.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
        ticks.advance(20);
        tool.CheckTimeout();
      }
      for (int i = 0; i < 200; ++i) {
        ticks.advance(20);
        tool.CheckTimeout();
      }
      ASSERT_NE(tool.pair(7, 200), nullptr);
      EXPECT_EQ(tool.pair(7, 200)->media_type, kCodeCameraAudio);
      std::vector<uint8_t> heard;
      for (const Got& g : out.got) {
        EXPECT_EQ(g.media_type, kCodeCameraAudio);
        heard.push_back(g.bytes.empty() ? 0xFF : g.bytes.front());
      }
      EXPECT_EQ(heard, expected) << claimed << " messages claimed another code";
    }
  }
}

// One sound record as the push thread hands it on: frame `id` of run `run`
// at `record_time`.
struct SoundRecord {
  uint16_t id = 0;
  uint32_t run = 0;
  uint64_t record_time = 0;
};

// Plays `records` (in the order given, which must be by record time) as the
// push thread does: paced by their record times, the due frames let out
// before each, the stream's end after the last. Each frame carries its id
// and run; what was heard, as (id, run, record time), in order.
std::vector<std::tuple<uint16_t, uint32_t, uint64_t>> play_sound(
    const std::vector<SoundRecord>& records, size_t* most_pairs = nullptr,
    const std::function<void(const MEET_MRConverTool&)>& after = nullptr) {
  ManualMsTicks ticks(1000);
  MEET_MRConverTool tool(ticks);
  Collector out;
  tool.set_owner(&out);
  uint64_t last = records.empty() ? 0 : records.front().record_time;
  for (const SoundRecord& r : records) {
    ticks.advance(static_cast<uint32_t>(r.record_time - last));
    last = r.record_time;
    tool.CheckTimeout();
    const WireBytes m = audio_packet(head(kCodeCameraAudio, 7, 200), r.id,
                                     {static_cast<uint8_t>(r.id), static_cast<uint8_t>(r.id >> 8),
                                      static_cast<uint8_t>(r.run), static_cast<uint8_t>(r.run >> 8)});
    MediaRecordInfo info{r.record_time, 0, kMsgAudioPacket, 0};
    info.from_record = true;
    info.user_id = 7;
    info.resource_id = 200;
    info.media_type = kMediaAudio;
    info.run = r.run;
    tool.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    if (most_pairs != nullptr) *most_pairs = std::max(*most_pairs, tool.pair_count());
  }
  for (int i = 0; i < 100; ++i) {
    ticks.advance(20);
    tool.CheckTimeout();
  }
  if (after) after(tool);
  tool.DelUserResource(7, 200);
  std::vector<std::tuple<uint16_t, uint32_t, uint64_t>> heard;
  for (const Got& g : out.got) {
    EXPECT_EQ(g.bytes.size(), 4u);
    if (g.bytes.size() != 4) continue;
    heard.emplace_back(static_cast<uint16_t>(g.bytes[0] | g.bytes[1] << 8),
                       static_cast<uint32_t>(g.bytes[2] | g.bytes[3] << 8), g.record_time);
  }
  return heard;
}

// A recorder clock that stepped back inside a sound file: its frame numbers
// go on, its record times go back. Unless the step is longer than what was
// recorded before it, the two runs overlap in time and their records reach
// the assembler interleaved (the play queue orders them by time), each
// tagged with its run. Every frame of both runs is heard once, with its own
// record time, and the frames of one run in their order: for every step, at
// every eighth of the file, for frames of 20 and 64 ms, from frame numbers
// far from and close to their wrap, and with records of equal time taken
// either run first. A run whose records stopped is let go once the other
// is kRunIdleMs past it.
TEST(FrameDelivery, TheOverlappingRunsOfASteppedSoundFileAreEachHeardWhole) {
  constexpr uint64_t kBase = 1'000'000;
  constexpr uint64_t kLength = 12'000;  // ms recorded
  size_t cases = 0, failed = 0;
  for (const uint64_t frame_ms : {uint64_t{20}, uint64_t{64}}) {
    const size_t frames = kLength / frame_ms;
    for (const uint64_t back : {uint64_t{20}, uint64_t{500}, uint64_t{1000}, uint64_t{2000}, uint64_t{3000},
                                uint64_t{5000}, uint64_t{8000}, uint64_t{11000}, uint64_t{40000}}) {
      for (size_t eighth = 1; eighth < 8; ++eighth) {
        for (const uint16_t first_id : {uint16_t{0}, uint16_t{65300}}) {
          for (const bool second_first : {false, true}) {
            const std::string what = std::to_string(frame_ms) + " ms frames, " + std::to_string(back) +
                                     " ms back at " + std::to_string(eighth) + "/8, ids from " +
                                     std::to_string(first_id) + (second_first ? ", ties run 2 first" : "");
            SCOPED_TRACE(what);
            const int failures_before =
                ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
            ++cases;
            const size_t step_at = frames * eighth / 8;
            std::vector<SoundRecord> records;
            for (size_t i = 0; i < frames; ++i) {
              const uint32_t run = i < step_at ? 0 : 1;
              records.push_back({static_cast<uint16_t>(first_id + i), run,
                                 kBase + i * frame_ms - (run == 1 ? back : 0)});
            }
            std::stable_sort(records.begin(), records.end(), [&](const SoundRecord& a, const SoundRecord& b) {
              if (a.record_time != b.record_time) return a.record_time < b.record_time;
              return second_first ? a.run > b.run : a.run < b.run;
            });
            const uint64_t run_ends[2] = {kBase + (step_at - 1) * frame_ms,
                                          kBase + (frames - 1) * frame_ms - back};
            size_t most_pairs = 0;
            const auto heard = play_sound(records, &most_pairs, [&](const MEET_MRConverTool& tool) {
              // The run that stopped first goes once the other is far enough past it.
              const uint32_t stopped = run_ends[0] < run_ends[1] ? 0 : 1;
              const bool gone = run_ends[1 - stopped] > run_ends[stopped] + MEET_MRConverTool::kRunIdleMs;
              EXPECT_EQ(tool.pair(7, 200, stopped) == nullptr, gone) << "run " << stopped + 1;
            });
            EXPECT_LE(most_pairs, 2u);
            std::multiset<std::tuple<uint16_t, uint32_t, uint64_t>> want, got(heard.begin(), heard.end());
            for (const SoundRecord& r : records) want.insert({r.id, r.run, r.record_time});
            EXPECT_EQ(got.size(), heard.size());
            size_t unheard = 0;
            for (const auto& w : want) unheard += got.count(w) == 0 ? 1 : 0;
            EXPECT_EQ(unheard, 0u) << "of " << want.size();
            EXPECT_EQ(got, want);
            for (const uint32_t run : {0u, 1u}) {
              std::vector<uint16_t> order;
              for (const auto& [id, r, t] : heard) {
                if (r == run) order.push_back(static_cast<uint16_t>(id - first_id));
              }
              EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "run " << run + 1 << " out of order";
            }
            failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                              failures_before
                          ? 1
                          : 0;
          }
        }
      }
    }
  }
  std::printf("stepped sound files: %zu cases, %zu failed\n", cases, failed);
}

// A damaged index can cut a sound file into a run per record, the runs'
// times interleaved: no more than kMaxRunPairs pairs live at once, and the
// frames of the runs that give way are let out, not lost.
TEST(FrameDelivery, ASoundFileCutIntoManyRunsKeepsItsPairsBoundedAndLosesNothing) {
  for (const uint32_t runs : {2u, 4u, 5u, 16u, 600u}) {
    SCOPED_TRACE(std::to_string(runs) + " runs");
    std::vector<SoundRecord> records;
    for (uint16_t i = 0; i < 600; ++i) {
      // Record i of run i % runs: the runs take turns, each going on in time.
      records.push_back({i, i % runs, 1'000'000 + uint64_t{i} * 20});
    }
    size_t most_pairs = 0;
    const auto heard = play_sound(records, &most_pairs);
    EXPECT_LE(most_pairs, MEET_MRConverTool::kMaxRunPairs);
    std::multiset<std::tuple<uint16_t, uint32_t, uint64_t>> want, got(heard.begin(), heard.end());
    for (const SoundRecord& r : records) want.insert({r.id, r.run, r.record_time});
    EXPECT_EQ(got, want);
  }
}

TEST(FrameDelivery, MediaTypeCodesMapToThePlayersKinds) {
  const struct {
    int32_t code;
    bool delivered;
    int32_t kind;
  } rows[] = {{kCodeCameraVideo, true, 1}, {kCodeCameraAudio, true, 2}, {kCodeDocVideo, true, 3},
              {kCodeDocAudio, false, 0}, {9, false, 0}};
  for (const auto& row : rows) {
    FrameEntry entry;
    entry.tick_time = 17;
    entry.record_time = 1234567;
    MRFrameInfo f;
    f.media_type = row.code;
    f.SpeakUser = 7;
    f.resid = 3;
    f.frame = &entry;
    DpFrameInfo info{};
    EXPECT_EQ(to_dp_frame_info(f, info), row.delivered) << row.code;
    if (!row.delivered) continue;
    EXPECT_EQ(info.media_type, row.kind);
    EXPECT_EQ(info.user_id, 7);
    EXPECT_EQ(info.resource_id, 3);
    EXPECT_EQ(info.tick_time, 17);
    EXPECT_EQ(info.record_time, 1234567u);
  }
}

// The pictures that lead a decoder to a seek point carry the decode-only
// mark only for a player that asked for it: the interface gives data type 0
// to every media frame, and a player that follows it would hand marked
// video to its annotation engine. The mark ends with the stream's first
// frame past it either way.
std::vector<DpFrameInfo> g_seen;
void keep_frame(const DpFrameInfo* info, const void*, int) { g_seen.push_back(*info); }

TEST(FrameDelivery, TheDecodeOnlyMarkReachesOnlyAPlayerThatAskedForIt) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    g_seen.clear();
    FrameDelivery delivery(&keep_frame);
    delivery.set_decode_only_marks(asked);
    delivery.decode_only_through(7, 3, 2000);
    for (const uint64_t time : {1000u, 2000u, 2040u, 1500u}) {
      FrameEntry entry;
      entry.record_time = time;
      MRFrameInfo f;
      f.media_type = kCodeCameraVideo;
      f.SpeakUser = 7;
      f.resid = 3;
      f.frame = &entry;
      delivery.IMEET_MRConverTool_cb(&f);
    }
    const int32_t mark = asked ? kDpFrameDecodeOnly : 0;
    std::vector<int32_t> types;
    for (const DpFrameInfo& info : g_seen) types.push_back(info.data_type);
    EXPECT_EQ(types, (std::vector<int32_t>{mark, mark, 0, 0}));
  }
}

}  // namespace
}  // namespace recfeed_test
