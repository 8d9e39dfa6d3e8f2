// FixedBlockPool: fixed-size blocks carved out of chunks of about 4 KiB.
// The free blocks of a chunk form an index chain kept in their own first
// byte, so a take or a give-back needs no system call once the chunk
// exists. At most one entirely free chunk is kept, at the end of the
// array; other chunks that become free go back to the heap.
//
// The session event lists take their 80-byte nodes from the process-wide
// pool of node_pool(); a pool of another size serves tests.
//
// Thread-safety: every call takes the pool's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace legacymodel {

class FixedBlockPool {
 public:
  // Blocks of `block_size` bytes (1 to 4096), 4096 / block_size per chunk,
  // at most 255.
  explicit FixedBlockPool(size_t block_size);
  ~FixedBlockPool();
  FixedBlockPool(const FixedBlockPool&) = delete;
  FixedBlockPool& operator=(const FixedBlockPool&) = delete;

  // One block, or null when no memory is left.
  void* allocate();
  // Gives a block of this pool back; null is ignored.
  void release(void* block);

  size_t block_size() const { return block_size_; }
  uint8_t blocks_per_chunk() const { return per_chunk_; }
  // Chunks held now, and how many of them are entirely free (tests).
  size_t chunk_count() const;
  size_t free_chunk_count() const;

  // The pool of session event-list nodes (80-byte blocks), made on first use.
  static FixedBlockPool& node_pool();

 private:
  struct BlockChunk {
    uint8_t* memory = nullptr;
    uint8_t first_free = 0;
    uint8_t free_count = 0;
  };
  bool chunk_holds(const BlockChunk& chunk, const uint8_t* block) const;
  bool add_chunk();
  void drop_chunk(size_t index);

  const size_t block_size_;
  const uint8_t per_chunk_;
  mutable std::mutex lock_;
  std::vector<BlockChunk> chunks_;  // guarded by lock_
  size_t last_alloc_ = 0;           // guarded by lock_
  size_t last_release_ = 0;         // guarded by lock_
};

}  // namespace legacymodel
