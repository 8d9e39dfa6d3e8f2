// The storage service's disks through the exports: the records built from
// the run information, the cluster drive of "mountvolset.cfg", and the
// cluster volume answered by our service over the local socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/agent/block_agent_api.h"
#include "storage/agent/engine/disk_counter.h"
#include "storage/agent/engine/disk_run_infos.h"
#include "storage/agent/tests/agent_fixture.h"

namespace {

namespace fs = std::filesystem;
using agent_test::TempDir;

DiskEntry disk(uint8_t number, int8_t state, uint64_t total, uint64_t free) {
  DiskEntry d;
  d.disk_number = number;
  d.state = state;
  d.total_bytes = total;
  d.free_bytes = free;
  return d;
}

DiskDetailEntry detail(uint8_t number, uint32_t read_iops) {
  DiskDetailEntry d;
  d.disk_number = number;
  d.read_iops = read_iops;
  d.write_speed = 7;
  d.value32 = 32;
  d.value36 = 36;
  return d;
}

TEST(DiskRunInfos, RecordsFromTheRunInformation) {
  struct Case {
    const char* what;
    std::vector<DiskEntry> disks;
    std::vector<DiskDetailEntry> details;
    std::vector<uint32_t> ids;  // the records, zero records as 0
    std::vector<uint32_t> read_iops;
  };
  const std::vector<Case> cases = {
      {"ascending by number", {disk(9, -1, 100, 40), disk(3, 0, 10, 1)}, {detail(3, 5), detail(9, 6)}, {3, 9}, {5, 6}},
      {"a repeated number fills one record", {disk(4, 0, 1, 0), disk(4, 1, 2, 0)}, {}, {4, 0}, {0, 0}},
      {"a detail without its disk is ignored", {disk(1, 0, 1, 0)}, {detail(8, 9)}, {1}, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RunInfo run;
    run.disks = k.disks;
    run.details = k.details;
    std::vector<DiskRunInfo> out(run.disks.size(), DiskRunInfo{});
    fill_disk_run_infos(run, out.data());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].disk_id, k.ids[i]);
      EXPECT_EQ(out[i].read_iops, k.read_iops[i]);
    }
  }
  RunInfo run;
  run.disks = {disk(2, -3, 100, 40), disk(5, 0, 10, 20)};  // free above total: used 0
  run.details = {detail(2, 1)};
  DiskRunInfo out[2] = {};
  fill_disk_run_infos(run, out);
  EXPECT_EQ(out[0].state, -3);
  EXPECT_EQ(out[0].used_bytes, 60u);
  EXPECT_EQ(out[0].write_speed, 7u);
  EXPECT_EQ(out[0].aux_first, 32u);
  EXPECT_EQ(out[0].aux_second, 36u);
  EXPECT_EQ(out[1].used_bytes, 0u);
}

TEST(DiskRunInfos, TheClusterDriveOfMountvolset) {
  struct Case {
    const char* what;
    const char* text;  // null: no file
    bool found;
    const char* letter;
  };
  const Case cases[] = {
      {"missing file", nullptr, false, ""},
      {"first mapping", "<setting><mapping letter=\"E:\"/><mapping letter=\"F:\"/></setting>", true, "E:"},
      {"top-level mapping", "<mapping letter=\"g:\"/>", true, "g:"},
      {"no mapping", "<setting><other/></setting>", false, ""},
      {"empty letter", "<setting><mapping letter=\"\"/></setting>", false, ""},
      {"not XML", "<setting", false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    if (k.text != nullptr) std::ofstream(dir.path() + "/mountvolset.cfg") << k.text;
    std::string letter;
    EXPECT_EQ(get_volume_label(letter, dir.path()), k.found);
    EXPECT_EQ(letter, k.letter);
  }
}

TEST(DiskRunInfos, TheClusterVolumeIsAnsweredByTheService) {
  agent_test::configure();
  TempDir base;
  setenv("REPLAYER_SS_BASE", base.path().c_str(), 1);
  fs::create_directories(base.path() + "/ss_mnt/3");
  fs::create_directories(base.path() + "/ss_mnt/7");
  fs::create_directories(base.path() + "/ss_root/VelFS");
  std::ofstream(base.path() + "/ss_root/VelFS/mountvolset.cfg") << "<setting><mapping letter=\"E:\"/></setting>";
  ServiceOptions options;
  options.pipe_name = "block-agent-test";
  options.ss_base = base.path();
  agent_test::Service service(options);

  int32_t count = -1, error = -1;
  EXPECT_EQ(get_disk_run_infos(nullptr, &error), nullptr);
  EXPECT_EQ(error, 22);
  DiskRunInfo* infos = get_disk_run_infos(&count, &error);
  ASSERT_NE(infos, nullptr) << error;
  EXPECT_EQ(error, 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(infos[0].disk_id, 3u);
  EXPECT_EQ(infos[1].disk_id, 7u);
  EXPECT_GT(infos[1].total_bytes, 0u);
  EXPECT_LE(infos[1].used_bytes, infos[1].total_bytes);
  EXPECT_LE(infos[0].aux_first, 100u);
  release_disk_run_infos(infos);
  release_disk_run_infos(nullptr);

  // "E:" is the cluster volume: the storage's capacity is both disks'.
  char volume[] = "E:";
  int32_t total_mb = 0, free_mb = 0;
  ASSERT_EQ(sa_disk_space(volume, &total_mb, &free_mb), 0);
  EXPECT_STREQ(volume, "e:");
  const fs::space_info space = fs::space(base.path());
  EXPECT_NEAR(total_mb, 2.0 * static_cast<double>(space.capacity >> 20), 2);
  int32_t idle = -1, w = -1, r = -1;
  ASSERT_EQ(sa_disk_idle_percent(volume, &idle), 0);
  EXPECT_GE(idle, 0);
  EXPECT_LE(idle, 100);
  ASSERT_EQ(sa_disk_queue(volume, &w, &r), 0);
  EXPECT_GE(w, 0);
  ASSERT_EQ(sa_disk_iops(volume, &w, &r), 0);
  EXPECT_GE(r, 0);

  // The disk commands reach the service.
  EXPECT_EQ(replace_disk(7, 10000), 0);
  EXPECT_EQ(replace_disk(8, 10000), 2);
  const uint8_t normal[] = {3, 7};
  EXPECT_EQ(make_disks_normal(normal, 2, 10000), 0);

  // A mount folder that vanished fails the per-disk figures.
  fs::remove(base.path() + "/ss_mnt/7");
  EXPECT_EQ(sa_disk_idle_percent(volume, &idle), -1);
  unsetenv("REPLAYER_SS_BASE");
}

TEST(DiskRunInfos, VolumesAreResolvedOnceAndAFailureIsNotKept) {
  DiskInfo info;
  const size_t before = DiskPerformCounter::instance().size();
  ASSERT_TRUE(DiskPerformCounter::instance().get_counter("/", info));
  ASSERT_TRUE(DiskPerformCounter::instance().get_counter("/", info));
  EXPECT_FALSE(DiskPerformCounter::instance().get_counter("/no/such/volume", info));
  EXPECT_LE(DiskPerformCounter::instance().size(), before + 1);
  EXPECT_GE(DiskPerformCounter::instance().size(), 1u);
}

}  // namespace
