// The file's cut by record time, on generated timelines of what the mixers
// hand over after an export's seek: the range's start at every offset from
// 3 s behind to 3 s ahead of the position heard before it, from playing,
// paused, ended and just after the start, the seek's sound handed over
// 0-2 s late, the position left sounding on for what was read ahead of the
// seek, a mix without sound for a moment inside the range (a layout
// change), a range where nobody speaks. Each file must hold the range and
// nothing else: its first and last record times in sound and in pictures
// equal the range's within a block (20 ms) or a picture (40 ms).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "recording/rec/file_range.h"

namespace {

using sessionrec::FileRange;
constexpr int64_t kNone = FileRange::kNoRecordTime;
constexpr int64_t kBlockMs = 20;
constexpr int64_t kPictureMs = 40;

enum class Before { kPlaying, kPaused, kEnded, kJustStarted };

struct Timeline {
  Before before = Before::kPlaying;
  int64_t offset = 0;      // the range's start less the position heard before the seek
  int64_t readAhead = 0;   // how long the left position goes on sounding after the seek
  int64_t late = 0;        // the seek's sound comes this long after that
  bool layoutChange = false;  // a tick without sound inside the range
  bool silentRange = false;   // nobody speaks in the new position
};

struct FileSeen {
  int64_t firstSound = kNone, lastSound = kNone;
  int64_t firstPicture = kNone, lastPicture = kNone;
  bool over = false;
  std::string wrong;  // something written outside the range
};

constexpr int64_t kStart = 600000;  // record times, ms
constexpr int64_t kEnd = 606000;
constexpr int64_t kArmedAt = 50000;  // the mixers' clock, ms
// The feed reads the seek's sound anew from the recording: it is handed
// over about a second after the seek, in these timelines 400 ms at the
// soonest (the left position's first block comes within kLeftFirstMs).
constexpr int64_t kSeekSoundAfterMs = 400;
static_assert(kSeekSoundAfterMs > FileRange::kLeftFirstMs);

void Note(int64_t record, int64_t& first, int64_t& last) {
  if (first == kNone) first = record;
  last = record;
}

// Plays the timeline through a range armed at kArmedAt: sound blocks every
// 20 ms and pictures every 40 ms of the mixers' clock.
FileSeen Play(const Timeline& t) {
  const bool sounding = t.before == Before::kPlaying;
  const int64_t left = kStart - t.offset;
  FileRange range(kStart, kEnd, sounding ? left : kNone, kArmedAt);
  FileSeen seen;
  // The new position's sound: from a little before the seek point (the
  // feed hands over from the last packet before it), read anew from the
  // recording after the seek: kSeekSoundAfterMs at the soonest.
  const int64_t newFrom = kArmedAt + (sounding ? t.readAhead : 0) + t.late + kSeekSoundAfterMs;
  const int64_t firstNew = kStart - 60;
  int64_t heard = kNone;  // the record time the pictures keep to
  for (int64_t now = kArmedAt; now < newFrom + (kEnd - firstNew) + 3000 && !seen.over; now += kBlockMs) {
    int64_t sound = kNone;
    if (sounding && now < kArmedAt + t.readAhead) {
      sound = left + (now - kArmedAt);
      heard = sound;
    } else if (now >= newFrom) {
      const int64_t record = firstNew + (now - newFrom);
      heard = record;
      const bool layoutGap = t.layoutChange && record >= kStart + 3000 && record < kStart + 3040;
      if (!t.silentRange && !layoutGap) sound = record;
    }
    if (range.Sound(sound, now) == FileRange::Verdict::kWrite && sound != kNone) {
      Note(sound, seen.firstSound, seen.lastSound);
      if (sound < kStart || sound >= kEnd) seen.wrong += " sound " + std::to_string(sound);
    }
    if ((now - kArmedAt) % kPictureMs == 0) {
      // The left position's last picture, then the seek point's at once,
      // standing until the new position's sound moves the clock on.
      int64_t picture;
      if (now < newFrom) {
        picture = sounding && now == kArmedAt ? left : kStart;
      } else {
        picture = heard;
      }
      if (range.Picture(picture, now) == FileRange::Verdict::kWrite && picture != kNone) {
        Note(picture, seen.firstPicture, seen.lastPicture);
        if (picture < kStart || picture >= kEnd) seen.wrong += " picture " + std::to_string(picture);
      }
    }
    seen.over = range.state() == FileRange::State::kOver;
  }
  return seen;
}

std::string Describe(const Timeline& t) {
  static const char* const kBefore[] = {"playing", "paused", "ended", "just started"};
  return std::string(kBefore[int(t.before)]) + " offset " + std::to_string(t.offset) + " read ahead " +
         std::to_string(t.readAhead) + " late " + std::to_string(t.late) +
         (t.layoutChange ? " layout change" : "") + (t.silentRange ? " silent" : "");
}

TEST(FileRange, HoldsTheRangeFromEveryPositionWheneverTheSeeksSoundComes) {
  int tried = 0, failed = 0;
  for (Before before : {Before::kPlaying, Before::kPaused, Before::kEnded, Before::kJustStarted}) {
    for (int64_t offset = -3000; offset <= 3000; offset += 100) {
      for (int64_t readAhead : {0, 300, 1000}) {
        for (int64_t late : {0, 500, 1000, 2000}) {
          for (bool layoutChange : {false, true}) {
            Timeline t{before, offset, readAhead, late, layoutChange, false};
            const FileSeen seen = Play(t);
            ++tried;
            // A few rows shown, as figures: the file's record times.
            if (readAhead == 300 && late == 500 && !layoutChange && offset % 1000 == 0) {
              std::printf("%-13s range %+5lld ms from the position heard: sound %+lld..%+lld, pictures %+lld..%+lld ms "
                          "of the range's start and end, %lld ms long\n",
                          Describe(t).substr(0, Describe(t).find(" offset")).c_str(), static_cast<long long>(offset),
                          static_cast<long long>(seen.firstSound - kStart),
                          static_cast<long long>(seen.lastSound + kBlockMs - kEnd),
                          static_cast<long long>(seen.firstPicture - kStart),
                          static_cast<long long>(seen.lastPicture + kPictureMs - kEnd),
                          static_cast<long long>(seen.lastSound + kBlockMs - seen.firstSound));
            }
            const bool ok = seen.wrong.empty() && seen.over && seen.firstSound == kStart &&
                            seen.lastSound >= kEnd - kBlockMs && seen.firstPicture >= kStart &&
                            seen.firstPicture < kStart + kPictureMs && seen.lastPicture >= kEnd - kPictureMs;
            if (!ok) {
              ++failed;
              ADD_FAILURE() << Describe(t) << ": sound " << seen.firstSound - kStart << ".." << seen.lastSound - kStart
                            << ", pictures " << seen.firstPicture - kStart << ".." << seen.lastPicture - kStart
                            << " (ms from the range's start), over " << seen.over << seen.wrong;
            }
          }
        }
      }
    }
  }
  std::printf("generated timelines: %d tried, %d failed\n", tried, failed);
}

// Nobody speaks in the range: the pictures open the file once no sound has
// come for kSoundLostMs, and end it at the range's end. The file then
// begins late by that much: the known cost of telling a silent range from
// a seek whose sound is late.
TEST(FileRange, ARangeNobodySpeaksInIsCutByItsPictures) {
  for (Before before : {Before::kPlaying, Before::kPaused}) {
    for (int64_t offset : {-2000, 0, 300, 2000}) {
      Timeline t{before, offset, 300, 0, false, true};
      const FileSeen seen = Play(t);
      SCOPED_TRACE(Describe(t));
      EXPECT_TRUE(seen.wrong.empty()) << seen.wrong;
      EXPECT_EQ(seen.firstSound, kNone);
      EXPECT_TRUE(seen.over);
      ASSERT_NE(seen.firstPicture, kNone);
      EXPECT_GE(seen.firstPicture, kStart);
      EXPECT_LE(seen.firstPicture, kStart + FileRange::kSoundLostMs);
      EXPECT_GE(seen.lastPicture, kEnd - kPictureMs);
    }
  }
}

// Before a file has opened, only the new position's sound opens it; once
// open, a seek back before the range's start is left out and one past its
// end ends it; a picture alone (the seek point, standing) opens nothing.
TEST(FileRange, OnlyTheNewPositionsSoundOpensAndWhatIsHeardPastTheEndEnds) {
  FileRange range(kStart, kEnd, kStart - 500, kArmedAt);
  int64_t now = kArmedAt;
  // The position left runs on through the range's start.
  for (int64_t r = kStart - 500; r < kStart + 500; r += kBlockMs) {
    EXPECT_EQ(range.Sound(r, now += kBlockMs), FileRange::Verdict::kDrop) << r;
    EXPECT_EQ(range.Picture(kStart, now), FileRange::Verdict::kDrop);
  }
  EXPECT_EQ(range.state(), FileRange::State::kArmed);
  EXPECT_EQ(range.Sound(kStart, now += kBlockMs), FileRange::Verdict::kWrite);
  EXPECT_EQ(range.state(), FileRange::State::kOpen);
  EXPECT_EQ(range.Sound(kNone, now += kBlockMs), FileRange::Verdict::kWrite) << "silence inside the range";
  EXPECT_EQ(range.Sound(kStart - 2000, now += kBlockMs), FileRange::Verdict::kDrop) << "a seek back before it";
  EXPECT_EQ(range.Picture(kStart - 2000, now), FileRange::Verdict::kDrop);
  EXPECT_EQ(range.state(), FileRange::State::kOpen);
  EXPECT_EQ(range.Sound(kStart + 100, now += kBlockMs), FileRange::Verdict::kWrite);
  EXPECT_EQ(range.Picture(kEnd + 20, now), FileRange::Verdict::kDrop) << "a picture ahead of the sound";
  EXPECT_EQ(range.state(), FileRange::State::kOpen);
  EXPECT_EQ(range.Sound(kEnd + 9000, now += kBlockMs), FileRange::Verdict::kDrop) << "a seek past the end";
  EXPECT_EQ(range.state(), FileRange::State::kOver);
  EXPECT_EQ(range.Sound(kStart + 200, now += kBlockMs), FileRange::Verdict::kDrop) << "over is over";
  EXPECT_EQ(range.Picture(kStart + 200, now), FileRange::Verdict::kDrop);
}

}  // namespace
