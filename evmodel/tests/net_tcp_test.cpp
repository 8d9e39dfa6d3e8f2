// The network event core over TCP against raw sockets on loopback: the
// exact bytes of a frame, frames split and joined, replies through the
// Sender, frame lengths and stalled frames that close the connection,
// connect failures and the listen-address rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/am_manager.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/msg_preprocessor.h"
#include "evmodel/include/session.h"
#include "evmodel/msg_head.h"
#include "evmodel/tests/evmodel_test_config.h"
#include "evmodel/tests/net_test_support.h"

namespace {

using evmodel_test::free_port;
using evmodel_test::listen_on_free_port;
using evmodel_test::kLoopback;
using evmodel_test::loopback;
using NetSession = evmodel_test::RecordingSession;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in socket_address(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(kLoopback);
  return sa;
}

// A listening raw socket on a free loopback port.
int raw_listener(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = socket_address(0);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

int raw_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = socket_address(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool read_exactly(int fd, std::vector<uint8_t>& out, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

std::vector<uint8_t> frame(uint32_t priority, uint32_t msg_id, uint64_t src, uint64_t dst, const std::string& body) {
  std::vector<uint8_t> out(evmodel::kTcpFrameHeaderSize + body.size());
  evmodel::write_tcp_frame_header(out.data(), uint32_t(body.size()), priority, msg_id, src, dst);
  std::memcpy(out.data() + evmodel::kTcpFrameHeaderSize, body.data(), body.size());
  return out;
}

class NetTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write(2);
    ASSERT_EQ(start_ev_model(dir_.path()), 0);
    session_ = new NetSession();
    ASSERT_EQ(session_->start(Session::kNoLifeTime), AM_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return session_->started_ok.load(); }));
  }
  void TearDown() override {
    if (session_) session_->terminate(0);
    stop_ev_model();
  }
  AM_ECODE post(const MsgDest& dest, uint32_t msg_id, const std::string& body,
                AM_SPORT_TYPE sport = AM_SPORT_ANY) {
    GMBUF buf{uint32_t(body.size()), const_cast<char*>(body.data())};
    return session_->post_remote_msg(dest, msg_id, buf, POST_NOTIFY_ALWAYS, MSG_PRIORITY_NORMAL, {}, 0, GMAddrEx(),
                                     AM_SIP_ANY, sport);
  }

  evmodel_test::ConfigDir dir_;
  GMEmbedSmartPtr<NetSession> session_;
};

