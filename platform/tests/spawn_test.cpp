// Started programs: a clean signal state whatever the starting thread has,
// and a start confirmed by the child itself.
#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "spawn_test_XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// A service that waits for SIGTERM with sigwait blocks it in every thread,
// and may ignore others: its children start with neither.
TEST_F(SpawnTest, ChildStartsWithNoBlockedOrIgnoredSignals) {
  const fs::path out = dir / "status";
  std::thread starter([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGUSR2, &ignore, &before);
    plat::Error error;
    // Read with the shell's builtins: the shell blocks every signal around
    // each fork it makes, and a program it started (grep) read that mask
    // now and then instead of the one it was started with.
    const pid_t pid = plat::spawn_program(
        "/bin/sh",
        {"-c",
         "while read -r key value; do case $key in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$key\" \"$value\";; "
         "esac; done < /proc/$$/status > \"$1\"",
         "sh", out.string()},
        "", error);
    sigaction(SIGUSR2, &before, nullptr);
    ASSERT_GT(pid, 0) << error.message;
    EXPECT_EQ(wait_exit(pid), 0);
  });
  starter.join();
  const std::string status = read_file(out);
  ASSERT_EQ(status.rfind("SigBlk:\t0000000000000000\nSigIgn:\t", 0), 0u) << status;
  // The standard signals (1..31) are at their defaults; the C library's
  // own real-time signals are not ours to judge.
  const unsigned long long ignored = std::stoull(status.substr(status.find("SigIgn:") + 8), nullptr, 16);
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << status;
}

TEST_F(SpawnTest, StartIsConfirmedByTheChild) {
  struct Case {
    const char* what;
    const char* script;
    bool started;
    const char* reason;
  } cases[] = {
      {"says it runs", "printf x > /proc/self/fd/$REPLAYER_READY_FD; exec sleep 30", true, ""},
      {"ends first", "exit 3", false, "ended before it ran (status 3)"},
      {"closes the pipe and runs on", "exec 3>&-; exec sleep 30", false, "closed its start pipe without reporting"},
      {"stays silent", "exec sleep 30", false, "did not report its start in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::Error error;
    const pid_t pid = plat::spawn_and_confirm("/bin/sh", {"-c", c.script}, {}, 300, error);
    EXPECT_EQ(pid > 0, c.started) << error.message;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait_exit(pid);
    } else {
      EXPECT_NE(error.message.find(c.reason), std::string::npos) << error.message;
    }
  }
  // Nothing left over: every child that did not start was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  plat::Error error;
  EXPECT_LT(plat::spawn_and_confirm((dir / "missing").string(), {}, {}, 300, error), 0);
}

// A start that fails ends the child's whole process group: a silent
// updater's own children do not run on.
TEST_F(SpawnTest, FailedStartEndsTheProcessGroup) {
  const fs::path pid_file = dir / "grandchild";
  plat::Error error;
  // The grandchild does not hold the start pipe; the child closes it only
  // after the grandchild's pid is written, then runs on.
  EXPECT_LT(plat::spawn_and_confirm("/bin/sh",
                                    {"-c", "sleep 30 3>&- & echo $! > \"$1\"; exec 3>&-; exec sleep 30", "sh",
                                     pid_file.string()},
                                    {}, 30000, error),
            0);
  const pid_t grandchild = pid_t(std::stol(read_file(pid_file)));
  const int pidfd = int(::syscall(SYS_pidfd_open, grandchild, 0));
  if (pidfd >= 0) {
    // A bound on a lost wake-up only: the kill was already sent.
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the grandchild runs on";
    ::close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
}

// A start given up through its abort descriptor runs nothing: before the
// child is made none is, and a child waiting to report ends.
TEST_F(SpawnTest, GivenUpStartRunsNothing) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "given up before the start" : "given up while the child waits");
    const fs::path pid_file = dir / "child";
    fs::remove(pid_file);
    const int abort_fd = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(abort_fd, 0);
    const auto give_up = [abort_fd] {
      const uint64_t one = 1;
      EXPECT_EQ(::write(abort_fd, &one, sizeof one), ssize_t(sizeof one));
    };
    if (before) give_up();
    std::thread later([&] {
      if (before) return;
      // Once the child runs (and says nothing yet).
      while (!fs::exists(pid_file)) std::this_thread::yield();
      give_up();
    });
    plat::SpawnOptions options;
    options.abort_fd = abort_fd;
    plat::Error error;
    EXPECT_LT(plat::spawn_and_confirm("/bin/sh",
                                      {"-c", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 30", "sh",
                                       pid_file.string()},
                                      options, 30000, error),
              0);
    later.join();
    EXPECT_EQ(error.code, ECANCELED) << error.message;
    EXPECT_EQ(fs::exists(pid_file), !before);
    // The child that ran was ended and reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    ::close(abort_fd);
  }
}

// Entries set, replace or remove a variable of ours; the rest is passed on.
TEST_F(SpawnTest, EnvironmentEntriesSetReplaceOrRemoveOurs) {
  ::setenv("SPAWN_TEST_VALUE", "ours", 1);
  ::setenv("SPAWN_TEST_GONE", "ours", 1);
  ::setenv("SPAWN_TEST_KEPT", "ours", 1);
  const fs::path out = dir / "env";
  plat::SpawnOptions options;
  // The removal also of a name we do not have, and of one given twice.
  options.env = {"SPAWN_TEST_VALUE=theirs", "SPAWN_TEST_NEW=1", "SPAWN_TEST_GONE", "SPAWN_TEST_ABSENT",
                 "SPAWN_TEST_GONE"};
  plat::Error error;
  const pid_t pid = plat::spawn_program(
      "/bin/sh",
      {"-c",
       "printf '%s %s %s %s %s' \"$SPAWN_TEST_VALUE\" \"$SPAWN_TEST_NEW\" \"${SPAWN_TEST_GONE-unset}\" "
       "\"${SPAWN_TEST_ABSENT-unset}\" \"$SPAWN_TEST_KEPT\" > \"$1\"",
       "sh", out.string()},
      options, error);
  ASSERT_GT(pid, 0) << error.message;
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(read_file(out), "theirs 1 unset unset ours");
  ::unsetenv("SPAWN_TEST_VALUE");
  ::unsetenv("SPAWN_TEST_GONE");
  ::unsetenv("SPAWN_TEST_KEPT");
}

}  // namespace
