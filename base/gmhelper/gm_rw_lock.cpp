/*
 * Forwards each lock call to the one implementation the constructor made. Exactly one pointer is
 * set for the object's life, so testing fallback_ is enough to choose the path.
 */
#include "base/gmhelper/gm_rw_lock.h"

GMRWLock::GMRWLock(Kind kind) {
  if (kind == Kind::semaphore)
    fallback_ = std::make_unique<SemaphoreRWLock>();
  else
    srw_ = std::make_unique<plat::SlimRWLock>();
}

void GMRWLock::lockShared() {
  if (fallback_)
    fallback_->lockShared();
  else
    srw_->lock_shared();
}

void GMRWLock::unlockShared() {
  if (fallback_)
    fallback_->unlock();
  else
    srw_->unlock_shared();
}

void GMRWLock::lockExclusive() {
  if (fallback_)
    fallback_->lockExclusive();
  else
    srw_->lock();
}

void GMRWLock::unlockExclusive() {
  if (fallback_)
    fallback_->unlock();
  else
    srw_->unlock();
}
