// The manager's life cycle, its codes and local posting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "update/legacymodel/tests/model_fixture.h"
#include "update/legacymodel/udp_processor.h"

namespace legacymodel_test {
namespace {

// Walks the one process-wide manager from destroyed through initialised and running and back. The
// first assertion needs every earlier test to have destroyed it.
TEST(AsynManagerLifeTest, CodesOfEveryStep) {
  AsynManager& manager = AsynManager::Instance();
  ASSERT_EQ(manager.state(), AsynManager::kDestroyed);
  EXPECT_EQ(StopEvModel(), kErrBadState);  // never started
  EXPECT_EQ(StartEvModel(), kErrBadState);  // not initialised
  EXPECT_FALSE(AddIOMsgPreProcessor(nullptr));

  ASSERT_EQ(InitEvModel(3), kOk);
  EXPECT_EQ(manager.WorkerCount(), 3u);
  EXPECT_EQ(InitEvModel(2), kErrNotDestroyed);  // the first initialisation stays
  EXPECT_EQ(manager.WorkerCount(), 3u);
  EXPECT_EQ(SetDefaultLocalUdpAddr("127.0.0.1", 0), kErrNotRunning);
  EXPECT_EQ(PostSessionMsg(1, 1, nullptr, 0, 0), kErrNotRunning);
  EXPECT_EQ(StopEvModel(), kErrBadState);

  EXPECT_EQ(StartEvModel(), kOk);
  // Starting a running model succeeds and changes nothing, unlike a second InitEvModel, which is
  // refused.
  EXPECT_EQ(StartEvModel(), kOk);
  EXPECT_EQ(manager.state(), AsynManager::kRunning);
  DestroyEvModel();  // only from state 1: nothing happens
  EXPECT_EQ(manager.state(), AsynManager::kRunning);

  EXPECT_EQ(StopEvModel(), kOk);
  EXPECT_EQ(manager.state(), AsynManager::kInitialised);
  EXPECT_EQ(manager.RunningWorkerCount(), 3u);  // workers outlive a stop
  DestroyEvModel();
  EXPECT_EQ(manager.state(), AsynManager::kDestroyed);
  EXPECT_EQ(manager.WorkerCount(), 0u);

  // Init may follow Destroy again.
  ASSERT_EQ(InitEvModel(0), kOk);
  // A count of 0 asks for one worker per hardware thread. hardware_concurrency() may itself return
  // 0 when the number is unknown, hence the lower bound of 1.
  EXPECT_EQ(manager.WorkerCount(), std::max(1u, std::thread::hardware_concurrency()));
  DestroyEvModel();
}

TEST(AsynManagerLifeTest, WorkerCountIsCappedAt500) {
  ASSERT_EQ(InitEvModel(1000), kOk);
  EXPECT_EQ(AsynManager::Instance().WorkerCount(), 500u);
  DestroyEvModel();
  // Read without waiting, so DestroyEvModel must not return before its workers have ended.
  EXPECT_EQ(AsynManager::Instance().RunningWorkerCount(), 0u);
}

// A stop empties the session table but leaves the session objects to whoever holds references. The
// old id stays unknown after a restart, while a new session works as usual.
TEST(AsynManagerLifeTest, SessionsOfARunAreGoneAfterStopAndStartAgain) {
  ASSERT_EQ(InitEvModel(2), kOk);
  ASSERT_EQ(StartEvModel(), kOk);
  auto first = started_session();
  const uint32_t id = first->GetSessionID();
  EXPECT_EQ(PostSessionMsg(id, 1, nullptr, 0, 0), kOk);
  ASSERT_EQ(StopEvModel(), kOk);
  EXPECT_EQ(AsynManager::Instance().session_map().size(), 0u);
  EXPECT_FALSE(first->terminated());  // dropped from the table, not ended
  ASSERT_EQ(StartEvModel(), kOk);
  EXPECT_EQ(PostSessionMsg(id, 1, nullptr, 0, 0), kErrNoSession);
  auto second = started_session();
  EXPECT_EQ(PostSessionMsg(second->GetSessionID(), 2, "x", 1, 0), kOk);
  // Only message 2 was posted to this session, so a count of 1 means that it arrived in the second
  // run.
  EXPECT_TRUE(wait_until([&] { return second->message_count() == 1; }));
  // The stop did not end this session and the test's reference kept it alive, so it is terminated
  // by hand.
  first->Terminate(0);
  second->Terminate(0);
  StopEvModel();
  DestroyEvModel();
}

using PostMsgTest = RunningModel;

TEST_F(PostMsgTest, DataAndLengthRules) {
  auto session = started_session();
  const uint32_t id = session->GetSessionID();
  // One byte more than the 2048 that a copied body may have.
  std::vector<char> big(2049, 'b');
  struct Case {
    const char* what;
    const void* data;
    uint32_t length;
    // With 0 the body is copied and held to 2048 bytes; with 1 the 2049-byte body is accepted. The
    // vector outlives each delivery, because every accepted case is awaited before the next.
    uint8_t shared;
    uint32_t code;
    size_t delivered_length;
  } cases[] = {
      {"empty message", nullptr, 0, 0, kOk, 0},
      {"null data with a length", nullptr, 4, 0, kErrDataMismatch, 0},
      {"data with length 0", "abcd", 0, 0, kErrDataMismatch, 0},
      {"2048 bytes copied", big.data(), 2048, 0, kOk, 2048},
      {"2049 bytes copied", big.data(), 2049, 0, kErrTooLong, 0},
      {"2049 bytes shared", big.data(), 2049, 1, kOk, 2049},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(PostSessionMsg(id, 10, c.data, c.length, c.shared), c.code) << c.what;
    // Refused posts leave expected unchanged, so one that was delivered after all would upset the
    // count or the length checked for a later case.
    if (c.code != kOk) continue;
    ++expected;
    ASSERT_TRUE(wait_until([&] { return session->message_count() == expected; })) << c.what;
    EXPECT_EQ(session->messages().back().body.size(), c.delivered_length) << c.what;
    EXPECT_EQ(session->messages().back().protocol, 0) << c.what;  // a local sender
  }
  // This test starts a single session, so an id a million higher belongs to none.
  EXPECT_EQ(PostSessionMsg(id + 1000000, 1, nullptr, 0, 0), kErrNoSession);
  session->Terminate(0);
  // Checked without waiting: once Terminate returns, the id must no longer be found.
  EXPECT_EQ(PostSessionMsg(id, 1, nullptr, 0, 0), kErrNoSession);
}

TEST_F(PostMsgTest, CopiedBodiesAreTheCallersBytesAtPostTime) {
  auto session = started_session();
  char text[] = "first";
  // Length 5 leaves out the terminating zero, and the last 0 asks for a copy of the bytes.
  ASSERT_EQ(PostSessionMsg(session->GetSessionID(), 1, text, 5, 0), kOk);
  std::memcpy(text, "later", 5);  // the copy was taken already
  ASSERT_TRUE(wait_until([&] { return session->message_count() == 1; }));
  EXPECT_EQ(session->messages()[0].body, "first");
  session->Terminate(0);
}

class CountingPreProcessor : public IOMsgPreProcessor {
 public:
  int32_t PreProcess(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, ISender* sender, Session**) override {
    // The sender arrives with a reference that the callee gives back, and it may be null.
    if (sender) sender->Release();
    return 0;
  }
};

TEST_F(PostMsgTest, APreProcessorIsListedOnce) {
  CountingPreProcessor preprocessor;
  EXPECT_FALSE(AddIOMsgPreProcessor(nullptr));
  EXPECT_TRUE(AddIOMsgPreProcessor(&preprocessor));
  // Adding the same object again reports success but makes no second entry, as the count of 1
  // below shows.
  EXPECT_TRUE(AddIOMsgPreProcessor(&preprocessor));
  EXPECT_EQ(AsynManager::Instance().udp().preprocessor_count(), 1u);
}

class Subscriber : public SubScribeEventCallBack {
 public:
  void OnTCPDefaultPortInvalid(const char*, uint32_t, uint32_t) override { ++tcp; }
  void OnUDPDefaultPortInvalid(const char* ip, uint32_t port, uint32_t code) override {
    std::lock_guard<std::mutex> guard(lock);
    udp_events.push_back(std::string(ip) + ":" + std::to_string(port) + "/" + std::to_string(code));
  }
  std::atomic<int> tcp{0};
  std::mutex lock;
  std::vector<std::string> udp_events;
};

// Its exceptions must stop inside InternalEventCallBack, which then returns false as if nobody had
// been told.
class ThrowingSubscriber : public SubScribeEventCallBack {
 public:
  void OnTCPDefaultPortInvalid(const char*, uint32_t, uint32_t) override { throw 1; }
  void OnUDPDefaultPortInvalid(const char*, uint32_t, uint32_t) override { throw 1; }
};

TEST_F(PostMsgTest, LossOfTheDefaultAddressReachesTheSubscriber) {
  AsynManager& manager = AsynManager::Instance();
  InternalEvent udp_lost;
  udp_lost.type = 1;
  udp_lost.code = 32;
  udp_lost.ip = 0x7F000001;
  udp_lost.port = 4000;
  EXPECT_FALSE(manager.InternalEventCallBack(udp_lost));  // nobody registered
  ThrowingSubscriber throwing;
  SetSubScribeEventCallBack(&throwing);
  EXPECT_FALSE(manager.InternalEventCallBack(udp_lost));
  InternalEvent other;
  other.type = 2;
  EXPECT_FALSE(manager.InternalEventCallBack(other));

  Subscriber subscriber;
  SetSubScribeEventCallBack(&subscriber);
  // True means that a subscriber was called and returned normally, so this is the first recorded
  // event.
  EXPECT_TRUE(manager.InternalEventCallBack(udp_lost));
  ASSERT_EQ(SetDefaultLocalUdpAddr("127.0.0.1", 0), kOk);
  uint32_t ip = 0;
  uint16_t port = 0;
  // The port must be read before the stop, since the system chose it and the closing event is
  // compared with it.
  ASSERT_TRUE(manager.udp().DefaultAddress(&ip, &port));
  EXPECT_EQ(ip, 0x7F000001u);
  // A stop closes the default socket: one more event, with its address.
  ASSERT_EQ(StopEvModel(), kOk);
  // The events are read without waiting, so the stop has to deliver its event before it returns.
  // The second StopEvModel in TearDown finds the model already stopped and only returns an error
  // code.
  std::lock_guard<std::mutex> guard(subscriber.lock);
  ASSERT_EQ(subscriber.udp_events.size(), 2u);
  EXPECT_EQ(subscriber.udp_events[0], "127.0.0.1:4000/32");
  EXPECT_EQ(subscriber.udp_events[1], "127.0.0.1:" + std::to_string(port) + "/32");
  // No default TCP address was set in this test, so the stop has no TCP loss to report.
  EXPECT_EQ(subscriber.tcp.load(), 0);
}

}  // namespace
}  // namespace legacymodel_test