TEST_F(NetTcpTest, FramesOnTheWireAndRepliesThroughTheSender) {
  uint16_t port = 0;
  Fd listener(raw_listener(port));
  ASSERT_GE(listener.get(), 0);
  const MsgDest dest(0x100000005ull, ConnID(GMAddrEx(), loopback(port)), AM_PROTOCOL_TCP);
  ASSERT_EQ(post(dest, 9, ""), AM_SUCCESS);
  Fd peer(accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(peer.get(), 0);

  // An empty body is the 22-byte header alone; session ids keep 32 bits.
  std::vector<uint8_t> got;
  ASSERT_TRUE(read_exactly(peer.get(), got, 22));
  std::vector<uint8_t> expected(22);
  evmodel::write_tcp_frame_header(expected.data(), 0, MSG_PRIORITY_NORMAL, 9, session_->session_id(), 5);
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(wait_until([&] { return session_->posts().size() == 1; }));
  EXPECT_EQ(session_->posts()[0], AM_SUCCESS);

  // Two frames in one segment are two messages, in order (one queue: a
  // priority of 7 is queued as 2).
  std::vector<uint8_t> two = frame(7, 1, 77, session_->session_id(), "first");
  const std::vector<uint8_t> second = frame(2, 2, 78, session_->session_id(), "second");
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_EQ(send(peer.get(), two.data(), two.size(), 0), ssize_t(two.size()));
  ASSERT_TRUE(wait_until([&] { return session_->messages().size() == 2; }));
  EXPECT_EQ(session_->messages(), (std::vector<std::string>{"1:first:77", "2:second:78"}));

  // A reply through the sender goes back on that connection to session 78.
  GMEmbedSmartPtr<Sender> sender = session_->sender();
  ASSERT_TRUE(sender && sender->valid());
  EXPECT_EQ(sender->protocol(), AM_PROTOCOL_TCP);
  ASSERT_EQ(post(MsgDest(sender), 3, "pong"), AM_SUCCESS);
  ASSERT_TRUE(read_exactly(peer.get(), got, 26));
  const evmodel::TcpFrameHeader header = evmodel::read_tcp_frame_header(got.data());
  EXPECT_EQ(header.msg_length, 20u);
  EXPECT_EQ(header.head.dst_sid, 78u);
  EXPECT_EQ(std::string(got.begin() + 22, got.end()), "pong");
}

TEST_F(NetTcpTest, BadFrameLengthsCloseTheConnection) {
  const GMAddrEx addr = listen_on_free_port(SOCK_STREAM, [](const GMAddrEx& at) {
    return add_listen_addr_c(&at, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 2, true);
  });
  ASSERT_NE(addr.port, 0);
  const uint16_t port = addr.port;
  struct Case {
    uint32_t msg_length;
    size_t sent;  // bytes of the frame sent: its 6-byte prefix alone already tells
    const char* what;
  };
  const Case cases[] = {{15, 22, "shorter than the head"},
                        {16 + 65537, 22, "one byte above the maximum"},
                        {0xFFFFFFFF, 22, "a 4 GiB claim"},
                        {3, 6, "the prefix alone, below the head"},
                        {0xFFFFFFFF, 6, "the prefix alone, a 4 GiB claim"}};
  for (const Case& c : cases) {
    Fd client(raw_connect(port));
    ASSERT_GE(client.get(), 0);
    // A connection left open would hold the test: a long limit makes it a failure.
    const timeval limit{60, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<uint8_t> bad = frame(0, 1, 2, session_->session_id(), "");
    std::memcpy(bad.data() + 2, &c.msg_length, 4);  // little-endian host
    ASSERT_EQ(send(client.get(), bad.data(), c.sent, 0), ssize_t(c.sent));
    // Closed by the core: an end, or a reset when it closed with the rest
    // of the frame unread.
    char byte;
    const ssize_t got = recv(client.get(), &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << c.what << " " << got << " " << errno;
  }
  // A good frame on a new connection still arrives.
  Fd client(raw_connect(port));
  const std::vector<uint8_t> good = frame(1, 4, 3, session_->session_id(), "ok");
  ASSERT_EQ(send(client.get(), good.data(), good.size(), 0), ssize_t(good.size()));
  ASSERT_TRUE(wait_until([&] { return session_->messages().size() == 1; }));
  EXPECT_EQ(session_->messages()[0], "4:ok:3");
}

// Sends `bytes` `chunk` bytes at a time, the next chunk after `pause_ms`
// (0: nothing after the first), until the core closes the connection. The
// bytes sent by then; -1 when a minute passed after the last chunk without
// a close, -2 when the core sent something instead.
int sent_until_closed(int fd, const std::vector<uint8_t>& bytes, size_t chunk, int pause_ms) {
  size_t sent = 0;
  for (;;) {
    const size_t n = std::min(chunk, bytes.size() - sent);
    if (n > 0 && (sent == 0 || pause_ms > 0)) {
      if (send(fd, bytes.data() + sent, n, MSG_NOSIGNAL) < 0) return int(sent);  // closed under the send
      sent += n;
    }
    const bool more = pause_ms > 0 && sent < bytes.size();
    pollfd ready{fd, POLLIN, 0};
    const int events = poll(&ready, 1, more ? pause_ms : 60000);
    if (events > 0) {
      char byte;
      const ssize_t got = recv(fd, &byte, 1, 0);
      return got == 0 || (got < 0 && errno == ECONNRESET) ? int(sent) : -2;
    }
    if (!more) return -1;
  }
}

// Frames that stall once begun, with a frame deadline short enough for a test.
class NetTcpFrameDeadlineTest : public NetTcpTest {
 protected:
  static constexpr int kDeadlineMs = 300;
  void SetUp() override {
    AMManager::instance()->net_cpu().set_tcp_frame_deadline(kDeadlineMs);
    NetTcpTest::SetUp();
  }
  void TearDown() override {
    NetTcpTest::TearDown();
    AMManager::instance()->net_cpu().set_tcp_frame_deadline(NetEventCPU::kTcpFrameDeadlineMs);
  }
};

TEST_F(NetTcpFrameDeadlineTest, AStalledFrameClosesItsConnectionWhileIdleOnesStay) {
  const GMAddrEx addr = listen_on_free_port(SOCK_STREAM, [](const GMAddrEx& at) {
    return add_listen_addr_c(&at, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 2, true);
  });
  ASSERT_NE(addr.port, 0);
  const uint16_t port = addr.port;
  // A connection that goes quiet after its first message.
  Fd idle(raw_connect(port));
  ASSERT_GE(idle.get(), 0);
  const std::vector<uint8_t> first = frame(1, 1, 3, session_->session_id(), "first");
  ASSERT_EQ(send(idle.get(), first.data(), first.size(), 0), ssize_t(first.size()));
  ASSERT_TRUE(wait_until([&] { return session_->messages().size() == 1; }));

  struct Case {
    size_t chunk;  // header bytes per send
    int pause_ms;  // between sends; 0: one send only
    const char* what;
  };
  // The trickler sends twice per deadline: a limit on the time between two
  // bytes would never close it.
  const Case cases[] = {{3, 0, "three bytes of a header, then nothing"},
                        {1, kDeadlineMs / 2, "one byte of the header every half deadline"}};
  for (const Case& c : cases) {
    Fd client(raw_connect(port));
    ASSERT_GE(client.get(), 0);
    const int one = 1;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::vector<uint8_t> stalled = frame(1, 2, 4, session_->session_id(), "never");
    const int sent = sent_until_closed(client.get(), stalled, c.chunk, c.pause_ms);
    EXPECT_GT(sent, 0) << c.what << ": closed by the core";
    EXPECT_LT(sent, int(evmodel::kTcpFrameHeaderSize)) << c.what << ": closed before its header was whole";
  }
  EXPECT_EQ(session_->messages().size(), 1u);

  // The idle connection, quiet for longer than the deadline by now, is still
  // open and still delivers, also a frame in pieces.
  char byte;
  EXPECT_EQ(recv(idle.get(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  const std::vector<uint8_t> second = frame(1, 5, 3, session_->session_id(), "second");
  // Pieces that end inside the prefix, inside the head and inside the body.
  const size_t ends[] = {3, 10, evmodel::kTcpFrameHeaderSize + 2, second.size()};
  for (size_t at = 0, i = 0; i < std::size(ends); at = ends[i++])
    ASSERT_EQ(send(idle.get(), second.data() + at, ends[i] - at, MSG_NOSIGNAL), ssize_t(ends[i] - at));
  ASSERT_TRUE(wait_until([&] { return session_->messages().size() == 2; }));
  EXPECT_EQ(session_->messages()[1], "5:second:3");
}

TEST_F(NetTcpTest, SessionsTalkThroughTheirOwnListenAddress) {
  const GMAddrEx addr = listen_on_free_port(SOCK_STREAM, [](const GMAddrEx& at) {
    return add_listen_addr(&at, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 2, true);
  });
  ASSERT_NE(addr.port, 0);
  GMEmbedSmartPtr<NetSession> other(new NetSession());
  ASSERT_EQ(other->start(Session::kNoLifeTime), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return other->started_ok.load(); }));

  // Several sends before the connection exists share one connect.
  const MsgDest dest(other->session_id(), ConnID(GMAddrEx(), addr), AM_PROTOCOL_TCP);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post(dest, 10 + i, "m" + std::to_string(i)), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return other->messages().size() == 5; }));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(other->messages()[i], std::to_string(10 + i) + ":m" + std::to_string(i) + ":" +
                                        std::to_string(session_->session_id()));
  }
  ASSERT_TRUE(wait_until([&] { return session_->posts().size() == 5; }));
  for (AM_ECODE result : session_->posts()) EXPECT_EQ(result, AM_SUCCESS);
  other->terminate(0);
}

