// The UDP transport against raw loopback sockets: the bytes it writes, the
// datagrams it accepts, acknowledgements, resends and duplicates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/gmhelper/gm_interval.h"
#include "update/legacymodel/tests/model_fixture.h"
#include "update/legacymodel/tests/raw_udp.h"
#include "update/legacymodel/udp_processor.h"

namespace legacymodel_test {
namespace {

constexpr int32_t kForever = -1;  // time-out 0xFFFFFFFF: limited by count

// Only the first address slot is filled; the other fields of the record keep their defaults.
AddressRecord to_port(uint16_t port) {
  AddressRecord address;
  std::strcpy(address.ip1, "127.0.0.1");
  address.port1 = port;
  return address;
}

// Gives each test a running model whose default socket sits on loopback, plus one started session
// that posts messages and records what comes back.
class UdpTest : public RunningModel {
 protected:
  void SetUp() override {
    RunningModel::SetUp();
    // Port 0 lets the system pick a free port, so the real one has to be read back with
    // DefaultAddress before a peer can send to it.
    ASSERT_EQ(SetDefaultLocalUdpAddr("127.0.0.1", 0), kOk);
    uint32_t ip = 0;
    ASSERT_TRUE(AsynManager::Instance().udp().DefaultAddress(&ip, &own_port));
    session = started_session();
  }
  void TearDown() override {
    session->Terminate(0);
    RunningModel::TearDown();
  }
  // Posts to a loopback port for destination session 99. In these tests report is 3 where a
  // delivered result is awaited, 2 where a failure is, and 0 where no result is looked at.
  uint32_t post(uint16_t port, uint32_t msg_id, const std::string& body, uint8_t reliable, int32_t report,
                int32_t timeout = kForever) {
    return session->PostRemoteMsg(to_port(port), 99, msg_id, body.data(), uint32_t(body.size()), reliable, timeout,
                                  report, 1, nullptr, 0, 0);
  }

