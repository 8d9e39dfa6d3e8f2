// Two participants' picture streams on the player's shared record clock,
// with a fake codec hub and fake renders, the decode loops stepped by hand
// on a fake millisecond clock. The sound master is played by the test: it
// reports what is heard every 20 ms, as an audio stream does.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "avcore/core/record_clock.h"
#include "avcore/core/tests/log_capture.h"
#include "corekit/tests/wait_until.h"
#include "avcore/video/tests/packet_builder.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/video_packet_writer.h"
#include "avcore/video/video_recv_stream.h"

using namespace avcore;

namespace {

using vrtest::Extension;
using vrtest::FakeWorld;
using vrtest::H264Unit;
using vrtest::Packet;

constexpr int kFrameMs = 40;
constexpr int kMasterAudio = 301;

std::vector<uint8_t> Picture(uint8_t header, int64_t ts) {
  return Packet(H264Unit(header, 30, 0x77), Extension(640, 480, 0, static_cast<uint64_t>(ts)));
}
// A picture marked as the player marks the ones leading to a seek point.
std::vector<uint8_t> DecodeOnly(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> marked;
  EXPECT_TRUE(MarkVideoPacketDecodeOnly(packet.data(), static_cast<int>(packet.size()), &marked));
  return marked;
}

class SharedClockTest : public ::testing::Test {
 protected:
  struct Participant {
    std::unique_ptr<VideoRecvStream> stream;
    ZRWindowHandle window;
    // Record time of each picture -> the fake clock when it reached the
    // render.
    std::map<int64_t, int64_t> shown;
  };

  void SetUp() override {
    world_.isPlayer = 1;
    world_.margin = 0;
    start_ = world_.clock.load();
  }
  void TearDown() override {
    for (Participant& p : participants_) p.stream->StopStream();
  }

  // A participant's picture stream, set up now and given pictures from
  // record time `from` to `to` at once (the feed's burst behind a slow
  // set-up), starting with a key frame.
  Participant& SetUpParticipant(ZRWindowHandle window, int64_t from, int64_t to) {
    VideoRecvEnv env = world_.Env();
    env.recordClock = &clock_;
    Participant& p = participants_.emplace_back();
    p.stream = std::make_unique<VideoRecvStream>(env);
    p.stream->SetStreamID(101 + static_cast<int>(participants_.size()));
    p.window = window;
    EXPECT_EQ(p.stream->SetDisplayWindow(window, -2, -2), 0);
    EXPECT_EQ(p.stream->StartStream(), 0);
    Push(p, Packet(H264Unit(0x67, 12, 0x5a)));
    Push(p, Packet(H264Unit(0x68, 4, 0x6b)));
    for (int64_t ts = from; ts <= to; ts += kFrameMs) Push(p, Picture(ts == from ? 0x65 : 0x41, ts));
    return p;
  }
  void Push(Participant& p, const std::vector<uint8_t>& packet) {
    p.stream->OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
  }

  // One millisecond of the fake clock: the master reports every 20 ms
  // (unless `stalled`), then every stream decodes what is due.
  void Tick(bool stalled = false) {
    ++world_.clock;
    // A report missed while decoding held the thread comes late, one a tick.
    const bool due = world_.clock - start_ >= nextReport_;
    if (due) nextReport_ += 20;
    if (stalled) return;  // nothing of the process runs
    if (due && soundPlays_ && silent_) {
      heard_ += 20;  // the recording goes on, with nothing to hear
      clock_.Silent(kMasterAudio);
    } else if (due && soundPlays_) {
      clock_.MasterReport(kMasterAudio, heard_ += 20);
    }
    for (Participant& p : participants_) {
      while (p.stream->DecodeStep() == VideoRecvStream::StepResult::kConsumed) {
      }
      vrtest::FakeRender* render = world_.RenderFor(p.window);
      ASSERT_NE(render, nullptr);
      std::lock_guard<std::mutex> lock(render->mutex);
      for (const vrtest::RenderCall& call : render->pictures) p.shown.emplace(call.timestamp, world_.clock.load());
    }
  }
  void RunUntilHeard(int64_t recordTime) {
    while (heard_ < recordTime) Tick();
  }
  void RunFor(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) Tick();
  }

