// A fuzz helper for targets whose input arrives from a TCP peer: a server
// on 127.0.0.1 (a free port) that answers every connection with the bytes
// set last, then closes it, so a client is driven through its real
// receive path (the socket reads, short reads and the peer's close).
//
// Per connection the server reads the request up to its empty line and any
// "Content-Length" body (at most 64 KiB, so it never closes on unread bytes),
// writes the reply and closes. Connections are served one at a time on the
// server's own thread, which lives for the whole process.
//
// Thread-safety: set_reply() from the fuzzing thread before the client
// connects; the reply is copied when a connection is accepted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuzz_support {

class LoopbackReplyServer {
 public:
  // The process's one server; aborts when it cannot listen.
  static LoopbackReplyServer& get() {
    static LoopbackReplyServer* server = new LoopbackReplyServer();  // never ended: serves every input
    return *server;
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void set_reply(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> hold(mutex_);
    reply_.assign(data, data + size);
  }

 private:
  LoopbackReplyServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      abort();
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::vector<uint8_t> reply;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        reply = reply_;
      }
      read_request(connection);
      size_t sent = 0;
      while (sent < reply.size()) {
        ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client stopped reading
        sent += static_cast<size_t>(n);
      }
      shutdown(connection, SHUT_WR);
      // Wait for the client's close, so that it reads everything before a
      // reset could cut it short.
      char sink[4096];
      while (recv(connection, sink, sizeof sink, 0) > 0) {
      }
      close(connection);
    }
  }

  static void read_request(int connection) {
    std::string request;
    char piece[4096];
    size_t end = std::string::npos;
    while ((end = request.find("\r\n\r\n")) == std::string::npos && request.size() < (64u << 10)) {
      ssize_t n = recv(connection, piece, sizeof piece, 0);
      if (n <= 0) return;
      request.append(piece, static_cast<size_t>(n));
    }
    if (end == std::string::npos) return;
    size_t body = 0;
    size_t at = request.find("Content-Length: ");
    if (at != std::string::npos && at < end) body = std::strtoul(request.c_str() + at + 16, nullptr, 10);
    if (body > (64u << 10)) return;
    while (request.size() < end + 4 + body) {
      ssize_t n = recv(connection, piece, sizeof piece, 0);
      if (n <= 0) return;
      request.append(piece, static_cast<size_t>(n));
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<uint8_t> reply_;  // guarded by mutex_
};

}  // namespace fuzz_support
