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
  bool noMark = false;        // the new position's mark never reaches the range
  bool noTakeUp = false;      // ... nor does the player's take-up of the seek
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

// Plays the timeline through a range armed at kArmedAt. The player takes
// the seek up when it pushes the mark (the range hears that at once); the
// recorder's sound mixer takes what was pushed in order (the position
// left, the mark, the new position) and hands over one block every 20 ms
// of its clock, `behind` after its push; silence where nothing is due.
// Pictures come every 40 ms: the position left's until the mark is told,
// then the seek point's, standing until the new position's pictures move.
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
    if (now == markAt && !t.noTakeUp) range.SeekTakenUp(now);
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
         (t.layoutChange ? " layout change" : "") + (t.silentRange ? " silent" : "") + (t.noMark ? " no mark" : "") +
         (t.noTakeUp ? " no take-up" : "");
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

// The new position's mark never reaches the range (lost on its way
// through the mixer): a range that heard the player take its seek up stops
// waiting kMarkOverdueAfterTakeUpMs after that and is cut by record time,
// so the file holds the range from the first of its sound heard after that
// (the position left has drained by then), instead of never opening. One
// that heard no take-up either waits: the position left may still play on,
// and it opens nothing, however long that lasts.
TEST(FileRange, ARangeWhoseMarkNeverComesIsCutByRecordTimeOnceItIsOverdueAfterTheTakeUp) {
  int tried = 0, failed = 0;
  for (Before before : {Before::kPlaying, Before::kPaused, Before::kEnded, Before::kJustStarted}) {
    for (int64_t offset = -3000; offset <= 3000; offset += 100) {
      for (int64_t oldFor : {0, 1000}) {
        for (int64_t behind : {0, 1000}) {
          for (int64_t stall : {0, 500}) {
            for (int64_t newAfter : {0, 300, 2000, 5000}) {
              for (bool takenUp : {true, false}) {
                Timeline t{before, offset, oldFor, behind, stall, newAfter, 0, false, false, true, !takenUp};
                const FileSeen seen = Play(t);
                ++tried;
                bool ok;
                if (takenUp) {
                  // The new position's sound is handed over from here (the
                  // mixer's clock); what of the range came before the range
                  // gave up waiting is lost.
                  const int64_t takeUp = kArmedAt + (before == Before::kPlaying ? oldFor : 0);
                  const int64_t newOut = std::max(takeUp + newAfter + behind, kArmedAt + stall);
                  const int64_t heardFrom = std::max<int64_t>(
                      kStart, kStart - 60 + std::max<int64_t>(0, takeUp + FileRange::kMarkOverdueAfterTakeUpMs - newOut));
                  ok = seen.wrong.empty() && seen.over && seen.firstSound >= kStart &&
                       seen.firstSound < heardFrom + kBlockMs && seen.lastSound >= kEnd - kBlockMs;
                } else {
                  ok = seen.firstSound == kNone && seen.firstPicture == kNone && !seen.over;
                }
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
  }
  std::printf("timelines without a mark: %d tried, %d failed\n", tried, failed);
  EXPECT_EQ(failed, 0);
}

// A loaded feed takes the export's seek up seconds after the range was
// armed; until then, and until the mark that follows the take-up through
// the mixer, the position left plays on, with record times in the range
// (the range lies just ahead of it, or about it) or past its end. Generated:
// the take-up at every moment 0-6 s after the arming, the mark 0-1.9 s
// after it or never (the position left then plays on for up to 2 s after
// the take-up); the position left from before, inside or past the range.
// The file never opens on the position left: it opens on the new
// position's first block in the range after the mark, or, without a mark,
// on its first one kMarkOverdueAfterTakeUpMs after the take-up. Without a
// take-up the range waits however long the position left plays.
TEST(FileRange, ALateTakeUpNeverOpensTheFileOnThePositionLeft) {
  constexpr int64_t kNever = -1;
  // Where the position left is heard at the arming, from the range's start.
  const int64_t lefts[] = {-1000, -300, 0, 2000, kEnd - kStart - 100, kEnd - kStart + 500};
  std::vector<int64_t> markAfters;
  for (int64_t m = 0; m < FileRange::kMarkOverdueAfterTakeUpMs; m += 100) markAfters.push_back(m);
  markAfters.push_back(kNever);
  int tried = 0, failed = 0;
  for (int64_t leftAt : lefts) {
    for (int64_t takeUpAfter = 0; takeUpAfter <= 6000; takeUpAfter += 100) {
      for (int64_t markAfter : markAfters) {
        for (int64_t leftFor : markAfter == kNever ? std::vector<int64_t>{0, 1000, 1980} : std::vector<int64_t>{0}) {
          const int64_t takeUp = kArmedAt + takeUpAfter;
          // Where the position left stops and the new one is handed over.
          const int64_t newFrom = takeUp + (markAfter == kNever ? leftFor : markAfter);
          FileRange range(kStart, kEnd, kArmedAt, FileRange::Opens::kAfterMark);
          FileSeen seen;
          int64_t openedAt = kNone;
          for (int64_t now = kArmedAt; now < newFrom + 10000 && !seen.over; now += kBlockMs) {
            if (now == takeUp) range.SeekTakenUp(now);
            if (now == newFrom && markAfter != kNever) range.PositionBegins(now);
            const bool left = now < newFrom;
            const int64_t sound = left ? kStart + leftAt + (now - kArmedAt) : kStart - 60 + (now - newFrom);
            if (range.Sound(sound, now) == FileRange::Verdict::kWrite) {
              if (left) seen.wrong += " left's sound " + std::to_string(sound - kStart);
              if (seen.firstSound == kNone) openedAt = now;
              Note(sound, seen.firstSound, seen.lastSound);
            }
            if ((now - kArmedAt) % kPictureMs == 0 && range.Picture(sound, now) == FileRange::Verdict::kWrite) {
              if (left) seen.wrong += " left's picture " + std::to_string(sound - kStart);
              Note(sound, seen.firstPicture, seen.lastPicture);
            }
            seen.over = range.state() == FileRange::State::kOver;
          }
          ++tried;
          // The new position's first block in the range: at once after the
          // mark, else the first handed over once the range gave up.
          const int64_t expected =
              markAfter != kNever
                  ? kStart
                  : std::max(kStart, kStart - 60 + (takeUp + FileRange::kMarkOverdueAfterTakeUpMs - newFrom));
          const bool ok = seen.wrong.empty() && seen.firstSound == expected && seen.over &&
                          seen.lastSound == kEnd - kBlockMs;
          if (takeUpAfter == 5000 && (markAfter == 300 || (markAfter == kNever && leftFor == 1000)) && leftAt == -1000) {
            std::printf("position left %+lld ms from the range at the arming, taken up 5000 ms later, mark %s: the "
                        "file opens %lld ms after the arming on record time %+lld of the %s position\n",
                        static_cast<long long>(leftAt),
                        markAfter == kNever ? "never" : ("after " + std::to_string(markAfter) + " ms").c_str(),
                        static_cast<long long>(openedAt - kArmedAt), static_cast<long long>(seen.firstSound - kStart),
                        seen.wrong.empty() ? "new" : "left");
          }
          if (!ok) {
            ++failed;
            if (failed <= 20)
              ADD_FAILURE() << "position left " << leftAt << " ms from the range at the arming, taken up "
                            << takeUpAfter << " ms after the arming, mark "
                            << (markAfter == kNever ? std::string("never") : std::to_string(markAfter)) << ", left for "
                            << leftFor << ": first sound " << seen.firstSound - kStart << " (expected "
                            << expected - kStart << "), last " << seen.lastSound - kStart << ", over " << seen.over
                            << seen.wrong;
          }
        }
      }
    }
  }
  std::printf("late take-ups: %d tried, %d failed\n", tried, failed);
  EXPECT_EQ(failed, 0);

  // No take-up: the position left runs through the whole range, for a
  // minute, and opens nothing; the mark (however late) opens the new one.
  for (int64_t leftAt : lefts) {
    SCOPED_TRACE("no take-up, position left " + std::to_string(leftAt) + " ms from the range");
    FileRange range(kStart, kEnd, kArmedAt, FileRange::Opens::kAfterMark);
    int64_t now = kArmedAt;
    for (; now < kArmedAt + 60000; now += kBlockMs) {
      const int64_t sound = kStart + leftAt + (now - kArmedAt);
      ASSERT_EQ(range.Sound(sound, now), FileRange::Verdict::kDrop) << sound - kStart;
      ASSERT_EQ(range.Picture(sound, now), FileRange::Verdict::kDrop) << sound - kStart;
    }
    EXPECT_EQ(range.state(), FileRange::State::kArmed);
    range.PositionBegins(now);
    EXPECT_EQ(range.Sound(kStart - kBlockMs, now += kBlockMs), FileRange::Verdict::kDrop);
    EXPECT_EQ(range.Sound(kStart, now += kBlockMs), FileRange::Verdict::kWrite);
    EXPECT_EQ(range.state(), FileRange::State::kOpen);
  }
}

// A take-up heard by a range that does not wait for it changes none of its
// verdicts: one already open (a later seek while the range is written, cut
// by record time as before), one that began (its mark came) and a plain
// cut. Each is played twice over the same blocks, once with a take-up at
// every moment, once without.
TEST(FileRange, ATakeUpChangesNothingForARangeThatNoLongerWaits) {
  enum class Shape { kOpen, kBegun, kPlainCut };
  for (Shape shape : {Shape::kOpen, Shape::kBegun, Shape::kPlainCut}) {
    for (int64_t takeUpAfter = 0; takeUpAfter <= 6000; takeUpAfter += 100) {
      SCOPED_TRACE("shape " + std::to_string(int(shape)) + ", taken up " + std::to_string(takeUpAfter) + " ms in");
      const auto play = [&](bool takeUp) {
        FileRange range(kStart, kEnd, kArmedAt,
                        shape == Shape::kPlainCut ? FileRange::Opens::kFirstInRange : FileRange::Opens::kAfterMark);
        std::vector<int> verdicts;
        int64_t now = kArmedAt;
        if (shape != Shape::kPlainCut) range.PositionBegins(now);
        if (shape == Shape::kOpen) {
          EXPECT_EQ(range.Sound(kStart, now), FileRange::Verdict::kWrite);
          EXPECT_EQ(range.state(), FileRange::State::kOpen);
        }
        // A seek back before the range, then on through it and past it.
        for (int64_t r = kStart - 1500; r < kEnd + 500; r += kBlockMs) {
          now += kBlockMs;
          if (takeUp && now == kArmedAt + takeUpAfter) range.SeekTakenUp(now);
          verdicts.push_back(int(range.Sound(r, now)));
          verdicts.push_back(int(range.Picture(r, now)));
          verdicts.push_back(int(range.state()));
        }
        return verdicts;
      };
      EXPECT_EQ(play(true), play(false));
    }
  }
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
// runs on through the range (the seek not yet taken up, or the mark on its
// way after that); after it the new position's first block in the range
// does; once open, a seek back before the range's start is left out and
// one past its end ends it; a picture alone (the seek point, standing)
// opens nothing.
TEST(FileRange, OnlyTheNewPositionsSoundOpensAndWhatIsHeardPastTheEndEnds) {
  FileRange range(kStart, kEnd, kArmedAt, FileRange::Opens::kAfterMark);
  int64_t now = kArmedAt;
  // The position left runs on through the range's start, for seconds
  // before the take-up and up to the mark after it.
  const int64_t takeUp = kArmedAt + 8000;
  for (int64_t r = kStart - 500; now + kBlockMs < takeUp + FileRange::kMarkOverdueAfterTakeUpMs; r += kBlockMs) {
    if (now == takeUp) range.SeekTakenUp(now);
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