  avtest::LogCapture log_;
  FakeWorld world_;
  RecordClock clock_{[this] { return world_.clock.load(); }};
  int64_t start_ = 0;
  int64_t heard_ = 10000;  // what the master's sound is at
  int64_t nextReport_ = 20;  // fake ms after start_ of the master's next report
  bool soundPlays_ = true;   // false: the sound is still on its way (nothing reports)
  bool silent_ = false;      // the master has nothing to play (a gap in its sound)
  std::deque<Participant> participants_;
};

TEST_F(SharedClockTest, StreamsSetUpApartShowTheSameRecordTimeTogether) {
  clock_.MasterReport(kMasterAudio, heard_);
  Participant& first = SetUpParticipant(0xa0, 10000, 11200);
  RunFor(250);
  // The second participant's stream comes 250 ms later, its pictures from
  // 10240 on in one burst.
  Participant& second = SetUpParticipant(0xb0, 10240, 11200);
  RunUntilHeard(11200);

  // The picture that was already due when the stream came goes at once;
  // every later one is shown with the first participant's of the same
  // record time, when the sound reaches it.
  EXPECT_EQ(second.shown.at(10240), start_ + 251);
  for (int64_t ts = 10280; ts <= 11200; ts += kFrameMs) {
    SCOPED_TRACE(ts);
    ASSERT_TRUE(first.shown.count(ts) && second.shown.count(ts));
    EXPECT_EQ(second.shown.at(ts), first.shown.at(ts));
    EXPECT_EQ(first.shown.at(ts), start_ + (ts - 10000));
  }
}

// The machine stops for 300 ms: the sound resumes where it stopped, and the
// pictures with it, instead of keeping the clock's old offset and rushing
// through 300 ms of pictures at once.
TEST_F(SharedClockTest, StallReanchorsThePicturesOnTheSound) {
  clock_.MasterReport(kMasterAudio, heard_);
  Participant& first = SetUpParticipant(0xa0, 10000, 11200);
  Participant& second = SetUpParticipant(0xb0, 10000, 11200);
  RunUntilHeard(10400);
  for (int i = 0; i < 300; ++i) Tick(/*stalled=*/true);
  const int64_t resumed = world_.clock.load();
  RunUntilHeard(11200);

  for (int64_t ts = 10440; ts <= 11200; ts += kFrameMs) {
    SCOPED_TRACE(ts);
    EXPECT_EQ(first.shown.at(ts), second.shown.at(ts));
  }
  // The clock ran on only a little past the last report: those pictures go
  // before the sound's first report; every later one when the sound
  // reaches it.
  const int64_t ranOn = 10400 + RecordClock::kLongestRunMs;
  for (int64_t ts = 10440; ts <= ranOn; ts += kFrameMs) EXPECT_EQ(first.shown.at(ts), resumed + 1);
  for (int64_t ts = ranOn + kFrameMs; ts <= 11200; ts += kFrameMs) {
    SCOPED_TRACE(ts);
    EXPECT_EQ(first.shown.at(ts), resumed + (ts - 10400));
  }
}

// The master's sound has a 3 s gap (a muted microphone) while the pictures
// go on: they keep their time through it instead of all waiting for the
// sound to come back, and the sound that returns pulls the clock to it.
TEST_F(SharedClockTest, PicturesKeepTimeThroughAGapInTheSound) {
  clock_.MasterReport(kMasterAudio, heard_);
  Participant& p = SetUpParticipant(0xa0, 10000, 14000);
  RunUntilHeard(10400);
  silent_ = true;
  RunUntilHeard(13400);
  silent_ = false;
  RunUntilHeard(14000);
  for (int64_t ts = 10040; ts <= 14000; ts += kFrameMs) {
    SCOPED_TRACE(ts);
    ASSERT_TRUE(p.shown.count(ts));
    EXPECT_NEAR(p.shown.at(ts), start_ + (ts - 10000), kFrameMs) << "shown within a frame of its time";
  }
}

