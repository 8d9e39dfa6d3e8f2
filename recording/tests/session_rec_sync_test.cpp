// Sound against pictures in the recorder's MP4 file: a source hands the
// recorder a white picture and a 1 kHz beep at the same moments (once a
// second, as the player hands over what it shows and plays together), and
// the file, read back as a player of it presents it (the decoded frames'
// stamps), must keep them together. The file's pictures change only at the
// mixer's frame ticks (40 ms at 25 frames/s) and its sound moves in the
// sound mixer's 20 ms blocks, so a flash may come out up to a frame after
// its beep; the encoders' own delays (the AAC encoder's first frame of
// priming, its 1024-sample frames) must not move either.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avcore/testing/temp_dir.h"
#include "recording/rec/session_rec_impl.h"
#include "recording/tests/av_offsets.h"
#include "recording/tests/blend_test_support.h"
#include "recording/tests/rec_test_support.h"

namespace {

using sessionrec::SessionRec;

constexpr int kWidth = 320, kHeight = 240;

// A source of one picture stream and one sound stream: every 20 ms a block
// of sound, every other block a picture; for the first 160 ms of every
// second the picture is white and the sound a 1 kHz tone. Both of one
// moment are handed over together.
class FlashAndBeep {
 public:
  // `stamped`: each picture and block carries its moment as its record
  // time (ms from the source's start).
  FlashAndBeep(SessionRec& rec, int rate, bool stamped = false) : rec_(rec), rate_(rate), stamped_(stamped) {}
  ~FlashAndBeep() { Stop(); }
  void Start(int seconds) {
    thread_ = std::thread([this, seconds] { Run(seconds); });
  }
  // Waits until every second was handed over.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }
  void Stop() {
    run_ = false;
    Finish();
  }

 private:
  void Run(int seconds) {
    const auto white = blendtest::SolidI420(kWidth, kHeight, 235);
    const auto black = blendtest::SolidI420(kWidth, kHeight, 16);
    const int block = rate_ / 50;
    std::vector<int16_t> pcm(size_t(block), 0);
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; run_ && tick < seconds * 50; ++tick) {
      const int ms = (tick * 20) % 1000;
      const bool flash = ms < 160;
      for (int k = 0; k < block; ++k) {
        const long n = long(tick) * block + k;
        pcm[size_t(k)] = flash ? int16_t(12000 * std::sin(2 * M_PI * 1000.0 * double(n) / rate_)) : 0;
      }
      const int64_t record = stamped_ ? int64_t(tick) * 20 : 0;
      if (tick % 2 == 0) {
        BlendFrame picture = blendtest::Frame(1, kWidth, kHeight, flash ? white : black, 25, 0, record);
        rec_.PushVideoFrame(&picture);
      }
      SoundBlendFrame sound{rate_, 1, 16, 7, int32_t(pcm.size() * 2), record,
                            reinterpret_cast<uint8_t*>(pcm.data())};
      rec_.PushAudioFrame(&sound);
      // A source's pace, not a synchronisation: both media of a moment
      // leave together whenever this thread runs. A late thread goes on
      // from where it is instead of handing over a burst.
      next = std::max(next + std::chrono::milliseconds(20), std::chrono::steady_clock::now());
      std::this_thread::sleep_until(next);
    }
  }
  SessionRec& rec_;
  const int rate_;
  const bool stamped_;
  std::atomic<bool> run_{true};
  std::thread thread_;
};

