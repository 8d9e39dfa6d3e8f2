/*
 * Keeps the table of open connections on top of a completion port and lets one write per
 * connection be in flight at a time. asyn_writev posts a write on an idle connection and queues it
 * on a busy one; the completion returns to Impl, is copied into a NotifyItem and reaches
 * deliver(), directly or through a notify lane, which calls the notifier and posts the next queued
 * write. Reads skip the queue. disconnect() and stop() take connections out of the table, fail
 * their queued writes and then have the core close them.
 */
#include "storage/agent/transport/tcp_port.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "corekit/task/itask.h"
#include "corekit/task/task_dealer.h"
#include "evmodel/aio/completion_port.h"
#include "evmodel/aio/tcp_operators.h"
#include "evmodel/aio/tcp_socket.h"
#include "log/log_sink.h"
#include "storage/agent/engine/agent_threads.h"

namespace agent_aio {
namespace {

constexpr uint64_t kLogMask = 0x10000000000000ull;
// Has to be a power of two, because a bucket is picked with cpid & (kBuckets - 1): cpid 300 goes
// to bucket 300 & 127 = 44.
constexpr unsigned kBuckets = 128;

struct PendingWrite {
  aio::TcpWritevNotifier* notifier = nullptr;
  // The descriptors are copied, not the bytes they point to, so the sender's data must stay in
  // place until the notifier is called.
  GMBUF buffers[kMaxWriteBuffers];
  uint32_t count = 0;
  uint64_t ctx1 = 0;
  uint64_t ctx2 = 0;
};

// One open connection: its addresses and its write queue.
struct TcpConnectionInfo {
  uint64_t cpid = 0;
  ConnID conn;
  std::mutex lock;  // guards the three fields below
  // Set from the first post until a successful completion finds the queue empty; while it is set,
  // new writes are queued.
  bool write_in_flight = false;
  // Set under the lock together with emptying the queue, and never cleared, so no write can be
  // queued after that and be left unanswered.
  bool closed = false;
  std::deque<PendingWrite> pending;
};

// A completion, copied out for the notifier (inline or on a notify lane).
struct NotifyItem {
  bool is_write = false;
  bool queued = false;  // a write of the connection's queue
  int result = 0;
  uint64_t cpid = 0;
  ConnID conn;
  GMBUF buffers[kMaxWriteBuffers];
  uint32_t count = 0;
  uint32_t bytes = 0;
  uint64_t ctx1 = 0;
  uint64_t ctx2 = 0;
  aio::TcpWritevNotifier* write_notifier = nullptr;
  aio::TcpReadvNotifier* read_notifier = nullptr;
};

// A first-in, first-out queue with one thread of its own, so its items are delivered one after
// another in the order they were pushed.
class NotifyLane {
 public:
  void push(NotifyItem* item) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.push_back(item);
    }
    ready_.notify_one();
  }
  NotifyItem* pop() {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [this] { return !queue_.empty(); });
    NotifyItem* item = queue_.front();
    queue_.pop_front();
    return item;
  }
  std::thread thread;

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<NotifyItem*> queue_;  // null ends the lane
};

// Answers one queued write with a failure and then deletes itself, so it must be created with new
// and executed exactly once.
class WriteErrorNTTask : public ITask {
 public:
  WriteErrorNTTask(const PendingWrite& write, uint64_t cpid) : write_(write), cpid_(cpid) {}
  void execute() override {
    const AgentThreadMark mark;
    write_.notifier->on_tcp_writev(aio::kTcpFailure, cpid_, ConnID(), write_.buffers, write_.count, 0, write_.ctx1,
                                   write_.ctx2);
    delete this;
  }

 private:
  PendingWrite write_;
  uint64_t cpid_;
};

}  // namespace

// Stands as the notifier of the operators. The caller's own notifier travels through them as an
// integer in the third context and is cast back on completion; the fourth context of a write, 1,
// marks it as one of the connection's queue.
struct TcpCompletionPort::Impl : aio::TcpReadv3CtxNotifier, aio::TcpWritev4CtxNotifier {
  aio::TcpConnectOperator connect_op;
  aio::TcpWriteOperator write_op;
  aio::TcpReadOperator read_op;
  // Not null exactly while the port is started; start() and stop() test it to make a repeated call
  // harmless.
  std::unique_ptr<aio::CompletionPort> core;
  std::vector<std::unique_ptr<NotifyLane>> lanes;
  TaskDealer dealer;
  std::atomic<bool> running{false};

