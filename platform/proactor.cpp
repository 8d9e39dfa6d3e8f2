#include "platform/proactor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "platform/proactor_io.h"

namespace plat {

using detail::IoAttempt;
using detail::OpQueue;

// One lane: its epoll set, its completion queue and the wake-up of its worker.
struct Proactor::Lane {
  int epoll_fd = -1;
  int wake_fd = -1;  // eventfd in the epoll set (level-triggered, data.ptr null)

  std::mutex mutex;
  OpQueue ready;             // guarded by mutex: completions in delivery order
  bool sleeping = false;     // guarded by mutex: the worker is in epoll_wait
  bool wake_pending = false; // guarded by mutex: wake_fd was written
  IoHandle* handles = nullptr;  // guarded by mutex: open handles, for ~Proactor
  // guarded by mutex: registrations of closed handles. The worker drops them
  // between two epoll batches, when no event of the batch can name them.
  std::vector<std::shared_ptr<IoHandle>> closed;
  std::atomic<bool> waiting{false};  // a thread is inside wait(): one at a time

  ~Lane() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Queues completions; true when the caller must signal() the sleeping worker.
  bool push(OpQueue& done);  // requires mutex held
  void signal() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd, &one, sizeof one);
    (void)ignored;  // only fails when the counter is already set: the worker wakes anyway
  }
};

bool Proactor::Lane::push(OpQueue& done) {
  ready.append(done);
  if (sleeping && !wake_pending) {
    wake_pending = true;
    return true;
  }
  return false;
}

class IoHandle {
 public:
  IoHandle(Proactor::Lane& lane, int fd, uint64_t key, unsigned lane_index)
      : lane_(lane), key_(key), lane_index_(lane_index), fd_(fd) {}

 private:
  friend class Proactor;

  Proactor::Lane& lane_;
  const uint64_t key_;
  const unsigned lane_index_;

  std::mutex mutex_;  // every system call on fd_ and the two queues
  int fd_;            // guarded by mutex_; -1 once closed
  OpQueue reads_;     // guarded by mutex_: accepts, receives (issue order)
  OpQueue writes_;    // guarded by mutex_: connects, sends (issue order)
  // The lane's reference while open; close() hands it to Lane::closed.
  std::shared_ptr<IoHandle> registration_;
  IoHandle* prev_ = nullptr;  // guarded by the lane's mutex
  IoHandle* next_ = nullptr;  // guarded by the lane's mutex
};

namespace {

// Carries the queue's operations on while the socket allows; ended ones move
// to `done`, in order.
void drain(int fd, OpQueue& queue, OpQueue& done) {
  while (Operation* op = queue.front()) {
    if (IoAttempt::run(fd, *op) == IoAttempt::Result::would_block) return;
    done.push(queue.pop());
  }
}

void fail_all(OpQueue& queue, int error, OpQueue& done) {
  while (Operation* op = queue.pop()) {
    op->error = error;
    done.push(op);
  }
}

}  // namespace

