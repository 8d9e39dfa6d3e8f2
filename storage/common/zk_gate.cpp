#include "storage/common/zk_gate.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/tcp_peer.h"

namespace zkauth {

namespace {

constexpr size_t kBufferBytes = 64 * 1024;  // per direction of one connection
constexpr int kBacklog = 8;
// A server of this machine takes a connection at once unless its queue is
// full or it does not accept at all; past this it is told as unreachable
// (the kernel alone would wait about two minutes). Two of the kernel's
// repeated connection requests fit in it.
constexpr int kConnectLimitMs = 4000;

// One server of the connect string that has an address on this machine,
// and the gate's listener that stands for it. Its addresses are tried in
// turn, as the client would.
struct Route {
  std::string text;  // as the connect string gives it
  std::vector<plat::SocketAddress> servers;
  int listener = -1;
};

// Bytes read from one side, not yet written to the other.
struct Buffer {
  std::vector<char> bytes = std::vector<char>(kBufferBytes);
  size_t begin = 0;
  size_t end = 0;
  bool empty() const { return begin == end; }
};

// One client connection carried to its server. While `connecting`, the
// connect to `route->servers[next - 1]` is under way until `deadline`, and
// nothing of the client's is read.
struct Pair {
  int client = -1;
  int server = -1;
  const Route* route = nullptr;
  size_t next = 0;
  bool connecting = false;
  std::chrono::steady_clock::time_point deadline;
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

// Every address the client may connect to for `host`, in the resolver's
// order (the client tries them in turn).
bool resolve(const std::string& host, const std::string& port, std::vector<plat::SocketAddress>& out) {
  const auto number = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));  // checked by split_host
  if (auto numeric = plat::SocketAddress::from_ip(host.c_str(), number)) {
    out.push_back(*numeric);
    return true;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    plat::SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return !out.empty();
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

  // A connection of the client to `route`'s listener: carried on once a
  // server of it answered and is ours, else closed unanswered.
  void accepted(const Route& route, int client) {
    if (!plat::admit_tcp_peer(client)) {  // only this machine's own user uses the gate
      plat::close_socket(client);
      return;
    }
    Pair& pair = pairs.emplace_back();
    pair.client = client;
    pair.route = &route;
    if (!connect_next(pair)) pair.dead = true;
  }

  // Starts the connect to the pair's next server address; false when none
  // is left. It never waits: the answer comes to the poll.
  bool connect_next(Pair& pair) {
    const Route& route = *pair.route;
    while (pair.next < route.servers.size()) {
      const plat::SocketAddress& to = route.servers[pair.next++];
      plat::close_socket(pair.server);
      plat::Error error;
      pair.server = plat::open_socket(to.family(), SOCK_STREAM, error);
      if (pair.server < 0) {
        refuse("no connection to the ZooKeeper address " + to.to_string() + ": " + error.message);
        continue;
      }
      int made = 0;
      do {
        made = ::connect(pair.server, to.get(), to.length);
      } while (made != 0 && errno == EINTR);
      if (made == 0 || errno == EINPROGRESS) {
        pair.connecting = true;
        pair.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectLimitMs);
        if (made == 0) return connected(pair);
        return true;
      }
      refuse("the ZooKeeper server at " + to.to_string() + " is unreachable: " + std::strerror(errno) +
             " (is ZooKeeper running?)");
    }
    return false;
  }

  // The pair's connect ended (or its time ran out when `timed_out`): the
  // server is checked, or the next address tried. False when the pair is
  // over.
  bool connected(Pair& pair, bool timed_out = false) {
    const plat::SocketAddress& to = pair.route->servers[pair.next - 1];
    pair.connecting = false;
    int code = 0;
    socklen_t length = sizeof code;
    if (timed_out) {
      refuse("the ZooKeeper server at " + to.to_string() + " did not take the connection within " +
             std::to_string(kConnectLimitMs / 1000) + " s: unreachable (is ZooKeeper running, or stuck?)");
      return connect_next(pair);
    }
    if (::getsockopt(pair.server, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
    if (code != 0) {
      refuse("the ZooKeeper server at " + to.to_string() + " is unreachable: " + std::strerror(code) +
             " (is ZooKeeper running?)");
      return connect_next(pair);
    }
    std::string why;
    if (!plat::admit_tcp_server(pair.server, why)) {
      refuse("the ZooKeeper address " + to.to_string() + " on this machine is refused: " + why +
             "; the cluster credential was not sent there (is ZooKeeper running as this program's user?)");
      return connect_next(pair);
    }
    plat::set_no_delay(pair.client, true);
    plat::set_no_delay(pair.server, true);
    return true;
  }

  void run() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({wake, POLLIN, 0});
      for (const Route& route : routes) polled.push_back({route.listener, POLLIN, 0});
      int wait_ms = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const Pair& pair : pairs) {
        if (pair.connecting) {
          // The client is heard only for its hang-up; the server for the
          // connect's end.
          polled.push_back({pair.client, 0, 0});
          polled.push_back({pair.server, POLLOUT, 0});
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(pair.deadline - now).count();
          const int left_ms = left < 0 ? 0 : static_cast<int>(left);
          if (wait_ms < 0 || left_ms < wait_ms) wait_ms = left_ms;
          continue;
        }
        polled.push_back({pair.client, static_cast<short>((pair.up.empty() ? POLLIN : 0) |
                                                          (pair.down.empty() ? 0 : POLLOUT)), 0});
        polled.push_back({pair.server, static_cast<short>((pair.down.empty() ? POLLIN : 0) |
                                                          (pair.up.empty() ? 0 : POLLOUT)), 0});
      }
      if (::poll(polled.data(), polled.size(), wait_ms) < 0) {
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
        if (pair.connecting) {
          if (client_events & (POLLHUP | POLLERR | POLLNVAL)) {
            pair.dead = true;  // the client gave up first
          } else if (server_events != 0) {
            pair.dead = !connected(pair);
          } else if (std::chrono::steady_clock::now() >= pair.deadline) {
            pair.dead = !connected(pair, true);
          }
          continue;
        }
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
    std::vector<plat::SocketAddress> servers;
    if (!split_host(text, host, port) || !resolve(host, port, servers)) {
      why = "the ZooKeeper address \"" + text + "\" is not understood";
      return nullptr;
    }
    if (!state->hosts.empty()) state->hosts += ",";
    // A name with any address on this machine goes through the gate as a
    // whole: the client would try that address too.
    bool here = false;
    for (const plat::SocketAddress& server : servers) here = here || plat::is_this_machine(server.get());
    if (!here) {
      state->hosts += text;
      continue;
    }
    plat::Error error;
    Route& route = state->routes.emplace_back();
    route.text = text;
    route.servers = std::move(servers);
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
