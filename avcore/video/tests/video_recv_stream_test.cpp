// VideoRecvStream with a fake codec hub, fake renders and a fake clock; the
// decode loop is stepped by the test.
#include "avcore/video/video_recv_stream.h"

#include <gtest/gtest.h>

#include "avcore/core/tests/log_capture.h"
#include "avcore/video/decoder_choice.h"
#include "avcore/video/tests/packet_builder.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/video_packet_writer.h"

using namespace avcore;

namespace {

using vrtest::Extension;
using vrtest::FakeDecoder;
using vrtest::FakeRender;
using vrtest::FakeWorld;
using vrtest::H264Unit;
using vrtest::HevcPrefixed;
using vrtest::Packet;
using Step = VideoRecvStream::StepResult;

const std::vector<uint8_t> kSps = H264Unit(0x67, 12, 0x5a);
const std::vector<uint8_t> kPps = H264Unit(0x68, 4, 0x6b);

std::vector<uint8_t> Frame(uint8_t header, int64_t ts, int width = 640, int height = 480, uint8_t codecByte = 0,
                           size_t payload = 30) {
  return Packet(H264Unit(header, payload, 0x77), Extension(width, height, codecByte, static_cast<uint64_t>(ts)));
}
std::vector<uint8_t> Idr(int64_t ts, int width = 640, int height = 480) { return Frame(0x65, ts, width, height); }
std::vector<uint8_t> P(int64_t ts, int width = 640, int height = 480) { return Frame(0x41, ts, width, height); }
// A packet marked as the player marks the pictures leading to a seek point.
std::vector<uint8_t> DecodeOnly(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> marked;
  EXPECT_TRUE(MarkVideoPacketDecodeOnly(packet.data(), static_cast<int>(packet.size()), &marked));
  return marked;
}

class RecvStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = std::make_unique<VideoRecvStream>(world_.Env());
    stream_->SetStreamID(101);
    stream_->SetSynID("participant-7");
  }
  void TearDown() override { stream_.reset(); }

  void Push(const std::vector<uint8_t>& packet) {
    stream_->OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
  }
  // Steps the loop until the queue is empty or a frame waits.
  Step Drain() {
    Step step = Step::kConsumed;
    while ((step = stream_->DecodeStep()) == Step::kConsumed) {
    }
    return step;
  }
  void StartWithParameterSets() {
    ASSERT_EQ(stream_->StartStream(), 0);
    Push(Packet(kSps));
    Push(Packet(kPps));
  }
  // A player's stream in `window` showing a picture of the position a
  // seek leaves (49960 ms, heard at 50000).
  void ShowTheOldPosition(ZRWindowHandle window) {
    world_.isPlayer = 1;
    ASSERT_EQ(stream_->SetDisplayWindow(window, -2, -2), 0);
    StartWithParameterSets();
    stream_->SetAudioTime(50000);
    Push(Idr(49960));
    EXPECT_EQ(Drain(), Step::kIdle);
  }

  avtest::LogCapture log_;
  FakeWorld world_;
  std::unique_ptr<VideoRecvStream> stream_;
};

