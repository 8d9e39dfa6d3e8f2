// The recorder's own logic on fake encoders and outputs: start refusals,
// the output switches, forwarding before start, what the file holds around
// its enable and disable, and winding down.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "base/testing/every_order.h"
#include "recording/include/session_rec_api.h"
#include "recording/rec/session_rec_impl.h"
#include "recording/tests/blend_test_support.h"
#include "recording/tests/mixer_steps.h"
#include "recording/tests/rec_test_support.h"

namespace {

using namespace rectest;
using sessionrec::SessionRec;

class Recorder : public ::testing::Test {
 protected:
  std::unique_ptr<SessionRec> Make(bool passOn = false, int liveStart = 0) {
    sessionrec::Dependencies deps;
    deps.hub = &hub_;
    deps.outputs = LoggedOutputs(file_, live_, passOn, liveStart);
    auto rec = std::make_unique<SessionRec>(std::move(deps));
    SessionRecParam p = Params();
    EXPECT_EQ(rec->SetLiveParam(&p), 0);
    return rec;
  }
  FakeHub hub_;
  OutputLog file_, live_;
};

// A recorder set to push live and started, its mixer already feeding the
// video encoder; no file or live output is on yet.
struct FedRecorder {
  void Start() {
    sessionrec::Dependencies deps;
    deps.hub = &hub;
    deps.outputs = LoggedOutputs(file, live, false);
    rec = std::make_unique<SessionRec>(std::move(deps));
    SessionRecParam p = Params();
    p.isLive = 1;
    ASSERT_EQ(rec->SetLiveParam(&p), 0);
    ASSERT_EQ(rec->Start(), 0);
    ASSERT_TRUE(hub.WaitForPushes(1)) << "the mixer feeds the encoder";
  }
  FakeHub hub;
  OutputLog file, live;
  std::unique_ptr<SessionRec> rec;
};

TEST_F(Recorder, StartRefusesCodecsOutsideTheTableAndLeavesNothing) {
  struct Case {
    int codec, type;
  } cases[] = {{1, 0}, {4, 0}, {0, 4}, {0, -1}, {2, 5}, {3, 9}};
  for (const auto& c : cases) {
    auto rec = Make();
    SessionRecParam p = Params();
    p.videoCodec = c.codec;
    p.videoCodecType = c.type;
    rec->SetLiveParam(&p);
    EXPECT_EQ(rec->Start(), -1) << c.codec << "/" << c.type;
    EXPECT_EQ(rec->Stop(), -1) << "nothing started";
  }
  EXPECT_EQ(hub_.videoCreated.load(), 0);
  EXPECT_EQ(hub_.audioCreated.load(), 0);
}

TEST_F(Recorder, TypeCodesFollowTheTable) {
  using namespace codec;
  struct Case {
    int codec, type;
    uint32_t expected;
  } cases[] = {{0, 0, kType264Soft}, {0, 1, kType264Soft}, {0, 2, kType264Hard}, {0, 3, kType264Hard},
               {2, 0, kTypeHevcSoft}, {2, 3, kTypeHevcHard}, {3, 1, kType264KpSoft}, {3, 2, kType264KpHard}};
  for (const auto& c : cases) {
    auto rec = Make();
    SessionRecParam p = Params();
    p.videoCodec = c.codec;
    p.videoCodecType = c.type;
    rec->SetLiveParam(&p);
    ASSERT_EQ(rec->Start(), 0);
    EXPECT_EQ(rec->videoType(), c.expected) << c.codec << "/" << c.type;
    EXPECT_EQ(rec->Stop(), 0);
  }
}

TEST_F(Recorder, HardwareEncoderThatDoesNotInitialiseIsReplacedBySoftwareOnce) {
  hub_.videoInitResult = -3;
  auto rec = Make();
  SessionRecParam p = Params();
  p.videoCodec = 2;
  p.videoCodecType = 3;
  rec->SetLiveParam(&p);
  EXPECT_EQ(rec->Start(), -1) << "the software encoder fails too";
  ASSERT_EQ(hub_.createdTypes.size(), 2u);
  EXPECT_EQ(hub_.createdTypes[0], codec::kTypeHevcHard);
  EXPECT_EQ(hub_.createdTypes[1], codec::kType264Soft) << "H.264 software CBR, for HEVC too";
  EXPECT_EQ(hub_.videoCreated.load(), hub_.videoDestroyed.load());
}

TEST_F(Recorder, AudioStartFailureWindsTheVideoSideDown) {
  hub_.refuseAudio = true;
  auto rec = Make();
  EXPECT_EQ(rec->Start(), -1);
  EXPECT_EQ(hub_.videoCreated.load(), 1);
  EXPECT_EQ(hub_.videoDestroyed.load(), 1) << "nothing of the video side stays";
  const int pushed = hub_.videoPushed.load();
  BlendFrame f{};
  EXPECT_EQ(rec->PushVideoFrame(&f), -1) << "not started";
  EXPECT_EQ(hub_.videoPushed.load(), pushed);
}

TEST_F(Recorder, ForwardingNeedsAStartedRecorder) {
  auto rec = Make();
  BlendFrame frame{};
  SoundBlendFrame sound{};
  StreamInfoSet set{0, nullptr};
  EXPECT_EQ(rec->PushVideoFrame(&frame), -1);
  EXPECT_EQ(rec->PushAudioFrame(&sound), -1);
  EXPECT_EQ(rec->UpdateLiveStreamVideoInfo(&set), -1);
  EXPECT_EQ(rec->UpdateLiveStreamVideoInfo2(&set), -1);
  EXPECT_EQ(rec->UpdateLiveStreamPictureInfo(&set), -1);
  EXPECT_EQ(rec->UpdateLiveStreamPictureInfo2(&set), -1);
  EXPECT_EQ(rec->UpdateLiveStreamAudioInfo(&set), -1);
  ASSERT_EQ(rec->Start(), 0);
  EXPECT_EQ(rec->Start(), 0) << "already started";
  EXPECT_EQ(rec->UpdateLiveStreamVideoInfo(&set), 0);
  EXPECT_EQ(rec->UpdateLiveStreamAudioInfo(&set), 0);
  EXPECT_EQ(rec->PushVideoFrame(nullptr), -1);
  EXPECT_EQ(rec->PushVideoFrame(&frame), -1) << "the mixer refuses a frame for no tile";
  EXPECT_EQ(rec->Stop(), 0);
  EXPECT_EQ(rec->Stop(), -1);
}

TEST_F(Recorder, FileOutputSwitches) {
  auto rec = Make();
  SessionRecParam p = Params();
  p.isRecord = 0;
  rec->SetLiveParam(&p);
  EXPECT_EQ(rec->FileRecordEnable("/tmp/a.mp4"), -1) << "recording not allowed";
  p.isRecord = 1;
  rec->SetLiveParam(&p);
  EXPECT_EQ(rec->FileRecordDisable(), -1) << "not enabled";
  std::string tooLong(1024, 'a');
  EXPECT_EQ(rec->FileRecordEnable(tooLong.c_str()), -1) << "longer than the field";
  EXPECT_EQ(rec->FileRecordEnable(nullptr), -1);

  const std::string sixty = "/tmp/" + std::string(51, 'x') + ".mp4";
  const std::string forty = "/tmp/" + std::string(31, 'y') + ".mp4";
  ASSERT_EQ(sixty.size(), 60u);
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(rec->FileRecordEnable(sixty.c_str()), 0) << "no start needed";
  EXPECT_EQ(rec->FileRecordEnable(sixty.c_str()), 0) << "already enabled";
  EXPECT_EQ(rec->FileRecordDisable(), 0);
  EXPECT_EQ(rec->FileRecordEnable(forty.c_str()), 0);
  SessionRecParam got{};
  EXPECT_EQ(rec->GetLiveParam(&got), 0);
  EXPECT_EQ(std::string(got.filepath), forty) << "no tail of the longer path";
  EXPECT_EQ(file_.targets, (std::vector<std::string>{sixty, forty})) << "one object per enable";

  // Outputs survive a stop and a failed stop.
  EXPECT_EQ(rec->Stop(), -1);
  ASSERT_EQ(rec->Start(), 0);
  ASSERT_EQ(rec->Stop(), 0);
  EXPECT_EQ(rec->FileRecordDisable(), 0);
  EXPECT_EQ(file_.destroyed, 2);
}

TEST_F(Recorder, LiveOutputSwitches) {
  auto rec = Make();
  SessionRecParam p = Params();
  p.isLive = 0;
  rec->SetLiveParam(&p);
  EXPECT_EQ(rec->LiveEnable("rtmp://127.0.0.1/live/k"), -1) << "live not allowed";
  p.isLive = 1;
  rec->SetLiveParam(&p);
  EXPECT_EQ(rec->LiveEnable(std::string(256, 'r').c_str()), -1) << "longer than the field";
  const std::string longer = "rtmp://127.0.0.1:1935/live/" + std::string(40, 'k');
  const std::string shorter = "rtmp://127.0.0.1:1935/live/s";
  EXPECT_EQ(rec->LiveEnable(longer.c_str()), 0);
  EXPECT_EQ(rec->LiveEnable(longer.c_str()), 0);
  EXPECT_EQ(rec->LiveDisable(), 0);
  EXPECT_EQ(rec->LiveEnable(shorter.c_str()), 0);
  EXPECT_EQ(live_.targets, (std::vector<std::string>{longer, shorter}));
  EXPECT_EQ(rec->LiveDisable(), 0);
  EXPECT_EQ(rec->LiveDisable(), -1);
}

TEST_F(Recorder, LiveTargetThatFailsToStartLeavesLiveOff) {
  auto rec = Make(false, -1);
  EXPECT_EQ(rec->LiveEnable("rtmp://127.0.0.1:9/live/k"), -1);
  EXPECT_EQ(live_.destroyed, 1) << "the target is destroyed";
  EXPECT_EQ(rec->LiveDisable(), -1) << "live is not on";
}

TEST_F(Recorder, OnMediaFrameWritesEncodedFramesToTheEnabledOutputsOnly) {
  auto rec = Make();
  ASSERT_EQ(rec->FileRecordEnable("/tmp/x.mp4"), 0);
  const uint8_t byte = 1;
  rec->OnMediaFrame(2, 0, &byte, 1, 0);
  rec->OnMediaFrame(0, 7, &byte, 1, 0);
  EXPECT_EQ(file_.videoWrites + file_.audioWrites, 0) << "unknown source or type: nothing";
  EXPECT_EQ(rec->lastFrameTime(), -1);
  rec->OnMediaFrame(0, 0, &byte, 1, 5);
  rec->OnMediaFrame(0, 1, &byte, 1, 5);
  EXPECT_EQ(file_.videoWrites, 1);
  EXPECT_EQ(file_.audioWrites, 1);
  EXPECT_NE(rec->lastFrameTime(), -1) << "an encoded video frame feeds the watchdog";
  EXPECT_EQ(live_.videoWrites, 0);
  EXPECT_EQ(rec->FileRecordDisable(), 0);
  rec->OnMediaFrame(0, 0, &byte, 1, 6);
  EXPECT_EQ(file_.videoWrites, 1);
}

// Regression: a file whose writes failed was only logged frame by frame
// and told at its disable. The first failed write, or a stop that could
// not write the file's end, is told once through the failure callback with
// its system error; the file takes nothing more and its disable fails. A
// frame refused as damaged is no failure of the file.
TEST_F(Recorder, AFailedFileIsToldOnceWithItsError) {
  struct Told {
    int calls = 0;
    int32_t error = 0;
  };
  struct Case {
    const char* shows;
    int failAtWrite;
    bool failAtStop;
    int32_t failWith;
    int toldAfterWrites;  // calls after the four writes
    int writesTaken;      // writes that reached the output
    int disable;
    int told;             // calls in the end
  } cases[] = {
      {"a write fails", 1, false, EFBIG, 1, 2, -1, 1},
      {"the stop fails to write the end", -1, true, ENOSPC, 0, 4, -1, 1},
      {"a damaged frame is refused", 1, false, 0, 0, 4, -1, 0},
      {"every write goes through", -1, false, 0, 0, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    file_.videoWrites = file_.audioWrites = 0;
    file_.failAtWrite = c.failAtWrite;
    file_.failAtStop = c.failAtStop;
    file_.failWith = c.failWith;
    file_.failing = false;
    auto rec = Make();
    Told told;
    ASSERT_EQ(rec->SetFileFailureCallback(
                  [](void* context, int32_t error) {
                    auto* t = static_cast<Told*>(context);
                    ++t->calls;
                    t->error = error;
                  },
                  &told),
              0);
    ASSERT_EQ(rec->FileRecordEnable("/tmp/x.mp4"), 0);
    const uint8_t byte = 1;
    for (int k = 0; k < 4; ++k) rec->OnMediaFrame(0, k % 2, &byte, 1, 5 + k);
    EXPECT_EQ(told.calls, c.toldAfterWrites);
    EXPECT_EQ(file_.videoWrites + file_.audioWrites, c.writesTaken) << "nothing is written after a failure";
    EXPECT_EQ(rec->FileRecordDisable(), c.disable);
    EXPECT_EQ(told.calls, c.told);
    if (c.told > 0) {
      EXPECT_EQ(told.error, c.failWith);
    }
  }
}

// Under load the video encoder runs half a second behind the mixer: what
// it still holds at the stop was composed before it and belongs in the
// file; what the mixer composes while the stop waits does not.
TEST_F(Recorder, TheFileGetsEverythingComposedBeforeItsStopAndNothingAfter) {
  std::vector<uint64_t> released;
  sessionrec::Dependencies deps;
  deps.hub = &hub_;
  deps.outputs = LoggedOutputs(file_, live_, false);
  // The encoder catches up only once the stop has begun.
  deps.onDrain = [&] { released = hub_.lastVideo.load()->ReleaseHeld(); };
  SessionRec rec(std::move(deps));
  SessionRecParam p = Params();
  ASSERT_EQ(rec.SetLiveParam(&p), 0);
  ASSERT_EQ(rec.Start(), 0);
  ASSERT_EQ(rec.FileRecordEnable("/tmp/drain.mp4"), 0);
  const int before = hub_.videoPushed.load();
  hub_.lastVideo.load()->Hold();
  ASSERT_TRUE(hub_.WaitForPushes(before + 3)) << "the mixer composes";

  ASSERT_EQ(rec.FileRecordDisable(), 0);
  const sessionrec::DrainResult drain = rec.lastDrain();
  EXPECT_EQ(drain.videoMissingMs, 0);
  EXPECT_EQ(drain.audioMissingMs, 0);
  std::lock_guard<std::mutex> lock(file_.mutex);
  ASSERT_FALSE(released.empty());
  ASSERT_FALSE(file_.videoWritten.empty());
  EXPECT_EQ(file_.videoWritten.back(), drain.videoCut) << "the last picture composed before the stop";
  for (uint64_t ts : released) {
    if (int64_t(ts) > drain.videoCut) continue;
    EXPECT_NE(std::find(file_.videoWritten.begin(), file_.videoWritten.end(), int64_t(ts)), file_.videoWritten.end())
        << "picture " << ts << " was composed before the stop";
  }
  for (int64_t ts : file_.videoWritten) EXPECT_LE(ts, drain.videoCut) << "composed after the stop";
  for (int64_t ts : file_.audioWritten) EXPECT_LE(ts, drain.audioCut) << "composed after the stop";
  EXPECT_EQ(file_.stopped, 1);
  EXPECT_EQ(file_.destroyed, 1);
}

// An encoder that hands back nothing does not hold the stop: the file is
// closed after the bound, and the loss is told. (The sound's drain waits
// for frames past the cut, which the stand-in encoder, handing back at
// once, gives only after an AAC frame's delay of further blocks: longer
// than this bound, so the sound's figure is not looked at here.)
TEST_F(Recorder, AStuckEncoderDoesNotHoldTheStop) {
  gm::testing::replace_interval("sessionrec.drain_bound", 20);
  hub_.silentVideo = true;
  auto rec = Make();
  ASSERT_EQ(rec->Start(), 0);
  ASSERT_EQ(rec->FileRecordEnable("/tmp/stuck.mp4"), 0);
  ASSERT_TRUE(hub_.WaitForPushes(hub_.videoPushed.load() + 2));
  EXPECT_EQ(rec->FileRecordDisable(), 0);
  EXPECT_GT(rec->lastDrain().videoMissingMs, 0);
  EXPECT_EQ(file_.stopped, 1);
  EXPECT_EQ(rec->Stop(), 0);
  gm::testing::reset_intervals();
}

// The file keeps nothing before a key picture, and the encoder makes one a
// second: an encoder fed before the file came on is started anew (its
// first picture is a key picture), unless a live push runs on it.
TEST_F(Recorder, TheFileEnableStartsAFedEncoderAnew) {
  struct Case {
    const char* shows;
    bool liveOn;
    int encodersMade;
  };
  const Case cases[] = {{"a fed encoder is made anew", false, 2}, {"a live push keeps its encoder", true, 1}};
  for (const Case& c : cases) {
    FedRecorder fed;
    ASSERT_NO_FATAL_FAILURE(fed.Start());
    SessionRec& rec = *fed.rec;
    FakeHub& hub = fed.hub;
    if (c.liveOn) {
      ASSERT_EQ(rec.LiveEnable("rtmp://127.0.0.1/live/k"), 0);
    }
    ASSERT_EQ(rec.FileRecordEnable("/tmp/anew.mp4"), 0);
    EXPECT_EQ(hub.videoCreated.load(), c.encodersMade) << c.shows;
    // What comes after the enable reaches the file.
    const int pushed = hub.videoPushed.load();
    ASSERT_TRUE(hub.WaitForPushes(pushed + 2));
    EXPECT_EQ(rec.FileRecordDisable(), 0);
    {
      std::lock_guard<std::mutex> lock(fed.file.mutex);
      EXPECT_FALSE(fed.file.videoWritten.empty()) << c.shows;
    }
    if (c.liveOn) {
      EXPECT_EQ(rec.LiveDisable(), 0);
    }
    EXPECT_EQ(rec.Stop(), 0);
  }
}

// The mixer pushes under the encoder lock. Held there while the file
// enable flushed the fed encoder (half a second under load), it composed
// that time's pictures in a burst afterwards, which the new encoder's rate
// gate dropped: the file began that much after the range's start.
TEST_F(Recorder, TheMixerGoesOnWhileTheFileEnableReleasesTheFedEncoder) {
  FedRecorder fed;
  ASSERT_NO_FATAL_FAILURE(fed.Start());
  SessionRec& rec = *fed.rec;
  FakeHub& hub = fed.hub;
  bool pushedMeanwhile = false;
  // The cap only ends a release that the mixer can never get past.
  hub.onVideoRelease = [&] { pushedMeanwhile = hub.WaitForPushes(hub.videoPushed.load() + 2, std::chrono::seconds(20)); };
  ASSERT_EQ(rec.FileRecordEnable("/tmp/anew.mp4"), 0);
  EXPECT_TRUE(pushedMeanwhile) << "the mixer waited for the old encoder's release";
  EXPECT_EQ(hub.videoCreated.load(), 2);
  const int pushed = hub.videoPushed.load();
  ASSERT_TRUE(hub.WaitForPushes(pushed + 2));
  EXPECT_EQ(rec.FileRecordDisable(), 0);
  {
    std::lock_guard<std::mutex> lock(fed.file.mutex);
    EXPECT_FALSE(fed.file.videoWritten.empty()) << "the new encoder's pictures reach the file";
  }
  EXPECT_EQ(rec.Stop(), 0);
}

// The file range's notices as the recorder tells them, with what the fake
// encoders had been handed at the range's open and at its end. The
// callback runs on the recorder's threads; read under `lock`.
struct RangeNotices {
  explicit RangeNotices(FakeHub& fed) : hub(&fed) {}
  // Sets the callback on `rec`: SetFileFailureCallback's result.
  int32_t Listen(SessionRec& rec) {
    return rec.SetFileFailureCallback(
        [](void* context, int32_t what) {
          auto* n = static_cast<RangeNotices*>(context);
          std::lock_guard<std::mutex> guard(n->lock);
          if (what == ISessionRec::kFileRangeOpen) n->videoAtOpen = n->hub->videoPushed.load();
          if (what == ISessionRec::kFileRangeOver) n->audioAtOver = n->hub->audioPushed.load();
          n->told.push_back(what);
          n->changed.notify_all();
        },
        this);
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int32_t> told;  // guarded by lock
  int videoAtOpen = -1;       // guarded by lock
  int audioAtOver = -1;       // guarded by lock
  FakeHub* const hub;
};

// Pushes 20 ms blocks of mono sound of `source` at 48 kHz, stamped from
// `from` up to `to` in record time.
void PushSound(SessionRec& rec, int source, int64_t from, int64_t to) {
  std::vector<int16_t> samples(960, 1000);
  for (int64_t r = from; r < to; r += 20) {
    SoundBlendFrame block{48000, 1, 16, source, int32_t(samples.size() * 2), r,
                          reinterpret_cast<const uint8_t*>(samples.data())};
    ASSERT_EQ(rec.PushAudioFrame(&block), 0);
  }
}

// Starts `rec` with the file on and one stream of 48 kHz mono sound,
// `source`; the file's range is the caller's to arm before.
void StartFileWithSound(SessionRec& rec, int source) {
  ASSERT_EQ(rec.Start(), 0);
  ASSERT_EQ(rec.FileRecordEnable("file.mp4"), 0);
  AudioStreamInfo entry{48000, 1, 16, source};
  StreamInfoSet sound{1, &entry};
  ASSERT_EQ(rec.UpdateLiveStreamAudioInfo(&sound), 0);
}

// The file's range in record time through the real mixers: sound blocks
// before the range reach no encoder, the first block in the range opens the
// file and is told, pictures go to the encoder only from then on, and the
// first block at the range's end closes it, told once; by then exactly the
// blocks of the range were encoded (past it the encoders are fed on, so
// that they hand back what they hold of the range). A range armed to wait
// for the new position's mark also keeps out the position left, pushed
// before the mark (also where it runs on through the range's start); one
// armed without it (a caller that sends no mark) is a plain cut by record
// time and is opened and told over all the same.
class RangeRecorder : public Recorder, public ::testing::WithParamInterface<bool> {};

TEST_P(RangeRecorder, OnlyWhatShowsARecordTimeInTheRangeIsEncoded) {
  const bool afterMark = GetParam();
  auto rec = Make();
  RangeNotices notices(hub_);
  ASSERT_EQ(notices.Listen(*rec), 0);
  constexpr int64_t kFrom = 700000, kTo = 700400;
  EXPECT_EQ(rec->SetFileRange(kTo, kFrom, ISessionRec::kNoRecordTime), -1) << "an empty range";
  EXPECT_EQ(rec->SetFileRangeAfterMark(kTo, kFrom), -1) << "an empty range";
  const auto arm = [&] {
    return afterMark ? rec->SetFileRangeAfterMark(kFrom, kTo) : rec->SetFileRange(kFrom, kTo, 699900);
  };
  ASSERT_EQ(arm(), 0);
  constexpr int kSound = 5, kCamera = 7;
  ASSERT_NO_FATAL_FAILURE(StartFileWithSound(*rec, kSound));
  VideoStreamInfo tile = blendtest::Tile(kCamera, 64, 36, 0, 0, 320, 180);
  StreamInfoSet tiles{1, &tile};
  ASSERT_EQ(rec->UpdateLiveStreamVideoInfo(&tiles), 0);
  const std::vector<uint8_t> picture = blendtest::SolidI420(64, 36, 90);
  auto push = [&](int64_t from, int64_t to) { PushSound(*rec, kSound, from, to); };
  // Armed again as the sound comes (the first arming kept everything out
  // while the recorder was set up).
  ASSERT_EQ(arm(), 0);
  BlendFrame frame = blendtest::Frame(kCamera, 64, 36, picture, 25, 0, 699950);
  ASSERT_EQ(rec->PushVideoFrame(&frame), 0);
  if (afterMark) {
    // The position heard before the seek: 699.9 s, running on into the range.
    push(699900, 700200);
    ASSERT_EQ(rec->PositionBegins(), 0);
  }
  push(699940, 700200);  // the new position, from a little before the range
  {
    std::unique_lock<std::mutex> lock(notices.lock);
    ASSERT_TRUE(notices.changed.wait_for(lock, std::chrono::seconds(60), [&] { return !notices.told.empty(); }));
    EXPECT_EQ(notices.told, std::vector<int32_t>{ISessionRec::kFileRangeOpen});
    EXPECT_EQ(notices.videoAtOpen, 0) << "a picture went to the encoder before the range was heard";
  }
  frame.timestamp = 700100;
  ASSERT_EQ(rec->PushVideoFrame(&frame), 0);
  EXPECT_TRUE(hub_.WaitForPushes(1)) << "the range's pictures are encoded";
  push(700200, 700600);
  {
    std::unique_lock<std::mutex> lock(notices.lock);
    ASSERT_TRUE(notices.changed.wait_for(lock, std::chrono::seconds(60), [&] { return notices.told.size() == 2; }));
    EXPECT_EQ(notices.told.back(), ISessionRec::kFileRangeOver);
    EXPECT_EQ(notices.audioAtOver, int((kTo - kFrom) / 20)) << "the range's blocks, and only those";
  }
  EXPECT_EQ(rec->FileRecordDisable(), 0);
  EXPECT_EQ(rec->Stop(), 0);
  std::lock_guard<std::mutex> lock(notices.lock);
  EXPECT_EQ(notices.told.size(), 2u) << "each told once";
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheMark, RangeRecorder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AfterTheMark" : "WithoutAMark");
                         });

// A range armed while the mark of an earlier seek's take-up is still on its
// way through the sound mixer is not opened by that mark: what follows it is
// that seek's position, which may run through the range. Only a take-up
// after the arming (the range's own seek) opens it, from its own position
// on. The mixer's telling of the earlier mark is called here at the moment
// the fault needs (after the arming, before the sound that follows it); the
// mixer tells the range's own mark behind that sound.
TEST_F(Recorder, AMarkOfASeekTakenUpBeforeTheArmingOpensNothing) {
  constexpr int64_t kFrom = 700000, kTo = 700400;
  constexpr int kSound = 5;
  auto rec = Make();
  RangeNotices notices(hub_);
  ASSERT_EQ(notices.Listen(*rec), 0);
  // Nothing goes in while the recorder is set up.
  ASSERT_EQ(rec->SetFileRangeAfterMark(INT64_MAX - 1, INT64_MAX), 0);
  ASSERT_NO_FATAL_FAILURE(StartFileWithSound(*rec, kSound));
  auto push = [&](int64_t from, int64_t to) { PushSound(*rec, kSound, from, to); };
  // An earlier seek taken up; the export's range armed (its own seek asked
  // again) while that seek's mark is on its way; the mark told, and that
  // seek's position, inside the range, handed over behind it.
  ASSERT_EQ(rec->PositionBegins(), 0);
  ASSERT_EQ(rec->SetFileRangeAfterMark(kFrom, kTo), 0);
  rec->OnPositionBegins(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count());
  push(700100, 700300);
  // The range's own seek taken up, and its position from a little before
  // the range on.
  ASSERT_EQ(rec->PositionBegins(), 0);
  push(699940, 700600);
  {
    std::unique_lock<std::mutex> lock(notices.lock);
    ASSERT_TRUE(notices.changed.wait_for(lock, std::chrono::seconds(60), [&] { return notices.told.size() == 2; }));
    EXPECT_EQ(notices.told, std::vector<int32_t>({ISessionRec::kFileRangeOpen, ISessionRec::kFileRangeOver}));
    EXPECT_EQ(notices.audioAtOver, int((kTo - kFrom) / 20)) << "the range's blocks, and only those";
  }
  EXPECT_EQ(rec->FileRecordDisable(), 0);
  EXPECT_EQ(rec->Stop(), 0);
}

TEST_F(Recorder, ParametersAreCopiedInAndOut) {
  auto rec = Make();
  EXPECT_EQ(rec->SessionRecInit(nullptr), -1);
  EXPECT_EQ(rec->SetLiveParam(nullptr), -1);
  EXPECT_EQ(rec->GetLiveParam(nullptr), -1);
  SessionRecParam p = Params(640, 360, 15);
  std::strcpy(p.filepath, "/tmp/kept.mp4");
  std::strcpy(p.url[0], "rtmp://x/y");
  ASSERT_EQ(rec->SessionRecInit(&p), 0);
  SessionRecParam got{};
  ASSERT_EQ(rec->GetLiveParam(&got), 0);
  EXPECT_EQ(got.width, 640);
  EXPECT_EQ(got.fps, 15);
  EXPECT_STREQ(got.filepath, "") << "init clears the path and addresses";
  EXPECT_STREQ(got.url[0], "");
  ASSERT_EQ(rec->SetLiveParam(&p), 0);
  ASSERT_EQ(rec->GetLiveParam(&got), 0);
  EXPECT_STREQ(got.filepath, "/tmp/kept.mp4");
}

TEST_F(Recorder, DestroyingAStartedRecorderStopsEverything) {
  {
    auto rec = Make();
    ASSERT_EQ(rec->Start(), 0);
    ASSERT_EQ(rec->FileRecordEnable("/tmp/y.mp4"), 0);
  }
  EXPECT_EQ(hub_.videoCreated.load(), hub_.videoDestroyed.load());
  EXPECT_EQ(hub_.audioCreated.load(), hub_.audioDestroyed.load());
  EXPECT_EQ(file_.destroyed, 1);
}

TEST(RecorderExports, CreateAndDestroy) {
  ISessionRec* rec = CreateSessionRec(nullptr);
  ASSERT_NE(rec, nullptr);
  DestorySessionRec(rec);
  SessionRecParam p = Params();
  rec = CreateSessionRec(&p);
  ASSERT_NE(rec, nullptr);
  SessionRecParam got{};
  EXPECT_EQ(rec->GetLiveParam(&got), 0);
  EXPECT_EQ(got.width, p.width);
  DestorySessionRec(rec);
  DestorySessionRec(nullptr);
}

// An export's range armed to open at its seek's mark, take-ups and the
// mixer's steps in every order of up to four: B the mixing thread's next
// step, A the range armed, P a take-up and its position's sound. Every
// position sounds inside the range, each at its own level; a last take-up
// follows. The file's first sound is of a position taken up after the
// arming, never of one the player had left (whose mark the mixer may tell
// while the new position is set up).
TEST(RecorderMarks, TheFileBeginsWithAPositionTakenUpAfterTheArming) {
  constexpr int kSound = 5;
  constexpr int64_t kFrom = 700000, kTo = 720000;
  int tried = 0;
  for (const std::string& order : base_test::EveryOrder("BAP", 4)) {
    if (order.find('A') == std::string::npos) continue;
    SCOPED_TRACE(order);
    FakeHub hub;
    OutputLog file, live;
    MixerSteps steps;
    sessionrec::Dependencies deps;
    deps.hub = &hub;
    deps.outputs = LoggedOutputs(file, live, false);
    deps.soundSteps = [&steps](recording::SoundBlendStep step) { steps.Hook(step); };
    auto rec = std::make_unique<SessionRec>(std::move(deps));
    SessionRecParam p = Params();
    ASSERT_EQ(rec->SetLiveParam(&p), 0);
    ASSERT_EQ(rec->SetFileRangeAfterMark(INT64_MAX - 1, INT64_MAX), 0);
    ASSERT_NO_FATAL_FAILURE(StartFileWithSound(*rec, kSound));
    // Position n sounds at level 100 n from record time kFrom + 1000 n.
    auto push = [&rec](int n) {
      std::vector<int16_t> samples(960, int16_t(100 * n));
      for (int b = 0; b < 5; ++b) {
        SoundBlendFrame block{48000, 1, 16, kSound, int32_t(samples.size() * 2), kFrom + 1000 * n + 20 * b,
                              reinterpret_cast<const uint8_t*>(samples.data())};
        EXPECT_EQ(rec->PushAudioFrame(&block), 0);
      }
    };
    // The position playing when the export begins.
    ASSERT_EQ(rec->PositionBegins(), 0);
    push(1);
    ASSERT_TRUE(steps.AwaitHeld());
    int positions = 1, callers = 0, armedAfter = -1;
    bool waiting = false, stuck = false;
    std::vector<std::thread> takeUps;
    for (char move : order) {
      if (move == 'B') {
        stuck = !steps.Step() || (waiting && !steps.AwaitCaller(callers));
        waiting = false;
      } else if (move == 'A') {
        ASSERT_EQ(rec->SetFileRangeAfterMark(kFrom, kTo), 0);
        armedAfter = positions;
      } else if (!waiting) {
        const int n = ++positions;
        ++callers;
        const int before = steps.waits();
        takeUps.emplace_back([&rec, &steps, push, n] {
          EXPECT_EQ(rec->PositionBegins(), 0);
          push(n);
          steps.Done();
        });
        // It returns, or waits for the mark the mixer decided on.
        stuck = !steps.AwaitCaller(callers, before);
        waiting = !steps.Returned(callers);
      }
      // (A take-up while one waits: the player takes one seek up at a
      // time; the order is the same as without it.)
      ASSERT_FALSE(stuck);
    }
    steps.Free();
    for (auto& t : takeUps) t.join();
    // The export's own seek, taken up last.
    ASSERT_EQ(rec->PositionBegins(), 0);
    push(++positions);
    const int16_t first = hub.WaitForSound();
    EXPECT_GT(first / 100, armedAfter) << "the file begins with sound of position " << first / 100
                                       << ", the range was armed after position " << armedAfter;
    EXPECT_EQ(first % 100, 0);
    EXPECT_EQ(rec->FileRecordDisable(), 0);
    EXPECT_EQ(rec->Stop(), 0);
    ++tried;
  }
  EXPECT_GT(tried, 0);
}

}  // namespace
