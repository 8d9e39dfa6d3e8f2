// Stamps of senders whose clocks lie apart from the recorder's, on their
// way to record time: one table of senders, each packet's arrival delay
// and the sender's clock given, every stamp checked against the record
// time it was sent at.
#include "player/core/sender_clocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "avcore/core/record_time.h"

namespace {

constexpr int64_t kBegin = 1700000000000;
constexpr int64_t kFrameMs = 20;

struct Sender {
  const char* what;
  int64_t packets;
  // The sender's clock less the recorder's when packet n was sent.
  std::function<int64_t(int64_t n)> offset;
  // How long packet n took to reach the recorder (its record time is its
  // sending time plus this).
  std::function<int64_t(int64_t n)> delay;
  // From which packet on every stamp must land within `tolerance` of the
  // time it was sent at (before: what the player saw so far was all it had).
  int64_t settled_from;
  int64_t tolerance;
};

TEST(SenderClocks, EveryStampLandsOnTheRecordTimeItWasSentAt) {
  const auto constant = [](int64_t v) { return [v](int64_t) { return v; }; };
  // A delay of 10 to 90 ms, and none for every 25th packet (from the 25th).
  const auto jitter = [](int64_t n) { return n % 25 == 24 ? 0 : 10 + (n * 37) % 81; };
  const Sender senders[] = {
      {"a clock that agrees", 500, constant(0), constant(0), 0, 0},
      {"a clock 5 s ahead", 500, constant(5000), constant(0), 0, 0},
      {"a clock 3 min behind", 500, constant(-180000), constant(0), 0, 0},
      {"a clock 40 min ahead, packets held up to 90 ms", 2000, constant(2400000), jitter, 0, 90},
      {"the same once its fastest packet came", 2000, constant(2400000), jitter, 24, 0},
      {"a clock set back 5 s after 10 s", 2000, [](int64_t n) { return n < 500 ? 7000 : 2000; }, constant(0), 0, 0},
      {"a clock set forward 5 s after 10 s", 2000, [](int64_t n) { return n < 500 ? 2000 : 7000; }, constant(0), 0, 0},
      // 1 ms slow in every 2 s: 150 ms over the 5 min; followed within what
      // two windows let it drift.
      {"a clock that runs slow", 15000, [](int64_t n) { return 30000 - n * kFrameMs / 2000; }, jitter, 24,
       2 * SenderClocks::kWindowMs / 2000 + 1},
  };
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.what);
    SenderClocks clocks;
    for (int64_t n = 0; n < s.packets; ++n) {
      const int64_t sent = kBegin + n * kFrameMs;
      const int64_t stamp = sent + s.offset(n);
      const int64_t played = clocks.ToRecordTime(7, stamp, sent + s.delay(n));
      if (n < s.settled_from) continue;
      ASSERT_LE(std::abs(played - sent), s.tolerance) << "packet " << n;
    }
  }
}

// Each participant has a clock of its own; one that leaves and comes back
// starts afresh.
TEST(SenderClocks, ParticipantsKeepTheirOwnClocks) {
  SenderClocks clocks;
  EXPECT_EQ(clocks.ToRecordTime(1, kBegin + 5000, kBegin), kBegin);
  EXPECT_EQ(clocks.ToRecordTime(2, kBegin - 60000, kBegin), kBegin);
  EXPECT_EQ(clocks.ToRecordTime(1, kBegin + 5020, kBegin + 20), kBegin + 20);
  EXPECT_EQ(clocks.ToRecordTime(2, kBegin - 59980, kBegin + 20), kBegin + 20);
  // A packet held up 500 ms: the distance learned before places it.
  EXPECT_EQ(clocks.ToRecordTime(1, kBegin + 5040, kBegin + 540), kBegin + 40);
  clocks.Forget(1);
  EXPECT_EQ(clocks.ToRecordTime(1, kBegin + 5060, kBegin + 560), kBegin + 560);
}

// What the streams drop goes to them as it came, and teaches nothing.
TEST(SenderClocks, StampsNoClockHoldsPassUnchanged) {
  const int64_t beyond = avcore::kRecordTimeLimitMs + 1;
  const struct {
    const char* what;
    int64_t stamp;
    int64_t record_time;
  } cases[] = {
      {"stamp beyond the range", beyond, kBegin},
      {"stamp below the range", -beyond, kBegin},
      {"stamp at the bottom of int64_t", INT64_MIN, kBegin},
      {"stamp at the top of int64_t", INT64_MAX, kBegin},
      {"record time beyond the range", kBegin, INT64_MAX},
  };
  SenderClocks clocks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clocks.ToRecordTime(3, c.stamp, c.record_time), c.stamp);
  }
  EXPECT_EQ(clocks.ToRecordTime(3, kBegin + 100, kBegin), kBegin);
}

}  // namespace
