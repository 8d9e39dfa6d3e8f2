/*
 * Runs the service: start() builds the store and its helpers, opens the listeners and gives each
 * listener an accept thread, which starts one thread per connection. A connection thread reads a
 * framed request, has the RequestHandler build the reply and sends it, altered first if a fault
 * switch asks for that. The connection threads share the handler and the request counter; one
 * mutex guards the connection list and the stopping flag. stop() ends the accept threads before it
 * joins the connections, so that none can be added behind its back.
 */
#include "tools/storage-service/storage_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/local_socket.h"
#include "platform/tcp_peer.h"
#include "platform/named_event.h"
#include "storage/wire/cmd_head.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/ss_roots.h"
#include "tools/storage-service/bad_file_log.h"
#include "tools/storage-service/block_lender.h"
#include "tools/storage-service/disk_set.h"
#include "tools/storage-service/monitor_block.h"
#include "tools/storage-service/file_store.h"
#include "tools/storage-service/peer_links.h"
#include "tools/storage-service/request_handler.h"
#include "tools/storage-service/socket_io.h"

namespace {

// Largest body a request may announce: a 1 MiB write and its fields.
constexpr uint32_t kMaxRequestBody = kMaxIoLength + 65536;
// How long a cluster write or open waits for another target's service.
constexpr uint32_t kPeerTimeoutMs = 20000;
constexpr const char* kStartEvent = "Global\\StorageAccessStartSucEvent";

// Never returns 0, which in the options stands for "choose one". The clock steps in when getrandom
// fails or delivers too few bytes.
uint64_t random_instance() {
  uint64_t value = 0;
  while (value == 0) {
    if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) value = plat::wall_clock_ms();
  }
  return value;
}

// A linger time of zero makes close drop a TCP connection with a reset, so the peer sees an abort
// and not an orderly end.
void close_with_reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(fd);
}

}  // namespace

// Member order matters: the handler and the lender refer to members declared above them, and
// destruction runs in reverse, so each goes before what it uses.
struct StorageService::Impl {
  ServiceOptions options;
  ServiceIdentity identity;
  std::unique_ptr<FileStore> store;
  std::unique_ptr<BlockLender> lender;
  std::unique_ptr<DiskSet> disks;
  std::unique_ptr<BadFileLog> bad_files;
  std::unique_ptr<MonitorBlock> monitor;
  PeerLinks peers{kPeerTimeoutMs};
  std::unique_ptr<RequestHandler> handler;
  int tcp_listener = -1;
  int local_listener = -1;
  int wake = -1;  // eventfd that ends the accept loops
  uint16_t port = 0;
  // Counts handled requests, including those that get no reply.
  std::atomic<uint64_t> requests{0};
  std::vector<std::thread> acceptors;
  std::vector<std::unique_ptr<plat::NamedEvent>> ready_events;

  struct Connection {
    int fd;
    RequestPeer peer;
    std::thread thread;
    // Set by the connection's thread as its last act; after that a join returns almost at once.
    std::atomic<bool> done{false};
  };
  std::mutex mutex;
  std::list<Connection> connections;  // guarded by mutex
  bool stopping = false;              // guarded by mutex
  std::condition_variable stopped;    // wakes late replies when stopping

  // Closes what a start() that gave up early left open. stop() resets the listeners to -1, so they
  // are not closed twice.
  ~Impl() {
    if (tcp_listener >= 0) ::close(tcp_listener);
    if (local_listener >= 0) ::close(local_listener);
    if (wake >= 0) ::close(wake);
  }

