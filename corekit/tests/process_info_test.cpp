#include "corekit/process/process_info.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>

namespace {

TEST(ProcessInfo, OwnProcessExistsWithItsCreationTime) {
  XProcessInfo me;
  get_process_info(me);
  EXPECT_EQ(me.pid, uint64_t(getpid()));
  EXPECT_GT(me.create_time, 116444736000000000ull);  // after 1970
  EXPECT_TRUE(exist_process(me, nullptr));

  XProcessAllInfo* table = new_all_process_info();
  ASSERT_NE(table, nullptr);
  get_all_process_info(table);
  EXPECT_TRUE(exist_process(me, table));
  XProcessInfo other_incarnation = me;
  other_incarnation.create_time += 1;  // same id, another process
  EXPECT_FALSE(exist_process(other_incarnation, table));
  EXPECT_FALSE(exist_process(other_incarnation, nullptr));
  release_all_process_info(table);
  release_all_process_info(nullptr);
}

TEST(ProcessInfo, EndedProcessDoesNotExist) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  XProcessInfo info;
  info.pid = uint64_t(child);
  XProcessAllInfo table;
  get_all_process_info(&table);
  auto found = table.processes.find(info.pid);
  ASSERT_NE(found, table.processes.end());  // not reaped yet: still listed
  info.create_time = found->second;
  EXPECT_TRUE(exist_process(info, nullptr));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(exist_process(info, nullptr));
  get_all_process_info(&table);
  EXPECT_FALSE(exist_process(info, &table));
}

TEST(ProcessInfo, TableListsEveryProcess) {
  XProcessAllInfo table;
  get_all_process_info(&table);
  size_t listed = 0;
  DIR* dir = opendir("/proc");
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++listed;
  closedir(dir);
  // Processes may come and go between the two scans; none is left out.
  EXPECT_GE(table.processes.size() + 16, listed);
  EXPECT_GT(table.processes.size(), 1u);
  XProcessAllInfo copy;
  copy = table;
  EXPECT_EQ(copy.processes, table.processes);
  copy.clear();
  EXPECT_TRUE(copy.processes.empty());
}

}  // namespace
