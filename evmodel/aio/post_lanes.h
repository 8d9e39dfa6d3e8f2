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

#include "base/gmhelper/gm_rw_lock.h"
#include "evmodel/aio/thread_group.h"

namespace aio {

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

}  // namespace aio
