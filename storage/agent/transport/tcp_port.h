// agent_aio::TcpCompletionPort: the storage agent's TCP transport. It opens
// client connections to storage services (a blocking connect with
// keep-alive 1000/1000 ms, SO_REUSEADDR and TCP_NODELAY), writes each
// message as one gathered write of at most 20 buffers with one write in
// flight per connection (later writes wait in the connection's FIFO), reads
// into the caller's buffers, and reports every write and every read exactly
// once through the caller's notifier.
//
// It runs on the platform proactor: `work_threads` lanes with one worker
// each (0: twice the processors plus 2); a connection belongs to lane
// CPID mod lanes, so all its completions reach one worker in order. With
// notify lanes (`notify_threads` > 0) the notifiers run on lane
// CPID mod notify_threads instead. Pending writes failed by disconnect or
// stop are reported on the port's one task thread. A write to an unknown
// connection is reported on the caller's thread before asyn_writev returns.
// No operation times out; request time-outs belong to the request engine.
//
// Result of a write: 0 all bytes sent; 1 no such connection, the system
// failed the send, or the connection was dropped while the write waited;
// 3 the system refused a buffer address. A read reports failure for a
// missing connection, a system error, a close by the peer, or (read_all)
// fewer bytes than asked.
//
// Thread-safety: every call may come from any thread, notifiers included;
// start and stop are called by the owner, once each, in that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_addr_ex.h"
#include "storage/agent/sa_callbacks.h"

namespace agent_aio {

inline constexpr uint32_t kMaxWriteBuffers = 20;

class TcpWritevNotifier {
 public:
  virtual void on_tcp_writev(int result, uint64_t cpid, const GMAddrEx& local, const GMAddrEx& remote,
                             GMBUF* buffers, uint32_t count, uint32_t transferred, uint64_t ctx1,
                             uint64_t ctx2) = 0;

 protected:
  ~TcpWritevNotifier() = default;
};

class TcpReadvNotifier {
 public:
  virtual void on_tcp_readv(bool failed, uint64_t cpid, const GMAddrEx& local, const GMAddrEx& remote,
                            GMBUF* buffers, uint32_t count, uint32_t transferred, uint64_t ctx1,
                            uint64_t ctx2) = 0;

 protected:
  ~TcpReadvNotifier() = default;
};

class TcpCompletionPort {
 public:
  TcpCompletionPort();
  ~TcpCompletionPort();  // stops
  TcpCompletionPort(const TcpCompletionPort&) = delete;
  TcpCompletionPort& operator=(const TcpCompletionPort&) = delete;

  // True when the port runs (also when it ran already). `post_threads` is
  // accepted and creates no thread: reads and writes are always issued on
  // the caller's thread. `concurrent_threads` has no meaning on Linux.
  bool start(uint32_t work_threads, uint32_t concurrent_threads, uint32_t concurrent_packets,
             uint32_t post_threads, uint32_t notify_threads);
  // Disconnects everything, waits for every notifier, joins every thread.
  void stop();

  // Blocking connect from `local` (the system's port is written back) to
  // `remote`. The connection's CPID, never 0; 0 on failure (logged).
  uint64_t connect(const GMAddrEx& remote, GMAddrEx& local);

  // Buffers must stay valid until the notifier has been called. At most 20.
  void asyn_writev(TcpWritevNotifier* notifier, uint64_t cpid, const GMBUF* buffers, uint32_t count, uint64_t ctx1,
                   uint64_t ctx2);
  void asyn_readv(TcpReadvNotifier* notifier, uint64_t cpid, const GMBUF* buffers, uint32_t count, uint64_t ctx1,
                  uint64_t ctx2, bool read_all);

  // Forgets the connection, fails its pending writes, closes its socket (its
  // posted operations then end with failure). Unknown CPIDs are ignored.
  void disconnect(uint64_t cpid);

  // Connections open now.
  size_t connection_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent_aio
