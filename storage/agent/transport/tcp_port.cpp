#include "storage/agent/transport/tcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/task/itask.h"
#include "base/task/task_dealer.h"
#include "log/log_sink.h"
#include "platform/proactor.h"
#include "platform/socket.h"

namespace agent_aio {
namespace {

constexpr uint64_t kLogMask = 0x10000000000000ull;
#define aio_log(level, function, ...) xlog((level), kLogMask, "AIO", (function), __FILE__, __LINE__, __VA_ARGS__)

plat::SocketAddress to_socket_address(const GMAddrEx& a) {
  plat::SocketAddress s;
  if (a.is_ipv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    in->sin_addr.s_addr = htonl(a.ipv4);
    s.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    std::memcpy(&in6->sin6_addr, a.ipv6, 16);
    s.length = sizeof(sockaddr_in6);
  }
  return s;
}

struct Conn;

struct PendingWrite {
  TcpWritevNotifier* notifier = nullptr;
  GMBUF buffers[kMaxWriteBuffers];
  uint32_t count = 0;
  uint64_t ctx1 = 0;
  uint64_t ctx2 = 0;
};

// One operation of the port: the connection's write or read record, or a
// stand-alone record that carries a failure found before issuing.
struct PortOp : plat::Operation {
  bool is_write = false;
  bool standalone = false;
  bool read_all = false;
  std::shared_ptr<Conn> conn;  // keeps the record alive while in flight
  TcpWritevNotifier* write_notifier = nullptr;
  TcpReadvNotifier* read_notifier = nullptr;
  GMBUF gm[kMaxWriteBuffers];
  uint32_t count = 0;
  uint32_t wanted = 0;
  uint64_t ctx1 = 0;
  uint64_t ctx2 = 0;
  uint64_t cpid = 0;

  void set_buffers(const GMBUF* buffers, uint32_t n) {
    count = n > kMaxWriteBuffers ? kMaxWriteBuffers : n;
    wanted = 0;
    for (uint32_t i = 0; i < count; ++i) {
      gm[i] = buffers[i];
      this->buffers[i].iov_base = buffers[i].buf;
      this->buffers[i].iov_len = buffers[i].len;
      wanted += buffers[i].len;
    }
    buffer_count = count;
  }
};

struct Conn {
  uint64_t cpid = 0;
  GMAddrEx local;
  GMAddrEx remote;
  std::shared_ptr<plat::IoHandle> io;
  std::mutex lock;  // guards the three fields below
  bool write_in_flight = false;
  bool closed = false;
  std::deque<PendingWrite> pending;
  PortOp write_op;
  PortOp read_op;
};

// What a notifier receives, copied out of the operation so that the record
// can be reused at once.
struct NotifyItem {
  bool is_write = false;
  int result = 0;
  uint64_t cpid = 0;
  GMAddrEx local;
  GMAddrEx remote;
  GMBUF buffers[kMaxWriteBuffers];
  uint32_t count = 0;
  uint32_t transferred = 0;
  uint64_t ctx1 = 0;
  uint64_t ctx2 = 0;
  TcpWritevNotifier* write_notifier = nullptr;
  TcpReadvNotifier* read_notifier = nullptr;
  std::shared_ptr<Conn> conn;  // writes of the connection's queue: to go on with it
};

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

class WriteErrorNTTask : public ITask {
 public:
  WriteErrorNTTask(PendingWrite write, uint64_t cpid) : write_(write), cpid_(cpid) {}
  void execute() override {
    write_.notifier->on_tcp_writev(1, cpid_, GMAddrEx(), GMAddrEx(), write_.buffers, write_.count, 0, write_.ctx1,
                                   write_.ctx2);
    delete this;
  }

 private:
  PendingWrite write_;
  uint64_t cpid_;
};

constexpr unsigned kBuckets = 128;

}  // namespace

struct TcpCompletionPort::Impl {
  std::unique_ptr<plat::Proactor> proactor;
  std::vector<std::thread> workers;
  std::vector<std::unique_ptr<NotifyLane>> lanes;
  TaskDealer dealer;
  unsigned batch = 1;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> next_cpid{1};

