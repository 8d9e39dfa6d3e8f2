// The storage service's disks through the exports: the records built from
// the run information and the cluster drive of "mountvolset.cfg".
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

// The fields not set here stay as DiskEntry's own construction leaves them, so a case can rely on
// these four alone.
DiskEntry disk(uint8_t number, int8_t state, uint64_t total, uint64_t free) {
  DiskEntry d;
  d.disk_number = number;
  d.state = state;
  d.total_bytes = total;
  d.free_bytes = free;
  return d;
}

// The constants 7, 32 and 36 differ from one another, so a figure copied into the wrong field of
// the record shows up in the checks for write_speed, aux_first and aux_second.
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
    // Compared slot by slot with the output, so each case needs as many ids and read_iops as it
    // has disks, duplicates included.
    std::vector<uint32_t> ids;  // the records, zero records as 0
    std::vector<uint32_t> read_iops;
  };
  // Details are joined to disks by number, not by position: disks 9 and 3 come out as 3 and 9, and
  // the detail for 3 brings 5 to the first record, the one for 9 brings 6 to the second.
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
    // One zeroed record for each disk entry, repeated numbers included. Two entries for disk 4
    // give two slots; the fill uses one and the other must still read as 0.
    std::vector<DiskRunInfo> out(run.disks.size(), DiskRunInfo{});
    fill_disk_run_infos(run, out.data());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].disk_id, k.ids[i]);
      EXPECT_EQ(out[i].read_iops, k.read_iops[i]);
    }
  }
  RunInfo run;
  // Used is total less free: 100 - 40 = 60 for disk 2. For disk 5, 10 - 20 would wrap round in
  // unsigned arithmetic, so 0 is expected instead.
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
    // Checked on failure too: a lookup that finds nothing has to leave the caller's string empty.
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
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // lookup reads it.
    if (k.text != nullptr) std::ofstream(dir.path() + "/mountvolset.cfg") << k.text;
    std::string letter;
    EXPECT_EQ(get_volume_label(letter, dir.path()), k.found);
    EXPECT_EQ(letter, k.letter);
  }
}

TEST(DiskRunInfos, VolumesAreResolvedOnceAndAFailureIsNotKept) {
  DiskInfo info;
  // The counter is one instance for the whole process and other tests may have filled it, so the
  // checks are relative to this size. Looking up "/" twice may add one entry at most, and the
  // failed volume none.
  const size_t before = DiskPerformCounter::instance().size();
  ASSERT_TRUE(DiskPerformCounter::instance().get_counter("/", info));
  ASSERT_TRUE(DiskPerformCounter::instance().get_counter("/", info));
  EXPECT_FALSE(DiskPerformCounter::instance().get_counter("/no/such/volume", info));
  EXPECT_LE(DiskPerformCounter::instance().size(), before + 1);
  EXPECT_GE(DiskPerformCounter::instance().size(), 1u);
}

}  // namespace