std::unique_ptr<Proactor> Proactor::create(unsigned lanes, Error& error) {
  if (lanes == 0) {
    error = Error{EINVAL, "proactor: no lanes"};
    return nullptr;
  }
  std::unique_ptr<Proactor> proactor(new Proactor());
  for (unsigned i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Lane>();
    lane->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (lane->epoll_fd < 0) {
      error = last_error("epoll_create1");
      return nullptr;
    }
    lane->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (lane->wake_fd < 0) {
      error = last_error("eventfd");
      return nullptr;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (epoll_ctl(lane->epoll_fd, EPOLL_CTL_ADD, lane->wake_fd, &event) != 0) {
      error = last_error("epoll_ctl");
      return nullptr;
    }
    proactor->lanes_.push_back(std::move(lane));
  }
  return proactor;
}

Proactor::~Proactor() {
  assert(pending() == 0 && "proactor destroyed with operations in flight");
  for (auto& lane : lanes_) {
    for (;;) {
      IoHandle* handle;
      {
        std::lock_guard lock(lane->mutex);
        handle = lane->handles;
      }
      if (!handle) break;
      close(*handle);
    }
    std::lock_guard lock(lane->mutex);
    while (Operation* op = lane->ready.pop())
      if (op->kind() == OpKind::exit) delete op;
    lane->closed.clear();
  }
}

std::shared_ptr<IoHandle> Proactor::associate(int fd, uint64_t key, unsigned lane_index,
                                               Error& error) {
  if (fd < 0 || lane_index >= lanes_.size()) {
    error = Error{EINVAL, "associate: no socket or no such lane"};
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = last_error("fcntl O_NONBLOCK");
    return nullptr;
  }
  Lane& lane = *lanes_[lane_index];
  auto handle = std::make_shared<IoHandle>(lane, fd, key, lane_index);
  // Registered before anything is issued: no edge can be missed.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = handle.get();
  if (epoll_ctl(lane.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    error = last_error("epoll_ctl add");
    return nullptr;
  }
  handle->registration_ = handle;
  std::lock_guard lock(lane.mutex);
  handle->next_ = lane.handles;
  if (lane.handles) lane.handles->prev_ = handle.get();
  lane.handles = handle.get();
  return handle;
}

void Proactor::close(IoHandle& handle) {
  Lane& lane = handle.lane_;
  bool wake = false;
  {
    std::lock_guard handle_lock(handle.mutex_);
    if (handle.fd_ < 0) return;
    epoll_ctl(lane.epoll_fd, EPOLL_CTL_DEL, handle.fd_, nullptr);
    ::close(handle.fd_);
    handle.fd_ = -1;
    OpQueue done;
    fail_all(handle.reads_, ECANCELED, done);
    fail_all(handle.writes_, ECANCELED, done);
    std::lock_guard lane_lock(lane.mutex);
    // Wakes an idle worker even when nothing was cancelled, so that it lets
    // go of the registration soon.
    wake = lane.push(done);
    if (handle.prev_)
      handle.prev_->next_ = handle.next_;
    else
      lane.handles = handle.next_;
    if (handle.next_) handle.next_->prev_ = handle.prev_;
    handle.prev_ = handle.next_ = nullptr;
    lane.closed.push_back(std::move(handle.registration_));
  }
  if (wake) lane.signal();
}

Error Proactor::with_socket(IoHandle& handle, const std::function<Error(int fd)>& use) {
  std::lock_guard lock(handle.mutex_);
  if (handle.fd_ < 0) return Error{EBADF, "socket closed"};
  return use(handle.fd_);
}

bool Proactor::is_open(IoHandle& handle) {
  std::lock_guard lock(handle.mutex_);
  return handle.fd_ >= 0;
}

uint64_t Proactor::key_of(const IoHandle& handle) { return handle.key_; }
unsigned Proactor::lane_of(const IoHandle& handle) { return handle.lane_index_; }

void Proactor::issue(IoHandle& handle, Operation& op, OpKind kind, Fill fill) {
  IoAttempt::prepare(op, kind, fill, handle.key_);
  pending_.fetch_add(1, std::memory_order_relaxed);
  Lane& lane = handle.lane_;
  OpQueue done;
  bool wake = false;
  {
    std::lock_guard handle_lock(handle.mutex_);
    if (!IoAttempt::buffers_valid(op)) {
      op.error = EINVAL;
      done.push(&op);
    } else if (handle.fd_ < 0) {
      op.error = EBADF;
      done.push(&op);
    } else {
      OpQueue& queue = IoAttempt::reads(kind) ? handle.reads_ : handle.writes_;
      bool first = queue.empty();
      queue.push(&op);
      // Behind others it waits its turn: they wait for an edge already.
      if (first) drain(handle.fd_, queue, done);
    }
    if (!done.empty()) {
      // Queued under the handle's lock, so one handle's completions keep
      // their order whichever threads end them.
      std::lock_guard lane_lock(lane.mutex);
      wake = lane.push(done);
    }
  }
  if (wake) lane.signal();
}

void Proactor::accept(IoHandle& handle, Operation& op) { issue(handle, op, OpKind::accept, Fill::any); }
void Proactor::connect(IoHandle& handle, Operation& op) { issue(handle, op, OpKind::connect, Fill::any); }
void Proactor::receive(IoHandle& handle, Operation& op, Fill fill) { issue(handle, op, OpKind::receive, fill); }
void Proactor::send(IoHandle& handle, Operation& op) { issue(handle, op, OpKind::send, Fill::any); }
void Proactor::receive_from(IoHandle& handle, Operation& op) { issue(handle, op, OpKind::receive_from, Fill::any); }
void Proactor::send_to(IoHandle& handle, Operation& op) { issue(handle, op, OpKind::send_to, Fill::any); }

void Proactor::post(unsigned lane_index, Operation& op, uint64_t key, uint64_t value) {
  IoAttempt::prepare_task(op, key, value);
  pending_.fetch_add(1, std::memory_order_relaxed);
  Lane& lane = *lanes_[lane_index % lanes_.size()];
  OpQueue done;
  done.push(&op);
  bool wake;
  {
    std::lock_guard lock(lane.mutex);
    wake = lane.push(done);
  }
  if (wake) lane.signal();
}

void Proactor::post_exit(unsigned lane_index) {
  auto* message = new Operation;
  IoAttempt::prepare(*message, OpKind::exit, Fill::any, 0);
  Lane& lane = *lanes_[lane_index % lanes_.size()];
  OpQueue done;
  done.push(message);
  bool wake;
  {
    std::lock_guard lock(lane.mutex);
    wake = lane.push(done);
  }
  if (wake) lane.signal();
}

void Proactor::on_ready(IoHandle& handle, uint32_t events) {
  OpQueue done;
  bool wake = false;
  {
    std::lock_guard handle_lock(handle.mutex_);
    if (handle.fd_ < 0) return;  // closed after epoll reported it
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) drain(handle.fd_, handle.reads_, done);
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) drain(handle.fd_, handle.writes_, done);
    if (!done.empty()) {
      std::lock_guard lane_lock(handle.lane_.mutex);
      wake = handle.lane_.push(done);  // normally false: this is the lane's worker
    }
  }
  if (wake) handle.lane_.signal();
}

