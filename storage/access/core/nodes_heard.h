// NodesHeard: the storage nodes that have answered this access layer, and
// the time a small request to a node (its file's attributes, an open) may
// take. A node never heard from gets at most kNodeAnswerMs, so that one
// that takes connections and never answers is told in seconds instead of
// after the caller's whole budget (the recording feed gives 60 s). A node
// that has answered is alive: it keeps the caller's budget however slow it
// is now (a loaded machine, a checked build, a queue of reads before the
// request), where a short bound would cut a working playback off.
//
// Thread-safe; answers come back on the agent's threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "base/gmhelper/gm_addr_ex.h"

class NodesHeard {
 public:
  void heard(const GMAddrEx& node);
  // The time out for a small request to `node` within the caller's own.
  uint32_t answer_ms(const GMAddrEx& node, uint32_t caller_ms) const;

 private:
  mutable std::mutex lock_;
  std::set<GMAddrEx> heard_;  // guarded by lock_
};
