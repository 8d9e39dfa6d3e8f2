#include "platform/tcp_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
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

// Opens a netlink socket and sends it the socket table request `body`
// (`flags` beside NLM_F_REQUEST); the socket to read the answer from, or
// -1 with `error` set.
int ask_socket_table(const inet_diag_req_v2& body, uint16_t flags, Error& error) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) {
    error = last_error("socket owner: netlink socket");
    return -1;
  }
  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  request.body = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = last_error("socket owner: netlink send");
    ::close(diag);
    return -1;
  }
  return diag;
}

// Asks the kernel's socket table for the one socket of `protocol` and
// `family` that `id` names (the protocol decides which end the lookup
// treats as the socket's own) and gives its owner.
bool socket_owner(uint8_t family, uint8_t protocol, const inet_diag_sockid& id, uint32_t& uid, Error& error,
                  int* state = nullptr) {
  inet_diag_req_v2 body{};
  body.sdiag_family = family;
  body.sdiag_protocol = protocol;
  body.idiag_states = ~0u;
  body.id = id;
  body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const int diag = ask_socket_table(body, 0, error);
  if (diag < 0) return false;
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
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      uid = msg->idiag_uid;
      if (state != nullptr) *state = msg->idiag_state;
      return true;
    }
  }
  error = {ENOENT, "socket owner: the other socket is not on this machine"};
  return false;
}

// The owner of the TCP socket whose own end is `source` and whose peer is
// `destination`.
bool tcp_socket_owner(const End& source, const End& destination, uint32_t& uid, Error& error,
                      int* state = nullptr) {
  inet_diag_sockid id{};
  id.idiag_sport = source.port;
  id.idiag_dport = destination.port;
  std::memcpy(id.idiag_src, source.address, sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, destination.address, sizeof id.idiag_dst);
  return socket_owner(static_cast<uint8_t>(source.family), IPPROTO_TCP, id, uid, error, state);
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

bool is_any(const End& end) {
  static const uint8_t kZero[16] = {};
  return std::memcmp(end.address, kZero, end.family == AF_INET ? 4 : 16) == 0;
}

// Whether a connection between `mine` and `theirs` stays on this machine.
bool is_same_host(const End& mine, const End& theirs) {
  if (is_loopback(theirs) || is_any(theirs) || same_address(theirs, mine)) return true;
  for (const End& a : host_addresses())
    if (same_address(a, theirs)) return true;
  return false;
}

std::string text_of(const End& end) {
  char text[INET6_ADDRSTRLEN] = "?";
  ::inet_ntop(end.family, end.address, text, sizeof text);
  const std::string port = std::to_string(ntohs(end.port));
  return end.family == AF_INET6 ? "[" + std::string(text) + "]:" + port : std::string(text) + ":" + port;
}

constexpr int kEstablished = 1;  // TCP_ESTABLISHED
constexpr int kCloseWait = 8;    // TCP_CLOSE_WAIT: the other side already closed
constexpr int kListen = 10;      // TCP_LISTEN

// Whether the server side's state says the server took the connection:
// established, or closing after that. Not a connection still in the
// handshake (SYN_RECV, and the kernel's request entries a deferred accept
// keeps), nor anything that is no connection.
bool taken(int state) {
  switch (state) {
    case 1:   // ESTABLISHED
    case 4:   // FIN_WAIT1
    case 5:   // FIN_WAIT2
    case 6:   // TIME_WAIT
    case 8:   // CLOSE_WAIT
    case 9:   // LAST_ACK
    case 11:  // CLOSING
      return true;
    default:
      return false;
  }
}

int tcp_state(int fd) {
  tcp_info info{};
  socklen_t n = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0) return -1;
  return info.tcpi_state;
}

// The server side's entry of the connection between `mine` and `theirs`
// (an IPv4 one may belong to a dual-stack IPv6 socket): its owner and
// state. ENOENT when there is none.
bool tcp_peer_entry(const End& mine, const End& theirs, uint32_t& uid, int& state, Error& error) {
  // A TCP lookup finds the socket whose own end is the source. An IPv4
  // peer's socket is either an IPv4 one or a dual-stack IPv6 one.
  if (tcp_socket_owner(theirs, mine, uid, error, &state)) return true;
  if (theirs.family != AF_INET || error.code != ENOENT) return false;
  return tcp_socket_owner(mapped(theirs), mapped(mine), uid, error, &state);
}

