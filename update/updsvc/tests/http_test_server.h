// A loopback HTTP/1.1 server for the update tests: answers each request by
// its path from a table (status, body, chunked or not) and records the
// requests it saw. One thread; one request per connection. Made with a
// server TLS context (tls_test_support.h) it speaks https: each connection
// starts with the TLS handshake, and a client that refuses the certificate
// gets nothing (no request is recorded).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updsvc_test {

class HttpTestServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool chunked = false;
    size_t chunk_size = 7;       // bytes per chunk of a chunked reply
    long long declared = -1;     // Content-Length sent; -1: the body's size; -2: none
    std::string location{};      // sent as "Location:" (a redirect status)
    size_t generated = 0;        // > 0: a chunked body of this many pattern bytes, made as it is sent
    int hold_ms = 0;             // how long the request waits before its reply
    size_t part_size = 65536;    // bytes per chunk of a generated body
    int part_pause_ms = 0;       // a pause before each chunk of a generated body
  };

  // The pattern byte at `offset` of a generated body.
  static char pattern_byte(size_t offset) { return char('a' + offset % 26); }

  // `tls`: null for plain HTTP; else the server's TLS context (a
  // reference of its own is kept).
  explicit HttpTestServer(SSL_CTX* tls = nullptr) : tls_(tls) {
    if (tls_ != nullptr) SSL_CTX_up_ref(tls_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~HttpTestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  uint16_t port() const { return port_; }
  // "http[s]://<host>:<port>/"; the host is only named (the server listens
  // on 127.0.0.1).
  std::string base(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ != nullptr ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/";
  }
  void set(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    replies_[path] = std::move(reply);
  }
  // "METHOD path\nbody" of every request, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }

 private:
  // One accepted connection, with its TLS session on an https server.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
  };
  void run() {
    // A client that hangs up mid-reply must not end the test program: the
    // TLS layer writes with write(), which raises SIGPIPE in this thread.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Conn conn{c, nullptr};
      if (tls_ != nullptr && !start_tls(conn)) continue;
      serve(conn);
      finish(conn);
    }
  }
  bool start_tls(Conn& conn) {
    // Blocking TLS on the accepted socket, each wait bounded.
    timeval wait{5, 0};
    ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    conn.ssl = SSL_new(tls_);
    if (conn.ssl != nullptr && SSL_set_fd(conn.ssl, conn.fd) == 1 && SSL_accept(conn.ssl) == 1) return true;
    finish(conn);  // the client refused the certificate, or no TLS
    return false;
  }
  static void finish(Conn& conn) {
    if (conn.ssl != nullptr) {
      if (SSL_is_init_finished(conn.ssl)) SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
      conn.ssl = nullptr;
    }
    if (conn.fd >= 0) {
      ::shutdown(conn.fd, SHUT_WR);
      ::close(conn.fd);
      conn.fd = -1;
    }
  }
  static bool send_all(Conn& c, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      const ssize_t n = c.ssl != nullptr ? SSL_write(c.ssl, data.data() + at, int(std::min<size_t>(data.size() - at, 1 << 20)))
                                         : ::send(c.fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }
  static bool read_some(Conn& c, std::string& in) {
    // TLS data may wait decrypted inside the session, where poll does not
    // see it; the socket's receive time-out bounds a TLS read instead.
    if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
    }
    char buf[4096];
    const ssize_t n = c.ssl != nullptr ? SSL_read(c.ssl, buf, int(sizeof buf)) : ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, size_t(n));
    return true;
  }
  void serve(Conn& c) {
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos)
      if (!read_some(c, in)) return;
    const size_t head_end = in.find("\r\n\r\n") + 4;
    size_t content_length = 0;
    const size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) content_length = std::stoul(in.substr(cl + 16));
    while (in.size() < head_end + content_length)
      if (!read_some(c, in)) return;
    const std::string method = in.substr(0, in.find(' '));
    const size_t p1 = in.find(' ') + 1;
    const std::string path = in.substr(p1, in.find(' ', p1) - p1);
    Reply reply;
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(method + " " + path + "\n" + in.substr(head_end, content_length));
      auto it = replies_.find(path);
      if (it != replies_.end()) {
        reply = it->second;
        found = true;
      }
    }
    if (!found) reply.status = 404;
    for (int held = 0; held < reply.hold_ms && !stop_; held += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    if (reply.generated > 0) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      send_all(c, out);
      std::string part(reply.part_size, '\0');
      for (size_t at = 0; at < reply.generated && !stop_; at += part.size()) {
        for (int paused = 0; paused < reply.part_pause_ms && !stop_; paused += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        part.resize(std::min<size_t>(reply.part_size, reply.generated - at));
        for (size_t i = 0; i < part.size(); ++i) part[i] = pattern_byte(at + i);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        if (!send_all(c, size + part + "\r\n")) break;
      }
      send_all(c, "0\r\n\r\n");
      return;
    }
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < reply.body.size(); at += reply.chunk_size) {
        const std::string part = reply.body.substr(at, reply.chunk_size);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      const long long length = reply.declared == -1 ? (long long)reply.body.size() : reply.declared;
      if (length >= 0) out += "Content-Length: " + std::to_string(length) + "\r\n";
      out += "\r\n" + reply.body;
    }
    send_all(c, out);
  }

  SSL_CTX* const tls_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, Reply> replies_;  // guarded by lock_
  std::vector<std::string> requests_;     // guarded by lock_
};

}  // namespace updsvc_test
