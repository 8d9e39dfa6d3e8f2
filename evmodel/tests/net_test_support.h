// Test helper for the network side of the message model: loopback
// addresses, free ports, and a session that records what reaches it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "evmodel/include/session.h"

namespace evmodel_test {

inline constexpr uint32_t kLoopback = 0x7F000001;

inline GMAddrEx loopback(uint16_t port) {
  GMAddrEx addr(port);
  addr.ipv4 = kLoopback;
  return addr;
}

// A loopback port of `type` (SOCK_STREAM, SOCK_DGRAM) that was free a
// moment ago.
inline uint16_t free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// A loopback TCP port that refuses every connection while the object
// lives: bound and never listening. A port merely found free can be taken
// by another process meanwhile, and a connect to a free port in the
// ephemeral range can even pick it as its own source and reach itself.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof sa;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port_ = ntohs(sa.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }  // 0 when none could be bound

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A loopback address of `type` on which `listen` (a call that adds the
// core's listener for the address it is given) succeeded. A port found free
// can be taken by another process before the core binds it: then another
// port is tried. Port 0 when none could be listened on.
template <class Listen>
GMAddrEx listen_on_free_port(int type, Listen&& listen) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const GMAddrEx addr = loopback(free_port(type));
    if (listen(addr) == AM_SUCCESS) return addr;
  }
  return loopback(0);
}

// Records "id:body:remote session id" per message (or the sender's
// protocol in place of the id with `protocol_tag`), every post result,
// every stream set-up, and the last sender.
class RecordingSession : public Session {
 public:
  explicit RecordingSession(bool protocol_tag = false) : Session(false, true), protocol_tag_(protocol_tag) {}

  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  std::vector<AM_ECODE> posts() {
    std::lock_guard<std::mutex> guard(lock_);
    return posts_;
  }
  std::vector<std::pair<AM_ECODE, MsgStream>> streams() {
    std::lock_guard<std::mutex> guard(lock_);
    return streams_;
  }
  GMEmbedSmartPtr<Sender> sender() {
    std::lock_guard<std::mutex> guard(lock_);
    return sender_;
  }
  std::atomic<bool> started_ok{false};

 protected:
  void on_start(AM_ECODE result) override { started_ok = result == AM_SUCCESS; }
  void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>& sender) override {
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t tag = protocol_tag_ ? uint64_t(sender->protocol()) : sender->remote_sid();
    messages_.push_back(std::to_string(msg_id) + ":" + std::string(msg->body() ? msg->body() : "", msg->length()) +
                        ":" + std::to_string(tag));
    sender_ = sender;
  }
  void on_setup_msg_stream(AM_ECODE result, const MsgStream& stream, const GMAddrEx&,
                           GMEmbedSmartPtr<CtxObj>&) override {
    std::lock_guard<std::mutex> guard(lock_);
    streams_.emplace_back(result, stream);
  }
  void on_post_remote_msg(AM_ECODE result, const MsgDest&, unsigned int, const GMAddrEx&,
                          GMEmbedSmartPtr<CtxObj>&) override {
    std::lock_guard<std::mutex> guard(lock_);
    posts_.push_back(result);
  }

 private:
  const bool protocol_tag_;
  std::mutex lock_;
  std::vector<std::string> messages_;
  std::vector<AM_ECODE> posts_;
  std::vector<std::pair<AM_ECODE, MsgStream>> streams_;
  GMEmbedSmartPtr<Sender> sender_;
};

}  // namespace evmodel_test
