/*
 * Runs one thread per lane, each popping its own queue and passing items to the shared handler
 * until a null arrives. post() copies a request into a heap item and push() queues it under the
 * shared lock, while start and stop hold that lock exclusively. This keeps a lane's null behind
 * every item it accepted.
 */
#include "evmodel/aio/post_lanes.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace aio {

bool PostLanes::start(const ThreadGroup* send_groups, uint32_t send_group_count, const ThreadGroup* receive_groups,
                      uint32_t receive_group_count, Handler handler) {
  {
    GMWriteGuard guard(lock_);
    handler_ = std::move(handler);
    // Both counts are set before any lane accepts, as the lane choice depends on them: with 2 send
    // and 3 receive lanes, CPID 7 sends on lane 1 and receives on lane 2 + 1 = 3.
    send_count_ = total_threads(send_groups, send_group_count);
    receive_count_ = total_threads(receive_groups, receive_group_count);
    accepting_ = true;
    if (add_lanes(send_groups, send_group_count) && add_lanes(receive_groups, receive_group_count)) return true;
  }
  // Called after the guard's scope ends, because stop takes the same lock exclusively.
  stop();
  return false;
}

bool PostLanes::push(uint32_t lane, void* item) {
  GMReadGuard guard(lock_);
  if (!accepting_ || lane >= lanes_.size()) return false;
  lanes_[lane]->queue.push(item);
  return true;
}

bool PostLanes::post(PostKind kind, uint64_t cpid, const GMBUF* bufs, uint32_t count, uint64_t ctx1, uint64_t ctx2,
                     void* notifier, const GMAddrEx& address, uint32_t option) {
  const bool send = kind == PostKind::send;
  // The zero test also protects the modulo in the lane choice, and the count test the fixed bufs
  // array.
  if ((send ? send_count_ : receive_count_) == 0 || count > plat::kMaxIoBuffers) return false;
  auto* item = new (std::nothrow) PostItem;
  if (!item) return false;
  item->kind = kind;
  item->cpid = cpid;
  item->count = count;
  std::copy(bufs, bufs + count, item->bufs);
  item->ctx1 = ctx1;
  item->ctx2 = ctx2;
  item->notifier = notifier;
  item->address = address;
  item->option = option;
  if (push(send ? send_lane(cpid) : receive_lane(cpid), item)) return true;
  // A refused push leaves the item here, so it is freed before the caller falls back to issuing
  // the request itself.
  delete item;
  return false;
}

bool PostLanes::add_lanes(const ThreadGroup* groups, uint32_t group_count) {
  for (uint32_t g = 0; groups && g < group_count; ++g) {
    for (uint32_t i = 0; i < groups[g].count; ++i) {
      auto lane = std::make_unique<Lane>();
      // The thread keeps the Lane's heap address, which stays valid when the unique_ptr moves into
      // lanes_.
      Lane* self = lane.get();
      try {
        lane->thread = std::thread([this, self] {
          for (;;) {
            void* item = nullptr;
            self->queue.pop(item);
            if (!item) return;
            handler_(item);
          }
        });
      } catch (const std::system_error&) {
        return false;
      }
      // Stored before pinning, so that after a failed pin stop() still finds the thread to end and
      // join.
      lanes_.push_back(std::move(lane));
      if (!pin_thread(self->thread, groups[g].affinity_mask)) return false;
    }
  }
  return true;
}

void PostLanes::stop() {
  std::vector<std::unique_ptr<Lane>> lanes;
  {
    GMWriteGuard guard(lock_);
    accepting_ = false;
    for (auto& lane : lanes_) lane->queue.push(nullptr);
    lanes.swap(lanes_);
  }
  // Outside the lock: the handlers may push (and be refused) meanwhile.
  for (auto& lane : lanes)
    if (lane->thread.joinable()) lane->thread.join();
}

bool start_port_and_lanes(std::unique_ptr<CompletionPort>& port, PostLanes& lanes,
                          const ThreadGroup* completion_groups, uint32_t completion_group_count,
                          const ThreadGroup* receive_groups, uint32_t receive_group_count,
                          const ThreadGroup* send_groups, uint32_t send_group_count, PostLanes::Handler handler) {
  port = std::make_unique<CompletionPort>();
  bool started = lanes.start(send_groups, send_group_count, receive_groups, receive_group_count, std::move(handler));
  if (started && port->start(completion_groups, completion_group_count, 0, 1)) return true;
  // The lanes are joined before the port is destroyed, since a handler may run until then. After a
  // failed lanes.start this finds nothing left to stop.
  lanes.stop();
  port.reset();
  return false;
}

}  // namespace aio
