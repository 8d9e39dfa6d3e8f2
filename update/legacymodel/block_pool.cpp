/*
 * Serves equal-sized blocks from a list of chunks, all under one lock. allocate stays with the
 * chunk at last_alloc_ until it is full, then scans for one with room or adds one. release finds
 * the owning chunk by address, puts the block at the head of its chain and, if the chunk is now
 * entirely free, drops a chunk or moves this one to the end. Dropping and swapping renumber the
 * chunks, so last_alloc_ and last_release_ are mere hints that are checked or clamped before use.
 */
#include "update/legacymodel/block_pool.h"

#include <algorithm>
#include <new>

namespace legacymodel {

namespace {
// The cap of 255 keeps counts and chain indexes within a byte. Blocks of 80 bytes give 4096 / 80 =
// 51, blocks of 8 give 512 cut to 255, and blocks above 4096 give 0 raised to 1.
uint8_t blocks_for(size_t block_size) {
  const size_t n = block_size == 0 ? 1 : 4096 / block_size;
  return static_cast<uint8_t>(std::clamp<size_t>(n, 1, 255));
}
}  // namespace

FixedBlockPool::FixedBlockPool(size_t block_size)
    : block_size_(std::max<size_t>(block_size, 1)), per_chunk_(blocks_for(block_size)) {}

FixedBlockPool::~FixedBlockPool() {
  for (BlockChunk& chunk : chunks_) delete[] chunk.memory;
}

FixedBlockPool& FixedBlockPool::node_pool() {
  static FixedBlockPool* pool = new FixedBlockPool(80);  // lives for the process
  return *pool;
}

bool FixedBlockPool::chunk_holds(const BlockChunk& chunk, const uint8_t* block) const {
  return block >= chunk.memory && block < chunk.memory + per_chunk_ * block_size_;
}

bool FixedBlockPool::add_chunk() {
  BlockChunk chunk;
  chunk.memory = new (std::nothrow) uint8_t[per_chunk_ * block_size_];
  if (chunk.memory == nullptr) return false;
  // Block 0 names block 1, block 1 names block 2, and so on. The last one names per_chunk_, which
  // is no block, but free_count is 0 before that value could be followed.
  for (uint8_t i = 0; i < per_chunk_; ++i) chunk.memory[i * block_size_] = static_cast<uint8_t>(i + 1);
  chunk.first_free = 0;
  chunk.free_count = per_chunk_;
  try {
    chunks_.push_back(chunk);
  } catch (const std::bad_alloc&) {
    // The chunk is not listed yet, so the destructor would not find it.
    delete[] chunk.memory;
    return false;
  }
  return true;
}

void FixedBlockPool::drop_chunk(size_t index) {
  delete[] chunks_[index].memory;
  chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(index));
}

void* FixedBlockPool::allocate() {
  std::lock_guard<std::mutex> guard(lock_);
  if (last_alloc_ >= chunks_.size() || chunks_[last_alloc_].free_count == 0) {
    size_t found = chunks_.size();
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (chunks_[i].free_count > 0) {
        found = i;
        break;
      }
    }
    if (found == chunks_.size() && !add_chunk()) return nullptr;
    // After add_chunk the old size kept in found is the index of the new chunk.
    last_alloc_ = found;
    last_release_ = 0;
  }
  BlockChunk& chunk = chunks_[last_alloc_];
  uint8_t* block = chunk.memory + chunk.first_free * block_size_;
  chunk.first_free = block[0];
  --chunk.free_count;
  return block;
}

void FixedBlockPool::release(void* pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<uint8_t*>(pointer);
  std::lock_guard<std::mutex> guard(lock_);
  const size_t count = chunks_.size();
  if (count == 0) return;
  // Outward from the chunk last released into, one step down, one step up.
  const size_t start = std::min(last_release_, count - 1);
  size_t index = count;
  // With 6 chunks and start 3 the order is 3, 4, 2, 5, 1, 0.
  for (size_t step = 0; step < count && index == count; ++step) {
    if (start >= step && chunk_holds(chunks_[start - step], block)) index = start - step;
    else if (start + step + 1 < count && chunk_holds(chunks_[start + step + 1], block)) index = start + step + 1;
  }
  if (index == count) return;  // not ours: leave it alone rather than corrupt a chain
  BlockChunk& chunk = chunks_[index];
  const size_t offset = static_cast<size_t>(block - chunk.memory);
  if (offset % block_size_ != 0) return;
  block[0] = chunk.first_free;
  chunk.first_free = static_cast<uint8_t>(offset / block_size_);
  ++chunk.free_count;
  last_release_ = index;
  if (chunk.free_count != per_chunk_) return;

  const size_t last = chunks_.size() - 1;
  if (index == last) {
    if (last > 0 && chunks_[last - 1].free_count == per_chunk_) {
      drop_chunk(last);
      last_alloc_ = last_release_ = 0;
    }
  } else if (chunks_[last].free_count == per_chunk_) {
    drop_chunk(last);
    last_alloc_ = last_release_;
  } else {
    // Only the bookkeeping changes places; the memory stays put, so blocks in use keep their
    // addresses.
    std::swap(chunks_[index], chunks_[last]);
    last_alloc_ = last;
  }
}

size_t FixedBlockPool::chunk_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return chunks_.size();
}

size_t FixedBlockPool::free_chunk_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<size_t>(
      std::count_if(chunks_.begin(), chunks_.end(), [&](const BlockChunk& c) { return c.free_count == per_chunk_; }));
}

}  // namespace legacymodel
