// The legacy model and the message model exchange datagrams on loopback in
// one process, both ways, over UDP, reliable UDP and TCP: the formats agree
// byte for byte, and each side's acknowledgements end the other's resends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"
#include "evmodel/tests/evmodel_test_config.h"
#include "evmodel/tests/net_test_support.h"
#include "update/legacymodel/tests/model_fixture.h"
#include "update/legacymodel/udp_processor.h"

namespace {

// A session of the message model: answers every message through its
// sender and counts what comes back and how its own posts ended.
class ModelSession : public ::Session {
 public:
  ModelSession() : ::Session(false, true) {}
  std::atomic<bool> started{false};
  std::atomic<int> answers{0};
  std::atomic<int> delivered{0};
  std::atomic<int> failed{0};
  // Handlers read this without the lock, so it is changed only before the test's first post.
  bool echo = true;
  std::mutex lock;
  std::vector<std::string> bodies;  // guarded by lock

 protected:
  // A failed start leaves started false, and SetUp's wait then fails before any test body runs.
  void on_start(AM_ECODE result) override { started = result == AM_SUCCESS; }
  void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>& sender) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      // std::string must not be given a null pointer, so a null body is replaced by "", which
      // relies on its length being 0. The explicit length keeps zero bytes inside a body.
      bodies.emplace_back(msg->body() ? msg->body() : "", msg->length());
    }
    if (echo) {
      GMBUF body{msg->length(), const_cast<char*>(msg->body())};
      // The answer keeps the message id it came with; LegacyPostsAndTheModelAnswers checks that id
      // against the number in the body.
      post_remote_msg(MsgDest(sender), msg_id, body, POST_NOTIFY_NEVER, MSG_PRIORITY_NORMAL, {}, 0, GMAddrEx(),
                      AM_SIP_ANY, AM_SPORT_ANY);
    } else {
      // Counted after the body is stored, so a test that has seen 150 answers also finds 150
      // bodies.
      ++answers;
    }
  }
  void on_post_remote_msg(AM_ECODE result, const MsgDest&, unsigned int, const GMAddrEx&,
                          GMEmbedSmartPtr<CtxObj>&) override {
    if (result == AM_SUCCESS)
      ++delivered;
    else
      ++failed;
  }
};

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write(2);
    ASSERT_EQ(start_ev_model(dir.path()), 0);
    model_port = evmodel_test::free_port(SOCK_DGRAM);
    GMAddrEx udp(model_port);
    udp.ipv4 = 0x7F000001;
    ASSERT_EQ(add_listen_addr(&udp, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 16, true), AM_SUCCESS);
    model_tcp_port = evmodel_test::free_port(SOCK_STREAM);
    GMAddrEx tcp(model_tcp_port);
    tcp.ipv4 = 0x7F000001;
    ASSERT_EQ(add_listen_addr(&tcp, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 4, true), AM_SUCCESS);
    model = new ModelSession();
    ASSERT_EQ(model->start(::Session::kNoLifeTime), AM_SUCCESS);
    // A successful start() does not yet mean that on_start has run, so the session's own flag is
    // awaited.
    ASSERT_TRUE(wait_until([&] { return model->started.load(); }));

    ASSERT_EQ(legacymodel::InitEvModel(2), legacymodel::kOk);
    ASSERT_EQ(legacymodel::StartEvModel(), legacymodel::kOk);
    // Port 0 lets the system choose, and DefaultAddress below reads the chosen port back. This
    // call has to follow StartEvModel, since it is refused while the model is not running.
    ASSERT_EQ(legacymodel::SetDefaultLocalUdpAddr("127.0.0.1", 0), legacymodel::kOk);
    uint32_t ip = 0;
    ASSERT_TRUE(legacymodel::AsynManager::Instance().udp().DefaultAddress(&ip, &legacy_port));
    // The TCP listen address does not take port 0 (code 8 of AddDefaultLocalListenIPPort), so a
    // free port is picked beforehand.
    legacy_tcp_port = evmodel_test::free_port(SOCK_STREAM);
    ASSERT_EQ(legacymodel::SetDefaultLocalTcpAddr("127.0.0.1", legacy_tcp_port), legacymodel::kOk);
    legacy = legacymodel_test::started_session();
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so either session may still be null
    // here.
    if (legacy) legacy->Terminate(0);
    legacymodel::StopEvModel();
    legacymodel::DestroyEvModel();
    if (model) model->terminate(0);
    // Drops the fixture's reference before the model that runs the session is stopped.
    model = GMEmbedSmartPtr<ModelSession>();
    stop_ev_model();
  }

  evmodel_test::ConfigDir dir;
  uint16_t model_port = 0;
  uint16_t legacy_port = 0;
  uint16_t model_tcp_port = 0;
  uint16_t legacy_tcp_port = 0;
  GMEmbedSmartPtr<ModelSession> model;
  GMEmbedSmartPtr<legacymodel_test::RecordingSession> legacy;
};

