// Reliable UDP on its own, with waits too long to end by themselves: a send
// still unacknowledged at stop is reported as failed, and received keys
// are kept for the whole resend window.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/datagram_header.h"
#include "evmodel/rudp.h"
#include "evmodel/tests/net_test_support.h"

namespace {

class Results : public UdpSendNotifier {
 public:
  void on_udp_msg_send(AM_ECODE result, uint64_t, const GMAddrEx&, const GMBUF*, uint32_t, uint32_t,
                       uint64_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    results_.push_back(result);
  }
  std::vector<AM_ECODE> results() {
    std::lock_guard<std::mutex> guard(lock_);
    return results_;
  }

 private:
  std::mutex lock_;
  std::vector<AM_ECODE> results_;
};

TEST(RUdpTest, UnacknowledgedAtStopIsAFailure) {
  RUdp::Settings settings;
  settings.resend_start_ms = 3600 * 1000;
  settings.resend_tolerance_ms = 1000;
  settings.resend_num = 5;
  settings.key_capacity = 1000;
  settings.min_time_ms = 1;
  settings.max_msg_len = 2048;
  const std::vector<aio::ThreadGroup> one{{0, 1}};
  RUdp rudp;
  ASSERT_TRUE(rudp.start(settings, one, {}, {}));
  // Kept at least as long as the last resend can come: here past an hour.
  EXPECT_GE(rudp.keep_ms(), 3600u * 1000);

  GMAddrEx local = evmodel_test::loopback(0);
  uint64_t cpid = 0;
  ASSERT_EQ(rudp.port().add_socket(cpid, local, -1, -1), 0);
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(evmodel_test::kLoopback);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  getsockname(peer, reinterpret_cast<sockaddr*>(&sa), &len);

  Results results;
  char text[] = "payload";
  const GMBUF body{7, text};
  rudp.asyn_udp_send(&results, cpid, evmodel_test::loopback(ntohs(sa.sin_port)), &body, 1, true, 0);
  // Twenty buffers and more are refused at once.
  std::vector<GMBUF> many(20, body);
  rudp.asyn_udp_send(&results, cpid, evmodel_test::loopback(ntohs(sa.sin_port)), many.data(), 20, true, 0);
  ASSERT_EQ(results.results(), std::vector<AM_ECODE>{AM_MSG_TOO_LONG});

  // The datagram went out (the peer has it) and waits for its answer.
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  std::vector<uint8_t> got(100);
  const ssize_t n = recv(peer, got.data(), got.size(), 0);
  ASSERT_EQ(n, 12 + 7);
  EXPECT_EQ(evmodel::parse_datagram(got.data(), size_t(n)).kind, evmodel::DatagramKind::kReliable);
  rudp.stop();
  EXPECT_EQ(results.results(), (std::vector<AM_ECODE>{AM_MSG_TOO_LONG, AM_UDP_WRITE_FAILD}));
  close(peer);
}

}  // namespace
