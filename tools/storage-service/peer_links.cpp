/*
 * Carries one request at a time over a blocking connection to another service and checks that the
 * reply belongs to it. call() takes an idle link or opens one, sends, reads the head and then the
 * body, and gives the link back or drops it. A descriptor is in `busy_` while a call uses it and
 * in `idle_` between calls, and the mutex covers both sets but not the network I/O.
 */
#include "tools/storage-service/peer_links.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/tcp_peer.h"
#include "storage/common/sa_error.h"
#include "storage/wire/msg_data.h"
#include "tools/storage-service/socket_io.h"

namespace {

// Largest reply body we follow: a 1 MiB read and its fields.
constexpr uint32_t kMaxReplyBody = kMaxIoLength + 65536;
// Room for a request's fields (paths and address lists included).
constexpr uint32_t kFieldsBuffer = 8192;

uint64_t key_of(const AddrRecord& a) { return (static_cast<uint64_t>(a.ipv4) << 16) | a.port; }

}  // namespace

PeerLinks::PeerLinks(uint32_t timeout_ms) : timeout_ms_(timeout_ms) {}

// Closes idle links only; a busy one is closed by the call that holds it, so calls must have
// returned before the object goes.
PeerLinks::~PeerLinks() {
  stop();
  std::lock_guard hold(mutex_);
  for (const auto& [key, fd] : idle_) ::close(fd);
  idle_.clear();
}

void PeerLinks::stop() {
  std::lock_guard hold(mutex_);
  stopped_ = true;
  // Shut down but not closed: the waiting thread wakes, and the descriptor number cannot be reused
  // until that thread closes it.
  for (int fd : busy_) ::shutdown(fd, SHUT_RDWR);
}

int PeerLinks::take(const AddrRecord& address, uint32_t& error) {
  error = sa_err::kNotConnected;
  if (address.port == 0 || (address.ipv4 >> 24) != 127) {
    std::fprintf(stderr, "storage-service: no link to %s: not a loopback address\n", address.toText().c_str());
    return -1;
  }
  {
    std::lock_guard hold(mutex_);
    if (stopped_) return -1;
    auto it = idle_.find(key_of(address));
    if (it != idle_.end()) {
      const int fd = it->second;
      idle_.erase(it);
      busy_.insert(fd);
      return fd;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A timeout of 2500 ms becomes 2 s and 500000 us.
  timeval limit{static_cast<time_t>(timeout_ms_ / 1000), static_cast<suseconds_t>((timeout_ms_ % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address.port);
  to.sin_addr.s_addr = htonl(address.ipv4);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  if (std::string why; !plat::admit_tcp_server(fd, why)) {
    std::fprintf(stderr, "storage-service: the service at %s is refused (%s); nothing sent\n",
                 address.toText().c_str(), why.c_str());
    ::close(fd);
    return -1;
  }
  std::lock_guard hold(mutex_);
  // stop() may have run during the connect, when this descriptor was not yet in `busy_` to be cut.
  if (stopped_) {
    ::close(fd);
    return -1;
  }
  busy_.insert(fd);
  return fd;
}

void PeerLinks::give_back(const AddrRecord& address, int fd) {
  std::lock_guard hold(mutex_);
  busy_.erase(fd);
  if (stopped_) {
    ::close(fd);
    return;
  }
  idle_.emplace(key_of(address), fd);
}

void PeerLinks::drop(int fd) {
  std::lock_guard hold(mutex_);
  // Leaves `busy_` before the close, under one lock; otherwise stop() could shut down an unrelated
  // descriptor that got the same number.
  busy_.erase(fd);
  ::close(fd);
}

uint32_t PeerLinks::call(const AddrRecord& address, CmdHead& request, const uint8_t* data, uint32_t length,
                         CmdHead& response) {
  request.cmd_id = next_cmd_id();
  std::vector<uint8_t> bytes(kFieldsBuffer);
  try {
    XS_Buffer writer(bytes.data(), kFieldsBuffer);
    request.serialize(writer);
    bytes.resize(writer.written());
  } catch (const XS_NoSpaceException&) {
    return sa_err::kInvalid;
  }
  uint32_t error = 0;
  const int fd = take(address, error);
  if (fd < 0) return error;
  if (!write_full(fd, bytes.data(), bytes.size()) || (length != 0 && !write_full(fd, data, length))) {
    drop(fd);
    return sa_err::kNotConnected;
  }
  std::vector<uint8_t> reply(kCmdHeadSize);
  if (!read_full(fd, reply.data(), kCmdHeadSize)) {
    // Read before drop(), whose close may change errno.
    const bool late = errno == EAGAIN || errno == EWOULDBLOCK;
    drop(fd);
    return late ? sa_err::kTimedOut : sa_err::kNotConnected;
  }
  CmdHead head;
  if (!peek_cmd_head(reply.data(), kCmdHeadSize, head) || head.body_length > kMaxReplyBody ||
      head.cmd_type != request.cmd_type + 1 || head.cmd_id != request.cmd_id || head.passwd != request.passwd) {
    std::fprintf(stderr, "storage-service: a reply from %s that does not answer our request; link closed\n",
                 address.toText().c_str());
    drop(fd);
    return sa_err::kProtocol;
  }
  reply.resize(kCmdHeadSize + head.body_length);
  if (!read_full(fd, reply.data() + kCmdHeadSize, head.body_length)) {
    const bool late = errno == EAGAIN || errno == EWOULDBLOCK;
    drop(fd);
    return late ? sa_err::kTimedOut : sa_err::kNotConnected;
  }
  // The whole reply has been read, so the link stands at a message boundary and can be reused even
  // if the body does not parse below.
  give_back(address, fd);
  try {
    XS_Buffer reader(reply.data(), static_cast<uint32_t>(reply.size()));
    response.unserialize(reader);
  } catch (const std::exception&) {
    return sa_err::kProtocol;
  }
  return 0;
}