  struct Bucket {
    std::shared_mutex lock;
    std::map<uint64_t, std::shared_ptr<TcpConnectionInfo>> conns;  // guarded by lock
  };
  Bucket buckets[kBuckets];

  // Returns a shared pointer so that the record outlives the bucket's lock, even when another
  // thread disconnects the connection meanwhile.
  std::shared_ptr<TcpConnectionInfo> find(uint64_t cpid) {
    Bucket& b = buckets[cpid & (kBuckets - 1)];
    std::shared_lock<std::shared_mutex> hold(b.lock);
    auto it = b.conns.find(cpid);
    return it == b.conns.end() ? nullptr : it->second;
  }

  // Call it with the in-flight mark set and the connection's lock released: deliver() takes that
  // lock, so a completion on this same thread would block on it.
  void post_write(uint64_t cpid, const PendingWrite& w) {
    write_op.asyn_writev(this, cpid, w.buffers, w.count, w.ctx1, w.ctx2, reinterpret_cast<uint64_t>(w.notifier), 1);
  }

  void on_tcp_writev_4ctx(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                          uint32_t bytes, uint64_t ctx1, uint64_t ctx2, uint64_t ctx3, uint64_t ctx4) override {
    auto* item = new NotifyItem;
    item->is_write = true;
    item->queued = ctx4 != 0;
    item->write_notifier = reinterpret_cast<aio::TcpWritevNotifier*>(ctx3);
    fill(*item, result, cpid, conn, bufs, count, bytes, ctx1, ctx2);
    dispatch(item);
  }

  void on_tcp_readv_3ctx(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                         uint32_t bytes, uint64_t ctx1, uint64_t ctx2, uint64_t ctx3) override {
    auto* item = new NotifyItem;
    item->read_notifier = reinterpret_cast<aio::TcpReadvNotifier*>(ctx3);
    fill(*item, result, cpid, conn, bufs, count, bytes, ctx1, ctx2);
    dispatch(item);
  }

  static void fill(NotifyItem& item, int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                   uint32_t bytes, uint64_t ctx1, uint64_t ctx2) {
    item.result = result;
    item.cpid = cpid;
    item.conn = conn;
    // The cap keeps the copy below inside the item's fixed array.
    item.count = count > kMaxWriteBuffers ? kMaxWriteBuffers : count;
    if (bufs != nullptr) std::memcpy(item.buffers, bufs, sizeof(GMBUF) * item.count);
    item.bytes = bytes;
    item.ctx1 = ctx1;
    item.ctx2 = ctx2;
  }

  void dispatch(NotifyItem* item) {
    if (lanes.empty()) {
      deliver(item);
    } else {
      // The same cpid gives the same lane, which keeps a connection's completions in order: with 4
      // lanes, cpid 10 uses lane 2.
      lanes[item->cpid % lanes.size()]->push(item);
    }
  }

  // Calls the notifier; after a successful write of the connection's queue
  // sends the next queued write or clears the in-flight mark. A failed
  // write leaves the mark: later writes wait until the connection is
  // dropped, then fail.
  void deliver(NotifyItem* item) {
    const AgentThreadMark mark;
    if (!item->is_write) {
      item->read_notifier->on_tcp_readv(item->result, item->cpid, item->conn, item->buffers, item->count, item->bytes,
                                        item->ctx1, item->ctx2);
      delete item;
      return;
    }
    // The notifier returns before the next queued write is posted, so write results arrive in
    // sending order and a slow notifier holds up its connection's queue.
    item->write_notifier->on_tcp_writev(item->result, item->cpid, item->conn, item->buffers, item->count, item->bytes,
                                        item->ctx1, item->ctx2);
    const bool go_on = item->result == aio::kTcpSuccess && item->queued;
    const uint64_t cpid = item->cpid;
    delete item;
    if (!go_on) return;
    // Looked up afresh because the notifier may have disconnected the connection; its queued
    // writes were then already failed by disconnect().
    std::shared_ptr<TcpConnectionInfo> info = find(cpid);
    if (!info) return;
    std::unique_lock<std::mutex> hold(info->lock);
    if (info->closed || info->pending.empty()) {
      info->write_in_flight = false;
      return;
    }
    // The in-flight mark stays set across the unlock, so a write arriving now queues up instead of
    // overtaking this one.
    PendingWrite next = info->pending.front();
    info->pending.pop_front();
    hold.unlock();
    post_write(cpid, next);
  }

