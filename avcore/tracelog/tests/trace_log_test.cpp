/*
 * Drives the log through its C functions in a fresh TempDir per test and checks the files left on
 * disk. The log is one object for the whole process, so each test closes it before reading and
 * leaves it closed for the next. The cases cover dropped records, reopening, missing folders, raw
 * bytes, overlong text and many threads at once.
 */
#include "avcore/tracelog/trace_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avcore/testing/temp_dir.h"

namespace {

using avtest::count_of;
using avtest::read_logs;
using avtest::TempDir;

// A rotated file ends in ".1" and so is not counted; a missing directory makes the iterator throw.
size_t log_files(const std::string& dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".log") ++n;
  return n;
}

TEST(TraceLog, WritesOutsideOpenAreDroppedQuietly) {
  TempDir dir;
  LogMessage("[Test] : before open %d", 1);
  ASSERT_EQ(LogOpen(dir.path().c_str(), 273), 0);
  LogMessage("[Test] : while open %d", 2);
  LogClose();
  LogError("[Test] : after close %d", 3);
  LogClose();  // a second close is harmless

  std::string logs = read_logs(dir.path());
  EXPECT_EQ(count_of(logs, "before open"), 0u);
  EXPECT_EQ(count_of(logs, "[Test] : while open 2\n"), 1u);
  EXPECT_EQ(count_of(logs, "after close"), 0u);
}

TEST(TraceLog, SecondOpenOfTheSameDirectoryKeepsOneFile) {
  TempDir dir;
  ASSERT_EQ(LogOpen(dir.path().c_str(), 273), 0);
  LogMessage("first");
  ASSERT_EQ(LogOpen(dir.path().c_str(), 273), 0);
  LogMessage("second");
  LogClose();
  EXPECT_EQ(log_files(dir.path()), 1u);
  std::string logs = read_logs(dir.path());
  EXPECT_NE(logs.find(" M "), std::string::npos);
  EXPECT_LT(logs.find("first"), logs.find("second"));
}

TEST(TraceLog, OpenCreatesMissingDirectoriesAndRefusesEmpty) {
  TempDir dir;
  std::string nested = dir.file("LOG/LOG");
  EXPECT_EQ(LogOpen(nested.c_str(), 273), 0);
  LogWarrning("x");
  LogClose();
  EXPECT_EQ(log_files(nested), 1u);
  // Both are refused before the log object is reached.
  EXPECT_EQ(LogOpen("", 273), -1);
  EXPECT_EQ(LogOpen(nullptr, 273), -1);
}

// Texts arrive in the local 8-bit code page and must be stored byte for byte,
// percent signs included when they travel as arguments.
TEST(TraceLog, OutsideTextIsStoredByteForByte) {
  TempDir dir;
  ASSERT_EQ(LogOpen(dir.path().c_str(), 273), 0);
  const std::string gbk = "\xb2\xe2\xca\xd4 100%s %n %d";
  LogDebug("%s", gbk.c_str());
  LogClose();
  EXPECT_EQ(count_of(read_logs(dir.path()), gbk + "\n"), 1u);
}

TEST(TraceLog, LongRecordsAreCutNotLost) {
  TempDir dir;
  ASSERT_EQ(LogOpen(dir.path().c_str(), 273), 0);
  // Exceeds the 4096-byte record buffer. The line is cut to 4095 bytes including its newline, so
  // the 200 extra bytes allowed below are for the second record.
  std::string big(10000, 'a');
  LogMessage("%s", big.c_str());
  LogMessage("after");
  LogClose();
  std::string logs = read_logs(dir.path());
  EXPECT_EQ(count_of(logs, "after\n"), 1u);
  EXPECT_LT(logs.size(), 4096u + 200u);
}

// Writers, opens and closes from many threads at once: every line that lands
// is whole.
TEST(TraceLog, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  ASSERT_EQ(LogOpen(dir.path().c_str(), 273), 0);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogMessage("[Stress] : thread %d line %d end", t, i);
    });
  std::thread opener([&] {
    // Opening the directory that is already open returns at once, so the writers lose nothing
    // while this runs.
    for (int i = 0; i < 50; ++i) LogOpen(dir.path().c_str(), 273);
  });
  for (auto& thread : threads) thread.join();
  opener.join();
  // Comes after the joins; an earlier close would drop records and the count of 8 * 400 = 3200
  // would fall short. The output stays far below 8 MiB, so no lines move to a ".1" file, which
  // read_logs skips.
  LogClose();

  std::istringstream lines(read_logs(dir.path()));
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_NE(line.find("[Stress] : thread "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
