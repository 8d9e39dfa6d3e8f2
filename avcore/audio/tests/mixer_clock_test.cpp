// The receive mixer on the player's record clock, ticked by hand against a
// fake sound device: participants whose streams were set up one after
// another, with different backlogs, are mixed by record time, so what was
// recorded together is heard together; the mixer masters the clock with
// what the device sounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "avcore/audio/sound_blend_recv.h"
#include "avcore/audio/sound_blend_recv_stream.h"
#include "avcore/audio/tests/fake_sound_device.h"
#include "avcore/audio/tests/fake_video.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/tests/log_capture.h"
#include "avcore/core/record_clock.h"
#include "base/testing/every_order.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

// The fake time of the device, the streams and the record clock.
std::atomic<int64_t> g_ms{50000};
int64_t FakeNow() { return g_ms.load(); }

RecordClock& TestClock() {
  static RecordClock clock(&FakeNow);
  return clock;
}

// The stamps of the blocks handed to live streams (an export), in order.
std::mutex g_live_mutex;
std::vector<int64_t> g_live;  // guarded by g_live_mutex
void RecordLive(int, const LiveSourceInfo*, int, int, const uint8_t* data, int length) {
  int64_t stamp = 0;
  ASSERT_GE(length, static_cast<int>(sizeof(stamp)));
  std::memcpy(&stamp, data + length - sizeof(stamp), sizeof(stamp));
  std::lock_guard<std::mutex> lock(g_live_mutex);
  g_live.push_back(stamp);
}
// Where a new position begins among them.
constexpr int64_t kMark = INT64_MIN;
void RecordMark() {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  g_live.push_back(kMark);
}
std::vector<int64_t> TakeLive() {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  return std::exchange(g_live, {});
}

// The latency a new device starts with.
int64_t g_latency_ms = FakeSoundDevice::kLatencyMs;

// The sound device, on the fake time. With `figure` set it tells that
// instead of what it still holds (a sound server's nonsense).
class Device final : public FakeSoundDevice {
 public:
  Device() : FakeSoundDevice(&FakeNow) { latency_ms = g_latency_ms; }
  int GetUnplayedMs(int64_t* ms) override {
    if (!figure) return FakeSoundDevice::GetUnplayedMs(ms);
    *ms = *figure;
    return 0;
  }
  int InputMediaFrame(const uint8_t* data, int length, int width, int height) override {
    return answer != 0 ? answer : FakeSoundDevice::InputMediaFrame(data, length, width, height);
  }
  std::optional<int64_t> figure;
  int answer = 0;  // what every block gets instead of being played, unless 0
};

Device* g_device = nullptr;
IZRMediaRender* MakeDevice(const AudioRenderCreateParam*) { return g_device = new Device(); }
void DestroyDevice(IZRMediaRender* render) {
  if (render == g_device) g_device = nullptr;
  delete static_cast<Device*>(render);
}

class MixerClockTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 10000;  // record time at the first tick

  // One participant: its stream, its paired video (which sees the record
  // time of every block mixed) and the record time of its next block.
  struct Participant {
    FakeVideo video;
    std::unique_ptr<SoundBlendRecvStream> stream;
    int64_t next = 0;
    int64_t ahead = 0;  // how far ahead of the mix the feed delivers
    int64_t frame_ms = 20;  // how much sound each decoded frame holds
    size_t seen = 0;    // times of `video` already taken
  };

  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    g_ms = 50000;
    g_latency_ms = FakeSoundDevice::kLatencyMs;
    TestClock().Reset();
    mixer_.SetTickSource(&ticks_);
    ASSERT_EQ(mixer_.SetAudioParam(8000, 16, 1), 0);
    ASSERT_EQ(mixer_.SetAudioRender("speakers"), 0);
  }
  void TearDown() override {
    for (Participant* p : {&a_, &b_, &c_}) {
      if (!p->stream) continue;
      EXPECT_EQ(p->stream->StopStream(), 0);
      p->stream->SetAVSyn(nullptr);
      p->stream.reset();
    }
    EXPECT_FALSE(mixer_.started());
    EXPECT_EQ(TestClock().Master(), RecordClock::kNoMaster) << "a stopped mixer hands the clock over";
  }

  // The record time being mixed when the mixer has run `ms` from the start.
  int64_t RecordAt(int64_t ms) const { return kStart + shift_ + ms; }

  // Sets a participant up with a backlog from record time `from`, its feed
  // delivering `ahead` ms ahead of the mix in frames of `frameMs`.
  void SetUpParticipant(Participant& p, int id, int64_t from, int64_t ahead, int64_t frameMs = 20,
                        SoundBlendRecvStream::LiveSink live = &OnLiveFrame) {
    p.frame_ms = frameMs;
    p.stream =
        std::make_unique<SoundBlendRecvStream>(&mixer_, SoundBlendRecvStream::Clocks{&FakeNow, &FakeNow}, live);
    p.stream->SetStreamID(id);
    ASSERT_EQ(p.stream->StartStream(), 0);
    p.stream->SetAVSyn(&p.video);
    p.seen = p.video.times().size();
    p.next = from;
    p.ahead = ahead;
    Feed(p);
  }
  // The feed hands the participant its blocks up to its lead; the
  // recording holds nothing from gap_from_ to gap_to_.
  void Feed(Participant& p) {
    std::vector<int16_t> pcm(static_cast<size_t>(p.frame_ms * 8));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    for (; p.next <= RecordAt(elapsed_) + p.ahead; p.next += p.frame_ms) {
      if (p.next >= gap_from_ && p.next < gap_to_) continue;
      p.stream->OnDecodedFrame(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2), p.next);
    }
  }
  // One tick: every participant's record time mixed in it (none: absent).
  std::map<Participant*, int64_t> Tick() {
    for (Participant* p : {&a_, &b_, &c_})
      if (p->stream) Feed(*p);
    EXPECT_TRUE(ticks_.Fire());
    std::map<Participant*, int64_t> mixed;
    for (Participant* p : {&a_, &b_, &c_}) {
      if (!p->stream) continue;
      const std::vector<int64_t> times = p->video.times();
      if (times.size() > p->seen) mixed[p] = times.back();
      EXPECT_LE(times.size(), p->seen + 1) << "one block a tick";
      p->seen = times.size();
    }
    g_ms += 20;
    elapsed_ += 20;
    return mixed;
  }
  // Ticks `n` times; every tick mixes the same record time for everyone
  // who is set up, and each tick the next record time.
  void TickInStep(int n, const char* phase) {
    SCOPED_TRACE(phase);
    for (int i = 0; i < n; ++i) {
      const std::map<Participant*, int64_t> mixed = Tick();
      size_t present = 0;
      for (Participant* p : {&a_, &b_, &c_}) present += p->stream ? 1 : 0;
      ASSERT_EQ(mixed.size(), present) << "tick " << i << ": every participant is heard; A "
                                       << (mixed.count(&a_) ? mixed.at(&a_) : -1) << " B "
                                       << (mixed.count(&b_) ? mixed.at(&b_) : -1) << " C "
                                       << (mixed.count(&c_) ? mixed.at(&c_) : -1) << " C's next " << c_.next;
      const int64_t time = mixed.begin()->second;
      for (const auto& [p, t] : mixed) EXPECT_EQ(t, time) << "tick " << i;
      if (last_ != RecordClock::kUnset) {
        EXPECT_EQ(time, last_ + 20) << "tick " << i << ": record time goes on";
      }
      last_ = time;
    }
  }
  // What the device sounds now, by the blocks it was given.
  int64_t SoundingNow() const {
    for (size_t i = g_device->starts.size(); i-- > 0;)
      if (g_device->starts[i] <= g_ms.load()) return mixed_from_ + static_cast<int64_t>(i) * 20 + (g_ms - g_device->starts[i]);
    return RecordClock::kUnset;
  }

  // `inHandMs`: what the mixer keeps in the device (0: one block a tick).
  // `mark`: where the mixer tells that a new position begins.
  explicit MixerClockTest(int64_t inHandMs = 0, void (*mark)() = &RecordMark)
      : mixer_{160, SoundBlendRecv::Seams{RenderOps{&MakeDevice, &DestroyDevice}, [] { return &TestClock(); }, inHandMs, mark}} {}

  ManualTicks ticks_;
  SoundBlendRecv mixer_;
  Participant a_, b_, c_;
  int64_t elapsed_ = 0;
  int64_t last_ = RecordClock::kUnset;
  int64_t mixed_from_ = kStart;  // record time of the device's first block
  int64_t gap_from_ = 0, gap_to_ = 0;
  int64_t shift_ = 0;  // how far seeks moved the record time from the mixer's run
};

