#include "platform/tcp_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace plat {

namespace {

bool ipv4_name(int fd, bool peer, sockaddr_in& name, Error& error) {
  socklen_t n = sizeof name;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&name), &n)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &n);
  if (got != 0) {
    error = last_error(peer ? "socket owner: getpeername" : "socket owner: getsockname");
    return false;
  }
  if (name.sin_family != AF_INET) {
    error = {EAFNOSUPPORT, "socket owner: not an IPv4 socket"};
    return false;
  }
  return true;
}

// Asks the kernel's socket table for the one socket of `protocol` that
// `id` names (the protocol decides which end the lookup treats as the
// socket's own) and gives its owner.
bool socket_owner(uint8_t protocol, const inet_diag_sockid& id, uint32_t& uid, Error& error) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) {
    error = last_error("socket owner: netlink socket");
    return false;
  }
  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = protocol;
  request.body.idiag_states = ~0u;
  request.body.id = id;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = last_error("socket owner: netlink send");
    ::close(diag);
    return false;
  }
  alignas(nlmsghdr) char answer[8192];
  const ssize_t got = ::recv(diag, answer, sizeof answer, 0);
  if (got < 0) error = last_error("socket owner: netlink receive");
  ::close(diag);
  if (got < 0) return false;
  int left = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      const int code = e->error != 0 ? -e->error : ENOENT;
      error = {code, std::string("socket owner: ") + std::strerror(code)};
      return false;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      return true;
    }
  }
  error = {ENOENT, "socket owner: the other socket is not on this machine"};
  return false;
}

bool is_loopback(const sockaddr_in& address) { return (ntohl(address.sin_addr.s_addr) >> 24) == 127; }

// This machine's own IPv4 addresses (empty when they cannot be listed).
std::vector<in_addr_t> host_addresses() {
  std::vector<in_addr_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
      out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return out;
}

// Whether the peer of the connected IPv4 socket `fd` is on this machine;
// false also when `fd` is no connected IPv4 socket.
bool is_same_host_peer(int fd) {
  sockaddr_in mine{}, theirs{};
  Error ignored;
  if (!ipv4_name(fd, false, mine, ignored) || !ipv4_name(fd, true, theirs, ignored)) return false;
  if (is_loopback(theirs)) return true;
  return same_host_peer(mine, theirs, host_addresses());
}

}  // namespace

bool same_host_peer(const sockaddr_in& local, const sockaddr_in& peer, const std::vector<in_addr_t>& host_addresses) {
  if (is_loopback(peer) || peer.sin_addr.s_addr == local.sin_addr.s_addr) return true;
  for (in_addr_t a : host_addresses)
    if (a == peer.sin_addr.s_addr) return true;
  return false;
}

bool tcp_peer_uid(int fd, uint32_t& uid, Error& error) {
  sockaddr_in mine{}, theirs{};
  if (!ipv4_name(fd, false, mine, error) || !ipv4_name(fd, true, theirs, error)) return false;
  // A TCP lookup finds the socket whose own end is the source.
  inet_diag_sockid id{};
  id.idiag_sport = theirs.sin_port;
  id.idiag_dport = mine.sin_port;
  id.idiag_src[0] = theirs.sin_addr.s_addr;
  id.idiag_dst[0] = mine.sin_addr.s_addr;
  return socket_owner(IPPROTO_TCP, id, uid, error);
}

bool tcp_peer_is_same_user(int fd) {
  uint32_t uid = 0;
  Error error;
  return tcp_peer_uid(fd, uid, error) && uid == ::geteuid();
}

bool admit_tcp_peer(int fd) { return !is_same_host_peer(fd) || tcp_peer_is_same_user(fd); }

bool admit_tcp_server(int fd) {
  if (!is_same_host_peer(fd)) return true;
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint32_t uid = 0;
    Error error;
    if (tcp_peer_uid(fd, uid, error)) return uid == ::geteuid();
    if (error.code != ENOENT) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool udp_sender_uid(int fd, const sockaddr_in& sender, uint32_t& uid, Error& error) {
  sockaddr_in mine{};
  if (!ipv4_name(fd, false, mine, error)) return false;
  // A UDP lookup finds the socket that would receive a datagram from the
  // source to the destination: the sender's socket, as seen from us. On
  // the any-address the sender reached us on its own loopback address.
  inet_diag_sockid id{};
  id.idiag_sport = mine.sin_port;
  id.idiag_dport = sender.sin_port;
  id.idiag_src[0] = mine.sin_addr.s_addr != htonl(INADDR_ANY) ? mine.sin_addr.s_addr : sender.sin_addr.s_addr;
  id.idiag_dst[0] = sender.sin_addr.s_addr;
  return socket_owner(IPPROTO_UDP, id, uid, error);
}

bool admit_udp_sender(int fd, const sockaddr_in& sender) {
  if (sender.sin_family != AF_INET || !is_loopback(sender)) return true;
  uint32_t uid = 0;
  Error error;
  return udp_sender_uid(fd, sender, uid, error) && uid == ::geteuid();
}

}  // namespace plat
