// Real media through the frame side: x264 video and AAC audio cut and
// packetized by the writer come out of the assembler as the writer's
// source frames, byte for byte; with data packets dropped, exactly the
// frames the loss rules allow come out.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "recfeed/frame_assembler.h"
#include "recfeed/tests/frame_test_support.h"
#include "recfeed/tests/recording_fixture.h"
#include "tools/recwriter/media_packets.h"

namespace recfeed_test {
namespace {

using namespace recfeed;

// The struct takes the resource id before the media code, the reverse of this helper's parameters.
recwriter::StreamIdentity identity(uint8_t code, uint16_t resid) {
  return recwriter::StreamIdentity{31, 900, 5, 6, resid, code};
}

// Drops every `every`-th data packet (0: none).
struct Feed {
  explicit Feed(uint32_t every) : every(every) { tool.set_owner(&out); }
  void send(const recwriter::Message& m, int32_t id, uint64_t record_time, bool is_data) {
    // Only data packets advance the counter, because the test on is_data comes first; parity
    // packets always go through. With every at 20, the 20th, 40th and 60th data packets are
    // dropped.
    if (is_data && every != 0 && ++data_seen % every == 0) {
      lost.insert(record_time);
      return;
    }
    // The frame index travels as both record time and tick, so a delivered unit can be traced back
    // to its source frame.
    MediaRecordInfo info{record_time, static_cast<uint32_t>(record_time), id, 0};
    // Delivery runs before each intake, so frames completed by earlier packets leave before this
    // one is filed.
    tool.CheckTimeout();
    tool.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
  }
  // Many small steps are needed, not one long one: a frame that has timed out is given up one per
  // call. 400 calls of 10 ms move the clock 4000 ms.
  void drain(uint32_t ms_per_call, int calls) {
    for (int i = 0; i < calls; ++i) {
      ticks.advance(ms_per_call);
      tool.CheckTimeout();
    }
  }
  uint32_t every;
  uint32_t data_seen = 0;
  std::set<uint64_t> lost;  // record times (frame indexes) that lost a data packet
  ManualMsTicks ticks{5000};
  MEET_MRConverTool tool{ticks};
  Collector out;
};

class RealMedia : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(DropEvery, RealMedia, ::testing::Values(0u, 20u));

TEST_P(RealMedia, VideoFramesComeBackAsTheWriterCutThem) {
  const auto& frames = media().big_video;
  ASSERT_GT(frames.size(), 50u);
  Feed feed(GetParam());
  recwriter::VideoPacketizer packetizer(identity(0, 1), 2);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::vector<bool> is_data;
    const std::vector<recwriter::Message> ms = packetizer.packetize(frames[i], &is_data);
    for (size_t k = 0; k < ms.size(); ++k) feed.send(ms[k], kMsgVideoPacket, i, is_data[k]);
    feed.ticks.advance(40);
  }
  feed.drain(10, 400);

  // Units of one frame share its record time; join them back (an SPS-led
  // frame regains its trailer).
  std::map<uint64_t, std::vector<const Got*>> by_frame;
  // The pointers refer into the collector's list, so nothing may be fed or drained from here on.
  for (const Got& g : feed.out.got) by_frame[g.record_time].push_back(&g);
  std::set<uint64_t> expected;
  bool chain = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool complete = feed.lost.count(i) == 0;
    // A frame that misses a data packet breaks the chain, and so do the complete frames after it
    // until a complete key frame. With keys at 0 and 12 and a loss in frame 5, frames 0 to 4 and
    // 12 onward are expected.
    chain = complete && (frames[i].key || chain);
    if (chain) expected.insert(i);
  }
  std::set<uint64_t> delivered;
  for (const auto& [i, units] : by_frame) delivered.insert(i);
  EXPECT_EQ(delivered, expected);
  // Makes sure that the lossy run really lost something and the other run nothing.
  EXPECT_EQ(feed.lost.empty(), GetParam() == 0);
  for (const auto& [i, units] : by_frame) {
    ASSERT_LT(i, frames.size());
    std::vector<uint8_t> joined;
    for (const Got* g : units) joined.insert(joined.end(), g->bytes.begin(), g->bytes.end());
    if (frames[i].key) {
      ASSERT_EQ(units.size(), 3u) << i;
      EXPECT_EQ(units[0]->unit_type, kUnitSps);
      EXPECT_EQ(units[1]->unit_type, kUnitPps);
      EXPECT_EQ(units[2]->unit_type, kUnitIdr);
      // The trailer holds the SPS and PPS sizes, 16 bits each, which the delivered units no longer
      // carry.
      WireBytes trailer;
      put_u16(trailer, static_cast<uint16_t>(units[0]->bytes.size()));
      put_u16(trailer, static_cast<uint16_t>(units[1]->bytes.size()));
      joined.insert(joined.end(), trailer.begin(), trailer.end());
    } else {
      ASSERT_EQ(units.size(), 1u) << i;
    }
    EXPECT_EQ(joined, frames[i].bytes) << "frame " << i;
    EXPECT_EQ(units[0]->tick_time, static_cast<uint32_t>(i));
  }
}

TEST_P(RealMedia, AacFramesComeBackAsTheWriterCutThem) {
  const auto& frames = media().aac;
  ASSERT_GT(frames.size(), 50u);
  Feed feed(GetParam());
  recwriter::AudioPacketizer packetizer(identity(kCodeCameraAudio, 2), 1);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::vector<recwriter::Message> ms = packetizer.packetize(frames[i]);
    // The first message of each audio frame is its data packet, so with every at 20 frames 19, 39
    // and so on are lost.
    for (size_t k = 0; k < ms.size(); ++k) feed.send(ms[k], kMsgAudioPacket, i, k == 0);
    feed.ticks.advance(64);  // 1024 samples at 16 kHz
  }
  feed.drain(20, 200);
  std::vector<uint64_t> expected;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Unlike video, a lost audio frame costs only itself.
    if (feed.lost.count(i) == 0) expected.push_back(i);
  }
  // A vector, not a set, so a repeated or misordered frame fails the comparison too.
  std::vector<uint64_t> delivered;
  for (const Got& g : feed.out.got) {
    delivered.push_back(g.record_time);
    ASSERT_LT(g.record_time, frames.size());
    EXPECT_EQ(g.bytes, frames[g.record_time].bytes) << g.record_time;
    EXPECT_EQ(g.media_type, kCodeCameraAudio);
  }
  EXPECT_EQ(delivered, expected);
}

}  // namespace
}  // namespace recfeed_test