// An export records the sound as it is heard, beside the pictures shown
// then. The feed delivers, and the stream decodes, 600 ms ahead of the mix:
// handed over when decoded, an exported file had every sound 600 ms before
// its picture.
TEST_F(MixerClockTest, LiveStreamsGetEachBlockWhenItIsMixed) {
  TakeLive();
  SetUpParticipant(a_, 511, kStart, 600, 20, &RecordLive);
  ASSERT_EQ(a_.stream->RegisterLiveStreamID(601), 0);
  EXPECT_TRUE(TakeLive().empty()) << "nothing is heard yet";
  for (int i = 0; i < 40; ++i) {
    const std::map<Participant*, int64_t> mixed = Tick();
    const std::vector<int64_t> live = TakeLive();
    ASSERT_EQ(live.size(), mixed.size()) << "tick " << i << ": the block mixed, and only it";
    if (!live.empty()) {
      EXPECT_EQ(live.front(), mixed.at(&a_)) << "tick " << i;
    }
  }
}

// The feed took a seek up: the live streams hear where the new position
// begins on the mixing thread, between the last block taken before and the
// first taken after, also for a seek just ahead, where the position left
// would have run on into the same record times; a mixer that does not run
// tells it at once.
TEST_F(MixerClockTest, LiveStreamsHearWhereTheNewPositionBegins) {
  SoundBlendRecv idle{160, SoundBlendRecv::Seams{RenderOps{&MakeDevice, &DestroyDevice}, [] { return &TestClock(); },
                                                 0, &RecordMark}};
  TakeLive();
  idle.PositionBegins();
  EXPECT_EQ(TakeLive(), std::vector<int64_t>{kMark});
  SetUpParticipant(a_, 511, kStart, 600, 20, &RecordLive);
  ASSERT_EQ(a_.stream->RegisterLiveStreamID(601), 0);
  for (int i = 0; i < 20; ++i) Tick();
  ASSERT_FALSE(TakeLive().empty());
  mixer_.LeavePosition();
  mixer_.PositionBegins();
  EXPECT_TRUE(TakeLive().empty()) << "told on the mixing thread";
  const int64_t to = RecordAt(elapsed_) + 300;
  shift_ += 300;
  a_.next = to;
  for (int i = 0; i < 20; ++i) Tick();
  const std::vector<int64_t> after = TakeLive();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], kMark);
  EXPECT_EQ(after[1], to) << "the new position's first block right after it";
  EXPECT_EQ(std::count(after.begin(), after.end(), kMark), 1);
}

// A seek asked again before the mixer told the mark of the one taken up
// just before (an export's seek right after another seek): the new leave
// cancels that mark, so nothing the position left hands over meanwhile
// follows a mark; the mark of the seek taken up next comes once, right
// before its first block. However many ticks the feed takes to take the
// new seek up.
TEST_F(MixerClockTest, ALeaveCancelsTheMarkNotYetTold) {
  SetUpParticipant(a_, 511, kStart, 600, 20, &RecordLive);
  ASSERT_EQ(a_.stream->RegisterLiveStreamID(601), 0);
  for (int i = 0; i < 20; ++i) Tick();
  for (int between : {1, 3, 10, 30}) {
    SCOPED_TRACE("the new seek taken up " + std::to_string(between) + " ticks after the leave");
    TakeLive();
    mixer_.LeavePosition();
    mixer_.PositionBegins();  // the earlier seek taken up: not told yet
    mixer_.LeavePosition();   // the new seek
    for (int i = 0; i < between; ++i) Tick();
    const std::vector<int64_t> left = TakeLive();
    EXPECT_EQ(std::count(left.begin(), left.end(), kMark), 0) << "a mark among the position left's blocks";
    // The new seek taken up: what was decoded for the position left goes.
    mixer_.LeavePosition();
    mixer_.PositionBegins();
    const int64_t to = RecordAt(elapsed_) + 3000;
    shift_ += 3000;
    a_.next = to;
    for (int i = 0; i < 40; ++i) Tick();
    const std::vector<int64_t> after = TakeLive();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], kMark);
    EXPECT_EQ(after[1], to) << "the new position's first block right after it";
    EXPECT_EQ(std::count(after.begin(), after.end(), kMark), 1);
  }
}

