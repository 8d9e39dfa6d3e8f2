// The memory-usage and block-reference queries (codes 53 to 62 and 67): the
// figures in their records must be the blocks this test had lent and still
// holds. And the damaged files' name list of the bad-report query.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "tools/storage-service/tests/service_client.h"

namespace {

// One block is 1 MiB. A slot, a block number and a byte count in the records are all measured
// against it.
constexpr uint64_t kBlock = 1048576;
// 1572864 bytes in all, so the records must show 1048576 bytes for block 0 and 524288 for block 1.
constexpr uint64_t kFileSize = kBlock + kBlock / 2;  // block 0 full, block 1 half

// Reads a T out of a raw record at byte offset `at`. memcpy is used because the offset need not be
// aligned for T. Nothing checks the range, so at + sizeof(T) must not exceed N.
template <class T, size_t N>
T field(const WireBytes<N>& record, size_t at) {
  T value{};
  std::memcpy(&value, record.data() + at, sizeof(T));
  return value;
}

void write_file(const std::string& path, size_t size) { std::ofstream(path) << std::string(size, 'm'); }

// A service with one section of four slots, serving one file that is already open when a test body
// starts. Members are built in declaration order, so f_ must stay ahead of c_, which is
// constructed from it.
class Diagnostics : public testing::Test {
 protected:
  static ServiceOptions small() {
    ServiceOptions options;
    options.shm_sections = 1;
    options.shm_slots = 4;
    return options;
  }
  // Keeps the file's device and inode from stat to compare with the process record, then opens the
  // file through the service. A failed ASSERT here keeps the test body from running with a zero
  // handle.
  void SetUp() override {
    ASSERT_EQ(stat(f_.data("m.bin").c_str(), &file_), 0);
    FileOpenCmd open;
    open.path = "/m.bin";
    // The same class carries request and answer; the constructor argument makes this one the
    // response.
    FileOpenCmd opened(SA_OPEN_FILE_RESP);
    c_.call(open, opened);
    ASSERT_EQ(opened.results.size(), 1u);
    ASSERT_EQ(opened.results[0], 0u);
    handle_ = opened.handles[0];
  }
  // Lends the block holding `offset`; its block address.
  uint64_t lend(uint64_t offset) { return borrow_block(c_, handle_, offset, 16); }
  // Drops one hold for each call, so a block lent twice needs two calls before it is free. The
  // address must come from lend().
  void give_back(uint64_t address) {
    ReleaseBlockCmd back;
    back.instance_id = f_.service().instance();
    back.pairs = {ReleasePair{handle_, address}};
    c_.send(back);  // no reply; the next request on this connection is answered after it
  }

