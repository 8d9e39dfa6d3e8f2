// Helpers of the proactor tests: loopback socket pairs, worker threads that
// hand completions to a test's handler, and a log of what arrived.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/proactor.h"
#include "platform/socket.h"

namespace plat::testing {

// A listening loopback TCP socket on a free port (nonblocking).
inline int listen_loopback(SocketAddress& address, int backlog = 64) {
  Error error;
  int fd = open_socket(AF_INET, SOCK_STREAM, error);
  EXPECT_GE(fd, 0) << error.message;
  EXPECT_FALSE(bind_socket(fd, SocketAddress::ipv4_loopback(0)));
  EXPECT_FALSE(listen_socket(fd, backlog));
  EXPECT_FALSE(local_address(fd, address));
  return fd;
}

// A connected loopback TCP pair, both ends nonblocking.
struct TcpPair {
  int client = -1;
  int server = -1;
};

inline TcpPair tcp_pair() {
  SocketAddress address;
  int listener = listen_loopback(address);
  TcpPair pair;
  pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(pair.client, address.get(), address.length), 0);
  for (;;) {
    pair.server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (pair.server >= 0 || errno != EAGAIN) break;
    std::this_thread::yield();
  }
  EXPECT_GE(pair.server, 0);
  close_socket(listener);
  EXPECT_FALSE(set_no_delay(pair.client, true));
  return pair;
}

// Blocking helpers for the side of a pair the proactor does not drive.
inline void write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd wait_for{fd, POLLOUT, 0};
      ::poll(&wait_for, 1, -1);
      continue;
    }
    ASSERT_GT(n, 0) << strerror(errno);
    p += n;
    length -= static_cast<size_t>(n);
  }
}

inline size_t read_some(int fd, void* data, size_t length) {
  for (;;) {
    ssize_t n = ::recv(fd, data, length, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EINTR) return 0;
    pollfd wait_for{fd, POLLIN, 0};
    ::poll(&wait_for, 1, -1);
  }
}

// One worker thread per lane, each calling `handler` for every completion of
// its lane until an exit message arrives.
class Workers {
 public:
  using Handler = std::function<void(const Completion&, unsigned lane)>;

  Workers(Proactor& proactor, Handler handler) : proactor_(proactor), handler_(std::move(handler)) {
    for (unsigned lane = 0; lane < proactor.lane_count(); ++lane)
      threads_.emplace_back([this, lane] { run(lane); });
  }
  ~Workers() { stop(); }

  // Posts one exit message per lane and joins every worker.
  void stop() {
    if (threads_.empty()) return;
    for (unsigned lane = 0; lane < proactor_.lane_count(); ++lane) proactor_.post_exit(lane);
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void run(unsigned lane) {
    for (;;) {
      Completion batch[8];
      size_t n = proactor_.wait(lane, batch, -1);
      for (size_t i = 0; i < n; ++i) {
        if (batch[i].kind == Completion::Kind::exit) return;
        handler_(batch[i], lane);
      }
    }
  }

  Proactor& proactor_;
  Handler handler_;
  std::vector<std::thread> threads_;
};

// Completions as they arrived, with the thread that received them.
class CompletionLog {
 public:
  struct Entry {
    Completion completion;
    std::thread::id thread;
    unsigned lane;
  };

  void add(const Completion& c, unsigned lane) {
    std::lock_guard lock(mutex_);
    entries_.push_back({c, std::this_thread::get_id(), lane});
    changed_.notify_all();
  }

  // Waits until at least `count` completions arrived; returns them all.
  std::vector<Entry> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entries_.size() >= count; });
    return entries_;
  }

  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

}  // namespace plat::testing