TEST_F(RecvStreamTest, FirstSpsThenKeyFrameRecreatesDecoderAtItsSize) {
  StartWithParameterSets();
  Push(P(1000));  // before any key frame
  Push(Idr(1040));
  Push(P(1080));
  EXPECT_EQ(Drain(), Step::kIdle);

  EXPECT_EQ(log_.count("VideoRecvStream::AnalysisVideo sps change, stream id : 101"), 1u);
  EXPECT_EQ(log_.count("Do not receive key frame"), 1u);
  ASSERT_EQ(world_.decoders.size(), 2u);  // 320x240 at start, then the key frame's size
  EXPECT_EQ(world_.Decoder(0).param.width, 320);
  EXPECT_TRUE(world_.Decoder(0).released);
  EXPECT_EQ(world_.Decoder(1).param.width, 640);
  EXPECT_EQ(world_.Decoder(1).param.height, 480);
  EXPECT_EQ(world_.Decoder(1).param.type, codec::kType264Soft);

  const auto& pushes = world_.Decoder(1).pushes;
  ASSERT_EQ(pushes.size(), 2u);
  std::vector<uint8_t> key = kSps;
  key.insert(key.end(), kPps.begin(), kPps.end());
  auto idr = H264Unit(0x65, 30, 0x77);
  key.insert(key.end(), idr.begin(), idr.end());
  EXPECT_EQ(pushes[0].bytes, key);
  EXPECT_EQ(pushes[0].keyFrame, 1);
  EXPECT_EQ(pushes[0].timestamp, 1040);
  EXPECT_EQ(pushes[1].bytes, H264Unit(0x41, 30, 0x77));
  EXPECT_EQ(pushes[1].keyFrame, 0);

  // The same SPS again changes nothing; another one, or another PPS,
  // re-creates the decoder, which gets nothing before a key picture.
  Push(Packet(kSps));
  Push(P(1120));
  Drain();
  EXPECT_EQ(world_.decoders.size(), 2u);
  struct Change {
    const char* what;
    std::vector<uint8_t> set;
  } changes[] = {{"a new SPS", H264Unit(0x67, 12, 0x5b)}, {"a new PPS", H264Unit(0x68, 4, 0x6c)}};
  int64_t ts = 1160;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const size_t decoders = world_.decoders.size();
    Push(Packet(c.set));
    Push(P(ts += 40));
    Drain();
    EXPECT_EQ(world_.decoders.size(), decoders) << "a P picture makes no decoder";
    Push(Idr(ts += 40));
    Push(P(ts += 40));
    Drain();
    ASSERT_EQ(world_.decoders.size(), decoders + 1);
    const auto& fresh = world_.Decoder(decoders).pushes;
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0].keyFrame, 1) << "the new decoder starts with the key picture";
    EXPECT_EQ(fresh[1].timestamp, ts);
  }
}

TEST_F(RecvStreamTest, HevcKeyFramePushCarriesParameterSetsWithoutPrefix) {
  ASSERT_EQ(stream_->StartStream(), 0);
  const std::vector<uint8_t> vpsSps{0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01};
  const std::vector<uint8_t> pps{0, 0, 0, 1, 0x44, 0x01, 0xc1};
  const std::vector<uint8_t> slice{0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x09};
  Push(Packet(HevcPrefixed(0x27, vpsSps)));
  Push(Packet(HevcPrefixed(0x28, pps)));
  Push(Packet(HevcPrefixed(0x25, slice), Extension(320, 240, 0x20, 500)));
  Drain();
  ASSERT_EQ(world_.decoders.size(), 2u);
  EXPECT_EQ(world_.Decoder(1).param.type, codec::kTypeHevcSoft);
  std::vector<uint8_t> expected = vpsSps;
  expected.insert(expected.end(), pps.begin(), pps.end());
  auto frame = HevcPrefixed(0x25, slice);
  expected.insert(expected.end(), frame.begin(), frame.end());
  ASSERT_EQ(world_.Decoder(1).pushes.size(), 1u);
  EXPECT_EQ(world_.Decoder(1).pushes[0].bytes, expected);
  EXPECT_EQ(world_.Decoder(1).pushes[0].keyFrame, 1);
}

TEST_F(RecvStreamTest, OversizedParameterSetsAndKeyFramesAreRefusedNotCopied) {
  StartWithParameterSets();
  Push(Packet(H264Unit(0x67, 96)));  // 101 bytes: one over the SPS store
  Push(Packet(HevcPrefixed(0x27, H264Unit(0x40, 252))));  // 257 bytes after the prefix
  EXPECT_EQ(stream_->QueuedFrames(), 2u);
  EXPECT_EQ(log_.count("[VideoRecvStream] : AnalysisVideo Failed"), 2u);

  // Fits the frame buffer alone, but not with its parameter sets in front.
  Push(Frame(0x65, 2000, 640, 480, 0, VideoRecvStream::kFrameBufferBytes - 10));
  Drain();
  EXPECT_EQ(log_.count("exceeds the frame buffer, dropped"), 1u);
  for (const auto& decoder : world_.decoders) EXPECT_TRUE(decoder->pushes.empty());
}

TEST_F(RecvStreamTest, PacingFollowsTheAudioPartner) {
  StartWithParameterSets();
  Push(Idr(9000));
  Drain();
  stream_->SetAudioTime(10000);  // the fake audio partner
  Push(P(10100));
  Push(P(10101));
  EXPECT_EQ(Drain(), Step::kWaiting);
  EXPECT_EQ(stream_->QueuedFrames(), 1u);  // 10,100 went at once
  stream_->SetAudioTime(10000 + 1);
  world_.clock += 10;
  EXPECT_EQ(Drain(), Step::kIdle);
  const auto& pushes = world_.decoders.back()->pushes;
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[2].timestamp, 10101);
}

