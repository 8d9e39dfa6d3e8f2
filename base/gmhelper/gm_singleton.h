// Lazily created process-wide instances (one per copy of these helpers,
// that is per deliverable that builds them in).
//
// GMSingleTon<T> and XSingleton<T> create a T with its default constructor
// on first use, under a lock, so racing first uses get one instance; later
// uses read the pointer without the lock. DestroyInst / destroy delete the
// instance (the next use makes a fresh one) and must not race with users of
// the instance. A T whose constructor throws leaves no instance, and the
// call returns null.
#pragma once

#include <atomic>

#include "base/gmhelper/gm_lock.h"

namespace gm::detail {
// A new T, or null when it cannot be made.
template <typename T>
T* create_instance() {
  try {
    return new T();
  } catch (...) {
    return nullptr;
  }
}
}  // namespace gm::detail

template <typename T>
class GMSingleTon {
 public:
  static T* GetInst() {
    T* instance = _inst.load(std::memory_order_acquire);
    if (instance) return instance;
    GMAutoLock guard(_lock);
    instance = _inst.load(std::memory_order_relaxed);
    if (!instance) {
      instance = gm::detail::create_instance<T>();
      _inst.store(instance, std::memory_order_release);
    }
    return instance;
  }
  static T* Obj() { return GetInst(); }
  static T* inst() { return GetInst(); }

  static void DestroyInst() {
    GMAutoLock guard(_lock);
    delete _inst.exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  static inline std::atomic<T*> _inst{nullptr};
  static inline GMLock _lock;
};

template <typename T>
class XSingleton {
 public:
  static T* inst() {
    (void)&m_init_local_static_varible;
    std::atomic_ref<T*> pointer(get_inst());
    T* instance = pointer.load(std::memory_order_acquire);
    if (instance) return instance;
    GMAutoLock guard(get_lock());
    instance = pointer.load(std::memory_order_relaxed);
    if (!instance) {
      instance = gm::detail::create_instance<T>();
      pointer.store(instance, std::memory_order_release);
    }
    return instance;
  }

  static void destroy() {
    GMAutoLock guard(get_lock());
    delete std::atomic_ref<T*>(get_inst()).exchange(nullptr, std::memory_order_acq_rel);
  }

  // The instance pointer; read and written only through atomic_ref.
  static T*& get_inst() {
    alignas(std::atomic_ref<T*>::required_alignment) static T* instance = nullptr;
    return instance;
  }

  static GMLock& get_lock() {
    static GMLock lock;
    return lock;
  }

 private:
  // Makes the function-local statics when the module loads, before threads
  // race for them.
  struct LocalStaticInit {
    LocalStaticInit() {
      get_lock();
      get_inst();
    }
  };
  static inline LocalStaticInit m_init_local_static_varible;
};
