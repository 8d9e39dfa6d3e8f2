// aio::TcpAcceptOperator: the listening sockets of a TCP completion port and
// their pending accepts. Each listen address keeps a fixed number of accepts
// pending: every accept that ends is posted again while the address is
// listed, and a new connection is bound to the port and handed to the
// accept notifier with its CPID and {local, remote}.
//
// Errors. A failure that concerns one connection only (aborted before it
// was taken, out of descriptors or buffers) is logged and the accept posted
// again; with too few descriptors or buffers the system keeps the
// connection in its backlog, so the accept is posted again only after a
// pause (interval "aio.accept_backoff", 100 ms) instead of failing in a
// loop. Only a failure of the listening socket itself (and the end of its
// accepts when the address is removed) reaches the notifier, as
// (1, 0, listening ConnID).
//
// Threads: every call may come from any thread; set_completion_port() comes
// first and the port must outlive the listening sockets. Completions run on
// the port's workers; the notifier is called there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_rw_lock.h"
#include "evmodel/aio/completion_port.h"
#include "evmodel/aio/tcp_notifiers.h"
#include "evmodel/aio/tcp_socket.h"

namespace aio {

class TcpAcceptOperator : public ICompletionPortOperator {
 public:
  explicit TcpAcceptOperator(TcpAcceptNotifier* notifier);
  // Ends the pause thread. The listening sockets must be removed first.
  ~TcpAcceptOperator() override;
  TcpAcceptOperator(const TcpAcceptOperator&) = delete;
  TcpAcceptOperator& operator=(const TcpAcceptOperator&) = delete;

  void set_completion_port(CompletionPort* port) { port_ = port; }

  // Listens on `address` (port 0: a free port, written back into
  // `address`, which is also the table key) with a backlog of 200, and
  // keeps `accepts` accepts pending. False (logged) for 0 accepts, an
  // address listed already ("重复监听 %s"; the first stays as it is) or a
  // socket that cannot listen. Posting the accepts may fail one by one
  // (logged), leaving fewer pending.
  bool add_listen_socket(GMAddrEx& address, uint32_t accepts);
  // Closes the address's listening socket; its pending accepts end with
  // failure and are not posted again. False when not listed.
  bool remove_listen_socket(const GMAddrEx& address);
  void remove_all_listen_sockets();
  // Appends every listen address.
  void get_listen_addrs(std::vector<GMAddrEx>& addresses);
  // Whether a listener on `address` is listed. A listener that failed is
  // no longer listed when its failure is reported.
  bool is_listening(const GMAddrEx& address);

  // One more pending accept on the listening record. False (logged) when
  // the record cannot be allocated.
  bool post_accept(TcpPerHandle* listening);

  void on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) override;

 private:
  // Whether `listening` is still the listed socket of its address.
  bool is_listed(const TcpPerHandle& listening);
  void repost_if_listed(TcpPerHandle* listening);
  // Parks one pending accept of `listening` for the pause; counted in the
  // port's pending count until it is posted again or dropped.
  void repost_later(TcpPerHandle* listening);
  void pause_loop();

  CompletionPort* port_ = nullptr;
  TcpAcceptNotifier* const notifier_;
  GMRWLock listen_lock_;
  std::map<GMAddrEx, uint64_t> listen_table_;  // address -> CPID; guarded by listen_lock_

  std::mutex pause_mutex_;
  std::condition_variable pause_changed_;
  std::vector<TcpPerHandle*> paused_;  // one reference each; guarded by pause_mutex_
  bool pause_ending_ = false;          // guarded by pause_mutex_
  std::thread pause_thread_;           // started on first need, under pause_mutex_
};

}  // namespace aio
