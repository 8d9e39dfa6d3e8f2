// The agent's TCP transport against a loopback listener of the test: a
// message goes out as one gathered write of at most 20 buffers; a write of
// more is refused whole on the caller's thread and sends nothing, so a
// message is never cut short on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "storage/agent/tests/agent_fixture.h"
#include "storage/agent/transport/tcp_port.h"

namespace {

struct WriteRec : aio::TcpWritevNotifier {
  agent_test::Arrival a;
  int result = -1;
  uint32_t bytes = 0;
  void on_tcp_writev(int r, uint64_t, const ConnID&, const GMBUF*, uint32_t, uint32_t b, uint64_t,
                     uint64_t) override {
    a.arrive([&] {
      result = r;
      bytes = b;
    });
  }
};

TEST(AgentTcpPort, WriteOfMoreThanTwentyBuffersIsRefusedWhole) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof name;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&name), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&name), &length), 0);

  agent_aio::TcpCompletionPort port;
  ASSERT_TRUE(port.start(2, 0, 1, 0, 0));
  GMAddrEx remote;
  remote.ipv4 = 0x7F000001;
  remote.port = ntohs(name.sin_port);
  GMAddrEx local;
  const uint64_t cpid = port.connect(remote, local);
  ASSERT_NE(cpid, 0u);
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  std::vector<std::string> pieces;
  std::vector<GMBUF> buffers;
  for (int i = 0; i < 21; ++i) pieces.push_back("piece-" + std::to_string(100 + i) + ";");
  for (std::string& p : pieces) buffers.push_back(GMBUF{static_cast<uint32_t>(p.size()), p.data()});

  WriteRec refused;
  port.asyn_writev(&refused, cpid, buffers.data(), 21, 0, 0);
  ASSERT_EQ(refused.a.calls(), 1) << "answered before asyn_writev returned";
  EXPECT_EQ(refused.result, 1);
  EXPECT_EQ(refused.a.thread(), std::this_thread::get_id());

  WriteRec sent;
  port.asyn_writev(&sent, cpid, buffers.data(), 20, 0, 0);
  ASSERT_TRUE(sent.a.wait());
  EXPECT_EQ(sent.result, 0);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += pieces[static_cast<size_t>(i)];
  EXPECT_EQ(sent.bytes, expected.size());

  // The peer gets the twenty buffers and nothing of the refused write first.
  std::string arrived(expected.size(), '\0');
  size_t have = 0;
  while (have < arrived.size()) {
    const ssize_t got = ::recv(peer, &arrived[have], arrived.size() - have, 0);
    ASSERT_GT(got, 0);
    have += static_cast<size_t>(got);
  }
  EXPECT_EQ(arrived, expected);
  port.stop();
  ::close(peer);
  ::close(listener);
}

}  // namespace
