// The network event core over UDP and reliable UDP against raw datagram
// sockets on loopback: exact headers, bad datagrams that do not stop
// receiving, acknowledgements and duplicates, the resend schedule and its
// failure, a forged acknowledgement, replies through the Sender.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/datagram_header.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"
#include "evmodel/msg_head.h"
#include "evmodel/tests/evmodel_test_config.h"
#include "evmodel/tests/net_test_support.h"

namespace {

using evmodel_test::kLoopback;
using evmodel_test::listen_on_free_port;
using evmodel_test::loopback;

constexpr uint32_t kResendNum = 3;  // evmodel_test_config.h

sockaddr_in socket_address(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(kLoopback);
  return sa;
}

// A bound datagram socket on a free loopback port.
class RawUdp {
 public:
  RawUdp() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa = socket_address(0);
    socklen_t len = sizeof sa;
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RawUdp() { close(fd_); }
  uint16_t port() const { return port_; }

  void send_to(uint16_t port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in sa = socket_address(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // The next datagram (waits long, for a hang only); empty on time-out.
  std::vector<uint8_t> receive(uint16_t* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return {};
    std::vector<uint8_t> out(70000);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    out.resize(n > 0 ? size_t(n) : 0);
    if (from) *from = ntohs(sa.sin_port);
    return out;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

std::vector<uint8_t> datagram(bool reliable, bool ack, uint32_t number, uint32_t msg_id, uint64_t src, uint64_t dst,
                              const std::string& body) {
  const size_t header = reliable || ack ? 12 : 8;
  std::vector<uint8_t> out(header + evmodel::kMsgHeadSize + body.size());
  evmodel::write_datagram_header(out.data(), reliable, ack, number, out.size() - header);
  evmodel::write_msg_head(out.data() + header, MSG_PRIORITY_NORMAL, msg_id, src, dst);
  std::memcpy(out.data() + header + evmodel::kMsgHeadSize, body.data(), body.size());
  return out;
}

std::vector<uint8_t> ack(uint32_t number) {
  std::vector<uint8_t> out(12);
  evmodel::write_datagram_header(out.data(), true, true, number, 0);
  return out;
}

class NetUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write(2);
    ASSERT_EQ(start_ev_model(dir_.path()), 0);
    // The model's UDP address: a port that was free a moment ago.
    port_ = RawUdp().port();
    const GMAddrEx addr = loopback(port_);
    ASSERT_EQ(add_listen_addr(&addr, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 4, true), AM_SUCCESS);
    session_ = new evmodel_test::RecordingSession(true);
    ASSERT_EQ(session_->start(Session::kNoLifeTime), AM_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return session_->started_ok.load(); }));
  }
  void TearDown() override {
    if (session_) session_->terminate(0);
    stop_ev_model();
  }
  AM_ECODE post(const MsgDest& dest, uint32_t msg_id, const std::string& body) {
    GMBUF buf{uint32_t(body.size()), const_cast<char*>(body.data())};
    return session_->post_remote_msg(dest, msg_id, buf, POST_NOTIFY_ALWAYS, MSG_PRIORITY_NORMAL, {}, 0, GMAddrEx(),
                                     AM_SIP_ANY, AM_SPORT_ANY);
  }
  MsgDest to(const RawUdp& peer, AM_PROTOCOL protocol, uint64_t sid = 5) const {
    return MsgDest(sid, ConnID(loopback(peer.port()), GMAddrEx()), protocol);
  }

  evmodel_test::ConfigDir dir_;
  uint16_t port_ = 0;
  GMEmbedSmartPtr<evmodel_test::RecordingSession> session_;
};

TEST_F(NetUdpTest, PlainDatagramsAndBadOnesThatDoNotStopReceiving) {
  RawUdp peer;
  ASSERT_EQ(post(to(peer, AM_PROTOCOL_UDP, 0x100000007ull), 3, "body"), AM_SUCCESS);
  uint16_t from = 0;
  const std::vector<uint8_t> got = peer.receive(&from);
  EXPECT_EQ(from, port_);  // sent from the listen socket
  EXPECT_EQ(got, datagram(false, false, 0, 3, session_->session_id(), 7, "body"));
  ASSERT_TRUE(wait_until([&] { return session_->posts().size() == 1; }));
  EXPECT_EQ(session_->posts()[0], AM_SUCCESS);

  // More bad datagrams than receives are posted: none stops receiving.
  std::vector<uint8_t> wrong_total = datagram(false, false, 0, 1, 2, session_->session_id(), "x");
  wrong_total[2] = 99;
  std::vector<uint8_t> short_payload(8 + 10, 0);
  evmodel::write_datagram_header(short_payload.data(), false, false, 0, 10);
  const std::vector<std::vector<uint8_t>> bad = {
      {1, 0, 7, 0, 0, 0, 0},  // shorter than a header
      wrong_total,
      short_payload,               // shorter than the message head
      {1, 0, 10, 0, 0, 0, 1, 0, 9, 9},  // reliable but no room for a number
      datagram(false, false, 0, 1, 2, session_->session_id(), std::string(2049, 'L')),  // body above the maximum
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& bytes : bad) peer.send_to(port_, bytes);
  }
  peer.send_to(port_, datagram(false, false, 0, 8, 2, session_->session_id(), "good"));
  ASSERT_TRUE(wait_until([&] { return session_->messages().size() == 1; }));
  EXPECT_EQ(session_->messages()[0], "8:good:2");