TEST_F(InteropTest, LegacyPostsAndTheModelAnswers) {
  // One record carries both destinations: the first pair is the model's UDP address, the second
  // its TCP address. The protocol given with each post decides between them.
  legacymodel::AddressRecord address;
  std::strcpy(address.ip1, "127.0.0.1");
  address.port1 = model_port;
  std::strcpy(address.ip2, "127.0.0.1");
  address.port2 = model_tcp_port;
  // The legacy side addresses sessions with 32 bits, so only the low half of the model's session
  // id is used, here and when src_sid is compared.
  const auto model_id = uint32_t(model->session_id());
  constexpr int kEach = 50;
  // The first two ways share protocol 1 and differ only in the reliable flag; protocol 2 is TCP.
  struct Way {
    const char* name;
    uint8_t reliable;
    int32_t protocol;
  } ways[] = {{"plain ", 0, 1}, {"reliable ", 1, 1}, {"tcp ", 0, 2}};
  int sent = 0;
  for (const Way& way : ways) {
    for (int i = 0; i < kEach; ++i, ++sent) {
      const std::string text = way.name + std::to_string(i);
      // Keeps at most 16 messages unanswered: post 15 may go out with no answer yet, post 16 needs
      // one. Plain datagrams are not resent, so a burst that overran a socket buffer would leave
      // the final count short.
      ASSERT_TRUE(wait_until([&] { return legacy->message_count() + 16 > size_t(sent); }));
      ASSERT_EQ(legacy->PostRemoteMsg(address, model_id, uint32_t(100 + i), text.data(), uint32_t(text.size()),
                                      way.reliable, -1, 3, way.protocol, nullptr, 0, 0),
                0u)
          << text;
    }
  }
  ASSERT_TRUE(wait_until([&] { return legacy->message_count() == 3 * kEach; }));
  // Send results arrive as events of their own, apart from the answers, so 150 of them are awaited
  // separately before their codes are checked.
  ASSERT_TRUE(wait_until([&] { return legacy->results().size() == 3 * kEach; }));
  for (const auto& result : legacy->results()) EXPECT_EQ(result.code, 0);
  int tcp_answers = 0;
  for (const auto& message : legacy->messages()) {
    EXPECT_EQ(message.src_sid, model_id);
    // Undoes the 100 + i of the post: an answer with id 107 must read "plain 7", "reliable 7" or
    // "tcp 7". An answer whose id and body came from different posts fails here.
    const std::string n = std::to_string(message.msg_id - 100);
    EXPECT_TRUE(message.body == "plain " + n || message.body == "reliable " + n || message.body == "tcp " + n)
        << message.body;
    if (message.protocol == 2) ++tcp_answers;
  }
  EXPECT_EQ(tcp_answers, kEach);  // TCP answers come back over TCP
  // Every reliable datagram was acknowledged by the model: nothing waits.
  EXPECT_TRUE(wait_until([] { return legacymodel::AsynManager::Instance().udp().pending_ack_count() == 0; }));
}

TEST_F(InteropTest, TheModelPostsAndLegacyAnswers) {
  // The roles are swapped before any traffic: the legacy session echoes and the model only counts.
  // If both echoed, one message would bounce between them without end.
  legacy->echo = true;
  model->echo = false;
  GMAddrEx udp(legacy_port), tcp(legacy_tcp_port);
  udp.ipv4 = tcp.ipv4 = 0x7F000001;
  // Holds the legacy side's UDP and TCP addresses together; the protocol in each MsgDest selects
  // the way.
  const ConnID legacy_id(udp, tcp);
  constexpr int kEach = 50;
  int sent = 0;
  for (AM_PROTOCOL protocol : {AM_PROTOCOL_UDP, AM_PROTOCOL_RUDP, AM_PROTOCOL_TCP}) {
    const MsgDest dest(legacy->GetSessionID(), legacy_id, protocol);
    for (int i = 0; i < kEach; ++i, ++sent) {
      // The same window of 16 as in the other direction, measured by the answers that came back.
      ASSERT_TRUE(wait_until([&] { return model->answers.load() + 16 > sent; }));
      const std::string text = "message " + std::to_string(sent);
      GMBUF body{uint32_t(text.size()), const_cast<char*>(text.data())};
      ASSERT_EQ(model->post_remote_msg(dest, uint32_t(i), body, POST_NOTIFY_ALWAYS, MSG_PRIORITY_NORMAL, {}, 0,
                                       GMAddrEx(), AM_SIP_ANY, AM_SPORT_ANY),
                AM_SUCCESS);
    }
  }
  ASSERT_TRUE(wait_until([&] { return model->answers.load() == 3 * kEach; }));
  // The model's reliable sends were acknowledged by the legacy side.
  ASSERT_TRUE(wait_until([&] { return model->delivered.load() + model->failed.load() == 3 * kEach; }));
  // The wait above ends on the sum of both counters, so a failed post shows up here at once and
  // not as a time-out.
  EXPECT_EQ(model->failed.load(), 0);
  std::lock_guard<std::mutex> guard(model->lock);
  ASSERT_EQ(model->bodies.size(), size_t(3 * kEach));
  EXPECT_EQ(model->bodies[0], "message 0");
  // The legacy side saw only the low 32 bits of the model's 64-bit session id.
  for (const auto& message : legacy->messages()) EXPECT_EQ(uint64_t(message.src_sid), model->session_id() & 0xFFFFFFFF);
}

}  // namespace
