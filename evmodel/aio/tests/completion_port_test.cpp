/*
 * Tests the completion port with tasks that count their runs and with receives on Unix socket
 * pairs, whose completions a recording operator collects. Handles are checked through their
 * reference counts, which show when the port takes and drops its share. Several tests call stop()
 * before they read results, because it returns only once the posted work has run.
 */
#include "evmodel/aio/completion_port.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/event.h"

namespace aio {
namespace {

struct TestHandle : BasePerHandle {};

// A task that counts its runs and the threads it ran on.
struct CountingTask : CustomizedTask {
  std::atomic<int>* runs;
  // May be null. A plain value written by a worker, so a test reads it only after stop().
  std::thread::id* ran_on;
  explicit CountingTask(std::atomic<int>* runs, std::thread::id* ran_on = nullptr) : runs(runs), ran_on(ran_on) {}
  void run() override {
    if (ran_on) *ran_on = std::this_thread::get_id();
    runs->fetch_add(1);
    // The task frees itself as its last act, so it must come from `new` and the poster must not
    // touch it after posting.
    delete this;
  }
};

// Records each completion it receives.
struct RecordingOperator : ICompletionPortOperator {
  std::mutex mutex;
  struct Seen {
    bool ok;
    BasePerHandle* key;
    uint32_t bytes;
    int error;
  };
  std::vector<Seen> seen;
  // Resets itself as a wait returns, so each wait stands for one completion.
  plat::Event done{plat::Event::Reset::automatic};
  void on_operator_complete(bool ok, BasePerHandle* key, PerIO* pio) override {
    {
      // The fields are copied out before Release(), since the record may be gone after it.
      std::lock_guard lock(mutex);
      seen.push_back({ok, key, pio->m_bytes, pio->error});
    }
    pio->Release();
    done.set();
  }
};

GMEmbedSmartPtr<BasePerHandle> new_handle() { return GMEmbedSmartPtr<BasePerHandle>(new TestHandle); }

TEST(CompletionPortTest, BindsDrawSuccessiveCpidsAndAFailedBindLeavesZero) {
  CompletionPort port;
  auto early = new_handle();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_FALSE(port.bind(fds[0], early.get())) << "not started";
  EXPECT_EQ(early->cpid, 0u);

  ASSERT_TRUE(port.start(2, 0, 1));
  std::vector<GMEmbedSmartPtr<BasePerHandle>> records;
  // Starts at 1 although a bind was tried before start(): the failed one used up no CPID.
  for (uint64_t expected = 1; expected <= 3; ++expected) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    records.push_back(new_handle());
    ASSERT_TRUE(port.bind(sv[0], records.back().get()));
    EXPECT_EQ(records.back()->cpid, expected);
    EXPECT_EQ(records.back()->refCount(), 2) << "ours and the port's";
  }
  auto refused = new_handle();
  EXPECT_FALSE(port.bind(-1, refused.get()));
  EXPECT_EQ(refused->cpid, 0u);