// A seek while paused: the clock stands at the paused position, nothing is
// heard, and the feed brings the lead-in from the key frame as decode-only
// pictures, then the seek point. The seek point shows at once however near
// the paused position it lies (a seek less than a second ahead waited for
// the held clock to go stale, a second); the picture after it waits for
// the new position's sound. Pictures that arrived for the position left
// and never showed (the feed runs ahead of the clock) go without being
// shown: the lead-in behind them began less than a second after the last
// of them, and the seek point waited behind them for the held clock.
TEST_F(SharedClockTest, APausedSeekShowsItsSeekPointAtOnce) {
  struct Case {
    int64_t ahead;        // of the paused position, 10400
    int64_t queuedUntil;  // pictures of the position left queued up to here
  };
  const Case cases[] = {
      {300, 10400}, {900, 10400}, {3000, 10400}, {1500, 11200}, {300, 11200}, {3000, 11200},
  };
  ZRWindowHandle window = 0xa0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ahead << " ms ahead, queued until " << c.queuedUntil);
    TearDown();
    participants_.clear();
    heard_ = 10000;
    soundPlays_ = true;
    clock_.Hold(false);
    clock_.Reset();
    clock_.MasterReport(kMasterAudio, heard_);
    nextReport_ = world_.clock.load() - start_ + 20;
    Participant& p = SetUpParticipant(window++, 10000, c.queuedUntil);
    RunUntilHeard(10400);
    ASSERT_TRUE(p.shown.count(10400));
    clock_.Hold(true);
    soundPlays_ = false;
    RunFor(500);
    const int64_t target = 10400 + c.ahead;
    Push(p, DecodeOnly(Picture(0x65, target - 400)));
    for (int64_t ts = target - 360; ts < target; ts += kFrameMs) Push(p, DecodeOnly(Picture(0x41, ts)));
    Push(p, Picture(0x41, target));
    Push(p, Picture(0x41, target + kFrameMs));
    RunFor(300);
    EXPECT_TRUE(p.shown.count(target)) << "the seek point";
    EXPECT_FALSE(p.shown.count(target + kFrameMs)) << "the picture after it, before its sound";
    for (int64_t ts = target - 400; ts < target; ts += kFrameMs) EXPECT_FALSE(p.shown.count(ts)) << ts;
    for (int64_t ts = 10440; ts <= c.queuedUntil; ts += kFrameMs) {
      if (ts >= target - 400 && ts <= target + kFrameMs) continue;  // a picture of the seek as well
      EXPECT_FALSE(p.shown.count(ts)) << "left " << ts;
    }
  }
}

// A paused player: the picture at the head of the queue waits for the held
// clock with no time limit (it used to look again every 100 ms). Over a
// paused stretch the decode thread makes no pass; the let-go wakes it.
TEST_F(SharedClockTest, APausedStreamsDecodeThreadSleepsUntilTheClockIsLetGo) {
  VideoRecvEnv env = world_.Env(DecodeDriver::kOwnThread);
  env.recordClock = &clock_;
  VideoRecvStream stream(env);
  stream.SetStreamID(150);
  ASSERT_EQ(stream.SetDisplayWindow(0xb0, -2, -2), 0);
  clock_.MasterReport(kMasterAudio, 10000);
  clock_.Hold(true);
  ASSERT_EQ(stream.StartStream(), 0);
  auto push = [&](const std::vector<uint8_t>& packet) {
    stream.OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
  };
  push(Packet(H264Unit(0x67, 12, 0x5a)));
  push(Packet(H264Unit(0x68, 4, 0x6b)));
  for (int64_t ts = 12000; ts <= 12400; ts += kFrameMs) push(Picture(ts == 12000 ? 0x65 : 0x41, ts));
  ASSERT_TRUE(wait_until([&] { return stream.QueuedFrames() == 11; }));  // the parameter sets taken

  const uint64_t paused = stream.DecodeLoopPasses();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the paused stretch
  EXPECT_LE(stream.DecodeLoopPasses() - paused, 1u);
  const uint64_t before = stream.DecodeLoopPasses();
  clock_.Hold(false);
  ASSERT_TRUE(wait_until([&] { return stream.DecodeLoopPasses() > before; }));
  EXPECT_EQ(stream.StopStream(), 0);
}

