// aio::TcpCompletionPort: the message model's TCP transport. It owns one
// CompletionPort and the four TCP operators, keeps the table of established
// connections by CPID, keeps one send in flight per connection (later sends
// wait in the connection's queue, so a connection's messages never
// interleave), optionally moves sends and receives onto post threads, and
// turns the operators' completions into calls of its user's notifiers.
//
// Every send is answered exactly once: by its completion, by an error
// notice on a worker, at once on the caller's thread when the connection is
// unknown (or its queue entry cannot be allocated), or on the port's task
// thread when its connection is closed while it waits. After a failed send
// the connection is closed, so the sends queued behind it fail instead of
// waiting for ever. Receives: one per request, filling its whole buffer (or,
// when asked, taking the first bytes that come) or failing; the user issues
// the next.
//
// Read deadline: a receive may be timed (TcpReadMode::fill_in_time). Timed
// receives go through a read operator of their own whose operation registry
// runs with the port's read deadline, so an untimed receive (a connection
// waiting for its peer's next message) is never cut short while a timed one
// that is not full in time is answered with kTcpTimeout and its socket
// closed. The deadline counts from the issue of the receive; the sweep of
// the registry notices it within half a deadline after it passed.
//
// Threads. start and stop are the owner's. Everything else may be called
// from any thread while the port runs, also from inside the user's
// notifiers. Notifications run on the completion port's workers (all of
// one connection on one worker), failed queued sends on the task thread,
// the unknown-connection answer of asyn_writev on the caller's thread.
// Lock order: a bucket of the connection table, then a connection's lock;
// no notifier runs under either.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/gm_rw_lock.h"
#include "base/gmhelper/x_container_pool.h"
#include "corekit/task/task_dealer.h"
#include "evmodel/aio/completion_port.h"
#include "evmodel/aio/post_lanes.h"
#include "evmodel/aio/tcp_accept_operator.h"
#include "evmodel/aio/tcp_operators.h"

