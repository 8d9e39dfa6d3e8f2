/*
 * Implements a first-in, first-out list on pool memory. push links a node behind tail_, and pop
 * reads the node after head_, so a lone dummy with a null next means empty. The release store in
 * push pairs with the acquire load in pop, which makes the pair visible before the link.
 */
#include "storage/agent/engine/release_queue.h"

#include <atomic>
#include <new>

#include "corekit/mempool/xmem_pool.h"

namespace {

template <class Node>
Node* new_node() {
  void* memory = XMemPool::alloc(sizeof(Node), "anonymous");
  return memory == nullptr ? nullptr : new (memory) Node();
}

template <class Node>
void free_node(Node* node) {
  node->~Node();
  XMemPool::dealloc(reinterpret_cast<char*>(node));
}

}  // namespace

ReleaseQueue::ReleaseQueue() : head_(new_node<Node>()), tail_(head_) {
  if (head_ == nullptr) throw std::bad_alloc();
}

ReleaseQueue::~ReleaseQueue() {
  ReleasePair ignored;
  while (pop(ignored)) {
  }
  free_node(head_);
}

bool ReleaseQueue::push(const ReleasePair& pair) {
  Node* node = new_node<Node>();
  if (node == nullptr) return false;
  node->pair = pair;
  std::lock_guard<std::mutex> hold(tail_lock_);
  // The consumer reads `next` under the other lock.
  std::atomic_ref<Node*>(tail_->next).store(node, std::memory_order_release);
  tail_ = node;
  return true;
}

bool ReleaseQueue::pop(ReleasePair& out) {
  std::lock_guard<std::mutex> hold(head_lock_);
  Node* next = std::atomic_ref<Node*>(head_->next).load(std::memory_order_acquire);
  if (next == nullptr) return false;
  out = next->pair;
  Node* old = head_;
  head_ = next;  // `next` becomes the dummy
  // Only the old dummy is freed; the node just read stays as the new one.
  free_node(old);
  return true;
}