  uint16_t own_port = 0;
  GMEmbedSmartPtr<RecordingSession> session;
};

TEST_F(UdpTest, PlainDatagramIsTheModelsFormat) {
  RawUdp peer;
  ASSERT_EQ(post(peer.port(), 5, "hello", 0, 3), kOk);
  uint16_t from = 0;
  const auto bytes = peer.receive(60000, &from);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, datagram(false, 0, 5, session->GetSessionID(), 99, "hello"));
  EXPECT_EQ(from, own_port);  // a sender without a local address uses the default
  // The result is produced when the send completes, so the test has to wait for it. Delivered
  // means no more than that here: the peer has acknowledged nothing.
  ASSERT_TRUE(wait_until([&] { return session->results().size() == 1; }));
  EXPECT_EQ(session->results()[0].origin, 1);
  EXPECT_EQ(session->results()[0].code, kResultDelivered);
}

TEST_F(UdpTest, OnlyTheDestinationsAcknowledgementCounts) {
  RawUdp peer, stranger;
  ASSERT_EQ(post(peer.port(), 6, "r", 1, 3), kOk);
  const auto bytes = peer.receive();
  ASSERT_TRUE(bytes);
  // 12 bytes of reliable header, 16 of message head and 1 of body; the sequence number sits in
  // bytes 8 to 11.
  ASSERT_EQ(bytes->size(), 12u + 16u + 1u);
  const uint32_t sn = get32(*bytes, 8);
  EXPECT_EQ(*bytes, datagram(true, sn, 6, session->GetSessionID(), 99, "r"));
  // Right number, wrong source port: TakeAck compares the sender with the destination and leaves
  // the entry in place.
  stranger.send_to(own_port, ack_datagram(sn));
  peer.send_to(own_port, ack_datagram(0));  // sn 0 is never acknowledged
  // A message sent after the strays and delivered shows they were handled.
  peer.send_to(own_port, datagram(false, 0, 1, 0, session->GetSessionID(), "mark"));
  ASSERT_TRUE(wait_until([&] { return session->message_count() == 1; }));
  EXPECT_EQ(AsynManager::Instance().udp().pending_ack_count(), 1u);
  EXPECT_TRUE(session->results().empty());
  peer.send_to(own_port, ack_datagram(sn));
  ASSERT_TRUE(wait_until([&] { return session->results().size() == 1; }));
  EXPECT_EQ(session->results()[0].code, kResultDelivered);
  EXPECT_EQ(session->results()[0].msg_id, 6u);
}

TEST_F(UdpTest, ResendScheduleEndsAfterSixTransmissions) {
  // 200 ms steps shortened; the schedule keeps its shape: 0, 1, 3, 6, 10
  // and 15 steps after the first send.
  gm::testing::replace_interval(kResendStep.name(), 20);
  // Never answers, so the schedule runs to its end. With 20 ms steps the sends come no earlier
  // than 0, 20, 60, 120, 200 and 300 ms after the first.
  RawUdp silent;
  ASSERT_EQ(post(silent.port(), 7, "again", 1, 2), kOk);
  std::vector<uint8_t> first;
  for (int i = 0; i < 6; ++i) {
    const auto bytes = silent.receive();
    ASSERT_TRUE(bytes) << "transmission " << i + 1;
    if (i == 0) first = *bytes;
    EXPECT_EQ(*bytes, first) << "transmission " << i + 1;  // the same datagram, same sn
  }
  ASSERT_TRUE(wait_until([&] { return session->results().size() == 1; }));
  EXPECT_EQ(session->results()[0].code, kResultNoAck);
  // The give-up follows the sixth transmission's completion: nothing more.
  EXPECT_FALSE(silent.receive(0));
  EXPECT_EQ(AsynManager::Instance().udp().pending_ack_count(), 0u);
  // The shortened step would otherwise stay in force for the tests that follow.
  gm::testing::reset_intervals();
}

TEST_F(UdpTest, TimeLimitedMessageIsSentOnceAndGivenUp) {
  RawUdp silent;
  // With a limit of 50 ms the timer is set for what is left of it, say 45 ms if the send took 5.
  // By then the time is spent, so there is no second transmission.
  ASSERT_EQ(post(silent.port(), 8, "once", 1, 2, 50), kOk);
  ASSERT_TRUE(silent.receive());
  ASSERT_TRUE(wait_until([&] { return session->results().size() == 1; }));
  EXPECT_EQ(session->results()[0].code, kResultNoAck);
  EXPECT_FALSE(silent.receive(0));
}

// One peer sends the cases in order to a single socket, so a refused datagram must not disturb the
// later ones. The length field counts the header too: a plain one-byte body needs 8 + 16 + 1 = 25,
// and 26 or 24 is refused.
TEST_F(UdpTest, ReceivedDatagramsAreCheckedBeforeDelivery) {
  RawUdp peer;
  const uint32_t me = session->GetSessionID();
  // delivered says whether the session should get the message; it is false for the second datagram
  // with sn 77, as the first already took that key.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool delivered;
  } cases[] = {
      {"plain", datagram(false, 0, 1, 42, me, "a"), true},
      {"length field one too many", datagram(false, 0, 2, 42, me, "b", 8 + 16 + 2), false},
      {"length field one too few", datagram(false, 0, 3, 42, me, "c", 8 + 16), false},
      {"version 2", datagram(false, 0, 4, 42, me, "d", -1, 2), false},
      {"check field 1", datagram(false, 0, 5, 42, me, "e", -1, 1, 1), false},
      {"shorter than a head", {1, 0, 12, 0, 0, 0, 0, 0, 1, 2, 3, 4}, false},
      {"local-only id", datagram(false, 0, 3000, 42, me, "f"), false},
      {"longer than 2048 bytes", datagram(false, 0, 6, 42, me, std::string(3000, 'g')), false},
      {"reliable", datagram(true, 77, 7, 42, me, "h"), true},
      {"reliable again (lost ack)", datagram(true, 77, 7, 42, me, "h"), false},
      {"reliable sn 0", datagram(true, 0, 8, 42, me, "i"), true},
      {"for nobody", datagram(false, 0, 9, 42, me + 1000000, "j"), false},
      {"plain after all that", datagram(false, 0, 10, 42, me, "k"), true},
  };
  std::vector<uint32_t> expected;
  for (const Case& c : cases) {
    peer.send_to(own_port, c.bytes);
    // The message id lies 4 bytes into the head: offset 8 + 4 = 12 after a plain header, 12 + 4 =
    // 16 after a reliable one. The ids expected are 1, 7, 8 and 10.
    if (c.delivered) expected.push_back(get32(c.bytes, c.bytes[6] ? 16 : 12));
    // Byte 6 is the reliable flag. The size test keeps the read of bytes 8 to 11 inside the
    // datagram.
    if (c.bytes.size() >= 12 && c.bytes[6] == 1) {
      // Every reliable datagram is acknowledged, duplicates too.
      const auto ack = peer.receive();
      ASSERT_TRUE(ack) << c.what;
      EXPECT_EQ(*ack, ack_datagram(get32(c.bytes, 8))) << c.what;
    }
  }
  // The last case is a delivered one, so once it is in, the refused ones before it have been
  // handled too.
  ASSERT_TRUE(wait_until([&] { return session->message_count() >= expected.size(); }));
  std::vector<uint32_t> got;
  for (const Received& m : session->messages()) got.push_back(m.msg_id);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(session->messages()[0].body, "a");
  EXPECT_EQ(session->messages()[0].src_sid, 42u);
  EXPECT_EQ(session->messages()[0].protocol, 1);
  EXPECT_EQ(AsynManager::Instance().udp().socket_count(), 1u);  // nothing closed the socket
}

TEST_F(UdpTest, AnswersLeaveThroughTheSocketTheMessageCameIn) {
  RawUdp peer;
  session->echo = true;
  peer.send_to(own_port, datagram(false, 0, 11, 42, session->GetSessionID(), "ping"));
  uint16_t from = 0;
  const auto bytes = peer.receive(60000, &from);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(from, own_port);
  EXPECT_EQ(*bytes, datagram(false, 0, 11, session->GetSessionID(), 42, "ping"));
}