TEST_F(NetTcpTest, FailuresAreReportedOnce) {
  // Nobody listens there: every send that waited for the connect gets 13.
  const evmodel_test::RefusingPort refusing;
  const uint16_t port = refusing.port();
  ASSERT_NE(port, 0);
  const MsgDest dest(1, ConnID(GMAddrEx(), loopback(port)), AM_PROTOCOL_TCP);
  ASSERT_EQ(post(dest, 1, "a"), AM_SUCCESS);
  ASSERT_EQ(post(dest, 2, "b"), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return session_->posts().size() == 2; }));
  for (AM_ECODE result : session_->posts()) EXPECT_EQ(result, AM_TCP_CONNECT_FAILD);

  struct Case {
    MsgDest dest;
    AM_SPORT_TYPE sport;
    AM_ECODE at_once;
    AM_ECODE reported;
    const char* what;
  };
  const Case cases[] = {
      {MsgDest(uint64_t{3}), AM_SPORT_ANY, AM_BAD_PARAMETER, AM_SUCCESS, "a local destination"},
      {MsgDest(1, ConnID(GMAddrEx(), GMAddrEx(port)), AM_PROTOCOL_TCP), AM_SPORT_ANY, AM_SUCCESS, AM_BAD_PARAMETER,
       "a remote address without a number"},
      {dest, AM_SPORT_DEFAULT, AM_SUCCESS, AM_UNSET_ALL_DEFAULT_ADDR, "no default port to send from"},
      {dest, AM_SPORT_GIVEN, AM_SUCCESS, AM_ADDRESS_ERROR, "a given port of 0"},
      {MsgDest(MsgStream{(5 << 3) | 0}), AM_SPORT_ANY, AM_SUCCESS, AM_MSG_STREAM_NOEXIST, "an unknown stream"},
  };
  for (const Case& c : cases) {
    const size_t before = session_->posts().size();
    ASSERT_EQ(post(c.dest, 5, "x", c.sport), c.at_once) << c.what;
    if (c.at_once != AM_SUCCESS) continue;
    ASSERT_TRUE(wait_until([&] { return session_->posts().size() == before + 1; })) << c.what;
    EXPECT_EQ(session_->posts().back(), c.reported) << c.what;
  }

  std::string big(65537, 'b');
  EXPECT_EQ(post(dest, 6, big), AM_MSG_TOO_LONG);
}

