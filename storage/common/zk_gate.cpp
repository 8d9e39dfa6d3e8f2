#include "storage/common/zk_gate.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_connect.h"
#include "platform/tcp_peer.h"

namespace zkauth {

namespace {

constexpr size_t kBufferBytes = 64 * 1024;  // per direction of one connection
constexpr int kBacklog = 8;

// One server of this machine and the gate's listener that stands for it.
struct Route {
  plat::SocketAddress server;
  int listener = -1;
};

// Bytes read from one side, not yet written to the other.
struct Buffer {
  std::vector<char> bytes = std::vector<char>(kBufferBytes);
  size_t begin = 0;
  size_t end = 0;
  bool empty() const { return begin == end; }
};

// One client connection carried to its server.
struct Pair {
  int client = -1;
  int server = -1;
  Buffer up;    // client -> server
  Buffer down;  // server -> client
  bool dead = false;
};

// Splits "host:port" ("[v6]:port" too); false when there is no port.
bool split_host(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
  return number > 0 && number <= 65535;
}

// The address the client would connect to for `host` (the first the
// resolver gives, as the client tries them in turn).
bool resolve(const std::string& host, const std::string& port, plat::SocketAddress& out) {
  const auto number = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));  // checked by split_host
  if (auto numeric = plat::SocketAddress::from_ip(host.c_str(), number)) {
    out = *numeric;
    return true;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return true;
}

// Moves what `from` has into `buffer` (when empty) and what `buffer` holds
// to `to`. False when either side ended or failed.
bool read_into(int from, Buffer& buffer) {
  const ssize_t got = ::recv(from, buffer.bytes.data(), buffer.bytes.size(), 0);
  if (got > 0) {
    buffer.begin = 0;
    buffer.end = static_cast<size_t>(got);
    return true;
  }
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

bool write_from(int to, Buffer& buffer) {
  const ssize_t put = ::send(to, buffer.bytes.data() + buffer.begin, buffer.end - buffer.begin, MSG_NOSIGNAL);
  if (put >= 0) {
    buffer.begin += static_cast<size_t>(put);
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

struct ZkGate::State {
  std::string hosts;
  std::vector<Route> routes;
  int wake = -1;
  std::thread thread;
  mutable std::mutex mutex;
  std::string refusal;  // guarded by mutex
  std::list<Pair> pairs;  // the gate thread's alone

  ~State() {
    for (Route& route : routes) plat::close_socket(route.listener);
    for (Pair& pair : pairs) {
      plat::close_socket(pair.client);
      plat::close_socket(pair.server);
    }
    if (wake >= 0) ::close(wake);
  }

  void refuse(const std::string& why) {
    std::lock_guard hold(mutex);
    refusal = why;
  }

  // A connection of the client to `route`'s listener: carried on once the
  // server is ours, else closed unanswered.
  void accepted(const Route& route, int client) {
    if (!plat::admit_tcp_peer(client)) {  // only this machine's own user uses the gate
      plat::close_socket(client);
      return;
    }
    plat::Error error;
    const int server = plat::open_socket(route.server.family(), SOCK_STREAM, error);
    if (server < 0 || plat::connect_and_wait(server, route.server).code != 0) {
      plat::close_socket(server);
      plat::close_socket(client);
      return;
    }
    if (!plat::admit_tcp_server(server)) {
      uint32_t uid = 0;
      plat::Error unknown;
      const std::string who =
          plat::tcp_peer_uid(server, uid, unknown) ? "user id " + std::to_string(uid) : "an unknown user";
      refuse("the ZooKeeper address " + route.server.to_string() + " on this machine is held by " + who +
             ", not by this program's user: the cluster credential was not sent there (is ZooKeeper running?)");
      plat::close_socket(server);
      plat::close_socket(client);
      return;
    }
    plat::set_no_delay(client, true);
    plat::set_no_delay(server, true);
    Pair& pair = pairs.emplace_back();
    pair.client = client;
    pair.server = server;
  }

  void run() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({wake, POLLIN, 0});
      for (const Route& route : routes) polled.push_back({route.listener, POLLIN, 0});
      for (const Pair& pair : pairs) {
        polled.push_back({pair.client, static_cast<short>((pair.up.empty() ? POLLIN : 0) |
                                                          (pair.down.empty() ? 0 : POLLOUT)), 0});
        polled.push_back({pair.server, static_cast<short>((pair.down.empty() ? POLLIN : 0) |
                                                          (pair.up.empty() ? 0 : POLLOUT)), 0});
      }
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled[0].revents != 0) return;
      size_t at = 1;
      for (const Route& route : routes) {
        if (polled[at++].revents != 0) {
          const int client = ::accept4(route.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client >= 0) accepted(route, client);
        }
      }
      // New pairs were added at the end and were not polled this round.
      for (Pair& pair : pairs) {
        if (at + 1 >= polled.size()) break;
        const short client_events = polled[at++].revents;
        const short server_events = polled[at++].revents;
        bool alive = true;
        if (client_events & POLLIN) alive = read_into(pair.client, pair.up);
        if (alive && (server_events & POLLIN)) alive = read_into(pair.server, pair.down);
        if (alive && !pair.up.empty()) alive = write_from(pair.server, pair.up);
        if (alive && !pair.down.empty()) alive = write_from(pair.client, pair.down);
        const short broken = POLLERR | POLLNVAL;
        if ((client_events | server_events) & broken) alive = false;
        if (((client_events & POLLHUP) && pair.up.empty()) || ((server_events & POLLHUP) && pair.down.empty()))
          alive = false;
        pair.dead = !alive;
      }
      for (auto it = pairs.begin(); it != pairs.end();) {
        if (!it->dead) {
          ++it;
          continue;
        }
        plat::close_socket(it->client);
        plat::close_socket(it->server);
        it = pairs.erase(it);
      }
    }
  }
};

std::unique_ptr<ZkGate> ZkGate::open(const std::string& hosts, std::string& why) {
  auto state = std::make_unique<State>();
  const size_t root = hosts.find('/');
  const std::string servers = hosts.substr(0, root);
  for (size_t at = 0; at <= servers.size();) {
    size_t comma = servers.find(',', at);
    if (comma == std::string::npos) comma = servers.size();
    const std::string text = servers.substr(at, comma - at);
    at = comma + 1;
    if (text.empty()) continue;
    std::string host, port;
    plat::SocketAddress server;
    if (!split_host(text, host, port) || !resolve(host, port, server)) {
      why = "the ZooKeeper address \"" + text + "\" is not understood";
      return nullptr;
    }
    if (!state->hosts.empty()) state->hosts += ",";
    if (!plat::is_this_machine(server.get())) {
      state->hosts += text;
      continue;
    }
    plat::Error error;
    Route& route = state->routes.emplace_back();
    route.server = server;
    route.listener = plat::open_socket(AF_INET, SOCK_STREAM, error);
    plat::SocketAddress bound = plat::SocketAddress::ipv4_loopback(0);
    if (route.listener < 0 || (error = plat::bind_socket(route.listener, bound)).code != 0 ||
        (error = plat::listen_socket(route.listener, kBacklog)).code != 0 ||
        (error = plat::local_address(route.listener, bound)).code != 0) {
      why = "no gate for the ZooKeeper address " + text + ": " + error.message;
      return nullptr;
    }
    state->hosts += bound.to_string();
  }
  if (state->hosts.empty()) {
    why = "no ZooKeeper address given";
    return nullptr;
  }
  if (root != std::string::npos) state->hosts += hosts.substr(root);
  if (!state->routes.empty()) {
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) {
      why = std::string("no gate for ZooKeeper: eventfd: ") + std::strerror(errno);
      return nullptr;
    }
    State* running = state.get();
    state->thread = std::thread([running] { running->run(); });
  }
  return std::unique_ptr<ZkGate>(new ZkGate(std::move(state)));
}

ZkGate::ZkGate(std::unique_ptr<State> state) : state_(std::move(state)) {}

ZkGate::~ZkGate() {
  if (state_->thread.joinable()) {
    const uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
    state_->thread.join();
  }
}

const std::string& ZkGate::hosts() const { return state_->hosts; }

std::string ZkGate::refusal() const {
  std::lock_guard hold(state_->mutex);
  return state_->refusal;
}

}  // namespace zkauth
