// Stand-in servers of another user on this machine, for tests of the owner
// check of a connection this side opens: a child process that listens as a
// given user on one local road, in one of the ways a server may leave a
// connection, and counts every byte it is sent. Also: running a piece of a
// test as another user in a child, with a small report back.
//
// Every child is waited for by the object that started it, and every
// socket it made ends with it. Changing user needs root: callers skip
// otherwise (see can_change_user).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace base_test {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOrdinaryUser = 4242;  // no account needed: only the uid matters

inline bool can_change_user() { return ::geteuid() == 0; }

// How the stand-in's listener treats a connection.
enum class StandIn {
  plain,            // takes it, reads, answers one byte to each read
  deferred,         // as plain, but the kernel hands it over only once data came (TCP_DEFER_ACCEPT)
  never_accepting,  // listens and never takes a connection
  full_queue,       // its queue is full: a connect gets no answer at all
  made_by_root,     // as plain; root made the listener, then the owner took it over
};

// The local address a client is given.
enum class Road {
  v4,           // 127.0.0.1, an IPv4 listener
  v6,           // [::1], an IPv6 listener
  dual_stack,   // 127.0.0.1, a dual-stack IPv6 listener on [::]
  any_address,  // 0.0.0.0, an IPv4 listener on the any-address
  name,         // "localhost", a dual-stack listener on [::]
};

inline const char* name_of(StandIn k) {
  switch (k) {
    case StandIn::plain: return "plain";
    case StandIn::deferred: return "deferred accept";
    case StandIn::never_accepting: return "never accepting";
    case StandIn::full_queue: return "full queue (silent)";
    case StandIn::made_by_root: return "made by root, held by the owner";
  }
  return "?";
}

inline const char* name_of(Road r) {
  switch (r) {
    case Road::v4: return "127.0.0.1";
    case Road::v6: return "[::1]";
    case Road::dual_stack: return "dual-stack";
    case Road::any_address: return "0.0.0.0";
    case Road::name: return "localhost";
  }
  return "?";
}

// "host:port" as a client is given it on `road`.
inline std::string host_of(Road road, uint16_t port) {
  const std::string p = std::to_string(port);
  switch (road) {
    case Road::v6: return "[::1]:" + p;
    case Road::any_address: return "0.0.0.0:" + p;
    case Road::name: return "localhost:" + p;
    default: return "127.0.0.1:" + p;
  }
}

