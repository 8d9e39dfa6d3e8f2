// Sessions on a running model: the order of their callbacks, local posts
// and replies, timers and life times, and termination from every side,
// including racing terminates.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/am_manager.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"
#include "evmodel/tests/evmodel_test_config.h"

namespace {

// These counters are global because destructors raise them, possibly on another thread and after
// the test has dropped its pointer. They are never reset, so a test compares with a value it read
// beforehand.
std::atomic<int> g_sessions_deleted{0};
std::atomic<int> g_contexts_deleted{0};
std::atomic<int> g_objects_deleted{0};

class CountedCtx : public CtxObj {
 public:
  ~CountedCtx() override { ++g_contexts_deleted; }
};

// The tag lets the journal show which object arrived: tag 11 is written as "obj11".
class CountedObj : public MsgObj {
 public:
  explicit CountedObj(int tag) : tag(tag) {}
  ~CountedObj() override { ++g_objects_deleted; }
  int tag;
};

// Writes every callback into a journal; replies to message 1 through the
// sender with message 2 when asked to.
class JournalSession : public Session {
 public:
  explicit JournalSession(bool unlisted = false) : Session(unlisted, true) {}

  // Returns a copy, so a test can compare it while callbacks go on adding lines.
  std::vector<std::string> journal() {
    std::lock_guard<std::mutex> guard(lock_);
    return journal_;
  }
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& entry : journal_) {
      if (entry == line) return true;
    }
    return false;
  }
  // Counts entries that begin with the prefix; rfind from position 0 can match only there. "msg 2"
  // would count "msg 20" too, so the message ids in these tests stay at one digit.
  size_t count_of(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const std::string& entry : journal_) n += entry.rfind(prefix, 0) == 0;
    return n;
  }

  // A plain bool read in on_msg, so it has to be set before message 1 is posted.
  bool reply_to_one = false;
  GMEmbedSmartPtr<Sender> last_sender;  // written on the core, read after a wait
  std::atomic<int> terminates{0};

 protected:
  void on_start(AM_ECODE result) override { add("start " + std::to_string(result)); }
  // An uncopied body is cast to CountedObj without a check, so a test may post no other MsgObj
  // type to this session. A null object is legal and becomes "noobj".
  void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>& sender) override {
    std::string body;
    if (msg->type() == ArrivedMsg::kOwnBody) {
      body = std::string(msg->body() ? msg->body() : "", msg->length());
    } else if (msg->object()) {
      body = "obj" + std::to_string(static_cast<CountedObj*>(msg->object().get())->tag);
    } else {
      body = "noobj";
    }
    {
      // Stored before the journal line is added: a test that has seen the line of a message finds
      // its sender here.
      std::lock_guard<std::mutex> guard(lock_);
      last_sender = sender;
    }
    if (reply_to_one && msg_id == 1) {
      GMBUF reply{3, const_cast<char*>("ack")};
      post_local_msg(MsgDest(sender), 2, reply, MSG_PRIORITY_NORMAL);
    }
    add("msg " + std::to_string(msg_id) + " " + body + " from " + std::to_string(sender->remote_sid()));
  }
  void on_time(bool cancelled, uint64_t timer_id, unsigned int value, GMEmbedSmartPtr<CtxObj>& context, uint64_t,
               uint64_t) override {
    add(std::string(cancelled ? "cancelled " : "time ") + std::to_string(value));
  }
  // In the tests below the reason is 0 for the session's own terminate, 1 for an end by id, 2 for
  // a life time that ran out and 3 for the stop of the model. In the last two cases the value is
  // 0.
  void on_terminate(SESSION_TERMINATE_REASON reason, uint64_t value) override {
    ++terminates;
    add("terminate " + std::to_string(reason) + " " + std::to_string(value));
  }
  // Protected, so a test can neither delete a session nor make one as a local variable: it lives
  // on the heap and goes with its last reference.
  ~JournalSession() override { ++g_sessions_deleted; }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    journal_.push_back(line);
  }

  std::mutex lock_;
  std::vector<std::string> journal_;
};