namespace relisten {

std::atomic<int> lost{0};
std::atomic<int> listened_again{0};

int on_lost(AM_ECODE code, const ListenAddrInfo*) {
  if (code == AM_LISTEN_LOST) ++lost;
  return 1;  // listen again
}
void on_relisten(const ListenAddrInfo*) { ++listened_again; }

// Our listening socket on the loopback `port`, found among the process's
// descriptors; -1 when there is none.
int listener_on(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t n = sizeof listening;
    sockaddr_in name{};
    socklen_t length = sizeof name;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) == 0 && listening != 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) == 0 && name.sin_family == AF_INET &&
        ntohs(name.sin_port) == port)
      return fd;
  }
  return -1;
}

}  // namespace relisten

// A listen address whose socket fails is reported through its callback
// and, when the callback asks for it, listened on again (default address
// or not) and announced; connections reach it again.
TEST_F(NetTcpTest, ALostListenAddressIsListenedOnAgain) {
  for (bool is_default : {false, true}) {
    SCOPED_TRACE(is_default ? "default address" : "other address");
    relisten::lost = 0;
    relisten::listened_again = 0;
    const GMAddrEx addr = listen_on_free_port(SOCK_STREAM, [is_default](const GMAddrEx& at) {
      return add_listen_addr(&at, AM_NET_PROTOCOL_TCP, relisten::on_lost, relisten::on_relisten, 2, is_default);
    });
    ASSERT_NE(addr.port, 0);
    const int fd = relisten::listener_on(addr.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);  // the listener stops; its accepts fail
    ASSERT_TRUE(wait_until([&] { return relisten::listened_again.load() == 1; })) << "lost " << relisten::lost.load();
    EXPECT_EQ(relisten::lost.load(), 1);
    EXPECT_GE(relisten::listener_on(addr.port), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(addr.port);
    to.sin_addr.s_addr = htonl(evmodel_test::kLoopback);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(client);
  }
}

TEST_F(NetTcpTest, ListenAddressRules) {
  const uint16_t port = free_port(SOCK_STREAM);
  const GMAddrEx first = loopback(port);
  const GMAddrEx zero = loopback(0);
  EXPECT_EQ(add_listen_addr(&first, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 0, true), AM_BAD_PARAMETER);
  EXPECT_EQ(add_listen_addr(&zero, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 1, true), AM_ADDRESS_ERROR);
  EXPECT_EQ(add_listen_addr_c(nullptr, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 1, true), AM_BAD_PARAMETER);
  ASSERT_EQ(add_listen_addr(&first, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 1, true), AM_SUCCESS);
  EXPECT_EQ(add_listen_addr(&first, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 1, false), AM_UDP_WRITE_FAILD);

  ConnID conn;
  EXPECT_EQ(get_connid(&conn), AM_UNSET_ALL_DEFAULT_ADDR);  // no UDP default yet
  EXPECT_EQ(conn.second, first);
  EXPECT_EQ(get_connid_c(nullptr), AM_BAD_PARAMETER);

  EXPECT_EQ(remove_listen_addr(&first, AM_NET_PROTOCOL_TCP), AM_DEFAULT_ADDR_IN_USE);
  const GMAddrEx second = listen_on_free_port(SOCK_STREAM, [](const GMAddrEx& at) {
    return add_listen_addr(&at, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 1, true);
  });
  ASSERT_NE(second.port, 0);
  ListenAddrInfo infos[4];
  int counter = 0;
  EXPECT_EQ(get_listen_addrs_c(infos, 4, nullptr), AM_BAD_PARAMETER);
  ASSERT_EQ(get_listen_addrs(infos, 1, &counter), AM_SUCCESS);
  EXPECT_EQ(counter, 1);
  ASSERT_EQ(get_listen_addrs(infos, 4, &counter), AM_SUCCESS);
  EXPECT_EQ(counter, 3);
  EXPECT_EQ(remove_listen_addr(&first, AM_NET_PROTOCOL_TCP), AM_SUCCESS);

  // After a stop and start nothing is left.
  session_->terminate(0);
  session_ = nullptr;
  stop_ev_model();
  ASSERT_EQ(start_ev_model(dir_.path()), 0);
  counter = 0;
  ASSERT_EQ(get_listen_addrs(infos, 4, &counter), AM_SUCCESS);
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(get_connid(&conn), AM_UNSET_ALL_DEFAULT_ADDR);
}

}  // namespace

