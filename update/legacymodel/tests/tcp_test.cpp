// The TCP transport against raw loopback sockets: frames written and read,
// one frame at a time in order, bad frames, refusals, time-outs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "update/legacymodel/tcp_processor.h"
#include "update/legacymodel/tests/model_fixture.h"
#include "update/legacymodel/tests/raw_tcp.h"

namespace legacymodel_test {
namespace {

// Passed as the message time-out by tests that are not about time-outs, so that none ends a
// message early.
constexpr int32_t kForever = -1;

// Fills only the second pair, because TCP takes its target from ip2 and port2. An address with
// just the first pair is refused for TCP, as LimitsAndFailures checks.
AddressRecord tcp_to(uint16_t port) {
  AddressRecord address;
  std::strcpy(address.ip2, "127.0.0.1");
  address.port2 = port;
  return address;
}

class TcpTest : public RunningModel {
 protected:
  void SetUp() override {
    RunningModel::SetUp();
    session = started_session();
  }
  // The reverse of SetUp: the session is terminated while the model still runs, and only then is
  // the model taken down.
  void TearDown() override {
    session->Terminate(0);
    RunningModel::TearDown();
  }
  // Sends from the fixture's session to session 99 over TCP, which is protocol 2. With report 1
  // the tests get a result once the frame is written, with 2 when sending fails; 0 is for posts
  // whose outcome is not looked at.
  uint32_t post(uint16_t port, uint32_t msg_id, const std::string& body, int32_t report, int32_t timeout = kForever) {
    return session->PostRemoteMsg(tcp_to(port), 99, msg_id, body.data(), uint32_t(body.size()), 0, timeout, report, 2,
                                  nullptr, 0, 0);
  }
  GMEmbedSmartPtr<RecordingSession> session;
};

TEST_F(TcpTest, FramesGoOutInOrderOnOneConnection) {
  RawTcp listener = RawTcp::listener();
  // All three are posted before the test accepts anything. The kernel completes the connect
  // through the listener's backlog, so no post depends on accept_one().
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(post(listener.port(), 20 + i, "body " + std::to_string(i), 1), kOk);
  RawTcp peer = listener.accept_one();
  ASSERT_TRUE(peer.valid());
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string body = "body " + std::to_string(i);
    // 22 is the 6-byte prefix plus the 16-byte head; "body 0" adds 6, which makes 28. Reading
    // exact sizes shows that the frames follow each other without a gap.
    const auto bytes = peer.read(22 + body.size());
    ASSERT_TRUE(bytes) << i;
    EXPECT_EQ(*bytes, frame(20 + i, session->GetSessionID(), 99, body)) << i;
  }
  ASSERT_TRUE(wait_until([&] { return session->results().size() == 3; }));
  for (const auto& result : session->results()) {
    EXPECT_EQ(result.origin, 0);
    EXPECT_EQ(result.code, kTcpWritten);
  }
  EXPECT_EQ(AsynManager::Instance().tcp().connection_count(), 1u);  // one connection served all three
}

TEST_F(TcpTest, FramesArrivingInPiecesAreDeliveredAndAnswered) {
  // The helper has closed its socket again, so the port can be bound here. Another process could
  // take it in between, and then the ASSERT below stops the test.
  const uint16_t port = free_tcp_port();
  ASSERT_EQ(SetDefaultLocalTcpAddr("127.0.0.1", port), kOk);
  EXPECT_EQ(SetDefaultLocalTcpAddr("127.0.0.1", port), kOk);  // the same default: nothing changes
  EXPECT_EQ(AsynManager::Instance().tcp().listen_count(), 1u);
  // Makes the session send each message back, so the answer carries the same id and body with
  // source and destination swapped.
  session->echo = true;
  RawTcp peer = RawTcp::connect_to(port);
  ASSERT_TRUE(peer.valid());
  const std::vector<uint8_t> bytes = frame(30, 42, session->GetSessionID(), "split body");
  // The prefix in two reads, head and body in three.
  const size_t cuts[] = {0, 3, 6, 12, 25, bytes.size()};
  // The frame is 22 + 10 = 32 bytes, and the cuts fall inside the prefix, the head and the body.
  // The yield only makes separate reads likelier; the result must be the same if pieces arrive
  // together.
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(peer.write(std::vector<uint8_t>(bytes.begin() + long(cuts[i]), bytes.begin() + long(cuts[i + 1]))));
    std::this_thread::yield();
  }
  const auto answer = peer.read(bytes.size());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, frame(30, session->GetSessionID(), 42, "split body"));
  ASSERT_EQ(session->message_count(), 1u);
  EXPECT_EQ(session->messages()[0].protocol, 2);
  EXPECT_EQ(session->messages()[0].src_sid, 42u);

  // An empty body is a message too.
  ASSERT_TRUE(peer.write(frame(31, 42, session->GetSessionID(), "")));
  // With no body the frame is just prefix and head, and its length field is 16, the smallest one
  // accepted.
  const auto empty = peer.read(22);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, frame(31, session->GetSessionID(), 42, ""));
}

