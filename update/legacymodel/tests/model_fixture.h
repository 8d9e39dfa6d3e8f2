// Test helpers: the model started for one test, and a session that records
// what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "update/legacymodel/ev_model_flat.h"
#include "update/legacymodel/manager.h"
#include "update/legacymodel/sender.h"
#include "update/legacymodel/session.h"

namespace legacymodel_test {

using namespace legacymodel;

// Initialises (two workers) and starts the model; stops and destroys it.
class RunningModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitEvModel(2), kOk);
    ASSERT_EQ(StartEvModel(), kOk);
  }
  void TearDown() override {
    StopEvModel();
    DestroyEvModel();
    SetSubScribeEventCallBack(nullptr);
  }
};

struct Received {
  uint32_t msg_id;
  std::string body;
  uint32_t src_sid;
  int protocol;  // the sender's
  std::thread::id thread;
};

struct SendResult {
  int16_t origin;
  int16_t code;
  uint32_t msg_id;
};

class RecordingSession : public legacymodel::Session {
 public:
  explicit RecordingSession(const SessionAttr& attr = SessionAttr()) : legacymodel::Session(attr) {}

  std::atomic<int> starts{0};
  std::atomic<int> terminate_code{0};
  std::atomic<int> busy{0};
  std::atomic<int> overlaps{0};  // handlers that found another running
  std::atomic<int> before_start{0};  // messages handled before OnStart
  std::thread::id start_thread;

  std::vector<Received> messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  size_t message_count() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_.size();
  }
  std::vector<SendResult> results() {
    std::lock_guard<std::mutex> guard(lock_);
    return results_;
  }
  std::vector<std::pair<bool, uint16_t>> timers() {
    std::lock_guard<std::mutex> guard(lock_);
    return timers_;
  }
  // The sender of the last message, kept for answers.
  GMEmbedSmartPtr<ISender> last_sender() {
    std::lock_guard<std::mutex> guard(lock_);
    return last_sender_;
  }
  std::atomic<int> timeouts{0};
  // Answers every remote message through its sender with the same id and body.
  bool echo = false;

 protected:
  int32_t OnStart() override {
    start_thread = std::this_thread::get_id();
    ++starts;
    return 0;
  }
  void OnTerminate(int32_t code) override { terminate_code = code; }
  int32_t OnMsg(uint32_t msg_id, const uint8_t* data, uint32_t length, uint32_t src_sid, ISender* sender) override {
    if (starts.load() == 0) ++before_start;
    if (busy.fetch_add(1) != 0) ++overlaps;
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> guard(lock_);
      messages_.push_back({msg_id, std::string(reinterpret_cast<const char*>(data), length), src_sid,
                           sender ? sender->GetProtocol() : -1, std::this_thread::get_id()});
      // A local sender holds this session: keeping it would keep the
      // session alive for ever.
      if (sender && sender->GetProtocol() != 0) last_sender_ = sender;
    }
    if (echo && sender && (sender->GetProtocol() == 1 || sender->GetProtocol() == 2))
      PostRemoteMsgBySender(sender, src_sid, msg_id, data, length, 0, int32_t(kNoTimeOut), 0, nullptr);
    busy.fetch_sub(1);
    return 0;
  }
  int32_t OnTimer(bool cleared, uint16_t id, ContextObject*) override {
    std::lock_guard<std::mutex> guard(lock_);
    timers_.push_back({cleared, id});
    return 0;
  }
  void OnSessionTimeOut(bool cleared, int32_t code) override {
    ++timeouts;
    legacymodel::Session::OnSessionTimeOut(cleared, code);
  }
  int32_t OnPostRemoteMsg(int16_t origin, int16_t code, uint32_t msg_id, const uint8_t*, uint32_t, uint32_t, uint8_t,
                          const AddressRecord*, ISender*, ContextObject*, uint32_t, uint16_t, uint8_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    results_.push_back({origin, code, msg_id});
    return 0;
  }

 private:
  std::mutex lock_;
  std::vector<Received> messages_;
  std::vector<SendResult> results_;
  std::vector<std::pair<bool, uint16_t>> timers_;
  GMEmbedSmartPtr<ISender> last_sender_;
};

// A started session held by the test (its own reference beside the model's).
template <typename S = RecordingSession>
GMEmbedSmartPtr<S> started_session(const SessionAttr& attr = SessionAttr(), uint32_t timeout = kNoTimeOut) {
  GMEmbedSmartPtr<S> session(new S(attr));
  EXPECT_EQ(session->Start(timeout, 0), 0);
  EXPECT_TRUE(wait_until([&] { return session->starts.load() == 1; }));
  return session;
}

}  // namespace legacymodel_test
