// Frames the assembler gives back decode with CodecHub's software H.264
// and AAC decoders to the same pictures and samples as the writer's source
// frames (compared by checksum).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "codec/audiobase/tests/frame_collector.h"
#include "codec/codec_types.h"
#include "codec/common/tests/test_log_writer.h"
#include "codec/hub/codec_hub.h"
#include "codec/plugin/x264plug/tests/picture_sink.h"
#include "recfeed/frame_assembler.h"
#include "recfeed/tests/frame_test_support.h"
#include "recfeed/tests/recording_fixture.h"
#include "tools/recwriter/media_packets.h"

namespace recfeed_test {
namespace {

using namespace recfeed;

// Appends the NAL units of recorded units (u32 head: length << 8 |
// extension length; start code, NAL, extension), each with its start code,
// to an Annex-B access unit.
void annex_b_units(const std::vector<uint8_t>& recorded, size_t end, std::vector<uint8_t>& out) {
  // Walks the units up to end and copies only the NAL part of each. A head with length 30 and
  // extension length 4 appends 30 bytes and moves on by 4 + 34. The length already includes the
  // start code, so none is added here.
  size_t at = 0;
  while (at + 4 <= end) {
    const uint32_t head = recorded[at] | (recorded[at + 1] << 8) | (recorded[at + 2] << 16) |
                          (static_cast<uint32_t>(recorded[at + 3]) << 24);
    const uint32_t n = head >> 8;
    at += 4;
    // A unit that claims more than is left ends the walk and keeps the units before it. at never
    // exceeds end here, so the subtraction cannot wrap, and a 24-bit length plus an 8-bit one fits
    // in 32 bits.
    if (n + (head & 0xff) > end - at) break;
    out.insert(out.end(), recorded.begin() + static_cast<long>(at),
               recorded.begin() + static_cast<long>(at + n));
    at += n + (head & 0xff);
  }
}

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Decodes the access units in order; the checksums of the pictures.
std::vector<uint64_t> decode(const std::vector<std::vector<uint8_t>>& units) {
  codec_test::PictureSink sink;
  VideoCodecParam param{};
  param.type = codec::kType264Soft;
  param.width = 320;
  param.height = 240;
  param.fps = 25;
  IVideoCodec* decoder = ZRVideoCodecCreate(&param, 0, &sink);
  EXPECT_NE(decoder, nullptr);
  // The expectation above does not leave the function, so a null decoder has to be turned away
  // here.
  if (decoder == nullptr) return {};
  EXPECT_EQ(ZRVideoCodecSetCallBack(decoder, codec_test::PictureSink::on_frame,
                                    codec_test::PictureSink::on_error), 0);
  EXPECT_EQ(ZRVideoCodecInit(decoder, &param), 0);
  size_t pictures = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    // The codec buffer takes a writable pointer while the units are const, so each push works on
    // its own copy.
    std::vector<uint8_t> copy = units[i];
    // Byte 4 follows the four-byte start code, and its low five bits are the NAL unit type. An
    // access unit that opens with an SPS is flagged as a key frame; one too short to have that
    // byte counts as type 0.
    const int type = copy.size() > 4 ? (copy[4] & 0x1f) : 0;
    VCodecBuffer frame{copy.data(), static_cast<int32_t>(copy.size()), static_cast<int32_t>(i),
                       40 * i, static_cast<uint8_t>(type == kUnitSps)};
    ZRPushVideoFrame(decoder, &frame);
    // Pushes in lockstep: picture i + 1 must arrive before the next unit goes in. A missing
    // picture ends the loop, so one failure does not cost a timeout for each remaining unit.
    if (!sink.wait_for(++pictures, 10)) {
      ADD_FAILURE() << "no picture for access unit " << i;
      break;
    }
  }
  ZRVideoCodecRelease(decoder);
  ZRVideoCodecDestroy(decoder);
  std::vector<uint64_t> sums;
  // Runs after the decoder is destroyed, so the outputs are complete.
  for (const auto& o : sink.outputs()) sums.push_back(fnv1a(o.bytes));
  return sums;
}

// Decodes ADTS frames in order; the checksum of all samples.
uint64_t decode_aac(const std::vector<std::vector<uint8_t>>& frames, size_t& samples) {
  pcm_test::FrameCollector decoded;
  AudioCodecParam param{codec::kTypeAac, 16000, 1, 16, 32000};
  IAudioCodec* decoder = ZRAudioCodecCreate(&param, 0, &decoded);
  EXPECT_NE(decoder, nullptr);
  if (decoder == nullptr) return 0;
  EXPECT_EQ(ZRAudioCodecSetCallBack(decoder, &pcm_test::FrameCollector::callback, 0), 0);
  EXPECT_EQ(ZRAudioCodecInit(decoder, &param), 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::vector<uint8_t> copy = frames[i];
    // A frame of 1024 samples at 16000 Hz lasts 64 ms, so the time stamps run 64, 128, 192.
    ACodecBuffer frame{copy.data(), static_cast<int32_t>(copy.size()), 64 * i + 64};
    ZRPushAudioFrame(decoder, &frame);
  }
  EXPECT_TRUE(decoded.wait_for(frames.size() - 1));  // the first frame yields no samples
  const std::vector<int16_t> pcm = decoded.samples();
  EXPECT_EQ(ZRAudioCodecRelease(decoder), 0);
  ZRAudioCodecDestroy(decoder);
  samples = pcm.size();
  std::vector<uint8_t> bytes(pcm.size() * 2);
  std::memcpy(bytes.data(), pcm.data(), bytes.size());
  return fnv1a(bytes);
}

// Sets the log functions and enters the codec library once for the whole suite; the tests create
// their decoders between EnterCodec and LeaveCodec.
class Decoded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto w = codec_test::kTestWriters;
    SetLogFun(w[0], w[1], w[2], w[3]);
    EnterCodec();
  }
  static void TearDownTestSuite() { LeaveCodec(); }
};