// A full render refuses every block for as long as it stays full: the log
// tells it a few times, not once a block; a lost device is told each time.
TEST_F(MixerClockTest, ARefusingRenderIsLoggedAFewTimesNotOnceABlock) {
  avtest::LogCapture log;
  SetUpParticipant(a_, 511, kStart, 100);
  for (int i = 0; i < 5; ++i) Tick();
  ASSERT_NE(g_device, nullptr);
  g_device->answer = 1;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) Tick();
  // At most five lines in each 10 s of the limit, and the one begun before.
  const auto windows = (std::chrono::steady_clock::now() - began) / std::chrono::seconds(10) + 2;
  EXPECT_LE(log.count("InputMediaFrame Error"), size_t(5 * windows));
  for (int i = 0; i < 2; ++i) {
    g_device->answer = -9973;
    Tick();
    g_device->answer = 1;
    Tick();
  }
  EXPECT_EQ(log.count("ERROR_ON_DEVICELOST"), 2u);
}

// Participant A plays from the start; B is set up 250 ms later with an old
// backlog (the feed's burst behind a slow set-up) and a deeper queue; C is
// set up later still, its first blocks ahead of the mix. Without mixing by
// record time the mixer would play each queue's head: B 250 ms behind A.
TEST_F(MixerClockTest, ParticipantsSetUpApartAreHeardTogether) {
  SetUpParticipant(a_, 511, kStart, 100);
  for (int i = 0; i < 12; ++i) Tick();  // A alone; the mixer leads from A's first block
  last_ = RecordAt(elapsed_ - 20);
  ASSERT_NE(g_device, nullptr);
  SetUpParticipant(b_, 512, RecordAt(0), 240);               // its old blocks were heard already
  SetUpParticipant(c_, 513, RecordAt(elapsed_) + 200, 240);  // nothing until 200 ms from now
  {
    // C's blocks wait for their record time; A and B play in step.
    for (int i = 0; i < 10; ++i) {
      const std::map<Participant*, int64_t> mixed = Tick();
      ASSERT_TRUE(mixed.count(&a_) && mixed.count(&b_)) << "tick " << i;
      EXPECT_EQ(mixed.at(&b_), mixed.at(&a_)) << "tick " << i;
      if (mixed.count(&c_)) {
        EXPECT_EQ(mixed.at(&c_), mixed.at(&a_)) << "tick " << i;
      }
      last_ = mixed.at(&a_);
    }
  }
  TickInStep(20, "all three");
  EXPECT_EQ(TestClock().Master(), SoundBlendRecv::kRenderStreamID);
  EXPECT_NEAR(TestClock().Now(), SoundingNow(), 2) << "the clock tells what the device sounds";

  // The machine stalls for 300 ms: no tick, the device plays out, then the
  // feed's stalled blocks arrive at once. The mix goes on where it was and
  // the clock follows the sound, not the time that passed.
  g_ms += 300;
  TickInStep(10, "after a stall");
  EXPECT_NEAR(TestClock().Now(), SoundingNow(), 2);

  // The recording holds nothing for 600 ms: the mixer plays silence and the
  // clock runs on by itself. The first blocks after the gap (B's and C's
  // read 240 ms ahead, A's 100 ms) wait for their time as blocks in step
  // do: everyone is heard again together at the gap's end, and the clock
  // goes on without a jump. Taken as they came, the first of them set the
  // clock 240 ms ahead and A's blocks were all behind it.
  gap_from_ = RecordAt(elapsed_) + 400;
  gap_to_ = gap_from_ + 600;
  TickInStep(20, "up to a gap in the recording");
  std::map<Participant*, int64_t> mixed;
  int64_t clockBefore = TestClock().Now();
  for (int silent = 0; (mixed = Tick()).empty(); ++silent) {
    ASSERT_LT(silent, 50);
    const int64_t clockNow = TestClock().Now();
    EXPECT_NEAR(clockNow - clockBefore, 20, 20) << "tick " << silent << " of the gap: the clock jumped or stood";
    clockBefore = clockNow;
  }
  EXPECT_EQ(mixed.size(), 3u) << "every participant is heard again together";
  for (const auto& [p, t] : mixed) EXPECT_EQ(t, gap_to_) << "nothing after the gap is lost";
  EXPECT_NEAR(TestClock().Now() - clockBefore, 20, 20) << "the clock jumped at the gap's end";
  last_ = gap_to_;
  TickInStep(10, "after a gap in the recording");
}

