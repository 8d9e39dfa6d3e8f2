// The file's cut by record time, on generated timelines of what the mixers
// hand over around an export's seek: the range's start at every offset from
// 3 s behind to 3 s ahead of the position heard before it, from playing,
// paused, ended and just after the start; the position left pushed on for
// up to a second after the arming, the recorder's sound mixer behind by up
// to a second or stalled for half a second after the arming, the new
// position's sound pushed 0 ms to 2 s after the new
// position began, its pictures ahead of its sound or behind it, a mix
// without sound for a moment inside the range (a layout change). What
// separates the position left from the new one is where the new position's
// mark lies among the blocks, never when they come. Each file must hold
// the range and nothing else: its first and last record times in sound
// and in pictures equal the range's within a block (20 ms) or a picture
// (40 ms).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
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
  int64_t offset = 0;    // the range's start less the position heard before the seek
  int64_t oldFor = 0;    // the position left is pushed this long after the arming
  int64_t behind = 0;    // the recorder's sound mixer hands a block over this long after its push
  int64_t stall = 0;     // ... and nothing at all for this long after the arming (a loaded machine)
  int64_t newAfter = 0;  // the new position's sound is pushed this long after its mark
  int64_t lead = 0;      // the new position's pictures show this far ahead of its sound (< 0: behind)
  bool layoutChange = false;  // a moment without sound inside the range
  bool silentRange = false;   // nobody speaks in the new position
  bool noMark = false;        // the player never tells that the new position began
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

void Note(int64_t record, int64_t& first, int64_t& last) {
  if (first == kNone) first = record;
  last = record;
}

