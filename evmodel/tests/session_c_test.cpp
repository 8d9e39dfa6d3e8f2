// The C interface of sessions: missing callbacks, copied and uncopied
// messages, and every release function run exactly once, also when a call
// fails.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/session_c.h"
#include "evmodel/tests/evmodel_test_config.h"

namespace {

// Guards the journal that all callbacks of the sessions under test share: they are plain functions
// with no object to write into, and they may run on the model's threads while the test thread
// reads.
std::mutex g_lock;
std::vector<std::string> g_journal;  // guarded by g_lock

void note(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_journal.push_back(line);
}

// Compares whole entries, so a test spells out the complete line. The lock is taken anew on each
// call, which lets wait_until poll this while callbacks go on writing.
bool noted(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (const std::string& entry : g_journal) {
    if (entry == line) return true;
  }
  return false;
}

void on_start(AM_ECODE result, SESSION_HANDLE session) { note("start " + std::to_string(result)); }

// The suffix " ctx" shows that the caller's context came back with its user_data: message 7 ending
// with result 13 reads "post 7 13 ctx".
void on_post(AM_ECODE result, SESSION_HANDLE, const MsgDest*, uint32_t msg_id, const GMAddrEx*, CtxObj_C* ctx) {
  note("post " + std::to_string(msg_id) + " " + std::to_string(result) + (ctx->user_data ? " ctx" : ""));
}

// Type 0 carries bytes, cut by length and not by a closing zero; a null data pointer is read as ""
// and so has to come with length 0. Type 1 carries an object, noted as "object" only if both its
// release function and its user_data are set, else as "none". An anonymous sender shows as id 0.
void on_msg(uint32_t msg_id, SESSION_HANDLE, ArrivedMsg_C* msg, Sender* sender) {
  std::string line = "msg " + std::to_string(msg_id) + " type " + std::to_string(msg->type);
  if (msg->type == 0) line += " " + std::string(msg->data ? msg->data : "", msg->length);
  if (msg->type == 1) line += msg->release && msg->user_data ? " object" : " none";
  line += " from " + std::to_string(get_sender_remote_sid(sender));
  note(line);
}

// The entry leaves out the cancelled flag, so it reads the same for an expiry and a cancellation.
void on_time(bool cancelled, SESSION_HANDLE, uint64_t, uint32_t value, CtxObj_C* ctx, uint64_t, uint64_t) {
  note("time " + std::to_string(value) + (ctx->user_data ? " ctx" : ""));
}

void on_terminate(SESSION_TERMINATE_REASON reason, SESSION_HANDLE, uint64_t value) {
  note("terminate " + std::to_string(reason) + " " + std::to_string(value));
}

// The release function of both contexts and message objects. user_data points to the test's
// counter, so the count tells how often a release ran; it is atomic because a release may come
// from another thread.
void count(void* counter) { ++*static_cast<std::atomic<int>*>(counter); }

// Serves as the data of one chain link. The release function of a link gets nothing but the data
// pointer, so the counter has to lie in the data itself.
struct Node {
  std::atomic<int> released{0};
};

void count_node(char* data) { ++reinterpret_cast<Node*>(data)->released; }

// Each test runs on a model of its own. The journal is global, though, and has to be emptied
// before the start: a "start 0" left by an earlier test would end a wait at once.
class SessionCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_journal.clear();
    }
    dir_.write(2);
    ASSERT_EQ(start_ev_model(dir_.path()), 0);
  }
  void TearDown() override { stop_ev_model(); }

  // The journal does not tell sessions apart, so the wait proves the start of the first session in
  // a test only. A second call in the same test would return on the first one's entry.
  SESSION_HANDLE started() {
    SESSION_HANDLE session = create_session(on_start, on_post, on_msg, nullptr, on_time, on_terminate);
    EXPECT_EQ(start_session(session, 0xFFFFFFFF), AM_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return noted("start 0"); }));
    return session;
  }

  evmodel_test::ConfigDir dir_;
};