// Gives each test a running model. Some tests stop it themselves, and then the stop in TearDown is
// a second one that has to do no harm.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write(2);
    ASSERT_EQ(start_ev_model(dir_.path()), 0);
  }
  void TearDown() override { stop_ev_model(); }

  // A started session held by the test.
  GMEmbedSmartPtr<JournalSession> started(uint32_t life_time = Session::kNoLifeTime) {
    // The returned pointer keeps the session object alive, so its journal can still be read after
    // the session has ended.
    GMEmbedSmartPtr<JournalSession> session(new JournalSession());
    EXPECT_EQ(session->start(life_time), AM_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return session->has("start 0"); }));
    return session;
  }

  evmodel_test::ConfigDir dir_;
};

TEST_F(SessionTest, StartComesFirstAndEndsOnce) {
  GMEmbedSmartPtr<JournalSession> session(new JournalSession());
  ASSERT_EQ(session->start(Session::kNoLifeTime), AM_SUCCESS);
  // Posted right after start on the start event's queue: behind it,
  // delivered after on_start. (On a lower queue its worker may take the
  // core before the start event's worker has asked for it; the message
  // then finds no session and is dropped.)
  GMBUF body{5, const_cast<char*>("hello")};
  EXPECT_EQ(Session::post_anonymous_local_msg(session->session_id(), 7, body, MSG_PRIORITY_HIGH), AM_SUCCESS);
  EXPECT_EQ(session->start(Session::kNoLifeTime), AM_SUCCESS);  // changes nothing
  ASSERT_TRUE(wait_until([&] { return session->count_of("msg") == 1; }));
  // Compares the whole journal, which also proves that the second start brought no second "start
  // 0".
  EXPECT_EQ(session->journal(), (std::vector<std::string>{"start 0", "msg 7 hello from 0"}));

  EXPECT_EQ(session->terminate(42), AM_SUCCESS);
  // The first terminate settles the end: a later one is refused and its value 43 never shows up in
  // the journal.
  EXPECT_EQ(session->terminate(43), AM_SESSION_TERMINATED);
  EXPECT_EQ(session->start(Session::kNoLifeTime), AM_SESSION_TERMINATED);
  // Nothing reaches it any more: by id, the core no longer lists it.
  EXPECT_EQ(Session::post_anonymous_local_msg(session->session_id(), 8, body, MSG_PRIORITY_HIGH), AM_SUCCESS);
  EXPECT_EQ(session->post_local_msg(MsgDest(session->session_id()), 9, body, MSG_PRIORITY_HIGH),
            AM_SESSION_TERMINATED);
  GMEmbedSmartPtr<JournalSession> witness = started();  // same core order: queued after the post above
  // Message 8 would have added a line behind the terminate entry, so that entry being last shows
  // that the message was dropped.
  EXPECT_EQ(session->journal().back(), "terminate 0 42");
  EXPECT_EQ(session->count_of("msg"), 1u);
  witness->terminate(0);
}

TEST_F(SessionTest, StartWhileStoppedDeletesTheSession) {
  stop_ev_model();
  const int before = g_sessions_deleted.load();
  // A raw pointer on purpose of the check: with no reference held here, the failed start drops the
  // last one and deletes the session, so it must not be touched after that call.
  auto* session = new JournalSession();
  EXPECT_EQ(session->start(Session::kNoLifeTime), AM_NOT_STARTED);
  EXPECT_EQ(g_sessions_deleted.load(), before + 1);  // nothing else held it

  GMBUF body{1, const_cast<char*>("x")};
  EXPECT_EQ(Session::post_anonymous_local_msg(5, 1, body, MSG_PRIORITY_LOW), AM_NOT_STARTED);
  EXPECT_EQ(Session::terminate_other_session(5, 0), AM_NOT_STARTED);
  // Id 0 is refused as no session even while the model is stopped, whereas id 5 gets
  // AM_NOT_STARTED.
  EXPECT_EQ(Session::terminate_other_session(0, 0), AM_SESSION_NOEXIST);
}

