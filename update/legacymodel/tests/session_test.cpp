// Sessions: start, serial and parallel delivery, timers, termination.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "update/legacymodel/tests/model_fixture.h"

namespace legacymodel_test {
namespace {

using SessionTest = RunningModel;

// Holds its OnStart until the test lets it go, so events queue behind it.
class GatedSession : public RecordingSession {
 public:
  using RecordingSession::RecordingSession;
  // Tells the test that OnStart has been entered. Posting only after that makes sure the messages
  // arrive during the start and not ahead of it.
  std::atomic<bool> in_start{false};
  std::atomic<bool> release{false};

 protected:
  // Occupies its thread until the test sets release. A test that returns without setting it leaves
  // this loop spinning.
  int32_t OnStart() override {
    in_start = true;
    while (!release) std::this_thread::yield();
    return RecordingSession::OnStart();
  }
};

// Runs once for a serial session (mode 0) and once for a parallel one (mode 1). Both must hold
// messages back from their handler until the start is over, but only the serial one is held to
// post order and to the starting thread.
TEST_F(SessionTest, MessagesBeforeTheStartAreHandledAfterItOnTheStartingThread) {
  for (uint32_t mode : {0u, 1u}) {
    SessionAttr attr;
    attr.threadMode = mode;
    GMEmbedSmartPtr<GatedSession> session(new GatedSession(attr));
    ASSERT_EQ(session->Start(kNoTimeOut, 1), 0);
    ASSERT_TRUE(wait_until([&] { return session->in_start.load(); }));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(PostSessionMsg(session->GetSessionID(), i, "m", 1, 0), kOk);
    if (mode == 0) {
      // A serial, ordered session's messages wait in its list while OnStart
      // runs. (A parallel session's are posted to the workers, one of which
      // is busy with OnStart.)
      ASSERT_TRUE(wait_until([&] { return session->queued_events() == 3; }));
    }
    // Opened only after all three posts have succeeded, so each message was posted while OnStart
    // was still running.
    session->release = true;
    ASSERT_TRUE(wait_until([&] { return session->message_count() == 3; })) << "mode " << mode;
    EXPECT_EQ(session->before_start.load(), 0) << "mode " << mode;
    if (mode == 0) {
      const auto messages = session->messages();
      for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].msg_id, i);
        EXPECT_EQ(messages[i].thread, session->start_thread);
      }
    }
    session->Terminate(0);
  }
}

// Three threads post at once into one serial session. Handlers may not overlap in either arrival
// mode, while order is checked only when msgArrivedModel is 1.
TEST_F(SessionTest, SerialSessionsRunOneHandlerAtATimeInPostOrder) {
  for (int32_t ordered : {1, 0}) {
    SessionAttr attr;
    attr.msgArrivedModel = ordered;
    auto session = started_session(attr);
    constexpr uint32_t kEach = 200;
    std::vector<std::thread> posters;
    for (uint32_t t = 0; t < 3; ++t) {
      posters.emplace_back([&, t] {
        // The id carries both the poster and its running number: poster 2's sixth message is 2005.
        // This works because kEach stays below 1000.
        for (uint32_t i = 0; i < kEach; ++i) PostSessionMsg(session->GetSessionID(), t * 1000 + i, "x", 1, 0);
      });
    }
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(wait_until([&] { return session->message_count() == 3 * kEach; })) << "ordered " << ordered;
    EXPECT_EQ(session->overlaps.load(), 0) << "ordered " << ordered;
    if (ordered) {
      // Each poster's messages keep their order.
      uint32_t next[3] = {0, 0, 0};
      // Takes the id apart again: 2005 must find next[2] at 5, so a lost, doubled or swapped
      // message shows. How the three posters' messages interleave is left open.
      for (const Received& m : session->messages()) {
        const uint32_t t = m.msg_id / 1000;
        EXPECT_EQ(m.msg_id % 1000, next[t]++);
      }
    }
    session->Terminate(0);
  }
}

// Parallel handlers meet on purpose: each waits briefly for a second one.
class MeetingSession : public RecordingSession {
 public:
  using RecordingSession::RecordingSession;
  std::atomic<int> inside{0};
  std::atomic<bool> met{false};

