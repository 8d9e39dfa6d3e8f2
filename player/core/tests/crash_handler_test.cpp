// The crash handler: report names, and a real fatal signal in a child
// process leaving an owner-only report behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "player/core/crash_handler.h"

namespace {

namespace fs = std::filesystem;

TEST(CrashHandler, ReportNames) {
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 3;
  EXPECT_EQ(CCrashProcCtrl::dump_file_path("/p", "/p/replayer", when), "/p/replayer_202437(9_5_3).crash");
  EXPECT_EQ(CCrashProcCtrl::module_base_name("/x/a.b.exe"), "a");
  EXPECT_EQ(CCrashProcCtrl::module_directory("/x/y/replayer"), "/x/y");
}

TEST(CrashHandler, FatalSignalLeavesAnOwnerOnlyReport) {
  const fs::path base = fs::temp_directory_path() / ("crash-test-" + std::to_string(getpid()));
  const fs::path nested = base / "a" / "b";
  const std::string too_long(257, 'x');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CCrashProcCtrl::installCrashProcCtrl(0, nested.c_str());
    // Refused: the directory above stays in force.
    CCrashProcCtrl::installCrashProcCtrl(0, (base / too_long).c_str());
    if (!fs::is_directory(nested)) _exit(3);
    raise(SIGSEGV);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(nested)) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].extension(), ".crash");
  struct stat st {};
  ASSERT_EQ(stat(reports[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(reports[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().rfind("signal 11\n", 0), 0u);
  EXPECT_NE(text.str().find("backtrace:"), std::string::npos);
  EXPECT_NE(text.str().find("VmRSS"), std::string::npos);
  fs::remove_all(base);
}

}  // namespace