TEST_F(SessionTest, PostsAndRepliesReachTheirSessions) {
  GMEmbedSmartPtr<JournalSession> server = started();
  GMEmbedSmartPtr<JournalSession> client = started();
  server->reply_to_one = true;

  GMBUF body{4, const_cast<char*>("ping")};
  // A destination id of 0 is refused at the call; compare an unknown id, which an anonymous post
  // accepts and the core drops.
  EXPECT_EQ(client->post_local_msg(MsgDest(uint64_t{0}), 1, body, MSG_PRIORITY_LOW), AM_BAD_PARAMETER);
  EXPECT_EQ(client->post_local_msg(MsgDest(server->session_id()), 1, body, MSG_PRIORITY_LOW), AM_SUCCESS);
  // The wait ends only after a full round trip: "ping" to the server, and "ack" back to the
  // address taken from the sender.
  ASSERT_TRUE(wait_until([&] { return client->count_of("msg 2") == 1; }));
  EXPECT_TRUE(server->has("msg 1 ping from " + std::to_string(client->session_id())));
  EXPECT_TRUE(client->has("msg 2 ack from " + std::to_string(server->session_id())));

  // Uncopied bodies arrive as the object; the last reference frees it.
  const int objects_before = g_objects_deleted.load();
  EXPECT_EQ(client->post_local_msg(MsgDest(server->session_id()), 3,
                                   GMEmbedSmartPtr<MsgObj>(new CountedObj(11)), MSG_PRIORITY_HIGH),
            AM_SUCCESS);
  EXPECT_EQ(client->post_local_msg(MsgDest(server->session_id()), 4, GMEmbedSmartPtr<MsgObj>(), MSG_PRIORITY_HIGH),
            AM_SUCCESS);
  // Messages 3 and 4 have the same priority and the same receiver, so the entry of 4 is taken as
  // proof that 3 has been handled.
  ASSERT_TRUE(wait_until([&] { return server->count_of("msg 4") == 1; }));
  EXPECT_TRUE(server->has("msg 3 obj11 from " + std::to_string(client->session_id())));
  EXPECT_TRUE(server->has("msg 4 noobj from " + std::to_string(client->session_id())));
  // The object may outlive on_msg for a moment, since the arrived message still refers to it,
  // hence the wait.
  EXPECT_TRUE(wait_until([&] { return g_objects_deleted.load() == objects_before + 1; }));

  // The sender of an anonymous message cannot carry a reply.
  GMBUF empty{};
  ASSERT_EQ(Session::post_anonymous_local_msg(server->session_id(), 5, empty, MSG_PRIORITY_LOW), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return server->count_of("msg 5") == 1; }));
  // Read without the lock, which works because all messages posted to the server have been noted
  // by now and nothing writes the field again.
  GMEmbedSmartPtr<Sender> anonymous = server->last_sender;
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->valid());
  EXPECT_EQ(server->post_local_msg(MsgDest(anonymous), 6, body, MSG_PRIORITY_LOW), AM_BAD_PARAMETER);

  server->terminate(0);
  client->terminate(0);
}