 protected:
  // Waits until a second handler is inside or 200000 yields have passed, so a handler that stays
  // alone still finishes. Once met is true, later calls skip the wait. The base class records the
  // message only afterwards, so message_count() counts handlers that have left the meeting.
  int32_t OnMsg(uint32_t id, const uint8_t* data, uint32_t length, uint32_t src, ISender* sender) override {
    ++inside;
    for (int i = 0; i < 200000 && !met; ++i) {
      if (inside.load() > 1) met = true;
      std::this_thread::yield();
    }
    --inside;
    return RecordingSession::OnMsg(id, data, length, src, sender);
  }
};

TEST_F(SessionTest, ParallelSessionsRunHandlersOnSeveralWorkers) {
  SessionAttr attr;
  attr.threadMode = 1;
  auto session = started_session<MeetingSession>(attr);
  // Two handlers may miss each other by chance, so the pair is posted up to 20 times. Each round
  // waits for both messages before the next one starts: after i = 2 the count must be 6.
  for (uint32_t i = 0; i < 20 && !session->met; ++i) {
    PostSessionMsg(session->GetSessionID(), i, "p", 1, 0);
    PostSessionMsg(session->GetSessionID(), i, "p", 1, 0);
    ASSERT_TRUE(wait_until([&] { return session->message_count() == 2 * (i + 1); }));
  }
  EXPECT_TRUE(session->met.load());
  session->Terminate(0);
}

TEST_F(SessionTest, StartRules) {
  auto session = started_session();
  EXPECT_EQ(session->Start(kNoTimeOut, 0), -1);  // a second start changes nothing
  EXPECT_FALSE(session->terminated());

  SessionAttr bad;
  bad.threadMode = 2;
  GMEmbedSmartPtr<RecordingSession> invalid(new RecordingSession(bad));
  // A refused start also terminates the session. Its code and its absence from the table are
  // checked right after the call, without waiting.
  EXPECT_EQ(invalid->Start(kNoTimeOut, 0), -1);
  EXPECT_EQ(invalid->terminate_code.load(), kTerminateBadThreadMode);
  EXPECT_FALSE(AsynManager::Instance().session_map().Find(invalid->GetSessionID()));

  SessionAttr hidden;
  hidden.isFindable = 0;
  auto unlisted = started_session(hidden, 0);  // no time-out for a session nobody can find
  EXPECT_FALSE(AsynManager::Instance().session_map().Find(unlisted->GetSessionID()));
  // Posting goes by id through the session table, so a session that is not listed there cannot be
  // reached, although it runs and the test holds it.
  EXPECT_EQ(PostSessionMsg(unlisted->GetSessionID(), 1, nullptr, 0, 0), kErrNoSession);
  unlisted->Terminate(0);
  EXPECT_EQ(unlisted->terminate_code.load(), 0);
  EXPECT_EQ(unlisted->timeouts.load(), 0);
  session->Terminate(0);
}

TEST_F(SessionTest, TimeOutTerminatesWith6002) {
  auto session = started_session(SessionAttr(), 30);
  // terminated() turns true as the termination begins; its handler and the
  // session's leaving the table follow.
  ASSERT_TRUE(wait_until([&] { return !AsynManager::Instance().session_map().Find(session->GetSessionID()); }));
  EXPECT_EQ(session->timeouts.load(), 1);
  EXPECT_EQ(session->terminate_code.load(), kTerminateTimeOut);
  // The smart pointer still keeps the object alive, but its id no longer leads to it.
  EXPECT_EQ(PostSessionMsg(session->GetSessionID(), 1, nullptr, 0, 0), kErrNoSession);
}

TEST_F(SessionTest, TimerIdsKeepTheirLow16Bits) {
  for (int32_t ordered : {1, 0}) {
    SessionAttr attr;
    attr.msgArrivedModel = ordered;
    auto session = started_session(attr);
    // (1 << 16) + 5 is 65541; its low 16 bits are 5, which is the id the handler sees. SetTimer
    // accepts the wide id without an error.
    ASSERT_TRUE(session->SetTimer((1u << 16) + 5, 0, nullptr));
    // The longer delay makes this timer come second, which the indexes below depend on.
    ASSERT_TRUE(session->SetTimer(7, 45, nullptr));
    ASSERT_TRUE(wait_until([&] { return session->timers().size() == 2; }));
    // The first member is false for a timer that came due and true for one cleared by a stop, as
    // the stop test below shows.
    EXPECT_EQ(session->timers()[0], std::make_pair(false, uint16_t(5)));
    EXPECT_EQ(session->timers()[1], std::make_pair(false, uint16_t(7)));
    session->Terminate(0);
  }
}