// The tick held where it tells a mark and where it hands a block over to
// the live streams, and what happened, in order, on every thread.
struct TickHold {
  static constexpr int64_t kMarkTold = -1, kMarkDone = -2, kHandedDone = -3, kLeft = -4, kBegun = -5, kTickDone = -6;
  std::mutex mutex;
  std::condition_variable cv;
  bool on = false;                       // guarded by mutex: the tick is held
  uint64_t pauses = 0, released = 0;     // guarded by mutex
  int waits = 0, returned = 0;           // guarded by mutex: callers that waited for a tick, that returned
  bool tickDone = false;                 // guarded by mutex
  std::vector<int64_t> log;              // guarded by mutex: stamps handed over and the events above

  void Log(int64_t event) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(event);
    cv.notify_all();
  }
  // On the tick thread: logs `event`, stays until let go, logs `done`.
  void Pause(int64_t event, int64_t done) {
    std::unique_lock<std::mutex> lock(mutex);
    log.push_back(event);
    if (on) {
      const uint64_t pause = ++pauses;
      cv.notify_all();
      cv.wait(lock, [&] { return !on || released >= pause; });
    }
    log.push_back(done);
  }
  // Waits until the tick stands at its next hold or is done.
  bool AwaitTick() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return tickDone || pauses > released; });
  }
  bool Held() {
    std::lock_guard<std::mutex> lock(mutex);
    return pauses > released;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = pauses;
    cv.notify_all();
  }
  // Waits until `callers` returned or, `waitsBefore` given, one more waits.
  bool AwaitCaller(int callers, int waitsBefore = INT32_MAX) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return returned == callers || waits > waitsBefore; });
  }
};
TickHold g_hold;
void HoldMark() { g_hold.Pause(TickHold::kMarkTold, TickHold::kMarkDone); }
void HoldLive(int, const LiveSourceInfo*, int, int, const uint8_t* data, int length) {
  int64_t stamp = 0;
  ASSERT_GE(length, static_cast<int>(sizeof(stamp)));
  std::memcpy(&stamp, data + length - sizeof(stamp), sizeof(stamp));
  g_hold.Pause(stamp, TickHold::kHandedDone);
}

class MixerLeaveRaceTest : public MixerClockTest {
 protected:
  MixerLeaveRaceTest() : MixerClockTest(0, &HoldMark) {}
  void SetUp() override {
    MixerClockTest::SetUp();
    mixer_.SetWaitHookForTesting([] {
      std::lock_guard<std::mutex> lock(g_hold.mutex);
      ++g_hold.waits;
      g_hold.cv.notify_all();
    });
  }
};