  struct Bucket {
    std::shared_mutex lock;
    std::map<uint64_t, std::shared_ptr<Conn>> conns;
  };
  Bucket buckets[kBuckets];

  std::shared_ptr<Conn> find(uint64_t cpid) {
    Bucket& b = buckets[cpid & (kBuckets - 1)];
    std::shared_lock<std::shared_mutex> hold(b.lock);
    auto it = b.conns.find(cpid);
    return it == b.conns.end() ? nullptr : it->second;
  }

  void worker(unsigned lane) {
    std::vector<plat::Completion> out(batch);
    for (;;) {
      const size_t n = proactor->wait(lane, std::span<plat::Completion>(out.data(), out.size()), -1);
      for (size_t i = 0; i < n; ++i) {
        if (out[i].kind == plat::Completion::Kind::exit) return;
        completed(*static_cast<PortOp*>(out[i].op), out[i].kind == plat::Completion::Kind::task);
      }
    }
  }

  void completed(PortOp& op, bool posted_failure) {
    auto* item = new NotifyItem;
    item->is_write = op.is_write;
    item->cpid = op.cpid;
    std::shared_ptr<Conn> conn = std::move(op.conn);
    if (conn) {
      item->local = conn->local;
      item->remote = conn->remote;
    }
    std::memcpy(item->buffers, op.gm, sizeof(GMBUF) * op.count);
    item->count = op.count;
    item->transferred = posted_failure ? 0 : static_cast<uint32_t>(op.transferred);
    item->ctx1 = op.ctx1;
    item->ctx2 = op.ctx2;
    item->write_notifier = op.write_notifier;
    item->read_notifier = op.read_notifier;
    if (op.is_write) {
      item->result = posted_failure ? 1 : op.error == 0 ? 0 : op.error == EFAULT ? 3 : 1;
      item->conn = std::move(conn);
    } else {
      const bool failed = posted_failure || op.error != 0 || op.transferred == 0 ||
                          (op.read_all && op.transferred < op.wanted);
      if (!posted_failure && op.error == 0 && op.transferred == 0) aio_log(3, "TcpReadOperator", "trans_byte is 0");
      item->result = failed ? 1 : 0;
    }
    if (op.standalone) delete &op;
    if (lanes.empty()) {
      deliver(item);
    } else {
      lanes[item->cpid % lanes.size()]->push(item);
    }
  }

  // Calls the notifier; after a successful write of the connection's queue
  // sends the next queued write or clears the in-flight mark.
  void deliver(NotifyItem* item) {
    if (!item->is_write) {
      item->read_notifier->on_tcp_readv(item->result != 0, item->cpid, item->local, item->remote, item->buffers,
                                        item->count, item->transferred, item->ctx1, item->ctx2);
      delete item;
      return;
    }
    item->write_notifier->on_tcp_writev(item->result, item->cpid, item->local, item->remote, item->buffers,
                                        item->count, item->transferred, item->ctx1, item->ctx2);
    std::shared_ptr<Conn> conn = std::move(item->conn);
    const bool go_on = item->result == 0;
    delete item;
    if (!conn || !go_on) return;  // a failed write leaves the connection in flight until it is dropped
    std::unique_lock<std::mutex> hold(conn->lock);
    if (conn->closed || conn->pending.empty()) {
      conn->write_in_flight = false;
      return;
    }
    PendingWrite next = conn->pending.front();
    conn->pending.pop_front();
    hold.unlock();
    post_write(conn, next);
  }

  void post_write(const std::shared_ptr<Conn>& conn, const PendingWrite& w) {
    PortOp& op = conn->write_op;
    op.is_write = true;
    op.write_notifier = w.notifier;
    op.ctx1 = w.ctx1;
    op.ctx2 = w.ctx2;
    op.cpid = conn->cpid;
    op.set_buffers(w.buffers, w.count);
    op.conn = conn;
    proactor->send(*conn->io, op);
  }