TEST_F(SessionTest, TimersReportAfterStartAndReleaseTheirContext) {
  const int contexts_before = g_contexts_deleted.load();
  GMEmbedSmartPtr<JournalSession> session(new JournalSession());
  // Set before start: whenever it expires, it is reported after on_start.
  uint64_t early = 0;
  ASSERT_EQ(session->set_timer(early, 1, 5, false, true, GMEmbedSmartPtr<CtxObj>(new CountedCtx())), AM_SUCCESS);
  ASSERT_EQ(session->start(Session::kNoLifeTime), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return session->has("time 5"); }));
  EXPECT_EQ(session->journal().front(), "start 0");

  uint64_t periodic = 0;
  // The periodic timer has one context for all its expiries. However often "time 6" comes, the
  // deletions grow by 2 in total: one for the early timer and one for this.
  ASSERT_EQ(session->set_timer(periodic, 1, 6, true, false, GMEmbedSmartPtr<CtxObj>(new CountedCtx())), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return session->count_of("time 6") >= 2; }));
  EXPECT_EQ(session->cancle_timer(periodic), AM_SUCCESS);
  // Cancelling does not end in silence: on_time is called once more with cancelled set, and the
  // context is released after that.
  ASSERT_TRUE(wait_until([&] { return session->has("cancelled 6"); }));
  EXPECT_TRUE(wait_until([&] { return g_contexts_deleted.load() == contexts_before + 2; }));
  // The id is used up once the cancellation was reported, so a second cancel finds no timer.
  EXPECT_EQ(session->cancle_timer(periodic), AM_BAD_PARAMETER);

  session->terminate(0);
  uint64_t late = 0;
  EXPECT_EQ(session->set_timer(late, 1, 7, false, false, {}), AM_SESSION_TERMINATED);
}

TEST_F(SessionTest, LifeTimeEndsTheSessionOrTheModelDoes) {
  GMEmbedSmartPtr<JournalSession> short_lived = started(1);
  GMEmbedSmartPtr<JournalSession> long_lived = started(3600 * 1000);
  ASSERT_TRUE(wait_until([&] { return short_lived->has("terminate 2 0"); }));
  stop_ev_model();
  // Read right after the stop without a wait, so stop_ev_model has to have run on_terminate before
  // it returns.
  EXPECT_EQ(long_lived->journal().back(), "terminate 3 0");
  EXPECT_EQ(long_lived->terminates.load(), 1);
}

// Three parties try to end each session: a second thread with value 1, a request by id with value
// 2, and this thread with value 3. Whoever wins, on_terminate may run only once.
TEST_F(SessionTest, OneOfRacingTerminatesEndsTheSession) {
  for (int round = 0; round < 20; ++round) {
    GMEmbedSmartPtr<JournalSession> session = started();
    std::atomic<int> successes{0};
    std::thread other([&] { successes += session->terminate(1) == AM_SUCCESS; });
    successes += Session::terminate_other_session(session->session_id(), 2) == AM_SUCCESS ? 0 : 0;
    successes += session->terminate(3) == AM_SUCCESS;
    // Joined before anything is checked: the thread uses session and successes by reference, and
    // its result has to be in the sum.
    other.join();
    // terminate_other_session may have won on the core instead.
    ASSERT_TRUE(wait_until([&] { return session->terminates.load() >= 1; }));
    // At most one and not exactly one: if the request by id wins, both direct calls are refused
    // and the sum is 0.
    EXPECT_LE(successes.load(), 1);
    EXPECT_EQ(session->count_of("terminate"), 1u);
  }
}

TEST_F(SessionTest, AnotherPartyEndsASessionById) {
  GMEmbedSmartPtr<JournalSession> session = started();
  EXPECT_EQ(Session::terminate_other_session(session->session_id(), 77), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return session->has("terminate 1 77"); }));

  // An unlisted session cannot be reached by id.
  GMEmbedSmartPtr<JournalSession> hidden(new JournalSession(true));
  ASSERT_EQ(hidden->start(Session::kNoLifeTime), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return hidden->has("start 0"); }));
  // Success means only that the request was accepted, not that a session was found.
  EXPECT_EQ(Session::terminate_other_session(hidden->session_id(), 1), AM_SUCCESS);
  // Started after the request, so that the request has had its turn before the hidden session is
  // checked.
  GMEmbedSmartPtr<JournalSession> witness = started();
  EXPECT_EQ(hidden->terminates.load(), 0);
  hidden->terminate(0);
  witness->terminate(0);
}

}  // namespace