// The player leaves its position (LeavePosition, then the sound of the new
// one 3 s on) or a new position begins (PositionBegins) at every point of
// a tick on its own thread: before it, while it tells the mark of a
// position begun before, while it hands a block over to the live streams
// (an export), after it; every order of up to four such steps. When a
// leave returns no mark is being told and no block being handed over, and
// no block of the position left comes after it; a mark told follows a
// take-up that no leave cancelled. A leave that let a tick go on telling
// an earlier take-up's mark let it reach the recorder after the player
// had armed an export's range on the new position.
TEST_F(MixerLeaveRaceTest, NoTickOfThePositionLeftGoesOnAfterTheLeave) {
  SetUpParticipant(a_, 561, kStart, 240, 20, &HoldLive);
  ASSERT_EQ(a_.stream->RegisterLiveStreamID(601), 0);
  int orders = 0, skipped = 0;
  // T: the tick's next step; L: a leave; P: a new position.
  for (const std::string& order : base_test::EveryOrder("TLP", 4)) {
    SCOPED_TRACE(order);
    a_.seen = a_.video.times().size();  // the held ticks of the last order
    for (int i = 0; i < 12; ++i) Tick();
    {
      std::lock_guard<std::mutex> lock(g_hold.mutex);
      g_hold.log.clear();
      g_hold.on = true;
      g_hold.waits = g_hold.returned = 0;
      g_hold.pauses = g_hold.released = 0;
    }
    std::thread tick;
    std::vector<std::thread> callers;
    std::vector<int64_t> leftFor;  // the new position's start, by leave
    char waiting = 0;  // the caller waiting for the tick ('L', 'P'), none: 0
    bool stuck = false, skip = false;
    // A leave returned: the feed hands over the new position's sound.
    auto left = [&] {
      const int64_t to = RecordAt(elapsed_) + 3000;
      shift_ += 3000;
      a_.next = to;
      leftFor.push_back(to);
    };
    // The tick goes on to its next hold, or starts; once it is done a
    // caller waiting for it returns.
    auto step = [&] {
      if (!tick.joinable()) {
        Feed(a_);
        {
          std::lock_guard<std::mutex> lock(g_hold.mutex);
          g_hold.tickDone = false;
        }
        tick = std::thread([&] {
          EXPECT_TRUE(ticks_.Fire());
          std::lock_guard<std::mutex> lock(g_hold.mutex);
          g_hold.tickDone = true;
          g_hold.log.push_back(TickHold::kTickDone);
          g_hold.cv.notify_all();
        });
      } else {
        g_hold.Release();
      }
      if (!g_hold.AwaitTick()) {
        stuck = true;
        return;
      }
      if (g_hold.Held()) return;
      tick.join();
      g_ms += 20;
      elapsed_ += 20;
      if (waiting == 0) return;
      if (!g_hold.AwaitCaller(static_cast<int>(callers.size()))) {
        stuck = true;
        return;
      }
      if (waiting == 'L') left();
      waiting = 0;
    };
    for (char move : order) {
      if (stuck) break;
      if (move == 'T') {
        step();
        continue;
      }
      if (waiting != 0) {
        skip = true;  // two callers at once: the same as one after the other
        break;
      }
      int waitsBefore;
      {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        waitsBefore = g_hold.waits;
      }
      callers.emplace_back([this, move] {
        if (move == 'L') mixer_.LeavePosition();
        else mixer_.PositionBegins();
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        g_hold.log.push_back(move == 'L' ? TickHold::kLeft : TickHold::kBegun);
        ++g_hold.returned;
        g_hold.cv.notify_all();
      });
      const int n = static_cast<int>(callers.size());
      if (!g_hold.AwaitCaller(n, waitsBefore)) {
        stuck = true;
        break;
      }
      bool returned;
      {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        returned = g_hold.returned == n;
      }
      if (!returned) waiting = move;
      else if (move == 'L') left();
    }
    // The tick under way ends, and more come until the new position plays.
    for (int i = 0; i < 16 && !skip && !stuck; ++i) {
      do step();
      while (!stuck && tick.joinable());
    }
    {
      std::lock_guard<std::mutex> lock(g_hold.mutex);
      g_hold.on = false;
      g_hold.cv.notify_all();
    }
    if (tick.joinable()) tick.join();
    for (std::thread& t : callers) t.join();
    ASSERT_FALSE(stuck) << "the tick or a caller never came to its next step";
    std::vector<int64_t> log;
    {
      std::lock_guard<std::mutex> lock(g_hold.mutex);
      log = g_hold.log;
    }
    if (skip) {
      ++skipped;
      continue;
    }
    ++orders;
    bool markOpen = false, handOpen = false;
    int64_t lastCall = 0;  // kLeft or kBegun: the last caller returned
    size_t leaves = 0;
    int64_t oldBefore = INT64_MIN;  // blocks before this are of a position left
    for (int64_t event : log) {
      switch (event) {
        case TickHold::kMarkTold:
          markOpen = true;
          EXPECT_EQ(lastCall, TickHold::kBegun) << "a mark told with no take-up since the last leave";
          break;
        case TickHold::kMarkDone:
          markOpen = false;
          break;
        case TickHold::kHandedDone:
          handOpen = false;
          break;
        case TickHold::kTickDone:
          break;
        case TickHold::kLeft:
          EXPECT_FALSE(markOpen) << "a leave returned while a tick told a mark";
          EXPECT_FALSE(handOpen) << "a leave returned while a tick handed a block over";
          if (leaves < leftFor.size()) oldBefore = leftFor[leaves];
          ++leaves;
          lastCall = event;
          break;
        case TickHold::kBegun:
          lastCall = event;
          break;
        default:
          handOpen = true;
          EXPECT_GE(event, oldBefore) << "a block of the position left after the leave";
      }
    }
    if (lastCall == TickHold::kBegun) {
      const auto begun = std::find(log.rbegin(), log.rend(), TickHold::kBegun).base();
      EXPECT_NE(std::find(begun, log.end(), TickHold::kMarkTold), log.end()) << "the last take-up's mark";
    }
  }
  std::printf("leaves and new positions among a tick's steps: %d orders, %d skipped\n", orders, skipped);
  EXPECT_GE(orders, 60);
}

