#include "frame_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace audiocodec {
namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t fill = 1) { return std::vector<uint8_t>(n, fill); }

std::unique_ptr<QueuedFrame> take_now(FrameQueue& queue) {
  std::unique_ptr<QueuedFrame> frame;
  EXPECT_TRUE(queue.take(frame));
  return frame;
}

// 20 ms pushes at 48 kHz mono (1920 bytes) into 2048-byte frames: the push
// that completes a frame moves the frame's time back by the part of the push
// that did not fit (1792 bytes = 18.67 ms -> 18 ms).
TEST(FrameQueueTest, AssembledFrameTakesTimeOfItsLastSample) {
  FrameQueue queue;
  queue.configure(100, 2048);
  queue.open();
  auto push = bytes(1920);
  queue.add_assembled(push.data(), 1920, 1000, 96000);
  EXPECT_EQ(queue.waiting(), 1u);
  queue.add_assembled(push.data(), 1920, 1020, 96000);
  auto first = take_now(queue);
  EXPECT_EQ(first->length, 2048);
  EXPECT_EQ(first->timestamp, 1020u - 18u);
  EXPECT_EQ(queue.waiting(), 1u);  // 1792 bytes of the next frame
}

TEST(FrameQueueTest, TimestampZeroIsNeverMoved) {
  FrameQueue queue;
  queue.configure(100, 2048);
  queue.open();
  auto push = bytes(1920);
  queue.add_assembled(push.data(), 1920, 0, 96000);
  queue.add_assembled(push.data(), 1920, 0, 96000);
  EXPECT_EQ(take_now(queue)->timestamp, 0u);
}

// A push longer than several frames is cut into frames, never written past
// one frame's buffer.
TEST(FrameQueueTest, LongPushBecomesSeveralFrames) {
  FrameQueue queue;
  queue.configure(100, 100);
  queue.open();
  std::vector<uint8_t> push(350);
  for (size_t i = 0; i < push.size(); ++i) push[i] = uint8_t(i);
  queue.add_assembled(push.data(), 350, 5000, 1000);  // 1 byte = 1 ms
  for (int i = 0; i < 3; ++i) {
    auto frame = take_now(queue);
    ASSERT_EQ(frame->length, 100);
    EXPECT_EQ(frame->data[0], uint8_t(i * 100));
    EXPECT_EQ(frame->timestamp, 5000u - (250u - 100u * i));
    queue.recycle(std::move(frame));
  }
  EXPECT_EQ(queue.waiting(), 1u);  // the last 50 bytes wait for more
}

TEST(FrameQueueTest, FullQueueDropsOldest) {
  FrameQueue queue;
  queue.configure(26, 0);
  queue.open();
  size_t dropped = 0;
  for (uint64_t ts = 1; ts <= 30; ++ts) {
    auto frame = bytes(10, uint8_t(ts));
    dropped += queue.add(frame.data(), 10, ts);
  }
  EXPECT_EQ(dropped, 4u);
  EXPECT_EQ(queue.waiting(), 26u);
  EXPECT_EQ(take_now(queue)->timestamp, 5u);
}

TEST(FrameQueueTest, ItemsAreReusedAndGrowForLongerFrames) {
  FrameQueue queue;
  queue.open();
  auto small = bytes(10, 1), large = bytes(500, 2);
  queue.add(small.data(), 10, 1);
  queue.recycle(take_now(queue));
  EXPECT_EQ(queue.free_items(), 1u);
  queue.add(large.data(), 500, 2);
  EXPECT_EQ(queue.free_items(), 0u);
  auto frame = take_now(queue);
  EXPECT_EQ(frame->length, 500);
  EXPECT_EQ(frame->data[499], 2);
}

TEST(FrameQueueTest, CloseWakesAWaitingWorker) {
  FrameQueue queue;
  queue.open();
  std::thread worker([&] {
    std::unique_ptr<QueuedFrame> frame;
    EXPECT_FALSE(queue.take(frame));
  });
  queue.close();
  worker.join();
}

}  // namespace
}  // namespace audiocodec