  ServiceFixture f_{small(), [](const std::string& data) { write_file(data + "/m.bin", kFileSize); }};
  Client c_{f_, Transport::local};
  struct stat file_ {};
  uint64_t handle_ = 0;
};

// Puts three holds on two blocks, then puts the same state to each query in turn, so all their
// figures must agree with the three maps below. At the end two holds are released and the counts
// are checked again.
TEST_F(Diagnostics, RecordsNameTheBlocksLentAndTheirHolds) {
  const uint64_t first = lend(0);
  EXPECT_EQ(lend(100), first);  // the same block, a second hold
  const uint64_t second = lend(kBlock);
  ASSERT_NE(first, second);
  const std::map<uint64_t, uint32_t> holds = {{first, 2}, {second, 1}};
  const std::map<uint64_t, uint32_t> bytes = {{first, kBlock}, {second, kFileSize - kBlock}};
  const std::map<uint64_t, uint64_t> file_block = {{first, 0}, {second, 1}};

  GetSvrOverallMemUsageReq overall;
  GetSvrOverallMemUsageResp o;
  c_.call(overall, o);
  EXPECT_EQ(o.value, 4u);  // one section of four blocks
  EXPECT_EQ(o.complete, 1);
  ASSERT_EQ(o.records.size(), 2u);
  // Records may come in any order, so each is matched by its address. The count() check comes
  // first because at() throws on an unknown key.
  for (const auto& r : o.records) {
    const uint64_t address = field<uint64_t>(r, 0);
    ASSERT_EQ(holds.count(address), 1u);
    EXPECT_EQ(field<uint32_t>(r, 8), holds.at(address));
    EXPECT_EQ(field<uint32_t>(r, 12), bytes.at(address));
  }

  GetSvrMemUsageByProcessReq process;
  GetMemUsageByProcessResp p;
  c_.call(process, p);
  EXPECT_EQ(field<uint64_t>(p.summary, 0), 2u);  // blocks in use
  // Two holds on the first block and one on the second make three, though only two blocks are in
  // use.
  EXPECT_EQ(field<uint64_t>(p.summary, 8), 3u);  // holds
  ASSERT_EQ(p.records.size(), 1u);
  // The file is identified by device and inode; its blocks and its holds follow at offsets 16 and
  // 20.
  EXPECT_EQ(field<uint64_t>(p.records[0], 0), file_.st_dev);
  EXPECT_EQ(field<uint64_t>(p.records[0], 8), file_.st_ino);
  EXPECT_EQ(field<uint32_t>(p.records[0], 16), 2u);
  EXPECT_EQ(field<uint32_t>(p.records[0], 20), 3u);

  GetMemUsageByHandleReq by_handle;
  by_handle.handle = handle_;
  GetMemUsageByHandleResp h;
  c_.call(by_handle, h);
  // Only one file has blocks lent, so the summary for its handle must equal, byte for byte, the
  // process query's single record.
  EXPECT_EQ(h.summary, p.records[0]);
  ASSERT_EQ(h.records.size(), 2u);
  for (const auto& r : h.records) {
    // In these records the block number comes first and the address sits at offset 8, unlike the
    // overall query, where the address is at 0.
    const uint64_t address = field<uint64_t>(r, 8);
    ASSERT_EQ(holds.count(address), 1u);
    EXPECT_EQ(field<uint64_t>(r, 0), file_block.at(address));
    EXPECT_EQ(field<uint32_t>(r, 16), holds.at(address));
    EXPECT_EQ(field<uint32_t>(r, 20), 0u);  // nothing written
    EXPECT_EQ(field<uint32_t>(r, 24), bytes.at(address));
  }

  GetMemUsageByFileReq by_file;
  by_file.path = "/m.bin";
  GetMemUsageByFileResp fr;
  c_.call(by_file, fr);
  EXPECT_EQ(fr.result, 0u);
  EXPECT_EQ(fr.value, 2u);
  EXPECT_EQ(fr.path, "/m.bin");
  ASSERT_EQ(fr.records.size(), 2u);
  std::map<uint64_t, uint32_t> holds_by_block;
  // Keyed by block number: a block reported twice would collapse into one entry and fail the
  // comparison.
  for (const auto& r : fr.records) holds_by_block[field<uint64_t>(r, 0)] = field<uint32_t>(r, 8);
  EXPECT_EQ(holds_by_block, (std::map<uint64_t, uint32_t>{{0, 2}, {1, 1}}));

  GetMemUsageByBlockReq by_block;
  by_block.path = "/m.bin";
  // Asks for block number 1, the half-filled one, so the expected size is 524288 and not a whole
  // block.
  by_block.value = 1;
  GetMemUsageByBlockResp b;
  c_.call(by_block, b);
  EXPECT_EQ(b.result, 0u);
  EXPECT_EQ(b.value1, 1u);
  EXPECT_EQ(b.value2, kFileSize - kBlock);
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(field<uint64_t>(b.records[0], 0), second);
  EXPECT_EQ(field<uint32_t>(b.records[0], 12), kFileSize - kBlock);
  EXPECT_EQ(field<uint64_t>(b.records[0], 16), 1u);
  // The file has only blocks 0 and 1. Asking for block 3 still succeeds, with a zero count and no
  // records. Reusing b also shows that its earlier record does not linger.
  by_block.value = 3;  // not in use
  c_.call(by_block, b);
  EXPECT_EQ(b.result, 0u);
  EXPECT_EQ(b.value1, 0u);
  EXPECT_TRUE(b.records.empty());

  GetBlockRefsByHandleReq refs;
  refs.handle = handle_;
  refs.path = "/m.bin";
  GetBlockRefsByHandleResp rr;
  c_.call(refs, rr);
  EXPECT_EQ(rr.result, 0u);
  // The value counts holds, 2 + 1 = 3, while there is one record for each block, hence two.
  EXPECT_EQ(rr.value, 3u);
  EXPECT_EQ(rr.path, "/m.bin");
  ASSERT_EQ(rr.records.size(), 2u);
  for (const auto& r : rr.records) {
    const uint64_t address = field<uint64_t>(r, 8);
    ASSERT_EQ(file_block.count(address), 1u);
    EXPECT_EQ(field<uint64_t>(r, 0), file_block.at(address));
  }

  // Given back: one hold of the first block, then the second block's only
  // hold (it stays cached, unheld).
  give_back(first);
  give_back(second);
  c_.call(refs, rr);
  // Three holds less the two released leave one, on the first block, which had been lent twice.
  EXPECT_EQ(rr.value, 1u);
  ASSERT_EQ(rr.records.size(), 1u);
  EXPECT_EQ(field<uint64_t>(rr.records[0], 8), first);
  c_.call(process, p);
  EXPECT_EQ(field<uint64_t>(p.summary, 8), 1u);
  by_block.value = 1;
  c_.call(by_block, b);
  // A cached block that nobody holds is not counted as in use.
  EXPECT_EQ(b.value1, 0u);
}

TEST_F(Diagnostics, UnknownHandlesAndPaths) {
  // One block is in use, so the empty answers below come from the unknown handle or path and not
  // from an idle service.
  lend(0);
  GetMemUsageByHandleReq by_handle;
  by_handle.handle = handle_ + 1000;
  GetMemUsageByHandleResp h;
  c_.call(by_handle, h);
  // The answer for an unknown handle is an all-zero summary, so a caller has to recognise it by
  // that.
  EXPECT_EQ(h.summary, WireBytes<280>{});
  EXPECT_TRUE(h.records.empty());

  GetBlockRefsByHandleReq refs;
  refs.handle = handle_ + 1000;
  GetBlockRefsByHandleResp rr;
  c_.call(refs, rr);
  EXPECT_EQ(rr.result, 9u);
  EXPECT_EQ(rr.value, 0u);

  for (const char* path : {"/none.bin", "/../escape"}) {
    SCOPED_TRACE(path);
    GetMemUsageByFileReq by_file;
    by_file.path = path;
    GetMemUsageByFileResp fr;
    c_.call(by_file, fr);
    GetMemUsageByBlockReq by_block;
    by_block.path = path;
    GetMemUsageByBlockResp b;
    c_.call(by_block, b);
    // The exact code is left open: both queries must fail, and with the same result for the same
    // path.
    for (uint32_t result : {fr.result, b.result}) EXPECT_NE(result, 0u);
    EXPECT_EQ(fr.result, b.result);
    EXPECT_TRUE(fr.records.empty());
    EXPECT_TRUE(b.records.empty());
  }
}

// The names are given with "/z.bin" first, so the expected order can only come from sorting. A
// service without damaged files must answer with success and an empty list.
TEST(BadReportQuery, NamesTheDamagedFilesSorted) {
  ServiceOptions options;
  options.faults.damaged_files = {"/z.bin", "/d/a.bin"};
  ServiceFixture f(options, [](const std::string& data) {
    // The folder has to exist before write_file, since ofstream creates files but not directories.
    mkdir((data + "/d").c_str(), 0700);
    write_file(data + "/z.bin", 5);
    write_file(data + "/d/a.bin", 7);
  });
  for (Transport t : {Transport::tcp, Transport::local}) {
    Client c(f, t);
    GetBadReportReq q;
    GetBadReportResp r;
    c.call(q, r);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.names, (std::vector<std::string>{"/d/a.bin", "/z.bin"}));
  }
  ServiceFixture clean;
  Client c(clean, Transport::tcp);
  GetBadReportReq q;
  GetBadReportResp r;
  c.call(q, r);
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(r.names.empty());
}

}  // namespace