  // A reply through its sender goes back to that port and session.
  GMEmbedSmartPtr<Sender> sender = session_->sender();
  ASSERT_TRUE(sender && sender->valid());
  ASSERT_EQ(post(MsgDest(sender), 9, "re"), AM_SUCCESS);
  EXPECT_EQ(peer.receive(), datagram(false, false, 0, 9, session_->session_id(), 2, "re"));
}

TEST_F(NetUdpTest, DuplicatesAreAcknowledgedButDeliveredOnce) {
  RawUdp peer;
  const std::vector<uint8_t> message = datagram(true, false, 500, 4, 9, session_->session_id(), "once");
  for (int i = 0; i < 3; ++i) {
    peer.send_to(port_, message);
    EXPECT_EQ(peer.receive(), ack(500)) << i;  // every copy is acknowledged
  }
  peer.send_to(port_, datagram(true, false, 501, 5, 9, session_->session_id(), "next"));
  EXPECT_EQ(peer.receive(), ack(501));
  ASSERT_TRUE(wait_until([&] { return session_->messages().size() == 2; }));
  EXPECT_EQ(session_->messages(), (std::vector<std::string>{"4:once:3", "5:next:3"}));
}

TEST_F(NetUdpTest, UnacknowledgedSendsAreResentThenFail) {
  RawUdp peer;
  ASSERT_EQ(post(to(peer, AM_PROTOCOL_RUDP), 6, "r"), AM_SUCCESS);
  const std::vector<uint8_t> first = peer.receive();
  ASSERT_EQ(first.size(), 12u + 16 + 1);
  const evmodel::ParsedDatagram parsed = evmodel::parse_datagram(first.data(), first.size());
  ASSERT_EQ(parsed.kind, evmodel::DatagramKind::kReliable);
  // resend_num resends of the same datagram, then the failure.
  for (uint32_t i = 0; i < kResendNum; ++i) EXPECT_EQ(peer.receive(), first) << i;
  ASSERT_TRUE(wait_until([&] { return session_->posts().size() == 1; }));
  EXPECT_EQ(session_->posts()[0], AM_UDP_WRITE_FAILD);
}

TEST_F(NetUdpTest, OnlyTheDestinationCanAcknowledge) {
  RawUdp peer;
  RawUdp forger;
  ASSERT_EQ(post(to(peer, AM_PROTOCOL_RUDP), 7, "r"), AM_SUCCESS);
  const std::vector<uint8_t> first = peer.receive();
  const uint32_t number = evmodel::parse_datagram(first.data(), first.size()).sequence;
  forger.send_to(port_, ack(number));
  // Still pending: it comes again, and only the real acknowledgement ends it.
  EXPECT_EQ(peer.receive(), first);
  peer.send_to(port_, ack(number));
  ASSERT_TRUE(wait_until([&] { return session_->posts().size() == 1; }));
  EXPECT_EQ(session_->posts()[0], AM_SUCCESS);
}

TEST_F(NetUdpTest, UdpListenAddressRules) {
  const GMAddrEx addr = loopback(port_);
  EXPECT_EQ(add_listen_addr(&addr, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 1, false), AM_UDP_WRITE_FAILD);
  EXPECT_EQ(remove_listen_addr(&addr, AM_NET_PROTOCOL_UDP), AM_DEFAULT_ADDR_IN_USE);
  ConnID conn;
  EXPECT_EQ(get_connid(&conn), AM_UNSET_ALL_DEFAULT_ADDR);  // no TCP default
  EXPECT_EQ(conn.first, addr);
  // A port free for TCP: one free for UDP may be held by a TCP socket.
  const GMAddrEx tcp = listen_on_free_port(SOCK_STREAM, [](const GMAddrEx& at) {
    return add_listen_addr(&at, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 1, true);
  });
  ASSERT_NE(tcp.port, 0);
  EXPECT_EQ(get_connid(&conn), AM_SUCCESS);
  EXPECT_EQ(conn, ConnID(addr, tcp));
}

}  // namespace