namespace {

std::atomic<int> g_c_calls{0};

int count_calls(uint64_t, uint64_t, uint32_t, const char*, int32_t, Sender* sender, Session* session) {
  if (sender && !session) ++g_c_calls;
  return 0;  // ask the next one
}

int never_registered(uint64_t, uint64_t, uint32_t, const char*, int32_t, Sender*, Session*) { return 0; }

// Drops message 13 and sends message 14 to `route_to`.
class Router final : public IOMsgPreprocessor {
 public:
  int preprocess(uint64_t, uint64_t, uint32_t msg_id, const char*, int32_t, GMEmbedSmartPtr<Sender>,
                 GMEmbedSmartPtr<Session>& session) override {
    if (msg_id == 13) return kDrop;
    if (msg_id == 14) session = route_to;
    return kDeliver;
  }
  Session* route_to = nullptr;
};

TEST_F(NetTcpTest, PreprocessorsDropAndRouteMessages) {
  g_c_calls = 0;
  Router router;
  EXPECT_EQ(reg_preprocessor(&router), AM_ALREADY_STARTED);  // only while stopped
  session_->terminate(0);
  session_ = nullptr;
  stop_ev_model();
  ASSERT_EQ(reg_preprocessor_c(count_calls), AM_SUCCESS);
  ASSERT_EQ(reg_preprocessor_c(count_calls), AM_SUCCESS);  // once
  ASSERT_EQ(reg_preprocessor(&router), AM_SUCCESS);
  ASSERT_EQ(reg_preprocessor(&router), AM_SUCCESS);
  EXPECT_EQ(unreg_preprocessor(nullptr), AM_BAD_PARAMETER);
  EXPECT_EQ(unreg_preprocessor_c(never_registered), AM_SUCCESS);
  ASSERT_EQ(start_ev_model(dir_.path()), 0);

  GMEmbedSmartPtr<NetSession> target(new NetSession());
  GMEmbedSmartPtr<NetSession> routed(new NetSession());
  for (NetSession* each : {target.get(), routed.get()}) {
    ASSERT_EQ(each->start(Session::kNoLifeTime), AM_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return each->started_ok.load(); }));
  }
  router.route_to = routed.get();
  const GMAddrEx addr = listen_on_free_port(SOCK_STREAM, [](const GMAddrEx& at) {
    return add_listen_addr(&at, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 2, true);
  });
  ASSERT_NE(addr.port, 0);
  const uint16_t port = addr.port;
  Fd client(raw_connect(port));
  ASSERT_GE(client.get(), 0);
  std::vector<uint8_t> frames;
  for (uint32_t id : {13u, 14u, 15u}) {
    const std::vector<uint8_t> one = frame(2, id, 6, target->session_id(), "p");
    frames.insert(frames.end(), one.begin(), one.end());
  }
  ASSERT_EQ(send(client.get(), frames.data(), frames.size(), 0), ssize_t(frames.size()));
  ASSERT_TRUE(wait_until([&] { return target->messages().size() == 1 && routed->messages().size() == 1; }));
  EXPECT_EQ(target->messages()[0], "15:p:6");
  EXPECT_EQ(routed->messages()[0], "14:p:6");
  EXPECT_EQ(g_c_calls.load(), 3);
  target->terminate(0);
  routed->terminate(0);

  // A stop forgets them; the C one can be registered again and removed.
  stop_ev_model();
  EXPECT_EQ(unreg_preprocessor(&router), AM_UDP_WRITE_FAILD);
  EXPECT_EQ(reg_preprocessor_c(count_calls), AM_SUCCESS);
  EXPECT_EQ(unreg_preprocessor_c(count_calls), AM_SUCCESS);
  EXPECT_EQ(unreg_preprocessor_c(count_calls), AM_SUCCESS);
}

}  // namespace