TEST_F(TcpTest, BadPrefixesCloseTheConnection) {
  const uint16_t port = free_tcp_port();
  ASSERT_EQ(SetDefaultLocalTcpAddr("127.0.0.1", port), kOk);
  const uint32_t me = session->GetSessionID();
  // The length field counts head and body but not the prefix. So 15 is one below the minimum, and
  // 0x200001 one above the maximum. The head behind each prefix is well formed, so the prefix
  // alone causes the close.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"prefix version 2", frame(1, 42, me, "", -1, 2)},
      {"length below a head", frame(1, 42, me, "", 15)},
      {"length 0", frame(1, 42, me, "", 0)},
      {"length above 2 MiB", frame(1, 42, me, "", 0x200001)},
  };
  for (const Case& c : cases) {
    RawTcp peer = RawTcp::connect_to(port);
    ASSERT_TRUE(peer.valid()) << c.what;
    ASSERT_TRUE(peer.write(c.bytes)) << c.what;
    // This also fails if a byte arrives, so it shows that a bad prefix gets no answer.
    EXPECT_TRUE(peer.closed_by_peer()) << c.what;
  }
  // A local-only id from a peer reaches nobody; the connection stays.
  RawTcp peer = RawTcp::connect_to(port);
  ASSERT_TRUE(peer.write(frame(3000, 42, me, "local")));
  // Sent on the same connection to prove that it is still open. As frames are handled in order,
  // seeing id 5 first means that 3000 was dropped and is not merely late.
  ASSERT_TRUE(peer.write(frame(5, 42, me, "after")));
  ASSERT_TRUE(wait_until([&] { return session->message_count() == 1; }));
  EXPECT_EQ(session->messages()[0].msg_id, 5u);
}

TEST_F(TcpTest, LimitsAndFailures) {
  RawTcp listener = RawTcp::listener();
  ASSERT_EQ(post(listener.port(), 40, std::string(2026, 'x'), 0), kOk);  // a 2048-byte frame
  RawTcp peer = listener.accept_one();
  const auto bytes = peer.read(2048);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 2048u);
  // 6 + 16 + 2027 is 2049, one byte over. The 2065-byte body below meets a different limit, with
  // an error code of its own.
  EXPECT_EQ(post(listener.port(), 41, std::string(2027, 'x'), 0), 18u);  // the frame would pass 2048
  EXPECT_EQ(post(listener.port(), 42, std::string(2065, 'x'), 0), kErrTooLong);

  AddressRecord no_port = tcp_to(0);
  std::strcpy(no_port.ip1, "127.0.0.1");
  no_port.port1 = 5;  // valid for UDP, not for TCP
  EXPECT_EQ(session->PostRemoteMsg(no_port, 1, 1, nullptr, 0, 0, kForever, 0, 2, nullptr, 0, 0), 27u);

  // Nobody listens: the message reports code 3 when it was queued before
  // the refusal came back; a refusal that came first fails the post itself
  // (18), and then nothing is reported.
  const uint16_t closed = free_tcp_port();
  const uint32_t posted = post(closed, 43, "lost", 2);
  if (posted == kOk) {
    ASSERT_TRUE(wait_until([&] { return session->results().size() == 1; }));
    EXPECT_EQ(session->results()[0].code, kTcpConnectFailed);
  } else {
    EXPECT_EQ(posted, 18u);
    // The one that remains is the connection to the listener from the start of the test; the
    // refused one must be gone.
    ASSERT_TRUE(wait_until([] { return AsynManager::Instance().tcp().connection_count() == 1; }));
    EXPECT_TRUE(session->results().empty());
  }
}

