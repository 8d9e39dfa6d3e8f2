// Disk figures: plausible values for this machine's volume through the
// exports, and the arithmetic of the counters (a zero figure never divides).
#include "storage/wire/disk_stats.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstring>

#include "storage/agent/block_agent_api.h"

namespace {

TEST(DiskCounter, PlausibleFiguresForThisMachinesVolume) {
  struct statvfs fs {};
  ASSERT_EQ(statvfs("/", &fs), 0);
  const double total = static_cast<double>(fs.f_blocks) * fs.f_frsize / 1048576.0;
  char volume[] = "/";
  int32_t total_mb = 0, free_mb = 0;
  ASSERT_EQ(sa_disk_space(volume, &total_mb, &free_mb), 0);
  EXPECT_GT(free_mb, 0);
  EXPECT_LE(free_mb, total_mb);
  // The total comes back through the free share: within a percent.
  EXPECT_NEAR(total_mb, total, total / 100 + 1);
  int32_t idle = -2, w = -2, r = -2;
  ASSERT_EQ(sa_disk_idle_percent(volume, &idle), 0);
  EXPECT_GE(idle, 0);
  EXPECT_LE(idle, 100);
  ASSERT_EQ(sa_disk_iops(volume, &w, &r), 0);
  EXPECT_GE(w, 0);
  EXPECT_GE(r, 0);
  ASSERT_EQ(sa_disk_speed(volume, &w, &r), 0);
  EXPECT_GE(w, 0);
  ASSERT_EQ(sa_disk_queue(volume, &w, &r), 0);
  EXPECT_GE(r, 0);
  char all[] = "_TOTAL";
  ASSERT_EQ(sa_disk_space(all, &total_mb, &free_mb), 0);
  EXPECT_STREQ(all, "_total");
  char missing[] = "/no/such/volume";
  EXPECT_EQ(sa_disk_space(missing, &total_mb, &free_mb), -1);
}

TEST(DiskCounter, ArithmeticOfTheCounters) {
  DiskSample a, b;
  b.reads = 100;
  b.read_sectors = 2048;  // 1 MiB
  b.writes = 50;
  b.io_ms = 250;
  b.read_ms = 500;
  const DiskInfo info = compute_disk_info(a, b, 1000, 25, 100, 1048576);
  EXPECT_EQ(info.read_iops, 100);
  EXPECT_EQ(info.write_iops, 50);
  EXPECT_FLOAT_EQ(info.read_speed, 1048576.0f);
  EXPECT_FLOAT_EQ(info.idle_percent, 75.0f);
  EXPECT_EQ(info.free_mb, 25);
  EXPECT_EQ(info.total_mb, 100);
  // Zero figures: no time between the samples, no free space (a full
  // volume keeps its total), no blocks at all (no total known).
  const DiskInfo zero = compute_disk_info(a, b, 0, 0, 2048, 1048576);
  EXPECT_EQ(zero.read_iops, -1);
  EXPECT_FLOAT_EQ(zero.idle_percent, -1.0f);
  EXPECT_EQ(zero.free_mb, 0);
  EXPECT_EQ(zero.total_mb, 2048);
  EXPECT_EQ(compute_disk_info(a, b, 10, 0, 0, 4096).total_mb, -1);
  // A busy disk never reads below 0 % idle.
  b.io_ms = 5000;
  EXPECT_FLOAT_EQ(compute_disk_info(a, b, 1000, 1, 1, 1).idle_percent, 0.0f);
}

}  // namespace