// At the start the pictures reach the stream long before their sound (the
// feed holds sound back, and its stream is set up on the sound server):
// the first picture is shown at once rather than a grey window until the
// sound runs the clock; the pictures after it wait for the sound as
// before. A stream set up while the clock runs keeps its first picture to
// the clock too.
TEST_F(SharedClockTest, FirstPictureShowsBeforeTheSoundStartsTheClock) {
  soundPlays_ = false;
  Participant& first = SetUpParticipant(0xa0, 10000, 11200);
  first.stream->SetAudioTime(0);  // paired with its sound, as the pairing does
  RunFor(300);
  EXPECT_EQ(first.shown.size(), 1u);
  EXPECT_EQ(first.shown.count(10000), 1u);

  // The sound starts at 10000: it runs the clock from now on.
  heard_ = 10000;
  clock_.MasterReport(kMasterAudio, heard_);
  const int64_t soundFrom = world_.clock.load();
  nextReport_ = soundFrom - start_ + 20;
  soundPlays_ = true;
  RunUntilHeard(10400);
  // A participant set up now: its first picture is ahead of the clock.
  Participant& second = SetUpParticipant(0xb0, 10600, 11200);
  second.stream->SetAudioTime(0);
  RunUntilHeard(11200);

  for (int64_t ts = 10040; ts <= 11200; ts += kFrameMs) {
    SCOPED_TRACE(ts);
    ASSERT_TRUE(first.shown.count(ts));
    EXPECT_EQ(first.shown.at(ts), soundFrom + (ts - 10000)) << "shown when its sound is heard";
  }
  for (int64_t ts = 10600; ts <= 11200; ts += kFrameMs) {
    SCOPED_TRACE(ts);
    ASSERT_TRUE(second.shown.count(ts));
    EXPECT_EQ(second.shown.at(ts), first.shown.at(ts));
  }
}

// Decoding (on the stream's side) and drawing (the render's own thread,
// as it tells) take time: each picture leaves the queue that much before
// its time, so it is drawn when its sound is heard, not that much later.
TEST_F(SharedClockTest, PicturesGoAheadByTheirDecodeAndDrawTime) {
  struct Case {
    const char* name;
    int64_t decodeMs, drawMs;
  };
  for (const Case& c : {Case{"decoding 15 ms", 15, 0}, Case{"drawing 12 ms", 0, 12}, Case{"both", 9, 8}}) {
    SCOPED_TRACE(c.name);
    world_.decodeMs = c.decodeMs;
    clock_.Reset();
    heard_ = 10000;
    clock_.MasterReport(kMasterAudio, heard_);
    start_ = world_.clock.load();
    nextReport_ = 20;
    const ZRWindowHandle window = 0xa0 + participants_.size();
    Participant& p = SetUpParticipant(window, 10000, 11200);
    vrtest::FakeRender* render = world_.RenderFor(window);
    ASSERT_NE(render, nullptr);
    render->drawDelayMs = c.drawMs;
    RunUntilHeard(11200);
    // The first pictures teach the stream how long they take.
    for (int64_t ts = 10400; ts <= 11100; ts += kFrameMs) {
      SCOPED_TRACE(ts);
      ASSERT_TRUE(p.shown.count(ts));
      EXPECT_NEAR(p.shown.at(ts) + c.drawMs, start_ + (ts - 10000), 3) << "drawn when its sound is heard";
    }
    p.stream->StopStream();
    participants_.clear();
  }
}

}  // namespace

namespace {

// Pictures queue behind a clock that does not reach them (its master's
// device stood it still): the receive queue holds at most kMaxQueuedBytes
// of them and refuses the rest, saying so once; as it drains, pictures are
// taken again. The bytes counted are freed with the frames that leave.
TEST_F(SharedClockTest, TheReceiveQueueIsBoundedInBytes) {
  clock_.MasterReport(kMasterAudio, heard_);
  Participant& p = SetUpParticipant(0xa0, 10000, 10000);
  RunFor(1);
  const size_t before = p.stream->QueuedFrames();
  constexpr size_t kPayload = 1000000;  // about a megabyte a picture
  const size_t fit = VideoRecvStream::kMaxQueuedBytes / kPayload;
  for (size_t i = 0; i < fit + 8; ++i)
    Push(p, Packet(H264Unit(0x41, kPayload, 0x77), Extension(640, 480, 0, static_cast<uint64_t>(10500 + i))));
  const size_t queued = p.stream->QueuedFrames() - before;
  EXPECT_GE(queued, fit - 1);
  EXPECT_LE(queued, fit);
  EXPECT_EQ(log_.count("over its bound"), 1u) << "the refusal is said once";

  // The clock reaches them: they all go, and pictures are taken again.
  RunUntilHeard(10600);
  EXPECT_EQ(p.stream->QueuedFrames(), 0u);
  Push(p, Picture(0x41, 10640));
  EXPECT_EQ(p.stream->QueuedFrames(), 1u) << "the bytes of the frames that left were not freed";
}

}  // namespace