TEST_F(TcpTest, TimeOutOfAQueuedMessageReportsCode5Once) {
  // A connection that is made but not yet connected keeps its messages
  // queued; their time-out ends them and closes the connection.
  TCPIOProcessor& tcp = AsynManager::Instance().tcp();
  RawTcp listener = RawTcp::listener();
  TcpSocketItem* item = nullptr;
  // Only creates the connection item; the connect starts with AsynConn further down. The test gets
  // a reference to the item and releases it at the end.
  ASSERT_EQ(tcp.FindTCPSocketItem(htonl(INADDR_LOOPBACK), listener.port(), 0, 0, &item), 0);
  // The message is built by hand and queued straight on the item, because the usual post would
  // also start the connect. Report flag 2 asks for the failure, and src_sid names the session that
  // receives it.
  PostMsgContext* message = PostMsgContext::Create();
  message->timeout_ms = 30;
  message->report_flags = 2;
  message->msg.head.msg_id = 50;
  message->msg.head.src_sid = session->GetSessionID();
  ASSERT_EQ(tcp.PostUserData(item, message, session.get()), 0);
  ASSERT_TRUE(wait_until([&] { return !session->results().empty(); }));
  EXPECT_EQ(session->results()[0].code, kTcpTimedOut);
  EXPECT_FALSE(item->IsOpen());
  // Its removal later reports nothing more.
  ASSERT_EQ(tcp.AsynConn(item), 0);  // the connect of a closed socket fails as a completion
  ASSERT_TRUE(wait_until([&] { return tcp.connection_count() == 0; }));
  EXPECT_EQ(session->results().size(), 1u);
  message->Release();
  item->Release();
}

TEST_F(TcpTest, AnAcceptedConnectionIsNotReopened) {
  const uint16_t port = free_tcp_port();
  ASSERT_EQ(SetDefaultLocalTcpAddr("127.0.0.1", port), kOk);
  {
    // The peer's socket closes at the end of this block, which ends the connection while the
    // session still has the sender from its last message.
    RawTcp peer = RawTcp::connect_to(port);
    ASSERT_TRUE(peer.write(frame(60, 42, session->GetSessionID(), "hi")));
    ASSERT_TRUE(wait_until([&] { return session->message_count() == 1; }));
  }
  ASSERT_TRUE(wait_until([] { return AsynManager::Instance().tcp().connection_count() == 0; }));
  GMEmbedSmartPtr<ISender> sender = session->last_sender();
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->GetProtocol(), 2);
  // The sender outlives its connection and still names TCP as its protocol. Sending through it
  // must fail with 22 and must not dial the peer, whose port was only its own end of the
  // connection.
  EXPECT_EQ(session->PostRemoteMsgBySender(sender.get(), 42, 61, "x", 1, 0, kForever, 0, nullptr), 22u);
}

// Records each lost TCP listen as ip:port/code. The callback may come from another thread than the
// test's, so both sides take the lock around events.
class Subscriber : public SubScribeEventCallBack {
 public:
  void OnTCPDefaultPortInvalid(const char* ip, uint32_t port, uint32_t code) override {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::string(ip) + ":" + std::to_string(port) + "/" + std::to_string(code));
  }
  void OnUDPDefaultPortInvalid(const char*, uint32_t, uint32_t) override {}
  std::mutex lock;
  std::vector<std::string> events;
};