// A seek at every distance from the mix, 2 s behind to 2 s ahead in 100 ms
// steps and far: the player leaves its position and the feed hands over
// the new one's sound. Nothing of the position left is mixed after the
// leave; the new position is mixed from its first block on, block after
// block, for every participant. Taken by its distance, a seek less than a
// second away was mixed as the same position: the blocks queued for the
// old one went on, or the mix waited for blocks that never came.
TEST_F(MixerClockTest, ASeekIsANewPositionAtAnyDistance) {
  SetUpParticipant(a_, 551, kStart, 240);
  SetUpParticipant(b_, 552, kStart, 240);
  std::vector<int64_t> offsets;
  for (int64_t offset = -2000; offset <= 2000; offset += 100) offsets.push_back(offset);
  offsets.push_back(60000);
  for (const int64_t offset : offsets) {
    SCOPED_TRACE("a seek " + std::to_string(offset) + " ms from the mix");
    last_ = RecordClock::kUnset;
    TickInStep(25, "before the seek");
    mixer_.LeavePosition();
    const int64_t to = RecordAt(elapsed_) + offset;
    shift_ += offset;
    for (Participant* p : {&a_, &b_}) p->next = to;
    std::map<Participant*, int64_t> mixed;
    for (int ticks = 0; (mixed = Tick()).empty(); ++ticks) ASSERT_LT(ticks, 30) << "the new position is not heard";
    ASSERT_EQ(mixed.size(), 2u) << "every participant is heard from the new position's start";
    for (const auto& [p, t] : mixed) EXPECT_EQ(t, to) << "the first block mixed after the seek";
    last_ = to;
    TickInStep(150, "after the seek");
  }
}

// Decoded frames that are no whole number of mix blocks (AAC's 1024
// samples: 64 ms at 16 kHz) leave part of a block over for the next frame.
// Every block is mixed at the record time it holds, one after the other,
// and the clock tells what the device sounds: for one participant, and for
// two whose frames fall differently on the blocks.
class MixerUnevenFramesTest : public MixerClockTest {
 protected:
  void Play(bool second) {
    SetUpParticipant(a_, 521, kStart, 200, 64);
    // B's frames start 40 ms earlier: their edges fall elsewhere in a block.
    if (second) SetUpParticipant(b_, 522, kStart - 40, 200, 64);
    const std::map<Participant*, int64_t> first = Tick();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.begin()->second, kStart);
    last_ = kStart;
    TickInStep(60, "frames of 64 ms");
    ASSERT_NE(g_device, nullptr);
    EXPECT_NEAR(TestClock().Now(), SoundingNow(), 2) << "the clock tells what the device sounds";
  }
};

TEST_F(MixerUnevenFramesTest, OneParticipant) { Play(false); }
TEST_F(MixerUnevenFramesTest, TwoParticipantsFramedApart) { Play(true); }

// On a busy machine the tick thread comes late or misses ticks. The mixer
// keeps enough in the device that a tick late by less than that is not
// heard: every block starts where the one before ended, record time goes
// on block by block, and the clock still tells what the device sounds.
// With one block a tick the device held 60 ms (its latency and a block)
// and a tick 40 ms late was a hole.
class MixerInHandTest : public MixerClockTest {
 protected:
  MixerInHandTest() : MixerClockTest(SoundBlendRecv::kInHandMs) {}
};