TEST_F(RecvStreamTest, AudioStuckForASecondStopsPacingUntilItMovesAgain) {
  StartWithParameterSets();
  stream_->SetAudioTime(5000);
  Push(Idr(5000));
  Push(P(8000));
  EXPECT_EQ(Drain(), Step::kWaiting);
  world_.clock += 999;
  EXPECT_EQ(Drain(), Step::kWaiting);
  world_.clock += 1;
  EXPECT_EQ(Drain(), Step::kIdle);
  EXPECT_EQ(log_.count("VideoRecvStream[101] audio time long time no update"), 1u);

  stream_->SetAudioTime(5040);  // the partner speaks again
  Push(P(8040));
  EXPECT_EQ(Drain(), Step::kWaiting);
}

TEST_F(RecvStreamTest, PlayerSeekBackLetsOneFrameThrough) {
  world_.isPlayer = 1;
  StartWithParameterSets();
  stream_->SetAudioTime(30000);
  Push(Idr(30000));
  EXPECT_EQ(Drain(), Step::kIdle);
  stream_->SetAudioTime(50000);
  Push(P(40000));
  Drain();
  stream_->SetAudioTime(20000);  // seek back
  Push(P(40000));
  Push(P(40040));
  EXPECT_EQ(Drain(), Step::kWaiting);
  EXPECT_EQ(stream_->QueuedFrames(), 1u);
  EXPECT_EQ(world_.decoders.back()->pushes.back().timestamp, 40000);

  // The same jump outside player mode holds the frame.
  world_.isPlayer = 0;
  stream_->SetAudioTime(50000);
  Drain();
  stream_->SetAudioTime(20000);
  Push(P(40080));
  EXPECT_EQ(Drain(), Step::kWaiting);
}

// A seek back while playing: frames of the old position, held ahead of the
// audio when the seek came, are still queued when the audio of the new
// position, seconds earlier, starts. The new position's pictures behind
// them must not wait until the audio gets back to where the seek came from.
TEST_F(RecvStreamTest, PlayerSeekBackDrainsTheOldPositionThenPacesTheNewOne) {
  world_.isPlayer = 1;
  StartWithParameterSets();
  stream_->SetAudioTime(50000);
  Push(Idr(49960));
  Push(P(50000));
  for (int64_t ts = 50120; ts <= 50240; ts += 40) Push(P(ts));  // ahead of the audio
  EXPECT_EQ(Drain(), Step::kWaiting);
  EXPECT_EQ(stream_->QueuedFrames(), 4u);

  stream_->SetAudioTime(20000);  // the new position's first sound
  Push(Idr(19960));  // its key frame, fetched from before the seek point
  Push(P(20000));
  Push(P(20040));
  Push(P(20200));  // ahead of the new audio: paced again
  EXPECT_EQ(Drain(), Step::kWaiting);
  std::vector<int64_t> decoded;
  for (const auto& push : world_.decoders.back()->pushes) decoded.push_back(push.timestamp);
  const std::vector<int64_t> expected = {49960, 50000, 50120, 50160, 50200, 50240, 19960, 20000, 20040};
  EXPECT_EQ(decoded, expected);
  EXPECT_EQ(stream_->QueuedFrames(), 1u);
  stream_->SetAudioTime(20100);
  EXPECT_EQ(Drain(), Step::kIdle);
  EXPECT_EQ(world_.decoders.back()->pushes.back().timestamp, 20200);
}

