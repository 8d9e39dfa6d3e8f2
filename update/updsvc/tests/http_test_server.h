// A loopback HTTP/1.1 server for the update tests: answers each request by
// its path from a table (status, body, chunked or not) and records the
// requests it saw. One thread; one request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  };

  // The pattern byte at `offset` of a generated body.
  static char pattern_byte(size_t offset) { return char('a' + offset % 26); }

  HttpTestServer() {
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
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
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
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) serve(c);
    }
  }
  static bool send_all(int c, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      const ssize_t n = ::send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }
  static bool read_some(int c, std::string& in) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, size_t(n));
    return true;
  }
  void serve(int c) {
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos)
      if (!read_some(c, in)) return (void)::close(c);
    const size_t head_end = in.find("\r\n\r\n") + 4;
    size_t content_length = 0;
    const size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) content_length = std::stoul(in.substr(cl + 16));
    while (in.size() < head_end + content_length)
      if (!read_some(c, in)) return (void)::close(c);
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
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    if (reply.generated > 0) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      send_all(c, out);
      std::string part(65536, '\0');
      for (size_t at = 0; at < reply.generated && !stop_; at += part.size()) {
        part.resize(std::min<size_t>(65536, reply.generated - at));
        for (size_t i = 0; i < part.size(); ++i) part[i] = pattern_byte(at + i);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        if (!send_all(c, size + part + "\r\n")) break;
      }
      send_all(c, "0\r\n\r\n");
      ::shutdown(c, SHUT_WR);
      ::close(c);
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
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, Reply> replies_;  // guarded by lock_
  std::vector<std::string> requests_;     // guarded by lock_
};

}  // namespace updsvc_test
