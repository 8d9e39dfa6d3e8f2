// corekit when memory runs out: each case runs in a child process whose
// address space is capped at what it already has, with every byte malloc
// and the memory pool could still hand out taken first. Nothing may be
// thrown out of the library; the calls report their failure and unlock
// loses no waiter.
//
// The sanitizer builds reserve address space of their own and cannot run
// under such a cap: the cases are skipped there.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corekit/mempool/xmem_pool.h"
#include "corekit/tracer/asyn_call_tracer.h"
#include "corekit/xlock/xextent_lock.h"
#include "log/log_sink.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCanCapMemory = false;
#else
constexpr bool kCanCapMemory = true;
#endif

// Takes all the memory the process can still get and gives it back.
class Exhaustion {
 public:
  // `pool_size`: the block size of the pool bucket to empty as well.
  explicit Exhaustion(unsigned pool_size) {
    // What is made once per process is made before the cap: the cases are
    // about the calls, not about first uses.
    XMemPool::dealloc(XMemPool::alloc(pool_size, "test"));
    Log::isThisSubTypeOpen(0, LOGTYPE_ERROR, 1);
    touch_stack();
    getrlimit(RLIMIT_AS, &old_);
    rlimit cap = old_;
    cap.rlim_cur = vm_size();
    capped_ = setrlimit(RLIMIT_AS, &cap) == 0;
    for (size_t size : {size_t(1) << 20, size_t(1) << 16, size_t(1) << 12, size_t(256), size_t(16)})
      while (void* chunk = std::malloc(size)) push(heap_, chunk);
    while (char* block = XMemPool::alloc(pool_size, "test")) push(pool_, block);
  }
  ~Exhaustion() { give_back(); }

  bool capped() const { return capped_; }

  void give_back() {
    while (Link* link = heap_) {
      heap_ = link->next;
      std::free(link);
    }
    while (Link* link = pool_) {
      pool_ = link->next;
      XMemPool::dealloc(reinterpret_cast<char*>(link));
    }
    setrlimit(RLIMIT_AS, &old_);
  }

 private:
  struct Link {
    Link* next;
  };
  static void push(Link*& head, void* memory) {
    auto* link = static_cast<Link*>(memory);
    link->next = head;
    head = link;
  }
  static rlim_t vm_size() {
    unsigned long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
  }
  // The stack grows into new pages on demand: have them before the cap.
  static void touch_stack() {
    volatile char room[512 * 1024];
    for (size_t i = 0; i < sizeof room; i += 4096) room[i] = 1;
  }

  rlimit old_{};
  bool capped_ = false;
  Link* heap_ = nullptr;
  Link* pool_ = nullptr;
};

struct Grants : ExtentLockNotifier {
  void on_lock(uint64_t start, uint64_t) override { last = start, ++count; }
  int count = 0;
  uint64_t last = ~uint64_t(0);
};

// Exit codes of the child: 0 all held; each check its own number.
int extent_lock_case() {
  XExtentLock lock;
  Grants a, b, behind_a, first, refused;
  lock.asyn_lock(0, 9, &a);
  lock.asyn_lock(10, 19, &b);
  lock.asyn_lock(5, 14, &behind_a);  // behind [0, 9], then behind [10, 19]
  lock.asyn_lock(0, 3, &first);      // behind [0, 9]
  Exhaustion exhaustion(64);
  if (!exhaustion.capped()) return 10;
  if (lock.asyn_lock(15, 16, &refused)) return 1;  // overlaps [10, 19]: would wait
  if (lock.try_lock(30, 40)) return 2;
  lock.unlock(0, 9);
  if (first.count != 1 || behind_a.count != 0) return 3;
  lock.unlock(10, 19);
  if (behind_a.count != 1) return 4;
  exhaustion.give_back();
  if (refused.count != 0) return 5;
  if (!lock.try_lock(30, 40)) return 6;
  lock.unlock(0, 3);
  lock.unlock(5, 14);
  lock.unlock(30, 40);
  Grants again;
  if (!lock.asyn_lock(0, 40, &again) || again.count != 1) return 7;
  lock.unlock(0, 40);
  return 0;
}

int tracer_case() {
  AsynCallTracer tracer;
  tracer.enable();
  CallTraceItem* outer = tracer.begin_frame("outer");
  if (!outer) return 10;
  {
    Exhaustion exhaustion(sizeof(CallTraceItem));
    if (!exhaustion.capped()) return 11;
    if (tracer.begin_frame("inner") != nullptr) return 1;
    if (tracer.begin_path("path")) return 2;
    tracer.end_frame(outer);
  }
  std::string stack;
  tracer.get_stack(stack);
  // Only the outer frame, ended: nothing of what could not be recorded.
  if (stack.find("outer") == std::string::npos || stack.find("inner") != std::string::npos ||
      stack.find("path") != std::string::npos)
    return 3;
  if (stack.find('\n') != stack.size() - 1) return 4;
  CallTraceItem* later = tracer.begin_frame("later");
  if (!later) return 5;
  tracer.end_frame(later);
  return 0;
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kCanCapMemory) GTEST_SKIP() << "the sanitizer builds cannot cap their address space";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(OutOfMemory, ExtentLockRefusesRequestsAndUnlockLosesNoWaiter) {
  EXPECT_EXIT(_exit(extent_lock_case()), ::testing::ExitedWithCode(0), "");
}

TEST_F(OutOfMemory, TracerRecordsNothingItCannotKeep) {
  EXPECT_EXIT(_exit(tracer_case()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