// A seek while playing, before any sound of the new position: the frames
// of the old position wait for sound that will never come (the feed drops
// what it had not played). The new position's first picture must not wait
// behind them, nor, on a seek forward, for the new position's sound.
TEST_F(RecvStreamTest, PlayerSeekShowsTheNewPositionsFirstPictureAtOnce) {
  struct Case {
    const char* name;
    int64_t to;              // the new position's key frame
    bool nextWaitsForAudio;  // its next frame, with the old position's audio
  };
  for (const Case& c : {Case{"forward", 80000, true}, Case{"back", 20000, false}}) {
    SCOPED_TRACE(c.name);
    world_.isPlayer = 1;
    stream_ = std::make_unique<VideoRecvStream>(world_.Env());
    stream_->SetStreamID(101);
    StartWithParameterSets();
    stream_->SetAudioTime(50000);
    Push(Idr(49960));
    for (int64_t ts = 50120; ts <= 50240; ts += 40) Push(P(ts));  // ahead of the audio
    EXPECT_EQ(Drain(), Step::kWaiting);

    Push(Packet(kSps));
    Push(Packet(kPps));
    Push(Idr(c.to));
    Push(P(c.to + 40));
    Drain();
    const auto& pushes = world_.decoders.back()->pushes;
    ASSERT_GE(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].timestamp, 49960);
    EXPECT_EQ(pushes[1].timestamp, c.to);  // the old position's frames dropped
    EXPECT_EQ(stream_->QueuedFrames(), c.nextWaitsForAudio ? 1u : 0u);
    stream_.reset();
  }
  EXPECT_EQ(log_.count("VideoRecvStream[101] 4 frames of a position left by a seek dropped"), 2u);
}

// A seek to a point 2 s after a key frame: the pictures from the key frame
// up to the seek point come marked decode-only, all at once, while the
// clock still stands at the old position. They go to the decoder at once
// and in order, and none is shown; the seek point's picture is the first
// shown, and the pictures after it are paced again.
TEST_F(RecvStreamTest, PlayerSeekDecodesTheLeadInWithoutShowingIt) {
  constexpr ZRWindowHandle kWindow = 0xa0;
  constexpr int64_t kKey = 80000, kTarget = 82000;
  ShowTheOldPosition(kWindow);

  Push(Packet(kSps));
  Push(Packet(kPps));
  Push(DecodeOnly(Idr(kKey)));
  for (int64_t ts = kKey + 40; ts < kTarget; ts += 40) Push(DecodeOnly(P(ts)));
  Push(P(kTarget));
  Push(P(kTarget + 40));
  EXPECT_EQ(Drain(), Step::kWaiting);  // the picture after the seek point waits for its time
  EXPECT_EQ(stream_->QueuedFrames(), 1u);

  const auto& pushes = world_.decoders.back()->pushes;
  ASSERT_EQ(pushes.size(), 2u + (kTarget - kKey) / 40);
  for (size_t i = 1; i < pushes.size(); ++i) EXPECT_EQ(pushes[i].timestamp, kKey + 40 * static_cast<int64_t>(i - 1));
  FakeRender* render = world_.RenderFor(kWindow);
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(render->PictureCount(), 2u);
  EXPECT_EQ(render->pictures[0].timestamp, 49960);
  EXPECT_EQ(render->pictures[1].timestamp, kTarget);

  stream_->SetAudioTime(kTarget + 40);  // play goes on from the seek point
  EXPECT_EQ(Drain(), Step::kIdle);
  ASSERT_EQ(render->PictureCount(), 3u);
  EXPECT_EQ(render->pictures[2].timestamp, kTarget + 40);
}