TEST_F(MixerInHandTest, LateTicksAreNotHeardAsHoles) {
  SetUpParticipant(a_, 541, kStart, 600);
  const auto tick = [&](int64_t nextAfterMs) {
    Feed(a_);
    ASSERT_TRUE(ticks_.Fire());
    ASSERT_NE(g_device, nullptr);
    const int64_t held = g_device->heard_until - g_ms;
    EXPECT_GT(held, SoundBlendRecv::kInHandMs - 20) << "at " << elapsed_ << " ms";
    EXPECT_LE(held, SoundBlendRecv::kInHandMs + 20) << "at " << elapsed_ << " ms";
    g_ms += nextAfterMs;
    elapsed_ += nextAfterMs;
  };
  for (int i = 0; i < 25; ++i) tick(20);
  // The device needs its latency in hand before it sounds a block; a tick
  // tops it up to within a block of kInHandMs: the rest covers a late tick.
  const int64_t covered = SoundBlendRecv::kInHandMs - 20 - FakeSoundDevice::kLatencyMs - 20;
  for (const int64_t late : {int64_t{10}, covered / 2, covered, int64_t{20}, covered}) {
    SCOPED_TRACE("a tick " + std::to_string(late) + " ms late");
    tick(20 + late);
    for (int i = 0; i < 10; ++i) tick(20);
    EXPECT_NEAR(TestClock().Now(), SoundingNow(), 2);
  }
  const std::vector<int64_t>& starts = g_device->starts;
  for (size_t i = 1; i < starts.size(); ++i) ASSERT_EQ(starts[i], starts[i - 1] + 20) << "block " << i;
  std::vector<int64_t> times = a_.video.times();
  times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(a_.seen));
  ASSERT_EQ(times.size(), starts.size());
  for (size_t i = 0; i < times.size(); ++i) ASSERT_EQ(times[i], kStart + static_cast<int64_t>(i) * 20) << "block " << i;
}

// The clock tells what the listener hears, whatever the sound device's
// latency (the sound server's buffer and its sink's delay, which the
// device's figure of what it still holds includes): none, 40 ms, 200 ms,
// one that rises or falls while playing. A figure no device gives (10 s,
// negative) is not taken for what is heard: the clock runs on with the
// sound instead of jumping 10 s back or ahead of it.
struct LatencyCase {
  const char* what;
  int64_t latency;                       // ms, from the start
  int64_t later;                         // ms, after the first second
  std::optional<int64_t> later_figure;   // what the device says then, if not the truth
};

class MixerLatencyTest : public MixerClockTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(MixerLatencyTest, TheClockTellsWhatIsHeard) {
  const LatencyCase& c = GetParam();
  g_latency_ms = c.latency;
  SetUpParticipant(a_, 531, kStart, 200);
  last_ = RecordClock::kUnset;
  TickInStep(50, "the first second");
  ASSERT_NE(g_device, nullptr);
  EXPECT_NEAR(TestClock().Now(), SoundingNow(), 2) << "at " << c.latency << " ms";
  g_device->latency_ms = c.later;
  g_device->figure = c.later_figure;
  // A rise leaves the device silent while its new latency fills: the clock
  // follows within a few blocks.
  TickInStep(25, "the latency changed");
  for (int i = 0; i < 25; ++i) {
    TickInStep(1, "after the change");
    EXPECT_NEAR(TestClock().Now(), SoundingNow(), 2) << "tick " << i << " at " << c.later << " ms";
  }
  g_device->figure.reset();
  TickInStep(10, "an honest figure again");
  EXPECT_NEAR(TestClock().Now(), SoundingNow(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Latencies, MixerLatencyTest,
    ::testing::Values(LatencyCase{"none", 0, 0, std::nullopt}, LatencyCase{"40 ms", 40, 40, std::nullopt},
                      LatencyCase{"200 ms", 200, 200, std::nullopt}, LatencyCase{"rising", 40, 200, std::nullopt},
                      LatencyCase{"falling", 200, 40, std::nullopt}, LatencyCase{"10 s said", 40, 40, 10000},
                      LatencyCase{"negative said", 40, 40, -300}),
    [](const ::testing::TestParamInfo<LatencyCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != 0; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

}  // namespace
}  // namespace avcore::audio