// A listening socket that may have taken a connection.
struct Listening {
  uint32_t uid = 0;
  uint32_t inode = 0;
  uint64_t cookie = 0;  // the kernel's id of the socket, never reused
};

// Every listening TCP socket that a connection to `to` may have reached:
// on its address or on the any-address of its port, an IPv4 one also on a
// dual-stack IPv6 socket.
bool listeners_for(const End& to, std::vector<Listening>& out, Error& error) {
  for (const int family : {AF_INET, AF_INET6}) {
    if (to.family == AF_INET6 && family == AF_INET) continue;
    inet_diag_req_v2 body{};
    body.sdiag_family = static_cast<uint8_t>(family);
    body.sdiag_protocol = IPPROTO_TCP;
    body.idiag_states = 1u << kListen;
    const int diag = ask_socket_table(body, NLM_F_DUMP, error);
    if (diag < 0) return false;
    const End wanted = (family == AF_INET6 && to.family == AF_INET) ? mapped(to) : to;
    bool done = false;
    // A dump comes in parts; a bound on them keeps a table that never ends
    // from holding us.
    for (int part = 0; part < 100000 && !done; ++part) {
      alignas(nlmsghdr) char answer[16384];
      const ssize_t got = ::recv(diag, answer, sizeof answer, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        error = last_error("netlink receive");
        ::close(diag);
        return false;
      }
      int left = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          const int code = e->error != 0 ? -e->error : EIO;
          error = {code, std::strerror(code)};
          ::close(diag);
          return false;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (msg->id.idiag_sport != wanted.port) continue;
        End bound;
        bound.family = family;
        std::memcpy(bound.address, msg->id.idiag_src, 16);
        if (family == AF_INET) std::memset(bound.address + 4, 0, 12);
        if (!same_address(bound, wanted) && !is_any(bound)) continue;
        if (family == AF_INET6 && to.family == AF_INET && is_any(bound)) {
          // A listener on [::] takes IPv4 connections unless it is IPv6 only.
          bool v6only = false;
          int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
          for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes))
            if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
              v6only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
          if (v6only) continue;
        }
        uint64_t cookie = 0;
        std::memcpy(&cookie, msg->id.idiag_cookie, sizeof cookie);
        out.push_back({msg->idiag_uid, msg->idiag_inode, cookie});
      }
    }
    ::close(diag);
    if (!done) {
      error = {EIO, "the socket table did not end"};
      return false;
    }
  }
  return true;
}

// The effective uid of a process, from its status (the owner of its
// /proc folder is root's when it is not dumpable).
bool effective_uid_of(const std::string& process, uint32_t& uid) {
  FILE* status = std::fopen(("/proc/" + process + "/status").c_str(), "re");
  if (status == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      uid = effective;
      found = true;
      break;
    }
  }
  std::fclose(status);
  return found;
}

// Listeners already found held by our own user alone, by the kernel's
// cookie (never reused while the machine runs): our servers are asked for
// at every connection, and looking through /proc costs milliseconds. An
// entry serves for a while only, so a listener handed to another user
// later is seen again.
constexpr auto kHeldFor = std::chrono::seconds(10);
constexpr size_t kHeldEntries = 64;

struct HeldByUs {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::chrono::steady_clock::time_point>> entries;  // guarded by mutex
};

HeldByUs& held_table() {
  static HeldByUs* table = new HeldByUs;  // lives to the exit: connections may be checked that late
  return *table;
}

bool held_by_us(const Listening& l) {
  HeldByUs& table = held_table();
  std::lock_guard hold(table.mutex);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [cookie, when] : table.entries)
    if (cookie == l.cookie && now - when < kHeldFor) return true;
  return false;
}

void remember_held_by_us(const Listening& l) {
  HeldByUs& table = held_table();
  std::lock_guard hold(table.mutex);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(table.entries, [&](const auto& e) { return e.first == l.cookie || now - e.second >= kHeldFor; });
  if (table.entries.size() >= kHeldEntries) table.entries.erase(table.entries.begin());
  table.entries.emplace_back(l.cookie, now);
}