  void fail_pending(Conn& conn) {
    std::deque<PendingWrite> pending;
    {
      std::lock_guard<std::mutex> hold(conn.lock);
      conn.closed = true;
      pending.swap(conn.pending);
    }
    for (const PendingWrite& w : pending) {
      auto* task = new WriteErrorNTTask(w, conn.cpid);
      if (!dealer.add(task)) task->execute();
    }
  }
};

TcpCompletionPort::TcpCompletionPort() : impl_(std::make_unique<Impl>()) {}

TcpCompletionPort::~TcpCompletionPort() { stop(); }

bool TcpCompletionPort::start(uint32_t work_threads, uint32_t /*concurrent_threads*/, uint32_t concurrent_packets,
                              uint32_t /*post_threads*/, uint32_t notify_threads) {
  Impl& m = *impl_;
  if (m.proactor) return true;
  const unsigned cpus = std::thread::hardware_concurrency() == 0 ? 1 : std::thread::hardware_concurrency();
  const unsigned lanes = work_threads == 0 ? 2 * cpus + 2 : work_threads;
  m.batch = concurrent_packets >= 2 ? (concurrent_packets > 32 ? 32 : concurrent_packets) : 1;
  plat::Error error;
  m.proactor = plat::Proactor::create(lanes, error);
  if (!m.proactor) {
    aio_log(3, "TcpCompletionPort::start", "fail to create the completion port: %s", error.message.c_str());
    return false;
  }
  m.stopping.store(false);
  for (uint32_t i = 0; i < notify_threads; ++i) {
    m.lanes.push_back(std::make_unique<NotifyLane>());
    NotifyLane* lane = m.lanes.back().get();
    lane->thread = std::thread([this, lane] {
      while (NotifyItem* item = lane->pop()) impl_->deliver(item);
    });
  }
  for (unsigned i = 0; i < lanes; ++i) m.workers.emplace_back([this, i] { impl_->worker(i); });
  m.dealer.start(1);
  return true;
}

void TcpCompletionPort::stop() {
  Impl& m = *impl_;
  if (!m.proactor) return;
  m.stopping.store(true);
  for (auto& b : m.buckets) {
    std::map<uint64_t, std::shared_ptr<Conn>> conns;
    {
      std::unique_lock<std::shared_mutex> hold(b.lock);
      conns.swap(b.conns);
    }
    for (auto& [cpid, conn] : conns) {
      m.fail_pending(*conn);
      m.proactor->close(*conn->io);
    }
  }
  m.proactor->wait_idle(-1);
  for (unsigned i = 0; i < m.proactor->lane_count(); ++i) m.proactor->post_exit(i);
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  for (auto& lane : m.lanes) lane->push(nullptr);
  for (auto& lane : m.lanes) lane->thread.join();
  m.lanes.clear();
  m.dealer.stop();
  m.proactor.reset();
}

uint64_t TcpCompletionPort::connect(const GMAddrEx& remote, GMAddrEx& local) {
  Impl& m = *impl_;
  if (!m.proactor || m.stopping.load()) return 0;
  plat::Error error;
  const int fd = plat::open_socket(local.is_ipv4 ? AF_INET : AF_INET6, SOCK_STREAM, error);
  plat::SocketAddress bound;
  if (fd < 0 || plat::set_keepalive(fd, 1000, 1000) || plat::set_reuse_address(fd, true) ||
      plat::set_no_delay(fd, true) || plat::bind_socket(fd, to_socket_address(local)) ||
      plat::local_address(fd, bound)) {
    aio_log(3, "TcpConnectOperator::connect", "Fail to call createThenBindTcpSocket!");
    plat::close_socket(fd);
    return 0;
  }
  local.port = bound.port();
  const plat::SocketAddress peer = to_socket_address(remote);
  int rc = ::connect(fd, peer.get(), peer.length);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    while ((rc = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof err;
    err = rc < 0 ? errno : 0;
    if (rc > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (err != 0) {
    aio_log(3, "TcpConnectOperator::connect", "Fail to conncet %s lasterror:%d", remote.toText().c_str(), err);
    plat::close_socket(fd);
    return 0;
  }
  auto conn = std::make_shared<Conn>();
  conn->cpid = m.next_cpid.fetch_add(1);
  conn->local = local;
  conn->remote = remote;
  conn->io = m.proactor->associate(fd, conn->cpid, static_cast<unsigned>(conn->cpid % m.proactor->lane_count()),
                                   error);
  if (!conn->io) {
    aio_log(3, "TcpConnectOperator::connect", "Fail to bind to Completion Port!");
    plat::close_socket(fd);
    return 0;
  }
  Impl::Bucket& b = m.buckets[conn->cpid & (kBuckets - 1)];
  std::unique_lock<std::shared_mutex> hold(b.lock);
  b.conns.emplace(conn->cpid, conn);
  return conn->cpid;
}

void TcpCompletionPort::asyn_writev(TcpWritevNotifier* notifier, uint64_t cpid, const GMBUF* buffers, uint32_t count,
                                    uint64_t ctx1, uint64_t ctx2) {
  Impl& m = *impl_;
  PendingWrite w;
  w.notifier = notifier;
  w.count = count > kMaxWriteBuffers ? kMaxWriteBuffers : count;
  std::memcpy(w.buffers, buffers, sizeof(GMBUF) * w.count);
  w.ctx1 = ctx1;
  w.ctx2 = ctx2;
  std::shared_ptr<Conn> conn = m.proactor && !m.stopping.load() ? m.find(cpid) : nullptr;
  if (conn) {
    std::unique_lock<std::mutex> hold(conn->lock);
    if (!conn->closed) {
      if (conn->write_in_flight) {
        conn->pending.push_back(w);
        return;
      }
      conn->write_in_flight = true;
      hold.unlock();
      m.post_write(conn, w);
      return;
    }
  }
  notifier->on_tcp_writev(1, cpid, GMAddrEx(), GMAddrEx(), w.buffers, w.count, 0, ctx1, ctx2);
}

void TcpCompletionPort::asyn_readv(TcpReadvNotifier* notifier, uint64_t cpid, const GMBUF* buffers, uint32_t count,
                                   uint64_t ctx1, uint64_t ctx2, bool read_all) {
  Impl& m = *impl_;
  std::shared_ptr<Conn> conn = m.proactor && !m.stopping.load() ? m.find(cpid) : nullptr;
  PortOp* op = conn ? &conn->read_op : new PortOp;
  op->is_write = false;
  op->standalone = !conn;
  op->read_all = read_all;
  op->read_notifier = notifier;
  op->ctx1 = ctx1;
  op->ctx2 = ctx2;
  op->cpid = cpid;
  op->set_buffers(buffers, count);
  if (conn) {
    op->conn = conn;
    m.proactor->receive(*conn->io, *op, read_all ? plat::Fill::all : plat::Fill::any);
  } else if (m.proactor && !m.stopping.load()) {
    m.proactor->post(static_cast<unsigned>(cpid % m.proactor->lane_count()), *op, cpid, 0);
  } else {
    GMBUF copy[kMaxWriteBuffers];
    std::memcpy(copy, op->gm, sizeof(GMBUF) * op->count);
    const uint32_t n = op->count;
    delete op;
    notifier->on_tcp_readv(true, cpid, GMAddrEx(), GMAddrEx(), copy, n, 0, ctx1, ctx2);
  }
}

void TcpCompletionPort::disconnect(uint64_t cpid) {
  Impl& m = *impl_;
  std::shared_ptr<Conn> conn;
  {
    Impl::Bucket& b = m.buckets[cpid & (kBuckets - 1)];
    std::unique_lock<std::shared_mutex> hold(b.lock);
    auto it = b.conns.find(cpid);
    if (it == b.conns.end()) return;
    conn = std::move(it->second);
    b.conns.erase(it);
  }
  m.fail_pending(*conn);
  m.proactor->close(*conn->io);
}

size_t TcpCompletionPort::connection_count() const {
  size_t n = 0;
  for (auto& b : impl_->buckets) {
    std::shared_lock<std::shared_mutex> hold(b.lock);
    n += b.conns.size();
  }
  return n;
}

}  // namespace agent_aio