  // Closes the record to new writes and fails those still queued. The write in flight is not in
  // the queue, so its answer comes from its own completion.
  void fail_pending(TcpConnectionInfo& info) {
    std::deque<PendingWrite> pending;
    {
      std::lock_guard<std::mutex> hold(info.lock);
      info.closed = true;
      pending.swap(info.pending);
    }
    for (const PendingWrite& w : pending) {
      auto* task = new WriteErrorNTTask(w, info.cpid);
      // When the dealer does not take the task it runs here, so each queued write still gets its
      // answer.
      if (!dealer.add(task)) task->execute();
    }
  }
};

TcpCompletionPort::TcpCompletionPort() : impl_(std::make_unique<Impl>()) {}

TcpCompletionPort::~TcpCompletionPort() { stop(); }

bool TcpCompletionPort::start(uint32_t work_threads, uint32_t concurrent_threads, uint32_t concurrent_packets,
                              uint32_t /*post_threads*/, uint32_t notify_threads) {
  Impl& m = *impl_;
  if (m.core) return true;
  // The lanes exist before the core starts, since dispatch() reads the vector without a lock.
  for (uint32_t i = 0; i < notify_threads; ++i) {
    m.lanes.push_back(std::make_unique<NotifyLane>());
    NotifyLane* lane = m.lanes.back().get();
    lane->thread = std::thread([this, lane] {
      while (NotifyItem* item = lane->pop()) impl_->deliver(item);
    });
  }
  auto core = std::make_unique<aio::CompletionPort>();
  if (!core->start(work_threads, concurrent_threads, concurrent_packets)) {
    xlog(3, kLogMask, "AIO", "TcpCompletionPort::start", __FILE__, __LINE__, "fail to start the completion port");
    // Each thread must be ended and joined before its lane is destroyed, as destroying a joinable
    // std::thread terminates the process. Clearing the vector lets a later start begin with none.
    for (auto& lane : m.lanes) lane->push(nullptr);
    for (auto& lane : m.lanes) lane->thread.join();
    m.lanes.clear();
    return false;
  }
  m.core = std::move(core);
  // Undoes the cancel_connects() of an earlier stop, so the port can be started again.
  m.connect_op.allow_connects();
  m.connect_op.set_completion_port(m.core.get());
  m.write_op.set_completion_port(m.core.get());
  m.read_op.set_completion_port(m.core.get());
  m.dealer.start(1);
  // Set last: connects, adoptions, writes and reads are refused until it is true.
  m.running.store(true);
  return true;
}

void TcpCompletionPort::cancel_connects() { impl_->connect_op.cancel_connects(); }

void TcpCompletionPort::stop() {
  Impl& m = *impl_;
  if (!m.core) return;
  m.connect_op.cancel_connects();
  m.running.store(false);
  for (auto& b : m.buckets) {
    std::map<uint64_t, std::shared_ptr<TcpConnectionInfo>> conns;
    {
      std::unique_lock<std::shared_mutex> hold(b.lock);
      // Emptying the bucket by swap lets the closing below run without its lock, which a notifier
      // called from there may need for a call of its own into this port.
      conns.swap(b.conns);
    }
    for (auto& [cpid, info] : conns) {
      m.fail_pending(*info);
      m.core->unbind_close(cpid);
    }
  }
  m.core->stop();  // every operation in flight is answered first
  // The null goes in only after the core has stopped, so completions pushed during that stop lie
  // ahead of it and are still delivered; a lane ends at the null.
  for (auto& lane : m.lanes) lane->push(nullptr);
  for (auto& lane : m.lanes) lane->thread.join();
  m.lanes.clear();
  m.dealer.stop();
  // The operators hold plain pointers to the core, so they are cleared before it is destroyed.
  m.connect_op.set_completion_port(nullptr);
  m.write_op.set_completion_port(nullptr);
  m.read_op.set_completion_port(nullptr);
  m.core.reset();
}

uint64_t TcpCompletionPort::connect(const GMAddrEx& remote, GMAddrEx& local) {
  Impl& m = *impl_;
  if (!m.running.load()) return 0;
  const uint64_t cpid = m.connect_op.connect(remote, local);
  if (cpid == 0) return 0;
  auto info = std::make_shared<TcpConnectionInfo>();
  info->cpid = cpid;
  // Built after the connect, so it records the local address as the operator left it.
  info->conn = ConnID{local, remote};
  Impl::Bucket& b = m.buckets[cpid & (kBuckets - 1)];
  std::unique_lock<std::shared_mutex> hold(b.lock);
  b.conns.emplace(cpid, std::move(info));
  return cpid;
}

