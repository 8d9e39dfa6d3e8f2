// RawPeer: a storage peer of the agent's tests that speaks the wire format
// and nothing more, so a test can make it answer what a broken or hostile
// service would. It listens on a loopback TCP port or on a local socket
// name, reads whole messages (32-byte header, then the body), answers
// handshakes as a service would, drops one-way messages, and hands every
// other request to the test's script, whose bytes it sends back as they
// are (nothing at all for an empty answer).
//
// A test can hold the reading of requests of one code after their header
// (stall/resume) to keep the agent's send of it in flight, and can make
// the TCP connections' receive buffers small.
//
// Threads: one accept thread and one per connection; the script runs on a
// connection's thread. The destructor shuts every socket and joins them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_addr_ex.h"
#include "evmodel/aio/tests/unanswering_listener.h"
#include "platform/local_socket.h"
#include "storage/wire/cmd_codes.h"
#include "storage/wire/cmd_head.h"
#include "storage/wire/msg_admin.h"

namespace agent_test {

// One whole message: its header and all its bytes (header included).
struct RawMessage {
  CmdHead head;
  std::vector<uint8_t> bytes;
};

// The bytes of message `m` sent as the answer to `request`: the request's
// ids echoed, the code `code` (0: the request's code plus one). The body
// length is the one `m` serializes to; `extra` bytes follow the fields.
template <class M>
std::vector<uint8_t> answer_bytes(M m, const RawMessage& request, uint32_t code = 0,
                                  const std::vector<uint8_t>& extra = {}) {
  m.cmd_type = code != 0 ? code : request.head.cmd_type + 1;
  m.cmd_id = request.head.cmd_id;
  m.passwd = request.head.passwd;
  std::vector<uint8_t> out(1 << 16);
  XS_Buffer writer(out.data(), static_cast<uint32_t>(out.size()));
  m.serialize(writer);
  out.resize(writer.written());
  out.insert(out.end(), extra.begin(), extra.end());
  const uint32_t body = static_cast<uint32_t>(out.size() - kCmdHeadSize);
  std::memcpy(out.data(), &body, 4);
  return out;
}

class RawPeer {
 public:
  using Script = std::function<std::vector<uint8_t>(const RawMessage& request)>;
  struct Options {
    std::string local_name;  // not empty: listen on this local socket name, not on TCP
    int receive_buffer = 0;  // not 0: SO_RCVBUF of the TCP connections
  };

  explicit RawPeer(Script script) : RawPeer(std::move(script), Options()) {}
  RawPeer(Script script, Options options) : script_(std::move(script)), options_(options) {
    if (!options_.local_name.empty()) {
      plat::Error error;
      listener_ = plat::listen_local(options_.local_name, error);
      EXPECT_GE(listener_, 0) << error.message;
    } else {
      listener_ = aio::test::listen_on_loopback(64, port_, options_.receive_buffer);
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~RawPeer() {
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      changed_.notify_all();
    }
    accept_thread_.join();
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  GMAddrEx address() const { return addr_v4(0x7F000001, port_); }

  // Headers of requests of code `code` seen so far, whole or not.
  std::vector<CmdHead> heads_of(uint32_t code) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<CmdHead> out;
    for (const CmdHead& h : heads_) {
      if (h.cmd_type == code) out.push_back(h);
    }
    return out;
  }

  // Requests of code `code` received whole so far.
  std::vector<RawMessage> of(uint32_t code) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<RawMessage> out;
    for (const RawMessage& m : received_) {
      if (m.head.cmd_type == code) out.push_back(m);
    }
    return out;
  }

  // Requests of code `code` are read only up to their header until resume().
  void stall(uint32_t code) {
    std::lock_guard<std::mutex> hold(lock_);
    stall_code_ = code;
  }
  void resume() {
    std::lock_guard<std::mutex> hold(lock_);
    stall_code_ = 0;
    changed_.notify_all();
  }
  // True while a connection holds a request at its header.
  bool holding() {
    std::lock_guard<std::mutex> hold(lock_);
    return holding_ > 0;
  }

 private:
  void accept_loop() {
    while (!stopping_.load()) {
      int fd = -1;
      if (!options_.local_name.empty()) {
        plat::Error error;
        fd = plat::accept_local(listener_, error);
      } else {
        fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      if (fd < 0) {
        if (stopping_.load()) return;
        continue;
      }
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_.load()) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool read_all(int fd, uint8_t* to, size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, to, n, 0);
      if (got <= 0) return false;
      to += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  static void write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<size_t>(sent);
    }
  }

  void serve(int fd) {
    for (;;) {
      RawMessage m;
      m.bytes.resize(kCmdHeadSize);
      if (!read_all(fd, m.bytes.data(), kCmdHeadSize)) return;
      if (!peek_cmd_head(m.bytes.data(), kCmdHeadSize, m.head) || m.head.body_length > (8u << 20)) return;
      {
        std::unique_lock<std::mutex> hold(lock_);
        heads_.push_back(m.head);
        if (stall_code_ != 0 && m.head.cmd_type == stall_code_) {
          ++holding_;
          changed_.wait(hold, [&] { return stall_code_ == 0 || stopping_.load(); });
          --holding_;
        }
      }
      m.bytes.resize(kCmdHeadSize + m.head.body_length);
      if (!read_all(fd, m.bytes.data() + kCmdHeadSize, m.head.body_length)) return;
      {
        std::lock_guard<std::mutex> hold(lock_);
        received_.push_back(m);
      }
      switch (m.head.cmd_type) {
        case SA_KEEP_CON_ALIVE:
        case SA_RELEASE_BLOCK:
          break;
        case SA_SHAKE_HAND_REQ: {
          ShakeHandResp r;
          r.key = address();
          r.addresses = {address()};
          write_all(fd, answer_bytes(r, m));
          break;
        }
        default:
          write_all(fd, script_(m));
      }
    }
  }

  Script script_;
  Options options_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> fds_;               // guarded by lock_
  std::vector<std::thread> threads_;   // guarded by lock_ (joined after the accept thread)
  std::vector<RawMessage> received_;   // guarded by lock_
  std::vector<CmdHead> heads_;         // guarded by lock_
  uint32_t stall_code_ = 0;            // guarded by lock_
  int holding_ = 0;                    // guarded by lock_
};

}  // namespace agent_test
