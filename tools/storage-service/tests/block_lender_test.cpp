// BlockLender: data written in place whose write-back failed wait in their
// block for another try; bytes of the same range that reach the file
// another way meanwhile are newer, and that later try never puts the older
// bytes back over them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "storage/wire/share_mem_head.h"
#include "tools/storage-service/block_lender.h"
#include "tools/storage-service/file_store.h"
#include "tools/storage-service/tests/service_client.h"

namespace {

constexpr uint32_t kAgent = 7;

TEST(BlockLender, FailedWriteBackNeverOverwritesNewerBytes) {
  const struct {
    const char* what;
    uint32_t old_from, old_to;  // written in place, write-back failing
    uint32_t new_from, new_to;  // written to the file directly afterwards
  } cases[] = {
      {"the same range", 0, 100, 0, 100},
      {"inside the older range", 0, 200, 50, 100},
      {"over its end", 100, 200, 150, 300},
      {"beside it", 0, 100, 100, 200},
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
    const std::string before(400, 'a');
    ASSERT_EQ(store->write(handle, 0, reinterpret_cast<const uint8_t*>(before.data()), 400), 0u);
    // The first two write-backs fail.
    auto lender = BlockLender::create(*store, static_cast<uint32_t>(getpid()), 1, 1, 4, dir.path() + "/data", 2,
                                      error);
    ASSERT_TRUE(lender) << error.message;

    BlockDesc desc;
    char* block = nullptr;
    ASSERT_EQ(lender->lend(handle, 0, desc, block, kAgent), 0u);
    char* data = block + share_mem::kHeaderSize;
    std::memset(data + c.old_from, 'o', c.old_to - c.old_from);
    ASSERT_EQ(share_mem::add_modified_range(block, c.old_from, c.old_to - c.old_from), c.old_to - c.old_from);
    ASSERT_TRUE(lender->give_back(desc.block_address, kAgent));  // first write-back fails
    EXPECT_EQ(lender->flush_error(handle), static_cast<uint32_t>(EIO));
    lender->flush_dirty();  // so does the second
    EXPECT_EQ(lender->flush_error(handle), static_cast<uint32_t>(EIO));

    const std::string newer(c.new_to - c.new_from, 'n');
    ASSERT_EQ(store->write(handle, c.new_from, reinterpret_cast<const uint8_t*>(newer.data()),
                           static_cast<uint32_t>(newer.size())),
              0u);
    lender->invalidate(handle, c.new_from, newer.size());
    lender->flush_dirty();  // write-backs work again: whatever waits goes now

    std::string expected = before;
    expected.replace(c.old_from, c.old_to - c.old_from, c.old_to - c.old_from, 'o');
    expected.replace(c.new_from, c.new_to - c.new_from, newer);
    std::string file(400, '\0');
    uint32_t got = 0;
    ASSERT_EQ(store->read(handle, 0, 400, reinterpret_cast<uint8_t*>(file.data()), got), 0u);
    ASSERT_EQ(got, 400u);
    EXPECT_EQ(file, expected);
    EXPECT_EQ(lender->flush_error(handle), 0u);
  }
}

}  // namespace