// The address a client connects to on `road` (a name is taken as IPv4
// loopback, as the resolver gives it first here).
inline socklen_t address_of(Road road, uint16_t port, sockaddr_storage& to) {
  to = {};
  if (road == Road::v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(to);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(to);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(road == Road::any_address ? INADDR_ANY : INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return sizeof a;
}

// Drops to `uid` and stays dumpable, as a program started by that user is
// (its descriptors are then readable by that user).
inline bool become(uid_t uid) {
  if (uid == ::geteuid()) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
         ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

inline void put(int fd, const void* bytes, size_t n) { (void)!::write(fd, bytes, n); }

// Reads `n` bytes, waiting at most `limit_ms` for each part (a safety net:
// the tests wait for the children's reports, not for a time).
inline bool take(int fd, void* bytes, size_t n, int limit_ms = 120000) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return false;
    const ssize_t r = ::read(fd, static_cast<char*>(bytes) + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The child's exit status; 100 when it did not exit by itself.
inline int exit_status(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return 100;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A stand-in listening as `owner` on `road`; port() once it listens.
class StandInServer {
 public:
  StandInServer(uid_t owner, StandIn kind, Road road) {
    int report[2], control[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(control, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(control[1]);
      _exit(serve(owner, kind, road, report[1], control[0]));
    }
    ::close(report[1]);
    ::close(control[0]);
    report_ = report[0];
    control_ = control[1];
    if (pid_ < 0 || !take(report_, &port_, sizeof port_)) port_ = 0;
  }
  ~StandInServer() { finish(); }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  uint16_t port() const { return port_; }

  // Ends the stand-in (taking and reading what is queued first); every
  // byte it was sent, or -1 when it failed.
  long finish() {
    if (pid_ <= 0) return received_;
    ::close(control_);
    control_ = -1;
    long bytes = -1;
    if (!take(report_, &bytes, sizeof bytes)) bytes = -1;
    ::close(report_);
    report_ = -1;
    const int status = exit_status(pid_);
    pid_ = -1;
    received_ = status == 0 ? bytes : -1;
    return received_;
  }

 private:
  // The child's work: system calls only.
  static int serve(uid_t owner, StandIn kind, Road road, int report, int control) {
    if (kind != StandIn::made_by_root && !become(owner)) return 2;
    const bool v6 = road == Road::v6 || road == Road::dual_stack || road == Road::name;
    const int l = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at{};
    socklen_t length = 0;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(at);
      a.sin6_family = AF_INET6;
      a.sin6_addr = road == Road::v6 ? in6addr_loopback : in6addr_any;
      const int off = 0;
      ::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(at);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(road == Road::any_address ? INADDR_ANY : INADDR_LOOPBACK);
      length = sizeof a;
    }
    if (kind == StandIn::deferred) {
      const int seconds = 60;
      ::setsockopt(l, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    }
    const int backlog = kind == StandIn::full_queue ? 0 : 8;
    if (::bind(l, reinterpret_cast<sockaddr*>(&at), length) != 0 || ::listen(l, backlog) != 0) return 3;
    if (kind == StandIn::made_by_root && !become(owner)) return 2;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&at), &length);
    const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(at).sin6_port
                                   : reinterpret_cast<sockaddr_in&>(at).sin_port);
    int filler = -1;
    if (kind == StandIn::full_queue) {
      // One connection of its own that it never takes fills a queue of
      // none: the kernel drops every later connection request unanswered.
      sockaddr_storage self{};
      const socklen_t n = address_of(road == Road::v6 ? Road::v6 : Road::v4, port, self);
      filler = ::socket(self.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(filler, reinterpret_cast<sockaddr*>(&self), n) != 0) return 4;
    }
    put(report, &port, sizeof port);
    const bool taking = kind == StandIn::plain || kind == StandIn::deferred || kind == StandIn::made_by_root;
    long received = 0;
    std::vector<int> connections;
    auto drain = [&](int c) {
      char bytes[4096];
      for (;;) {
        const ssize_t n = ::recv(c, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n <= 0) return n == 0;
        received += n;
        if (taking) (void)!::send(c, "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    };
    for (;;) {
      std::vector<pollfd> polled = {{control, POLLIN, 0}, {l, static_cast<short>(taking ? POLLIN : 0), 0}};
      for (int c : connections) polled.push_back({c, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) return 5;
      if (polled[0].revents != 0) break;
      connections.clear();
      for (size_t i = 2; i < polled.size(); ++i) {
        if (polled[i].revents != 0 && drain(polled[i].fd)) {
          ::close(polled[i].fd);  // the other side ended
          continue;
        }
        connections.push_back(polled[i].fd);
      }
      if (polled[1].revents & POLLIN) {
        const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) connections.push_back(c);
      }
    }
    // At the end, whatever waits in the queue is taken and read too: a
    // listener that never accepted would still read it later.
    const int flags = ::fcntl(l, F_GETFL);
    ::fcntl(l, F_SETFL, flags | O_NONBLOCK);
    for (int c; (c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) connections.push_back(c);
    for (int c : connections) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) drain(c);
      ::close(c);
    }
    if (filler >= 0) ::close(filler);
    ::close(l);
    put(report, &received, sizeof received);
    return 0;
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int control_ = -1;
  uint16_t port_ = 0;
  long received_ = -1;
};

// Runs `body` (which fills a trivially copyable `Report`) in a child
// process as `user`; false when the child could not change user or did not
// report.
template <class Report, class Body>
bool run_as(uid_t user, Body body, Report& out) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (!become(user)) _exit(2);
    Report r{};
    body(r);
    put(report[1], &r, sizeof r);
    _exit(0);
  }
  ::close(report[1]);
  const bool got = pid > 0 && take(report[0], &out, sizeof out);
  ::close(report[0]);
  return exit_status(pid) == 0 && got;
}

}  // namespace base_test
