// The program LaunchPatch itself: its command line, the old processes it
// ends (found through the installed player's desktop entry) and its end,
// run as its test copy whose waits last 1/100 (10 s become 100 ms).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>

#include <filesystem>
#include <fstream>

#include "update/launchpatch/tests/launch_test_support.h"

namespace fs = std::filesystem;

namespace {

// An upper bound for slow machines, not a delay: the wait returns as soon as the process ends.
constexpr int kCapMs = 60000;

class ProgramTest : public ::testing::Test {
 protected:
  // Builds a small installation and points the environment at it, so LaunchPatch finds this player
  // and not one installed on the machine. XDG_DATA_DIRS names a folder that does not exist, which
  // leaves the entry written here as the single candidate.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "data");
    const fs::path entry = dir_ / "share" / "applications" / "Tessaplay" / "replayer.desktop";
    fs::create_directories(entry.parent_path());
    { std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=" << (dir_ / "bin" / "replayer").string() << " %U\n"; }
    // Set explicitly so the result does not depend on the umask: an entry that others may write is
    // not followed.
    fs::permissions(entry, fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    ::setenv("REPLAYER_DATA_DIR", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
    ::unsetenv("REPLAYER_DATA_DIR");
  }

  pid_t start(const fs::path& program, const std::vector<std::string>& args) { return children_.start(program, args); }
  pid_t start_dummy(const fs::path& path) { return children_.start_dummy(path); }
  // The exit status of `pid`, or -1 when it did not end within the cap.
  static int wait_exit(pid_t pid) {
    int status = 0;
    // Polls without blocking, so the cap can take effect. The successful call also reaps the child
    // and fills status, so a second wait on the same pid would run into the cap.
    if (!QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kCapMs)) return -1;
    // The shell's convention keeps a signal apart from an ordinary exit: SIGKILL is 9, so a killed
    // process gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }
  static bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  launch_test::ScratchDir scratch_{"program"};
  const fs::path& dir_ = scratch_.path();
  launch_test::Children children_;
};

}  // namespace

TEST_F(ProgramTest, QuitModeEndsTheOldProcessesAndExitsAfterItsWait) {
  const pid_t player = start_dummy(dir_ / "bin" / "replayer");
  const pid_t updsvc = start_dummy(dir_ / "bin" / "UpdSvc");
  // The same file name outside the installed bin folder; it must survive.
  const pid_t elsewhere = start_dummy(dir_ / "replayer");
  const pid_t launch = start(LAUNCHPATCH_PATH, {"2", "any", "text"});
  // Waited for first, so the ending of old processes is over before the others are checked. The
  // dummies are children of this test, which is why it can collect their status although
  // LaunchPatch ended them.
  EXPECT_EQ(wait_exit(launch), 0);
  EXPECT_EQ(wait_exit(player), 128 + SIGKILL);
  EXPECT_EQ(wait_exit(updsvc), 128 + SIGKILL);
  EXPECT_TRUE(running(elsewhere));
}

TEST_F(ProgramTest, CommandLinesThatAskForNothingTouchNothing) {
  const pid_t player = start_dummy(dir_ / "bin" / "replayer");
  const pid_t updsvc = start_dummy(dir_ / "bin" / "UpdSvc");
  // Mode 2 without further arguments, mode 0 with just one, and two modes that are not known. Each
  // exits with 0, so the two dummies are what shows that nothing was done.
  const std::vector<std::string> command_lines[] = {
      {},
      {"2"},
      {"0", "http://127.0.0.1:1/pkg"},
      {"3", "a", "b"},
      {"-1", "a", "b"},
  };
  for (const std::vector<std::string>& args : command_lines) {
    SCOPED_TRACE(args.size());
    EXPECT_EQ(wait_exit(start(LAUNCHPATCH_PATH, args)), 0);
  }
  EXPECT_TRUE(running(player));
  EXPECT_TRUE(running(updsvc));
}
