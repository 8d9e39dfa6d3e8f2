/*
 * Checks thread-local keys by running short-lived threads and looking at which values their exit
 * passed to record_destroy. A thread is joined before its results are read, since destructors run
 * while it ends. The list of destroyed values is shared by the tests, so those that compare it
 * drain it first with take_destroyed.
 */
#include "corekit/thread/xtls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<void*> g_destroyed;  // guarded by g_mutex

void record_destroy(void* value) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_destroyed.push_back(value);
}

// Empties the list as it returns it, so the next call sees only what was destroyed in between.
std::vector<void*> take_destroyed() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return std::exchange(g_destroyed, {});
}

TEST(Xtls, DestructorRunsAtThreadEndForThreadsThatSetAValue) {
  uint64_t key = 0;
  ASSERT_EQ(xtls_create_key(key, record_destroy), 0);
  int a = 0, b = 0;
  take_destroyed();
  std::thread([&] {
    EXPECT_EQ(xtls_get_value(key), nullptr);
    EXPECT_EQ(xtls_set_value(key, &a), 0);
    EXPECT_EQ(xtls_get_value(key), &a);
  }).join();
  EXPECT_EQ(take_destroyed(), std::vector<void*>{&a});
  std::thread([&] { EXPECT_EQ(xtls_get_value(key), nullptr); }).join();  // never set: nothing
  EXPECT_TRUE(take_destroyed().empty());
  std::thread([&] { xtls_set_value(key, &b); xtls_set_value(key, nullptr); }).join();  // cleared: nothing
  EXPECT_TRUE(take_destroyed().empty());
  EXPECT_EQ(xtls_delete_key(key), 0);
}

TEST(Xtls, ValuesArePerThread) {
  uint64_t key = 0;
  ASSERT_EQ(xtls_create_key(key, nullptr), 0);
  int mine = 0, theirs = 0;
  xtls_set_value(key, &mine);
  std::thread([&] {
    EXPECT_EQ(xtls_get_value(key), nullptr);
    xtls_set_value(key, &theirs);
    EXPECT_EQ(xtls_get_value(key), &theirs);
  }).join();
  EXPECT_EQ(xtls_get_value(key), &mine);
  EXPECT_EQ(xtls_delete_key(key), 0);
}

TEST(Xtls, DeletedAndUnknownKeysAreRefused) {
  EXPECT_EQ(xtls_delete_key(0), -1);
  // The low 32 bits of a key hold its slot plus one, at most 1024, so both 0 and 12345 are refused
  // before a slot is looked up.
  EXPECT_EQ(xtls_delete_key(12345), -1);
  uint64_t key = 0;
  ASSERT_EQ(xtls_create_key(key, record_destroy), 0);
  int value = 0;
  xtls_set_value(key, &value);
  EXPECT_EQ(xtls_delete_key(key), 0);
  EXPECT_EQ(xtls_delete_key(key), -1);
  EXPECT_EQ(xtls_get_value(key), nullptr);
  EXPECT_EQ(xtls_set_value(key, &value), -1);
  uint64_t reused = 0;
  ASSERT_EQ(xtls_create_key(reused, nullptr), 0);  // may take the same slot
  EXPECT_NE(reused, key);
  EXPECT_EQ(xtls_get_value(reused), nullptr);  // the old key's value does not show through
  EXPECT_EQ(xtls_delete_key(reused), 0);
}

TEST(Xtls, DestructorsRunInKeyOrder) {
  uint64_t first = 0, second = 0;
  ASSERT_EQ(xtls_create_key(first, record_destroy), 0);
  ASSERT_EQ(xtls_create_key(second, record_destroy), 0);
  int a = 0, b = 0;
  take_destroyed();
  std::thread([&] {
    // Set in reverse, so that an order taken from the calls rather than from the keys would show.
    xtls_set_value(second, &b);
    xtls_set_value(first, &a);
  }).join();
  std::vector<void*> order = take_destroyed();
  // Only the low halves, the slot numbers, decide the order. The high halves hold generations:
  // slot 0 at generation 2 makes a larger key than slot 1 at generation 1.
  std::vector<void*> expected = uint32_t(first) < uint32_t(second) ? std::vector<void*>{&a, &b}
                                                                     : std::vector<void*>{&b, &a};
  EXPECT_EQ(order, expected);
  xtls_delete_key(first);
  xtls_delete_key(second);
}

}  // namespace