TEST_F(SessionCTest, MissingCallbacksAndNullArgumentsAreRefused) {
  std::atomic<int> released{0};
  // One context goes into three refused calls: the timer, the remote post and the stream setup.
  // Each has to release it although it did nothing else, which makes 3; start, terminate and
  // teardown take no context.
  const CtxObj_C ctx{count, &released};
  SESSION_HANDLE bare = create_session(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(start_session(bare, 0xFFFFFFFF), AM_BAD_PARAMETER);
  EXPECT_EQ(terminate_session(bare, 0), AM_BAD_PARAMETER);
  uint64_t timer = 0;
  EXPECT_EQ(set_session_timer(bare, &timer, 1, 0, false, false, &ctx), AM_BAD_PARAMETER);
  MsgDest dest(uint64_t{1});
  GMBUF body{1, const_cast<char*>("x")};
  EXPECT_EQ(post_remote_msg_copy(bare, &dest, 1, &body, POST_NOTIFY_ALWAYS, MSG_PRIORITY_LOW, &ctx, 0, nullptr,
                                 AM_SIP_ANY, AM_SPORT_ANY),
            AM_BAD_PARAMETER);
  const GMAddrEx nowhere;
  EXPECT_EQ(setup_msg_stream(bare, AM_NET_PROTOCOL_TCP, 1, &nowhere, &nowhere, AM_SIP_ANY, AM_SPORT_ANY, &ctx, 0),
            AM_BAD_PARAMETER);
  EXPECT_EQ(teardown_msg_stream(bare, nullptr), AM_BAD_PARAMETER);
  EXPECT_EQ(released.load(), 3);  // each refused context, once
  // A local post needs no callback (nobody has id 1 listed: dropped there).
  EXPECT_EQ(post_local_msg_copy(bare, &dest, 1, &body, MSG_PRIORITY_LOW), AM_SUCCESS);
  // A copied post needs a buffer to copy from, whereas an uncopied post takes a null object and
  // delivers it as "none".
  EXPECT_EQ(post_local_msg_copy(bare, &dest, 1, nullptr, MSG_PRIORITY_LOW), AM_BAD_PARAMETER);
  release_session(bare);  // never started: deleted (the leak check sees it)

  // Null handles get fixed answers instead of a crash: id 0, TCP, not valid, and an address equal
  // to a default GMAddrEx.
  EXPECT_EQ(session_id(nullptr), 0u);
  EXPECT_EQ(get_sender_protocol(nullptr), AM_PROTOCOL_TCP);
  EXPECT_FALSE(get_sender_valid(nullptr));
  EXPECT_EQ(get_sender_remote_addr(nullptr), GMAddrEx());
  EXPECT_EQ(start_session(nullptr, 0), AM_BAD_PARAMETER);
  EXPECT_EQ(terminate_other_session(0, 0), AM_SESSION_NOEXIST);
  release_session(nullptr);
}

TEST_F(SessionCTest, CopiedAndUncopiedMessages) {
  SESSION_HANDLE receiver = started();
  // This session is never started, yet it can post locally and its id arrives as the sender's.
  SESSION_HANDLE sender = create_session(on_start, on_post, on_msg, nullptr, on_time, on_terminate);
  MsgDest dest(uint64_t{0});
  init_local_msgdest(&dest, session_id(receiver));
  GMBUF body{5, const_cast<char*>("hello")};
  ASSERT_EQ(post_local_msg_copy(sender, &dest, 1, &body, MSG_PRIORITY_HIGH), AM_SUCCESS);
  std::atomic<int> released{0};
  // The same object is posted as messages 2 and 4, so its release function has to run twice on the
  // one counter.
  const MsgObj_C object{count, &released};
  ASSERT_EQ(post_local_msg_uncopy(sender, &dest, 2, &object, MSG_PRIORITY_HIGH), AM_SUCCESS);
  ASSERT_EQ(post_local_msg_uncopy(sender, &dest, 3, nullptr, MSG_PRIORITY_HIGH), AM_SUCCESS);
  ASSERT_EQ(post_anonymous_local_msg_uncopy(session_id(receiver), 4, &object, MSG_PRIORITY_HIGH), AM_SUCCESS);
  const std::string from = std::to_string(session_id(sender));
  // Waits for the last of four posts to one receiver at one priority; the entries of the first
  // three are then expected without further waiting.
  ASSERT_TRUE(wait_until([&] { return noted("msg 4 type 1 object from 0"); }));
  EXPECT_TRUE(noted("msg 1 type 0 hello from " + from));
  EXPECT_TRUE(noted("msg 2 type 1 object from " + from));
  EXPECT_TRUE(noted("msg 3 type 1 none from " + from));
  EXPECT_TRUE(wait_until([&] { return released.load() == 2; }));  // once per message

  // A body refused at the door is released there.
  EXPECT_EQ(post_local_msg_uncopy(sender, nullptr, 5, &object, MSG_PRIORITY_HIGH), AM_BAD_PARAMETER);
  // Read without a wait: a refused post releases the object before it returns.
  EXPECT_EQ(released.load(), 3);
  release_session(sender);
  EXPECT_EQ(terminate_session(receiver, 8), AM_SUCCESS);
  // No wait here either, so on_terminate has to have run by the time terminate_session returns.
  EXPECT_TRUE(noted("terminate 0 8"));
}

TEST_F(SessionCTest, ContextsAndChainsAreReleasedOnce) {
  SESSION_HANDLE session = started();
  std::atomic<int> contexts{0};
  // One counter runs through the whole test: 1 after the timer, 2 after the failed send, 3 after
  // the refused chain, 4 after the refused timer.
  const CtxObj_C ctx{count, &contexts};
  uint64_t timer = 0;
  ASSERT_EQ(set_session_timer(session, &timer, 1, 6, false, true, &ctx), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return noted("time 6 ctx"); }));
  EXPECT_TRUE(wait_until([&] { return contexts.load() == 1; }));

  // 17 nodes go out (to a port nobody listens on: the connect fails), and
  // each node is released once the send is done.
  MsgDest dest(uint64_t{0});
  GMAddrEx nowhere(1);
  nowhere.ipv4 = 0x7F000001;
  const ConnID conn(GMAddrEx(), nowhere);
  init_remote_msgdest(&dest, 1, &conn, AM_PROTOCOL_TCP);
  // Sized once and never grown: a Node holds an atomic and cannot be moved, and the links keep
  // pointers to the elements.
  std::vector<Node> nodes(18);
  std::vector<LinkBuff_C> chain(18);
  for (size_t i = 0; i < chain.size(); ++i) {
    init_linkbuf_c(&chain[i], reinterpret_cast<char*>(&nodes[i]), 4, count_node, i + 1 < chain.size() ? &chain[i + 1] : nullptr);
  }
  // Cuts the chain behind its 17th node, index 16. Node 17 stays out of the first send and is
  // hooked on again for the second.
  chain[16].next = nullptr;
  ASSERT_EQ(post_remote_msg_uncopy(session, &dest, 7, chain.data(), POST_NOTIFY_ALWAYS, MSG_PRIORITY_LOW, &ctx, 0,
                                   nullptr, AM_SIP_ANY, AM_SPORT_ANY),
            AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return noted("post 7 13 ctx"); }));
  // The report may come before the buffers are let go, so the wait covers the context and the last
  // node sent.
  EXPECT_TRUE(wait_until([&] { return contexts.load() == 2 && nodes[16].released.load() == 1; }));
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(nodes[i].released.load(), 1) << i;

  // 18 nodes are refused, and every node has been released on return.
  chain[16].next = &chain[17];
  // The first send left 17 counters at 1; from zero, a 1 after the second call means exactly one
  // release by that call.
  for (Node& node : nodes) node.released = 0;
  EXPECT_EQ(post_remote_msg_uncopy(session, &dest, 8, chain.data(), POST_NOTIFY_ALWAYS, MSG_PRIORITY_LOW, &ctx, 0,
                                   nullptr, AM_SIP_ANY, AM_SPORT_ANY),
            AM_MSG_TOO_LONG);
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(nodes[i].released.load(), 1) << i;
  EXPECT_EQ(contexts.load(), 3);

  // A terminated session (kept alive here by a pending timer) refuses
  // with 2 and releases the context at once.
  uint64_t holder = 0;
  ASSERT_EQ(set_session_timer(session, &holder, 3600 * 1000, 9, false, false, nullptr), AM_SUCCESS);
  ASSERT_EQ(terminate_session(session, 0), AM_SUCCESS);
  EXPECT_EQ(set_session_timer(session, &timer, 1, 6, false, true, &ctx), AM_SESSION_TERMINATED);
  EXPECT_EQ(contexts.load(), 4);
}

}  // namespace