TEST_F(TcpTest, LosingTheDefaultListenTellsTheSubscriber) {
  Subscriber subscriber;
  SetSubScribeEventCallBack(&subscriber);
  const uint16_t first = free_tcp_port();
  ASSERT_EQ(SetDefaultLocalTcpAddr("127.0.0.1", first), kOk);
  // Port 0 and a null address are refused with 8 and leave the first listen in place: neither adds
  // an event to the two counted at the end.
  EXPECT_EQ(SetDefaultLocalTcpAddr("127.0.0.1", 0), 8u);
  EXPECT_EQ(SetDefaultLocalTcpAddr(nullptr, first), 8u);
  const uint16_t second = free_tcp_port();
  ASSERT_EQ(SetDefaultLocalTcpAddr("127.0.0.1", second), kOk);  // replaces the first
  // The old listen must be closed by the time the replacing call returns, since nothing waits
  // here.
  EXPECT_FALSE(RawTcp::connect_to(first).valid());
  // Stopping inside the test, ahead of TearDown, closes the second listen while the subscriber
  // still exists, and that gives the second event.
  ASSERT_EQ(StopEvModel(), kOk);
  std::lock_guard<std::mutex> guard(subscriber.lock);
  ASSERT_EQ(subscriber.events.size(), 2u);
  EXPECT_EQ(subscriber.events[0], "127.0.0.1:" + std::to_string(first) + "/49");
  EXPECT_EQ(subscriber.events[1], "127.0.0.1:" + std::to_string(second) + "/49");
  EXPECT_EQ(AsynManager::Instance().tcp().listen_count(), 0u);
}

TEST_F(TcpTest, IdleConnectionsAreClosedByTheChecker) {
  RawTcp listener = RawTcp::listener();
  ASSERT_EQ(post(listener.port(), 70, "once", 1), kOk);
  RawTcp peer = listener.accept_one();
  ASSERT_TRUE(peer.read(26));
  ASSERT_TRUE(wait_until([&] { return session->results().size() == 1; }));  // the send is over
  TCPIOProcessor& tcp = AsynManager::Instance().tcp();
  // Calls the checker directly, so the test needs no waiting for a periodic run.
  tcp.CheckSocketItems();
  EXPECT_EQ(tcp.connection_count(), 1u);  // not idle yet
  // With a limit of 0 the connection counts as idle at once. The interval is reset right after the
  // check, so that later tests run with the normal limit.
  gm::testing::replace_interval(kTcpIdleLimit.name(), 0);
  tcp.CheckSocketItems();
  gm::testing::reset_intervals();
  EXPECT_EQ(tcp.connection_count(), 0u);
  EXPECT_TRUE(peer.closed_by_peer());
}

TEST_F(TcpTest, AConnectionStampedAfterTheCheckersClockIsNotIdle) {
  // The checker reads the clock before it walks the connections; one made
  // or used meanwhile carries a later stamp than the checker's now.
  TCPIOProcessor& tcp = AsynManager::Instance().tcp();
  RawTcp listener = RawTcp::listener();
  TcpSocketItem* item = nullptr;
  ASSERT_EQ(tcp.FindTCPSocketItem(htonl(INADDR_LOOPBACK), listener.port(), 0, 0, &item), 0);
  // Puts the stamp ahead of the clock the checker will read. A plain unsigned subtraction, such as
  // 5000 - 6000, would wrap to a huge idle time and close a connection that is in use.
  item->last_activity = item->last_activity + 1000;
  tcp.CheckSocketItems();
  EXPECT_TRUE(item->IsOpen());
  EXPECT_EQ(tcp.connection_count(), 1u);
  item->Release();  // the model's stop removes it
}

}  // namespace
}  // namespace legacymodel_test