TEST_F(UdpTest, LimitsAndRefusals) {
  RawUdp peer;
  // 12 + 16 + 2020 = 2048 bytes: the largest reliable datagram.
  ASSERT_EQ(post(peer.port(), 12, std::string(2020, 'x'), 1, 0), kOk);
  const auto bytes = peer.receive();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 2048u);
  peer.send_to(own_port, ack_datagram(get32(*bytes, 8)));
  EXPECT_EQ(post(peer.port(), 12, std::string(2021, 'x'), 1, 0), kErrTooLong);
  // A plain datagram with this body would take 8 + 16 + 2021 = 2045 bytes, yet the post is refused
  // the same way: the body limit does not depend on reliability.
  EXPECT_EQ(post(peer.port(), 12, std::string(2021, 'x'), 0, 0), kErrTooLong);

  AddressRecord other_kind = to_port(peer.port());
  other_kind.kind = 1;
  EXPECT_EQ(session->PostRemoteMsg(other_kind, 1, 1, nullptr, 0, 0, kForever, 0, 1, nullptr, 0, 0), 27u);
  EXPECT_EQ(session->PostRemoteMsg(to_port(0), 1, 1, nullptr, 0, 0, kForever, 0, 1, nullptr, 0, 0), 27u);
  EXPECT_EQ(post(peer.port(), 3001, "local", 0, 0), 11u);  // local results never travel
  EXPECT_EQ(session->PostRemoteMsgBySender(nullptr, 1, 1, nullptr, 0, 0, kForever, 0, nullptr), 10u);
  GMEmbedSmartPtr<ISender> local(new LocalSender(session.get(), nullptr));
  EXPECT_EQ(session->PostRemoteMsgBySender(local.get(), 1, 1, nullptr, 0, 0, kForever, 0, nullptr), 11u);

  // The same default address again: 72, and it stays the default.
  EXPECT_EQ(SetDefaultLocalUdpAddr("127.0.0.1", own_port), kUdpDefaultExisted);
  EXPECT_EQ(SetDefaultLocalUdpAddr("not an address", 0), kUdpSetDefaultFailed);
}

// Rules on a message before a session gets it: -1 drops it, 1 delivers it to the session written
// to *session, 0 leaves the choice to the destination id.
class ClaimingPreProcessor : public IOMsgPreProcessor {
 public:
  Session* target = nullptr;
  int32_t PreProcess(uint32_t, uint32_t, uint32_t msg_id, const uint8_t*, uint32_t, ISender* sender,
                     Session** session) override {
    // The sender comes with a reference that this hook gives back, whatever it then decides.
    if (sender) sender->Release();
    if (msg_id == 1) return -1;  // dropped
    if (msg_id == 2) {
      target->AddRef();
      *session = target;
      return 1;
    }
    return 0;
  }
};

TEST_F(UdpTest, PreProcessorsChooseOrDrop) {
  ClaimingPreProcessor preprocessor;
  preprocessor.target = session.get();
  ASSERT_TRUE(AddIOMsgPreProcessor(&preprocessor));
  RawUdp peer;
  peer.send_to(own_port, datagram(false, 0, 1, 42, session->GetSessionID(), "dropped"));
  // Destination 0 is not this session's id; the message arrives because the hook picks the target.
  peer.send_to(own_port, datagram(false, 0, 2, 42, 0, "claimed for session 0"));
  peer.send_to(own_port, datagram(false, 0, 3, 42, session->GetSessionID(), "passed"));
  ASSERT_TRUE(wait_until([&] { return session->message_count() == 2; }));
  EXPECT_EQ(session->messages()[0].msg_id, 2u);
  EXPECT_EQ(session->messages()[1].msg_id, 3u);
}

using UdpWithoutDefaultTest = RunningModel;

TEST_F(UdpWithoutDefaultTest, SenderWithoutAnyLocalAddressFails) {
  auto session = started_session();
  RawUdp peer;
  // No local address is given and there is no default to fill it in, so no socket can be found or
  // opened.
  EXPECT_EQ(session->PostRemoteMsg(to_port(peer.port()), 1, 1, "x", 1, 0, kForever, 0, 1, nullptr, 0, 0), 29u);
  // Its own local address works without a default.
  EXPECT_EQ(session->PostRemoteMsg(to_port(peer.port()), 1, 1, "x", 1, 0, kForever, 0, 1, nullptr, 0x7F000001, 0), 0u);
  EXPECT_TRUE(peer.receive());
  session->Terminate(0);
  StopEvModel();
  EXPECT_EQ(session->PostRemoteMsg(to_port(peer.port()), 1, 1, "x", 1, 0, kForever, 0, 1, nullptr, 0, 0),
            kErrNotRunning);
}

}  // namespace
}  // namespace legacymodel_test
