// The service's disks, bad-file reports, monitor block and block queries,
// through its wire protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/runtime_names.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_file.h"
#include "tools/storage-service/monitor_block.h"
#include "tools/storage-service/tests/service_client.h"

namespace {

namespace fs = std::filesystem;

// Points the service's fixed folders at a directory of the test's own, so the disks it finds are
// the ones made there under ss_mnt, or none, whatever the machine has mounted. The other options
// keep their defaults.
ServiceOptions with_base(const std::string& base) {
  ServiceOptions options;
  options.ss_base = base;
  return options;
}

TEST(ServiceAdmin, RunInformationMeasuresEachMountedDiskAndDiskCommandsKnowThem) {
  TempDir base;
  // Plain folders are enough to count as disks. Of the four only 2 and 5 do: "junk" is no number,
  // and 300 does not fit the one-byte disk numbers that the commands below carry.
  for (const char* d : {"ss_mnt/2", "ss_mnt/5", "ss_mnt/junk", "ss_mnt/300"}) fs::create_directories(base.path() + "/" + d);
  ServiceFixture f(with_base(base.path()));
  Client c(f, Transport::tcp);
  GetServerRunInfoReq request;
  GetServerRunInfoResp run;
  c.call(request, run);
  ASSERT_EQ(run.result, 0u);
  ASSERT_EQ(run.info.disks.size(), 2u);
  ASSERT_EQ(run.info.details.size(), 2u);
  EXPECT_EQ(run.info.disks[0].disk_number, 2);
  EXPECT_EQ(run.info.disks[1].disk_number, 5);
  EXPECT_EQ(run.info.details[1].disk_number, 5);
  uint64_t total = 0;
  for (const DiskEntry& d : run.info.disks) {
    EXPECT_GT(d.total_bytes, 0u);
    EXPECT_LE(d.free_bytes, d.total_bytes);
    total += d.total_bytes;
  }
  // Both folders lie in one temporary directory, yet the total is expected to be the plain sum of
  // the entries.
  EXPECT_EQ(run.info.total_bytes, total);
  EXPECT_LE(run.info.details[0].value32, 100u);  // idle percent
  EXPECT_EQ(run.info.summary.total.read_iops, run.info.details[0].read_iops + run.info.details[1].read_iops);

  struct Case {
    std::vector<uint8_t> normal;
    uint32_t expected;
  };
  DiskReplaceCmd replace;
  replace.disk_number = 5;
  // Request and reply share one class; the code given here makes this object the reply.
  DiskReplaceCmd replaced(SA_REPLACE_DISK_RESP);
  c.call(replace, replaced);
  EXPECT_EQ(replaced.result, 0u);
  replace.disk_number = 9;
  c.call(replace, replaced);
  EXPECT_EQ(replaced.result, 2u);
  // One unknown disk fails the whole list: {2, 9} gives 2 although disk 2 is there. An empty list
  // names no unknown disk and succeeds.
  for (const Case& k : {Case{{2, 5}, 0}, Case{{2, 9}, 2}, Case{{}, 0}}) {
    MakeDisksNormalReq normal;
    normal.disks = k.normal;
    MakeDisksNormalResp answer;
    c.call(normal, answer);
    EXPECT_EQ(answer.result, k.expected);
  }
}

TEST(ServiceAdmin, WithoutMountedDisksTheDataRootIsDiskZero) {
  TempDir base;
  ServiceFixture f(with_base(base.path()));
  Client c(f, Transport::local);
  GetServerRunInfoReq request;
  GetServerRunInfoResp run;
  c.call(request, run);
  ASSERT_EQ(run.info.disks.size(), 1u);
  EXPECT_EQ(run.info.disks[0].disk_number, 0);
  EXPECT_GT(run.info.free_bytes, 0u);
}

TEST(ServiceAdmin, DamagedFilesAreReportedInAReportFileAndByQuery) {
  TempDir root;
  // No ServiceFixture here, since the damaged file must exist before the start; the test therefore
  // sets the runtime directory itself. Declared after root, the scope ends before the directory is
  // removed.
  const RuntimeDirScope runtime(root.path() + "/rt");
  fs::create_directories(root.path() + "/data");
  { std::ofstream(root.path() + "/data/damaged.bin") << std::string(1572864, 'x'); }
  ServiceOptions options;
  options.data_dir = root.path() + "/data";
  options.ss_base = root.path() + "/ss";
  options.tcp = true;
  options.monitor_block = false;
  options.faults.damaged_files = {"/damaged.bin"};
  plat::Error error;
  auto service = StorageService::start(options, error);
  ASSERT_NE(service, nullptr) << error.message;
  std::vector<fs::path> reports;
  // This iterator throws when the folder is missing, so the report must be in place once start
  // returns.
  for (const auto& e : fs::directory_iterator(root.path() + "/ss/ss_root/badfilereport")) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].extension(), ".br");
  std::ifstream in(reports[0]);
  std::string line;
  std::getline(in, line);
  // The file is one and a half slices of 1048576 bytes long, so two slices are listed, the half
  // one included: slice 0 on disk 0 and slice 1 on disk 0.
  EXPECT_EQ(line, "\"/damaged.bin\" 1572864 1048576 0:0 1:0");
  service.reset();

  options.faults.damaged_files = {"/missing.bin"};
  // A damaged file that is not stored fails the whole start, and the error names it.
  EXPECT_EQ(StorageService::start(options, error), nullptr);
  EXPECT_NE(error.message.find("/missing.bin"), std::string::npos);
}

