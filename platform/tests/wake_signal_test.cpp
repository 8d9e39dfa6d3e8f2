#include "platform/wake_signal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

using plat::WakeSignal;
using Woken = WakeSignal::Woken;

// Signals before a wait are not lost and do not queue: a render thread that
// was signalled ten times while drawing wakes once, then sleeps.
TEST(WakeSignal, SignalsBeforeAWaitWakeItOnce) {
  WakeSignal wake;
  ASSERT_TRUE(wake.valid());
  EXPECT_EQ(wake.wait(-1, 0), Woken::kTimeout);
  for (int i = 0; i < 10; ++i) wake.signal();
  EXPECT_EQ(wake.wait(-1, -1), Woken::kSignal);
  EXPECT_EQ(wake.wait(-1, 0), Woken::kTimeout);
}

TEST(WakeSignal, ASignalFromAnotherThreadEndsAnEndlessWait) {
  WakeSignal wake;
  std::thread signaller([&] { wake.signal(); });
  EXPECT_EQ(wake.wait(-1, -1), Woken::kSignal);
  signaller.join();
}

// The other descriptor (an X connection) ends the wait as well, and is left
// for its owner to read.
TEST(WakeSignal, AReadableDescriptorEndsTheWait) {
  WakeSignal wake;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(wake.wait(pipe_fds[0], 0), Woken::kTimeout);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(wake.wait(pipe_fds[0], -1), Woken::kDescriptor);
  EXPECT_EQ(wake.wait(pipe_fds[0], -1), Woken::kDescriptor);
  char byte = 0;
  ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);
  EXPECT_EQ(wake.wait(pipe_fds[0], 0), Woken::kTimeout);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}