// Counts the contexts that are alive, to show when the last reference to one is dropped. It keeps
// a reference to the counter, so the counter must outlive it.
class CountedContext : public ContextObject {
 public:
  explicit CountedContext(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~CountedContext() override { --alive_; }

 private:
  std::atomic<int>& alive_;
};

// Uses TEST and not the fixture because it starts, stops and destroys the model itself.
TEST(SessionStopTest, StoppingTheModelClearsPendingTimers) {
  ASSERT_EQ(InitEvModel(2), kOk);
  ASSERT_EQ(StartEvModel(), kOk);
  std::atomic<int> contexts{0};
  auto session = started_session();
  {
    // The block ends the test's own hold on the context. After it only the two timers can keep the
    // context alive, so a count of 0 later proves that both let go of it.
    GMEmbedSmartPtr<ContextObject> context(new CountedContext(contexts));
    ASSERT_TRUE(session->SetTimer(1, 60000, context.get()));  // far list
    ASSERT_TRUE(session->SetTimer(2, 10000, context.get()));  // wheel
  }
  ASSERT_EQ(StopEvModel(), kOk);
  // Neither delay has run out by now: the stop itself must hand both timers to the session, marked
  // as cleared.
  ASSERT_TRUE(wait_until([&] { return session->timers().size() == 2; }));
  for (const auto& timer : session->timers()) EXPECT_TRUE(timer.first);
  EXPECT_TRUE(wait_until([&] { return contexts.load() == 0; }));
  EXPECT_FALSE(session->SetTimer(3, 0, nullptr));  // the pool is stopped
  session->Terminate(0);  // a stop leaves that to the session's creator
  DestroyEvModel();
}

// Timers that come due as the model stops and is destroyed post nothing
// into a port being taken down (the port's end raced their posts).
TEST(SessionStopTest, TimersDueWhileTheModelIsDestroyedTouchNoFreedPort) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(InitEvModel(2), kOk);
    ASSERT_EQ(StartEvModel(), kOk);
    auto session = started_session();
    // The delays run from 1 to 20: id 19 gets 20, id 20 gets 1. They are spread out so that some
    // timers are likely to come due during the stop.
    for (uint32_t id = 1; id <= 50; ++id) session->SetTimer(id, 1 + id % 20, nullptr);
    // Stops after the first ten or so of the 50 timers, while others may still be pending. The 20
    // rounds give the race more chances to show.
    ASSERT_TRUE(wait_until([&] { return session->timers().size() >= 10; }));
    ASSERT_EQ(StopEvModel(), kOk);
    DestroyEvModel();
    // The session outlives the model here: it is terminated only after the model has been
    // destroyed.
    session->Terminate(0);
  }
}

TEST_F(SessionTest, ResidentIdsWrapToOne) {
  // 0xFFFFD7FE is the last id for resident sessions. The next one wraps to 1, skipping 0, because
  // ids from 0xFFFFD7FF upward belong to sessions that are not resident.
  legacymodel::testing::set_resident_counter(0xFFFFD7FE);
  GMEmbedSmartPtr<RecordingSession> last(new RecordingSession);
  GMEmbedSmartPtr<RecordingSession> first(new RecordingSession);
  GMEmbedSmartPtr<RecordingSession> second(new RecordingSession);
  EXPECT_EQ(last->GetSessionID(), 0xFFFFD7FEu);
  EXPECT_EQ(first->GetSessionID(), 1u);
  EXPECT_EQ(second->GetSessionID(), 2u);
  SessionAttr transient;
  transient.isResident = 0;
  GMEmbedSmartPtr<RecordingSession> other(new RecordingSession(transient));
  EXPECT_GE(other->GetSessionID(), 0xFFFFD7FFu);
  // Moves the counter away from the wrapped low ids, so that resident sessions created next are
  // numbered from 1000.
  legacymodel::testing::set_resident_counter(1000);
  for (auto* s : {last.get(), first.get(), second.get(), other.get()}) s->Terminate(0);
}

}  // namespace
}  // namespace legacymodel_test
