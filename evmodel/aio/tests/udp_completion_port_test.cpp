/*
 * Drives UdpCompletionPort over real loopback sockets and checks what its notifiers report.
 * Results arrive on worker threads, so User copies each one into an event log and the test thread
 * blocks on that log before it looks at them. Each test of the fixture runs twice, with requests
 * issued directly and through post threads, and must see the same outcome both ways. Two plain
 * tests cover the socket buffer helper and a stop followed by a new start.
 */
#include "evmodel/aio/udp_completion_port.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "evmodel/aio/sock_buf.h"
#include "evmodel/aio/tests/event_log.h"
#include "platform/socket.h"

namespace aio {
namespace {

using test::loopback;

struct Event {
  char kind;
  int result;
  uint64_t cpid;
  GMAddrEx address;
  uint32_t bytes;
  uint64_t ctx1;
};

// Reads and writes share one log. The kind letter keeps them apart, because the answer to a send
// and the matching receive may come in either order.
class User : public UdpReadvNotifier, public UdpWritevNotifier, public test::EventLog<Event> {
 public:
  void on_udp_readv(int result, uint64_t cpid, const GMAddrEx& address, const GMBUF*, uint32_t, uint32_t bytes,
                    uint64_t ctx1, uint64_t) override {
    add({'r', result, cpid, address, bytes, ctx1});
  }
  void on_udp_writev(int result, uint64_t cpid, const GMAddrEx& address, const GMBUF*, uint32_t, uint32_t bytes,
                     uint64_t ctx1, uint64_t) override {
    add({'w', result, cpid, address, bytes, ctx1});
  }
};

class UdpCompletionPortTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    // The mask 0 leaves the threads unpinned. The same lane group is passed for receiving and for
    // sending, so the parameter 2 asks for two threads of each.
    ThreadGroup workers{0, 2}, lanes{0, GetParam()};
    ASSERT_TRUE(port.start(&workers, 1, &lanes, 1, &lanes, 1));
  }
  void TearDown() override { port.stop(); }

  // Declared before the port, so it is destroyed after it: a late result must still find its
  // notifier alive.
  User user;
  UdpCompletionPort port;
};

TEST_P(UdpCompletionPortTest, PortZeroRecordsTheBoundPortAndAnAddressBindsOnce) {
  uint64_t cpid = 0;
  GMAddrEx address = loopback(0);
  ASSERT_EQ(port.add_socket(cpid, address, 65536, -1), kUdpSuccess);
  EXPECT_NE(address.port, 0);
  EXPECT_NE(cpid, 0u);
  std::vector<GMAddrEx> listed;
  port.get_socket_addrs(listed);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], address);

  uint64_t second = 0;
  GMAddrEx again = address;
  // The address now holds the real port, so this asks for exactly the one in use. add_socket
  // writes cpid only on success, which is why `second` stays 0.
  EXPECT_EQ(port.add_socket(second, again, -1, -1), kUdpFailure);
  EXPECT_EQ(second, 0u);
  listed.clear();
  port.get_socket_addrs(listed);
  EXPECT_EQ(listed.size(), 1u) << "the first stays";

  EXPECT_EQ(port.remove_socket(loopback(1)), kUdpFailure);
  EXPECT_EQ(port.remove_socket(address), kUdpSuccess);
  // The first removal erased the table entry, so the same address is now as unknown as one that
  // was never bound.
  EXPECT_EQ(port.remove_socket(address), kUdpFailure);
}

TEST_P(UdpCompletionPortTest, GatheredDatagramArrivesWholeWithItsSender) {
  uint64_t a = 0, b = 0;
  GMAddrEx first = loopback(0), second = loopback(0);
  ASSERT_EQ(port.add_socket(a, first, -1, -1), kUdpSuccess);
  ASSERT_EQ(port.add_socket(b, second, -1, -1), kUdpSuccess);
  char in[64] = {};
  // The buffer lies on this stack frame and is filled by a worker, so the test may not read it or
  // return before the 'r' event has come.
  port.asyn_readv(&user, b, GMBUF{sizeof in, in}, 5);
  char p1[] = "one-", p2[] = "two-", p3[] = "three";
  // The lengths leave out the terminating zeros: 4 + 4 + 5 = 13 bytes, sent as one datagram.
  GMBUF parts[3] = {{4, p1}, {4, p2}, {5, p3}};
  port.asyn_writev(&user, a, second, parts, 3, 6);
  auto sent = user.wait_for('w', 1)[0];
  EXPECT_EQ(sent.result, kUdpSuccess);
  EXPECT_EQ(sent.bytes, 13u);
  EXPECT_EQ(sent.address, second);
  auto got = user.wait_for('r', 1)[0];
  EXPECT_EQ(got.result, kUdpSuccess);
  EXPECT_EQ(got.bytes, 13u);
  EXPECT_EQ(got.ctx1, 5u);
  // add_socket wrote the bound port into `first`, so this compares the true source port and not 0.
  EXPECT_EQ(got.address, first);
  EXPECT_EQ(std::string(in, 13), "one-two-three");
}