// The lead-in to a seek point comes as one burst of decode-only frames,
// while a decoder holds only a few queued frames and throws away what
// passes them (the software decoder keeps 10, then discards up to the next
// key frame, past the seek point: nothing of the seek point was shown). The
// decode thread hands them over as pictures come back. A decoder that
// gives nothing back is not waited for past a stall time.
TEST_F(RecvStreamTest, DecodeOnlyFramesWaitForTheDecoderToGivePicturesBack) {
  constexpr ZRWindowHandle kWindow = 0xa0;
  constexpr int64_t kKey = 80000, kTarget = 82000;
  constexpr size_t kLeadIn = (kTarget - kKey) / 40;
  constexpr size_t kInFlight = VideoRecvStream::kDecodeOnlyInFlight;
  ShowTheOldPosition(kWindow);
  world_.deliverPictures = false;
  Push(DecodeOnly(Idr(kKey)));
  for (int64_t ts = kKey + 40; ts < kTarget; ts += 40) Push(DecodeOnly(P(ts)));
  Push(P(kTarget));
  EXPECT_EQ(Drain(), Step::kWaiting);
  FakeDecoder* decoder = world_.lastDecoder;
  const auto& pushes = world_.decoders.back()->pushes;
  ASSERT_EQ(pushes.size(), 1 + kInFlight);
  // Each picture back lets one more frame go, never more in flight.
  for (size_t answered = 1; answered < kLeadIn - kInFlight; ++answered) {
    decoder->Answer(1);
    EXPECT_EQ(Drain(), Step::kWaiting);
    ASSERT_EQ(pushes.size(), 1 + kInFlight + answered);
  }
  // The last of them goes, and the seek point's frame (not decode-only)
  // right behind it.
  decoder->Answer(1);
  EXPECT_EQ(Drain(), Step::kIdle);
  ASSERT_EQ(pushes.size(), 1 + kLeadIn + 1);
  EXPECT_EQ(pushes.back().timestamp, kTarget);
  decoder->Answer(kLeadIn + 1);
  FakeRender* render = world_.RenderFor(kWindow);
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(render->PictureCount(), 2u);
  EXPECT_EQ(render->pictures[1].timestamp, kTarget);

  // A decoder that gives nothing back: the frames wait out the stall, then go.
  for (int64_t ts = kKey + 3000; ts < kKey + 3000 + 40 * static_cast<int64_t>(kInFlight + 2); ts += 40)
    Push(DecodeOnly(P(ts)));
  EXPECT_EQ(Drain(), Step::kWaiting);
  ASSERT_EQ(pushes.size(), 1 + kLeadIn + 1 + kInFlight);
  world_.clock += VideoRecvStream::kDecodeOnlyStallMs - 1;
  EXPECT_EQ(Drain(), Step::kWaiting);
  world_.clock += 1;
  EXPECT_EQ(Drain(), Step::kIdle);
  EXPECT_EQ(pushes.size(), 1 + kLeadIn + 1 + kInFlight + 2);
  EXPECT_EQ(log_.count("decode-only frames gave no picture"), 1u);
}

void IgnoreRaw(int, const uint8_t*, int, int, int, int) {}

TEST_F(RecvStreamTest, RawCallbackTurnsPacingOff) {
  ASSERT_EQ(stream_->RegisterRawMediaFrameCallback(&IgnoreRaw), 0);
  StartWithParameterSets();
  stream_->SetAudioTime(0);
  Push(Idr(100000));
  EXPECT_EQ(Drain(), Step::kIdle);
  EXPECT_EQ(world_.decoders.back()->pushes.size(), 1u);
}

struct RawPicture {
  int streamID, width, height, length, value;
  uint8_t first, u;
};
std::vector<RawPicture>* g_raw = nullptr;
void RecordRaw(int id, const uint8_t* picture, int width, int height, int length, int value) {
  g_raw->push_back({id, width, height, length, value, picture[0], picture[width * height]});
}

TEST_F(RecvStreamTest, Nv12PicturesAreConvertedI420PassThrough) {
  for (uint32_t format : {codec::kPixNv12, codec::kPixI420}) {
    SCOPED_TRACE(format == codec::kPixNv12 ? "nv12" : "i420");
    FakeWorld world;
    world.pixFmt = format;
    std::vector<RawPicture> raw;
    g_raw = &raw;
    VideoRecvStream stream(world.Env());
    stream.RegisterRawMediaFrameCallback(&RecordRaw);
    ASSERT_EQ(stream.StartStream(), 0);
    for (const auto& packet : {Packet(kSps), Packet(kPps), Frame(0x65, 0x1234, 64, 32, 0x01)})
      stream.OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
    while (stream.DecodeStep() == Step::kConsumed) {
    }
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].width, 64);
    EXPECT_EQ(raw[0].length, 64 * 32 * 3 / 2);
    EXPECT_EQ(raw[0].value, 90);  // the orientation rides along
    EXPECT_EQ(raw[0].first, 0x34);
    EXPECT_EQ(raw[0].u, 0x40);  // the U plane, whichever layout came in
    g_raw = nullptr;
  }
}

TEST_F(RecvStreamTest, FailedReleaseKeepsDecoderAndPictureBufferFitsItsSize) {
  world_.pixFmt = codec::kPixNv12;
  StartWithParameterSets();
  Push(Idr(1000));
  Drain();
  world_.releaseResult = -5;
  EXPECT_EQ(stream_->StopStream(), -5);
  EXPECT_EQ(world_.decoders.size(), 2u);

  // The kept 640x480 decoder serves the next start; its NV12 pictures are
  // converted into a buffer of their own size (ASan checks the writes).
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.decoders.size(), 2u);
  Push(P(1040));
  Drain();
  EXPECT_EQ(world_.Decoder(1).pushes.size(), 2u);
  world_.releaseResult = 0;
}