  bool listen_tcp(plat::Error& error) {
    in_addr address{};
    if (inet_pton(AF_INET, options.tcp_host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127) {
      error = {EINVAL, "TCP address " + options.tcp_host + " is not an IPv4 loopback address"};
      return false;
    }
    tcp_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp_listener < 0) {
      error = plat::last_error("TCP socket");
      return false;
    }
    const int on = 1;
    // Lets a new start bind the same port while old connections still sit in TIME_WAIT.
    setsockopt(tcp_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = address;
    bound.sin_port = htons(options.tcp_port);
    socklen_t length = sizeof(bound);
    if (::bind(tcp_listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || ::listen(tcp_listener, 128) != 0 ||
        getsockname(tcp_listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      error = plat::last_error(("listen on " + options.tcp_host).c_str());
      return false;
    }
    // With a requested port of 0 the kernel picks one; getsockname has written the real number
    // into `bound`.
    port = ntohs(bound.sin_port);
    identity.key_address = addr_v4(ntohl(address.s_addr), port);
    return true;
  }

  void accept_loop(int listener, bool is_tcp) {
    while (true) {
      pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      // Checked before the listener, so stopping wins over waiting connections. The eventfd is
      // never read, so one write stays visible to both accept loops.
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      int fd;
      if (is_tcp) {
        fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      } else {
        plat::Error error;
        fd = plat::accept_local(listener, error);
        if (fd < 0 && error.code == EACCES) std::fprintf(stderr, "storage-service: %s\n", error.message.c_str());
      }
      if (fd < 0) continue;
      if (is_tcp && !plat::tcp_peer_is_same_user(fd)) {
        std::fprintf(stderr, "storage-service: a TCP peer of another user refused\n");
        close_with_reset(fd);
        continue;
      }
      RequestPeer peer;
      if (!is_tcp) {
        ucred cred{};
        socklen_t n = sizeof cred;
        // Without the peer's credentials its lent blocks could not be counted per process, so the
        // connection is dropped.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) {
          ::close(fd);
          continue;
        }
        peer.local = true;
        peer.pid = static_cast<uint32_t>(cred.pid);
      }
      if (options.faults.refuse_connections) {
        close_with_reset(fd);
        continue;
      }
      if (is_tcp) {
        const int on = 1;
        // Sends small replies at once instead of holding them back to be merged with later data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      }
      // Held to the end of this round, so the stopping check and the insertion are one step.
      std::lock_guard lock(mutex);
      // Ended connections are collected only here and in stop(); until then their descriptor and
      // thread object remain.
      reap_locked();
      if (stopping) {
        ::close(fd);
        return;
      }
      // The thread keeps a reference to this element. std::list never moves its elements, so the
      // reference survives other insertions and erasures.
      Connection& c = connections.emplace_back();
      c.fd = fd;
      c.peer = peer;
      c.thread = std::thread([this, &c] { serve(c); });
    }
  }

  // Joins connections that ended on their own.
  void reap_locked() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        // Joining under the mutex cannot deadlock, because a thread takes no lock once it has set
        // `done`. The descriptor is closed after the join, so its number cannot be reused while
        // the thread still works with it.
        it->thread.join();
        ::close(it->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A negative `only_cmd` applies the faults to every code.
  bool fault_applies(uint32_t code) const { return options.faults.only_cmd < 0 || static_cast<uint32_t>(options.faults.only_cmd) == code; }

  void serve(Connection& c) {
    std::vector<uint8_t> message;
    ReplyBytes reply;
    while (true) {
      uint8_t head[kCmdHeadSize];
      if (!read_full(c.fd, head, sizeof(head))) break;
      const uint32_t receive_tick = plat::tick_count();
      uint32_t body = 0;
      std::memcpy(&body, head, 4);
      // Tested before the buffer is resized, so an announced length cannot force a huge
      // allocation.
      if (body > kMaxRequestBody) {
        // The stream cannot be followed past a length we refuse to read.
        std::fprintf(stderr, "storage-service: request body of %u bytes refused; connection closed\n", body);
        break;
      }
      message.resize(kCmdHeadSize + body);
      std::memcpy(message.data(), head, kCmdHeadSize);
      if (!read_full(c.fd, message.data() + kCmdHeadSize, body)) break;
      if (options.on_request) options.on_request(message.data(), static_cast<uint32_t>(message.size()));
      const bool answer =
          handler->handle(message.data(), static_cast<uint32_t>(message.size()), receive_tick, reply, c.peer);
      // Counted before the reply goes out, so a client that has its answer finds it included. The
      // atomic increment gives each request its own number, so only one thread hits a given
      // multiple.
      const uint64_t handled = ++requests;
      if (answer && !send_reply(c.fd, message, reply)) break;
      // With a value of 3 this fires at requests 3, 6, 9 and so on, after the reply has been
      // written.
      if (options.faults.restart_after != 0 && handled % options.faults.restart_after == 0) {
        restart();
        break;
      }
    }
    ::shutdown(c.fd, SHUT_RDWR);
    // The descriptor is only shut down above, not closed: restart() or stop() may still use its
    // number until this thread is joined.
    c.done = true;
  }

  // False when the connection must end (a fault that closes it, or a failed send).
  bool send_reply(int fd, const std::vector<uint8_t>& request, ReplyBytes& reply) {
    uint32_t code = 0;
    std::memcpy(&code, request.data() + 4, 4);
    const ServiceFaults& f = options.faults;
    if (!fault_applies(code)) return write_full(fd, reply.data(), reply.size());
    if (f.late_reply_ms != 0) {
      std::unique_lock lock(mutex);
      // The wait releases the mutex, and stop() cuts it short; the connection then ends without a
      // reply.
      if (stopped.wait_for(lock, std::chrono::milliseconds(f.late_reply_ms), [this] { return stopping; })) return false;
    }
    if (f.wrong_tag) {
      uint32_t passwd = 0;
      std::memcpy(&passwd, reply.data() + 16, 4);
      // The result differs from any input: 5 becomes 6, and 0x7FFF wraps to 0.
      passwd = (passwd + 1) & 0x7FFF;
      std::memcpy(reply.data() + 16, &passwd, 4);
    }
    if (f.oversized_body) {
      // Only the announced length changes; the real body follows, so the peer waits for bytes that
      // never come.
      const uint32_t huge = 0x7FFFFFF0;
      std::memcpy(reply.data(), &huge, 4);
    }
    if (f.close_mid_body) {
      // A reply with a 100-byte body is cut after the header and 50 bytes.
      const size_t cut = kCmdHeadSize + (reply.size() - kCmdHeadSize) / 2;
      write_full(fd, reply.data(), cut);
      return false;
    }
    return write_full(fd, reply.data(), reply.size());
  }

  void restart() {
    identity.instance = random_instance();
    if (lender) lender->reset();
    std::lock_guard lock(mutex);
    // Shutdown wakes threads blocked in recv, and each ends by itself. Nothing is joined here,
    // because the caller may be one of those threads. The listeners stay open for clients to
    // reconnect.
    for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      // Makes a second call harmless, such as the destructor's after an explicit stop().
      if (stopping) return;
      stopping = true;
    }
    stopped.notify_all();
    peers.stop();  // requests waiting on another service end now
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof(one));
    for (auto& t : acceptors) t.join();
    acceptors.clear();
    // Nobody accepts any more: close the listeners so that connects are
    // refused instead of waiting in the backlog of a service that is gone.
    for (int* listener : {&tcp_listener, &local_listener}) {
      if (*listener >= 0) ::close(*listener);
      *listener = -1;
    }
    // Join outside the lock: a connection thread may take it (restart).
    std::list<Connection> ending;
    {
      std::lock_guard lock(mutex);
      for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
      // Splicing relinks the nodes without moving them, so the references held by the threads stay
      // valid.
      ending.splice(ending.begin(), connections);
    }
    for (auto& c : ending) {
      c.thread.join();
      ::close(c.fd);
    }
    ready_events.clear();
  }
};

StorageService::StorageService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StorageService::~StorageService() { stop(); }

std::unique_ptr<StorageService> StorageService::start(const ServiceOptions& options, plat::Error& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->identity.pid = static_cast<uint32_t>(getpid());
  impl->identity.instance = options.instance != 0 ? options.instance : random_instance();
  impl->identity.extra_addresses = options.extra_addresses;
  // Repeats the command line's minimum for callers that fill the options themselves.
  impl->identity.list_buffer = std::max<uint32_t>(options.list_buffer, 256);
  impl->store = FileStore::open(options.data_dir, error);
  if (!impl->store) return nullptr;
  if (!options.pipe_name.empty()) {
    impl->lender = BlockLender::create(*impl->store, impl->identity.pid, impl->identity.instance.load(),
                                       options.shm_sections, options.shm_slots, options.data_dir,
                                       options.faults.fail_write_backs, error);
    if (!impl->lender) return nullptr;
  }
  const std::string base = options.ss_base.empty() ? ss_roots::base_dir() : options.ss_base;
  impl->disks = std::make_unique<DiskSet>(base, options.data_dir);
  impl->bad_files = std::make_unique<BadFileLog>(base + "/ss_root/badfilereport");
  for (const std::string& path : options.faults.damaged_files) {
    FileAttr attr;
    const uint32_t result = impl->store->get_attr(path, attr);
    // An empty file is refused as well, since it has no slice to report.
    if (result != 0 || attr.length == 0) {
      error = {EINVAL, "damaged file " + path + ": no such stored file with data"};
      return nullptr;
    }
    BadFileEntry entry;
    entry.file_size = attr.length;
    entry.slice_size = kMaxIoLength;
    // Lists every slice as missing, a partial last one included: a length of two slices plus one
    // byte gives 0, 1 and 2.
    for (uint64_t slice = 0; slice * kMaxIoLength < attr.length; ++slice) entry.missing.emplace_back(slice, 0);
    if (!impl->bad_files->note(path, entry, error)) return nullptr;
  }
  impl->handler = std::make_unique<RequestHandler>(*impl->store, impl->identity, impl->lender.get(), impl->disks.get(),
                                                   impl->bad_files.get(), &impl->peers);
  impl->wake = eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) {
    error = plat::last_error("eventfd");
    return nullptr;
  }
  if (options.tcp && !impl->listen_tcp(error)) return nullptr;
  if (!options.pipe_name.empty()) {
    impl->local_listener = plat::listen_local(options.pipe_name, error);
    if (impl->local_listener < 0) return nullptr;
  }
  // Moving the unique_ptr below leaves the Impl where it is, so this pointer and the references in
  // the handler stay good.
  Impl* raw = impl.get();
  if (raw->tcp_listener >= 0) raw->acceptors.emplace_back([raw] { raw->accept_loop(raw->tcp_listener, true); });
  if (raw->local_listener >= 0) raw->acceptors.emplace_back([raw] { raw->accept_loop(raw->local_listener, false); });
  if (options.monitor_block) {
    // Comes after listen_tcp, so the address carries the port really bound.
    raw->monitor = MonitorBlock::create(raw->identity.pid, raw->identity.instance.load(), raw->identity.key_address, error);
    if (!raw->monitor) return nullptr;
  }
  std::unique_ptr<StorageService> service(new StorageService(std::move(impl)));
  if (options.readiness_events) {
    // One event has the plain name; with a local socket a second one has the connection name
    // appended, which tells services apart.
    std::vector<std::string> names = {kStartEvent};
    if (!options.pipe_name.empty()) names.push_back(kStartEvent + options.pipe_name);
    for (const auto& name : names) {
      auto event = plat::NamedEvent::create(name, error);
      if (!event) return nullptr;  // the destructor stops what started
      // Signalled last, when the listeners are open and the accept threads are started.
      event->set();
      raw->ready_events.push_back(std::move(event));
    }
  }
  return service;
}

void StorageService::stop() { impl_->stop(); }
uint16_t StorageService::tcp_port() const { return impl_->port; }
uint64_t StorageService::instance() const { return impl_->identity.instance.load(); }
uint64_t StorageService::requests() const { return impl_->requests.load(); }
void StorageService::restart() { impl_->restart(); }
uint32_t StorageService::lent_blocks() const { return impl_->lender ? impl_->lender->holds() : 0; }
