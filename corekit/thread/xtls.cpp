#include "corekit/thread/xtls.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

// A key is (generation << 32) | (slot + 1): the slot indexes the per-thread
// value table, the generation tells a live key from a deleted one whose slot
// was taken again. All per-thread values of one thread hang off one pthread
// key, whose destructor calls the keys' destructors when the thread ends.
namespace {

constexpr uint32_t kMaxKeys = 1024;

struct Slot {
  std::atomic<uint64_t> live_key{0};  // the key using the slot, 0 when free
  uint32_t generation = 0;            // of the key using the slot, or of the last one
  xtls_destructor destructor = nullptr;
};

struct Value {
  uint32_t generation = 0;
  void* value = nullptr;
};

struct Registry {
  std::mutex lock;
  Slot slots[kMaxKeys];  // guarded by lock
  pthread_key_t thread_key;
};

void on_thread_exit(void* table);

Registry& registry() {
  // Never destroyed: threads may end after static destruction began.
  static Registry* const instance = [] {
    auto* r = new Registry;
    pthread_key_create(&r->thread_key, on_thread_exit);
    return r;
  }();
  return *instance;
}

using ValueTable = std::vector<Value>;

uint64_t key_of(uint32_t slot, uint32_t generation) { return (uint64_t(generation) << 32) | (slot + 1); }

void on_thread_exit(void* table) {
  auto* values = static_cast<ValueTable*>(table);
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    for (uint32_t slot = 0; slot < values->size(); ++slot) {
      const Value& v = (*values)[slot];
      const Slot& s = r.slots[slot];
      if (v.value && s.destructor && s.live_key.load(std::memory_order_relaxed) == key_of(slot, v.generation))
        s.destructor(v.value);
    }
  }
  delete values;
}

bool decode(uint64_t key, uint32_t& slot, uint32_t& generation) {
  uint32_t low = uint32_t(key);
  if (low == 0 || low > kMaxKeys) return false;
  slot = low - 1;
  generation = uint32_t(key >> 32);
  return true;
}

}  // namespace

int xtls_create_key(uint64_t& key, xtls_destructor destructor) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (uint32_t slot = 0; slot < kMaxKeys; ++slot) {
    Slot& s = r.slots[slot];
    if (s.live_key.load(std::memory_order_relaxed) != 0) continue;
    s.generation += 1;
    s.destructor = destructor;
    key = key_of(slot, s.generation);
    s.live_key.store(key, std::memory_order_release);
    return 0;
  }
  return -1;
}

int xtls_delete_key(uint64_t key) {
  uint32_t slot, generation;
  if (!decode(key, slot, generation)) return -1;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  Slot& s = r.slots[slot];
  if (s.live_key.load(std::memory_order_relaxed) != key) return -1;
  s.live_key.store(0, std::memory_order_release);
  s.destructor = nullptr;
  return 0;
}

int xtls_set_value(uint64_t key, void* value) {
  uint32_t slot, generation;
  if (!decode(key, slot, generation)) return -1;
  Registry& r = registry();
  if (r.slots[slot].live_key.load(std::memory_order_acquire) != key) return -1;
  auto* values = static_cast<ValueTable*>(pthread_getspecific(r.thread_key));
  if (!values) {
    values = new (std::nothrow) ValueTable;
    if (!values || pthread_setspecific(r.thread_key, values) != 0) {
      delete values;
      return -1;
    }
  }
  if (values->size() <= slot) {
    try {
      values->resize(slot + 1);
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  (*values)[slot] = Value{generation, value};
  return 0;
}

void* xtls_get_value(uint64_t key) {
  uint32_t slot, generation;
  if (!decode(key, slot, generation)) return nullptr;
  Registry& r = registry();
  if (r.slots[slot].live_key.load(std::memory_order_acquire) != key) return nullptr;
  auto* values = static_cast<ValueTable*>(pthread_getspecific(r.thread_key));
  if (!values || values->size() <= slot) return nullptr;
  const Value& v = (*values)[slot];
  return v.generation == generation ? v.value : nullptr;
}