// Who holds the socket `inode`: the effective uid of a process that has it
// among its descriptors. When several do and they differ, another user's
// is given. False when no process we may look into holds it.
bool holder_of(uint32_t inode, uint32_t& uid) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const uint32_t me = ::geteuid();
  bool found = false;
  while (const dirent* p = ::readdir(processes)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    const std::string process = p->d_name;
    const std::string folder = "/proc/" + process + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) continue;  // gone, or another user's we may not read
    bool holds = false;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target);
      if (n > 0 && static_cast<size_t>(n) == wanted.size() && std::memcmp(target, wanted.data(), wanted.size()) == 0) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    uint32_t owner = 0;
    if (!holds || !effective_uid_of(process, owner)) continue;
    if (!found || owner != me) uid = owner;
    found = true;
    if (owner != me) break;
  }
  ::closedir(processes);
  return found;
}

// Whether the peer of the connected TCP socket `fd` (IPv4, IPv6 or an IPv4
// peer of a dual-stack socket) is on this machine; false also when `fd` is
// no connected socket of those families.
bool is_same_host_peer(int fd) {
  End mine, theirs;
  Error ignored;
  return tcp_ends(fd, mine, theirs, ignored) && is_same_host(mine, theirs);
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
  if (is_loopback(end) || is_any(end)) return true;  // a connect to the any-address reaches this machine
  for (const End& a : host_addresses())
    if (same_address(a, end)) return true;
  return false;
}

bool tcp_peer_uid(int fd, uint32_t& uid, Error& error) {
  End mine, theirs;
  if (!tcp_ends(fd, mine, theirs, error)) return false;
  int state = 0;
  return tcp_peer_entry(mine, theirs, uid, state, error);
}

bool tcp_peer_is_same_user(int fd) {
  uint32_t uid = 0;
  Error error;
  return tcp_peer_uid(fd, uid, error) && uid == ::geteuid();
}

bool admit_tcp_peer(int fd) { return !is_same_host_peer(fd) || tcp_peer_is_same_user(fd); }

bool admit_tcp_server(int fd, std::string& why) {
  End mine, theirs;
  Error error;
  if (!tcp_ends(fd, mine, theirs, error)) {
    why = "the connection cannot be checked (" + error.message + ")";
    return false;
  }
  if (!is_same_host(mine, theirs)) return true;
  const std::string where = text_of(theirs);
  if (const int state = tcp_state(fd); state != kEstablished && state != kCloseWait) {
    why = "the connection to " + where + " is not established";
    return false;
  }
  const uint32_t me = ::geteuid();
  // The listener is what decides who reads our bytes: the connection's
  // own entry on the server side is no proof, a connection the server has
  // not taken yet (a deferred accept, a full queue) shows as root's.
  std::vector<Listening> listeners;
  if (!listeners_for(theirs, listeners, error)) {
    why = "the listener at " + where + " cannot be found (" + error.message + ")";
    return false;
  }
  if (listeners.empty()) {
    why = "no process listens at " + where;
    return false;
  }
  for (const Listening& l : listeners) {
    if (l.uid != me) {
      why = where + " is held by user id " + std::to_string(l.uid);
      return false;
    }
  }
  for (const Listening& l : listeners) {
    uint32_t holder = 0;
    if (!held_by_us(l)) {
      if (!holder_of(l.inode, holder)) {
        why = "no process of this user holds the listener at " + where;
        return false;
      }
      if (holder != me) {
        why = where + " is held by a process of user id " + std::to_string(holder);
        return false;
      }
      remember_held_by_us(l);
    }
  }
  // On loopback a connect completes when the server's answer arrives,
  // which can be before the server side has the connection's socket: a
  // server side that has not taken the connection yet is asked for again,
  // for up to about 200 ms, and refused as half-open after that. Its own
  // owner proves nothing (the kernel may show it as root's until it is
  // accepted); the listener above decided who it is.
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint32_t uid = 0;
    int state = 0;
    if (tcp_peer_entry(mine, theirs, uid, state, error)) {
      if (taken(state)) return true;
    } else if (error.code != ENOENT) {
      why = "the connection to " + where + " cannot be checked (" + error.message + ")";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  why = "the server at " + where + " has not taken the connection (half-open)";
  return false;
}

bool admit_tcp_server(int fd) {
  std::string ignored;
  return admit_tcp_server(fd, ignored);
}

std::string foreign_server_at(const std::string& host, uint16_t port, int limit_ms) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return "";
  std::string said;
  for (const addrinfo* a = found; a != nullptr && said.empty(); a = a->ai_next) {
    if (!is_this_machine(a->ai_addr)) continue;
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool made = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!made && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int code = 0;
      socklen_t n = sizeof code;
      made = ::poll(&p, 1, limit_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &n) == 0 && code == 0;
    }
    if (made) admit_tcp_server(fd, said);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return said;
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
