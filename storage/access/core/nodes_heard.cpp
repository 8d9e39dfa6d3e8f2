/*
 * Remembers the addresses of nodes in a locked set, without ever removing one, and caps the
 * time-out of addresses not in it.
 */
#include "storage/access/core/nodes_heard.h"

#include <algorithm>

#include "storage/access/core/access_errors.h"

void NodesHeard::heard(const GMAddrEx& node) {
  std::lock_guard hold(lock_);
  heard_.insert(node);
}

uint32_t NodesHeard::answer_ms(const GMAddrEx& node, uint32_t caller_ms) const {
  std::lock_guard hold(lock_);
  return heard_.count(node) != 0 ? caller_ms : std::min(caller_ms, kNodeAnswerMs);
}