namespace {

TEST_F(NetTcpTest, MessageStreams) {
  uint16_t port = 0;
  Fd listener(raw_listener(port));
  ASSERT_GE(listener.get(), 0);
  const GMAddrEx remote = loopback(port);
  ASSERT_EQ(session_->setup_msg_stream(AM_NET_PROTOCOL_TCP, 42, remote, GMAddrEx(), AM_SIP_ANY, AM_SPORT_ANY, {}, 0),
            AM_SUCCESS);
  Fd peer(accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(peer.get(), 0);
  ASSERT_TRUE(wait_until([&] { return session_->streams().size() == 1; }));
  const auto [result, stream] = session_->streams()[0];
  ASSERT_EQ(result, AM_SUCCESS);
  EXPECT_EQ(stream.stream_num(), 1u);  // numbers start at 1 with every start
  EXPECT_EQ(stream.net_protocol(), uint64_t(AM_NET_PROTOCOL_TCP));

  // A send naming the stream alone goes on its connection to session 42.
  ASSERT_EQ(post(MsgDest(stream), 5, "on stream"), AM_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_TRUE(read_exactly(peer.get(), got, 22 + 9));
  EXPECT_EQ(evmodel::read_tcp_frame_header(got.data()).head.dst_sid, 42u);
  ASSERT_TRUE(wait_until([&] { return session_->posts().size() == 1; }));
  EXPECT_EQ(session_->posts()[0], AM_SUCCESS);

  // UDP streams carry nothing; protocol 2 is refused at once.
  ASSERT_EQ(session_->setup_msg_stream(AM_NET_PROTOCOL_UDP, 43, remote, GMAddrEx(), AM_SIP_ANY, AM_SPORT_ANY, {}, 0),
            AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return session_->streams().size() == 2; }));
  const MsgStream udp_stream = session_->streams()[1].second;
  EXPECT_EQ(session_->streams()[1].first, AM_SUCCESS);
  EXPECT_EQ(session_->setup_msg_stream(AM_NET_PROTOCOL(2), 44, remote, GMAddrEx(), AM_SIP_ANY, AM_SPORT_ANY, {}, 0),
            AM_BAD_PARAMETER);
  const size_t posts = session_->posts().size();
  ASSERT_EQ(post(MsgDest(udp_stream), 6, "x"), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return session_->posts().size() == posts + 1; }));
  EXPECT_EQ(session_->posts().back(), AM_NOT_SUPPORT);

  // Teardown: once each; a stream of no session of ours is unknown.
  EXPECT_EQ(session_->teardown_msg_stream(MsgStream{(77 << 3) | 0}), AM_MSG_STREAM_NOEXIST);
  EXPECT_EQ(session_->teardown_msg_stream(stream), AM_SUCCESS);
  EXPECT_EQ(session_->teardown_msg_stream(stream), AM_MSG_STREAM_NOEXIST);
  EXPECT_EQ(session_->teardown_msg_stream(udp_stream), AM_SUCCESS);
  EXPECT_EQ(session_->teardown_msg_stream(udp_stream), AM_MSG_STREAM_NOEXIST);
  ASSERT_EQ(post(MsgDest(stream), 7, "gone"), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return session_->posts().size() == posts + 2; }));
  EXPECT_EQ(session_->posts().back(), AM_MSG_STREAM_NOEXIST);
}

}  // namespace
