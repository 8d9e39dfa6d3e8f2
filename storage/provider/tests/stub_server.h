// StubServer: runs tools/httpstub (our loopback stand-in for the meta
// server) with the given switches for one test, and ends it by pid.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

class StubServer {
 public:
  // `run_as`: a user id the stub switches to before it runs (only root can);
  // -1 keeps ours.
  explicit StubServer(std::vector<std::string> args, int run_as = -1) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    std::string program = HTTPSTUB_PATH;
    argv.push_back(program.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (run_as < 0) {
      if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    } else {
      pid_ = fork();
      if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(out[1], STDOUT_FILENO);
        if (setgid(static_cast<gid_t>(run_as)) != 0 || setuid(static_cast<uid_t>(run_as)) != 0) _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The stub prints "listening 127.0.0.1:<port>" once it accepts.
    FILE* from = fdopen(out[0], "r");
    unsigned port = 0;
    if (from == nullptr || std::fscanf(from, "listening 127.0.0.1:%u", &port) != 1) port = 0;
    if (from != nullptr) std::fclose(from);
    port_ = static_cast<uint16_t>(port);
    EXPECT_NE(port_, 0) << "httpstub did not start";
  }
  ~StubServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
