#include "avcore/core/media_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace avcore;

namespace {

TEST(MediaBufferPool, ReusesOnlyBuffersNobodyElseHolds) {
  MediaBufferPool pool;
  MediaBufferPtr a = pool.GetBuffer(50);
  MediaBufferPtr b = pool.GetBuffer(50);
  EXPECT_NE(a.get(), b.get());  // all held: a new one each time
  EXPECT_EQ(pool.size(), 2u);

  MediaBuffer* first = a.get();
  a = MediaBufferPtr();
  MediaBufferPtr big = pool.GetBuffer(100);  // the free one is too small
  EXPECT_NE(big.get(), first);
  EXPECT_EQ(big->GetCapacity(), 100);
  EXPECT_EQ(pool.size(), 3u);

  MediaBufferPtr small = pool.GetBuffer(40);  // first free one of >= 40, in order
  EXPECT_EQ(small.get(), first);
  EXPECT_EQ(first->RefCount(), 2);
}

TEST(MediaBufferPool, ReuseClearsTheFrameInformationAndKeepsTheLength) {
  MediaBufferPool pool;
  MediaBuffer* raw;
  {
    MediaBufferPtr buffer = pool.GetBuffer(16);
    raw = buffer.get();
    buffer->FrameInfo()[0] = 7;
    const char data[] = "0123456789";
    ASSERT_EQ(buffer->CopyToBuffer(data, 10), 0);
  }
  MediaBufferPtr again = pool.GetBuffer(8);
  ASSERT_EQ(again.get(), raw);
  EXPECT_EQ(again->FrameInfo()[0], 0);
  EXPECT_EQ(again->GetLength(), 10);
}

TEST(MediaBuffer, CopyRefusalsLeaveTheBufferUnchanged) {
  MediaBuffer buffer(4);
  buffer.AddRef();
  const char data[] = "abcdefgh";
  ASSERT_EQ(buffer.CopyToBuffer(data, 4), 0);
  EXPECT_EQ(buffer.CopyToBuffer(data, 5), 1);
  EXPECT_EQ(buffer.CopyToBuffer(nullptr, 2), 1);
  EXPECT_EQ(buffer.CopyToBuffer(data, 0), 1);
  EXPECT_EQ(std::memcmp(buffer.GetData(), "abcd", 4), 0);
  EXPECT_EQ(buffer.GetLength(), 4);

  MediaBuffer empty(0);
  empty.AddRef();
  EXPECT_EQ(empty.GetData(), nullptr);
  EXPECT_EQ(empty.GetCapacity(), 0);
  EXPECT_EQ(empty.CopyToBuffer(data, 1), 1);
  MediaBuffer negative(-5);
  EXPECT_EQ(negative.GetCapacity(), 0);
}

// References dropped on other threads: the pool's buffer outlives them all
// and is free again once the last one is gone.
TEST(MediaBufferPool, ReferencesDroppedOnOtherThreads) {
  MediaBufferPool pool;
  MediaBufferPtr buffer = pool.GetBuffer(32);
  MediaBuffer* raw = buffer.get();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = buffer]() mutable {
      for (int i = 0; i < 1000; ++i) {
        MediaBufferPtr more = copy;
      }
    });
  buffer = MediaBufferPtr();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(raw->RefCount(), 1);
  EXPECT_EQ(pool.GetBuffer(32).get(), raw);
}

// Buffers still held when the pool goes live on until their last release.
TEST(MediaBufferPool, BuffersOutliveThePool) {
  MediaBufferPtr kept;
  {
    MediaBufferPool pool;
    kept = pool.GetBuffer(8);
  }
  EXPECT_EQ(kept->RefCount(), 1);
  EXPECT_EQ(kept->CopyToBuffer("x", 1), 0);
}

}  // namespace