// A recorder that passes its file on, at the player's export settings
// (8 kHz mono AAC) and at a 16 kHz rate.
class RecorderSync : public ::testing::TestWithParam<int> {
 protected:
  RecorderSync() : rec_(Outputs(file_, live_)) {}
  void SetUp() override {
    SessionRecParam p = rectest::Params(kWidth, kHeight, 25);
    p.samplerate = rate_;
    p.channels = 1;
    p.borderWidth = 0;
    ASSERT_EQ(rec_.SetLiveParam(&p), 0);
  }
  // Turns the file `name` in the test's folder on (mp4_), starts, and
  // gives the recorder the source's picture stream, on the whole frame,
  // and its sound stream.
  void StartFile(const std::string& name) {
    mp4_ = dir_.file(name);
    ASSERT_EQ(rec_.FileRecordEnable(mp4_.c_str()), 0);
    ASSERT_EQ(rec_.Start(), 0);
    std::vector<VideoStreamInfo> tiles{blendtest::Tile(1, kWidth, kHeight, 0, 0, kWidth, kHeight, 0)};
    StreamInfoSet video{1, tiles.data()};
    ASSERT_EQ(rec_.UpdateLiveStreamVideoInfo(&video), 0);
    AudioStreamInfo audio{rate_, 1, 16, 7};
    StreamInfoSet sound{1, &audio};
    ASSERT_EQ(rec_.UpdateLiveStreamAudioInfo(&sound), 0);
  }

  const int rate_ = GetParam();
  avtest::TempDir dir_;
  rectest::OutputLog file_, live_;
  SessionRec rec_;
  std::string mp4_;

 private:
  static sessionrec::Dependencies Outputs(rectest::OutputLog& file, rectest::OutputLog& live) {
    sessionrec::Dependencies deps;
    deps.outputs = rectest::LoggedOutputs(file, live, true);
    return deps;
  }
};

TEST_P(RecorderSync, AFlashAndABeepHandedOverTogetherStayTogetherInTheFile) {
  ASSERT_NO_FATAL_FAILURE(StartFile("sync.mp4"));

  FlashAndBeep source(rec_, rate_);
  source.Start(6);
  source.Finish();
  ASSERT_EQ(rec_.FileRecordDisable(), 0);
  ASSERT_EQ(rec_.Stop(), 0);

  const avoffsets::Onsets onsets = avoffsets::Read(mp4_, dir_.path());
  ASSERT_EQ(onsets.error, "");
  const std::vector<double> offsets = avoffsets::ToneMinusFlash(onsets);
  // The first second may start before the first key picture.
  ASSERT_GE(offsets.size(), 4u) << "flashes " << onsets.flashes.size() << ", beeps " << onsets.tones.size();
  std::string listed;
  for (double o : offsets) listed += " " + std::to_string(int(std::lround(o)));
  // A flash comes out at the mixer's first frame tick after it was handed
  // over, or one later while the mixer's queue holds a picture (a source in
  // step with its ticks): up to 80 ms after its beep. The beep comes out
  // with its 20 ms block, up to a block before it was handed over. Nothing
  // else may part them: neither the AAC encoder's priming and frames
  // (sound 70 ms late at 16 kHz, 220 ms at 8 kHz when the file ignored
  // them) nor a correction beyond them.
  const double median = avoffsets::Percentile(offsets, 0.5);
  EXPECT_GE(median, -100) << "sound minus picture (ms):" << listed;
  EXPECT_LE(median, 20) << "sound minus picture (ms):" << listed;

  // Regression: the file's sound ended a quarter second (8 kHz) before its
  // pictures, the frames the AAC encoder still held at the stop being cut
  // by their late stamps (130 to 280 ms early). Both end at the stop: the
  // sound, made of whole 1024-sample frames, may run up to a frame past
  // the pictures, and end up to two pictures before them (the mixers'
  // ticks and blocks).
  const std::vector<avoffsets::detail::Frame> sounds = avoffsets::detail::Frames(mp4_, "a:0", dir_.file("a.csv"));
  const std::vector<avoffsets::detail::Frame> pictures = avoffsets::detail::Frames(mp4_, "v:0", dir_.file("v.csv"));
  ASSERT_FALSE(sounds.empty());
  ASSERT_FALSE(pictures.empty());
  double sound_end = 0, picture_end = 0;
  for (const auto& f : sounds) sound_end = std::max(sound_end, f.pts + double(f.samples) / rate_);
  for (const auto& f : pictures) picture_end = std::max(picture_end, f.pts + 1.0 / 25);
  EXPECT_GE(sound_end, picture_end - 2.0 / 25) << "sound ends at " << sound_end << " s, pictures at " << picture_end;
  EXPECT_LE(sound_end, picture_end + 1024.0 / rate_) << "sound ends at " << sound_end << " s, pictures at " << picture_end;
}

