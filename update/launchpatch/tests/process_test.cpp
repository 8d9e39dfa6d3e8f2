// The old processes the bootstrap ends and the installer it runs, with
// real processes: copies of a small program under the names of ours, and
// stub installers that exit as told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "update/launchpatch/install_process.h"
#include "update/launchpatch/launch_config.h"
#include "update/launchpatch/tests/launch_test_support.h"
#include "update/updsvc/tests/update_test_support.h"

namespace fs = std::filesystem;
using updsvc_test::read_file;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  pid_t start_dummy(const fs::path& path) { return children_.start_dummy(path); }
  // waitpid with WNOHANG returns 0 only for a child that has not ended. A child already reaped
  // gives -1 and one that just ended gives its pid, so both count as not running. It works for
  // children of the test process alone.
  static bool running(pid_t pid) {
    // Children that were ended are reaped by EndProcessesByName.
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
  }
  // The braces close the stream before the script can be started; Linux refuses to execute a file
  // that is still open for writing.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    { std::ofstream(path) << "#!/bin/sh\n" << body; }
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  launch_test::ScratchDir scratch_{"process"};
  const fs::path& dir_ = scratch_.path();
  // Declared last and so destroyed first: the processes are gone before scratch_ removes the
  // programs they run from.
  launch_test::Children children_;
};

}  // namespace

TEST_F(ProcessTest, OnlyTheInstalledProgramsAreEnded) {
  const fs::path bin = dir_ / "bin";
  const pid_t player = start_dummy(bin / "replayer");
  const pid_t player_too = start_dummy(bin / "replayer");
  const pid_t updsvc = start_dummy(bin / "UpdSvc");
  struct Survivor {
    const char* what;
    pid_t pid;
  };
  // Started while the array is filled, so all three are alive when the first EndProcessesByName
  // call looks for matches.
  const Survivor survivors[] = {
      {"a name that differs in letter case", start_dummy(bin / "Replayer")},
      {"a longer name that starts with the name", start_dummy(bin / "replayerX")},
      {"the same name in another folder", start_dummy(dir_ / "other" / "replayer")},
  };
  // The argument is a full path and the result is the number of processes ended, two here as both
  // copies run from the same file.
  EXPECT_EQ(EndProcessesByName((bin / "replayer").string()), 2);
  EXPECT_EQ(EndProcessesByName((bin / "UpdSvc").string()), 1);
  EXPECT_FALSE(running(player));
  EXPECT_FALSE(running(player_too));
  EXPECT_FALSE(running(updsvc));
  for (const Survivor& s : survivors) EXPECT_TRUE(running(s.pid)) << s.what;
  // Nothing installed there: nothing ended.
  EXPECT_EQ(EndProcessesByName((bin / "missing").string()), 0);
  EXPECT_EQ(EndProcessesByName(""), 0);
}

TEST_F(ProcessTest, InstallerRunsSilentlyAndItsExitBecomesTheCode) {
  const std::atomic<bool> go_on{false};
  struct Case {
    const char* what;
    std::string body;
    int code;
  };
  // An exit status is added to kInstallerExit. Status 0 maps to kInstalled instead, which leaves
  // the bare kInstallerExit free to mean that there was no status.
  const Case cases[] = {
      {"success", "exit 0\n", launch_result::kInstalled},
      {"exit code 2", "exit 2\n", launch_result::kInstallerExit + 2},
      {"exit code 255", "exit 255\n", launch_result::kInstallerExit + 255},
      {"killed: no exit code", "kill -9 $$\n", launch_result::kInstallerExit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Before it ends, the script writes its arguments to Setup.exe.args, one per line, so a second
    // argument would show up as a second line.
    const fs::path installer = script("Setup.exe", "printf '%s\\n' \"$@\" > \"$0.args\"\n" + c.body);
    EXPECT_EQ(RunInstaller(installer.string(), go_on), c.code);
    EXPECT_EQ(read_file(installer.string() + ".args"), "/S\n");  // one argument, as given
  }
}

TEST_F(ProcessTest, InstallersThatAreNotOursOrMissingDoNotRun) {
  const std::atomic<bool> go_on{false};
  // A script that could run, so link.exe is refused for being a link and not for what it points
  // to.
  const fs::path real = script("real.exe", "touch \"$0.ran\"\n");
  fs::create_symlink(real, dir_ / "link.exe");
  const fs::path plain = dir_ / "plain.exe";
  { std::ofstream(plain) << "#!/bin/sh\ntouch \"$0.ran\"\n"; }
  // Good content without the execute bit: the mode alone must stop it.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& path : {dir_ / "missing.exe", dir_ / "link.exe", plain, dir_}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(RunInstaller(path.string(), go_on), launch_result::kInstallerNotStarted);
  }
  EXPECT_FALSE(fs::exists(real.string() + ".ran"));
  EXPECT_FALSE(fs::exists(plain.string() + ".ran"));
}

TEST_F(ProcessTest, StopEndsTheWaitButNotTheInstaller) {
  // exec keeps the process id, so the number the shell writes is also that of the sleep that
  // follows.
  const fs::path installer = script("Setup.exe", "echo $$ > \"$0.pid\"\nexec sleep 600\n");
  std::atomic<bool> stop{false};
  // RunInstaller blocks this thread, so another one has to raise the flag. The shell creates the
  // pid file before echo fills it, which is why the loop waits for content and not just for the
  // file.
  std::thread raise([&] {
    while (!fs::exists(installer.string() + ".pid") || read_file(installer.string() + ".pid").empty())
      std::this_thread::yield();
    stop = true;
  });
  EXPECT_EQ(RunInstaller(installer.string(), stop), launch_result::kWaitFailed);
  raise.join();
  const pid_t pid = pid_t(std::stol(read_file(installer.string() + ".pid")));
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);  // still installing
  // Hands the sleeper to children_, which kills it at the end; otherwise it would stay for up to
  // 600 seconds.
  children_.adopt(pid);
}
