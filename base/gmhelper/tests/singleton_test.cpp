/*
 * Races eight threads through the first use of two singleton templates and checks that they all
 * get the same object. The threads' pointers are gathered into a set, whose size is the number of
 * distinct instances, and the type's own counter tells how many were built. Instances and counters
 * live as long as the process, so a racing test first destroys any leftover and sets its counter
 * to zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_singleton.h"

namespace {

// Each instance type counts its constructions; construction is slow enough
// that racing first callers overlap it.
template <int Tag>
struct Counted {
  static inline std::atomic<int> made{0};
  Counted() {
    ++made;
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  }
};

struct Refusing {
  Refusing() { throw std::runtime_error("no"); }
};

template <typename GetInstance>
std::set<void*> race_first_use(GetInstance get) {
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<void*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Holds each thread until all eight have arrived, so the first calls come close together.
      go.arrive_and_wait();
      // Each thread writes its own slot, so no lock is needed; the joins come before the reads.
      seen[t] = get();
    });
  for (std::thread& t : threads) t.join();
  return std::set<void*>(seen.begin(), seen.end());
}

}  // namespace

TEST(GMSingleTon, RacingFirstGetInstMakesOneInstance) {
  using T = Counted<1>;
  GMSingleTon<T>::DestroyInst();
  T::made = 0;
  std::set<void*> seen = race_first_use([] { return GMSingleTon<T>::GetInst(); });
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(T::made, 1);
  EXPECT_EQ(GMSingleTon<T>::Obj(), *seen.begin());
  EXPECT_EQ(GMSingleTon<T>::inst(), *seen.begin());

  GMSingleTon<T>::DestroyInst();
  EXPECT_NE(GMSingleTon<T>::GetInst(), nullptr);  // a fresh one
  EXPECT_EQ(T::made, 2);
  GMSingleTon<T>::DestroyInst();
  GMSingleTon<T>::DestroyInst();  // nothing left: harmless
}

TEST(XSingleton, RacingFirstInstMakesOneInstance) {
  using T = Counted<2>;
  XSingleton<T>::destroy();
  T::made = 0;
  std::set<void*> seen = race_first_use([] { return XSingleton<T>::inst(); });
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(T::made, 1);
  EXPECT_EQ(XSingleton<T>::get_inst(), *seen.begin());

  XSingleton<T>::destroy();
  // get_inst only looks and gives null after destroy, where inst creates.
  EXPECT_EQ(XSingleton<T>::get_inst(), nullptr);
  EXPECT_NE(XSingleton<T>::inst(), nullptr);
  EXPECT_EQ(T::made, 2);
  XSingleton<T>::destroy();
}

TEST(Singletons, FailedCreationGivesNull) {
  EXPECT_EQ(GMSingleTon<Refusing>::GetInst(), nullptr);
  EXPECT_EQ(XSingleton<Refusing>::inst(), nullptr);
}
