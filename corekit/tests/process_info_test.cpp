/*
 * Tests process identity, which is a process id paired with a creation time, so a reused id does
 * not pass for the earlier process. exist_process is asked both with a null table and with a table
 * filled by get_all_process_info. Forked children supply processes in known states: ended but not
 * reaped, reaped, and alive during a scan.
 */
#include "corekit/process/process_info.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <set>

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
  // _exit leaves the child at once, without running the test framework's remaining code or exit
  // handlers in it.
  if (child == 0) _exit(0);
  XProcessInfo info;
  info.pid = uint64_t(child);
  XProcessAllInfo table;
  get_all_process_info(&table);
  auto found = table.processes.find(info.pid);
  ASSERT_NE(found, table.processes.end());  // not reaped yet: still listed
  info.create_time = found->second;
  // Until waitpid reaps it, an ended child still counts as existing.
  EXPECT_TRUE(exist_process(info, nullptr));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(exist_process(info, nullptr));
  // The table is a snapshot that still lists the child, so it is filled again before the second
  // check.
  get_all_process_info(&table);
  EXPECT_FALSE(exist_process(info, &table));
}

// The process ids in /proc now.
std::set<uint64_t> ProcIds() {
  std::set<uint64_t> ids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ids.insert(std::strtoull(entry->d_name, nullptr, 10));
  closedir(dir);
  return ids;
}

// Every process that lives across the scan is in the table (ours, our
// parent, a child of ours and every other one listed before and after).
TEST(ProcessInfo, TableListsEveryProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps the child alive across all three scans, until the SIGKILL below.
    pause();
    _exit(0);
  }
  // Listing /proc on both sides of the scan separates lasting processes from those that start or
  // end meanwhile. Only ids found in both sets must be in the table.
  const std::set<uint64_t> before = ProcIds();
  XProcessAllInfo table;
  get_all_process_info(&table);
  const std::set<uint64_t> after = ProcIds();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (uint64_t own : {uint64_t(getpid()), uint64_t(getppid()), uint64_t(child)})
    EXPECT_EQ(table.processes.count(own), 1u) << "process " << own;
  size_t lasting = 0;
  for (uint64_t id : before) {
    if (after.count(id) == 0) continue;
    ++lasting;
    EXPECT_EQ(table.processes.count(id), 1u) << "process " << id << " lived across the scan";
  }
  // This process, its parent and the child make three; fewer would mean that the loop above had
  // compared too little.
  EXPECT_GE(lasting, 3u);
  XProcessAllInfo copy;
  copy = table;
  EXPECT_EQ(copy.processes, table.processes);
  copy.clear();
  EXPECT_TRUE(copy.processes.empty());
}

}  // namespace
