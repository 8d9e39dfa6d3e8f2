// aio::UdpCompletionPort: the datagram transport under reliable UDP. It
// owns one CompletionPort, the table of bound datagram sockets by local
// address, the UDP read and write operators and optional post threads that
// issue requests away from the caller's thread. Results go to the notifier
// passed with each request, once, on a worker (udp_operators.h). One
// receive per request: the caller re-arms receiving after each result.
//
// Threads: start and stop are the owner's; the rest may be called from any
// thread while the port runs, also from inside the notifiers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/x_container_pool.h"
#include "evmodel/aio/completion_port.h"
#include "evmodel/aio/post_lanes.h"
#include "evmodel/aio/udp_operators.h"

namespace aio {

class UdpCompletionPort {
 public:
  UdpCompletionPort();
  ~UdpCompletionPort();
  UdpCompletionPort(const UdpCompletionPort&) = delete;
  UdpCompletionPort& operator=(const UdpCompletionPort&) = delete;

  // Starts the post threads (send groups, then receive groups) and the
  // completion port's workers. True when running or already running.
  bool start(const ThreadGroup* completion_groups, uint32_t completion_group_count,
             const ThreadGroup* receive_groups, uint32_t receive_group_count, const ThreadGroup* send_groups,
             uint32_t send_group_count);
  // Ends the post threads, closes every socket (their pending requests
  // answer -100), stops the completion port. Nothing when stopped.
  void stop();

  // Binds a datagram socket to `address` (port 0: a free port, written back
  // into `address`, which keys the table) with the given buffer sizes
  // (negative: the system's; a refused size is only logged). 0 and `cpid`
  // set; -100 for any failure, with nothing left open (an address bound
  // already: the first stays).
  int add_socket(uint64_t& cpid, GMAddrEx& address, int receive_size, int send_size);
  // 0, or -100 when the address is not bound here.
  int remove_socket(const GMAddrEx& address);
  void close_all_sockets();
  // Appends every bound address.
  void get_socket_addrs(std::vector<GMAddrEx>& addresses);

  // One datagram into `buf`.
  void asyn_readv(UdpReadvNotifier* notifier, uint64_t cpid, GMBUF buf, uint64_t ctx1);
  // The buffers (at most 20) as one datagram to `destination`.
  void asyn_writev(UdpWritevNotifier* notifier, uint64_t cpid, const GMAddrEx& destination, const GMBUF* bufs,
                   uint32_t count, uint64_t ctx1);

  CompletionPort* completion_port() const { return completion_port_.get(); }

 private:
  struct PortMod127 {
    uint64_t operator()(const GMAddrEx& address) const { return address.port % 127; }
  };
  using UdpSocketTable = XContainerPool<GMAddrEx, uint64_t, GMLock, 127, PortMod127>;

  void run_post_item(void* item);

  UdpReadOperator read_op_;
  UdpWriteOperator write_op_;
  std::unique_ptr<CompletionPort> completion_port_;
  UdpSocketTable sockets_;
  PostLanes post_lanes_;
};

}  // namespace aio
