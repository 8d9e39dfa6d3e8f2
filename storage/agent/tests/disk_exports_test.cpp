// The storage service's disks through the plain exports, answered by our
// service over the local socket. The exports keep one agent for the rest of
// the process, so this runs in a program of its own: no later test may
// change the settings that agent reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/agent/block_agent_api.h"
#include "storage/agent/tests/agent_fixture.h"

namespace {

namespace fs = std::filesystem;
using agent_test::TempDir;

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

}  // namespace
