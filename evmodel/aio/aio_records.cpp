/*
 * Gives the layer's records their pool memory, their ids and their hold on the handle record they
 * were issued on.
 */
#include "evmodel/aio/aio_records.h"

#include <algorithm>

#include "corekit/mempool/xmem_pool.h"

namespace aio {

void* PoolAllocated::operator new(size_t size) {
  void* block = XMemPool::alloc(static_cast<unsigned>(size), "anonymous");
  if (!block) throw std::bad_alloc();
  return block;
}

void* PoolAllocated::operator new(size_t size, const std::nothrow_t&) noexcept {
  return XMemPool::alloc(static_cast<unsigned>(size), "anonymous");
}

void PoolAllocated::operator delete(void* block) noexcept { XMemPool::dealloc(static_cast<char*>(block)); }

// fetch_add returns the previous value, hence the + 1. Relaxed order is enough because the ids
// need only be distinct.
uint64_t next_operation_id() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

PerIO::PerIO() : op_id(next_operation_id()) {}

PerIO::~PerIO() {
  if (per_handle) per_handle->Release();
}

void PerIO::set_buffers(const GMBUF* buffers, uint32_t count) {
  count = std::min(count, plat::kMaxIoBuffers);
  m_bufLen = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bufs[i] = buffers[i];
    this->buffers[i] = iovec{buffers[i].buf, buffers[i].len};
    m_bufLen += buffers[i].len;
  }
  buffer_count = count;
}

// The new record is counted before the old one is released, so setting the same record again
// cannot destroy it in between.
void PerIO::set_handle(BasePerHandle* record) {
  if (record) record->AddRef();
  if (per_handle) per_handle->Release();
  per_handle = record;
}

}  // namespace aio
