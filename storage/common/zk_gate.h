// ZkGate: the only road from one ZooKeeper client handle to the ZooKeeper
// servers on this machine.
//
// The C client connects again by itself after a lost connection and sends
// the session's credential again as soon as the server answers its
// handshake. While ZooKeeper is down (a restart, a stopped demo, a player
// started first), any other local user may listen on its port and would
// receive that credential. So a handle is never pointed at a server of
// this machine directly: for each server of the connect string with an
// address on this machine (loopback, the any-address, one of the machine's
// own addresses, or a name that resolves to one of them) the gate listens
// on a loopback port of its own and hands the client that address instead.
// Every connection the client makes there is carried on to the server only
// after the server's listening socket was shown to belong to our user
// (plat::admit_tcp_server); otherwise the connection is closed before a
// byte of the client's went out, the client cannot complete a session,
// and refusal() says why. A server that does not take the connection
// within a few seconds is told as unreachable the same way. Servers on
// other machines are passed unchanged (what protects the credential there
// is the deployment's: see the provider's README).
//
// Thread-safety: open, the destructor and hosts() by the owner; refusal()
// from any thread. One thread of the gate's own carries the bytes and
// makes the connects; it sleeps in poll() while nothing moves and never
// waits on a connect, so the destructor returns at once (at most the
// owner check of one connection, about 200 ms, is waited for).
#pragma once

#include <memory>
#include <string>

namespace zkauth {

class ZkGate {
 public:
  // A gate for the connect string `hosts` ("host:port,host:port[/root]").
  // Null, with `why` set, when a host is not understood or a listener or
  // the thread cannot be made.
  static std::unique_ptr<ZkGate> open(const std::string& hosts, std::string& why);
  // Stops the thread and closes every listener and connection. Close the
  // client handle first: the client sees the gate's connections end.
  ~ZkGate();
  ZkGate(const ZkGate&) = delete;
  ZkGate& operator=(const ZkGate&) = delete;

  // The connect string to give zookeeper_init: `hosts` with each server of
  // this machine replaced by the gate's own loopback address.
  const std::string& hosts() const;
  // Why the last connection was refused ("" when none was): which server
  // address is held by which user, or which one did not answer.
  std::string refusal() const;

  struct State;

 private:
  explicit ZkGate(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zkauth