TEST_F(RecvStreamTest, FailedReleaseOnSizeChangeDropsTheFrameAndKeepsTheOldSize) {
  StartWithParameterSets();
  Push(Idr(1000));
  Drain();
  world_.releaseResult = -3;
  Push(Idr(1040, 1280, 720));
  Drain();
  EXPECT_EQ(log_.count("Stop VideoDecoderRelease Failed!ret=-3"), 1u);
  StreamQosInfo info;
  ASSERT_EQ(stream_->GetQos(&info, 0), 0);
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(world_.decoders.size(), 2u);
  world_.releaseResult = 0;
}

constexpr ZRWindowHandle kA = 0xa0, kB = 0xb0, kC = 0xc0;

TEST_F(RecvStreamTest, WindowSlotRules) {
  ASSERT_EQ(stream_->SetDisplayWindow(kA, -2, -2), 0);
  ASSERT_EQ(stream_->StartStream(), 0);
  EXPECT_EQ(world_.renderParams.back().width, 320);
  EXPECT_EQ(world_.RenderFor(kA)->timePointCalls.load(), 1);

  ASSERT_EQ(stream_->SetDisplayWindow(kB, -2, -2), 0);
  ASSERT_EQ(stream_->SetDisplayWindow(kC, -2, -2), 0);  // replaces B, not A
  EXPECT_NE(world_.RenderFor(kA), nullptr);
  EXPECT_EQ(world_.RenderFor(kB), nullptr);
  EXPECT_NE(world_.RenderFor(kC), nullptr);
  EXPECT_EQ(world_.RenderFor(kC)->timePointCalls.load(), 0);

  size_t made = world_.renderParams.size();
  ASSERT_EQ(stream_->SetDisplayWindow(kA, -1, -1), 0);  // other aspect: re-created
  EXPECT_EQ(world_.renderParams.size(), made + 1);
  EXPECT_EQ(world_.RenderFor(kA)->param.aspx, -1);
  made = world_.renderParams.size();
  ASSERT_EQ(stream_->SetDisplayWindow(kA, -1, -1), 0);  // same pair: nothing
  EXPECT_EQ(world_.renderParams.size(), made);

  ASSERT_EQ(stream_->RemoveDisplayWindow(kA, 0, 0), 0);
  EXPECT_EQ(stream_->RemoveDisplayWindow(kA, 0, 0), -10001);
  ASSERT_EQ(stream_->SetDisplayWindow(kB, -1, -1), 0);  // fills slot 0, C stays
  EXPECT_NE(world_.RenderFor(kB), nullptr);
  EXPECT_NE(world_.RenderFor(kC), nullptr);
  EXPECT_EQ(world_.liveRenders.size(), 2u);

  ASSERT_EQ(stream_->StopStream(), 0);
  EXPECT_TRUE(world_.liveRenders.empty());
  // Stopped, both slots taken: accepted, nothing changes.
  EXPECT_EQ(stream_->SetDisplayWindow(kA, 1, 1), 0);
  ZRWindowHandle first = 0;
  int aspx = 0, aspy = 0;
  ASSERT_EQ(stream_->GetDisplayWindow(&first, &aspx, &aspy), 0);
  EXPECT_EQ(first, kB);
  EXPECT_EQ(aspx, -1);
  EXPECT_EQ(stream_->SetDisplayWindow(0, 1, 1), -10001);
}

TEST_F(RecvStreamTest, RenderFailuresOnWindowChangeKeepTheWindow) {
  ASSERT_EQ(stream_->StartStream(), 0);
  world_.failRenderCreate = true;
  EXPECT_EQ(stream_->SetDisplayWindow(kA, -2, -2), -10000);
  world_.failRenderCreate = false;
  world_.renderStartResult = 7;
  EXPECT_EQ(stream_->SetDisplayWindow(kB, -2, -2), -9977);
  EXPECT_TRUE(world_.liveRenders.empty());
  world_.renderStartResult = 0;
  EXPECT_EQ(stream_->RemoveDisplayWindow(kA, 0, 0), 0);  // recorded all along
  EXPECT_EQ(stream_->RemoveDisplayWindow(kB, 0, 0), 0);
}

