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

// One end of a TCP connection as the socket table keys it: the family, the
// 16 address bytes (an IPv4 address in the first 4) and the port, both in
// network order.
struct End {
  int family = AF_UNSPEC;
  uint8_t address[16]{};
  uint16_t port = 0;
};

// An IPv4 address inside an IPv6 one (::ffff:a.b.c.d) is that IPv4 end:
// a dual-stack socket reaches IPv4 peers so.
End end_of(const sockaddr_storage& name) {
  End end;
  if (name.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(name);
    end.family = AF_INET;
    std::memcpy(end.address, &v4.sin_addr, 4);
    end.port = v4.sin_port;
  } else if (name.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(name);
    end.port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      end.family = AF_INET;
      std::memcpy(end.address, &v6.sin6_addr.s6_addr[12], 4);
    } else {
      end.family = AF_INET6;
      std::memcpy(end.address, &v6.sin6_addr, 16);
    }
  }
  return end;
}

// The same IPv4 end as an IPv6 dual-stack socket sees it.
End mapped(const End& v4) {
  End end = v4;
  end.family = AF_INET6;
  std::memset(end.address, 0, 16);
  end.address[10] = end.address[11] = 0xff;
  std::memcpy(&end.address[12], v4.address, 4);
  return end;
}

bool tcp_ends(int fd, End& mine, End& theirs, Error& error) {
  sockaddr_storage local{}, peer{};
  socklen_t n = sizeof local, m = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) {
    error = last_error("socket owner: getsockname");
    return false;
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) {
    error = last_error("socket owner: getpeername");
    return false;
  }
  mine = end_of(local);
  theirs = end_of(peer);
  if (mine.family == AF_UNSPEC || theirs.family != mine.family) {
    error = {EAFNOSUPPORT, "socket owner: not an IPv4 or IPv6 socket"};
    return false;
  }
  return true;
}

bool is_loopback(const End& end) {
  if (end.family == AF_INET) return end.address[0] == 127;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return end.family == AF_INET6 && std::memcmp(end.address, kLoopback6, 16) == 0;
}

bool same_address(const End& a, const End& b) {
  return a.family == b.family && std::memcmp(a.address, b.address, a.family == AF_INET ? 4 : 16) == 0;
}

// Asks the kernel's socket table for the one socket of `protocol` and
// `family` that `id` names (the protocol decides which end the lookup
// treats as the socket's own) and gives its owner.
bool socket_owner(uint8_t family, uint8_t protocol, const inet_diag_sockid& id, uint32_t& uid, Error& error) {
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
  request.body.sdiag_family = family;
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

// The owner of the TCP socket whose own end is `source` and whose peer is
// `destination`.
bool tcp_socket_owner(const End& source, const End& destination, uint32_t& uid, Error& error) {
  inet_diag_sockid id{};
  id.idiag_sport = source.port;
  id.idiag_dport = destination.port;
  std::memcpy(id.idiag_src, source.address, sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, destination.address, sizeof id.idiag_dst);
  return socket_owner(static_cast<uint8_t>(source.family), IPPROTO_TCP, id, uid, error);
}

bool is_loopback(const sockaddr_in& address) { return (ntohl(address.sin_addr.s_addr) >> 24) == 127; }

// This machine's own IPv4 and IPv6 addresses (empty when they cannot be
// listed).
std::vector<End> host_addresses() {
  std::vector<End> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    sockaddr_storage name{};
    if (i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(&name, i->ifa_addr, sizeof(sockaddr_in));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(&name, i->ifa_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    out.push_back(end_of(name));
  }
  ::freeifaddrs(list);
  return out;
}

// Whether the peer of the connected TCP socket `fd` (IPv4, IPv6 or an IPv4
// peer of a dual-stack socket) is on this machine; false also when `fd` is
// no connected socket of those families.
bool is_same_host_peer(int fd) {
  End mine, theirs;
  Error ignored;
  if (!tcp_ends(fd, mine, theirs, ignored)) return false;
  if (is_loopback(theirs) || same_address(theirs, mine)) return true;
  for (const End& a : host_addresses())
    if (same_address(a, theirs)) return true;
  return false;
}

}  // namespace

bool same_host_peer(const sockaddr_in& local, const sockaddr_in& peer, const std::vector<in_addr_t>& host_addresses) {
  if (is_loopback(peer) || peer.sin_addr.s_addr == local.sin_addr.s_addr) return true;
  for (in_addr_t a : host_addresses)
    if (a == peer.sin_addr.s_addr) return true;
  return false;
}

bool is_this_machine(const sockaddr* address) {
  if (address == nullptr) return false;
  sockaddr_storage name{};
  if (address->sa_family == AF_INET) {
    std::memcpy(&name, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6) {
    std::memcpy(&name, address, sizeof(sockaddr_in6));
  } else {
    return false;
  }
  const End end = end_of(name);
  if (is_loopback(end)) return true;
  for (const End& a : host_addresses())
    if (same_address(a, end)) return true;
  return false;
}

bool tcp_peer_uid(int fd, uint32_t& uid, Error& error) {
  End mine, theirs;
  if (!tcp_ends(fd, mine, theirs, error)) return false;
  // A TCP lookup finds the socket whose own end is the source. An IPv4
  // peer's socket is either an IPv4 one or a dual-stack IPv6 one.
  if (tcp_socket_owner(theirs, mine, uid, error)) return true;
  if (theirs.family != AF_INET || error.code != ENOENT) return false;
  return tcp_socket_owner(mapped(theirs), mapped(mine), uid, error);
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
  return socket_owner(AF_INET, IPPROTO_UDP, id, uid, error);
}

bool admit_udp_sender(int fd, const sockaddr_in& sender) {
  if (sender.sin_family != AF_INET || !is_loopback(sender)) return true;
  uint32_t uid = 0;
  Error error;
  return udp_sender_uid(fd, sender, uid, error) && uid == ::geteuid();
}

}  // namespace plat
