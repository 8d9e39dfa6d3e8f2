/*
 * Stores and compares platform thread ids; 0 never counts as current.
 */
#include "base/gmhelper/gm_thread_id.h"

#include "platform/thread.h"

void GMThreadID::setToCurrent() { id_ = plat::current_thread_id(); }

bool GMThreadID::isCurrent() const { return id_ != 0 && id_ == plat::current_thread_id(); }