TEST_P(UdpCompletionPortTest, ADatagramLongerThanTheBufferIsAFailureNotACut) {
  uint64_t a = 0, b = 0;
  GMAddrEx first = loopback(0), second = loopback(0);
  ASSERT_EQ(port.add_socket(a, first, -1, -1), kUdpSuccess);
  ASSERT_EQ(port.add_socket(b, second, -1, -1), kUdpSuccess);
  // Four bytes of room for a datagram of eight: the receive must fail, while the send succeeds,
  // since UDP does not tell a sender what became of its datagram.
  char in[4];
  port.asyn_readv(&user, b, GMBUF{sizeof in, in}, 0);
  char out[] = "too long";
  GMBUF buf{8, out};
  port.asyn_writev(&user, a, second, &buf, 1, 0);
  // `out` must outlive the send: its answer can come after the receiver's.
  EXPECT_EQ(user.wait_for('w', 1)[0].result, kUdpSuccess);
  auto got = user.wait_for('r', 1)[0];
  EXPECT_EQ(got.result, kUdpFailure);
}

TEST_P(UdpCompletionPortTest, RequestsOnAClosedOrUnknownSocketReportFailure) {
  uint64_t a = 0;
  GMAddrEx address = loopback(0);
  ASSERT_EQ(port.add_socket(a, address, -1, -1), kUdpSuccess);
  char in[16];
  // With post threads this request may still be queued when the socket goes. It then fails on the
  // unknown cpid and not as a pending receive, and the checks below hold for both.
  port.asyn_readv(&user, a, GMBUF{sizeof in, in}, 1);
  port.remove_socket(address);
  port.asyn_readv(&user, a, GMBUF{sizeof in, in}, 2);
  // No socket was added under 777, so the request fails before its null buffer list matters.
  port.asyn_writev(&user, 777, address, nullptr, 0, 3);
  auto reads = user.wait_for('r', 2);
  for (const auto& r : reads) {
    EXPECT_EQ(r.result, kUdpFailure);
    EXPECT_EQ(r.bytes, 0u);
  }
  auto write = user.wait_for('w', 1)[0];
  EXPECT_EQ(write.result, kUdpFailure);
  EXPECT_EQ(write.address, address) << "the destination comes back";
}

INSTANTIATE_TEST_SUITE_P(PostThreads, UdpCompletionPortTest, ::testing::Values(0u, 2u),
                         [](const auto& info) { return info.param ? "with_post_threads" : "direct"; });

TEST(SockBufTest, SizesReadBackInTheCallersTerms) {
  plat::Error error;
  int fd = plat::open_socket(AF_INET, SOCK_DGRAM, error);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(set_sock_buf(fd, true, -1));
  // Linux reports twice the size that was set, here 131072 for 65536, so the helper cannot simply
  // test for equality.
  EXPECT_TRUE(set_sock_buf(fd, false, 65536)) << "the kernel's doubled figure is not a refusal";
  // Linux lets this call succeed and silently cuts the size to its limit, so only reading the size
  // back shows the refusal.
  EXPECT_FALSE(set_sock_buf(fd, true, 1 << 30)) << "capped by the system";
  plat::close_socket(fd);
}

TEST(UdpCompletionPortLifeTest, StopEndsEverythingAndStartAgainWorks) {
  UdpCompletionPort port;
  port.stop();
  uint64_t cpid;
  GMAddrEx address = loopback(0);
  EXPECT_EQ(port.add_socket(cpid, address, -1, -1), kUdpFailure) << "not started";
  ThreadGroup one{0, 1};
  ASSERT_TRUE(port.start(&one, 1, &one, 1, &one, 1));
  ASSERT_EQ(port.add_socket(cpid, address, -1, -1), kUdpSuccess);
  port.stop();
  ASSERT_TRUE(port.start(&one, 1, nullptr, 0, nullptr, 0));
  GMAddrEx same = address;
  // `same` carries the port of the first run, so this bind works only if stop closed the old
  // socket and emptied the table.
  EXPECT_EQ(port.add_socket(cpid, same, -1, -1), kUdpSuccess) << "closed by stop";
  port.stop();
}

}  // namespace
}  // namespace aio
