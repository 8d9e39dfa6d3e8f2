// Post threads of the TCP and UDP ports: threads that issue requests away
// from the caller's thread. Each thread has a queue of its own (a blocking
// TBB queue of item pointers); a null item ends it. The send threads come
// first (lanes 0 .. send_count-1), then the receive threads; a port picks
// the lane of a request from its CPID, so one CPID's requests of one kind
// keep their order.
//
// Threads: start and stop are the owner's; push may be called from any
// thread at any time (also while stop runs): once stop has begun it refuses
// items, and the caller issues the request itself. Items pushed before are
// all handled before the threads end. The handler runs on the lane's thread
// and owns the item it is given.
#pragma once

#include <tbb/concurrent_queue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_addr_ex.h"
#include "base/gmhelper/gm_rw_lock.h"
#include "evmodel/aio/aio_records.h"
#include "evmodel/aio/completion_port.h"
#include "evmodel/aio/thread_group.h"
#include "evmodel/include/gm_buf.h"

namespace aio {

enum class PostKind : int { receive = 0, send = 1 };

// A send or receive a port hands to a lane, issued on the lane's thread.
struct PostItem : PoolAllocated {
  PostKind kind;
  uint64_t cpid;
  uint32_t count;
  GMBUF bufs[plat::kMaxIoBuffers];
  uint64_t ctx1;
  uint64_t ctx2;
  void* notifier;
  GMAddrEx address;  // a datagram's destination
  uint32_t option;   // a TCP receive's mode (TcpReadMode)
};

class PostLanes {
 public:
  using Handler = std::function<void(void* item)>;

  PostLanes() = default;
  ~PostLanes() { stop(); }
  PostLanes(const PostLanes&) = delete;
  PostLanes& operator=(const PostLanes&) = delete;

  // Starts the threads of the send groups, then those of the receive
  // groups, each pinned to its group's mask. False when a thread cannot be
  // made or pinned: the threads made so far are ended again.
  bool start(const ThreadGroup* send_groups, uint32_t send_group_count, const ThreadGroup* receive_groups,
             uint32_t receive_group_count, Handler handler);
  // Pushes a null item to every lane and joins the threads.
  void stop();

  uint32_t send_count() const { return send_count_; }
  uint32_t receive_count() const { return receive_count_; }
  // Lane of a send / a receive of `cpid`; only when the count is not 0.
  uint32_t send_lane(uint64_t cpid) const { return static_cast<uint32_t>(cpid % send_count_); }
  uint32_t receive_lane(uint64_t cpid) const { return send_count_ + static_cast<uint32_t>(cpid % receive_count_); }

  // Queues `item` (not null) on `lane`. False, the item still the
  // caller's, when the lanes are not running.
  bool push(uint32_t lane, void* item);
  // Queues a new PostItem of `kind` for `cpid` (the `count` buffers copied,
  // the rest as given) on the cpid's lane of that kind. False when there
  // are no lanes of the kind, more than kMaxIoBuffers buffers, no memory
  // or the lanes are not running: the caller issues the request itself.
  bool post(PostKind kind, uint64_t cpid, const GMBUF* bufs, uint32_t count, uint64_t ctx1, uint64_t ctx2,
            void* notifier, const GMAddrEx& address = GMAddrEx(), uint32_t option = 0);

 private:
  struct Lane {
    tbb::concurrent_bounded_queue<void*> queue;
    std::thread thread;
  };
  bool add_lanes(const ThreadGroup* groups, uint32_t group_count);

  // Exclusive while the lanes start or stop, shared while an item is pushed.
  GMRWLock lock_;
  bool accepting_ = false;  // guarded by lock_
  std::vector<std::unique_ptr<Lane>> lanes_;
  Handler handler_;
  uint32_t send_count_ = 0;
  uint32_t receive_count_ = 0;
};

// Makes `port`, starts the lanes (send and receive groups, `handler`) and
// then the port on the completion groups: the start of a TCP or UDP port.
// False, with nothing running and `port` null, when either fails.
bool start_port_and_lanes(std::unique_ptr<CompletionPort>& port, PostLanes& lanes,
                          const ThreadGroup* completion_groups, uint32_t completion_group_count,
                          const ThreadGroup* receive_groups, uint32_t receive_group_count,
                          const ThreadGroup* send_groups, uint32_t send_group_count, PostLanes::Handler handler);

}  // namespace aio
