/*
 * Sets up and destroys the pthread lock that the inline methods work on.
 */
#include "platform/rw_lock.h"

namespace plat {

SlimRWLock::SlimRWLock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // glibc's default kind prefers readers, which can starve a writer.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

SlimRWLock::~SlimRWLock() { pthread_rwlock_destroy(&lock_); }

}  // namespace plat