// Plays the timeline through a range armed at kArmedAt. The recorder's
// sound mixer takes what was pushed in order (the position left, the mark,
// the new position) and hands over one block every 20 ms of its clock,
// `behind` after its push; silence where nothing is due. Pictures come
// every 40 ms: the position left's until the mark is told, then the seek
// point's, standing until the new position's pictures move.
FileSeen Play(const Timeline& t) {
  const bool sounding = t.before == Before::kPlaying;
  const int64_t left = kStart - t.offset;
  FileRange range(kStart, kEnd, kArmedAt, FileRange::Opens::kAfterMark);
  FileSeen seen;
  struct Pushed {
    int64_t at;
    bool mark;
    int64_t record;  // kNone: a block of silence the mixer makes
    bool fresh = false;  // of the new position
  };
  std::deque<Pushed> queue;
  if (sounding) {
    // What was pushed before the arming and not yet handed over, then the
    // position left pushed on after it.
    for (int64_t at = kArmedAt - t.behind, r = left - t.behind; at < kArmedAt + t.oldFor; at += kBlockMs, r += kBlockMs)
      queue.push_back({at, false, r});
  }
  const int64_t markAt = kArmedAt + (sounding ? t.oldFor : 0);
  if (!t.noMark) queue.push_back({markAt, true, kNone});
  // The feed hands over from the last packet before the seek point.
  const int64_t firstNew = kStart - 60;
  const int64_t newFrom = markAt + t.newAfter;
  for (int64_t at = newFrom, r = firstNew; r < kEnd + 1000; at += kBlockMs, r += kBlockMs) {
    const bool layoutGap = t.layoutChange && r >= kStart + 3000 && r < kStart + 3040;
    queue.push_back({at, false, t.silentRange || layoutGap ? kNone : r, true});
  }
  // When the new position's first block is handed over (about: a stalled
  // mixer hands its backlog over one block a tick).
  const int64_t newOut = std::max(newFrom + t.behind, kArmedAt + t.stall);
  bool marked = false;
  for (int64_t now = kArmedAt; now < newOut + (kEnd - firstNew) + 3000 && !seen.over; now += kBlockMs) {
    int64_t sound = kNone;
    const bool due = now >= kArmedAt + t.stall;
    if (due && !queue.empty() && queue.front().mark && queue.front().at + t.behind <= now) {
      range.PositionBegins(now);
      marked = true;
      queue.pop_front();
    }
    if (due && !queue.empty() && !queue.front().mark && queue.front().at + t.behind <= now) {
      sound = queue.front().record;
      // Without a mark the pictures follow the new position when its
      // sound does.
      if (t.noMark && queue.front().fresh) marked = true;
      queue.pop_front();
    }
    if (range.Sound(sound, now) == FileRange::Verdict::kWrite && sound != kNone) {
      Note(sound, seen.firstSound, seen.lastSound);
      if (sound < kStart || sound >= kEnd) seen.wrong += " sound " + std::to_string(sound);
    }
    if ((now - kArmedAt) % kPictureMs == 0) {
      int64_t picture;
      if (!marked) {
        picture = sounding ? left + std::min(now - kArmedAt, t.oldFor) : left;
      } else {
        const int64_t moving = firstNew + (now - newOut) + t.lead;
        picture = std::max(moving, kStart);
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
  return std::string(kBefore[int(t.before)]) + " offset " + std::to_string(t.offset) + " left pushed for " +
         std::to_string(t.oldFor) + " mixer behind " + std::to_string(t.behind) + " stalled " +
         std::to_string(t.stall) + " new sound after " +
         std::to_string(t.newAfter) + " pictures lead " + std::to_string(t.lead) +
         (t.layoutChange ? " layout change" : "") + (t.silentRange ? " silent" : "") + (t.noMark ? " no mark" : "");
}

TEST(FileRange, HoldsTheRangeFromEveryPositionWheneverTheSoundsCome) {
  int tried = 0, failed = 0;
  for (Before before : {Before::kPlaying, Before::kPaused, Before::kEnded, Before::kJustStarted}) {
    for (int64_t offset = -3000; offset <= 3000; offset += 100) {
      for (int64_t oldFor : {0, 300, 1000}) {
        for (int64_t behind : {0, 200, 1000}) {
          for (int64_t stall : {0, 500}) {
          for (int64_t newAfter : {0, 100, 300, 1000, 2000}) {
            for (int64_t lead : {200, 0, -40}) {
              for (bool layoutChange : {false, true}) {
                Timeline t{before, offset, oldFor, behind, stall, newAfter, lead, layoutChange, false};
                const FileSeen seen = Play(t);
                ++tried;
                if (oldFor == 300 && behind == 200 && stall == 0 && newAfter == 300 && lead == 0 && !layoutChange &&
                    offset % 1000 == 0) {
                  std::printf("%-13s range %+5lld ms from the position heard: sound %+lld..%+lld, pictures "
                              "%+lld..%+lld ms of the range's start and end, %lld ms long\n",
                              Describe(t).substr(0, Describe(t).find(" offset")).c_str(),
                              static_cast<long long>(offset), static_cast<long long>(seen.firstSound - kStart),
                              static_cast<long long>(seen.lastSound + kBlockMs - kEnd),
                              static_cast<long long>(seen.firstPicture - kStart),
                              static_cast<long long>(seen.lastPicture + kPictureMs - kEnd),
                              static_cast<long long>(seen.lastSound + kBlockMs - seen.firstSound));
                }
                // Pictures ahead of the sound are not yet taken before the
                // sound opens the file; nor are those composed while the
                // recorder's sound mixer stalled (the picture mixer did not):
                // the file's pictures then begin that much into the range.
                const int64_t pictureLate = std::max<int64_t>(lead, 0) + stall;
                const bool ok = seen.wrong.empty() && seen.over && seen.firstSound == kStart &&
                                seen.lastSound >= kEnd - kBlockMs && seen.firstPicture >= kStart &&
                                seen.firstPicture < kStart + kPictureMs + pictureLate &&
                                seen.lastPicture >= kEnd - 2 * kPictureMs;
                if (!ok) {
                  ++failed;
                  if (failed <= 20)
                    ADD_FAILURE() << Describe(t) << ": sound " << seen.firstSound - kStart << ".."
                                  << seen.lastSound - kStart << ", pictures " << seen.firstPicture - kStart << ".."
                                  << seen.lastPicture - kStart << " (ms from the range's start), over " << seen.over
                                  << seen.wrong;
                }
              }
            }
          }
          }
        }
      }
    }
  }
  std::printf("generated timelines: %d tried, %d failed\n", tried, failed);
  EXPECT_EQ(failed, 0);
}

// A player that never takes the seek up tells no mark: the range stops
// waiting kMarkOverdueMs after its arming and is cut by record time, so
// the file holds the range from the first of its sound heard after that
// (the position left has drained by then), instead of never opening.
TEST(FileRange, ARangeWhoseMarkNeverComesIsCutByRecordTimeOnceItIsOverdue) {
  int tried = 0, failed = 0;
  for (Before before : {Before::kPlaying, Before::kPaused, Before::kEnded, Before::kJustStarted}) {
    for (int64_t offset = -3000; offset <= 3000; offset += 100) {
      for (int64_t oldFor : {0, 1000}) {
        for (int64_t behind : {0, 1000}) {
          for (int64_t stall : {0, 500}) {
            for (int64_t newAfter : {0, 300, 2000, 5000}) {
              Timeline t{before, offset, oldFor, behind, stall, newAfter, 0, false, false, true};
              const FileSeen seen = Play(t);
              ++tried;
              // The new position's sound is handed over from here (the
              // mixer's clock); what of the range came before the range
              // gave up waiting is lost.
              const int64_t newOut = std::max(kArmedAt + (before == Before::kPlaying ? oldFor : 0) + newAfter + behind,
                                               kArmedAt + stall);
              const int64_t heardFrom =
                  std::max<int64_t>(kStart, kStart - 60 + std::max<int64_t>(0, kArmedAt + FileRange::kMarkOverdueMs - newOut));
              const bool ok = seen.wrong.empty() && seen.over && seen.firstSound >= kStart &&
                              seen.firstSound < heardFrom + kBlockMs && seen.lastSound >= kEnd - kBlockMs;
              if (!ok) {
                ++failed;
                if (failed <= 20)
                  ADD_FAILURE() << Describe(t) << ": sound " << seen.firstSound - kStart << ".."
                                << seen.lastSound - kStart << " (ms from the range's start), over " << seen.over
                                << seen.wrong;
              }
            }
          }
        }
      }
    }
  }
  std::printf("timelines without a mark: %d tried, %d failed\n", tried, failed);
  EXPECT_EQ(failed, 0);
}

// Nobody speaks in the range: the pictures open the file once no sound has
// come for kSoundLostMs after the new position began, and end it at the
// range's end. The file then begins late by that much.
TEST(FileRange, ARangeNobodySpeaksInIsCutByItsPictures) {
  for (Before before : {Before::kPlaying, Before::kPaused}) {
    for (int64_t offset : {-2000, 0, 300, 2000}) {
      Timeline t{before, offset, 300, 200, 0, 0, 0, false, true};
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

// Before the mark nothing opens the file, however long the position left
// runs on through the range until the range stops waiting; after it the new position's first block in
// the range does; once open, a seek back before the range's start is left
// out and one past its end ends it; a picture alone (the seek point,
// standing) opens nothing.
TEST(FileRange, OnlyTheNewPositionsSoundOpensAndWhatIsHeardPastTheEndEnds) {
  FileRange range(kStart, kEnd, kArmedAt, FileRange::Opens::kAfterMark);
  int64_t now = kArmedAt;
  // The position left runs on through the range's start, for seconds.
  for (int64_t r = kStart - 500; now + kBlockMs < kArmedAt + FileRange::kMarkOverdueMs; r += kBlockMs) {
    EXPECT_EQ(range.Sound(r, now += kBlockMs), FileRange::Verdict::kDrop) << r;
    EXPECT_EQ(range.Picture(r, now), FileRange::Verdict::kDrop);
  }
  EXPECT_EQ(range.state(), FileRange::State::kArmed);
  EXPECT_FALSE(range.begun());
  range.PositionBegins(now);
  EXPECT_EQ(range.Sound(kStart - kBlockMs, now += kBlockMs), FileRange::Verdict::kDrop) << "before the range";
  EXPECT_EQ(range.Picture(kStart, now), FileRange::Verdict::kDrop) << "the seek point, standing";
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

// A range armed by a caller that sends no mark is a plain cut by record
// time: from every state and offset, its first block in the range opens it
// (no mark ever comes), the range's blocks and pictures go in, and the first
// block at its end ends it. A mark that comes all the same changes nothing.
TEST(FileRange, ARangeThatWaitsForNoMarkIsCutByRecordTimeAlone) {
  for (int64_t offset = -3000; offset <= 3000; offset += 100) {
    for (bool stray : {false, true}) {
      SCOPED_TRACE("the blocks begin " + std::to_string(offset) + " ms from the range's start" +
                   (stray ? ", a stray mark" : ""));
      FileRange range(kStart, kEnd, kArmedAt, FileRange::Opens::kFirstInRange);
      EXPECT_TRUE(range.begun());
      FileSeen seen;
      int64_t now = kArmedAt;
      for (int64_t r = kStart - offset; r < kEnd + 1000 && !seen.over; r += kBlockMs) {
        now += kBlockMs;
        if (stray && r == kStart + 200) range.PositionBegins(now);
        if (range.Sound(r, now) == FileRange::Verdict::kWrite) Note(r, seen.firstSound, seen.lastSound);
        if (r % kPictureMs == 0 && range.Picture(r, now) == FileRange::Verdict::kWrite)
          Note(r, seen.firstPicture, seen.lastPicture);
        seen.over = range.state() == FileRange::State::kOver;
      }
      EXPECT_TRUE(seen.over);
      EXPECT_EQ(seen.firstSound, std::max(kStart, kStart - offset));
      EXPECT_EQ(seen.lastSound, kEnd - kBlockMs);
      EXPECT_EQ(seen.lastPicture, kEnd - kPictureMs);
      EXPECT_GE(seen.firstPicture, seen.firstSound);
      EXPECT_LT(seen.firstPicture, seen.firstSound + kPictureMs);
    }
  }
}

}  // namespace
