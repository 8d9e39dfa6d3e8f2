// agent_aio::TcpCompletionPort: the storage agent's TCP transport, on the
// message model's completion-port layer (an aio::CompletionPort of its own
// and the aio TCP operators). It opens client connections to storage
// services (a blocking connect; keep-alive 1000/1000 ms, SO_REUSEADDR,
// TCP_NODELAY), writes each message as one gathered write of at most 20
// buffers with one write in flight per connection (later writes wait in the
// connection's FIFO), reads into the caller's buffers, and reports every
// write and every read exactly once through the caller's notifier.
//
// Unlike the message model's port, a failed write does not close the
// connection: it stays marked in flight, so later writes queue behind it
// and fail when the connection is disconnected (the agent drops broken
// connections itself). Reads may ask for every byte (`read_all`).
//
// Where notifiers run: on the completion worker of the connection's lane
// (CPID mod workers), or, with notify lanes, on lane CPID mod lanes (all of
// one connection on one thread, in completion order); a write to an
// unknown connection (or of too many buffers) on the caller's thread before
// asyn_writev returns;
// pending writes failed by disconnect or stop on the port's task thread.
// No operation times out; request time-outs belong to the request engine.
//
// Results: writes 0 (all sent), 1 (no such connection, more than 20
// buffers — refused on the caller's thread whether the connection is idle
// or busy —, the system failed it, or the connection was dropped while it
// waited), 3 (a buffer address was refused); reads 0 (the bytes asked for arrived) or 1 (failure,
// including a close by the peer or, with read_all, too few bytes).
//
// Thread-safety: every call from any thread, notifiers included; start and
// stop are the owner's, once each, in that order.
#pragma once

#include <cstdint>
#include <memory>

#include "base/gmhelper/gm_addr_ex.h"
#include "evmodel/aio/tcp_notifiers.h"
#include "evmodel/include/gm_buf.h"

namespace agent_aio {

inline constexpr uint32_t kMaxWriteBuffers = 20;

class TcpCompletionPort {
 public:
  TcpCompletionPort();
  ~TcpCompletionPort();  // stops
  TcpCompletionPort(const TcpCompletionPort&) = delete;
  TcpCompletionPort& operator=(const TcpCompletionPort&) = delete;

  // True when the port runs (also when it ran already). `work_threads`
  // workers (0: twice the processors plus 2), `concurrent_packets`
  // completions per wait, `notify_threads` notify lanes. `post_threads`
  // is accepted and creates no thread: reads and writes are issued on the
  // caller's thread. `concurrent_threads` has no meaning here.
  bool start(uint32_t work_threads, uint32_t concurrent_threads, uint32_t concurrent_packets, uint32_t post_threads,
             uint32_t notify_threads);
  // Ends blocking connects now waiting (see cancel_connects), disconnects
  // everything, waits for every notifier, joins every thread.
  void stop();
  // Ends every connect() now waiting and makes later ones fail at once,
  // until the next start: a connect to an address that never answers
  // cannot hold the owner's stop. Any thread.
  void cancel_connects();

  // Blocking connect from `local` (the bound address is written back) to
  // `remote`. The connection's CPID, never 0; 0 on failure (logged).
  uint64_t connect(const GMAddrEx& remote, GMAddrEx& local);

  // Takes over the connected stream socket `fd` (a local socket): binds it
  // to the port like a connection of connect(). The CPID, or 0 with `fd`
  // closed.
  uint64_t adopt(int fd);

  // The buffers' bytes must stay valid until the notifier has been called.
  void asyn_writev(aio::TcpWritevNotifier* notifier, uint64_t cpid, const GMBUF* buffers, uint32_t count,
                   uint64_t ctx1, uint64_t ctx2);
  void asyn_readv(aio::TcpReadvNotifier* notifier, uint64_t cpid, const GMBUF* buffers, uint32_t count, uint64_t ctx1,
                  uint64_t ctx2, bool read_all);

  // Forgets the connection, fails its pending writes, closes its socket (its
  // operations in flight then end with failure). Unknown CPIDs: nothing.
  void disconnect(uint64_t cpid);

  // Connections open now.
  size_t connection_count() const;
  // Completion workers running (0 while stopped).
  uint32_t worker_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent_aio