  // CPIDs count from 1 and the vector from 0, so CPID 2 is records[1].
  EXPECT_EQ(port.borrow(2).get(), records[1].get());
  EXPECT_FALSE(port.borrow(99)) << "unknown CPID";
  port.unbind_close(0);  // nothing
  port.unbind_close(1);
  EXPECT_FALSE(port.borrow(1));
  EXPECT_EQ(records[0]->refCount(), 1);
  port.stop();
  EXPECT_EQ(records[1]->refCount(), 1) << "stop lets go of what is still bound";
  // This pair was never bound, so the test closes both ends itself.
  close(fds[0]);
  close(fds[1]);
}

TEST(CompletionPortTest, StartTwiceKeepsTheFirstThreadsAndZeroGroupsUseTwiceTheProcessorsPlusTwo) {
  CompletionPort port;
  port.stop();  // before start: logged, nothing else
  // The second number of a group is its thread count. All are zero here, so the default applies:
  // with 4 processors, 2 * 4 + 2 = 10 threads.
  ThreadGroup groups[3] = {{0x1, 0}, {0, 0}, {0x3, 0}};
  ASSERT_TRUE(port.start(groups, 3, 0, 1));
  EXPECT_EQ(port.thread_count(), 2 * processor_count() + 2);
  // Returns true although the port is already running, and the request for one thread changes
  // nothing.
  ASSERT_TRUE(port.start(1, 0, 1));
  EXPECT_EQ(port.thread_count(), 2 * processor_count() + 2);
  port.stop();
  EXPECT_FALSE(port.is_started());

  ThreadGroup pinned[2] = {{0x1, 2}, {0, 1}};
  ASSERT_TRUE(port.start(pinned, 2, 0, 4)) << "restart after stop";
  EXPECT_EQ(port.thread_count(), 3u);
  port.stop();
}

TEST(CompletionPortTest, StopReturnsOnlyAfterEveryPostedTaskRan) {
  CompletionPort port;
  ASSERT_TRUE(port.start(3, 0, 8));
  std::atomic<int> runs{0};
  constexpr int kTasks = 500;
  // Spreads the tasks over CPIDs 0 to 6, so all three workers get some, and stop() follows at once
  // while tasks may still be queued.
  for (int i = 0; i < kTasks; ++i) port.post_task(new CountingTask(&runs), i % 7);
  port.stop();
  EXPECT_EQ(runs.load(), kTasks);
  EXPECT_EQ(port.pending(), 0);
}

TEST(CompletionPortTest, ATaskPostedToAStoppedPortStillRunsOnce) {
  CompletionPort port;
  std::atomic<int> runs{0};
  port.post_task(new CountingTask(&runs));
  // Read with no wait in between: on a port that is not started, the task has to have run by the
  // time post_task() returns.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(port.pending(), 0);
}

TEST(CompletionPortTest, TasksOfOneCpidRunOnTheWorkerOfItsCompletions) {
  CompletionPort port;
  ASSERT_TRUE(port.start(4, 0, 1));
  std::atomic<int> runs{0};
  std::thread::id first, second;
  port.post_task(new CountingTask(&runs, &first), 6);
  port.post_task(new CountingTask(&runs, &second), 10);  // 6 % 4 == 10 % 4
  port.stop();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(first, second);
}

// A receive issued on a bound socket reaches its operator with the byte
// count; closing the handle answers a receive in flight with failure.
TEST(CompletionPortTest, CompletionsReachTheIssuingOperator) {
  CompletionPort port;
  ASSERT_TRUE(port.start(2, 0, 1));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto record = new_handle();
  ASSERT_TRUE(port.bind(sv[0], record.get()));
  RecordingOperator op;
  char buffer[16];
  GMBUF buf{sizeof buffer, buffer};

  // Everything is set before receive(), because the completion may run on a worker before that
  // call returns. The reference taken here is the one the operator releases.
  auto issue = [&] {
    auto* pio = new PerIO;
    pio->AddRef();
    pio->owner = &op;
    pio->set_handle(record.get());
    pio->set_buffers(&buf, 1);
    port.add_pending();
    port.proactor()->receive(*record->io, *pio, plat::Fill::any);
  };
  issue();
  ASSERT_EQ(write(sv[1], "hello", 5), 5);
  // Waiting here keeps the two receives apart: they share one buffer, and the checks below rely on
  // their order in `seen`. Five bytes complete a 16-byte receive because of Fill::any.
  op.done.wait(-1);
  issue();
  // Nothing more is written to the peer, so the second receive can end only through this close,
  // with ECANCELED.
  port.unbind_close(record->cpid);
  op.done.wait(-1);
  port.stop();
  ASSERT_EQ(op.seen.size(), 2u);
  EXPECT_TRUE(op.seen[0].ok);
  EXPECT_EQ(op.seen[0].key, record.get());
  EXPECT_EQ(op.seen[0].bytes, 5u);
  EXPECT_FALSE(op.seen[1].ok);
  EXPECT_EQ(op.seen[1].error, ECANCELED);
  // Back to the test's own reference: the port's went with unbind_close(), each receive's with its
  // record.
  EXPECT_EQ(record->refCount(), 1) << "every operation gave its reference back";
  close(sv[1]);
}

}  // namespace
}  // namespace aio
