/*
 * Closes a UDP socket from a second thread, once under a blocked receive and once against a
 * competing close.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/gmhelper/gm_socket_base.h"
#include "base/gmhelper/tests/test_support.h"
#include "platform/thread.h"

using gm_test::wait_until;

// A receive blocked in one thread ends when another thread closes the
// socket (the close shuts it down first).
TEST(GMSocketBase, CloseEndsReceiveBlockedInAnotherThread) {
  GMSocketBase socket;
  ASSERT_TRUE(socket.createUdp(true));
  GMAddrEx address;
  address.ipv4 = 0x7F000001;
  socket.bind(address);

  std::atomic<uint32_t> receiver_tid{0};
  std::atomic<bool> returned{false};
  // Starts at 1 so that a result never stored fails the check for 0 or less; it is read only after
  // the join.
  ssize_t result = 1;
  std::thread receiver([&] {
    // Fetched before the thread id is published, because the test closes only after seeing the id,
    // and a closed socket gives kNoSocket.
    int fd = socket.socket();
    receiver_tid = plat::current_thread_id();
    char buffer[64];
    result = recv(fd, buffer, sizeof buffer, 0);
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return receiver_tid != 0 && gm_test::thread_sleeps(receiver_tid); }));
  EXPECT_FALSE(returned);
  EXPECT_TRUE(socket.close());
  receiver.join();
  EXPECT_LE(result, 0);
  EXPECT_EQ(socket.socket(), GMSocketBase::kNoSocket);
  EXPECT_FALSE(socket.isValid());
}

TEST(GMSocketBase, RacingClosesCloseOnce) {
  GMSocketBase socket;
  ASSERT_TRUE(socket.createUdp(true));
  std::atomic<int> closed{0};
  // The bool adds 0 or 1, so the sum counts the closes that returned true.
  std::thread a([&] { closed += socket.close(); });
  std::thread b([&] { closed += socket.close(); });
  a.join();
  b.join();
  EXPECT_EQ(closed, 1);
}