TEST_F(RecvStreamTest, StartFailsCleanlyWhenARenderCannotBeMade) {
  stream_->SetDisplayWindow(kA, -2, -2);
  world_.failRenderCreate = true;
  EXPECT_EQ(stream_->StartStream(), -9996);
  StreamQosInfo info;
  EXPECT_EQ(stream_->GetQos(&info, 0), -1);  // still stopped
  world_.failRenderCreate = false;
  // A render without OpenGL on its window: its start's own code, which the
  // player turns into the tile's words.
  world_.renderStartResult = kRenderNoOpenGl;
  EXPECT_EQ(stream_->StartStream(), kRenderNoOpenGl);
  EXPECT_TRUE(world_.liveRenders.empty());
  EXPECT_EQ(stream_->GetQos(&info, 0), -1);
  world_.renderStartResult = 0;
  EXPECT_EQ(stream_->StartStream(), 0);
}

TEST_F(RecvStreamTest, MirrorRecreatesRendersKeepingTheirRecord) {
  world_.defaultPictures[1] = "/pics/local.png";
  stream_->SetDisplayWindow(kA, 4, 3);
  stream_->SetDisplayWindow(kB, 4, 3);
  ASSERT_EQ(stream_->StartStream(), 0);
  ASSERT_EQ(stream_->SetIsMirror(1), 0);
  ASSERT_EQ(world_.liveRenders.size(), 2u);
  for (ZRWindowHandle window : {kA, kB}) {
    FakeRender* render = world_.RenderFor(window);
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->param.isMirror, 1);
    EXPECT_EQ(render->param.width, 320);
    EXPECT_EQ(render->param.aspx, 4);
    EXPECT_EQ(render->timePointCalls.load(), 0);
    EXPECT_EQ(render->defaults, std::vector<std::string>{"1:/pics/local.png"});
  }
  EXPECT_EQ(world_.rendersDestroyed, 2);
}

TEST_F(RecvStreamTest, RenderingOffStillFeedsRawCallbacksAndLiveStreams) {
  std::vector<RawPicture> raw;
  g_raw = &raw;
  stream_->SetDisplayWindow(kA, -2, -2);
  stream_->RegisterRawMediaFrameCallback(&RecordRaw);
  ASSERT_EQ(stream_->RegisterLiveStreamID(650), 0);
  EXPECT_EQ(stream_->RegisterLiveStreamID(650), -10001);
  StartWithParameterSets();
  ASSERT_EQ(stream_->SetIsRenderVideo(0), 0);
  int flag = -1;
  stream_->GetIsRenderVideo(&flag);
  EXPECT_EQ(flag, 0);
  Push(Idr(1000));
  Push(P(1040));
  Drain();
  EXPECT_EQ(world_.RenderFor(kA)->PictureCount(), 0u);
  EXPECT_EQ(raw.size(), 2u);
  ASSERT_EQ(world_.livePictures.size(), 2u);
  EXPECT_EQ(world_.livePictures[0].liveID, 650);
  EXPECT_STREQ(std::string(world_.livePictures[0].info.synID, 13).c_str(), "participant-7");
  EXPECT_EQ(world_.livePictures[0].info.width, 640);
  EXPECT_EQ(world_.livePictures[0].info.fps, 25);

  stream_->SetIsRenderVideo(5);  // started: stored as 1
  stream_->GetIsRenderVideo(&flag);
  EXPECT_EQ(flag, 1);
  Push(P(1080));
  Drain();
  EXPECT_EQ(world_.RenderFor(kA)->PictureCount(), 1u);
  stream_->StopStream();
  stream_->SetIsRenderVideo(5);  // stopped: as given
  stream_->GetIsRenderVideo(&flag);
  EXPECT_EQ(flag, 5);
  g_raw = nullptr;
}

TEST_F(RecvStreamTest, RefusingRenderEndsThatPicturesDelivery) {
  world_.renderInputResultOfFirst = -3;
  stream_->SetDisplayWindow(kA, -2, -2);
  stream_->SetDisplayWindow(kB, -2, -2);
  stream_->RegisterLiveStreamID(601);
  StartWithParameterSets();
  Push(Idr(1000));
  Drain();
  EXPECT_EQ(world_.RenderFor(kA)->PictureCount(), 1u);
  EXPECT_EQ(world_.RenderFor(kB)->PictureCount(), 0u);
  EXPECT_TRUE(world_.livePictures.empty());
  EXPECT_EQ(log_.count("InputMediaFrame Failed!ret=-3"), 1u);
}

