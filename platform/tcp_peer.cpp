#include "platform/tcp_peer.h"

#include "platform/socket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

bool tcp_peer_uid(int fd, uint32_t& uid, Error& error) {
  sockaddr_in mine{}, theirs{};
  socklen_t n = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0) {
    error = last_error("tcp peer: getsockname");
    return false;
  }
  if (mine.sin_family != AF_INET) {
    error = {EAFNOSUPPORT, "tcp peer: not an IPv4 socket"};
    return false;
  }
  n = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &n) != 0) {
    error = last_error("tcp peer: getpeername");
    return false;
  }
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) {
    error = last_error("tcp peer: netlink socket");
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
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The peer's socket: its source is our destination and the other way.
  request.body.id.idiag_sport = theirs.sin_port;
  request.body.id.idiag_dport = mine.sin_port;
  request.body.id.idiag_src[0] = theirs.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = mine.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = last_error("tcp peer: netlink send");
    ::close(diag);
    return false;
  }
  alignas(nlmsghdr) char answer[8192];
  const ssize_t got = ::recv(diag, answer, sizeof answer, 0);
  if (got < 0) error = last_error("tcp peer: netlink receive");
  ::close(diag);
  if (got < 0) return false;
  int left = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      error = {e->error != 0 ? -e->error : ENOENT, std::string("tcp peer: ") + std::strerror(e->error != 0 ? -e->error : ENOENT)};
      return false;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      uid = m->idiag_uid;
      return true;
    }
  }
  error = {ENOENT, "tcp peer: the peer's socket is not on this machine"};
  return false;
}

bool tcp_peer_is_same_user(int fd) {
  uint32_t uid = 0;
  Error error;
  return tcp_peer_uid(fd, uid, error) && uid == ::geteuid();
}

bool admit_tcp_peer(int fd) { return !is_loopback_peer(fd) || tcp_peer_is_same_user(fd); }

}  // namespace plat