namespace aio {

// How a receive fills its buffer.
enum class TcpReadMode : uint32_t {
  fill = 0,          // until the buffer is full, however long that takes
  first_bytes = 1,   // with the first bytes that arrive (at least one), however long that takes
  fill_in_time = 2,  // until the buffer is full within the read deadline
};

class TcpCompletionPort : public TcpConnect3CtxNotifier,
                          public TcpDisconnect3CtxNotifier,
                          public TcpReadv3CtxNotifier,
                          public TcpWritev4CtxNotifier,
                          public TcpAcceptNotifier {
 public:
  TcpCompletionPort();
  // Stops the port if it still runs.
  ~TcpCompletionPort() override;
  TcpCompletionPort(const TcpCompletionPort&) = delete;
  TcpCompletionPort& operator=(const TcpCompletionPort&) = delete;

  // Starts the post threads (send groups, then receive groups; none when
  // their counts add up to 0), the completion port's workers (groups as in
  // CompletionPort::start) and the task thread. `user` receives accepted
  // connections and must outlive the port's run. True when running (also
  // when already running); false leaves it stopped.
  bool start(TcpAcceptNotifier* user, const ThreadGroup* completion_groups, uint32_t completion_group_count,
             const ThreadGroup* receive_groups, uint32_t receive_group_count, const ThreadGroup* send_groups,
             uint32_t send_group_count);
  // Ends the post threads, the listening sockets, every connection (their
  // queued sends fail), then the completion port and the task thread.
  // Nothing on a stopped port.
  void stop();

  // The listen addresses (see TcpAcceptOperator).
  bool add_listen_socket(GMAddrEx& address, uint32_t accepts);
  bool remove_listen_socket(const GMAddrEx& address);
  void remove_all_listen_sockets();
  void get_listen_addrs(std::vector<GMAddrEx>& addresses);
  bool is_listening(const GMAddrEx& address) { return accept_op_.is_listening(address); }

  // Opens a connection from `local` (port 0: any) to `remote`; `notifier`
  // gets (0, CPID, {local, remote}, ctx1, ctx2) or (1, 0, ConnID).
  void asyn_connect(const GMAddrEx& remote, const GMAddrEx& local, uint64_t ctx1, uint64_t ctx2,
                    TcpConnectNotifier* notifier);
  // Sends the `count` buffers (at most 20) on `cpid` after the sends
  // before it; see the overview for how it is answered. The buffers' bytes
  // stay the caller's and must live until the notifier ran.
  void asyn_writev(TcpWritevNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count, uint64_t ctx1,
                   uint64_t ctx2 = 0);
  // Receives into `buf` as `mode` says: result 0 with the bytes received,
  // 1 on failure (also when the peer closed first), 2 (kTcpTimeout) when a
  // fill_in_time receive was not full within the read deadline; its socket
  // is closed then, so the stream ends there (the user still closes the
  // connection).
  void asyn_readv(TcpReadvNotifier* notifier, uint64_t cpid, GMBUF buf, uint64_t ctx1, uint64_t ctx2,
                  TcpReadMode mode = TcpReadMode::fill);

  // The deadline of fill_in_time receives in milliseconds, in force from
  // the next start; OperationTimeoutChecker::kNoDeadline (the initial
  // value) times nothing. Only while stopped.
  void set_read_deadline(uint32_t deadline_ms) { read_deadline_ms_ = deadline_ms; }
  uint32_t read_deadline() const { return read_deadline_ms_; }

  // Forgets the connection, fails its queued sends (task thread, result 1,
  // empty ConnID, 0 bytes) and closes its socket, which ends the operations
  // in flight on it with failure. Nothing for an unknown CPID.
  void close_connection(uint64_t cpid);
  void close_all_connections();
  // Applies the non-negative sizes (set_sock_buf). True when both are
  // negative, or the connection is known (a refused size is logged);
  // false for an unknown CPID.
  bool set_buffer_size(uint64_t cpid, int receive_size, int send_size);

  // The owned completion port while running (null when stopped).
  CompletionPort* completion_port() const { return completion_port_.get(); }

  // Operator notifications (internal; public as interfaces).
  void on_tcp_connect_3ctx(int result, uint64_t cpid, const ConnID& conn, uint64_t ctx1, uint64_t ctx2,
                           uint64_t ctx3) override;
  void on_tcp_disconnect_3ctx(int result, uint64_t cpid, const ConnID& conn, uint64_t ctx1, uint64_t ctx2,
                              uint64_t ctx3) override;
  void on_tcp_readv_3ctx(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                         uint32_t bytes, uint64_t ctx1, uint64_t ctx2, uint64_t ctx3) override;
  void on_tcp_writev_4ctx(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                          uint32_t bytes, uint64_t ctx1, uint64_t ctx2, uint64_t ctx3, uint64_t ctx4) override;
  void on_tcp_accept(int result, uint64_t cpid, const ConnID& conn) override;

  struct TcpConnectionInfo;
  struct WaitingSend;

 private:
  struct LowSevenBits {
    uint64_t operator()(uint64_t cpid) const { return cpid & 127; }
  };
  using TcpConnections = XContainerPool<uint64_t, TcpConnectionInfo*, GMRWLock, 128, LowSevenBits>;

  // Enters an accepted or connected socket; false (and the socket closed)
  // when it is gone or no record can be allocated.
  bool enter_connection(uint64_t cpid, const ConnID& conn);
  // Issues a send that is this connection's turn (post thread or direct).
  void issue_send(TcpWritevNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count, uint64_t ctx1,
                  uint64_t ctx2);
  void issue_receive(TcpReadvNotifier* notifier, uint64_t cpid, GMBUF buf, uint64_t ctx1, uint64_t ctx2,
                     TcpReadMode mode);
  void run_post_item(void* item);
  // Fails every queued send of `info` on the task thread and frees it.
  void release_connection(TcpConnectionInfo* info);

  TcpAcceptOperator accept_op_;
  TcpWriteOperator write_op_;
  TcpReadOperator read_op_;
  TcpReadOperator timed_read_op_;  // fill_in_time receives; its registry runs while the port does
  TcpConnectOperator connect_op_;
  std::unique_ptr<CompletionPort> completion_port_;
  TcpConnections connections_;
  PostLanes post_lanes_;
  TcpAcceptNotifier* user_ = nullptr;
  uint32_t read_deadline_ms_ = OperationTimeoutChecker::kNoDeadline;
  TaskDealer dealer_;
};

}  // namespace aio