TEST_F(RecvStreamTest, OrientationChangeReachesRenders) {
  stream_->SetDisplayWindow(kA, -2, -2);
  StartWithParameterSets();
  Push(Frame(0x65, 1000, 640, 480, 0x02));
  Drain();
  EXPECT_EQ(world_.RenderFor(kA)->lastOrientation.load(), 180);
  EXPECT_EQ(world_.decoders.back()->pushes.back().value, 180);
}

std::vector<int>* g_events = nullptr;
void RecordEvent(int event, void* data) { g_events->push_back(event * 1000 + *static_cast<int32_t*>(data)); }

TEST_F(RecvStreamTest, DecoderAsksForKeyFrameThroughHostEvent) {
  std::vector<int> events;
  g_events = &events;
  ASSERT_EQ(stream_->StartStream(), 0);
  world_.lastDecoder->RaiseError(0);
  EXPECT_EQ(log_.count("no event callback, stream id : 101"), 1u);
  world_.event = &RecordEvent;
  world_.lastDecoder->RaiseError(0);
  world_.lastDecoder->RaiseError(3);
  EXPECT_EQ(events, std::vector<int>{101});
  EXPECT_EQ(log_.count("unknown event id : 3, stream id : 101"), 1u);
  g_events = nullptr;
}

TEST_F(RecvStreamTest, VideoTimeDifferenceForTheAudioPartner) {
  int64_t diff = 0;
  stream_->GetVideoTimeDiff(&diff, -1, -1);
  EXPECT_EQ(diff, -1);
  ASSERT_EQ(stream_->StartStream(), 0);
  world_.clock = 100000;
  Push(P(1000));  // fixes the line: base |1000 - 100000|
  stream_->GetVideoTimeDiff(&diff, -1, -1);
  EXPECT_EQ(diff, 99000);
  world_.clock = 100140;  // 140 ms later, 40 ms of video: 100 ms late
  Push(P(1040));
  stream_->GetVideoTimeDiff(&diff, -1, -1);
  EXPECT_EQ(diff, 99100);
}

// Packet stamps are any 64-bit value; the lag and pacing arithmetic must
// not overflow on them (UBSan in the sanitizer build).
TEST_F(RecvStreamTest, ExtremeTimeStampsDoNotOverflow) {
  StartWithParameterSets();
  Push(Idr(1000));
  Drain();
  stream_->SetAudioTime(INT64_MAX - 10);
  for (int64_t ts : {INT64_MIN, INT64_MAX, int64_t{-1}}) Push(P(ts));
  Drain();
  int64_t diff = 0;
  stream_->GetVideoTimeDiff(&diff, -1, -1);
  stream_->SetAudioTime(avcore::kNoAudioTime);
  Drain();
  EXPECT_EQ(stream_->QueuedFrames(), 0u);
}

TEST(DecoderChoice, TypesAndNames) {
  using namespace codec;
  EXPECT_EQ(avcore::ChooseDecoderType(0, 0, -1), kType264Soft);
  EXPECT_EQ(avcore::ChooseDecoderType(8, 1, -1), kTypeHevcHard);
  EXPECT_EQ(avcore::ChooseDecoderType(9, 1, 0), kType264KpSoft);  // the file overrides
  EXPECT_EQ(avcore::ChooseDecoderType(0, 0, 1), kType264Hard);
  EXPECT_STREQ(avcore::DecoderName(0, kType264Hard), "Intel Hard H264");
  EXPECT_STREQ(avcore::DecoderName(0, kType264Nvidia), "Nvidia Hard H264");
  EXPECT_STREQ(avcore::DecoderName(8, kType265Intel), "Intel Hard HEVC");
  EXPECT_STREQ(avcore::DecoderName(8, kTypeHevcSoft), "Soft HEVC");
  EXPECT_STREQ(avcore::DecoderName(9, kType264KpHard), "Hard 264+");
  EXPECT_STREQ(avcore::DecoderName(0, kType264Soft), "Soft H264");
}

}  // namespace