// Takes over `fd` in every case: a refusal closes it and returns 0, and after success disconnect()
// or stop() has the core close it.
uint64_t TcpCompletionPort::adopt(int fd) {
  Impl& m = *impl_;
  if (!m.running.load() || !m.core) {
    ::close(fd);
    return 0;
  }
  GMEmbedSmartPtr<aio::TcpPerHandle> record(new (std::nothrow) aio::TcpPerHandle);
  if (!record || !m.core->bind(fd, record.get())) {
    xlog(3, kLogMask, "AIO", "TcpCompletionPort::adopt", __FILE__, __LINE__, "Fail to bind pipe to completion port.");
    ::close(fd);
    return 0;
  }
  auto info = std::make_shared<TcpConnectionInfo>();
  info->cpid = record->cpid;
  const uint64_t cpid = record->cpid;
  Impl::Bucket& b = m.buckets[cpid & (kBuckets - 1)];
  std::unique_lock<std::shared_mutex> hold(b.lock);
  b.conns.emplace(cpid, std::move(info));
  return cpid;
}

void TcpCompletionPort::asyn_writev(aio::TcpWritevNotifier* notifier, uint64_t cpid, const GMBUF* buffers,
                                    uint32_t count, uint64_t ctx1, uint64_t ctx2) {
  Impl& m = *impl_;
  if (count > kMaxWriteBuffers) {
    // Refused whole, idle or busy: a message cut short must not go out.
    xlog(3, kLogMask, "AIO", "TcpCompletionPort::asyn_writev", __FILE__, __LINE__, "%u buffers, at most %u",
         count, kMaxWriteBuffers);
    // This answer comes on the caller's thread before the call returns, so the caller must not
    // hold a lock that its notifier takes.
    notifier->on_tcp_writev(aio::kTcpFailure, cpid, ConnID(), buffers, count, 0, ctx1, ctx2);
    return;
  }
  PendingWrite w;
  w.notifier = notifier;
  w.count = count;
  std::memcpy(w.buffers, buffers, sizeof(GMBUF) * w.count);
  w.ctx1 = ctx1;
  w.ctx2 = ctx2;
  std::shared_ptr<TcpConnectionInfo> info = m.running.load() ? m.find(cpid) : nullptr;
  if (info) {
    std::unique_lock<std::mutex> hold(info->lock);
    if (!info->closed) {
      // Test and set happen under one lock, so only one writer finds the connection idle. Of three
      // quick writes the first is posted and two are queued; each success then posts the next, and
      // the third one's completion clears the mark.
      if (info->write_in_flight) {
        info->pending.push_back(w);
        return;
      }
      info->write_in_flight = true;
      hold.unlock();
      m.post_write(cpid, w);
      return;
    }
  }
  // Reached when the port is stopped or the connection is unknown or closed; the write fails at
  // once with 0 bytes.
  notifier->on_tcp_writev(aio::kTcpFailure, cpid, ConnID(), w.buffers, w.count, 0, ctx1, ctx2);
}

void TcpCompletionPort::asyn_readv(aio::TcpReadvNotifier* notifier, uint64_t cpid, const GMBUF* buffers,
                                   uint32_t count, uint64_t ctx1, uint64_t ctx2, bool read_all) {
  Impl& m = *impl_;
  if (!m.running.load()) {
    // Stopping: nothing may be issued any more; answer here.
    notifier->on_tcp_readv(aio::kTcpFailure, cpid, ConnID(), buffers, count, 0, ctx1, ctx2);
    return;
  }
  m.read_op.asyn_readv(&m, cpid, buffers, count, ctx1, ctx2, reinterpret_cast<uint64_t>(notifier), read_all);
}

void TcpCompletionPort::disconnect(uint64_t cpid) {
  Impl& m = *impl_;
  std::shared_ptr<TcpConnectionInfo> info;
  {
    Impl::Bucket& b = m.buckets[cpid & (kBuckets - 1)];
    std::unique_lock<std::shared_mutex> hold(b.lock);
    auto it = b.conns.find(cpid);
    // Whoever removes the entry does the closing; a second disconnect of the same cpid ends here.
    if (it == b.conns.end()) return;
    info = std::move(it->second);
    b.conns.erase(it);
  }
  m.fail_pending(*info);
  if (m.core) m.core->unbind_close(cpid);
}

uint32_t TcpCompletionPort::worker_count() const { return impl_->core ? impl_->core->thread_count() : 0; }

// The buckets are locked one after another, so the sum is no exact snapshot while connections come
// and go.
size_t TcpCompletionPort::connection_count() const {
  size_t n = 0;
  for (auto& b : impl_->buckets) {
    std::shared_lock<std::shared_mutex> hold(b.lock);
    n += b.conns.size();
  }
  return n;
}

}  // namespace agent_aio
