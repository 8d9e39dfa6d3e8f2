/*
 * Checks how a queue of I420 pictures behaves between the threads that push and the one that
 * draws. Pictures go in through push, whose trim mode decides whether a long queue is cut at once
 * or only bounded by the hard limit. The drawer takes the head with look, which can trim too, and
 * hands the same pointer to pop when done. That shared pointer keeps a picture intact after it
 * leaves the queue, and pooled counts the blocks kept for reuse.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "plugin/winrender/frame_queue.h"

namespace winrender {
namespace {

// Every byte of all three planes has the same value, so checking one byte is enough to tell which
// push a picture came from.
std::vector<uint8_t> picture_bytes(int w, int h, uint8_t fill) {
  return std::vector<uint8_t>(i420_size(w, h), fill);
}

TEST(FrameQueue, ProducerTrimKeepsFiveOfSixteenOtherInputKeepsThem) {
  FrameQueue trimmed(320, 240), kept(320, 240);
  auto bytes = picture_bytes(320, 240, 1);
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(trimmed.push(bytes.data(), 320, 240, i, FrameQueue::Trim::on_append));
    ASSERT_TRUE(kept.push(bytes.data(), 320, 240, i, FrameQueue::Trim::hard_limit_only));
  }
  // Timestamps run from 0 to 15, so keeping five leaves 11 to 15 and the head is 11.
  EXPECT_EQ(trimmed.size(), 5u);
  EXPECT_EQ(trimmed.look().picture->timestamp, 11);  // the newest five remain
  EXPECT_EQ(kept.size(), 16u);

  // The drawing thread's look trims the other queue too.
  FrameQueue::Head head = kept.look();
  // This is the length before the cut, 16, not the five that are left.
  EXPECT_EQ(head.trimmed_from, 16u);
  EXPECT_EQ(kept.size(), 5u);
  EXPECT_EQ(head.picture->timestamp, 11);
}

TEST(FrameQueue, TheOtherInputIsBoundedEvenWithNobodyDrawing) {
  FrameQueue queue(16, 16);
  auto bytes = picture_bytes(16, 16, 1);
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(queue.push(bytes.data(), 16, 16, i, FrameQueue::Trim::hard_limit_only));
  // Exact equality shows that the bound drops only the excess instead of cutting down to five.
  EXPECT_EQ(queue.size(), FrameQueue::kHardLimit);
  EXPECT_LE(queue.pooled(), FrameQueue::kHardLimit + 1);
}

TEST(FrameQueue, ASizeChangeFlushesThePoolButKeepsQueuedPictures) {
  FrameQueue queue(320, 240);
  auto small = picture_bytes(320, 240, 1);
  auto large = picture_bytes(640, 480, 2);
  ASSERT_TRUE(queue.push(small.data(), 320, 240, 1, FrameQueue::Trim::on_append));
  ASSERT_TRUE(queue.push(small.data(), 320, 240, 2, FrameQueue::Trim::on_append));
  EXPECT_EQ(queue.pooled(), 2u);
  ASSERT_TRUE(queue.push(large.data(), 640, 480, 3, FrameQueue::Trim::on_append));
  // The two small blocks left the pool, yet their pictures stay queued; the one block counted is
  // the large one.
  EXPECT_EQ(queue.pooled(), 1u);
  EXPECT_EQ(queue.size(), 3u);
  int w = 0, h = 0;
  queue.picture_size(&w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  // picture_size already reports the newest push, while the head is still the older, smaller
  // picture, so a drawer must take the size from the picture itself.
  auto head = queue.look().picture;
  EXPECT_EQ(head->width, 320);
  EXPECT_EQ(head->data[0], 1);
}

TEST(FrameQueue, BlocksAreReusedOnlyWhenNobodyElseHoldsThem) {
  FrameQueue queue(16, 16);
  auto one = picture_bytes(16, 16, 1);
  auto two = picture_bytes(16, 16, 2);
  ASSERT_TRUE(queue.push(one.data(), 16, 16, 1, FrameQueue::Trim::on_append));
  std::shared_ptr<const I420Picture> drawing = queue.look().picture;
  queue.pop(drawing);
  // The drawing thread still holds the picture: a new one gets a new block.
  ASSERT_TRUE(queue.push(two.data(), 16, 16, 2, FrameQueue::Trim::on_append));
  EXPECT_EQ(drawing->data[0], 1);
  EXPECT_EQ(queue.pooled(), 2u);
  drawing.reset();
  // With the drawer's pointer gone and picture 2 dropped, both blocks are free for the next push.
  queue.drop_head();
  ASSERT_TRUE(queue.push(one.data(), 16, 16, 3, FrameQueue::Trim::on_append));
  EXPECT_EQ(queue.pooled(), 2u);  // reused
}

// Regression: a producer trimming the queue while the drawing thread draws
// the head must not free the picture being drawn.
TEST(FrameQueue, APictureBeingDrawnSurvivesAProducerTrim) {
  FrameQueue queue(64, 64);
  auto bytes = picture_bytes(64, 64, 7);
  ASSERT_TRUE(queue.push(bytes.data(), 64, 64, 0, FrameQueue::Trim::on_append));
  std::shared_ptr<const I420Picture> drawing = queue.look().picture;
  for (int i = 1; i <= 15; ++i)  // the sixteenth picture trims to five
    ASSERT_TRUE(queue.push(bytes.data(), 64, 64, i, FrameQueue::Trim::on_append));
  EXPECT_EQ(queue.size(), 5u);
  EXPECT_EQ(drawing->timestamp, 0);
  EXPECT_EQ(drawing->data.back(), 7);
  queue.pop(drawing);  // no longer the head: nothing removed
  EXPECT_EQ(queue.size(), 5u);
}

TEST(FrameQueue, HasDataFollowsInputsAndStopNotices) {
  FrameQueue queue(16, 16);
  EXPECT_FALSE(queue.look().has_data);
  EXPECT_EQ(queue.look().stop_reason, -1);
  // Announcing a picture sets has_data although nothing was pushed.
  queue.note_picture(16, 16);
  EXPECT_TRUE(queue.look().has_data);
  queue.notify_stop(1);
  EXPECT_FALSE(queue.look().has_data);
  EXPECT_EQ(queue.look().stop_reason, 1);
  auto bytes = picture_bytes(16, 16, 0);
  ASSERT_TRUE(queue.push(bytes.data(), 16, 16, 0, FrameQueue::Trim::on_append));
  EXPECT_TRUE(queue.look().has_data);
}

TEST(FrameQueue, ProducersAndADrawerRunTogether) {
  FrameQueue queue(32, 32);
  std::atomic<bool> done{false};
  std::thread drawer([&] {
    uint64_t sum = 0;
    while (!done) {
      auto head = queue.look().picture;
      if (!head) continue;
      for (uint8_t b : head->data) sum += b;  // reads the whole picture
      queue.pop(head);
    }
    EXPECT_GE(sum, 0u);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      auto bytes = picture_bytes(32, 32, uint8_t(p));
      for (int i = 0; i < 2000; ++i)
        queue.push(bytes.data(), 32, 32, i, FrameQueue::Trim::on_append);
    });
  }
  for (auto& t : producers) t.join();
  // Set only after the producers have joined, so the drawer keeps competing with them until the
  // last push.
  done = true;
  drawer.join();
  EXPECT_LE(queue.size(), FrameQueue::kTrimAbove);
}

}  // namespace
}  // namespace winrender
