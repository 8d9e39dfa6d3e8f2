// BlockLender: data written in place whose write-back failed wait in their
// block for another try; bytes of the same range that reach the file
// another way meanwhile are newer, and that later try never puts the older
// bytes back over them: not when a writer held the block's lock word as
// they came, and not when cutting them out split a full range list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "storage/wire/share_mem_head.h"
#include "tools/storage-service/block_lender.h"
#include "tools/storage-service/file_store.h"
#include "tools/storage-service/tests/service_client.h"

namespace {

constexpr uint32_t kAgent = 7;

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // [from, to)

// 99 short ranges and one long one behind them: the list is full.
Ranges full_list() {
  Ranges out;
  for (uint32_t i = 0; i < share_mem::kMaxRanges - 1; ++i) out.push_back({4 * i, 4 * i + 2});
  out.push_back({400, 600});
  return out;
}

TEST(BlockLender, FailedWriteBackNeverOverwritesNewerBytes) {
  constexpr uint32_t kFileBytes = 1000;
  constexpr uint64_t kOtherWriter = 0x5eed;
  const struct {
    const char* what;
    Ranges older;               // written in place, write-back failing
    uint32_t new_from, new_to;  // written to the file directly afterwards
    bool busy;                  // another writer holds the block's lock word meanwhile
  } cases[] = {
      {"the same range", {{0, 100}}, 0, 100, false},
      {"inside the older range", {{0, 200}}, 50, 100, false},
      {"over its end", {{100, 200}}, 150, 300, false},
      {"beside it", {{0, 100}}, 100, 200, false},
      {"while the lock word is busy", {{0, 200}}, 50, 100, true},
      {"splitting a range of a full list", full_list(), 450, 500, false},
      {"splitting a full list while busy", full_list(), 450, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const RuntimeDirScope runtime(dir.path() + "/rt");
    plat::Error error;
    auto store = FileStore::open(dir.path() + "/data", error);
    ASSERT_TRUE(store) << error.message;
    uint64_t handle = 0;
    ASSERT_EQ(store->create_file("/f.bin", nullptr, true, handle), 0u);
    const std::string before(kFileBytes, 'a');
    ASSERT_EQ(store->write(handle, 0, reinterpret_cast<const uint8_t*>(before.data()), kFileBytes), 0u);
    // The first two write-backs fail.
    auto lender = BlockLender::create(*store, static_cast<uint32_t>(getpid()), 1, 1, 4, dir.path() + "/data", 2,
                                      error);
    ASSERT_TRUE(lender) << error.message;

    BlockDesc desc;
    char* block = nullptr;
    ASSERT_EQ(lender->lend(handle, 0, desc, block, kAgent), 0u);
    char* data = block + share_mem::kHeaderSize;
    std::string expected = before;
    for (const auto& [from, to] : c.older) {
      std::memset(data + from, 'o', to - from);
      ASSERT_EQ(share_mem::add_modified_range(block, from, to - from), to - from);
      expected.replace(from, to - from, to - from, 'o');
    }
    ASSERT_TRUE(lender->give_back(desc.block_address, kAgent));  // first write-back fails
    EXPECT_EQ(lender->flush_error(handle), static_cast<uint32_t>(EIO));
    lender->flush_dirty();  // so does the second
    EXPECT_EQ(lender->flush_error(handle), static_cast<uint32_t>(EIO));

    const std::string newer(c.new_to - c.new_from, 'n');
    ASSERT_EQ(store->write(handle, c.new_from, reinterpret_cast<const uint8_t*>(newer.data()),
                           static_cast<uint32_t>(newer.size())),
              0u);
    if (c.busy) {
      ASSERT_TRUE(share_mem::lock(block, kOtherWriter, 0));
    }
    lender->invalidate(handle, c.new_from, newer.size());
    if (c.busy) share_mem::unlock(block);
    lender->flush_dirty();  // write-backs work again: whatever waits goes now

    expected.replace(c.new_from, c.new_to - c.new_from, newer);
    std::string file(kFileBytes, '\0');
    uint32_t got = 0;
    ASSERT_EQ(store->read(handle, 0, kFileBytes, reinterpret_cast<uint8_t*>(file.data()), got), 0u);
    ASSERT_EQ(got, kFileBytes);
    EXPECT_EQ(file, expected);
    EXPECT_EQ(lender->flush_error(handle), 0u);
  }
}

}  // namespace
