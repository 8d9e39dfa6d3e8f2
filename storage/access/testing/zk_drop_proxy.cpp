/*
 * Relays packets between each accepted client and its own server connection, one blocking thread
 * per direction. The request side spots the armed operation code and leaves the request's xid in
 * the shared Pair; the answer side drops the packet carrying that xid. Whichever side ends first
 * shuts both sockets, which ends the other too. The mutex guards the arming state, the drop count
 * and the lists the destructor works from.
 */
#include "storage/access/testing/zk_drop_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace access_test {

namespace {

constexpr uint32_t kMaxPacket = 4u << 20;  // ZooKeeper's own jute.maxbuffer is 1 MiB

bool read_all(int fd, void* buffer, size_t length) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    // TCP may deliver a packet in pieces; 0 means the peer closed.
    const ssize_t got = ::recv(fd, at, length, 0);
    if (got <= 0) return false;
    at += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* buffer, size_t length) {
  const auto* at = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    // Without MSG_NOSIGNAL a write to a closed peer would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t put = ::send(fd, at, length, MSG_NOSIGNAL);
    if (put <= 0) return false;
    at += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// One packet with its length prefix; false when the stream ended or broke.
bool read_packet(int fd, std::vector<uint8_t>& packet) {
  uint32_t length = 0;
  if (!read_all(fd, &length, 4)) return false;
  length = ntohl(length);
  if (length > kMaxPacket) return false;
  // The prefix stays in front so the packet can be forwarded as it came: a length of 8 gives 12
  // bytes, with the xid at offset 4 and the operation code at 8.
  packet.resize(4 + length);
  const uint32_t prefix = htonl(length);
  std::memcpy(packet.data(), &prefix, 4);
  return read_all(fd, packet.data() + 4, length);
}

int32_t word_at(const std::vector<uint8_t>& packet, size_t offset) {
  if (packet.size() < offset + 4) return 0;
  uint32_t value = 0;
  std::memcpy(&value, packet.data() + offset, 4);
  return static_cast<int32_t>(ntohl(value));
}

}  // namespace

// Held by pairs_ and both forwarding threads. shut() wakes their blocked calls but keeps the
// descriptors; these close when the last holder lets go, so no thread uses a number the system has
// reused.
struct ZkDropProxy::Pair {
  int client = -1;
  int server = -1;
  std::atomic<bool> dropping{false};
  std::atomic<int32_t> drop_xid{0};
  void shut() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

ZkDropProxy::ZkDropProxy(const std::string& server) {
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos) return;
  server_host_ = server.substr(0, colon);
  server_port_ = static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1));
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof name;
  // Port 0 in the zeroed address lets the kernel pick a free one, which getsockname reads back.
  // port_ is set only after these steps worked, so ok() stays false otherwise.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&name), length) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&name), &length) != 0)
    return;
  port_ = ntohs(name.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ZkDropProxy::~ZkDropProxy() {
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
    for (auto& pair : pairs_) pair->shut();
  }
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    // With the acceptor joined, nothing adds to threads_ any more. The joins run without mutex_,
    // which a forwarding thread may still need.
    std::lock_guard hold(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void ZkDropProxy::arm(int32_t op) {
  std::lock_guard hold(mutex_);
  armed_op_ = op;
}

bool ZkDropProxy::wait_dropped(uint32_t timeout_ms) {
  std::unique_lock hold(mutex_);
  // dropped_ is never reset, so after one loss this returns true at once.
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return dropped_ > 0; });
}

int ZkDropProxy::dropped() {
  std::lock_guard hold(mutex_);
  return dropped_;
}

void ZkDropProxy::accept_loop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    auto pair = std::make_shared<Pair>();
    pair->client = client;
    pair->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(server_port_);
    if (pair->server < 0 || inet_pton(AF_INET, server_host_.c_str(), &target.sin_addr) != 1 ||
        ::connect(pair->server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
      continue;  // the pair's destructor closes both
    std::lock_guard hold(mutex_);
    // The destructor shuts only the pairs already listed. One that was still connecting then must
    // not start threads, or the join could wait on them forever.
    if (stopping_) return;
    pairs_.push_back(pair);
    threads_.emplace_back([this, pair] { client_to_server(pair); });
    threads_.emplace_back([this, pair] { server_to_client(pair); });
  }
}

void ZkDropProxy::client_to_server(std::shared_ptr<Pair> pair) {
  std::vector<uint8_t> packet;
  // The first packet is the session's connect request: no xid.
  for (bool first = true; read_packet(pair->client, packet); first = false) {
    if (!first) {
      const int32_t xid = word_at(packet, 4);
      const int32_t op = word_at(packet, 8);
      std::lock_guard hold(mutex_);
      if (armed_op_ != 0 && op == armed_op_) {
        // One shot, with the xid stored before the flag: armed with 1, a request of xid 7 and code
        // 1 makes the other thread drop the answer carrying 7.
        armed_op_ = 0;
        pair->drop_xid.store(xid);
        pair->dropping.store(true);  // before the server can answer
      }
    }
    if (!write_all(pair->server, packet.data(), packet.size())) break;
  }
  pair->shut();
}

void ZkDropProxy::server_to_client(std::shared_ptr<Pair> pair) {
  std::vector<uint8_t> packet;
  for (bool first = true; read_packet(pair->server, packet); first = false) {
    if (!first && pair->dropping.load() && word_at(packet, 4) == pair->drop_xid.load()) {
      // Done by the server, never heard of by the client.
      std::lock_guard hold(mutex_);
      ++dropped_;
      changed_.notify_all();
      break;
    }
    if (!write_all(pair->client, packet.data(), packet.size())) break;
  }
  pair->shut();
}

}  // namespace access_test
