// What the bootstrap's tests share: a fresh scratch folder per test and the
// processes a test starts (copies of sleep(1) stand in for our programs:
// the bootstrap matches processes by their program file).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace launch_test {

// An empty folder named after the running test; removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const char* kind)
      : path_(std::filesystem::temp_directory_path() /
              ("launchpatch-" + std::string(kind) + "-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Processes started by a test; those still there are ended and reaped
// with the object.
class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t start(const std::filesystem::path& program, const std::vector<std::string>& args) {
    plat::Error error;
    const pid_t pid = plat::spawn_program(program.string(), args, "", error);
    EXPECT_GT(pid, 0) << error.message;
    pids_.push_back(pid);
    return pid;
  }
  // A copy of sleep(1) at `path` (made when missing), sleeping long.
  pid_t start_dummy(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    if (!std::filesystem::exists(path)) std::filesystem::copy_file("/bin/sleep", path);
    return start(path, {"600"});
  }
  // A process of ours the test did not start itself, ended with the rest.
  void adopt(pid_t pid) { pids_.push_back(pid); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace launch_test
