// ZkDropProxy: a loopback TCP proxy in front of a ZooKeeper server that
// loses one answer on demand, the way a connection that breaks at the worst
// moment does: the next request of an armed operation code is passed to the
// server, the server's answer to it (matched by its xid) is swallowed, and
// the client's connection is closed. The server has done the request; the
// client only sees its connection lost, reconnects through the proxy (same
// session) and repeats what it asked.
//
// It reads the ZooKeeper framing (a 4-byte big-endian length before every
// packet; a request starts with its xid and operation code, an answer with
// its xid) and nothing more.
//
// Threads: one accept thread and two per connection; the destructor shuts
// every socket and joins them. arm() and dropped() from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace access_test {

class ZkDropProxy {
 public:
  // Forwards 127.0.0.1:port() to `server` ("host:port", a loopback address).
  explicit ZkDropProxy(const std::string& server);
  ~ZkDropProxy();
  ZkDropProxy(const ZkDropProxy&) = delete;
  ZkDropProxy& operator=(const ZkDropProxy&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next request with operation code `op` (ZOO_CREATE_OP, ...) loses
  // its answer and its connection.
  void arm(int32_t op);
  // Waits until an armed request lost its answer; false when none did
  // within `timeout_ms`.
  bool wait_dropped(uint32_t timeout_ms);
  int dropped();

 private:
  struct Pair;
  void accept_loop();
  void client_to_server(std::shared_ptr<Pair> pair);
  void server_to_client(std::shared_ptr<Pair> pair);

  std::string server_host_;
  uint16_t server_port_ = 0;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                     // guarded by mutex_
  int32_t armed_op_ = 0;                      // guarded by mutex_; 0: none
  int dropped_ = 0;                           // guarded by mutex_
  std::vector<std::shared_ptr<Pair>> pairs_;  // guarded by mutex_
  std::vector<std::thread> threads_;          // guarded by mutex_
};

}  // namespace access_test