// A file cut by a range of record time ends where the range does, in
// pictures and sound alike: the encoders go on being fed past the range,
// so the AAC encoder hands back the frames it still held of it (the file
// lost its last 400-500 ms of sound, and the disable waited its whole
// bound for them), and nothing past the range reaches the file.
TEST_P(RecorderSync, ARangedFileEndsItsSoundWithItsPicturesAtTheRangesEnd) {
  struct Over {
    std::mutex lock;
    std::condition_variable told;
    bool over = false;  // guarded by lock
  } over;
  ASSERT_EQ(rec_.SetFileFailureCallback(
                [](void* context, int32_t what) {
                  auto* o = static_cast<Over*>(context);
                  if (what != ISessionRec::kFileRangeOver) return;
                  std::lock_guard<std::mutex> lock(o->lock);
                  o->over = true;
                  o->told.notify_all();
                },
                &over),
            0);
  constexpr int64_t kFrom = 1000, kTo = 4000;
  ASSERT_EQ(rec_.SetFileRange(kFrom, kTo, ISessionRec::kNoRecordTime), 0);
  ASSERT_NO_FATAL_FAILURE(StartFile("ranged.mp4"));
  ASSERT_EQ(rec_.PositionBegins(), 0);

  FlashAndBeep source(rec_, rate_, true);
  source.Start(7);
  {
    // The player stops the file when it is told the range is over, while
    // the playback goes on.
    std::unique_lock<std::mutex> lock(over.lock);
    ASSERT_TRUE(over.told.wait_for(lock, std::chrono::seconds(120), [&] { return over.over; }));
  }
  ASSERT_EQ(rec_.FileRecordDisable(), 0);
  const sessionrec::DrainResult drain = rec_.lastDrain();
  EXPECT_EQ(drain.videoMissingMs, 0);
  EXPECT_EQ(drain.audioMissingMs, 0) << "the encoder kept the range's last sound";
  source.Finish();
  ASSERT_EQ(rec_.Stop(), 0);

  const std::vector<avoffsets::detail::Frame> sounds = avoffsets::detail::Frames(mp4_, "a:0", dir_.file("a.csv"));
  const std::vector<avoffsets::detail::Frame> pictures = avoffsets::detail::Frames(mp4_, "v:0", dir_.file("v.csv"));
  ASSERT_FALSE(sounds.empty());
  ASSERT_FALSE(pictures.empty());
  double sound_start = sounds.front().pts, sound_end = 0, picture_start = pictures.front().pts, picture_end = 0;
  for (const auto& f : sounds) {
    sound_start = std::min(sound_start, f.pts);
    sound_end = std::max(sound_end, f.pts + double(f.samples) / rate_);
  }
  for (const auto& f : pictures) {
    picture_start = std::min(picture_start, f.pts);
    picture_end = std::max(picture_end, f.pts + 1.0 / 25);
  }
  const double range = double(kTo - kFrom) / 1000;
  // The sound is whole AAC frames: it may end up to a frame past the
  // range's last block; pictures come at the mixer's ticks, each end up to
  // two ticks after its record time was handed over, so the span may be
  // two ticks off (the stamps are whole ticks: `kStamp` only absorbs the
  // stamps' rounding, a third tick is still a fault).
  constexpr double kStamp = 0.001;
  EXPECT_NEAR(sound_end, picture_end, 1024.0 / rate_ + 2.0 / 25 + kStamp)
      << "sound ends at " << sound_end << " s, pictures at " << picture_end;
  EXPECT_NEAR(picture_end - picture_start, range, 2.0 / 25 + kStamp)
      << "pictures from " << picture_start << " s to " << picture_end;
  EXPECT_NEAR(sound_end - sound_start, range, 1024.0 / rate_ + 2.0 / 25 + kStamp)
      << "sound from " << sound_start << " s to " << sound_end;
}

INSTANTIATE_TEST_SUITE_P(Rates, RecorderSync, ::testing::Values(8000, 16000));

}  // namespace
