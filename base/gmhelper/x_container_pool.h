// XContainerPool: a bucketed table. A fixed number of buckets, each an
// ordered map with a lock of its own (GMLock or GMRWLock), the bucket of a
// key chosen by a function of the key. Spreading a table over buckets lets
// lookups of different keys run without meeting on one lock.
//
//   using Handles = XContainerPool<uint64_t, Record*, GMRWLock, 256, LowByte>;
//   Handles::Bucket& b = handles.bucket_of(cpid);
//   GMReadGuard guard(b.lock);  // GMWriteGuard to change the map
//   auto it = b.map.find(cpid);
//
// The pool itself takes no lock: the caller locks the bucket it touches,
// shared or exclusive as the lock kind allows. `BucketOf` is a function
// object taking a key and returning any integer; the bucket is that value
// modulo the bucket count. Buckets never move, so references to them stay
// valid for the pool's life.
#pragma once

#include <array>
#include <cstddef>
#include <map>

template <typename Key, typename Value, typename Lock, size_t Buckets, typename BucketOf,
          typename Compare = std::less<Key>>
class XContainerPool {
 public:
  static_assert(Buckets > 0);

  struct Bucket {
    Lock lock;
    std::map<Key, Value, Compare> map;  // guarded by `lock`
  };

  XContainerPool() = default;
  XContainerPool(const XContainerPool&) = delete;
  XContainerPool& operator=(const XContainerPool&) = delete;

  static constexpr size_t bucket_count() { return Buckets; }
  static size_t index_of(const Key& key) { return static_cast<size_t>(BucketOf{}(key)) % Buckets; }

  Bucket& bucket_of(const Key& key) { return buckets_[index_of(key)]; }
  Bucket& bucket(size_t index) { return buckets_[index]; }

 private:
  std::array<Bucket, Buckets> buckets_;
};
