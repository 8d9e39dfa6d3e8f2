/*
 * Caches the kernel's thread id per thread, sparing repeated system calls, and sets thread names
 * from a bounded copy.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace plat {

uint32_t current_thread_id() {
  static thread_local uint32_t id = uint32_t(syscall(SYS_gettid));
  return id;
}

void set_current_thread_name(const char* name) {
  char cut[16];
  std::strncpy(cut, name ? name : "", sizeof cut - 1);
  // strncpy adds no terminator when it copies all 15 characters.
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace plat