TEST_F(Decoded, AssembledVideoDecodesToTheSourcePictures) {
  const auto& frames = media().big_video;
  ManualMsTicks ticks(100);
  MEET_MRConverTool tool(ticks);
  Collector out;
  tool.set_owner(&out);
  recwriter::StreamIdentity id{3, 4, 5, 6, 1, 0};
  recwriter::VideoPacketizer packetizer(id, 1);
  for (size_t i = 0; i < frames.size(); ++i) {
    for (const auto& m : packetizer.packetize(frames[i])) {
      // The frame index stands in for the record time. It comes back with each assembled unit and
      // tells which frame the unit belongs to.
      MediaRecordInfo info{i, 0, kMsgVideoPacket, 0};
      tool.CheckTimeout();
      tool.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    }
    ticks.advance(40);
  }
  // The clock is manual, so time has to be moved on after the last packet: 20 steps of 20 ms give
  // the assembler 400 ms to hand out what it still holds.
  for (int i = 0; i < 20; ++i) {
    ticks.advance(20);
    tool.CheckTimeout();
  }
  // The units of one frame share its record time.
  std::map<uint64_t, std::vector<uint8_t>> by_frame;
  // The map is ordered by frame index, so the access units come out in source order, each built
  // from its units in the order they were delivered.
  for (const Got& g : out.got) annex_b_units(g.bytes, g.bytes.size(), by_frame[g.record_time]);
  std::vector<std::vector<uint8_t>> assembled;
  for (auto& [i, au] : by_frame) assembled.push_back(std::move(au));
  std::vector<std::vector<uint8_t>> source(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    // The last 4 bytes of a key frame are left out of the walk; otherwise they would be read as
    // the head of one more unit.
    annex_b_units(f.bytes, f.key ? f.bytes.size() - 4 : f.bytes.size(), source[i]);
  }
  ASSERT_EQ(assembled.size(), source.size());

  const std::vector<uint64_t> from_feed = decode(assembled);
  const std::vector<uint64_t> from_source = decode(source);
  // Checked apart from the comparison below, which two equally short lists would also pass.
  EXPECT_EQ(from_feed.size(), frames.size());
  EXPECT_EQ(from_feed, from_source);
}

TEST_F(Decoded, AssembledAacDecodesToTheSourceSamples) {
  const auto& frames = media().aac;
  ManualMsTicks ticks(100);
  MEET_MRConverTool tool(ticks);
  Collector out;
  tool.set_owner(&out);
  recwriter::AudioPacketizer packetizer(recwriter::StreamIdentity{3, 4, 5, 6, 2, 1}, 1);
  for (size_t i = 0; i < frames.size(); ++i) {
    for (const auto& m : packetizer.packetize(frames[i])) {
      MediaRecordInfo info{i, 0, kMsgAudioPacket, 0};
      tool.CheckTimeout();
      tool.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    }
    ticks.advance(64);
  }
  // The audio test lets 200 steps of 20 ms pass, 4 seconds in all, against 400 ms for video.
  for (int i = 0; i < 200; ++i) {
    ticks.advance(20);
    tool.CheckTimeout();
  }
  std::vector<std::vector<uint8_t>> assembled;
  // Unlike video, each output is taken as one whole frame, so no grouping by record time is
  // needed.
  for (const Got& g : out.got) assembled.push_back(g.bytes);
  std::vector<std::vector<uint8_t>> source;
  for (const auto& f : frames) source.push_back(f.bytes);
  ASSERT_EQ(assembled.size(), source.size());
  size_t from_feed_samples = 0, from_source_samples = 0;
  const uint64_t from_feed = decode_aac(assembled, from_feed_samples);
  const uint64_t from_source = decode_aac(source, from_source_samples);
  // The first frame yields no samples and each later one 1024. This lower bound keeps two empty or
  // cut-off decodes from passing as equal.
  EXPECT_GE(from_feed_samples, 1024 * (frames.size() - 1));
  EXPECT_EQ(from_feed_samples, from_source_samples);
  EXPECT_EQ(from_feed, from_source);
}

}  // namespace
}  // namespace recfeed_test
