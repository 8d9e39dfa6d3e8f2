#include <gtest/gtest.h>

#include <vector>

#include "recfeed/feed_queues.h"

namespace recfeed {
namespace {

FeedItem data_at(uint64_t time) {
  FeedItem item;
  item.kind = FeedItem::kData;
  item.time = time;
  item.record.record_time = time;
  return item;
}

struct Queues {
  ManualMsTicks ticks{0};
  std::vector<DpTimeRange> progress;
  FeedQueues queues{ticks, [this](const DpTimeRange& r) { progress.push_back(r); }};
  std::vector<uint64_t> drain() {
    std::vector<uint64_t> times;
    FeedItem item;
    while (queues.pop_play(item)) times.push_back(item.time);
    return times;
  }
};

TEST(FeedQueues, RecordsWaitForEarlierOnesThenPlayInRecordTimeOrder) {
  Queues q;
  q.queues.set_begin(1000);
  for (uint64_t t : {1000, 3000, 2000, 9000, 10000}) q.queues.queue_prebuffer(data_at(t));
  // 1000 + 8000 < 10000: only the first is due.
  EXPECT_EQ(q.queues.move_prebuffer_queue(false), 1u);
  EXPECT_EQ(q.queues.item_front_time(), 1000u);
  q.queues.queue_prebuffer(data_at(12500));
  EXPECT_EQ(q.queues.move_prebuffer_queue(false), 2u);  // 2000, 3000 < 4500
  EXPECT_EQ(q.queues.move_prebuffer_queue(true), 3u);
  EXPECT_EQ(q.drain(), (std::vector<uint64_t>{1000, 2000, 3000, 9000, 10000, 12500}));
  EXPECT_EQ(q.queues.item_end_time(), 12500u);
  EXPECT_EQ(q.queues.item_front_time(), 1000u);
}

// At a group's end everything read moves at once, but the tail of a stream
// that ended up to 2 s past the group's end waits for the next group's
// records and then plays among them in time order; a tail before the next
// group's start (a gap between groups) moves with the rest.
TEST(FeedQueues, AGroupsEndMovesAllButTheTailsAfterTheNextStart) {
  const StreamKey sound{7, kMediaAudio, 200};
  auto tail_at = [&](uint64_t time) {
    FeedItem item = data_at(time);
    item.tail = true;
    item.user_id = sound.user_id;
    item.media_type = sound.media_type;
    item.resource_id = sound.resource_id;
    return item;
  };
  struct Row {
    uint64_t next_begin;
    std::vector<uint64_t> first_moved;
    bool held;
  };
  for (const Row& row : {Row{5000, {4000, 4990, 5000, 5200}, true},
                         Row{7000, {4000, 4990, 5000, 5200, 5500, 6000, 6500}, false}}) {
    SCOPED_TRACE(row.next_begin);
    Queues q;
    q.queues.set_begin(1000);
    // Read in the group that ends at 5000: the others up to it (and one
    // past it, read again by the next group), the ending stream to 6500.
    for (uint64_t t : {4000, 4990, 5000, 5200}) q.queues.queue_prebuffer(data_at(t));
    for (uint64_t t : {5500, 6000, 6500}) q.queues.queue_prebuffer(tail_at(t));
    q.queues.finish_group(row.next_begin);
    EXPECT_EQ(q.drain(), row.first_moved);
    uint64_t end = 0;
    EXPECT_EQ(q.queues.held_tail_end(sound, end), row.held);
    if (row.held) {
      EXPECT_EQ(end, 6500u);
      EXPECT_FALSE(q.queues.held_tail_end(StreamKey{8, kMediaAudio, 200}, end));
    }
    // The next group's records; nothing goes back in time.
    for (uint64_t t : {5000, 5800, 16000}) q.queues.queue_prebuffer(data_at(t));
    q.queues.move_prebuffer_queue(false);
    const std::vector<uint64_t> next =
        row.held ? std::vector<uint64_t>{5000, 5500, 5800, 6000, 6500} : std::vector<uint64_t>{5000, 5800};
    EXPECT_EQ(q.drain(), next);
  }
}

TEST(FeedQueues, ProgressAtMostEvery200MsAndWhenEmptied) {
  Queues q;
  q.queues.set_begin(1000);
  auto move_one = [&](uint64_t t) {
    q.queues.queue_prebuffer(data_at(t));
    q.queues.queue_prebuffer(data_at(t + 9000));
    q.queues.move_prebuffer_queue(false);
  };
  move_one(1000);  // first: only starts the period
  q.ticks.advance(100);
  move_one(2000);  // 100 ms: nothing
  q.ticks.advance(101);
  move_one(3000);  // 201 ms: a notice
  ASSERT_EQ(q.progress.size(), 1u);
  EXPECT_EQ(q.progress[0].start, 0u);
  EXPECT_EQ(q.progress[0].end, 2000u);
  q.queues.move_prebuffer_queue(true);  // emptied: a notice at once
  ASSERT_EQ(q.progress.size(), 2u);
  EXPECT_EQ(q.progress[1].end, 11000u);
  q.queues.move_prebuffer_queue(true);  // nothing moved: nothing sent
  EXPECT_EQ(q.progress.size(), 2u);
}

TEST(FeedQueues, ClearForgetsItemsAndTimes) {
  Queues q;
  q.queues.queue_prebuffer(data_at(5));
  q.queues.move_prebuffer_queue(true);
  FeedItem layout;
  layout.kind = FeedItem::kLayout;
  q.queues.append_play(std::move(layout));
  q.queues.queue_prebuffer(data_at(6));
  q.queues.clear();
  EXPECT_EQ(q.queues.play_size(), 0u);
  EXPECT_EQ(q.queues.prebuffer_size(), 0u);
  EXPECT_EQ(q.queues.item_front_time(), 0u);
  EXPECT_EQ(q.queues.item_end_time(), 0u);
}

}  // namespace
}  // namespace recfeed

namespace recfeed {
namespace {

TEST(FeedQueues, KeyFramesPlayRightBeforeTheirRecord) {
  Queues q;
  std::vector<BodyRecord> key_frames(2);
  key_frames[0].record_time = 500;
  key_frames[1].record_time = 600;
  FeedItem item = data_at(2000);
  item.record.key_frame_sn = q.queues.store_key_frames(std::move(key_frames));
  EXPECT_NE(item.record.key_frame_sn, 0u);
  EXPECT_EQ(q.queues.store_key_frames({}), 0u);  // nothing to keep
  q.queues.queue_prebuffer(data_at(1000));
  q.queues.queue_prebuffer(std::move(item));
  q.queues.move_prebuffer_queue(true);
  EXPECT_EQ(q.drain(), (std::vector<uint64_t>{1000, 500, 600, 2000}));
}

TEST(FeedQueues, RecordsPutInFrontPlayNextUnlessASeekCameFirst) {
  Queues q;
  q.queues.append_play(data_at(5000));
  const uint64_t epoch = q.queues.epoch();
  std::vector<FeedItem> earlier;
  earlier.push_back(data_at(100));
  earlier.push_back(data_at(200));
  EXPECT_TRUE(q.queues.prepend_play(std::move(earlier), epoch));
  EXPECT_EQ(q.drain(), (std::vector<uint64_t>{100, 200, 5000}));
  q.queues.clear();
  q.queues.append_play(data_at(9000));
  std::vector<FeedItem> stale;
  stale.push_back(data_at(300));
  EXPECT_FALSE(q.queues.prepend_play(std::move(stale), epoch));
  EXPECT_EQ(q.drain(), (std::vector<uint64_t>{9000}));
}

}  // namespace
}  // namespace recfeed
