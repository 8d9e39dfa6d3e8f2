// FileStore: changes of one file's attribute record from several threads
// at once (the service answers requests on several threads, and a client
// may still be updating a file's inline block when another changes its
// length).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "storage/common/sa_error.h"
#include "tools/storage-service/file_store.h"
#include "tools/storage-service/tests/service_client.h"

namespace {

// Each thread changes the record of one file its own way many times; every
// change must succeed and none may undo another's bytes.
TEST(FileStoreAttrs, ConcurrentChangesOfOneRecordAllSucceedAndKeepEachOthersBytes) {
  TempDir dir;
  plat::Error error;
  auto store = FileStore::open(dir.path() + "/data", error);
  ASSERT_TRUE(store) << error.message;
  uint64_t handle = 0;
  ASSERT_EQ(store->create_file("/f.bin", nullptr, false, handle), 0u);

  constexpr int kRounds = 40;
  constexpr uint32_t kExtWriters = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Writers of their own extended byte.
  for (uint32_t t = 0; t < kExtWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 1; round <= kRounds; ++round) {
        const uint8_t value = static_cast<uint8_t>(round);
        if (store->set_ext("/f.bin", t, &value, 1) != 0) ++failures;
      }
    });
  }
  // The length with a new inline block, as a truncation sends it.
  threads.emplace_back([&] {
    for (int round = 1; round <= kRounds; ++round) {
      InlineAttr block{};
      block[0] = static_cast<uint8_t>(round);
      if (store->set_end("/f.bin", static_cast<uint64_t>(round), &block) != 0) ++failures;
    }
  });
  // A part of the inline block, as an update-time write sends it (the
  // truncation above replaces the whole block, so only success counts).
  threads.emplace_back([&] {
    for (int round = 1; round <= kRounds; ++round) {
      const uint8_t value = static_cast<uint8_t>(round);
      InlineAttr now{};
      if (store->set_inline("/f.bin", 15, 1, &value, now) != 0) ++failures;
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  uint8_t ext[kExtWriters] = {};
  ASSERT_EQ(store->get_ext("/f.bin", 0, kExtWriters, ext), 0u);
  for (uint32_t t = 0; t < kExtWriters; ++t) EXPECT_EQ(ext[t], kRounds) << "extended byte " << t;
  FileAttr attr;
  ASSERT_EQ(store->get_attr("/f.bin", attr), 0u);
  EXPECT_EQ(attr.length, static_cast<uint64_t>(kRounds));
}

}  // namespace