void Proactor::answered(int64_t count) {
  if (count == 0) return;
  if (pending_.fetch_sub(count, std::memory_order_acq_rel) == count) {
    std::lock_guard lock(idle_mutex_);
    idle_.notify_all();
  }
}

bool Proactor::wait(unsigned lane_index, Completion& out, int timeout_ms) {
  return wait(lane_index, std::span<Completion>(&out, 1), timeout_ms) == 1;
}

size_t Proactor::wait(unsigned lane_index, std::span<Completion> out, int timeout_ms) {
  if (lane_index >= lanes_.size() || out.empty()) return 0;
  Lane& lane = *lanes_[lane_index];
  [[maybe_unused]] bool busy = lane.waiting.exchange(true, std::memory_order_acquire);
  assert(!busy && "two threads wait on one lane");
  const int64_t deadline = timeout_ms < 0 ? -1 : static_cast<int64_t>(monotonic_ms()) + timeout_ms;
  std::vector<std::shared_ptr<IoHandle>> released;
  size_t count = 0;
  for (;;) {
    {
      std::lock_guard lock(lane.mutex);
      if (!lane.closed.empty()) released.swap(lane.closed);
      int64_t tasks_and_io = 0;
      while (count < out.size() && !lane.ready.empty()) {
        Operation* op = lane.ready.pop();
        Completion& c = out[count++];
        c.op = op;
        c.key = op->key();
        c.error = op->error;
        if (op->kind() == OpKind::exit) {
          c.kind = Completion::Kind::exit;
          c.op = nullptr;
          c.value = 0;
          delete op;
          break;
        }
        ++tasks_and_io;
        if (op->kind() == OpKind::task) {
          c.kind = Completion::Kind::task;
          c.value = IoAttempt::value(*op);
        } else {
          c.kind = Completion::Kind::io;
          c.value = op->transferred;
        }
      }
      if (count == 0) lane.sleeping = true;
      // Counted down before any of them is handled, so that a handler's
      // reissue counts up after this.
      if (tasks_and_io) answered(tasks_and_io);
    }
    released.clear();  // outside the lane's lock; the sockets are closed already
    if (count > 0) break;

    int wait_ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - static_cast<int64_t>(monotonic_ms());
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    epoll_event events[64];
    int n = epoll_wait(lane.epoll_fd, events, 64, wait_ms);
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t value;
        ssize_t ignored = ::read(lane.wake_fd, &value, sizeof value);
        (void)ignored;
        woken = true;
      }
    }
    {
      std::lock_guard lock(lane.mutex);
      lane.sleeping = false;
      if (woken) lane.wake_pending = false;
    }
    for (int i = 0; i < n; ++i)
      if (events[i].data.ptr) on_ready(*static_cast<IoHandle*>(events[i].data.ptr), events[i].events);
    if (n == 0 && wait_ms == 0 && deadline >= 0) {
      // Time is up; one last look at the queue happens only if we loop, so
      // take what the batch produced first.
      std::lock_guard lock(lane.mutex);
      if (lane.ready.empty()) break;
    }
  }
  lane.waiting.store(false, std::memory_order_release);
  return count;
}

bool Proactor::wait_idle(int timeout_ms) {
  std::unique_lock lock(idle_mutex_);
  auto idle = [this] { return pending() == 0; };
  if (timeout_ms < 0) {
    idle_.wait(lock, idle);
    return true;
  }
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), idle);
}

}  // namespace plat
