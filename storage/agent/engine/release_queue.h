// ReleaseQueue: the FIFO of lent blocks (handle, block address) waiting to
// be given back to the local service in batches. A linked list with a dummy
// node and one lock per end, so a push and a pop do not block each other.
// Safe for any number of producers and consumers.
#pragma once

#include <cstdint>
#include <mutex>

#include "storage/wire/wire_records.h"

class ReleaseQueue {
 public:
  ReleaseQueue();
  ~ReleaseQueue();
  ReleaseQueue(const ReleaseQueue&) = delete;
  ReleaseQueue& operator=(const ReleaseQueue&) = delete;

  // False only when no node can be had.
  bool push(const ReleasePair& pair);
  // False when empty.
  bool pop(ReleasePair& out);

 private:
  struct Node {
    ReleasePair pair;
    Node* next = nullptr;
  };
  std::mutex head_lock_;
  std::mutex tail_lock_;
  Node* head_;  // the dummy; guarded by head_lock_
  Node* tail_;  // guarded by tail_lock_
};