TEST(ServiceAdmin, TheMonitorBlockNamesTheServiceWhileItRuns) {
  ServiceFixture f;  // sets this process's runtime directory
  plat::Error error;
  const std::string path = plat::runtime_object_path("mapping", MonitorBlock::kName, error);
  ASSERT_FALSE(path.empty());
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(block.size(), MonitorBlock::kSize);
  uint32_t magic = 0, pid = 0;
  // Magic at byte 0, process id at 4, address record at 16. The service runs inside the test
  // process, so the id must be our own.
  std::memcpy(&magic, block.data(), 4);
  std::memcpy(&pid, block.data() + 4, 4);
  EXPECT_EQ(magic, MonitorBlock::kMagic);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  AddrRecord key;
  std::memcpy(&key, block.data() + 16, sizeof(key));
  EXPECT_EQ(key, addr_v4(0x7F000001, f.service().tcp_port()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  f.service().stop();
}

TEST(ServiceAdmin, ABlockIsValidWhereTheFileHoldsData) {
  ServiceFixture f;
  Client c(f, Transport::tcp);
  FileCreateCmd create;
  create.path = "/valid.bin";
  FileCreateCmd created(SA_CREATE_FILE_RESP);
  c.call(create, created);
  ASSERT_EQ(created.result, 0u);
  FileSetEndCmd end;
  end.path = "/valid.bin";
  // Two full blocks and 10 bytes, set without writing any data: three blocks count as valid. Bit 0
  // stands for begin_block, so a query from 0 gives 0x07 and one from 2 gives 0x01. Starting at 3,
  // behind the end, is no error but gives no bits; a missing file is one.
  end.end_of_file = 2 * 1048576 + 10;
  FileSetEndCmd ended(SA_SET_ENF_OF_FILE_RESP);
  c.call(end, ended);
  ASSERT_EQ(ended.result, 0u);
  struct Case {
    const char* path;
    uint32_t begin;
    uint32_t result;
    uint8_t bits;
  };
  for (const Case& k : {Case{"/valid.bin", 0, 0, 0x07}, Case{"/valid.bin", 2, 0, 0x01}, Case{"/valid.bin", 3, 0, 0},
                        Case{"/none.bin", 0, 2, 0}}) {
    SCOPED_TRACE(k.begin);
    QueryBlockValidInfoReq q;
    q.path = k.path;
    q.begin_block = k.begin;
    QueryBlockValidInfoResp r;
    c.call(q, r);
    EXPECT_EQ(r.result, k.result);
    EXPECT_EQ(r.valid_bits, k.bits);
    EXPECT_EQ(r.begin_block, k.begin);
  }
}

}  // namespace
